// The allocation hooks of the J1939 layer as the CAN programs define them: messages by kind,
// single frames from the claimed-only allocator, fast packets from theirs. Shared by the unit
// tests' small application and the stack's test program.
#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"

J1939Msg* j1939TxAlloc(int kind) {
    if (kind == J1939_MSG_SF) {
        J1939Sf* sf = j1939SfTxAllocClaimed();
        return sf != nullptr ? &sf->msg : nullptr;
    }
    N2kFp* fp = kind == J1939_MSG_FP ? n2kFpTxAlloc() : nullptr;
    return fp != nullptr ? &fp->msg : nullptr;
}

void j1939TxFree(J1939Msg* msg) {
    if (msg->type.p.kind == J1939_MSG_FP) {
        n2kFpTxFree(reinterpret_cast<N2kFp*>(msg));
    } else {
        j1939SfTxFree(reinterpret_cast<J1939Sf*>(msg));
    }
}

void j1939RxFree(J1939Msg* msg) {
    if (msg->type.p.kind == J1939_MSG_FP) {
        n2kFpRxFree(reinterpret_cast<N2kFp*>(msg));
    } else {
        j1939SfRxFree(reinterpret_cast<J1939Sf*>(msg));
    }
}
