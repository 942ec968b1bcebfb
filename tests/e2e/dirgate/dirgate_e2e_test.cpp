// dirgate as a process against the simulated device: every kind, writes and exits.
#include "dirgate_fixture.hpp"

#include <cmath>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace dgtest;
using nxtest::DbusValue;

namespace {

// Runs dirgate on the port of a simulated device and compares the items it publishes on D-Bus with
// what the device holds. publish() brings up simulator, program and service; the tests then change
// fields or registers in the simulator, or write items over the bus, and wait for the effect up to
// kDeadline instead of sleeping. Sequence numbers and block counts from the simulator tie a
// request or value to a moment. Later tests start the program on their own and check its exit code
// and output; a negative code n shows up as 256 + n, since an exit status has eight bits.
TEST_F(DirgateTest, BatteryMonitorWithHex) {
    publish(NxdSimProfile::BatteryMonitor, "com.rizovovodivaz.battery.instance7");
    // The block carries CE as well as PID and KWB: the device is identified once, by PID.
    EXPECT_EQ(value("/ProductId"), DbusValue::uint32(0x203));
    // The texts carry decimals and unit, so they check the scaling and the format of each item at
    // once.
    expectTexts({
        {"/ProductId", "0x203"},
        {"/FirmwareVersion", "v3.08"},
        {"/Connected", "1"},
        {"/DeviceInstance", "7"},
        {"/Mgmt/ProcessName", "dirgate"},
        {"/Mgmt/ProcessVersion", "3.15"},
        {"/Mgmt/Connection", "USB"},
        // Two serials joined by a comma: the device's own is the second.
        {"/Serial", "HQ1328Y6TF6"},
        {"/Dc/0/Voltage", "12.87V"},
        {"/Dc/0/Current", "-3.3A"},
        {"/Dc/0/Power", "-42W"},
        {"/ConsumedAmphours", "-12.3Ah"},
        {"/Soc", "87.6%"},
        {"/TimeToGo", "50700s"},
        {"/Relay/0/State", "0"},
        {"/Alarms/LowVoltage", "0"},
        {"/Alarms/MidVoltage", "0"},
        {"/Settings/HasStarterVoltage", "0"},
        {"/History/DeepestDischarge", "-55.0Ah"},
        {"/History/ChargeCycles", "45"},
        {"/History/MinimumVoltage", "11.20V"},
        {"/History/TimeSinceLastFullCharge", "86400s"},
        {"/History/ChargedEnergy", "18.76kWh"},
    });
    EXPECT_FALSE(client.getText(name, "/ProductName").text().empty());
    EXPECT_TRUE(value("/HardwareVersion").isInvalid());
    // HEX requests go to this monitor, unlike the one in the next test.
    EXPECT_GE(sim->countRequests(NxdSimMatch::get(0x010A)), 1u);

    // An alarm reason with bits 0 and 7.
    sim->setField("AR", "129");
    // 129 is 128 + 1: bit 0 raises LowVoltage and bit 7 MidVoltage, each shown as 2 for an alarm.
    EXPECT_TRUE(waitText("/Alarms/LowVoltage", "2"));
    EXPECT_TRUE(waitText("/Alarms/MidVoltage", "2"));
    // Read once, after the two raised alarms have arrived, to show that the other bits stay clear.
    EXPECT_EQ(text("/Alarms/HighVoltage"), "0");
    EXPECT_TRUE(gate->running()) << exitReport();
}

TEST_F(DirgateTest, BatteryMonitorWithoutHexIsIdentifiedByItsModel) {
    // The third argument is the instance and has to match the end of the service name; without it
    // the tests get 7.
    publish(NxdSimProfile::BatteryMonitorNoHex, "com.rizovovodivaz.battery.instance3", 3);
    expectTexts({
        {"/ProductId", "0x201"},
        {"/FirmwareVersion", "v2.12"},
        {"/Dc/0/Voltage", "24.81V"},
        {"/Dc/1/Voltage", "12.65V"},
        {"/Settings/HasStarterVoltage", "1"},
        {"/Settings/HasTemperature", "0"},
        // No power field: voltage times current.
        {"/Dc/0/Power", "37W"},
        {"/Soc", "95.5%"},
    });
    // What this monitor doesn't supply stays invalid instead of reading as zero.
    EXPECT_TRUE(value("/TimeToGo").isInvalid());
    EXPECT_TRUE(value("/Dc/0/Temperature").isInvalid());
    EXPECT_TRUE(value("/Serial").isInvalid());
    // Three further blocks give the program time to send a request it shouldn't; the list then has
    // to be empty for the whole run, start included.
    const uint64_t blocks = sim->blocksSent();
    ASSERT_TRUE(sim->waitForBlocks(blocks + 3, kDeadline));
    EXPECT_TRUE(sim->requests().empty()) << "no HEX to a monitor without it";
}

TEST_F(DirgateTest, SolarChargerValuesCapabilitiesAndHistory) {
    publish(NxdSimProfile::SolarCharger, "com.rizovovodivaz.solarcharger.instance7");
    // 245761 is 0x3C001 in decimal, with bits 0 and 14 to 17 set. In the daily history the index
    // runs against the day number: Daily/0 has Nr 2 and Daily/2 has Nr 0.
    expectTexts({
        {"/ProductId", "0xA053"},
        {"/FirmwareVersion", "v1.59"},
        {"/Serial", "HQ1328A1B2C"},
        {"/Dc/0/Voltage", "13.45V"},
        {"/Dc/0/Current", "5.3A"},
        {"/Pv/V", "35.67V"},
        {"/Yield/Power", "75W"},
        {"/Pv/I", "2.1A"},
        {"/State", "3"},
        {"/ErrorCode", "0"},
        {"/Yield/User", "123.45kWh"},
        {"/Settings/ChargeCurrentLimit", "20.0A"},
        // Capabilities 0x3C001: load, link current and voltage, network, relay.
        {"/Capabilities/Capabilities1", "245761"},
        {"/Load/State", "1"},
        {"/Load/I", "1.2A"},
        {"/Relay/0/State", "0"},
        {"/Link/NetworkMode", "0"},
        {"/Settings/BmsPresent", "0"},
        {"/Yield/System", "130.00kWh"},
        {"/History/Overall/MaxPvVoltage", "45.12V"},
        {"/History/Overall/MinBatteryVoltage", "11.80V"},
        {"/History/Overall/LastError1", "2"},
        {"/History/Overall/LastError2", "17"},
        {"/History/Overall/DaysAvailable", "3"},
        {"/History/Daily/0/Nr", "2"},
        {"/History/Daily/1/LastError1", "2"},
        {"/History/Daily/2/Nr", "0"},
        {"/History/Daily/2/TimeInBulk", "110"},
    });
    // 1.98 has no exact binary form, so the comparison allows for rounding; 1e-4 is still well
    // below the last digit written here.
    EXPECT_NEAR(value("/History/Daily/2/Yield").d, 1.98, 1e-4);
    EXPECT_NEAR(value("/History/Daily/0/MaxBatteryVoltage").d, 14.45, 1e-4);
    EXPECT_NEAR(value("/History/Daily/1/MaxBatteryCurrent").d, 12.0, 1e-4);
    EXPECT_EQ(value("/History/Daily/2/Raw").byteArray().size(), 40u);
    // With three days available the valid indexes are 0 to 2; index 3 must not show made-up data.
    EXPECT_TRUE(value("/History/Daily/3/Yield").isInvalid()) << "the device keeps three days";
    // No sequence number is given, so the count covers the whole run.
    EXPECT_EQ(sim->countRequests(NxdSimMatch::get(0x1053)), 0u);
    EXPECT_TRUE(gate->running()) << exitReport();
}

TEST_F(DirgateTest, SolarSettingIsWrittenAsHexSetAndReadBack) {
    publish(NxdSimProfile::SolarCharger, "com.rizovovodivaz.solarcharger.instance7");
    ASSERT_TRUE(waitText("/Settings/ChargeCurrentLimit", "20.0A"));
    // Matches made with this number count only requests after it, so traffic from the start-up
    // can't satisfy the checks below.
    const uint64_t before = sim->lastSeq();
    auto r = client.setValue(name, "/Settings/ChargeCurrentLimit", DbusValue::dbl(15));
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.retval(), 0);
    auto set = sim->waitForRequest(NxdSimMatch::set(0xEDF0, before), kDeadline);
    ASSERT_TRUE(set) << exitReport();
    // The register counts in steps of 0.1 A, low byte first: 15 A is 150, sent as {150, 0}.
    EXPECT_EQ(set->data, (std::vector<uint8_t>{150, 0}));
    // The value the device took is read back.
    EXPECT_TRUE(sim->waitForRequest(NxdSimMatch::get(0xEDF0, set->seq), kDeadline));
    // Waited for, because the item follows the device's answer and not the write alone.
    EXPECT_TRUE(waitText("/Settings/ChargeCurrentLimit", "15.0A"));
    EXPECT_EQ(sim->registerValue(0xEDF0), 150u);

