// NX.Can register messages, the device records and the CAN tunnel on the fake driver of the CAN
// kit: what goes on the wire is compared byte for byte, what other nodes send is injected.
#include "tests/nxlib/J1939/can_kit.hpp"

#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "nxcan/nxcan_tunnel.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using cankit::kit;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kOwn = 0x80;
constexpr uint8_t kDev = 0x20;
// The tag on the wire: manufacturer code 421, bits 11-12, industry group 4.
constexpr uint8_t T0 = 0xA5, T1 = 0x99;
constexpr uint32_t kDevHigh = 0xC0469900, kDevLow = 0x34A00007;

struct Seen {
    NxCanRegKind kind;
    uint16_t reg, mask, status;
    int firstByte; // what the handler read next, -1 at the end
};
std::vector<Seen> seen;
std::function<void(NxCanRegKind)> answer; // a handler that may answer

void recordHandler(NxCanRegKind kind) {
    const uint8_t b = nxInU8();
    seen.push_back({kind, nxCanRegId(), nxCanRegMask(), nxCanRegStatus(),
                    nxInStreamCurrent()->overflow ? -1 : b});
}
// The second entry reads from where the first did.
void secondHandler(NxCanRegKind kind) {
    const uint8_t b = nxInU8();
    if (!seen.empty() && seen.back().firstByte != (nxInStreamCurrent()->overflow ? -1 : b))
        seen.back().firstByte = -2;
    if (answer)
        answer(kind);
}

} // namespace

const NxCanRegHandler nxCanRegHandlers[] = {recordHandler, nxDevUdfRegRx, nxTunnelRegRx,
                                            secondHandler, nullptr};

namespace {

class NxCan : public ::testing::Test {
  protected:
    void SetUp() override {
        cankit::setUp();
        seen.clear();
        answer = nullptr;
        kit.onMessage = [](J1939Msg*) { nxCanRegCheck(); };
        j1939Device->nad = kOwn;
        j1939AclEnable();
        ASSERT_TRUE(cankit::claim());
        cankit::takeSent();
    }
    void TearDown() override {
        if (NxCanTunnel* t = nxTunnelCurrent())
            nxTunnelRelease(t);
        nxCanRegClearAckOwed();
        for (NxCanDevice* e = j1939NmtFirst(); e != nullptr; e = e->next)
            nxDevUdfFreeUnits(e);
        cankit::tearDown();
    }

