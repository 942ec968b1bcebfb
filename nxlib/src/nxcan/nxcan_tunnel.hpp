#pragma once
// The CAN tunnel: the remote-device tunnel (io/nx_remote_dev.hpp) carried in NX.Can register
// 0x0030 of one bus device, so that a configurator on the controller reaches the interface box
// of an inverter/charger system behind a CAN interface. Each tunnel message is a register fast
// packet (PGN 126720, priority 7):
//   NXCAN_REG_TAG (16), register 0x0030 (16), channel (8), remote-device messages
// up to the 223 bytes of a fast packet. The program has one tunnel; log module "can_tunnel".
#include "io/nx_remote_dev.hpp"
#include "nxcan/nxcan_reg.hpp"

#include <cstdint>

inline constexpr uint16_t NXCAN_REG_TUNNEL = 0x0030;
// What one tunnel message may hold of remote-device messages: a fast packet less the tag, the
// register and the channel byte.
inline constexpr unsigned NXCAN_TUNNEL_MAX_DATA = 223 - 5;

struct NxCanTunnel {
    NxRemoteDev dev;
    // The address byte of the bus device, so that the tunnel follows the device when its address
    // changes.
    const uint8_t* destination;
    uint8_t channel;
};

// Binds the tunnel to the device's address and the channel and makes it the program's tunnel;
// the remote-device end gets nxTunnelPutBuf and nxTunnelSend as its carrier.
void nxTunnelInit(NxCanTunnel* tunnel, const uint8_t* destination, uint8_t channel, uint8_t role);
// Unbinds the tunnel when it is the program's (its device is going away).
void nxTunnelRelease(NxCanTunnel* tunnel);
NxCanTunnel* nxTunnelCurrent(void);

// Carrier operations of the remote-device end.
int nxTunnelPutBuf(NxRemoteDev* dev);
int nxTunnelSend(NxRemoteDev* dev);

// Register handler: a value of register 0x0030 from the bound device's current address on the
// tunnel's channel goes to the tunnel (and is answered that way); anything else is left to the
// other handlers and the dispatcher.
void nxTunnelRegRx(NxCanRegKind kind);
