#pragma once
// Tunnel binding: lends the interface box to a remote configurator. The program publishes a
// tunnel item with a remote-device server in it; this binding turns each frame the client
// sends into a raw QL2 frame for the box and hands every frame the box sends back to the
// client, while the program stops its own use of the box.
//
// The box belongs to the client only between an accepted open and the end of the tunnel: data,
// close and refusal messages count only then (and the item carrier lets only the client that
// opened the tunnel talk to it). A client that sends nothing for 100 ticks loses the tunnel.
#include <cstdint>

struct NxRemoteDev;
struct NxVariant;
struct Ql2RxMsg;

// Idle ticks after which an open tunnel is closed from this side.
inline constexpr uint8_t QL2_TUNNEL_IDLE_TICKS = 100;
// The longest client frame relayed: length byte, 20 payload bytes, checksum.
inline constexpr uint8_t QL2_TUNNEL_MAX_FRAME = 22;

// Binds the server end of the program's tunnel item (once).
void ql2RemoteDevInit(NxRemoteDev* dev);
// The receive callback of the bound end.
void ql2RemoteDevRx(NxRemoteDev* dev, uint8_t command, const NxVariant* value,
                    const uint8_t* payload, uint8_t n);
// The program's answer to an open request: 0 opens the tunnel, any other code refuses it.
void ql2RemoteDevOpenDone(uint16_t code);
void ql2RemoteDevTick();
// Every frame received from the box, to the client while the box is lent.
void ql2RemoteDevForwardFrame(const Ql2RxMsg* frame);
// True while the box belongs to a tunnel client.
bool ql2RemoteDevLent();
// Forgets the bound end (a program ends; a test starts over).
void ql2RemoteDevRelease();