    // A register single frame from the device, padded as devices pad it.
    static void injectReg(uint8_t from, uint8_t to, Bytes payload) {
        Bytes data = {T0, T1};
        data.insert(data.end(), payload.begin(), payload.end());
        while (data.size() < 8)
            data.push_back(0xFF);
        cankit::inject(0x1CEF0000u | static_cast<uint32_t>(to) << 8 | from, data);
    }
    // A register fast packet (sequence 0) from the device, split into its frames.
    static void injectRegFp(uint8_t from, uint8_t to, Bytes payload) {
        Bytes data = {T0, T1};
        data.insert(data.end(), payload.begin(), payload.end());
        cankit::injectFastPacket(0x1DEF0000u | static_cast<uint32_t>(to) << 8 | from, 0, data);
    }
    // Register frames sent since the last call: the single frames, then the fast packets.
    static std::vector<cankit::Frame> sentRegs() {
        auto all = cankit::takeSent();
        auto out = cankit::sentWithPgn(all, NXCAN_REG_SF_PGN);
        auto fp = cankit::sentWithPgn(all, NXCAN_REG_FP_PGN);
        out.insert(out.end(), fp.begin(), fp.end());
        return out;
    }
    static NxCanDevice* addDevice(uint8_t at) {
        cankit::injectClaim(at, kDevHigh, kDevLow);
        cankit::advance(1);
        NxCanDevice* e = j1939NmtFindByAddress(at);
        for (int k = 0; k < 8; ++k)
            cankit::tick(); // settle
        return e;
    }
};

TEST_F(NxCan, MessagesOnTheWire) {
    EXPECT_EQ(nxCanRegSendRequestMask(kDev, 0x0100, 0xFF00), 1);
    EXPECT_EQ(nxCanRegSendAck(kDev, 0x1234, NXCAN_ACK_UNKNOWN_REQUEST, 0), 1);
    ASSERT_EQ(nxCanRegTxStart(kDev, 0x0200, 0), 1);
    nxOutU16Le(0x0102);
    j1939SfTxEnd();
    ASSERT_EQ(nxCanRegFpStart(kDev, NXCAN_REG_TUNNEL), 1);
    nxOutBuf("\x00\x01\x02\x03\x04\x05", 6);
    uint8_t sequence = 0;
    n2kFpTxEnd(&sequence);
    // Bits of the register outside the mask are not sent: the request is for 0x01xx.
    EXPECT_EQ(nxCanRegSendRequestMask(kDev, 0x0123, 0xFF00), 1);
    EXPECT_EQ(nxCanRegSendRequest(kOwn, 0x0104), 1); // to itself: looped back
    cankit::advance(1);
    auto sent = sentRegs();
    ASSERT_EQ(sent.size(), 8u);
    EXPECT_EQ(sent[0].id, 0x1CEF2080u);
    EXPECT_EQ(sent[0].data, (Bytes{T0, T1, 0x01, 0x00, 0x00, 0x01, 0x00, 0xFF}));
    EXPECT_EQ(sent[1].data, (Bytes{T0, T1, 0x02, 0x00, 0x34, 0x12, 0x00, 0x80}));
    EXPECT_EQ(sent[2].data, (Bytes{T0, T1, 0x00, 0x02, 0x02, 0x01, 0xFF, 0xFF}));
    EXPECT_EQ(sent[3].id, 0x1CEF2080u);
    EXPECT_EQ(sent[3].data, (Bytes{T0, T1, 0x01, 0x00, 0x00, 0x01, 0x00, 0xFF}));
    EXPECT_EQ(sent[4].id, 0x1CEF8080u);
    EXPECT_TRUE(sent[4].flags & J1939_MSG_F_LOOPBACK);
    EXPECT_EQ(sent[4].data, (Bytes{T0, T1, 0x01, 0x00, 0x04, 0x01, 0xFF, 0xFF}));
    // The request to itself came back to its receivers; as no handler answered it, the node
    // acknowledged it to itself.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, NXCAN_REG_REQUEST);
    EXPECT_EQ(seen[0].reg, 0x0104);
    EXPECT_EQ(sent[5].id, 0x1CEF8080u);
    EXPECT_EQ(sent[5].data, (Bytes{T0, T1, 0x02, 0x00, 0x04, 0x01, 0x00, 0x80}));
    // 10 bytes in a fast packet of two frames.
    EXPECT_EQ(sent[6].id, 0x1DEF2080u);
    EXPECT_EQ(sent[6].data, (Bytes{0x00, 10, T0, T1, 0x30, 0x00, 0x00, 0x01}));
    EXPECT_EQ(sent[7].data, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0xFF, 0xFF, 0xFF}));

    // Not claimed: nothing is built; an acknowledge owed is remembered when asked, and retried.
    j1939Device->flags &= static_cast<uint8_t>(~J1939_ACL_F_CLAIMED);
    EXPECT_EQ(nxCanRegSendAck(kDev, 0x10, 0, 0), 0);
    EXPECT_EQ(nxCanRegAckOwed(), 0);
    EXPECT_EQ(nxCanRegSendAck(J1939_ADDR_GLOBAL, 0x10, 0, 1), 0);
    EXPECT_EQ(nxCanRegAckOwed(), 0);
    EXPECT_EQ(nxCanRegSendAck(kDev, 0x10, 0, 1), 0);
    EXPECT_EQ(nxCanRegAckOwed(), 1);
    EXPECT_EQ(nxCanRegAckRetry(), 0);
    j1939Device->flags |= J1939_ACL_F_CLAIMED;
    EXPECT_EQ(nxCanRegAckRetry(), 1);
    EXPECT_EQ(nxCanRegAckOwed(), 0);
    EXPECT_EQ(nxCanRegAckRetry(), 0);
    cankit::advance(1);
    sent = sentRegs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x1CEFFF80u);
    EXPECT_EQ(sent[0].data, (Bytes{T0, T1, 0x02, 0x00, 0x02, 0x00, 0x00, 0x85}));
}

