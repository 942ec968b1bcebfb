// The transmit tables and the group-function responder on the fake driver of the CAN kit, with
// a small table of one own device: product information, the two PGN lists, the address claim,
// a periodic proprietary row and a row of writable fields.
#include "tests/nxlib/J1939/can_kit.hpp"

#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_gf.hpp"
#include "nmea2k/n2k_pgn.hpp"
#include "tests/nxlib/nmea2k/n2k_table_hooks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using cankit::kit;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint8_t kOwn = 0x80;
constexpr uint8_t kPeer = 0x20;

enum Row : int16_t { ROW_INFO, ROW_TX_LIST, ROW_RX_LIST, ROW_CLAIM, ROW_STATUS, ROW_CONFIG, ROWS };

// Field storage.
uint16_t dbVersion = 1301, productCode = 0xFFFF;
char modelId[33] = "NX.Can interface", swVersion[33] = "1.0", modelVersion[33] = "1.0",
     serial[33] = "serial#";
uint8_t certification = 1, load = 0, txListKind = 0, rxListKind = 1;
uint8_t txList[18] = {0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                      0x00, 0xED, 0x01, 0x00, 0xEF, 0x01, 0x14, 0xF0, 0x01};
uint8_t rxList[12] = {0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00, 0x00, 0xED, 0x01};
uint8_t nameBits[8];
uint16_t tag = 0x99A5, statusReg = 0x2001, spare = 0;
uint16_t setpoint = 10;
uint16_t readOnly = 7;
char label[17] = "main";
char shortText[10] = "x";
uint32_t counter32 = 5;

constexpr uint32_t FIXED32 = 95 + 32, FIXED16 = 95 + 16;

N2kField fields[] = {
    // ROW_INFO
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &dbVersion, .len = 2},
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &productCode, .len = 2},
    {.type = FIXED32, .getter = 0, .flags = 0, .data = modelId, .len = 33},
    {.type = FIXED32, .getter = 0, .flags = 0, .data = swVersion, .len = 33},
    {.type = FIXED32, .getter = 0, .flags = 0, .data = modelVersion, .len = 33},
    {.type = FIXED32, .getter = 0, .flags = 0, .data = serial, .len = 33},
    {.type = NX_UN8, .getter = 0, .flags = 0, .data = &certification, .len = 1},
    {.type = NX_UN8, .getter = 0, .flags = 0, .data = &load, .len = 1},
    // ROW_TX_LIST, ROW_RX_LIST
    {.type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &txListKind, .len = 1},
    {.type = NX_BUF, .getter = 0, .flags = 0, .data = txList, .len = 18},
    {.type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &rxListKind, .len = 1},
    {.type = NX_BUF, .getter = 0, .flags = 0, .data = rxList, .len = 12},
    // ROW_CLAIM: the NAME as bit fields of its two words
    {.type = NX_BIT21, .getter = 0, .flags = 0, .data = nameBits, .len = 0},
    {.type = NX_BIT11, .getter = 0, .flags = 0, .data = nameBits, .len = 21},
    {.type = NX_BIT3, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = nameBits + 4, .len = 0},
    {.type = NX_BIT5, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = nameBits + 4, .len = 3},
    {.type = NX_BIT8, .getter = 0, .flags = 0, .data = nameBits + 4, .len = 8},
    {.type = NX_BIT1, .getter = 0, .flags = 0, .data = nameBits + 4, .len = 16},
    {.type = NX_BIT7, .getter = 0, .flags = 0, .data = nameBits + 4, .len = 17},
    {.type = NX_BIT4, .getter = 0, .flags = 0, .data = nameBits + 4, .len = 24},
    {.type = NX_BIT3, .getter = 0, .flags = 0, .data = nameBits + 4, .len = 28},
    {.type = NX_BIT1, .getter = 0, .flags = 0, .data = nameBits + 4, .len = 31},
    // ROW_STATUS: an NX.Can register broadcast with a value from the getter
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &tag, .len = 2},
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &statusReg, .len = 2},
    {.type = NX_UN16, .getter = 1, .flags = 0, .data = nullptr, .len = 2},
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &spare, .len = 2},
    // ROW_CONFIG
    {.type = NX_UN16, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = &setpoint, .len = 2},
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &readOnly, .len = 2},
    {.type = FIXED16, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = label, .len = 16},
    {.type = NX_N2K_STRING_LAU,
     .getter = 0,
     .flags = N2K_FIELD_WRITABLE,
     .data = shortText,
     .len = 10},
    {.type = NX_UN32, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = &counter32, .len = 4},
};

