#pragma once
// cangate as a process on a private virtual bus, with the settings stand-in and a private
// dbus-daemon, read as another process on the controller would.
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cgtest {

class CangateProcessTest : public nxtest::DbusTest {
  protected:
    static constexpr nxtest::Ms kWait{15000};
    static constexpr const char* kSettings = "com.rizovovodivaz.settings";

    void SetUp() override {
        nxtest::DbusTest::SetUp();
        ASSERT_TRUE(hub.ok()) << hub.error();
        settings = std::make_unique<nxtest::Process>(
            nxtest::binPath("nxsim-settings"), std::vector<std::string>{"--dbus", bus.address()});
        ASSERT_TRUE(client.waitForName(kSettings, kWait)) << settings->out() << settings->err();
        nxtest::ProcessOptions o;
        o.env = hub.env();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        // Twice verbose: the info lines (found, switching master) are looked for too.
        prog = std::make_unique<nxtest::Process>(
            nxtest::binPath("cangate"), std::vector<std::string>{"-c", "vbus:0", "-v", "-v"}, o);
        ASSERT_TRUE(prog->started()) << prog->startError();
    }

    bool textIs(const std::string& service, const std::string& path, const std::string& text) {
        std::string last;
        const bool ok = nxtest::waitUntil(
            [&] {
                last = client.getText(service, path).text();
                return last == text;
            },
            kWait);
        if (!ok) {
            ADD_FAILURE() << service << path << " reads \"" << last << "\", expected \"" << text
                          << "\"\n"
                          << prog->out();
        }
        return ok;
    }

    bool invalid(const std::string& service, const std::string& path) {
        const bool ok = nxtest::waitUntil(
            [&] { return client.getValue(service, path).value().isInvalid(); }, kWait);
        if (!ok) {
            ADD_FAILURE() << service << path << " stays valid: " << client.getValue(service, path);
        }
        return ok;
    }

    bool logged(const std::string& text) {
        const bool ok =
            nxtest::waitUntil([&] { return prog->out().find(text) != std::string::npos; }, kWait);
        if (!ok) {
            ADD_FAILURE() << "no \"" << text << "\" in\n" << prog->out();
        }
        return ok;
    }

    nxtest::VbusHub hub;
    std::unique_ptr<nxtest::Process> settings;
    std::unique_ptr<nxtest::Process> prog;
};

} // namespace cgtest
