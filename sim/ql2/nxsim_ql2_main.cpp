// nxsim-ql2: the QL2/QL3 interface box simulator as a program to run by hand or from tests.
#include "sim/ql2/ql2_sim.hpp"
#include "sim/ql2/ql2_sim_loader.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a ql2sim::System from the options, the scenario file and the single scenario lines, runs
// a ql2sim::Sim on it and waits for a stop signal, waking once a second. Before the start, main
// blocks the signals, sets the log and loaders, and takes outMu, which it holds until the path is
// printed. With --live each tick passes the simulator's state to liveStep, which recomputes the
// measurements through swing. The exit status is 2 for bad options or scenarios, 1 when the start
// or the link fails.
void usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: nxsim-ql2 [options]\n"
        "Simulates a QL2/QL3 interface box with NX.Bus devices behind it on a\n"
        "pseudo-terminal. Prints the pseudo-terminal's path on the first line, then a\n"
        "line per frame received (<) and sent (>). Runs until SIGINT or SIGTERM.\n"
        "\n"
        "  -t, --type ql2|ql3     box type (default ql2)\n"
        "  -n, --devices N        default devices at short addresses 0 to N-1 (default 1)\n"
        "  -s, --scenario FILE    apply a scenario file\n"
        "  -e, --line TEXT        apply one scenario line (repeatable, after the file)\n"
        "  -l, --link PATH        make PATH a symbolic link to the pseudo-terminal\n"
        "  -w, --wire-timing      pace the line at the port's baud rate\n"
        "  -u, --updates          the box takes firmware updates (QL2 loader, QL3 bootloader)\n"
        "  -L, --live             DC and AC measurements wander around their starting\n"
        "                         values, once a second\n"
        "  -q, --quiet            print the path only\n"
        "  -h, --help             this text\n"
        "\n%s",
        ql2sim::kScenarioHelp);
}

// Leaves out untouched unless the whole text is a number from 0 to 32. A tail as in "3x" is
// refused through *end, and a value too large for long arrives as LONG_MAX and fails the range
// test.
bool parseCount(const char* s, unsigned& out) {
    char* end = nullptr;
    const long v = std::strtol(s, &end, 10);
    if (!end || *end || v < 0 || v > 32)
        return false;
    out = static_cast<unsigned>(v);
    return true;
}

// --live: a slow swing of a few percent around the starting value, each measurement on its
// own period, so that a client sees values that move.
template <class T> T swing(T start, double fraction, double periodSeconds, double seconds) {
    const double v = start * (1 + fraction * std::sin(2 * M_PI * seconds / periodSeconds));
    return static_cast<T>(std::lround(v));
}

// Reads only start and writes only now, so each step stands alone and rounding errors do not build
// up. The index runs over now.phases, so start must have at least as many phases.
void liveStep(ql2sim::System& now, const ql2sim::System& start, double seconds) {
    now.dc.voltage = swing(start.dc.voltage, 0.02, 40, seconds);
    now.dc.current1 = swing(start.dc.current1, 0.30, 25, seconds);
    now.dc.current2 = swing(start.dc.current2, 0.30, 35, seconds);
    for (size_t i = 0; i < now.phases.size(); ++i) {
        const ql2sim::Phase& p = start.phases[i];
        ql2sim::Phase& q = now.phases[i];
        // The offset per phase keeps the phases from moving in step: with 7 s and a 50 s period,
        // phase 1 runs 7/50 of a cycle ahead of phase 0. At time 0 the later phases are therefore
        // already off their starting values.
        q.mainsVoltage = swing(p.mainsVoltage, 0.02, 50, seconds + 7.0 * i);
        q.mainsCurrent = swing(p.mainsCurrent, 0.30, 20, seconds + 5.0 * i);
        q.inverterVoltage = swing(p.inverterVoltage, 0.02, 45, seconds + 3.0 * i);
        q.inverterCurrent = swing(p.inverterCurrent, 0.30, 30, seconds + 11.0 * i);
    }
}

} // namespace

