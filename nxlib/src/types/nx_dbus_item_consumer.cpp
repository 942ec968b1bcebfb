#include "types/nx_dbus_item_consumer.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "types/nx_dbus_handles.hpp"
#include "types/nx_dbus_item.hpp"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using nxdbus::MessagePtr;
using DbusErrorScope = nxdbus::ErrorScope;

struct ConsumerState {
    NxDbus* listening = nullptr;
    // Every attached service lives as long as the program: its proxies and the connection's
    // filter point at it.
    std::vector<std::unique_ptr<NxDbusRemoteService>> services;
    NxDbusRemoteService* attaching = nullptr; // the record being attached
};

ConsumerState& consumer() {
    static ConsumerState state;
    return state;
}

std::string signalRule(const std::string& serviceName) {
    return "type='signal',interface='" + std::string(NX_DBUS_ITEM_INTERFACE) + "',sender='" +
           serviceName + "'";
}

std::string ownerRule(const std::string& serviceName) {
    return "type='signal',sender='" DBUS_SERVICE_DBUS "',interface='" DBUS_INTERFACE_DBUS
           "',member='NameOwnerChanged',arg0='" +
           serviceName + "'";
}

// ---- Values from the service --------------------------------------------------------------

bool isNumericTp(uint32_t tp) {
    NxVariant v{};
    v.type.tp = tp;
    return nxVariantIsNumeric(&v) != 0;
}

// The types whose invalid value the item interface can carry (a single bit has none).
bool hasInvalidValue(uint32_t tp) {
    switch (tp) {
    case NX_UNKNOWN:
    case NX_UN8:
    case NX_SN8:
    case NX_UN16:
    case NX_SN16:
    case NX_UN32:
    case NX_SN32:
    case NX_FLOAT:
    case NX_STR:
    case NX_BUF:
    case NX_FLOAT_ARRAY:
    case NX_HEAP:
    case NX_HEAP_STR:
        return true;
    default:
        return tp >= NX_BIT2 && tp <= NX_BIT32;
    }
}

// The item interface's invalid value: a variant holding an empty array of 32-bit integers.
bool isInvalidMarker(DBusMessageIter* variant) {
    DBusMessageIter in;
    dbus_message_iter_recurse(variant, &in);
    if (dbus_message_iter_get_arg_type(&in) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&in) != DBUS_TYPE_INT32)
        return false;
    DBusMessageIter arr;
    dbus_message_iter_recurse(&in, &arr);
    return dbus_message_iter_get_arg_type(&arr) == DBUS_TYPE_INVALID;
}

// Reads the variant at `iter` as a new value of the proxy. In a signal the value is read typed as
// the item's current value; in a GetValue reply the D-Bus type decides. Either way a text goes
// into a number item as that number and into any other item as text, the invalid marker makes
// the item invalid, and a byte item takes nothing but bytes.
bool readRemoteValue(DBusMessageIter* iter, NxItem* item, bool typedAsItem, NxVariant* out) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_VARIANT)
        return false;
    NxVariant current{};
    nxItemPeekValue(item, &current);
    if (isInvalidMarker(iter)) {
        if (!hasInvalidValue(current.type.tp))
            return false;
        // Of a text or buffer type: a null pointer, which owns nothing.
        *out = NxVariant{};
        nxVariantInvalidOfType(out, current.type);
        return true;
    }
    DBusMessageIter in;
    dbus_message_iter_recurse(iter, &in);
    const int dbusType = dbus_message_iter_get_arg_type(&in);
    NxVariant v{};
    if (nxVariantIsBuffer(&current)) {
        // A byte item (a tunnel) takes bytes only, and only from its signals: between two
        // messages its service answers a read with nothing worth taking.
        if (!typedAsItem || dbusType != DBUS_TYPE_ARRAY ||
            dbus_message_iter_get_element_type(&in) != DBUS_TYPE_BYTE)
            return false;
        v.type = NxVariantType{.tp = NX_HEAP, .len = 0};
    } else if (dbusType == DBUS_TYPE_STRING) {
        v.type = isNumericTp(current.type.tp) ? current.type
                                              : NxVariantType{.tp = NX_HEAP_STR, .len = 0};
    } else {
        v.type = typedAsItem ? current.type : NxVariantType{.tp = NX_UNKNOWN, .len = 0};
    }
    v.value.Ptr = nullptr;
    if (!nxDbusMsgReadNxVariant(iter, &v))
        return false;
    *out = v;
    return true;
}

