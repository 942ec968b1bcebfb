// valgate as a process on the virtual bus with a simulated battery system's BMS: it waits for
// the BMS before anything else, then publishes a battery-management and a battery service on
// the session bus, takes the capacity from the module type in the settings service, and ends
// with 129 once the BMS has been silent for 5 s.
#include "tests/support/can_bridge_fixture.hpp"

using namespace std::chrono_literals;
using nxtest::DbusValue;

namespace {

constexpr const char* kBms = "com.rizovovodivaz.bms.valence0";
constexpr const char* kBattery = "com.rizovovodivaz.battery.valence0";
constexpr const char* kModuleType = "/Settings/Valence/ModuleType";

class ValgateE2e : public nxtest::CanBridgeTest {};

TEST_F(ValgateE2e, WaitsForTheBmsPublishesBothServicesAndEndsWhenItFallsSilent) {
    startSettings({std::string(kModuleType) + "=1"});
    nxtest::Process& p = startProgram("valgate");
    ASSERT_TRUE(p.waitFor("valenceWait\n", kWait)) << p.out();
    // Nothing on the bus yet: no service while the BMS has not been heard.
    simbridge::ValenceValues v; // 8 modules, 44 %, -16 A at 52 V
    simbridge::Device& dev = addDevice("valence", {}, 200);
    EXPECT_FALSE(client.waitForName(kBms, 300ms));
    dev.setCycle(simbridge::valenceFrames(v), 200);
    ASSERT_TRUE(p.waitFor("Valence BMS Instance 0 found\nvalenceInit\n", kWait)) << p.out();
    ASSERT_TRUE(client.waitForName(kBms, kWait)) << p.out();
    ASSERT_TRUE(client.waitForName(kBattery, kWait)) << p.out();
    EXPECT_TRUE(p.waitFor("Battery's module type is now U27.\n", kWait)) << p.out();

    EXPECT_EQ(value(kBms, "/ProductName"), DbusValue::str("Valence BMS"));
    EXPECT_EQ(value(kBms, "/ProductId"), DbusValue::uint32(0xB001));
    EXPECT_EQ(value(kBms, "/State"), DbusValue::uint32(9));
    EXPECT_EQ(value(kBms, "/N2KUniqueNumber"), DbusValue::uint32(10));
    EXPECT_EQ(value(kBms, "/Mgmt/ProcessName"), DbusValue::str("valgate"));
    EXPECT_EQ(value(kBms, "/Mgmt/ProcessVersion"), DbusValue::str("1.10"));
    EXPECT_EQ(value(kBattery, "/ProductId"), DbusValue::uint32(0xB000));
    EXPECT_EQ(value(kBattery, "/N2KUniqueNumber"), DbusValue::uint32(11));
    EXPECT_EQ(value(kBattery, "/Mgmt/Connection"), DbusValue::str("NX.Can"));

    // Values of the first publication after the BMS's frames.
    valueIs(kBms, "/FirmwareVersion", DbusValue::byte(7));
    valueIs(kBms, "/System/NrOfBatteries", DbusValue::byte(8));
    EXPECT_EQ(value(kBms, "/System/BatteriesParallel"), DbusValue::byte(2));
    EXPECT_EQ(value(kBms, "/System/BatteriesSeries"), DbusValue::byte(4));
    EXPECT_EQ(value(kBms, "/System/NrOfCellsPerBattery"), DbusValue::byte(4));
    valueIs(kBms, "/System/MinCellVoltage", DbusValue::dbl(3.344), 0.0005);
    EXPECT_EQ(text(kBms, "/System/MinCellVoltage"), "3.34V");
    EXPECT_EQ(text(kBms, "/System/MaxCellVoltage"), "3.40V");
    EXPECT_EQ(value(kBms, "/Io/AllowToCharge"), DbusValue::byte(1));
    EXPECT_EQ(value(kBms, "/Io/AllowToDischarge"), DbusValue::byte(1));
    valueIs(kBattery, "/Dc/0/Voltage", DbusValue::dbl(52));
    EXPECT_EQ(text(kBattery, "/Dc/0/Voltage"), "52V");
    EXPECT_EQ(value(kBattery, "/Dc/0/Current"), DbusValue::dbl(-16));
    EXPECT_EQ(value(kBattery, "/Dc/0/Power"), DbusValue::dbl(-832));
    EXPECT_EQ(value(kBattery, "/Dc/0/Temperature"), DbusValue::dbl(25));
    EXPECT_EQ(text(kBattery, "/Soc"), "44%");
    // U27: 2 strings × 138 Ah = 276 Ah, 44 % of it left: 121.44 Ah, -154.56 Ah consumed, and
    // 121.44 Ah / 16 A = 27,324 s to go.
    valueIs(kBattery, "/ConsumedAmphours", DbusValue::dbl(-154.56), 0.01);
    valueIs(kBattery, "/TimeToGo", DbusValue::dbl(27324), 1);

    // Another module type from the settings service takes effect at once.
    ASSERT_EQ(client.setValue(kSettingsService, kModuleType, DbusValue::int32(0)).retval(), 0);
    EXPECT_TRUE(p.waitFor("Battery's module type is now U24.\n", kWait)) << p.out();
    // U24: 220 Ah, 96.8 Ah left at 16 A.
    valueIs(kBattery, "/TimeToGo", DbusValue::dbl(21780), 1);

    dev.setSilent(true);
    const auto silentAt = std::chrono::steady_clock::now();
    EXPECT_EQ(p.exitCode(kWait), 129) << p.out();
    EXPECT_GT(std::chrono::steady_clock::now() - silentAt, 4s);
    EXPECT_NE(p.out().find("Valence BMS timed out\n"), std::string::npos);
}

TEST_F(ValgateE2e, WithoutTheSettingsServiceOrWithAnUnknownTypeTheModulesAreU27) {
    struct Case {
        const char* what;
        bool settings;
        const char* seed;
        const char* text;
    };
    const Case cases[] = {
        {"no settings service", false, "",
         "nxDbusAddRemoteService failed\nCould not get module type setting. Defaulting to U27."},
        {"type 5", true, "=5",
         "Warning! Unknown battery type 5. Defaulting to type U27.\n"
         "Battery's module type is now U27.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings.reset();
        if (c.settings)
            startSettings({std::string(kModuleType) + c.seed});
        simbridge::Device& dev = addDevice("valence", simbridge::valenceFrames({}), 200);
        nxtest::Process& p = startProgram("valgate");
        ASSERT_TRUE(client.waitForName(kBattery, kWait)) << p.out();
        EXPECT_TRUE(p.waitFor(c.text, kWait)) << p.out();
        valueIs(kBattery, "/TimeToGo", DbusValue::dbl(27324), 1);
        dev.stop();
        EXPECT_EQ(p.exitCode(kWait), 129) << p.out();
        devices.clear();
    }
}

TEST_F(ValgateE2e, HasNoVersionOptionAndTakesNoArguments) {
    EXPECT_EQ(startProgram("valgate", {"-V"}).exitCode(kWait), 255);
    nxtest::Process& p = startProgram("valgate", {"stray"});
    EXPECT_EQ(p.exitCode(kWait), 255);
    EXPECT_TRUE(p.waitFor("error - no arguments are expected - missing a '-' or '--'?\n", kWait));
}

} // namespace
