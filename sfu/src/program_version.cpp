/*
 * Turns a version text into one number that compares in version order. The text is split at dots,
 * blanks, tabs and 'v', and each field is read as hexadecimal digits into one byte, the first
 * field highest.
 */
#include "output.hpp"
#include "program.hpp"

#include <string>
#include <vector>

namespace nxdirect {

namespace {

// A field of a version text: its leading hexadecimal digits; none read as 0. Values above
// 0xFF are capped at 0x100, which the caller refuses.
unsigned versionField(const std::string& field) {
    unsigned value = 0;
    for (const char c : field) {
        int d = -1;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        }
        if (d < 0) {
            break;
        }
        value = value * 16 + static_cast<unsigned>(d);
        // Leaving at the first value over a byte also keeps a long run of digits from overflowing.
        if (value > 0xFF) {
            return 0x100;
        }
    }
    return value;
}

} // namespace

int parseVersion(const char* text) {
    const std::string s = text != nullptr ? text : "";
    if (s == "0") {
        return 0;
    }
    std::vector<std::string> fields(1);
    for (const char c : s) {
        if (c == '\t' || c == ' ' || c == '.' || c == 'v' || c == 'V') {
            fields.emplace_back();
        } else {
            fields.back().push_back(c);
        }
    }
    // Two fields leave the low byte 0, so "1.2" is 0x010200, the same as "1.2.0". The largest
    // result is 0xFFFFFF, so -1 cannot be mistaken for a version.
    if (fields.size() == 2 || fields.size() == 3) {
        int number = 0;
        int shift = 16;
        bool ok = true;
        for (const std::string& f : fields) {
            const unsigned v = versionField(f);
            if (v > 0xFF) {
                ok = false;
                break;
            }
            number += static_cast<int>(v) << shift;
            shift -= 8;
        }
        if (ok) {
            return number;
        }
    }
    outputError("The version string \"%s\" is formatted incorrectly", s.c_str());
    return -1;
}

} // namespace nxdirect
