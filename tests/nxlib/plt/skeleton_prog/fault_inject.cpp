// Start-up failures on demand: these definitions take the place of the event library's own for
// this program, and fail the step named by NX_FAULT ("base", "notify", "timer", "timer-add").
#include <event2/event.h>
#include <event2/thread.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <sys/timerfd.h>

namespace {

bool faultIs(const char* step) {
    const char* f = std::getenv("NX_FAULT");
    return f != nullptr && std::strcmp(f, step) == 0;
}

template <class Fn> Fn real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" {

event_base* event_base_new() {
    if (faultIs("base"))
        return nullptr;
    return real<event_base* (*)()>("event_base_new")();
}

int evthread_make_base_notifiable(event_base* base) {
    if (faultIs("notify"))
        return -1;
    return real<int (*)(event_base*)>("evthread_make_base_notifiable")(base);
}

// The tick is a timerfd watched by a read event: "timer" fails its creation, "timer-add" its
// arming.
int timerfd_create(int clockid, int flags) noexcept {
    if (faultIs("timer"))
        return -1;
    return real<int (*)(int, int)>("timerfd_create")(clockid, flags);
}

int timerfd_settime(int fd, int flags, const itimerspec* value, itimerspec* old) noexcept {
    if (faultIs("timer-add") && value != nullptr && value->it_interval.tv_nsec == 50000000)
        return -1;
    return real<int (*)(int, int, const itimerspec*, itimerspec*)>("timerfd_settime")(fd, flags,
                                                                                      value, old);
}
}
