// Tunnel binding through a real tunnel item: a remote client borrows the box, its frames reach
// the port only while the box is lent to it and only as whole, well-sized frames, and the box's
// frames go back to it. The bus is played by plain calls: a client's SetValue is nxItemSetValue
// on the item, a PropertiesChanged is the item's changed callback.
#include "io/nx_remote_dev.hpp"
#include "ql2/ql2_remote_device.hpp"
#include "ql2_stack2_kit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ql2test;

const char* sender = ":1.7";
const char* currentSender() {
    return sender;
}

std::vector<Bytes> signalled;
void recordSignal(NxItem* item) {
    NxVariant v{};
    nxItemPeekValue(item, &v);
    if (v.value.Ptr) {
        const auto* p = static_cast<const uint8_t*>(v.value.Ptr);
        signalled.emplace_back(p, p + v.type.len);
    }
}

Ql2OpenDoneFn pendingOpen = nullptr;
int takeOvers = 0;

Ql2Hooks hooks;

class TunnelTest : public StackTest {
  protected:
    NxItem item{};
    NxRemoteDev dev{};

    void SetUp() override {
        StackTest::SetUp();
        hooks = *recordingHooks();
        hooks.ql2TakeOverRequest = [](Ql2OpenDoneFn done) {
            ++takeOvers;
            pendingOpen = done;
        };
        // As busgate does: every received frame goes to the tunnel.
        hooks.ql2FhRxFrameHook = [](const Ql2RxMsg* f) { ql2RemoteDevForwardFrame(f); };
        ql2HooksSet(&hooks);
        signalled.clear();
        pendingOpen = nullptr;
        takeOvers = 0;
        sender = ":1.7";
        nxRemoteDevItemSetSenderFn(currentSender);
        ASSERT_EQ(nxItemSetChangedCallback(&item, recordSignal), 1);
        nxRemoteDevItemInit(&dev, &item, NX_REMOTE_DEV_SERVER);
        ql2RemoteDevInit(&dev);
    }
    void TearDown() override {
        ql2RemoteDevRelease();
        nxRemoteDevItemSetSenderFn(nullptr);
        NxVariant none{};
        nxItemSetSilent(&item, &none);
        StackTest::TearDown();
    }

    // A SetValue of the client; 1 when the item took it.
    int clientSends(const Bytes& bytes) {
        NxVariant v{};
        nxVariantHeapCopy(&v, bytes.data(), bytes.size());
        const int accepted = nxItemSetValue(&item, &v);
        if (!accepted)
            nxVariantFree(&v);
        return accepted;
    }
    int clientData(const Bytes& frame) {
        Bytes msg{NX_REMOTE_DEV_MSG_DATA, static_cast<uint8_t>(frame.size())};
        msg.insert(msg.end(), frame.begin(), frame.end());
        return clientSends(msg);
    }
    void openTunnel() {
        ASSERT_EQ(clientSends({0x00, 0x00}), 1);
        ASSERT_EQ(takeOvers, 1);
        ASSERT_NE(pendingOpen, nullptr);
        pendingOpen(0);
        ASSERT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPEN);
        signalled.clear();
        hookLog.clear();
    }
};

// A frame of the given payload size with a right checksum.
Bytes clientFrame(size_t payload) {
    Bytes p(payload);
    for (size_t i = 0; i < payload; ++i)
        p[i] = static_cast<uint8_t>(0x30 + i);
    return frameOf(p);
}

TEST_F(TunnelTest, BoundOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(ql2RemoteDevInit(&dev), "ql2Dev == \\(\\(void \\*\\)0\\)");
}

TEST_F(TunnelTest, LentBoxRelaysBothWays) {
    ASSERT_EQ(clientSends({0x00, 0x00}), 1);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPENING);
    EXPECT_TRUE(signalled.empty()) << "no answer before the program has taken the box back";
    pendingOpen(0);
    EXPECT_EQ(signalled, (std::vector<Bytes>{{0x80, 0x00}}));
    EXPECT_TRUE(ql2RemoteDevLent());

    // 22 bytes, the longest: written at once, unchanged, and never again.
    const Bytes frame = clientFrame(20);
    ASSERT_EQ(frame.size(), 22u);
    ASSERT_EQ(clientData(frame), 1);
    ASSERT_EQ(fakePort.writes.size(), 1u);
    EXPECT_EQ(hex(fakePort.writes[0]), hex(frame));
    ticks(90);
    EXPECT_EQ(fakePort.writes.size(), 1u);
    EXPECT_EQ(ql2FhTxFreeCount(), 4);

    // The box's frames go to the client: length byte, payload, checksum.
    signalled.clear();
    const Bytes answer = frameOf({0xFF, 'V', 1, 2, 3, 4, 0});
    receive(answer);
    Bytes expect{0x81, static_cast<uint8_t>(answer.size())};
    expect.insert(expect.end(), answer.begin(), answer.end());
    EXPECT_EQ(signalled, (std::vector<Bytes>{expect}));
}

TEST_F(TunnelTest, OnlyWellSizedFramesAreRelayed) {
    openTunnel();
    struct Case {
        Bytes frame;
        const char* why;
    };
    Bytes longer = clientFrame(21); // 23 bytes
    Bytes lying = clientFrame(3);
    lying[0] = 20; // says 20 payload bytes, 5 bytes arrived
    Bytes shortLie = clientFrame(10);
    shortLie[0] = 2; // says 2, 12 arrived
    const Case cases[] = {
        {longer, "frame too long"},       {lying, "does not match"}, {shortLie, "does not match"},
        {{0x00, 0x00}, "does not match"}, {{}, "does not match"},
    };
    for (const Case& c : cases) {
        logText.clear();
        EXPECT_EQ(clientData(c.frame), 1);
        EXPECT_NE(logText.find(c.why), std::string::npos) << hex(c.frame);
    }
    EXPECT_TRUE(fakePort.writes.empty());
    EXPECT_EQ(ql2FhTxFreeCount(), 4);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPEN) << "the tunnel stays open";
}