    // The link's charge current in amps (firmware 1.59 takes 0.1 A, not a percentage).
    ASSERT_TRUE(waitItem("/Link/ChargeCurrent"));
    r = client.setValue(name, "/Link/ChargeCurrent", DbusValue::dbl(12.5));
    EXPECT_EQ(r.retval(), 0) << r;
    // The earlier sequence number still serves, since nothing has written register 0x2015 since
    // then.
    set = sim->waitForRequest(NxdSimMatch::set(0x2015, before), kDeadline);
    ASSERT_TRUE(set);
    // 12.5 A in steps of 0.1 A is 125.
    EXPECT_EQ(set->data, (std::vector<uint8_t>{125, 0}));
    EXPECT_TRUE(waitText("/Link/ChargeCurrent", "12.5A"));
}

TEST_F(DirgateTest, SolarSettingRefusesNanAndValuesTheRegisterCannotHold) {
    publish(NxdSimProfile::SolarCharger, "com.rizovovodivaz.solarcharger.instance7");
    ASSERT_TRUE(waitText("/Settings/ChargeCurrentLimit", "20.0A"));
    const uint64_t before = sim->lastSeq();
    // In steps of 0.1 A, 7000 becomes 70000, above the 65535 that two bytes can hold, and -1 has
    // no unsigned form. NaN compares false with any limit, so a plain range check can let it
    // through.
    for (double bad : {std::nan(""), 7000.0, -1.0}) {
        const auto r = client.setValue(name, "/Settings/ChargeCurrentLimit", DbusValue::dbl(bad));
        EXPECT_EQ(r.retval(), -1) << bad << ": " << r;
    }
    ASSERT_TRUE(waitItem("/Link/ChargeCurrent"));
    const auto nan = client.setValue(name, "/Link/ChargeCurrent", DbusValue::dbl(std::nan("")));
    EXPECT_EQ(nan.retval(), -1) << nan;
    // A round trip through a valid write: nothing of the refused ones went out before it.
    ASSERT_EQ(client.setValue(name, "/Settings/ChargeCurrentLimit", DbusValue::dbl(16)).retval(),
              0);
    const auto set = sim->waitForRequest(NxdSimMatch::set(0xEDF0, before), kDeadline);
    ASSERT_TRUE(set);
    // 16 A is 160. Data from a refused write would show up here instead.
    EXPECT_EQ(set->data, (std::vector<uint8_t>{160, 0}));
    // 0x2015 is the register behind /Link/ChargeCurrent, where only the NaN was tried, so it must
    // see no set at all.
    EXPECT_EQ(sim->countRequests(NxdSimMatch::set(0x2015, before)), 0u);
    EXPECT_TRUE(waitText("/Settings/ChargeCurrentLimit", "16.0A"));
}

