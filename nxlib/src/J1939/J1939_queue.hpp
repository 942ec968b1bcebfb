#pragma once
// The message queues of the layer (transmit, and receive in cfu): singly linked through next;
// a message is in at most one queue and has next NULL whenever it is in none.
#include "canhw/canhw_msg.hpp"

struct J1939Queue {
    J1939Msg* head;
    J1939Msg* tail;
};

void j1939QueuePushBack(J1939Queue* q, J1939Msg* msg);
void j1939QueuePushFront(J1939Queue* q, J1939Msg* msg);
J1939Msg* j1939QueuePop(J1939Queue* q);