const N2kPgnRow rows[ROWS] = {
    {.kind = 3, .idByte3 = 1, .pgn = 0xF014, .firstField = 0, .fieldCount = 8},
    {.kind = 3, .idByte3 = 1, .pgn = 0xEE00, .firstField = 8, .fieldCount = 2},
    {.kind = 3, .idByte3 = 1, .pgn = 0xEE00, .firstField = 10, .fieldCount = 2},
    {.kind = 1, .idByte3 = 0, .pgn = 0xEE00, .firstField = 12, .fieldCount = 10},
    {.kind = 1, .idByte3 = 0, .pgn = 0xEF00, .firstField = 22, .fieldCount = 4},
    {.kind = 3, .idByte3 = 1, .pgn = 0xFF10, .firstField = 26, .fieldCount = 5},
};
N2kPgnRowState states[ROWS];
N2kPgnRowConfig configs[ROWS] = {{0, 6}, {0, 0}, {0, 0}, {0, 6}, {20, 7}, {0, 3}};
uint8_t sequences[ROWS];
N2kTestTable table{rows, fields, states, configs, sequences, ROWS, 1380};

void resetTable() {
    std::memset(states, 0, sizeof states);
    std::memset(sequences, 0, sizeof sequences);
    table.sequences = sequences;
    table.fieldsChanged = table.commandHooks = 0;
    n2kTestTable = &table;
    setpoint = 10;
    readOnly = 7;
    std::strcpy(label, "main");
    std::strcpy(shortText, "x");
    counter32 = 5;
    // NAME high word 0xC0469900 (device instance 0), low word 0x34A00007.
    const uint8_t name[8] = {0x07, 0x00, 0xA0, 0x34, 0x00, 0x99, 0x46, 0xC0};
    std::memcpy(nameBits, name, 8);
}

} // namespace

namespace {

// The message of the stack's receive path for a group function or an ISO request, as a program
// dispatches it to its own device.
void dispatch(J1939Msg* msg) {
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    if (!j1939RxIsForDevice(msg))
        return;
    if (pgn == 126208) {
        n2kGfRx();
    } else if (pgn == J1939_PGN_REQUEST && msg->length >= 3) {
        const uint8_t* d = j1939MsgData(msg);
        const uint16_t requested = static_cast<uint16_t>(d[1] << 8 | (d[1] >= 240 ? d[0] : 0));
        if (d[2] == 0 && requested == 0xEE00)
            return; // the kit raises the claim's request event
        if (!n2kPgnRequest(d[2], requested) && j1939IdPs(msg->msgId) != J1939_ADDR_GLOBAL)
            j1939SendNack(j1939IdSa(msg->msgId), d[2], requested);
    }
}

class N2kPgn : public ::testing::Test {
  protected:
    void SetUp() override {
        cankit::setUp(0xC0469900, 0x34A00007);
        resetTable();
        kit.onMessage = dispatch;
        j1939Device->nad = kOwn;
        j1939AclEnable();
        ASSERT_TRUE(cankit::claim());
        cankit::takeSent();
    }
    void TearDown() override { cankit::tearDown(); }

    // One tick of the engine and the kit, then an update that sends what is due.
    static void tickAndUpdate() {
        n2kPgnTick();
        cankit::tick();
        n2kPgnUpdate();
        cankit::update();
    }
    static void update() {
        cankit::update();
        n2kPgnUpdate();
        cankit::update();
    }

    // A group function from the peer: split into fast-packet frames.
    static void injectGf(uint8_t to, const Bytes& data) {
        cankit::injectFastPacket(0x0DED0000u | static_cast<uint32_t>(to) << 8 | kPeer, 2, data);
    }

