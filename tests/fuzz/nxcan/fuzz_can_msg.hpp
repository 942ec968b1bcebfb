#pragma once
// The message a CAN fuzz target hands the stack: byte 0 chooses the form (bit 0: fast packet)
// and the destination (bit 1: every node, else the own node), byte 1 is the sender, the rest the
// data (at most 8 bytes for a single frame, 223 for a fast packet), after a prefix the target
// puts first so that random input reaches past the checks it is not about.
#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "tests/nxlib/J1939/can_kit.hpp"

#include <algorithm>
#include <cstring>

namespace fuzzcan {

constexpr uint8_t kOwn = 0x80;

// The stack once, with the own node claimed at kOwn (the claim is skipped: the flag is set).
inline void setUpOnce() {
    static bool done = false;
    if (done)
        return;
    done = true;
    cankit::setUp();
    j1939Device->nad = kOwn;
    j1939Device->flags |= J1939_ACL_F_CLAIMED;
    j1939Device->state = J1939_ACL_CLAIMED;
}

// Runs fn with the message as the current input message, then drops what the stack queued.
template <class Fn>
void withMessage(const uint8_t* data, size_t size, uint32_t baseId, const uint8_t* prefix,
                 size_t prefixSize, Fn fn) {
    if (size < 2)
        return;
    const bool fast = data[0] & 1;
    const uint8_t destination = (data[0] & 2) ? J1939_ADDR_GLOBAL : kOwn;
    const uint32_t id = baseId | static_cast<uint32_t>(destination) << 8 | data[1];
    uint8_t bytes[N2K_FP_MAX_DATA];
    const size_t n = std::min<size_t>(prefixSize + size - 2, N2K_FP_MAX_DATA);
    std::memcpy(bytes, prefix, std::min(prefixSize, n));
    if (n > prefixSize)
        std::memcpy(bytes + prefixSize, data + 2, n - prefixSize);
    data = bytes;
    size = n;
    if (fast) {
        N2kFp* fp = n2kFpRxAlloc();
        fp->msg.msgId = id | 1u << J1939_ID_DP_SHIFT;
        fp->msg.length = static_cast<uint16_t>(std::min<size_t>(size, N2K_FP_MAX_DATA));
        std::memcpy(fp->data, data, fp->msg.length);
        j1939RxSetMsg(&fp->msg);
        fn();
        j1939RxSetMsg(nullptr);
        n2kFpRxFree(fp);
    } else {
        J1939Sf sf{};
        sf.msg.msgId = id;
        sf.msg.length = static_cast<uint16_t>(std::min<size_t>(size, 8));
        sf.msg.type.w = J1939_MSG_SF;
        std::memcpy(sf.data, data, sf.msg.length);
        j1939RxSetMsg(&sf.msg);
        fn();
        j1939RxSetMsg(nullptr);
    }
    while (J1939Msg* msg = j1939TxPop())
        j1939TxFree(msg);
}

} // namespace fuzzcan
