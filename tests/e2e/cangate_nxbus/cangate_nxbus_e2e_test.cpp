// cangate as a process on the virtual bus with a simulated inverter/charger system behind its
// CAN interface: the system and its AC-input companion are published as one service whose
// values are read from outside, writes reach the system as the exact register messages and
// show once the system broadcasts them, and the tunnel item lends the system's interface box
// to one configurator at a time.
#include "sim/ql2/ql2_sim.hpp"
#include "tests/e2e/cangate_nxbus/cangate_nxbus_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace cgnxbus;

namespace {

TEST_F(CangateNxbusE2e, SystemAndCompanionArePublished) {
    simcan::InverterConfig c;
    c.state.phases = 3;
    c.state.alarms[2][0] = 1; // overload warning
    c.state.leds[0][0] = 1;   // mains on
    c.state.leds[4][1] = 1;   // inverter blinking
    c.state.leds[7][0] = 3;   // temperature not available
    c.state.energy[8] = 1234; // inverter to AC out, 12.34 kWh
    startSystem(c);
    EXPECT_TRUE(textIs("/Devices/0/Version", "2623415"));
    EXPECT_TRUE(is("/ModeIsAdjustable", DbusValue::uint32(1)));
    EXPECT_TRUE(is("/Ac/NumberOfPhases", DbusValue::uint32(3)));

    // DC from the battery status, the state of charge from the DC detailed status.
    EXPECT_TRUE(is("/Dc/0/Voltage", DbusValue::dbl(26.5), 1e-3));
    EXPECT_TRUE(is("/Dc/0/Current", DbusValue::dbl(-12.3), 1e-3));
    EXPECT_TRUE(is("/Soc", DbusValue::dbl(87)));
    // Output side from the interface, input side from the companion: the phase current is the
    // phase power over its voltage.
    EXPECT_TRUE(is("/Ac/Out/L1/V", DbusValue::dbl(230)));
    EXPECT_TRUE(is("/Ac/Out/L1/P", DbusValue::dbl(1500)));
    EXPECT_TRUE(is("/Ac/Out/L1/F", DbusValue::dbl(50)));
    EXPECT_TRUE(is("/Ac/Out/L1/I", DbusValue::dbl(1500.0 / 230), 1e-3));
    EXPECT_TRUE(is("/Ac/Out/P", DbusValue::dbl(1500 + 1400 + 1300)));
    EXPECT_TRUE(is("/Ac/ActiveIn/L3/V", DbusValue::dbl(228)));
    EXPECT_TRUE(is("/Ac/ActiveIn/L2/S", DbusValue::dbl(750)));
    EXPECT_TRUE(is("/Ac/ActiveIn/P", DbusValue::dbl(800 + 700 + 600)));
    // Switch banks and registers.
    EXPECT_TRUE(is("/Alarms/Overload", DbusValue::byte(1)));
    EXPECT_TRUE(is("/Alarms/LowBattery", DbusValue::byte(0)));
    EXPECT_TRUE(is("/Leds/Mains", DbusValue::uint32(1)));
    EXPECT_TRUE(is("/Leds/Inverter", DbusValue::uint32(2)));
    EXPECT_TRUE(is("/Leds/Bulk", DbusValue::uint32(0)));
    EXPECT_TRUE(is("/Leds/Temperature", DbusValue::uint32(4)));
    EXPECT_TRUE(is("/Mode", DbusValue::byte(3)));
    EXPECT_TRUE(is("/State", DbusValue::byte(9)));
    EXPECT_TRUE(is("/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(16)));
    EXPECT_TRUE(is("/Energy/InverterToAcOut", DbusValue::dbl(12.34), 1e-3));
    EXPECT_TRUE(is("/Tier1/ChargeVoltage", DbusValue::dbl(28.4), 1e-3));
    // The product name of the last unit, on the module's own item, prints as its text.
    EXPECT_TRUE(is("/ProductId", DbusValue::uint16(0x2623)));
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            const DbusValue name = client.getValue(kSystem, "/ProductName").value();
            return name.type() == 's' && !name.s.empty() &&
                   client.getText(kSystem, "/ProductName").text() == name.s;
        },
        kWait))
        << client.getValue(kSystem, "/ProductName").value();
    // The gateway asks for the bits it wants in register 0x0202.
    EXPECT_TRUE(deviceReceived({0xA5, 0x99, 0x02, 0x02, 0x07, 0x01, 0x00, 0x00}));
}

