/*
 * Answers D-Bus calls on the settings in a Store and announces values that change. Once connect
 * has opened the connection and installed filter, run dispatches messages, and filter passes them
 * to handle, which picks addSetting, itemCall or introspect. Arguments enter through readVariant
 * as Value objects, the Store accepts or refuses them, and appendVariant turns values back into
 * variants. The handlers send on conn_, so connect has to succeed before run is called. They run
 * on the thread that calls run.
 */
#include "sim/settings/settings_service.hpp"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace settingssim {

namespace {

constexpr const char* itemInterface = "com.rizovovodivaz.BusItem";
constexpr const char* settingsInterface = "com.rizovovodivaz.Settings";

struct Unref {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using Msg = std::unique_ptr<DBusMessage, Unref>;

// The value inside a variant argument: any integer type, a double or a string.
std::optional<Value> readVariant(DBusMessageIter* it) {
    if (dbus_message_iter_get_arg_type(it) != DBUS_TYPE_VARIANT)
        return std::nullopt;
    DBusMessageIter in;
    dbus_message_iter_recurse(it, &in);
    DBusBasicValue x;
    std::memset(&x, 0, sizeof x);
    int t = dbus_message_iter_get_arg_type(&in);
    // Containers and an empty iterator must not reach get_basic; they fall to the default case
    // below. For a string, x holds a pointer into the message.
    if (dbus_type_is_basic(t))
        dbus_message_iter_get_basic(&in, &x);
    int64_t i;
    switch (t) {
    case DBUS_TYPE_BYTE:
        i = x.byt;
        break;
    case DBUS_TYPE_INT16:
        i = x.i16;
        break;
    case DBUS_TYPE_UINT16:
        i = x.u16;
        break;
    case DBUS_TYPE_INT32:
        i = x.i32;
        break;
    case DBUS_TYPE_UINT32:
        i = x.u32;
        break;
    case DBUS_TYPE_INT64:
        i = x.i64;
        break;
    case DBUS_TYPE_UINT64:
        // Tested before the cast, because a large unsigned number would turn negative:
        // 18446744073709551615 would become -1 and pass the 32-bit test.
        if (x.u64 > static_cast<uint64_t>(INT32_MAX))
            return std::nullopt;
        i = static_cast<int64_t>(x.u64);
        break;
    case DBUS_TYPE_DOUBLE:
        return Value::real(x.dbl);
    case DBUS_TYPE_STRING:
        return Value::text(x.str);
    default:
        return std::nullopt;
    }
    // Integer settings answer as 32-bit integers.
    if (i < INT32_MIN || i > INT32_MAX)
        return std::nullopt;
    return Value::integer(i);
}

// Writes v as one variant. The signature given to open_container must match the type appended, so
// each type letter fixes both: 'f', for example, is sent as "d".
bool appendVariant(DBusMessageIter* it, const Value& v) {
    DBusMessageIter var;
    bool ok = false;
    switch (v.type) {
    case 'i': {
        // Nothing is lost in the cast: readVariant, parseInteger and convert let only 32-bit
        // numbers become integer values.
        dbus_int32_t x = static_cast<dbus_int32_t>(v.i);
        ok = dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "i", &var) &&
             dbus_message_iter_append_basic(&var, DBUS_TYPE_INT32, &x);
        break;
    }
    case 'f':
        ok = dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "d", &var) &&
             dbus_message_iter_append_basic(&var, DBUS_TYPE_DOUBLE, &v.d);
        break;
    default: {
        // A seeded text is not checked on the way in; libdbus ends the process on bad UTF-8.
        const char* s = dbus_validate_utf8(v.s.c_str(), nullptr) ? v.s.c_str() : "?";
        ok = dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &var) &&
             dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &s);
        break;
    }
    }
    return ok && dbus_message_iter_close_container(it, &var);
}

std::string shown(const Value& v) {
    return v.type == 's' ? "\"" + text(v) + "\"" : text(v);
}

std::string senderOf(DBusMessage* msg) {
    const char* s = dbus_message_get_sender(msg);
    return s != nullptr ? s : "?";
}