    struct Message {
        uint32_t id;
        Bytes data;
        uint16_t flags;
    };
    // What was sent since the last call, fast packets reassembled (sequence by sequence).
    static std::vector<Message> sent() {
        std::vector<Message> out;
        std::vector<size_t> expected;
        for (const auto& f : cankit::takeSent()) {
            if (!n2kIsFastPacketId(f.id)) {
                out.push_back({f.id, f.data, f.flags});
                expected.push_back(0);
                continue;
            }
            if ((f.data[0] & 0x1F) == 0) {
                out.push_back({f.id, Bytes(f.data.begin() + 2, f.data.end()), f.flags});
                expected.push_back(f.data[1]);
            } else {
                out.back().data.insert(out.back().data.end(), f.data.begin() + 1, f.data.end());
            }
            if (out.back().data.size() > expected.back())
                out.back().data.resize(expected.back());
        }
        return out;
    }
    static bool n2kIsFastPacketId(uint32_t id) {
        J1939Msg m{};
        m.msgId = id;
        return n2kIsFastPacket(&m) != 0;
    }
    static std::vector<Message> withPgn(const std::vector<Message>& all, uint32_t pgn) {
        std::vector<Message> out;
        for (const auto& m : all)
            if (j1939IdPgn(m.id) == pgn)
                out.push_back(m);
        return out;
    }
};

TEST_F(N2kPgn, PeriodicRowsAndRequests) {
    // Interval 20: at the first tick, then every 20 ticks.
    std::vector<int> at;
    for (int t = 1; t <= 60; ++t) {
        tickAndUpdate();
        for (const auto& m : sent())
            if (j1939IdPgn(m.id) == 0xEF00)
                at.push_back(t);
        if (t == 30)
            n2kPgnRequest(0, 0xEF00); // a request in between: once more, at the next update
        if (t == 30) {
            update();
            for (const auto& m : sent())
                if (j1939IdPgn(m.id) == 0xEF00)
                    at.push_back(-t);
        }
    }
    EXPECT_EQ(at, (std::vector<int>{1, 21, -30, 41}));

    // The row on the wire: priority 7, to all, the getter's value.
    n2kPgnRequest(0, 0xEF00);
    update();
    auto m = sent();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, 0x1CEFFF80u);
    EXPECT_EQ(m[0].data, (Bytes{0xA5, 0x99, 0x01, 0x20, 0x64, 0x05, 0x00, 0x00}));
    EXPECT_FALSE(m[0].flags & J1939_MSG_F_LOOPBACK);
}

TEST_F(N2kPgn, TriggersGoOutOncePerWindow) {
    configs[ROW_STATUS].interval = 0;
    n2kPgnRowTrigger(ROW_CONFIG);
    n2kPgnRowTrigger(ROW_CONFIG);
    update();
    EXPECT_EQ(withPgn(sent(), 0x1FF10).size(), 1u);
    int second = 0;
    for (int t = 1; t <= N2K_PGN_WINDOW; ++t) {
        tickAndUpdate();
        if (!withPgn(sent(), 0x1FF10).empty())
            second = t;
    }
    EXPECT_EQ(second, N2K_PGN_WINDOW);
    // A disabled row does not go out periodically; enabled, it is triggered.
    configs[ROW_STATUS].interval = 20;
    n2kPgnRowEnable(ROW_STATUS, 0);
    for (int t = 0; t < 40; ++t)
        tickAndUpdate();
    EXPECT_TRUE(withPgn(sent(), 0xEF00).empty());
    n2kPgnRowEnable(ROW_STATUS, 1);
    update();
    EXPECT_EQ(withPgn(sent(), 0xEF00).size(), 1u);
}

