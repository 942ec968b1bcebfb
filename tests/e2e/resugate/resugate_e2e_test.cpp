// resugate as a process on the virtual bus, with the settings stand-in and simulated batteries
// of the makers it tells apart: the service appears with the first alarm frame under the
// interface's name, carries the battery's values and texts, keeps the product identifier in its
// setting, sends the keep-alive the battery expects about once a second, and is withdrawn about
// 3 s after the battery falls silent; and the start-up ends with its codes.
#include "tests/support/can_bridge_fixture.hpp"

#include <algorithm>

using namespace std::chrono_literals;
using nxtest::DbusValue;
using simbridge::Battery;

namespace {

constexpr const char* kService = "com.rizovovodivaz.battery.vbus_0";
constexpr const char* kSetting = "/Settings/CanBms/Vbus0/ProductId";

class ResugateE2e : public nxtest::CanBridgeTest {
  protected:
    simbridge::Device& battery(Battery b, simbridge::BatteryValues v = {}) {
        return addDevice(simbridge::batteryName(b), simbridge::batteryFrames(b, v), 200);
    }

    // Keep-alive frames with the identifier and length the device received.
    static size_t count(const simbridge::Device& d, uint32_t id, size_t length) {
        const auto frames = d.receivedWithId(id);
        return static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [&](const auto& f) {
            return f.data.size() == length &&
                   std::all_of(f.data.begin(), f.data.end(), [](uint8_t b) { return b == 0; });
        }));
    }
};

TEST_F(ResugateE2e, PublishesAPylontechBatteryKeepsItAliveAndWithdrawsItOnSilence) {
    startSettings();
    simbridge::Device& dev = battery(Battery::Pylontech);
    nxtest::Process& p = startProgram("resugate", {"-vv"});
    ASSERT_TRUE(client.waitForName(kService, kWait)) << p.out();
    EXPECT_TRUE(
        p.waitFor("dbus_service: registering name com.rizovovodivaz.battery.vbus_0\n", kWait));
    // "PN" in the alarm frame makes it a Pylontech battery, stored in the setting.
    valueIs(kService, "/ProductId", DbusValue::uint16(0xB009));
    EXPECT_EQ(text(kService, "/ProductId"), "B009");
    valueIs(kSettingsService, kSetting, DbusValue::int32(0xB009));
    // The name the battery sends replaces the table's name.
    valueIs(kService, "/ProductName", DbusValue::str("US2000"));
    EXPECT_EQ(value(kService, "/Mgmt/Connection"), DbusValue::str("CAN-bus"));
    EXPECT_EQ(value(kService, "/DeviceInstance"), DbusValue::uint16(512));
    EXPECT_EQ(value(kService, "/Connected"), DbusValue::uint32(1));
    valueIs(kService, "/Soc", DbusValue::uint16(87));
    EXPECT_EQ(text(kService, "/Soc"), "87%");
    EXPECT_EQ(value(kService, "/Soh"), DbusValue::uint16(99));
    valueIs(kService, "/Dc/0/Voltage", DbusValue::dbl(52.34), 0.001);
    EXPECT_EQ(text(kService, "/Dc/0/Voltage"), "52.34V");
    EXPECT_EQ(text(kService, "/Dc/0/Current"), "-12.3A");
    EXPECT_EQ(value(kService, "/Dc/0/Power"), DbusValue::int32(-643)); // 52.34 V × -12.3 A
    EXPECT_EQ(text(kService, "/Dc/0/Temperature"), "23.5C");
    EXPECT_EQ(text(kService, "/Info/MaxChargeVoltage"), "56.8V");
    EXPECT_EQ(text(kService, "/Info/MaxChargeCurrent"), "50.0A");
    EXPECT_EQ(text(kService, "/Info/MaxDischargeCurrent"), "100.0A");
    EXPECT_EQ(text(kService, "/Info/BatteryLowVoltage"), "44.0V");
    EXPECT_EQ(value(kService, "/Alarms/HighVoltage"), DbusValue::byte(0));
    // Not a BYD battery: no firmware version.
    EXPECT_TRUE(value(kService, "/FirmwareVersion").isInvalid());
    EXPECT_TRUE(p.waitFor("Manufacturer: 'PYLON'\n", kWait));
    EXPECT_TRUE(p.waitFor("INF.lg: warnings 0000, alarms 0000\n", kWait)) << p.out();

    // The plain keep-alive, every 21 ticks: 4 of them take a little over 3 s.
    ASSERT_TRUE(nxtest::waitUntil([&] { return count(dev, 0x305, 8) >= 4; }, kWait));
    const auto frames = dev.receivedWithId(0x305);
    const double spanMs = (frames[3].stampUs - frames[0].stampUs) / 1000.0;
    EXPECT_GT(spanMs, 3 * 900.0);
    EXPECT_LT(spanMs, 3 * 1600.0);
    EXPECT_EQ(count(dev, 0x306, 6) + count(dev, 0x306, 8), 0u);

    // Silent: withdrawn after 3 keep-alive slots without data.
    dev.setSilent(true);
    const auto silentAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitForNameGone(kService, kWait)) << p.out();
    EXPECT_GT(std::chrono::steady_clock::now() - silentAt, 1500ms);
    EXPECT_TRUE(p.waitFor("disconnecting from dbus\n", kWait));
    // Back: registered again with the next alarm frame.
    dev.setSilent(false);
    ASSERT_TRUE(client.waitForName(kService, kWait)) << p.out();
    valueIs(kService, "/ProductId", DbusValue::uint16(0xB009));
    EXPECT_TRUE(p.running());
}

