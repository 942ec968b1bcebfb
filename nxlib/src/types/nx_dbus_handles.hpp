#pragma once
// Owners of the libdbus handles that the D-Bus layer, the item export and the client side use.

#include <dbus/dbus.h>

#include <memory>

namespace nxdbus {

struct MessageUnref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageUnref>;

struct ErrorScope {
    DBusError err;
    ErrorScope() { dbus_error_init(&err); }
    ~ErrorScope() { dbus_error_free(&err); }
    ErrorScope(const ErrorScope&) = delete;
    ErrorScope& operator=(const ErrorScope&) = delete;
};

} // namespace nxdbus
