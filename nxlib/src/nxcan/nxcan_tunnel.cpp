#include "nxcan/nxcan_tunnel.hpp"

#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "plt/nx_log.hpp"

namespace {

constexpr const char* kModule = "can_tunnel";

NxCanTunnel* nxTunnel = nullptr;
uint8_t nxTunnelSequence = 0; // fast-packet sequence of the tunnel messages

NxCanTunnel* tunnelOf(NxRemoteDev* dev) {
    // The end is the tunnel record's first member.
    return reinterpret_cast<NxCanTunnel*>(dev);
}

} // namespace

void nxTunnelInit(NxCanTunnel* tunnel, const uint8_t* destination, uint8_t channel, uint8_t role) {
    tunnel->destination = destination;
    tunnel->channel = channel;
    nxTunnel = tunnel;
    nxRemoteDevInit(&tunnel->dev, nxTunnelPutBuf, nxTunnelSend, role);
}

void nxTunnelRelease(NxCanTunnel* tunnel) {
    if (nxTunnel == tunnel)
        nxTunnel = nullptr;
}

NxCanTunnel* nxTunnelCurrent(void) {
    return nxTunnel;
}

int nxTunnelPutBuf(NxRemoteDev* dev) {
    NxCanTunnel* tunnel = tunnelOf(dev);
    if (tunnel->destination == nullptr)
        return 0;
    // Only a client of its own that is opening asks the whole bus; a paired end and an open
    // tunnel talk to the device.
    const bool opening =
        dev->role == NX_REMOTE_DEV_CLIENT && dev->state == NX_REMOTE_DEV_STATE_OPENING;
    const uint8_t destination = opening ? J1939_ADDR_GLOBAL : *tunnel->destination;
    if (!nxCanRegFpStart(destination, NXCAN_REG_TUNNEL)) {
        nxLogError(kModule, "nxTunnelPutBuf out of frames");
        return 0;
    }
    nxOutU8(tunnel->channel);
    return 1;
}

int nxTunnelSend(NxRemoteDev*) {
    NxOStream* out = nxOutStreamCurrent();
    const bool overflow = out == nullptr || out->overflow;
    if (overflow) {
        // Cut to one fast packet, the message would reach the box with a wrong length.
        nxLogError(kModule, "tunnel message longer than %u bytes, dropped", NXCAN_TUNNEL_MAX_DATA);
    }
    n2kFpTxEnd(&nxTunnelSequence); // frees the message on overflow
    return !overflow;
}

void nxTunnelRegRx(NxCanRegKind kind) {
    if ((kind != NXCAN_REG_VALUE && kind != NXCAN_REG_VALUE_TO_US) ||
        nxCanRegId() != NXCAN_REG_TUNNEL || nxTunnel == nullptr || nxTunnel->destination == nullptr)
        return;
    const J1939Msg* msg = j1939RxMsg();
    const uint8_t channel = nxInU8();
    if (msg == nullptr || nxInStreamCurrent()->overflow ||
        j1939IdSa(msg->msgId) != *nxTunnel->destination || channel != nxTunnel->channel)
        return;
    nxRemoteDevRx(&nxTunnel->dev);
    nxCanRegSetAnswered();
}
