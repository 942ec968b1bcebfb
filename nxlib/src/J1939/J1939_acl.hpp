#pragma once
// Address claim of the program's own J1939 node (or nodes): the layer works on one current
// node, j1939Device; a program with several nodes points it at each in turn.
#include "J1939/J1939_msg.hpp"

#include <cstdint>

// Node flags.
enum : uint8_t {
    J1939_ACL_F_CHANGED = 0x01,    // the address differs from the preferred one (app clears it)
    J1939_ACL_F_CLAIMED = 0x02,    // holds a claimed address: transmit messages are handed out
    J1939_ACL_F_LOST = 0x04,       // the address was lost
    J1939_ACL_F_SEND_CLAIM = 0x08, // send the claim at the next update
    J1939_ACL_F_PASSIVE = 0x10,    // no claiming: the gateway owns the address
    J1939_ACL_F_REQUESTED = 0x20,  // a request for address claim is to be answered once claimed
};

enum J1939AclState : uint8_t {
    J1939_ACL_OFF = 0,
    J1939_ACL_CANNOT_CLAIM = 1, // at address 254
    J1939_ACL_DELAY = 2,        // random delay before claiming
    J1939_ACL_CLAIM_SENT = 3,
    J1939_ACL_CONTEST = 4, // window after the own claim came back
    J1939_ACL_CLAIMED = 5,
};

enum J1939AclEvent : uint8_t {
    J1939_ACL_EV_RESTART = 0,
    J1939_ACL_EV_OWN_CLAIM = 1,
    J1939_ACL_EV_REQUEST = 2,
    J1939_ACL_EV_TIMER = 3,
    J1939_ACL_EV_WON = 4,
    J1939_ACL_EV_LOST = 5,
};

inline constexpr uint8_t J1939_ACL_TIMER_STOPPED = 255;
// After the own claim came back, other claimants have this long to contest it (J1939-81).
inline constexpr uint8_t J1939_ACL_CONTEST_MS = 251;
// A claimed node repeats its claim every 60 s, counted in 50 ms ticks.
inline constexpr uint16_t J1939_ACL_REPEAT_TICKS = 1200;

struct J1939Device {
    J1939Name name;
    uint8_t nad;          // current source address (the preferred one before enabling)
    uint8_t flags;        // J1939_ACL_F_*
    uint8_t claimStart;   // address at which the claim round began; then the claimed address
    uint8_t timerMs;      // J1939_ACL_TIMER_STOPPED when not running
    uint16_t timerStart;  // nxClockMs16 stamp
    uint16_t claimRepeat; // ticks to the next repeated claim
    J1939AclState state;
};

// The current node. Points at j1939DefaultDevice until a program switches it; a program with
// one node (cfu) simply uses that one, so that the CAN start-up can give it the gateway's
// address before taskInit.
extern J1939Device* j1939Device;
extern J1939Device j1939DefaultDevice;

void j1939AclInit(void);
void j1939AclEnable(void);
void j1939AclSetAddress(uint8_t address);
void j1939AclEvent(J1939AclEvent event);
void j1939AclTick(void);
void j1939AclUpdate(void);
int j1939AclSendClaim(void);
void j1939AclRxClaim(void);
void j1939AclRxFrame(J1939Msg* msg);
void j1939AclRandomDelay(void);
void j1939AclTimerStart(uint8_t ms);