// Whether the record is still attached: a reply may outlive it (only a reset frees records).
bool attached(const NxDbusRemoteService* service) {
    for (const auto& s : consumer().services) {
        if (s.get() == service)
            return true;
    }
    return false;
}

// A proxy of this service at the object path, none when the path names no such item.
NxItem* findProxy(NxDbusRemoteService* service, const char* path) {
    if (!attached(service) || service->root == nullptr || path == nullptr)
        return nullptr;
    NxItem* item = nxDbusFindItem(service->root, path);
    return item != nullptr && nxDbusProxyService(item) == service ? item : nullptr;
}

// A GetValue in flight names its item by path: the item may be gone when the reply comes.
struct ValueRequest {
    NxDbusRemoteService* service;
    std::string path;
};

void freeValueRequest(void* data) {
    delete static_cast<ValueRequest*>(data);
}

void valueReply(DBusPendingCall* pending, void* data) {
    auto* request = static_cast<ValueRequest*>(data);
    MessagePtr reply(dbus_pending_call_steal_reply(pending));
    if (!reply || dbus_message_get_type(reply.get()) != DBUS_MESSAGE_TYPE_METHOD_RETURN)
        return;
    NxItem* item = findProxy(request->service, request->path.c_str());
    if (item == nullptr)
        return;
    DBusMessageIter args;
    NxVariant v{};
    if (!dbus_message_iter_init(reply.get(), &args) || !readRemoteValue(&args, item, false, &v))
        return;
    nxItemSetLocal(item, &v);
}

// The proxy's object path at the service; false when it is too long or no valid path.
bool proxyPath(NxItem* item, char (&path)[NX_DBUS_TEXT_SIZE]) {
    int n = nxDbusItemPath(item, path, sizeof path);
    return n > 0 && static_cast<size_t>(n) < sizeof path && dbus_validate_path(path, nullptr);
}

void requestValue(NxDbusRemoteService* service, NxItem* item) {
    char path[NX_DBUS_TEXT_SIZE];
    if (service->connection == nullptr || !proxyPath(item, path))
        return;
    MessagePtr call(dbus_message_new_method_call(service->serviceName.c_str(), path,
                                                 NX_DBUS_ITEM_INTERFACE, "GetValue"));
    if (!call)
        return;
    auto* request = new ValueRequest{service, path};
    nxDbusCallWithReply(service->connection->conn, call.get(), valueReply, request, 0,
                        freeValueRequest);
}

void refreshLeaf(NxItem* item, void* data) {
    auto* service = static_cast<NxDbusRemoteService*>(data);
    if (nxItemFirstChild(item) == nullptr && nxDbusProxyService(item) == service)
        requestValue(service, item);
}

// ---- Signals ------------------------------------------------------------------------------

void ownerChanged(NxDbusRemoteService* service, DBusMessage* msg) {
    if (!dbus_message_has_sender(msg, DBUS_SERVICE_DBUS))
        return;
    DbusErrorScope e;
    const char* name = nullptr;
    const char* oldOwner = nullptr;
    const char* newOwner = nullptr;
    if (!dbus_message_get_args(msg, &e.err, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING, &oldOwner,
                               DBUS_TYPE_STRING, &newOwner, DBUS_TYPE_INVALID) ||
        service->serviceName != name)
        return;
    const std::string previous = service->owner;
    service->owner = newOwner;
    if (service->owner.empty() || service->owner == previous)
        return;
    // A new process behind the name: what the proxies hold may be stale.
    nxLogInfo("dbus", "%s now owned by %s", service->serviceName.c_str(), newOwner);
    if (service->root != nullptr)
        nxItemForeach(service->root, refreshLeaf, service);
}

