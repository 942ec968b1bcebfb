/*
 * Feeds the serial link with TEXT blocks, HEX frames and ticks, and compares what it reports
 * through a recorder: values, state changes, replies, events, device requests and sent bytes. TEXT
 * values pass through checksum, synchronisation, product identification, unit conversion and a
 * change filter before they are handed on. HEX traffic shares the byte stream but needs no
 * identification, and one register request may be outstanding at a time. Ticks drive two timers,
 * 10 ticks for a request and 50 for a silent link.
 */
#include "nd_link.hpp"

#include "nd_test_util.hpp"
#include "types/nx_variant.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace ndtest;
using namespace std::string_literals;

namespace {

constexpr uint16_t kRegV = 0xED8D;
constexpr uint16_t kRegI = 0xED8F;

// A zeroed link bound to a recorder. No bytes have arrived yet, so a test that needs TEXT values
// must first synchronise and identify.
class NdLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        captureLog();
        bindRecorder(&link, &rec);
    }
    void TearDown() override { nxLogReset(); }

    // The first good block only synchronises the parser.
    void sync() { feed(&link, textBlock({{"V", "1"}})); }
    // Clears only the recorded values and states. Block counts, replies, events and sent bytes
    // keep what they had, so tests compare the block count with a saved one.
    void identifiedAs(const char* pid) {
        sync();
        feed(&link, textBlock({{"PID", pid}}));
        ASSERT_EQ(link.state, ND_LINK_IDENTIFIED);
        rec.values.clear();
        rec.states.clear();
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            ndLinkTick(&link);
        }
    }

    NdLink link{};
    Recorder rec;
};

TEST_F(NdLinkTest, KnownBlockIdentifiesAndConvertsAfterTheSynchronisingBlock) {
    // Checksum byte '0' brings this block's sum to 0 mod 256.
    const std::string block = "\r\nPID\t0xA389\r\nV\t12345\r\nI\t-1250\r\nCHECKSUM\t0";
    feed(&link, block);
    // The synchronising block is counted as good although its product id and values are ignored.
    EXPECT_EQ(rec.blocks, 1);
    EXPECT_EQ(link.state, ND_LINK_RECEIVING) << "first block only synchronises";
    EXPECT_TRUE(rec.values.empty());

    feed(&link, block);
    EXPECT_EQ(rec.blocks, 2);
    EXPECT_EQ(link.state, ND_LINK_IDENTIFIED);
    EXPECT_EQ(link.productId, 0xA389);
    ASSERT_NE(rec.last(kRegV), nullptr);
    // 12345 mV is 1234.5 steps of 0.01 V and is rounded to 1235. The current of -1250 mA is -12.5
    // steps of 0.1 A and goes away from zero to -13.
    EXPECT_EQ(rec.last(kRegV)->value, 1235);
    EXPECT_EQ(rec.last(kRegV)->type, NX_UN16);
    EXPECT_EQ(rec.last(kRegI)->value, -13);
    EXPECT_EQ(rec.last(kRegI)->type, NX_SN16);
    EXPECT_EQ(rec.last(ND_REG_PRODUCT_ID)->value, 0xA389);
    EXPECT_EQ(rec.states, (std::vector<uint8_t>{ND_LINK_RECEIVING, ND_LINK_IDENTIFIED}));
}

// A colon normally opens a HEX frame. In the checksum position it must be taken as the checksum,
// or about one block in 256 would be lost.
TEST_F(NdLinkTest, ChecksumByteMayBeAColon) {
    // Find a field value whose block needs ':' as checksum byte.
    for (int n = 0; n < 10000; ++n) {
        // The two numbers only serve to vary the byte sum until the helper has to append a colon.
        // H4 is checked afterwards, so its value is kept recoverable as n % 100.
        const Fields f = {
            {"PID", "0x203"}, {"H4", std::to_string(n % 100)}, {"H5", std::to_string(n / 100)}};
        const std::string block = textBlock(f);
        if (block.back() == ':') {
            sync();
            feed(&link, block);
            EXPECT_EQ(link.state, ND_LINK_IDENTIFIED);
            EXPECT_EQ(rec.last(0x0303)->value, n % 100);
            return;
        }
    }
    FAIL() << "no block with ':' as checksum";
}

