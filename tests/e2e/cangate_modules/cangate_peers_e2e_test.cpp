// cangate as a process on the virtual bus with simulated chargers, tank senders and generators,
// read and written from outside as another process on the controller would; what reached the
// devices is asked of the simulated devices themselves.
#include "sim/can/peers/can_peers.hpp"
#include "tests/e2e/cangate_modules/cangate_process_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using nxtest::DbusValue;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kSolar = "com.rizovovodivaz.solarcharger.vbus_0_di0_uc20";
constexpr const char* kAcCharger = "com.rizovovodivaz.charger.vbus_0_di0_uc20";

class CangatePeersE2e : public cgtest::CangateProcessTest {
  protected:
    template <typename Peer, typename Config> Peer* add(Config c) {
        c.socket = hub.socket();
        auto peer = std::make_unique<Peer>(std::move(c));
        std::string error;
        EXPECT_TRUE(peer->start(&error)) << error;
        Peer* p = peer.get();
        stops.push_back([p] { p->stop(); });
        owned.push_back(
            std::shared_ptr<void>(peer.release(), [](void* q) { delete static_cast<Peer*>(q); }));
        return p;
    }

    void TearDown() override {
        for (auto& s : stops) {
            s();
        }
    }

    // A register write that reached the charger, with its first value bytes.
    static bool wrote(simcan::NxCanDevice& device, uint16_t reg, const Bytes& value) {
        return nxtest::waitUntil(
            [&] {
                for (const simcan::NxCanEvent& e : device.events()) {
                    if (e.kind == simcan::NxCanEvent::Write && e.to != 255 && e.reg == reg &&
                        e.data.size() >= value.size() &&
                        Bytes(e.data.begin(), e.data.begin() + static_cast<long>(value.size())) ==
                            value) {
                        return true;
                    }
                }
                return false;
            },
            kWait);
    }

    std::vector<std::function<void()>> stops;
    std::vector<std::shared_ptr<void>> owned;
};

// ---- Chargers ---------------------------------------------------------------------------------

// Two solar chargers of one instance: the service shows the master's values, the panel side
// stays unpublished while the system has two members, writes go to the master; when the master
// falls silent the other member takes over, and once the old one is gone for good the system
// has a single member again.
TEST_F(CangatePeersE2e, SolarSystemFollowsItsMaster) {
    auto* system = add<simcan::ChargerSystem>(
        simcan::ChargerSystemConfig{.kind = simcan::ChargerKind::Solar, .members = 2});
    ASSERT_TRUE(client.waitForName(kSolar, kWait)) << prog->out();
    EXPECT_TRUE(textIs(kSolar, "/Dc/0/Voltage", "13.50V"));
    EXPECT_TRUE(textIs(kSolar, "/Dc/0/Current", "10.0A"));
    EXPECT_TRUE(textIs(kSolar, "/Dc/0/Temperature", "25 degrees"));
    EXPECT_TRUE(textIs(kSolar, "/Yield/System", "70.00kWh"));
    EXPECT_TRUE(textIs(kSolar, "/History/Daily/0/MaxPower", "300W"));
    EXPECT_TRUE(textIs(kSolar, "/State", "3"));
    EXPECT_TRUE(textIs(kSolar, "/NrOfOutputs", "1"));
    // Not refreshed while the system has two members (a first count may still have seen one).
    EXPECT_TRUE(invalid(kSolar, "/Pv/V"));

    EXPECT_TRUE(textIs(kSolar, "/Mode", "1"));
    EXPECT_EQ(client.setValue(kSolar, "/Mode", DbusValue::int32(4)).retval(), 0);
    EXPECT_TRUE(wrote(system->member(0), 0x0200, {4, 0, 0, 0}));
    EXPECT_TRUE(textIs(kSolar, "/Mode", "4"));

    system->silence(0);
    EXPECT_TRUE(logged("switching master: 50 -> 51"));
    EXPECT_TRUE(textIs(kSolar, "/Dc/0/Voltage", "13.60V"));
    EXPECT_TRUE(textIs(kSolar, "/Yield/System", "71.00kWh"));
    EXPECT_EQ(client.setValue(kSolar, "/Mode", DbusValue::int32(1)).retval(), 0);
    EXPECT_TRUE(wrote(system->member(1), 0x0200, {1, 0, 0, 0}));
    // The silent member stops counting once the network management gives up on it.
    EXPECT_TRUE(nxtest::waitUntil(
        [&] { return client.getText(kSolar, "/Pv/V").text() == "36.00V"; }, nxtest::Ms{30000}))
        << client.getValue(kSolar, "/Pv/V");
}