TEST_F(ResugateE2e, ASonyBatteryIsReRegisteredAndGetsItsOwnKeepAlive) {
    startSettings();
    simbridge::Device& dev = battery(Battery::Sony);
    nxtest::Process& p = startProgram("resugate");
    ASSERT_TRUE(client.waitForName(kService, kWait)) << p.out();
    // Registered first as LG from the alarm frame, then again once the maker's text is read.
    valueIs(kService, "/ProductId", DbusValue::uint16(0xB008));
    valueIs(kSettingsService, kSetting, DbusValue::int32(0xB008));
    EXPECT_TRUE(p.waitFor("Manufacturer: 'Sony'\n", kWait));
    const size_t plainBefore = count(dev, 0x305, 8);
    ASSERT_TRUE(nxtest::waitUntil([&] { return count(dev, 0x306, 6) >= 2; }, kWait)) << p.out();
    EXPECT_EQ(count(dev, 0x305, 8), plainBefore);
}

TEST_F(ResugateE2e, ABydBatteryShowsItsFirmwareAndGetsBothKeepAlives) {
    startSettings();
    simbridge::BatteryValues v;
    v.firmware = 0x010A;
    simbridge::Device& dev = battery(Battery::Byd, v);
    nxtest::Process& p = startProgram("resugate");
    ASSERT_TRUE(client.waitForName(kService, kWait)) << p.out();
    valueIs(kService, "/ProductId", DbusValue::uint16(0xB00A));
    valueIs(kService, "/FirmwareVersion", DbusValue::uint16(0x010A));
    EXPECT_EQ(text(kService, "/FirmwareVersion"), "v1.10");
    valueIs(kService, "/ProductName", DbusValue::str("B-Box Pro 13.8"));
    // 0x306 of 8 bytes, then 0x305, in one slot.
    ASSERT_TRUE(nxtest::waitUntil([&] { return count(dev, 0x306, 8) >= 2; }, kWait));
    const auto all = dev.received();
    auto it = std::find_if(all.begin(), all.end(),
                           [](const auto& f) { return f.id == 0x306 && f.data.size() == 8; });
    ASSERT_NE(it, all.end());
    ASSERT_NE(it + 1, all.end());
    EXPECT_EQ((it + 1)->id, 0x305u);
    EXPECT_EQ((it + 1)->data.size(), 8u);
}

TEST_F(ResugateE2e, AnyOtherMakerIsTheGenericBatteryWithTwoBitAlarms) {
    startSettings();
    simbridge::BatteryValues v;
    v.alarms = 0x00000004;   // position 1, high voltage: alarm
    v.warnings = 0x00000404; // position 1 warning too, position 5 (high charge temperature)
    battery(Battery::CanBms, v);
    nxtest::Process& p = startProgram("resugate");
    ASSERT_TRUE(client.waitForName(kService, kWait)) << p.out();
    valueIs(kService, "/ProductId", DbusValue::uint16(0xB007));
    valueIs(kService, "/Alarms/HighVoltage", DbusValue::byte(3));
    EXPECT_EQ(value(kService, "/Alarms/HighChargeTemperature"), DbusValue::byte(1));
    EXPECT_EQ(value(kService, "/Alarms/LowVoltage"), DbusValue::byte(0));
    valueIs(kService, "/ProductName", DbusValue::str("CAN BMS"));
}

TEST_F(ResugateE2e, TheSettingOverridesTheDetectionUntilARedetect) {
    // The user has set the product identifier: an LG battery stays a Sony battery.
    startSettings({std::string(kSetting) + "=45064"});
    battery(Battery::Lg);
    nxtest::Process& p = startProgram("resugate");
    ASSERT_TRUE(p.waitFor("Product ID from settings: 45064\n", kWait)) << p.out();
    ASSERT_TRUE(client.waitForName(kService, kWait)) << p.out();
    valueIs(kService, "/ProductId", DbusValue::uint16(0xB008));
    // A redetect withdraws the service and starts again from the detection.
    ASSERT_EQ(client.setValue(kService, "/Redetect", DbusValue::int32(1)).retval(), 0);
    ASSERT_TRUE(client.waitForNameGone(kService, kWait)) << p.out();
    ASSERT_TRUE(client.waitForName(kService, kWait)) << p.out();
    valueIs(kService, "/ProductId", DbusValue::uint16(0xB004));
    valueIs(kSettingsService, kSetting, DbusValue::int32(0xB004));
    valueIs(kService, "/ProductName", DbusValue::str("LG RESU 10"));
    EXPECT_EQ(value(kService, "/Redetect"), DbusValue::int32(0));
}

TEST_F(ResugateE2e, StartUpEndsWithItsCodes) {
    struct Case {
        const char* what;
        bool settings;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {"no settings service", false, {}, {}, 13, "nxDbusAddRemoteService failed\n"},
        {"no bus",
         false,
         {},
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
         12,
         "dbus connection failed\n"},
        {"stray argument",
         false,
         {"extra"},
         {},
         255,
         "error - no arguments are expected - missing a '-' or '--'?\n"},
        {"version", false, {"-V"}, {}, 0, "resugate v0.11\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nxtest::Process& p = startProgram("resugate", c.args, c.env);
        EXPECT_EQ(p.exitCode(kWait), c.code) << p.out();
        EXPECT_NE(p.out().find(c.text), std::string::npos) << p.out();
    }
}

} // namespace
