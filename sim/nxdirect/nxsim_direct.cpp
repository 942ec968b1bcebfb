// nxsim-direct: one simulated NX.Direct device on a pseudo-terminal, run by hand or by scripts.
// The first line of the output is the pty path (flushed at once, so a script can read it and
// start the gateway on it); then one line per event. SIGINT and SIGTERM end it with 0.
#include "sim/nxdirect/nxd_sim.hpp"
#include "sim/nxdirect/nxd_sim_device.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Turns the command line into NxdSimOptions, starts an NxdSim with them and then waits in steps of
// one second until a stop signal arrives. Log lines from the simulator go through logLine, which
// shares gOutMutex with main; main holds that mutex from before the start until the pty path is
// printed. With --live, liveStart notes the starting values once and liveStep recomputes the
// moving fields from the elapsed time on every tick. Signals have to be blocked before the
// simulator starts, and gStart has to be set before anything logs.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: nxsim-direct [--profile NAME] [--period MS] [--link PATH] [--live]\n"
                 "                    [--paced] [--verbose] [--boot] [--image-version WORD]\n"
                 "\n"
                 "Simulates one NX.Direct device on a pseudo-terminal. Prints the pty path on the\n"
                 "first line, then what it receives and answers. Ends on SIGINT or SIGTERM.\n"
                 "\n"
                 "  --profile NAME  the device (default solar):\n");
    for (const NxdSimProfile p : nxdSimAllProfiles()) {
        std::fprintf(out, "                    %s\n", nxdSimProfileName(p));
    }
    std::fprintf(out,
                 "  --period MS     TEXT block period in milliseconds (default 1000)\n"
                 "  --link PATH     also make PATH a symbolic link to the pty\n"
                 "  --live          measurements (voltages, currents, powers) wander\n"
                 "                  around their starting values, once a second\n"
                 "  --paced         replies take their wire time at the line's rate\n"
                 "  --verbose       log every TEXT block sent\n"
                 "  --boot          start in the bootloader\n"
                 "  --image-version WORD\n"
                 "                  version word (hexadecimal) the application answers after a\n"
                 "                  restart into a programmed image\n"
                 "  --help          this text\n");
}

std::mutex gOutMutex;
std::chrono::steady_clock::time_point gStart;

// The time is taken before the lock, so a line held back until the path is out shows when its
// event happened, not when it was printed. The flush lets a reader on a pipe see each line at
// once.
void logLine(const std::string& line) {
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - gStart).count();
    std::lock_guard<std::mutex> lk(gOutMutex);
    std::fprintf(stdout, "[%9.3f] %s\n", t, line.c_str());
    std::fflush(stdout);
}

// The measurements that --live moves, and how far: a slow swing of a few percent around the
// value the profile starts with, each label on its own period.
struct LiveField {
    const char* label;
    double swing; // fraction of the starting value
    double periodSeconds;
};
constexpr LiveField kLiveFields[] = {
    {.label = "V", .swing = 0.02, .periodSeconds = 40},
    {.label = "I", .swing = 0.30, .periodSeconds = 25},
    {.label = "VPV", .swing = 0.05, .periodSeconds = 60},
    {.label = "PPV", .swing = 0.30, .periodSeconds = 30},
    {.label = "P", .swing = 0.30, .periodSeconds = 30},
    {.label = "IL", .swing = 0.25, .periodSeconds = 20},
    {.label = "SOC", .swing = 0.05, .periodSeconds = 120},
    {.label = "AC_OUT_I", .swing = 0.30, .periodSeconds = 20},
};

// field points into kLiveFields, which lasts as long as the program, so entries stay valid when
// the vector grows or is returned.
struct Live {
    const LiveField* field;
    long start;
};

std::vector<Live> liveStart(const NxdSim& sim) {
    std::vector<Live> live;
    for (const LiveField& f : kLiveFields) {
        const auto text = sim.field(f.label);
        if (!text)
            continue;
        char* end = nullptr;
        const long v = std::strtol(text->c_str(), &end, 10);
        // Only a whole decimal number is taken: for "13.2" strtol stops at the dot and the field
        // stays as it is. Zero is left out because scaling it gives zero at every phase.
        if (end != text->c_str() && *end == '\0' && v != 0)
            live.push_back({.field = &f, .start = v});
    }
    return live;
}

