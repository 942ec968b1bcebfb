// The inverter/charger system over CAN: items by NX.Bus identifier, unit versions, AC values of
// the system and its companion, and the current-limit register by active input.
#include "cangate_nxbus.hpp"
#include "io/nx_remote_dev.hpp"
#include "ql2/nxbus_ids.hpp"
#include "tests/cangate/modules/module_kit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using cgtest::Input;
using cgtest::itemFloat;
using cgtest::itemValid;

namespace {

// The items live inside m and are linked into a tree below root, so a test can reach them either
// as members or by path. reg, sys and companion feed three different decoders that share this one
// set of items.
struct Nxbus : ::testing::Test {
    std::unique_ptr<NxCanNxbus> m = std::make_unique<NxCanNxbus>();
    NxItem root{};
    void SetUp() override {
        nxItemSetId(&root, "svc");
        nxbusCanReset(m.get());
        nxbusCanAddItems(m.get(), &root);
    }
    // The tree is taken apart while m, which holds the linked items, still exists.
    void TearDown() override { nxItemRemoveTree(&root); }
    void reg(uint16_t id, std::initializer_list<uint8_t> value) {
        Input in(value);
        nxbusCanRegValue(m.get(), id);
    }
    void sys(uint32_t pgn, std::initializer_list<uint8_t> bytes) {
        Input in(bytes);
        nxbusCanRxSystem(m.get(), pgn);
    }
    void companion(uint32_t pgn, std::initializer_list<uint8_t> bytes) {
        Input in(bytes);
        nxbusCanRxCompanion(m.get(), pgn);
    }
    std::string text(const char* path) {
        // The buffer starts as "?", so an empty result proves that the item's text was written and
        // was empty.
        char buffer[64] = "?";
        nxItemGetText(nxItemByPath(&root, path), buffer, sizeof buffer);
        return buffer;
    }
};

TEST_F(Nxbus, ItemsCarryTheirIdentifiers) {
    struct Row {
        const char* path;
        uint16_t id;
    } rows[] = {{"Alarms/LowBattery", 788},    {"Alarms/L3/Ripple", 805},
                {"Ac/ActiveIn/L2/F", 837},     {"Ac/ActiveIn/L3/S", 844},
                {"Ac/Out/L3/S", 895},          {"AcSensor/8/Phase", 965},
                {"Energy/OutToInverter", 910}, {"Dc/0/MaxChargeCurrent", 4},
                {"Leds/Temperature", 786},     {"Soc", 525}};
    for (const Row& row : rows) {
        NxItem* item = nxItemByPath(&root, row.path);
        ASSERT_NE(item, nullptr) << row.path;
        char description[80] = "";
        nxItemGetDescription(item, description, sizeof description);
        // The identifier is checked through the description, which must be the name that belongs
        // to the expected number.
        EXPECT_STREQ(description, nxbusIdName(row.id)) << row.path;
        // All rows have a nonzero identifier, so each of these items must start without a value.
        EXPECT_FALSE(itemValid(item) && row.id != 0) << row.path;
    }
    EXPECT_STREQ(nxItemId(nxItemFirstChild(&root)), "Alarms");
    EXPECT_EQ(text("Dc/0/Voltage"), ""); // invalid prints empty
    NxVariant name;
    nxItemSetLocal(&m->productName, nxVariantStr(&name, "Meridian"));
    EXPECT_EQ(text("ProductName"), "Meridian");
    EXPECT_FLOAT_EQ(itemFloat(&m->numberOfPhases), 1);
    EXPECT_EQ(m->modeIsAdjustable.value.value.Un32, 1u);
    EXPECT_NE(nxItemByPath(&root, "Tier1/ChargeVoltage"), nullptr);
}

TEST_F(Nxbus, UnitVersionsAndAdjustable) {
    // Byte 0 names the unit and 0x2612 is the first half of its version. No version is shown until
    // the second half arrives in 0x0102.
    reg(0x0100, {0x01, 0x12, 0x26});
    EXPECT_FALSE(itemValid(&m->ql2Version));
    // The hex digits are read as decimal ones: 0x2612 gives 2612 and 0x0154 gives 154, and 2612 *
    // 1000 + 154 is 2612154.
    reg(0x0102, {0x01, 0x54, 0x01, 0x00});
    EXPECT_EQ(m->ql2Version.value.value.Un32, 2612154u);
    EXPECT_EQ(text("Interfaces/Ql2/Version"), "2612154");
    // A second half of all 0xFF means not available and removes the version shown before.
    reg(0x0102, {0x01, 0xFF, 0xFF, 0xFF});
    EXPECT_FALSE(itemValid(&m->ql2Version));

    EXPECT_EQ(m->modeIsAdjustable.value.value.Un32, 1u);
    // Unit 0x80 has its own version item, 2500 * 1000 + 110 here. Its presence also turns both
    // adjustable items from 1 to 0.
    reg(0x0100, {0x80, 0x00, 0x25});
    reg(0x0102, {0x80, 0x10, 0x01, 0x00});
    EXPECT_EQ(m->rkpVersion.value.value.Un32, 2500110u);
    EXPECT_EQ(m->modeIsAdjustable.value.value.Un32, 0u);
    EXPECT_EQ(m->currentLimitIsAdjustable.value.value.Un32, 0u);
    // An unknown unit changes nothing but is answered like the others.
    reg(0x0100, {0x05, 0x00, 0x25});
    EXPECT_EQ(m->modeIsAdjustable.value.value.Un32, 0u);
    EXPECT_EQ(nxbusCanHexAsDecimal(0x2612), 2612u);
    // Digits above 9 are weighted like the others: 15000 + 1500 + 150 + 15 is 16665.
    EXPECT_EQ(nxbusCanHexAsDecimal(0xFFFF), 16665u);
}

TEST_F(Nxbus, Registers) {
    reg(0x0200, {3});
    EXPECT_FLOAT_EQ(itemFloat(&m->mode), 3);
    // Tenths of an ampere: 0x00A0 is 160, so 16.0 A. The voltage and energy registers below count
    // in hundredths, 1380 giving 13.80 V and 10000 giving 100.0.
    reg(0x0203, {0xA0, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&m->currentLimit), 16.0f);
    reg(0x2001, {0x64, 0x05});
    EXPECT_FLOAT_EQ(itemFloat(&m->tier1ChargeVoltage), 13.8f);
    reg(0xEEC9, {0x10, 0x27, 0, 0});
    EXPECT_FLOAT_EQ(itemFloat(&m->energy[9]), 100.0f);
    reg(0xEEFF, {0x02});
    // The register has one byte, but the item must hold a 32-bit number, so the type is checked
    // along with the value.
    EXPECT_EQ(m->nxbusError.value.type.tp, NX_UN32);
    EXPECT_EQ(m->nxbusError.value.value.Un32, 2u);
    // Cleared so that a request to write can be traced to the reads below.
    m->write0202 = 0;
    reg(0x0202, {0x07, 0x01, 0, 0});
    EXPECT_EQ(m->write0202, 0);
    // 0x0007 differs from the accepted 0x0107 in bit 8, and its absence is what asks for the
    // register to be written.
    reg(0x0202, {0x07, 0x00, 0, 0});
    EXPECT_EQ(m->write0202, 1);
}

TEST_F(Nxbus, SwitchBanksGiveAlarmsAndLeds) {
    // After the instance and the 0xFF byte, each alarm takes two pairs of bits from the low end,
    // warning first and then alarm. 0x41 reads 1, 0, 0, 1: a warning for the first and an alarm
    // for the second. 0x50 reads 0, 0, 1, 1: nothing for the third and both for the fourth.
    sys(127501, {0x00, 0xFF, 0x41, 0x50});
    EXPECT_FLOAT_EQ(itemFloat(&m->alarm[0]), 1); // warning
    EXPECT_FLOAT_EQ(itemFloat(&m->alarm[1]), 2); // alarm
    EXPECT_FLOAT_EQ(itemFloat(&m->alarm[2]), 0);
    EXPECT_FLOAT_EQ(itemFloat(&m->alarm[3]), 2); // alarm wins over warning
    // Instance 1 carries the LEDs, four bits for each and the low half first. 0x41 and 0x35 give
    // 1, 4, 5, 3, which are stored as 1, 2, 3, 4; zero stays 0.
    sys(127502, {0x01, 0x41, 0x35, 0x00, 0x00});
    const uint32_t expected[8] = {1, 2, 3, 4, 0, 0, 0, 0};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(m->leds[k].value.value.Un32, expected[k]) << k;
    }
    sys(127501, {0x02, 0xFF, 0xFF, 0xFF});
    EXPECT_FLOAT_EQ(itemFloat(&m->alarm[0]), 1); // other instances ignored
}

