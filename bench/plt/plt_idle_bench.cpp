// The idle cost of the skeleton: a program with nothing to do but its 50 ms tick and the update
// event after each tick, as every gateway runs them for ever. After the run it prints the CPU
// time it used per second of running and its peak resident memory.
//
// Waking up 20 times a second has a price of its own that depends on the machine (timer
// interrupts, the scheduler, a hypervisor), so the same run length is first spent in a bare
// loop of 50 ms sleeps: the floor that any 20 Hz tick pays here.
//
//   plt_idle_bench [seconds]     (default 10; the whole run takes twice as long)
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"

#include <cstdio>
#include <poll.h>
#include <sys/resource.h>

namespace {

int runSeconds = 10;
NxTime started = 0;
double cpuAtStart = 0;
long ticks = 0;
long updates = 0;

double cpuMsNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

NxTime elapsed() {
    NxTime t;
    nxTimeElapsed(&t);
    return t;
}

void measureFloor() {
    const NxTime t0 = elapsed();
    const double cpu0 = cpuMsNow();
    NxTime t;
    do {
        poll(nullptr, 0, 50);
        t = elapsed();
    } while (t - t0 < runSeconds * 1000000LL);
    std::printf("floor, bare 50 ms sleeps: %.3f ms CPU per second\n",
                (cpuMsNow() - cpu0) / ((t - t0) / 1e6));
    std::fflush(stdout);
}

const char* benchVersion() {
    return "1.0";
}

} // namespace

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};
const PltProgram pltProgram = {
    .commonOptions = pltSerialOptions, .helpEntries = pltSerialHelp, .version = benchVersion};

// The count starts once the program is up: loading and start-up are paid once, the tick for ever.
void taskInit() {
    const double startUp = cpuMsNow();
    measureFloor();
    std::printf("start-up: %.3f ms CPU\n", startUp);
    started = elapsed();
    cpuAtStart = cpuMsNow();
}

void taskTick() {
    ++ticks;
    const NxTime now = elapsed();
    if (now - started < runSeconds * 1000000LL)
        return;
    const double seconds = (now - started) / 1e6;
    const double cpu = cpuMsNow();
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("idle skeleton: %.1f s, %ld ticks, %ld updates\n", seconds, ticks, updates);
    std::printf("idle skeleton: %.3f ms CPU per second (target <= 0.2)\n",
                (cpu - cpuAtStart) / seconds);
    std::printf("peak rss: %ld KiB\n", u.ru_maxrss);
    std::fflush(stdout);
    pltExit(0);
}

void taskUpdate() {
    ++updates;
}

void taskUsage(const char* argv0) {
    std::printf("%s [seconds]\n\n", argv0);
    pltCommonUsage();
}

int taskOption(int) {
    return 0;
}

int taskArguments(int count, char** args) {
    if (count > 1)
        return 0;
    if (count == 1)
        runSeconds = pltDecimalArg(args[0]);
    return runSeconds > 0;
}
