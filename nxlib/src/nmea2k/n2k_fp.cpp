#include "nmea2k/n2k_fp.hpp"

#include "J1939/J1939_acl.hpp"
#include "J1939/J1939_sf.hpp"
#include "J1939/J1939_tx.hpp"
#include "canhw/canhw.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace {
constexpr unsigned N2K_FP_FRAME0_DATA = 6;
constexpr unsigned N2K_FP_FRAMEN_DATA = 7;

// Fast-packet PGNs outside the proprietary range 130816-131071 (PDU format 0xFF).
constexpr uint32_t n2kFpPgns[] = {
    126208, // group function
    126464, // PGN list
    126720, // proprietary (NX.Can register messages)
    126996, // product information
    126998, // configuration information
    127503, 127506, 127507, 127509, 127510,
};

struct N2kFpList {
    J1939Msg* first = nullptr; // newest first, keyed by identifier without the priority
    unsigned count = 0;
    bool fullLogged = false;
};
N2kFpList n2kFpList;

N2kFp* n2kFpOf(J1939Msg* m) {
    return reinterpret_cast<N2kFp*>(m);
}

void n2kFpUnlink(N2kFp* fp) {
    for (J1939Msg** link = &n2kFpList.first; *link != nullptr; link = &(*link)->next) {
        if (*link == &fp->msg) {
            *link = fp->msg.next;
            fp->msg.next = nullptr;
            n2kFpList.count--;
            return;
        }
    }
}

void n2kFpDrop(N2kFp* fp) {
    n2kFpUnlink(fp);
    n2kFpRxFree(fp);
}

N2kFp* n2kFpFind(uint32_t key) {
    for (J1939Msg* m = n2kFpList.first; m != nullptr; m = m->next) {
        if (m->msgId == key) {
            return n2kFpOf(m);
        }
    }
    return nullptr;
}

N2kFp* n2kFpNewPartial() {
    if (n2kFpList.count >= N2K_FP_MAX_PARTIAL) {
        if (!n2kFpList.fullLogged) {
            n2kFpList.fullLogged = true;
            nxLogError("n2k", "%u fast packets in reassembly, dropping the oldest",
                       N2K_FP_MAX_PARTIAL);
        }
        J1939Msg* oldest = n2kFpList.first;
        while (oldest->next != nullptr) {
            oldest = oldest->next;
        }
        n2kFpDrop(n2kFpOf(oldest));
    }
    N2kFp* fp = n2kFpRxAlloc();
    if (fp == nullptr) {
        return nullptr;
    }
    fp->msg.next = n2kFpList.first;
    n2kFpList.first = &fp->msg;
    n2kFpList.count++;
    return fp;
}

// Frame 0 starts a message, or restarts the partial one with its identifier (fp).
N2kFp* n2kFpStart(N2kFp* fp, const J1939Sf* frame, unsigned frameLength, uint32_t key) {
    if (frameLength < 2 || frame->data[1] > N2K_FP_MAX_DATA) {
        return nullptr;
    }
    if (fp == nullptr && (fp = n2kFpNewPartial()) == nullptr) {
        return nullptr;
    }
    fp->sequence = frame->data[0] >> 5;
    fp->msg.msgId = key;
    fp->msg.length = 0;
    fp->expected = frame->data[1];
    // What the frames say about their origin (own, looped back), not the allocator's marker.
    fp->msg.flags = frame->msg.flags;
    return fp;
}

// The CAN driver layer reaches the stack through this record (frames, fast packets, the
// current node).
J1939Msg* n2kFpDataCb(J1939Sf* frame) {
    N2kFp* fp = n2kFpData(frame);
    return fp != nullptr ? &fp->msg : nullptr;
}
uint8_t n2kNodeAddress() {
    return j1939Device != nullptr ? j1939Device->nad : J1939_ADDR_NULL;
}
void n2kNodeSetAddress(uint8_t nad) {
    if (j1939Device != nullptr) {
        j1939Device->nad = nad;
    }
}
uint8_t n2kNodeFlags() {
    return j1939Device != nullptr ? j1939Device->flags : 0;
}
void n2kNodeSetFlags(uint8_t flags) {
    if (j1939Device != nullptr) {
        j1939Device->flags = flags;
    }
}
constexpr NxCanhwStack n2kCanhwStack{
    .sfAlloc = j1939SfAlloc,
    .sfFree = j1939SfRxFree,
    .isFastPacket = n2kIsFastPacket,
    .fpRxAlloc = n2kFpRxAlloc,
    .fpRxFree = n2kFpRxFree,
    .fpData = n2kFpDataCb,
    .fpSend = n2kFpSend,
    .fpTick = n2kFpTick,
    .nodeAddress = n2kNodeAddress,
    .nodeSetAddress = n2kNodeSetAddress,
    .nodeFlags = n2kNodeFlags,
    .nodeSetFlags = n2kNodeSetFlags,
};

// The CAN start-up opens the gateway before taskInit, and a gateway that owns the address
// gives it to the current node on open: the stack has to be in place by then, so it is put in
// as soon as a program that reassembles fast packets is loaded.
struct N2kFpInstall {
    N2kFpInstall() { nxCanhwSetStack(&n2kCanhwStack); }
} n2kFpInstall;
} // namespace

void n2kFpInit(void) {
    while (n2kFpList.first != nullptr) {
        n2kFpDrop(n2kFpOf(n2kFpList.first));
    }
    n2kFpList = N2kFpList{};
    nxCanhwSetStack(&n2kCanhwStack);
}