TEST_F(Nxbus, DcAndSoc) {
    // 1380 hundredths and 100 tenths give 13.8 V and 10.0 A. The power is not in the frame but is
    // their product, 138 W.
    sys(127508, {0x00, 0x64, 0x05, 0x64, 0x00, 0xFF, 0xFF, 0xFF});
    EXPECT_FLOAT_EQ(itemFloat(&m->dcVoltage), 13.8f);
    EXPECT_FLOAT_EQ(itemFloat(&m->dcCurrent), 10.0f);
    EXPECT_FLOAT_EQ(itemFloat(&m->dcPower), 138);
    sys(127506, {0x00, 0x00, 0x00, 87});
    EXPECT_FLOAT_EQ(itemFloat(&m->soc), 87);
    // 255 stands for not available and must remove the 87 rather than be shown as a percentage.
    sys(127506, {0x00, 0x00, 0x00, 255});
    EXPECT_FALSE(itemValid(&m->soc));
}

TEST_F(Nxbus, PhaseCurrentFromPowerAndVoltage) {
    // Powers are sent with an offset of 2,000,000,000, so that an unsigned field can also hold
    // negative ones: 0x773599DC is 2,000,001,500.
    sys(65013, {0xDC, 0x99, 0x35, 0x77, 0xFF, 0xFF, 0xFF, 0xFF}); // 1500 W, S not available
    EXPECT_FLOAT_EQ(itemFloat(&m->out[0].p), 1500);
    EXPECT_FALSE(itemValid(&m->out[0].s));
    // The first two bytes are skipped; 0x00E6 is 230 V and 0x1900 is 6400/128 Hz. The current is
    // worked out from the power received before, 1500 / 230 = 6.52 A, and not taken from the last
    // two bytes.
    sys(65014, {0, 0, 0xE6, 0x00, 0x00, 0x19, 0x55, 0x55}); // 230 V, 50 Hz
    EXPECT_FLOAT_EQ(itemFloat(&m->out[0].v), 230);
    EXPECT_FLOAT_EQ(itemFloat(&m->out[0].f), 50);
    EXPECT_NEAR(itemFloat(&m->out[0].i), 6.52f, 0.01);
    // With 0 V there is nothing to divide by, so the current becomes invalid instead of keeping
    // 6.52 A.
    sys(65014, {0, 0, 0x00, 0x00, 0x00, 0x19});
    EXPECT_FALSE(itemValid(&m->out[0].i));
    // The inverter's "not available" voltage gives no voltage and no current.
    sys(65014, {0, 0, 0xFF, 0xFF, 0x00, 0x19});
    EXPECT_FALSE(itemValid(&m->out[0].v));
    EXPECT_FALSE(itemValid(&m->out[0].i));
    // The total output power has an item of its own, and the input total must stay without a
    // value.
    sys(65016, {0xDC, 0x99, 0x35, 0x77});
    EXPECT_FLOAT_EQ(itemFloat(&m->outP), 1500);
    EXPECT_FALSE(itemValid(&m->activeInP));
}