// The expected value is a signed 32-bit number, which keeps a 16-bit "not available" (0xFFFF,
// 65535) apart from a real or 32-bit -1.
struct Conversion {
    const char* label;
    const char* value;
    uint16_t reg;
    int32_t expected;
};

// Rounding depends on the field: V turns 12345 into 1235, while H7 cuts 10855 to 1085. Numbers
// that don't fit the register become its "not available" value, 0xFFFF for unsigned and 0x7FFF for
// signed 16 bits, and are never truncated to the low bits.
TEST_F(NdLinkTest, FieldConversions) {
    const Conversion cases[] = {
        {"V", "12345", kRegV, 1235},      // mV → 0.01 V, rounded
        {"I", "-1250", kRegI, -13},       // mA → 0.1 A, rounding away from zero
        {"I", "-1234", kRegI, -12},       // ... and truncation toward zero
        {"I", "1250", kRegI, 13},         //
        {"CE", "-1500", 0xEEFF, -15},     // mAh → 0.1 Ah
        {"TTG", "-1", 0x0FFE, 0xFFFF},    // not running
        {"TTG", "---", 0x0FFE, 0xFFFF},   //
        {"TTG", "125", 0x0FFE, 125},      //
        {"T", "25", 0xEDEC, 29815},       // °C → 0.01 K
        {"T", "---", 0xEDEC, 0xFFFF},     //
        {"AR", "2", 0x031E, 0x8002},      // non-zero reasons carry bit 15
        {"AR", "0", 0x031E, 0},           //
        {"WARN", "1", 0x031C, 0x8001},    //
        {"SOC", "876", 0x0FFF, 8760},     // ‰ → 0.01 %
        {"PPV", "120", 0xEDBC, 12000},    // W → 0.01 W
        {"H7", "10855", 0x0306, 1085},    // mV → 0.01 V
        {"RELAY", "ON", 0x034E, 1},       //
        {"RELAY", "OFF", 0x034E, 0},      //
        {"LOAD", "MAYBE", 0xEDA8, 0xFF},  // neither: not available
        {"FW", "0119", 0x0102, 0x0119},   // hexadecimal
        {"VER#", "1.19", 0x0102, 0x0119}, // major.minor into the firmware register
        {"P", "---", 0xED8E, 0x7FFF},     //
        {"H4", "---", 0x0303, -1},        // 32-bit not available
        {"V", "700000", kRegV, 0xFFFF},   // does not fit 16 bits: not available, not cut
        {"P", "-40000", 0xED8E, 0x7FFF},  //
        {"AC_OUT_I", "-5", 0x2201, -5},   //
        {"MODE", "2", 0x0200, 2},         //
        {"ERR", "256", 0xEDDA, 0xFF},     //
        {"VS", "-10", 0xED7D, 0xFFFF},    // negative into an unsigned register
        {"H1", "-2147483648", 0x0300, -21474836},
    };
    identifiedAs("0x203");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.label) + "=" + c.value);
        rec.values.clear();
        feed(&link, textBlock({{c.label, c.value}}));
        const TextValue* v = rec.last(c.reg);
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(v->value, c.expected);
        // A different value next time, so that every row is seen as a change.
        feed(&link, textBlock({{c.label, "---"}}));
        // Neighbouring rows may expect the same result: TTG gives 0xFFFF for both -1 and "---".
        // Without the 7 in between, the second would be no change and nothing would be reported.
        feed(&link, textBlock({{c.label, "7"}}));
    }
}

TEST_F(NdLinkTest, AlarmFieldSetsAndClearsBit15OfTheAlarmReason) {
    identifiedAs("0x203");
    // The alarm field is merged into the reason: 0 with the alarm on gives 0x8000. The next block
    // has no AR field, so clearing the bit works on the reason kept from before.
    feed(&link, textBlock({{"AR", "0"}, {"ALARM", "ON"}}));
    EXPECT_EQ(rec.last(0x031E)->value, 0x8000);
    feed(&link, textBlock({{"ALARM", "OFF"}}));
    EXPECT_EQ(rec.last(0x031E)->value, 0);
    EXPECT_EQ(rec.last(0x031D), nullptr) << "the alarm field has no register of its own";
}

