#include "tests/nxlib/J1939/can_kit.hpp"

#include <gtest/gtest.h>

namespace {

using cankit::kit;
using Bytes = std::vector<uint8_t>;

// The node's NAME: industry group 4, device class 120, function 130, manufacturer 1, identity 1.
constexpr uint32_t kHigh = 0xC0F08200;
constexpr uint32_t kLow = 0x00200001;

class J1939Acl : public ::testing::Test {
  protected:
    void SetUp() override { cankit::setUp(kHigh, kLow); }
    void TearDown() override { cankit::tearDown(); }

    // Claims sent since the last call, as (source address, NAME bytes).
    std::vector<cankit::Frame> claims() {
        return cankit::sentWithPgn(cankit::takeSent(), J1939_PGN_CLAIM);
    }
    void enableAt(uint8_t nad) {
        j1939Device->nad = nad;
        j1939AclEnable();
    }
};

TEST(J1939Name, WireBytesAndOrder) {
    J1939Name name{};
    name.high.fields.sca = 1;
    name.high.fields.industryGroup = 4;
    name.high.fields.vehicleSystem = 120;
    name.high.fields.function = 130;
    name.low.fields.manufacturer = 0x123;
    name.low.fields.identity = 0x12345;
    EXPECT_EQ(name.high.w, 0xC0F08200u);
    EXPECT_EQ(name.low.w, 0x24612345u);

    uint8_t buf[8] = {};
    NxOStream out;
    nxOutStreamInit(&out, buf, sizeof buf);
    j1939OutName(&name);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x45, 0x23, 0x61, 0x24, 0x00, 0x82, 0xF0, 0xC0}));
    NxIStream in;
    nxInStreamInit(&in, buf, sizeof buf);
    J1939Name back{};
    j1939InName(&back);
    EXPECT_EQ(j1939NameCompare(&back, &name), 0);

    struct Row {
        uint32_t aHigh, aLow, bHigh, bLow;
        int expect;
    } rows[] = {
        {0x10, 0xFFFFFFFF, 0x11, 0x0, 1},         // high words decide first
        {0x80000000, 0, 0x7FFFFFFF, 0, -1},       // unsigned: the top bit makes it higher
        {0x10, 0x80000001, 0x10, 0x00000002, -1}, // equal high words: low words, unsigned
        {0x10, 5, 0x10, 5, 0},
    };
    for (const Row& r : rows) {
        J1939Name a{}, b{};
        a.high.w = r.aHigh;
        a.low.w = r.aLow;
        b.high.w = r.bHigh;
        b.low.w = r.bLow;
        EXPECT_EQ(j1939NameCompare(&a, &b), r.expect) << std::hex << r.aHigh << " " << r.aLow;
        EXPECT_EQ(j1939NameCompare(&b, &a), -r.expect);
    }
}

TEST_F(J1939Acl, ClaimsAfterTheDelayAndHoldsItAfterTheWindow) {
    enableAt(0x80);
    EXPECT_EQ(j1939Device->state, J1939_ACL_DELAY);
    EXPECT_LE(j1939Device->timerMs, 152);
    EXPECT_EQ(j1939SfTxAllocClaimed(), nullptr); // nothing to send with before the claim
    EXPECT_EQ(j1939SendRequest(255, 0, 0xEE00), 0);

    cankit::advance(153);
    auto sent = claims();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x18EEFF80u);
    EXPECT_EQ(sent[0].data, cankit::nameBytes(kHigh, kLow));
    EXPECT_EQ(sent[0].flags & (J1939_MSG_F_LOOPBACK | J1939_MSG_F_CLAIM),
              J1939_MSG_F_LOOPBACK | J1939_MSG_F_CLAIM);
    // The own claim came back through the loopback: the contest window runs.
    EXPECT_EQ(j1939Device->state, J1939_ACL_CONTEST);
    EXPECT_FALSE(j1939Device->flags & J1939_ACL_F_CLAIMED);

    cankit::advance(252);
    EXPECT_EQ(j1939Device->state, J1939_ACL_CLAIMED);
    EXPECT_EQ(j1939Device->flags & (J1939_ACL_F_CLAIMED | J1939_ACL_F_CHANGED),
              J1939_ACL_F_CLAIMED);
    EXPECT_EQ(j1939Device->nad, 0x80);
    EXPECT_TRUE(claims().empty());
}

