#pragma once
// The virtual CAN bus between the hub (nxcan-hub), the driver plug-in canhw_vbus.so and the
// nxcan tool: a Unix seqpacket socket, one packet per frame. The path comes from NX_VBUS_SOCKET
// (default /tmp/nx-vbus.sock). Written on its own, apart from the CAN stack's codecs, so that a
// mistake in the stack does not hide in its test bench as well.
//
// Packet (24 bytes, little-endian): type, channel, length, flags, identifier (32 bits),
// stamp (64 bits, microseconds of the monotonic clock, set by the hub to when the frame was
// sent), 8 data bytes.
#include "plt/nx_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vbus {

enum class PacketType : uint8_t {
    Hello = 1,   // member -> hub: join a channel
    Frame = 2,   // both ways
    Welcome = 3, // hub -> member: joined; frames of the channel follow from now on
};

constexpr size_t kPacketSize = 24;
constexpr uint32_t kIdMask = 0x1FFFFFFF;
constexpr const char* kDefaultSocket = "/tmp/nx-vbus.sock";

struct Frame {
    uint32_t id = 0; // 29-bit (or 11-bit) identifier as its value
    uint8_t length = 0;
    uint8_t data[8] = {};
    uint64_t stamp = 0;
};

struct Packet {
    PacketType type = PacketType::Frame;
    uint8_t channel = 0;
    Frame frame;
};

void encode(const Packet& p, uint8_t out[kPacketSize]);
// nullopt for a packet of the wrong size, an unknown type or a length above 8.
std::optional<Packet> decode(const uint8_t* in, size_t size);

// NX_VBUS_SOCKET or the default.
std::string socketPath();
uint64_t monotonicUs();

// Connects to the hub and joins the channel; waits up to `timeoutMs` for the welcome. An
// invalid descriptor when there is no hub or it does not answer; `error` says why.
NxFd connectHub(const std::string& path, uint8_t channel, int timeoutMs, std::string* error);
// One packet; false when the hub is gone or (with `dontWait`) its queue is full.
bool sendPacket(int fd, const Packet& p, bool dontWait);

// The dump line of the frame dump: "SSS.mmm P p.e.d.PF.PS.SA| 0xDD ..." with the stamp in
// microseconds, P the prefix.
std::string dumpLine(char prefix, const Frame& f, uint64_t stampUs);
// "18EEFF00#0102FF": hexadecimal identifier, '#', up to 8 data bytes as hex pairs.
std::optional<Frame> parseFrameText(const std::string& text);

} // namespace vbus
