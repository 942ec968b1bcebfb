// The battery, battery monitor and BMS modules on the fake bus: frames and register broadcasts
// into items, the register writes with their scaling, the firmware-version rules and the lock.
#include "tests/cangate/cangate_kit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace cgkit;

namespace {

// The number given to `batteryLow` comes back at the end of the service name: 1 gives uc1, 2 gives
// uc2.
constexpr const char* kMonitor = "com.rizovovodivaz.battery.fake_0_di0_uc1";
constexpr uint8_t kSa = 40;

// Values travel low byte first: 400 = 0x0190 becomes 0x90, 0x01.
std::vector<uint8_t> le16(unsigned v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}
std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Every test gets its own kit set up and torn down, so devices, items and sent frames do not carry
// over to the next one.
class Modules : public ::testing::Test {
  protected:
    void SetUp() override { cgkit::setUp(); }
    void TearDown() override { cgkit::tearDown(); }

    // Puts a battery monitor on the bus and returns its service. The requests sent at its creation
    // are thrown away, so a later `takeSent` holds only what the test itself caused. The version
    // matters: 0x10A has the current rules, while the tests of older firmware pass 0x108.
    NxCanService* monitor(uint32_t version = 0x10A) {
        addDevice(kSa, kBatteryHigh, batteryLow(1), 0x0141, version);
        NxCanService* s = service(kMonitor);
        EXPECT_NE(s, nullptr) << kit.log;
        takeSent();
        return s;
    }
    // Builds a DC detailed status: sequence number, instance, DC type, state of charge, state of
    // health, minutes left. The four 0xFF bytes fill the remaining fields as not available. The 11
    // bytes do not fit a single frame, hence the fast packet.
    void dcDetailed(uint8_t instance, uint8_t soc, uint16_t minutes) {
        std::vector<uint8_t> d = {1, instance, 0, soc, 100};
        for (uint8_t b : le16(minutes)) {
            d.push_back(b);
        }
        d.insert(d.end(), {0xFF, 0xFF, 0xFF, 0xFF});
        injectFastPacket(kSa, 127506, d);
    }
};

TEST_F(Modules, DcDetailedStatusAndBatteryStatus) {
    NxCanService* s = monitor();
    ASSERT_NE(s, nullptr);
    // Battery status before any DC detailed status is not taken.
    injectSingle(kSa, 127508, {0, 0x0A, 0x05, 0xCE, 0xFF, 0x77, 0x74, 1});
    advance(5);
    EXPECT_FALSE(valid(s, "Dc/0/Voltage"));
    // This message unlocks the battery status for the monitor, so it has to come before the same
    // frame is sent again.
    dcDetailed(0, 81, 10);
    injectSingle(kSa, 127508, {0, 0x0A, 0x05, 0xCE, 0xFF, 0x77, 0x74, 1});
    advance(5);
    EXPECT_EQ(text(s, "Soc"), "81.0%");
    // 10 minutes are shown in seconds. From the status frame, 0x050A = 1290 is 12.90 V and 0xFFCE
    // = -50 is -5.0 A; the power is their product, -64.5 W, which the text shows as -64W.
    EXPECT_EQ(number(s, "TimeToGo"), 600);
    EXPECT_EQ(text(s, "Dc/0/Voltage"), "12.90V");
    EXPECT_EQ(text(s, "Dc/0/Current"), "-5.0A");
    EXPECT_EQ(text(s, "Dc/0/Power"), "-64W");
    EXPECT_NEAR(number(s, "Dc/0/Temperature"), 25.0, 0.01); // 0x7477 = 29815: 298.15 K
    // Another instance sets only the second voltage.
    injectSingle(kSa, 127508, {1, 0x04, 0x05, 0x00, 0x00, 0xFF, 0xFF, 1});
    // 0x0504 = 1284 gives 12.84 V. The frame also carries a current of 0, which would overwrite
    // the -5.0 A if the instance were ignored.
    advance(5);
    EXPECT_EQ(text(s, "Dc/1/Voltage"), "12.84V");
    EXPECT_EQ(text(s, "Dc/0/Voltage"), "12.90V");
    EXPECT_EQ(text(s, "Dc/0/Current"), "-5.0A");
}

TEST_F(Modules, NotAvailableAndCutOffFieldsMakeItemsInvalid) {
    NxCanService* s = monitor();
    ASSERT_NE(s, nullptr);
    // All ones mean not available in unsigned fields; the signed voltage and current below use
    // 0x7FFF instead. The power has no value of its own on the bus and becomes invalid with its
    // two factors.
    dcDetailed(0, 255, 0xFFFF);
    injectSingle(kSa, 127508, {0, 0xFF, 0x7F, 0xFF, 0x7F, 0xFF, 0xFF, 1});
    advance(5);
    EXPECT_FALSE(valid(s, "Soc"));
    EXPECT_FALSE(valid(s, "TimeToGo"));
    EXPECT_FALSE(valid(s, "Dc/0/Voltage"));
    EXPECT_FALSE(valid(s, "Dc/0/Current"));
    EXPECT_FALSE(valid(s, "Dc/0/Power"));
    EXPECT_FALSE(valid(s, "Dc/0/Temperature"));
    // Frames cut short.
    dcDetailed(0, 50, 20);
    // Only the instance and the low byte of the voltage arrive. Taking 0x0A alone would show 0.10
    // V, so the voltage has to stay invalid, while the state of charge from the complete message
    // before it remains.
    injectSingle(kSa, 127508, {0, 0x0A});
    advance(5);
    EXPECT_EQ(text(s, "Soc"), "50.0%");
    EXPECT_FALSE(valid(s, "Dc/0/Voltage"));
    injectSingle(kSa, 127506, {1, 0, 0});
    // A register value cut short, in the fast-packet form (to all: PDU specific 255).
    injectReg(kSa, 0x0300, le32(55));
    advance(2);
    // The item must hold a value first, otherwise the invalid state expected after the short
    // broadcast would prove nothing.
    ASSERT_TRUE(valid(s, "History/DeepestDischarge"));
    // After the two header bytes comes register 0x0300, low byte first, then one value byte where
    // the complete broadcast above had four.
    injectFastPacket(kSa, 0x1EFFF, {0xA5, 0x99, 0x00, 0x03, 0x01});
    advance(5);
    EXPECT_FALSE(valid(s, "History/DeepestDischarge"));
}

TEST_F(Modules, SwitchBankAlarms) {
    NxCanService* s = monitor();
    ASSERT_NE(s, nullptr);
    // Instance 0; low voltage 1 (alarm), high voltage 3 (not available), low SoC 0.
    injectSingle(kSa, 127501, {0, 0x0D, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF});
    // Each indicator takes two bits, lowest first: 0x0D = 1101b gives 1, then 3. An indicator of 1
    // shows as 2 in the item for low voltage, and 3 makes the item invalid.
    advance(5);
    EXPECT_EQ(number(s, "Alarms/LowVoltage"), 2);
    EXPECT_FALSE(valid(s, "Alarms/HighVoltage"));
    EXPECT_EQ(number(s, "Alarms/LowSoc"), 0);
    EXPECT_EQ(number(s, "Alarms/Alarm"), 1);
    // Another bank instance does not count for the monitor.
    injectSingle(kSa, 127501, {1, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF});
    // The second frame reports no low voltage, so the item would drop to 0 if bank 1 were taken.
    advance(5);
    EXPECT_EQ(number(s, "Alarms/LowVoltage"), 2);
}

TEST_F(Modules, HistoryRegisters) {
    NxCanService* s = monitor();
    ASSERT_NE(s, nullptr);
    // Each register has its own scale: 12345 is 123.45 kWh in hundredths, -1234 is -123.4 Ah in
    // tenths, and the charge cycles are plain counts. Negative values are sent as 32-bit two's
    // complement.
    const struct {
        uint16_t reg;
        uint32_t raw;
        const char* path;
        const char* text;
    } rows[] = {
        {0x0300, static_cast<uint32_t>(-1234), "History/DeepestDischarge", "-123.4Ah"},
        {0x0303, 17, "History/ChargeCycles", "17"},
        {0x0306, 1180, "History/MinimumVoltage", "11.80V"},
        {0x0310, 12345, "History/DischargedEnergy", "123.45kWh"},
        {0xEEFF, static_cast<uint32_t>(-125), "ConsumedAmphours", "-12.5Ah"},
    };
    for (const auto& r : rows) {
        injectReg(kSa, r.reg, le32(r.raw));
        advance(2);
        EXPECT_EQ(text(s, r.path), r.text) << r.path;
    }
}

TEST_F(Modules, RegisterWritesAreScaledAndShowOnlyWhenTheDeviceConfirms) {
    NxCanService* s = monitor();
    ASSERT_NE(s, nullptr);
    // The register counts in tenths of a volt, so 13.2 V goes out as 132.
    EXPECT_EQ(set(s, "Settings/Battery/ChargedVoltage", 13.2), 1);
    advance(3);
    const auto writes = regWrites(takeSent(), kSa);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x1001);
    EXPECT_EQ(std::vector<uint8_t>(writes[0].value.begin(), writes[0].value.begin() + 2),
              le16(132));
    // Accepting the write does not change the item. It gets its value from the device's own
    // broadcast of the register, so a write the device ignored is never shown as done.
    EXPECT_FALSE(valid(s, "Settings/Battery/ChargedVoltage"));
    injectReg(kSa, 0x1001, le16(132));
    advance(2);
    EXPECT_EQ(text(s, "Settings/Battery/ChargedVoltage"), "13.20V");
    NxVariant max;
    nxItemGetMax(item(s, "Settings/Battery/ChargedVoltage"), &max);
    EXPECT_FLOAT_EQ(max.value.Float, 90);
}