TEST_F(DirgateTest, Inverter) {
    publish(NxdSimProfile::Inverter, "com.rizovovodivaz.inverter.instance2", 2);
    expectTexts({
        {"/ProductId", "0xA231"},
        {"/FirmwareVersion", "v1.13"},
        {"/Serial", "HQ1411XY9Z8"},
        {"/DeviceInstance", "2"},
        {"/Dc/0/Voltage", "12.65V"},
        {"/Ac/Out/L1/V", "230.00V"},
        {"/Ac/Out/L1/I", "1.2A"},
        {"/Mode", "2"},
        {"/State", "9"},
        {"/Alarms/Overload", "0"},
    });
    // A warning shows as 1, an alarm as 2.
    sim->setField("WARN", "256");
    // 256 is bit 8, the one for Overload.
    EXPECT_TRUE(waitText("/Alarms/Overload", "1"));
    sim->setField("AR", "257");
    // 257 adds bit 0 for LowVoltage. The warning for Overload is still set, so this also shows
    // that an alarm outranks a warning.
    EXPECT_TRUE(waitText("/Alarms/Overload", "2"));
    EXPECT_TRUE(waitText("/Alarms/LowVoltage", "2"));
    EXPECT_EQ(text("/Alarms/Ripple"), "0");
}

TEST_F(DirgateTest, OtherProductsGetTheGenericService) {
    publish(NxdSimProfile::Generic, "com.rizovovodivaz.unknown.instance9", 9);
    expectTexts({
        {"/ProductId", "0xA330"},
        {"/FirmwareVersion", "v1.15"},
        {"/Serial", "HQ1522QWERT"},
        {"/Connected", "1"},
        {"/DeviceInstance", "9"},
        {"/Mgmt/ProcessVersion", "3.15"},
    });
    // The item doesn't exist at all for such a product, which differs from an item whose value is
    // invalid.
    const auto r = client.getValue(name, "/Dc/0/Voltage");
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.UnknownObject") << r;
}