TEST_F(NdLinkTest, UnchangedValuesAreNotHandedOnAgain) {
    identifiedAs("0x203");
    feed(&link, textBlock({{"V", "12000"}, {"I", "100"}}));
    EXPECT_EQ(rec.values.size(), 2u);
    // The voltage is the same as in the block before, so only the current adds a third entry.
    feed(&link, textBlock({{"V", "12000"}, {"I", "200"}}));
    ASSERT_EQ(rec.values.size(), 3u);
    EXPECT_EQ(rec.values.back().id, kRegI);
}

TEST_F(NdLinkTest, BlockWithBadChecksumChangesNothing) {
    identifiedAs("0x203");
    feed(&link, textBlock({{"V", "12000"}}));
    rec.values.clear();
    const int blocks = rec.blocks;

    // The last argument spoils the checksum. Neither the voltage nor the new product id in this
    // block may take effect.
    feed(&link, textBlock({{"V", "13000"}, {"PID", "0xA053"}}, 1));
    EXPECT_EQ(rec.blocks, blocks);
    // The block after a bad one only synchronises again.
    feed(&link, textBlock({{"I", "200"}}));
    EXPECT_TRUE(rec.values.empty());
    // The next good block must not carry the rejected block's values along.
    feed(&link, textBlock({{"I", "100"}}));
    // One value only: the 13000 of the rejected block and the 200 of the synchronising block are
    // both gone.
    ASSERT_EQ(rec.values.size(), 1u);
    EXPECT_EQ(rec.values[0].id, kRegI);
    EXPECT_EQ(link.productId, 0x203);
    // The change filter still compares with 12000, the last voltage that was accepted. Had the
    // rejected 13000 replaced it, this block would report the voltage again.
    feed(&link, textBlock({{"V", "12000"}, {"I", "300"}}));
    ASSERT_EQ(rec.values.size(), 2u) << "12000 is still no change";
    EXPECT_EQ(rec.values[1].id, kRegI);
    EXPECT_EQ(rec.values[1].value, 3);
}

TEST_F(NdLinkTest, BlockInterruptedByHexFrameIsNotTakenOver) {
    identifiedAs("0x203");
    std::string block = textBlock({{"V", "13000"}, {"I", "100"}});
    // The frame goes in between the two fields, so the test covers a value read before the
    // interruption and one read after it. Both are discarded with the block.
    const size_t cut = block.find("\r\nI");
    block.insert(cut, hexReply('A', 0xEDF0, 0, {0x96, 0x00}));
    feed(&link, block);
    EXPECT_EQ(rec.last(kRegV), nullptr);
    EXPECT_EQ(rec.last(kRegI), nullptr);
    ASSERT_EQ(rec.replies.size(), 1u) << "the frame itself is decoded";
    EXPECT_EQ(rec.replies[0].id, 0xEDF0);
}

TEST_F(NdLinkTest, BlockWithCeAndPidIdentifiesOnce) {
    sync();
    // CE or VS alone would each identify a product of its own. The decision waits for the whole
    // block, so the PID wins and only one identification is reported.
    feed(&link, textBlock({{"V", "12000"}, {"CE", "-1000"}, {"PID", "0xA389"}, {"VS", "12500"}}));
    EXPECT_EQ(link.productId, 0xA389);
    EXPECT_EQ(rec.states, (std::vector<uint8_t>{ND_LINK_RECEIVING, ND_LINK_IDENTIFIED}));
    EXPECT_EQ(rec.last(0xEEFF)->value, -10);
    EXPECT_EQ(rec.last(0xED7D)->value, 1250);
    // The following blocks do not identify again.
    feed(&link, textBlock({{"V", "12100"}, {"CE", "-1100"}, {"PID", "0xA389"}}));
    EXPECT_EQ(rec.states.size(), 2u);
}

// The product expected from one block after synchronising; -1 means that the block identifies
// nothing.
struct Identification {
    Fields fields;
    int32_t productId;
};

