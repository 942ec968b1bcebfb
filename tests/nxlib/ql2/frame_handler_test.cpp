// The QL2 frame handler on the fake port, driven by manual ticks.
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ql2test;

class FrameHandler : public StackTest {};

// Recorder for reply handlers and done callbacks.
std::vector<std::string> events;
// What recordingHandler returns for a frame: 0 accepts it and ends the exchange, 1 refuses it and
// the message goes on waiting. timeoutResult works the same way for a timeout, where 1 leads to
// another write.
int replyResult = 1;
int timeoutResult = 1;

// Logs the call as text, a frame with its length in hex: the payload FF 'V' 01 gives "frame 03".
int recordingHandler(int event, Ql2RxMsg* frame) {
    events.push_back(event == QL2_FRAME  ? "frame " + hex({frame->length})
                     : event == QL2_SENT ? "sent"
                                         : "timeout");
    return event == QL2_FRAME ? replyResult : event == QL2_TIMEOUT ? timeoutResult : 1;
}

void recordingDone() {
    events.push_back("done");
}

// Takes a message from the pool and fills it from index 1, so six payload bytes end at index 6 and
// the checksum belongs at index 7. The message goes back to the pool when its exchange ends or on
// a reset.
Ql2Msg* message(const Bytes& payload, bool sendNow = false) {
    Ql2Msg* msg = ql2TxAlloc();
    EXPECT_NE(msg, nullptr);
    msg->length = static_cast<uint8_t>(payload.size());
    for (size_t i = 0; i < payload.size(); ++i)
        msg->at(1 + i) = payload[i];
    msg->handler = recordingHandler;
    msg->done = recordingDone;
    msg->sendNow = sendNow;
    return msg;
}

void resetRecorder() {
    events.clear();
    replyResult = 1;
    timeoutResult = 1;
}

TEST_F(FrameHandler, WritesLengthPayloadChecksum) {
    resetRecorder();
    ql2FhQueueFrame(message({0xFF, 'V'}, true));
    ASSERT_EQ(fakePort.writes.size(), 1u);
    // The checksum makes the frame add up to zero in eight bits: 02 + FF + 56 = 157 hex, low byte
    // 57, and 100 - 57 = A9.
    EXPECT_EQ(hex(lastWrite()), "02 FF 56 A9");
    EXPECT_EQ(events, (std::vector<std::string>{"sent"}));
    EXPECT_EQ(hookLog.txFrames, 1);
    EXPECT_EQ(ql2.fh.txFrames, 1u);
    EXPECT_NE(logText.find("> 02 FF 'V A9"), std::string::npos);
}

TEST_F(FrameHandler, FrameWithOwnChecksumGoesOutUnchanged) {
    Ql2Msg* msg = message({0x21, 0, 0, 0, 0, 0});
    msg->handler = nullptr;
    // The handler must not add a checksum here. The computed one would be D9, as 06 + 21 = 27 hex,
    // so the C7 on the wire proves that the caller's byte was kept.
    msg->appendChecksum = 0;
    msg->at(7) = 0xC7;
    ql2FhQueueFrame(msg);
    ticks(1);
    EXPECT_EQ(hex(lastWrite()), "06 21 00 00 00 00 00 C7");
    EXPECT_EQ(ql2FhTxFreeCount(), 4); // no reply handler: the exchange ends when written
}

TEST_F(FrameHandler, SendNowGoesAtOnceOthersAtTheNextTick) {
    resetRecorder();
    ql2FhQueueFrame(message({0xFF, 'L'}));
    EXPECT_TRUE(fakePort.writes.empty());
    ticks(1);
    EXPECT_EQ(fakePort.writes.size(), 1u);
    // The first message is still waiting for an answer and would block the head of the queue, so
    // it is cleared before the second part.
    ql2FhReset();
    fakePort.writes.clear();
    ql2FhQueueFrame(message({0xFF, 'L'}, true));
    EXPECT_EQ(fakePort.writes.size(), 1u);
}

