// Host bytes into the simulated device's HEX receiver and answers: whatever arrives, the
// receiver keeps its line bounded, every line decodes, and every answer is a well-formed frame.
#include "sim/nxdirect/nxd_sim_device.hpp"

#include <cstdlib>

namespace {

// The reply is walked frame by frame, and an empty reply passes. A frame is a colon, one command
// digit, digit pairs and a line feed, so the distance from colon to line feed is even and at least
// 4. ":154" is the shortest form: 1 + 0x54 = 0x55.
bool wellFormedFrames(const std::string& reply) {
    size_t pos = 0;
    while (pos < reply.size()) {
        const size_t lf = reply.find('\n', pos);
        if (lf == std::string::npos || reply[pos] != ':' || (lf - pos) % 2 != 0 || lf - pos < 4) {
            return false;
        }
        unsigned sum = 0;
        auto digit = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        sum += static_cast<unsigned>(digit(reply[pos + 1]));
        for (size_t i = pos + 2; i + 1 < lf; i += 2) {
            sum += static_cast<unsigned>(digit(reply[i]) * 16 + digit(reply[i + 1]));
        }
        if ((sum & 0xFF) != 0x55) {
            return false;
        }
        pos = lf + 1;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const NxdSimDevice kSolar = nxdSimProfileDevice(NxdSimProfile::SolarCharger);
    // Work on a copy, because answering may change the device and one input must not influence the
    // next.
    NxdSimDevice device = kSolar;
    NxdSimHexRx rx;
    for (size_t i = 0; i < size; ++i) {
        std::string line;
        // Read before the byte goes in, so the decoder gets the flag as it stood while the line
        // was collected.
        const bool overflow = rx.overflow;
        const NxdSimRxEvent ev = nxdSimHexRxByte(rx, data[i], &line);
        if (rx.line.size() > kNxdSimMaxLine) {
            std::abort();
        }
        if (ev == NxdSimRxEvent::None) {
            continue;
        }
        NxdSimRequest req;
        nxdSimHexDecode(line, overflow, &req);
        std::vector<std::string> log;
        nxdSimDeviceAnswer(device, req, &log);
        if (!wellFormedFrames(req.reply)) {
            std::abort();
        }
    }
    return 0;
}
