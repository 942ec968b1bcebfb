// Solar chargers and chargers: the master's registers and frames, the configuration error of a
// system with several active members, and the values written back.
#include "cangate_charger.hpp"
#include "tests/cangate/modules/module_kit.hpp"

#include <gtest/gtest.h>

using cgtest::Input;
using cgtest::itemFloat;
using cgtest::itemValid;

namespace {

// The helpers turn literal bytes into the current input stream and pass it to a decoder, which
// stores its results in the items of c. State in c lasts from one call to the next, so the order
// of reg, frame and chargerTick calls within a test matters.
struct Charger : ::testing::Test {
    NxCanCharger c{};
    // Clearing c before the reset lets a test change variant halfway without keeping values or
    // request flags of the previous one.
    void make(ChargerVariant variant) {
        c = NxCanCharger{};
        chargerReset(&c, variant);
    }
    void SetUp() override { make(ChargerVariant::Solar); }
    void reg(uint16_t id, std::initializer_list<uint8_t> value) {
        Input in(value);
        chargerRegValue(&c, id);
    }
    // Both decoders get the message from its first byte. The inner block ends the first stream
    // before the second is set up, so what the common decoder has consumed does not shorten the
    // input of the variant decoder.
    void frame(uint32_t pgn, std::initializer_list<uint8_t> bytes) {
        {
            Input in(bytes);
            chargerRxCommon(&c, pgn);
        }
        Input in(bytes);
        chargerRxVariant(&c, pgn);
    }
    // Gives NAN for an invalid item, which fails a comparison with any expected code.
    float errorCode() { return itemFloat(&c.errorCode); }
};

TEST_F(Charger, InitialRequests) {
    // The two masks share no bit: 0x9C is what the Plain variant starts with, and 0x43 is what
    // Solar adds, 0xDF together.
    EXPECT_EQ(c.requestFlags, 0x9C | 0x43);
    make(ChargerVariant::AcInput);
    EXPECT_EQ(c.requestFlags, 0x9C | 0x20);
    EXPECT_EQ(c.wanted0202, 3u);
    make(ChargerVariant::Plain);
    EXPECT_EQ(c.requestFlags, 0x9C);
}

TEST_F(Charger, Registers) {
    reg(0x0200, {0x03});
    EXPECT_FLOAT_EQ(itemFloat(&c.mode), 3);
    // Values are little-endian tenths of an ampere: 0x00A5 is 165, so 16.5 A.
    reg(0x0210, {0xA5, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&c.acInCurrentLimit), 16.5f);
    // These two registers set the range of the limit item and not its value: 0x000A gives a
    // minimum of 1.0 A and 0x012C a maximum of 30.0 A.
    reg(0x0211, {0x0A, 0x00});
    reg(0x0212, {0x2C, 0x01});
    NxVariant v;
    nxItemGetMin(&c.acInCurrentLimit, &v);
    EXPECT_FLOAT_EQ(v.value.Float, 1.0f);
    nxItemGetMax(&c.acInCurrentLimit, &v);
    EXPECT_FLOAT_EQ(v.value.Float, 30.0f);
    // 0x2710 is 10000 in hundredths, so 100.0. The next register takes 0x012C undivided, as 300.
    reg(0xEDDD, {0x10, 0x27, 0x00, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&c.yieldSystem), 100.0f);
    reg(0xEDD2, {0x2C, 0x01});
    EXPECT_FLOAT_EQ(itemFloat(&c.historyMaxPower[0]), 300);
    reg(0xEDDE, {0x02});
    EXPECT_FLOAT_EQ(itemFloat(&c.nrOfOutputs), 2);
}

TEST_F(Charger, Register0202MissingWantedBitsAreWrittenAgain) {
    make(ChargerVariant::AcInput);
    // The reset leaves requests pending, so they are cleared first; a write request found below
    // then comes from the register read.
    c.requestFlags = 0;
    reg(0x0202, {0x03, 0x00, 0x00, 0x00});
    EXPECT_EQ(c.requestFlags & CHARGER_REQ_WRITE_0202, 0);
    // wanted0202 is 3. The value 3 above has both bits, while 1 lacks bit 1, which asks for
    // another write.
    reg(0x0202, {0x01, 0x00, 0x00, 0x00});
    EXPECT_NE(c.requestFlags & CHARGER_REQ_WRITE_0202, 0);
}

TEST_F(Charger, ErrorCode66IsShownOnlyWhenItPersists) {
    // A first read of 0 gives the item a valid value, which stays visible while the 66 is held
    // back.
    reg(0xEDDA, {0x00});
    EXPECT_FLOAT_EQ(errorCode(), 0);
    reg(0xEDDA, {66}); // held
    EXPECT_FLOAT_EQ(errorCode(), 0);
    // 100 ticks stand for 5 s, so a tick is 50 ms and these 50 ticks are 2.5 s, half of the hold
    // time.
    for (int i = 0; i < 50; ++i) {
        chargerTick(&c, 1);
    }
    reg(0xEDDA, {0}); // gone within 5 s: never shown
    EXPECT_FLOAT_EQ(errorCode(), 0);

    reg(0xEDDA, {66});
    for (int i = 0; i < 100; ++i) {
        chargerTick(&c, 1);
    }
    reg(0xEDDA, {66}); // still there after 5 s
    EXPECT_FLOAT_EQ(errorCode(), 66);
    reg(0xEDDA, {19}); // waiting for the system: no error
    EXPECT_FLOAT_EQ(errorCode(), 0);
    // Code 7 shows on its first read; it is not held back as 66 is.
    reg(0xEDDA, {7});
    EXPECT_FLOAT_EQ(errorCode(), 7);
}

TEST_F(Charger, SwitchBankAndConverterState) {
    // The fault case further down depends on this error code being 0.
    reg(0xEDDA, {0});
    // Relay on, the unused indicator, low-voltage alarm on, high-voltage off.
    frame(127501, {0x00, 0x11});
    EXPECT_FLOAT_EQ(itemFloat(&c.relayState), 1);
    EXPECT_FLOAT_EQ(itemFloat(&c.alarmLowVoltage), 2);
    EXPECT_FLOAT_EQ(itemFloat(&c.alarmHighVoltage), 0);

    frame(127750, {0x01, 0x00, 0x02});
    EXPECT_FLOAT_EQ(itemFloat(&c.state), 0); // fault without an error code
    // With an error code present, the same fault frame now gives state 2 instead of 0.
    reg(0xEDDA, {5});
    frame(127750, {0x01, 0x00, 0x02});
    EXPECT_FLOAT_EQ(itemFloat(&c.state), 2);
    frame(127750, {0x01, 0x00, 0x05});
    EXPECT_FLOAT_EQ(itemFloat(&c.state), 5);
}

TEST_F(Charger, SolarDcAndPanel) {
    // Byte 1 is the instance and byte 2 its type. These come first because the voltage frames
    // below carry an instance but no type.
    frame(127506, {0x00, 0x00, 0x00}); // instance 0 is the battery
    frame(127506, {0x00, 0x01, 0x03}); // instance 1 is the panel
    // 13.80 V, -2.5 A, 298.15 K
    frame(127508, {0x00, 0x64, 0x05, 0xE7, 0xFF, 0x77, 0x74, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&c.dcVoltage[0]), 13.8f);
    EXPECT_FLOAT_EQ(itemFloat(&c.dcCurrent[0]), -2.5f);
    EXPECT_NEAR(itemFloat(&c.dcTemperature), 25.0f, 1e-3);
    // A temperature of 0xFFFF means not available and must remove the 25 °C stored by the previous
    // frame.
    frame(127508, {0x00, 0x64, 0x05, 0xE7, 0xFF, 0xFF, 0xFF, 0x00});
    EXPECT_FALSE(itemValid(&c.dcTemperature));

    // The panel of one member of several is not the system's.
    c.singleMember = 0;
    frame(127508, {0x01, 0x10, 0x27, 0x32, 0x00, 0xFF, 0xFF, 0x00});
    EXPECT_FALSE(itemValid(&c.pvVoltage));
    c.singleMember = 1;
    // The same bytes are accepted once singleMember is set: 0x2710 gives 100.00 V and 0x0032 gives
    // 5.0 A.
    frame(127508, {0x01, 0x10, 0x27, 0x32, 0x00, 0xFF, 0xFF, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&c.pvVoltage), 100.0f);
    EXPECT_FLOAT_EQ(itemFloat(&c.pvCurrent), 5.0f);
}

TEST_F(Charger, AcInputFrames) {
    make(ChargerVariant::AcInput);
    // In this variant the instance selects the output directly, without a type frame beforehand.
    frame(127508, {0x02, 0x64, 0x05, 0x14, 0x00, 0xFF, 0xFF, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&c.dcVoltage[2]), 13.8f);
    EXPECT_FLOAT_EQ(itemFloat(&c.dcCurrent[2]), 2.0f);
    // Instance 3 must not end up in output 0, which has had no frame of its own.
    frame(127508, {0x03, 0x64, 0x05, 0x14, 0x00, 0xFF, 0xFF, 0x00});
    EXPECT_FALSE(itemValid(&c.dcVoltage[0]));
    // The current is in tenths, 0x004B giving 7.5 A, while the power is in whole watts: 0x06BD is
    // 1725.
    frame(127744, {0x00, 0x00, 0x4B, 0x00, 0xBD, 0x06, 0x00, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&c.acInCurrent), 7.5f);
    EXPECT_FLOAT_EQ(itemFloat(&c.acInPower), 1725);
}

TEST_F(Charger, SeveralActiveMembersForceAConfigurationError) {
    // A valid yield is needed beforehand, or its invalidation below could not be seen.
    reg(0xEDDD, {0x10, 0x27, 0x00, 0x00});
    c.name = "com.rizovovodivaz.solarcharger.vbus0_di0_uc1";
    int entered = 0;
    for (int i = 0; i < 99; ++i) {
        // The second argument is the number of active members. The sum of the results shows that
        // the error is not entered during the first 99 ticks; the 100th call returns 1.
        entered += chargerTick(&c, 2);
    }
    EXPECT_EQ(entered, 0);
    EXPECT_TRUE(itemValid(&c.yieldSystem));
    EXPECT_EQ(chargerTick(&c, 2), 1);
    EXPECT_FLOAT_EQ(errorCode(), 66);
    EXPECT_FALSE(itemValid(&c.yieldSystem));
    // The master's registers and frames are ignored meanwhile.
    reg(0xEDDD, {0x10, 0x27, 0x00, 0x00});
    EXPECT_FALSE(itemValid(&c.yieldSystem));
    reg(0xEDDA, {0});
    EXPECT_FLOAT_EQ(errorCode(), 66);

    // One member stops: the next error-code read replaces the 66.
    chargerTick(&c, 1);
    EXPECT_EQ(c.requestFlags & CHARGER_CONFIG_ERROR, 0);
    reg(0xEDDA, {0});
    EXPECT_FLOAT_EQ(errorCode(), 0);
}

TEST_F(Charger, PollEveryFiveSeconds) {
    c.requestFlags = 0;
    // One tick short of the first poll, so the tick after the loop must be the one that sets the
    // four lowest request flags.
    for (int i = 0; i < CHARGER_FIRST_POLL_TICKS - 1; ++i) {
        chargerTick(&c, 1);
    }
    EXPECT_EQ(c.requestFlags, 0);
    chargerTick(&c, 1);
    EXPECT_EQ(c.requestFlags, 0x0F);
    c.requestFlags = 0;
    for (int i = 0; i < CHARGER_POLL_TICKS; ++i) {
        chargerTick(&c, 1);
    }
    EXPECT_EQ(c.requestFlags, 0x0F);
}

TEST(ChargerWrites, WireValues) {
    NxVariant v;
    uint16_t raw = 0;
    // 16.55 A is about 165.5 tenths and goes out as 165: what is below a tenth is lost.
    ASSERT_TRUE(chargerCurrentLimitRaw(nxVariantFloat(&v, 16.55f), &raw));
    EXPECT_EQ(raw, 165);
    ASSERT_TRUE(chargerCurrentLimitRaw(nxVariantSn32(&v, 16), &raw));
    EXPECT_EQ(raw, 160);
    // 1e6 A would not fit 16 bits and is limited to 0xFFFD, which stays clear of the not-available
    // value 0xFFFF. Negative currents become 0, and text is refused even if it reads as a number.
    ASSERT_TRUE(chargerCurrentLimitRaw(nxVariantFloat(&v, 1e6f), &raw));
    EXPECT_EQ(raw, 0xFFFD);
    ASSERT_TRUE(chargerCurrentLimitRaw(nxVariantFloat(&v, -3), &raw));
    EXPECT_EQ(raw, 0);
    EXPECT_FALSE(chargerCurrentLimitRaw(nxVariantStr(&v, "16"), &raw));

    // Filled with nines so that a byte left unwritten would show up in the comparison.
    uint8_t mode[4] = {9, 9, 9, 9};
    ASSERT_TRUE(chargerModeBytes(nxVariantUn32(&v, 3), mode));
    const uint8_t expected[4] = {3, 0, 0, 0};
    EXPECT_EQ(std::vector<uint8_t>(mode, mode + 4), std::vector<uint8_t>(expected, expected + 4));
    EXPECT_FALSE(chargerModeBytes(nxVariantInvalidOfTp(&v, NX_UN8), mode));
}

} // namespace
