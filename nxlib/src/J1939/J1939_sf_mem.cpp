// Single frames come one by one from the heap and go back after sending or dispatch.
#include "J1939/J1939_acl.hpp"
#include "J1939/J1939_sf.hpp"
#include "plt/nx_assert.hpp"

#include <new>

namespace {
// Value initialization zeroes the record, so next starts NULL as the queues require; memory
// shortage gives null instead of an exception.
J1939Sf* j1939SfNew(uint8_t type) {
    J1939Sf* sf = new (std::nothrow) J1939Sf{};
    if (sf == nullptr) {
        return nullptr;
    }
    sf->msg.length = 8;
    sf->msg.type.w = type;
    sf->msg.flags = J1939_MSG_F_OWN;
    return sf;
}
} // namespace

J1939Sf* j1939SfAlloc(void) {
    return j1939SfNew(J1939_MSG_TYPE_SF_RX);
}

J1939Sf* j1939SfTxAlloc(void) {
    return j1939SfNew(J1939_MSG_TYPE_SF_TX);
}

J1939Sf* j1939SfTxAllocClaimed(void) {
    // Claimed state is tested when the frame is allocated, not when it is sent.
    if (j1939Device == nullptr || !(j1939Device->flags & J1939_ACL_F_CLAIMED)) {
        return nullptr;
    }
    return j1939SfTxAlloc();
}

void j1939SfRxFree(J1939Sf* sf) {
    NX_ASSERT(sf != nullptr, "sf != ((void *)0)");
    // The whole type byte is compared, so a transmit frame, which also carries the TX bit, is
    // refused here.
    NX_ASSERT(sf->msg.type.w == J1939_MSG_TYPE_SF_RX, "sf->type.w == 0x01");
    delete sf;
}

void j1939SfTxFree(J1939Sf* sf) {
    NX_ASSERT(sf != nullptr, "sf != ((void *)0)");
    NX_ASSERT(sf->msg.type.w == J1939_MSG_TYPE_SF_TX, "sf->type.w == 0x09");
    delete sf;
}

// Nothing to prepare, since each frame comes from the heap.
void j1939SfMemInit(void) {}
