// The virtual bus's own packet and text forms, against known bytes.
#include "sim/can/vbus/vbus_wire.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Pins the virtual bus's binary packet and its two text forms to literal bytes and strings, so
// that a mistake shared by encoder and decoder cannot cancel out. A packet goes through encode and
// the same bytes back through decode, first whole and then damaged one byte at a time. The text
// half parses typed frames and formats one dump line.
TEST(VbusWire, PacketBytes) {
    vbus::Packet p;
    p.type = vbus::PacketType::Frame;
    p.channel = 2;
    p.frame.id = 0x18EEFF20;
    p.frame.length = 3;
    p.frame.stamp = 0x0102030405060708;
    p.frame.data[0] = 0xAA;
    p.frame.data[1] = 0xBB;
    p.frame.data[2] = 0xCC;
    uint8_t out[vbus::kPacketSize];
    vbus::encode(p, out);
    const std::vector<uint8_t> want = {2,    2,    3,    0,    0x20, 0xFF, 0xEE, 0x18,
                                       0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                       0xAA, 0xBB, 0xCC, 0,    0,    0,    0,    0};
    EXPECT_EQ(std::vector<uint8_t>(out, out + sizeof out), want);
    const auto back = vbus::decode(want.data(), want.size());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->channel, 2);
    EXPECT_EQ(back->frame.id, 0x18EEFF20u);
    EXPECT_EQ(back->frame.stamp, 0x0102030405060708u);

    // Refused: another size, an unknown type, a length above 8. The top identifier bits are
    // not part of a CAN identifier.
    std::vector<uint8_t> bad = want;
    EXPECT_FALSE(vbus::decode(bad.data(), bad.size() - 1).has_value());
    bad[0] = 4;
    EXPECT_FALSE(vbus::decode(bad.data(), bad.size()).has_value());
    bad = want;
    bad[2] = 9;
    EXPECT_FALSE(vbus::decode(bad.data(), bad.size()).has_value());
    bad = want;
    // Only the low five bits of the top byte count: 0xF8 & 0x1F is 0x18, so the identifier comes
    // back unchanged.
    bad[7] = 0xF8;
    EXPECT_EQ(vbus::decode(bad.data(), bad.size())->frame.id, 0x18EEFF20u);
}

TEST(VbusWire, FrameTextAndDumpLine) {
    struct Row {
        const char* text;
        bool ok;
        uint32_t id;
        std::vector<uint8_t> data;
    } rows[] = {
        {"18EEFF00#0102030405060708", true, 0x18EEFF00, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"305#", true, 0x305, {}},
        {"1fffffff#aB", true, 0x1FFFFFFF, {0xAB}},
        {"20000000#", false, 0, {}},
        {"#00", false, 0, {}},
        {"123456789#", false, 0, {}},
        {"12#0", false, 0, {}},
        {"12#0G", false, 0, {}},
        {"12#000102030405060708", false, 0, {}},
        {"12", false, 0, {}},
    };
    // Refused rows stop at has_value, as there is no frame to compare; 20000000 is the first value
    // past 29 bits.
    for (const Row& r : rows) {
        const auto f = vbus::parseFrameText(r.text);
        ASSERT_EQ(f.has_value(), r.ok) << r.text;
        if (!r.ok)
            continue;
        EXPECT_EQ(f->id, r.id) << r.text;
        EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + f->length), r.data) << r.text;
    }
    vbus::Frame f;
    // Gives 0x0EF00A05, printed as priority 3, bit 25, bit 24, then three bytes.
    f.id = (3u << 26) | (1u << 25) | 0x00F00A05;
    f.length = 2;
    f.data[0] = 0x01;
    f.data[1] = 0xFE;
    // 1001234567 microseconds are 1001.234567 s; seconds wrap at 1000 and the rest is cut to
    // milliseconds.
    EXPECT_EQ(vbus::dumpLine('<', f, 1001234567), "001.234 < 3.1.0.F0.0A.05| 0x01 0xFE");
}

} // namespace
