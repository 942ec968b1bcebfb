// Start-up failures on demand: these definitions take the place of the event library's own for
// this program, and fail the step named by NX_FAULT ("base", "notify", "timer", "timer-add").
#include <event2/event.h>
#include <event2/thread.h>

#include <cstdlib>
#include <cstring>
#include <dlfcn.h>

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

event* event_new(event_base* base, evutil_socket_t fd, short events, event_callback_fn cb,
                 void* arg) {
    if (faultIs("timer") && fd == -1 && events == EV_PERSIST)
        return nullptr;
    return real<event* (*)(event_base*, evutil_socket_t, short, event_callback_fn, void*)>(
        "event_new")(base, fd, events, cb, arg);
}

int event_add(event* ev, const timeval* tv) {
    if (faultIs("timer-add") && tv != nullptr && tv->tv_sec == 0 && tv->tv_usec == 50000)
        return -1;
    return real<int (*)(event*, const timeval*)>("event_add")(ev, tv);
}
}
