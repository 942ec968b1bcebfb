// The virtual CAN bus with its members in several processes: the hub relays every frame to
// every other member of its channel in one order for all and never back to its sender; its
// faults (dropped and delayed frames), its recorder, the nxcan tool, and CAN programs on the
// plug-in talking to each other, with a refused send and a missing hub.
#include "sim/can/vbus/vbus_wire.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/vbus_member.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nxtest::Process;

constexpr auto kWait = 10s;

using Member = nxtest::VbusMember;

TEST(VbusHub, OneOrderForAllAndNothingBackToTheSender) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    Member a(hub.socket()), b(hub.socket()), c(hub.socket()), d(hub.socket());
    Member other(hub.socket(), 1);
    constexpr uint32_t kEach = 300;
    // Two senders at once: identifiers say who sent which.
    std::thread ta([&] {
        for (uint32_t i = 0; i < kEach; ++i)
            a.send(0x0A000000 | i, {static_cast<uint8_t>(i)});
    });
    std::thread tb([&] {
        for (uint32_t i = 0; i < kEach; ++i)
            b.send(0x0B000000 | i, {static_cast<uint8_t>(i)});
    });
    ta.join();
    tb.join();
    const std::vector<uint32_t> atC = c.ids(2 * kEach);
    const std::vector<uint32_t> atD = d.ids(2 * kEach);
    ASSERT_EQ(atC.size(), 2 * kEach);
    EXPECT_EQ(atC, atD) << "every receiver sees one order";
    std::vector<uint32_t> fromA, fromB;
    for (uint32_t id : atC)
        (id >> 24 == 0x0A ? fromA : fromB).push_back(id & 0xFFFFFF);
    std::vector<uint32_t> seq(kEach);
    for (uint32_t i = 0; i < kEach; ++i)
        seq[i] = i;
    EXPECT_EQ(fromA, seq) << "each sender's order kept";
    EXPECT_EQ(fromB, seq);
    const std::vector<uint32_t> atA = a.ids(kEach);
    const std::vector<uint32_t> atB = b.ids(kEach);
    for (uint32_t id : atA)
        EXPECT_EQ(id >> 24, 0x0Bu) << "a sender never gets its own frames back";
    for (uint32_t id : atB)
        EXPECT_EQ(id >> 24, 0x0Au);
    EXPECT_FALSE(a.next(50).has_value());
    EXPECT_FALSE(other.next(50).has_value()) << "another channel hears nothing";
}

// A hub held up (stopped here, as a loaded machine may keep it from running) hands on what its
// members sent meanwhile in the order it was sent, every member's frames in their turn: no frame
// waits behind frames the other members sent later, and each carries the time it was sent.
TEST(VbusHub, AHubThatFellBehindRelaysInSendOrder) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    Member rx(hub.socket());
    std::vector<std::unique_ptr<Member>> senders;
    for (int i = 0; i < 12; ++i)
        senders.push_back(std::make_unique<Member>(hub.socket()));
    ASSERT_TRUE(hub.process()->signal(SIGSTOP));
    std::vector<uint32_t> sent;
    std::vector<uint64_t> sentBy; // a time after the frame's send had returned
    for (uint32_t round = 0; round < 25; ++round) {
        for (uint32_t i = 0; i < senders.size(); ++i) {
            sent.push_back(i << 16 | round);
            ASSERT_TRUE(senders[i]->send(sent.back(), {}));
            sentBy.push_back(vbus::monotonicUs());
        }
    }
    ASSERT_TRUE(hub.process()->signal(SIGCONT));
    std::vector<uint32_t> got;
    std::vector<uint64_t> stamps;
    while (got.size() < sent.size()) {
        const auto f = rx.next();
        if (!f)
            break;
        got.push_back(f->id);
        stamps.push_back(f->stamp);
    }
    ASSERT_EQ(got, sent);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end())) << "stamps never go back";
    // The stamp is the time of the send, not of the hub's read after it was let go: it comes
    // before the sends of the next round had returned.
    const size_t n = senders.size();
    size_t lateStamps = 0;
    for (size_t k = 0; k + n < stamps.size(); ++k)
        lateStamps += stamps[k] > sentBy[k + n];
    EXPECT_EQ(lateStamps, 0u);
}