unsigned n2kFpPartialCount(void) {
    return n2kFpList.count;
}

N2kFp* n2kFpData(J1939Sf* frame) {
    const unsigned frameLength = std::min<unsigned>(frame->msg.length, 8);
    if (frameLength < 1) {
        return nullptr;
    }
    const uint8_t sequence = frame->data[0] >> 5;
    const uint8_t counter = frame->data[0] & 0x1F;
    const uint32_t key = frame->msg.msgId & ~J1939_ID_PRIO_MASK;
    N2kFp* fp = n2kFpFind(key);
    unsigned from = 1; // first data byte of this frame
    if (counter == 0) {
        fp = n2kFpStart(fp, frame, frameLength, key);
        if (fp == nullptr) {
            return nullptr;
        }
        from = 2;
    } else if (fp == nullptr) {
        return nullptr; // the middle of a message whose start was not seen
    } else {
        const int held = fp->msg.length;
        const int wanted =
            (held - static_cast<int>(N2K_FP_FRAME0_DATA)) / static_cast<int>(N2K_FP_FRAMEN_DATA) +
            1;
        if (fp->sequence != sequence || counter != wanted) {
            n2kFpDrop(fp); // a frame lost or out of order: the message cannot complete
            return nullptr;
        }
    }
    while (fp->msg.length < fp->expected && from < frameLength) {
        fp->data[fp->msg.length++] = frame->data[from++];
    }
    fp->lifetime = N2K_FP_LIFETIME;
    if (fp->msg.length < fp->expected) {
        return nullptr;
    }
    n2kFpUnlink(fp);
    fp->msg.msgId = key | (frame->msg.msgId & J1939_ID_PRIO_MASK);
    fp->msg.timestamp = frame->msg.timestamp;
    return fp;
}

void n2kFpTick(void) {
    J1939Msg* m = n2kFpList.first;
    while (m != nullptr) {
        N2kFp* fp = n2kFpOf(m);
        m = m->next;
        if (fp->lifetime == 0 || --fp->lifetime == 0) {
            n2kFpDrop(fp);
        }
    }
}

void n2kFpSequence(N2kFp* msg, uint8_t* counter) {
    NX_ASSERT(msg != nullptr && counter != nullptr, "msg != ((void *)0) && counter");
    NX_ASSERT(msg->msg.type.p.kind == J1939_MSG_FP && msg->msg.next == nullptr,
              "msg->type.p.kind == 3 && msg->next == ((void *)0)");
    msg->sequence = *counter;
    *counter = (*counter + 1) & 7;
    msg->sendPos = 0;
}

int n2kFpSend(N2kFp* msg) {
    NX_ASSERT(msg->msg.length <= N2K_FP_MAX_DATA, "msg->length <= 223");
    J1939Sf frame{};
    frame.msg.msgId = msg->msg.msgId;
    frame.msg.flags = msg->msg.flags;
    frame.msg.length = 8;
    frame.msg.type.w = J1939_MSG_TYPE_SF_TX;
    const unsigned length = msg->msg.length;
    const uint8_t seq = static_cast<uint8_t>(msg->sequence << 5);
    // Frame 0 goes out even for an empty message.
    while (msg->sendPos == 0 || msg->sendPos < length) {
        const unsigned pos = msg->sendPos;
        unsigned out = 0;
        unsigned take;
        if (pos == 0) {
            frame.data[out++] = seq;
            frame.data[out++] = static_cast<uint8_t>(length);
            take = N2K_FP_FRAME0_DATA;
        } else {
            frame.data[out++] = static_cast<uint8_t>(seq | (pos + 1) / N2K_FP_FRAMEN_DATA);
            take = N2K_FP_FRAMEN_DATA;
        }
        for (unsigned i = 0; i < take; ++i) {
            frame.data[out++] = pos + i < length ? msg->data[pos + i] : 0xFF;
        }
        frame.msg.next = nullptr;
        if (!canSend(&frame.msg)) {
            return 0;
        }
        msg->sendPos = static_cast<uint8_t>(pos + take);
    }
    return 1;
}

int n2kIsFastPacket(const J1939Msg* msg) {
    const uint32_t id = msg->msgId;
    if (j1939IdDp(id) != 1 || j1939IdEdp(id) != 0) {
        return 0;
    }
    if (j1939IdPf(id) == 0xFF) {
        return 1;
    }
    const uint32_t pgn = j1939IdPgn(id);
    return std::find(std::begin(n2kFpPgns), std::end(n2kFpPgns), pgn) != std::end(n2kFpPgns);
}

int n2kFpTxStart(void) {
    N2kFp* fp = n2kFpTxAlloc();
    if (fp == nullptr) {
        return 0;
    }
    j1939MsgOutBind(&fp->msg);
    return 1;
}

void n2kFpTxEnd(uint8_t* counter) {
    J1939Msg* msg = j1939TxMsg();
    NX_ASSERT(msg != nullptr && msg->type.p.kind == J1939_MSG_FP, "msg->type.p.kind == 3");
    N2kFp* fp = reinterpret_cast<N2kFp*>(msg);
    if (j1939MsgOutFinish().overflow) {
        n2kFpTxFree(fp);
        return;
    }
    n2kFpSequence(fp, counter);
    j1939TxPush(msg);
}
