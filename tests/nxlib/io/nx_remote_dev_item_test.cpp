// The item carrier: tunnel messages through the value of one item, as the D-Bus export and the
// proxy items of another service move them. The bus itself is played by plain calls here: a
// client's SetValue is nxItemSetValue on the server's item, and a PropertiesChanged of the
// server's item is nxItemSetLocal on the client's proxy item.
#include "io/nx_remote_dev.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const NxVariant& v) {
    if (v.value.Ptr == nullptr) {
        return {};
    }
    const auto* p = static_cast<const uint8_t*>(v.value.Ptr);
    return Bytes(p, p + v.type.len);
}

Bytes valueOf(const NxItem* item) {
    NxVariant v{};
    nxItemPeekValue(item, &v);
    return bytesOf(v);
}

bool isEmptyHeap(const NxItem* item) {
    NxVariant v{};
    nxItemPeekValue(item, &v);
    return v.type.tp == NX_HEAP && v.value.Ptr == nullptr;
}

// A SetValue as the D-Bus export makes it: an owned copy, freed by the caller when refused.
int setValue(NxItem* item, const Bytes& bytes) {
    NxVariant v{};
    nxVariantHeapCopy(&v, bytes.data(), bytes.size());
    const int accepted = nxItemSetValue(item, &v);
    if (!accepted) {
        nxVariantFree(&v);
    }
    return accepted;
}

const char* currentSender = nullptr;
const char* fakeSender(void) {
    return currentSender;
}

// What the server's export would signal: every value the item changes to.
std::vector<Bytes> signalled;
void recordSignal(NxItem* item) {
    signalled.push_back(valueOf(item));
}

struct Owner {
    std::vector<std::pair<uint8_t, Bytes>> got;
    bool acceptOpen = true;
    bool echo = true;
};

// The server's owner: accepts open requests at once, echoes data, confirms a close.
void ownerRx(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
             uint8_t n) {
    auto* owner = static_cast<Owner*>(dev->ctx);
    owner->got.emplace_back(command, Bytes(payload, payload + n));
    switch (command) {
    case NX_REMOTE_DEV_MSG_OPEN:
        if (owner->acceptOpen) {
            nxRemoteDevOpenResponse(dev, 0);
        }
        break;
    case NX_REMOTE_DEV_MSG_DATA:
        if (owner->echo) {
            nxRemoteDevSendToClient(dev, payload, n);
        }
        break;
    case NX_REMOTE_DEV_MSG_CLOSE:
        nxRemoteDevCloseResponse(dev);
        break;
    default:
        break;
    }
}

class ServerItem : public ::testing::Test {
  protected:
    NxItem item{};
    NxRemoteDev dev{};
    Owner owner;

    void SetUp() override {
        signalled.clear();
        currentSender = nullptr;
        nxRemoteDevItemSetSenderFn(fakeSender);
        ASSERT_EQ(nxItemSetChangedCallback(&item, recordSignal), 1);
        nxRemoteDevItemInit(&dev, &item, NX_REMOTE_DEV_SERVER);
        nxRemoteDevSetRxCallback(&dev, ownerRx, &owner);
    }
    void TearDown() override {
        nxRemoteDevItemSetSenderFn(nullptr);
        NxVariant none{};
        nxItemSetSilent(&item, &none);
    }
};

TEST_F(ServerItem, StartsEmptyWithoutASignal) {
    EXPECT_TRUE(isEmptyHeap(&item));
    EXPECT_TRUE(signalled.empty());
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_CLOSED);
}

