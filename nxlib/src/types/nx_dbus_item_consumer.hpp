#pragma once
// The client side of the item interface: the items of another D-Bus service mirrored as proxy
// items below a local root. Reading a proxy returns the value known so far and asks the service
// for a fresh one in the background; the service's PropertiesChanged signals keep it current; a
// local set goes out as SetValue and the new value comes back with the service's signal.
// nxDBusAddLocalSetting creates persistent settings in the platform's settings service.
//
//   nxDbusSetListeningDbus(dbus);                        // one connection for all services
//   NxItem* proxy = nxItemCreateChild(root, "com.rizovovodivaz.settings");
//   NxDbusRemoteService* s = nxDbusAddRemoteService("com.rizovovodivaz.settings", proxy, 1);
//   NxItem* nad = nxItemGetOrCreate(proxy, "Settings/Nxcan/can0/MainInterface/Nad");
//   nxDBusAddLocalSetting(nad, &def, &min, &max, 1);
//
// A proxy's object path is "/" plus its path below the service's root. The service is followed
// across a restart: signals are taken only from the current owner of the name, which is watched,
// and a new owner is asked for every proxy's value.

#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <dbus/dbus.h>

#include <string>

inline constexpr const char* NX_DBUS_SETTINGS_SERVICE = "com.rizovovodivaz.settings";
inline constexpr const char* NX_DBUS_SETTINGS_PATH = "/Settings";
inline constexpr const char* NX_DBUS_SETTINGS_INTERFACE = "com.rizovovodivaz.Settings";
// Replies that never come are given up after this long; the proxy keeps the value it had.
inline constexpr int NX_DBUS_REPLY_TIMEOUT_MS = 5000;

struct NxDbusRemoteService {
    std::string serviceName; // the well-known name mirrored
    NxDbus* connection;      // the listening connection
    NxItem* root;            // local root of the proxies, none once it was removed
    std::string owner;       // unique name of the service's current owner, empty while unknown
    // What the proxies' dbus slot points at: the listening connection with the proxy root as
    // its tree, so that nxDbusItemPath gives a proxy's object path at the service.
    NxDbus proxyDbus;
};

// Runs once with the pending call completed (a reply, an error or the timeout's error).
using NxDbusReplyFn = void (*)(DBusPendingCall* pending, void* userData);

// Sends a method call with the reply timeout above; handler(pending, userData) runs when the
// call completes. With block set it waits (on the connection, not the event loop) until the
// handler has run. 0 when the message could not be queued: the handler never runs, but
// freeUserData (when given) is called at once. The message stays the caller's.
int nxDbusCallWithReply(DBusConnection* connection, DBusMessage* message, NxDbusReplyFn handler,
                        void* userData, int block, DBusFreeFunction freeUserData = nullptr);

// The connection of every remote service; only the first call counts.
void nxDbusSetListeningDbus(NxDbus* dbus);
NxDbus* nxDbusGetListeningDbus(void);

// Mirrors a service below root. Blocking, it fails when the service has no owner; without
// blocking it is mirrored anyway and followed once an owner appears. None on failure (no
// listening connection, the bus refusing the match rules).
NxDbusRemoteService* nxDbusAddRemoteService(const char* serviceName, NxItem* root, int block);
// Makes one item a proxy of the service (an item exported on a connection cannot be one).
void setProxyItemProperties(NxItem* item, NxDbusRemoteService* service);
// The service a proxy belongs to; none for any other item.
NxDbusRemoteService* nxDbusProxyService(const NxItem* item);

// The proxy callbacks: the getter asks the service for the value without waiting; the set
// callback sends SetValue and takes the value (1), or gives 0 when nothing could be sent.
void nxDbusRemoteItemGet(NxItem* item, NxVariant* out);
int nxDbusRemoteItemSet(NxItem* item, void* setCtx, const NxVariant* value);

// Creates the setting that the proxy `item` stands for in the settings service: the group is
// the path from the nearest ancestor named "Settings" down to the item's parent, the name the
// item's id, the type letter from the default's type. 1 when the call was sent; then the item's
// value is asked for once.
int nxDBusAddLocalSetting(NxItem* item, const NxVariant* defaultValue, const NxVariant* minimum,
                          const NxVariant* maximum, int block);

// Back to the state of a freshly started process: the services are detached (their proxies
// become plain items) and freed, and the listening connection is forgotten. For tests that
// attach services on several buses in one process.
void nxDbusConsumerReset(void);
