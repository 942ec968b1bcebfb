#pragma once
// End-to-end fixture of a CAN program: a private dbus-daemon with a client, the virtual bus (a
// private hub), the settings stand-in as a process when a test wants it, and the program under
// test as a process on channel vbus:0 with the private bus as its session bus, read from
// outside as another process on the controller would.
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nxtest {

class CanProcessTest : public DbusTest {
  protected:
    static constexpr Ms kWait{8000};
    static constexpr const char* kSettingsService = "com.rizovovodivaz.settings";

    void SetUp() override {
        DbusTest::SetUp();
        ASSERT_TRUE(hub.ok()) << hub.error();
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
        ASSERT_TRUE(client.waitForName(kSettingsService, wait))
            << settings->out() << settings->err();
    }

    // The program on vbus:0, with the private bus as its session bus.
    Process& startProgram(const std::string& program, std::vector<std::string> extraArgs = {},
                          std::map<std::string, std::string> env = {}) {
        ProcessOptions o;
        o.env = hub.env();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        for (const auto& [k, v] : env)
            o.env[k] = v;
        std::vector<std::string> args{"-c", "vbus:0"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        prog = std::make_unique<Process>(binPath(program), args, o);
        EXPECT_TRUE(prog->started()) << prog->startError();
        return *prog;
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

    // Waits (`within`, else `wait`) for an item to hold the value: exactly, or within
    // `tolerance` for a double.
    bool valueIs(const std::string& service, const std::string& path, const DbusValue& expected,
                 double tolerance = 0, Ms within = Ms{0}) {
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
            within.count() > 0 ? within : wait, Ms(20));
        if (!ok)
            ADD_FAILURE() << service << path << " is " << last << ", not " << expected << "\n"
                          << output();
        return ok;
    }

    // Waits for an item to read as the text.
    bool textIs(const std::string& service, const std::string& path, const std::string& want) {
        std::string last;
        const bool ok = waitUntil(
            [&] {
                last = client.getText(service, path).text();
                return last == want;
            },
            wait);
        if (!ok)
            ADD_FAILURE() << service << path << " reads \"" << last << "\", not \"" << want
                          << "\"\n"
                          << output();
        return ok;
    }

    // Waits for an item to turn invalid.
    bool invalid(const std::string& service, const std::string& path) {
        const bool ok =
            waitUntil([&] { return client.getValue(service, path).value().isInvalid(); }, wait);
        if (!ok)
            ADD_FAILURE() << service << path << " stays valid: " << client.getValue(service, path);
        return ok;
    }

    // Waits for the program to log a line holding the text.
    bool logged(const std::string& line) {
        const bool ok =
            prog && waitUntil([&] { return prog->out().find(line) != std::string::npos; }, wait);
        if (!ok)
            ADD_FAILURE() << "no \"" << line << "\" in\n" << output();
        return ok;
    }

    std::string output() { return prog ? prog->out() : ""; }

    // How long the waits above wait.
    Ms wait = kWait;
    VbusHub hub;
    std::unique_ptr<Process> settings;
    std::unique_ptr<Process> prog;
};

} // namespace nxtest
