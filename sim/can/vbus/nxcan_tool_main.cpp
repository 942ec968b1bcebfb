// nxcan: send and dump frames on the virtual CAN bus by hand.
//   nxcan send [--channel n] 18EEFF00#0102 ...   sends each frame in turn
//   nxcan dump [--channel n] [--count n]        prints frames as dump lines until n were seen
#include "sim/can/vbus/vbus_wire.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void usage(const char* argv0) {
    std::printf("%s send [--channel <n>] <id>#<data> ...\n"
                "%s dump [--channel <n>] [--count <n>]\n\n"
                "Frames on the virtual CAN bus at $NX_VBUS_SOCKET (default %s).\n"
                "A frame is its hexadecimal identifier, '#', and up to 8 bytes as hex pairs,\n"
                "such as 18EEFF00#0102FF or 305#.\n",
                argv0, argv0, vbus::kDefaultSocket);
}

} // namespace

int main(int argc, char** argv) {
    // Missing arguments end with status 2, help that was asked for with 0.
    if (argc < 2 || std::string(argv[1]) == "--help") {
        usage(argv[0]);
        return argc < 2 ? 2 : 0;
    }
    const std::string verb = argv[1];
    int channel = 0;
    // Negative means no limit; --count 0 ends the dump before the first read.
    long count = -1;
    std::vector<vbus::Frame> frames;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--channel" && i + 1 < argc) {
            channel = std::atoi(argv[++i]);
        } else if (a == "--count" && i + 1 < argc) {
            count = std::atol(argv[++i]);
        } else if (verb == "send") {
            // Every frame is parsed before the hub is contacted, so a typo in the last one stops
            // the command before the first goes out. A --channel placed after the frames still
            // applies to them all.
            const auto f = vbus::parseFrameText(a);
            if (!f) {
                std::fprintf(stderr, "not a frame: '%s'\n", a.c_str());
                return 2;
            }
            frames.push_back(*f);
        } else {
            std::fprintf(stderr, "unknown argument '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (verb != "send" && verb != "dump") {
        usage(argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    NxFd fd = vbus::connectHub(vbus::socketPath(), static_cast<uint8_t>(channel), 2000, &error);
    if (!fd) {
        std::fprintf(stderr, "nxcan: %s\n", error.c_str());
        return 1;
    }
    if (verb == "send") {
        for (const vbus::Frame& f : frames) {
            vbus::Packet p;
            p.channel = static_cast<uint8_t>(channel);
            p.frame = f;
            // With dontWait false, a full socket makes this wait for room instead of failing.
            if (!vbus::sendPacket(fd.get(), p, false)) {
                std::fprintf(stderr, "nxcan: the hub refused a frame\n");
                return 1;
            }
        }
        return 0;
    }
    std::fprintf(stderr, "dumping channel %d\n", channel);
    const uint64_t start = vbus::monotonicUs();
    for (long seen = 0; count < 0 || seen < count;) {
        // One byte more than a packet: recv cuts longer ones to the buffer, and at 25 bytes decode
        // still refuses them.
        uint8_t buf[vbus::kPacketSize + 1];
        const ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the hub closed the connection.
        if (n <= 0) {
            std::fprintf(stderr, "nxcan: hub gone\n");
            return 1;
        }
        const auto p = vbus::decode(buf, static_cast<size_t>(n));
        if (!p || p->type != vbus::PacketType::Frame)
            continue;
        // Both values are on the monotonic clock, so times count from the start of the dump: start
        // 5000000 and stamp 5250000 print as 000.250. A stamp before the start becomes 0, as the
        // unsigned difference would wrap round.
        const uint64_t at = p->frame.stamp > start ? p->frame.stamp - start : 0;
        std::printf("%s\n", vbus::dumpLine('<', p->frame, at).c_str());
        // Shows each line at once even when the output goes into a pipe or file.
        std::fflush(stdout);
        ++seen;
    }
    return 0;
}
