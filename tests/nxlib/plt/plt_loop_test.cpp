// The skeleton's loop driven in-process: the tick, the one pending update event and a
// descriptor watch, with hooks that record what the skeleton calls.
#include "plt/plt.hpp"

#include "plt/nx_time.hpp"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

int ticks = 0;
int updates = 0;
int rescheduleLeft = 0;
std::atomic<int> published{0};
int observed = 0;
int target = -1;

void stopLoopIfDone() {
    if (target >= 0 && observed >= target)
        event_base_loopbreak(pltEventBase());
}

} // namespace

void taskInit() {}
void taskTick() {
    ++ticks;
}
void taskUpdate() {
    ++updates;
    observed = published.load();
    if (rescheduleLeft > 0) {
        --rescheduleLeft;
        pltScheduleUpdate();
    }
    stopLoopIfDone();
}

namespace {

// A deadline for loops that wait on a condition: the loop stops, the test fails.
struct Deadline {
    event* ev;
    bool hit = false;
    NxTime end;
    explicit Deadline(int ms) {
        nxTimeElapsed(&end);
        end += ms * 1000LL;
        ev = evtimer_new(
            pltEventBase(),
            [](evutil_socket_t, short, void* self) {
                static_cast<Deadline*>(self)->hit = true;
                event_base_loopbreak(pltEventBase());
            },
            this);
        const timeval tv{ms / 1000, (ms % 1000) * 1000};
        evtimer_add(ev, &tv);
    }
    ~Deadline() { event_free(ev); }
    // Also true when the deadline's own event woke the loop but had not run yet.
    bool expired() const {
        NxTime now;
        nxTimeElapsed(&now);
        return hit || now >= end;
    }
};

// The skeleton keeps its events to itself; tests find them through the loop.
event* findEvent(evutil_socket_t fd, short what) {
    struct Query {
        evutil_socket_t fd;
        short what;
        const event* found;
    } q{fd, what, nullptr};
    event_base_foreach_event(
        pltEventBase(),
        [](const event_base*, const event* ev, void* arg) {
            auto* q = static_cast<Query*>(arg);
            if (event_get_fd(ev) != q->fd || (event_get_events(ev) & q->what) != q->what)
                return 0;
            q->found = ev;
            return 1;
        },
        &q);
    return const_cast<event*>(q.found);
}

// The tick's descriptor: the one timerfd of the process.
int tickFd() {
    for (int fd = 0; fd < 1024; ++fd) {
        char target[64] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "anon_inode:[timerfd]")
            return fd;
    }
    return -1;
}

class PltLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(pltCreateLoop(), 0); }
    void SetUp() override {
        ticks = updates = rescheduleLeft = observed = 0;
        published = 0;
        target = -1;
        // drain an update left armed by an earlier test
        onePass();
        updates = 0;
    }
    // One pass of the loop: poll without waiting, run what is active, stop.
    static void onePass() { event_base_loop(pltEventBase(), EVLOOP_ONCE | EVLOOP_NONBLOCK); }
};

TEST_F(PltLoop, ManySchedulesRunUpdateOncePerPass) {
    for (int i = 0; i < 50; ++i)
        pltScheduleUpdate();
    onePass();
    EXPECT_EQ(updates, 1);
    onePass();
    EXPECT_EQ(updates, 1);

    rescheduleLeft = 1; // taskUpdate asks again: one more run, on the next pass
    pltScheduleUpdate();
    onePass();
    EXPECT_EQ(updates, 2);
    onePass();
    EXPECT_EQ(updates, 3);
    onePass();
    EXPECT_EQ(updates, 3);
}

// The tick's update runs in the tick's own pass: the loop does not wake again for it.
TEST_F(PltLoop, EveryTickIsFollowedByOneUpdateInTheSamePass) {
    target = 0;
    Deadline deadline(2000);
    while (ticks < 3 && !deadline.expired()) {
        event_base_loop(pltEventBase(), EVLOOP_ONCE);
        EXPECT_EQ(updates, ticks);
    }
    ASSERT_FALSE(deadline.expired());
    onePass();
    EXPECT_EQ(ticks, 3);
    EXPECT_EQ(updates, 3);
}

TEST_F(PltLoop, WatchedDescriptorRunsUpdateDirectly) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(pltWatchFd(p[0]), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    onePass();
    EXPECT_EQ(updates, 1);
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    onePass();
    EXPECT_EQ(updates, 1);
    event* watch = findEvent(p[0], EV_READ | EV_PERSIST);
    ASSERT_NE(watch, nullptr);
    event_free(watch);
    close(p[0]);
    close(p[1]);
}