// The rejected block carries a value that the device does not send again: it must never be
// published, neither at once nor with the block after.
TEST_F(DirgateTest, BlockWithBadChecksumChangesNothing) {
    publish(NxdSimProfile::Inverter, "com.rizovovodivaz.inverter.instance7");
    ASSERT_TRUE(waitText("/Dc/0/Voltage", "12.65V"));
    // The simulator keeps sending while the test runs, so the fault and the value 14000 can end up
    // in different blocks. The block count shows whether they did, and the attempt is repeated up
    // to five times.
    for (int attempt = 0;; ++attempt) {
        ASSERT_LT(attempt, 5) << "could not place the fault between two blocks";
        // Taken before the fault is armed, so the block to be corrupted is expected to be number n
        // + 1.
        const uint64_t n = sim->blocksSent();
        sim->corruptNextBlock();
        sim->setField("V", "14000");
        // A block went out between the two steps, so the fault may have hit one without 14000. The
        // voltage is put back before the next attempt.
        if (sim->blocksSent() != n) {
            sim->setField("V", "12650");
            continue;
        }
        ASSERT_TRUE(sim->waitForBlocks(n + 1, kDeadline));
        sim->setField("V", "12650");
        // More than one block has gone out, so a good one may have carried 14000 as well; this
        // attempt proves nothing.
        if (sim->blocksSent() != n + 1) {
            continue;
        }
        // Block n + 1 is the corrupted one. Three good blocks after it give a wrongly kept value
        // the chance to appear.
        ASSERT_TRUE(sim->waitForBlocks(n + 4, kDeadline));
        break;
    }
    ASSERT_TRUE(client.ping(name));
    // The signals are searched as well as the final value, because a value published briefly and
    // then replaced would be gone by the time of the read. The ping before makes sure they have
    // arrived.
    for (const auto& s : client.takePropertiesChanged("/Dc/0/Voltage")) {
        EXPECT_NE(s.change("Text").s, "14.00V");
    }
    EXPECT_EQ(text("/Dc/0/Voltage"), "12.65V");
    // A good block with the value is published.
    sim->setField("V", "14000");
    // Shows that 14.00V does get published from a good block, so its absence above means
    // something.
    EXPECT_TRUE(waitText("/Dc/0/Voltage", "14.00V"));
}

TEST_F(DirgateTest, AnotherProductIdentifiedEndsWith130) {
    publish(NxdSimProfile::SolarCharger, "com.rizovovodivaz.solarcharger.instance7");
    // The profile starts as 0xA053. The service is already published for that product, so the
    // program ends instead of changing it in place.
    sim->changeProduct(0xA054);
    EXPECT_EQ(gate->exitCode(kDeadline), 130) << exitReport();
    EXPECT_NE(gate->out().find("New connected product identified"), std::string::npos);
}

TEST_F(DirgateTest, ClosedPortEndsWith150) {
    publish(NxdSimProfile::Generic, "com.rizovovodivaz.unknown.instance7");
    // Closed only after the service is up, so this covers losing a working port, not failing to
    // open one.
    sim->closePort();
    EXPECT_EQ(gate->exitCode(kDeadline), 150) << exitReport();
    EXPECT_NE(gate->out().find("Exiting because serial error occured"), std::string::npos);
}

TEST_F(DirgateTest, SilentDeviceEndsWithConnectTimeout129) {
    nxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Nothing answers on the other end of the pty. The instance is given because the pty's own
    // path yields none, as the next test shows; -t 1 keeps the wait short.
    startDirgate({"-s", pty.slavePath(), "-i", "1", "-t", "1"});
    EXPECT_EQ(gate->exitCode(kDeadline), 129) << exitReport();
    EXPECT_NE(gate->out().find("ERR.values: timeout connecting device"), std::string::npos);
}

