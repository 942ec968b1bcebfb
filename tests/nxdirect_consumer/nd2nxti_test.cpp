/*
 * Drives the bridge between the serial link and the register store from both ends: device bytes
 * are fed into the link and checked in the store, and application writes and fetches are checked
 * as the frames they send. The fixture connects the link's callbacks to the bridge and joins the
 * store as a second subscriber, so one test sees sent frames, store notices and bridge errors
 * together. Tests identify a product first, since that gives the store its register types. After
 * that a request stays at the head of the bridge's ring until its reply arrives, and the next one
 * is sent only then.
 */
#include "nd2nxti.hpp"

#include "nd_test_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ndtest;

namespace {

// One store notification as the application saw it. The value is copied out during the callback,
// so a later change of the store doesn't alter it.
struct Notice {
    uint16_t id;
    uint32_t value;
    int valid;
};

// Link, store and bridge wired as the application wires them, with the application as the
// store's second subscriber.
class Nd2NxtiTest : public ::testing::Test {
  protected:
    // The link callbacks reach the bridge through the fixture pointer given to ndLinkInit, so they
    // must be set before any byte is fed. The bridge is initialised before the application asks
    // for a subscriber number, which is why the application is expected to get 1.
    void SetUp() override {
        captureLog();
        ndLinkInit(&link, this);
        ndLinkSetCallback(&link, NdSendFn{[](const uint8_t* b, size_t n, void* o) {
            static_cast<Nd2NxtiTest*>(o)->sent.append(reinterpret_cast<const char*>(b), n);
        }});
        ndLinkSetCallback(&link, NdStateFn{[](uint8_t s, void* o) {
            nd2nxtiStateChange(&static_cast<Nd2NxtiTest*>(o)->bridge, s);
        }});
        ndLinkSetCallback(&link, NdTextValueFn{[](uint16_t id, const void* v, uint32_t t, void* o) {
            nd2nxtiTextValue(&static_cast<Nd2NxtiTest*>(o)->bridge, id, v, t);
        }});
        ndLinkSetCallback(&link, NdHexReplyFn{[](uint16_t id, const uint8_t* d, uint8_t n,
                                                 uint8_t f, int a, void* o) {
            nd2nxtiHexReply(&static_cast<Nd2NxtiTest*>(o)->bridge, id, d, n, f, a);
        }});
        ndLinkSetCallback(&link, NdHexEventFn{[](NdHexEvent e, void* o) {
            nd2nxtiHexEvent(&static_cast<Nd2NxtiTest*>(o)->bridge, e);
        }});
        ASSERT_EQ(nd2nxtiInit(&bridge, this, &link, &store), 1);
        nd2nxtiSetErrorCallback(
            &bridge, [](int e, void* o) { static_cast<Nd2NxtiTest*>(o)->errors.push_back(e); });
        app = nxtiFreeSubscriber(&store);
        ASSERT_EQ(app, 1);
        nxtiSubscribe(
            &store, app,
            [](void* ctx, uint16_t id, const void* value, int valid) {
                auto* t = static_cast<Nd2NxtiTest*>(ctx);
                // A register of type NXTI_PTR hands over a block of bytes instead of a 32-bit
                // number, so 0 is recorded and the tests read the block from the store itself.
                const uint32_t v =
                    nxtiType(&t->store, id) == NXTI_PTR ? 0 : *static_cast<const uint32_t*>(value);
                t->notices.push_back({id, v, valid});
            },
            this);
        nxtiSubscribeAll(&store, app);
    }
    void TearDown() override { nxLogReset(); }

    // Two blocks are needed: the first good one only brings the parser into step and the second
    // carries the product id. Notices and frames caused by the identification are cleared, so a
    // test sees only its own. Errors and log text are kept.
    void identify(const char* pid) {
        feed(&link, textBlock({{"V", "1"}}));
        feed(&link, textBlock({{"PID", pid}}));
        ASSERT_EQ(link.state, ND_LINK_IDENTIFIED);
        notices.clear();
        sent.clear();
    }
    // Searches from the newest notice back. A null result means the application heard nothing of
    // this register since the last clear, which several tests rely on.
    const Notice* last(uint16_t id) const {
        for (auto it = notices.rbegin(); it != notices.rend(); ++it) {
            if (it->id == id) {
                return &*it;
            }
        }
        return nullptr;
    }
    // Returns what was sent since the last call and empties the buffer, so successive checks also
    // prove that no additional frame went out in between.
    std::string takeSent() {
        std::string s = sent;
        sent.clear();
        return s;
    }

