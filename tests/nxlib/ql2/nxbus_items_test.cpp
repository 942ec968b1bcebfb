// The bus item tree against a hand-filled system model: binding, the table, info-item values
// and their texts, which action refreshes what.
#include "ql2/nxbus_ids.hpp"
#include "ql2/nxbus_items.hpp"
#include "ql2_stack2_kit.hpp"
#include "types/nx_item.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

namespace {

using namespace ql2test;

// A scale just below 0x8000 stands for a division by the distance to it: 0x8000 - 0x7FF6 = 10, and
// 0x8000 - 0x7C18 = 1000.
constexpr int16_t kDiv10 = 0x7FF6;
constexpr int16_t kDiv100 = 0x7F9C;
constexpr int16_t kDiv200 = 0x7F38;
constexpr int16_t kDiv1000 = 0x7C18;

// Builds the whole item tree over one master device. Tests fill nxbusSystem or the device by hand,
// call the update for one kind of action, then read items back by path. The items live in the
// fixture's array, so they must leave the tree before the fixture ends.
class ItemsTest : public StackTest {
  protected:
    NxItem root{};
    NxItem items[NXBUS_ITEM_TREE_SIZE]{};
    NxbusDevice* master = nullptr;

    void SetUp() override {
        StackTest::SetUp();
        nxbusItemsReset();
        hookAnswers.haveScaleInfo = true;
        auto& r = hookAnswers.ramInfo;
        // Indexed by RAM variable: 0 and 2 scale ac voltages, 1 and 3 ac currents, 4 and 5 dc
        // voltage and current, 7 and 8 periods, 13 the state of charge. The negated scale of 5
        // still divides by 10, as DcValues shows with 70025 giving 7002.5.
        r[0] = r[2] = {kDiv100, 0};
        r[1] = r[3] = {kDiv10, 0};
        r[4] = {kDiv100, 0};
        r[5] = {-kDiv10, 0};
        r[7] = r[8] = {kDiv1000, 0};
        r[13] = {kDiv200, 0};
        master = addDevice(0, 2623415);
        nxbusItemsCreate(&root, items);
    }
    void TearDown() override {
        // The item one test adds with nxbusItemAdd is not in the array, so it is unbound
        // separately. That happens before the tree is removed, because it is found by its path; in
        // the other tests the path does not exist and the step is skipped.
        nxbusItemsDestroy(items);
        if (NxItem* own = at("Devices/1/Soc"))
            nxbusItemUnbind(own);
        nxItemRemoveTree(&root);
        StackTest::TearDown();
    }
    NxItem* at(const char* path) { return nxItemByPath(&root, path); }
    std::string text(const char* path) {
        char buf[128];
        NxItem* item = at(path);
        EXPECT_NE(item, nullptr) << path;
        // EXPECT_NE does not leave the function, so a missing item must return here before it is
        // used.
        if (!item)
            return "?";
        nxItemGetText(item, buf, sizeof buf);
        return buf;
    }
    bool valid(const char* path) { return nxItemIsValid(at(path)); }
    // Reads the bare value without unit or rounding, where text() goes through the item's own
    // formatting. Whole numbers such as version 2623415 stay exact even in single precision, being
    // below 2^24.
    double number(const char* path) {
        NxVariant v{};
        nxItemGetValue(at(path), &v);
        nxVariantToFloat(&v);
        return v.value.Float;
    }
    // Fills all three phase records whatever the count, so a test with one phase proves that the
    // count, not missing data, makes L2 and L3 invalid. Scaled, each record reads 230 V and 5.2 A
    // at the mains (1196 VA) and 230 V and 4.0 A x factor2 = 8.0 A at the inverter (1840 VA).
    void phases(uint8_t count, uint16_t volts100 = 23000) {
        nxbusSystem.phases[0].phaseCount = count;
        // Each record is replaced whole; its old phaseCount is read before the assignment and so
        // survives.
        for (auto& p : nxbusSystem.phases)
            p = {.factor1 = 1,
                 .factor2 = 2,
                 .phaseCount = p.phaseCount,
                 .mainsVoltage = volts100,
                 .mainsCurrent = 52,
                 .mainsPeriod = 200,
                 .inverterVoltage = 23000,
                 .inverterCurrent = 40};
        nxbusSystem.phases[0].phaseCount = count;
        nxbusSystem.dc.period = 200;
    }
};

TEST_F(ItemsTest, TableHas147UniquePathsAndIdsInTheItemTable) {
    std::set<std::string> paths;
    std::set<uint16_t> ids;
    for (const NxbusItemRow& r : nxbusItemRows) {
        // The set holds std::string, so duplicates are found by text and not by pointer; insert
        // reports false in second for a repeat.
        EXPECT_TRUE(paths.insert(r.path).second) << r.path;
        EXPECT_TRUE(ids.insert(r.id).second) << r.path;
        EXPECT_NE(nxbusIdUnit(r.id, 1), NXBUS_UNIT_INVALID) << r.path;
        EXPECT_NE(at(r.path), nullptr) << r.path;
    }
    EXPECT_EQ(paths.size(), 147u);
    // The named positions and groups hold the items their names say, and the info items among
    // them are the ones of the same name.
    constexpr uint16_t kInfo = 0x300;
    // The NXBUS_POS values are indexes into nxbusItemRows, so inserting or moving a row shifts
    // every later one. Checking both ends of each group catches that. Soc has -1 because it
    // follows RAM variable 13 and not an info item.
    const struct {
        int pos;
        const char* path;
        int id; // -1: not checked
    } named[] = {
        {NXBUS_POS_ALARMS_FIRST, "Alarms/TemperatureSensor",
         kInfo + NXBUS_INFO_ALARM_TEMPERATURE_SENSOR},
        {NXBUS_POS_PHASE_ALARMS_FIRST, "Alarms/L1/LowBattery",
         kInfo + NXBUS_INFO_PHASE_ALARM_FIRST},
        {NXBUS_POS_ALARMS_LAST, "Alarms/L3/Ripple", kInfo + NXBUS_INFO_PHASE_ALARM_LAST},
        {NXBUS_POS_VERSIONS_FIRST, "Interfaces/Ql2/Version", kInfo + NXBUS_INFO_QL2_VERSION},
        {NXBUS_POS_VERSIONS_LAST, "ProductName", kInfo + NXBUS_INFO_PRODUCT_NAME},
        {NXBUS_POS_LEDS_FIRST, "Leds/Mains", kInfo + NXBUS_INFO_LED_FIRST},
        {NXBUS_POS_LEDS_LAST, "Leds/Temperature", kInfo + NXBUS_INFO_LED_LAST},
        {NXBUS_POS_SHORT_IDS, "ShortIds", kInfo + NXBUS_INFO_SHORT_IDS},
        {NXBUS_POS_RKP_VERSION, "Devices/Rkp/Version", kInfo + NXBUS_INFO_RQT_VERSION},
        {NXBUS_POS_BMS_VERSION, "Devices/Bms/Version", kInfo + NXBUS_INFO_BMS_VERSION},
        {NXBUS_POS_AC_FIRST, "Ac/NumberOfPhases", kInfo + NXBUS_INFO_PHASE_COUNT},
        {NXBUS_POS_AC_LAST, "Ac/Out/L3/S", kInfo + NXBUS_INFO_AC_OUT_PHASES_LAST},
        {52, "Ac/ActiveIn/L3/S", 0x34C},
        {NXBUS_POS_DC_FIRST, "Dc/0/Voltage", kInfo + NXBUS_INFO_DC_VOLTAGE},
        {NXBUS_POS_DC_LAST, "Dc/0/Power", kInfo + NXBUS_INFO_DC_POWER},
        {NXBUS_POS_ENERGY_FIRST, "Energy/AcIn1ToInverter", kInfo + NXBUS_INFO_ENERGY_FIRST},
        {NXBUS_POS_ENERGY_LAST, "Energy/OutToInverter", kInfo + NXBUS_INFO_ENERGY_LAST},
        {NXBUS_POS_SENSORS_FIRST, "AcSensor/Count", kInfo + NXBUS_INFO_SENSOR_COUNT},
        {NXBUS_POS_SENSORS_LAST, "AcSensor/8/Phase", kInfo + NXBUS_INFO_SENSOR_LAST},
        {NXBUS_POS_SOC, "Soc", -1},
        {NXBUS_POS_MAIN_STATE, "NxbusMainState", kInfo + NXBUS_INFO_MAIN_STATE},
        {NXBUS_POS_SUB_STATE, "NxbusSubstate", kInfo + NXBUS_INFO_SUB_STATE},
        {NXBUS_POS_CURRENT_LIMIT_ADJUSTABLE, "Ac/ActiveIn/CurrentLimitIsAdjustable",
         kInfo + NXBUS_INFO_CURRENT_LIMIT_ADJUSTABLE},
        {NXBUS_POS_STATE, "State", kInfo + NXBUS_INFO_STATE},
        {NXBUS_POS_MODE, "Mode", kInfo + NXBUS_INFO_MODE},
        {NXBUS_POS_MODE_ADJUSTABLE, "ModeIsAdjustable", kInfo + NXBUS_INFO_MODE_ADJUSTABLE},
    };
    for (const auto& n : named) {
        EXPECT_STREQ(nxbusItemRows[n.pos].path, n.path) << n.pos;
        // The braces keep EXPECT_EQ, a macro with an if and else of its own, from mixing with this
        // if.
        if (n.id >= 0) {
            EXPECT_EQ(nxbusItemRows[n.pos].id, n.id) << n.path;
        }
    }
    // Every item describes itself with the name of its id.
    char buf[64];
    nxItemGetDescription(at("Ac/Out/L2/F"), buf, sizeof buf);
    EXPECT_STREQ(buf, "ACOUT B Frequency");
}

TEST_F(ItemsTest, VersionsAndProductNames) {
    ql2.version = 1131136;
    master->versionNumber = 2623415;
    // Zero means that nothing is there, so the item turns invalid instead of showing version 0.
    nxbusSystem.rqtId = 0;
    nxbusSystem.bmsId = 0x1234;
    nxbusItemsUpdateVersions(items, nullptr, master);
    EXPECT_EQ(number("Interfaces/Ql2/Version"), 1131136);
    // The product id is the first four decimal digits of the version read as hex: 1131136 gives
    // 1131, so 0x1131.
    EXPECT_EQ(number("Interfaces/Ql2/ProductId"), 0x1131);
    EXPECT_EQ(number("Devices/0/Version"), 2623415);
    EXPECT_FALSE(valid("Devices/Rkp/Version")) << "no RQT";
    EXPECT_EQ(number("Devices/Bms/Version"), 0x1234);
    // Unknown identifiers fall back to the generic names.
    const std::string box = text("Interfaces/Ql2/ProductName");
    EXPECT_FALSE(box.empty());
    // Both numbers are chosen to match no known product, and the second update must replace the
    // names set by the first.
    ql2.version = 9999000;
    master->versionNumber = 8888000;
    nxbusItemsUpdateVersions(items, nullptr, master);
    EXPECT_EQ(text("Interfaces/Ql2/ProductName"), "NX.bus interface");
    EXPECT_EQ(text("ProductName"), "NX.bus device");
}

TEST_F(ItemsTest, PhaseItemsFollowTheActiveInputAndThePhaseCount) {
    phases(1);
    nxbusSystem.acIn.config = 1; // active-input value 1
    // The action names the answer that has just arrived, and only the items fed by it are
    // refreshed.
    nxbusItemsUpdate(items, master, Ql2ActKind::GetAcPhases);
    EXPECT_TRUE(valid("Ac/ActiveIn/L1/V"));
    EXPECT_EQ(text("Ac/ActiveIn/L1/V"), "230V");
    EXPECT_EQ(text("Ac/ActiveIn/L1/I"), "5.2A");
    EXPECT_EQ(text("Ac/ActiveIn/L1/F"), "50.0Hz");
    EXPECT_EQ(text("Ac/ActiveIn/L1/S"), "1196VA");
    EXPECT_EQ(text("Ac/ActiveIn/L1/P"), "1196W") << "no power measurement: V x I";
    EXPECT_EQ(text("Ac/Out/L1/I"), "8.0A") << "factor2 x current";
    EXPECT_EQ(text("Ac/Out/L1/S"), "1840VA");
    // The records behind these paths hold the same plausible values as L1; only the phase count of
    // 1 rules them out.
    for (const char* p : {"Ac/ActiveIn/L2/V", "Ac/ActiveIn/L3/S", "Ac/Out/L2/V", "Ac/Out/L3/F"})
        EXPECT_FALSE(valid(p)) << p << ": single-phase system";
    EXPECT_EQ(text("Ac/NumberOfPhases"), "1");
    // The totals cover the phases in use, so with one phase they equal the L1 values, 5.2 x 230 =
    // 1196 and 8.0 x 230 = 1840.
    EXPECT_EQ(number("Ac/ActiveIn/S"), 1196);
    EXPECT_EQ(number("Ac/Out/S"), 1840);

    // Per-input ids: the input-1 items follow value 1, the input-2 items are invalid. They are
    // not in the tree; their values are.
    NxVariant v{};
    // nxbusInfoItemValue takes the index within the info items, without the 0x300 of a full id.
    nxbusInfoItemValue(master, 77, &v); // ACIN1 A Voltage
    EXPECT_TRUE(nxVariantIsValid(&v));
    nxbusInfoItemValue(master, 95, &v); // ACIN2 A Voltage
    EXPECT_FALSE(nxVariantIsValid(&v));

    // A mains voltage that scales to 42 V reads 0, and its frequency 0.
    phases(3, 4200);
    nxbusItemsUpdate(items, master, Ql2ActKind::GetAcPhases);
    EXPECT_EQ(number("Ac/ActiveIn/L3/V"), 0);
    // The period is still 200, so the zero comes from the low voltage and not from the period. The
    // output keeps its values because it reads the inverter side.
    EXPECT_EQ(number("Ac/ActiveIn/L3/F"), 0);
    EXPECT_TRUE(valid("Ac/Out/L3/V"));
}

TEST_F(ItemsTest, MeasuredPowerReplacesTheProducts) {
    phases(3);
    // The flag decides between the measured powers and the products of voltage and current.
    nxbusSystem.powerFlags = NXBUS_POWER_VALID;
    // The three sets have different sums, -600, 60 and 18, so an item that read the wrong set
    // would fail. The negative inputs also check that the sign is kept.
    const int in[3] = {-100, -200, -300};
    const int out[3] = {10, 20, 30};
    const int inv[3] = {5, 6, 7};
    for (int p = 0; p < 3; ++p) {
        nxbusSystem.powerInput[p] = in[p];
        nxbusSystem.powerOutput[p] = out[p];
        nxbusSystem.powerInverter[p] = inv[p];
    }
    nxbusItemsUpdate(items, master, Ql2ActKind::GetAcPhases);
    // Dc/0/Power belongs to the dc answer, so it needs an update of its own. Its 18 is the sum of
    // the inverter powers, 5 + 6 + 7.
    nxbusItemsUpdate(items, master, Ql2ActKind::GetDc);
    EXPECT_EQ(number("Ac/ActiveIn/L2/P"), -200);
    EXPECT_EQ(number("Ac/ActiveIn/P"), -600);
    EXPECT_EQ(number("Ac/ActiveIn/S"), 3 * 1196) << "apparent power stays V x I";
    EXPECT_EQ(number("Ac/Out/P"), 60);
    EXPECT_EQ(number("Dc/0/Power"), 18);
}

TEST_F(ItemsTest, DcValues) {
    // The dc current is current2 minus current1: 70125 - 100 = 70025, divided by 10. Cut to 16
    // bits, 70125 would become 4589 and the result 448.9.
    nxbusSystem.dc = {.voltage = 1320, .current1 = 100, .current2 = 70125, .period = 200};
    nxbusItemsUpdate(items, master, Ql2ActKind::GetDc);
    EXPECT_EQ(text("Dc/0/Voltage"), "13.20V");
    // 24-bit raw currents: 7012.5 A - 10.0 A, no 16-bit cut.
    EXPECT_NEAR(number("Dc/0/Current"), 7002.5, 0.01);
    // In decimals the product is exactly 92433, where the slightest rounding decides what the cut
    // to int gives. The expected value therefore repeats the same float steps instead of naming a
    // number.
    EXPECT_EQ(number("Dc/0/Power"), int(float(7002.5) * 13.2f));
}

TEST_F(ItemsTest, ValueLogLinesOfTheDcAndPhaseRecords) {
    const NxbusDc dc{.voltage = 1320, .current1 = 100, .current2 = 70125, .period = 200};
    phases(1);
    // The log text also holds what setting up the stack wrote, so it is emptied before the lines
    // under test.
    logText.clear();
    nxbusLogDcValues(master, &dc);
    nxbusLogPhaseValues(master, &nxbusSystem.phases[0]);
    for (const char* line :
         {"INF.ql2-values: dc V: 13.2 V\n", "INF.ql2-values: dc I: 7002.5 A\n",
          "INF.ql2-values: output frequency 50.0 Hz\n", "INF.ql2-values: input V: 230.0 V\n",
          "INF.ql2-values: input I: 5.2 A\n", "INF.ql2-values: inverter voltage 230.0 V\n",
          "INF.ql2-values: inverter current 8.0 A\n", "INF.ql2-values: input frequency 50.0 Hz\n"})
        EXPECT_NE(logText.find(line), std::string::npos) << line << "in\n" << logText;
}

TEST_F(ItemsTest, LedsAlarmsAndStates) {
    nxbusSystem.leds.ledOn = 0x01;     // mains on
    nxbusSystem.leds.ledBlink = 0x0A;  // absorption and float blinking, off
    nxbusSystem.leds.alarmBits = 0x22; // low battery alarm (bit 5) and warning (bit 1)
    nxbusSystem.leds.extra = 2;        // L2
    // The same answer carries the LEDs and the alarm bits, so one update refreshes both groups.
    nxbusItemsUpdate(items, master, Ql2ActKind::GetLeds);
    EXPECT_EQ(text("Leds/Mains"), "on");
    EXPECT_EQ(text("Leds/Absorption"), "blink (anti)");
    EXPECT_EQ(text("Leds/Bulk"), "off");
    // Absorption and float off and blinking: the temperature sensor alarm (a plain number).
    EXPECT_EQ(text("Alarms/TemperatureSensor"), "2");
    EXPECT_EQ(number("Alarms/VoltageSensor"), 0);
    // With both bits set the alarm wins over the warning; the warning shows only once bit 5 is
    // gone, as checked further down.
    EXPECT_EQ(text("Alarms/L2/LowBattery"), "alarm");
    EXPECT_EQ(text("Alarms/L1/LowBattery"), "ok") << "only the phase the answer names";
    EXPECT_EQ(text("Alarms/L2/HighTemperature"), "ok");
    nxbusSystem.leds.alarmBits = 0x02;
    nxbusItemsUpdate(items, master, Ql2ActKind::GetLeds);
    EXPECT_EQ(text("Alarms/L2/LowBattery"), "warning");

    nxbusSystem.deviceState = {.state = 9, .subState = 1};
    nxbusItemsUpdate(items, master, Ql2ActKind::GetDeviceState);
    EXPECT_EQ(text("NxbusMainState"), "charge");
    EXPECT_EQ(text("NxbusSubstate"), "bulk");
}

TEST_F(ItemsTest, LedStatusWord) {
    struct Case {
        uint8_t on, blink, alarm, error;
        uint16_t word;
    };
    // The low byte carries the alarm bits and the higher bits are derived. Off and blinking, 0x0A
    // gives 0x200 and 0x06 gives 0x400, but 0x0E, which contains both patterns, gives neither: the
    // blink pattern must match exactly. An error code, or LED 0x10 on and blinking, gives 0x100.
    const Case cases[] = {
        {0x1F, 0x1F, 0x04, 0, 0x04},  {0x00, 0x00, 0x00, 3, 0x100}, {0x10, 0x10, 0x00, 0, 0x100},
        {0x00, 0x0E, 0x00, 0, 0x000}, {0x00, 0x0A, 0x01, 0, 0x201}, {0x00, 0x06, 0x00, 0, 0x400},
        {0x01, 0x00, 0x00, 0, 0x000},
    };
    for (const Case& c : cases) {
        Ql2Leds leds{};
        leds.ledOn = c.on;
        leds.ledBlink = c.blink;
        leds.alarmBits = c.alarm;
        leds.error = c.error;
        EXPECT_EQ(nxbusLedStatus(&leds), c.word) << int(c.on) << " " << int(c.blink);
    }
}

TEST_F(ItemsTest, SocIsShownInPercent) {
    // 100 / 200 = 0.5, and the item stores 50. The text adds the percent sign without multiplying
    // a second time.
    master->values[13] = 100; // 0.5 with the divisor 200
    nxbusItemsRamVarObtained(items, master, 13);
    EXPECT_EQ(number("Soc"), 50);
    EXPECT_EQ(text("Soc"), "50.0%");
}

TEST_F(ItemsTest, EnergyAndSensors) {
    nxbusSystem.kwh.kwhFine[0] = 550;
    nxbusSystem.kwh.kwhCoarse[0] = 2048;
    // This count lies above the signed 32-bit range, so it would turn negative if it were handled
    // as an int.
    nxbusSystem.kwh.kwhCoarse[9] = 4000000000u;
    nxbusItemsUpdate(items, master, Ql2ActKind::Kwh);
    EXPECT_EQ(text("Energy/AcIn1ToInverter"), "30.49kWh"); // 550 x 2^16 J + 20.48 kWh
    EXPECT_EQ(text("Energy/OutToInverter"), "40000000.00kWh");

    // The count limits which sensor items are valid, hence AcSensor/1 is invalid below.
    nxbusSystem.sensorCount = 1;
    nxbusSystem.sensors[0] = {.device = master,
                              .baseId = 0x80,
                              .lastCounter = 0,
                              .total = 100000,
                              .current = 1234,
                              .voltage = 23010,
                              .flags = 0x41};
    nxbusItemsUpdate(items, master, Ql2ActKind::CurrentSensors);
    EXPECT_EQ(text("AcSensor/Count"), "1");
    EXPECT_EQ(text("AcSensor/0/Voltage"), "230V");
    EXPECT_EQ(text("AcSensor/0/Current"), "12.3A");
    EXPECT_EQ(number("AcSensor/0/Power"), int(230.1f * 12.34f));
    // The total counts 2^16 J: 100000 x 65536 = 6553600000 J, which exceeds 32 bits, divided by
    // 3600000 J per kWh.
    EXPECT_EQ(text("AcSensor/0/Energy"), "1820.44kWh") << "no 32-bit overflow";
    EXPECT_EQ(number("AcSensor/0/Location"), 1);
    EXPECT_EQ(number("AcSensor/0/Phase"), 2);
    EXPECT_FALSE(valid("AcSensor/1/Voltage"));
}

TEST_F(ItemsTest, InvalidateKeepsModeAndRecomputesModeIsAdjustable) {
    master->values[13] = 100;
    // Makes Soc valid first; otherwise finding it invalid after the call would prove nothing.
    nxbusItemsRamVarObtained(items, master, 13);
    NxVariant mode{};
    nxVariantSn32(&mode, 3);
    nxItemSetLocal(at("Mode"), &mode);
    EXPECT_EQ(text("Mode"), "on");
    nxbusSystem.panel.state = NXBUS_PANEL_ACTIVE;
    nxbusItemsInvalidate(items);
    EXPECT_FALSE(valid("Soc"));
    EXPECT_EQ(text("Mode"), "on");
    // This item is not simply cleared but worked out again from the current state, so it is valid
    // straight after the call.
    EXPECT_EQ(number("ModeIsAdjustable"), 1);
    // Mode and bmsId change together while the panel stays active, so this shows what the pair
    // does and not either one alone.
    ql2.state.mode = 4;
    nxbusSystem.bmsId = 7;
    nxbusItemsInvalidate(items);
    EXPECT_EQ(number("ModeIsAdjustable"), 0);
}

TEST_F(ItemsTest, BindingWithoutDeviceUsesTheMasterAndUnboundItemsStay) {
    // nxbusItemsCreate was given no device, so the lookup falls back to the master at the time of
    // the call.
    EXPECT_EQ(nxbusItemGetDev(at("Soc")), master);
    // An item that was never bound has neither device nor id: the lookups give null and 255, and
    // an update only logs its refusal.
    NxItem loose{};
    EXPECT_EQ(nxbusItemGetDev(&loose), nullptr);
    EXPECT_EQ(nxbusItemGetId(&loose), 255);
    nxbusItemUpdate(&loose);
    EXPECT_NE(logText.find("no device associated with item, refusing to update!"),
              std::string::npos);
    // An item bound to a device of its own.
    NxbusDevice* slave = addDevice(1, 2623416);
    // 200 / 200 = 1.0, shown as 100. The master's own value is not set in this test, so 100 can
    // come only from the device the item is bound to.
    slave->values[13] = 200;
    NxVariant v{};
    nxVariantFloat(&v, 0);
    // 0x20D is RAM variable 13, the state of charge: kind 2 in the high byte and index 0x0D.
    // TearDown looks for this exact path to unbind the item.
    NxItem* own = nxbusItemAdd(&root, slave, 0x20D, "Devices/1/Soc", &v, nullptr);
    // An ASSERT, because the item is used right below; TearDown still runs when it fails.
    ASSERT_NE(own, nullptr);
    nxbusItemUpdate(own);
    NxVariant got{};
    nxItemGetValue(own, &got);
    EXPECT_FLOAT_EQ(got.value.Float, 100);
}

} // namespace
