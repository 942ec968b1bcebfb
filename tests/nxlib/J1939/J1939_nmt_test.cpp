#include "tests/nxlib/J1939/can_kit.hpp"

#include <gtest/gtest.h>

namespace {

using cankit::kit;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kHigh = 0xC0F08200;
constexpr uint32_t kLow = 0x00200001;
// A bus device: industry group 4, device class 35, function 153, instance 0.
constexpr uint32_t kDevHigh = 0xC0469900;
constexpr uint32_t kDevLow = 0x00400007;

class J1939Nmt : public ::testing::Test {
  protected:
    void SetUp() override {
        cankit::setUp(kHigh, kLow);
        ASSERT_TRUE(cankit::claimAt(0x80));
    }
    void TearDown() override { cankit::tearDown(); }

    NxCanDevice* deviceAt(uint8_t sa, uint32_t high = kDevHigh, uint32_t low = kDevLow) {
        cankit::injectClaim(sa, high, low);
        cankit::advance(1);
        return j1939NmtFindByAddress(sa);
    }
    std::vector<cankit::Frame> requestsSent() {
        return cankit::sentWithPgn(cankit::takeSent(), J1939_PGN_REQUEST);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            cankit::tick();
            cankit::update();
        }
    }
};

TEST_F(J1939Nmt, ClaimsFillTheTable) {
    NxCanDevice* dev = deviceAt(0x23);
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(kit.added.size(), 1u);
    EXPECT_EQ(kit.added[0], dev);
    EXPECT_EQ(dev->name.high.w, kDevHigh);
    EXPECT_EQ(dev->name.low.w, kDevLow);
    EXPECT_EQ(dev->timeout, J1939_NMT_TIMEOUT);
    // Ready once it has settled for 7 ticks.
    EXPECT_FALSE(j1939NmtDevReady(dev));
    ticks(6);
    EXPECT_FALSE(j1939NmtDevReady(dev));
    ticks(1);
    EXPECT_TRUE(j1939NmtDevReady(dev));

    // The same NAME claims again: nothing new.
    deviceAt(0x23);
    EXPECT_EQ(kit.added.size(), 1u);
    EXPECT_EQ(j1939NmtFindByName(&dev->name), dev);

    // A new instance byte: the same device, flagged for the application.
    deviceAt(0x23, kDevHigh | 0x09, kDevLow);
    EXPECT_EQ(kit.added.size(), 1u);
    EXPECT_EQ(dev->name.high.w, kDevHigh | 0x09);
    EXPECT_TRUE(dev->flags & J1939_NMT_F_INSTANCE);

    // The application may refuse a NAME: the table does not keep it.
    kit.allocRefuse = true;
    EXPECT_EQ(deviceAt(0x24, kDevHigh, kDevLow + 1), nullptr);
}

TEST_F(J1939Nmt, ClaimFromANewAddressMovesTheEntry) {
    NxCanDevice* dev = deviceAt(0x23);
    ticks(7);
    ASSERT_TRUE(j1939NmtDevReady(dev));
    EXPECT_EQ(deviceAt(0x30), dev);
    EXPECT_EQ(dev->nad, 0x30);
    EXPECT_EQ(dev->settle, J1939_NMT_SETTLE);
    EXPECT_EQ(j1939NmtFindByAddress(0x23), nullptr);
    EXPECT_EQ(kit.added.size(), 1u);
}

TEST_F(J1939Nmt, ContestForAnAddressInTheTable) {
    NxCanDevice* holder = deviceAt(0x23);
    // A higher NAME claims the address: ignored, the holder keeps it.
    EXPECT_EQ(deviceAt(0x23, kDevHigh, kDevLow + 5), holder);
    EXPECT_EQ(kit.added.size(), 1u);
    // A lower NAME takes it: the holder has no address until it claims again (252, never a
    // real node's address), the claimant gets an entry of its own.
    NxCanDevice* winner = deviceAt(0x23, kDevHigh, kDevLow - 1);
    ASSERT_NE(winner, nullptr);
    EXPECT_NE(winner, holder);
    EXPECT_EQ(holder->nad, J1939_ADDR_NONE);
    EXPECT_TRUE(holder->flags & J1939_NMT_F_VERIFY);
    EXPECT_FALSE(j1939NmtDevReady(holder));
    EXPECT_EQ(j1939NmtFindByAddress(0), nullptr);
    // The loser claims the next address: found again by its NAME.
    EXPECT_EQ(deviceAt(0x24), holder);
    EXPECT_EQ(kit.added.size(), 2u);
}

