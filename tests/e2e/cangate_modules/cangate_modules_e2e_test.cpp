// cangate as a process on the virtual bus with an inverter/charger system and a peer for the
// program's own devices; its values are read from outside, and writes reach the bus as the
// messages the devices understand. The chargers, tanks and generators have their own test with
// the simulated peers.
#include "sim/can/nodes/can_node.hpp"
#include "tests/e2e/cangate_modules/cangate_process_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using nxtest::DbusValue;
using Bytes = std::vector<uint8_t>;

namespace {

class CangateModulesE2e : public cgtest::CangateProcessTest {
  protected:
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

    std::vector<std::unique_ptr<simcan::Node>> nodes;
};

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
