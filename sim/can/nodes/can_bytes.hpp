#pragma once
// Little-endian fields of the simulated devices' messages and registers, and the NMEA 2000
// identifiers the maker's batteries, chargers and inverter/chargers send (priority 6, data page
// 1; the node puts its own address in).
#include <cstdint>
#include <vector>

namespace simcan {

constexpr uint32_t kIdSwitchBank = 0x19F20D00;    // 127501
constexpr uint32_t kIdDcDetailed = 0x19F21200;    // 127506, a fast packet
constexpr uint32_t kIdBatteryStatus = 0x19F21400; // 127508

inline void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

inline void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

inline std::vector<uint8_t> le16(uint32_t v) {
    std::vector<uint8_t> out;
    put16(out, v);
    return out;
}

inline std::vector<uint8_t> le32(uint32_t v) {
    std::vector<uint8_t> out;
    put32(out, v);
    return out;
}

} // namespace simcan