TEST_F(J1939Nmt, SilentDeviceIsAskedThreeTimesThenLost) {
    NxCanDevice* dev = deviceAt(0x23);
    requestsSent();
    ticks(J1939_NMT_TIMEOUT - 1);
    EXPECT_TRUE(requestsSent().empty());
    std::vector<int> at;
    for (int t = 0; t < 100 && !(dev->flags & J1939_NMT_F_LOST); ++t) {
        ticks(1);
        for (const auto& f : requestsSent()) {
            EXPECT_EQ(f.id, 0x18EA2380u);
            EXPECT_EQ(f.data, (Bytes{0x00, 0xEE, 0x00}));
            at.push_back(t);
        }
    }
    // 10 s of silence, then 1 s apart, lost 1 s after the third: 13 s after its last message.
    EXPECT_EQ(at, (std::vector<int>{0, 20, 40}));
    EXPECT_TRUE(dev->flags & J1939_NMT_F_LOST);
    EXPECT_FALSE(j1939NmtDevReady(dev));
    ticks(100);
    EXPECT_TRUE(requestsSent().empty()); // a lost device is not asked again

    // Any message from it makes it one being verified; its claim makes it present again.
    cankit::inject(0x18FF0023, {1, 2, 3, 4, 5, 6, 7, 8});
    cankit::advance(1);
    EXPECT_EQ(dev->flags & (J1939_NMT_F_LOST | J1939_NMT_F_VERIFY), J1939_NMT_F_VERIFY);
    deviceAt(0x23);
    ticks(7);
    EXPECT_TRUE(j1939NmtDevReady(dev));
}

TEST_F(J1939Nmt, DeviceAnsweringTheSecondRequestStaysKnown) {
    NxCanDevice* dev = deviceAt(0x23);
    ticks(J1939_NMT_TIMEOUT + J1939_NMT_REQ_TIMEOUT);
    EXPECT_EQ(requestsSent().size(), 2u);
    deviceAt(0x23);
    EXPECT_EQ(dev->flags & 0x0F, 0);
    ticks(7);
    EXPECT_TRUE(j1939NmtDevReady(dev));
    ticks(60);
    EXPECT_FALSE(dev->flags & J1939_NMT_F_LOST);
}

TEST_F(J1939Nmt, RequestThatCannotBeQueuedIsRetriedNextTick) {
    NxCanDevice* dev = deviceAt(0x23);
    ticks(J1939_NMT_TIMEOUT - 1);
    requestsSent();
    // Not claimed any more: nothing can be sent, the entry remembers to retry.
    j1939Device->flags &= static_cast<uint8_t>(~J1939_ACL_F_CLAIMED);
    ticks(1);
    EXPECT_TRUE(dev->flags & J1939_NMT_F_RETRY);
    EXPECT_TRUE(requestsSent().empty());
    j1939Device->flags |= J1939_ACL_F_CLAIMED;
    ticks(1);
    EXPECT_FALSE(dev->flags & J1939_NMT_F_RETRY);
    EXPECT_EQ(requestsSent().size(), 1u);
}

TEST_F(J1939Nmt, MarkSeenKeepsADeviceAlive) {
    NxCanDevice* dev = deviceAt(0x23);
    for (int i = 0; i < 3 * J1939_NMT_TIMEOUT; ++i) {
        j1939NmtMarkSeen(0x23);
        cankit::tick();
    }
    cankit::update();
    EXPECT_TRUE(requestsSent().empty());
    EXPECT_TRUE(j1939NmtDevReady(dev));
}

TEST_F(J1939Nmt, ShortClaimIsIgnored) {
    cankit::inject(0x18EEFF23, {1, 2, 3, 4, 5, 6, 7});
    cankit::advance(1);
    EXPECT_EQ(j1939NmtFindByAddress(0x23), nullptr);
    EXPECT_TRUE(kit.added.empty());
}

TEST_F(J1939Nmt, TableIsBoundedAndSaysSoOnce) {
    for (unsigned i = 0; i < J1939_NMT_MAX_DEVICES + 5; ++i) {
        // Falling NAMEs: each claim wins its address and displaces the entry holding it.
        cankit::injectClaim(static_cast<uint8_t>(i % 200), kDevHigh, kDevLow + 1000 - i);
        cankit::advance(1);
    }
    EXPECT_EQ(kit.added.size(), J1939_NMT_MAX_DEVICES);
    size_t lines = 0;
    for (size_t p = kit.log.find("device table full"); p != std::string::npos;
         p = kit.log.find("device table full", p + 1)) {
        lines++;
    }
    EXPECT_EQ(lines, 1u) << kit.log;
}