// Works from the starting value and the total elapsed time, not from the previous step, so
// rounding does not add up and a late tick does not shift the curve. A V that starts at 13200
// reaches 13200 * 1.02 = 13464 after 10 s, a quarter of its 40 s period, and 12936 after 30 s.
void liveStep(NxdSim& sim, const std::vector<Live>& live, double seconds) {
    for (const Live& l : live) {
        const double phase = 2 * M_PI * seconds / l.field->periodSeconds;
        const long v = std::lround(l.start * (1 + l.field->swing * std::sin(phase)));
        sim.setField(l.field->label, std::to_string(v));
    }
}

} // namespace

int main(int argc, char** argv) {
    gStart = std::chrono::steady_clock::now();
    NxdSimOptions options;
    options.log = logLine;
    bool live = false;
    bool startInBoot = false;
    uint16_t imageVersion = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but stands last falls through to the final else and is
        // reported as unexpected. Whatever word follows is taken as the value, even one that looks
        // like an option.
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--profile" && hasValue) {
            const auto p = nxdSimProfileFromName(argv[++i]);
            if (!p) {
                std::fprintf(stderr, "nxsim-direct: unknown profile '%s'\n", argv[i]);
                usage(stderr);
                return 2;
            }
            options.profile = *p;
        } else if (arg == "--period" && hasValue) {
            char* end = nullptr;
            const long ms = std::strtol(argv[++i], &end, 10);
            // end == argv[i] catches text without a leading number, *end catches a tail as in
            // "500ms". A number too large for long comes back as LONG_MAX and is refused by the
            // upper limit.
            if (end == argv[i] || *end != '\0' || ms < 1 || ms > 600000) {
                std::fprintf(stderr, "nxsim-direct: bad period '%s'\n", argv[i]);
                return 2;
            }
            options.textPeriod = std::chrono::milliseconds(ms);
        } else if (arg == "--link" && hasValue) {
            options.linkPath = argv[++i];
        } else if (arg == "--live") {
            live = true;
        } else if (arg == "--paced") {
            options.wireTiming = true;
        } else if (arg == "--verbose") {
            options.logBlocks = true;
        } else if (arg == "--boot") {
            startInBoot = true;
        } else if (arg == "--image-version" && hasValue) {
            char* end = nullptr;
            const unsigned long w = std::strtoul(argv[++i], &end, 16);
            // Refusing 0 keeps it free to mean that the option was not given, which is what
            // imageVersion starts with. Base 16 accepts the word with or without a 0x prefix.
            if (end == argv[i] || *end != '\0' || w == 0 || w > 0xFFFF) {
                std::fprintf(stderr, "nxsim-direct: bad version word '%s'\n", argv[i]);
                return 2;
            }
            imageVersion = static_cast<uint16_t>(w);
        } else {
            std::fprintf(stderr, "nxsim-direct: unexpected argument '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
    }

    // Blocked before the simulator's thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // A hangup ends the program through the same orderly stop, for instance when its terminal is
    // closed.
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, a write to a pipe whose reader has gone returns an error instead of
    // killing the process.
    std::signal(SIGPIPE, SIG_IGN);

    // The path line must come first: hold the output until it is written.
    std::unique_lock<std::mutex> hold(gOutMutex);
    std::string error;
    auto sim = NxdSim::start(options, &error);
    if (!sim) {
        std::fprintf(stderr, "nxsim-direct: %s\n", error.c_str());
        return 1;
    }
    // Done before the path is printed, so a client that waits for the path finds the boot state
    // already set.
    sim->withDevice([&](NxdSimDevice& d) {
        d.boot.inBoot = startInBoot;
        d.boot.config.imageVersion = imageVersion;
    });
    std::fprintf(stdout, "%s\n", sim->ptyPath().c_str());
    std::fflush(stdout);
    hold.unlock();

    int sig = 0;
    // Without --live the list is empty and the ticks below change nothing.
    const std::vector<Live> moving = live ? liveStart(*sim) : std::vector<Live>{};
    const timespec second{1, 0};
    // Returns the signal number, or -1 with EAGAIN when the second has passed, which is the tick
    // for liveStep. EINTR counts as a tick too; a step that comes early does no harm because
    // liveStep goes by the clock.
    while ((sig = sigtimedwait(&stopSignals, nullptr, &second)) < 0) {
        if (errno != EAGAIN && errno != EINTR)
            break;
        liveStep(*sim, moving,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - gStart).count());
    }
    logLine(std::string("stopping on ") + strsignal(sig));
    sim.reset();
    return 0;
}
