/*
 * Holds one current received and one current transmit message, each with a stream over its data,
 * in statics shared by all callers, so binding another message replaces the former. A sender binds
 * with j1939MsgOutBind and writes its fields; j1939MsgOutFinish then pads the data and records the
 * length.
 */
#include "J1939/J1939_msg.hpp"

#include "plt/nx_assert.hpp"

namespace {
constexpr uint16_t J1939_SF_DATA = 8;
constexpr uint16_t J1939_FP_DATA = 223;

J1939Msg* j1939RxCur = nullptr;
NxIStream j1939RxStream{};
J1939Msg* j1939TxCur = nullptr;
NxOStream j1939TxStream{};
} // namespace

// Reversed from memcmp: 1 means that a is the lower NAME, which wins the address. High words 0x10
// against 0x20 give 1.
int j1939NameCompare(const J1939Name* a, const J1939Name* b) {
    if (a->high.w != b->high.w) {
        return a->high.w < b->high.w ? 1 : -1;
    }
    if (a->low.w != b->low.w) {
        return a->low.w < b->low.w ? 1 : -1;
    }
    return 0;
}

void j1939InName(J1939Name* name) {
    name->low.w = nxInU32Le();
    name->high.w = nxInU32Le();
}

void j1939OutName(const J1939Name* name) {
    nxOutU32Le(name->low.w);
    nxOutU32Le(name->high.w);
}

uint16_t j1939MsgCapacity(const J1939Msg* msg) {
    return msg->type.p.kind == J1939_MSG_FP ? J1939_FP_DATA : J1939_SF_DATA;
}

void j1939RxSetMsg(J1939Msg* msg) {
    j1939RxCur = msg;
    // The stream keeps its former data here, so j1939RxMsg has to be checked before reading.
    if (msg == nullptr) {
        return;
    }
    const uint16_t capacity = j1939MsgCapacity(msg);
    const uint16_t length = msg->length > capacity ? capacity : msg->length;
    nxInStreamInit(&j1939RxStream, j1939MsgData(msg), length);
}

J1939Msg* j1939RxMsg(void) {
    return j1939RxCur;
}

void j1939RxRewind(void) {
    if (j1939RxCur != nullptr) {
        nxInStreamReset(&j1939RxStream);
    }
}

void j1939MsgOutBind(J1939Msg* msg) {
    NX_ASSERT(msg != nullptr, "msg != ((void *)0)");
    j1939TxCur = msg;
    const uint16_t capacity = j1939MsgCapacity(msg);
    // The length already in the message limits the writing, so it must be set before binding.
    nxOutStreamInit(&j1939TxStream, j1939MsgData(msg),
                    msg->length > capacity ? capacity : msg->length);
}

J1939Msg* j1939TxMsg(void) {
    return j1939TxCur;
}

void j1939MsgOutPad(void) {
    NxOStream& s = j1939TxStream;
    nxOutStreamSelect(&s);
    if (s.bitIndex != 0 && !s.overflow) {
        // Unused bits are sent as ones: at bitIndex 3, five are added.
        nxOutBits8(0xFF, 8 - s.bitIndex);
    }
    // Three bytes in a single frame are followed by five of 0xFF, if the stream's length allows; a
    // fast packet only completes its last byte.
    if (j1939TxCur != nullptr && j1939TxCur->type.p.kind == J1939_MSG_SF) {
        while (!s.overflow && s.index < J1939_SF_DATA && s.index < s.length) {
            nxOutU8(0xFF);
        }
    }
}

J1939OutResult j1939MsgOutFinish(void) {
    NX_ASSERT(j1939TxCur != nullptr, "j1939TxCur != ((void *)0)");
    j1939MsgOutPad();
    j1939TxCur->length = j1939TxStream.index;
    return {.overflow = j1939TxStream.overflow, .length = j1939TxStream.index};
}
