// cangate end to end: start-up exits, the own service and its address, the batteries and the
// virtual inverter/charger.
#include "tests/e2e/cangate/cangate_e2e_fixture.hpp"

using namespace cgtest;

namespace {

TEST_F(CangateE2e, WithoutTheSettingsServiceItEndsWithOne) {
    startCangate();
    EXPECT_EQ(prog->exitCode(kWait), 1) << prog->out();
    EXPECT_NE(prog->out().find("nxDbusAddRemoteService failed, confstore not running?"),
              std::string::npos)
        << prog->out();
}

TEST_F(CangateE2e, StartUpExitsWithoutAGateway) {
    const std::string noBus = "unix:path=" + hub.socket() + ".nobus";
    const struct {
        std::vector<std::string> args;
        std::string dbus; // empty: the test's bus
        int code;
        const char* text;
    } rows[] = {
        {{"-c", "nosuch:0"}, "", 9, "Specified CAN-bus gateway 'nosuch:0' not found!"},
        {{"-c", "?"}, "", 9, "The following gateways were found:"},
        // No bus to publish the own service on.
        {{"-c", "vbus:0"}, noBus, 2, "export to dbus failed -> exit"},
    };
    for (const auto& r : rows) {
        nxtest::ProcessOptions o;
        o.env = hub.env();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = r.dbus.empty() ? bus.address() : r.dbus;
        nxtest::Process p(nxtest::binPath("cangate"), r.args, o);
        EXPECT_EQ(p.exitCode(kWait), r.code) << r.args[1] << p.out();
        EXPECT_NE(p.out().find(r.text), std::string::npos) << p.out();
    }
}

TEST_F(CangateE2e, PublishesTheOwnServiceAndClaimsTheSettingsAddress) {
    startSettings();
    startCangate();
    ASSERT_TRUE(client.waitForName(kOwn, kWait)) << prog->out();
    EXPECT_TRUE(
        valueIs(kSettings, "/Settings/Nxcan/vbus0/MainInterface/Nad", DbusValue::int32(240)));
    // Requests to the gateway: its product information is answered, an unknown PGN refused.
    simcan::NxCanDevice* asker = addDevice(batteryConfig(hub.socket(), 0x0203, 8, 50));
    ASSERT_TRUE(nxtest::waitUntil([&] { return asker->node().claimed(); }, kWait));
    // The gateway answers once its claim is through: ask until it does.
    auto nacked = [&] {
        for (const auto& [from, pgn] : asker->node().nacks()) {
            if (from == 240 && pgn == 130816) {
                return true;
            }
        }
        return false;
    };
    bool refused = false;
    for (int i = 0; i < 20 && !refused; ++i) {
        ASSERT_TRUE(asker->node().sendRequest(240, 130816));
        refused = nxtest::waitUntil(nacked, nxtest::Ms(500));
    }
    EXPECT_TRUE(refused);
    ASSERT_TRUE(asker->node().sendRequest(240, 126996));
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            for (const simcan::Message& msg : asker->node().received()) {
                if (simcan::idPgn(msg.id) == 126996 && simcan::idSa(msg.id) == 240 &&
                    msg.data.size() >= 20 &&
                    std::string(msg.data.begin() + 4, msg.data.begin() + 20) ==
                        "NX.Can interface") {
                    return true;
                }
            }
            return false;
        },
        kWait));

    // A node of the maker that holds 240 with a lower NAME drives the gateway elsewhere; the
    // new address is written back to the setting.
    simcan::NxCanDeviceConfig c = batteryConfig(hub.socket(), 0x0203, 9, 240);
    c.node.name = {0x00000000, (421u << 21) | 9};
    addDevice(c);
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            const DbusValue v =
                client.getValue(kSettings, "/Settings/Nxcan/vbus0/MainInterface/Nad").value();
            return v.type() == 'i' && v.i != 240;
        },
        kWait))
        << prog->out();
    // A new address in the setting is claimed at once.
    EXPECT_EQ(
        client.setValue(kSettings, "/Settings/Nxcan/vbus0/MainInterface/Nad", DbusValue::int32(200))
            .retval(),
        0);
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            const auto peers = asker->node().peers();
            const auto it = peers.find(200);
            return it != peers.end() && it->second.high == 0xC0F08200;
        },
        kWait));
}

