/*
 * Implements the linked queue used for both directions and owns the transmit queue. A message
 * enters through j1939TxPush, which stamps the source address and schedules the update that drains
 * the queue; one that could not be sent returns through j1939TxPushFront and keeps its place.
 */
#include "J1939/J1939_tx.hpp"

#include "J1939/J1939_acl.hpp"
#include "J1939/J1939_queue.hpp"
#include "plt/nx_assert.hpp"
#include "plt/plt.hpp"

namespace {
J1939Queue j1939TxQueue{};

void j1939QueueCheckUnlinked(const J1939Queue* q, const J1939Msg* msg) {
    NX_ASSERT(msg != nullptr, "msg != ((void *)0)");
    // The tail's next is NULL too: a message queued twice would be caught only by this.
    NX_ASSERT(msg->next == nullptr && msg != q->tail, "msg->next == ((void *)0)");
}
} // namespace

void j1939QueuePushBack(J1939Queue* q, J1939Msg* msg) {
    j1939QueueCheckUnlinked(q, msg);
    if (q->tail == nullptr) {
        q->head = msg;
    } else {
        q->tail->next = msg;
    }
    q->tail = msg;
}

void j1939QueuePushFront(J1939Queue* q, J1939Msg* msg) {
    j1939QueueCheckUnlinked(q, msg);
    msg->next = q->head;
    q->head = msg;
    if (q->tail == nullptr) {
        q->tail = msg;
    }
}

J1939Msg* j1939QueuePop(J1939Queue* q) {
    J1939Msg* msg = q->head;
    if (msg == nullptr) {
        return nullptr;
    }
    q->head = msg->next;
    // Popping the last message must reset tail too, or the next push would link to a message
    // already gone.
    if (q->head == nullptr) {
        q->tail = nullptr;
    }
    // Cleared so that the message can be queued again: the push asserts that next is NULL.
    msg->next = nullptr;
    return msg;
}

void j1939TxPush(J1939Msg* msg) {
    NX_ASSERT(msg != nullptr, "msg != ((void *)0)");
    NX_ASSERT(j1939Device != nullptr, "j1939Device != ((void *)0)");
    // The address is fixed here, so a message already waiting keeps the old one when the node's
    // address changes.
    msg->msgId = j1939IdWithSa(msg->msgId, j1939Device->nad);
    j1939QueuePushBack(&j1939TxQueue, msg);
    pltScheduleUpdate();
}

J1939Msg* j1939TxPop(void) {
    return j1939QueuePop(&j1939TxQueue);
}

void j1939TxPushFront(J1939Msg* msg) {
    j1939QueuePushFront(&j1939TxQueue, msg);
}

int j1939TxEmpty(void) {
    return j1939TxQueue.head == nullptr;
}
