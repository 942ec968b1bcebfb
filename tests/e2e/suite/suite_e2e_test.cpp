// The whole suite at once, as on a controller: the six gateways as processes on one private
// D-Bus, each beside its simulated devices (serial ones on pseudo-terminals, CAN ones on the
// virtual bus), the settings service stand-in, and then the two tools that work beside the
// running gateways: busconf borrowing busgate's interface box through its tunnel item, and cfu
// listing the CAN bus on which cangate holds an address.
#include "sim/can/nodes/can_node.hpp"
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nxtest::DbusValue;
using nxtest::Ms;

namespace {

constexpr Ms kWait{20000};
constexpr const char* kSettings = "com.rizovovodivaz.settings";
constexpr const char* kNxbus = "com.rizovovodivaz.nxbus";
// The inverter/charger system behind the CAN interface at unique number 10.
constexpr const char* kCanSystem = "com.rizovovodivaz.nxbus.vbus_0_di0_uc10";
constexpr const char* kNad = "/Settings/Nxcan/vbus0/MainInterface/Nad";
// cangate's main interface: function 130, device class 120, industry group 4.
constexpr uint32_t kCangateNameHigh = 0xC0F08200;

class SuiteE2e : public nxtest::DbusTest {
  protected:
    void SetUp() override {
        nxtest::DbusTest::SetUp();
        ASSERT_TRUE(hub.ok()) << hub.error();
        char tmpl[] = "/tmp/nxsuite-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        std::filesystem::create_directories(dir / "busgate");
        std::filesystem::create_directories(dir / "busconf");
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& [name, p] : procs)
                std::fprintf(stderr, "---- %s\n%s%s\n", name.c_str(), p->out().c_str(),
                             p->err().c_str());
        }
        if (observer)
            observer->stop();
        procs.clear();
        std::filesystem::remove_all(dir);
    }

    // The bridges on channels 1 to 3 of the hub need the plug-in to offer them.
    nxtest::ProcessOptions canEnv() const {
        nxtest::ProcessOptions o;
        o.env = hub.env();
        o.env["NX_VBUS_CHANNELS"] = "4";
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        return o;
    }

    nxtest::Process& start(const std::string& label, const std::string& program,
                           std::vector<std::string> args, nxtest::ProcessOptions o = {}) {
        auto p = std::make_unique<nxtest::Process>(nxtest::binPath(program), std::move(args), o);
        EXPECT_TRUE(p->started()) << label << ": " << p->startError();
        nxtest::Process& ref = *p;
        procs.emplace_back(label, std::move(p));
        return ref;
    }

    // Reads what every program wrote so far, so that no pipe fills up while the test waits.
    void drain() {
        for (auto& [name, p] : procs) {
            p->out();
            p->err();
        }
    }

    template <class Cond> bool waitFor(Cond cond, Ms deadline = kWait) {
        return nxtest::waitUntil(
            [&] {
                drain();
                return cond();
            },
            deadline, Ms(50));
    }

    bool textIs(const std::string& service, const std::string& path, const std::string& want) {
        std::string last;
        const bool ok = waitFor([&] {
            last = client.getText(service, path).text();
            return last == want;
        });
        if (!ok)
            ADD_FAILURE() << service << path << " reads \"" << last << "\", not \"" << want << "\"";
        return ok;
    }

    DbusValue value(const std::string& service, const std::string& path) {
        return client.getValue(service, path).value();
    }

    bool running(const std::string& label) {
        for (auto& [name, p] : procs)
            if (name == label)
                return p->running();
        return false;
    }

    nxtest::VbusHub hub;
    std::filesystem::path dir;
    std::vector<std::pair<std::string, std::unique_ptr<nxtest::Process>>> procs;
    std::unique_ptr<simcan::Node> observer;
};

