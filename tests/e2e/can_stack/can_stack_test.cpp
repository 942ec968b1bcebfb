// The J1939 / NMEA 2000 stack between processes on the virtual CAN bus: two programs on the
// skeleton and the CAN start-up (can_stack_prog) and simulated nodes of the test process itself,
// each with its own connection to a private hub. They claim addresses, contest them by NAME,
// find each other, ask for and send product information as fast packets, and refuse what they
// do not know.
#include "sim/can/nodes/can_node.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace {

using nxtest::Ms;
using nxtest::Process;

constexpr Ms kWait{5000};

// NAMEs in order: sim S2 < prog 1 < prog 2 < sim S.
constexpr simcan::Name kSimS{0xC0469900, 0x00000100};
constexpr simcan::Name kSimS2{0xC0000000, 0x00000001};
constexpr const char* kProg1 = "C0F08200:00200001";
constexpr const char* kProg2 = "C0F08200:00200002";

std::unique_ptr<Process> startProg(const nxtest::VbusHub& hub, const char* name, const char* model,
                                   const char* extraAsk = nullptr) {
    nxtest::ProcessOptions o;
    o.env = hub.env();
    o.env["NX_STACKPROG_NAME"] = name;
    o.env["NX_STACKPROG_NAD"] = "128";
    o.env["NX_STACKPROG_MODEL"] = model;
    if (extraAsk != nullptr) {
        o.env["NX_STACKPROG_ASK"] = extraAsk;
    }
    return std::make_unique<Process>(nxtest::binPath("can_stack_prog"),
                                     std::vector<std::string>{"-c", "vbus:0", "-vv"}, o);
}

std::unique_ptr<simcan::Node> startSim(const nxtest::VbusHub& hub, simcan::Name name,
                                       uint8_t address, const char* model) {
    simcan::NodeConfig c;
    c.label = model;
    c.name = name;
    c.address = address;
    c.socket = hub.socket();
    simcan::ProductInfo p;
    p.modelId = model;
    p.serialCode = "SIM-0001";
    c.product = p;
    auto node = std::make_unique<simcan::Node>(c);
    std::string error;
    EXPECT_TRUE(node->start(&error)) << error;
    return node;
}

// The model text of a product information message, as its first 32-byte text field.
std::string modelOf(const simcan::Message& m) {
    std::string text(m.data.begin() + 4, m.data.begin() + 36);
    return text.substr(0, text.find('\xFF'));
}

TEST(CanStackE2e, ProgramsAndSimulatedNodesMeetOnTheBus) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    auto simS = startSim(hub, kSimS, 35, "SimShunt");

    // The first program claims its preferred address.
    auto p1 = startProg(hub, kProg1, "prog-1", "65000");
    ASSERT_TRUE(p1->waitFor("prog: claimed 128", kWait)) << p1->out();

    // The second wants the same address, and loses it to the lower NAME: it moves one up, the
    // first keeps its own.
    auto p2 = startProg(hub, kProg2, "prog-2");
    ASSERT_TRUE(p2->waitFor("prog: claimed 129", kWait)) << p2->out();
    EXPECT_EQ(p1->out().find("address changed"), std::string::npos) << p1->out();
    EXPECT_TRUE(nxtest::waitUntil([&] { return simS->peers().count(129) == 1; }, kWait));

    // Contest in the other direction: a node with a lower NAME takes 129 from the second
    // program, which goes on to 130.
    auto simS2 = startSim(hub, kSimS2, 129, "SimTaker");
    ASSERT_TRUE(nxtest::waitUntil([&] { return simS2->claimed(); }, kWait));
    EXPECT_EQ(simS2->address(), 129);
    ASSERT_TRUE(p2->waitFor("prog: address changed to 130", kWait)) << p2->out();
    ASSERT_TRUE(p2->waitFor("prog: claimed 130", kWait)) << p2->out();

    // The first program found every other node, asked each for its product information and
    // got it, from the simulated node and, as a fast packet, from the other program.
    for (const char* line : {"found C046990000000100 at 35", "found C0F0820000200002 at 129",
                             "found C000000000000001 at 129"}) {
        EXPECT_TRUE(p1->waitFor(line, kWait)) << line << "\n" << p1->out();
    }
    EXPECT_TRUE(p1->waitFor("product 35 model 'SimShunt' serial 'SIM-0001'", kWait)) << p1->out();
    EXPECT_TRUE(p1->waitFor("product 130 model 'prog-2' serial 'PROG0001'", kWait)) << p1->out();
    // A PGN nobody has is refused by the simulated node with a negative acknowledge.
    EXPECT_TRUE(p1->waitFor("nack from 35 for 65000", kWait)) << p1->out();

    // The simulated node asks the first program: product information as a fast packet, and
    // a refusal for what the program does not have.
    ASSERT_TRUE(simS->sendRequest(128, 126996));
    ASSERT_TRUE(simS->sendRequest(128, 65001));
    simcan::Message info;
    ASSERT_TRUE(nxtest::waitUntil(
        [&] {
            for (const auto& m : simS->received()) {
                if (m.fastPacket && simcan::idPgn(m.id) == 126996 && simcan::idSa(m.id) == 128) {
                    info = m;
                    return true;
                }
            }
            return false;
        },
        kWait));
    ASSERT_EQ(info.data.size(), 134u);
    EXPECT_EQ(modelOf(info), "prog-1");
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            for (const auto& n : simS->nacks()) {
                if (n == std::make_pair(uint8_t{128}, uint32_t{65001})) {
                    return true;
                }
            }
            return false;
        },
        kWait));

    // nxcan-node, the simulated nodes as a process of their own: found by the program, asked for
    // its product information, and asking for the program's.
    nxtest::ProcessOptions o;
    o.env = hub.env();
    Process cli(nxtest::binPath("nxcan-node"),
                {"--for", "2000", "--node", "cli", "--name", "C0469900:00000200", "--address", "60",
                 "--product", "CliNode,2.00,1,CLI-7", "--request", "700:128:126996", "--send",
                 "500:19F21200#000102030405060708090A0B0C0D0E0F10111213"},
                o);
    EXPECT_EQ(cli.exitCode(Ms(6000)), 0) << cli.err();
    EXPECT_NE(cli.out().find("cli: claimed 60"), std::string::npos) << cli.out();
    EXPECT_NE(cli.out().find("cli: fast packet 126996 from 128, 134 bytes"), std::string::npos)
        << cli.out();
    EXPECT_TRUE(p1->waitFor("found C046990000000200 at 60", kWait)) << p1->out();
    // Its scripted frame, 20 bytes, went out as a fast packet from its address.
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            for (const auto& m : simS->received()) {
                if (m.fastPacket && m.id == 0x19F2123Cu && m.data.size() == 20 &&
                    m.data[19] == 0x13) {
                    return true;
                }
            }
            return false;
        },
        kWait));
    EXPECT_TRUE(p1->waitFor("product 60 model 'CliNode' serial 'CLI-7'", kWait)) << p1->out();

    // Both programs are still running.
    EXPECT_TRUE(p1->running());
    EXPECT_TRUE(p2->running());
}

} // namespace