TEST_F(ServerItem, SessionSignalsEachMessageAndReturnsToEmpty) {
    ASSERT_EQ(setValue(&item, {0x00, 0x00}), 1);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPEN);
    ASSERT_EQ(setValue(&item, {0x01, 0x02, 0x10, 0x20}), 1);
    // The same data again: the echo is equal to the one before and must be signalled again.
    ASSERT_EQ(setValue(&item, {0x01, 0x02, 0x10, 0x20}), 1);
    ASSERT_EQ(setValue(&item, {0x02, 0x00}), 1);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_CLOSED);
    EXPECT_EQ(signalled,
              (std::vector<Bytes>{
                  {0x80, 0x00}, {0x81, 0x02, 0x10, 0x20}, {0x81, 0x02, 0x10, 0x20}, {0x82, 0x00}}));
    EXPECT_TRUE(isEmptyHeap(&item));
}

TEST_F(ServerItem, RefusesValuesThatAreNotWholeTunnelMessages) {
    // Not a byte buffer: the client gets -1 and the tunnel is left alone.
    NxVariant text{};
    nxVariantHeapStr(&text, "00");
    EXPECT_EQ(nxItemSetValue(&item, &text), 0);
    nxVariantFree(&text);
    NxVariant number{};
    nxVariantSn32(&number, 0);
    EXPECT_EQ(nxItemSetValue(&item, &number), 0);

    // A length byte past the payload: refused whole, nothing of it delivered.
    EXPECT_EQ(setValue(&item, {0x00, 0x00, 0x01, 0x05, 0xAA}), 0);
    EXPECT_EQ(setValue(&item, {0x00}), 0);
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_CLOSED);
    EXPECT_TRUE(owner.got.empty());
    EXPECT_TRUE(signalled.empty());
}

TEST_F(ServerItem, MessageLargerThanTheCarrierFailsWhole) {
    setValue(&item, {0x00, 0x00});
    signalled.clear();
    const Bytes most(NX_REMOTE_DEV_ITEM_BUFFER - 2, 0x5A);
    EXPECT_EQ(nxRemoteDevSendToClient(&dev, most.data(), most.size()), most.size());
    ASSERT_EQ(signalled.size(), 1u);
    EXPECT_EQ(signalled[0].size(), NX_REMOTE_DEV_ITEM_BUFFER);

    const Bytes tooMany(NX_REMOTE_DEV_ITEM_BUFFER - 1, 0x5A);
    EXPECT_EQ(nxRemoteDevSendToClient(&dev, tooMany.data(), tooMany.size()), 0u);
    EXPECT_EQ(signalled.size(), 1u) << "nothing cut short goes out";
    EXPECT_TRUE(isEmptyHeap(&item));
    EXPECT_EQ(nxRemoteDevSendToClient(&dev, "ok", 2), 2u) << "the carrier is usable afterwards";
}

TEST_F(ServerItem, ManyMessagesLeaveNothingBehind) {
    // Under the sanitizer build a leaked value per accepted message shows up here.
    setValue(&item, {0x00, 0x00});
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(setValue(&item, {0x01, 0x01, static_cast<uint8_t>(i)}), 1);
    }
    EXPECT_EQ(signalled.size(), 1001u);
}

TEST_F(ServerItem, OnlyTheOpenerTalksToAnOpenTunnel) {
    owner.acceptOpen = false;
    currentSender = ":1.5";
    ASSERT_EQ(setValue(&item, {0x00, 0x00}), 1);
    ASSERT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPENING);

    currentSender = ":1.6";
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0xEE}), 0) << "data from another client while opening";
    EXPECT_EQ(setValue(&item, {0x02, 0x00}), 0) << "close from another client";
    EXPECT_EQ(owner.got.size(), 1u);

    nxRemoteDevOpenResponse(&dev, 0);
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0xEE}), 0) << "data from another client while open";
    signalled.clear();
    EXPECT_EQ(setValue(&item, {0x00, 0x00, 0x01, 0x01, 0xEE}), 1)
        << "another client may still ask to open, and hears that the tunnel is busy";
    EXPECT_EQ(signalled, (std::vector<Bytes>{{0x03, 0x02, 0x00, 0x82}}));
    EXPECT_EQ(owner.got.size(), 1u);

    currentSender = ":1.5";
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0x42}), 1);
    currentSender = nullptr;
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0x43}), 1) << "a local set is the owner's own";
    EXPECT_EQ(owner.got.back(), (std::pair<uint8_t, Bytes>{0x01, {0x43}}));

    currentSender = ":1.5";
    ASSERT_EQ(setValue(&item, {0x02, 0x00}), 1);
    ASSERT_EQ(dev.state, NX_REMOTE_DEV_STATE_CLOSED);

    // Closed again: the next client to open becomes the one that may talk.
    owner.acceptOpen = true;
    currentSender = ":1.6";
    ASSERT_EQ(setValue(&item, {0x00, 0x00}), 1);
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0x44}), 1);
    currentSender = ":1.5";
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0x45}), 0);
}

