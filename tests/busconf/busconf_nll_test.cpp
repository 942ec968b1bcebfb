// The packed assistant code: unpacking known bytes, comparison, and the reader and writer driven
// request by request on the stack's fake port.
#include "busconf/src/busconf_nll.hpp"
#include "busconf/src/busconf_profile.hpp"

#include "ql2/nxbus_nll.hpp"
#include "ql2_stack2_kit.hpp"
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

namespace {

using namespace ql2test;

TEST(NllPacked, UnpacksRecordsOfLiteralsAndFill) {
    // (2 literal bytes AA BB, fill 0x11 x 3), (0 literal bytes, fill 0xFF x 2)
    const uint8_t packed[] = {0x02, 0x00, 0xAA, 0xBB, 0x11, 0x03,
                              0x00, 0x00, 0x00, 0xFF, 0x02, 0x00};
    auto buffer = std::make_unique<uint8_t[]>(NLL_MAX_CODE);
    ASSERT_EQ(nllUnpack(packed, sizeof packed, buffer.get()), 7);
    const uint8_t expected[] = {0xAA, 0xBB, 0x11, 0x11, 0x11, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(buffer.get(), expected, 7), 0);

    EXPECT_EQ(nllUnpack(packed, 0, buffer.get()), 0);
    // Cut short inside a record, in its literals, and before its fill count.
    EXPECT_EQ(nllUnpack(packed, 1, buffer.get()), -1);
    EXPECT_EQ(nllUnpack(packed, 3, buffer.get()), -1);
    EXPECT_EQ(nllUnpack(packed, 6, buffer.get()), -1);
    // 255 blocks unpack, one byte more does not.
    const uint8_t full[] = {0x00, 0x00, 0xFF, 0xC0, 0x3F};
    EXPECT_EQ(nllUnpack(full, sizeof full, buffer.get()), 16320);
    const uint8_t over[] = {0x00, 0x00, 0xFF, 0xC0, 0x3F, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00};
    EXPECT_EQ(nllUnpack(over, sizeof over, buffer.get()), -1);
}

TEST(NllPacked, SameComparesUnpackedCodes) {
    const uint8_t a[] = {0x00, 0x00, 0xFF, 0x80, 0x00};       // 128 x FF
    const uint8_t b[] = {0x00, 0x00, 0xFF, 0x40, 0x00,        // 64 x FF
                         0x00, 0x00, 0xFF, 0x40, 0x00};       // 64 x FF
    const uint8_t c[] = {0x01, 0x00, 0xFF, 0xFF, 0x7F, 0x00}; // FF, then 127 x FF
    const uint8_t d[] = {0x00, 0x00, 0xFF, 0x7F, 0x00};       // 127 x FF
    const uint8_t broken[] = {0x05, 0x00, 0x01};
    EXPECT_TRUE(nllSame(a, sizeof a, b, sizeof b));
    EXPECT_TRUE(nllSame(a, sizeof a, c, sizeof c));
    EXPECT_FALSE(nllSame(a, sizeof a, d, sizeof d));
    EXPECT_FALSE(nllSame(broken, sizeof broken, broken, sizeof broken));
    EXPECT_TRUE(nllSame(a, 0, b, 0));
}

uint8_t readOutput[NLL_MAX_CODE];
size_t readLength = 0;
int readFailed = -1;
int readCalls = 0;
void onRead(uint8_t*, size_t length, int failed) {
    readLength = length;
    readFailed = failed;
    ++readCalls;
}
int writeResult = -1;
void onWrite(int result) {
    writeResult = result;
}

class NllTransfer : public StackTest {
  protected:
    void SetUp() override {
        StackTest::SetUp();
        ql2ProfileSet(busconfProfile);
        dev = addDevice(2);
        ql2.requestedAddress = 2;
        readLength = 0;
        readFailed = -1;
        readCalls = 0;
        writeResult = -1;
        nllReset();
    }
    NxbusDevice* dev = nullptr;

