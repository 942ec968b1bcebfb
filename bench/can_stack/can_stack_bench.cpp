// The CAN stack's receive path at a fully loaded 250 kbit/s bus, and the cost of an address
// claim.
//
// Receive: 30 simulated nodes send fast packets (3 frames each) and single frames, their
// frames interleaved round-robin, at about 1,900 frames/s, through the hub into one program on
// the stack (can_stack_prog: plug-in, host chains, fast-packet reassembly, dispatch). Printed:
// frames sent and received (lost), fast packets completed, the program's CPU time per frame
// beside the frame's wire time (target: at most 1/50 of it), and its memory.
//
// The same traffic through the host's chains and the stack in one process (the fake driver of
// the unit tests) shows what the stack itself costs per frame, apart from the wake-ups.
//
// The receive runs are made twice: with the hub handing on every frame at once, and with its
// deliveries gathered (can_stack_bench [gather us], default 10000), one wake-up of the receiver
// per batch.
//
// Claim: the same program claiming alone on the bus, its updates, wake-ups and CPU from start
// to claimed (about 150 + 250 ms of timers), once as built and once with the update event
// re-armed from every update while a timer runs (the busy wait), for comparison.
#include "bench/bench_report.hpp"
#include "sim/can/nodes/can_node.hpp"
#include "sim/can/vbus/vbus_hub.hpp"
#include "tests/nxlib/J1939/can_kit.hpp"
#include "tests/support/process.hpp"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using nxtest::Ms;

// An extended frame with 8 data bytes: SOF 1, arbitration 32, control 6, data 64, CRC 16,
// ACK 2, EOF 7, interframe 3 = 131 bits before stuffing; 524 us at 250 kbit/s.
constexpr double kWireUs = 131.0 / 250000.0 * 1e6;
constexpr double kFramesPerSecond = 1900.0;
constexpr int kNodes = 30;
constexpr int kSeconds = 5;

std::string binPath(const char* name) {
    const char* dir = std::getenv("NX_BIN_DIR");
    if (dir != nullptr) {
        return std::string(dir) + "/" + name;
    }
    // build/bench/<this> -> build/bin/<name>
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/bin/" + name;
}

struct Bus {
    std::string dir;
    std::string socket;
    std::unique_ptr<vbus::Hub> hub;
    std::thread thread;

    bool start(unsigned gatherUs) {
        char tmpl[] = "/tmp/nx-canbench-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            return false;
        }
        dir = tmpl;
        socket = dir + "/hub.sock";
        vbus::HubOptions o;
        o.socket = socket;
        o.gatherUs = gatherUs;
        hub = std::make_unique<vbus::Hub>(o);
        std::string error;
        if (!hub->listen(&error)) {
            std::fprintf(stderr, "hub: %s\n", error.c_str());
            return false;
        }
        thread = std::thread([this] { hub->run(); });
        return true;
    }
    ~Bus() {
        if (hub) {
            hub->stop();
        }
        if (thread.joinable()) {
            thread.join();
        }
        unlink(socket.c_str());
        rmdir(dir.c_str());
    }
};

std::unique_ptr<nxtest::Process> startProg(const Bus& bus, unsigned expect, unsigned ticks,
                                           bool spin, const char* rxMode = "fd") {
    nxtest::ProcessOptions o;
    o.env["NX_VBUS_RXMODE"] = rxMode;
    o.env["NX_VBUS_SOCKET"] = bus.socket;
    o.env["NX_STACKPROG_NAME"] = "C0F08200:00200001";
    o.env["NX_STACKPROG_BENCH"] = std::to_string(expect);
    o.env["NX_STACKPROG_TICKS"] = std::to_string(ticks);
    if (spin) {
        o.env["NX_STACKPROG_SPIN"] = "1";
    }
    std::vector<std::string> args{"-c", "vbus:0", "-vv"};
    if (const char* perf = std::getenv("NX_BENCH_PERF")) { // a profile of the receiver
        args.insert(args.begin(), {"record", "-g", "-o", perf, "--", binPath("can_stack_prog")});
        return std::make_unique<nxtest::Process>("/usr/bin/perf", args, o);
    }
    return std::make_unique<nxtest::Process>(binPath("can_stack_prog"), args, o);
}

void claimBench(const Bus& bus, bool spin) {
    auto prog = startProg(bus, 1u << 30, 20, spin);
    const auto line = prog->waitForLine(std::regex(".*bench claim: .*"), Ms(5000));
    prog->exitCode(Ms(5000));
    unsigned updates = 0;
    long cpu = 0, wakeups = 0;
    if (!line || std::sscanf(line->c_str() + line->find("bench claim:"),
                             "bench claim: %u updates, cpu %ld us, wake-ups %ld", &updates, &cpu,
                             &wakeups) != 3) {
        std::printf("claim%s: no result\n%s\n", spin ? " (busy wait)" : "", prog->out().c_str());
        return;
    }
    std::printf("claim%-12s  %7u updates  %6ld context switches  CPU %6.1f ms\n",
                spin ? " (busy wait)" : "", updates, wakeups, cpu / 1000.0);
}

