// What reaches the virtual bus's hub and tool from outside: packets from members and frame
// texts from the command line.
#include "sim/can/vbus/vbus_wire.hpp"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (const auto p = vbus::decode(data, size)) {
        uint8_t again[vbus::kPacketSize];
        vbus::encode(*p, again);
        (void)vbus::dumpLine('<', p->frame, p->frame.stamp);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (const auto f = vbus::parseFrameText(text))
        (void)vbus::dumpLine('>', *f, 0);
    return 0;
}
