/*
 * Opens private libdbus connections and lets the program's libevent loop drive them. A single
 * process-wide state holds the loop, the settings and the shared default connection. nxDbusConnect
 * opens the connection, wraps it in a record, binds it through the backend and installs the item
 * filter, which then answers incoming calls. libdbus hands its watches and timeouts to callbacks
 * that mirror each as a libevent event, and a one-shot event does the dispatching. The event base
 * has to be set before connecting; with none set, the program must call nxDbusPoll itself.
 */
#include "types/nx_dbus.hpp"

#include "types/nx_dbus_handles.hpp"
#include "types/nx_dbus_item.hpp"

#include <event2/event.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using NxDbusBackend = int (*)(NxDbus* dbus);

// Shared by all connections. A null backend means that no loop is bound, and nxDbusPoll tests
// exactly that. The default connection is created on first demand and forgotten again when it is
// disconnected.
struct DbusState {
    NxDbusBackend backend = nullptr;
    event_base* base = nullptr;
    std::string defaultAddress;
    bool defaultAddressChosen = false;
    NxDbus* defaultConnection = nullptr;
    NxDbusSettings settings;
};

DbusState& dbusState() {
    static DbusState state;
    return state;
}

using DbusErrorScope = nxdbus::ErrorScope;

// A private connection must be closed before its last reference goes.
struct PrivateConnectionClose {
    void operator()(DBusConnection* conn) const {
        dbus_connection_close(conn);
        dbus_connection_unref(conn);
    }
};
using PrivateConnection = std::unique_ptr<DBusConnection, PrivateConnectionClose>;

// EV_PERSIST keeps the event armed after it fires, because libdbus expects a watch to report until
// it is disabled or removed.
short watchEvents(DBusWatch* watch) {
    unsigned flags = dbus_watch_get_flags(watch);
    short what = EV_PERSIST;
    if (flags & DBUS_WATCH_READABLE)
        what |= EV_READ;
    if (flags & DBUS_WATCH_WRITABLE)
        what |= EV_WRITE;
    return what;
}

// The zero timeout makes the event fire on the next pass of the loop, not at once. libdbus calls
// in here from its own callbacks, where dispatching directly is not allowed.
void armDispatch(NxDbus* dbus) {
    static const timeval now = {0, 0};
    if (dbus->dispatchEvent != nullptr)
        event_add(dbus->dispatchEvent, &now);
}

void dispatchCb(evutil_socket_t, short, void* arg) {
    auto* conn = static_cast<DBusConnection*>(arg);
    // A handler may close the connection while it runs; keep it alive until dispatching ends.
    dbus_connection_ref(conn);
    // The event is one-shot, so the queue is emptied here; messages left behind would wait until
    // something arms the event again.
    while (dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS)
        dbus_connection_dispatch(conn);
    dbus_connection_unref(conn);
}

void watchCb(evutil_socket_t, short what, void* arg) {
    auto* watch = static_cast<DBusWatch*>(arg);
    unsigned flags = 0;
    if (what & EV_READ)
        flags |= DBUS_WATCH_READABLE;
    if (what & EV_WRITE)
        flags |= DBUS_WATCH_WRITABLE;
    dbus_watch_handle(watch, flags);
}

void freeEvent(void* ev) {
    event_free(static_cast<event*>(ev));
}

// A disabled watch gets no event yet and still counts as success; watchToggled comes back here
// once it is enabled. The event is stored as the watch's data, so a second call finds it and only
// arms it again.
dbus_bool_t watchAdd(DBusWatch* watch, void*) {
    if (!dbus_watch_get_enabled(watch))
        return TRUE;
    auto* ev = static_cast<event*>(dbus_watch_get_data(watch));
    if (ev == nullptr) {
        ev = event_new(dbusState().base, dbus_watch_get_unix_fd(watch), watchEvents(watch), watchCb,
                       watch);
        if (ev == nullptr)
            return FALSE;
        dbus_watch_set_data(watch, ev, freeEvent);
    }
    return event_add(ev, nullptr) == 0;
}

