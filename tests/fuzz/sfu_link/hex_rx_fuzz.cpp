// Received bytes through the HEX frame assembler; every completed frame is read as the
// commands read replies and encoded again.
#include "hex_msg.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxdirect::HexRxState state;
    nxdirect::HexMsg msg;
    for (size_t i = 0; i < size; ++i) {
        if (!nxdirect::hexMsgFeed(state, msg, data[i])) {
            continue;
        }
        // A delivered frame holds the command and at most 100 bytes, and sums to 0x55.
        unsigned sum = 0;
        for (const uint8_t b : msg.bytes()) {
            sum += b;
        }
        if (msg.empty() || msg.size() > 101 || sum % 256 != 0x55) {
            std::abort();
        }
        nxdirect::HexMsg copy(msg);
        uint8_t command = 0;
        uint16_t reg = 0;
        uint8_t flags = 0;
        uint32_t value = 0;
        copy.readU8(command).readU16(reg).readU8(flags).readU32(value);
        (void)copy.payloadText();
        if (copy.readPosition() > copy.size()) {
            std::abort();
        }
        // The command is the one digit after the colon. Encoded again with the received
        // checksum byte as payload, the line's own checksum is 0.
        const std::string line = msg.toText();
        if (msg.bytes()[0] >= 0x10 || line.size() != 2 * msg.size() + 3 ||
            line.compare(line.size() - 3, 3, "00\n") != 0) {
            std::abort();
        }
    }
    return 0;
}
