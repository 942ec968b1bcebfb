#pragma once
// The CAN message record. Every CAN message of the stack, received or sent, single frame or
// NMEA 2000 fast packet, starts with this header; the driver plug-ins read and fill it, so its
// layout is binding for separately built plug-ins (32-bit ARM, little-endian, natural
// alignment): msgId at 0, length at 4, flags at 6, type at 8, next at 12, timestamp at 16,
// data at 24.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Message kinds (type.p.kind) and the transmit marker.
enum {
    J1939_MSG_SF = 1, // single frame, 8 data bytes
    J1939_MSG_FP = 3, // NMEA 2000 fast packet, up to 223 data bytes
    J1939_MSG_TX = 8, // bit 3 of type.w: allocated for sending
};

// Message flags.
enum {
    J1939_MSG_F_DRV1 = 0x01,     // driver marker: dumped as "[" / "]" instead of "<" / ">"
    J1939_MSG_F_DRV2 = 0x02,     // driver marker: kept on loopback copies
    J1939_MSG_F_OWN = 0x04,      // created by this program; kept on loopback copies
    J1939_MSG_F_LOOPED = 0x08,   // came from the loopback queue
    J1939_MSG_F_LOOPBACK = 0x10, // copy back to the local receivers once sent
    J1939_MSG_F_CLAIM = 0x20,    // an address-claim message
    J1939_MSG_F_BUS = 0x40,      // driver marker, tested on an own-NAME address claim
};

// Identifier fields of msgId (29 bits).
enum {
    J1939_ID_SA_SHIFT = 0,
    J1939_ID_PS_SHIFT = 8,
    J1939_ID_PF_SHIFT = 16,
    J1939_ID_DP_SHIFT = 24,
    J1939_ID_EDP_SHIFT = 25,
    J1939_ID_PRIO_SHIFT = 26,
};

typedef union J1939MsgType {
    uint8_t w;
    struct {
        uint8_t kind : 3; // J1939_MSG_SF, J1939_MSG_FP
        uint8_t tx : 1;
        uint8_t spare : 4;
    } p;
} J1939MsgType;

typedef struct J1939Msg {
    uint32_t msgId;        // 29-bit identifier, bits 29-31 zero
    uint16_t length;       // valid data bytes: 0-8 for a frame, up to 223 for a fast packet
    uint16_t flags;        // J1939_MSG_F_*
    J1939MsgType type;     // kind and transmit marker
    uint8_t reserved[3];   // neither set nor read by the host
    struct J1939Msg* next; // queue link; NULL for a message handed out by a read or allocator
    uint64_t timestamp;    // microseconds on the program clock
} J1939Msg;

// A single frame: the header and 8 data bytes (32 bytes on the target).
typedef struct J1939Sf {
    J1939Msg msg;
    uint8_t data[8];
} J1939Sf;

// The NMEA 2000 fast packet (header, 223 data bytes and its reassembly state, 256 bytes on the
// target) belongs to the NMEA 2000 layer; the host and the plug-ins pass it as a J1939Msg.
struct N2kFp;

// The data bytes that follow the header of any message record.
static inline uint8_t* j1939MsgData(J1939Msg* msg) {
    return (uint8_t*)msg + sizeof(J1939Msg);
}
static inline const uint8_t* j1939MsgDataConst(const J1939Msg* msg) {
    return (const uint8_t*)msg + sizeof(J1939Msg);
}

#ifdef __cplusplus
} // extern "C"

static_assert(offsetof(J1939Msg, msgId) == 0 && offsetof(J1939Msg, length) == 4 &&
                  offsetof(J1939Msg, flags) == 6 && offsetof(J1939Msg, type) == 8 &&
                  sizeof(J1939MsgType) == 1,
              "CAN message header: the fields before the link");
static_assert(offsetof(J1939Sf, data) == sizeof(J1939Msg), "single frame: data after header");
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(J1939Msg, next) == 12 && offsetof(J1939Msg, timestamp) == 16 &&
                  sizeof(J1939Msg) == 24 && sizeof(J1939Sf) == 32,
              "CAN message record: the plug-ins' 32-bit layout");
#endif
#endif
