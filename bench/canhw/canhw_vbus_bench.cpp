// The virtual bus under a fully loaded 250 kbit/s bus: about 1,900 frames a second from many
// senders (one process, one hub connection each) through the hub and the canhw_vbus plug-in
// into the CAN layer's read, in both receive modes. Prints frames lost, the CPU time per frame
// of the receiving side (plug-in and layer) and of the hub beside the frame's wire time, and
// the latency from the sender's send to the layer's read.
//
// Each mode runs twice: with the hub handing on every frame at once, and with its deliveries
// gathered (the oldest frame of a batch waits at most the given time, as behind an adapter that
// hands its host the frames of one transfer together), so that the receiver wakes once per
// batch and not once per frame.
//
//   canhw_vbus_bench [seconds per mode] [senders] [gather us]    (default 5, 30 and 10000)
#include "canhw/canhw.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <vector>

namespace {

constexpr int kFramesPerSecond = 1900;
// An extended frame with 8 data bytes is 128 bits before stuffing, about 131 with the usual
// stuff bits: 1,900 of them a second fill a 250 kbit/s bus.
constexpr double kWireUs = 1e6 / kFramesPerSecond;

double cpuUsSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
}

double cpuUsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < stat.size()) {
        const size_t sp = stat.find(' ', at);
        fields.push_back(stat.substr(at, sp - at));
        if (sp == std::string::npos)
            break;
        at = sp + 1;
    }
    if (fields.size() < 13)
        return 0;
    const double tick = 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    return (std::stod(fields[11]) + std::stod(fields[12])) * tick; // utime, stime
}