TEST_F(NxCan, DispatchAndAcknowledges) {
    struct Row {
        const char* what;
        uint8_t to;
        Bytes payload;
        bool handled; // the handlers saw it
        NxCanRegKind kind;
        uint16_t reg, mask, status;
        Bytes ack; // the acknowledge sent back, empty for none
    };
    const Row rows[] = {
        {"request to us, unknown",
         kOwn,
         {0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF},
         true,
         NXCAN_REG_REQUEST,
         0x1234,
         0xFFFF,
         0,
         {T0, T1, 0x02, 0x00, 0x34, 0x12, 0x00, 0x80}},
        {"request to all",
         0xFF,
         {0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF},
         true,
         NXCAN_REG_REQUEST,
         0x1234,
         0xFFFF,
         0,
         {}},
        {"value to us, unknown",
         kOwn,
         {0x21, 0x43, 0x07},
         true,
         NXCAN_REG_VALUE_TO_US,
         0x4321,
         0,
         0,
         {T0, T1, 0x02, 0x00, 0x21, 0x43, 0x00, 0x81}},
        {"value to all", 0xFF, {0x21, 0x43, 0x07}, true, NXCAN_REG_VALUE, 0x4321, 0, 0, {}},
        {"acknowledge to us",
         kOwn,
         {0x02, 0x00, 0x00, 0x02, 0x00, 0x81},
         true,
         NXCAN_REG_ACK,
         0x0200,
         0,
         0x8100,
         {}},
        {"request answered",
         kOwn,
         {0x01, 0x00, 0x00, 0x05, 0xFF, 0xFF},
         true,
         NXCAN_REG_REQUEST,
         0x0500,
         0xFFFF,
         0,
         {T0, T1, 0x00, 0x05, 0x2A, 0x00, 0xFF, 0xFF}},
        {"to another node",
         0x33,
         {0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF},
         false,
         NXCAN_REG_VALUE,
         0,
         0,
         0,
         {}},
    };
    // Register 0x0500 is known: its request is answered with its value.
    answer = [](NxCanRegKind kind) {
        if (kind == NXCAN_REG_REQUEST && nxCanRegId() == 0x0500 &&
            nxCanRegTxStart(kDev, 0x0500, 1)) {
            nxOutU16Le(42);
            j1939SfTxEnd();
        }
    };
    for (const Row& row : rows) {
        seen.clear();
        injectReg(kDev, row.to, row.payload);
        cankit::advance(1);
        auto sent = sentRegs();
        ASSERT_EQ(seen.size(), row.handled ? 1u : 0u) << row.what;
        if (row.handled) {
            EXPECT_EQ(seen[0].kind, row.kind) << row.what;
            EXPECT_EQ(seen[0].reg, row.reg) << row.what;
            EXPECT_EQ(seen[0].mask, row.mask) << row.what;
            EXPECT_EQ(seen[0].status, row.status) << row.what;
            EXPECT_NE(seen[0].firstByte, -2) << row.what << ": handlers read from one place";
        }
        if (row.ack.empty()) {
            EXPECT_TRUE(sent.empty()) << row.what;
        } else {
            ASSERT_EQ(sent.size(), 1u) << row.what;
            EXPECT_EQ(sent[0].id, 0x1CEF2080u) << row.what;
            EXPECT_EQ(sent[0].data, row.ack) << row.what;
        }
    }
    // The handlers read right after what the dispatcher read: a value's first byte.
    seen.clear();
    injectReg(kDev, 0xFF, {0x21, 0x43, 0x07});
    cankit::advance(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].firstByte, 0x07);

    // Cut short (a request without its mask), another maker's tag, a sender without address:
    // nothing is handled, nothing is answered.
    seen.clear();
    cankit::inject(0x1CEF8020u, {T0, T1, 0x01, 0x00, 0x34});
    cankit::inject(0x1CEF8020u, {0x11, 0x98, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF});
    cankit::inject(0x1CEF80FEu, {T0, T1, 0x01, 0x00, 0x34, 0x12, 0xFF, 0xFF});
    cankit::advance(1);
    EXPECT_EQ(seen.size(), 1u); // only the one from 254, which cannot be acknowledged
    EXPECT_TRUE(sentRegs().empty());
}