TEST_F(N2kPgn, IsoRequestsAndThePgnLists) {
    // PGN 126464 names two rows: both lists go out.
    cankit::injectRequest(kPeer, kOwn, 126464);
    update();
    auto lists = withPgn(sent(), 126464);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0].id, 0x01EEFF80u);
    Bytes tx = {0x00};
    tx.insert(tx.end(), txList, txList + 18);
    EXPECT_EQ(lists[0].data, tx);
    Bytes rx = {0x01};
    rx.insert(rx.end(), rxList, rxList + 12);
    EXPECT_EQ(lists[1].data, rx);

    // Product information: the texts padded with 0xFF to 32 bytes.
    cankit::injectRequest(kPeer, kOwn, 126996);
    update();
    auto info = withPgn(sent(), 126996);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].id, 0x19F01480u);
    ASSERT_EQ(info[0].data.size(), 134u);
    EXPECT_EQ(Bytes(info[0].data.begin(), info[0].data.begin() + 4),
              (Bytes{0x15, 0x05, 0xFF, 0xFF}));
    EXPECT_EQ(std::string(info[0].data.begin() + 4, info[0].data.begin() + 20), "NX.Can interface");
    EXPECT_EQ(info[0].data[20], 0xFF);
    EXPECT_EQ(info[0].data[35], 0xFF);
    EXPECT_EQ(info[0].data[36], '1');
    EXPECT_EQ(Bytes(info[0].data.end() - 2, info[0].data.end()), (Bytes{0x01, 0x00}));

    // A PGN in no row: a NACK, unless asked of every node.
    cankit::injectRequest(kPeer, kOwn, 130306);
    cankit::injectRequest(kPeer, 0xFF, 130307);
    update();
    auto nacks = withPgn(sent(), J1939_PGN_ACK);
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].data, (Bytes{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0xFD, 0x01}));

    // An own request that came back through the loopback gets its answer looped back too.
    ASSERT_EQ(j1939SendRequest(0xFF, 1, 0xF014), 1);
    update();
    update();
    info = withPgn(sent(), 126996);
    ASSERT_EQ(info.size(), 1u);
    EXPECT_TRUE(info[0].flags & J1939_MSG_F_LOOPBACK);
    // A row without a sequence counter is dropped.
    table.sequences = nullptr;
    EXPECT_EQ(n2kPgnSendRow(ROW_INFO), 1);
    update();
    EXPECT_TRUE(withPgn(sent(), 126996).empty());
}

