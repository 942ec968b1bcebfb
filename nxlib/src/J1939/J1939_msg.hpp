#pragma once
// J1939 messages: the fields of the 29-bit identifier, the 64-bit NAME, and the current input
// and output message bound to the byte streams.
#include "canhw/canhw_msg.hpp"
#include "io/nx_stream.hpp"

#include <cstdint>

// ---- Identifier fields ----------------------------------------------------------------------
inline constexpr uint8_t J1939_ADDR_GLOBAL = 255;    // destination: every node
inline constexpr uint8_t J1939_ADDR_NULL = 254;      // source of a node that cannot claim
inline constexpr uint8_t J1939_ADDR_NONE = 252;      // a table entry that lost its address
inline constexpr uint8_t J1939_ADDR_MAX_VALID = 251; // highest address a claim may take
// PDU formats from this one up are broadcast: the PDU specific byte is a group extension.
inline constexpr uint8_t J1939_PDU2_FIRST = 240;

inline constexpr uint32_t J1939_PGN_REQUEST = 59904; // 0xEA00
inline constexpr uint32_t J1939_PGN_ACK = 59392;     // 0xE800
inline constexpr uint32_t J1939_PGN_CLAIM = 60928;   // 0xEE00

constexpr uint8_t j1939IdSa(uint32_t id) {
    return static_cast<uint8_t>(id);
}
constexpr uint8_t j1939IdPs(uint32_t id) {
    return static_cast<uint8_t>(id >> J1939_ID_PS_SHIFT);
}
constexpr uint8_t j1939IdPf(uint32_t id) {
    return static_cast<uint8_t>(id >> J1939_ID_PF_SHIFT);
}
constexpr uint8_t j1939IdDp(uint32_t id) {
    return static_cast<uint8_t>((id >> J1939_ID_DP_SHIFT) & 1);
}
constexpr uint8_t j1939IdEdp(uint32_t id) {
    return static_cast<uint8_t>((id >> J1939_ID_EDP_SHIFT) & 1);
}
constexpr uint8_t j1939IdPrio(uint32_t id) {
    return static_cast<uint8_t>((id >> J1939_ID_PRIO_SHIFT) & 7);
}
constexpr uint32_t J1939_ID_PRIO_MASK = 7u << J1939_ID_PRIO_SHIFT;
// Destination of a peer-to-peer message; 255 for a broadcast PDU format.
constexpr uint8_t j1939IdDa(uint32_t id) {
    return j1939IdPf(id) >= J1939_PDU2_FIRST ? J1939_ADDR_GLOBAL : j1939IdPs(id);
}
// PDU format << 8, plus the PDU specific byte from PDU format 240 up, plus 0x10000 for data
// page 1.
constexpr uint32_t j1939IdPgn(uint32_t id) {
    const uint32_t pf = j1939IdPf(id);
    return (static_cast<uint32_t>(j1939IdDp(id)) << 16) | pf << 8 |
           (pf >= J1939_PDU2_FIRST ? j1939IdPs(id) : 0u);
}
constexpr uint32_t j1939IdWithSa(uint32_t id, uint8_t sa) {
    return (id & ~0xFFu) | sa;
}

// ---- NAME -----------------------------------------------------------------------------------
// Held as two 32-bit words, high word first in memory; on the wire the low word goes first,
// each little-endian, which is the standard 8-byte NAME. The bit fields below name the parts
// of a word in memory only; the wire is always written from the words.
union J1939NameHigh {
    uint32_t w;
    struct {
        uint32_t ecuInstance : 3;
        uint32_t functionInstance : 5;
        uint32_t function : 8;
        uint32_t reserved : 1; // must be 0
        uint32_t vehicleSystem : 7;
        uint32_t systemInstance : 4;
        uint32_t industryGroup : 3;
        uint32_t sca : 1; // self-configurable address, must be 1
    } fields;
};
union J1939NameLow {
    uint32_t w;
    struct {
        uint32_t identity : 21;
        uint32_t manufacturer : 11;
    } fields;
};
struct J1939Name {
    J1939NameHigh high;
    J1939NameLow low;
};

// 1 when a is the lower NAME (it has priority), -1 when it is higher, 0 when equal: the high
// words first, then the low words, both unsigned.
int j1939NameCompare(const J1939Name* a, const J1939Name* b);
// The NAME from the current input stream, low word first.
void j1939InName(J1939Name* name);
void j1939OutName(const J1939Name* name);

// ---- Current messages -----------------------------------------------------------------------
// The bytes a message of its kind can hold: 8 for a single frame, 223 for a fast packet.
uint16_t j1939MsgCapacity(const J1939Msg* msg);

// Makes msg the current input message, the input stream over its data and length (a length
// beyond what the kind holds is cut to that); none clears it.
void j1939RxSetMsg(J1939Msg* msg);
J1939Msg* j1939RxMsg(void);
// Rewinds the input stream to the start of the current input message.
void j1939RxRewind(void);

// Makes msg the current output message, the output stream over its data with its length as
// the capacity.
void j1939MsgOutBind(J1939Msg* msg);
J1939Msg* j1939TxMsg(void);
// Completes a partly written byte with 1-bits; a single frame is filled with 0xFF to 8 bytes.
void j1939MsgOutPad(void);
struct J1939OutResult {
    int overflow;
    uint16_t length;
};
// Pads and stores the written length in the current output message.
J1939OutResult j1939MsgOutFinish(void);