// libdbus calls this for dispatched messages with the Service given to dbus_connection_add_filter.
// NOT_YET_HANDLED lets libdbus go on, and it answers a method call nobody took with an error.
DBusHandlerResult filter(DBusConnection*, DBusMessage* msg, void* self) {
    return static_cast<Service*>(self)->handle(msg) ? DBUS_HANDLER_RESULT_HANDLED
                                                    : DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

} // namespace

// Holds the store by reference, so the store must outlive the service.
Service::Service(Store& store, LogFn log, bool verbose)
    : store_(store), log_(std::move(log)), verbose_(verbose) {}

// A private connection has to be closed before its last reference goes. conn_ is null when connect
// was not called or got no connection.
Service::~Service() {
    if (conn_ != nullptr) {
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
    }
}

// Call it once, before run. When a step after the connection fails, conn_ stays set and the
// destructor closes it.
bool Service::connect(const std::string& address, const std::string& name, std::string* error) {
    DBusError err;
    dbus_error_init(&err);
    // dbus_bus_get_private registers with the bus by itself, while a connection opened by address
    // has to be registered here before it can request a name.
    if (address == "session" || address == "system") {
        conn_ =
            dbus_bus_get_private(address == "session" ? DBUS_BUS_SESSION : DBUS_BUS_SYSTEM, &err);
    } else {
        conn_ = dbus_connection_open_private(address.c_str(), &err);
        if (conn_ != nullptr && !dbus_bus_register(conn_, &err)) {
            dbus_connection_close(conn_);
            dbus_connection_unref(conn_);
            conn_ = nullptr;
        }
    }
    if (conn_ == nullptr) {
        *error = std::string("cannot connect to ") + address + ": " +
                 (dbus_error_is_set(&err) ? err.message : "unknown error");
        dbus_error_free(&err);
        return false;
    }
    // Connections from dbus_bus_get_private end the process by default when the bus goes away;
    // with this off, run returns false instead.
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    if (!dbus_validate_bus_name(name.c_str(), nullptr)) {
        *error = "invalid bus name " + name;
        return false;
    }
    // Without queueing, a name owned elsewhere gives a different reply code and leaves err unset,
    // which is how the text below tells that case from a bus error.
    int r = dbus_bus_request_name(conn_, name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &err);
    if (r != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        *error = "cannot own " + name + ": " +
                 (dbus_error_is_set(&err) ? std::string(err.message) : "another process has it");
        dbus_error_free(&err);
        return false;
    }
    // libdbus keeps this as a bare pointer, so the Service must stay at its address while the
    // connection is open.
    if (!dbus_connection_add_filter(conn_, filter, this, nullptr)) {
        *error = "out of memory";
        return false;
    }
    return true;
}

bool Service::run(const volatile std::sig_atomic_t& stop) {
    // The timeout only bounds how long a stop request waits; messages are handled as they come.
    while (!stop) {
        if (!dbus_connection_read_write_dispatch(conn_, 200))
            return false;
    }
    // dbus_connection_send only queues, so without the flush the last replies and signals could be
    // lost when the program ends.
    dbus_connection_flush(conn_);
    return true;
}

// Returns true when the message was taken, even if the answer was an error. Replies and signals
// are passed on.
bool Service::handle(DBusMessage* msg) {
    if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL)
        return false;
    const char* path = dbus_message_get_path(msg);
    const char* interface = dbus_message_get_interface(msg);
    const char* member = dbus_message_get_member(msg);
    if (path == nullptr || member == nullptr)
        return false;
    if (std::strcmp(path, "/Settings") == 0 && dbus_message_has_interface(msg, settingsInterface) &&
        std::strcmp(member, "AddSetting") == 0) {
        addSetting(msg);
        return true;
    }
    if (interface != nullptr && std::strcmp(interface, itemInterface) == 0) {
        itemCall(msg, member);
        return true;
    }
    if (dbus_message_is_method_call(msg, DBUS_INTERFACE_INTROSPECTABLE, "Introspect")) {
        introspect(msg, path);
        return true;
    }
    return false;
}

