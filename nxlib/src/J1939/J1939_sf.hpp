#pragma once
// Single frames: allocators, the transmit start and end on the current output message, sending,
// requests (PGN 59904) and negative acknowledges (PGN 59392).
#include "J1939/J1939_msg.hpp"

#include <cstdint>

inline constexpr uint8_t J1939_MSG_TYPE_SF_RX = J1939_MSG_SF;
inline constexpr uint8_t J1939_MSG_TYPE_SF_TX = J1939_MSG_SF | J1939_MSG_TX;

// next NULL, length 8, kind 1, flags J1939_MSG_F_OWN; none when out of memory.
J1939Sf* j1939SfAlloc(void);
J1939Sf* j1939SfTxAlloc(void);
// None unless the current node holds a claimed address. Every sender but the claim uses it.
J1939Sf* j1939SfTxAllocClaimed(void);
void j1939SfRxFree(J1939Sf* sf);
void j1939SfTxFree(J1939Sf* sf);
void j1939SfMemInit(void);

int j1939SfSend(J1939Sf* sf); // canSend's result

// 1 when a claimed-only transmit frame became the current output message.
int j1939SfTxStart(void);
// Finishes the current output frame: freed on overflow, else queued.
void j1939SfTxEnd(void);

// A request for the PGN (pgnHigh = bits 16-23, pgnLow16 = bits 0-15) to destination: 3 data
// bytes, built but not queued; none when the node is not claimed.
J1939Sf* j1939RequestMsg(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16);
int j1939SendRequest(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16);
int j1939SendNack(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16);

// 1 when a received message concerns the current node: broadcast PDU format, destination 255,
// or its own address while claimed (or while at 254).
int j1939RxIsForDevice(const J1939Msg* msg);
