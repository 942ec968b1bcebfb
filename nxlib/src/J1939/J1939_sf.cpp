/*
 * Builds single frames and passes them to the transmit queue. A caller either writes a frame
 * through the output stream between j1939SfTxStart and j1939SfTxEnd, or has a request or negative
 * acknowledge built byte by byte. Both ways allocate only while the node holds a claimed address
 * and end in j1939TxPush, which fills in the source address left 0 here. j1939SfSend is the later
 * step that hands a frame to the selected interface.
 */
#include "J1939/J1939_sf.hpp"

#include "J1939/J1939_acl.hpp"
#include "J1939/J1939_tx.hpp"
#include "canhw/canhw.hpp"
#include "plt/nx_assert.hpp"

namespace {
// Priority 6 for requests and acknowledges, as J1939-21 recommends.
constexpr uint32_t J1939_ID_REQUEST = 0x18EA0000;
// PDU format 0xE8 is 232, below 240, so the byte after it carries the destination that the senders
// OR in.
constexpr uint32_t J1939_ID_ACK = 0x18E80000;
constexpr uint8_t J1939_ACK_CONTROL_NACK = 1;
} // namespace

int j1939SfSend(J1939Sf* sf) {
    NX_ASSERT(sf->msg.type.p.kind == J1939_MSG_SF, "sf->type.p.kind == 1");
    NX_ASSERT(sf->msg.length <= 8, "sf->length <= 8");
    return canSend(&sf->msg);
}

int j1939SfTxStart(void) {
    J1939Sf* sf = j1939SfTxAllocClaimed();
    if (sf == nullptr) {
        return 0;
    }
    j1939MsgOutBind(&sf->msg);
    return 1;
}

// Ends the ownership begun by j1939SfTxStart: the frame is freed or belongs to the queue, and the
// caller must not touch it again. The identifier has to be set before this call.
void j1939SfTxEnd(void) {
    J1939Msg* msg = j1939TxMsg();
    NX_ASSERT(msg != nullptr, "msg != ((void *)0)");
    if (j1939MsgOutFinish().overflow) {
        j1939SfTxFree(reinterpret_cast<J1939Sf*>(msg));
        return;
    }
    j1939TxPush(msg);
}

J1939Sf* j1939RequestMsg(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16) {
    J1939Sf* sf = j1939SfTxAllocClaimed();
    if (sf == nullptr) {
        return nullptr;
    }
    sf->msg.msgId = J1939_ID_REQUEST | static_cast<uint32_t>(destination) << 8;
    sf->msg.length = 3;
    // The PGN goes out low byte first: 60928 (0x00EE00) becomes 00 EE 00.
    sf->data[0] = static_cast<uint8_t>(pgnLow16);
    sf->data[1] = static_cast<uint8_t>(pgnLow16 >> 8);
    sf->data[2] = pgnHigh;
    return sf;
}

int j1939SendRequest(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16) {
    J1939Sf* sf = j1939RequestMsg(destination, pgnHigh, pgnLow16);
    if (sf == nullptr) {
        return 0;
    }
    // A request to every node, or to this node, must reach this node's own receivers too.
    if (destination == J1939_ADDR_GLOBAL || destination == j1939Device->nad) {
        sf->msg.flags |= J1939_MSG_F_LOOPBACK;
    }
    j1939TxPush(&sf->msg);
    return 1;
}

int j1939SendNack(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16) {
    J1939Sf* sf = j1939SfTxAllocClaimed();
    if (sf == nullptr) {
        return 0;
    }
    sf->msg.msgId = J1939_ID_ACK | static_cast<uint32_t>(destination) << 8;
    sf->msg.length = 8;
    // Control byte, four filler bytes, then the refused PGN low byte first: 126996 (0x1F014) ends
    // the frame with 14 F0 01.
    const uint8_t data[8] = {J1939_ACK_CONTROL_NACK,
                             0xFF,
                             0xFF,
                             0xFF,
                             0xFF,
                             static_cast<uint8_t>(pgnLow16),
                             static_cast<uint8_t>(pgnLow16 >> 8),
                             pgnHigh};
    for (unsigned i = 0; i < 8; ++i) {
        sf->data[i] = data[i];
    }
    j1939TxPush(&sf->msg);
    return 1;
}

int j1939RxIsForDevice(const J1939Msg* msg) {
    const uint32_t id = msg->msgId;
    if (j1939IdPf(id) >= J1939_PDU2_FIRST) {
        return 1;
    }
    const uint8_t destination = j1939IdPs(id);
    if (destination == J1939_ADDR_GLOBAL) {
        return 1;
    }
    const J1939Device* dev = j1939Device;
    // An address that is not claimed yet may belong to another node, so a match counts only once
    // claimed, or at 254.
    return dev != nullptr && destination == dev->nad &&
           ((dev->flags & J1939_ACL_F_CLAIMED) || dev->nad == J1939_ADDR_NULL);
}