// Frames of one fast packet as a sender puts them on the bus.
std::vector<std::vector<uint8_t>> fastPacketFrames(uint8_t seq, const std::vector<uint8_t>& d) {
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    for (uint8_t k = 0; k == 0 || pos < d.size(); ++k) {
        std::vector<uint8_t> f = {static_cast<uint8_t>(seq << 5 | k)};
        if (k == 0) {
            f.push_back(static_cast<uint8_t>(d.size()));
        }
        while (f.size() < 8) {
            f.push_back(pos < d.size() ? d[pos++] : 0xFF);
        }
        frames.push_back(f);
    }
    return frames;
}

// The traffic of both measurements: node by node in turn, one frame each, so that the frames of
// the nodes' fast packets interleave. Every fourth message of a node is a single frame (PGN
// 127508), the others fast packets of 20 bytes (PGN 127506, three frames).
struct TrafficFrame {
    int node;
    uint32_t id; // without the source address
    std::vector<uint8_t> data;
    bool endsPacket;
};

std::vector<TrafficFrame> makeTraffic(unsigned total, unsigned* packets, unsigned* singles) {
    struct Sender {
        std::vector<std::vector<uint8_t>> frames;
        size_t next = 0;
        uint8_t seq = 0;
        unsigned count = 0;
    };
    std::vector<Sender> senders(kNodes);
    std::vector<TrafficFrame> out;
    *packets = *singles = 0;
    for (unsigned i = 0; i < total; ++i) {
        const int n = static_cast<int>(i % kNodes);
        Sender& s = senders[n];
        if (s.next == s.frames.size() && s.count % 4 == 3) {
            out.push_back(
                {n, 0x19F21400, std::vector<uint8_t>(8, static_cast<uint8_t>(s.count)), false});
            s.count++;
            (*singles)++;
            continue;
        }
        if (s.next == s.frames.size()) {
            s.frames =
                fastPacketFrames(s.seq, std::vector<uint8_t>(20, static_cast<uint8_t>(s.count)));
            s.seq = (s.seq + 1) & 7;
            s.next = 0;
            s.count++;
        }
        out.push_back({n, 0x19F21200, s.frames[s.next++], false});
        if (s.next == s.frames.size()) {
            out.back().endsPacket = true;
            (*packets)++;
        }
    }
    return out;
}

double cpuNowUs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// The host's chains and the stack in this process, on the fake driver of the unit tests: what
// a frame costs once the program is awake, without the operating system's part.
void inProcessBench() {
    unsigned packets = 0, singles = 0;
    const unsigned total = static_cast<unsigned>(kFramesPerSecond * kSeconds);
    const auto traffic = makeTraffic(total, &packets, &singles);
    cankit::setUp();
    if (!cankit::claimAt(0x80)) {
        std::printf("in process: no claim\n");
        return;
    }
    for (int i = 0; i < kNodes; ++i) {
        cankit::injectClaim(static_cast<uint8_t>(10 + i), 0xC0469900,
                            0x1000u + static_cast<uint32_t>(i));
    }
    cankit::update();
    cankit::kit.received.clear();
    const double start = cpuNowUs();
    unsigned frames = 0;
    for (const TrafficFrame& f : traffic) {
        cankit::inject(f.id | static_cast<uint32_t>(10 + f.node), f.data);
        cankit::update(); // one frame per wake-up, as on the bus
        if (++frames % 95 == 0) {
            cankit::tick(); // 50 ms of traffic
        }
    }
    const double cpu = cpuNowUs() - start;
    unsigned done = 0;
    for (const auto& r : cankit::kit.received) {
        done += r.kind == J1939_MSG_FP;
    }
    cankit::tearDown();
    const double perFrame = cpu / frames;
    std::printf(
        "in process (host chains and stack, fake driver): %u frames, %u of %u fast packets, "
        "%.2f us per frame: 1/%.0f of the wire time\n",
        frames, done, packets, perFrame, kWireUs / perFrame);
}