    NdLink link{};
    NxtiStore store{};
    NdNxti bridge{};
    uint8_t app = 0;
    std::string sent;
    std::vector<Notice> notices;
    std::vector<int> errors;
};

TEST_F(Nd2NxtiTest, IdentificationTypesTheStoreAndTextValuesReachIt) {
    identify("0xA053");
    EXPECT_EQ(nxtiType(&store, 0xEDF0), NXTI_UN16);
    uint32_t v = 0;
    ASSERT_EQ(nxtiGet(&store, 0x0100, &v), 1);
    EXPECT_EQ(v, 0xA053u);
    // 12340 mV becomes 1234 in steps of 0.01 V, and -1000 mA becomes -10 in steps of 0.1 A, which
    // is 0xFFF6 in 16 bits.
    feed(&link, textBlock({{"V", "12340"}, {"I", "-1000"}, {"SER#", "HQ1234ABCDE"}}));
    EXPECT_EQ(last(0xED8D)->value, 1234u);
    EXPECT_EQ(last(0xED8F)->value, 0xFFF6u) << "-10 in the register's 16 bits";
    ASSERT_NE(last(0x010A), nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(store.serial), "HQ1234ABCDE");
    // A shorter serial must clear the rest of the old one. Comparing 12 bytes instead of a C
    // string would reveal a leftover "34ABCDE".
    feed(&link, textBlock({{"SER#", "HQ12"}}));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(store.serial), 12),
              std::string("HQ12\0\0\0\0\0\0\0\0", 12));
}