TEST_F(Modules, OldFirmwareCountsTheLowSocAlarmInTenPercentSteps) {
    NxCanService* s = monitor(0x108);
    ASSERT_NE(s, nullptr);
    // 47 / 10 = 4.7 is rounded to 5 rather than cut to 4, so the confirmed value reads 50, not the
    // 47 that was set.
    EXPECT_EQ(set(s, "Settings/Alarm/LowSoc", 47), 1);
    advance(3);
    auto writes = regWrites(takeSent(), kSa);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x0328);
    EXPECT_EQ(writes[0].value[0], 5);
    injectReg(kSa, 0x0328, le16(5));
    advance(2);
    EXPECT_EQ(number(s, "Settings/Alarm/LowSoc"), 50);
    // No item is set here: the broadcast itself causes the write. In ten-percent steps 500 is far
    // out of range; read in tenths of a percent it is 50 %, which is the 5 written back.
    injectReg(kSa, 0x0328, le16(500));
    advance(3);
    writes = regWrites(takeSent(), kSa);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x0328);
    EXPECT_EQ(writes[0].value[0], 5);
}

TEST_F(Modules, BelowVersion109TheRelayLowSocIsTheDischargeFloor) {
    NxCanService* s = monitor(0x108);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(number(s, "Settings/DischargeFloorLinkedToRelay"), 1);
    // The relay's item is written to register 0x1008, in tenths of a percent: 40 becomes 400. The
    // same register, when broadcast, fills the relay's item again.
    EXPECT_EQ(set(s, "Settings/Relay/LowSoc", 40), 1);
    advance(3);
    const auto writes = regWrites(takeSent(), kSa);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x1008);
    EXPECT_EQ(std::vector<uint8_t>(writes[0].value.begin(), writes[0].value.begin() + 2),
              le16(400));
    injectReg(kSa, 0x1008, le16(400));
    advance(2);
    EXPECT_EQ(number(s, "Settings/Relay/LowSoc"), 40);
}