void receiveBench(const Bus& bus, const char* rxMode, unsigned gatherUs) {
    const unsigned total = static_cast<unsigned>(kFramesPerSecond * kSeconds);
    auto prog = startProg(bus, total, (kSeconds + 15) * 20, false, rxMode);
    if (!prog->waitFor("prog: claimed", Ms(5000))) {
        std::printf("receive: the program did not claim\n%s\n", prog->out().c_str());
        return;
    }
    std::vector<std::unique_ptr<simcan::Node>> nodes;
    for (int i = 0; i < kNodes; ++i) {
        simcan::NodeConfig c;
        c.label = "n" + std::to_string(i);
        c.name = {0xC0469900, 0x00001000u + static_cast<uint32_t>(i)};
        c.address = static_cast<uint8_t>(10 + i);
        c.socket = bus.socket;
        nodes.push_back(std::make_unique<simcan::Node>(c));
        std::string error;
        if (!nodes.back()->start(&error)) {
            std::printf("receive: node %d: %s\n", i, error.c_str());
            return;
        }
    }
    for (auto& n : nodes) {
        while (!n->claimed()) {
            std::this_thread::sleep_for(Ms(10));
        }
    }
    // The claims and the program's requests are done; from here on only the traffic counts.
    std::this_thread::sleep_for(Ms(500));
    prog->out(); // drain what it logged so far

    unsigned packets = 0, singles = 0, sent = 0;
    const auto traffic = makeTraffic(total, &packets, &singles);
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    const double periodNs = 1e9 / kFramesPerSecond;
    double due = 0;
    uint64_t lastSend = vbus::monotonicUs(), maxGap = 0;
    for (const TrafficFrame& f : traffic) {
        nodes[f.node]->sendFrame(f.id, f.data);
        sent++;
        const uint64_t now = vbus::monotonicUs();
        maxGap = std::max(maxGap, now - lastSend);
        lastSend = now;
        due += periodNs;
        timespec at = t;
        const long long ns = static_cast<long long>(at.tv_nsec) + static_cast<long long>(due);
        at.tv_sec += static_cast<time_t>(ns / 1000000000LL);
        at.tv_nsec = static_cast<long>(ns % 1000000000LL);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    const auto line = prog->waitForLine(std::regex(".*bench rx: .*"), Ms(20000));
    const auto mem = nxbench::privateSharedKiB(prog->pid());
    if (getenv("TRACEFP")) {
        std::string o = prog->out();
        FILE* f = fopen("/tmp/fp.log", "w");
        fputs(o.c_str(), f);
        fclose(f);
    }
    prog->signal(SIGTERM);
    prog->exitCode(Ms(5000));
    unsigned frames = 0, done = 0;
    long cpu = 0, wakeups = 0, gap = 0, gapOne = 0;
    if (!line || std::sscanf(line->c_str() + line->find("bench rx:"),
                             "bench rx: %u frames, %u fast packets, cpu %ld us, wake-ups %ld, "
                             "longest gap %ld us, of one sender %ld",
                             &frames, &done, &cpu, &wakeups, &gap, &gapOne) != 6) {
        std::printf("receive: no result\n");
        return;
    }
    const auto stats = bus.hub->stats();
    const double perFrame = frames ? static_cast<double>(cpu) / frames : 0;
    std::printf("receive (%s mode, hub %s): %d nodes, %u frames in %d s (%u fast packets, %u "
                "single frames)\n",
                rxMode,
                gatherUs == 0 ? "hands on every frame at once"
                              : ("gathers up to " + std::to_string(gatherUs) + " us").c_str(),
                kNodes, sent, kSeconds, packets, singles);
    std::printf("  received %u frames, lost %d (hub: %llu dropped, %llu overflow)\n", frames,
                static_cast<int>(sent) - static_cast<int>(frames),
                static_cast<unsigned long long>(stats.dropped),
                static_cast<unsigned long long>(stats.overflow));
    // Frames of one sender that reach the receiver more than 0.8 s apart let its partial fast
    // packet expire there, as it must: the pauses say whether that happened.
    std::printf("  fast packets completed %u of %u (longest pause: of the senders %.0f ms; at "
                "the receiver %.0f ms, of one sender %.0f ms)\n",
                done, packets, maxGap / 1000.0, gap / 1000.0, gapOne / 1000.0);
    std::printf("  CPU %.1f ms: %.2f us per frame, wire time %.0f us per frame: 1/%.0f "
                "(target 1/50)\n",
                cpu / 1000.0, perFrame, kWireUs, perFrame > 0 ? kWireUs / perFrame : 0.0);
    std::printf("  context switches %ld (%.2f per frame)\n", wakeups,
                frames ? static_cast<double>(wakeups) / frames : 0.0);
    std::printf("  memory: private %ld kB, shared %ld kB\n", mem.first, mem.second);
}

} // namespace

int main(int argc, char** argv) {
    // The hub's gathering of deliveries for the second round of the receive runs, in us.
    const unsigned gatherUs =
        argc > 1 ? static_cast<unsigned>(std::clamp(std::atoi(argv[1]), 0, 100000)) : 10000;
    {
        Bus bus;
        if (!bus.start(0)) {
            return 1;
        }
        claimBench(bus, false);
        claimBench(bus, true);
        inProcessBench();
        // The watched descriptor (the plug-in's default), and a reader thread that notifies the
        // loop.
        receiveBench(bus, "fd", 0);
        receiveBench(bus, "callback", 0);
    }
    if (gatherUs != 0) {
        // Frames handed on in batches: one wake-up of the receiver per batch.
        Bus bus;
        if (!bus.start(gatherUs)) {
            return 1;
        }
        receiveBench(bus, "fd", gatherUs);
        receiveBench(bus, "callback", gatherUs);
    }
    return 0;
}
