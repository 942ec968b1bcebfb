/*
 * Tests group function messages, the product information exchange and the field decoders. A group
 * function is begun with a start call, extended with parameters and queued by a send or end call;
 * cankit::update then puts its frames on the simulated bus, where sentPacket joins them again. The
 * product tests follow a request to a known device and the answer into that device's entry. The
 * codec and decoder tests need no bus and read or write small byte arrays through the current
 * stream.
 */
#include "tests/nxlib/J1939/can_kit.hpp"

#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_field.hpp"
#include "nmea2k/n2k_gf.hpp"
#include "nmea2k/n2k_product.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

using cankit::kit;
using Bytes = std::vector<uint8_t>;

// Claims address 0x80 before each test, because group functions can't be started without a claimed
// address. It is also the source byte in the ids expected below.
class N2kGroupFunction : public ::testing::Test {
  protected:
    void SetUp() override {
        cankit::setUp();
        ASSERT_TRUE(cankit::claimAt(0x80));
    }
    void TearDown() override { cankit::tearDown(); }

    // The data of the one fast packet sent since the last call, put together from its frames.
    Bytes sentPacket(uint32_t* id = nullptr) {
        // Taking the frames also empties the list, so a test must call this once per packet and
        // before the next one is sent.
        auto sent = cankit::takeSent();
        EXPECT_FALSE(sent.empty());
        if (sent.empty()) {
            return {};
        }
        if (id) {
            *id = sent[0].id;
        }
        // Byte 1 of frame 0 is the announced length. Two leading bytes are skipped in frame 0 and
        // one in the others, and the final resize cuts off the padding: a ten-byte command arrives
        // as 6 + 7 bytes and is cut to 10.
        const size_t length = sent[0].data[1];
        Bytes out(sent[0].data.begin() + 2, sent[0].data.end());
        for (size_t i = 1; i < sent.size(); ++i) {
            out.insert(out.end(), sent[i].data.begin() + 1, sent[i].data.end());
        }
        out.resize(length);
        return out;
    }
};

TEST_F(N2kGroupFunction, CommandWithParameters) {
    // The device-instance command of a bus device: PGN 60928, fields 3 and 4.
    ASSERT_EQ(n2kGfCommandStart(0x23, 0, 0xEE00), 1);
    NxVariant v{};
    n2kGfAddParam(3, nxVariantUn8(&v, 5));
    n2kGfAddParam(4, nxVariantUn8(&v, 1));
    n2kGfSend();
    cankit::update();
    uint32_t id = 0;
    // The sixth byte is the number of parameters. It stands before them although it is known only
    // after the last n2kGfAddParam, so it must be kept up to date while they are added. The PGN is
    // sent low byte first, 0x00 0xEE 0x00.
    EXPECT_EQ(sentPacket(&id), (Bytes{0x01, 0x00, 0xEE, 0x00, 0xF8, 0x02, 0x03, 0x05, 0x04, 0x01}));
    EXPECT_EQ(id, 0x0DED2380u);
}

TEST_F(N2kGroupFunction, BitFieldParameterIsCompletedWithZeroBits) {
    ASSERT_EQ(n2kGfCommandStart(0x23, 1, 0xF214), 1);
    NxVariant v{};
    // Four bits holding 9 take up the whole byte 0x09. The upper half must be filled before the
    // next field number, or 0x05 and everything after it would be shifted by four bits.
    n2kGfAddParam(2, nxVariantBits(&v, 4, 0x9));
    n2kGfAddParam(5, nxVariantUn16(&v, 0x1234));
    n2kGfSend();
    cankit::update();
    EXPECT_EQ(sentPacket(),
              (Bytes{0x01, 0x14, 0xF2, 0x01, 0xF8, 0x02, 0x02, 0x09, 0x05, 0x34, 0x12}));
}

