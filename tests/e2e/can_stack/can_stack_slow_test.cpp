// A node that falls silent: the program asks it to claim again three times, 1 s apart after
// 10 s of silence, and gives it up 13 s after its last message; its next claim brings it back.
#include "sim/can/nodes/can_node.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using nxtest::Ms;

TEST(CanStackSlowE2e, SilentNodeIsLostAndComesBack) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    simcan::NodeConfig c;
    c.label = "sim";
    c.name = {0xC0469900, 0x00000100};
    c.address = 35;
    c.socket = hub.socket();
    simcan::Node sim(c);
    std::string error;
    ASSERT_TRUE(sim.start(&error)) << error;

    nxtest::ProcessOptions o;
    o.env = hub.env();
    o.env["NX_STACKPROG_NAME"] = "C0F08200:00200001";
    nxtest::Process prog(nxtest::binPath("can_stack_prog"), {"-c", "vbus:0", "-vv"}, o);
    ASSERT_TRUE(prog.waitFor("prog: found C046990000000100 at 35", Ms(5000))) << prog.out();
    // The program's first request for claims has been answered by now; from here on the node
    // says nothing.
    ASSERT_TRUE(prog.waitFor("prog: claimed 128", Ms(5000)));
    sim.setSilent(true);
    const auto silentAt = std::chrono::steady_clock::now();

    ASSERT_TRUE(prog.waitFor("prog: lost C046990000000100", Ms(16000))) << prog.out();
    const auto took = std::chrono::steady_clock::now() - silentAt;
    EXPECT_GE(took, Ms(12000));
    EXPECT_LE(took, Ms(15000));
    // Asked three times, to its own address.
    size_t requests = 0;
    for (const auto& m : sim.received()) {
        if (m.id == 0x18EA2380u && m.data == std::vector<uint8_t>{0x00, 0xEE, 0x00}) {
            requests++;
        }
    }
    EXPECT_EQ(requests, 3u);

    sim.setSilent(false);
    ASSERT_TRUE(sim.announce());
    EXPECT_TRUE(prog.waitFor("prog: back C046990000000100 at 35", Ms(3000))) << prog.out();
}

} // namespace
