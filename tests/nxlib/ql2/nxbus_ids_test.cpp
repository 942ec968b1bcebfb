/*
 * Checks the numbering that turns a bus id into its kind, unit, ac-input selector, phase and name,
 * the texts made from values and state codes, and the trace lines made from raw frames. An id
 * carries its kind above the low byte and its index in the low byte, so 0x213 is RAM variable 19.
 * Names are looked up through a program profile that stays set until replaced, so tests that read
 * item names set one first. The trace tests pass literal frames to the formatter and compare the
 * whole line, and one of them swaps the log sink for a while.
 */
#include "busconf/src/busconf_profile.hpp"
#include "plt/nx_log.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/ql2_profile.hpp"
#include "ql2/ql2_trace.hpp"
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The four one-letter helpers differ only in the kind they pass, so S(13), R(13) and I(13) are
// three separate ids that share the index 13.
constexpr uint16_t S(uint16_t i) {
    return nxbusMakeId(NXBUS_ID_SETTING, i);
}
constexpr uint16_t F(uint16_t i) {
    return nxbusMakeId(NXBUS_ID_FLAG, i);
}
constexpr uint16_t R(uint16_t i) {
    return nxbusMakeId(NXBUS_ID_RAMVAR, i);
}
constexpr uint16_t I(uint16_t i) {
    return nxbusMakeId(NXBUS_ID_ITEM, i);
}

// The unit is the one returned with a second argument of 1; test RawUnitForm covers the other
// form, which can differ.
struct IdCase {
    uint16_t id;
    uint32_t unit;
    uint8_t selector;
    uint8_t phase;
};

// Spot checks across every kind, including both ends of each kind and the stride-6 series.
TEST(NxbusIds, EntriesGiveUnitSelectorAndPhase) {
    // Within a series the phase follows from the distance to its first id: selector 5 starts at
    // 59, so for 70 the distance is 11, 11 / 6 = 1, which is phase 2. The selector 6 series, 113
    // to 127, has five ids per phase instead of six.
    const IdCase cases[] = {
        {S(0), 19, 0, 0},  {S(4), 2, 0, 0},   {S(6), 4, 0, 0},    {S(10), 21, 0, 0},
        {S(13), 0, 0, 0},  {S(19), 10, 0, 0}, {S(43), 11, 0, 0},  {S(47), 3, 0, 0},
        {S(62), 8, 0, 0},  {S(64), 13, 0, 0}, {S(70), 12, 0, 0},  {F(0), 17, 0, 0},
        {F(9), 18, 0, 0},  {F(12), 18, 0, 0}, {F(35), 17, 0, 0},  {R(0), 3, 0, 0},
        {R(7), 9, 0, 0},   {R(13), 20, 0, 0}, {R(19), 5, 0, 0},   {I(2), 16, 0, 0},
        {I(19), 19, 0, 0}, {I(44), 1, 0, 0},  {I(51), 17, 0, 0},  {I(53), 4, 5, 0},
        {I(56), 4, 1, 0},  {I(58), 4, 2, 0},  {I(59), 3, 5, 1},   {I(62), 9, 5, 1},
        {I(70), 6, 5, 2},  {I(76), 6, 5, 3},  {I(77), 3, 1, 1},   {I(94), 6, 1, 3},
        {I(95), 3, 2, 1},  {I(112), 6, 2, 3}, {I(113), 3, 6, 1},  {I(116), 7, 6, 1},
        {I(127), 6, 6, 3}, {I(128), 5, 0, 0}, {I(131), 6, 0, 0},  {I(142), 15, 0, 0},
        {I(143), 0, 0, 0}, {I(192), 3, 0, 0}, {I(195), 15, 0, 0}, {I(197), 0, 0, 0},
        {I(199), 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "id 0x" << std::hex << c.id);
        EXPECT_EQ(nxbusIdUnit(c.id, 1), c.unit);
        EXPECT_EQ(nxbusIdAcInput(c.id), c.selector);
        EXPECT_EQ(nxbusIdPhase(c.id), c.phase);
    }
}