// One start that must fail: the arguments, the exit code as the parent process sees it, and a text
// expected in the output.
struct BadStart {
    std::vector<std::string> args;
    int code;
    const char* message;
};

// Command lines and ports that the program cannot serve.
TEST_F(DirgateTest, BadStartsEndWithTheirCodes) {
    nxtest::PtyPair pty;
    ASSERT_TRUE(pty.ok());
    const std::string folder = bus.folder();
    // A port whose path names a terminal but has no number to take the instance from.
    const std::string ttyLink = folder + "/ttyNX";
    // The link gives the pty a name with "tty" in it but no digit, so the program gets past the
    // name check and fails at the number.
    ASSERT_EQ(symlink(pty.slavePath().c_str(), ttyLink.c_str()), 0);
    // -2 and -1 arrive as 254 and 255. ttyUSB9 does have a number, so that start gets as far as
    // opening the port. 65536 is one above the highest instance.
    const BadStart cases[] = {
        {{"-s", ttyLink}, 60, "failed to determine an unique number, see --dbus-instance"},
        {{"-s", pty.slavePath()}, 256 - 2, "uuuhh expected tty to be in the serial port"},
        {{"-s", folder + "/ttyUSB9"}, 256 - 1, "could not open com-port"},
        {{"-s", ttyLink, "-i", "65536"}, 128, "expected an instance in [0..65535]"},
        {{"-s", ttyLink, "-i", "x1"}, 128, "expected an instance in [0..65535]"},
        {{"-s", ttyLink, "-t", "soon"}, 128, "wrong timeout argument"},
        {{"-s", ttyLink, "-t", "-5"}, 128, "wrong timeout argument"},
        {{"-s", ttyLink, "stray"}, 255, "error - no arguments are expected"},
    };
    for (const auto& c : cases) {
        // Each start puts its own process in gate, so code and output belong to the current case.
        startDirgate(c.args);
        const int code = gate->exitCode(kDeadline);
        EXPECT_EQ(code, c.code) << c.args[1] << " " << exitReport();
        EXPECT_NE(gate->out().find(c.message), std::string::npos) << exitReport();
    }
}

// The bus is only needed once there is something to publish.
TEST_F(DirgateTest, NoBusAtExportEndsWithMinus4) {
    // A device that answers is needed here: the program connects to the bus only once it has
    // identified something to publish, so without one this failure would not be reached.
    startSim(NxdSimProfile::Generic);
    gate = std::make_unique<nxtest::Process>(
        nxtest::binPath("dirgate"),
        std::vector<std::string>{"-s", sim->portPath(), "-i", "1", "--dbus",
                                 "unix:path=" + bus.folder() + "/no-bus-here"});
    // -4 arrives as 252.
    EXPECT_EQ(gate->exitCode(kDeadline), 256 - 4) << exitReport();
    EXPECT_NE(gate->out().find("ERR.values: connected to dbus failed"), std::string::npos)
        << exitReport();
}

TEST_F(DirgateTest, InstanceTextAfterTheDigitsIsIgnored) {
    startSim(NxdSimProfile::Generic);
    // The digits before the first other character count, giving 12; "x1" in the test of bad starts
    // has none in front and is refused.
    startDirgate({"-s", sim->portPath(), "-i", "12abc"});
    EXPECT_TRUE(client.waitForName("com.rizovovodivaz.unknown.instance12", kDeadline))
        << exitReport();
}

TEST_F(DirgateTest, HelpAndVersion) {
    startDirgate({"-h"});
    EXPECT_EQ(gate->exitCode(kDeadline), 0);
    const std::string help = gate->out();
    EXPECT_NE(help.find(" --dbus-instance\n   Instance to be used for the dbus service."),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("  -t, --timeout\n"), std::string::npos);
    EXPECT_NE(help.find("COMMON OPTIONS:"), std::string::npos);
    EXPECT_NE(help.find("Norvane Energy B.V."), std::string::npos);
    // The help must not offer this option.
    EXPECT_EQ(help.find("--use-host-io-lines"), std::string::npos);

    startDirgate({"-V"});
    EXPECT_EQ(gate->exitCode(kDeadline), 0);
    // The same version as in /Mgmt/ProcessVersion above, so a new release changes both.
    EXPECT_NE(gate->out().find("dirgate 3.15\n"), std::string::npos) << gate->out();
}

} // namespace