// Two members that both report converter status: after 5 s the system shows error 66 and no
// yields; when one of them falls silent the next error-code read replaces the 66.
TEST_F(CangatePeersE2e, TwoMastersForceAConfigurationError) {
    auto* system = add<simcan::ChargerSystem>(simcan::ChargerSystemConfig{
        .kind = simcan::ChargerKind::Solar, .members = 2, .masters = 2});
    ASSERT_TRUE(client.waitForName(kSolar, kWait)) << prog->out();
    EXPECT_TRUE(logged("found multiple masters -> force configuration error"));
    EXPECT_TRUE(textIs(kSolar, "/ErrorCode", "66"));
    EXPECT_TRUE(invalid(kSolar, "/Yield/System"));
    EXPECT_TRUE(invalid(kSolar, "/Yield/User"));
    system->silence(1);
    EXPECT_TRUE(textIs(kSolar, "/ErrorCode", "0"));
}

// A charger with AC input: its three outputs and its input, the current limit with its range,
// the limit written in 0.1 A, and register 0x0202 written with the bits the gateway needs.
TEST_F(CangatePeersE2e, AcChargerCurrentLimit) {
    auto* system = add<simcan::ChargerSystem>(
        simcan::ChargerSystemConfig{.kind = simcan::ChargerKind::AcInput, .members = 1});
    ASSERT_TRUE(client.waitForName(kAcCharger, kWait)) << prog->out();
    EXPECT_TRUE(textIs(kAcCharger, "/Dc/1/Voltage", "14.50V"));
    EXPECT_TRUE(textIs(kAcCharger, "/Dc/2/Current", "10.2A"));
    EXPECT_TRUE(textIs(kAcCharger, "/Ac/In/L1/I", "4.2A"));
    EXPECT_TRUE(textIs(kAcCharger, "/Ac/In/L1/P", "950W"));
    EXPECT_TRUE(textIs(kAcCharger, "/Ac/In/CurrentLimit", "16.0A"));
    EXPECT_TRUE(wrote(system->member(0), 0x0202, {3, 0, 0, 0}));
    // Read back without bit 1, the register is written again.
    auto writes0202 = [&] {
        size_t n = 0;
        for (const simcan::NxCanEvent& e : system->member(0).events()) {
            n += e.kind == simcan::NxCanEvent::Write && e.to != 255 && e.reg == 0x0202;
        }
        return n;
    };
    const size_t before = writes0202();
    system->member(0).setRegister(0x0202, {1, 0, 0, 0});
    system->member(0).broadcast(0x0202);
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            return writes0202() > before && system->member(0).reg(0x0202) == Bytes{3, 0, 0, 0};
        },
        kWait));
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            return client.getMax(kAcCharger, "/Ac/In/CurrentLimit").value() == DbusValue::dbl(50);
        },
        kWait))
        << client.getMax(kAcCharger, "/Ac/In/CurrentLimit");

    EXPECT_EQ(client.setValue(kAcCharger, "/Ac/In/CurrentLimit", DbusValue::dbl(16.55)).retval(),
              0);
    EXPECT_TRUE(wrote(system->member(0), 0x0214, {165, 0, 0, 0}));
    EXPECT_TRUE(textIs(kAcCharger, "/Ac/In/CurrentLimit", "16.5A"));
}

// A plain charger (another device kind) of another instance beside it: the common items only.
TEST_F(CangatePeersE2e, PlainChargerHasTheCommonItemsOnly) {
    constexpr const char* kPlain = "com.rizovovodivaz.charger.vbus_0_di1_uc40";
    add<simcan::ChargerSystem>(simcan::ChargerSystemConfig{.kind = simcan::ChargerKind::Plain,
                                                           .instance = 1,
                                                           .members = 1,
                                                           .firstAddress = 80,
                                                           .firstUnique = 40});
    ASSERT_TRUE(client.waitForName(kPlain, kWait)) << prog->out();
    EXPECT_TRUE(textIs(kPlain, "/State", "3"));
    EXPECT_TRUE(textIs(kPlain, "/Relay/0/State", "1"));
    EXPECT_TRUE(textIs(kPlain, "/ProductName", "Ampere 12/15 battery charger"));
    for (const char* path : {"/Dc/0/Voltage", "/Ac/In/CurrentLimit", "/Pv/V"}) {
        EXPECT_FALSE(client.getValue(kPlain, path).ok()) << path;
    }
}

