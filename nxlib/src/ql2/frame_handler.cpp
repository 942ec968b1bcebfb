/*
 * Exchanges length-prefixed, checksummed frames over a serial link, with one request in flight at
 * a time. Requests queue in fh.msgOut, whose head is the current one: startTransmission writes it,
 * ql2FhTxDone starts the wait for a reply, and its handler ends the exchange by returning 0.
 * Received bytes are assembled by ql2FhRxByte and queued, and ql2FhUpdate later passes the frames
 * to the waiting handler. ql2FhTick drives resends and timeouts. Messages come from fixed free
 * lists, which ql2FhInit must fill first.
 */
#include "ql2/frame_handler.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_hooks.hpp"

#include <cstring>

uint8_t& Ql2Msg::at(unsigned n) {
    NX_ASSERT(n >= 1 && n <= sizeof frame);
    return frame[n - 1];
}

// Index 0 gives the length and payload bytes count from 1, so at(1) is data[0].
uint8_t Ql2RxMsg::at(unsigned n) const {
    NX_ASSERT(n <= length && n <= sizeof data);
    return n == 0 ? length : data[n - 1];
}

// Low byte first: 0x34 followed by 0x12 reads as 0x1234.
uint16_t Ql2RxMsg::u16(unsigned n) const {
    return static_cast<uint16_t>(at(n) | at(n + 1) << 8);
}

uint32_t Ql2RxMsg::u24(unsigned n) const {
    return uint32_t(at(n)) | uint32_t(at(n + 1)) << 8 | uint32_t(at(n + 2)) << 16;
}

uint32_t Ql2RxMsg::u32(unsigned n) const {
    return u24(n) | uint32_t(at(n + 3)) << 24;
}

namespace {

Ql2Fh& fh = ql2.fh;

Ql2RxMsg* ql2FhRxAlloc() {
    Ql2RxMsg* msg = fh.rxFree;
    if (msg) {
        fh.rxFree = msg->next;
        msg->next = nullptr;
        msg->length = 0;
    }
    return msg;
}

void ql2FhRxFree(Ql2RxMsg* msg) {
    msg->length = 0;
    msg->next = fh.rxFree;
    fh.rxFree = msg;
}

void ql2FhTxFree(Ql2Msg* msg) {
    msg->next = fh.txFree;
    fh.txFree = msg;
}

// Ends the exchange of the message in flight. The caller runs the done callback afterwards,
// so a done callback may queue the next request and finds its own message back in the pool.
void ql2FhFinish() {
    Ql2Msg* msg = fh.msgOut;
    NX_ASSERT(msg != nullptr, "msg != ((void *)0)");
    fh.replyTimer = 0;
    fh.msgOut = msg->next;
    ql2FhTxFree(msg);
    fh.txState = QL2_TX_IDLE;
    // A message without sendNow stays queued until the next tick starts it.
    if (fh.msgOut && fh.msgOut->sendNow)
        startTransmission();
}

void ql2FhComplete() {
    // Read before ql2FhFinish, which returns the message to the pool where it may be reused.
    Ql2DoneCb done = fh.msgOut->done;
    ql2FhFinish();
    if (done)
        done();
}

void ql2FhTxTick() {
    if (fh.txState == QL2_TX_IDLE) {
        if (fh.msgOut)
            startTransmission();
        return;
    }
    // A zero timer means no reply is being timed, as while the frame is still going out.
    if (fh.replyTimer == 0 || --fh.replyTimer != 0)
        return;
    Ql2Msg* msg = fh.msgOut;
    NX_ASSERT(msg != nullptr, "msg != ((void *)0)");
    // Counted down before the test below, so the default of 5 means five transmissions in all: the
    // first and four repeats.
    if (msg->retries)
        --msg->retries;
    nxLogWarning("ql2_fh", "ql2 no reply");
    if (msg->handler && msg->handler(QL2_TIMEOUT, nullptr) == 0) {
        ql2FhComplete();
    } else if (msg->retries) {
        startTransmission();
    } else {
        ql2FhFinish();
        ql2FhNoReply();
    }
    if (fh.txState == QL2_TX_IDLE && fh.msgOut)
        startTransmission();
}

void ql2FhRxTick() {
    if (!fh.rxMsg || fh.rxMsg->length == 0)
        return;
    // The timer restarts only at a length byte, so the limit covers the whole frame and not the
    // gap between bytes.
    if (++fh.rxTimer > QL2_RX_TIMEOUT_TICKS) {
        fh.rxMsg->length = 0;
        ++fh.rxTimeouts;
        nxLogError("ql2fh", "rx timeout");
    }
}

} // namespace

void ql2FhReset() {
    // Drops queued messages and counters without running any done callback; ql2FhInit alone leaves
    // the queues as they are.
    fh = Ql2Fh{};
    ql2FhInit();
}

void ql2FhInit() {
    fh.rxFree = nullptr;
    for (int i = QL2_RX_POOL - 1; i >= 0; --i)
        ql2FhRxFree(&fh.rxMsgs[i]);
    fh.txFree = nullptr;
    for (int i = QL2_TX_POOL - 1; i >= 0; --i)
        ql2FhTxFree(&fh.msgs[i]);
    fh.txState = QL2_TX_IDLE;
}

// Returns null when the pool is empty. Length and frame bytes keep their old contents, so the
// caller must fill them.
Ql2Msg* ql2TxAlloc() {
    Ql2Msg* msg = fh.txFree;
    if (!msg)
        return nullptr;
    fh.txFree = msg->next;
    msg->next = nullptr;
    msg->handler = nullptr;
    msg->done = nullptr;
    msg->appendChecksum = 1;
    msg->sendNow = 0;
    msg->retries = 5;
    return msg;
}