TEST_F(CangateNxbusE2e, WritesReachTheSystemAndShowWhenItConfirms) {
    startSystem();
    // Mode 1 (charger only): register 0x0200 with the mode and three zero bytes.
    ASSERT_TRUE(is("/Mode", DbusValue::byte(3)));
    EXPECT_EQ(client.setValue(kSystem, "/Mode", DbusValue::int32(1)).retval(), 0) << prog->out();
    EXPECT_TRUE(deviceReceived({0xA5, 0x99, 0x00, 0x02, 0x01, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(is("/Mode", DbusValue::byte(1)));

    // The current limit of input 0 goes to 0x0214, of input 1 to 0x0224, in tenths.
    EXPECT_EQ(client.setValue(kSystem, "/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(12.5)).retval(),
              0);
    EXPECT_TRUE(deviceReceived({0xA5, 0x99, 0x14, 0x02, 0x7D, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(is("/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(12.5)));
    sim->modify([](simcan::InverterState& s) { s.activeInput = 1; });
    ASSERT_TRUE(is("/Ac/ActiveIn/ActiveInput", DbusValue::byte(1)));
    EXPECT_EQ(client.setValue(kSystem, "/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(16)).retval(),
              0);
    EXPECT_TRUE(deviceReceived({0xA5, 0x99, 0x24, 0x02, 0xA0, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(is("/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(16)));
    EXPECT_EQ(sim->state().currentLimit[0], 125);
    // An input the current limit cannot go to: refused.
    sim->modify([](simcan::InverterState& s) { s.activeInput = 2; });
    ASSERT_TRUE(is("/Ac/ActiveIn/ActiveInput", DbusValue::byte(2)));
    EXPECT_NE(client.setValue(kSystem, "/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(10)).retval(),
              0);

    // The maximum charge current to 0xEEFE, in tenths.
    EXPECT_EQ(client.setValue(kSystem, "/Dc/0/MaxChargeCurrent", DbusValue::dbl(50)).retval(), 0);
    EXPECT_TRUE(deviceReceived({0xA5, 0x99, 0xFE, 0xEE, 0xF4, 0x01, 0x00, 0x00}));
    EXPECT_TRUE(is("/Dc/0/MaxChargeCurrent", DbusValue::dbl(50)));
}

TEST_F(CangateNxbusE2e, AControlPanelTakesTheModeAway) {
    simcan::InverterConfig c;
    c.controlPanel = true;
    startSystem(c);
    EXPECT_TRUE(is("/ModeIsAdjustable", DbusValue::uint32(0)));
    EXPECT_TRUE(is("/Ac/ActiveIn/CurrentLimitIsAdjustable", DbusValue::uint32(0)));
    EXPECT_TRUE(textIs("/Devices/Rkp/Version", "2700110"));
}

// The tunnel item relays interface-box frames to the system and back, unchanged, for the
// configurator that opened it; another caller is refused until the tunnel is closed.
TEST_F(CangateNxbusE2e, TunnelLendsTheInterfaceBoxToItsOpenerOnly) {
    startSystem();
    ASSERT_TRUE(client.watchPropertiesChanged());
    auto next = [&] { return nextTunnelValue(); };
    auto set = [&](nxtest::DbusClient& c, const Bytes& b) { return tunnelSet(c, b); };
    EXPECT_EQ(set(client, {0x00, 0x00}), 0);
    EXPECT_EQ(next(), (Bytes{0x80, 0x00})) << prog->out();
    EXPECT_TRUE(sim->tunnelOpen());

    // A QL2 frame of the configurator reaches the box as it is; the box's answer comes back.
    const Bytes frame = ql2sim::encodeFrame({0xFF, 'L'});
    Bytes data = {0x01, static_cast<uint8_t>(frame.size())};
    data.insert(data.end(), frame.begin(), frame.end());
    EXPECT_EQ(set(client, data), 0);
    const Bytes back = next();
    ASSERT_GE(back.size(), 5u) << prog->out();
    EXPECT_EQ(back[0], 0x81);
    EXPECT_EQ(back[1], back.size() - 2);
    EXPECT_EQ(back[3], 0xFF);
    EXPECT_EQ(back[4], 'L');
    ASSERT_EQ(sim->boxReceived().size(), 1u);
    EXPECT_EQ(sim->boxReceived()[0].bytes, frame);

    // Another node's tunnel register message to the gateway does not reach the item: only the
    // bound system speaks in the tunnel. The system's next answer, sent after it, does.
    const uint8_t gateway = sim->tunnelIn().front().first;
    simcan::NodeConfig ic;
    ic.label = "imposter";
    ic.name = {0xC0468B00, (0x123u << 21) | 30}; // another maker's node
    ic.address = 90;
    ic.socket = hub.socket();
    simcan::Node imposter(ic);
    std::string error;
    ASSERT_TRUE(imposter.start(&error)) << error;
    ASSERT_TRUE(nxtest::waitUntil([&] { return imposter.claimed(); }, kWait));
    const Bytes forged = {0xA5, 0x99, 0x30, 0x00, 0x00, 0x81, 0x02, 0xAA, 0xBB};
    ASSERT_TRUE(imposter.sendFastPacket(0x1DEF0000u | gateway << 8, forged));
    EXPECT_EQ(set(client, data), 0);
    EXPECT_EQ(next(), back);
    EXPECT_TRUE(client
                    .takeSignals([](const nxtest::DbusSignal& s) {
                        return s.path == kTunnel && !s.change("Value").byteArray().empty();
                    })
                    .empty());
    imposter.stop();

    // Another caller cannot talk into the lent tunnel; its open request is answered busy.
    nxtest::DbusClient other;
    ASSERT_TRUE(other.connect(bus.address())) << other.error();
    EXPECT_EQ(set(other, data), -1);
    EXPECT_EQ(set(other, {0x02, 0x00}), -1);
    EXPECT_EQ(set(other, {0x00, 0x00}), 0);
    EXPECT_EQ(next(), (Bytes{0x03, 0x02, 0x00, 0x82}));
    EXPECT_TRUE(sim->tunnelOpen());
    EXPECT_EQ(sim->boxReceived().size(), 2u);

    // The opener closes; then the other may open.
    EXPECT_EQ(set(client, {0x02, 0x00}), 0);
    EXPECT_EQ(next(), (Bytes{0x82, 0x00}));
    EXPECT_EQ(set(other, {0x00, 0x00}), 0);
    EXPECT_EQ(next(), (Bytes{0x80, 0x00}));

    // Every tunnel message went to the system's own address on channel 0, the open requests
    // too: the gateway's end is paired with the item and addresses its peer.
    size_t tunnelled = 0;
    for (const simcan::NxCanEvent& e : sim->device().events()) {
        if (e.kind != simcan::NxCanEvent::Tunnel)
            continue;
        ++tunnelled;
        EXPECT_EQ(e.to, kAddress);
        ASSERT_FALSE(e.data.empty());
        EXPECT_EQ(e.data[0], 0);
    }
    EXPECT_EQ(tunnelled, 5u);
}

// The configurator lists the system behind the CAN interface through the gateway's tunnel
// item, as it does through busgate's.
TEST_F(CangateNxbusE2e, TheConfiguratorListsTheSystemThroughTheTunnel) {
    simcan::InverterConfig c;
    c.box = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2);
    startSystem(c);
    nxtest::Process busconf(nxtest::binPath("busconf"),
                            {"-s", std::string("dbus://") + kSystem + kTunnel, "--dbus",
                             bus.address(), "-l", "-v", "-v"});
    ASSERT_TRUE(busconf.started()) << busconf.startError();
    EXPECT_EQ(busconf.exitCode(nxtest::Ms(30000)), 0) << busconf.out() << prog->out();
    EXPECT_NE(busconf.out().find("INF.dbus-serial: port opened"), std::string::npos);
    EXPECT_NE(busconf.out().find("Connected products:   Short address = 0, Unique number = "
                                 "0x4A000100\n  Short address = 1, Unique number = 0x4A000101\n"),
              std::string::npos)
        << busconf.out();
    // It closed the tunnel on its way out.
    EXPECT_TRUE(nxtest::waitUntil([&] { return !sim->tunnelOpen(); }, kWait));
}

} // namespace
