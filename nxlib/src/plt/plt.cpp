#include "plt/plt.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_fd.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"

#include <event2/event.h>
#include <event2/thread.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/timerfd.h>
#include <vector>

namespace {

struct PltState {
    event_base* base = nullptr;
    // The 50 ms tick is a timerfd: the kernel wakes the loop once per tick, on time. A timer of
    // the event library is kept in whole milliseconds and wakes the loop early, to wait again.
    NxFd tickFd;
    event* timer = nullptr;
    // The one update event. It is created once with the loop, so arming it never allocates
    // (and cannot fail for want of memory on a busy controller); `updatePending` says whether
    // it is armed, and the mutex makes the test-and-arm safe against other threads.
    event* update = nullptr;
    bool updatePending = false;
    // Set while taskUpdate runs on the loop thread: an update it asks for runs on the next pass.
    bool inUpdate = false;
    std::mutex updateMutex;
    pthread_t loopThread{};

    const char* progPath = "";
    const char* progName = "";
    const char* serialPort = "/dev/ttyS0";
    const char* dbusAddress = nullptr;
    const char* canBus = nullptr;
    uint8_t exitOnNoConnection = 0;
    uint8_t useHostIoLines = 0;
    int dumpCount = 0;
    int verbosity = 1;
    int logBefore = 0;
    int logAfter = 0;
    int banner = 0;
    int silent = 0;
    // Integer locations of --log-before and --log-after: the parser sets them, and they tell
    // the two apart when it returns 0.
    int logBeforeSeen = 0;
    int logAfterSeen = 0;
};

PltState plt;

struct PltCommonOption {
    PltOpt id;
    option opt;
};

// The long names are what the parser accepts ("use-hw-io-lines", although the help text calls it
// --use-host-io-lines).
const PltCommonOption pltCommonOptions[] = {
    {PLT_OPT_DUMP, {"dump", no_argument, nullptr, 'd'}},
    {PLT_OPT_EXIT_ON_NO_CONNECTION, {"exit-on-no-connection", no_argument, nullptr, 'e'}},
    {PLT_OPT_HELP, {"help", no_argument, nullptr, 'h'}},
    {PLT_OPT_VERBOSE, {"verbose", no_argument, nullptr, 'v'}},
    {PLT_OPT_LOG_BEFORE, {"log-before", required_argument, &plt.logBeforeSeen, 1}},
    {PLT_OPT_LOG_AFTER, {"log-after", required_argument, &plt.logAfterSeen, 1}},
    {PLT_OPT_SERIAL, {"serial", required_argument, nullptr, 's'}},
    {PLT_OPT_USE_HW_IO_LINES, {"use-hw-io-lines", no_argument, nullptr, 'i'}},
    {PLT_OPT_VERSION, {"version", no_argument, nullptr, 'V'}},
    {PLT_OPT_BANNER, {"banner", no_argument, &plt.banner, 1}},
    {PLT_OPT_DBUS, {"dbus", required_argument, nullptr, 1}},
    {PLT_OPT_CANBUS, {"canbus", required_argument, nullptr, 'c'}},
    {PLT_OPT_SILENT, {"silent", no_argument, &plt.silent, 1}},
};

const option* pltCommonOption(PltOpt id) {
    for (const PltCommonOption& c : pltCommonOptions)
        if (c.id == id)
            return &c.opt;
    return nullptr;
}

struct PltHelpText {
    PltHelp id;
    const char* text; // option line and help lines; the serial entry is a format for the port
};

constexpr const char* kDbusHelp = "Use specified address to connect to the dbus, e.g.\n"
                                  "     - session\n"
                                  "     - system\n"
                                  "     - unix:abstract=/tmp/dbus-O4H8uXQdeA\n";

const PltHelpText pltHelpTexts[] = {
    {PLT_HELP_BANNER, "  --banner\n"
                      "   Print the version during startup.\n"},
    {PLT_HELP_EXIT_ON_NO_CONNECTION, "  -e --exit-on-no-connection\n"
                                     "   Try to connect to the QL2/QL3, exit when not found.\n"},
    {PLT_HELP_HELP, "  -h, --help\n"
                    "   Print this help.\n"},
    {PLT_HELP_LOG_BEFORE, "  --log-before <count>\n"
                          "   When set to non zero <count> number of log lines, which are\n"
                          "   not enabled themselves, are nevertheless shown before an\n"
                          "   log which is enabled. For example an error message will be\n"
                          "   preceeded by <count> warning and info messages which occured\n"
                          "   before the error. Combined with -v also warning messages will\n"
                          "   be preceeded by info messages\n"},
    {PLT_HELP_LOG_AFTER,
     "  --log-after <count>\n"
     "   Like -log-before, but temporarily enables tracing of disabled messages\n"
     "   after a warning or error occured.\n"},
    {PLT_HELP_SERIAL, "  -s, --serial\n"
                      "    the serial port to use (default %s).\n"},
    {PLT_HELP_USE_HOST_IO_LINES,
     "  -i, --use-host-io-lines\n"
     "    Use host processor IO lines to control QL2/QL3 reset and NX.Bus standby.\n"},
    {PLT_HELP_VERBOSE, "  -v --verbose\n"
                       "   Enable log messages. Specifying multiple times increases verbosity.\n"},
    {PLT_HELP_VERSION, "  -V --version\n"
                       "   Print the version number.\n"},
    {PLT_HELP_CANBUS,
     "  -c, --canbus\n"
     "   Specifies the CAN-bus interface to use, formatted as [driver]:[channel].\n"
     "   kvaser:1 will for example select the first Kvaser channel.\n"
     "   -c ? will list the available gateways.\n"},
    {PLT_HELP_DUMP,
     "  -d, --dump\n"
     "   Dump the contents of the CAN bus frames. Specifying multiple times increases "
     "verbosity.\n"},
    {PLT_HELP_SILENT, "  --silent\n"
                      "   Only listen, no messages or acks are sent\n"},
};

void pltRunUpdate() {
    plt.inUpdate = true;
    taskUpdate();
    plt.inUpdate = false;
}

void pltTimerCb(evutil_socket_t fd, short, void*) {
    // The number of expirations: ticks that a long callback made the loop miss are not made up
    // for, as with a persistent timer.
    uint64_t expired = 0;
    if (read(fd, &expired, sizeof expired) < 0)
        return; // woken for nothing (EAGAIN)
    taskTick();
    pltScheduleUpdate();
}

void pltUpdateCb(evutil_socket_t, short, void*) {
    {
        std::lock_guard<std::mutex> lock(plt.updateMutex);
        plt.updatePending = false; // forgotten first: taskUpdate may ask for another run
    }
    pltRunUpdate();
}

void pltWatchCb(evutil_socket_t, short, void*) {
    pltRunUpdate();
}

bool pltIsEnd(const option& o) {
    return o.name == nullptr && o.has_arg == 0 && o.flag == nullptr && o.val == 0;
}

// The value of a short option that a program's option table may share with a common one:
// only printable characters make a short option.
bool pltIsShortValue(int val) {
    return val > ' ' && val < 0x7F && val != ':' && val != '?';
}

} // namespace

