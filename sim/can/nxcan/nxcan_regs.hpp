#pragma once
// The maker's register messages as the simulated devices on the virtual bus speak them: a
// header word, the register (or request/acknowledge word) and its little-endian value, in one
// frame of PGN 61184 when it fits, else a fast packet of PGN 126720.
//
// Encoded here byte by byte from the protocol, apart from the CAN stack's codecs.
#include "sim/can/nodes/can_node.hpp"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace simcan {

// The maker's header word of register messages: manufacturer code 421, bits 11-12, industry
// group 4.
constexpr uint16_t kNxCanTag = 0x99A5;
constexpr uint32_t kPgnRegSf = 61184;
constexpr uint32_t kPgnRegFp = 126720;
constexpr uint16_t kWordRequest = 0x0001;
constexpr uint16_t kWordAck = 0x0002;

using RegValues = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;

void regPut16(std::vector<uint8_t>& out, uint16_t v);
void regPut24(std::vector<uint8_t>& out, uint32_t v);
uint16_t regGet16(const uint8_t* p);

// Sends a register message to `to` (255: everyone); a single frame is padded with 0xFF.
bool regSend(Node& node, uint8_t to, uint16_t word, const std::vector<uint8_t>& rest);
// Acknowledges `reg` with a status word (0x0000 taken, 0x8000 unknown, 0x8100 refused, ...).
bool regAck(Node& node, uint8_t to, uint16_t reg, uint16_t status);

// The identity registers of a device: per updatable processor its product (0x0100),
// application version (0x0102) and lowest version it takes (0x0103); then the device kind
// (0x0104), the boot loader's version and mode (0x0110), and the other registers.
template <typename Unit>
RegValues regIdentity(const std::vector<Unit>& units, uint8_t deviceKind, uint32_t bootVersion,
                      uint8_t bootMode, const std::map<uint16_t, std::vector<uint8_t>>& registers) {
    RegValues out;
    for (const Unit& u : units) {
        std::vector<uint8_t> product = {u.instance};
        regPut16(product, u.productId);
        product.push_back(u.flags);
        out.push_back({0x0100, product});
        std::vector<uint8_t> app = {u.instance};
        regPut24(app, u.appVersion);
        out.push_back({0x0102, app});
        std::vector<uint8_t> min = {u.instance};
        regPut24(min, u.minVersion);
        out.push_back({0x0103, min});
    }
    out.push_back({0x0104, {deviceKind}});
    std::vector<uint8_t> boot;
    regPut24(boot, bootVersion);
    boot.push_back(bootMode);
    out.push_back({0x0110, boot});
    for (const auto& [id, value] : registers)
        out.push_back({id, value});
    return out;
}

// Answers a request for the registers whose id under `mask` is `reg`: each is broadcast; when
// there is none, `from` gets the "unknown" acknowledge.
void regAnswerRequest(Node& node, const RegValues& values, uint8_t from, uint16_t reg,
                      uint16_t mask);

} // namespace simcan