TEST_F(Nd2NxtiTest, WriteBecomesSetThenGetAndTheReadBackValueIsStored) {
    identify("0xA053");
    nxtiSet(&store, app, 0xEDF0, 150);
    // Command 8, id low byte first, flags 00, 150 as 96 00, then the checksum: 0x08 + 0xF0 + 0xED
    // + 0x00 + 0x96 + 0x00 + 0xDA = 0x355, whose low byte is 0x55.
    EXPECT_EQ(takeSent(), ":8F0ED009600DA\n");
    // The device took 14.9 A instead.
    feed(&link, hexReply('8', 0xEDF0, 0, {0x95, 0x00}));
    // The accepted SET is followed by a GET of the same register, because the device may have
    // settled on another value than the one written.
    EXPECT_EQ(takeSent(), ":7F0ED0071\n");
    EXPECT_EQ(last(0xEDF0), nullptr) << "the SET reply itself is not stored";
    feed(&link, hexReply('7', 0xEDF0, 0, {0x95, 0x00}));
    ASSERT_NE(last(0xEDF0), nullptr);
    EXPECT_EQ(last(0xEDF0)->value, 149u);
    EXPECT_EQ(bridge.count, 0);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(Nd2NxtiTest, ActionsArePerformedOneAtATimeInOrder) {
    identify("0xA053");
    nxtiFetch(&store, app, 0xEDF0);
    nxtiFetch(&store, app, 0x0140);
    nxtiSet(&store, app, 0x2015, 100);
    // Only the first of the three actions is on the wire. A GET has the layout of a reply without
    // data, so the reply helper also builds the expected request.
    EXPECT_EQ(takeSent(), hexReply('7', 0xEDF0, 0, {}));
    feed(&link, hexReply('7', 0xEDF0, 0, {0x96, 0x00}));
    EXPECT_EQ(takeSent(), hexReply('7', 0x0140, 0, {}));
    // An asynchronous frame while the GET is outstanding is stored and changes nothing else.
    feed(&link, hexReply('A', 0xEDBB, 0, {0x10, 0x27}));
    EXPECT_EQ(last(0xEDBB)->value, 10000u);
    EXPECT_TRUE(takeSent().empty());
    feed(&link, hexReply('7', 0x0140, 0, {1, 2, 3, 4}));
    // Register data arrives low byte first: 1, 2, 3, 4 is 0x04030201.
    EXPECT_EQ(last(0x0140)->value, 0x04030201u);
    EXPECT_EQ(takeSent(), hexReply('8', 0x2015, 0, {100, 0}));
}

TEST_F(Nd2NxtiTest, ReplyFlags) {
    identify("0xA053");
    // The registers get real values first, so an unavailable value found later can only come from
    // the reply. The notices of these writes are dropped before the replies are fed.
    nxtiSet(&store, 0, 0xEDF0, 150);
    nxtiSet(&store, 0, 0xEDA8, 1);
    nxtiSet(&store, 0, 0xEDBB, 1);
    nxtiSet(&store, 0, 0x2001, 1);
    notices.clear();
    // An unknown id makes the register invalid. The other flags tried here store the "not
    // available" value in the register's own width: 0xFF for the 8-bit 0xEDA8, 0xFFFF for the
    // 16-bit 0xEDBB and 0x2001.
    feed(&link, hexReply('7', 0xEDF0, ND_HEX_FLAG_UNKNOWN_ID, {}));
    EXPECT_EQ(last(0xEDF0)->valid, 0);
    EXPECT_EQ(nxtiIsValid(&store, 0xEDF0), 0);
    feed(&link, hexReply('7', 0xEDA8, ND_HEX_FLAG_READ_ONLY, {}));
    EXPECT_EQ(last(0xEDA8)->value, 0xFFu);
    feed(&link, hexReply('7', 0xEDBB, ND_HEX_FLAG_PARAM_ERROR, {}));
    EXPECT_EQ(last(0xEDBB)->value, 0xFFFFu);
    feed(&link, hexReply('7', 0x2001, 0x03, {}));
    EXPECT_EQ(last(0x2001)->value, 0xFFFFu);
    EXPECT_NE(logText().find("Unexpected param error on get of id EDBB"), std::string::npos);
    EXPECT_NE(logText().find("Unknown flags 03 for id 2001"), std::string::npos);
}

TEST_F(Nd2NxtiTest, FullActionListIsAnError) {
    identify("0xA053");
    // Writes to the same register are not merged; each takes a place. The first is already sent
    // but keeps its place until it is answered, so exactly 256 fit and the next one is refused.
    for (int i = 0; i < 256; ++i) {
        nxtiSet(&store, app, 0xEDF0, static_cast<uint32_t>(i));
    }
    EXPECT_TRUE(errors.empty());
    nxtiSet(&store, app, 0xEDF0, 1);
    EXPECT_EQ(errors, (std::vector<int>{ND_NXTI_ACTION_LIST_FULL}));
    EXPECT_NE(logText().find("Trying to add a set for EDF0, but the action list is full: 256 set "
                             "EDF0"),
              std::string::npos);
}

TEST_F(Nd2NxtiTest, TimeoutRetriesTheHeadAndLossEmptiesTheRing) {
    identify("0xA053");
    nxtiFetch(&store, app, 0xEDF0);
    nxtiFetch(&store, app, 0x0140);
    const std::string get = takeSent();
    // Ten ticks without a reply are the link's request timeout. The head stays in the ring and the
    // same GET goes out again.
    for (int i = 0; i < 10; ++i) {
        ndLinkTick(&link);
    }
    EXPECT_EQ(takeSent(), get);
    EXPECT_NE(logText().find("Received NdHexTimeout. Retrying."), std::string::npos);
    // Retries don't count as received data, so the link's watchdog still runs out after 50 silent
    // ticks. Losing the link discards both waiting fetches.
    for (int i = 0; i < 50; ++i) {
        ndLinkTick(&link);
    }
    EXPECT_EQ(link.state, ND_LINK_LOST);
    EXPECT_EQ(bridge.count, 0);
}

TEST_F(Nd2NxtiTest, ShortOrUntypedValuesAreDropped) {
    identify("0xA053");
    // 0xEDF0 needs two bytes and gets one, and 0x0140 needs four and gets three. The
    // three-character serial below is too short as well, while eleven characters are accepted at
    // the end.
    feed(&link, hexReply('A', 0xEDF0, 0, {0x96}));
    feed(&link, hexReply('A', 0x0140, 0, {1, 2, 3}));
    feed(&link, hexReply('A', 0xEEFF, 0, {1, 2, 3, 4})); // a battery monitor's register
    feed(&link, hexReply('A', 0x9999, 0, {1}));
    feed(&link, hexReply('A', 0x010A, 0, {'H', 'Q', '1'}));
    EXPECT_TRUE(notices.empty());
    EXPECT_NE(logText().find("Received hex item EEFF of type NXTI_UNKNOWN"), std::string::npos);
    EXPECT_NE(logText().find("RegId 9999 not found!"), std::string::npos);
    feed(&link, hexReply('A', 0x010A, 0, std::vector<uint8_t>(11, 'Z')));
    EXPECT_STREQ(reinterpret_cast<const char*>(store.serial), "ZZZZZZZZZZZ");
}

// Builds the 34-byte day record as the device sends it, numbers low byte first and without
// padding. Bytes not set here stay zero, among them the high halves of small numbers. Day 277 is
// 0x0115, so both of its bytes matter.
std::vector<uint8_t> dayRecord(uint16_t day) {
    std::vector<uint8_t> d(34);
    d[0] = 0;                                     // version
    d[1] = 0x10, d[2] = 0x27, d[3] = 0, d[4] = 0; // yield 10000 (100 kWh)
    d[5] = 0x20, d[6] = 0x03;                     // consumption 800
    d[9] = 0x5E, d[10] = 0x06;                    // max battery 16.30 V
    d[11] = 0xB0, d[12] = 0x04;                   // min battery 12.00 V
    d[13] = 0;                                    // errors valid
    d[14] = 2, d[15] = 17, d[16] = 0, d[17] = 0;
    d[18] = 90, d[20] = 60, d[22] = 30; // bulk, absorption, float minutes
    d[24] = 0xF4, d[25] = 0x01;         // 500 W
    d[28] = 123;                        // 12.3 A
    d[30] = 0x88, d[31] = 0x13;         // 50.00 V
    d[32] = static_cast<uint8_t>(day), d[33] = static_cast<uint8_t>(day >> 8);
    return d;
}

// Reads n bytes, at most 4, as a number with the low byte first, whatever the alignment of the
// offset or the byte order of the host.
uint32_t at(const uint8_t* p, size_t offset, size_t n) {
    uint32_t v = 0;
    for (size_t i = n; i > 0; --i) {
        v = v << 8 | p[offset + i - 1];
    }
    return v;
}

TEST_F(Nd2NxtiTest, DayRecordIsDecodedIntoTheStoreLayout) {
    identify("0xA053");
    std::vector<uint8_t> d = dayRecord(277);
    feed(&link, hexReply('A', 0x1052, 0, std::vector<uint8_t>(d.begin(), d.end() - 1)));
    EXPECT_EQ(last(0x1052), nullptr) << "33 bytes are one too few";
    feed(&link, hexReply('A', 0x1052, 0, d));
    ASSERT_NE(last(0x1052), nullptr);
    // Register 0x1052 lands in entry 2. The store's layout has other offsets than the frame: the
    // maximum battery voltage moves from byte 9 to 12, and the 500 W are widened to four bytes at
    // 28.
    const uint8_t* r = store.historyDays[2];
    EXPECT_EQ(at(r, 4, 4), 10000u);
    EXPECT_EQ(at(r, 8, 4), 800u);
    EXPECT_EQ(at(r, 12, 2), 1630u);
    EXPECT_EQ(at(r, 14, 2), 1200u);
    // The four error codes are read as one word: 2, 17, 0, 0 gives 0x1102.
    EXPECT_EQ(at(r, 16, 4), 0x1102u);
    EXPECT_EQ(at(r, 20, 2), 90u);
    EXPECT_EQ(at(r, 22, 2), 60u);
    EXPECT_EQ(at(r, 24, 2), 30u);
    EXPECT_EQ(at(r, 28, 4), 500u);
    EXPECT_EQ(at(r, 32, 2), 123u);
    EXPECT_EQ(at(r, 34, 2), 5000u);
    EXPECT_EQ(at(r, 36, 2), 277u);
    // Error codes that the device marks as not valid leave the stored ones alone.
    d[13] = 1;
    // If this code were taken over, the word below would read 0x1163.
    d[14] = 99;
    feed(&link, hexReply('A', 0x1052, 0, d));
    EXPECT_EQ(at(r, 16, 4), 0x1102u);
}

TEST_F(Nd2NxtiTest, OverallHistoryNeedsTheLengthOfItsVersion) {
    identify("0xA053");
    // Version 1 takes 21 bytes, the last two being the minimum battery voltage. Version 0 ends
    // before them and is complete with 19.
    std::vector<uint8_t> d(21, 0);
    d[0] = 1;
    d[6] = 0x40, d[7] = 0x42, d[8] = 0x0F;    // user yield 1000000
    d[10] = 0x80, d[11] = 0x84, d[12] = 0x1E; // system yield 2000000
    d[14] = 0x70, d[15] = 0x17;               // max PV 60.00 V
    d[16] = 0x6C, d[17] = 0x07;               // max battery 19.00 V
    d[18] = 29;                               // 30 days
    d[19] = 0xE8, d[20] = 0x03;               // min battery 10.00 V
    d[2] = 17;
    // Version 1 cut after 20 bytes would read the minimum voltage past the data.
    feed(&link, hexReply('A', 0x104F, 0, std::vector<uint8_t>(d.begin(), d.begin() + 20)));
    EXPECT_EQ(last(0x104F), nullptr);
    feed(&link, hexReply('A', 0x104F, 0, d));
    ASSERT_NE(last(0x104F), nullptr);
    const uint8_t* r = store.historyTotal;
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 29);
    EXPECT_EQ(r[4], 17);
    EXPECT_EQ(at(r, 8, 4), 1000000u);
    EXPECT_EQ(at(r, 12, 4), 2000000u);
    EXPECT_EQ(at(r, 16, 2), 6000u);
    EXPECT_EQ(at(r, 18, 2), 1900u);
    EXPECT_EQ(at(r, 20, 2), 1000u);

    notices.clear();
    // The store still holds 1000 from the version 1 record, so the check also shows that the
    // missing voltage is overwritten with "not available" and not left as it was.
    d[0] = 0;
    feed(&link, hexReply('A', 0x104F, 0, std::vector<uint8_t>(d.begin(), d.begin() + 19)));
    ASSERT_NE(last(0x104F), nullptr);
    EXPECT_EQ(at(r, 20, 2), 0xFFFFu) << "version 0 has no minimum voltage";
}

} // namespace