TEST_F(FrameHandler, UnansweredMessageIsWrittenFiveTimesThenGivenUp) {
    resetRecorder();
    ql2FhQueueFrame(message({0xFF, 'V'}, true));
    // The entry 0 stands for the immediate write caused by sendNow, before any tick.
    std::vector<size_t> writeTicks{0};
    // Writes come 20 ticks apart. Running to tick 120 goes past the point where a sixth write
    // would come, tick 100.
    for (int t = 1; t <= 120; ++t) {
        const size_t before = fakePort.writes.size();
        ticks(1);
        if (fakePort.writes.size() != before)
            writeTicks.push_back(size_t(t));
    }
    EXPECT_EQ(writeTicks, (std::vector<size_t>{0, 20, 40, 60, 80}));
    EXPECT_EQ(hookLog.count("noReply"), 1);
    // A message that is given up goes back to the pool without its done callback; the noReply hook
    // reports it instead.
    EXPECT_EQ(std::count(events.begin(), events.end(), "done"), 0);
    EXPECT_EQ(ql2FhTxFreeCount(), 4);
    EXPECT_EQ(ql2.fh.txState, QL2_TX_IDLE);
    EXPECT_NE(logText.find("WRN.ql2_fh: ql2 no reply"), std::string::npos);
}

TEST_F(FrameHandler, HandlerThatAcceptsTheTimeoutEndsTheExchange) {
    resetRecorder();
    // With 0 the handler takes the first timeout as the end of the exchange, so done runs and
    // nothing is written again.
    timeoutResult = 0;
    ql2FhQueueFrame(message({0xFF, 'V'}, true));
    ticks(20);
    EXPECT_EQ(events, (std::vector<std::string>{"sent", "timeout", "done"}));
    EXPECT_EQ(fakePort.writes.size(), 1u);
    EXPECT_EQ(hookLog.count("noReply"), 0);
}

TEST_F(FrameHandler, AnswerCompletesAndTheNextMessageFollows) {
    resetRecorder();
    replyResult = 0;
    ql2FhQueueFrame(message({0xFF, 'V'}, true));
    ql2FhQueueFrame(message({0xFF, 'L'}, true));
    EXPECT_EQ(fakePort.writes.size(), 1u); // only the head is written
    receive(frameOf({0xFF, 'V', 1}));
    // The second message had sendNow, so it went out when the first one finished.
    EXPECT_EQ(fakePort.writes.size(), 2u);
    // The second "sent" comes before "done": the next message is written first, and then the
    // finished one's callback runs. Code in a done callback must not assume that the line is idle.
    EXPECT_EQ(events, (std::vector<std::string>{"sent", "frame 03", "sent", "done"}));
    EXPECT_EQ(hookLog.rxHooked.size(), 1u);
    EXPECT_EQ(hookLog.rxTraced.size(), 1u);
}

TEST_F(FrameHandler, RefusedFrameIsSeenByTheHooksOnly) {
    resetRecorder();
    ql2FhQueueFrame(message({0xFF, 'V'}, true));
    receive(frameOf({0xFF, 'Q'}));
    EXPECT_EQ(events, (std::vector<std::string>{"sent", "frame 02"}));
    // Refusing the frame leaves the exchange open, so the message still waits for its answer or
    // timeout.
    EXPECT_EQ(ql2.fh.txState, QL2_TX_WAITING);
    // With nothing waiting a frame reaches the hooks and nothing else.
    ql2FhReset();
    events.clear();
    receive(frameOf({0x20, 1, 2}));
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(hookLog.rxHooked.size(), 2u);
}

// Globals, because the done callback is a plain function pointer and its lambda cannot capture.
Ql2Msg* queuedByDone = nullptr;
int freeSeenByDone = -1;

