// cangate as a process on the virtual bus with a tank sender of another maker and a generator:
// both are published once they sent their first message, their values are read from outside,
// and writes reach the devices as the commands they understand.
#include "sim/can/nodes/can_node.hpp"
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using nxtest::DbusValue;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr nxtest::Ms kWait{10000};
constexpr const char* kSettings = "com.rizovovodivaz.settings";
// Class 80, function 190, industry group 4; another maker's code (0x123), unique number 5.
constexpr uint32_t kTankHigh = 0xC0A0BE00;
constexpr uint32_t kTankLow = (0x123u << 21) | 5;
constexpr const char* kTank = "com.rizovovodivaz.tank.vbus_0_di0_uc5";
constexpr uint32_t kGensetLow = (785u << 21) | 7;
constexpr const char* kGenset = "com.rizovovodivaz.genset.vbus_0_di0_uc7";

class CangateModulesE2e : public nxtest::DbusTest {
  protected:
    void SetUp() override {
        nxtest::DbusTest::SetUp();
        ASSERT_TRUE(hub.ok()) << hub.error();
        settings = std::make_unique<nxtest::Process>(
            nxtest::binPath("nxsim-settings"), std::vector<std::string>{"--dbus", bus.address()});
        ASSERT_TRUE(client.waitForName(kSettings, kWait)) << settings->out() << settings->err();
        nxtest::ProcessOptions o;
        o.env = hub.env();
        o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
        prog = std::make_unique<nxtest::Process>(nxtest::binPath("cangate"),
                                                 std::vector<std::string>{"-c", "vbus:0", "-v"}, o);
        ASSERT_TRUE(prog->started()) << prog->startError();
    }
    void TearDown() override {
        for (auto& n : nodes) {
            n->stop();
        }
    }

    simcan::Node* addNode(const char* label, uint32_t high, uint32_t low, uint8_t address) {
        simcan::NodeConfig c;
        c.label = label;
        c.name = {high, low};
        c.address = address;
        c.socket = hub.socket();
        nodes.push_back(std::make_unique<simcan::Node>(std::move(c)));
        std::string error;
        EXPECT_TRUE(nodes.back()->start(&error)) << error;
        EXPECT_TRUE(nxtest::waitUntil([&] { return nodes.back()->claimed(); }, kWait));
        return nodes.back().get();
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
            ADD_FAILURE() << service << path << " is \"" << last << "\", expected \"" << text
                          << "\"\n"
                          << prog->out();
        }
        return ok;
    }

    // Devices send their values periodically: the frame is repeated until the service shows
    // the text (the first ones may reach the gateway before it knows the sender).
    bool sendUntilText(simcan::Node* node, uint32_t id, const Bytes& data,
                       const std::string& service, const std::string& path,
                       const std::string& text) {
        return nxtest::waitUntil(
            [&] {
                node->sendFrame(id, data);
                return client.getText(service, path).text() == text;
            },
            kWait);
    }

    // A message of the PGN that the node received from the gateway.
    static bool received(simcan::Node* node, uint32_t pgn, const Bytes& data) {
        return nxtest::waitUntil(
            [&] {
                for (const simcan::Message& m : node->received()) {
                    if (simcan::idPgn(m.id) == pgn && m.data == data) {
                        return true;
                    }
                }
                return false;
            },
            kWait);
    }

    nxtest::VbusHub hub;
    std::unique_ptr<nxtest::Process> settings;
    std::unique_ptr<nxtest::Process> prog;
    std::vector<std::unique_ptr<simcan::Node>> nodes;
};

TEST_F(CangateModulesE2e, TankOfAnyMakerIsPublishedAndCommanded) {
    simcan::Node* tank = addNode("tank", kTankHigh, kTankLow, 60);
    // Nothing is published before the first fluid level.
    EXPECT_FALSE(client.waitForName(kTank, nxtest::Ms{500}));
    // Instance 2 with fresh water (1): 20 % of 100 m3.
    ASSERT_TRUE(sendUntilText(tank, 0x19F21100, {0x12, 0x88, 0x13, 0x40, 0x42, 0x0F, 0x00, 0xFF},
                              kTank, "/Level", "20.0%"));
    EXPECT_TRUE(textIs(kTank, "/Capacity", "100.0000m3"));
    EXPECT_TRUE(textIs(kTank, "/Remaining", "20.0000m3"));
    EXPECT_TRUE(textIs(kTank, "/ProductId", "0xA160"));

    // 0.5 m3 as 5000 in 0.1 l: the command group function for field 4 after the instance.
    EXPECT_EQ(client.setValue(kTank, "/Capacity", DbusValue::dbl(0.5)).retval(), 0);
    EXPECT_TRUE(
        received(tank, 126208,
                 {0x01, 0x11, 0xF2, 0x01, 0xF8, 0x02, 0x01, 0x02, 0x04, 0x88, 0x13, 0x00, 0x00}))
        << prog->out();
    // An integer is a number too; a fluid type above 5 is refused.
    EXPECT_EQ(client.setValue(kTank, "/Capacity", DbusValue::int32(2)).retval(), 0);
    EXPECT_NE(client.setValue(kTank, "/FluidType", DbusValue::int32(6)).retval(), 0);
    EXPECT_EQ(client.setValue(kTank, "/FluidType", DbusValue::int32(3)).retval(), 0);
    EXPECT_TRUE(
        received(tank, 126208, {0x01, 0x11, 0xF2, 0x01, 0xF8, 0x02, 0x01, 0x02, 0x02, 0x03}));
}