// A system whose only member is gone for good: the next charger offered to it (here one of
// another instance) finds it empty, and the program ends so that it starts over.
TEST_F(CangatePeersE2e, AnEmptySystemEndsTheProgram) {
    auto* first = add<simcan::ChargerSystem>(
        simcan::ChargerSystemConfig{.kind = simcan::ChargerKind::Solar, .members = 1});
    ASSERT_TRUE(client.waitForName(kSolar, kWait)) << prog->out();
    first->silence(0);
    // The network management gives up on it after 10 s of silence and three unanswered
    // requests for its address claim.
    EXPECT_TRUE(nxtest::waitUntil(
        [&] { return client.getValue(kSolar, "/Connected").value() == DbusValue::byte(0); },
        nxtest::Ms{30000}))
        << client.getValue(kSolar, "/Connected");
    add<simcan::ChargerSystem>(simcan::ChargerSystemConfig{.kind = simcan::ChargerKind::Solar,
                                                           .instance = 1,
                                                           .members = 1,
                                                           .firstAddress = 60,
                                                           .firstUnique = 30});
    EXPECT_EQ(prog->exitCode(kWait), 1) << prog->out();
    EXPECT_TRUE(logged("switching master: 50 -> ?"));
    EXPECT_TRUE(logged("empty system"));
    EXPECT_TRUE(logged("Removing dbus services currently not supported: exit"));
}

// ---- Tanks ------------------------------------------------------------------------------------

