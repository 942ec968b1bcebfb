/*
 * Builds outgoing register messages in a byte vector, low byte first, and hands them to a node;
 * acknowledges and request answers both go out through regSend.
 */
#include "sim/can/nxcan/nxcan_regs.hpp"

namespace simcan {

void regPut16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void regPut24(std::vector<uint8_t>& out, uint32_t v) {
    regPut16(out, static_cast<uint16_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 16));
}

uint16_t regGet16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool regSend(Node& node, uint8_t to, uint16_t word, const std::vector<uint8_t>& rest) {
    std::vector<uint8_t> data;
    data.reserve(4 + rest.size());
    regPut16(data, kNxCanTag);
    regPut16(data, word);
    data.insert(data.end(), rest.begin(), rest.end());
    // The header takes four bytes, so four more fit in a single frame: an acknowledge fills it
    // exactly, while a five-byte value makes 9 bytes and goes as a fast packet.
    if (data.size() <= 8) {
        data.resize(8, 0xFF);
        return node.sendFrame(0x1CEF0000u | static_cast<uint32_t>(to) << 8, data);
    }
    return node.sendFastPacket(0x1DEF0000u | static_cast<uint32_t>(to) << 8, data);
}

bool regAck(Node& node, uint8_t to, uint16_t reg, uint16_t status) {
    std::vector<uint8_t> rest;
    regPut16(rest, reg);
    regPut16(rest, status);
    return regSend(node, to, kWordAck, rest);
}

void regAnswerRequest(Node& node, const RegValues& values, uint8_t from, uint16_t reg,
                      uint16_t mask) {
    bool any = false;
    for (const auto& [id, value] : values) {
        // Mask 0xFF00 with reg 0x0100 matches 0x0102 and 0x0110 alike; a bit set in reg but clear
        // in mask can match nothing.
        if ((id & mask) == reg) {
            regSend(node, 255, id, value);
            any = true;
        }
    }
    if (!any)
        regAck(node, from, reg, 0x8000);
}

} // namespace simcan
