// busgate as a process against the simulated QL2 box with its system behind it, read and written
// the way other processes on the controller do. Every run goes through a whole discovery, so each
// test covers as much as one run can show.
#include "busgate_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

using namespace bgtest;
using ql2sim::match::monx;

namespace {

bool near(const DbusValue& v, double x, double eps = 1e-3) {
    return v.type() == 'd' && std::fabs(v.d - x) < eps;
}

std::vector<uint8_t> readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

ino_t inodeOf(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

uint32_t u32At(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

class Busgate : public BusgateTest {};

// ---- Publishing ------------------------------------------------------------------------------

TEST_F(Busgate, PublishesTheSystemAndCachesItsScaleInformation) {
    startAndDiscover(ql2sim::defaultSystem(), {}, false);
    EXPECT_EQ(sim->count(monx('6')), 20u) << "the trimmed query reads RAM variables 0 to 19";
    EXPECT_EQ(sim->count(monx('5')), 71u) << "and settings 0 to 70";
    EXPECT_TRUE(std::filesystem::exists(dir / "cache" / "2623415.ram"));
    EXPECT_TRUE(std::filesystem::exists(dir / "cache" / "2623415.set"));

    EXPECT_EQ(value("/Mgmt/ProcessName"), DbusValue::str("busgate"));
    EXPECT_EQ(value("/Mgmt/ProcessVersion"), DbusValue::str("2.47"));
    EXPECT_EQ(value("/Mgmt/Connection"), DbusValue::str("NX.Bus"));
    EXPECT_EQ(value("/Connected"), DbusValue::byte(1));
    // Version 2623415: product digits 2623, version digits 415.
    EXPECT_EQ(text("/ProductId"), "2623");
    EXPECT_EQ(text("/FirmwareVersion"), "415");
    EXPECT_TRUE(value("/DeviceInstance").isInvalid()) << "a pseudo-terminal has no instance";
    EXPECT_EQ(value("/Interfaces/Ql2/Version"), DbusValue::uint32(1131136));
    EXPECT_TRUE(near(value("/Dc/0/Voltage"), 13.2)) << value("/Dc/0/Voltage");
    EXPECT_EQ(text("/Dc/0/Voltage"), "13.20V");
    // RAM variable 13 scales to 0.85.
    EXPECT_TRUE(near(value("/Soc"), 85.0)) << value("/Soc");
    EXPECT_EQ(text("/Soc"), "85.0%");
    // Device state 9 with sub-state 1: bulk.
    EXPECT_EQ(value("/State"), DbusValue::byte(3));
    EXPECT_EQ(text("/State"), "bulk");
    EXPECT_EQ(value("/Mode"), DbusValue::uint32(3));
    EXPECT_EQ(text("/Mode"), "on");
    // The device has no NLL code: an empty list of assistants.
    EXPECT_EQ(value("/Devices/0/Assistants"), DbusValue::bytes(std::vector<uint8_t>(56, 0)));
    EXPECT_EQ(text("/Devices/0/Assistants"), "");
    EXPECT_TRUE(near(value("/Ac/ActiveIn/CurrentLimit"), 16.0));
    EXPECT_TRUE(near(client.getMax(kService, "/Ac/ActiveIn/CurrentLimit").value(), 50.0));

    // A change on the bus is signalled with its value and text.
    ASSERT_TRUE(client.watchPropertiesChanged());
    sim->modify([](ql2sim::System& s) { s.dc.voltage = 1410; });
    auto sig = client.waitPropertiesChanged("/Dc/0/Voltage", 10s);
    ASSERT_TRUE(sig) << log();
    EXPECT_TRUE(near(sig->change("Value"), 14.1)) << sig->change("Value");
    EXPECT_EQ(sig->change("Text"), DbusValue::str("14.10V"));

    // The next start takes the scale information from the cache.
    busgate.reset();
    ASSERT_TRUE(client.waitForNameGone(kService, 5s));
    sim->clearRecord();
    startBusgate();
    ASSERT_TRUE(waitLog("init is done", 20s)) << log();
    EXPECT_NE(log().find("using stored ram scale info"), std::string::npos);
    EXPECT_NE(log().find("using stored settings scale info"), std::string::npos);
    EXPECT_EQ(sim->count(monx('6')), 0u);
    EXPECT_EQ(sim->count(monx('5')), 0u);
}

TEST_F(Busgate, ServiceNameComesWithTheMasterOrEarlierWhenNotOn) {
    // Mode 3 and nothing else controlling the system: only once the master is found.
    seedCache(dir / "cache", ql2sim::defaultSystem());
    startSim();
    const int noIds =
        sim->addFault({.kind = ql2sim::FaultKind::Silence, .match = ql2sim::match::info(7)});
    startBusgate();
    ASSERT_TRUE(waitLog("get nxbus setting info (for shortIds)", 15s)) << log();
    ASSERT_TRUE(waitLogCount("ql2 no reply", 3, 15s)) << log();
    EXPECT_EQ(client.nameOwner(kService), "");
    sim->removeFault(noIds);
    EXPECT_TRUE(client.waitForName(kService, 15s)) << log();
    EXPECT_NE(log().find("found new device 0"), std::string::npos);

    // Mode 4 saved: announced as soon as the box answered its version.
    busgate.reset();
    ASSERT_TRUE(client.waitForNameGone(kService, 5s));
    writeSettings(settingsFile(4));
    sim->addFault({.kind = ql2sim::FaultKind::Silence, .match = ql2sim::match::info(7)});
    startBusgate();
    EXPECT_TRUE(client.waitForName(kService, 10s)) << log();
    EXPECT_NE(log().find("announcing device, since it is not on or out of our control"),
              std::string::npos);
    EXPECT_EQ(log().find("found new device"), std::string::npos);
    EXPECT_EQ(value("/ModeIsAdjustable"), DbusValue::int32(1));
}

// ---- Control items ---------------------------------------------------------------------------

TEST_F(Busgate, ControlItems) {
    ql2sim::System system = ql2sim::defaultSystem();
    system.devices[0].kwhSupported = true;
    startAndDiscover(system);
    {
        SCOPED_TRACE("Mode: 1 to 4 only; the item follows the system, not the write");
        for (double refused : {0.0, 0.5, 5.0, double(NAN), double(INFINITY)})
            EXPECT_EQ(set("/Mode", DbusValue::dbl(refused)), -1) << refused;
        EXPECT_EQ(set("/Mode", DbusValue::int32(1)), 0);
        EXPECT_EQ(set("/Mode", DbusValue::dbl(4.5)), 0) << "taken as the whole number 4";
        EXPECT_EQ(value("/Mode"), DbusValue::uint32(3));
    }
    {
        SCOPED_TRACE("current limit: saved for the active input, the file written on a change");
        EXPECT_EQ(set("/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(NAN)), -1);
        EXPECT_EQ(set("/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(16.5)), 0);
        auto file = readFile(settingsPath);
        ASSERT_EQ(file.size(), 324u);
        EXPECT_EQ(file[12] | file[13] << 8, 165);
        EXPECT_EQ(file[14] | file[15] << 8, 0xFFFF);
        // A save replaces the file by a new one: the same limit again leaves it alone.
        const ino_t before = inodeOf(settingsPath);
        EXPECT_EQ(set("/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(16.5)), 0);
        EXPECT_EQ(inodeOf(settingsPath), before);
        EXPECT_EQ(set("/Ac/ActiveIn/CurrentLimit", DbusValue::int32(20)), 0);
        EXPECT_NE(inodeOf(settingsPath), before);
        file = readFile(settingsPath);
        EXPECT_EQ(file[12] | file[13] << 8, 200);
    }
    {
        SCOPED_TRACE("maximum charge current: the master's setting 4");
        EXPECT_EQ(set("/Dc/0/MaxChargeCurrent", DbusValue::dbl(NAN)), -1);
        // Setting 4 has scale -10: 30 A on a single-phase system is raw 300.
        EXPECT_EQ(set("/Dc/0/MaxChargeCurrent", DbusValue::dbl(30)), 0);
        EXPECT_TRUE(until([&] { return sim->setting(0, 4) == 300; }, 10s)) << log();
        EXPECT_TRUE(waitValue("/Dc/0/MaxChargeCurrent", [](const DbusValue& v) {
            return near(v, 30.0);
        })) << value("/Dc/0/MaxChargeCurrent");
    }
    {
        SCOPED_TRACE("extra battery current: clamped, broadcast every cycle");
        EXPECT_EQ(set("/ExtraBatteryCurrent", DbusValue::dbl(NAN)), -1);
        EXPECT_EQ(set("/ExtraBatteryCurrent", DbusValue::dbl(1e6)), 0);
        EXPECT_TRUE(near(value("/ExtraBatteryCurrent"), 838860.7, 0.1))
            << value("/ExtraBatteryCurrent");
        EXPECT_NE(log().find("clamping current to prevent overflow"), std::string::npos);
        EXPECT_TRUE(until(
            [&] {
                auto b = sim->system().batteryCurrentBroadcasts;
                return !b.empty() && b.back() == 8388607;
            },
            15s))
            << log();
    }
    {
        SCOPED_TRACE("state of charge: broadcast, then repeated by the cycle");
        EXPECT_EQ(set("/Soc", DbusValue::dbl(NAN)), -1);
        EXPECT_EQ(set("/Soc", DbusValue::dbl(-INFINITY)), -1);
        // One raw unit of RAM variable 13 is 0.005: 50 % is raw 100.
        EXPECT_EQ(set("/Soc", DbusValue::dbl(50)), 0);
        EXPECT_TRUE(until(
            [&] {
                auto b = sim->system().socBroadcasts;
                return std::count(b.begin(), b.end(), 100u) >= 2;
            },
            15s))
            << log();
    }
    {
        SCOPED_TRACE("charge state: 1 to 3 go to the master, others reset the item");
        EXPECT_EQ(set("/NxbusSetChargeState", DbusValue::uint32(4)), 0);
        EXPECT_EQ(value("/NxbusSetChargeState"), DbusValue::uint32(0));
        EXPECT_NE(log().find("Value 4 out of range (1..3)"), std::string::npos);
        EXPECT_EQ(set("/NxbusSetChargeState", DbusValue::dbl(NAN)), -1);
        EXPECT_EQ(set("/NxbusSetChargeState", DbusValue::uint32(2)), 0);
        EXPECT_EQ(value("/NxbusSetChargeState"), DbusValue::uint32(2));
        EXPECT_TRUE(until(
            [&] {
                auto r = sim->system().device(0)->chargeStateRequests;
                return !r.empty() && r.back() == 2;
            },
            15s))
            << log();
    }
    {
        SCOPED_TRACE("energy counters: read in the first cycle, then not for 600 ticks");
        EXPECT_TRUE(waitCycle(4)) << log();
        EXPECT_EQ(sim->count(monx(0x0F)), 1u);
    }
    {
        SCOPED_TRACE("system reset: every device");
        EXPECT_EQ(set("/SystemReset", DbusValue::int32(1)), 0);
        EXPECT_EQ(value("/SystemReset"), DbusValue::int32(1));
        EXPECT_TRUE(until([&] { return sim->system().device(0)->resets >= 1; }, 15s)) << log();
    }
}

// A redetection forgets the auxiliary devices and the scale cache. Here it comes while a
// state-of-charge write is on the link: the box's reset drops that write, and the scheduler must
// not go on waiting for its completion (the next discovery's first completion would otherwise
// fail the scheduler's check and end the program).
TEST_F(Busgate, RedetectDuringAStateOfChargeWrite) {
    writeSettings(settingsFile(3, 0xFFFF, 0xFFFF, 0x1234, 0));
    ql2sim::System system = ql2sim::defaultSystem();
    // Firmware 0x401 takes no battery frames: the write goes to RAM variable 13 and waits for
    // its answer.
    system.devices[0].versionNumber = 2623401;
    startAndDiscover(system);
    sim->addFault({.kind = ql2sim::FaultKind::Late, .match = monx('7'), .count = 1, .param = 1500});
    EXPECT_EQ(set("/Soc", DbusValue::dbl(40)), 0);
    ASSERT_TRUE(waitLog("sending SOC raw 80", 15s)) << log();
    EXPECT_EQ(set("/RedetectSystem", DbusValue::int32(1)), 0);
    const auto file = readFile(settingsPath);
    ASSERT_EQ(file.size(), 324u);
    EXPECT_EQ(u32At(file, 316), 0u);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "cache"));

    ASSERT_TRUE(waitLogCount("init is done", 2, 30s)) << log();
    const size_t cycles = logCount("periodic msg is done 9\n");
    EXPECT_TRUE(waitCycle(cycles + 1)) << log();
    EXPECT_TRUE(busgate->running());
    EXPECT_EQ(value("/RedetectSystem"), DbusValue::uint32(0));
    EXPECT_EQ(value("/Connected"), DbusValue::byte(1));
    EXPECT_FALSE(std::filesystem::is_empty(dir / "cache")) << "filled again by the query";
}

// With the host's IO lines the program holds the bus on and can take panel control: a written
// mode goes to the box in panel frames, and the item and the settings file follow once the
// system runs in that mode.
TEST_F(Busgate, ModeThroughPanelControl) {
    const std::filesystem::path gpio = dir / "gpio";
    for (const char* line : {"gpio76", "gpio74"}) {
        std::filesystem::create_directories(gpio / line);
        std::ofstream(gpio / line / "value") << "x";
    }
    env = "NX_GPIO_ROOT=" + gpio.string() + " ";
    auto level = [&](const char* line) {
        std::ifstream in(gpio / line / "value");
        return static_cast<char>(in.get());
    };
    startAndDiscover(ql2sim::defaultSystem(), {"-i"});
    EXPECT_EQ(level("gpio76"), '0') << "the box runs";
    EXPECT_EQ(level("gpio74"), '1') << "the bus is held on";

    EXPECT_EQ(set("/Mode", DbusValue::int32(2)), 0);
    EXPECT_TRUE(until(
        [&] {
            const auto p = sim->system().panel;
            return p.received && p.mode == 2 && !(p.flags & 0x10);
        },
        20s))
        << log();
    EXPECT_TRUE(waitValue("/Mode", DbusValue::uint32(2), 10s)) << log();
    EXPECT_EQ(text("/Mode"), "inverter only");
    const auto file = readFile(settingsPath);
    ASSERT_EQ(file.size(), 324u);
    EXPECT_EQ(file[10], 2);

    // The limit goes out in the panel frames while panel control is held.
    EXPECT_EQ(set("/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(12.5)), 0);
    EXPECT_TRUE(until([&] { return sim->system().panel.currentLimit == 125; }, 10s)) << log();
}

TEST_F(Busgate, BoxOfAnUnknownProductIsUsedAnyway) {
    ql2sim::System system = ql2sim::defaultSystem();
    system.boxVersion = 1234567;
    startAndDiscover(system);
    EXPECT_NE(log().find("ERR.task: Unknown product ID 1234 (/1000)"), std::string::npos);
    EXPECT_EQ(value("/Interfaces/Ql2/Version"), DbusValue::uint32(1234567));
}

// ---- Silence ---------------------------------------------------------------------------------

TEST_F(Busgate, SilentBox) {
    startSim();
    sim->setSilent(true);
    // With -e: the end after the version request's five writes.
    startBusgate({"-e"});
    EXPECT_EQ(busgate->exitCode(15s), 0) << log();
    EXPECT_EQ(sim->count(ql2sim::match::box('V')), 5u);
    EXPECT_NE(log().find("timeout"), std::string::npos);

    // Without, and with the saved mode off: announced anyway, and detection starts over.
    writeSettings(settingsFile(4));
    startBusgate();
    EXPECT_TRUE(client.waitForName(kService, 15s)) << log();
    EXPECT_NE(log().find("announcing off device since ql2 did not respond to version"),
              std::string::npos);
    EXPECT_TRUE(until([&] { return sim->count(ql2sim::match::box('V')) > 10; }, 15s));
    EXPECT_TRUE(busgate->running());
}

// ---- Tunnel ----------------------------------------------------------------------------------

constexpr const char* kTunnel = "/Interfaces/Ql2/Tunnel";

TEST_F(Busgate, TunnelOpenedUsedAndClosed) {
    startAndDiscover();
    ASSERT_TRUE(client.watchPropertiesChanged());
    auto next = [&](Ms deadline = 10s) {
        auto s = client.waitSignal(
            [](const nxtest::DbusSignal& s) {
                return s.path == kTunnel && !s.change("Value").byteArray().empty();
            },
            deadline);
        return s ? s->change("Value").byteArray() : std::vector<uint8_t>{};
    };
    const size_t versions = sim->count(ql2sim::match::box('V'));
    EXPECT_EQ(set(kTunnel, DbusValue::bytes({0x00, 0x00})), 0);
    // Accepted only after the box answered its version again.
    EXPECT_EQ(next(), (std::vector<uint8_t>{0x80, 0x00})) << log();
    EXPECT_EQ(sim->count(ql2sim::match::box('V')), versions + 1);
    EXPECT_TRUE(value("/Connected").u == 0) << "the system is not polled while the box is lent";
    EXPECT_EQ(set(kTunnel, DbusValue::bytes({0x00, 0x00})), 0);
    EXPECT_EQ(next(), (std::vector<uint8_t>{0x03, 0x02, 0x00, 0x82})) << "a second open: busy";

    // The client's frame goes to the box as it is; the box's answer comes back.
    const uint64_t mark = sim->lastSeq();
    const auto frame = ql2sim::encodeFrame({0xFF, 'L'});
    std::vector<uint8_t> data(frame.size() + 2);
    data[0] = 0x01;
    data[1] = static_cast<uint8_t>(frame.size());
    std::copy(frame.begin(), frame.end(), data.begin() + 2);
    EXPECT_EQ(set(kTunnel, DbusValue::bytes(data)), 0);
    auto rx = sim->waitFor(ql2sim::match::box('L'), 5s, mark);
    ASSERT_TRUE(rx);
    EXPECT_EQ(rx->bytes, frame);
    const auto back = next();
    ASSERT_GE(back.size(), 5u);
    EXPECT_EQ(back[0], 0x81);
    EXPECT_EQ(back[3], 0xFF);
    EXPECT_EQ(back[4], 'L');

    // Closing gives the box back to the program at once, which discovers the system again; the
    // close is confirmed when the tunnel's idle time runs out.
    EXPECT_EQ(set(kTunnel, DbusValue::bytes({0x02, 0x00})), 0);
    EXPECT_EQ(next(), (std::vector<uint8_t>{0x82, 0x00}));
    EXPECT_TRUE(waitLogCount("init is done", 2, 20s)) << log();
    EXPECT_TRUE(waitValue("/Connected", DbusValue::byte(1)));
}

} // namespace

namespace {

// ---- Assistants ------------------------------------------------------------------------------

// A master with an ORB storage assistant of four variables at 0x80: 0x81 the AC power setpoint,
// 0x82 the flags word, 0x83 the charge voltage, 0x84 the battery-management word.
ql2sim::System orbSystem() {
    ql2sim::System s = ql2sim::defaultSystem();
    auto& ram = s.devices[0].ram;
    ram[0x80] = {.value = 0x0054};
    ram[0x81] = {.value = 0xFF9C}; // -100
    ram[0x82] = {.value = 0x0109}; // bits 0, 3 and 8
    ram[0x83] = {.value = 5640};   // 56.40 V
    ram[0x84] = {.value = 0x8205}; // expected, no charging, rate 5
    return s;
}

TEST_F(Busgate, StorageAssistantItems) {
    startAndDiscover(orbSystem());
    EXPECT_EQ(value("/Tier4/AssistantId"), DbusValue::uint16(5));
    EXPECT_EQ(text("/Tier4/AssistantId"), "ORB");
    EXPECT_TRUE(waitValue("/Tier4/L1/AcPowerSetpoint", DbusValue::int32(100)))
        << value("/Tier4/L1/AcPowerSetpoint");
    EXPECT_EQ(value("/Tier4/AcPowerSetpoint"), DbusValue::int32(100));
    EXPECT_EQ(text("/Tier4/L1/AcPowerSetpoint"), "100W");
    EXPECT_EQ(value("/Tier4/L1/DisableCharge"), DbusValue::uint32(1));
    EXPECT_EQ(value("/Tier4/L1/DisableFeedback"), DbusValue::uint32(0));
    EXPECT_EQ(value("/Tier4/L1/DoNotFeedInOvervoltage"), DbusValue::uint32(0));
    EXPECT_EQ(value("/Tier4/Sustain"), DbusValue::uint32(1));
    EXPECT_EQ(value("/PvInverter/Disable"), DbusValue::uint32(1)) << "ORB: bit 3";
    EXPECT_EQ(value("/Bms/BmsExpected"), DbusValue::uint32(1));
    EXPECT_EQ(value("/Bms/AllowToCharge"), DbusValue::uint32(0)) << "bit 9";
    EXPECT_EQ(value("/Bms/AllowToDischarge"), DbusValue::uint32(1));
    EXPECT_EQ(value("/Bms/AllowToChargeRate"), DbusValue::uint32(5));
    EXPECT_TRUE(near(value("/Tier/ChargeVoltage"), 56.4)) << value("/Tier/ChargeVoltage");
    EXPECT_EQ(client.nameOwner(kService).empty(), false);

    // Writes go to the assistant's variables.
    ASSERT_TRUE(client.watchPropertiesChanged());
    EXPECT_EQ(set("/Tier4/L1/AcPowerSetpoint", DbusValue::dbl(NAN)), -1);
    EXPECT_FALSE(client.getValue(kService, "/Tier4/L2/AcPowerSetpoint").ok()) << "one phase";
    EXPECT_EQ(set("/Tier4/AcPowerSetpoint", DbusValue::int32(250)), 0);
    EXPECT_TRUE(until([&] { return sim->ram(0, 0x81) == 0xFF06; }, 10s)) << log();
    EXPECT_TRUE(waitValue("/Tier4/L1/AcPowerSetpoint", DbusValue::int32(250)));
    // Read back without -w: the new setpoint is there, but nobody was told.
    EXPECT_TRUE(client.ping(kService));
    EXPECT_TRUE(client.takePropertiesChanged("/Tier4/L1/AcPowerSetpoint").empty());

    EXPECT_EQ(set("/Tier4/DisableFeedback", DbusValue::int32(1)), 0);
    EXPECT_TRUE(until([&] { return sim->ram(0, 0x82) == 0x010B; }, 10s)) << log();
    EXPECT_TRUE(waitValue("/Tier4/L1/DisableFeedback", DbusValue::uint32(1)));
    EXPECT_EQ(set("/PvInverter/Disable", DbusValue::int32(0)), 0);
    EXPECT_TRUE(until([&] { return sim->ram(0, 0x82) == 0x0103; }, 10s)) << log();
    EXPECT_TRUE(waitValue("/PvInverter/Disable", DbusValue::uint32(0)));
}

TEST_F(Busgate, SetpointsReadBackAreSignalledWithW) {
    startAndDiscover(orbSystem(), {"-w"});
    ASSERT_TRUE(client.watchPropertiesChanged());
    EXPECT_EQ(set("/Tier4/L1/AcPowerSetpoint", DbusValue::int32(-40000)), 0);
    // Clamped to 32766 raw: the setpoint read back is -32766 W.
    auto sig = client.waitPropertiesChanged("/Tier4/L1/AcPowerSetpoint", 10s);
    ASSERT_TRUE(sig) << log();
    EXPECT_EQ(sig->change("Value"), DbusValue::int32(-32766));
    EXPECT_EQ(sim->ram(0, 0x81), 32766);
    EXPECT_NE(log().find("clamping setpoint to prevent overflow"), std::string::npos);
}

} // namespace