void watchRemove(DBusWatch* watch, void*) {
    // Frees the event through the data's free function.
    dbus_watch_set_data(watch, nullptr, nullptr);
}

// Disabling only takes the event out of the loop. It stays attached to the watch, ready for the
// next enable, and is freed when the watch's data is replaced or the watch goes.
void watchToggled(DBusWatch* watch, void* data) {
    if (dbus_watch_get_enabled(watch)) {
        watchAdd(watch, data);
    } else if (auto* ev = static_cast<event*>(dbus_watch_get_data(watch))) {
        event_del(ev);
    }
}

void timeoutCb(evutil_socket_t, short, void* arg) {
    dbus_timeout_handle(static_cast<DBusTimeout*>(arg));
}

// Works like watchAdd, with descriptor -1 because only time triggers the event. EV_PERSIST repeats
// it at each interval until libdbus disables or removes the timeout.
dbus_bool_t timeoutAdd(DBusTimeout* timeout, void*) {
    if (!dbus_timeout_get_enabled(timeout))
        return TRUE;
    auto* ev = static_cast<event*>(dbus_timeout_get_data(timeout));
    if (ev == nullptr) {
        ev = event_new(dbusState().base, -1, EV_PERSIST, timeoutCb, timeout);
        if (ev == nullptr)
            return FALSE;
        dbus_timeout_set_data(timeout, ev, freeEvent);
    }
    int ms = dbus_timeout_get_interval(timeout);
    // Splits milliseconds into seconds and microseconds: 1500 ms gives 1 s and 500 * 1000 = 500000
    // us. Adding an event that is already pending restarts it with the new interval.
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    return event_add(ev, &tv) == 0;
}

void timeoutRemove(DBusTimeout* timeout, void*) {
    dbus_timeout_set_data(timeout, nullptr, nullptr);
}

void timeoutToggled(DBusTimeout* timeout, void* data) {
    if (dbus_timeout_get_enabled(timeout)) {
        timeoutAdd(timeout, data); // the interval may have changed
    } else if (auto* ev = static_cast<event*>(dbus_timeout_get_data(timeout))) {
        event_del(ev);
    }
}

void wakeupMain(void* data) {
    armDispatch(static_cast<NxDbus*>(data));
}

void dispatchStatusChanged(DBusConnection*, DBusDispatchStatus status, void* data) {
    if (status == DBUS_DISPATCH_DATA_REMAINS)
        armDispatch(static_cast<NxDbus*>(data));
}

// Returns 0 as soon as a step fails and leaves the earlier steps in place; nxDbusConnect then
// undoes them with nxDbusUnbind. Setting the watch and timeout functions makes libdbus call the
// add functions at once for those that already exist, so the base must be valid by now.
int nxDbusLibeventBackend(NxDbus* dbus) {
    DbusState& st = dbusState();
    DBusConnection* conn = dbus->conn;
    dbus->dispatchEvent = event_new(st.base, -1, 0, dispatchCb, conn);
    if (dbus->dispatchEvent == nullptr)
        return 0;
    if (!dbus_connection_set_watch_functions(conn, watchAdd, watchRemove, watchToggled, dbus,
                                             nullptr))
        return 0;
    if (!dbus_connection_set_timeout_functions(conn, timeoutAdd, timeoutRemove, timeoutToggled,
                                               dbus, nullptr))
        return 0;
    dbus_connection_set_wakeup_main_function(conn, wakeupMain, dbus, nullptr);
    dbus_connection_set_dispatch_status_function(conn, dispatchStatusChanged, dbus, nullptr);
    // Messages that arrived while the connection was being set up wait in its queue.
    if (dbus_connection_get_dispatch_status(conn) == DBUS_DISPATCH_DATA_REMAINS)
        armDispatch(dbus);
    return 1;
}