    // Answers every request until nothing more is written.
    void serve(const std::function<Bytes(const Bytes& request)>& answer) {
        for (int guard = 0; guard < 5000; ++guard) {
            const Bytes req = sendQueued();
            if (req.empty())
                return;
            requests.push_back(req);
            receive(answer(req));
        }
        FAIL() << "did not end";
    }
    std::vector<Bytes> requests;
};

// A block's data: every byte is the block number plus its offset.
Bytes blockData(int b) {
    Bytes d(64);
    for (int i = 0; i < 64; ++i)
        d[size_t(i)] = uint8_t(b + i);
    return d;
}

TEST_F(NllTransfer, ReadPacksRunsOfEmptyBlocks) {
    // Blocks 0-2 valid, 3-9 empty, 10 valid, 11 neither.
    nllRead(dev, readOutput, sizeof readOutput, onRead, 0);
    serve([](const Bytes& req) {
        EXPECT_EQ(req[3], 0x5F);
        const int sub = req[4], b = req[5];
        if (b <= 2 || b == 10) {
            const Bytes d = blockData(b);
            const size_t at = size_t(11 * (sub - 1));
            Bytes part(d.begin() + long(at), d.begin() + long(at + (sub == 6 ? 9 : 11)));
            part.resize(11, 0);
            return monxAnswer(0x96, part);
        }
        if (b <= 9)
            return monxAnswer(0x96); // empty
        return monxAnswer(0x80, {2});
    });
    ASSERT_EQ(readCalls, 1);
    EXPECT_EQ(readFailed, 0);
    ASSERT_EQ(readLength, 266u);
    // (192 literal bytes, fill 0xFF x 448), (64 literal bytes, fill count 0)
    EXPECT_EQ(readOutput[0], 192);
    EXPECT_EQ(readOutput[1], 0);
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(std::memcmp(readOutput + 2 + 64 * b, blockData(b).data(), 64), 0) << b;
    EXPECT_EQ(readOutput[194], 0xFF);
    EXPECT_EQ(readOutput[195] | readOutput[196] << 8, 448);
    EXPECT_EQ(readOutput[197], 64);
    EXPECT_EQ(readOutput[198], 0);
    EXPECT_EQ(std::memcmp(readOutput + 199, blockData(10).data(), 64), 0);
    EXPECT_EQ(readOutput[263], 0xFF);
    EXPECT_EQ(readOutput[264], 0);
    EXPECT_EQ(readOutput[265], 0);
}

TEST_F(NllTransfer, IgnoredCodeReadsAsTheProbedNumberOfEmptyBlocks) {
    nllRead(dev, readOutput, sizeof readOutput, onRead, 1);
    serve([](const Bytes& req) {
        // Blocks 0..5 valid.
        return req[5] < 6 ? monxAnswer(0x96, Bytes(11, 0xAB)) : monxAnswer(0x80, {2});
    });
    ASSERT_EQ(readCalls, 1);
    EXPECT_EQ(readFailed, 0);
    ASSERT_EQ(readLength, 5u);
    const uint8_t expected[] = {0x00, 0x00, 0xFF, 0x80, 0x01}; // 6 blocks: 384 = 0x180
    EXPECT_EQ(std::memcmp(readOutput, expected, 5), 0);
}

TEST_F(NllTransfer, ReadOfAnUnansweredDeviceFailsWhenNothingCanBeQueued) {
    while (ql2TxAlloc() != nullptr) {
    }
    nllRead(dev, readOutput, sizeof readOutput, onRead, 0);
    EXPECT_EQ(readCalls, 1);
    EXPECT_EQ(readFailed, 1);
    EXPECT_EQ(readLength, 0u);
}

TEST_F(NllTransfer, WriteCopiesARepeatedBlock) {
    // Six blocks whose blocks 4 and 5 are equal, packed as one literal record.
    Bytes packed{0x80, 0x01};
    for (int b = 0; b < 6; ++b) {
        const Bytes d = blockData(b == 5 ? 4 : b);
        packed.insert(packed.end(), d.begin(), d.end());
    }
    packed.insert(packed.end(), {0xFF, 0x00, 0x00});
    nllWrite(dev, packed.data(), packed.size(), onWrite);
    std::map<int, int> writesPerBlock;
    std::vector<int> copies;
    serve([&](const Bytes& req) {
        const uint8_t code = req[3];
        if (code == 0x58)
            copies.push_back(req[4]);
        else if (code >= 0x59 && code <= 0x5E)
            ++writesPerBlock[req[4]];
        return monxAnswer(0x97);
    });
    EXPECT_EQ(writeResult, 0);
    EXPECT_EQ(copies, std::vector<int>{5});
    EXPECT_EQ(writesPerBlock, (std::map<int, int>{{0, 6}, {1, 6}, {2, 6}, {3, 6}, {4, 6}}));
    // The first sub-block written of block 0 is its end (bytes 55..63).
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0][3], 0x5E);
    EXPECT_EQ(requests[0][5], 55);
    EXPECT_NE(logText.find("nllWrite n blocks = 6"), std::string::npos);
    EXPECT_NE(logText.find("nllWrite Done"), std::string::npos);
}

TEST_F(NllTransfer, WriteFillsAPartialLastBlockAndRefusesBrokenCodes) {
    // 70 bytes: one whole block and 6 bytes of a second, which is filled up with 0xFF.
    Bytes packed{70, 0};
    for (int i = 0; i < 70; ++i)
        packed.push_back(uint8_t(i));
    packed.insert(packed.end(), {0xFF, 0, 0});
    nllWrite(dev, packed.data(), packed.size(), onWrite);
    Bytes lastBlockStart;
    serve([&](const Bytes& req) {
        if (req[3] == 0x59 && req[4] == 1)
            lastBlockStart.assign(req.begin() + 5, req.begin() + 16);
        return monxAnswer(0x97);
    });
    EXPECT_EQ(writeResult, 0);
    EXPECT_EQ(lastBlockStart, (Bytes{64, 65, 66, 67, 68, 69, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Nothing to write: done at once.
    writeResult = -1;
    nllWrite(dev, packed.data(), 0, onWrite);
    EXPECT_EQ(writeResult, 0);
    const uint8_t broken[] = {0x05, 0x00, 0x01};
    nllWrite(dev, broken, sizeof broken, onWrite);
    EXPECT_EQ(writeResult, 70);
    EXPECT_TRUE(sendQueued().empty());
}

} // namespace
