#pragma once
// The receive and transmit loops of a small CAN program on the stack, shared by the test
// programs and the CAN kit of the unit tests:
//   cantest::receiveAll(handle);            // every message the driver holds, fast packets whole
//   while (cantest::sendOne()) {}           // the transmit queue, until the driver refuses
#include "J1939/J1939.hpp"
#include "canhw/canhw.hpp"
#include "nmea2k/n2k_fp.hpp"

namespace cantest {

// Reads every frame the driver holds and hands each message to handle(J1939Msg*): a single
// frame as it came, a fast packet once its last frame is in (freed after handle). onFrame(const
// J1939Sf&) sees every frame after that, fast-packet frames included.
template <class Handle, class OnFrame> void receiveAll(Handle&& handle, OnFrame&& onFrame) {
    J1939Sf frame{};
    while (canRead(&frame.msg)) {
        if (!n2kIsFastPacket(&frame.msg)) {
            handle(&frame.msg);
        } else if (N2kFp* fp = n2kFpData(&frame)) {
            handle(&fp->msg);
            n2kFpRxFree(fp);
        }
        onFrame(static_cast<const J1939Sf&>(frame));
    }
}

template <class Handle> void receiveAll(Handle&& handle) {
    receiveAll(handle, [](const J1939Sf&) {});
}

// Sends the message at the head of the transmit queue and frees it: true when it went out.
// False when the queue is empty, or when the driver refused the message, which then stays at
// the head for the next try.
inline bool sendOne() {
    J1939Msg* msg = j1939TxPop();
    if (msg == nullptr)
        return false;
    const int sent = msg->type.p.kind == J1939_MSG_FP
                         ? n2kFpSend(reinterpret_cast<N2kFp*>(msg))
                         : j1939SfSend(reinterpret_cast<J1939Sf*>(msg));
    if (!sent) {
        j1939TxPushFront(msg);
        return false;
    }
    j1939TxFree(msg);
    return true;
}

} // namespace cantest
