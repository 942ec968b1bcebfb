// Text-to-number conversions of option arguments.
#include "plt/nx_strnum.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// "0x" followed by at least one hexadecimal digit (as "0x%X" reads it: blanks and a sign may
// come between).
bool hexNumber(const char* text, long long* out) {
    if (text[0] != '0' || text[1] != 'x') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text + 2, &end, 16);
    if (end == text + 2) {
        return false;
    }
    *out = (errno == ERANGE || v > UINT_MAX) ? LLONG_MAX : static_cast<long long>(v);
    return true;
}

} // namespace

int nxStrToInt(const char* text) {
    long long v = 0;
    if (!hexNumber(text, &v)) {
        char* end = nullptr;
        errno = 0;
        v = std::strtoll(text, &end, 10);
        if (end == text) {
            errno = EINVAL;
            return 0;
        }
    }
    errno = 0;
    if (v > INT_MAX) {
        return INT_MAX;
    }
    if (v < INT_MIN) {
        return INT_MIN;
    }
    return static_cast<int>(v);
}

float nxStrToFloat(const char* text) {
    long long v = 0;
    if (hexNumber(text, &v)) {
        errno = 0;
        return static_cast<float>(v);
    }
    char* end = nullptr;
    const float f = std::strtof(text, &end);
    errno = end == text ? EINVAL : 0;
    return end == text ? 0.0f : f;
}