// The rows set fields against each other: CE outranks VS, PROD outranks CE, and PID outranks KWB.
// An unrecognised KWB name falls back to CE, and an unrecognised PROD with nothing else leaves the
// link receiving.
TEST_F(NdLinkTest, IdentificationByTheHighestLevelOfTheBlock) {
    const Identification cases[] = {
        {{{"VS", "12000"}}, 0x0201},
        {{{"CE", "0"}}, 0x0200},
        {{{"CE", "0"}, {"VS", "12000"}}, 0x0200},
        {{{"PROD", "Heliora 75/15"}, {"CE", "0"}}, 0xA042},
        {{{"KWB", "700H"}, {"PROD", "HELIORA 70/15"}}, 0x0205},
        {{{"KWB", "702"}, {"PID", "0xA381"}}, 0xA381},
        {{{"KWB", "NOPE"}, {"CE", "0"}}, 0x0200},
        {{{"PROD", "NOPE"}}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields[0].first + "=" + c.fields[0].second);
        // Each row starts with a reset link and so needs its own synchronising block. The last row
        // depends on this, as it expects -1 after a row that identified 0x0200.
        bindRecorder(&link, &rec);
        rec.states.clear();
        sync();
        feed(&link, textBlock(c.fields));
        EXPECT_EQ(link.productId, c.productId);
        EXPECT_EQ(link.state, c.productId < 0 ? ND_LINK_RECEIVING : ND_LINK_IDENTIFIED);
    }
    EXPECT_NE(logText().find("found unknown Heliora Charger"), std::string::npos);
    EXPECT_NE(logText().find("found unknown KWB"), std::string::npos);
}

TEST_F(NdLinkTest, ValuesWaitForTheIdentification) {
    sync();
    feed(&link, textBlock({{"V", "12000"}}));
    EXPECT_TRUE(rec.values.empty());
    // This block has no voltage. The 1200 comes from the earlier block and was held back until the
    // product was known.
    feed(&link, textBlock({{"PID", "0x300"}}));
    EXPECT_EQ(rec.last(kRegV)->value, 1200);
}

TEST_F(NdLinkTest, LaterProductChangeIdentifiesAgain) {
    identifiedAs("0x203");
    // A different product id is reported as a new identification without the link being lost
    // first.
    feed(&link, textBlock({{"PID", "0xA053"}}));
    EXPECT_EQ(rec.states, (std::vector<uint8_t>{ND_LINK_IDENTIFIED}));
    EXPECT_EQ(link.productId, 0xA053);
}

TEST_F(NdLinkTest, BadFieldsAreDropped) {
    identifiedAs("0x203");
    const std::string longValue(33, '1');
    // The block's checksum is right, so bad fields are dropped one by one and the good ones still
    // count. 99999999999 is beyond 32 bits, and the voltage has 33 characters.
    feed(&link, textBlock({{"NOSUCH", "1"},
                           {"VERYLONGLABEL", "1"},
                           {"V", longValue},
                           {"I", "12x"},
                           {"P", ""},
                           {"H4", "99999999999"},
                           {"SER#", "HQ1234567890123456789"},
                           {"CE", "100"}}));
    ASSERT_EQ(rec.values.size(), 2u);
    // The serial stands before CE in the block but is reported after it, so the order of the
    // reports is not that of the fields.
    EXPECT_EQ(rec.values[0].id, 0xEEFF);
    EXPECT_EQ(rec.values[1].id, ND_REG_SERIAL);
    // The 21 characters received are cut to 19.
    EXPECT_EQ(rec.values[1].text, "HQ12345678901234567") << "cut to its buffer";
    EXPECT_NE(logText().find("Tag not found: NOSUCH=1"), std::string::npos);
    EXPECT_NE(logText().find("Bad value: I=12X"), std::string::npos);
}

