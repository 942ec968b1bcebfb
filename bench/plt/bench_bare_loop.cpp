// The floor of the idle benchmarks: a bare 20 Hz loop, one timerfd and one epoll_wait per tick,
// with nothing to do. It is linked to the libraries the gateways load (the event library's core
// and thread support, libdbus, the C++ runtime), so that its resident memory is what loading
// them costs before any code of ours runs. It runs until it is killed.
#include <dbus/dbus.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

int main() {
    // Touch each library once, as a program that uses them does at start, and keep the
    // linker from dropping one.
    int major = 0;
    dbus_get_version(&major, nullptr, nullptr);
    const std::string version = event_get_version();
    volatile auto threads = &evthread_use_pthreads;
    (void)threads;

    const int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    const int ep = epoll_create1(EPOLL_CLOEXEC);
    if (tfd < 0 || ep < 0 || version.empty() || major == 0) {
        std::perror("bench_bare_loop");
        return 1;
    }
    const itimerspec tick{{0, 50000000}, {0, 50000000}};
    epoll_event ev{};
    ev.events = EPOLLIN;
    if (timerfd_settime(tfd, 0, &tick, nullptr) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev)) {
        std::perror("bench_bare_loop");
        return 1;
    }
    for (;;) {
        epoll_event got{};
        if (epoll_wait(ep, &got, 1, -1) == 1) {
            uint64_t expired = 0;
            if (read(tfd, &expired, sizeof expired) < 0)
                return 1;
        }
    }
}