const PltOpt pltSerialOptions[] = {
    PLT_OPT_DUMP,       PLT_OPT_EXIT_ON_NO_CONNECTION,
    PLT_OPT_HELP,       PLT_OPT_VERBOSE,
    PLT_OPT_LOG_BEFORE, PLT_OPT_LOG_AFTER,
    PLT_OPT_SERIAL,     PLT_OPT_USE_HW_IO_LINES,
    PLT_OPT_VERSION,    PLT_OPT_BANNER,
    PLT_OPT_DBUS,       PLT_OPT_END,
};

const PltHelp pltSerialHelp[] = {
    PLT_HELP_BANNER,
    PLT_HELP_DBUS,
    PLT_HELP_EXIT_ON_NO_CONNECTION,
    PLT_HELP_HELP,
    PLT_HELP_LOG_BEFORE,
    PLT_HELP_LOG_AFTER,
    PLT_HELP_SERIAL,
    PLT_HELP_USE_HOST_IO_LINES,
    PLT_HELP_VERBOSE,
    PLT_HELP_VERSION,
    PLT_HELP_END,
};

// busconf: no -V, --banner, -e or -i.
const PltOpt pltBusconfOptions[] = {
    PLT_OPT_DUMP,      PLT_OPT_HELP,   PLT_OPT_VERBOSE, PLT_OPT_LOG_BEFORE,
    PLT_OPT_LOG_AFTER, PLT_OPT_SERIAL, PLT_OPT_DBUS,    PLT_OPT_END,
};

