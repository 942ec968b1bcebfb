#pragma once
// NMEA 2000 fast packets: messages of up to 223 bytes in frames of 8, each frame starting with
// a sequence number (3 bits, one per message) and a frame counter (5 bits). Frame 0 carries
// the total length and data bytes 0-5, frame k the 7 bytes from 6 + 7(k - 1) on; the last
// frame is filled up with 0xFF.
#include "canhw/canhw_msg.hpp"

#include <cstdint>

inline constexpr uint16_t N2K_FP_MAX_DATA = 223;
// Ticks of 50 ms after the last frame before a partial message is dropped (0.8 s; NMEA 2000
// allows 750 ms between the frames of one message).
inline constexpr uint16_t N2K_FP_LIFETIME = 16;
// Messages being reassembled at once. The list is keyed by identifier, so the bound is what
// keeps a bus full of broken or hostile senders from growing it; when full, the oldest partial
// message gives way.
inline constexpr unsigned N2K_FP_MAX_PARTIAL = 128;

inline constexpr uint8_t N2K_FP_TYPE_RX = J1939_MSG_FP;
inline constexpr uint8_t N2K_FP_TYPE_TX = J1939_MSG_FP | J1939_MSG_TX;

extern "C" {
struct N2kFp {
    J1939Msg msg; // length: bytes held (receive), message length (send)
    uint8_t data[N2K_FP_MAX_DATA];
    uint8_t sequence; // 0-7: from the frames (receive), from n2kFpSequence (send)
    union {
        uint8_t expected; // receive: the total length announced by frame 0
        uint8_t sendPos;  // send: the next data byte to send
    };
    uint8_t reserved;
    uint16_t lifetime; // receive: ticks left before a partial message is dropped
};
}
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(N2kFp, data) == 24 && offsetof(N2kFp, sequence) == 247 &&
                  offsetof(N2kFp, expected) == 248 && offsetof(N2kFp, lifetime) == 250,
              "fast packet: the plug-ins' 32-bit layout");
#endif

// next NULL, length 223, kind 3, flags J1939_MSG_F_OWN; none when out of memory. The transmit
// form only while the current node holds a claimed address.
N2kFp* n2kFpRxAlloc(void);
N2kFp* n2kFpTxAlloc(void);
void n2kFpRxFree(N2kFp* msg);
void n2kFpTxFree(N2kFp* msg);

// Empties the partial-message list and puts the J1939 and NMEA 2000 layers below the CAN
// driver layer (frame allocation, fast-packet assembly, the current node's address).
void n2kFpInit(void);
// For every received frame of a fast-packet PGN: the completed message (the caller frees it
// with n2kFpRxFree) or none.
N2kFp* n2kFpData(J1939Sf* frame);
void n2kFpTick(void);
unsigned n2kFpPartialCount(void);

void n2kFpSequence(N2kFp* msg, uint8_t* counter);
// 1 when every remaining frame went out; 0 when one was refused, the next call resends it.
int n2kFpSend(N2kFp* msg);
int n2kIsFastPacket(const J1939Msg* msg);

int n2kFpTxStart(void);
void n2kFpTxEnd(uint8_t* counter);