TEST_F(TunnelTest, NothingIsActedOnBeforeTheBoxIsLent) {
    // Opening, take-over pending: data, close and refusal change nothing.
    ASSERT_EQ(clientSends({0x00, 0x00}), 1);
    EXPECT_EQ(clientData(clientFrame(4)), 1);
    EXPECT_EQ(clientSends({0x03, 0x02, 0x01, 0x82}), 1);
    EXPECT_EQ(clientSends({0x02, 0x00}), 1);
    EXPECT_TRUE(fakePort.writes.empty());
    EXPECT_EQ(hookLog.count("noReply"), 0);
    ticks(120);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPENING);
    // The box is refused to this client: later data stays out too.
    pendingOpen(0x8202);
    EXPECT_EQ(signalled, (std::vector<Bytes>{{0x03, 0x02, 0x02, 0x82}}));
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_CLOSED);
    EXPECT_FALSE(ql2RemoteDevLent());
    EXPECT_EQ(clientData(clientFrame(4)), 1);
    EXPECT_TRUE(fakePort.writes.empty());
    receive(frameOf({0xFF, 'V', 1, 2, 3, 4, 0}));
    EXPECT_EQ(signalled.size(), 1u) << "box frames go nowhere";
}

TEST_F(TunnelTest, OnlyTheOpenerIsHeard) {
    openTunnel();
    sender = ":1.99";
    EXPECT_EQ(clientData(clientFrame(4)), 0);
    EXPECT_EQ(clientSends({0x02, 0x00}), 0);
    EXPECT_EQ(clientSends({0x03, 0x02, 0x01, 0x82}), 0);
    EXPECT_TRUE(fakePort.writes.empty());
    EXPECT_EQ(hookLog.count("noReply"), 0);
    EXPECT_TRUE(ql2RemoteDevLent());
    // Another client asking to open is told "busy" and does not disturb the tunnel.
    EXPECT_EQ(clientSends({0x00, 0x00}), 1);
    EXPECT_EQ(takeOvers, 1);
    EXPECT_EQ(signalled, (std::vector<Bytes>{{0x03, 0x02, 0x00, 0x82}}));
    sender = ":1.7";
    EXPECT_EQ(clientData(clientFrame(4)), 1);
    EXPECT_EQ(fakePort.writes.size(), 1u);
}

TEST_F(TunnelTest, IdleTunnelIsClosedByTheServer) {
    openTunnel();
    ticks(60);
    ASSERT_EQ(clientData(clientFrame(2)), 1); // restarts the countdown
    for (int t = 0; t < 99; ++t) {
        ql2RemoteDevTick();
        ticks(1);
    }
    EXPECT_TRUE(signalled.empty());
    ql2RemoteDevTick();
    EXPECT_EQ(signalled, (std::vector<Bytes>{{0x82, 0x00}}));
    EXPECT_EQ(hookLog.count("noReply"), 1);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_CLOSED);
    EXPECT_FALSE(ql2RemoteDevLent());
}

TEST_F(TunnelTest, CloseGivesTheBoxBackAtOnceAndConfirmsLater) {
    openTunnel();
    for (int t = 0; t < 30; ++t)
        ql2RemoteDevTick();
    ASSERT_EQ(clientSends({0x02, 0x00}), 1);
    EXPECT_EQ(hookLog.count("noReply"), 1);
    EXPECT_FALSE(ql2RemoteDevLent());
    EXPECT_TRUE(signalled.empty());
    // The program uses the box again: the client's frames no longer reach it, nor its
    // answers the client.
    EXPECT_EQ(clientData(clientFrame(4)), 1);
    EXPECT_TRUE(fakePort.writes.empty());
    receive(frameOf({0xFF, 'V', 1, 2, 3, 4, 0}));
    EXPECT_TRUE(signalled.empty());
    for (int t = 0; t < 69; ++t)
        ql2RemoteDevTick();
    EXPECT_TRUE(signalled.empty());
    ql2RemoteDevTick(); // 100 ticks after the last data (here: the open)
    EXPECT_EQ(signalled, (std::vector<Bytes>{{0x82, 0x00}}));
    EXPECT_EQ(hookLog.count("noReply"), 2);
}

TEST_F(TunnelTest, RefusalFromTheClientClosesTheTunnel) {
    openTunnel();
    ASSERT_EQ(clientSends({0x03, 0x02, 0x01, 0x82}), 1);
    EXPECT_EQ(signalled, (std::vector<Bytes>{{0x82, 0x00}}));
    EXPECT_EQ(hookLog.count("noReply"), 1);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_CLOSED);
    // A second one on the closed tunnel is not acted on.
    EXPECT_EQ(clientSends({0x03, 0x02, 0x01, 0x82}), 1);
    EXPECT_EQ(hookLog.count("noReply"), 1);
}

TEST_F(TunnelTest, EmptyPoolDropsTheFrame) {
    openTunnel();
    Ql2Msg* taken[4];
    for (auto& m : taken)
        m = ql2TxAlloc();
    EXPECT_EQ(clientData(clientFrame(4)), 1);
    EXPECT_NE(logText.find("no tx messages left"), std::string::npos);
    EXPECT_TRUE(fakePort.writes.empty());
    (void)taken;
}

} // namespace