TEST_F(SuiteE2e, EveryGatewayPublishesAndTheToolsWorkBesideThem) {
    // The settings service first: cangate, resugate and valgate need it at their start.
    const std::string seed = (dir / "seed.txt").string();
    std::ofstream(seed) << "/Settings/Valence/ModuleType=1\n";
    start("settings", "nxsim-settings", {"--dbus", bus.address(), "--seed", seed});
    ASSERT_TRUE(client.waitForName(kSettings, kWait));

    // A node of our own on vbus:0 that records every address claim it sees.
    simcan::NodeConfig oc;
    oc.label = "observer";
    oc.name = {0xFFFFFF00, 0xFFFFFFFF}; // the highest NAME: it yields to everyone
    oc.address = 60;
    oc.socket = hub.socket();
    observer = std::make_unique<simcan::Node>(oc);
    std::string error;
    ASSERT_TRUE(observer->start(&error)) << error;

    // Serial gateways on their simulators.
    const std::string ql2Link = (dir / "ttyNX0").string(), directLink = (dir / "ttyNX1").string();
    start("nxsim-ql2", "nxsim-ql2", {"--devices", "1", "--link", ql2Link, "-q"});
    start("nxsim-direct", "nxsim-direct", {"--profile", "solar", "--link", directLink});
    ASSERT_TRUE(waitFor(
        [&] { return std::filesystem::exists(ql2Link) && std::filesystem::exists(directLink); }));
    nxtest::ProcessOptions inBusgateDir;
    inBusgateDir.cwd = (dir / "busgate").string();
    start("busgate", "busgate", {"-s", ql2Link, "--dbus", bus.address()}, inBusgateDir);
    start("dirgate", "dirgate",
          {"-s", directLink, "--dbus-instance", "0", "--dbus", bus.address()});

    // cangate with a battery monitor and a BMS of the maker on vbus:0; each outside maker's
    // bridge on a channel of its own with its simulated devices.
    const nxtest::ProcessOptions can = canEnv();
    start("monitor", "nxsim-battery", {"--type", "monitor", "--address", "40", "--unique", "1"},
          can);
    start("bms", "nxsim-battery", {"--type", "bms", "--address", "41", "--unique", "2"}, can);
    start("inverter", "nxsim-inverter", {"--address", "80", "--unique", "10"}, can);
    start("cangate", "cangate", {"-c", "vbus:0"}, can);
    start("byd", "nxsim-bridge", {"--device", "byd", "--channel", "1"}, can);
    start("resugate", "resugate", {"-c", "vbus:1"}, can);
    start("valence", "nxsim-bridge", {"--device", "valence", "--channel", "2"}, can);
    start("valgate", "valgate", {"-c", "vbus:2"}, can);
    start("sevcon", "nxsim-bridge", {"--device", "sevcon", "--instance", "0", "--channel", "3"},
          can);
    start("piktronik", "nxsim-bridge",
          {"--device", "piktronik", "--instance", "1", "--channel", "3"}, can);
    start("motorgate", "motorgate", {"-c", "vbus:3", "--dbus", bus.address()}, can);

    // Every service appears, with a value its simulator sets.
    const struct {
        const char* service;
        const char* path;
        const char* text;
    } rows[] = {
        {kNxbus, "/Dc/0/Voltage", "13.20V"},
        {"com.rizovovodivaz.solarcharger.instance0", "/Pv/V", "35.67V"},
        {"com.rizovovodivaz.nxcan.vbus0", "/Devices/34A00001/ModelName", "BMV simulated"},
        {"com.rizovovodivaz.battery.vbus_0_di0_uc1", "/ProductId", "0x141"},
        {"com.rizovovodivaz.bms.vbus_0_di0_uc2", "/ProductId", "0x142"},
        {kCanSystem, "/Devices/0/Version", "2623415"},
        {"com.rizovovodivaz.battery.vbus_1", "/Soc", "87%"},
        {"com.rizovovodivaz.battery.valence0", "/Soc", "44%"},
        {"com.rizovovodivaz.bms.valence0", "/System/NrOfBatteries", "8"},
        {"com.rizovovodivaz.motordrive.sevcon0", "/Motor/RPM", "1000"},
        {"com.rizovovodivaz.motordrive.piktronik1", "/Motor/RPM", "1000"},
    };
    for (const auto& r : rows) {
        ASSERT_TRUE(waitFor([&] { return client.nameOwner(r.service) != ""; })) << r.service;
        EXPECT_TRUE(textIs(r.service, r.path, r.text));
    }

    // busconf lists the system through busgate's tunnel item. busgate keeps its service and
    // its items answer all the while.
    const std::string owner = client.nameOwner(kNxbus);
    nxtest::ProcessOptions inBusconfDir;
    inBusconfDir.cwd = (dir / "busconf").string();
    nxtest::Process& busconf = start("busconf", "busconf",
                                     {"-s", "dbus://com.rizovovodivaz.nxbus/Interfaces/Ql2/Tunnel",
                                      "--dbus", bus.address(), "-l"},
                                     inBusconfDir);
    unsigned reads = 0, failures = 0;
    waitFor(
        [&] {
            ++reads;
            if (!client.getValue(kNxbus, "/Dc/0/Voltage").ok() || client.nameOwner(kNxbus) != owner)
                ++failures;
            return !busconf.running();
        },
        Ms(30000));
    ASSERT_EQ(busconf.exitCode(Ms(1000)), 0) << busconf.out();
    EXPECT_NE(busconf.out().find("Connected products:   Short address = 0, Unique number = "
                                 "0x4A000100"),
              std::string::npos)
        << busconf.out();
    EXPECT_GT(reads, 1u);
    EXPECT_EQ(failures, 0u);
    // busgate takes its box back and publishes the system again under the same owner.
    EXPECT_EQ(client.nameOwner(kNxbus), owner);
    EXPECT_TRUE(textIs(kNxbus, "/Dc/0/Voltage", "13.20V"));

    // The same through cangate's tunnel item, to the box behind the CAN interface.
    nxtest::Process& viaCan =
        start("busconf-can", "busconf",
              {"-s", std::string("dbus://") + kCanSystem + "/Interfaces/Ql2/Tunnel", "--dbus",
               bus.address(), "-l"},
              inBusconfDir);
    ASSERT_TRUE(waitFor([&] { return !viaCan.running(); }, Ms(30000)));
    EXPECT_EQ(viaCan.exitCode(Ms(1000)), 0) << viaCan.out();
    EXPECT_NE(viaCan.out().find("Connected products:   Short address = 0"), std::string::npos)
        << viaCan.out();

    // Both cangate and cfu prefer 240. cfu's NAME (function 130, vehicle system 25) is lower
    // than cangate's (device class 120), so cfu takes 240 and cangate moves one up, writing the
    // address it claimed back into its setting.
    EXPECT_EQ(value(kSettings, kNad), DbusValue::int32(240));
    ASSERT_TRUE(waitFor([&] {
        const auto peers = observer->peers();
        const auto it = peers.find(240);
        return it != peers.end() && it->second.high == kCangateNameHigh;
    }));
    nxtest::ProcessOptions cfuEnv;
    cfuEnv.env = hub.env();
    nxtest::Process& cfu = start("cfu", "cfu", {"-c", "vbus:0"}, cfuEnv);
    ASSERT_TRUE(waitFor([&] { return !cfu.running(); }, Ms(10000)));
    ASSERT_EQ(cfu.exitCode(Ms(1000)), 0) << cfu.out();
    for (const char* row : {"| 0x28 | 421 |", "| 0x29 | 421 |", "| 0xF1 | 421 |"})
        EXPECT_NE(cfu.out().find(row), std::string::npos) << row << "\n" << cfu.out();
    EXPECT_TRUE(waitFor([&] { return value(kSettings, kNad) == DbusValue::int32(241); }))
        << value(kSettings, kNad);
    const auto peers = observer->peers();
    ASSERT_EQ(peers.count(240), 1u);
    ASSERT_EQ(peers.count(241), 1u);
    EXPECT_EQ(peers.at(240).high & 0xFFFF00, 0x328200u) << simcan::nameText(peers.at(240));
    EXPECT_EQ(peers.at(241).high, kCangateNameHigh) << simcan::nameText(peers.at(241));

    // Nothing of the suite ended on the way.
    for (const char* label :
         {"busgate", "dirgate", "cangate", "resugate", "valgate", "motorgate", "settings"})
        EXPECT_TRUE(running(label)) << label;
}

} // namespace