TEST_F(NxCan, DeviceRecordsFromBroadcasts) {
    NxCanDevice* e = addDevice(kDev);
    ASSERT_NE(e, nullptr);
    injectReg(kDev, 0xFF, {0x00, 0x01, 0x00, 0x81, 0xA3, 0x01}); // instance 0, 0xA381
    injectReg(kDev, 0xFF, {0x02, 0x01, 0x00, 0x03, 0x02, 0x01}); // app 1.02.03
    injectReg(kDev, 0xFF, {0x03, 0x01, 0x00, 0x00, 0x00, 0x01}); // min 1.00.00
    injectReg(kDev, 0xFF, {0x00, 0x01, 0x01, 0x82, 0xA3, 0x00}); // instance 1
    injectReg(kDev, 0xFF, {0x02, 0x01, 0x01, 0x10, 0x00, 0x02}); // app 2.00.10
    injectReg(kDev, 0xFF, {0x04, 0x01, 0x03});                   // kind 3
    injectReg(kDev, 0xFF, {0x10, 0x01, 0x00, 0x01, 0x02, 0x01}); // boot 2.01.00, mode 1
    cankit::advance(1);
    NxDevCfu* u0 = nxDevUdfFindCfu(e, 0);
    NxDevCfu* u1 = nxDevUdfFindCfu(e, 1);
    ASSERT_NE(u0, nullptr);
    ASSERT_NE(u1, nullptr);
    EXPECT_EQ(e->units, u1); // new units go to the head
    EXPECT_EQ(u0->productId, 0xA381);
    EXPECT_EQ(u0->unitFlags, 1);
    EXPECT_EQ(u0->appVersion, 0x010203u);
    EXPECT_EQ(u0->minVersion, 0x010000u);
    EXPECT_EQ(u0->valid, NXCAN_CFU_PRODUCT | NXCAN_CFU_APP | NXCAN_CFU_MIN);
    EXPECT_EQ(u1->productId, 0xA382);
    EXPECT_EQ(u1->appVersion, 0x020010u);
    EXPECT_EQ(u1->valid, NXCAN_CFU_PRODUCT | NXCAN_CFU_APP);
    EXPECT_EQ(e->deviceKind, 3);
    EXPECT_EQ(e->bootVersion, 0x020100u);
    EXPECT_EQ(e->bootMode, 1);
    EXPECT_EQ(e->udfFlags, NXCAN_UDF_KIND | NXCAN_UDF_BOOT);

    // A later version of instance 1 changes only that unit.
    injectReg(kDev, 0xFF, {0x02, 0x01, 0x01, 0x11, 0x00, 0x02});
    // Cut short, padded or not: nothing is stored. Addressed values are not records.
    cankit::inject(0x1CEFFF20u, {T0, T1, 0x04, 0x01});
    cankit::inject(0x1CEFFF20u, {T0, T1, 0x10, 0x01, 0x05, 0x06});
    cankit::inject(0x1CEFFF20u, {T0, T1, 0x02, 0x01, 0x00, 0x09});
    injectReg(kDev, kOwn, {0x04, 0x01, 0x07});
    // A device the table does not know.
    injectReg(0x21, 0xFF, {0x04, 0x01, 0x09});
    cankit::advance(1);
    EXPECT_EQ(u1->appVersion, 0x020011u);
    EXPECT_EQ(u0->appVersion, 0x010203u);
    EXPECT_EQ(e->deviceKind, 3);
    EXPECT_EQ(e->bootVersion, 0x020100u);
    EXPECT_EQ(e->units, u1);
    EXPECT_EQ(u1->next, u0);
    EXPECT_EQ(u0->next, nullptr);
}

TEST_F(NxCan, AskingADeviceForItsRecords) {
    cankit::injectClaim(kDev, kDevHigh, kDevLow);
    cankit::advance(1);
    NxCanDevice* e = j1939NmtFindByAddress(kDev);
    ASSERT_NE(e, nullptr);
    e->udfFlags |= NXCAN_UDF_REQUEST;
    nxDevUdfUpdate(e); // not settled yet: nothing
    nxDevUdfUpdate(nullptr);
    cankit::advance(1);
    EXPECT_TRUE(sentRegs().empty());
    EXPECT_TRUE(e->udfFlags & NXCAN_UDF_REQUEST);
    for (int k = 0; k < 8; ++k)
        cankit::tick();
    nxDevUdfUpdate(e);
    nxDevUdfUpdate(e);
    cankit::advance(1);
    auto sent = sentRegs();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x1CEF2080u);
    EXPECT_EQ(sent[0].data, (Bytes{T0, T1, 0x01, 0x00, 0x00, 0x01, 0x00, 0xFF}));
    EXPECT_FALSE(e->udfFlags & NXCAN_UDF_REQUEST);
}

