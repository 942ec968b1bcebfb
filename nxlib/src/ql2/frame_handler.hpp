#pragma once
// QL2 frame handler: the link layer to the serial interface box (QL2 or QL3).
//
// Wire frame, both directions: length byte L, L payload bytes, checksum; the 8-bit sum of all
// L + 2 bytes is 0. A received length byte with bit 7 set announces L & 0x7F bytes whose last
// two are trailing status bytes: the checksum covers them, but the handlers see the frame with
// length (L & 0x7F) - 2.
//
// Everything above talks to the box by taking a message from the pool of four (ql2TxAlloc),
// filling it and queueing it (ql2FhQueueFrame). Only the head of the queue is ever written; a
// message with a reply handler then waits up to 20 ticks (1 s) for its answer and is written
// again, `retries` times in all, before it is given up and ql2FhNoReply() tells the program.
// Received bytes are assembled into one of two receive buffers; complete frames wait for
// ql2FhUpdate() on the main loop. All timeouts count 50 ms ticks; nothing allocates.
#include <cstdint>

enum Ql2Event : int {
    QL2_FRAME = 0,   // a frame arrived while the message waits for its reply
    QL2_SENT = 1,    // the message was written
    QL2_TIMEOUT = 2, // no answer within the reply time
};

struct Ql2RxMsg;
// Returns 0 when the exchange is complete, non-zero when it is not (not its answer, wants to
// wait, or asks for a resend after a timeout). `frame` is none for QL2_SENT and QL2_TIMEOUT.
using Ql2ReplyHandler = int (*)(int event, Ql2RxMsg* frame);
using Ql2DoneCb = void (*)();

inline constexpr uint8_t QL2_MAX_TX_PAYLOAD = 21;
inline constexpr uint8_t QL2_MAX_RX_PAYLOAD = 20;
inline constexpr uint8_t QL2_REPLY_TICKS = 20;
inline constexpr uint8_t QL2_RX_TIMEOUT_TICKS = 6;
inline constexpr uint8_t QL2_TX_POOL = 4;
inline constexpr uint8_t QL2_RX_POOL = 2;

struct Ql2Msg {
    uint8_t length;    // payload length L
    uint8_t frame[23]; // frame byte n (n >= 1) is frame[n - 1]: payload, checksum, one spare
    Ql2Msg* next;
    Ql2ReplyHandler handler;
    Ql2DoneCb done; // runs once when the exchange completes through the reply handler
    void* ctx;      // where the reply handler stores what it parsed
    uint16_t param1;
    uint16_t param2;
    uint8_t appendChecksum; // 0 for frames that carry their own checksum
    uint8_t sendNow;        // written at once when it becomes the head of an idle queue
    uint8_t retries;        // writes in all before it is given up

    // Frame byte n, counted from the length byte.
    uint8_t& at(unsigned n);
};

struct Ql2RxMsg {
    uint8_t length; // the received length byte; 0 while no frame is in progress
    uint8_t data[23];
    Ql2RxMsg* next;

    // Frame byte n counted from the length byte; n must not exceed the length (a reply
    // handler checks the length it needs first).
    uint8_t at(unsigned n) const;
    uint16_t u16(unsigned n) const; // little-endian at bytes n, n + 1
    uint32_t u24(unsigned n) const;
    uint32_t u32(unsigned n) const;
};

struct Ql2Fh {
    Ql2RxMsg rxMsgs[QL2_RX_POOL];
    Ql2RxMsg* rxMsg; // being filled; none until the first byte
    Ql2RxMsg* rxFree;
    uint8_t rxPos; // payload bytes stored so far
    uint8_t rxChecksum;
    uint8_t rxTimer;         // ticks since the frame's first byte
    Ql2RxMsg* rxMsgMainLoop; // complete frames, oldest first
    Ql2Msg msgs[QL2_TX_POOL];
    Ql2Msg* txFree; // last freed is taken first
    Ql2Msg* msgOut; // transmit queue; its head is the message in flight
    int8_t txState; // -1 idle, -2 waiting for a reply, 0 and up while writing
    uint8_t replyTimer;
    uint32_t rxFrames;
    uint32_t rxLostBytes;
    uint32_t rxChecksumErrors;
    uint32_t rxTimeouts;
    uint32_t txFrames;
    uint32_t rxShortStatus; // status frames too short to hold their two status bytes
};

inline constexpr int8_t QL2_TX_IDLE = -1;
inline constexpr int8_t QL2_TX_WAITING = -2;

void ql2FhReset();
void ql2FhInit();
Ql2Msg* ql2TxAlloc();
void ql2FhQueueFrame(Ql2Msg* frm);
void ql2FhRxByte(uint8_t byte);
void ql2FhTick();
void ql2FhUpdate();
// Writes the message in flight; called by the handler itself and by the tick.
void startTransmission();
// The sent step, run by the port after every write of the message in flight.
void ql2FhTxDone();
// Number of messages in the transmit free list.
int ql2FhTxFreeCount();