TEST_F(Nxbus, CompanionPhasesAndLoss) {
    // A companion frame for phase 2 raises the number of phases to 2. It fills the input values
    // and leaves the output of the same phase alone.
    companion(65011, {0, 0, 0xE6, 0x00, 0x00, 0x19});
    EXPECT_FLOAT_EQ(itemFloat(&m->numberOfPhases), 2);
    EXPECT_FLOAT_EQ(itemFloat(&m->in[1].v), 230);
    EXPECT_FALSE(itemValid(&m->out[1].v));
    companion(65008, {0, 0, 0xE6, 0x00, 0x00, 0x19});
    EXPECT_FLOAT_EQ(itemFloat(&m->numberOfPhases), 3);
    companion(65011, {0, 0, 0xE6, 0x00, 0x00, 0x19}); // never shrinks while present
    EXPECT_FLOAT_EQ(itemFloat(&m->numberOfPhases), 3);
    // Losing the system is what brings the count back to 1.
    nxbusCanSystemLost(m.get());
    EXPECT_FLOAT_EQ(itemFloat(&m->numberOfPhases), 1);
}

TEST_F(Nxbus, CurrentLimitGoesToTheActiveInputsRegister) {
    uint16_t r = 0;
    EXPECT_FALSE(nxbusCanCurrentLimitRegister(m.get(), &r)); // input unknown
    // Register 0x0204 reports the active input, and the limit is written to that input's register:
    // input 1 uses 0x0224 and input 0 uses 0x0214. Any write has to wait until this is known, and
    // value 2 has no register to go to.
    reg(0x0204, {1});
    ASSERT_TRUE(nxbusCanCurrentLimitRegister(m.get(), &r));
    EXPECT_EQ(r, 0x0224);
    reg(0x0204, {0});
    ASSERT_TRUE(nxbusCanCurrentLimitRegister(m.get(), &r));
    EXPECT_EQ(r, 0x0214);
    reg(0x0204, {2});
    EXPECT_FALSE(nxbusCanCurrentLimitRegister(m.get(), &r));
    NxVariant v;
    uint16_t raw = 0;
    ASSERT_TRUE(nxbusCanTenthsRaw(nxVariantSn32(&v, 16), &raw));
    EXPECT_EQ(raw, 160);
}