// The tree for tools such as busctl: the interfaces of the object, one node per child.
void Service::introspect(DBusMessage* msg, const std::string& path) {
    std::string xml = DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE "<node>\n";
    if (path == "/Settings")
        xml += "\t<interface name=\"com.rizovovodivaz.Settings\">\n"
               "\t\t<method name=\"AddSetting\">\n"
               "\t\t\t<arg direction=\"in\" type=\"v\"/><arg direction=\"in\" type=\"v\"/>\n"
               "\t\t\t<arg direction=\"in\" type=\"v\"/><arg direction=\"in\" type=\"v\"/>\n"
               "\t\t\t<arg direction=\"in\" type=\"v\"/><arg direction=\"in\" type=\"v\"/>\n"
               "\t\t\t<arg direction=\"out\" type=\"i\"/>\n"
               "\t\t</method>\n\t</interface>\n";
    if (store_.find(path) != nullptr)
        xml += "\t<interface name=\"com.rizovovodivaz.BusItem\">\n"
               "\t\t<method name=\"GetValue\"><arg direction=\"out\" type=\"v\"/></method>\n"
               "\t\t<method name=\"GetText\"><arg direction=\"out\" type=\"s\"/></method>\n"
               "\t\t<method name=\"SetValue\"><arg direction=\"in\" type=\"v\"/>"
               "<arg direction=\"out\" type=\"i\"/></method>\n"
               "\t\t<signal name=\"PropertiesChanged\"><arg type=\"a{sv}\"/></signal>\n"
               "\t</interface>\n";
    // The trailing slash keeps /SettingsX from counting as a child of /Settings. The root already
    // ends in one.
    const std::string prefix = path == "/" ? "/" : path + "/";
    std::string last;
    for (const auto& [p, setting] : store_.all()) {
        if (p.compare(0, prefix.size(), prefix) != 0)
            continue;
        // For path /Settings and p /Settings/Gui/Language, the prefix is 10 characters and the
        // next slash is at 13, so 3 characters give Gui. With no further slash, npos minus the
        // prefix size is still past the end and substr takes the rest.
        const std::string child =
            p.substr(prefix.size(), p.find('/', prefix.size()) - prefix.size());
        // Comparing with the previous child is enough to drop duplicates: the map is sorted and
        // '/' sorts before every character a component may hold, so paths that share a child are
        // neighbours.
        if (child != last)
            xml += "\t<node name=\"" + child + "\"/>\n";
        last = child;
    }
    xml += "</node>\n";
    Msg reply(dbus_message_new_method_return(msg));
    const char* text = xml.c_str();
    if (reply && dbus_message_append_args(reply.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
        dbus_connection_send(conn_, reply.get(), nullptr);
}

void Service::addSetting(DBusMessage* msg) {
    DBusMessageIter it;
    std::vector<Value> args;
    if (dbus_message_iter_init(msg, &it)) {
        // Reading ends at the first argument that is no usable variant. When that is among the
        // first six, args stays short and the count test below refuses the call.
        do {
            auto v = readVariant(&it);
            if (!v)
                break;
            args.push_back(*v);
        } while (dbus_message_iter_next(&it));
    }
    std::string error;
    std::optional<AddOutcome> outcome;
    if (args.size() != 6 || args[0].type != 's' || args[1].type != 's' || args[3].type != 's')
        error = "expected six variants: group, name, default, type letter, minimum, maximum";
    else
        outcome = store_.add(args[0].s, args[1].s, args[2], args[3].s, args[4], args[5], &error);
    if (!outcome) {
        log_("AddSetting from " + senderOf(msg) + " refused: " + error);
        Msg reply(dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, error.c_str()));
        if (reply && !dbus_message_get_no_reply(msg))
            dbus_connection_send(conn_, reply.get(), nullptr);
        return;
    }
    // Not null: add has just stored or found the setting under this same path.
    const Setting* s = store_.find(Store::pathOf(args[0].s, args[1].s));
    log_("AddSetting " + s->path + " type " + args[3].s + " default " + shown(s->defaultValue) +
         " min " + text(s->min) + " max " + text(s->max) + ": " +
         (*outcome == AddOutcome::Created ? "created" : "exists, keeps") + " value " +
         shown(s->value));
    Msg reply(dbus_message_new_method_return(msg));
    dbus_int32_t zero = 0;
    if (reply && dbus_message_append_args(reply.get(), DBUS_TYPE_INT32, &zero, DBUS_TYPE_INVALID) &&
        !dbus_message_get_no_reply(msg))
        dbus_connection_send(conn_, reply.get(), nullptr);
    // Runs for a kept setting too, since its type, default and limits may be new.
    if (changed_)
        changed_();
}

void Service::itemCall(DBusMessage* msg, const char* member) {
    const Setting* s = store_.find(dbus_message_get_path(msg));
    // Takes over one reference: reply is dropped whether it was sent or not, so callers pass a
    // fresh message or reply.release(). A null from a failed allocation is accepted.
    auto send = [&](DBusMessage* reply) {
        if (reply != nullptr && !dbus_message_get_no_reply(msg))
            dbus_connection_send(conn_, reply, nullptr);
        if (reply != nullptr)
            dbus_message_unref(reply);
    };
    if (s == nullptr) {
        send(dbus_message_new_error(msg, DBUS_ERROR_UNKNOWN_OBJECT, "no such setting"));
        return;
    }
    Msg reply(dbus_message_new_method_return(msg));
    if (!reply)
        return;
    DBusMessageIter out;
    dbus_message_iter_init_append(reply.get(), &out);
    const std::string name = member;
    if (name == "GetValue" || name == "GetMin" || name == "GetMax" || name == "GetDefault") {
        const Value& v = name == "GetValue" ? s->value
                         : name == "GetMin" ? s->min
                         : name == "GetMax" ? s->max
                                            : s->defaultValue;
        if (verbose_)
            log_(name + " " + s->path + " from " + senderOf(msg) + ": " + shown(v));
        appendVariant(&out, v);
        send(reply.release());
    } else if (name == "GetText") {
        std::string t = text(s->value);
        const char* p = dbus_validate_utf8(t.c_str(), nullptr) ? t.c_str() : "?";
        dbus_message_iter_append_basic(&out, DBUS_TYPE_STRING, &p);
        send(reply.release());
    } else if (name == "SetValue") {
        DBusMessageIter args;
        std::optional<Value> v;
        if (dbus_message_iter_init(msg, &args))
            v = readVariant(&args);
        if (!v) {
            log_("SetValue " + s->path + " from " + senderOf(msg) + ": refused (no value)");
            send(dbus_message_new_error(msg, DBUS_ERROR_INVALID_ARGS, "expected variant"));
            return;
        }
        std::string why;
        const std::string path = s->path;
        SetOutcome outcome = store_.set(path, *v, &why);
        // A value the store refuses is answered with -1 in a normal reply; an error reply is kept
        // for a missing or unreadable value. Writing the value already held gives 0.
        dbus_int32_t rc = outcome == SetOutcome::Refused ? -1 : 0;
        log_("SetValue " + path + " " + shown(*v) + " from " + senderOf(msg) + ": " +
             (outcome == SetOutcome::Changed     ? "changed"
              : outcome == SetOutcome::Unchanged ? "unchanged"
                                                 : "refused (" + why + ")"));
        dbus_message_iter_append_basic(&out, DBUS_TYPE_INT32, &rc);
        send(reply.release());
        // The reply is queued ahead of the signal, so the writer sees its result first. An
        // unchanged value sends no signal.
        if (outcome == SetOutcome::Changed) {
            signalChanged(*store_.find(path));
            if (changed_)
                changed_();
        }
    } else {
        send(dbus_message_new_error(msg, DBUS_ERROR_UNKNOWN_METHOD, member));
    }
}

void Service::signalChanged(const Setting& s) {
    Msg sig(dbus_message_new_signal(s.path.c_str(), itemInterface, "PropertiesChanged"));
    if (!sig)
        return;
    DBusMessageIter it, dict, entry;
    dbus_message_iter_init_append(sig.get(), &it);
    // Builds one a{sv} with two entries: for the real value 2.5, Value holds the double and Text
    // the string 2.5. An inner container must be closed before its parent is written to again.
    dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
    const char* key = "Value";
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    appendVariant(&entry, s.value);
    dbus_message_iter_close_container(&dict, &entry);
    key = "Text";
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &key);
    appendVariant(&entry, Value::text(text(s.value)));
    dbus_message_iter_close_container(&dict, &entry);
    dbus_message_iter_close_container(&it, &dict);
    dbus_connection_send(conn_, sig.get(), nullptr);
}

} // namespace settingssim
