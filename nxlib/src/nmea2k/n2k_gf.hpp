#pragma once
// NMEA 2000 field codecs (the 24-bit PGN) and the builders of group-function messages
// (PGN 126208): always fast packets, priority 3, to one destination.
#include "types/nx_variant.hpp"

#include <cstdint>

enum : uint8_t {
    N2K_GF_REQUEST = 0,
    N2K_GF_COMMAND = 1,
    N2K_GF_ACK = 2,
};

// A PGN as 16 bits little-endian, then the high 8 bits.
void n2kInPgn(uint32_t* out);
void n2kOutPgn(uint8_t pgnHigh, uint16_t pgnLow16);

// Each start makes a claimed-only transmit fast packet the current output message and gives 1;
// 0 when no message was obtained, and then nothing else may be written or sent.
int n2kGfStart(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16, uint8_t functionCode);
int n2kGfRequestStart(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16);
int n2kGfCommandStart(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16);
// A parameter: field number, then the value in its type's encoding, a partial byte completed
// with 0-bits; the message's parameter count goes up by one.
void n2kGfAddParam(uint8_t fieldNumber, const NxVariant* variant);
// Finishes the message, gives it the next group-function sequence number and queues it.
void n2kGfSend(void);
// Sends the current reply, or drops it when the request being answered went to 255.
void n2kGfReply(void);
void n2kGfAckEnd(uint8_t pgnError, uint8_t paramError);
// An acknowledge with error byte 0x44 and no parameters; nothing for destination 255.
void n2kGfSendAck(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16);