TEST_F(Modules, NextToABmsTheMonitorIsLocked) {
    NxCanService* s = monitor();
    ASSERT_NE(s, nullptr);
    // The product number 0x0142 makes this device a BMS; its mere presence on the bus locks the
    // monitor.
    addDevice(41, kBatteryHigh, batteryLow(2), 0x0142, 0x010000);
    advance(6100); // the next poll cycle looks for a BMS
    EXPECT_EQ(number(s, "Settings/Battery/Locked"), 1);
    takeSent();
    // A refused set returns 0 and sends nothing, which the single write counted below confirms.
    // The lock cannot be lifted by writing its own item either.
    EXPECT_EQ(set(s, "Settings/Battery/Capacity", 250), 0);
    EXPECT_EQ(set(s, "Settings/Battery/Locked", 0), 0);
    EXPECT_EQ(set(s, "Settings/Relay/Mode", 1), 1); // not a lock row
    advance(3);
    const auto writes = regWrites(takeSent(), kSa);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x034F);
}

TEST_F(Modules, RestoreDefaultsSendsRegister4AndReadsTheSettingsAgain) {
    NxCanService* s = monitor();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(set(s, "Settings/RestoreDefaults", 1), 1);
    advance(3);
    auto writes = regWrites(takeSent(), kSa);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x0004);
    // The item works as a push button: it reads 0 again although 1 was written.
    EXPECT_EQ(number(s, "Settings/RestoreDefaults"), 0);
    injectAck(kSa, 0x0004, 0);
    advance(3);
    int settingsRequests = 0;
    // The earlier frames were already taken before the acknowledgement, so a request counted here
    // was sent after it. Bytes 2 and 3 hold register 1, the request, and bytes 4 and 5 the wanted
    // register 0x1000, low byte first.
    for (const Frame& f : takeSent()) {
        if (f.data.size() >= 6 && f.data[2] == 1 && f.data[3] == 0 && f.data[4] == 0x00 &&
            f.data[5] == 0x10) {
            ++settingsRequests;
        }
    }
    EXPECT_EQ(settingsRequests, 1);
}