TEST_F(N2kGroupFunction, RequestAndAcknowledge) {
    ASSERT_EQ(n2kGfRequestStart(0x23, 1, 0xF014), 1);
    n2kGfSend();
    cankit::update();
    // With no parameters the message still ends in a count, which is 0.
    EXPECT_EQ(sentPacket(),
              (Bytes{0x00, 0x14, 0xF0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}));

    n2kGfSendAck(0x23, 1, 0xF014);
    cankit::update();
    uint32_t id = 0;
    EXPECT_EQ(sentPacket(&id), (Bytes{0x02, 0x14, 0xF0, 0x01, 0x44, 0x00}));
    EXPECT_EQ(id, 0x0DED2380u);

    // An acknowledgement addressed to everyone, destination 255, must put nothing on the bus.
    n2kGfSendAck(255, 1, 0xF014);
    cankit::update();
    EXPECT_TRUE(cankit::takeSent().empty());
}

TEST_F(N2kGroupFunction, ReplyToARequestSentToEveryoneIsDropped) {
    // The reply depends on the message being handled at the moment, so a request is set as the
    // current received message, first sent to 255 and then to our own address 0x80.
    J1939Sf request{};
    request.msg.type.w = J1939_MSG_SF;
    for (uint8_t destination : {uint8_t{255}, uint8_t{0x80}}) {
        // The destination is bits 8 to 15 of the id, which gives 0x0DEDFF23 for everyone and
        // 0x0DED8023 for us. Both come from source 0x23.
        request.msg.msgId = 0x0DED0023u | static_cast<uint32_t>(destination) << 8;
        request.msg.length = 8;
        j1939RxSetMsg(&request.msg);
        // The start succeeds in both rounds, so callers can write their reply as usual; the
        // broadcast case shows no effect until the frames are looked for.
        ASSERT_TRUE(n2kGfStart(0x23, 1, 0xF014, 2));
        n2kGfAckEnd(1, 2);
        // The current message points to a local variable and must be cleared before that goes out
        // of scope.
        j1939RxSetMsg(nullptr);
        cankit::update();
        if (destination == 255) {
            EXPECT_TRUE(cankit::takeSent().empty());
        } else {
            // The two codes passed to n2kGfAckEnd share one byte, the first in the low half: 1 and
            // 2 give 0x21.
            EXPECT_EQ(sentPacket(), (Bytes{0x02, 0x14, 0xF0, 0x01, 0x21, 0x00}));
        }
    }
}

TEST_F(N2kGroupFunction, SequenceCounterIsSharedAndNothingStartsUnclaimed) {
    uint8_t seq[2];
    for (uint8_t& s : seq) {
        ASSERT_EQ(n2kGfCommandStart(0x23, 0, 0xEE00), 1);
        n2kGfSend();
        cankit::update();
        // The top three bits of a frame's first byte are the sequence number. It wraps after 7,
        // hence the mask in the comparison below.
        s = cankit::takeSent()[0].data[0] >> 5;
    }
    EXPECT_EQ((seq[0] + 1) & 7, seq[1]);
    j1939Device->flags = 0;
    EXPECT_EQ(n2kGfCommandStart(0x23, 0, 0xEE00), 0);
    EXPECT_EQ(n2kGfRequestStart(0x23, 0, 0xEE00), 0);
}

TEST(N2kFieldCodec, PgnLittleEndianThenHighByte) {
    const uint8_t in[] = {0x14, 0xF0, 0x01};
    NxIStream s;
    nxInStreamInit(&s, in, sizeof in);
    uint32_t pgn = 0;
    n2kInPgn(&pgn);
    // 0x14 + 0xF0 * 256 + 0x01 * 65536 is 126996. Writing takes the high byte and the low 16 bits
    // as separate arguments and must give the same three bytes.
    EXPECT_EQ(pgn, 126996u);
    uint8_t out[3] = {};
    NxOStream o;
    nxOutStreamInit(&o, out, sizeof out);
    n2kOutPgn(0x01, 0xF014);
    EXPECT_EQ(Bytes(out, out + 3), Bytes(in, in + 3));
}

