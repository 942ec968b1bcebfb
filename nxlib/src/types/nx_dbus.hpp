#pragma once
// D-Bus connections of a program: the choice of bus, private connections, the bus name, and
// the binding of libdbus watches, timeouts and dispatching onto the program's libevent loop.
// The item export (nx_dbus_item) and the client side share these connections.

#include <dbus/dbus.h>

struct event;
struct event_base;
struct NxItem;

struct NxDbus {
    DBusConnection* conn;
    NxItem* items;        // exported root, none until nxDbusItemInit
    char* name;           // owned copy of the bus name requested last
    event* dispatchEvent; // one-shot event of the loop that dispatches this connection
};

enum { NX_DBUS_SESSION = 0, NX_DBUS_SYSTEM = 1 };

// Binds every connection opened from now on to the loop of `base` (none: no binding, the
// program polls with nxDbusPoll).
void nxDbusSetEventBase(event_base* base);
// "session", "system" or a D-Bus server address; none when the connection cannot be made.
NxDbus* nxDbusConnect(const char* address);
NxDbus* nxDbusConnectBus(int bus);
void nxDbusSetDefaultAddress(const char* address);
const char* nxDbusDefaultAddress(void);
NxDbus* nxDbusGetDefault(void);
int nxDbusRequestName(NxDbus* dbus, const char* name);
void nxDbusDisconnect(NxDbus* dbus);
const char* nxDbusName(NxDbus* dbus);
void nxDbusPoll(NxDbus* dbus);

// Queues a message (and flushes the connection when flushing is on); 0 when out of memory.
int dbusSend(DBusConnection* conn, DBusMessage* message);
DBusMessage* dbusCreateReply(DBusMessage* call, DBusMessageIter* iter);

// How a program's D-Bus layer behaves where the programs differ.
struct NxDbusSettings {
    // Flush the connection after every send, so that a reply leaves before the next slow step
    // of the loop; otherwise the queued message waits for the loop's write watch.
    bool flushAfterSend = false;
    // SetValue with a byte array is refused.
    bool refuseByteArrays = false;
    // A string sent to a text item is taken as an integer (with the "type missing" warning).
    bool textItemsTakeIntegers = false;
    // GetText of an item with children answers the item's own text, not its leaves.
    bool ownTextForParents = false;
};
void nxDbusSetSettings(const NxDbusSettings* settings);
const NxDbusSettings* nxDbusGetSettings(void);
