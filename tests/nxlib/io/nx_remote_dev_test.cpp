/*
 * Checks a message tunnel whose ends exchange a command byte, a length byte and a payload over a
 * carrier given as begin and end callbacks. An End bundles a device with a Wire that keeps its
 * outgoing messages and a Recorder that keeps what the receive callback got. Tests push bytes in
 * through feed or call the owner's functions, then compare state, deliveries and sent bytes. The
 * carrier callbacks get nothing but the device pointer, so a device must be in the global map of
 * wires before it sends. Device and tests share the current input and output streams, which feed
 * and wireBegin select.
 */
#include "io/nx_remote_dev.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// ---- a recording carrier: every message that goes out is kept whole ----

struct Wire {
    // Whole copies made in wireEnd, because the next wireBegin starts again at the front of the
    // same buffer.
    std::vector<Bytes> sent;
    // Makes the carrier decline before a byte is written.
    bool refuseBegin = false;
    // Makes the message get lost after it was written, although begin had succeeded.
    bool failEnd = false;
    // Counts refused attempts too, so a value of 0 proves that the device did not even ask the
    // carrier.
    int begins = 0;
    // Has room for the longest message: command, length byte and 255 payload bytes make 257.
    uint8_t buffer[300] = {};
    NxOStream out{};
};

// Holds plain pointers and owns nothing: End adds its entry when built and takes it out when
// destroyed. A device without an entry makes the lookup with at() throw.
std::map<NxRemoteDev*, Wire*> wires;

int wireBegin(NxRemoteDev* dev) {
    Wire& w = *wires.at(dev);
    w.begins++;
    if (w.refuseBegin) {
        return 0;
    }
    // Initialising also selects this stream as the current output, which is how the device's
    // writes land in the buffer without a stream being passed to it.
    nxOutStreamInit(&w.out, w.buffer, sizeof w.buffer);
    return 1;
}

int wireEnd(NxRemoteDev* dev) {
    Wire& w = *wires.at(dev);
    // A message that outgrew the buffer counts as failed as well, so a cut message is never stored
    // as sent.
    if (w.failEnd || w.out.overflow) {
        return 0;
    }
    w.sent.emplace_back(w.buffer, w.buffer + w.out.index);
    return 1;
}

// What the receive callback was handed.
struct Rec {
    uint8_t command;
    uint32_t tp;
    uint32_t code; // NX_UN16 value of a refusal
    Bytes payload;
    bool operator==(const Rec&) const = default;
};

// Lets a failed comparison print readable records. The casts to int matter, since a uint8_t would
// be printed as a character.
std::ostream& operator<<(std::ostream& os, const Rec& r) {
    os << "{cmd " << int(r.command) << " tp " << r.tp << " code " << r.code << " payload";
    for (auto b : r.payload) {
        os << ' ' << int(b);
    }
    return os << '}';
}

// Expected record of an ordinary message. The code is 0 because recordRx fills it in for NX_UN16
// values and leaves it at 0 otherwise.
Rec buf(uint8_t command, Bytes payload = {}) {
    return {command, NX_BUF, 0, std::move(payload)};
}
// A refusal reaches the callback in two forms at once, as a number and as the raw payload, so both
// are expected: 0x8201 goes with the bytes 01 82, low byte first.
Rec refused(uint32_t code, Bytes payload) {
    return {NX_REMOTE_DEV_MSG_REFUSED, NX_UN16, code, std::move(payload)};
}

struct Recorder {
    std::vector<Rec> got;
    // Optional reaction inside the callback, as an owner answers at once.
    void (*react)(NxRemoteDev* dev, uint8_t command) = nullptr;
};