int ql2FhTxFreeCount() {
    int n = 0;
    for (const Ql2Msg* m = fh.txFree; m; m = m->next)
        ++n;
    return n;
}

void ql2FhQueueFrame(Ql2Msg* frm) {
    NX_ASSERT(frm && !frm->next);
    if (!fh.msgOut) {
        fh.msgOut = frm;
        if (frm->sendNow && fh.txState == QL2_TX_IDLE)
            startTransmission();
        return;
    }
    Ql2Msg* tail = fh.msgOut;
    for (;;) {
        // Queueing a message twice would close the list into a loop; the check above misses this
        // for the tail, whose next is null too.
        NX_ASSERT(tail != frm);
        if (!tail->next)
            break;
        tail = tail->next;
    }
    tail->next = frm;
}

void startTransmission() {
    NX_ASSERT(ql2.fh.msgOut);
    Ql2Msg* msg = fh.msgOut;
    NX_ASSERT(msg->length <= QL2_MAX_TX_PAYLOAD);
    fh.txState = 0;
    if (msg->appendChecksum) {
        uint8_t sum = msg->length;
        for (unsigned i = 0; i < msg->length; ++i)
            sum = static_cast<uint8_t>(sum + msg->frame[i]);
        // Makes length, payload and checksum add up to 0 modulo 256: length 2 with 0x10 and 0x20
        // sums to 0x32, so 0xCE is sent. Without appendChecksum the byte already stored there goes
        // out.
        msg->frame[msg->length] = static_cast<uint8_t>(-sum);
    }
    uint8_t bytes[1 + sizeof msg->frame];
    bytes[0] = msg->length;
    memcpy(bytes + 1, msg->frame, msg->length + 1u);
    ql2SerialWrite(bytes, msg->length + 2u);
}

void ql2FhTxDone() {
    if (fh.txState < 0)
        return;
    Ql2Msg* msg = fh.msgOut;
    NX_ASSERT(ql2.fh.msgOut);
    ++fh.txFrames;
    ql2FhTxFrameHook(msg);
    // With no handler there is no reply to wait for, so the exchange ends once the frame is sent;
    // done is not called.
    if (!msg->handler) {
        ql2FhFinish();
        return;
    }
    fh.replyTimer = QL2_REPLY_TICKS;
    fh.txState = QL2_TX_WAITING;
    if (msg->handler(QL2_SENT, nullptr) == 0)
        ql2FhComplete();
}

void ql2FhTick() {
    ql2FhTxTick();
    ql2FhRxTick();
}

void ql2FhRxByte(uint8_t byte) {
    if (!fh.rxMsg) {
        fh.rxMsg = ql2FhRxAlloc();
        if (!fh.rxMsg) {
            ++fh.rxLostBytes;
            nxLogWarning("ql2", "lost incoming byte %02X", byte);
            return;
        }
    }
    Ql2RxMsg* msg = fh.rxMsg;
    if (msg->length == 0) {
        nxLogInfo("fh", "new frame");
        fh.rxChecksum = byte;
        fh.rxPos = 0;
        fh.rxTimer = 0;
        // The low seven bits count the payload and the top bit marks a status frame. An unusable
        // count leaves the length at 0, so the next byte is tried as a length.
        const uint8_t n = byte & 0x7F;
        if (n >= 1 && n <= QL2_MAX_RX_PAYLOAD)
            msg->length = byte;
        return;
    }
    msg->data[fh.rxPos++] = byte;
    fh.rxChecksum = static_cast<uint8_t>(fh.rxChecksum + byte);
    // One byte beyond the payload is needed for the checksum: a count of 3 completes at the fourth
    // byte.
    if (fh.rxPos <= (msg->length & 0x7F))
        return;
    if (fh.rxChecksum != 0) {
        ++fh.rxChecksumErrors;
        nxLogError("ql2fh", "invalid checksum");
        msg->length = 0;
        return;
    }
    // A status frame must hold its two status bytes; with fewer its frame length would
    // become negative once they are taken off.
    if ((msg->length & 0x80) && (msg->length & 0x7F) < 3) {
        ++fh.rxShortStatus;
        nxLogError("ql2fh", "status frame too short (length byte %02X)", msg->length);
        msg->length = 0;
        return;
    }
    ql2FhRxFrameTrace(msg);
    Ql2RxMsg** tail = &fh.rxMsgMainLoop;
    while (*tail)
        tail = &(*tail)->next;
    *tail = msg;
    ++fh.rxFrames;
    fh.rxMsg = nullptr;
    nxLogInfo("ql2fh", "rx msg queued");
    pltScheduleUpdate();
}

namespace {
// The receive step of one complete frame, the oldest of the queue.
void ql2RxFrame(Ql2RxMsg* msg) {
    // Clears the status bit and cuts the last two payload bytes: 0x85 becomes 3.
    if (msg->length & 0x80)
        msg->length = static_cast<uint8_t>((msg->length & 0x7F) - 2);
    ql2FhRxFrameHook(msg);
    if (fh.txState == QL2_TX_WAITING && fh.msgOut && fh.msgOut->handler &&
        fh.msgOut->handler(QL2_FRAME, msg) == 0)
        ql2FhComplete();
    // The message stays at the head while the callbacks run, so they must not take frames off the
    // queue themselves.
    NX_ASSERT(msg == ql2.fh.rxMsgMainLoop);
    fh.rxMsgMainLoop = msg->next;
    ql2FhRxFree(msg);
}
} // namespace

void ql2FhUpdate() {
    // Empties the queue because several frames can share one pending update event.
    while (fh.rxMsgMainLoop)
        ql2RxFrame(fh.rxMsgMainLoop);
}