TEST(NxbusIds, OnlyInfoItems53To127CarrySelectorOrPhase) {
    for (uint16_t id = 0; id < 0x400; ++id) {
        // Unused ids must be skipped, because their phase reads 255 and would fail the zero check
        // below.
        if ((id & 0xFF) >= 200 || nxbusIdEntry(id) == NXBUS_UNIT_INVALID)
            continue;
        // Phase is not required to be nonzero inside the range: ids 53, 56 and 58 have a selector
        // but phase 0.
        const bool inRange =
            nxbusIdKind(id) == NXBUS_ID_ITEM && (id & 0xFF) >= 53 && (id & 0xFF) <= 127;
        EXPECT_EQ(nxbusIdAcInput(id) != 0, inRange) << std::hex << id;
        if (!inRange) {
            EXPECT_EQ(nxbusIdPhase(id), 0) << std::hex << id;
        }
    }
}

TEST(NxbusIds, KindsAndLookupsBeyondTheTable) {
    EXPECT_EQ(nxbusIdKind(0x3C7), NXBUS_ID_ITEM);
    // 0x400 is the first id above the four kinds of 256 ids each. Every lookup must answer it with
    // its own "nothing" value.
    EXPECT_EQ(nxbusIdKind(0x400), NXBUS_ID_NONE);
    EXPECT_STREQ(nxbusIdName(0x400), "unknown");
    EXPECT_EQ(nxbusIdEntry(0x400), NXBUS_UNIT_INVALID);
    EXPECT_EQ(nxbusIdUnit(0x400, 1), NXBUS_UNIT_INVALID);
    // 255 keeps an unknown id apart from a known id without a phase, which gives 0.
    EXPECT_EQ(nxbusIdPhase(0x400), 255);
    EXPECT_EQ(nxbusIdAcInput(0x400), 255);
    // Past the end of a kind.
    EXPECT_EQ(nxbusIdEntry(S(71)), NXBUS_UNIT_INVALID);
    EXPECT_EQ(nxbusIdEntry(F(36)), NXBUS_UNIT_INVALID);
    EXPECT_EQ(nxbusIdEntry(R(20)), NXBUS_UNIT_INVALID);
    EXPECT_EQ(nxbusIdEntry(I(200)), NXBUS_UNIT_INVALID);
    EXPECT_EQ(nxbusIdPhase(R(20)), 255);
}

TEST(NxbusIds, RawUnitForm) {
    // With a second argument of 0 the lookup gives the unit of the raw number rather than the
    // stored one. Units without a separate raw form come back unchanged, as 19 does for setting 0.
    EXPECT_EQ(nxbusIdUnit(0x213, 0), 4u); // RAM variable 19: stored 5 (W)
    EXPECT_EQ(nxbusIdUnit(0x213, 1), 5u);
    EXPECT_EQ(nxbusIdUnit(S(19), 0), 11u);  // stored 10 (s)
    EXPECT_EQ(nxbusIdUnit(I(133), 0), 14u); // stored 15 (kWh)
    EXPECT_EQ(nxbusIdUnit(S(0), 0), 19u);
}

TEST(NxbusIds, FlagSettings) {
    // Flags are packed 16 to a setting: 0 to 15 in setting 0, 16 to 31 in 1, then a jump to 60 and
    // 61. Flag 33 is 2 x 16 + 1, hence the third setting, bit 1. From 64 on there is no setting
    // and the answer is 255.
    EXPECT_EQ(nxbusFlagSetting(0), 0);
    EXPECT_EQ(nxbusFlagSetting(15), 0);
    EXPECT_EQ(nxbusFlagSetting(16), 1);
    EXPECT_EQ(nxbusFlagSetting(33), 60); // bit 1 of setting 60
    EXPECT_EQ(nxbusFlagSetting(48), 61);
    EXPECT_EQ(nxbusFlagSetting(64), 255);
}

TEST(NxbusIds, Names) {
    // Item names need a profile; without one the lookup ends the process, as the death test below
    // expects.
    ql2ProfileSet(busgateProfile);
    EXPECT_STREQ(nxbusSettingName(70), "VS2 on soc level");
    EXPECT_STREQ(nxbusSettingName(71), "unknown");
    EXPECT_STREQ(nxbusFlagName(35), "Frequency changes by UBat");
    EXPECT_STREQ(nxbusRamVarName(6), "DC Rimple");
    EXPECT_STREQ(nxbusItemName(140), "Energy AC0UT to ACIN2");
    EXPECT_STREQ(nxbusItemName(199), "Quirks");
    EXPECT_STREQ(nxbusItemName(200), "unknown");
    EXPECT_STREQ(nxbusIdName(I(0)), "Ql2 version");
    EXPECT_STREQ(nxbusIdName(R(13)), "State of charge");
    EXPECT_STREQ(nxbusIdName(F(9)), "don't change me!");
    EXPECT_STREQ(nxbusIdName(S(2)), "Absorption voltage");
}