TEST_F(FrameHandler, DoneCallbackFindsItsMessageBackInThePool) {
    resetRecorder();
    replyResult = 0;
    Ql2Msg* msg = message({0xFF, 'V'}, true);
    msg->done = [] {
        freeSeenByDone = ql2FhTxFreeCount();
        queuedByDone = ql2TxAlloc();
        queuedByDone->length = 2;
        queuedByDone->at(1) = 0xFF;
        queuedByDone->at(2) = 'L';
        queuedByDone->sendNow = 1;
        ql2FhQueueFrame(queuedByDone);
    };
    ql2FhQueueFrame(msg);
    receive(frameOf({0xFF, 'V'}));
    // All four messages are free inside the callback, so the finished one was returned before done
    // was called. Its contents may be overwritten from then on, as this callback does when it gets
    // the same message again.
    EXPECT_EQ(freeSeenByDone, 4);
    EXPECT_EQ(queuedByDone, msg); // the last freed message is taken first
    EXPECT_EQ(hex(lastWrite()), "02 FF 4C B3");
}

TEST_F(FrameHandler, PoolHoldsFourMessages) {
    Ql2Msg* msgs[4];
    for (auto& m : msgs)
        m = ql2TxAlloc();
    // An exhausted pool answers with null, which callers have to check.
    EXPECT_EQ(ql2TxAlloc(), nullptr);
    for (auto* m : msgs)
        EXPECT_NE(m, nullptr);
}

TEST_F(FrameHandler, QueueingALinkedMessageIsAProgrammingError) {
    Ql2Msg* msg = message({0xFF, 'L'});
    // Without sendNow the message stays linked until a tick, so queueing it again finds it as the
    // tail and trips the assertion.
    ql2FhQueueFrame(msg);
    EXPECT_DEATH(ql2FhQueueFrame(msg), "tail != frm");
}

// ---- Receiving -------------------------------------------------------------------------------

TEST_F(FrameHandler, LengthBytesThatStartNoFrame) {
    // 0, 21 and 0xFF (0x7F) start no frame; the next byte is tried as a length byte again.
    feed({0x00, 0x15, 0xFF});
    receive(frameOf({0x20, 0x01}));
    ASSERT_EQ(hookLog.rxHooked.size(), 1u);
    EXPECT_EQ(hex(hookLog.rxHooked[0]), hex(frameOf({0x20, 0x01})));
}

TEST_F(FrameHandler, StatusFrameIsCheckedWholeAndSeenWithoutItsStatusBytes) {
    const Bytes status = statusFrameOf({0x20, 0x41, 0x42}, 0x11, 0x22);
    ASSERT_EQ(status.size(), 7u);
    // The top bit marks a status frame and the rest is the length: three payload bytes plus two
    // status bytes give 0x85. With the length byte and the checksum that makes seven bytes.
    ASSERT_EQ(status[0], 0x85);
    receive(status);
    ASSERT_EQ(hookLog.rxTraced.size(), 1u);
    EXPECT_EQ(hookLog.rxTraced[0].size(), 7u); // the trace sees all seven bytes
    ASSERT_EQ(hookLog.rxHooked.size(), 1u);
    EXPECT_EQ(hookLog.rxHooked[0][0], 3); // the handlers see length 3
    EXPECT_EQ(ql2.fh.rxFrames, 1u);
}

TEST_F(FrameHandler, StatusFrameTooShortForItsStatusBytesIsDropped) {
    // Lengths 1 and 2 leave no payload once the two status bytes are taken off. The checksums are
    // valid, for example 81 + 10 = 91 hex gives 6F, so the length alone causes the drop.
    for (uint8_t length : {uint8_t(0x81), uint8_t(0x82)}) {
        Bytes b{length};
        for (int i = 0; i < (length & 0x7F); ++i)
            b.push_back(0x10);
        uint8_t sum = 0;
        for (uint8_t x : b)
            sum = static_cast<uint8_t>(sum + x);
        b.push_back(static_cast<uint8_t>(-sum));
        receive(b);
    }
    EXPECT_TRUE(hookLog.rxHooked.empty());
    EXPECT_EQ(ql2.fh.rxShortStatus, 2u);
    // The stream stays in step: a good frame right after is taken.
    receive(frameOf({0x20}));
    EXPECT_EQ(hookLog.rxHooked.size(), 1u);
}

