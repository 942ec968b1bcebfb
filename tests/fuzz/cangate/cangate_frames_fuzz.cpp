// Frames of any length and content from a battery monitor, a BMS, a combined BMS and a plain
// battery into the bridge: every decoder of the modules sees them (switch banks, DC detailed
// status, battery status, register broadcasts and acknowledges). The input is a sequence of
// records: selector byte (device in bits 0-1, message kind in bits 2-4), length byte, data.
#include "tests/cangate/cangate_kit.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

constexpr uint8_t kAddresses[] = {40, 41, 42, 43};
constexpr uint32_t kPgns[] = {127501, 127502, 127506, 127508};

void prepare() {
    cgkit::setUp();
    cgkit::addDevice(40, cgkit::kBatteryHigh, cgkit::batteryLow(1), 0x0141, 0x108);
    cgkit::addDevice(41, cgkit::kBatteryHigh, cgkit::batteryLow(2), 0x0142, 0x010000);
    cgkit::addDevice(42, cgkit::kBatteryHigh, cgkit::batteryLow(3), 0xA130, 0x010000);
    cgkit::addDevice(43, cgkit::kBatteryHigh, cgkit::batteryLow(4), 0x0203, 0x010203);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        prepare();
        ready = true;
    }
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t selector = data[at];
        size_t length = data[at + 1];
        at += 2;
        if (length > size - at) {
            length = size - at;
        }
        std::vector<uint8_t> bytes(data + at, data + at + length);
        at += length;
        const uint8_t sa = kAddresses[selector & 3];
        const unsigned kind = selector >> 2 & 7;
        if (kind < 4) {
            if (bytes.size() > 8 || kPgns[kind] == 127506) {
                if (bytes.size() > 223) {
                    bytes.resize(223);
                }
                cgkit::injectFastPacket(sa, kPgns[kind], bytes);
            } else {
                cgkit::injectSingle(sa, kPgns[kind], bytes);
            }
        } else {
            // A register message (value to all, or acknowledge) with what the input gives.
            std::vector<uint8_t> d = {0xA5, 0x99};
            d.insert(d.end(), bytes.begin(), bytes.end());
            if (d.size() > 8) {
                d.resize(8);
            }
            cgkit::inject(kind == 4 ? 0x1CEFFF00u | sa : 0x1CEFF000u | sa, d);
        }
    }
    cgkit::advance(1);
    cgkit::takeSent();
    cgkit::kit.log.clear();
    return 0;
}