TEST_F(N2kPgn, RequestGroupFunction) {
    struct Case {
        const char* what;
        uint8_t to;
        Bytes gf;
        bool rowSent;
        Bytes ack; // empty: none
    };
    // fc 0, PGN, interval (4), offset (2), pairs, pairs...
    const Case cases[] = {
        {"unknown PGN",
         kOwn,
         {0x00, 0x02, 0xFD, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         false,
         {0x02, 0x02, 0xFD, 0x01, 0x01, 0x00}},
        {"unknown PGN to all",
         0xFF,
         {0x00, 0x02, 0xFD, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         false,
         {}},
        {"no interval change",
         kOwn,
         {0x00, 0x10, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         true,
         {}},
        {"an interval asked",
         kOwn,
         {0x00, 0x10, 0xFF, 0x01, 0xE8, 0x03, 0x00, 0x00, 0xFF, 0xFF, 0xFF},
         true,
         {0x02, 0x10, 0xFF, 0x01, 0x10, 0x00}},
        {"selection matches",
         kOwn,
         {0x00, 0x10, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0x07, 0x00},
         true,
         {}},
        {"selection differs",
         kOwn,
         {0x00, 0x10, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x0A, 0x00, 0x02,
          0x08, 0x00},
         false,
         {0x02, 0x10, 0xFF, 0x01, 0x00, 0x02, 0x30}},
        {"no such field",
         kOwn,
         {0x00, 0x10, 0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x09, 0x00},
         false,
         {0x02, 0x10, 0xFF, 0x01, 0x00, 0x01, 0xF1}},
        {"cut short", kOwn, {0x00, 0x10, 0xFF, 0x01, 0xFF, 0xFF}, false, {}},
    };
    for (const Case& c : cases) {
        injectGf(c.to, c.gf);
        update();
        const auto all = sent();
        EXPECT_EQ(withPgn(all, 0x1FF10).size(), c.rowSent ? 1u : 0u) << c.what;
        const auto gf = withPgn(all, 126208);
        if (c.ack.empty()) {
            EXPECT_TRUE(gf.empty()) << c.what;
            continue;
        }
        ASSERT_EQ(gf.size(), 1u) << c.what;
        EXPECT_EQ(gf[0].id, 0x0DED2080u) << c.what;
        EXPECT_EQ(gf[0].data, c.ack) << c.what;
    }
}

TEST_F(N2kPgn, CommandGroupFunction) {
    struct Case {
        const char* what;
        Bytes params;  // number of pairs, then pairs
        uint8_t count; // parameter codes in the acknowledge
        Bytes codes;   // its parameter bytes
        uint16_t setpoint;
        bool stored;
    };
    const Case cases[] = {
        {"read-only field", {0x01, 0x02, 0x05, 0x00}, 1, {0xF4}, 10, false},
        {"out of range", {0x01, 0x01, 0x2C, 0x01}, 1, {0xF3}, 10, false},
        {"stored", {0x01, 0x01, 0x11, 0x00}, 1, {0xF0}, 17, true},
        // After a field it does not know, the rest of the message cannot be read.
        {"two, the second unknown",
         {0x03, 0x01, 0x12, 0x00, 0x09, 0x00, 0x01, 0x13, 0x00},
         2,
         {0x10},
         18,
         true},
        {"cut short", {0x01, 0x01, 0x13}, 1, {0xF1}, 18, false},
    };
    for (const Case& c : cases) {
        table.fieldsChanged = 0;
        Bytes gf = {0x01, 0x10, 0xFF, 0x01, 0xF8};
        gf.insert(gf.end(), c.params.begin(), c.params.end());
        injectGf(kOwn, gf);
        update();
        const auto all = sent();
        const auto acks = withPgn(all, 126208);
        ASSERT_EQ(acks.size(), 1u) << c.what;
        Bytes expected = {0x02, 0x10, 0xFF, 0x01, 0x00, c.count};
        expected.insert(expected.end(), c.codes.begin(), c.codes.end());
        EXPECT_EQ(acks[0].data, expected) << c.what;
        EXPECT_EQ(setpoint, c.setpoint) << c.what;
        EXPECT_EQ(table.fieldsChanged, c.stored ? 1 : 0) << c.what;
        // A stored field sends its row again.
        EXPECT_EQ(withPgn(all, 0x1FF10).size(), c.stored ? 1u : 0u) << c.what;
    }
    EXPECT_EQ(table.commandHooks, 5);

    // Texts: a fixed text that fits with its zero, one that does not; a variable-length string.
    Bytes text = {0x01, 0x10, 0xFF, 0x01, 0xF8, 0x02, 0x03};
    const char* fixed = "AB              "; // 16 bytes, trailing spaces do not count
    text.insert(text.end(), fixed, fixed + 16);
    text.insert(text.end(), {0x04, 0x05, 0x01, 'x', 'y', 'z'});
    injectGf(kOwn, text);
    update();
    auto acks = withPgn(sent(), 126208);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data, (Bytes{0x02, 0x10, 0xFF, 0x01, 0x00, 0x02, 0x00}));
    EXPECT_STREQ(label, "AB");
    EXPECT_STREQ(shortText, "xyz");
    Bytes longText = {0x01, 0x10, 0xFF, 0x01, 0x03, 0x02, 0x03};
    const char* full = "ABCDEFGHIJKLMNOP";
    longText.insert(longText.end(), full, full + 16);
    longText.insert(longText.end(), {0x04, 0x0D, 0x01});
    longText.insert(longText.end(), full, full + 11);
    injectGf(kOwn, longText);
    update();
    acks = withPgn(sent(), 126208);
    ASSERT_EQ(acks.size(), 1u);
    // The priority byte asked for a change: interval error 1; both texts too long.
    EXPECT_EQ(acks[0].data, (Bytes{0x02, 0x10, 0xFF, 0x01, 0x10, 0x02, 0x33}));
    EXPECT_STREQ(label, "AB");

    // The device instance in the NAME's bit fields; the address-claim row is the claim's.
    injectGf(kOwn, {0x01, 0x00, 0xEE, 0x00, 0xF8, 0x02, 0x03, 0x05, 0x04, 0x01});
    update();
    acks = withPgn(sent(), 126208);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data, (Bytes{0x02, 0x00, 0xEE, 0x00, 0x00, 0x02, 0x00}));
    EXPECT_EQ(nameBits[4], 0x0D); // instance 5 | 1 << 3

    // Commands to every node and unknown PGNs.
    injectGf(0xFF, {0x01, 0x10, 0xFF, 0x01, 0xF8, 0x01, 0x01, 0x20, 0x00});
    injectGf(kOwn, {0x01, 0x02, 0xFD, 0x01, 0xF8, 0x00});
    update();
    acks = withPgn(sent(), 126208);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data, (Bytes{0x02, 0x02, 0xFD, 0x01, 0x01, 0x00}));
    EXPECT_EQ(setpoint, 18);
}