TEST(VbusHub, ToolSendsAndDumpsInDumpLineForm) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    nxtest::ProcessOptions o;
    o.env = hub.env();
    Process dump(nxtest::binPath("nxcan"), {"dump", "--count", "3"}, o);
    ASSERT_TRUE(dump.waitFor("dumping channel 0", kWait, nxtest::Stream::Err));
    Member m(hub.socket());
    Process send(nxtest::binPath("nxcan"),
                 {"send", "18EEFF00#0102030405060708", "305#", "0CF00417#AABB"}, o);
    EXPECT_EQ(send.exitCode(kWait), 0) << send.err();
    EXPECT_EQ(dump.exitCode(kWait), 0) << dump.err();
    std::vector<std::string> lines;
    const std::string out = dump.out();
    for (size_t s = 0, e; (e = out.find('\n', s)) != std::string::npos; s = e + 1)
        lines.push_back(out.substr(s, e - s).substr(std::min<size_t>(8, e - s)));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"< 6.0.0.EE.FF.00| 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08",
                                        "< 0.0.0.00.03.05|", "< 3.0.0.F0.04.17| 0xAA 0xBB"}));
    EXPECT_EQ(m.ids(3), (std::vector<uint32_t>{0x18EEFF00, 0x305, 0x0CF00417}));

    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"send", "18EEFF00"},
                                               {"send", "G#00"},
                                               {"send", "1#001"},
                                               {"send", "1#001122334455667788"},
                                               {"frobnicate"}}) {
        Process p(nxtest::binPath("nxcan"), bad, o);
        EXPECT_EQ(p.exitCode(kWait), 2) << bad.back();
    }
}

TEST(VbusHub, DroppedAndDelayedFramesAndTheRecorder) {
    {
        nxtest::VbusHub hub({"--drop", "3"});
        ASSERT_TRUE(hub.ok()) << hub.error();
        Member tx(hub.socket()), rx(hub.socket());
        for (uint32_t i = 1; i <= 9; ++i)
            ASSERT_TRUE(tx.send(i, {}));
        EXPECT_EQ(rx.ids(6), (std::vector<uint32_t>{1, 2, 4, 5, 7, 8}));
        EXPECT_FALSE(rx.next(100).has_value());
    }
    {
        nxtest::VbusHub hub({"--delay", "150"});
        ASSERT_TRUE(hub.ok()) << hub.error();
        Member tx(hub.socket()), rx(hub.socket());
        ASSERT_TRUE(tx.send(0x123, {1}));
        const auto f = rx.next();
        ASSERT_TRUE(f.has_value());
        // Stamped when sent, handed on no earlier than the delay after it.
        EXPECT_GE(vbus::monotonicUs() - f->stamp, 150000u);
    }
    {
        nxtest::VbusHub hub0({}, false);
        const std::string record = hub0.dir() + "/frames.txt";
        nxtest::VbusHub hub({"--record", record});
        ASSERT_TRUE(hub.ok()) << hub.error();
        Member tx(hub.socket());
        ASSERT_TRUE(tx.send(0x18EEFF20, {0xDE, 0xAD}));
        ASSERT_TRUE(tx.send(0x305, {}));
        std::vector<std::string> lines;
        ASSERT_TRUE(nxtest::waitUntil(
            [&] {
                lines.clear();
                std::ifstream in(record);
                for (std::string l; std::getline(in, l);)
                    lines.push_back(l.size() > 8 ? l.substr(8) : l);
                return lines.size() >= 2;
            },
            kWait));
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"< 6.0.0.EE.FF.20| 0xDE 0xAD", "< 0.0.0.00.03.05|"}));
    }
}

