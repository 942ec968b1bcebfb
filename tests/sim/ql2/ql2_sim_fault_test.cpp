// Faults as they appear on the wire, and the record of received frames.
#include "sim/ql2/ql2_sim.hpp"
#include "test_port.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

using namespace ql2sim;
using namespace ql2simtest;

namespace {

// Checks how the simulated box spoils, delays or withholds answers and what its record says about
// each frame. The fixture starts a Sim and opens its slave pty with a TestPort; tests set faults
// or system settings on the Sim, send requests through the port, and compare the bytes that come
// back. They then look at received() and sent() for the decoded form, baud rate, sequence number
// and faults. Where a frame gets no answer to wait for, waitFor() on the record tells the test
// that the simulator has dealt with it.
const Bytes kVersionRequest = hex("02 FF 56 A9");
// The first byte counts the payload, here 7 bytes from FF on, and the last makes the whole frame
// add up to 0 modulo 256.
const Bytes kVersionAnswer = hex("07 FF 56 80 42 11 00 00 D1");

class SimFaults : public ::testing::Test {
  protected:
    void SetUp() override { boot(defaultSystem(BoxType::Ql2, 1)); }

    // Tests call this again to replace the simulator from SetUp with one that has other settings.
    // The old port is closed first, before the simulator behind it goes away.
    void boot(System system) {
        port.reset();
        sim = std::make_unique<Sim>(std::move(system));
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        port = std::make_unique<TestPort>(sim->slavePath());
        ASSERT_TRUE(port->ok());
    }

    std::unique_ptr<Sim> sim;
    // Declared after sim and so destroyed before it, which closes the port while the simulator
    // still exists.
    std::unique_ptr<TestPort> port;
};

TEST_F(SimFaults, EachFaultSpoilsOneVersionAnswerAsDescribed) {
    const Bytes burstFrame = encodeStatusFrame({0x20, 0x55}, {0, 0}); // 84 20 55 00 00 07
    struct Row {
        const char* what;
        Fault fault;
        const char* wire; // what arrives for the spoilt answer and the clean one behind it
    };
    // A short answer differs from a truncated one: its count drops from 07 to 06 and its checksum
    // rises from D1 to D2, so the frame is valid but lacks a byte. A truncated answer keeps the
    // count 07 and simply stops.
    const Row rows[] = {
        {"silence", {.kind = FaultKind::Silence, .count = 1}, "07 FF 56 80 42 11 00 00 D1"},
        {"bad checksum",
         {.kind = FaultKind::BadChecksum, .count = 1},
         "07 FF 56 80 42 11 00 00 8B 07 FF 56 80 42 11 00 00 D1"},
        {"truncated to 4 bytes",
         {.kind = FaultKind::Truncate, .count = 1, .param = 4},
         "07 FF 56 80 07 FF 56 80 42 11 00 00 D1"},
        {"truncated by default by the last byte",
         {.kind = FaultKind::Truncate, .count = 1},
         "07 FF 56 80 42 11 00 00 07 FF 56 80 42 11 00 00 D1"},
        {"short by one payload byte, framed right",
         {.kind = FaultKind::Short, .count = 1},
         "06 FF 56 80 42 11 00 D2 07 FF 56 80 42 11 00 00 D1"},
        {"burst of two frames before the answer",
         {.kind = FaultKind::Burst, .count = 1, .param = 2, .payload = {0x20, 0x55}},
         "84 20 55 00 00 07 84 20 55 00 00 07 07 FF 56 80 42 11 00 00 D1 07 FF 56 80 42 11 00 00 "
         "D1"},
    };
    EXPECT_EQ(hex(burstFrame), "84 20 55 00 00 07");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        sim->addFault(r.fault);
        const Bytes expected = hex(r.wire);
        // The count of 1 is used up by the first request, so the second gets a clean answer. For
        // silence only that second answer arrives, and for the other rows it follows the spoilt
        // bytes.
        port->write(kVersionRequest);
        port->write(kVersionRequest);
        EXPECT_EQ(hex(port->read(expected.size())), hex(expected));
        // Nothing more follows: a third request gets exactly its own answer.
        EXPECT_EQ(hex(port->xfer(kVersionRequest)), hex(kVersionAnswer));
    }
    // Every spoilt answer is noted on the frame that asked for it.
    const auto rx = sim->received();
    // Each of the six rows sends three requests, 18 in all, so a row's spoilt request is at 0, 3,
    // 6 and so on.
    ASSERT_EQ(rx.size(), 3 * std::size(rows));
    EXPECT_EQ(rx[0].faults, std::vector<FaultKind>{FaultKind::Silence});
    EXPECT_TRUE(rx[1].faults.empty());
    EXPECT_EQ(rx[3].faults, std::vector<FaultKind>{FaultKind::BadChecksum});
}

