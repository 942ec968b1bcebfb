#pragma once
// The NX.Can update client: brings one processor (instance) of one bus device into its update
// firmware ("UDF"), identifies that device while it restarts into it, streams the new image
// in acknowledged fast packets and ends the update mode.
//
// Messages, NX.Can register messages to the device's current address (priority 7):
//   begin     single frame, register 0x0010, the instance, padded with 0xFF
//   identity  single frame PGN 65281 (0x1CFF0100, to all): tag, the device NAME's low word,
//             its function, its reserved bit and vehicle system
//   data      fast packet, register 0x0012, 0xFF, then the image bytes
//   end       single frame, register 0x0011
// The device acknowledges register 0x0012 with 0x0100 (ready for data), 0x0200 (packet taken,
// more expected), 0 (last packet taken, image complete); bit 15 set is a refusal.
#include "nxcan/nxcan_reg.hpp"

#include <cstdint>

struct NxCanDevice;

enum UpdState : uint8_t {
    UPD_IDLE = 0,
    UPD_BEGIN = 1,
    UPD_WAIT_READY = 2,
    UPD_READY = 3,
    UPD_SEND = 4,
    UPD_WAIT_ACK = 5,
    UPD_WAIT_LAST_ACK = 6,
    UPD_DONE = 7,
    UPD_END = 8,
    UPD_SUCCESS = 9,
    UPD_ERROR = 10,
};

// Events of updEvent besides the register kinds (129-132).
enum : int {
    UPD_EV_UPDATE = 1,
    UPD_EV_TICK = 2,
    UPD_EV_ROUTER = 128,   // a proprietary broadcast the router passes on (no effect)
    UPD_EV_ACCEPTED = 133, // to the feeder: the device took a packet
    UPD_EV_FILL = 134,     // to the feeder: write data into the current output message
};

inline constexpr uint16_t UPD_REG_BEGIN = 0x0010;
inline constexpr uint16_t UPD_REG_END = 0x0011;
inline constexpr uint16_t UPD_REG_DATA = 0x0012;
inline constexpr uint32_t UPD_IDENTITY_ID = 0x1CFF0100; // PGN 65281 to all, priority 7
inline constexpr uint16_t UPD_STATUS_READY = 0x0100;
inline constexpr uint16_t UPD_STATUS_MORE = 0x0200;
inline constexpr uint16_t UPD_STATUS_COMPLETE = 0x0000;
inline constexpr uint16_t UPD_STATUS_ERROR = 0x8000;
// A device still busy starting its update firmware says so; only a refusal while waiting.
inline constexpr uint16_t UPD_STATUS_NOT_YET = 0x8400;
inline constexpr uint16_t UPD_ERROR_TIMEOUT = 0xFFFE;
// Ticks of 50 ms: the device is asked to identify every 0.5 s, and it has 15 s to become ready
// and to take each packet.
inline constexpr uint16_t UPD_RETRY_TICKS = 10;
inline constexpr uint16_t UPD_TIMEOUT_TICKS = 300;
// The identity every device's update firmware accepts from any updater, sent in place of the
// device's own only in panic mode (no device is known then).
inline constexpr uint8_t UPD_PANIC_IDENTITY[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// 134: fill the current data packet, 1 when the image is complete; 133: a packet was taken.
using UpdFeeder = int (*)(int event);

struct UpdClient {
    UpdState updState;
    uint16_t retry;   // ticks until the next identity request
    uint16_t timeout; // ticks; 0 = not running
    UpdFeeder feeder;
    NxCanDevice* device;
    uint8_t instance;
    uint8_t panic;
    uint16_t errorCode;
    uint8_t sequence; // fast-packet sequence counter of the data packets
};

extern UpdClient updClient;

int updBegin(NxCanDevice* device, uint8_t instance, int waitOnly);
int updStartSending(UpdFeeder feeder);
void updEndSending(void);
void updReset(void);
int updSendEnd(uint8_t address);
int updSendIdentity(const NxCanDevice* device, int panic);
void updEvent(int event);
// Entry of the register handler table.
void updRegRx(NxCanRegKind kind);