// A hub that gathers its deliveries hands a member what the bus carried meanwhile in one go, in
// send order, once the oldest of them has waited its time, though nothing follows them.
TEST(VbusHub, GatheredDeliveriesComeTogetherInSendOrder) {
    nxtest::VbusHub hub({"--gather", "2000000"});
    ASSERT_TRUE(hub.ok()) << hub.error();
    Member a(hub.socket()), b(hub.socket()), rx(hub.socket());
    ASSERT_TRUE(a.send(1, {}));
    EXPECT_FALSE(rx.readable(100)) << "the first frame waits for those that follow";
    for (uint32_t id : {2u, 3u})
        ASSERT_TRUE(a.send(id, {}));
    ASSERT_TRUE(b.send(4, {}));
    ASSERT_TRUE(a.send(5, {}));
    ASSERT_TRUE(rx.readable(5000));
    EXPECT_EQ(rx.waiting(), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(b.ids(4), (std::vector<uint32_t>{1, 2, 3, 5}));
    EXPECT_EQ(a.ids(1), (std::vector<uint32_t>{4}));
}

TEST(VbusHub, NoHub) {
    nxtest::VbusHub none({}, false);
    std::string error;
    EXPECT_FALSE(vbus::connectHub(none.socket(), 0, 500, &error).valid());
    EXPECT_NE(error.find("no hub at " + none.socket()), std::string::npos) << error;
    nxtest::ProcessOptions o;
    o.env = none.env();
    Process p(nxtest::binPath("nxcan"), {"send", "1#"}, o);
    EXPECT_EQ(p.exitCode(kWait), 1);
    EXPECT_NE(p.err().find("no hub at"), std::string::npos) << p.err();
}

nxtest::ProcessOptions progEnv(const nxtest::VbusHub& hub, std::map<std::string, std::string> env) {
    nxtest::ProcessOptions o;
    o.env = hub.env();
    for (auto& [k, v] : env)
        o.env[k] = v;
    o.unsetEnv = {"NX_VBUS_CHANNELS", "NX_VBUS_PHYSICAL"};
    return o;
}

// Two CAN programs on the plug-in, one in each receive mode; the sender's first frame is refused
// by the plug-in, as a full transmit queue would.
TEST(VbusHub, CanProgramsTalkOverThePlugIn) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    Member watch(hub.socket());
    Process rx(nxtest::binPath("plt_can_prog"), {"-c", "vbus:0", "-vv"},
               progEnv(hub, {{"NX_VBUS_RXMODE", "fd"}, {"NX_CANPROG_FRAMES", "2"}}));
    ASSERT_TRUE(rx.waitFor("INF.prog: init vbus0 mode fd", kWait)) << rx.out();
    Process tx(nxtest::binPath("plt_can_prog"), {"-c", "vbus:0", "-vv"},
               progEnv(hub, {{"NX_VBUS_RXMODE", "callback"},
                             {"NX_VBUS_FAULT", "send=1"},
                             {"NX_CANPROG_SEND", "18EEFF00#01,18EEFF00#02,0CF00400#03"},
                             {"NX_CANPROG_FRAMES", "1"}}));
    EXPECT_EQ(rx.exitCode(kWait), 0) << rx.out();
    EXPECT_NE(tx.out().find("INF.prog: send 18EEFF00 refused"), std::string::npos) << tx.out();
    const std::string got = rx.out();
    EXPECT_EQ(got.find("rx 18EEFF00#01"), std::string::npos) << got;
    EXPECT_NE(got.find("INF.prog: rx 18EEFF00#02\n"), std::string::npos) << got;
    EXPECT_NE(got.find("INF.prog: rx 0CF00400#03\n"), std::string::npos) << got;
    EXPECT_EQ(watch.ids(2), (std::vector<uint32_t>{0x18EEFF00, 0x0CF00400}));

    // The sender in callback mode reads what the bus sends it.
    watch.send(0x18EEFF55, {7});
    EXPECT_EQ(tx.exitCode(kWait), 0) << tx.out();
    EXPECT_NE(tx.out().find("INF.prog: rx 18EEFF55#07\n"), std::string::npos) << tx.out();
}

// The hub going away leaves the program running without a bus (and without a descriptor that
// stays readable for ever).
TEST(VbusHub, HubLostWhileRunning) {
    auto hub = std::make_unique<nxtest::VbusHub>();
    ASSERT_TRUE(hub->ok()) << hub->error();
    Process prog(nxtest::binPath("plt_can_prog"), {"-c", "vbus:0", "-vv"},
                 progEnv(*hub, {{"NX_CANPROG_TICKS", "20"}}));
    ASSERT_TRUE(prog.waitFor("INF.prog: init vbus0 mode fd", kWait)) << prog.out();
    ASSERT_TRUE(hub->process()->signal(SIGTERM));
    ASSERT_TRUE(hub->process()->waitExit(kWait).has_value());
    EXPECT_EQ(prog.exitCode(kWait), 0) << prog.out();
    const std::string out = prog.out();
    EXPECT_NE(out.find("ERR.vbus: vbus:0: hub connection lost"), std::string::npos) << out;
    size_t count = 0;
    for (size_t at = out.find("hub connection lost"); at != std::string::npos;
         at = out.find("hub connection lost", at + 1))
        ++count;
    EXPECT_EQ(count, 1u);
}

} // namespace
