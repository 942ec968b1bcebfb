// Fast packets come one by one from the heap, like single frames.
#include "J1939/J1939_acl.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "plt/nx_assert.hpp"

#include <new>

namespace {
// Value initialization zeroes the whole struct, so the sequence, send position and lifetime start
// at 0 and only the three header fields are set here.
N2kFp* n2kFpNew(uint8_t type) {
    N2kFp* fp = new (std::nothrow) N2kFp{};
    if (fp == nullptr) {
        return nullptr;
    }
    fp->msg.length = N2K_FP_MAX_DATA;
    fp->msg.type.w = type;
    fp->msg.flags = J1939_MSG_F_OWN;
    return fp;
}

void n2kFpDelete(N2kFp* fp) {
    NX_ASSERT(fp != nullptr, "msg != ((void *)0)");
    NX_ASSERT(fp->msg.type.p.kind == J1939_MSG_FP, "msg->type.p.kind == 3");
    // A message still linked into a list must be unlinked first, or the list would point at freed
    // memory.
    NX_ASSERT(fp->msg.next == nullptr, "msg->next == ((void *)0)");
    delete fp;
}
} // namespace

N2kFp* n2kFpRxAlloc(void) {
    return n2kFpNew(N2K_FP_TYPE_RX);
}

// None has two causes, no claimed address or no memory, which the caller cannot tell apart.
N2kFp* n2kFpTxAlloc(void) {
    if (j1939Device == nullptr || !(j1939Device->flags & J1939_ACL_F_CLAIMED)) {
        return nullptr;
    }
    return n2kFpNew(N2K_FP_TYPE_TX);
}

void n2kFpRxFree(N2kFp* msg) {
    n2kFpDelete(msg);
}

void n2kFpTxFree(N2kFp* msg) {
    n2kFpDelete(msg);
}
