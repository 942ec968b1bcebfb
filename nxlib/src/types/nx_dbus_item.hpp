#pragma once
// Export of an item tree on D-Bus: every item is an object whose path is "/" plus its path
// below the exported root, answering com.rizovovodivaz.BusItem, Introspect and Properties.Get;
// changes of an item's value or limits go out as PropertiesChanged.

#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <dbus/dbus.h>

#include <cstddef>

inline constexpr const char* NX_DBUS_ITEM_INTERFACE = "com.rizovovodivaz.BusItem";
// Texts are produced in buffers of this size; longer ones are not sent rather than cut.
inline constexpr size_t NX_DBUS_TEXT_SIZE = 256;
inline constexpr size_t NX_DBUS_DESCRIPTION_SIZE = 250;

void nxDbusItemInit(NxDbus* dbus, NxItem* root);
void setItemProperties(NxItem* item, NxDbus* dbus);
void nxDbusChildAdded(NxItem* child);
void nxDbusItemRemoved(NxItem* item);
// Unexports the connection's tree (the items stay); used when a connection ends.
void nxDbusItemUnexport(NxDbus* dbus);

// "/" + the item's path relative to the root exported on its connection; the length as
// snprintf counts it.
int nxDbusItemPath(NxItem* item, char* buffer, size_t size);
NxItem* nxDbusFindItem(NxItem* root, const char* objectPath);

void nxDbusSendValueChanged(NxItem* item);
void nxDbusSendLimitsChanged(NxItem* item);

// Appends the value wrapped in a variant; 0 when its type has no D-Bus form (nothing appended).
int nxDbusAppendVariant(DBusMessageIter* iter, const NxVariant* value);
// Reads a variant argument into `variant`, whose type is preset (the item's current type) and
// whose pointer is null; 1 when read. What it reads may be owned heap storage.
int nxDbusMsgReadNxVariant(DBusMessageIter* iter, NxVariant* variant);

// The filter that answers the item interface on every connection (installed by nxDbusConnect).
DBusHandlerResult nxDbusItemFilter(DBusConnection* conn, DBusMessage* message, void* dbus);

// The unique bus name of the sender of the method call being handled, none outside one.
const char* nxDbusCurrentSender(void);

// Replaces, in place, every byte of the text that is not part of valid UTF-8 by '?', so that a
// device's text cannot make libdbus end the process. Returns the new length.
size_t nxDbusSanitizeUtf8(char* text);