TEST_F(CangateModulesE2e, GeneratorIsPublishedStartedAndAsked) {
    simcan::Node* genset = addNode("genset", 0xC0468B00, kGensetLow, 70);
    // Phase A: 230 V at 50 Hz, 12 A.
    ASSERT_TRUE(sendUntilText(genset, 0x0CFE0300, {0, 0, 0xE6, 0x00, 0x00, 0x19, 0x0C, 0x00},
                              kGenset, "/Ac/L1/Voltage", "230V"));
    EXPECT_TRUE(textIs(kGenset, "/Ac/L1/Frequency", "50Hz"));
    EXPECT_TRUE(textIs(kGenset, "/ProductId", "0xB040"));
    // The generator is asked its firmware, serial and start state.
    EXPECT_TRUE(received(genset, 61184, {0x00, 0x93, 0x00, 70, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(received(genset, 61184, {0x00, 0x94, 0x00, 70, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(received(genset, 61184, {0x00, 0x9C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));

    // Engine hours (65253): 100 x 0.05 h.
    EXPECT_TRUE(sendUntilText(genset, 0x18FEE500, {100, 0, 0, 0}, kGenset, "/Engine/OperatingHours",
                              "18000s"));
    EXPECT_EQ(client.setValue(kGenset, "/Start", DbusValue::int32(1)).retval(), 0);
    EXPECT_TRUE(received(genset, 61184, {0x80, 0x9C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}));
}

// An inverter/charger system behind its CAN interface (class 35, function 153) and its AC-input
// companion (function 154, the next unique number).
TEST_F(CangateModulesE2e, InverterChargerSystemWithCompanion) {
    constexpr const char* kSystem = "com.rizovovodivaz.nxbus.vbus_0_di0_uc10";
    simcan::Node* system = addNode("system", 0xC0469900, (421u << 21) | 10, 80);
    simcan::Node* companion = addNode("companion", 0xC0469A00, (421u << 21) | 11, 81);
    ASSERT_TRUE(client.waitForName(kSystem, kWait)) << prog->out() << prog->err();
    // Unit 1: product id 0x2612 and version 0x154, as register broadcasts 0x0100 and 0x0102.
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            system->sendFrame(0x1CEFFF00, {0xA5, 0x99, 0x00, 0x01, 0x01, 0x12, 0x26, 0xFF});
            system->sendFrame(0x1CEFFF00, {0xA5, 0x99, 0x02, 0x01, 0x01, 0x54, 0x01, 0x00});
            return client.getText(kSystem, "/Interfaces/Ql2/Version").text() == "2612154";
        },
        kWait));
    // The input side's phase 3 (65008) makes a three-phase system.
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            companion->sendFrame(0x18FDF000, {0, 0, 0xE6, 0x00, 0x00, 0x19, 0xFF, 0xFF});
            return client.getValue(kSystem, "/Ac/NumberOfPhases").value() == DbusValue::uint32(3);
        },
        kWait));
    // The current limit needs a known active input.
    EXPECT_NE(client.setValue(kSystem, "/Ac/ActiveIn/CurrentLimit", DbusValue::dbl(16)).retval(),
              0);
}

// The first charge-voltage write starts the virtual inverter/charger: its settings appear in
// the settings service and it broadcasts the set-point every second from its own address.
TEST_F(CangateModulesE2e, ChargeVoltageStartsTheVirtualInverterCharger) {
    simcan::Node* peer = addNode("peer", 0xC0468B00, (0x123u << 21) | 3, 90);
    ASSERT_TRUE(client.waitForName("com.rizovovodivaz.nxcan.vbus0", kWait)) << prog->out();
    EXPECT_EQ(
        client
            .setValue("com.rizovovodivaz.nxcan.vbus0", "/Link/ChargeVoltage", DbusValue::dbl(13.8))
            .retval(),
        0);
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            return client.getValue(kSettings, "/Settings/Nxcan/vbus0/Kombi/0/Nad").value() ==
                   DbusValue::int32(8);
        },
        kWait));
    EXPECT_TRUE(received(peer, 61184, {0xA5, 0x99, 0x01, 0x20, 0x64, 0x05, 0x00, 0x00}));
    EXPECT_TRUE(received(peer, 61184, {0xA5, 0x99, 0x01, 0x02, 0xFC, 0x00, 0x00, 0x00}));
}

} // namespace