// The tunnel's lending, followed from what passes: one sequence of a configurator's life.
TEST(NxbusLend, TheTunnelIsLentToItsOpenerUntilTheSystemLetsItGo) {
    NxCanNxbusLend lend{};
    using V = NxbusLendVerdict;
    // A message is a type byte, a length byte and that many bytes of payload: type 0 opens, 1
    // carries data and 2 closes.
    const std::vector<uint8_t> open = {0x00, 0x00}, data = {0x01, 0x02, 0xAA, 0xBB},
                               close = {0x02, 0x00};
    // Asks for a verdict; the state of the lending moves on in the separate call below, made for
    // what was really relayed.
    auto check = [&](const char* caller, const std::vector<uint8_t>& b) {
        return nxbusCanLendCheck(&lend, caller, b.data(), b.size());
    };
    auto relay = [&](const char* caller, const std::vector<uint8_t>& b) {
        // A failed assertion leaves the lambda but not the test, and the message is then not
        // recorded as relayed.
        ASSERT_EQ(check(caller, b), V::Relay) << caller;
        nxbusCanLendRelayed(&lend, caller, b.data(), b.size());
    };
    // Closed: anybody's messages pass; data alone lends nothing.
    relay(":1.5", data);
    EXPECT_EQ(lend.lent, NxbusLent::Closed);
    // An open request in the middle of a value lends it too.
    std::vector<uint8_t> dataThenOpen = data;
    // The value is now 01 02 AA BB 00 00. The open request starts at offset 4 and is found by
    // stepping over the data message by its length.
    dataThenOpen.insert(dataThenOpen.end(), open.begin(), open.end());
    relay(":1.7", dataThenOpen);
    EXPECT_EQ(lend.lent, NxbusLent::Opening);
    EXPECT_STREQ(lend.opener, ":1.7");
    // Another caller's verdict depends on the message: an open request is answered with busy,
    // while data or a close is refused.
    EXPECT_EQ(check(":1.5", open), V::Busy);
    EXPECT_EQ(check(":1.5", data), V::Refuse);
    EXPECT_EQ(check("", close), V::Refuse); // a local set is a caller of its own
    // The tunnel was only opening until now; the system's answer makes it open.
    nxbusCanLendFromSystem(&lend, NX_REMOTE_DEV_MSG_OPENED);
    EXPECT_EQ(lend.lent, NxbusLent::Open);
    relay(":1.7", data);
    relay(":1.7", close);
    EXPECT_EQ(lend.lent, NxbusLent::Open) << "open until the system confirms the close";
    nxbusCanLendFromSystem(&lend, NX_REMOTE_DEV_MSG_CLOSED);
    EXPECT_EQ(lend.lent, NxbusLent::Closed);

    // A refusal of the system ends the lending; so do 200 ticks without a message.
    relay(":1.5", open);
    // The lending ends from the opening state as well, without ever having been open.
    nxbusCanLendFromSystem(&lend, NX_REMOTE_DEV_MSG_REFUSED);
    EXPECT_EQ(lend.lent, NxbusLent::Closed);
    relay(":1.5", open);
    nxbusCanLendFromSystem(&lend, NX_REMOTE_DEV_MSG_OPENED);
    // Starting at 1 leaves the loop one tick short of the idle limit, so the tunnel is still lent
    // at the check that follows.
    for (unsigned t = 1; t < NXBUS_TUNNEL_IDLE_TICKS; ++t) {
        nxbusCanLendTick(&lend);
    }
    EXPECT_EQ(check(":1.7", open), V::Busy);
    // The last tick frees the tunnel, which also shows that the other caller's unsuccessful check
    // did not restart the idle count.
    nxbusCanLendTick(&lend);
    EXPECT_EQ(check(":1.7", open), V::Relay);
}

} // namespace