TEST_F(J1939Acl, PreferredAddressAbove251StartsAt251) {
    enableAt(253);
    EXPECT_EQ(j1939Device->nad, 251);
    EXPECT_TRUE(j1939Device->flags & J1939_ACL_F_CHANGED);
}

TEST_F(J1939Acl, ContestByNameInBothDirections) {
    enableAt(0x80);
    ASSERT_TRUE(cankit::claim());
    claims();

    // A higher NAME claims our address: we keep it and say so again.
    cankit::injectClaim(0x80, kHigh + 1, 0);
    cankit::advance(1);
    auto sent = claims();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x18EEFF80u);
    EXPECT_EQ(j1939Device->state, J1939_ACL_CLAIMED);

    // A lower NAME (same high word, lower low word) takes it: we move one up and claim again.
    cankit::injectClaim(0x80, kHigh, kLow - 1);
    cankit::advance(1);
    sent = claims();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x18EEFF81u);
    EXPECT_EQ(j1939Device->flags & J1939_ACL_F_LOST, J1939_ACL_F_LOST);
    EXPECT_FALSE(j1939Device->flags & J1939_ACL_F_CLAIMED);
    ASSERT_TRUE(cankit::claim(300));
    EXPECT_EQ(j1939Device->nad, 0x81);
    EXPECT_TRUE(j1939Device->flags & J1939_ACL_F_CHANGED);
}

TEST_F(J1939Acl, ContestIsCountedOnlyOnceTheOwnClaimCameBack) {
    j1939Device->nad = 0x10;
    j1939AclSetAddress(0x10);
    // The claim is queued but the driver refuses it once: a contender read meanwhile finds the
    // node in CLAIM_SENT, where a contest does not count yet.
    kit.refuseSends = 1;
    cankit::injectClaim(0x10, 0x00000001, 0);
    cankit::advance(1);
    EXPECT_EQ(j1939Device->state, J1939_ACL_CLAIM_SENT);
    EXPECT_EQ(j1939Device->nad, 0x10);
    cankit::advance(1); // the claim comes back
    EXPECT_EQ(j1939Device->state, J1939_ACL_CONTEST);
    claims();
    cankit::injectClaim(0x10, 0x00000001, 0);
    cankit::advance(1);
    EXPECT_EQ(j1939Device->nad, 0x11);
    EXPECT_EQ(claims().size(), 1u);
}

TEST_F(J1939Acl, LostAddressesWrapPast251AndEndInCannotClaim) {
    enableAt(250);
    ASSERT_TRUE(cankit::claim());
    claims();
    std::vector<uint8_t> tried;
    // Every address gets taken by a lower NAME as soon as the node claims it.
    for (int round = 0; round < 300 && j1939Device->state != J1939_ACL_CANNOT_CLAIM; ++round) {
        cankit::injectClaim(j1939Device->nad, 0x00000001, 0);
        cankit::advance(1);
        for (const auto& f : claims()) {
            tried.push_back(j1939IdSa(f.id));
        }
    }
    ASSERT_EQ(j1939Device->state, J1939_ACL_CANNOT_CLAIM);
    EXPECT_EQ(j1939Device->nad, 254);
    ASSERT_EQ(tried.size(), 251u); // 251, 0, 1, ..., 249: each address but the start once
    EXPECT_EQ(tried[0], 251);
    EXPECT_EQ(tried[1], 0);
    EXPECT_EQ(tried.back(), 249);
    EXPECT_EQ(j1939SfTxAllocClaimed(), nullptr);

    // A request for address claim is answered from 254 after a random delay, once.
    cankit::injectRequest(0x33, 255, J1939_PGN_CLAIM);
    cankit::advance(160);
    auto sent = claims();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x18EEFFFEu);
    EXPECT_EQ(sent[0].data, cankit::nameBytes(kHigh, kLow));
    EXPECT_EQ(j1939Device->state, J1939_ACL_CANNOT_CLAIM);
}

TEST_F(J1939Acl, RequestDuringTheDelayIsAnsweredOnce) {
    enableAt(0x40);
    cankit::injectRequest(0x33, 255, J1939_PGN_CLAIM);
    cankit::advance(1);
    EXPECT_TRUE(j1939Device->flags & J1939_ACL_F_REQUESTED);
    ASSERT_TRUE(cankit::claim());
    cankit::advance(100);
    EXPECT_EQ(claims().size(), 1u);
}

