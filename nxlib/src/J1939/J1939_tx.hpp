#pragma once
// The transmit queue. The application's update hook drains it one message at a time.
#include "canhw/canhw_msg.hpp"

// Gives msg the current node's source address, appends it and requests the update event.
void j1939TxPush(J1939Msg* msg);
J1939Msg* j1939TxPop(void);
// Puts a refused message back at the head; its source address is left as it is.
void j1939TxPushFront(J1939Msg* msg);
int j1939TxEmpty(void);