TEST_F(FrameHandler, BadChecksumIsDroppedAndCounted) {
    Bytes b = frameOf({0xFF, 'V', 1, 2});
    // Flipping one bit of the last byte spoils the checksum and leaves the length right, so the
    // next frame still starts in step.
    b.back() ^= 1;
    receive(b);
    EXPECT_TRUE(hookLog.rxHooked.empty());
    EXPECT_EQ(ql2.fh.rxChecksumErrors, 1u);
    EXPECT_NE(logText.find("ERR.ql2fh: invalid checksum"), std::string::npos);
    receive(frameOf({0x20}));
    EXPECT_EQ(hookLog.rxHooked.size(), 1u);
}

TEST_F(FrameHandler, PartialFrameTimesOutSevenTicksAfterItsFirstByte) {
    // Eight payload bytes make a frame of ten. One byte before the loop and six inside it leave
    // the frame incomplete when the seventh tick comes.
    const Bytes b = frameOf({1, 2, 3, 4, 5, 6, 7, 8});
    feed({b[0]});
    for (int t = 1; t <= 6; ++t) {
        feed({b[size_t(t)]}); // bytes keep trickling in; the timer is not restarted
        ql2FhTick();
        EXPECT_EQ(ql2.fh.rxTimeouts, 0u) << "tick " << t;
    }
    ql2FhTick();
    EXPECT_EQ(ql2.fh.rxTimeouts, 1u);
    EXPECT_NE(logText.find("ERR.ql2fh: rx timeout"), std::string::npos);
    // The rest of the old frame is not taken as a frame; a new one is.
    receive(frameOf({0x20, 0x30}));
    ASSERT_FALSE(hookLog.rxHooked.empty());
    EXPECT_EQ(hex(hookLog.rxHooked.back()), hex(frameOf({0x20, 0x30})));
}

TEST_F(FrameHandler, ThirdFrameIsLostWhileTwoWait) {
    feed(frameOf({0x20, 1}));
    feed(frameOf({0x20, 2}));
    feed(frameOf({0x20, 3}));
    // Two complete frames can wait for ql2FhUpdate. The third has nowhere to go, and its four
    // bytes, length, 20, 03 and checksum, are counted as lost one by one.
    EXPECT_EQ(ql2.fh.rxLostBytes, 4u);
    EXPECT_NE(logText.find("WRN.ql2: lost incoming byte 03"), std::string::npos);
    ql2FhUpdate();
    ASSERT_EQ(hookLog.rxHooked.size(), 2u);
    // Index 0 is the length and 1 the byte 20, so index 2 tells the frames apart: the second one
    // survived.
    EXPECT_EQ(hookLog.rxHooked[1][2], 2);
}

// The reset meets a message in flight, one still queued and a received frame not yet handed out.
// All of them must go back to their pools, and the counters start again at zero.
TEST_F(FrameHandler, ResetEmptiesQueuesAndRefillsPools) {
    ql2FhQueueFrame(message({0xFF, 'V'}, true));
    ql2FhQueueFrame(message({0xFF, 'L'}));
    feed(frameOf({0x20}));
    ql2FhReset();
    EXPECT_EQ(ql2.fh.msgOut, nullptr);
    EXPECT_EQ(ql2.fh.rxMsgMainLoop, nullptr);
    EXPECT_EQ(ql2FhTxFreeCount(), 4);
    EXPECT_EQ(ql2.fh.txState, QL2_TX_IDLE);
    EXPECT_EQ(ql2.fh.txFrames, 0u);
}

} // namespace