// Stops the loop from touching the connection; the record is about to go.
void nxDbusUnbind(NxDbus* dbus) {
    // Also runs on a half-bound connection, hence the test on the dispatch event. Clearing the
    // watch and timeout functions makes libdbus remove each one, which frees its event. The wakeup
    // and status callbacks carry the record as their data and would otherwise use it after it is
    // freed.
    DBusConnection* conn = dbus->conn;
    dbus_connection_set_wakeup_main_function(conn, nullptr, nullptr, nullptr);
    dbus_connection_set_dispatch_status_function(conn, nullptr, nullptr, nullptr);
    dbus_connection_set_watch_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
    dbus_connection_set_timeout_functions(conn, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (dbus->dispatchEvent != nullptr) {
        event_free(dbus->dispatchEvent);
        dbus->dispatchEvent = nullptr;
    }
}

// The two well-known names also register with the bus inside libdbus; a plain address has to be
// registered here. A null result means failure, and the error text is dropped with the scope.
PrivateConnection openConnection(const char* address) {
    DbusErrorScope e;
    DBusConnection* conn = nullptr;
    if (std::strcmp(address, "session") == 0) {
        conn = dbus_bus_get_private(DBUS_BUS_SESSION, &e.err);
    } else if (std::strcmp(address, "system") == 0) {
        conn = dbus_bus_get_private(DBUS_BUS_SYSTEM, &e.err);
    } else {
        conn = dbus_connection_open_private(address, &e.err);
        if (conn == nullptr)
            return nullptr;
        // Owned before the registration, so that a refused registration closes the connection on
        // return.
        PrivateConnection owned(conn);
        if (!dbus_bus_register(conn, &e.err))
            return nullptr;
        // A bus connection that loses its daemon has nothing left to serve.
        dbus_connection_set_exit_on_disconnect(conn, TRUE);
        return owned;
    }
    return PrivateConnection(conn);
}

void freeRecord(NxDbus* dbus) {
    std::free(dbus->name);
    std::free(dbus);
}

} // namespace

void nxDbusSetEventBase(event_base* base) {
    dbusState().base = base;
    dbusState().backend = base != nullptr ? nxDbusLibeventBackend : nullptr;
}

void nxDbusSetSettings(const NxDbusSettings* settings) {
    dbusState().settings = *settings;
}

const NxDbusSettings* nxDbusGetSettings(void) {
    return &dbusState().settings;
}

// Until the release at the end, the local owner closes the connection on every failing path. The
// record must be unbound before that happens, since the callbacks point to it.
NxDbus* nxDbusConnect(const char* address) {
    if (address == nullptr)
        return nullptr;
    PrivateConnection conn = openConnection(address);
    if (!conn)
        return nullptr;
    auto* dbus = static_cast<NxDbus*>(std::calloc(1, sizeof(NxDbus)));
    if (dbus == nullptr)
        return nullptr;
    dbus->conn = conn.get();
    DbusState& st = dbusState();
    // Without a backend the connection is still made, with a warning, and works as long as the
    // program polls it.
    if (st.backend == nullptr) {
        std::fputs("a platform backend is missing, expect problems!\n", stderr);
    } else if (!st.backend(dbus)) {
        std::fputs("dbus platform init failed", stderr);
        nxDbusUnbind(dbus);
        freeRecord(dbus);
        return nullptr;
    }
    if (!dbus_connection_add_filter(dbus->conn, nxDbusItemFilter, dbus, nullptr)) {
        nxDbusUnbind(dbus);
        freeRecord(dbus);
        return nullptr;
    }
    conn.release();
    return dbus;
}

NxDbus* nxDbusConnectBus(int bus) {
    switch (bus) {
    case NX_DBUS_SESSION:
        return nxDbusConnect("session");
    case NX_DBUS_SYSTEM:
        return nxDbusConnect("system");
    default:
        return nullptr;
    }
}

// A null address drops the choice, so the next query decides from the environment again. A
// connection that is already open as the default is not affected.
void nxDbusSetDefaultAddress(const char* address) {
    DbusState& st = dbusState();
    st.defaultAddress = address != nullptr ? address : "";
    st.defaultAddressChosen = address != nullptr;
}

