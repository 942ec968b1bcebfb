// busgate's figures, with busgate as a process against the box simulator pacing its line at the
// real 2400 baud, a three-device system behind it:
//  - start to "init is done", without and with the scale cache, beside the wire-time floor: the
//    bytes both ways at 10 bits per byte plus the waits the program's rules prescribe (the next
//    tick for every frame that does not go at once, the two 21-tick settle steps, the 20 ticks
//    after which the RQT and BMS probes that nothing answers are given up). The tick grid of
//    the run is not visible from outside, so the floor is the least over every phase of it;
//  - the steady state of the poll cycle at the default log level: CPU milliseconds per second
//    and the peak resident memory. At 2400 baud the simulator hands over every byte on its own,
//    so the program wakes up for each; the same is measured with answers sent in one piece.
//
//   busgate_bench [seconds of steady state]   (default 10)
#include "bench/bench_report.hpp"
#include "sim/ql2/ql2_sim.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "tests/support/process.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr double kTick = 0.050;
constexpr double kBaud = 2400;
constexpr int kSettleTicks = 21;
constexpr int kReplyTicks = 20;

double wire(size_t bytes) {
    return double(bytes) * 10 / kBaud;
}

// One frame the box received, as the floor sees it.
struct Exchange {
    size_t bytes = 0;
    size_t answer = 0;    // bytes the box sent back before the next frame arrived
    bool ticked = false;  // waits for the next tick (everything but the box commands with sendNow)
    bool delayed = false; // the first frame after a settle step
};

// The earliest end of the exchanges under the rules, on a tick grid of the given phase.
double floorWithPhase(const std::vector<Exchange>& ex, double phase) {
    auto tickAfter = [&](double t, int n) {
        const double k = std::floor((t - phase) / kTick) + 1;
        return phase + (k + n - 1) * kTick;
    };
    double done = 0;
    // An exchange given up ends inside a tick: the frame handler writes the next frame in that
    // same tick, and a settle step started then has already counted that tick.
    bool doneInTick = false;
    for (const Exchange& e : ex) {
        double start = done;
        if (e.delayed) {
            start = tickAfter(start, doneInTick ? kSettleTicks - 1 : kSettleTicks);
            if (e.ticked)
                start = tickAfter(start, 1);
        } else if (e.ticked && !doneInTick) {
            start = tickAfter(start, 1);
        }
        doneInTick = e.answer == 0;
        if (doneInTick)
            done = tickAfter(start, kReplyTicks); // given up after its reply time
        else
            done = start + wire(e.bytes) + wire(e.answer);
    }
    return done;
}

struct StartFigures {
    bool ok = false;
    double measured = 0;
    double floor = 0;
    double wireTime = 0;
    size_t frames = 0;
    size_t scaleRequests = 0;
    size_t timeouts = 0;
};

bool sendNowCommand(const ql2sim::RxFrame& f) {
    return f.kind == ql2sim::FrameKind::Box &&
           std::string("VASLDR").find(char(f.letter)) != std::string::npos;
}

std::string quoted(const std::string& s) {
    return "'" + s + "'";
}

std::unique_ptr<nxtest::Process> startBusgate(const fs::path& dir, const ql2sim::Sim& sim,
                                              const std::string& bus, bool verbose) {
    const std::string exe = fs::absolute(nxtest::binPath("busgate")).string();
    std::string cmd = "cd " + quoted(dir.string()) + " && exec " + quoted(exe) + " -s " +
                      sim.slavePath() + " --dbus " + quoted(bus) + " -S settings.bin";
    if (verbose)
        cmd += " -v -v";
    return std::make_unique<nxtest::Process>("/bin/sh", std::vector<std::string>{"-c", cmd});
}

StartFigures startUp(const fs::path& dir, const std::string& bus) {
    StartFigures fig;
    ql2sim::System system = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 3);
    system.wireTiming = true;
    ql2sim::Sim sim(system);
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return fig;
    }
    const auto t0 = Clock::now();
    auto busgate = startBusgate(dir, sim, bus, true);
    fig.ok = busgate->waitFor("init is done", 120s);
    const auto t1 = Clock::now();
    fig.measured = std::chrono::duration<double>(t1 - t0).count();
    busgate.reset();
    if (!fig.ok)
        return fig;

    std::vector<ql2sim::RxFrame> received;
    for (auto& f : sim.received())
        if (f.time <= t1 && f.kind != ql2sim::FrameKind::Bad)
            received.push_back(f);
    const auto sent = sim.sent();
    std::vector<Exchange> ex(received.size());
    size_t j = 0;
    bool afterState = false;
    for (size_t i = 0; i < received.size(); ++i) {
        const auto& f = received[i];
        ex[i].bytes = f.bytes.size();
        ex[i].ticked = !sendNowCommand(f);
        while (j < sent.size() && sent[j].time < f.time)
            ++j;
        while (j < sent.size() && (i + 1 == received.size() || sent[j].time < received[i + 1].time))
            ex[i].answer += sent[j++].bytes.size();
        // The settle steps: the LED request after the first 'S', and the short-ids request after
        // the BMS probe.
        if (i > 0) {
            const auto& prev = received[i - 1];
            ex[i].delayed = (afterState && f.kind == ql2sim::FrameKind::Box && f.letter == 'L') ||
                            (prev.kind == ql2sim::FrameKind::Raw && prev.bytes.size() > 6 &&
                             prev.bytes[6] == 0x83);
            if (ex[i].delayed)
                afterState = false;
        }
        if (f.kind == ql2sim::FrameKind::Box && f.letter == 'S' && i + 1 < received.size() &&
            received[i + 1].letter == 'L')
            afterState = true;
        fig.scaleRequests += f.kind == ql2sim::FrameKind::Monx && (f.code == '5' || f.code == '6');
        fig.timeouts += ex[i].answer == 0;
        fig.wireTime += wire(ex[i].bytes) + wire(ex[i].answer);
    }
    fig.frames = ex.size();
    fig.floor = 1e9;
    for (int p = 0; p < 50; ++p)
        fig.floor = std::min(fig.floor, floorWithPhase(ex, p * 0.001));
    return fig;
}

