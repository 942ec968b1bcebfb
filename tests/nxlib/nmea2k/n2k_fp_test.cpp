/*
 * Tests how fast packets are split into CAN frames and put together again, on a simulated bus.
 * Outgoing packets are filled by hand or through the output stream, then sent directly with
 * n2kFpSend or queued until cankit::update runs; the frames are collected with takeSent. Incoming
 * frames either go straight into n2kFpData through feed, which shows the state after each frame,
 * or are injected into the kit and show up in kit.received after an update. The fixture claims
 * address 0x80 first, since no transmit packet can be had without a claim.
 */
#include "tests/nxlib/J1939/can_kit.hpp"

#include "nmea2k/n2k_fp.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace {

using cankit::kit;
using Bytes = std::vector<uint8_t>;

// Consecutive values make a lost, repeated or shifted byte visible in a comparison. They wrap from
// 255 to 0 in longer runs.
Bytes iota(size_t n, uint8_t first = 0x10) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), first);
    return b;
}

class N2kFastPacket : public ::testing::Test {
  protected:
    void SetUp() override {
        cankit::setUp();
        // A fatal failure here keeps the test body from running, so the tests can rely on source
        // address 0x80.
        ASSERT_TRUE(cankit::claimAt(0x80));
    }
    void TearDown() override { cankit::tearDown(); }

    // A transmit fast packet with the given data, its sequence from the counter.
    N2kFp* txPacket(uint32_t id, const Bytes& data, uint8_t* counter) {
        N2kFp* fp = n2kFpTxAlloc();
        EXPECT_NE(fp, nullptr);
        fp->msg.msgId = id;
        fp->msg.length = static_cast<uint16_t>(data.size());
        std::copy(data.begin(), data.end(), fp->data);
        // The packet gets the counter's present value and the counter then steps modulo 8: a
        // counter of 2 gives a first byte of 0x40 and becomes 3.
        n2kFpSequence(fp, counter);
        return fp;
    }
    // Frames of one fast packet as another node would send them, written out by hand.
    static std::vector<Bytes> frames(uint8_t seq, const Bytes& data) {
        std::vector<Bytes> out;
        // The first byte holds the sequence in its top three bits and the frame index in the low
        // five. Frame 0 also carries the total length, which leaves room for six data bytes.
        Bytes f0 = {static_cast<uint8_t>(seq << 5), static_cast<uint8_t>(data.size())};
        size_t pos = 0;
        for (; pos < 6; ++pos) {
            f0.push_back(pos < data.size() ? data[pos] : 0xFF);
        }
        out.push_back(f0);
        // Later frames carry seven bytes each, padded with 0xFF. For 17 bytes, pos goes 6, 13, 20,
        // which gives three frames; data of six bytes or less never enters this loop.
        for (uint8_t k = 1; pos < data.size(); ++k) {
            Bytes f = {static_cast<uint8_t>(seq << 5 | k)};
            for (int i = 0; i < 7; ++i, ++pos) {
                f.push_back(pos < data.size() ? data[pos] : 0xFF);
            }
            out.push_back(f);
        }
        return out;
    }
    // Hands one frame to the reassembler without the kit's receive path. The result is non-null
    // when this frame completes a message, and the caller then has to release it with n2kFpRxFree.
    N2kFp* feed(uint32_t id, const Bytes& frame) {
        J1939Sf sf{};
        sf.msg.msgId = id;
        sf.msg.length = static_cast<uint16_t>(frame.size());
        sf.msg.type.w = J1939_MSG_SF;
        std::copy(frame.begin(), frame.end(), sf.data);
        return n2kFpData(&sf);
    }
};