const PltHelp pltBusconfHelp[] = {
    PLT_HELP_DBUS,   PLT_HELP_HELP,    PLT_HELP_LOG_BEFORE, PLT_HELP_LOG_AFTER,
    PLT_HELP_SERIAL, PLT_HELP_VERBOSE, PLT_HELP_END,
};

// dirgate: busgate's without -e and -i (its own -i reaches taskOption).
const PltOpt pltDirgateOptions[] = {
    PLT_OPT_DUMP,   PLT_OPT_HELP,    PLT_OPT_VERBOSE, PLT_OPT_LOG_BEFORE, PLT_OPT_LOG_AFTER,
    PLT_OPT_SERIAL, PLT_OPT_VERSION, PLT_OPT_BANNER,  PLT_OPT_DBUS,       PLT_OPT_END,
};

const PltHelp pltDirgateHelp[] = {
    PLT_HELP_BANNER, PLT_HELP_DBUS,    PLT_HELP_HELP,    PLT_HELP_LOG_BEFORE, PLT_HELP_LOG_AFTER,
    PLT_HELP_SERIAL, PLT_HELP_VERBOSE, PLT_HELP_VERSION, PLT_HELP_END,
};

// The CAN programs: cangate, cfu and resugate take all nine.
const PltOpt pltCanOptions[] = {
    PLT_OPT_DUMP,   PLT_OPT_HELP,   PLT_OPT_VERBOSE, PLT_OPT_LOG_BEFORE, PLT_OPT_LOG_AFTER,
    PLT_OPT_CANBUS, PLT_OPT_SILENT, PLT_OPT_VERSION, PLT_OPT_BANNER,     PLT_OPT_END,
};

const PltHelp pltCanHelp[] = {
    PLT_HELP_CANBUS,    PLT_HELP_BANNER, PLT_HELP_DUMP,    PLT_HELP_HELP,    PLT_HELP_LOG_BEFORE,
    PLT_HELP_LOG_AFTER, PLT_HELP_SILENT, PLT_HELP_VERBOSE, PLT_HELP_VERSION, PLT_HELP_END,
};

// valgate: no -V and no --banner.
const PltOpt pltValgateOptions[] = {
    PLT_OPT_DUMP,      PLT_OPT_HELP,   PLT_OPT_VERBOSE, PLT_OPT_LOG_BEFORE,
    PLT_OPT_LOG_AFTER, PLT_OPT_CANBUS, PLT_OPT_SILENT,  PLT_OPT_END,
};

const PltHelp pltValgateHelp[] = {
    PLT_HELP_CANBUS,    PLT_HELP_DUMP,   PLT_HELP_HELP,    PLT_HELP_LOG_BEFORE,
    PLT_HELP_LOG_AFTER, PLT_HELP_SILENT, PLT_HELP_VERBOSE, PLT_HELP_END,
};

