#pragma once
// The message router of cfu: every complete message of the interface into the receive queue
// (those for this node), one of them handled per update, one queued message sent per update
// (slowed down on request), and the address claim kept going.
#include <cstdint>

struct CfuRouter {
    uint8_t priority;  // highest priority value (lowest urgency) a sent message may carry
    uint16_t slowDown; // ticks to wait after each sent message
    uint16_t slowCount;
};

extern CfuRouter cfuRouter;

void msgRouterRun();
// Per tick: the slow-down countdown; 1 when it just reached 0.
int msgRouterTick();
