#pragma once
// End-to-end fixture of the CAN battery and motor bridges: a private dbus-daemon with a client,
// the virtual bus (a private hub), the settings stand-in as a process when a test wants it,
// simulated devices of the test process on the bus, and the bridge under test as a process on
// channel vbus:0 with the private bus as its session bus. Tests that use it link
// sim_can_bridges.
#include "sim/can/bridges/bridge_devices.hpp"
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace nxtest {

class CanBridgeTest : public DbusTest {
  protected:
    static constexpr Ms kWait{8000};
    static constexpr const char* kSettingsService = "com.rizovovodivaz.settings";

    void SetUp() override {
        DbusTest::SetUp();
        ASSERT_TRUE(hub.ok()) << hub.error();
    }

    void TearDown() override {
        for (auto& d : devices)
            d->stop();
    }

    // The settings stand-in, seeded with "/Settings/...=value" lines when given.
    void startSettings(const std::vector<std::string>& seed = {}) {
        std::vector<std::string> args{"--dbus", bus.address()};
        if (!seed.empty()) {
            const std::string path = hub.dir() + "/seed.txt";
            std::ofstream out(path);
            for (const auto& line : seed)
                out << line << "\n";
            args.insert(args.end(), {"--seed", path});
        }
        settings = std::make_unique<Process>(binPath("nxsim-settings"), args);
        ASSERT_TRUE(client.waitForName(kSettingsService, kWait))
            << settings->out() << settings->err();
    }

    simbridge::Device& addDevice(const std::string& label, std::vector<simbridge::Frame> cycle,
                                 unsigned periodMs) {
        devices.push_back(std::make_unique<simbridge::Device>(label, hub.socket()));
        simbridge::Device& d = *devices.back();
        d.setCycle(std::move(cycle), periodMs);
        std::string error;
        EXPECT_TRUE(d.start(&error)) << error;
        return d;
    }

    // The bridge on vbus:0, with the private bus as its session bus.
    Process& startBridge(const std::string& program, std::vector<std::string> extraArgs = {},
                         std::map<std::string, std::string> env = {}) {
        ProcessOptions o;
        o.env = hub.env();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        for (const auto& [k, v] : env)
            o.env[k] = v;
        std::vector<std::string> args{"-c", "vbus:0"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        bridge = std::make_unique<Process>(binPath(program), args, o);
        EXPECT_TRUE(bridge->started()) << bridge->startError();
        return *bridge;
    }

    DbusValue value(const std::string& service, const std::string& path) {
        const auto r = client.getValue(service, path);
        EXPECT_TRUE(r.ok()) << path << ": " << r;
        return r.value();
    }

    std::string text(const std::string& service, const std::string& path) {
        const auto r = client.getText(service, path);
        EXPECT_TRUE(r.ok()) << path << ": " << r;
        return r.text();
    }

    // Waits for an item to hold the value (exactly, or within `tolerance` for a double).
    bool valueIs(const std::string& service, const std::string& path, const DbusValue& expected,
                 double tolerance = 0) {
        DbusValue last;
        const bool ok = waitUntil(
            [&] {
                const auto r = client.getValue(service, path);
                if (!r.ok())
                    return false;
                last = r.value();
                if (tolerance > 0 && last.sig == "d" && expected.sig == "d")
                    return std::fabs(last.d - expected.d) <= tolerance;
                return last == expected;
            },
            kWait, Ms(20));
        if (!ok)
            ADD_FAILURE() << path << " is " << last << ", not " << expected << "\n"
                          << (bridge ? bridge->out() : "");
        return ok;
    }

    VbusHub hub;
    std::unique_ptr<Process> settings;
    std::vector<std::unique_ptr<simbridge::Device>> devices;
    std::unique_ptr<Process> bridge;
};

} // namespace nxtest