// Copies the payload into the record, since the test compares it after the parse has ended, and
// checks that value and payload describe the same bytes.
void recordRx(NxRemoteDev* dev, uint8_t command, const NxVariant* value, const uint8_t* payload,
              uint8_t n) {
    auto* r = static_cast<Recorder*>(dev->ctx);
    Rec rec{command, value->type.tp, 0, Bytes(payload, payload + n)};
    if (value->type.tp == NX_UN16) {
        rec.code = value->value.Un16;
    } else {
        // The buffer handed on must be the payload itself.
        EXPECT_EQ(value->value.Ptr, payload);
        EXPECT_EQ(value->type.len, n);
    }
    // Recorded before the reaction runs, so the entry is there whatever the reaction does to the
    // device or the streams.
    r->got.push_back(rec);
    if (r->react) {
        r->react(dev, command);
    }
}

// One tunnel end ready for use. The device keeps the address of rec, and the map keeps the
// addresses of dev and wire, so an End must stay where it was built; that is why copying is
// deleted.
struct End {
    NxRemoteDev dev{};
    Wire wire;
    Recorder rec;
    End(uint8_t role, uint32_t state = NX_REMOTE_DEV_STATE_CLOSED) {
        nxRemoteDevInit(&dev, wireBegin, wireEnd, role);
        nxRemoteDevSetRxCallback(&dev, recordRx, &rec);
        // Set directly after the init, so that a test can start in the middle of a session without
        // playing the messages that lead there.
        dev.state = state;
        wires[&dev] = &wire;
    }
    ~End() { wires.erase(&dev); }
    End(const End&) = delete;
    End& operator=(const End&) = delete;
};

// Hands the bytes over as one carrier value, which may hold several messages. nxRemoteDevRx takes
// no buffer: it reads the current input stream, which the init has just selected.
int feed(NxRemoteDev* dev, const Bytes& bytes) {
    NxIStream in{};
    nxInStreamInit(&in, bytes.data(), bytes.size());
    return nxRemoteDevRx(dev);
}

constexpr uint8_t SERVER = NX_REMOTE_DEV_SERVER;
constexpr uint8_t CLIENT = NX_REMOTE_DEV_CLIENT;
constexpr uint32_t CLOSED = NX_REMOTE_DEV_STATE_CLOSED;
constexpr uint32_t OPENING = NX_REMOTE_DEV_STATE_OPENING;
constexpr uint32_t OPEN = NX_REMOTE_DEV_STATE_OPEN;

// One carrier value and its full effect. The result is 1 when the value was used up without a cut
// message, an empty value included, and 0 when a message was cut short; messages before the cut
// still count as delivered.
struct RxCase {
    const char* name;
    uint8_t role;
    uint32_t state;
    Bytes input;
    uint32_t stateAfter;
    std::vector<Rec> delivered;
    // Answers the device gives by itself while receiving, without its owner.
    std::vector<Bytes> sent;
    int result;
};

