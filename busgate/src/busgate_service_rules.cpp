#include "busgate_service_rules.hpp"

#include "types/nx_variant.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kServiceBase = "com.rizovovodivaz.nxbus";
} // namespace

size_t serviceNameFor(const char* port, char* buffer, size_t size) {
    int n;
    if (port != nullptr && std::strncmp(port, "/dev/tty", 8) == 0)
        n = std::snprintf(buffer, size, "%s.%s", kServiceBase, port + 5);
    else
        n = std::snprintf(buffer, size, "%s", kServiceBase);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

uint8_t serviceStateOf(uint8_t state, uint8_t subState) {
    static constexpr uint8_t kByState[] = {2, 0, 0, 255, 9, 9, 1, 10, 8};
    static constexpr uint8_t kBySubState[] = {8, 3, 4, 5, 6, 4, 4, 7, 8};
    if (state < sizeof kByState)
        return kByState[state];
    if (state == 9)
        return subState < sizeof kBySubState ? kBySubState[subState] : SERVICE_STATE_UNAVAILABLE;
    return SERVICE_STATE_UNAVAILABLE;
}

bool serviceNumber(const NxVariant* value, double* out) {
    if (!nxVariantIsNumeric(value) || !nxVariantIsValid(value))
        return false;
    NxVariant v = *value;
    nxVariantToFloat(&v);
    *out = v.value.Float;
    return std::isfinite(*out);
}

size_t serviceAssistantsText(const uint8_t* bytes, size_t n, char* buffer, size_t size) {
    size_t len = 0;
    if (size > 0)
        buffer[0] = '\0';
    for (size_t i = 0; 2 * i + 1 < n; ++i) {
        const uint16_t id = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (id == 0)
            break;
        char one[8];
        const int w = std::snprintf(one, sizeof one, "%s0x%04x", i == 0 ? "" : ",", id);
        if (w < 0 || len + static_cast<size_t>(w) + 1 > size)
            break;
        std::memcpy(buffer + len, one, static_cast<size_t>(w) + 1);
        len += static_cast<size_t>(w);
    }
    return len;
}
