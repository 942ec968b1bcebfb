#pragma once
// The receive queue of a program that reads complete messages first and handles them one per
// update (cfu).
#include "canhw/canhw_msg.hpp"

void j1939RxPush(J1939Msg* msg);
J1939Msg* j1939RxPop(void);
void j1939RxPushFront(J1939Msg* msg);