// Nine bytes are six in frame 0 and three in frame 1, whose last four places are filled with 0xFF.
// Sequence 2 gives the first bytes 0x40 and 0x41.
TEST_F(N2kFastPacket, NineBytesGoOutInTwoFrames) {
    uint8_t counter = 2;
    N2kFp* fp = txPacket(0x19F01480, iota(9), &counter);
    EXPECT_EQ(n2kFpSend(fp), 1);
    n2kFpTxFree(fp);
    auto sent = cankit::takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 0x19F01480u);
    EXPECT_EQ(sent[0].data, (Bytes{0x40, 0x09, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    EXPECT_EQ(sent[1].data, (Bytes{0x41, 0x16, 0x17, 0x18, 0xFF, 0xFF, 0xFF, 0xFF}));
}

// The five-bit index ends at 31, so the limit is 6 + 31 * 7 = 223 bytes. The last frame starts at
// offset 6 + 30 * 7 = 216, and sequence 7 with index 31 makes its first byte 0xFF.
TEST_F(N2kFastPacket, LongestMessageUsesAllFrameCounters) {
    uint8_t counter = 7;
    N2kFp* fp = txPacket(0x19F01480, iota(223, 0), &counter);
    EXPECT_EQ(counter, 0); // the 3-bit sequence wraps
    EXPECT_EQ(n2kFpSend(fp), 1);
    n2kFpTxFree(fp);
    auto sent = cankit::takeSent();
    ASSERT_EQ(sent.size(), 32u);
    EXPECT_EQ(sent[0].data[0], 0xE0);
    EXPECT_EQ(sent[0].data[1], 223);
    EXPECT_EQ(sent[31].data, (Bytes{0xFF, 216, 217, 218, 219, 220, 221, 222}));
}

TEST_F(N2kFastPacket, RefusedFrameIsResentByTheNextCall) {
    uint8_t counter = 0;
    N2kFp* fp = txPacket(0x19F01480, iota(20), &counter);
    kit.refuseAfter = 1; // frame 0 goes out, frame 1 is refused
    kit.refuseSends = 1;
    EXPECT_EQ(n2kFpSend(fp), 0);
    // Only the six bytes of frame 0 count as sent. The position must not move past a refused
    // frame, because the next call resumes there with data[6], which is 0x16.
    EXPECT_EQ(fp->sendPos, 6);
    EXPECT_EQ(n2kFpSend(fp), 1);
    n2kFpTxFree(fp);
    auto sent = cankit::takeSent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].data[0], 0x00);
    EXPECT_EQ(sent[1].data, (Bytes{0x01, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B, 0x1C}));
    EXPECT_EQ(sent[2].data, (Bytes{0x02, 0x1D, 0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23}));
}

TEST_F(N2kFastPacket, OwnPacketLoopedBackIsReassembled) {
    uint8_t counter = 3;
    N2kFp* fp = txPacket(0x19F01400, iota(40), &counter);
    fp->msg.flags |= J1939_MSG_F_LOOPBACK;
    // The packet is handed over to the transmit queue, so unlike after n2kFpSend the test doesn't
    // free it.
    j1939TxPush(&fp->msg);
    cankit::update();
    ASSERT_EQ(kit.received.size(), 1u);
    const auto& r = kit.received[0];
    EXPECT_EQ(r.kind, J1939_MSG_FP);
    // The id was queued with source 00 and comes back with the claimed address 0x80 filled in.
    EXPECT_EQ(r.id, 0x19F01480u);
    EXPECT_EQ(r.data, iota(40));
    EXPECT_EQ(r.flags & (J1939_MSG_F_OWN | J1939_MSG_F_LOOPED),
              J1939_MSG_F_OWN | J1939_MSG_F_LOOPED);
}