// ---- Tunnel ------------------------------------------------------------------------------

struct TunnelSeen {
    std::vector<uint8_t> commands;
    Bytes data;
};

void tunnelRx(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
              uint8_t n) {
    auto* s = static_cast<TunnelSeen*>(dev->ctx);
    s->commands.push_back(command);
    if (payload != nullptr)
        s->data.insert(s->data.end(), payload, payload + n);
}

// The data of the register fast packets sent, reassembled (one message per frame 0).
std::vector<std::pair<uint32_t, Bytes>> fastPackets(const std::vector<cankit::Frame>& frames) {
    std::vector<std::pair<uint32_t, Bytes>> out;
    size_t expected = 0;
    for (const auto& f : frames) {
        if (j1939IdPgn(f.id) != NXCAN_REG_FP_PGN)
            continue;
        if ((f.data[0] & 0x1F) == 0) {
            out.push_back({f.id, Bytes(f.data.begin() + 2, f.data.end())});
            expected = f.data[1];
        } else {
            out.back().second.insert(out.back().second.end(), f.data.begin() + 1, f.data.end());
        }
        if (out.back().second.size() > expected)
            out.back().second.resize(expected);
    }
    return out;
}

TEST_F(NxCan, TunnelOverRegister0x0030) {
    NxCanDevice* e = addDevice(kDev);
    ASSERT_NE(e, nullptr);
    NxCanTunnel tunnel{};
    TunnelSeen ts;
    nxTunnelInit(&tunnel, &e->nad, 0, NX_REMOTE_DEV_CLIENT);
    nxRemoteDevSetRxCallback(&tunnel.dev, tunnelRx, &ts);
    ASSERT_NE(nxRemoteDevOpen(&tunnel.dev), 0);
    cankit::advance(1);
    auto fps = fastPackets(cankit::takeSent());
    ASSERT_EQ(fps.size(), 1u);
    // The open request goes to the device, not to the whole bus.
    EXPECT_EQ(fps[0].first, 0x1DEF2080u);
    EXPECT_EQ(fps[0].second, (Bytes{T0, T1, 0x30, 0x00, 0x00, 0x00, 0x00}));

    // Opened, with data: from the bound device on the tunnel's channel. No acknowledge.
    injectRegFp(kDev, kOwn, {0x30, 0x00, 0x00, 0x80, 0x00, 0x81, 0x02, 0x41, 0x42});
    cankit::advance(1);
    EXPECT_EQ(tunnel.dev.state, NX_REMOTE_DEV_STATE_OPEN);
    EXPECT_EQ(ts.commands, (std::vector<uint8_t>{0x80, 0x81}));
    EXPECT_EQ(ts.data, (Bytes{0x41, 0x42}));
    EXPECT_TRUE(sentRegs().empty());

    // Another device, or another channel: not the tunnel's; addressed, they are acknowledged as
    // values nobody took.
    injectRegFp(0x21, kOwn, {0x30, 0x00, 0x00, 0x82, 0x00});
    injectRegFp(kDev, kOwn, {0x30, 0x00, 0x01, 0x82, 0x00});
    injectRegFp(kDev, 0xFF, {0x30, 0x00, 0x01, 0x82, 0x00});
    cankit::advance(1);
    EXPECT_EQ(tunnel.dev.state, NX_REMOTE_DEV_STATE_OPEN);
    EXPECT_EQ(ts.commands.size(), 2u);
    auto acks = sentRegs();
    ASSERT_EQ(acks.size(), 2u);
    EXPECT_EQ(acks[0].id, 0x1CEF2180u);
    EXPECT_EQ(acks[0].data, (Bytes{T0, T1, 0x02, 0x00, 0x30, 0x00, 0x00, 0x81}));
    EXPECT_EQ(acks[1].id, 0x1CEF2080u);

    // The largest data message that fits, and one byte more: refused whole, with a log line.
    Bytes big(NXCAN_TUNNEL_MAX_DATA - 2, 0x5A);
    EXPECT_EQ(nxRemoteDevSendToServer(&tunnel.dev, big.data(), big.size()), big.size());
    Bytes tooBig(NXCAN_TUNNEL_MAX_DATA - 1, 0x5B);
    EXPECT_EQ(nxRemoteDevSendToServer(&tunnel.dev, tooBig.data(), tooBig.size()), 0u);
    EXPECT_NE(kit.log.find("can_tunnel: tunnel message longer than 218 bytes, dropped"),
              std::string::npos)
        << kit.log;
    cankit::advance(1);
    fps = fastPackets(cankit::takeSent());
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(fps[0].second.size(), 223u);
    EXPECT_EQ(fps[0].second[5], 0x01);
    EXPECT_EQ(fps[0].second[6], NXCAN_TUNNEL_MAX_DATA - 2);

    // The device moves: the tunnel follows it, and takes its messages only from there.
    cankit::injectClaim(0x25, kDevHigh, kDevLow);
    cankit::advance(1);
    ASSERT_EQ(e->nad, 0x25);
    const uint8_t byte = 0x11;
    EXPECT_EQ(nxRemoteDevSendToServer(&tunnel.dev, &byte, 1), 1u);
    cankit::advance(1);
    fps = fastPackets(cankit::takeSent());
    ASSERT_EQ(fps.size(), 1u);
    EXPECT_EQ(fps[0].first, 0x1DEF2580u);
    injectRegFp(kDev, kOwn, {0x30, 0x00, 0x00, 0x82, 0x00});
    injectRegFp(0x25, kOwn, {0x30, 0x00, 0x00, 0x82, 0x00});
    cankit::advance(1);
    EXPECT_EQ(tunnel.dev.state, NX_REMOTE_DEV_STATE_CLOSED);

    // Without a bound tunnel the register is nobody's.
    nxTunnelRelease(&tunnel);
    cankit::takeSent();
    injectRegFp(0x25, kOwn, {0x30, 0x00, 0x00, 0x82, 0x00});
    cankit::advance(1);
    acks = sentRegs();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data, (Bytes{T0, T1, 0x02, 0x00, 0x30, 0x00, 0x00, 0x81}));
}