void sleepUntilUs(uint64_t t) {
    timespec ts{static_cast<time_t>(t / 1000000), static_cast<long>(t % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

// The senders, in a child process of their own: frame k goes out at start + k / 1900 s from
// sender k mod n, carrying its sequence number and its send time.
[[noreturn]] void runSenders(const std::string& socket, int senders, long frames, int startFd) {
    std::vector<NxFd> members;
    for (int i = 0; i < senders; ++i) {
        std::string error;
        members.push_back(vbus::connectHub(socket, 0, 5000, &error));
        if (!members.back()) {
            std::fprintf(stderr, "sender %d: %s\n", i, error.c_str());
            _exit(1);
        }
    }
    char go;
    if (read(startFd, &go, 1) != 1)
        _exit(1);
    const uint64_t t0 = vbus::monotonicUs() + 20000;
    for (long k = 0; k < frames; ++k) {
        sleepUntilUs(t0 + static_cast<uint64_t>(k * kWireUs));
        vbus::Packet p;
        const int s = static_cast<int>(k % senders);
        p.frame.id = 0x18FF0000u | static_cast<uint32_t>(s);
        p.frame.length = 8;
        const uint64_t now = vbus::monotonicUs();
        const uint16_t seq = static_cast<uint16_t>(k / senders);
        p.frame.data[0] = static_cast<uint8_t>(seq);
        p.frame.data[1] = static_cast<uint8_t>(seq >> 8);
        for (int b = 0; b < 6; ++b)
            p.frame.data[2 + b] = static_cast<uint8_t>(now >> (8 * b));
        if (!vbus::sendPacket(members[s].get(), p, false))
            _exit(2);
        // Every node of a bus hears every frame: each sender reads what reached it.
        uint8_t buf[vbus::kPacketSize];
        for (const NxFd& m : members)
            while (recv(m.get(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
    }
    _exit(0);
}

std::mutex mutex;
std::condition_variable wake;
bool notified = false;

int benchNotify(void*, int) {
    std::lock_guard<std::mutex> lock(mutex);
    notified = true;
    wake.notify_one();
    return 1;
}

struct Result {
    long received = 0;
    long lost = 0;
    long outOfOrder = 0;
    double rxCpuUs = 0;
    double hubCpuUs = 0;
    std::vector<uint64_t> latency;  // sender's send to the layer's read
    std::vector<uint64_t> stampLag; // sender's send to the frame's stamp (the send, as stamped)
};

Result runMode(const char* mode, const std::string& socket, pid_t hub, int seconds, int senders) {
    const long frames = static_cast<long>(kFramesPerSecond) * seconds;
    int startPipe[2];
    if (pipe(startPipe) != 0)
        std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        close(startPipe[1]);
        runSenders(socket, senders, frames, startPipe[0]);
    }
    close(startPipe[0]);

    setenv("NX_VBUS_RXMODE", mode, 1);
    nxCanhwReset();
    nxCanhwInit();
    nxCanhwLoadDriver("vbus");
    nxCanhwEnumerate();
    NxCanhwInterface* itf = nxCanhwSelectByName("vbus:0");
    if (itf == nullptr || !canOpen() || !canSetBitrate(250)) {
        std::fprintf(stderr, "cannot open the bus in %s mode\n", mode);
        std::exit(1);
    }
    int fd = -1;
    const bool fdMode = nxCanhwRxMode(itf, &fd) == NXCANHW_RX_FD;
    if (!canBusOn(fdMode ? nullptr : benchNotify)) {
        std::fprintf(stderr, "cannot start the bus in %s mode\n", mode);
        std::exit(1);
    }

    Result r;
    r.latency.reserve(static_cast<size_t>(frames));
    r.stampLag.reserve(static_cast<size_t>(frames));
    std::vector<long> nextSeq(static_cast<size_t>(senders), 0);
    const double cpu0 = cpuUsSelf();
    const double hub0 = cpuUsOf(hub);
    [[maybe_unused]] ssize_t w = write(startPipe[1], "g", 1);
    close(startPipe[1]);
    uint64_t lastFrame = vbus::monotonicUs() + 5000000; // allowance for the senders' start
    J1939Sf f{};
    while (r.received < frames && vbus::monotonicUs() < lastFrame + 2000000) {
        if (fdMode) {
            pollfd pfd{fd, POLLIN, 0};
            poll(&pfd, 1, 100);
        } else {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait_for(lock, std::chrono::milliseconds(100), [] { return notified; });
            notified = false;
        }
        while (canRead(&f.msg)) {
            const uint64_t now = vbus::monotonicUs();
            lastFrame = now;
            const int s = static_cast<int>(f.msg.msgId & 0xFF);
            if (s >= senders || f.msg.length != 8)
                continue;
            uint64_t sent = 0;
            for (int b = 5; b >= 0; --b)
                sent = sent << 8 | f.data[2 + b];
            const long seq = f.data[0] | f.data[1] << 8;
            if (seq != (nextSeq[static_cast<size_t>(s)] & 0xFFFF))
                ++r.outOfOrder;
            nextSeq[static_cast<size_t>(s)] = seq + 1;
            // The layer moved the bus's stamp onto the program clock by the interface's time
            // base; taking it off again gives the stamp on the bus's monotonic clock, which the
            // hub takes from the kernel's stamp of the send.
            const uint64_t stamped = f.msg.timestamp - itf->timeBase;
            r.latency.push_back(now - sent);
            r.stampLag.push_back(stamped > sent ? stamped - sent : 0);
            ++r.received;
        }
    }
    r.rxCpuUs = cpuUsSelf() - cpu0;
    r.hubCpuUs = cpuUsOf(hub) - hub0;
    r.lost = frames - r.received;
    int status = 0;
    waitpid(child, &status, 0);
    // Enumerated once more, the plug-in drops its connections (and reader thread) before the
    // hub goes.
    nxCanhwReset();
    nxCanhwInit();
    nxCanhwLoadDriver("vbus");
    nxCanhwEnumerate();
    nxCanhwReset();
    return r;
}

void print(const char* mode, unsigned gatherUs, int senders, int seconds, Result& r) {
    const long frames = static_cast<long>(kFramesPerSecond) * seconds;
    auto pct = [](std::vector<uint64_t>& v, double p) -> unsigned long long {
        if (v.empty())
            return 0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
    };
    const double n = r.received > 0 ? static_cast<double>(r.received) : 1;
    std::printf("receive mode %s, hub %s: %d senders, %ld frames in %d s (%d frames/s)\n", mode,
                gatherUs == 0 ? "hands on every frame at once"
                              : ("gathers up to " + std::to_string(gatherUs) + " us").c_str(),
                senders, frames, seconds, kFramesPerSecond);
    std::printf("  frames received %ld, lost %ld (target 0), out of order %ld\n", r.received,
                r.lost, r.outOfOrder);
    std::printf("  CPU per frame: plug-in and layer %.2f us, hub %.2f us (%.2f us for each of its "
                "%d copies); wire time %.0f us, target at most %.1f us (1/50)\n",
                r.rxCpuUs / n, r.hubCpuUs / n, r.hubCpuUs / n / senders, senders, kWireUs,
                kWireUs / 50);
    std::printf("  latency sender -> hub -> canRead: median %llu us, p99 %llu us, max %llu us\n",
                pct(r.latency, 0.5), pct(r.latency, 0.99), pct(r.latency, 1.0));
    std::printf("  frame stamp after the sender's clock reading: median %llu us, p99 %llu us (the "
                "stamp is the send, however late the hub relays)\n",
                pct(r.stampLag, 0.5), pct(r.stampLag, 0.99));
    std::fflush(stdout);
}

// What one wake-up costs on this machine: a process woken 1,900 times a second with nothing
// to do. A relay that wakes once per frame cannot cost less per frame than this.
double wakeFloorUs() {
    const int n = kFramesPerSecond;
    const double c0 = cpuUsSelf();
    const uint64_t t0 = vbus::monotonicUs();
    for (int i = 1; i <= n; ++i)
        sleepUntilUs(t0 + static_cast<uint64_t>(i * kWireUs));
    return (cpuUsSelf() - c0) / n;
}

pid_t startHub(const std::string& hubPath, const std::string& socket, unsigned gatherUs) {
    const std::string gather = std::to_string(gatherUs);
    const pid_t hub = fork();
    if (hub == 0) {
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execl(hubPath.c_str(), hubPath.c_str(), "--socket", socket.c_str(), "--gather",
              gather.c_str(), nullptr);
        _exit(127);
    }
    std::string error;
    for (int i = 0; i < 500; ++i) {
        if (vbus::connectHub(socket, 7, 1000, &error).valid())
            return hub;
        poll(nullptr, 0, 10);
    }
    std::fprintf(stderr, "no hub: %s\n", error.c_str());
    kill(hub, SIGTERM);
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int senders = argc > 2 ? std::clamp(std::atoi(argv[2]), 1, 250) : 30;
    std::string self = argv[0];
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    const std::string hubPath = dir + "../bin/nxcan-hub";
    const std::string socket = "/tmp/canhw-bench-" + std::to_string(getpid()) + ".sock";
    setenv("NX_VBUS_SOCKET", socket.c_str(), 1);
    unsetenv("NX_VBUS_FAULT");
    unsetenv("NX_VBUS_CHANNELS");

    std::printf("floor: one wake-up of an idle process costs %.2f us CPU here\n", wakeFloorUs());
    const unsigned gatherUs =
        argc > 3 ? static_cast<unsigned>(std::clamp(std::atoi(argv[3]), 0, 100000)) : 10000;
    for (const unsigned gather : {0u, gatherUs}) {
        const pid_t hub = startHub(hubPath, socket, gather);
        for (const char* mode : {"fd", "callback"}) {
            Result r = runMode(mode, socket, hub, seconds, senders);
            print(mode, gather, senders, seconds, r);
        }
        kill(hub, SIGTERM);
        waitpid(hub, nullptr, 0);
        if (gatherUs == 0)
            break;
    }
    return 0;
}