// ---- Product information ----------------------------------------------------------------

class N2kProduct : public N2kGroupFunction {};

// Makes a text field of exactly 32 bytes: shorter text is padded and longer text is cut without a
// terminator.
Bytes text32(const char* text, uint8_t pad) {
    Bytes b(text, text + std::strlen(text));
    b.resize(32, pad);
    return b;
}

// Builds a full message of 4 + 4 * 32 + 2 = 134 bytes. The four texts are padded in different
// ways, with 0xFF, zeros and spaces, as the decoder has to trim each of them. The numbers are low
// byte first, so 0x34 0x08 is 2100.
Bytes productInfo() {
    Bytes p = {0x34, 0x08, 0x39, 0x30}; // database version 2100, product code 12345
    for (const Bytes& t : {text32("Smart Shunt   \xFF\xFF", 0xFF), text32("v4.07", 0x00),
                           text32("1", ' '), text32("HQ2042ABCDE", 0xFF)}) {
        p.insert(p.end(), t.begin(), t.end());
    }
    p.push_back(2); // certification level
    p.push_back(1); // load equivalency
    return p;
}

TEST_F(N2kProduct, DecodedIntoTheDeviceEntryOnce) {
    cankit::injectClaim(0x23, 0xC0469900, 0x00400007);
    cankit::advance(1);
    NxCanDevice* dev = j1939NmtFindByAddress(0x23);
    ASSERT_NE(dev, nullptr);

    // Asked for once the device is ready.
    dev->requestFlags = N2K_PRODUCT_REQUEST;
    n2kProductInfoRequest(dev);
    // The first call comes too early after the claim and must leave the flag set, so that a later
    // call can try again. After seven ticks the request goes out and the flag is cleared.
    EXPECT_EQ(dev->requestFlags, N2K_PRODUCT_REQUEST);
    for (int i = 0; i < 7; ++i) {
        cankit::tick();
    }
    n2kProductInfoRequest(dev);
    EXPECT_EQ(dev->requestFlags, 0);
    cankit::update();
    auto requests = cankit::sentWithPgn(cankit::takeSent(), J1939_PGN_REQUEST);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].id, 0x18EA2380u);
    EXPECT_EQ(requests[0].data, (Bytes{0x14, 0xF0, 0x01}));

    Bytes info = productInfo();
    // Sent as the device would: frames written out by hand.
    std::vector<Bytes> frames;
    frames.push_back({0x20, static_cast<uint8_t>(info.size())});
    frames[0].insert(frames[0].end(), info.begin(), info.begin() + 6);
    // 134 bytes need 19 frames after frame 0. The last starts at offset 132 and holds two data
    // bytes and five of padding.
    for (size_t pos = 6, k = 1; pos < info.size(); pos += 7, ++k) {
        Bytes f = {static_cast<uint8_t>(0x20 | k)};
        for (size_t i = pos; i < pos + 7; ++i) {
            f.push_back(i < info.size() ? info[i] : 0xFF);
        }
        frames.push_back(f);
    }
    for (const Bytes& f : frames) {
        cankit::inject(0x19F01423, f);
    }
    cankit::update();
    EXPECT_EQ(dev->databaseVersion, 2100);
    EXPECT_EQ(dev->productCode, 12345);
    EXPECT_STREQ(dev->modelId, "Smart Shunt");
    EXPECT_STREQ(dev->softwareVersion, "v4.07");
    EXPECT_STREQ(dev->modelVersion, "1");
    EXPECT_STREQ(dev->serialCode, "HQ2042ABCDE");
    EXPECT_EQ(dev->certificationLevel, 2);
    EXPECT_EQ(dev->loadEquivalency, 1);
    EXPECT_EQ(dev->infoFlags, N2K_PRODUCT_RECEIVED);

    // Taken once: a second message changes nothing.
    info[4] = 'X';
    j1939RxSetMsg(nullptr);
    N2kFp* again = n2kFpRxAlloc();
    again->msg.msgId = 0x19F01423;
    again->msg.length = static_cast<uint16_t>(info.size());
    std::copy(info.begin(), info.end(), again->data);
    j1939RxSetMsg(&again->msg);
    n2kProductInfoRx();
    // The current message has to be cleared before its packet is freed, or it would point to
    // released memory.
    j1939RxSetMsg(nullptr);
    n2kFpRxFree(again);
    EXPECT_STREQ(dev->modelId, "Smart Shunt");
}