TEST_F(J1939Acl, RequestAfterTheClaimWentOutIsAnsweredOnceClaimed) {
    enableAt(0x40);
    while (claims().empty()) {
        cankit::advance(1);
    }
    ASSERT_EQ(j1939Device->state, J1939_ACL_CONTEST);
    // Addressed to the node, a request is not for it until it holds the address.
    cankit::injectRequest(0x33, 0x40, J1939_PGN_CLAIM);
    cankit::advance(1);
    EXPECT_FALSE(j1939Device->flags & J1939_ACL_F_REQUESTED);
    cankit::injectRequest(0x33, 255, J1939_PGN_CLAIM);
    cankit::advance(1);
    EXPECT_TRUE(j1939Device->flags & J1939_ACL_F_REQUESTED);
    EXPECT_TRUE(claims().empty());
    ASSERT_TRUE(cankit::claim());
    cankit::advance(1);
    EXPECT_EQ(claims().size(), 1u);
    // Claimed: a request is answered at once, a request to another node not at all.
    cankit::injectRequest(0x33, 0x40, J1939_PGN_CLAIM);
    cankit::injectRequest(0x33, 0x41, J1939_PGN_CLAIM);
    cankit::advance(1);
    EXPECT_EQ(claims().size(), 1u);
}

TEST_F(J1939Acl, ClaimIsRepeatedEvery1200Ticks) {
    enableAt(0x40);
    ASSERT_TRUE(cankit::claim());
    claims();
    EXPECT_EQ(j1939Device->claimRepeat, 1200);
    for (int i = 0; i < 1199; ++i) {
        cankit::tick();
    }
    cankit::update();
    EXPECT_TRUE(claims().empty());
    cankit::tick();
    cankit::update();
    EXPECT_EQ(claims().size(), 1u);
}

TEST_F(J1939Acl, OwnNameFromTheBusRestartsTheClaim) {
    enableAt(0x40);
    ASSERT_TRUE(cankit::claim());
    // Marked as coming from the bus, a claim with our NAME means another node claimed with it:
    // start over. Without the mark it is our own loopback (nothing to do when claimed).
    cankit::injectClaim(0x40, kHigh, kLow);
    cankit::advance(1);
    EXPECT_EQ(j1939Device->state, J1939_ACL_CLAIMED);
    // The bus marker makes a lower NAME no contest either.
    cankit::injectClaim(0x40, 1, 0, J1939_MSG_F_BUS);
    cankit::advance(1);
    EXPECT_EQ(j1939Device->state, J1939_ACL_CLAIMED);
    cankit::injectClaim(0x40, kHigh, kLow, J1939_MSG_F_BUS);
    cankit::advance(1);
    EXPECT_EQ(j1939Device->state, J1939_ACL_DELAY);
    EXPECT_EQ(j1939Device->flags, J1939_ACL_F_LOST);
    ASSERT_TRUE(cankit::claim());
}

TEST_F(J1939Acl, ShortClaimsAndOtherAddressesAreIgnored) {
    enableAt(0x40);
    ASSERT_TRUE(cankit::claim());
    claims();
    cankit::inject(0x18EEFF40, {1, 0, 0, 0, 0, 0, 0}); // 7 bytes: not a NAME
    cankit::injectClaim(0x41, 1, 0);                   // another address
    cankit::advance(1);
    EXPECT_EQ(j1939Device->state, J1939_ACL_CLAIMED);
    EXPECT_EQ(j1939Device->nad, 0x40);
    EXPECT_TRUE(claims().empty());
}

TEST_F(J1939Acl, PinnedAddressAndPassiveNode) {
    j1939Device->nad = 0x20;
    j1939AclSetAddress(0x22);
    EXPECT_EQ(j1939Device->flags, J1939_ACL_F_SEND_CLAIM | J1939_ACL_F_CHANGED);
    cankit::advance(1);
    auto sent = claims();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x18EEFF22u);
    j1939AclSetAddress(252); // not an address a claim may take
    EXPECT_EQ(j1939Device->nad, 0x22);

    // A gateway that owns the address: the node never claims, yet may send.
    cankit::setUp(kHigh, kLow);
    j1939Device->nad = 0x30;
    j1939Device->flags = J1939_ACL_F_CLAIMED | J1939_ACL_F_PASSIVE;
    cankit::injectClaim(0x30, 1, 0);
    cankit::advance(300);
    EXPECT_TRUE(claims().empty());
    EXPECT_EQ(j1939Device->nad, 0x30);
    EXPECT_EQ(j1939SendRequest(0x12, 1, 0xF014), 1);
}

} // namespace