// The stack has no profile of its own: a program that forgot to set its own is stopped at the
// first use, not run with another program's numbering.
TEST(NxbusIdsDeathTest, StackWithoutAProfileStops) {
    // The threadsafe style starts the test program afresh for the child and runs only this test
    // there, so a profile set by another test cannot leak in and keep the lookup alive.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(nxbusItemName(0), "no program profile set");
}

TEST(NxbusIds, BusconfKnowsFewerInfoItemNames) {
    ql2ProfileSet(busconfProfile);
    EXPECT_STREQ(nxbusItemName(154), "Ac sensor 1 position");
    EXPECT_STREQ(nxbusItemName(155), "unknown");
    // Switching back shows that the name limit follows the current profile, and leaves the fuller
    // one set for whatever runs next.
    ql2ProfileSet(busgateProfile);
    EXPECT_STREQ(nxbusItemName(155), "Ac sensor 1 phase");
}

struct FormatCase {
    uint32_t unit;
    float value;
    const char* text;
};

TEST(NxbusIds, FormatValue) {
    // Unit 20 holds a fraction and is multiplied by 100, while unit 12 is a percentage already.
    // Unit 11 is minutes, rounded to whole seconds before it is split: 1.9999 is 119.99 s, so 2m
    // and not 1:60m, and -0.001 rounds to 0 and loses its sign.
    const FormatCase cases[] = {
        {20, 0.5f, "50.0%"},
        {9, 0.2f, "20.0ms"},
        {19, 0x1F, "0x001F"},
        {19, 0xBEEF, "0xBEEF"},
        {17, 1, "yes"},
        {17, 0, "no"},
        {12, 12.34f, "12.3%"},
        {11, 3, "3m"},
        {11, 2.5f, "2:30m"},
        {11, -1.25f, "-1:15m"},
        {11, 1.9999f, "2m"},
        {11, -0.001f, "0m"},
        {1, 12.345f, "12.35V"},
        {2, 3.25f, "3.2A"},
        {5, 1500.4f, "1500W"},
        {15, 1.5f, "1.50kWh"},
        {14, 7, "72^16 J"},
        {0, 42.6f, "43"},
        {NXBUS_UNIT_INVALID, 1, "invalid"},
    };
    for (const auto& c : cases) {
        char buf[32];
        const int n = nxbusFormatValue(c.unit, c.value, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << "unit " << c.unit;
        // The return value is the length without the terminating zero.
        EXPECT_EQ(n, int(strlen(c.text)));
    }
}

TEST(NxbusIds, Texts) {
    struct TextCase {
        int (*fn)(int, char*, size_t);
        int code;
        const char* text;
    };
    const TextCase cases[] = {
        {nxbusLedText, 2, "blink (anti)"},
        {nxbusLedText, 4, ""},
        {nxbusModeText, 4, "off"},
        {nxbusModeText, -1, ""},
        {nxbusMainStateText, 5, "invert"},
        {nxbusMainStateText, 8, "by pass"},
        {nxbusSubStateText, 9, ""},
        {nxbusSubStateText, 10, "unknown"},
        {nxbusDeviceStateText, 11, "power supply"},
        {nxbusDeviceStateText, 255, "unavailable"},
        {nxbusDeviceStateText, 12, ""},
        {nxbusErrorText, 26, "Internal error"},
        {nxbusErrorText, 2, ""},
        {nxbusErrorText, 27, ""},
    };
    for (const auto& c : cases) {
        // The buffer starts uninitialised, so a code without a text must still write an empty
        // string.
        char buf[128];
        c.fn(c.code, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text) << "code " << c.code;
    }
}

TEST(Ql2Trace, CommandLetterAndStatusFrameLength) {
    char line[128];
    const uint8_t version[] = {0x02, 0xFF, 'V', 0xA9};
    // The byte after 0xFF is the command letter and is printed as a character; the others are hex,
    // each followed by a space.
    ql2FrameFormat(line, sizeof line, ">", version, sizeof version);
    EXPECT_STREQ(line, "> 02 FF 'V A9 ");

    ql2test::logText.clear();
    nxLogSetSink([](const char* t, size_t n) { ql2test::logText.append(t, n); });
    nxLogSetLevel(3);
    // A status frame with length byte 0x85 is traced with its 7 bytes.
    Ql2RxMsg frame{};
    // Only the low seven bits count: 0x85 gives 5, plus the length byte and one closing byte makes
    // 7.
    frame.length = 0x85;
    const uint8_t data[] = {0x20, 1, 2, 3, 4, 0x33};
    memcpy(frame.data, data, sizeof data);
    ql2FrameTrace("<", &frame);
    EXPECT_NE(ql2test::logText.find("INF.: < 85 20 01 02 03 04 33 \n"), std::string::npos)
        << ql2test::logText;
    // The sink and level outlive the test, so they are put back here; the checks above are
    // EXPECTs, so a failure still reaches this line.
    nxLogReset();
}

TEST(Ql2Trace, PasswordsAreMasked) {
    char line[128];
    const uint8_t frame[] = {0x0B, 0xFF, 'Y', ':', 'S', 'E', 'C', 'R', 'E', 'T', '4', '2', 0x11};
    ql2FrameFormat(line, sizeof line, ">", frame, sizeof frame);
    // The closing checksum is masked too, since it is computed from the hidden bytes: eight
    // password characters give nine masks.
    EXPECT_STREQ(line, "> 0B FF 'Y 3A ** ** ** ** ** ** ** ** ** ");
    // Another Monx request keeps its bytes.
    const uint8_t other[] = {0x05, 0xFF, 'Y', '1', 0x04, 0x00, 0x00};
    ql2FrameFormat(line, sizeof line, ">", other, sizeof other);
    EXPECT_STREQ(line, "> 05 FF 'Y 31 04 00 00 ");
}

// The QL3 key word and the kff file's nonce stay out of the trace: in the application's
// identifier answer, and in the bootloader's key-setup and EEPROM-line requests, where an
// escaped 0x00 (0x00 0x80) of a secret byte is hidden whole.
TEST(Ql2Trace, Ql3KeyMaterialIsMasked) {
    // Positions are counted in unescaped bytes. In the key setup the key word is 56 34 00 12 on
    // the wire, but its zero takes two bytes, so five masks appear, while the escaped zeros before
    // it stay visible.
    struct Row {
        const char* what;
        std::vector<uint8_t> frame;
        const char* line;
    } rows[] = {
        {"identifier answer: key word 0x12345678, ids 1 and 2",
         {0x0B, 0xFF, 'B', 0x02, 0x78, 0x56, 0x34, 0x12, 0x01, 0x00, 0x02, 0x00, 0x9B},
         "< 0B FF 'B 02 ** ** ** ** 01 00 02 00 ** "},
        {"the identifier request itself", {0x03, 0xFF, 'B', 0x02, 0xBA}, "< 03 FF 'B 02 BA "},
        {"key setup: key word 0x12003456, key type 17, nonce AB CD",
         {0x00, 0x8A, 0x00, 0x80, 0x00, 0x80, 0x00, 0x80, 0x56, 0x34, 0x00, 0x80, 0x12, 0x11, 0xAB,
          0xCD, 0xDB},
         "< 00 8A 00 80 00 80 00 80 ** ** ** ** ** 11 ** ** ** "},
        {"EEPROM line: bytes 2 to 5 of the line are the key word",
         {0x00, 0x88, 0x02, 0x10, 0x20, 0x78, 0x56, 0x34, 0x12, 0x30, 0x8A},
         "< 00 88 02 10 20 ** ** ** ** 30 ** "},
        {"get version: nothing to hide", {0x00, 0x81, 0x05, 0xFB}, "< 00 81 05 FB "},
    };
    for (const Row& r : rows) {
        char line[128];
        ql2FrameFormat(line, sizeof line, "<", r.frame.data(), r.frame.size());
        EXPECT_STREQ(line, r.line) << r.what;
    }
}

TEST(Ql2Trace, LongDumpsAreCut) {
    uint8_t bytes[400] = {};
    char line[2000];
    // Uncut, the text would take 2 + 400 x 3 = 1202 characters. The result is the length actually
    // written, not the length wanted as snprintf would give.
    const size_t n = ql2FrameFormat(line, 1029, ">", bytes, sizeof bytes);
    EXPECT_LE(n, 1028u);
    EXPECT_EQ(strlen(line), n);
}

} // namespace