TEST_F(N2kProduct, ShortMessageIsNotTakenAsReceived) {
    cankit::injectClaim(0x23, 0xC0469900, 0x00400007);
    cankit::advance(1);
    NxCanDevice* dev = j1939NmtFindByAddress(0x23);
    ASSERT_NE(dev, nullptr);
    dev->requestFlags = N2K_PRODUCT_REQUEST;
    Bytes info = productInfo();
    // The message ends ten bytes into the software version. All of "v4.07" lies within those ten
    // bytes, yet the field must stay empty because it is incomplete.
    info.resize(4 + 32 + 10); // the second text cut short
    N2kFp* fp = n2kFpRxAlloc();
    fp->msg.msgId = 0x19F01423;
    fp->msg.length = static_cast<uint16_t>(info.size());
    std::copy(info.begin(), info.end(), fp->data);
    j1939RxSetMsg(&fp->msg);
    n2kProductInfoRx();
    j1939RxSetMsg(nullptr);
    n2kFpRxFree(fp);
    EXPECT_STREQ(dev->modelId, "Smart Shunt");
    EXPECT_STREQ(dev->softwareVersion, "");
    EXPECT_EQ(dev->infoFlags, 0);
    // The request stays open after a short message, so the device can be asked again, while the
    // texts that were complete are kept.
    EXPECT_EQ(dev->requestFlags, N2K_PRODUCT_REQUEST);
}

TEST(N2kCopyString32, TrimsPaddingButNeverTheFirstCharacter) {
    // Trailing zeros, blanks, 0xFF and control characters are trimmed, but a tab inside the text
    // stays. A field made up of padding alone keeps its first byte, so the result isn't empty.
    struct Row {
        Bytes field;
        const char* expect;
    } rows[] = {
        {text32("ABC  ", 0xFF), "ABC"},
        {text32("ABC", 0x00), "ABC"},
        {text32("", 0xFF), "\xFF"},
        {text32(" ", ' '), " "},
        {text32("0123456789012345678901234567890123", 'x'), "01234567890123456789012345678901"},
        {text32("A\tB\r", 0xFF), "A\tB"},
    };
    for (const Row& r : rows) {
        // Room for 32 characters and the terminator. The fill of 'q' leaves no zero in the buffer,
        // so the terminator has to come from the copy itself.
        char out[33];
        std::memset(out, 'q', sizeof out);
        n2kCopyString32(out, r.field.data());
        EXPECT_STREQ(out, r.expect);
    }
}

// ---- Field decoders ------------------------------------------------------------------------