TEST_F(J1939Nmt, RequestClaimsOncePerRun) {
    j1939NmtRequestClaims();
    j1939NmtRequestClaims();
    cankit::update();
    auto sent = requestsSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x18EAFF80u);
    EXPECT_TRUE(sent[0].flags & J1939_MSG_F_LOOPBACK);
}

class J1939Requests : public J1939Nmt {};

TEST_F(J1939Requests, RequestsAndNacksOnTheWire) {
    EXPECT_EQ(j1939SendRequest(0x23, 1, 0xF014), 1);
    EXPECT_EQ(j1939SendNack(0x23, 1, 0xF014), 1);
    EXPECT_EQ(j1939SendRequest(0x80, 0, 0xEE00), 1); // to itself: looped back
    cankit::update();
    auto sent = cankit::takeSent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].id, 0x18EA2380u);
    EXPECT_EQ(sent[0].data, (Bytes{0x14, 0xF0, 0x01}));
    EXPECT_FALSE(sent[0].flags & J1939_MSG_F_LOOPBACK);
    EXPECT_EQ(sent[1].id, 0x18E82380u);
    EXPECT_EQ(sent[1].data, (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x14, 0xF0, 0x01}));
    EXPECT_EQ(sent[2].id, 0x18EA8080u);
    EXPECT_TRUE(sent[2].flags & J1939_MSG_F_LOOPBACK);

    // A request built but not queued carries no source address until it is pushed.
    J1939Sf* sf = j1939RequestMsg(0x10, 0, 0xEE00);
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->msg.msgId, 0x18EA1000u);
    EXPECT_EQ(sf->msg.length, 3);
    j1939SfTxFree(sf);
}

TEST_F(J1939Requests, WhatConcernsTheNode) {
    struct Row {
        uint32_t id;
        bool claimed;
        uint8_t nad;
        int expect;
    } rows[] = {
        {0x18FF0023, false, 0x80, 1}, // broadcast PDU format
        {0x18EAFF23, false, 0x80, 1}, // to everyone
        {0x18EA8023, true, 0x80, 1},  // to the node, claimed
        {0x18EA8023, false, 0x80, 0}, // to the node's address before it holds it
        {0x18EAFE23, false, 254, 1},  // to 254 while at 254
        {0x18EA8123, true, 0x80, 0},  // to another node
    };
    for (const Row& r : rows) {
        j1939Device->nad = r.nad;
        j1939Device->flags = r.claimed ? J1939_ACL_F_CLAIMED : 0;
        J1939Sf sf{};
        sf.msg.msgId = r.id;
        EXPECT_EQ(j1939RxIsForDevice(&sf.msg), r.expect) << std::hex << r.id;
    }
}

TEST_F(J1939Requests, SingleFrameOutputIsPaddedAndOverflowFreesIt) {
    ASSERT_EQ(j1939SfTxStart(), 1);
    J1939Msg* msg = j1939TxMsg();
    msg->msgId = 0x18FF0000;
    nxOutU16Le(0x1234);
    nxOutBits8(0x5, 3);
    j1939SfTxEnd();
    cankit::update();
    auto sent = cankit::takeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x18FF0080u);
    // The partial byte is completed with 1-bits, the rest of the frame is 0xFF.
    EXPECT_EQ(sent[0].data, (Bytes{0x34, 0x12, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    ASSERT_EQ(j1939SfTxStart(), 1);
    for (int i = 0; i < 9; ++i) {
        nxOutU8(static_cast<uint8_t>(i));
    }
    j1939SfTxEnd(); // nine bytes do not fit: nothing is queued
    EXPECT_TRUE(j1939TxEmpty());
}

} // namespace

namespace {

// Programming errors end the process with the condition's text.
TEST(J1939DeathTest, MisusedMessages) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            J1939Sf* sf = j1939SfTxAlloc();
            j1939SfRxFree(sf);
        },
        "sf->type.w == 0x01");
    EXPECT_DEATH(
        {
            J1939Sf* sf = j1939SfAlloc();
            sf->msg.length = 9;
            j1939SfSend(sf);
        },
        "sf->length <= 8");
    EXPECT_DEATH(
        {
            cankit::setUp();
            J1939Sf* sf = j1939SfTxAlloc();
            j1939TxPush(&sf->msg);
            j1939TxPush(&sf->msg); // queued twice: it is the tail, its next is still NULL
        },
        "msg->next == \\(\\(void \\*\\)0\\)");
}

} // namespace