// The returned pointer belongs to the shared state and holds only until the default address is set
// again.
const char* nxDbusDefaultAddress(void) {
    DbusState& st = dbusState();
    if (!st.defaultAddressChosen) {
        st.defaultAddress =
            std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ? "session" : "system";
        st.defaultAddressChosen = true;
    }
    return st.defaultAddress.c_str();
}

// A failed attempt stores null, so the next call tries again. All callers share the one
// connection.
NxDbus* nxDbusGetDefault(void) {
    DbusState& st = dbusState();
    if (st.defaultConnection == nullptr)
        st.defaultConnection = nxDbusConnect(nxDbusDefaultAddress());
    return st.defaultConnection;
}

// The stored name is cleared first and set only on success, so after a failure nxDbusName returns
// null and nxDbusDisconnect has no name to release.
int nxDbusRequestName(NxDbus* dbus, const char* name) {
    std::free(dbus->name);
    dbus->name = nullptr;
    // libdbus aborts the process on a malformed name; refuse it here instead.
    DbusErrorScope e;
    if (name == nullptr || !dbus_validate_bus_name(name, &e.err)) {
        std::fprintf(stderr, "Request Name Error (%s)\n",
                     dbus_error_is_set(&e.err) ? e.err.message : "no name");
        return 0;
    }
    dbus_bus_request_name(dbus->conn, name, DBUS_NAME_FLAG_REPLACE_EXISTING, &e.err);
    if (dbus_error_is_set(&e.err)) {
        std::fprintf(stderr, "Request Name Error (%s)\n", e.err.message);
        return 0;
    }
    dbus->name = strdup(name);
    return 1;
}

const char* nxDbusName(NxDbus* dbus) {
    return dbus->name;
}

// The items are unexported first because each holds a pointer to this record. The connection
// handle moves into an owner before the record is freed, and it is closed when that owner goes at
// the end of the function.
void nxDbusDisconnect(NxDbus* dbus) {
    if (dbus == nullptr)
        return;
    if (dbus->name != nullptr) {
        DbusErrorScope e;
        dbus_bus_release_name(dbus->conn, dbus->name, &e.err);
        if (dbus_error_is_set(&e.err))
            std::fprintf(stderr, "Release Name Error (%s)\n", e.err.message);
    }
    nxDbusItemUnexport(dbus);
    dbus_connection_remove_filter(dbus->conn, nxDbusItemFilter, dbus);
    nxDbusUnbind(dbus);
    PrivateConnection closing(dbus->conn);
    DbusState& st = dbusState();
    if (st.defaultConnection == dbus)
        st.defaultConnection = nullptr;
    freeRecord(dbus);
}

// Does nothing while a loop backend is set, since the loop then reads and dispatches. Otherwise
// the zero timeout reads and writes what is possible without blocking, and the loop below empties
// the queue.
void nxDbusPoll(NxDbus* dbus) {
    if (dbusState().backend != nullptr || dbus == nullptr)
        return;
    DBusConnection* conn = dbus->conn;
    dbus_connection_read_write(conn, 0);
    while (dbus_connection_dispatch(conn) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

// libdbus takes its own reference to the queued message, so the caller still has to release the
// one it holds.
int dbusSend(DBusConnection* conn, DBusMessage* message) {
    if (!dbus_connection_send(conn, message, nullptr)) {
        std::fputs("dbusSend, out of memory!\n", stderr);
        return 0;
    }
    if (dbusState().settings.flushAfterSend)
        dbus_connection_flush(conn);
    return 1;
}

// The caller owns the reply. The iterator is set up only when the result is not null.
DBusMessage* dbusCreateReply(DBusMessage* call, DBusMessageIter* iter) {
    DBusMessage* reply = dbus_message_new_method_return(call);
    if (reply == nullptr) {
        std::fputs("dbusCreateReply, out of memory!\n", stderr);
        return nullptr;
    }
    dbus_message_iter_init_append(reply, iter);
    return reply;
}