TEST_F(SimFaults, LateAnswersComeAfterTheirDelayAndInOrder) {
    // For this fault, param is the delay in milliseconds.
    sim->addFault({.kind = FaultKind::Late, .count = 1, .param = 120});
    const auto t0 = std::chrono::steady_clock::now();
    port->write(kVersionRequest);
    port->write(hex("02 FF 4C B3")); // LEDs, not late, but queued behind the late answer
    EXPECT_EQ(hex(port->readFrame()), hex(kVersionAnswer));
    // Only the lower bound is checked, so a busy machine that adds delay does not fail the test.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(120));
    EXPECT_EQ(hex(port->readFrame()), "08 FF 4C 01 00 00 00 00 00 AC");
}

TEST_F(SimFaults, FaultsMatchTheirFramesCountDownAndCanBeRemoved) {
    const int id = sim->addFault({.kind = FaultKind::Silence, .match = match::box('L')});
    sim->addFault({.kind = FaultKind::Short, .match = match::monx('1', 2), .count = 2});
    // 'V' is not matched by either.
    EXPECT_EQ(hex(port->xfer(kVersionRequest)), hex(kVersionAnswer));
    // This request is only written, as no answer is due. The next exchange would read an LED
    // answer first if one had been sent.
    port->write(hex("02 FF 4C B3"));
    EXPECT_EQ(hex(port->xfer(kVersionRequest)), hex(kVersionAnswer));
    // Setting 2 comes short twice, then whole; setting 3 is not matched.
    const Bytes read2 = frame({0xFF, 'X', '1', 0x02, 0x00});
    EXPECT_EQ(hex(port->xfer(read2)), hex(frame({0xFF, 'X', 0x86, 0xA0})));
    // This request for setting 3 comes between the two short answers and must not use up the
    // count, which still has one left for the next read of setting 2.
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'Y', '1', 0x03, 0x00}))),
              hex(frame({0xFF, 'Y', 0x86, 0x64, 0x05})));
    EXPECT_EQ(hex(port->xfer(read2)), hex(frame({0xFF, 'X', 0x86, 0xA0})));
    EXPECT_EQ(hex(port->xfer(read2)), hex(frame({0xFF, 'X', 0x86, 0xA0, 0x05})));
    // The id from addFault picks out the silence fault, after which the LED request is answered
    // again.
    sim->removeFault(id);
    EXPECT_EQ(hex(port->xfer(hex("02 FF 4C B3"))), "08 FF 4C 01 00 00 00 00 00 AC");
}

TEST_F(SimFaults, SilentBoxAnswersNothingUntilToldToResume) {
    sim->setSilent(true);
    port->write(kVersionRequest);
    port->write(hex("02 FF 4C B3"));
    // Both requests are recorded and marked; nothing has come back.
    ASSERT_TRUE(sim->waitFor(match::box('L'), 2s));
    sim->setSilent(false);
    EXPECT_EQ(hex(port->xfer(kVersionRequest)), hex(kVersionAnswer));
    const auto rx = sim->received();
    ASSERT_EQ(rx.size(), 3u);
    // Silence set by setSilent is noted on the frames just as an added fault is.
    EXPECT_EQ(rx[0].faults, std::vector<FaultKind>{FaultKind::Silence});
    EXPECT_EQ(rx[1].faults, std::vector<FaultKind>{FaultKind::Silence});
    EXPECT_TRUE(rx[2].faults.empty());
}

TEST_F(SimFaults, RecordHoldsDecodedFramesWithTheBaudRateTheyArrivedAt) {
    port->xfer(kVersionRequest);
    // xfer has already waited for the previous answer, so the speed changes between frames and not
    // in the middle of one.
    port->setSpeed(B19200);
    port->xfer(frame({0xFF, 'Y', '0', 0x04, 0x00}));
    port->setSpeed(B115200);
    port->xfer(encodeRawFrame({0x21, 0, 0, 0, 0, 0}));
    const auto rx = sim->received();
    ASSERT_EQ(rx.size(), 3u);
    EXPECT_EQ(rx[0].kind, FrameKind::Box);
    EXPECT_EQ(rx[0].letter, 'V');
    EXPECT_EQ(rx[0].baud, 2400u);
    EXPECT_EQ(rx[1].kind, FrameKind::Monx);
    EXPECT_EQ(rx[1].letter, 'Y');
    EXPECT_EQ(rx[1].code, '0');
    EXPECT_EQ(rx[1].arg(), 4);
    EXPECT_EQ(rx[1].baud, 19200u);
    // The payload leaves out the count byte and the checksum; its last two bytes, 04 00, give the
    // argument 4 checked above.
    EXPECT_EQ(rx[1].payload(), (Bytes{0xFF, 'Y', '0', 0x04, 0x00}));
    EXPECT_EQ(rx[2].kind, FrameKind::Raw);
    EXPECT_EQ(rx[2].code, 0x00);
    EXPECT_EQ(rx[2].baud, 115200u);
    EXPECT_EQ(rx[2].text, "raw ident request 0x00000000");
    EXPECT_LT(rx[0].seq, rx[1].seq);
    // What went out is recorded too.
    const auto tx = sim->sent();
    ASSERT_EQ(tx.size(), 3u);
    EXPECT_EQ(tx[0].bytes, kVersionAnswer);
    EXPECT_FALSE(tx[0].unsolicited);
}

