/*
 * Owns the one receive queue and hands it to the shared queue functions, which keep its links
 * consistent.
 */
#include "J1939/J1939_rx.hpp"

#include "J1939/J1939_queue.hpp"

namespace {
J1939Queue j1939RxQueue{};
} // namespace

void j1939RxPush(J1939Msg* msg) {
    j1939QueuePushBack(&j1939RxQueue, msg);
}

J1939Msg* j1939RxPop(void) {
    return j1939QueuePop(&j1939RxQueue);
}

void j1939RxPushFront(J1939Msg* msg) {
    j1939QueuePushFront(&j1939RxQueue, msg);
}
