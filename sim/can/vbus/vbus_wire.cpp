/*
 * Turns frames into fixed-size packets and back, joins a member to the hub, and converts frames to
 * and from text. connectHub sends a Hello through sendPacket, which uses encode, then reads
 * through decode until a Welcome arrives; after that the caller uses the returned descriptor for
 * its frames. The byte offsets are written out in both encode and decode, so a change to one needs
 * the same change to the other. The functions keep no state between calls.
 */
#include "sim/can/vbus/vbus_wire.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vbus {

namespace {

// Lowest byte first whatever the host's byte order: 0x18EEFF00 in 4 bytes becomes 00 FF EE 18.
void putLe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t getLe(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one.
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

} // namespace

void encode(const Packet& p, uint8_t out[kPacketSize]) {
    out[0] = static_cast<uint8_t>(p.type);
    out[1] = p.channel;
    out[2] = p.frame.length;
    out[3] = 0;
    putLe(out + 4, p.frame.id, 4);
    putLe(out + 8, p.frame.stamp, 8);
    // All 8 bytes go out whatever the length, so the packet size stays fixed.
    std::memcpy(out + 16, p.frame.data, 8);
}

std::optional<Packet> decode(const uint8_t* in, size_t size) {
    // Comes before any byte is read: a shorter packet would be read past its end.
    if (size != kPacketSize)
        return std::nullopt;
    Packet p;
    // Types 1 to 3 are the whole enum, so the cast below gives a named value; a length of at most
    // 8 keeps later readers inside data.
    if (in[0] < 1 || in[0] > 3 || in[2] > 8)
        return std::nullopt;
    p.type = static_cast<PacketType>(in[0]);
    p.channel = in[1];
    p.frame.length = in[2];
    p.frame.id = static_cast<uint32_t>(getLe(in + 4, 4)) & kIdMask;
    p.frame.stamp = getLe(in + 8, 8);
    std::memcpy(p.frame.data, in + 16, 8);
    return p;
}

std::string socketPath() {
    const char* env = std::getenv("NX_VBUS_SOCKET");
    // A variable that is set but empty counts as not set.
    return env != nullptr && *env != '\0' ? env : kDefaultSocket;
}

uint64_t monotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

NxFd connectHub(const std::string& path, uint8_t channel, int timeoutMs, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why;
        return NxFd();
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An equal size is too long as well, as the closing zero needs a place.
    if (path.size() >= sizeof addr.sun_path)
        return fail("socket path too long: " + path);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    NxFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!fd)
        return fail(std::string("socket: ") + std::strerror(errno));
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("no hub at " + path + ": " + std::strerror(errno));
    Packet hello;
    hello.type = PacketType::Hello;
    hello.channel = channel;
    if (!sendPacket(fd.get(), hello, false))
        return fail("hub at " + path + " refused the hello");
    pollfd pfd{fd.get(), POLLIN, 0};
    // The deadline is fixed once, so interrupted polls and packets other than the Welcome do not
    // extend the wait.
    const uint64_t end = monotonicUs() + static_cast<uint64_t>(timeoutMs) * 1000u;
    for (;;) {
        const uint64_t now = monotonicUs();
        if (now >= end)
            return fail("hub at " + path + " did not answer");
        // The added 1 rounds the wait up: with 400 microseconds left, poll gets 1 ms rather than
        // 0, which would return at once.
        const int r = poll(&pfd, 1, static_cast<int>((end - now) / 1000u) + 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return fail("hub at " + path + " did not answer");
        uint8_t buf[kPacketSize + 1];
        const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n <= 0)
            return fail("hub at " + path + " closed the connection");
        const auto p = decode(buf, static_cast<size_t>(n));
        if (p && p->type == PacketType::Welcome)
            return fd;
    }
}

bool sendPacket(int fd, const Packet& p, bool dontWait) {
    uint8_t buf[kPacketSize];
    encode(p, buf);
    for (;;) {
        // A seqpacket message goes out whole or not at all, so there is no remainder to resend.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a signal.
        const ssize_t n = send(fd, buf, sizeof buf, MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
        if (n == static_cast<ssize_t>(sizeof buf))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

std::string dumpLine(char prefix, const Frame& f, uint64_t stampUs) {
    char text[64];
    // Identifier 18EEFF00 at stamp 12345678 with prefix '<' gives "012.345 < 6.0.0.EE.FF.00|". The
    // seconds start again at 0 after 999.
    std::snprintf(text, sizeof text, "%03u.%03u %c %u.%u.%u.%02X.%02X.%02X|",
                  static_cast<unsigned>(stampUs / 1000000u % 1000u),
                  static_cast<unsigned>(stampUs / 1000u % 1000u), prefix,
                  static_cast<unsigned>(f.id >> 26 & 7u), static_cast<unsigned>(f.id >> 25 & 1u),
                  static_cast<unsigned>(f.id >> 24 & 1u), static_cast<unsigned>(f.id >> 16 & 0xFFu),
                  static_cast<unsigned>(f.id >> 8 & 0xFFu), static_cast<unsigned>(f.id & 0xFFu));
    std::string line = text;
    for (int i = 0; i < f.length && i < 8; ++i) {
        std::snprintf(text, sizeof text, " 0x%02X", f.data[i]);
        line += text;
    }
    return line;
}

std::optional<Frame> parseFrameText(const std::string& text) {
    const size_t hash = text.find('#');
    if (hash == std::string::npos || hash == 0 || hash > 8)
        return std::nullopt;
    Frame f;
    uint64_t id = 0;
    for (size_t i = 0; i < hash; ++i) {
        const int d = hexDigit(text[i]);
        if (d < 0)
            return std::nullopt;
        id = id << 4 | static_cast<unsigned>(d);
    }
    // Eight digits can hold 32 bits, but an identifier has 29: 1FFFFFFF passes, 20000000 does not.
    if (id > kIdMask)
        return std::nullopt;
    f.id = static_cast<uint32_t>(id);
    // "305#" leaves no digits and gives a frame of length 0; "18EEFF00#0102FF" leaves 6 and gives
    // length 3.
    const size_t digits = text.size() - hash - 1;
    if (digits % 2 != 0 || digits > 16)
        return std::nullopt;
    for (size_t i = 0; i < digits / 2; ++i) {
        const int hi = hexDigit(text[hash + 1 + 2 * i]);
        const int lo = hexDigit(text[hash + 2 + 2 * i]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        f.data[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    f.length = static_cast<uint8_t>(digits / 2);
    return f;
}

} // namespace vbus
