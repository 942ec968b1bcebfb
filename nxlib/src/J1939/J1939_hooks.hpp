#pragma once
// What the application supplies to the J1939 layer, by name.
#include "J1939/J1939_msg.hpp"

struct NxCanDevice;

// A transmit message of kind J1939_MSG_SF (claimed-only) or J1939_MSG_FP; j1939TxFree
// releases one by its kind, j1939RxFree a received one (cfu).
J1939Msg* j1939TxAlloc(int kind);
void j1939TxFree(J1939Msg* msg);
void j1939RxFree(J1939Msg* msg);

// A zeroed entry (the library part first, the application's behind it) for a NAME newly seen
// in an address claim, or none to leave that node out of the table.
NxCanDevice* j1939NmtDevAlloc(const J1939Name* name);
// After the new entry was linked into the table.
void j1939NmtDevAdded(NxCanDevice* entry);
