// Any bytes as a sequence of events of the tunnel's lending: each step's first byte picks a
// caller's tunnel value (its length from the next byte, the value after it), a message of the
// system or a tick.
#include "cangate_nxbus.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const callers[4] = {"", ":1.5", ":1.7", ":1.12"};
    NxCanNxbusLend lend{};
    size_t at = 0;
    while (at < size) {
        const uint8_t pick = data[at++];
        switch (pick & 3) {
        case 0:
        case 1: {
            const size_t n = at < size ? data[at++] : 0;
            const size_t len = n <= size - at ? n : size - at;
            const char* caller = callers[(pick >> 2) & 3];
            if (nxbusCanLendCheck(&lend, caller, data + at, len) == NxbusLendVerdict::Relay) {
                nxbusCanLendRelayed(&lend, caller, data + at, len);
            }
            at += len;
            break;
        }
        case 2:
            nxbusCanLendFromSystem(&lend, static_cast<uint8_t>(pick >> 2 | (pick & 0x80)));
            break;
        default:
            nxbusCanLendTick(&lend);
            break;
        }
        // The opener is always a terminated caller name.
        if (std::memchr(lend.opener, '\0', sizeof lend.opener) == nullptr) {
            __builtin_trap();
        }
    }
    return 0;
}
