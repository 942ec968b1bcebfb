// HEX frames of the updater: encoding, writers and readers, and the frame assembler, against
// lines written out by hand from the wire format.
#include "hex_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using nxdirect::HexMsg;
using nxdirect::HexRxState;

namespace {

// Holds just the listed bytes; the checksum is added by toText, not here. Taking int lets the
// tests write plain literals without casts.
HexMsg bytes(std::initializer_list<int> list) {
    HexMsg m;
    for (const int b : list) {
        m.writeU8(b);
    }
    return m;
}

// Feeds a text; the frames completed along the way.
std::vector<std::vector<uint8_t>> feed(const std::string& text) {
    // State and message live across the whole text, since a frame builds up over many calls. Each
    // finished frame is copied out because the next one reuses the message.
    HexRxState state;
    HexMsg msg;
    std::vector<std::vector<uint8_t>> frames;
    for (const char c : text) {
        if (nxdirect::hexMsgFeed(state, msg, static_cast<uint8_t>(c))) {
            frames.push_back(msg.bytes());
        }
    }
    return frames;
}

} // namespace

TEST(HexMsgTest, EncodesTheLinesOfTheProtocol) {
    // The command is written as a single hex digit, other bytes as two. The checksum brings the
    // sum of all bytes to 0x55 modulo 256: for 07 00 01 it is 0x55 - 0x08 = 0x4D. An empty message
    // gives no text at all, not even a colon.
    EXPECT_EQ(bytes({0x01}).toText(), ":154\n");                 // ping
    EXPECT_EQ(bytes({0x07, 0x00, 0x01}).toText(), ":700014D\n"); // get register 0x0100
    EXPECT_EQ(bytes({0x0A}).toText(), ":A4B\n");
    EXPECT_EQ(HexMsg().toText(), "");
    // Set register 0x0004 to 0 with flags 0: :8 0400 00 0000, checksum 0x55 - 0x0C = 0x49.
    HexMsg set;
    set.writeU8(0x08).writeU16(0x0004).writeU8(0).writeU16(0);
    EXPECT_EQ(set.toText(), ":8040000000049\n");
    // Enter boot with the guard word five times.
    HexMsg boot;
    boot.writeU8(0x00);
    for (int i = 0; i < 5; ++i) {
        // Each guard word goes out as A5 5A and adds 0xFF. Five of them sum to 0x4FB, and 0x55 -
        // 0xFB is 0x5A in eight bits.
        boot.writeU16(0x5AA5);
    }
    EXPECT_EQ(boot.toText(), ":0A55AA55AA55AA55AA55A5A\n");
}

TEST(HexMsgTest, WritersAreLittleEndianAndHexTextStopsAtTheFirstNonDigit) {
    HexMsg m;
    // Negative values keep their low 16 bits, so -2 becomes FE FF. The float goes out as its IEEE
    // 754 bits, 0x3F800000 for 1.0, low byte first.
    m.writeU16(0x1234).writeU32(0x0A0B0C0D).writeU16(-2).writeFloat(1.0f);
    EXPECT_EQ(m.bytes(), (std::vector<uint8_t>{0x34, 0x12, 0x0D, 0x0C, 0x0B, 0x0A, 0xFE, 0xFF, 0x00,
                                               0x00, 0x80, 0x3F}));
    HexMsg h;
    // The fifth digit has no partner and is dropped.
    h.writeHexText("0A1B2");
    EXPECT_EQ(h.bytes(), (std::vector<uint8_t>{0x0A, 0x1B}));
    HexMsg lower;
    // Lower-case letters do not count as digits here, so reading ends after the first pair.
    lower.writeHexText("0Aab");
    EXPECT_EQ(lower.bytes(), (std::vector<uint8_t>{0x0A}));
    HexMsg longText;
    longText.writeHexText(std::string(600, 'F'));
    EXPECT_EQ(longText.size(), 127u); // 255 characters consulted: 127 pairs
}

TEST(HexMsgTest, ReadersSetTheFailStateWhenBytesAreMissing) {
    HexMsg m = bytes({0x07, 0x34, 0x12, 0x00, 0x99});
    uint8_t command = 0;
    uint16_t reg = 0;
    uint8_t flags = 0xFF;
    m.readU8(command).readU16(reg).readU8(flags);
    EXPECT_TRUE(m.good());
    EXPECT_EQ(command, 0x07);
    EXPECT_EQ(reg, 0x1234);
    EXPECT_EQ(flags, 0x00);
    uint16_t v = 0xBEEF;
    // A read that runs short leaves its target untouched, so callers must test the fail state
    // instead of the value.
    m.readU16(v); // one byte left
    EXPECT_TRUE(m.fail());
    EXPECT_EQ(v, 0xBEEF);
    uint32_t w = 0;
    HexMsg four = bytes({0x78, 0x56, 0x34, 0x12});
    four.readU32(w);
    EXPECT_EQ(w, 0x12345678u);
    // Rewinding clears the fail state as well as the position, so the same message can be read
    // again from its first byte.
    m.rewind();
    EXPECT_TRUE(m.good());
    EXPECT_EQ(m.readPosition(), 0u);
}