TEST(NxRemoteDevRx, MessagesAgainstKnownBytes) {
    // In the busy case the answer 03 02 00 82 is command 3, length 2 and code 0x8200, and the data
    // message behind the request is neither delivered nor counted as an error. In the refusal
    // without its code, a length of 1 cannot hold the two-byte code, so parsing stops and the 80
    // 00 that follows does not open the client.
    const RxCase cases[] = {
        {"open request to a closed server",
         SERVER,
         CLOSED,
         {0x00, 0x00},
         OPENING,
         {buf(0x00)},
         {},
         1},
        {"open request to an open server is busy, the rest ignored",
         SERVER,
         OPEN,
         {0x00, 0x00, 0x01, 0x01, 0xAA},
         OPEN,
         {},
         {{0x03, 0x02, 0x00, 0x82}},
         1},
        {"open request while opening is busy too",
         SERVER,
         OPENING,
         {0x00, 0x00},
         OPENING,
         {},
         {{0x03, 0x02, 0x00, 0x82}},
         1},
        {"opened, then data to the client",
         CLIENT,
         CLOSED,
         {0x80, 0x00, 0x81, 0x03, 0x41, 0x42, 0x43},
         OPEN,
         {buf(0x80), buf(0x81, {0x41, 0x42, 0x43})},
         {},
         1},
        {"refusal with its code",
         CLIENT,
         CLOSED,
         {0x03, 0x02, 0x01, 0x82},
         CLOSED,
         {refused(0x8201, {0x01, 0x82})},
         {},
         1},
        {"closed", CLIENT, OPEN, {0x82, 0x00}, CLOSED, {buf(0x82)}, {}, 1},
        {"data and close leave a server's state to its owner",
         SERVER,
         OPEN,
         {0x01, 0x02, 0xAA, 0xBB, 0x02, 0x00},
         OPEN,
         {buf(0x01, {0xAA, 0xBB}), buf(0x02)},
         {},
         1},
        {"unknown command is handed on",
         CLIENT,
         OPEN,
         {0x55, 0x01, 0x07},
         OPEN,
         {buf(0x55, {0x07})},
         {},
         1},
        {"empty carrier value", SERVER, CLOSED, {}, CLOSED, {}, {}, 1},

        // Messages cut short are dropped, not handed on with a length past the bytes.
        {"payload shorter than its length byte",
         SERVER,
         CLOSED,
         {0x00, 0x05, 0x01},
         CLOSED,
         {},
         {},
         0},
        {"good message, then one cut short",
         CLIENT,
         OPEN,
         {0x81, 0x01, 0x41, 0x81, 0x05, 0x42},
         OPEN,
         {buf(0x81, {0x41})},
         {},
         0},
        {"lone command byte at the end",
         SERVER,
         CLOSED,
         {0x01, 0x00, 0x00},
         CLOSED,
         {buf(0x01)},
         {},
         0},
        {"refusal without its code",
         CLIENT,
         CLOSED,
         {0x03, 0x01, 0x82, 0x80, 0x00},
         CLOSED,
         {},
         {},
         0},

        // State moves only with the far end's messages.
        {"a client cannot open a server",
         SERVER,
         OPENING,
         {0x80, 0x00},
         OPENING,
         {buf(0x80)},
         {},
         1},
        {"a client cannot close a server",
         SERVER,
         OPENING,
         {0x82, 0x00},
         OPENING,
         {buf(0x82)},
         {},
         1},
        {"a server cannot put a client into opening",
         CLIENT,
         CLOSED,
         {0x00, 0x00},
         CLOSED,
         {buf(0x00)},
         {},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh end for every case, so no state, record or sent message carries over.
        End end(c.role, c.state);
        EXPECT_EQ(feed(&end.dev, c.input), c.result);
        EXPECT_EQ(end.dev.state, c.stateAfter);
        EXPECT_EQ(end.rec.got, c.delivered);
        EXPECT_EQ(end.wire.sent, c.sent);
    }
}

TEST(NxRemoteDevRx, ReceiveCallbackMayUseTheInputStream) {
    // An owner that parses something of its own from its callback must not derail the tunnel
    // parse of the rest of the value.
    End end(CLIENT, OPEN);
    end.rec.react = [](NxRemoteDev*, uint8_t) {
        // Stream and bytes are static because the stream stays selected after the lambda returns.
        static const uint8_t other[] = {0xEE};
        static NxIStream in{};
        nxInStreamInit(&in, other, sizeof other);
        nxInU8();
    };
    // Two messages in one value: the second is found only if the parser returns to its own stream
    // after the first callback, instead of going on in the one holding 0xEE.
    feed(&end.dev, {0x81, 0x01, 0x01, 0x81, 0x01, 0x02});
    EXPECT_EQ(end.rec.got, (std::vector<Rec>{buf(0x81, {0x01}), buf(0x81, {0x02})}));
}

// Plays a whole session by carrying the last sent message of one end to the other by hand. It
// shows that the client changes state on the server's answers, while the server changes state when
// its owner responds.
TEST(NxRemoteDevEnds, ClientAndServerSessions) {
    End client(CLIENT);
    End server(SERVER);

    EXPECT_NE(nxRemoteDevOpen(&client.dev), 0);
    EXPECT_EQ(client.wire.sent, (std::vector<Bytes>{{0x00, 0x00}}));
    EXPECT_EQ(client.dev.state, CLOSED) << "the client waits for the answer";
    EXPECT_EQ(nxRemoteDevSendToServer(&client.dev, "x", 1), 0u) << "not open yet";

    feed(&server.dev, client.wire.sent.back());
    ASSERT_EQ(server.dev.state, OPENING);
    // Code 0 accepts the request; any other code in these tests refuses it.
    nxRemoteDevOpenResponse(&server.dev, 0);
    EXPECT_EQ(server.dev.state, OPEN);
    EXPECT_EQ(server.wire.sent.back(), (Bytes{0x80, 0x00}));
    feed(&client.dev, server.wire.sent.back());
    EXPECT_EQ(client.dev.state, OPEN);

    EXPECT_EQ(nxRemoteDevSendToServer(&client.dev, "\x10\x20", 2), 2u);
    EXPECT_EQ(client.wire.sent.back(), (Bytes{0x01, 0x02, 0x10, 0x20}));
    EXPECT_EQ(nxRemoteDevSendToClient(&server.dev, "\x30", 1), 1u);
    EXPECT_EQ(server.wire.sent.back(), (Bytes{0x81, 0x01, 0x30}));

    nxRemoteDevClose(&client.dev);
    EXPECT_EQ(client.wire.sent.back(), (Bytes{0x02, 0x00}));
    EXPECT_EQ(client.dev.state, OPEN) << "until the server confirms";
    nxRemoteDevCloseResponse(&server.dev);
    EXPECT_EQ(server.dev.state, CLOSED);
    EXPECT_EQ(server.wire.sent.back(), (Bytes{0x82, 0x00}));
    feed(&client.dev, server.wire.sent.back());
    EXPECT_EQ(client.dev.state, CLOSED);

    const size_t sentBefore = client.wire.sent.size();
    nxRemoteDevClose(&client.dev);
    EXPECT_EQ(client.wire.sent.size(), sentBefore) << "closing a closed tunnel sends nothing";
    EXPECT_EQ(nxRemoteDevSendToClient(&server.dev, "x", 1), 0u);
}

TEST(NxRemoteDevEnds, RefusalByTheOwner) {
    End server(SERVER, OPENING);
    // The code travels low byte first, so 0x8204 becomes 04 82 behind command 3 and length 2, and
    // the server falls back to closed.
    nxRemoteDevOpenResponse(&server.dev, 0x8204);
    EXPECT_EQ(server.dev.state, CLOSED);
    EXPECT_EQ(server.wire.sent, (std::vector<Bytes>{{0x03, 0x02, 0x04, 0x82}}));
}

// Separates the two ways a carrier can fail and checks that neither is reported as success.
TEST(NxRemoteDevEnds, CarrierFailures) {
    End client(CLIENT);
    client.wire.refuseBegin = true;
    EXPECT_EQ(nxRemoteDevOpen(&client.dev), 0);
    client.wire.refuseBegin = false;
    client.wire.failEnd = true;
    EXPECT_EQ(nxRemoteDevOpen(&client.dev), 0) << "a message that did not go out is no success";
    EXPECT_TRUE(client.wire.sent.empty());

    End server(SERVER, OPENING);
    server.wire.refuseBegin = true;
    nxRemoteDevOpenResponse(&server.dev, 0);
    EXPECT_EQ(server.dev.state, OPENING) << "nothing happens without a carrier";
    server.wire.refuseBegin = false;
    // With the carrier back, the same response can be given again, because the failed attempt left
    // the state at opening. It brings the server to open, which the send below needs.
    nxRemoteDevOpenResponse(&server.dev, 0);
    server.wire.failEnd = true;
    EXPECT_EQ(nxRemoteDevSendToClient(&server.dev, "ab", 2), 0u);
    server.wire.refuseBegin = true;
    nxRemoteDevCloseResponse(&server.dev);
    // The close answer could not be sent, so the server stays open rather than closing without
    // telling the client.
    EXPECT_EQ(server.dev.state, OPEN);
}

// The length byte ends at 255. A payload of 256 is refused before the carrier is asked, and 255
// still passes as 2 + 255 = 257 bytes.
TEST(NxRemoteDevEnds, PayloadBeyondALengthByteIsNotSent) {
    End server(SERVER, OPEN);
    const Bytes big(256, 0x11);
    EXPECT_EQ(nxRemoteDevSendToClient(&server.dev, big.data(), big.size()), 0u);
    EXPECT_EQ(server.wire.begins, 0);
    EXPECT_TRUE(server.wire.sent.empty());
    EXPECT_EQ(nxRemoteDevSendToClient(&server.dev, big.data(), 255), 255u);
    ASSERT_EQ(server.wire.sent.size(), 1u);
    EXPECT_EQ(server.wire.sent[0].size(), 257u);
    EXPECT_EQ(server.wire.sent[0][1], 0xFF);
}

TEST(NxRemoteDevPair, RelaysMessagesUnchanged) {
    End a(SERVER);
    End b(CLIENT);
    // Joins two ends into a relay: what comes in at one goes out on the wire of the other, and
    // both roles gain the paired flag.
    nxRemoteDevConnect(&a.dev, &b.dev);
    EXPECT_EQ(a.dev.state, 0u);
    EXPECT_EQ(b.dev.state, 0u);
    EXPECT_EQ(a.dev.role, SERVER | NX_REMOTE_DEV_PAIRED);
    EXPECT_EQ(b.dev.role, CLIENT | NX_REMOTE_DEV_PAIRED);

    feed(&a.dev, {0x01, 0x02, 0xAA, 0xBB});
    EXPECT_EQ(b.wire.sent, (std::vector<Bytes>{{0x01, 0x02, 0xAA, 0xBB}}));

    // A paired server end refuses nothing itself: the far server decides.
    feed(&a.dev, {0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(b.wire.sent.size(), 3u);
    EXPECT_TRUE(a.wire.sent.empty());

    // A lone client would become open on 80 00; a paired one passes the message on and its state
    // stays 0.
    feed(&b.dev, {0x03, 0x02, 0x00, 0x82, 0x80, 0x00, 0x81, 0x00});
    EXPECT_EQ(a.wire.sent,
              (std::vector<Bytes>{{0x03, 0x02, 0x00, 0x82}, {0x80, 0x00}, {0x81, 0x00}}));
    EXPECT_EQ(a.dev.state, 0u);
    EXPECT_EQ(b.dev.state, 0u);
}

// The functions check role and state with assertions that end the process. EXPECT_DEATH runs the
// call in a child process and looks for the text in its error output, so these strings must follow
// the wording of the asserted conditions.
TEST(NxRemoteDevDeath, WrongRoleOrStateIsAProgrammingError) {
    struct DeathCase {
        const char* name;
        uint8_t role;
        uint32_t state;
        // A plain function pointer is enough, since the lambdas capture nothing.
        void (*call)(NxRemoteDev*);
        const char* message;
    };
    const DeathCase cases[] = {
        {"open on a server", SERVER, CLOSED, [](NxRemoteDev* d) { nxRemoteDevOpen(d); },
         "dev->role == 0x01 && dev->state == NX_REMOTE_DEV_STATE_CLOSED"},
        {"open on an open client", CLIENT, OPEN, [](NxRemoteDev* d) { nxRemoteDevOpen(d); },
         "dev->role == 0x01 && dev->state == NX_REMOTE_DEV_STATE_CLOSED"},
        {"open response without a request", SERVER, CLOSED,
         [](NxRemoteDev* d) { nxRemoteDevOpenResponse(d, 0); },
         "dev->role == 0x00 && dev->state == NX_REMOTE_DEV_STATE_OPENING"},
        {"close on a server", SERVER, OPEN, [](NxRemoteDev* d) { nxRemoteDevClose(d); },
         "dev->role == 0x01"},
        {"close response on a client", CLIENT, OPEN,
         [](NxRemoteDev* d) { nxRemoteDevCloseResponse(d); }, "dev->role == 0x00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        End end(c.role, c.state);
        EXPECT_DEATH(c.call(&end.dev), c.message);
    }
}

} // namespace