TEST_F(CangateE2e, BatteryMonitorAndBmsArePublishedWithTheirValues) {
    startSettings();
    simcan::NxCanDeviceConfig m = batteryConfig(hub.socket(), 0x0141, 1, 40);
    m.registers[0x0300] = le32(static_cast<uint32_t>(-1234)); // deepest discharge -123.4 Ah
    m.registers[0x1000] = {200, 0};                           // capacity 200 Ah
    m.registers[0x100A] = {10, 0};                            // relay minimum close time
    m.writable = {0x1000, 0x100A};
    simcan::NxCanDevice* monitor = addDevice(m);
    simcan::NxCanDeviceConfig b = batteryConfig(hub.socket(), 0x0142, 2, 41);
    b.registers[0x0372] = le32(1u << 4);
    simcan::NxCanDevice* bms = addDevice(b);
    startCangate();
    ASSERT_TRUE(client.waitForName(kMonitor, kWait)) << prog->out();
    ASSERT_TRUE(client.waitForName(kBms, kWait)) << prog->out();

    EXPECT_TRUE(textIs(kMonitor, "/ProductId", "0x141"));
    EXPECT_TRUE(textIs(kMonitor, "/FirmwareVersion", "v1.0A"));
    EXPECT_TRUE(textIs(kMonitor, "/Serial", "SN0001"));
    EXPECT_TRUE(textIs(kMonitor, "/Mgmt/Connection", "NX.Can"));
    EXPECT_TRUE(valueIs(kMonitor, "/Connected", DbusValue::byte(1)));
    EXPECT_TRUE(valueIs(kMonitor, "/N2kUniqueNumber", DbusValue::uint32(1)));
    EXPECT_TRUE(textIs(kMonitor, "/History/DeepestDischarge", "-123.4Ah"));
    EXPECT_TRUE(valueIs(kBms, "/Error", DbusValue::uint32(4)));
    // The model name has a byte that is not text: it reaches D-Bus replaced.
    EXPECT_TRUE(textIs(kOwn, "/Devices/34A00001/ModelName", "Model ?( sim"));

    // DC detailed status as a fast packet, then the battery status of its instance and of a
    // starter battery.
    ASSERT_TRUE(monitor->node().sendFastPacket(
        0x19F21200, {1, 0, 0, 81, 100, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(monitor->node().sendFrame(0x19F21400, {0, 0x0A, 0x05, 0xCE, 0xFF, 0xFF, 0xFF, 1}));
    ASSERT_TRUE(monitor->node().sendFrame(0x19F21400, {1, 0x04, 0x05, 0xFF, 0x7F, 0xFF, 0xFF, 1}));
    EXPECT_TRUE(textIs(kMonitor, "/Soc", "81.0%"));
    EXPECT_TRUE(valueIs(kMonitor, "/TimeToGo", DbusValue::uint32(600)));
    EXPECT_TRUE(textIs(kMonitor, "/Dc/0/Voltage", "12.90V"));
    EXPECT_TRUE(textIs(kMonitor, "/Dc/0/Current", "-5.0A"));
    EXPECT_TRUE(textIs(kMonitor, "/Dc/1/Voltage", "12.84V"));
    EXPECT_TRUE(client.getValue(kMonitor, "/Dc/0/Temperature").value().isInvalid());

    // Next to a BMS the monitor is locked: a lock row is refused, the others are written.
    EXPECT_TRUE(valueIs(kMonitor, "/Settings/Battery/Locked", DbusValue::uint32(1)));
    EXPECT_TRUE(textIs(kMonitor, "/Settings/Battery/Capacity", "200.0Ah"));
    EXPECT_EQ(client.setValue(kMonitor, "/Settings/Battery/Capacity", DbusValue::dbl(250)).retval(),
              -1);
    // A write goes to the device as a register value; the item follows the device.
    EXPECT_TRUE(textIs(kMonitor, "/Settings/Relay/MinCloseTime", "10min"));
    EXPECT_EQ(
        client.setValue(kMonitor, "/Settings/Relay/MinCloseTime", DbusValue::dbl(25)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            for (const simcan::NxCanEvent& e : monitor->events()) {
                if (e.kind == simcan::NxCanEvent::Write && e.reg == 0x100A && e.data.size() >= 2 &&
                    e.data[0] == 25 && e.data[1] == 0) {
                    return true;
                }
            }
            return false;
        },
        kWait));
    EXPECT_TRUE(textIs(kMonitor, "/Settings/Relay/MinCloseTime", "25min"));

    // The device instance is changed by a command to the device, not on the item.
    EXPECT_EQ(client.setValue(kMonitor, "/DeviceInstance", DbusValue::byte(10)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            for (const simcan::Message& msg : monitor->node().received()) {
                const auto& d = msg.data;
                if (simcan::idPgn(msg.id) == 126208 && d.size() >= 10 && d[0] == 1 &&
                    d[1] == 0x00 && d[2] == 0xEE && d[3] == 0x00 && d[4] == 0xF8 && d[5] == 2 &&
                    d[6] == 3 && d[7] == 2 && d[8] == 4 && d[9] == 1) {
                    return true;
                }
            }
            return false;
        },
        kWait));
    EXPECT_TRUE(valueIs(kMonitor, "/DeviceInstance", DbusValue::byte(0)));

    // A silent device keeps its service and shows it is gone.
    bms->node().setSilent(true);
    // Asked after 10 s of silence, lost after three unanswered requests a second apart.
    EXPECT_TRUE(valueIs(kBms, "/Connected", DbusValue::byte(0), 0, nxtest::Ms(25000)));
}

// A battery monitor of firmware 0x108 counts its low-SoC alarm in 10-% steps: the gateway shows
// them as percent and writes percent back in steps. The alarm settings come with the masked
// request of the 0x03xx block.
TEST_F(CangateE2e, OldMonitorFirmwareCountsTheLowSocAlarmInTenPercentSteps) {
    startSettings();
    simcan::NxCanDeviceConfig m = batteryConfig(hub.socket(), 0x0141, 1, 40);
    m.units[0].appVersion = 0x108;
    m.registers[0x0328] = {5, 0};       // 50 %
    m.registers[0x0320] = {0x4C, 0x04}; // 11.00 V
    m.writable = {0x0328};
    simcan::NxCanDevice* monitor = addDevice(m);
    startCangate();
    ASSERT_TRUE(client.waitForName(kMonitor, kWait)) << prog->out();
    EXPECT_TRUE(textIs(kMonitor, "/Settings/Alarm/LowSoc", "50.0%"));
    EXPECT_TRUE(textIs(kMonitor, "/Settings/Alarm/LowVoltage", "11.00V"));

    auto writesOf = [&](uint16_t reg) {
        std::vector<Bytes> out;
        for (const simcan::NxCanEvent& e : monitor->events()) {
            // The value, without the frame's padding.
            if (e.kind == simcan::NxCanEvent::Write && e.reg == reg && e.data.size() >= 2) {
                out.push_back(Bytes(e.data.begin(), e.data.begin() + 2));
            }
        }
        return out;
    };
    // 47 % goes out as the nearest step, 5.
    EXPECT_EQ(client.setValue(kMonitor, "/Settings/Alarm/LowSoc", DbusValue::dbl(47)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil([&] { return writesOf(0x0328).size() == 1; }, kWait));
    EXPECT_EQ(writesOf(0x0328).at(0), (Bytes{5, 0}));

    // A value in 0.1 % (500) left by a newer tool is written back as the step.
    monitor->setRegister(0x0328, {0xF4, 0x01});
    ASSERT_TRUE(monitor->broadcast(0x0328));
    EXPECT_TRUE(nxtest::waitUntil([&] { return writesOf(0x0328).size() == 2; }, kWait));
    EXPECT_EQ(writesOf(0x0328).at(1), (Bytes{5, 0}));
    EXPECT_TRUE(textIs(kMonitor, "/Settings/Alarm/LowSoc", "50.0%"));
}

// The first charge-voltage write starts the virtual inverter/charger; it claims with the
// instance of its setting, claims again when the setting changes, and a command that sets its
// device instance is kept in the setting.
TEST_F(CangateE2e, VirtualInverterChargerKeepsItsInstanceInTheSetting) {
    constexpr const char* kInstance = "/Settings/Nxcan/vbus0/Kombi/0/Instance";
    startSettings();
    simcan::NxCanDevice* peer = addDevice(batteryConfig(hub.socket(), 0x0203, 8, 50));
    startCangate();
    ASSERT_TRUE(client.waitForName(kOwn, kWait)) << prog->out();
    ASSERT_TRUE(nxtest::waitUntil([&] { return peer->node().claimed(); }, kWait));
    auto claimedAs = [&](uint32_t high) {
        return nxtest::waitUntil(
            [&] {
                const auto peers = peer->node().peers();
                const auto it = peers.find(8);
                return it != peers.end() && it->second.high == high;
            },
            kWait);
    };
    EXPECT_EQ(client.setValue(kOwn, "/Link/ChargeVoltage", DbusValue::dbl(13.8)).retval(), 0);
    EXPECT_TRUE(valueIs(kSettings, "/Settings/Nxcan/vbus0/Kombi/0/Nad", DbusValue::int32(8)));
    EXPECT_TRUE(valueIs(kSettings, kInstance, DbusValue::int32(0)));
    EXPECT_TRUE(claimedAs(0xC0469900)) << prog->out();

    EXPECT_EQ(client.setValue(kSettings, kInstance, DbusValue::int32(5)).retval(), 0);
    EXPECT_TRUE(claimedAs(0xC0469905)) << prog->out();

    // Command for the address-claim PGN: field 3 = 2, field 4 = 1, device instance 10.
    ASSERT_TRUE(peer->node().sendFastPacket(
        0x0DED0800, {0x01, 0x00, 0xEE, 0x00, 0xF8, 0x02, 0x03, 0x02, 0x04, 0x01}));
    EXPECT_TRUE(valueIs(kSettings, kInstance, DbusValue::int32(10)));
    EXPECT_TRUE(claimedAs(0xC046990A)) << prog->out();
}

} // namespace
