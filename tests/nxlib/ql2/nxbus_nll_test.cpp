// NLL code blocks: the block-count bisection against devices with several block counts, the
// probe's failure paths, and block reads and writes sub-block by sub-block.
#include "ql2/nxbus_nll.hpp"
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace ql2test;

int probeResult = -1;
int probeCalls = 0;
void onProbe(int result) {
    probeResult = result;
    ++probeCalls;
}
int blockCalls = 0;
void onBlock() {
    ++blockCalls;
}

class NllTest : public StackTest {
  protected:
    NxbusDevice* dev = nullptr;
    uint16_t count = 0xFFFF;
    void SetUp() override {
        StackTest::SetUp();
        dev = nxbusDeviceAlloc();
        dev->shortAddress = 2;
        ql2.requestedAddress = 2; // selected already: no 'A' frame in between
        probeResult = -1;
        probeCalls = 0;
        blockCalls = 0;
    }

    // Writes the queued request and returns it (empty when nothing went out).
    Bytes sendQueued() {
        const size_t before = fakePort.writes.size();
        ticks(1);
        return fakePort.writes.size() > before ? lastWrite() : Bytes{};
    }

    // Runs a probe against a device that answers each probe with `answer(block)`; returns the
    // blocks probed, in order.
    std::vector<int> runProbe(const std::function<Bytes(int block)>& answer) {
        std::vector<int> order;
        EXPECT_TRUE(nxbusNllProbe(dev, onProbe, &count));
        for (int guard = 0; guard < 100 && probeCalls == 0; ++guard) {
            const Bytes req = sendQueued();
            if (req.empty())
                break;
            // length 5: 0xFF, letter, 0x5F, sub-block 1, block
            EXPECT_EQ(req.size(), 7u);
            EXPECT_EQ(req[3], 0x5F);
            EXPECT_EQ(req[4], 1);
            order.push_back(req[5]);
            receive(answer(req[5]));
        }
        return order;
    }
};

Bytes validBlock() {
    return monxAnswer(0x96, Bytes(11, 0xAB));
}
Bytes invalidBlock() {
    return monxAnswer(0x80, {2});
}

TEST_F(NllTest, BisectionFindsTheBlockCount) {
    struct Case {
        int valid;
        std::vector<int> order; // empty: only the count is checked
    };
    const Case cases[] = {
        {0, {0}},  {1, {}},   {3, {0, 255, 127, 63, 31, 15, 7, 3, 1, 2}},
        {64, {}},  {100, {}}, {128, {0, 255, 127, 254, 190, 158, 142, 134, 130, 128, 127}},
        {200, {}}, {254, {}}, {255, {0, 255, 127, 254}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.valid);
        SetUp();
        const auto order =
            runProbe([&](int block) { return block < c.valid ? validBlock() : invalidBlock(); });
        EXPECT_EQ(probeCalls, 1);
        EXPECT_EQ(probeResult, NLL_PROBE_FOUND);
        EXPECT_EQ(count, c.valid);
        if (!c.order.empty()) {
            EXPECT_EQ(order, c.order);
        }
        EXPECT_LE(order.size(), 18u);
    }
}

TEST_F(NllTest, BisectionStepsAlone) {
    // Every count from 0 to 255 with a perfectly marked device, through the pure step.
    for (int valid = 0; valid <= 255; ++valid) {
        NllProbe p;
        nllProbeInit(&p, 255);
        int steps = 0;
        while (!nllProbeStep(&p, p.cur < valid) && ++steps < 40) {
        }
        ASSERT_LT(steps, 40) << valid;
        EXPECT_EQ(nllProbeCount(&p), valid) << valid;
    }
}

TEST_F(NllTest, NotSupportedAnswer) {
    runProbe([](int) { return monxAnswer(0x80); }); // length byte 3
    EXPECT_EQ(probeCalls, 1);
    EXPECT_EQ(probeResult, NLL_PROBE_NOT_SUPPORTED);
    EXPECT_EQ(count, 0);
}

TEST_F(NllTest, AnswerThatCannotBeSteppedOnEndsWithFailure) {
    // A 0x80 answer that is neither "not supported" nor "invalid block": the search has no way
    // to go on, and must not leave the caller waiting.
    const auto order =
        runProbe([](int block) { return block == 0 ? validBlock() : monxAnswer(0x80, {7}); });
    EXPECT_EQ(order, (std::vector<int>{0, 255}));
    EXPECT_EQ(probeCalls, 1);
    EXPECT_EQ(probeResult, NLL_PROBE_FAILED);
    EXPECT_EQ(count, 0);
    EXPECT_NE(logText.find("NLL probe failed"), std::string::npos);
}

TEST_F(NllTest, WronglyMarkedBlocksEndTheSearch) {
    // Block 255 cannot be valid; a device that says so while 254 is invalid sends the bisection
    // back to block 254 for good. The search gives up instead of probing without end.
    const auto order = runProbe(
        [](int block) { return block == 0 || block == 255 ? validBlock() : invalidBlock(); });
    EXPECT_EQ(probeCalls, 1);
    EXPECT_EQ(probeResult, NLL_PROBE_FAILED);
    EXPECT_EQ(count, 0);
    ASSERT_GE(order.size(), 4u);
    EXPECT_EQ(order[3], 254);
    EXPECT_LE(order.size(), 40u);
    // Every block valid, 255 included: the top is taken as the last block.
    SetUp();
    runProbe([](int) { return validBlock(); });
    EXPECT_EQ(probeCalls, 1);
    EXPECT_EQ(probeResult, NLL_PROBE_FOUND);
    EXPECT_EQ(count, 255);
}

