// The idle cost of the skeleton, side by side in one run, each a process of its own:
//  - a bare 20 Hz loop (one timerfd, one epoll_wait per tick) linked to the same libraries:
//    the floor that any 20 Hz tick pays on this machine (timer interrupts, the scheduler, a
//    hypervisor), and what loading the libraries costs in memory;
//  - a program on the skeleton with nothing to do but its tick and the update after it;
//  - dirgate waiting for ever (-t 0) for a device on a line where nothing answers.
// For each: wake-ups per second (the times it went to sleep and was woken), CPU time per
// second and its ratio to the bare loop, and resident memory with its parts apart.
//
//   plt_idle_bench [seconds]     (default 10)
#include "bench/bench_report.hpp"
#include "tests/support/process.hpp"
#include "tests/support/pty.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Run {
    const char* name = "";
    std::unique_ptr<nxtest::Process> process;
    double cpu0 = 0, wakes0 = 0;
    double cpuPerSecond = 0, wakesPerSecond = 0;
    nxbench::Memory memory;
};

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 && std::atoi(argv[1]) > 0 ? std::atoi(argv[1]) : 10;
    nxtest::PtyPair line;
    if (!line.ok()) {
        std::printf("no pseudo-terminal for dirgate\n");
        return 0;
    }
    std::vector<Run> runs(3);
    runs[0].name = "bare loop";
    runs[0].process = std::make_unique<nxtest::Process>(nxbench::helperPath("bench_bare_loop"),
                                                        std::vector<std::string>{});
    runs[1].name = "idle skeleton";
    runs[1].process = std::make_unique<nxtest::Process>(nxbench::helperPath("bench_idle_skeleton"),
                                                        std::vector<std::string>{});
    runs[2].name = "idle dirgate";
    runs[2].process = std::make_unique<nxtest::Process>(
        nxtest::binPath("dirgate"),
        std::vector<std::string>{"-s", line.slavePath(), "-i", "0", "-t", "0"});
    // Start-up is paid once; the run counts what every further second costs.
    std::this_thread::sleep_for(1s);
    for (Run& r : runs) {
        if (!r.process->running()) {
            std::printf("%s did not start: %s%s\n", r.name, r.process->out().c_str(),
                        r.process->err().c_str());
            return 0;
        }
    }
    const auto t0 = Clock::now();
    for (Run& r : runs) {
        r.cpu0 = nxbench::cpuMs(r.process->pid());
        r.wakes0 = nxbench::wakeUps(r.process->pid());
    }
    // dirgate asks the silent line for a device now and then: what it writes is taken away.
    while (Clock::now() - t0 < std::chrono::seconds(seconds))
        line.readSome(200ms);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    for (Run& r : runs) {
        r.cpuPerSecond = (nxbench::cpuMs(r.process->pid()) - r.cpu0) / wall;
        r.wakesPerSecond = (nxbench::wakeUps(r.process->pid()) - r.wakes0) / wall;
        r.memory = nxbench::memoryOf(r.process->pid());
    }

    const Run& bare = runs[0];
    std::printf("idle, side by side for %.1f s:\n", wall);
    for (const Run& r : runs) {
        std::printf(" %s:\n", r.name);
        if (&r == &bare) {
            nxbench::figure("wake-ups", r.wakesPerSecond, "per second", 1);
            nxbench::figure("CPU", r.cpuPerSecond, "ms per second");
        } else {
            nxbench::targetAbout("wake-ups", r.wakesPerSecond, "per second", 20, 0.5);
            nxbench::figure("CPU", r.cpuPerSecond, "ms per second");
            nxbench::target("CPU beside the bare loop", r.cpuPerSecond / bare.cpuPerSecond, "x",
                            1.15);
        }
        nxbench::memoryLines(r.name, r.memory, &r == &bare ? nullptr : &bare.memory, false);
    }
    std::fflush(stdout);
    return 0;
}
