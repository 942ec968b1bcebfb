#pragma once
// dirgate as a process against the simulated device on a pty, its service read and written on
// a private dbus-daemon the way other processes on the controller do.

#include "sim/nxdirect/nxd_sim.hpp"
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using nxtest::DbusValue;
using nxtest::Ms;

namespace dgtest {

// Blocks come five times faster than from a real device, so identification (two blocks) and
// every change take a fraction of a second; the link's 5 s watchdog is not affected.
inline constexpr Ms kPeriod{200};
inline constexpr Ms kDeadline{5000};

struct Expected {
    const char* path;
    const char* text;
};

class DirgateTest : public nxtest::DbusTest {
  protected:
    void SetUp() override {
        nxtest::DbusTest::SetUp();
        ASSERT_TRUE(client.watchPropertiesChanged());
    }

    void startSim(NxdSimProfile profile, const std::string& link = "") {
        NxdSimOptions o;
        o.profile = profile;
        o.textPeriod = kPeriod;
        o.linkPath = link;
        std::string error;
        sim = NxdSim::start(o, &error);
        ASSERT_NE(sim, nullptr) << error;
    }

    void startDirgate(const std::vector<std::string>& args) {
        std::vector<std::string> all = {"--dbus", bus.address()};
        all.insert(all.end(), args.begin(), args.end());
        gate = std::make_unique<nxtest::Process>(nxtest::binPath("dirgate"), all);
        ASSERT_TRUE(gate->started()) << gate->startError();
    }

    // The simulated device's port with an instance, and the service it must appear as.
    void publish(NxdSimProfile profile, const std::string& service, int instance = 7) {
        startSim(profile);
        startDirgate({"-s", sim->portPath(), "-i", std::to_string(instance), "-t", "10"});
        ASSERT_TRUE(client.waitForName(service, kDeadline)) << gate->out();
        name = service;
    }

    std::string text(const std::string& path) { return client.getText(name, path).text(); }
    DbusValue value(const std::string& path) { return client.getValue(name, path).value(); }

    // Waits until the item's text is the expected one (it may already be).
    bool waitText(const std::string& path, const std::string& expected, Ms deadline = kDeadline) {
        return nxtest::waitUntil(
            [&] {
                if (text(path) == expected) {
                    return true;
                }
                client.waitPropertiesChanged(path, Ms(100));
                return false;
            },
            deadline, Ms(0));
    }

    // Waits until the service has the item (items of a kind may appear after identification).
    bool waitItem(const std::string& path, Ms deadline = kDeadline) {
        return nxtest::waitUntil(
            [&] {
                if (client.getValue(name, path).ok()) {
                    return true;
                }
                client.waitPropertiesChanged(path, Ms(50));
                return false;
            },
            deadline, Ms(0));
    }

    void expectTexts(const std::vector<Expected>& rows) {
        for (const auto& r : rows) {
            EXPECT_TRUE(waitText(r.path, r.text))
                << r.path << " is \"" << text(r.path) << "\", expected \"" << r.text << "\"";
        }
    }

    std::string exitReport() { return "dirgate output:\n" + gate->out(); }

    std::unique_ptr<NxdSim> sim;
    std::unique_ptr<nxtest::Process> gate;
    std::string name;
};

} // namespace dgtest
