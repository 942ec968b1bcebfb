// The simulated devices' identity registers and the hex form of their command lines.
#include "sim/can/nxcan/nxcan_regs.hpp"

#include <gtest/gtest.h>

namespace {

// Checks that regIdentity lists the registers of each unit, then the shared ones, then extra ones
// given by the caller, with numbers least significant byte first, and that hex text converts both
// ways.
struct Unit {
    uint8_t instance;
    uint16_t productId;
    uint8_t flags;
    uint32_t appVersion;
    uint32_t minVersion;
};

TEST(SimNxCanRegs, IdentityRegistersOnKnownBytes) {
    const std::vector<Unit> units = {{1, 0x0108, 1, 0x020105, 0x010000}, {2, 0xA3F0, 0, 0, 0}};
    // 0x020105 becomes 05 01 02, behind the unit's instance number.
    const simcan::RegValues expected = {
        {0x0100, {1, 0x08, 0x01, 1}},
        {0x0102, {1, 0x05, 0x01, 0x02}},
        {0x0103, {1, 0x00, 0x00, 0x01}},
        {0x0100, {2, 0xF0, 0xA3, 0}},
        {0x0102, {2, 0, 0, 0}},
        {0x0103, {2, 0, 0, 0}},
        {0x0104, {3}},
        {0x0110, {0x00, 0x01, 0x02, 1}},
        {0x0200, {7, 8}},
    };
    EXPECT_EQ(simcan::regIdentity(units, 3, 0x020100, 1, {{0x0200, {7, 8}}}), expected);
}

TEST(SimNxCanRegs, HexText) {
    // The seventh digit has no partner and is dropped.
    EXPECT_EQ(simcan::bytesFromHex("0a1BFF7"), (std::vector<uint8_t>{0x0A, 0x1B, 0xFF}));
    EXPECT_EQ(simcan::bytesFromHex(""), std::vector<uint8_t>{});
    EXPECT_EQ(simcan::hexFromBytes({0x0A, 0x1B, 0xFF}), "0A1BFF");
    EXPECT_EQ(simcan::hexFromBytes({}), "");
}

} // namespace