TEST_F(NdLinkTest, WatchdogLosesTheLinkAfterFiveSecondsWithoutData) {
    identifiedAs("0x203");
    ticks(49);
    EXPECT_EQ(link.state, ND_LINK_IDENTIFIED);
    // 49 + 49 ticks pass without loss only because this reply restarts the count. The 50th silent
    // tick after it loses the link.
    feed(&link, hexReply('A', 0xEDF0, 0, {1, 0})); // any reply feeds the watchdog
    ticks(49);
    EXPECT_EQ(link.state, ND_LINK_IDENTIFIED);
    ticks(1);
    EXPECT_EQ(link.state, ND_LINK_LOST);
    EXPECT_EQ(link.productId, -1);
    EXPECT_EQ(rec.states, (std::vector<uint8_t>{ND_LINK_LOST}));
    // The loss is reported once, however long the silence lasts.
    ticks(100);
    EXPECT_EQ(rec.states.size(), 1u);
}

TEST_F(NdLinkTest, IdleLinkIsNeverLost) {
    // The watchdog doesn't act before the first data, even after four times its limit.
    ticks(200);
    EXPECT_EQ(link.state, ND_LINK_IDLE);
    EXPECT_TRUE(rec.states.empty());
}

TEST_F(NdLinkTest, EncoderKnownFrames) {
    EXPECT_EQ(ndHexGet(&link, 0xEDF0), 1);
    EXPECT_EQ(rec.sent, ":7F0ED0071\n");
    rec.sent.clear();
    // Stands in for the reply. Without it the next request would be refused as busy.
    link.requestOutstanding = 0;
    EXPECT_EQ(Publish(&link, 0xEDF0, 150, NX_UN16), 1);
    EXPECT_EQ(rec.sent, ":8F0ED009600DA\n");
    rec.sent.clear();
    link.requestOutstanding = 0;
    EXPECT_EQ(Publish(&link, 0x0200, 4, NX_UN8), 1);
    // The first write is still unanswered, so this one is refused with an event and sends nothing.
    // The ping further down goes out all the same, since it is not held back by an outstanding
    // request.
    EXPECT_EQ(Publish(&link, 0x0200, 4, NX_UN8), 0);
    EXPECT_EQ(rec.events, (std::vector<NdHexEvent>{NdHexBusy}));
    EXPECT_EQ(rec.sent, hexReply('8', 0x0200, 0, {4}));
    rec.sent.clear();
    EXPECT_EQ(ndHexPing(&link), 1);
    EXPECT_EQ(rec.sent, ":154\n");
}

// The value is passed as 32 bits and the type decides how many low bytes are sent: -123 is
// 0xFFFFFF85 and goes out as 85 FF for a 16-bit type.
TEST_F(NdLinkTest, PublishWidthsAndUnsupportedType) {
    const struct {
        uint32_t type;
        uint32_t value;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {NX_SN8, 0xFFFFFFFF, {0xFF}},
        {NX_SN16, 0xFFFFFF85, {0x85, 0xFF}},
        {NX_UN32, 0x12345678, {0x78, 0x56, 0x34, 0x12}},
        {NX_SN32, 0x80000000, {0, 0, 0, 0x80}},
    };
    for (const auto& c : cases) {
        rec.sent.clear();
        link.requestOutstanding = 0;
        ASSERT_EQ(Publish(&link, 0x2015, c.value, c.type), 1);
        EXPECT_EQ(rec.sent, hexReply('8', 0x2015, 0, c.bytes));
    }
    link.requestOutstanding = 0;
    rec.sent.clear();
    EXPECT_EQ(Publish(&link, 0x2015, 1, NX_FLOAT), 0);
    EXPECT_EQ(rec.events.back(), NdHexSetTypeUnsupported);
    EXPECT_TRUE(rec.sent.empty());
    // A refused type must not leave the link waiting for a reply that can't come.
    EXPECT_EQ(link.requestOutstanding, 0);
}

TEST_F(NdLinkTest, TransmitBufferOverflow) {
    const std::vector<uint8_t> data(64, 0x11);
    // 62 data bytes are the most that fit. With colon, command, id, flags, checksum and line feed
    // they make a line of 135 characters.
    EXPECT_EQ(ndHexSetRaw(&link, 0x1234, data.data(), 62), 1);
    // Cleared so that the second call fails for its length and not because the link is busy.
    link.requestOutstanding = 0;
    EXPECT_EQ(ndHexSetRaw(&link, 0x1234, data.data(), 63), 0);
    EXPECT_EQ(rec.events, (std::vector<NdHexEvent>{NdHexTxBufferOverflow}));
}