TEST_F(Modules, BmsRegistersAndCellVoltages) {
    addDevice(41, kBatteryHigh, batteryLow(2), 0x0142, 0x010000);
    NxCanService* s = service("com.rizovovodivaz.bms.fake_0_di0_uc2");
    ASSERT_NE(s, nullptr) << kit.log;
    const struct {
        uint32_t raw;
        double error;
    } errors[] = {{1u << 4, 4}, {0, 0}, {0x80000000u, 0}, {(1u << 30) | (1u << 9), 9}};
    // The error is the number of the lowest set bit: with bits 30 and 9 set it is 9. Bit 31 alone
    // does not count as an error and gives 0.
    for (const auto& e : errors) {
        injectReg(41, 0x0372, le32(e.raw));
        advance(2);
        EXPECT_EQ(number(s, "Error"), e.error) << e.raw;
    }
    // The charge and discharge bits mean blocked, the items mean allowed, so set bits turn into 0.
    injectReg(41, 0x0370, le32(0x85)); // switch, charge blocked, discharge blocked
    injectReg(41, 0x0380, {4, 16, 2, 2});
    // Two 16-bit words in hundredths of a volt: 0x015E = 350 and 0x0168 = 360. The maximum is the
    // second, 3.60 V.
    injectReg(41, 0x0384, {0x5E, 0x01, 0x68, 0x01});
    injectReg(41, 0xEEFE, {1, 2, 3, 4});
    // On a BMS, battery status instance 2 carries the highest cell voltage instead of a battery
    // voltage.
    injectSingle(41, 127508, {2, 0x68, 0x01, 0xFF, 0x7F, 0xFF, 0xFF, 0});
    advance(3);
    EXPECT_EQ(number(s, "SystemSwitch"), 1);
    EXPECT_EQ(number(s, "Io/AllowToCharge"), 0);
    EXPECT_EQ(number(s, "Io/AllowToDischarge"), 0);
    EXPECT_EQ(number(s, "System/NrOfCellsPerBattery"), 16);
    EXPECT_EQ(number(s, "System/BatteriesParallel"), 2);
    EXPECT_EQ(text(s, "History/MaximumCellVoltage"), "3.60V");
    EXPECT_EQ(number(s, "Diagnostics/LastError4"), 4);
    EXPECT_EQ(text(s, "System/MaxCellVoltage"), "3.60V");
}