void printStart(const char* what, const StartFigures& f) {
    if (!f.ok) {
        std::printf("start to \"init is done\", %s: did not complete\n", what);
        return;
    }
    std::printf("start to \"init is done\", three devices, 2400 baud, %s:\n", what);
    std::printf("  %zu frames (%zu scale requests, %zu unanswered probes)\n", f.frames,
                f.scaleRequests, f.timeouts);
    nxbench::figure("measured", f.measured, "s");
    nxbench::figure("wire time (bytes both ways, 10 bits each)", f.wireTime, "s");
    nxbench::figure("floor (wire time, prescribed waits)", f.floor, "s");
    nxbench::target("ratio to the floor", f.measured / f.floor, "x", 1.15);
    nxbench::figure("ratio to the wire time", f.measured / f.wireTime, "x");
}

void steadyState(const fs::path& dir, const std::string& bus, int seconds, bool paced) {
    ql2sim::System system = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 3);
    system.wireTiming = paced;
    ql2sim::Sim sim(system);
    std::string error;
    nxtest::DbusClient client;
    if (!sim.start(&error) || !client.connect(bus)) {
        std::fprintf(stderr, "steady state: %s %s\n", error.c_str(), client.error().c_str());
        return;
    }
    auto busgate = startBusgate(dir, sim, bus, false);
    // The shell has become busgate once the service is there.
    const auto until = Clock::now() + 60s;
    bool connected = false;
    while (!connected && Clock::now() < until) {
        auto r = client.getValue("com.rizovovodivaz.nxbus", "/Connected");
        connected = r.ok() && r.value().u == 1;
        if (!connected)
            std::this_thread::sleep_for(100ms);
    }
    if (!connected) {
        std::printf("steady state: the system was not discovered\n");
        return;
    }
    const pid_t pid = busgate->pid();
    // The floor: a bare 20 Hz loop that pays for the tick and for loading the libraries only.
    nxtest::Process floor(nxbench::helperPath("bench_bare_loop"), {});
    const double cpu0 = nxbench::cpuMs(pid);
    const double wakes0 = nxbench::wakeUps(pid);
    const double floorCpu0 = nxbench::cpuMs(floor.pid());
    const auto t0 = Clock::now();
    const uint64_t seq0 = sim.lastSeq();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = (nxbench::cpuMs(pid) - cpu0) / wall;
    const double wakes = (nxbench::wakeUps(pid) - wakes0) / wall;
    const double floorCpu = (nxbench::cpuMs(floor.pid()) - floorCpu0) / wall;
    const uint64_t frames = sim.lastSeq() - seq0;
    std::printf("steady state, three devices, %s, %d s, default log level:\n",
                paced ? "2400 baud (each byte on its own)" : "unpaced line (answers at once)",
                seconds);
    nxbench::figure("requests", double(frames) / wall, "per second", 1);
    nxbench::target("CPU", cpu, "ms per second", 2);
    nxbench::figure("wake-ups", wakes, "per second", 1);
    nxbench::figure("CPU of a bare 20 Hz loop meanwhile", floorCpu, "ms per second");
    const nxbench::Memory bare = nxbench::memoryOf(floor.pid());
    const nxbench::Memory m = nxbench::memoryOf(pid);
    nxbench::target("peak resident memory", double(m.peakRss), "KiB", 4096, true, 0);
    nxbench::memoryLines("bare program", bare, nullptr, false);
    nxbench::memoryLines("busgate", m, &bare, true);
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    nxtest::DbusDaemon daemon;
    if (!daemon.start()) {
        std::fprintf(stderr, "dbus-daemon: %s\n", daemon.error().c_str());
        return 0;
    }
    char tmpl[] = "/tmp/nxbusgate-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        return 0;
    const fs::path dir = tmpl;
    fs::create_directory(dir / "cache");
    printStart("without scale cache", startUp(dir, daemon.address()));
    printStart("with scale cache", startUp(dir, daemon.address()));
    steadyState(dir, daemon.address(), seconds, true);
    // The same without the line's pacing: the program's own work per request, with far fewer
    // wake-ups per answer.
    steadyState(dir, daemon.address(), seconds, false);
    fs::remove_all(dir);
    return 0;
}