void propertiesChanged(NxDbusRemoteService* service, DBusMessage* msg) {
    const char* sender = dbus_message_get_sender(msg);
    if (service->owner.empty() || sender == nullptr || service->owner != sender)
        return;
    NxItem* item = findProxy(service, dbus_message_get_path(msg));
    if (item == nullptr)
        return;
    DBusMessageIter args, dict;
    if (!dbus_message_iter_init(msg, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&args) != DBUS_TYPE_DICT_ENTRY)
        return;
    dbus_message_iter_recurse(&args, &dict);
    for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&dict)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&dict, &entry);
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
            continue;
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        if (std::strcmp(key, "Value") != 0 || !dbus_message_iter_next(&entry))
            continue;
        NxVariant v{};
        if (readRemoteValue(&entry, item, true, &v))
            nxItemSetLocal(item, &v);
        return;
    }
}

// Every record on the connection sees every signal: several records may mirror one service
// (a port that is opened again attaches its service again).
DBusHandlerResult remoteFilter(DBusConnection*, DBusMessage* msg, void* data) {
    auto* service = static_cast<NxDbusRemoteService*>(data);
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_SIGNAL)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    if (dbus_message_is_signal(msg, DBUS_INTERFACE_DBUS, "NameOwnerChanged"))
        ownerChanged(service, msg);
    else if (dbus_message_is_signal(msg, NX_DBUS_ITEM_INTERFACE, "PropertiesChanged"))
        propertiesChanged(service, msg);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void ownerReply(DBusPendingCall* pending, void* data) {
    auto* service = static_cast<NxDbusRemoteService*>(data);
    MessagePtr reply(dbus_pending_call_steal_reply(pending));
    // A blocking attach answers before its record is registered.
    if (!reply || (!attached(service) && service != consumer().attaching))
        return;
    if (dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR) {
        if (dbus_message_is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER))
            service->owner.clear();
        return;
    }
    DbusErrorScope e;
    const char* owner = nullptr;
    if (dbus_message_get_args(reply.get(), &e.err, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        service->owner = owner;
}

void ignoreReply(DBusPendingCall* pending, void*) {
    MessagePtr reply(dbus_pending_call_steal_reply(pending));
}

// ---- Proxy callbacks ----------------------------------------------------------------------

void proxyChildAdded(NxItem* child);
void proxyRemoved(NxItem* item);

void makeProxy(NxItem* item, void* service) {
    setProxyItemProperties(item, static_cast<NxDbusRemoteService*>(service));
}

void proxyChildAdded(NxItem* child) {
    NxItem* parent = nxItemParent(child);
    NxDbusRemoteService* service = parent != nullptr ? nxDbusProxyService(parent) : nullptr;
    // The whole subtree: a branch built first and attached afterwards is mirrored entire.
    if (service != nullptr)
        nxItemForeach(child, makeProxy, service);
}

void unbindProxy(NxItem* item, void*) {
    if (nxDbusProxyService(item) == nullptr)
        return;
    if (item->getterFn == nxDbusRemoteItemGet)
        nxItemSetGetterCallback(item, nullptr);
    if (item->setValueFn == nxDbusRemoteItemSet)
        nxItemSetSetValueCallback(item, nullptr, nullptr);
    if (item->childAdded == proxyChildAdded)
        nxItemSetChildAddedCallback(item, nullptr);
    if (item->remove == proxyRemoved)
        nxItemSetRemoveCallback(item, nullptr);
    nxItemSetDbus(item, nullptr);
}

void proxyRemoved(NxItem* item) {
    NxDbusRemoteService* service = nxDbusProxyService(item);
    if (service != nullptr && service->root == item) {
        service->root = nullptr;
        service->proxyDbus.items = nullptr;
    }
    nxItemForeach(item, unbindProxy, nullptr);
}

void discard(std::unique_ptr<NxDbusRemoteService>& service, bool filterAdded) {
    DBusConnection* conn = service->connection->conn;
    if (filterAdded) {
        dbus_connection_remove_filter(conn, remoteFilter, service.get());
        dbus_bus_remove_match(conn, signalRule(service->serviceName).c_str(), nullptr);
        dbus_bus_remove_match(conn, ownerRule(service->serviceName).c_str(), nullptr);
    }
    service.reset();
}

} // namespace