// motorgate: valgate's with --dbus, documented after -c.
const PltOpt pltMotorgateOptions[] = {
    PLT_OPT_DUMP,   PLT_OPT_HELP,   PLT_OPT_VERBOSE, PLT_OPT_LOG_BEFORE, PLT_OPT_LOG_AFTER,
    PLT_OPT_CANBUS, PLT_OPT_SILENT, PLT_OPT_DBUS,    PLT_OPT_END,
};

const PltHelp pltMotorgateHelp[] = {
    PLT_HELP_CANBUS,    PLT_HELP_DBUS_LINES, PLT_HELP_DUMP,    PLT_HELP_HELP, PLT_HELP_LOG_BEFORE,
    PLT_HELP_LOG_AFTER, PLT_HELP_SILENT,     PLT_HELP_VERBOSE, PLT_HELP_END,
};

int pltCreateLoop() {
    nxTimeInit();
    const uint32_t flags = pltProgram.flags;
    if ((flags & PLT_THREADS) && evthread_use_pthreads() != 0) {
        nxLogError("libevent", "could not create event base");
        return 12;
    }
    plt.base = event_base_new();
    if (plt.base == nullptr) {
        nxLogError("libevent", "could not create event base");
        return 12;
    }
    if ((flags & (PLT_THREADS | PLT_NOTIFIABLE)) && evthread_make_base_notifiable(plt.base) != 0) {
        nxLogError("libevent", "Couldn't make base notifiable!");
        return 13;
    }
    if (pltProgram.dbusSetEventBase != nullptr)
        pltProgram.dbusSetEventBase(plt.base);
    plt.tickFd.reset(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (plt.tickFd)
        plt.timer =
            event_new(plt.base, plt.tickFd.get(), EV_READ | EV_PERSIST, pltTimerCb, nullptr);
    if (plt.timer == nullptr) {
        nxLogError("libevent", "timer creation failed");
        return 14;
    }
    const itimerspec tick{.it_interval = {0, 50000000}, .it_value = {0, 50000000}};
    if (timerfd_settime(plt.tickFd.get(), 0, &tick, nullptr) != 0 ||
        event_add(plt.timer, nullptr) != 0) {
        nxLogError("libevent", "adding timer failed");
        return 15;
    }
    plt.update = event_new(plt.base, -1, 0, pltUpdateCb, nullptr);
    if (plt.update == nullptr) {
        nxLogError("libevent", "update event creation failed");
        return 14;
    }
    plt.loopThread = pthread_self();
    return 0;
}

int pltMain(int argc, char** argv) {
    const int failed = pltCreateLoop();
    if (failed != 0)
        pltExit(failed);
    pltInit(argc, argv);
    event_base_dispatch(plt.base);
    return 0;
}

void pltInit(int argc, char** argv) {
    nxTimeInit();
    if (pltProgram.parseCommandLine != nullptr)
        pltProgram.parseCommandLine(argc, argv);
    else
        pltParseCommandLine(argc, argv);
    if (pltProgram.openLink != nullptr)
        pltProgram.openLink();
    taskInit();
}

event_base* pltEventBase() {
    return plt.base;
}

void pltScheduleUpdate() {
    NX_ASSERT(plt.update != nullptr);
    // Without PLT_THREADS the event library has no locks and the loop would not wake up.
    NX_ASSERT((pltProgram.flags & PLT_THREADS) || pthread_equal(pthread_self(), plt.loopThread));
    std::lock_guard<std::mutex> lock(plt.updateMutex);
    if (plt.updatePending)
        return;
    if (pthread_equal(pthread_self(), plt.loopThread) && plt.inUpdate) {
        // Asked again by taskUpdate itself: on the next pass, after the loop has looked at its
        // descriptors, so that an update that keeps asking cannot starve them.
        const timeval now{0, 0};
        if (event_add(plt.update, &now) != 0) {
            // Nothing to tell the caller; the next tick arms it again.
            nxLogError("libevent", "adding update event failed");
            return;
        }
    } else {
        // In the wake-up that asked for it (the tick, a received frame), after the callbacks
        // already due: the loop does not go round once more to find it.
        event_active(plt.update, EV_TIMEOUT, 1);
    }
    plt.updatePending = true;
}

int pltWatchFd(int fd) {
    event* ev = event_new(plt.base, fd, EV_READ | EV_PERSIST, pltWatchCb, nullptr);
    if (ev == nullptr) {
        nxLogError("libevent", "cannot watch descriptor %d", fd);
        return -1;
    }
    const int r = event_add(ev, nullptr);
    if (r != 0) {
        nxLogError("libevent", "cannot watch descriptor %d", fd);
        event_free(ev);
    }
    return r; // the event lives as long as the process
}

void pltExit(int code) {
    NxTime t;
    nxTimeElapsed(&t);
    nxLogInfo("task", "done in %03d.%03d", static_cast<int>(t / 1000000),
              static_cast<int>((t / 1000) % 1000));
    std::exit(code);
}

void pltPrintVersion(const char* name) {
    NX_ASSERT(pltProgram.version != nullptr);
    std::printf("%s %s\n", name, pltProgram.version());
    std::fflush(stdout);
}

void pltPrintHelp(const PltHelp* entries) {
    std::fputs("COMMON OPTIONS:\n\n", stdout);
    for (; entries != nullptr && *entries != PLT_HELP_END; ++entries) {
        const PltHelp id = *entries;
        if (id == PLT_HELP_DBUS) {
            std::printf("  --dbus address   %s", kDbusHelp);
        } else if (id == PLT_HELP_DBUS_LINES) {
            std::printf("  --dbus address\n   %s", kDbusHelp);
        } else {
            for (const PltHelpText& h : pltHelpTexts) {
                if (h.id != id)
                    continue;
                if (id == PLT_HELP_SERIAL)
                    std::printf(h.text, plt.serialPort);
                else
                    std::fputs(h.text, stdout);
            }
        }
        std::fputs("\n", stdout);
    }
    std::fflush(stdout);
}

int pltNoArguments(int count) {
    if (count == 0)
        return 1;
    std::printf("error - no arguments are expected - missing a '-' or '--'?\n");
    std::fflush(stdout);
    return 0;
}

void pltCommonUsage() {
    pltPrintHelp(pltProgram.helpEntries);
}

void pltParseCommandLine(int argc, char** argv) {
    plt.progPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    plt.progName = plt.progPath;
    for (const char* p = plt.progPath + std::strlen(plt.progPath); p > plt.progPath; --p) {
        if (p[-1] == '/' || p[-1] == '\\') {
            plt.progName = p;
            break;
        }
    }
    nxTimeInit();
    if (pltProgram.flags & PLT_LOG_START)
        nxLogInfo("task", "start");

    size_t n = 0;
    while (!pltIsEnd(taskOptions[n]))
        ++n;
    size_t common = 0;
    while (pltProgram.commonOptions[common] != PLT_OPT_END)
        ++common;
    // Both tables are containers: no way out of the parsing (help, version, a refused option)
    // has to free them.
    std::vector<option> merged(taskOptions, taskOptions + n);
    for (size_t i = 0; i < common; ++i) {
        const option* o = pltCommonOption(pltProgram.commonOptions[i]);
        NX_ASSERT(o != nullptr);
        NX_ASSERT((pltProgram.commonOptions[i] != PLT_OPT_VERSION &&
                   pltProgram.commonOptions[i] != PLT_OPT_BANNER) ||
                  pltProgram.version != nullptr);
        merged.push_back(*o);
    }
    merged.push_back(option{});

    std::string shortOpts;
    for (size_t i = 0; i < n + common; ++i) {
        if (merged[i].flag != nullptr || !pltIsShortValue(merged[i].val))
            continue;
        shortOpts += static_cast<char>(merged[i].val);
        if (merged[i].has_arg == required_argument)
            shortOpts += ':';
        else if (merged[i].has_arg == optional_argument)
            shortOpts += "::";
    }

    optind = 0; // full re-initialisation of the parser
    int index = -1;
    int c;
    while (argc > 0 &&
           (c = getopt_long(argc, argv, shortOpts.c_str(), merged.data(), &index)) != -1) {
        if (c == 0) {
            if (index >= 0 && merged[index].flag == &plt.logBeforeSeen)
                plt.logBefore = pltDecimalArg(optarg);
            else if (index >= 0 && merged[index].flag == &plt.logAfterSeen)
                plt.logAfter = pltDecimalArg(optarg);
            index = -1;
            continue;
        }
        index = -1;
        if (c == '?')
            pltExit(255);
        // The common switch handles exactly the values of this program's common options.
        PltOpt id = PLT_OPT_END;
        for (size_t i = n; i < n + common; ++i)
            if (merged[i].flag == nullptr && merged[i].val == c)
                id = pltProgram.commonOptions[i - n];
        switch (id) {
        case PLT_OPT_VERSION:
            pltPrintVersion(plt.progName);
            pltExit(0);
        case PLT_OPT_HELP:
            taskUsage(plt.progPath);
            pltExit(0);
        case PLT_OPT_DUMP:
            ++plt.dumpCount;
            break;
        case PLT_OPT_EXIT_ON_NO_CONNECTION:
            plt.exitOnNoConnection = 1;
            break;
        case PLT_OPT_USE_HW_IO_LINES:
            plt.useHostIoLines = 1;
            break;
        case PLT_OPT_SERIAL:
            plt.serialPort = optarg;
            break;
        case PLT_OPT_VERBOSE:
            ++plt.verbosity;
            break;
        case PLT_OPT_DBUS:
            plt.dbusAddress = optarg;
            if (pltProgram.dbusSetAddress != nullptr)
                pltProgram.dbusSetAddress(optarg);
            break;
        case PLT_OPT_CANBUS:
            plt.canBus = optarg;
            break;
        default:
            if (taskOption(c) == 0)
                pltExit(255);
            break;
        }
    }

    nxLogSetLevel(plt.verbosity & 0xFF);
    nxLogSetBacklog(plt.logBefore); // keeps the level aside, so it must follow it
    nxLogSetAfter(plt.logAfter);
    if (plt.banner)
        pltPrintVersion(plt.progName);

    const int first = argc > 0 ? optind : 0;
    if (taskArguments(argc - first, argv + first) == 0)
        pltExit(255);
}

void pltOpenPort() {
    nxLogInfo("ql2", "opening port %s", plt.serialPort);
    NX_ASSERT(pltProgram.portOpen != nullptr);
    if (pltProgram.portOpen(plt.serialPort) == 0) {
        nxLogError("init", "cannot open '%s'", plt.serialPort);
        pltExit(1);
    }
}

int pltDecimalArg(const char* text) {
    if (text == nullptr)
        return 0;
    while (std::isspace(static_cast<unsigned char>(*text)))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    constexpr int64_t limit = int64_t{INT32_MAX} + 1;
    int64_t v = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        v = v * 10 + (*text - '0') > limit ? limit : v * 10 + (*text - '0');
    if (negative)
        return static_cast<int>(-v);
    return static_cast<int>(v > INT32_MAX ? INT32_MAX : v);
}

const char* pltSerialPort() {
    return plt.serialPort;
}
uint8_t pltUseHostIoLines() {
    return plt.useHostIoLines;
}
uint8_t pltExitOnNoConnection() {
    return plt.exitOnNoConnection;
}
const char* pltProgName() {
    return plt.progName;
}
const char* pltProgPath() {
    return plt.progPath;
}
int pltDumpCount() {
    return plt.dumpCount;
}
const char* pltOptArg() {
    return optarg;
}
const char* pltDbusAddress() {
    return plt.dbusAddress;
}
const char* pltCanBus() {
    return plt.canBus;
}
int pltSilent() {
    return plt.silent;
}