TEST(N2kFieldDecoders, ItemsFromKnownFields) {
    NxItem* root = nxItemCreateChild(nullptr, "root");
    NxItem* item = nxItemCreateChild(root, "v");
    // One entry for each decoder under test. Div128 gives ten times the raw value over 128, kept
    // to one decimal: 127 gives 9.92 and then 9.9. Sn32Offset subtracts 2000000000, so 0x773595F4,
    // which is 2000000500, gives 500.
    enum class Fn { Div128, Sn32Offset, Sn16Dec2, Sn16Dec1, Un16Dec2Checked, Un32Dec2, Un16 };
    struct Row {
        const char* name;
        Fn fn;
        Bytes input;
        bool valid;
        double expect;
    } rows[] = {
        {"1/128: 1280 is 100.0", Fn::Div128, {0x00, 0x05}, true, 100.0},
        {"1/128: 65534 is 5119.8", Fn::Div128, {0xFE, 0xFF}, true, 5119.8},
        {"1/128: 127 is 9.92, so 9.9", Fn::Div128, {0x7F, 0x00}, true, 9.9},
        {"1/128: 13 is 1.015, so 1.0", Fn::Div128, {0x0D, 0x00}, true, 1.0},
        {"1/128: not available", Fn::Div128, {0xFF, 0xFF}, false, 0},
        {"1/128: cut short", Fn::Div128, {0x05}, false, 0},
        {"offset 2e9", Fn::Sn32Offset, {0xF4, 0x95, 0x35, 0x77}, true, 500},
        {"offset 2e9 below zero", Fn::Sn32Offset, {0x00, 0x00, 0x00, 0x00}, true, -2000000000.0},
        {"offset 2e9 not available", Fn::Sn32Offset, {0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
        {"signed 0.01", Fn::Sn16Dec2, {0x9C, 0xFF}, true, -1.0},
        {"signed 0.1", Fn::Sn16Dec1, {0x39, 0x30}, true, 1234.5},
        {"signed not available", Fn::Sn16Dec1, {0xFF, 0x7F}, false, 0},
        {"unsigned 0.01 checked", Fn::Un16Dec2Checked, {0xD2, 0x04}, true, 12.34},
        {"unsigned out of range", Fn::Un16Dec2Checked, {0xFE, 0xFF}, false, 0},
        {"unsigned 32 0.01", Fn::Un32Dec2, {0x10, 0x27, 0x00, 0x00}, true, 100.0},
        {"unsigned 16 whole", Fn::Un16, {0x34, 0x12}, true, 0x1234},
        {"unsigned 16 cut short", Fn::Un16, {0x34}, false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        NxIStream s;
        nxInStreamInit(&s, r.input.data(), r.input.size());
        // Neither 0 nor 1, so a row whose decoder was never called fails.
        int result = -1;
        switch (r.fn) {
        case Fn::Div128:
            result = nxInItemUn16Div128(item);
            break;
        case Fn::Sn32Offset:
            result = nxInItemSn32Offset(item);
            break;
        case Fn::Sn16Dec2:
            result = nxInItemSn16Dec2(item);
            break;
        case Fn::Sn16Dec1:
            result = nxInItemSn16Dec1(item);
            break;
        case Fn::Un16Dec2Checked:
            result = nxInItemUn16Dec2Checked(item);
            break;
        case Fn::Un32Dec2:
            result = nxInItemUn32Dec2(item);
            break;
        case Fn::Un16:
            result = nxInItemUn16Cb(item);
            break;
        }
        EXPECT_EQ(result, r.valid ? 1 : 0);
        // All rows share one item, so a failed read has to mark it invalid and not leave the value
        // of the row before standing.
        EXPECT_EQ(nxItemIsValid(item) != 0, r.valid);
        if (r.valid) {
            NxVariant v;
            nxItemPeekValue(item, &v);
            // The decoders store different types, so the value is read from the member that tp
            // names; whatever is neither float nor Sn32 is taken as Un16.
            const double got = v.type.tp == NX_FLOAT  ? v.value.Float
                               : v.type.tp == NX_SN32 ? v.value.Sn32
                                                      : v.value.Un16;
            // The relative part allows for the precision of a float and the fixed part for values
            // near zero. At 9.9 the tolerance is about 0.001, small enough to tell 9.9 from 9.92.
            EXPECT_NEAR(got, r.expect, std::fabs(r.expect) * 1e-6 + 1e-3);
        }
    }
    // Without an item the reader must report 0 instead of storing a value.
    EXPECT_EQ(nxInItem(nullptr, NX_UN16, 0), 0);
    nxItemRemoveTree(root);
}

} // namespace