TEST_F(Modules, PlainBatterySwitchBankTakesRelayAndAlarmAsTheyCome) {
    addDevice(45, kBatteryHigh, batteryLow(3), 0x0203, 0x010203);
    NxCanService* s = service("com.rizovovodivaz.battery.fake_0_di0_uc3");
    ASSERT_NE(s, nullptr) << kit.log;
    // After the bank instance: relay 1, alarm 1, low voltage 1, high voltage 3; low SoC 0,
    // low starter voltage 1, high starter voltage 2.
    injectSingle(45, 127502, {7, 0xD5, 0x24, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    advance(5);
    // Two bits each, lowest first: 0xD5 gives 1, 1, 1, 3 and 0x24 gives 0, 1, 2. Relay and general
    // alarm keep their 1, while a low voltage or low starter voltage of 1 becomes 2. Bank instance
    // 7 is accepted here, unlike the monitor, which ignores a foreign instance.
    EXPECT_EQ(number(s, "Relay/0/State"), 1);
    EXPECT_EQ(number(s, "Alarms/Alarm"), 1);
    EXPECT_EQ(number(s, "Alarms/LowVoltage"), 2);
    EXPECT_FALSE(valid(s, "Alarms/HighVoltage"));
    EXPECT_EQ(number(s, "Alarms/LowSoc"), 0);
    EXPECT_EQ(number(s, "Alarms/LowStarterVoltage"), 2);
    EXPECT_EQ(number(s, "Alarms/HighStarterVoltage"), 2);
}

TEST_F(Modules, EachKindOfBatteryHasItsOwnItemsAndSettingsFlags) {
    addDevice(45, kBatteryHigh, batteryLow(3), 0x0203, 0x010203);
    addDevice(kSa, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    addDevice(41, kBatteryHigh, batteryLow(9), 0xA130, 0x010203);
    // The three devices share one bus, so the rows also show that no module adds items to
    // another's service. A missing item has a text of its own and is not confused with an invalid
    // one.
    const struct {
        const char* service;
        const char* path;
        const char* text; // "<no item>" where the module has none
    } rows[] = {
        {"com.rizovovodivaz.battery.fake_0_di0_uc3", "Settings/HasStarterVoltage", "1"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc3", "Settings/HasMidVoltage", "0"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc3", "Settings/HasTemperature", "0"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc3", "Settings/HasSettings", "0"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc3", "Dc/0/Temperature", "<no item>"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc3", "Settings/Battery/Capacity", "<no item>"},
        {kMonitor, "Settings/HasTemperature", "1"},
        {kMonitor, "Settings/HasSettings", "1"},
        {kMonitor, "Settings/DischargeFloorLinkedToRelay", "0"},
        {kMonitor, "Settings/Battery/Locked", "0"},
        {kMonitor, "Settings/RestoreDefaults", "0"},
        {kMonitor, "Settings/HasStarterVoltage", "<no item>"},
        {kMonitor, "Alarms/LowStarterVoltage", "<no item>"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc9", "Settings/HasTemperature", "1"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc9", "Settings/HasSettings", "0"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc9", "Settings/DischargeFloorLinkedToRelay", "0"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc9", "Alarms/Alarm", "<no item>"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc9", "Relay/0/State", "<no item>"},
        {"com.rizovovodivaz.battery.fake_0_di0_uc9", "Dc/1/Voltage", "<no item>"},
    };
    for (const auto& r : rows) {
        NxCanService* s = service(r.service);
        ASSERT_NE(s, nullptr) << r.service << kit.log;
        EXPECT_EQ(text(s, r.path), r.text) << r.service << " " << r.path;
    }
}

// Register requests to an address: (register, mask).
std::vector<std::pair<uint16_t, uint16_t>> requests(const std::vector<Frame>& frames, uint8_t to) {
    std::vector<std::pair<uint16_t, uint16_t>> out;
    for (const Frame& f : frames) {
        // The mask drops the priority at the top of the identifier and the sender in its low byte,
        // leaving the message type and the addressee: for address 40 the result is 0x0EF2800. The
        // data must be the header followed by register 1, which marks a request.
        if ((f.id & 0x1FFFF00u) == (0x0EF0000u | static_cast<uint32_t>(to) << 8) &&
            f.data.size() == 8 && f.data[0] == 0xA5 && f.data[1] == 0x99 && f.data[2] == 1 &&
            f.data[3] == 0) {
            out.emplace_back(static_cast<uint16_t>(f.data[4] | f.data[5] << 8),
                             static_cast<uint16_t>(f.data[6] | f.data[7] << 8));
        }
    }
    // The order of sending is kept, so comparing whole lists also checks the order of the
    // requests.
    return out;
}

TEST_F(Modules, RegistersArePolledEverySixSeconds) {
    using Polls = std::vector<std::pair<uint16_t, uint16_t>>;
    auto contains = [](const Polls& polls, std::pair<uint16_t, uint16_t> p) {
        return std::find(polls.begin(), polls.end(), p) != polls.end();
    };
    addDevice(kSa, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    addDevice(41, kBatteryHigh, batteryLow(2), 0x0142, 0x010000);
    std::vector<Frame> sent = takeSent();
    // At creation: the monitor's history, relay, product and (it has settings) both settings
    // blocks; the 0x0320 block goes out as 0x0300 under its mask.
    const Polls first = requests(sent, kSa);
    // The creation requests are only looked up one by one, so further ones may be among them. The
    // last row is the 0x0320 block: 0x0320 & 0xFF80 = 0x0300.
    for (auto p : Polls{{0x0300, 0xFFE0},
                        {0x034E, 0xFFFF},
                        {0x0100, 0xFFFF},
                        {0x0102, 0xFFFF},
                        {0x1000, 0xFFC0},
                        {0x0300, 0xFF80}}) {
        EXPECT_TRUE(contains(first, p)) << std::hex << p.first << "/" << p.second;
    }
    const Polls bmsFirst = requests(sent, 41);
    for (auto p : Polls{{0x0384, 0xFFFF},
                        {0x0370, 0xFFFC},
                        {0xEEFC, 0xFFFC},
                        {0x0380, 0xFFFF},
                        {0x0100, 0xFFFF},
                        {0x0102, 0xFFFF}}) {
        EXPECT_TRUE(contains(bmsFirst, p)) << std::hex << p.first << "/" << p.second;
    }
    // One poll cycle later: the same without the settings (unchanged) and, on the BMS, without
    // the product registers.
    advance(6000);
    sent = takeSent();
    // Whole lists are compared here: a settings request, a second poll within the 6000 ms or a
    // changed order would fail.
    EXPECT_EQ(requests(sent, kSa),
              (Polls{{0x0300, 0xFFE0}, {0x034E, 0xFFFF}, {0x0100, 0xFFFF}, {0x0102, 0xFFFF}}));
    EXPECT_EQ(requests(sent, 41),
              (Polls{{0x0384, 0xFFFF}, {0x0370, 0xFFFC}, {0xEEFC, 0xFFFC}, {0x0380, 0xFFFF}}));
}

} // namespace