// Another thread arms the update event while the loop sleeps: no request may be lost and the
// loop must wake for it. The tick timer is taken out so that it cannot hide a lost wake-up.
TEST_F(PltLoop, ScheduleFromAnotherThreadIsNeverLost) {
    event* timer = findEvent(tickFd(), EV_READ | EV_PERSIST);
    ASSERT_NE(timer, nullptr);
    event_del(timer);

    constexpr int rounds = 20000;
    target = rounds;
    Deadline deadline(10000);
    std::thread worker([] {
        for (int i = 1; i <= rounds; ++i) {
            published = i;
            pltScheduleUpdate();
        }
    });
    event_base_dispatch(pltEventBase());
    worker.join();
    EXPECT_FALSE(deadline.expired());
    EXPECT_EQ(observed, rounds);
    EXPECT_LE(updates, rounds);
    event_add(timer, nullptr);
}

TEST(PltDecimalArg, Table) {
    struct Row {
        const char* text;
        int value;
    } rows[] = {
        {"5", 5},
        {"  42", 42},
        {"+7", 7},
        {"-3", -3},
        {"12abc", 12},
        {"abc", 0},
        {"", 0},
        {"0x10", 0},
        {"2147483647", 2147483647},
        {"2147483648", 2147483647},
        {"99999999999999999999999", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"-99999999999999999999", -2147483647 - 1},
    };
    for (const Row& r : rows)
        EXPECT_EQ(pltDecimalArg(r.text), r.value) << r.text;
    EXPECT_EQ(pltDecimalArg(nullptr), 0);
}

// The common part of each program's help: "COMMON OPTIONS:", an empty line, then each option's
// lines and an empty line, in the program's own selection and order.
TEST(PltPresets, CommonHelpOfEveryProgram) {
    const std::string banner = "  --banner\n   Print the version during startup.\n\n";
    const std::string dbusText = "Use specified address to connect to the dbus, e.g.\n"
                                 "     - session\n"
                                 "     - system\n"
                                 "     - unix:abstract=/tmp/dbus-O4H8uXQdeA\n\n";
    const std::string dbus = "  --dbus address   " + dbusText;
    const std::string dbusLines = "  --dbus address\n   " + dbusText;
    const std::string e =
        "  -e --exit-on-no-connection\n   Try to connect to the QL2/QL3, exit when not found.\n\n";
    const std::string h = "  -h, --help\n   Print this help.\n\n";
    const std::string before = "  --log-before <count>\n"
                               "   When set to non zero <count> number of log lines, which are\n"
                               "   not enabled themselves, are nevertheless shown before an\n"
                               "   log which is enabled. For example an error message will be\n"
                               "   preceeded by <count> warning and info messages which occured\n"
                               "   before the error. Combined with -v also warning messages will\n"
                               "   be preceeded by info messages\n\n";
    const std::string after =
        "  --log-after <count>\n"
        "   Like -log-before, but temporarily enables tracing of disabled messages\n"
        "   after a warning or error occured.\n\n";
    const std::string serial =
        "  -s, --serial\n    the serial port to use (default /dev/ttyS0).\n\n";
    const std::string i = "  -i, --use-host-io-lines\n"
                          "    Use host processor IO lines to control QL2/QL3 reset and NX.Bus "
                          "standby.\n\n";
    const std::string v = "  -v --verbose\n   Enable log messages. Specifying multiple times "
                          "increases verbosity.\n\n";
    const std::string V = "  -V --version\n   Print the version number.\n\n";
    const std::string c = "  -c, --canbus\n"
                          "   Specifies the CAN-bus interface to use, formatted as "
                          "[driver]:[channel].\n"
                          "   kvaser:1 will for example select the first Kvaser channel.\n"
                          "   -c ? will list the available gateways.\n\n";
    const std::string d = "  -d, --dump\n   Dump the contents of the CAN bus frames. Specifying "
                          "multiple times increases verbosity.\n\n";
    const std::string silent = "  --silent\n   Only listen, no messages or acks are sent\n\n";
    struct Row {
        const char* program;
        const PltHelp* entries;
        std::string text;
    } rows[] = {
        {"busgate", pltSerialHelp, banner + dbus + e + h + before + after + serial + i + v + V},
        {"busconf", pltBusconfHelp, dbus + h + before + after + serial + v},
        {"dirgate", pltDirgateHelp, banner + dbus + h + before + after + serial + v + V},
        {"cangate, cfu, resugate", pltCanHelp,
         c + banner + d + h + before + after + silent + v + V},
        {"valgate", pltValgateHelp, c + d + h + before + after + silent + v},
        {"motorgate", pltMotorgateHelp, c + dbusLines + d + h + before + after + silent + v},
    };
    for (const Row& r : rows) {
        testing::internal::CaptureStdout();
        pltPrintHelp(r.entries);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "COMMON OPTIONS:\n\n" + r.text)
            << r.program;
    }
}

} // namespace