TEST_F(SimFaults, BadFramesAreRecordedAndNotAnswered) {
    System s = defaultSystem(BoxType::Ql2, 1);
    // A short quiet time lets the simulator give up on the unfinished frame soon.
    s.rxTimeoutMs = 30;
    boot(s);
    port->write(hex("02 FF 56 AA"));    // wrong checksum
    port->write(hex("00 80 7F"));       // no frame starts with these
    port->write(hex("05 FF 58 30 04")); // two bytes missing, then quiet
    // The next request has to wait for this, or its first bytes would be taken as the two that the
    // frame still lacks. A count of 05 promises 7 bytes in all, and 5 were sent.
    auto truncated = sim->waitFor([](const RxFrame& f) { return f.text == "truncated frame"; }, 2s);
    ASSERT_TRUE(truncated);
    EXPECT_EQ(hex(truncated->bytes), "05 FF 58 30 04");
    EXPECT_EQ(hex(port->xfer(kVersionRequest)), hex(kVersionAnswer));
    const auto rx = sim->received();
    ASSERT_EQ(rx.size(), 4u);
    EXPECT_EQ(rx[0].kind, FrameKind::Bad);
    EXPECT_EQ(rx[0].text, "invalid checksum");
    EXPECT_EQ(rx[1].text, "stray bytes");
    // The three stray bytes make one record entry, which is why there are three bad frames and one
    // good one.
    EXPECT_EQ(hex(rx[1].bytes), "00 80 7F");
    EXPECT_EQ(sim->count(match::bad()), 3u);
    EXPECT_EQ(sim->sent().size(), 1u);
}

TEST_F(SimFaults, WaitForReturnsTheFirstMatchAfterASequenceNumberOrNothingAtTheDeadline) {
    EXPECT_FALSE(sim->waitFor(match::any(), 30ms));
    port->xfer(kVersionRequest);
    // The version request before this has number 1. The search for 'V' after the mark must pass
    // over it and find the one the thread sends behind the LED request.
    const uint64_t mark = sim->lastSeq();
    std::thread writer([&] {
        port->write(hex("02 FF 4C B3"));
        port->write(kVersionRequest);
    });
    auto f = sim->waitFor(match::box('V'), 2s, mark);
    // Joined before the ASSERT, since returning from the test with a joinable thread would
    // terminate the process.
    writer.join();
    ASSERT_TRUE(f);
    EXPECT_GT(f->seq, mark);
    // Without a starting number the search covers the whole record and finds the oldest match.
    EXPECT_EQ(sim->waitFor(match::box('V'), 2s)->seq, 1u);
    EXPECT_FALSE(sim->waitFor(match::box('R'), 30ms));
    // The LED answer is 10 bytes long and a version answer 9, so the length alone picks it out.
    EXPECT_TRUE(sim->waitSent([](const TxFrame& t) { return t.bytes.size() == 10; }, 2s));
    sim->clearRecord();
    EXPECT_TRUE(sim->received().empty());
}

TEST_F(SimFaults, RecordKeepsOnlyTheNewestFramesWithinItsLimit) {
    sim->setRecordLimit(2);
    for (int i = 0; i < 4; ++i)
        port->xfer(kVersionRequest);
    const auto rx = sim->received();
    ASSERT_EQ(rx.size(), 2u);
    // Numbers are not reused when old frames drop out: of the four requests, 1 and 2 are gone and
    // 3 and 4 keep theirs.
    EXPECT_EQ(rx[0].seq, 3u);
    EXPECT_EQ(rx[1].seq, 4u);
}

TEST_F(SimFaults, WireTimingPacesTheLineAtThePortsBaudRate) {
    System s = defaultSystem(BoxType::Ql2, 1);
    s.wireTiming = true;
    boot(s);
    port->setSpeed(B1200);
    // 4 request bytes and 9 answer bytes take 13 × 10 / 1200 s, about 108 ms, on the wire.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(hex(port->xfer(kVersionRequest)), hex(kVersionAnswer));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(108));
}

} // namespace