TEST_F(NllTest, ForeignFramesDoNotStepTheSearch) {
    EXPECT_TRUE(nxbusNllProbe(dev, onProbe, &count));
    sendQueued();
    // A wrong code and a stale letter are not answers to the probe.
    receive(monxAnswer(0x85, {1, 2}));
    receive(frameOf({0xFF, 'Q', 0x96, 1, 2, 3}));
    EXPECT_EQ(sendQueued(), Bytes{}); // still waiting for block 0
    receive(invalidBlock());
    EXPECT_EQ(probeResult, NLL_PROBE_FOUND);
    EXPECT_EQ(count, 0);
}

TEST_F(NllTest, ReadBlockSubBlockBySubBlock) {
    NllBlock block{};
    ASSERT_TRUE(nxbusNllReadBlock(dev, onBlock, 7, &block));
    for (int s = 0; s < 6; ++s) {
        const Bytes req = sendQueued();
        ASSERT_EQ(req.size(), 7u);
        EXPECT_EQ(req[3], 0x5F);
        EXPECT_EQ(req[4], s + 1);
        EXPECT_EQ(req[5], 7);
        Bytes data(11);
        for (int i = 0; i < 11; ++i)
            data[i] = static_cast<uint8_t>(s * 11 + i);
        EXPECT_EQ(block.status, NLL_BLOCK_READING);
        receive(monxAnswer(0x96, data));
    }
    EXPECT_EQ(blockCalls, 1);
    EXPECT_EQ(block.status, NLL_BLOCK_READ);
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(block.data[i], i);
    EXPECT_EQ(sendQueued(), Bytes{});
}

TEST_F(NllTest, ReadBlockFinalStatuses) {
    struct Case {
        Bytes data;
        uint8_t code;
        uint32_t status;
    };
    const Case cases[] = {
        {{}, 0x96, NLL_BLOCK_EMPTY},
        {{}, 0x80, NLL_BLOCK_NOT_SUPPORTED},
        {{2}, 0x80, NLL_BLOCK_ERROR},
    };
    for (const Case& c : cases) {
        SetUp();
        NllBlock block{};
        ASSERT_TRUE(nxbusNllReadBlock(dev, onBlock, 0, &block));
        sendQueued();
        receive(monxAnswer(c.code, c.data));
        EXPECT_EQ(block.status, c.status);
        EXPECT_EQ(blockCalls, 1);
        EXPECT_EQ(sendQueued(), Bytes{});
    }
    // "Empty" is an answer to the first sub-block only.
    SetUp();
    NllBlock block{};
    ASSERT_TRUE(nxbusNllReadBlock(dev, onBlock, 0, &block));
    sendQueued();
    receive(monxAnswer(0x96, Bytes(11, 1)));
    sendQueued();
    receive(monxAnswer(0x96));
    EXPECT_EQ(block.status, NLL_BLOCK_READING);
    EXPECT_EQ(blockCalls, 0);
}

TEST_F(NllTest, WriteBlockFromTheEnd) {
    uint8_t data[64];
    for (int i = 0; i < 64; ++i)
        data[i] = static_cast<uint8_t>(0x40 + i);
    ASSERT_TRUE(nxbusNllWriteBlock(dev, onBlock, 9, data));
    const uint8_t codes[] = {'^', ']', '\\', '[', 'Z', 'Y'};
    const int offsets[] = {55, 44, 33, 22, 11, 0};
    for (int s = 0; s < 6; ++s) {
        const Bytes req = sendQueued();
        ASSERT_EQ(req.size(), 17u) << s; // length byte 15
        EXPECT_EQ(req[0], 15);
        EXPECT_EQ(req[3], codes[s]);
        EXPECT_EQ(nllWriteOffset(codes[s]), offsets[s]);
        EXPECT_EQ(req[4], 9);
        const int n = s == 0 ? 9 : 11;
        for (int i = 0; i < 11; ++i)
            EXPECT_EQ(req[5 + i], i < n ? data[offsets[s] + i] : 0) << s << " " << i;
        EXPECT_EQ(blockCalls, 0);
        receive(monxAnswer(0x97));
    }
    EXPECT_EQ(blockCalls, 1);
    EXPECT_EQ(sendQueued(), Bytes{});
}

TEST_F(NllTest, SupportNeedsFirmwareAndLongFrames) {
    dev->versionNumber = 2623205;
    dev->capabilities = NXBUS_CAP_LONG_FRAMES;
    EXPECT_TRUE(nxbusNllSupported(dev));
    dev->versionNumber = 2623204;
    EXPECT_FALSE(nxbusNllSupported(dev));
    dev->versionNumber = 2623205;
    dev->capabilities = 0;
    EXPECT_FALSE(nxbusNllSupported(dev));
}

} // namespace