TEST_F(NdLinkTest, ReplyClearsTheRequestAndIsHandedOn) {
    identifiedAs("0x203");
    ndHexGet(&link, 0xEDF0);
    feed(&link, hexReply('7', 0xEDF0, 0, {0x96, 0x00}));
    EXPECT_EQ(link.requestOutstanding, 0);
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].id, 0xEDF0);
    EXPECT_EQ(rec.replies[0].data, (std::vector<uint8_t>{0x96, 0x00}));
    EXPECT_EQ(rec.replies[0].async, 0);
    // Twice the request timeout: an answered request must not time out later.
    ticks(20);
    EXPECT_TRUE(rec.events.empty());

    // Lower-case digits are upper-cased like everything else.
    std::string frame = hexReply('A', 0x0201, 0, {0xAB});
    // This also lowers the command letter, so both the command and the data digits must be
    // accepted in lower case.
    for (auto& c : frame) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    feed(&link, frame);
    EXPECT_EQ(rec.replies.back().id, 0x0201);
    EXPECT_EQ(rec.replies.back().async, 1);
    EXPECT_EQ(rec.replies.back().data, (std::vector<uint8_t>{0xAB}));
}

TEST_F(NdLinkTest, BadReplyIsDroppedAndTheRequestTimesOut) {
    ndHexGet(&link, 0xEDF0);
    feed(&link, hexReply('7', 0xEDF0, 0, {0x96, 0x00}, 1));
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_EQ(rec.events, (std::vector<NdHexEvent>{NdHexChecksumError}));
    EXPECT_EQ(link.requestOutstanding, 1);
    EXPECT_EQ(Publish(&link, 0xEDF0, 1, NX_UN16), 0);
    EXPECT_EQ(rec.events.back(), NdHexBusy);
    // Neither the damaged reply nor the refused write restarts the timer. Nine ticks leave the
    // busy event as the latest, and the tenth gives the timeout and frees the link for the next
    // request.
    ticks(9);
    EXPECT_EQ(rec.events.back(), NdHexBusy);
    ticks(1);
    EXPECT_EQ(rec.events.back(), NdHexTimeout);
    EXPECT_EQ(link.requestOutstanding, 0);
}

TEST_F(NdLinkTest, MalformedFramesAreChecksumErrors) {
    const std::string frames[] = {
        ":7F0\n",        // cut inside the id
        ":7F0ED\n",      // no flags
        ":7F0ED00\n",    // no checksum byte
        ":7F0ED0071 \n", // a character that is no digit
        ":7F0ED007\n",   // odd digits
        ":8" + std::string(4, 'G') + "\n",
    };
    for (const auto& f : frames) {
        SCOPED_TRACE(f);
        rec.events.clear();
        feed(&link, f);
        // Exactly one event for each frame: the rest of a broken line must not be reported a
        // second time.
        EXPECT_EQ(rec.events, (std::vector<NdHexEvent>{NdHexChecksumError}));
    }
    EXPECT_TRUE(rec.replies.empty());
    // The link is back in step for the next frame.
    feed(&link, hexReply('A', 0xEDF0, 0, {1, 0}));
    EXPECT_EQ(rec.replies.size(), 1u);
}

TEST_F(NdLinkTest, OverlongFrameOverflowsAndIsSkipped) {
    // The excess is reported once as an overflow, with no checksum error at the line's end.
    feed(&link, hexFrame('A', std::vector<uint8_t>(70, 0x12)));
    EXPECT_EQ(rec.events, (std::vector<NdHexEvent>{NdHexRxOverflow}));
    EXPECT_TRUE(rec.replies.empty());
    // The longest data accepted here: 61 bytes plus two for the id and one for the flags make 64.
    feed(&link, hexReply('A', 0xEDF0, 0, std::vector<uint8_t>(61, 1)));
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].data.size(), 61u);
}

TEST_F(NdLinkTest, ReplyOfAnotherIdLeavesTheRequestOutstanding) {
    ndHexGet(&link, 0xEDF0);
    // The reply is still handed on, since its content is valid, but it doesn't answer the request
    // for 0xEDF0. The log names the received id first, then the requested one.
    feed(&link, hexReply('7', 0xEDF1, 0, {1}));
    EXPECT_EQ(link.requestOutstanding, 1);
    EXPECT_NE(logText().find("we did not request: EDF1 EDF0"), std::string::npos);
    EXPECT_EQ(rec.replies.size(), 1u);
}