TEST_F(ServerItem, TunnelOpenedLocallyRefusesBusClients) {
    ASSERT_EQ(setValue(&item, {0x00, 0x00}), 1);
    ASSERT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPEN);
    currentSender = ":1.9";
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0x01}), 0);
    currentSender = nullptr;
    EXPECT_EQ(setValue(&item, {0x01, 0x01, 0x01}), 1);
}

// ---- client end over a proxy item ----

struct Proxy {
    std::vector<Bytes> sent;
    int accept = 1;
};
Proxy* proxy = nullptr;

// The proxy's set callback: sends the value as a SetValue and frees it, the local item unchanged.
int proxySet(NxItem*, void*, const NxVariant* value) {
    if (!proxy->accept) {
        return 0;
    }
    proxy->sent.push_back(bytesOf(*value));
    NxVariant owned = *value;
    nxVariantFree(&owned);
    return 1;
}

struct ClientRec {
    std::vector<std::pair<uint8_t, Bytes>> got;
    bool replyOnOpened = false;
};

void clientRx(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
              uint8_t n) {
    auto* rec = static_cast<ClientRec*>(dev->ctx);
    rec->got.emplace_back(command, Bytes(payload, payload + n));
    if (rec->replyOnOpened && command == NX_REMOTE_DEV_MSG_OPENED) {
        nxRemoteDevSendToServer(dev, "\x07", 1);
    }
}

// A PropertiesChanged of the server's item reaching the proxy.
void arrive(NxItem* item, const Bytes& bytes) {
    NxVariant v{};
    nxVariantHeapCopy(&v, bytes.data(), bytes.size());
    nxItemSetLocal(item, &v);
}

class ClientItem : public ::testing::Test {
  protected:
    NxItem item{};
    NxRemoteDev dev{};
    Proxy p;
    ClientRec rec;

    void SetUp() override {
        proxy = &p;
        nxItemSetSetValueCallback(&item, proxySet, nullptr);
        nxRemoteDevItemInit(&dev, &item, NX_REMOTE_DEV_CLIENT);
        nxRemoteDevSetRxCallback(&dev, clientRx, &rec);
    }
    void TearDown() override {
        NxVariant none{};
        nxItemSetSilent(&item, &none);
    }
};

TEST_F(ClientItem, OpenGoesOutThroughTheProxy) {
    EXPECT_EQ(*nxItemCtxPtr(&item), &dev);
    EXPECT_NE(nxRemoteDevOpen(&dev), 0);
    EXPECT_EQ(p.sent, (std::vector<Bytes>{{0x00, 0x00}}));
    EXPECT_TRUE(isEmptyHeap(&item));

    p.accept = 0;
    arrive(&item, {0x80, 0x00});
    EXPECT_EQ(nxRemoteDevSendToServer(&dev, "ab", 2), 0u) << "the proxy could not send it";
}