// The maker's own sender and three senders of another maker: product 961 with firmware 3.0.1
// takes the capacity bytes reversed, with 3.0.2 as they are, and one whose version text does not
// parse cannot be given a capacity at all.
TEST_F(CangatePeersE2e, TanksOfBothMakers) {
    constexpr const char* kOwn = "com.rizovovodivaz.tank.vbus_0_di0_uc4";
    constexpr const char* kOld = "com.rizovovodivaz.tank.vbus_0_di0_uc5";
    constexpr const char* kNew = "com.rizovovodivaz.tank.vbus_0_di0_uc6";
    constexpr const char* kOdd = "com.rizovovodivaz.tank.vbus_0_di0_uc7";
    add<simcan::TankSender>(simcan::TankSenderConfig{
        .ownMaker = true, .address = 59, .unique = 4, .fluidType = 5, .levelRaw = 25000});
    auto* old = add<simcan::TankSender>(simcan::TankSenderConfig{.softwareVersion = "v3.0.1",
                                                                 .address = 60,
                                                                 .unique = 5,
                                                                 .instance = 2,
                                                                 .levelRaw = 5000,
                                                                 .capacityRaw = 1000000});
    auto* fresh = add<simcan::TankSender>(
        simcan::TankSenderConfig{.softwareVersion = "v3.0.2", .address = 61, .unique = 6});
    auto* odd = add<simcan::TankSender>(
        simcan::TankSenderConfig{.softwareVersion = "3.0.1", .address = 62, .unique = 7});
    constexpr const char* kQuiet = "com.rizovovodivaz.tank.vbus_0_di0_uc8";
    auto* quiet = add<simcan::TankSender>(
        simcan::TankSenderConfig{.address = 63, .unique = 8, .periodic = false});
    ASSERT_TRUE(old->readsCapacityReversed());
    ASSERT_FALSE(fresh->readsCapacityReversed());

    // 5000 x 0.004 % of 1000000 x 0.1 l.
    EXPECT_TRUE(textIs(kOld, "/Level", "20.0%"));
    EXPECT_TRUE(textIs(kOld, "/Capacity", "100.0000m3"));
    EXPECT_TRUE(textIs(kOld, "/Remaining", "20.0000m3"));
    EXPECT_TRUE(textIs(kOld, "/FluidType", "1"));
    EXPECT_TRUE(textIs(kOld, "/ProductId", "0xA160"));
    EXPECT_TRUE(textIs(kOld, "/ProductName", "Tank sender"));
    EXPECT_TRUE(textIs(kOld, "/FirmwareVersion", "v3.0.1"));
    // Another maker's sender is published only once it sent a fluid level.
    ASSERT_TRUE(quiet->claimed());
    EXPECT_FALSE(client.waitForName(kQuiet, nxtest::Ms{1000}));
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            quiet->sendLevel();
            return client.waitForName(kQuiet, nxtest::Ms{200});
        },
        kWait));
    // The maker's own sender reports its processor over the NX.Can registers.
    EXPECT_TRUE(textIs(kOwn, "/Level", "100.0%"));
    EXPECT_TRUE(textIs(kOwn, "/FluidType", "5"));
    EXPECT_TRUE(textIs(kOwn, "/FirmwareVersion", "v1.02"));
    EXPECT_TRUE(textIs(kOwn, "/ProductId", "0xA160"));

    // The old firmware gets 0.5 m3 (5000) byte-reversed and so reads it right.
    EXPECT_EQ(client.setValue(kOld, "/Capacity", DbusValue::dbl(0.5)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil([&] { return old->capacityRaw() == 5000; }, kWait))
        << old->capacityRaw();
    ASSERT_FALSE(old->commands().empty());
    const auto fields = old->commands().back().fields;
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields[0], (std::pair<uint8_t, Bytes>{1, {2}}));
    EXPECT_EQ(fields[1], (std::pair<uint8_t, Bytes>{4, {0x00, 0x00, 0x13, 0x88}}));
    EXPECT_EQ(old->commands().back().priority, 0xF8);
    EXPECT_TRUE(textIs(kOld, "/Capacity", "0.5000m3"));
    EXPECT_TRUE(textIs(kOld, "/Remaining", "0.1000m3"));

    // An integer is a number too; the newer firmware takes the bytes as they are.
    EXPECT_EQ(client.setValue(kNew, "/Capacity", DbusValue::int32(2)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil([&] { return fresh->capacityRaw() == 20000; }, kWait))
        << fresh->capacityRaw();
    EXPECT_TRUE(textIs(kNew, "/Capacity", "2.0000m3"));

    EXPECT_NE(client.setValue(kOdd, "/Capacity", DbusValue::dbl(1)).retval(), 0);
    EXPECT_TRUE(textIs(kOdd, "/Level", "50.0%"));
    EXPECT_TRUE(odd->commands().empty());

    EXPECT_NE(client.setValue(kNew, "/FluidType", DbusValue::int32(6)).retval(), 0);
    EXPECT_EQ(client.setValue(kNew, "/FluidType", DbusValue::int32(3)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil([&] { return fresh->fluidType() == 3; }, kWait));
    EXPECT_TRUE(textIs(kNew, "/FluidType", "3"));
}

// ---- Generators -------------------------------------------------------------------------------

// A single-phase generator, stopped, and a running three-phase one: their values and identity,
// then a start and a stop of the first one.
TEST_F(CangatePeersE2e, GeneratorValuesRequestsStartAndStop) {
    constexpr const char* kSingle = "com.rizovovodivaz.genset.vbus_0_di0_uc7";
    constexpr const char* kThree = "com.rizovovodivaz.genset.vbus_0_di0_uc8";
    auto* single = add<simcan::GensetSim>(simcan::GensetConfig{.address = 70, .unique = 7});
    add<simcan::GensetSim>(
        simcan::GensetConfig{.address = 71, .unique = 8, .phases = 3, .running = true});

    EXPECT_TRUE(textIs(kThree, "/Ac/L1/Voltage", "230V"));
    EXPECT_TRUE(textIs(kThree, "/Ac/L3/Current", "14.0A"));
    EXPECT_TRUE(textIs(kThree, "/Ac/L2/Power", "2770W"));
    EXPECT_TRUE(textIs(kThree, "/Ac/L1/Frequency", "50Hz"));
    EXPECT_TRUE(textIs(kThree, "/NrOfPhases", "3"));
    EXPECT_TRUE(textIs(kThree, "/Engine/Speed", "1500rpm"));
    EXPECT_TRUE(textIs(kThree, "/Engine/Load", "40%"));
    EXPECT_TRUE(textIs(kThree, "/Engine/CoolantTemperature", "78degrees"));
    EXPECT_TRUE(textIs(kThree, "/Engine/ExaustTemperature", "180degrees"));
    EXPECT_TRUE(textIs(kThree, "/StatusCode", "8"));
    EXPECT_TRUE(textIs(kThree, "/Start", "1"));

    EXPECT_TRUE(textIs(kSingle, "/NrOfPhases", "1"));
    EXPECT_TRUE(textIs(kSingle, "/Ac/L1/Voltage", "0V"));
    EXPECT_TRUE(textIs(kSingle, "/Engine/OperatingHours", "18000s"));
    EXPECT_TRUE(textIs(kSingle, "/StarterVoltage", "12.8V"));
    EXPECT_TRUE(textIs(kSingle, "/ProductId", "0xB040"));
    EXPECT_TRUE(textIs(kSingle, "/ModuleId", "3"));
    EXPECT_TRUE(textIs(kSingle, "/FirmwareVersion", "v1.23"));
    EXPECT_TRUE(textIs(kSingle, "/Serial", "00012.00345"));
    EXPECT_TRUE(textIs(kSingle, "/AutoStart", "1"));
    EXPECT_TRUE(textIs(kSingle, "/Start", "0"));

    auto count = [&](uint16_t w0, uint16_t w1) {
        size_t n = 0;
        for (const simcan::GensetRequest& r : single->requests()) {
            n += r.words[0] == w0 && r.words[1] == w1 && r.words[2] == 0 && r.words[3] == 0;
        }
        return n;
    };
    EXPECT_EQ(count(147, 70), 1u);
    EXPECT_EQ(count(148, 70), 1u);
    const size_t asked = count(156, 0);
    EXPECT_GE(asked, 1u);

    EXPECT_EQ(client.setValue(kSingle, "/Start", DbusValue::int32(1)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil([&] { return single->running(); }, kWait));
    EXPECT_EQ(count(0x809C, 1), 1u);
    // The generator answers that its start state changed: the gateway asks it again.
    EXPECT_TRUE(textIs(kSingle, "/AutoStart", "0"));
    EXPECT_TRUE(textIs(kSingle, "/Start", "1"));
    EXPECT_GT(count(156, 0), asked);
    EXPECT_TRUE(textIs(kSingle, "/Ac/L1/Voltage", "230V"));

    EXPECT_EQ(client.setValue(kSingle, "/Start", DbusValue::int32(0)).retval(), 0);
    EXPECT_TRUE(nxtest::waitUntil([&] { return !single->running(); }, kWait));
    EXPECT_TRUE(textIs(kSingle, "/Start", "0"));
}

// ---- The peers as programs -------------------------------------------------------------------

// The simulators run by hand or from the demo: a charger system, a tank sender and a generator
// as processes of their own, published by cangate; what they are sent shows in their logs.
TEST_F(CangatePeersE2e, PeerProgramsOnTheBus) {
    nxtest::ProcessOptions o;
    o.env = hub.env();
    std::vector<std::unique_ptr<nxtest::Process>> peers;
    for (const auto& [program, args] :
         std::vector<std::pair<const char*, std::vector<std::string>>>{
             {"nxsim-charger", {"--kind", "ac", "--members", "2"}},
             {"nxsim-tank", {"--firmware", "v3.0.1", "--instance", "3"}},
             {"nxsim-genset", {"--phases", "3", "--running"}}}) {
        peers.push_back(std::make_unique<nxtest::Process>(nxtest::binPath(program), args, o));
        ASSERT_TRUE(peers.back()->started()) << peers.back()->startError();
    }
    constexpr const char* kTank = "com.rizovovodivaz.tank.vbus_0_di0_uc5";
    constexpr const char* kGenset = "com.rizovovodivaz.genset.vbus_0_di0_uc7";
    EXPECT_TRUE(textIs(kAcCharger, "/Ac/In/L1/P", "950W"));
    EXPECT_TRUE(textIs(kGenset, "/NrOfPhases", "3"));
    EXPECT_TRUE(textIs(kTank, "/Level", "50.0%"));
    EXPECT_EQ(client.setValue(kTank, "/Capacity", DbusValue::dbl(0.3)).retval(), 0);
    EXPECT_TRUE(
        peers[1]->waitFor("tank: command from 240: fluid type 1, capacity 3000 (0.1 l)", kWait))
        << peers[1]->out();
    EXPECT_EQ(client.setValue(kAcCharger, "/Mode", DbusValue::int32(4)).retval(), 0);
    EXPECT_TRUE(peers[0]->waitFor("charger0: register 0x0200 written from 240: 04 00 00 00", kWait))
        << peers[0]->out();
    EXPECT_EQ(client.setValue(kGenset, "/Start", DbusValue::int32(0)).retval(), 0);
    EXPECT_TRUE(peers[2]->waitFor("genset: stop", kWait)) << peers[2]->out();
}

} // namespace