int nxDbusCallWithReply(DBusConnection* connection, DBusMessage* message, NxDbusReplyFn handler,
                        void* userData, int block, DBusFreeFunction freeUserData) {
    DBusPendingCall* pending = nullptr;
    if (connection == nullptr || message == nullptr ||
        !dbus_connection_send_with_reply(connection, message, &pending, NX_DBUS_REPLY_TIMEOUT_MS) ||
        pending == nullptr) {
        // No pending call (out of memory, or the connection is closed).
        if (freeUserData != nullptr)
            freeUserData(userData);
        return 0;
    }
    if (!dbus_pending_call_set_notify(pending, handler, userData, freeUserData)) {
        dbus_pending_call_cancel(pending);
        dbus_pending_call_unref(pending);
        if (freeUserData != nullptr)
            freeUserData(userData);
        return 0;
    }
    // The connection holds the call until it completes; with block the handler has run when
    // dbus_pending_call_block returns.
    if (block)
        dbus_pending_call_block(pending);
    dbus_pending_call_unref(pending);
    return 1;
}

void nxDbusSetListeningDbus(NxDbus* dbus) {
    ConsumerState& st = consumer();
    if (st.listening == nullptr)
        st.listening = dbus;
}

NxDbus* nxDbusGetListeningDbus(void) {
    return consumer().listening;
}

NxDbusRemoteService* nxDbusAddRemoteService(const char* serviceName, NxItem* root, int block) {
    ConsumerState& st = consumer();
    if (st.listening == nullptr || serviceName == nullptr || root == nullptr ||
        !dbus_validate_bus_name(serviceName, nullptr))
        return nullptr;
    auto service = std::make_unique<NxDbusRemoteService>();
    service->serviceName = serviceName;
    service->connection = st.listening;
    service->root = root;
    service->proxyDbus = NxDbus{};
    service->proxyDbus.conn = st.listening->conn;
    service->proxyDbus.items = root;
    DBusConnection* conn = st.listening->conn;

    // Watch the name before asking for its owner, so that no change of owner falls between.
    if (!dbus_connection_add_filter(conn, remoteFilter, service.get(), nullptr)) {
        discard(service, false);
        return nullptr;
    }
    for (const std::string& rule : {ownerRule(serviceName), signalRule(serviceName)}) {
        DbusErrorScope e;
        dbus_bus_add_match(conn, rule.c_str(), &e.err);
        if (dbus_error_is_set(&e.err)) {
            nxLogError("dbus", "watching %s: %s", serviceName, e.err.message);
            discard(service, true);
            return nullptr;
        }
    }

    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "GetNameOwner"));
    if (!call ||
        !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &serviceName, DBUS_TYPE_INVALID)) {
        discard(service, true);
        return nullptr;
    }
    // Registered before the call: the reply of a call that does not block comes much later.
    st.attaching = service.get();
    nxDbusCallWithReply(conn, call.get(), ownerReply, service.get(), block);
    st.attaching = nullptr;
    if (block && service->owner.empty()) {
        discard(service, true);
        return nullptr;
    }

    NxDbusRemoteService* record = service.get();
    // A root attached again (a port opened once more) belongs to the new record alone.
    for (const auto& other : st.services) {
        if (other->root == root) {
            other->root = nullptr;
            other->proxyDbus.items = nullptr;
        }
    }
    st.services.push_back(std::move(service));
    nxItemForeach(root, makeProxy, record);
    return record;
}

NxDbusRemoteService* nxDbusProxyService(const NxItem* item) {
    NxDbus* slot = nxItemDbus(item);
    if (slot == nullptr)
        return nullptr;
    for (const auto& service : consumer().services) {
        if (&service->proxyDbus == slot)
            return service.get();
    }
    return nullptr;
}