int main(int argc, char** argv) {
    static const option longOptions[] = {
        {"type", required_argument, nullptr, 't'},
        {"devices", required_argument, nullptr, 'n'},
        {"scenario", required_argument, nullptr, 's'},
        {"line", required_argument, nullptr, 'e'},
        {"link", required_argument, nullptr, 'l'},
        {"wire-timing", no_argument, nullptr, 'w'},
        {"updates", no_argument, nullptr, 'u'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
        {"live", no_argument, nullptr, 'L'},
        {nullptr, 0, nullptr, 0},
    };
    ql2sim::BoxType type = ql2sim::BoxType::Ql2;
    unsigned devices = 1;
    std::string scenario, link;
    std::vector<std::string> lines;
    bool wire = false, quiet = false, updates = false, live = false;
    int c;
    while ((c = getopt_long(argc, argv, "t:n:s:e:l:wuqLh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 't':
            if (std::strcmp(optarg, "ql2") == 0)
                type = ql2sim::BoxType::Ql2;
            else if (std::strcmp(optarg, "ql3") == 0)
                type = ql2sim::BoxType::Ql3;
            else {
                std::fprintf(stderr, "nxsim-ql2: unknown box type '%s'\n", optarg);
                return 2;
            }
            break;
        case 'n':
            if (!parseCount(optarg, devices)) {
                std::fprintf(stderr, "nxsim-ql2: --devices takes 0 to 32\n");
                return 2;
            }
            break;
        case 's':
            scenario = optarg;
            break;
        case 'e':
            // Collected here and applied after the loop, so these lines follow the scenario file
            // wherever they stand on the command line, and keep their own order.
            lines.emplace_back(optarg);
            break;
        case 'l':
            link = optarg;
            break;
        case 'w':
            wire = true;
            break;
        case 'u':
            updates = true;
            break;
        case 'q':
            quiet = true;
            break;
        case 'L':
            live = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        // getopt_long has already printed what was wrong with the option, so only the usage text
        // is added.
        default:
            usage(stderr);
            return 2;
        }
    }
    if (optind < argc) {
        std::fprintf(stderr, "nxsim-ql2: unexpected argument '%s'\n", argv[optind]);
        return 2;
    }

    // Built once all options are read, so --type and --devices work in either order. The scenario
    // file and then the -e lines change this system, and a later one can override an earlier one.
    ql2sim::System system = ql2sim::defaultSystem(type, devices);
    system.wireTiming = wire;
    std::string error;
    if (!scenario.empty() && !ql2sim::loadScenario(scenario, system, &error)) {
        std::fprintf(stderr, "nxsim-ql2: %s: %s\n", scenario.c_str(), error.c_str());
        return 2;
    }
    for (const std::string& l : lines) {
        if (!ql2sim::applyScenario(l, system, &error)) {
            std::fprintf(stderr, "nxsim-ql2: -e '%s': %s\n", l.c_str(), error.c_str());
            return 2;
        }
    }

    // The signals are taken by sigwait below; the simulator's thread inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A hangup takes the same way out as the other two signals, so the link is removed then as
    // well.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Line buffering makes each log line reach a pipe or file at once. It has to be set before the
    // first output on stdout.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The path comes first on standard output: log lines wait until it (and the link) are out.
    // The lock outlives the simulator, whose thread logs until it is stopped.
    std::mutex outMu;
    ql2sim::Sim sim(system);
    sim.setRecordLimit(1000); // the program logs; it need not keep a long record
    // Declared after sim, so on an early return it is released before sim is destroyed. Otherwise
    // the simulator's thread could wait for the lock in the log callback while the destructor
    // waits for the thread.
    std::unique_lock<std::mutex> pathFirst(outMu);
    if (!quiet)
        sim.setLog([&outMu](const std::string& line) {
            std::lock_guard<std::mutex> lock(outMu);
            std::printf("%s\n", line.c_str());
        });
    if (updates)
        ql2sim::installLoaders(sim);
    if (!sim.start(&error)) {
        std::fprintf(stderr, "nxsim-ql2: %s\n", error.c_str());
        return 1;
    }
    const std::string path = sim.slavePath();
    if (!link.empty()) {
        struct stat st {};
        // lstat looks at the link itself, so a stale one whose pseudo-terminal is gone is still
        // found and replaced. Anything other than a symbolic link is left in place, and symlink
        // then fails with EEXIST.
        if (::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            ::unlink(link.c_str());
        if (::symlink(path.c_str(), link.c_str()) != 0) {
            std::fprintf(stderr, "nxsim-ql2: cannot link '%s': %s\n", link.c_str(),
                         std::strerror(errno));
            pathFirst.unlock();
            return 1;
        }
    }
    // Printed after the link is made, so a script that has read this line can open either name.
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
    pathFirst.unlock();

    int sig = 0;
    const auto started = std::chrono::steady_clock::now();
    const timespec second{1, 0};
    // A result below 0 with EAGAIN means that a second passed without a signal, which drives the
    // live step. Only a real signal or another error ends the loop.
    while ((sig = sigtimedwait(&stopSignals, nullptr, &second)) < 0) {
        if (errno != EAGAIN && errno != EINTR)
            break;
        if (live) {
            const double t =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            // The changes go to the simulator's state through modify, while system serves as the
            // starting point, so the values swing around what the scenario set.
            sim.modify([&](ql2sim::System& now) { liveStep(now, system, t); });
        }
    }
    // pathFirst is already unlocked here, so the simulator's thread can finish a pending log line
    // while it is being stopped. The link goes last, once nothing answers behind it.
    sim.stop();
    if (!link.empty())
        ::unlink(link.c_str());
    return 0;
}