TEST_F(ClientItem, EqualMessagesInARowAreBothReceived) {
    arrive(&item, {0x80, 0x00, 0x81, 0x01, 0x41});
    EXPECT_EQ(dev.state, NX_REMOTE_DEV_STATE_OPEN);
    arrive(&item, {0x81, 0x01, 0x41});
    arrive(&item, {0x81, 0x01, 0x41});
    EXPECT_EQ(rec.got, (std::vector<std::pair<uint8_t, Bytes>>{
                           {0x80, {}}, {0x81, {0x41}}, {0x81, {0x41}}, {0x81, {0x41}}}));
    EXPECT_TRUE(isEmptyHeap(&item));
}

TEST_F(ClientItem, ReplyFromTheReceiveCallback) {
    // The reply replaces the item's value while the message that triggered it is still being
    // parsed; the rest of that message must still be read correctly.
    rec.replyOnOpened = true;
    arrive(&item, {0x80, 0x00, 0x81, 0x02, 0x01, 0x02});
    EXPECT_EQ(p.sent, (std::vector<Bytes>{{0x01, 0x01, 0x07}}));
    EXPECT_EQ(rec.got.back(), (std::pair<uint8_t, Bytes>{0x81, {0x01, 0x02}}));
}

TEST(ClientItemDeath, ItemAlreadyWatched) {
    NxItem item{};
    nxItemSetChangedCallback(&item, recordSignal);
    NxRemoteDev dev{};
    EXPECT_DEATH(nxRemoteDevItemInit(&dev, &item, NX_REMOTE_DEV_CLIENT),
                 "item->changed == nullptr");
}

// ---- both ends, with the bus played by plain calls ----

NxItem* serverItem = nullptr;
NxItem* clientItem = nullptr;

int busSetValue(NxItem*, void*, const NxVariant* value) {
    // The export frees a refused value; the proxy answers 1 whatever the server said.
    if (!nxItemSetValue(serverItem, value)) {
        NxVariant owned = *value;
        nxVariantFree(&owned);
    }
    return 1;
}

void busSignal(NxItem* item) {
    NxVariant v{};
    nxItemPeekValue(item, &v);
    arrive(clientItem, bytesOf(v));
}

TEST(NxRemoteDevItemPair, SessionThroughBothCarriers) {
    NxItem sItem{}, cItem{};
    serverItem = &sItem;
    clientItem = &cItem;
    nxItemSetChangedCallback(&sItem, busSignal);
    nxItemSetSetValueCallback(&cItem, busSetValue, nullptr);

    NxRemoteDev server{}, client{};
    Owner owner;
    ClientRec rec;
    nxRemoteDevItemInit(&server, &sItem, NX_REMOTE_DEV_SERVER);
    nxRemoteDevSetRxCallback(&server, ownerRx, &owner);
    nxRemoteDevItemInit(&client, &cItem, NX_REMOTE_DEV_CLIENT);
    nxRemoteDevSetRxCallback(&client, clientRx, &rec);
    // The client sends as soon as it hears "opened", from inside the server's transmit.
    rec.replyOnOpened = true;

    ASSERT_NE(nxRemoteDevOpen(&client), 0);
    EXPECT_EQ(server.state, NX_REMOTE_DEV_STATE_OPEN);
    EXPECT_EQ(client.state, NX_REMOTE_DEV_STATE_OPEN);
    EXPECT_EQ(nxRemoteDevSendToServer(&client, "\x07", 1), 1u);
    nxRemoteDevClose(&client);
    EXPECT_EQ(server.state, NX_REMOTE_DEV_STATE_CLOSED);
    EXPECT_EQ(client.state, NX_REMOTE_DEV_STATE_CLOSED);

    using Got = std::vector<std::pair<uint8_t, Bytes>>;
    EXPECT_EQ(owner.got, (Got{{0x00, {}}, {0x01, {0x07}}, {0x01, {0x07}}, {0x02, {}}}));
    EXPECT_EQ(rec.got, (Got{{0x80, {}}, {0x81, {0x07}}, {0x81, {0x07}}, {0x82, {}}}));
    EXPECT_TRUE(isEmptyHeap(&sItem));
    EXPECT_TRUE(isEmptyHeap(&cItem));
}

} // namespace
