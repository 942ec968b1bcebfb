// The inverter/charger system's timers, with cangate as a process: its polls repeat every six
// seconds, a lent tunnel that passes nothing for ten seconds is no longer held for its opener,
// and a silent system is lost.
#include "tests/e2e/cangate_nxbus/cangate_nxbus_fixture.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace cgnxbus;

namespace {

TEST_F(CangateNxbusE2e, PollsRepeatAndASilentTunnelIsNoLongerHeld) {
    startSystem();
    ASSERT_TRUE(client.watchPropertiesChanged());
    EXPECT_EQ(tunnelSet(client, {0x00, 0x00}), 0);
    ASSERT_EQ(nextTunnelValue(), (Bytes{0x80, 0x00}));
    const auto opened = std::chrono::steady_clock::now();
    const size_t relayed = sim->tunnelIn().size();

    // Held: another caller's open request is answered here and does not reach the system.
    nxtest::DbusClient other;
    ASSERT_TRUE(other.connect(bus.address())) << other.error();
    EXPECT_EQ(tunnelSet(other, {0x00, 0x00}), 0);
    EXPECT_EQ(nextTunnelValue(), (Bytes{0x03, 0x02, 0x00, 0x82}));
    EXPECT_EQ(sim->tunnelIn().size(), relayed);

    // The unit records, the bus error and (by an ISO request) the state of charge are asked
    // for again within the six seconds after the first round.
    auto requests = [&](uint16_t reg) {
        size_t n = 0;
        for (const simcan::NxCanEvent& e : sim->device().events())
            n += e.kind == simcan::NxCanEvent::Request && e.reg == reg;
        return n;
    };
    auto isoRequests = [&] {
        size_t n = 0;
        for (const simcan::Message& m : sim->device().node().received())
            n += simcan::idPgn(m.id) == 59904 && m.data.size() >= 3 && m.data[0] == 0x12 &&
                 m.data[1] == 0xF2 && m.data[2] == 0x01;
        return n;
    };
    EXPECT_TRUE(nxtest::waitUntil(
        [&] { return requests(0x0100) >= 2 && requests(0x0102) >= 2 && requests(0xEEFF) >= 2; },
        nxtest::Ms(9000)));
    EXPECT_GE(isoRequests(), 2u);

    // Ten seconds after the last message the tunnel is let go: the next open request goes to
    // the system, which still holds its end and refuses it.
    ASSERT_TRUE(nxtest::waitUntil(
        [&] {
            tunnelSet(other, {0x00, 0x00});
            return sim->tunnelIn().size() > relayed;
        },
        nxtest::Ms(15000), nxtest::Ms(100)));
    const double released =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_GE(released, 9.9);
    EXPECT_LE(released, 13.0);
    EXPECT_TRUE(sim->tunnelOpen());
}

// A system that falls silent is lost after the network management's ten seconds and three
// requests: back to one phase, and no longer connected.
TEST_F(CangateNxbusE2e, ALostSystemFallsBackToOnePhase) {
    simcan::InverterConfig c;
    c.state.phases = 3;
    startSystem(c);
    ASSERT_TRUE(is("/Ac/NumberOfPhases", DbusValue::uint32(3)));
    sim->device().node().setSilent(true);
    sim->companion().setSilent(true);
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            return client.getValue(kSystem, "/Ac/NumberOfPhases").value() == DbusValue::uint32(1) &&
                   client.getValue(kSystem, "/Connected").value() == DbusValue::byte(0);
        },
        nxtest::Ms(20000), nxtest::Ms(100)))
        << prog->out();
}

} // namespace