// Three forms of the serial reply come out as 11 characters: a plain one, two serials joined by a
// comma (11 + 1 + 11 = 23), of which the second is kept, and one padded with zero bytes, which are
// removed.
TEST_F(NdLinkTest, SerialNumberReplies) {
    identifiedAs("0x203");
    const std::string eleven = "HQ1234ABCDE";
    const std::string twentyThree = "XX0000XXXXX,HQ9876ZYXWV";
    auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
    feed(&link, hexReply('7', ND_REG_SERIAL, 0, bytes(eleven)));
    feed(&link, hexReply('7', ND_REG_SERIAL, 0, bytes(twentyThree)));
    // The s suffix keeps the three zero bytes; a plain literal would end at the first one.
    feed(&link, hexReply('7', ND_REG_SERIAL, 0, bytes(eleven + "\0\0\0"s)));
    ASSERT_EQ(rec.replies.size(), 3u);
    EXPECT_EQ(rec.replies[0].data, bytes(eleven));
    EXPECT_EQ(rec.replies[1].data, bytes("HQ9876ZYXWV"));
    EXPECT_EQ(rec.replies[2].data, bytes(eleven));
}

TEST_F(NdLinkTest, DeviceRequestsAreAnswered) {
    rec.requestAnswer = 0x1234;
    feed(&link, hexFrame('1', {}));
    // Commands 1 and 4 get the same answer, command 5 with the application's number, low byte
    // first: 0x1234 as 34 12.
    EXPECT_EQ(rec.sent, hexFrame('5', {0x34, 0x12}));
    rec.sent.clear();
    feed(&link, hexFrame('4', {}));
    EXPECT_EQ(rec.sent, hexFrame('5', {0x34, 0x12}));
    EXPECT_EQ(rec.requests, (std::vector<char>{'1', '4'}));
    rec.sent.clear();
    // A command 1 with data is neither answered nor passed to the application, as the final count
    // of three requests confirms.
    feed(&link, hexFrame('1', {7}));
    EXPECT_TRUE(rec.sent.empty());

    std::vector<uint8_t> guard;
    // The boot command is accepted only with the guard word five times in a row, low byte first.
    // One flipped bit in the second copy is enough to have it refused.
    for (int i = 0; i < 5; ++i) {
        guard.push_back(ND_HEX_BOOT_GUARD & 0xFF);
        guard.push_back(ND_HEX_BOOT_GUARD >> 8);
    }
    feed(&link, hexFrame('0', guard));
    EXPECT_EQ(rec.requests.back(), '0');
    guard[3] ^= 1;
    feed(&link, hexFrame('0', guard));
    EXPECT_EQ(rec.requests.size(), 3u);
    EXPECT_NE(logText().find("Invalid payload in Enter_Boot message"), std::string::npos);
}

TEST_F(NdLinkTest, VersionReplyCountsAsFirmwareRegister) {
    // This frame carries no register id, so the link supplies the firmware register's and the
    // receiver can treat it like any other reply.
    feed(&link, hexFrame('5', {0x19, 0x01}));
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].id, ND_REG_FIRMWARE);
    EXPECT_EQ(rec.replies[0].data, (std::vector<uint8_t>{0x19, 0x01}));
}

TEST_F(NdLinkTest, HexBetweenBlocksKeepsTextInStep) {
    identifiedAs("0x203");
    // Between two blocks, frames do no harm to the text, unlike a frame inside a block. Even the
    // unknown command 9, logged as its character code 39, leaves the next block valid.
    feed(&link, hexReply('A', 0xEDF0, 0, {1, 0}) + hexFrame('3', {1, 2}) + hexFrame('9', {}) +
                    textBlock({{"V", "12000"}}));
    EXPECT_EQ(rec.last(kRegV)->value, 1200);
    EXPECT_NE(logText().find("Unknown command 39 received"), std::string::npos);
}

} // namespace