void setProxyItemProperties(NxItem* item, NxDbusRemoteService* service) {
    NX_ASSERT(nxItemDbus(item) == nullptr || nxDbusProxyService(item) != nullptr,
              "nxItemDbus(item) == ((void *)0)");
    // A proxy of an earlier record of the service is bound to the new one.
    unbindProxy(item, nullptr);
    nxItemSetGetterCallback(item, nxDbusRemoteItemGet);
    nxItemSetSetValueCallback(item, nxDbusRemoteItemSet, service);
    nxItemSetChildAddedCallback(item, proxyChildAdded);
    nxItemSetRemoveCallback(item, proxyRemoved);
    nxItemSetDbus(item, &service->proxyDbus);
}

void nxDbusRemoteItemGet(NxItem* item, NxVariant*) {
    if (NxDbusRemoteService* service = nxDbusProxyService(item))
        requestValue(service, item);
}

int nxDbusRemoteItemSet(NxItem* item, void*, const NxVariant* value) {
    NxDbusRemoteService* service = nxDbusProxyService(item);
    char path[NX_DBUS_TEXT_SIZE];
    if (service == nullptr || !proxyPath(item, path))
        return 0;
    MessagePtr call(dbus_message_new_method_call(service->serviceName.c_str(), path,
                                                 NX_DBUS_ITEM_INTERFACE, "SetValue"));
    if (!call)
        return 0;
    DBusMessageIter it;
    dbus_message_iter_init_append(call.get(), &it);
    if (!nxDbusAppendVariant(&it, value))
        return 0;
    // The answer says only whether the set was taken; the new value comes as a signal.
    dbus_message_set_no_reply(call.get(), TRUE);
    if (!dbusSend(service->connection->conn, call.get()))
        return 0;
    NxVariant owned = *value;
    nxVariantFree(&owned);
    return 1;
}

int nxDBusAddLocalSetting(NxItem* item, const NxVariant* defaultValue, const NxVariant* minimum,
                          const NxVariant* maximum, int block) {
    NxItem* parent = nxItemParent(item);
    NxItem* settings = parent;
    while (settings != nullptr &&
           (nxItemId(settings) == nullptr || std::strcmp(nxItemId(settings), "Settings") != 0))
        settings = nxItemParent(settings);
    if (settings == nullptr)
        return 0;
    char group[NX_DBUS_TEXT_SIZE];
    if (nxItemRelativePath(settings, parent, group, sizeof group) >= sizeof group)
        return 0;
    const char* name = nxItemId(item);
    const char* letter = nullptr;
    if (defaultValue->type.tp == NX_FLOAT)
        letter = "f";
    else if (defaultValue->type.tp == NX_STR)
        letter = "s";
    else if (nxVariantIsNumeric(defaultValue))
        letter = "i";
    if (letter == nullptr) {
        nxLogError("nxDBusAddLocalSetting", "Cannot create setting of this type: %x",
                   defaultValue->type.tp);
        return 0;
    }
    NxDbusRemoteService* service = nxDbusProxyService(item);
    if (service == nullptr || name == nullptr)
        return 0;
    MessagePtr call(dbus_message_new_method_call(service->serviceName.c_str(),
                                                 NX_DBUS_SETTINGS_PATH, NX_DBUS_SETTINGS_INTERFACE,
                                                 "AddSetting"));
    if (!call)
        return 0;
    DBusMessageIter it;
    dbus_message_iter_init_append(call.get(), &it);
    NxVariant text{};
    bool good = nxDbusAppendVariant(&it, nxVariantStr(&text, group)) &&
                nxDbusAppendVariant(&it, nxVariantStr(&text, name)) &&
                nxDbusAppendVariant(&it, defaultValue) &&
                nxDbusAppendVariant(&it, nxVariantStr(&text, letter)) &&
                nxDbusAppendVariant(&it, minimum) && nxDbusAppendVariant(&it, maximum);
    if (!good ||
        !nxDbusCallWithReply(service->connection->conn, call.get(), ignoreReply, nullptr, block))
        return 0;
    // The service keeps a value it already has: ask for it.
    NxVariant current{};
    nxItemGetValue(item, &current);
    return 1;
}

void nxDbusConsumerReset(void) {
    ConsumerState& st = consumer();
    for (auto& service : st.services) {
        if (service->root != nullptr)
            nxItemForeach(service->root, unbindProxy, nullptr);
        discard(service, true);
    }
    st.services.clear();
    st.listening = nullptr;
}