TEST_F(N2kFastPacket, InterleavedSendersAreReassembledApart) {
    // 30 bytes take five frames and 17 take three, so b is complete while a still waits for two
    // frames. The differing sequence numbers and sources must keep the two apart.
    const Bytes a = iota(30, 0x00), b = iota(17, 0x80);
    auto fa = frames(1, a), fb = frames(5, b);
    // Frames of two senders of the same PGN alternate on the bus; the priority may differ.
    for (size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
        if (i < fa.size()) {
            cankit::inject(0x19F01421, fa[i]);
        }
        if (i < fb.size()) {
            cankit::inject(0x1DF01422, fb[i]);
        }
    }
    cankit::update();
    ASSERT_EQ(kit.received.size(), 2u);
    EXPECT_EQ(kit.received[0].id, 0x1DF01422u); // the shorter one completes first
    EXPECT_EQ(kit.received[0].data, b);
    EXPECT_EQ(kit.received[0].flags & J1939_MSG_F_OWN, 0); // from the bus, not ours
    EXPECT_EQ(kit.received[1].id, 0x19F01421u);
    EXPECT_EQ(kit.received[1].data, a);
    EXPECT_EQ(n2kFpPartialCount(), 0u);
}

TEST_F(N2kFastPacket, BrokenSequencesAndBadStarts) {
    const Bytes data = iota(20);
    // Twenty bytes fill exactly three frames, 6 + 7 + 7, with first bytes 0x40, 0x41 and 0x42. The
    // hand-written 0x61 below is index 1 of sequence 3, which doesn't belong to them.
    auto f = frames(2, data);
    struct Step {
        Bytes frame;
        unsigned partials; // after the frame
        bool completes;
    };
    // Each case feeds its frames from one source and id, and checks after every frame how many
    // messages are pending and whether one was completed.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"frame 2 after frame 0 drops the message", {{f[0], 1, false}, {f[2], 0, false}}},
        {"a frame without its start is ignored", {{f[1], 0, false}}},
        {"another sequence number drops it",
         {{f[0], 1, false}, {Bytes{0x61, 1, 2, 3, 4, 5, 6, 7}, 0, false}}},
        {"a new frame 0 restarts it",
         {{f[0], 1, false}, {f[1], 1, false}, {f[0], 1, false}, {f[1], 1, false}, {f[2], 0, true}}},
        {"224 bytes announced: ignored", {{Bytes{0x40, 224, 1, 2, 3, 4, 5, 6}, 0, false}}},
        {"224 bytes do not restart what is there",
         {{f[0], 1, false},
          {Bytes{0x40, 224, 1, 2, 3, 4, 5, 6}, 1, false},
          {f[1], 1, false},
          {f[2], 0, true}}},
        {"empty frame", {{Bytes{}, 0, false}}},
        {"frame 0 without its length", {{Bytes{0x40}, 0, false}}},
        {"short last frame completes what it holds",
         {{Bytes{0x40, 8, 1, 2, 3, 4, 5, 6}, 1, false}, {Bytes{0x41, 7, 8}, 0, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected partial counts are absolute, so a case has to start with nothing pending,
        // even if the one before it failed half way.
        n2kFpInit();
        for (const Step& s : c.steps) {
            N2kFp* done = feed(0x19F01421, s.frame);
            EXPECT_EQ(done != nullptr, s.completes);
            EXPECT_EQ(n2kFpPartialCount(), s.partials);
            if (done != nullptr) {
                n2kFpRxFree(done);
            }
        }
    }
}

TEST_F(N2kFastPacket, PartialMessagesExpireAfterTheirLifetime) {
    auto f = frames(0, iota(20));
    ASSERT_EQ(feed(0x19F01421, f[0]), nullptr);
    // One tick short of the lifetime the message must still be there. If frame 1 didn't renew it,
    // the first tick of the next loop would already drop it.
    for (uint16_t i = 0; i < N2K_FP_LIFETIME - 1; ++i) {
        n2kFpTick();
    }
    ASSERT_EQ(feed(0x19F01421, f[1]), nullptr); // a frame renews the lifetime
    for (uint16_t i = 0; i < N2K_FP_LIFETIME - 1; ++i) {
        n2kFpTick();
    }
    EXPECT_EQ(n2kFpPartialCount(), 1u);
    n2kFpTick();
    EXPECT_EQ(n2kFpPartialCount(), 0u);
    EXPECT_EQ(feed(0x19F01421, f[2]), nullptr); // too late
}

TEST_F(N2kFastPacket, TooManyPartialMessagesEvictTheOldest) {
    // The bound is inclusive, which makes one sender more than there is room for; the last frame 0
    // forces source 0 out.
    for (unsigned sa = 0; sa <= N2K_FP_MAX_PARTIAL; ++sa) {
        // 126996 from one source per message, each cut short after frame 0.
        feed(0x19F01400 | sa, {0x00, 20, 1, 2, 3, 4, 5, 6});
    }
    EXPECT_EQ(n2kFpPartialCount(), N2K_FP_MAX_PARTIAL);
    // The oldest (source 0) gave way; the newest can still complete.
    EXPECT_EQ(feed(0x19F01400, {0x01, 7, 8, 9, 10, 11, 12, 13}), nullptr);
    // These frames continue the sequence 0 and length 20 announced above. The data then mixes two
    // patterns, so completion is checked but not the content.
    auto f = frames(0, iota(20));
    const uint32_t newest = 0x19F01400 | N2K_FP_MAX_PARTIAL;
    ASSERT_EQ(feed(newest, f[1]), nullptr);
    N2kFp* done = feed(newest, f[2]);
    ASSERT_NE(done, nullptr);
    n2kFpRxFree(done);
    // This matches the wording of the log message, so changing that text breaks the test.
    EXPECT_NE(kit.log.find("dropping the oldest"), std::string::npos);
}

TEST_F(N2kFastPacket, FastPacketPgns) {
    struct Row {
        // The PGN sits above the source byte: 0x19F01480 holds 0x1F014, which is 126996. When the
        // PDU format is below 0xF0, the next byte is a destination and not part of the PGN, as
        // with 0x23 in 0x0DED2380.
        uint32_t id;
        int expect;
    } rows[] = {
        {0x0DED2380, 1}, // 126208 group function, to 0x23
        {0x19EE0080, 1}, // 126464
        {0x1DEF2380, 1}, // 126720 proprietary, addressed
        {0x19F01480, 1}, // 126996
        {0x19F01680, 1}, // 126998
        {0x19F20F80, 1}, // 127503
        {0x19F21280, 1}, {0x19F21380, 1}, {0x19F21580, 1},
        {0x19F21680, 1}, {0x19FF0080, 1}, // 130816: proprietary PDU format 0xFF
        {0x19FFFF80, 1},                  // 131071
        {0x19F21480, 0},                  // 127508 is a single frame
        {0x18F01480, 0},                  // data page 0
        {0x1BF01480, 0},                  // extended data page set
        {0x18EEFF80, 0},                  // address claim
    };
    for (const Row& r : rows) {
        J1939Sf sf{};
        sf.msg.msgId = r.id;
        EXPECT_EQ(n2kIsFastPacket(&sf.msg), r.expect) << std::hex << r.id;
    }
}

TEST_F(N2kFastPacket, StartAndEndQueueWithTheNextSequence) {
    uint8_t counter = 6;
    // After a successful start, plain nxOut calls write into the packet's data and j1939TxMsg
    // gives its header. n2kFpTxEnd takes the length from what was written, here 10, and queues the
    // packet; the frames appear after the update.
    ASSERT_EQ(n2kFpTxStart(), 1);
    j1939TxMsg()->msgId = 0x19F21200;
    for (uint8_t b : iota(10)) {
        nxOutU8(b);
    }
    n2kFpTxEnd(&counter);
    EXPECT_EQ(counter, 7);
    cankit::update();
    auto sent = cankit::takeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].id, 0x19F21280u);
    EXPECT_EQ(sent[0].data, (Bytes{0xC0, 10, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    EXPECT_EQ(sent[1].data, (Bytes{0xC1, 0x16, 0x17, 0x18, 0x19, 0xFF, 0xFF, 0xFF}));

    // Not claimed: no fast packet to write into.
    j1939Device->flags = 0;
    EXPECT_EQ(n2kFpTxStart(), 0);
    EXPECT_EQ(n2kFpTxAlloc(), nullptr);
}

} // namespace