TEST(HexMsgTest, CopiesStartAtTheFirstByteAssignmentsKeepThePositions) {
    HexMsg m = bytes({1, 2, 3});
    uint8_t b = 0;
    m.readU8(b);
    // A copy can be parsed from the start whatever was already read from the source; an assignment
    // carries on at the source's position, here 1.
    HexMsg copy(m);
    EXPECT_EQ(copy.readPosition(), 0u);
    EXPECT_EQ(copy.bytes(), m.bytes());
    HexMsg assigned;
    assigned = m;
    EXPECT_EQ(assigned.readPosition(), 1u);
    assigned = assigned;
    EXPECT_EQ(assigned.bytes(), m.bytes());
}

TEST(HexMsgTest, PayloadTextOfARegisterReply) {
    // Command, register and flags take the first four bytes, and the last byte is left out as the
    // checksum; 0x6D would otherwise show as "m". The zero between the letters is skipped. In the
    // second message 0x41 is itself the last byte, so no text remains.
    EXPECT_EQ(bytes({0x07, 0x34, 0x12, 0x00, 0x41, 0x00, 0x42, 0x6D}).payloadText(), "AB");
    EXPECT_EQ(bytes({0x07, 0x34, 0x12, 0x00, 0x41}).payloadText(), "");
}

TEST(HexMsgTest, AssemblerCases) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::vector<uint8_t>> frames;
    };
    // The checksum is right, so only the length can make the assembler refuse this frame: one
    // command digit and 102 pairs, 103 bytes against the 101 of the longest frame below.
    const std::string longFrame = ":1" + std::string(202, '0') + "54\n"; // 205 digits
    std::string maxFrame = ":1"; // 201 digits: the command and 100 bytes, checksum included
    for (int i = 0; i < 99; ++i) {
        maxFrame += "00";
    }
    maxFrame += "54\n";
    // Expected frames include their checksum byte. Unlike writeHexText, the assembler passes over
    // a lower-case digit and carries on. In ":1545" the last 5 never gets a second digit, so the
    // frame ends as 01 54, which sums to 0x55.
    const std::vector<Case> cases = {
        {"ping", ":154\n", {{0x01, 0x54}}},
        {"carriage return before the newline", ":154\r\n", {{0x01, 0x54}}},
        {"bad checksum", ":155\n", {}},
        {"newline without colon", "\n154\n", {}},
        {"lower case digit skipped", ":1a54\n", {{0x01, 0x54}}},
        {"colon restarts", ":70001:154\n", {{0x01, 0x54}}},
        {"noise between frames", "xx:154\nyy\n:A4B\n", {{0x01, 0x54}, {0x0A, 0x4B}}},
        {"longest frame", maxFrame, {[] {
             std::vector<uint8_t> f(101, 0);
             f[0] = 0x01;
             f[100] = 0x54;
             return f;
         }()}},
        {"too long", longFrame, {}},
        {"dangling high digit dropped", ":1545\n", {{0x01, 0x54}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(feed(c.text), c.frames) << c.name;
    }
}

TEST(HexMsgTest, ReceiverStateIsPerLink) {
    HexRxState a;
    HexRxState b;
    HexMsg ma;
    HexMsg mb;
    // Two ports interleaving their bytes each complete their own frame.
    const std::string fa = ":154\n";
    const std::string fb = ":A4B\n";
    bool doneA = false;
    bool doneB = false;
    for (size_t i = 0; i < fa.size(); ++i) {
        // The flags are overwritten on each pass, so true after the loop means that the newline
        // itself completed the frame. Both texts must have the same length, as one index serves
        // both.
        doneA = nxdirect::hexMsgFeed(a, ma, static_cast<uint8_t>(fa[i]));
        doneB = nxdirect::hexMsgFeed(b, mb, static_cast<uint8_t>(fb[i]));
    }
    EXPECT_TRUE(doneA);
    EXPECT_TRUE(doneB);
    EXPECT_EQ(ma.bytes(), (std::vector<uint8_t>{0x01, 0x54}));
    EXPECT_EQ(mb.bytes(), (std::vector<uint8_t>{0x0A, 0x4B}));
}