// The far end of a pair, as the tunnel item is: what it is asked to send is recorded.
struct FarEnd {
    NxRemoteDev dev{};
    uint8_t buffer[255] = {};
    NxOStream out{};
    std::vector<Bytes> sent;
};
FarEnd far;

int farBegin(NxRemoteDev*) {
    nxOutStreamInit(&far.out, far.buffer, sizeof far.buffer);
    return 1;
}
int farEnd(NxRemoteDev*) {
    far.sent.emplace_back(far.buffer, far.buffer + far.out.index);
    return 1;
}

TEST_F(NxCan, APairedTunnelRelaysBothWaysToItsDevice) {
    NxCanDevice* e = addDevice(kDev);
    NxCanTunnel tunnel{};
    far = FarEnd{};
    nxTunnelInit(&tunnel, &e->nad, 0, NX_REMOTE_DEV_CLIENT | NX_REMOTE_DEV_PAIRED);
    nxRemoteDevInit(&far.dev, farBegin, farEnd, NX_REMOTE_DEV_SERVER | NX_REMOTE_DEV_PAIRED);
    nxRemoteDevConnect(&tunnel.dev, &far.dev);

    // From the far end (a configurator opening through the item) to the device, addressed.
    NxIStream in;
    const uint8_t open[] = {0x00, 0x00, 0x01, 0x02, 0xAA, 0xBB};
    nxInStreamInit(&in, open, sizeof open);
    nxRemoteDevRx(&far.dev);
    cankit::advance(1);
    auto fps = fastPackets(cankit::takeSent());
    ASSERT_EQ(fps.size(), 2u);
    EXPECT_EQ(fps[0].first, 0x1DEF2080u);
    EXPECT_EQ(fps[0].second, (Bytes{T0, T1, 0x30, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(fps[1].first, 0x1DEF2080u);
    EXPECT_EQ(fps[1].second, (Bytes{T0, T1, 0x30, 0x00, 0x00, 0x01, 0x02, 0xAA, 0xBB}));

    // From the device to the far end, unchanged.
    injectRegFp(kDev, kOwn, {0x30, 0x00, 0x00, 0x80, 0x00, 0x81, 0x01, 0x55});
    cankit::advance(1);
    ASSERT_EQ(far.sent.size(), 2u);
    EXPECT_EQ(far.sent[0], (Bytes{0x80, 0x00}));
    EXPECT_EQ(far.sent[1], (Bytes{0x81, 0x01, 0x55}));
}

} // namespace