TEST_F(N2kPgn, ReadFieldsReadsAndChangesNothing) {
    // fc 5, PGN, unique id, one selection pair (field 2 = 7), three parameters: fields 1, 5, 2,
    // then bytes a writing reader would take as values.
    injectGf(kOwn, {0x05, 0x10, 0xFF, 0x01, 0x33, 0x01, 0x03, 0x02, 0x07, 0x00, 0x01, 0x05, 0x02,
                    0x63, 0x00});
    update();
    auto gf = withPgn(sent(), 126208);
    ASSERT_EQ(gf.size(), 1u);
    EXPECT_EQ(gf[0].id, 0x0DED2080u);
    EXPECT_EQ(gf[0].data, (Bytes{0x06, 0x10, 0xFF, 0x01, 0x33, 0x01, 0x03, 0x02, 0x07, 0x00, 0x01,
                                 0x0A, 0x00, 0x05, 0x05, 0x00, 0x00, 0x00, 0x02, 0x07, 0x00}));
    EXPECT_EQ(setpoint, 10);
    EXPECT_EQ(readOnly, 7);
    EXPECT_EQ(table.fieldsChanged, 0);

    // No row matches the selection: an empty reply, and none to a request sent to every node.
    injectGf(kOwn, {0x05, 0x10, 0xFF, 0x01, 0x33, 0x01, 0x01, 0x02, 0x08, 0x00, 0x01});
    injectGf(0xFF, {0x05, 0x10, 0xFF, 0x01, 0x33, 0x01, 0x01, 0x02, 0x08, 0x00, 0x01});
    update();
    gf = withPgn(sent(), 126208);
    ASSERT_EQ(gf.size(), 1u);
    EXPECT_EQ(gf[0].data, (Bytes{0x06, 0x10, 0xFF, 0x01, 0x33, 0x00, 0x00}));
    // A field number beyond the row ends the list.
    injectGf(kOwn, {0x05, 0x10, 0xFF, 0x01, 0x34, 0x00, 0x03, 0x01, 0x09, 0x02});
    update();
    gf = withPgn(sent(), 126208);
    ASSERT_EQ(gf.size(), 1u);
    EXPECT_EQ(gf[0].data, (Bytes{0x06, 0x10, 0xFF, 0x01, 0x34, 0x00, 0x01, 0x01, 0x0A, 0x00}));
}

TEST_F(N2kPgn, TheAddressClaimRowIsTheClaimMachines) {
    // A request group function for PGN 60928: the claim is sent by the address claim, from the
    // node's NAME, not built from the row.
    injectGf(kOwn, {0x00, 0x00, 0xEE, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    update();
    update();
    auto claims = withPgn(sent(), J1939_PGN_CLAIM);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].id, 0x18EEFF80u);
    EXPECT_EQ(claims[0].data, (Bytes{0x07, 0x00, 0xA0, 0x34, 0x00, 0x99, 0x46, 0xC0}));
    EXPECT_FALSE(states[ROW_CLAIM].rowFlags & N2K_ROW_DUE);
}

TEST_F(N2kPgn, OtherFunctionCodes) {
    injectGf(kOwn, {0x03, 0x10, 0xFF, 0x01});             // unknown: "not supported"
    injectGf(0xFF, {0x03, 0x10, 0xFF, 0x01});             // ... but not to every node
    injectGf(kOwn, {0x02, 0x10, 0xFF, 0x01, 0x00, 0x00}); // an acknowledge: nothing
    injectGf(kOwn, {0x00, 0x10});                         // cut short
    update();
    auto gf = withPgn(sent(), 126208);
    ASSERT_EQ(gf.size(), 1u);
    EXPECT_EQ(gf[0].data, (Bytes{0x02, 0x10, 0xFF, 0x01, 0x44, 0x00}));
}

} // namespace
