#include "ql2/ql2_remote_device.hpp"

#include "io/nx_remote_dev.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "ql2/frame_handler.hpp"
#include "ql2/ql2_hooks.hpp"

#include <cstring>

namespace {

constexpr const char* LOG = "ql2-fw";

struct {
    NxRemoteDev* dev;
    uint8_t idle; // ticks left before an open tunnel is closed from this side
    bool lent;    // the client was given the box and has not given it back
} tunnel;

NxRemoteDev*& ql2Dev = tunnel.dev;

bool isOpen() {
    return tunnel.dev && tunnel.dev->state == NX_REMOTE_DEV_STATE_OPEN;
}

// The server ends the tunnel: the client is told, the program takes the box back.
void closeFromServer() {
    tunnel.lent = false;
    nxRemoteDevCloseResponse(tunnel.dev);
    ql2FhNoReply();
}

// A client frame goes to the box unchanged (it carries its own checksum), at once and once.
void relay(const uint8_t* bytes, uint8_t n) {
    if (n > QL2_TUNNEL_MAX_FRAME) {
        nxLogError(LOG, "frame too long");
        return;
    }
    // The length byte must say what arrived: length byte, payload, checksum.
    if (n < 3 || bytes[0] == 0 || bytes[0] + 2u != n) {
        nxLogError(LOG, "frame length %d does not match the %d bytes received", n ? bytes[0] : 0,
                   n);
        return;
    }
    Ql2Msg* msg = ql2TxAlloc();
    if (!msg) {
        nxLogError(LOG, "no tx messages left");
        return;
    }
    msg->length = bytes[0];
    std::memcpy(msg->frame, bytes + 1, n - 1u);
    msg->appendChecksum = 0;
    msg->sendNow = 1;
    msg->retries = 0;
    msg->handler = nullptr;
    msg->done = nullptr;
    msg->ctx = nullptr;
    ql2FhQueueFrame(msg);
    tunnel.idle = QL2_TUNNEL_IDLE_TICKS;
}

} // namespace

void ql2RemoteDevInit(NxRemoteDev* dev) {
    NX_ASSERT(ql2Dev == nullptr, "ql2Dev == ((void *)0)");
    tunnel.dev = dev;
    tunnel.idle = 0;
    tunnel.lent = false;
    nxRemoteDevSetRxCallback(dev, ql2RemoteDevRx, nullptr);
}

void ql2RemoteDevRelease() {
    tunnel.dev = nullptr;
    tunnel.idle = 0;
    tunnel.lent = false;
}

void ql2RemoteDevRx(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
                    uint8_t n) {
    if (dev != tunnel.dev)
        return;
    switch (command) {
    case NX_REMOTE_DEV_MSG_OPEN:
        // The parser moved a closed end to opening; anything else was answered "busy".
        if (dev->state == NX_REMOTE_DEV_STATE_OPENING)
            ql2TakeOverRequest(ql2RemoteDevOpenDone);
        break;
    case NX_REMOTE_DEV_MSG_DATA:
        if (!isOpen() || !tunnel.lent) {
            nxLogWarning(LOG, "tunnel data while the box is not lent, dropped");
            return;
        }
        if (!payload) {
            nxLogError(LOG, "frame cut short");
            return;
        }
        relay(payload, n);
        break;
    case NX_REMOTE_DEV_MSG_CLOSE:
        // The program takes the box back at once; the client's end stays open until the idle
        // countdown confirms the close.
        if (!isOpen() || !tunnel.lent)
            return;
        tunnel.lent = false;
        ql2FhNoReply();
        break;
    case NX_REMOTE_DEV_MSG_REFUSED:
        if (!isOpen() || !tunnel.lent)
            return;
        closeFromServer();
        break;
    default:
        break;
    }
}

void ql2RemoteDevOpenDone(uint16_t code) {
    // Answered once per open request; a tunnel that is no longer opening has nothing to answer.
    if (!tunnel.dev || tunnel.dev->state != NX_REMOTE_DEV_STATE_OPENING)
        return;
    nxRemoteDevOpenResponse(tunnel.dev, code);
    tunnel.lent = code == 0 && isOpen();
    tunnel.idle = QL2_TUNNEL_IDLE_TICKS;
}

void ql2RemoteDevTick() {
    if (!isOpen() || tunnel.idle == 0)
        return;
    if (--tunnel.idle == 0)
        closeFromServer();
}

void ql2RemoteDevForwardFrame(const Ql2RxMsg* frame) {
    if (!tunnel.dev || !tunnel.lent)
        return;
    // Length byte, payload and the byte behind it: the checksum, or for a status frame (its
    // length already cut to the frame proper) the first status byte.
    const unsigned n = frame->length + 2u;
    if (n > 1 + sizeof frame->data)
        return;
    uint8_t bytes[1 + sizeof frame->data];
    bytes[0] = frame->length;
    std::memcpy(bytes + 1, frame->data, n - 1);
    nxRemoteDevSendToClient(tunnel.dev, bytes, n);
}

bool ql2RemoteDevLent() {
    return tunnel.lent;
}
