#pragma once
// cangate as a process on the virtual bus (private dbus-daemon, hub and settings stand-in) with
// a simulated inverter/charger system behind its CAN interface, for the end-to-end tests of the
// NX.Bus system module.
#include "sim/can/inverter/inverter_system.hpp"
#include "tests/support/can_process_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cgnxbus {

using nxtest::DbusValue;
using Bytes = std::vector<uint8_t>;

inline constexpr const char* kSystem = "com.rizovovodivaz.nxbus.vbus_0_di0_uc10";
inline constexpr const char* kTunnel = "/Interfaces/Ql2/Tunnel";
inline constexpr uint8_t kAddress = 80;

class CangateNxbusE2e : public nxtest::CanProcessTest {
  protected:
    void SetUp() override {
        nxtest::CanProcessTest::SetUp();
        startSettings();
        startProgram("cangate", {"-v"});
    }

    void startSystem(simcan::InverterConfig c = {}) {
        c.socket = hub.socket();
        c.periodMs = 100;
        sim = std::make_unique<simcan::InverterSystem>(std::move(c));
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        ASSERT_TRUE(nxtest::waitUntil([&] { return sim->claimed(); }, kWait));
        ASSERT_TRUE(client.waitForName(kSystem, kWait)) << prog->out() << prog->err();
        // The unit versions arrive as answers to the gateway's polls, which it sends only once
        // the device is ready: from then on writes are taken too.
        ASSERT_TRUE(textIs("/Interfaces/Ql2/Version", "2612154"));
    }

    using CanProcessTest::textIs;
    bool textIs(const std::string& path, const std::string& text) {
        return textIs(kSystem, path, text);
    }

    bool is(const std::string& path, const DbusValue& value, double tolerance = 0) {
        return valueIs(kSystem, path, value, tolerance);
    }

    // A register message (PGN 61184) that the interface device received from the gateway.
    bool deviceReceived(const Bytes& data) {
        return nxtest::waitUntil(
            [&] {
                for (const simcan::Message& m : sim->device().node().received()) {
                    if (simcan::idPgn(m.id) == 61184 && simcan::idPs(m.id) == kAddress &&
                        m.data == data) {
                        return true;
                    }
                }
                return false;
            },
            kWait);
    }

    // The next non-empty value of the tunnel item, as a PropertiesChanged (after
    // client.watchPropertiesChanged()); empty when none came.
    Bytes nextTunnelValue() {
        auto s = client.waitSignal(
            [](const nxtest::DbusSignal& s) {
                return s.path == kTunnel && !s.change("Value").byteArray().empty();
            },
            kWait);
        return s ? s->change("Value").byteArray() : Bytes{};
    }

    int32_t tunnelSet(nxtest::DbusClient& c, const Bytes& b) {
        return c.setValue(kSystem, kTunnel, DbusValue::bytes(b)).retval();
    }

    std::unique_ptr<simcan::InverterSystem> sim;
};

} // namespace cgnxbus
