#pragma once
// The item server of the D-Bus benchmarks, run in a child process: a tree exported under a name
// on a loop of its own, with /Counter and /Burst added: SetValue n on /Burst changes /Counter
// n times, each change one PropertiesChanged.

#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_item.hpp"

#include <event2/event.h>

#include <string>
#include <unistd.h>

namespace benchitems {

inline NxItem* counter = nullptr;

inline int burst(NxItem*, void*, const NxVariant* value) {
    if (value->type.tp != NX_SN32)
        return 0;
    for (int32_t k = 1; k <= value->value.Sn32; ++k) {
        NxVariant v{};
        nxVariantSn32(&v, k);
        nxItemSetLocal(counter, &v);
    }
    return 1;
}

// Builds the tree with `build`, then serves it; exits 2 without a connection, 3 without the name.
[[noreturn]] inline void serve(const std::string& address, const char* name,
                               void (*build)(NxItem* root)) {
    event_base* base = event_base_new();
    nxDbusSetEventBase(base);
    NxDbus* dbus = nxDbusConnect(address.c_str());
    if (dbus == nullptr)
        _exit(2);
    NxItem* root = nxItemCreateChild(nullptr, "bench");
    build(root);
    NxVariant v{};
    counter = nxItemCreate(root, "Counter", nxVariantSn32(&v, 0));
    NxItem* b = nxItemCreate(root, "Burst", nxVariantSn32(&v, 0));
    nxItemSetSetValueCallback(b, burst, nullptr);
    nxDbusItemInit(dbus, root);
    if (!nxDbusRequestName(dbus, name))
        _exit(3);
    event_base_dispatch(base);
    _exit(0);
}

// Asks the server for a burst of n changes of /Counter.
inline void sendBurst(DBusConnection* conn, const char* name, dbus_int32_t n) {
    DBusMessage* call =
        dbus_message_new_method_call(name, "/Burst", NX_DBUS_ITEM_INTERFACE, "SetValue");
    DBusMessageIter it, var;
    dbus_message_iter_init_append(call, &it);
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "i", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_INT32, &n);
    dbus_message_iter_close_container(&it, &var);
    dbus_connection_send(conn, call, nullptr);
    dbus_connection_flush(conn);
    dbus_message_unref(call);
}

} // namespace benchitems
