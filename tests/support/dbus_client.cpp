/*
 * Converts between D-Bus messages and trees of DbusValue nodes, and builds a blocking test client
 * on top. A node's signature decides which of its fields counts, and containers keep their
 * children in elems, so decoding, encoding, printing and comparing walk the tree by recursion.
 * Method calls pass through call(), which checks the names, encodes, sends and decodes the reply.
 * Signals move from the connection into signals_ through queueIncoming and stay there until a wait
 * or a take removes them or disconnect clears the queue. Without a connection, calls return an
 * error reply and waits end at once.
 */
#include "tests/support/dbus_client.hpp"

#include <dbus/dbus.h>

#include <climits>
#include <cstdio>
#include <sstream>

namespace nxtest {

namespace {

// Starts a node of any type, containers included, with only the signature set. The caller fills
// the field that goes with it.
DbusValue scalar(const char* sig) {
    DbusValue v;
    v.sig = sig;
    return v;
}

DbusValue signedOf(const char* sig, int64_t x) {
    DbusValue v = scalar(sig);
    v.i = x;
    return v;
}

DbusValue unsignedOf(const char* sig, uint64_t x) {
    DbusValue v = scalar(sig);
    v.u = x;
    return v;
}

// sig is the signature of the whole array, such as "ay", and make has to produce elements of the
// type after the a, or dbusEncode refuses the array. As it is not derived from the items, an empty
// vector still gives a typed array.
template <class T, class F>
DbusValue arrayOf(const char* sig, const std::vector<T>& items, F make) {
    DbusValue v = scalar(sig);
    for (const T& item : items)
        v.elems.push_back(make(item));
    return v;
}

void quote(std::ostream& os, const std::string& s) {
    os << '"';
    // The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass through unchanged. As a
    // signed char they would be negative and be taken for control characters. A newline comes out
    // as \x0a.
    for (unsigned char c : s) {
        if (c == '"' || c == '\\')
            os << '\\' << c;
        else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            os << buf;
        } else
            os << c;
    }
    os << '"';
}

// Writes the value without its own signature, which operator<< puts in front. The elements of an
// array or struct therefore appear bare.
void print(std::ostream& os, const DbusValue& v) {
    switch (v.type()) {
    case '\0':
        os << "(none)";
        return;
    case 'b':
        os << (v.b ? "true" : "false");
        return;
    case 'y':
    case 'q':
    case 'u':
    case 't':
        os << v.u;
        return;
    case 'n':
    case 'i':
    case 'x':
        os << v.i;
        return;
    case 'd':
        os << v.d;
        return;
    case 's':
    case 'o':
    case 'g':
        quote(os, v.s);
        return;
    case 'v':
        os << '<';
        if (!v.elems.empty())
            os << v.elems[0].sig << ' ' << v.elems[0];
        os << '>';
        return;
    case '{':
        // at() throws on an entry that lacks its key or value instead of reading past the end.
        print(os, v.elems.at(0));
        os << ": ";
        print(os, v.elems.at(1));
        return;
    default: // arrays and structs
        os << (v.type() == 'a' ? '[' : '(');
        for (size_t k = 0; k < v.elems.size(); ++k) {
            if (k != 0)
                os << ", ";
            print(os, v.elems[k]);
        }
        os << (v.type() == 'a' ? ']' : ')');
    }
}

// Owns one reference to a libdbus message and drops it on every way out of a scope, early returns
// included. Copying is deleted because two owners would release the same reference twice. Null is
// allowed, as a call without a reply has none to release.
struct Message {
    DBusMessage* m = nullptr;
    explicit Message(DBusMessage* msg) : m(msg) {}
    ~Message() {
        if (m != nullptr)
            dbus_message_unref(m);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

// libdbus returns null for a header field that a message does not have, and a std::string must not
// be built from null.
std::string str(const char* s) {
    return s != nullptr ? s : "";
}

} // namespace

// Fills i as well as u, as dbusDecode does for a byte, so built and received values agree in both
// fields. Comparing and encoding use u.
DbusValue DbusValue::byte(uint8_t v) {
    DbusValue r = unsignedOf("y", v);
    r.i = v;
    return r;
}
// Sets i to 0 or 1 beside b, matching dbusDecode. Comparing and encoding use b.
DbusValue DbusValue::boolean(bool v) {
    DbusValue r = signedOf("b", v);
    r.b = v;
    return r;
}
DbusValue DbusValue::int16(int16_t v) {
    return signedOf("n", v);
}
DbusValue DbusValue::uint16(uint16_t v) {
    return unsignedOf("q", v);
}
DbusValue DbusValue::int32(int32_t v) {
    return signedOf("i", v);
}
DbusValue DbusValue::uint32(uint32_t v) {
    return unsignedOf("u", v);
}
DbusValue DbusValue::int64(int64_t v) {
    return signedOf("x", v);
}
DbusValue DbusValue::uint64(uint64_t v) {
    return unsignedOf("t", v);
}
DbusValue DbusValue::dbl(double v) {
    DbusValue r = scalar("d");
    r.d = v;
    return r;
}
DbusValue DbusValue::str(std::string v) {
    DbusValue r = scalar("s");
    r.s = std::move(v);
    return r;
}
DbusValue DbusValue::objectPath(std::string v) {
    DbusValue r = scalar("o");
    r.s = std::move(v);
    return r;
}
DbusValue DbusValue::bytes(const std::vector<uint8_t>& v) {
    return arrayOf("ay", v, byte);
}
DbusValue DbusValue::doubles(const std::vector<double>& v) {
    return arrayOf("ad", v, dbl);
}
DbusValue DbusValue::int32s(const std::vector<int32_t>& v) {
    return arrayOf("ai", v, int32);
}

// Adds one variant level whatever the content is, so wrapping a variant nests it. unwrapped()
// takes off all levels again.
DbusValue DbusValue::variant(DbusValue content) {
    DbusValue r = scalar("v");
    r.elems.push_back(std::move(content));
    return r;
}

// Callers pass plain values, as the variant around each is added here. Entries keep the given
// order, and duplicate keys are not merged.
DbusValue DbusValue::dictSv(const std::vector<std::pair<std::string, DbusValue>>& entries) {
    DbusValue r = scalar("a{sv}");
    for (const auto& [key, value] : entries) {
        DbusValue e = scalar("{sv}");
        // Inside a member function, str means DbusValue::str, which makes a string node, and not
        // the helper of the same name above that returns a std::string.
        e.elems = {str(key), variant(value)};
        r.elems.push_back(std::move(e));
    }
    return r;
}

DbusValue DbusValue::dictSs(const std::vector<std::pair<std::string, std::string>>& entries) {
    DbusValue r = scalar("a{ss}");
    for (const auto& [key, value] : entries) {
        DbusValue e = scalar("{ss}");
        e.elems = {str(key), str(value)};
        r.elems.push_back(std::move(e));
    }
    return r;
}

// Follows nested variants down to the first value that is not one. An empty variant is returned as
// it is. The result refers into this value, so it must not be used after this value is gone.
const DbusValue& DbusValue::unwrapped() const {
    if (type() == 'v' && !elems.empty())
        return elems[0].unwrapped();
    return *this;
}

// The first entry with the key wins, and its value comes back without its variant. Null means no
// such entry, which is also the answer for a value that is no dictionary. The pointer is valid
// only as long as this value is unchanged.
const DbusValue* DbusValue::find(const std::string& key) const {
    for (const DbusValue& e : elems) {
        if (e.type() == '{' && e.elems.size() == 2 && e.elems[0].s == key)
            return &e.elems[1].unwrapped();
    }
    return nullptr;
}

std::vector<std::string> DbusValue::keys() const {
    std::vector<std::string> out;
    for (const DbusValue& e : elems) {
        if (e.type() == '{' && e.elems.size() == 2)
            out.push_back(e.elems[0].s);
    }
    return out;
}

// A value of another type gives an empty vector, just as an empty byte array does. Check sig where
// the difference matters.
std::vector<uint8_t> DbusValue::byteArray() const {
    std::vector<uint8_t> out;
    if (sig == "ay") {
        for (const DbusValue& e : elems)
            out.push_back(static_cast<uint8_t>(e.u));
    }
    return out;
}

std::string DbusValue::toString() const {
    std::ostringstream os;
    os << *this;
    return os.str();
}

// The signature is part of equality: int32 5 equals neither uint32 5 nor a variant holding int32
// 5. Expected values must therefore be built with the exact type, and replies unwrapped before
// comparing. Doubles are compared without tolerance.
bool DbusValue::operator==(const DbusValue& o) const {
    if (sig != o.sig)
        return false;
    switch (type()) {
    case '\0':
        return true;
    case 'b':
        return b == o.b;
    case 'y':
    case 'q':
    case 'u':
    case 't':
        return u == o.u;
    case 'n':
    case 'i':
    case 'x':
        return i == o.i;
    case 'd':
        return d == o.d;
    case 's':
    case 'o':
    case 'g':
        return s == o.s;
    default:
        // Compares the children in order, so two dictionaries with the same entries in a different
        // order are unequal.
        return elems == o.elems;
    }
}

// Puts the signature in front, so that int32 5 prints as "i 5" and uint32 5 as "u 5". A failed
// comparison then shows a difference of type as well.
std::ostream& operator<<(std::ostream& os, const DbusValue& v) {
    if (v.type() != 'v' && !v.empty())
        os << v.sig << ' ';
    print(os, v);
    return os;
}

// Takes off the variant around the first argument. An error reply and a reply without arguments
// both give an empty value, so check ok() where the two must be told apart.
DbusValue DbusReply::value() const {
    if (args.empty())
        return {};
    return args[0].unwrapped();
}

// INT32_MIN stands for "no int32 came back", which covers error replies, empty replies and a first
// argument of another type.
int32_t DbusReply::retval() const {
    if (args.empty() || args[0].sig != "i")
        return INT32_MIN;
    return static_cast<int32_t>(args[0].i);
}

// Does not look at the signature: a first argument that is not a string, path or signature gives
// an empty string.
std::string DbusReply::text() const {
    return args.empty() ? std::string() : args[0].s;
}

std::ostream& operator<<(std::ostream& os, const DbusReply& r) {
    if (!r.ok())
        return os << "error " << r.error << " (" << r.errorMessage << ")";
    os << "reply";
    for (const DbusValue& a : r.args)
        os << ' ' << a;
    return os;
}

// Expects the dictionary of changes as the first argument of the signal. A missing key and a
// signal without arguments both give an empty value.
DbusValue DbusSignal::change(const std::string& key) const {
    if (args.empty())
        return {};
    const DbusValue* v = args[0].find(key);
    return v != nullptr ? *v : DbusValue();
}

// Decodes the one value the iterator stands on and leaves the iterator there, so the caller has to
// advance it. At the end of the arguments the result is an empty value.
DbusValue dbusDecode(DBusMessageIter* it) {
    DbusValue v;
    int type = dbus_message_iter_get_arg_type(it);
    if (type == DBUS_TYPE_INVALID)
        return v;
    // libdbus allocates this string for the caller, so it is copied and then released with
    // dbus_free.
    char* sig = dbus_message_iter_get_signature(it);
    v.sig = sig != nullptr ? sig : "";
    dbus_free(sig);
    switch (type) {
    case DBUS_TYPE_BYTE: {
        unsigned char x;
        dbus_message_iter_get_basic(it, &x);
        v.u = x;
        v.i = x;
        break;
    }
    case DBUS_TYPE_BOOLEAN: {
        // libdbus writes a dbus_bool_t, which is wider than a C++ bool. Reading straight into v.b
        // would write past it.
        dbus_bool_t x;
        dbus_message_iter_get_basic(it, &x);
        v.b = x != 0;
        v.i = v.b;
        break;
    }
    case DBUS_TYPE_INT16: {
        dbus_int16_t x;
        dbus_message_iter_get_basic(it, &x);
        v.i = x;
        break;
    }
    case DBUS_TYPE_UINT16: {
        dbus_uint16_t x;
        dbus_message_iter_get_basic(it, &x);
        v.u = x;
        break;
    }
    case DBUS_TYPE_INT32: {
        dbus_int32_t x;
        dbus_message_iter_get_basic(it, &x);
        v.i = x;
        break;
    }
    case DBUS_TYPE_UINT32: {
        dbus_uint32_t x;
        dbus_message_iter_get_basic(it, &x);
        v.u = x;
        break;
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t x;
        dbus_message_iter_get_basic(it, &x);
        v.i = x;
        break;
    }
    case DBUS_TYPE_UINT64: {
        dbus_uint64_t x;
        dbus_message_iter_get_basic(it, &x);
        v.u = x;
        break;
    }
    case DBUS_TYPE_DOUBLE:
        dbus_message_iter_get_basic(it, &v.d);
        break;
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH:
    case DBUS_TYPE_SIGNATURE: {
        // x points into the message, so the text is copied into v.s to outlive it.
        const char* x;
        dbus_message_iter_get_basic(it, &x);
        v.s = x;
        break;
    }
    case DBUS_TYPE_ARRAY:
    case DBUS_TYPE_STRUCT:
    case DBUS_TYPE_DICT_ENTRY:
    case DBUS_TYPE_VARIANT: {
        // One path serves all containers: an empty array gives no children, a variant one, a
        // dictionary entry its key and its value. The type of an empty array's elements survives
        // in the signature read above.
        DBusMessageIter sub;
        dbus_message_iter_recurse(it, &sub);
        while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
            v.elems.push_back(dbusDecode(&sub));
            dbus_message_iter_next(&sub);
        }
        break;
    }
    default:
        break;
    }
    return v;
}

std::vector<DbusValue> dbusDecodeArgs(DBusMessage* msg) {
    std::vector<DbusValue> out;
    DBusMessageIter it;
    if (!dbus_message_iter_init(msg, &it))
        return out;
    while (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_INVALID) {
        out.push_back(dbusDecode(&it));
        dbus_message_iter_next(&it);
    }
    return out;
}

// Appends one value at the iterator, calling itself for children. On false the message may already
// hold part of the arguments, so it has to be dropped, as call() does. The integer fields are cast
// to the width of the type without a range check; values built by the factories fit.
bool dbusEncode(DBusMessageIter* it, const DbusValue& v) {
    switch (v.type()) {
    case 'y': {
        unsigned char x = static_cast<unsigned char>(v.u);
        return dbus_message_iter_append_basic(it, DBUS_TYPE_BYTE, &x);
    }
    case 'b': {
        dbus_bool_t x = v.b;
        return dbus_message_iter_append_basic(it, DBUS_TYPE_BOOLEAN, &x);
    }
    case 'n': {
        dbus_int16_t x = static_cast<dbus_int16_t>(v.i);
        return dbus_message_iter_append_basic(it, DBUS_TYPE_INT16, &x);
    }
    case 'q': {
        dbus_uint16_t x = static_cast<dbus_uint16_t>(v.u);
        return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT16, &x);
    }
    case 'i': {
        dbus_int32_t x = static_cast<dbus_int32_t>(v.i);
        return dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &x);
    }
    case 'u': {
        dbus_uint32_t x = static_cast<dbus_uint32_t>(v.u);
        return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT32, &x);
    }
    case 'x': {
        dbus_int64_t x = v.i;
        return dbus_message_iter_append_basic(it, DBUS_TYPE_INT64, &x);
    }
    case 't': {
        dbus_uint64_t x = v.u;
        return dbus_message_iter_append_basic(it, DBUS_TYPE_UINT64, &x);
    }
    case 'd':
        return dbus_message_iter_append_basic(it, DBUS_TYPE_DOUBLE, &v.d);
    case 's':
    case 'o':
    case 'g': {
        // libdbus ends the process on a malformed string, path or signature: check first.
        if (v.type() == 's' && !dbus_validate_utf8(v.s.c_str(), nullptr))
            return false;
        if (v.type() == 'o' && !dbus_validate_path(v.s.c_str(), nullptr))
            return false;
        if (v.type() == 'g' && !dbus_signature_validate_single(v.s.c_str(), nullptr))
            return false;
        // libdbus takes the address of the pointer here, not the pointer itself, and copies the
        // text into the message.
        const char* x = v.s.c_str();
        int t = v.type() == 's'   ? DBUS_TYPE_STRING
                : v.type() == 'o' ? DBUS_TYPE_OBJECT_PATH
                                  : DBUS_TYPE_SIGNATURE;
        return dbus_message_iter_append_basic(it, t, &x);
    }
    case 'v':
    case 'a':
    case '(':
    case '{': {
        // A dictionary entry is a complete type only as the element of an array.
        const std::string whole = v.type() == '{' ? "a" + v.sig : v.sig;
        // Stops a malformed signature before libdbus is asked to open a container with it. An
        // entry "{sv}" is tested as "a{sv}".
        if (!dbus_signature_validate_single(whole.c_str(), nullptr))
            return false;
        int t = v.type() == 'v'   ? DBUS_TYPE_VARIANT
                : v.type() == 'a' ? DBUS_TYPE_ARRAY
                : v.type() == '(' ? DBUS_TYPE_STRUCT
                                  : DBUS_TYPE_DICT_ENTRY;
        // libdbus wants the content's signature for a variant and an array, and null for a struct
        // or a dictionary entry. The array "a{sv}" gives "{sv}". A variant takes it from its
        // child, which is why it must have exactly one.
        std::string inner;
        if (t == DBUS_TYPE_VARIANT) {
            if (v.elems.size() != 1)
                return false;
            inner = v.elems[0].sig;
        } else if (t == DBUS_TYPE_ARRAY) {
            inner = v.sig.substr(1);
        }
        DBusMessageIter sub;
        if (!dbus_message_iter_open_container(it, t, inner.empty() ? nullptr : inner.c_str(), &sub))
            return false;
        bool good = true;
        for (const DbusValue& e : v.elems) {
            // The element type was fixed when the array was opened, so an int32 inside "ay" is
            // refused before it is written.
            if (t == DBUS_TYPE_ARRAY && e.sig != inner) {
                good = false;
                break;
            }
            if (!dbusEncode(&sub, e)) {
                good = false;
                break;
            }
        }
        // An opened container must be closed or abandoned before returning. Since each level of
        // the recursion abandons its own, a failure deep inside unwinds through all the open ones.
        if (!good) {
            dbus_message_iter_abandon_container(it, &sub);
            return false;
        }
        return dbus_message_iter_close_container(it, &sub);
    }
    default:
        return false;
    }
}

DbusClient::~DbusClient() {
    disconnect();
}

// Drops an earlier connection and its queued signals first, so the client can be pointed at
// another bus. The connection is private because disconnect closes it, which libdbus does not
// allow for a shared one.
bool DbusClient::connect(const std::string& address) {
    disconnect();
    DBusError err;
    dbus_error_init(&err);
    conn_ = dbus_connection_open_private(address.c_str(), &err);
    // The connection must register with the bus before it can send anything else. If only that
    // step fails, conn_ is already set, and the disconnect below releases it. The error text is
    // copied before dbus_error_free gives it up.
    if (conn_ == nullptr || !dbus_bus_register(conn_, &err)) {
        error_ = dbus_error_is_set(&err) ? err.message : "cannot connect";
        dbus_error_free(&err);
        disconnect();
        return false;
    }
    // Keeps libdbus from ending the test process when the bus goes away, as it does when a test
    // stops its daemon.
    dbus_connection_set_exit_on_disconnect(conn_, FALSE);
    uniqueName_ = str(dbus_bus_get_unique_name(conn_));
    return true;
}

// A private connection has to be closed before its last reference is dropped. Without a connection
// only the signal queue is cleared, so connect and the destructor can call this in any state.
void DbusClient::disconnect() {
    if (conn_ != nullptr) {
        dbus_connection_close(conn_);
        dbus_connection_unref(conn_);
        conn_ = nullptr;
    }
    signals_.clear();
}

// Blocks until the reply, an error or the timeout. Failures found on this side carry names
// starting with "nxtest.", which sets them apart from errors sent by the bus or the service.
// Signals that arrive during the wait stay in the connection's queue for queueIncoming.
DbusReply DbusClient::call(const std::string& service, const std::string& path,
                           const std::string& interface, const std::string& member,
                           const std::vector<DbusValue>& args, ms timeout) {
    DbusReply r;
    if (conn_ == nullptr) {
        r.error = "nxtest.NotConnected";
        return r;
    }
    // Creating the message requires well-formed names. Checking them first turns a bad one into an
    // error reply that the test can report.
    if (!dbus_validate_bus_name(service.c_str(), nullptr) ||
        !dbus_validate_path(path.c_str(), nullptr) ||
        !dbus_validate_interface(interface.c_str(), nullptr) ||
        !dbus_validate_member(member.c_str(), nullptr)) {
        r.error = "nxtest.BadArguments";
        return r;
    }
    Message msg(dbus_message_new_method_call(service.c_str(), path.c_str(), interface.c_str(),
                                             member.c_str()));
    DBusMessageIter it;
    dbus_message_iter_init_append(msg.m, &it);
    for (const DbusValue& a : args) {
        if (!dbusEncode(&it, a)) {
            r.error = "nxtest.BadArguments";
            r.errorMessage = a.toString();
            return r;
        }
    }
    DBusError err;
    dbus_error_init(&err);
    Message reply(dbus_connection_send_with_reply_and_block(
        conn_, msg.m, static_cast<int>(timeout.count()), &err));
    // An error answer from the service also arrives as a null reply, with its name and message in
    // err, so a refused call and a timeout both end here.
    if (reply.m == nullptr) {
        r.error = dbus_error_is_set(&err) ? err.name : "nxtest.NoReply";
        r.errorMessage = dbus_error_is_set(&err) ? str(err.message) : "";
        dbus_error_free(&err);
        return r;
    }
    r.args = dbusDecodeArgs(reply.m);
    return r;
}

DbusReply DbusClient::getValue(const std::string& service, const std::string& path) {
    return call(service, path, busItemInterface, "GetValue");
}
DbusReply DbusClient::getText(const std::string& service, const std::string& path) {
    return call(service, path, busItemInterface, "GetText");
}
DbusReply DbusClient::getDescription(const std::string& service, const std::string& path) {
    return call(service, path, busItemInterface, "GetDescription",
                {DbusValue::str(""), DbusValue::int32(0)});
}
DbusReply DbusClient::getMin(const std::string& service, const std::string& path) {
    return call(service, path, busItemInterface, "GetMin");
}
DbusReply DbusClient::getMax(const std::string& service, const std::string& path) {
    return call(service, path, busItemInterface, "GetMax");
}
DbusReply DbusClient::getDefault(const std::string& service, const std::string& path) {
    return call(service, path, busItemInterface, "GetDefault");
}
// The variant that SetValue takes is added here. Pass the plain value, as one already wrapped
// would be nested twice.
DbusReply DbusClient::setValue(const std::string& service, const std::string& path,
                               const DbusValue& value) {
    return call(service, path, busItemInterface, "SetValue", {DbusValue::variant(value)});
}
DbusReply DbusClient::setDefault(const std::string& service, const std::string& path) {
    return call(service, path, busItemInterface, "SetDefault");
}
DbusReply DbusClient::introspect(const std::string& service, const std::string& path) {
    return call(service, path, "org.freedesktop.DBus.Introspectable", "Introspect");
}
DbusReply DbusClient::getProperty(const std::string& service, const std::string& path,
                                  const std::string& interface, const std::string& property) {
    return call(service, path, "org.freedesktop.DBus.Properties", "Get",
                {DbusValue::str(interface), DbusValue::str(property)});
}

bool DbusClient::ping(const std::string& service) {
    return call(service, "/", "org.freedesktop.DBus.Peer", "Ping").ok();
}

// An empty list also means that the call failed, since a running bus lists at least its own name.
std::vector<std::string> DbusClient::listNames() {
    std::vector<std::string> names;
    DbusReply r =
        call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames");
    if (r.ok() && !r.args.empty()) {
        for (const DbusValue& e : r.args[0].elems)
            names.push_back(e.s);
    }
    return names;
}

// The bus answers with an error when nobody owns the name, and that becomes an empty string.
// waitForOwner relies on this to tell owned from free; a failed call looks like a free name.
std::string DbusClient::nameOwner(const std::string& name) {
    DbusReply r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "GetNameOwner", {DbusValue::str(name)});
    return r.ok() ? r.text() : std::string();
}

bool DbusClient::waitForName(const std::string& name, ms deadline) {
    return waitForOwner(name, true, deadline);
}

bool DbusClient::waitForNameGone(const std::string& name, ms deadline) {
    return waitForOwner(name, false, deadline);
}

// Waits for the name to be taken when owned is true, or to be released when it is false. The
// signal only wakes the loop, and the answer of the bus decides. At the deadline it is asked once
// more, so a late change still counts.
bool DbusClient::waitForOwner(const std::string& name, bool owned, ms deadline) {
    if (!dbus_validate_bus_name(name.c_str(), nullptr))
        return false;
    // Subscribe first, then ask: an owner that arrives in between is seen either way.
    addMatch("type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name +
             "'");
    const auto end = Clock::now() + deadline;
    for (;;) {
        // With owned true this holds once the owner is not empty, and with owned false once it is
        // empty.
        if (nameOwner(name).empty() != owned)
            return true;
        const auto left = std::chrono::duration_cast<ms>(end - Clock::now());
        // A signal queued earlier may tell of an owner that has come and gone since: the
        // owner is asked again after each.
        if (left.count() <= 0 || !waitSignal(
                                     [&](const DbusSignal& s) {
                                         // The arguments are the name, its old owner and its new
                                         // owner. An empty new owner means that the name was
                                         // released.
                                         return s.member == "NameOwnerChanged" &&
                                                s.args.size() == 3 && s.args[0].s == name &&
                                                s.args[2].s.empty() != owned;
                                     },
                                     left))
            return nameOwner(name).empty() != owned;
    }
}

// With an error to fill in, libdbus waits for the answer of the bus, so the rule is active on
// return. The callers that subscribe first and then ask depend on that. Rules are not removed here
// and last as long as the connection.
bool DbusClient::addMatch(const std::string& rule) {
    if (conn_ == nullptr)
        return false;
    DBusError err;
    dbus_error_init(&err);
    dbus_bus_add_match(conn_, rule.c_str(), &err);
    bool good = !dbus_error_is_set(&err);
    if (!good)
        error_ = err.message;
    dbus_error_free(&err);
    return good;
}

// An empty sender leaves that part out of the rule, which then matches the signal from every
// service.
bool DbusClient::watchPropertiesChanged(const std::string& sender) {
    std::string rule = std::string("type='signal',interface='") + busItemInterface +
                       "',member='PropertiesChanged'";
    if (!sender.empty())
        rule += ",sender='" + sender + "'";
    return addMatch(rule);
}

// Moves what libdbus has already received into signals_ and does not read the socket itself.
// Messages other than signals are dropped. conn_ must not be null; the callers check it.
void DbusClient::queueIncoming() {
    while (DBusMessage* m = dbus_connection_pop_message(conn_)) {
        Message msg(m);
        if (dbus_message_get_type(m) != DBUS_MESSAGE_TYPE_SIGNAL)
            continue;
        DbusSignal s;
        s.sender = str(dbus_message_get_sender(m));
        s.path = str(dbus_message_get_path(m));
        s.interface = str(dbus_message_get_interface(m));
        s.member = str(dbus_message_get_member(m));
        s.args = dbusDecodeArgs(m);
        signals_.push_back(std::move(s));
    }
}

// Reading only moves data from the socket into libdbus's own queue, hence the second
// queueIncoming. A timeout of 0 takes what has arrived without waiting, and a lost connection ends
// the call early.
void DbusClient::pump(int timeoutMs) {
    queueIncoming();
    if (!dbus_connection_read_write(conn_, timeoutMs))
        return;
    queueIncoming();
}

// Removes and returns the first signal that pred accepts. One queued before the call can satisfy
// it as well. The signals passed over stay in their order for later waits and takes.
std::optional<DbusSignal> DbusClient::waitSignal(const std::function<bool(const DbusSignal&)>& pred,
                                                 ms deadline) {
    if (conn_ == nullptr)
        return std::nullopt;
    auto until = Clock::now() + deadline;
    // Marks how far the queue has been tested, so pred sees each signal once per call. This holds
    // because the loop only appends to signals_ until it finds a match.
    size_t checked = 0;
    for (;;) {
        queueIncoming();
        for (; checked < signals_.size(); ++checked) {
            if (pred(signals_[checked])) {
                DbusSignal s = std::move(signals_[checked]);
                signals_.erase(signals_.begin() + static_cast<std::ptrdiff_t>(checked));
                return s;
            }
        }
        // Checked after the scan, so a deadline of 0 still looks through the queue once.
        auto left = std::chrono::duration_cast<ms>(until - Clock::now()).count();
        if (left <= 0)
            return std::nullopt;
        pump(static_cast<int>(left));
    }
}

std::optional<DbusSignal> DbusClient::waitPropertiesChanged(const std::string& path, ms deadline) {
    return waitSignal(
        [&](const DbusSignal& s) {
            return s.member == "PropertiesChanged" && s.interface == busItemInterface &&
                   s.path == path;
        },
        deadline);
}

// Never waits: it collects the matches that have arrived so far, in order of arrival, and leaves
// the rest queued. Use it to look at or clear out what a test step has caused.
std::vector<DbusSignal>
DbusClient::takeSignals(const std::function<bool(const DbusSignal&)>& pred) {
    std::vector<DbusSignal> out;
    if (conn_ == nullptr)
        return out;
    pump(0);
    for (auto it = signals_.begin(); it != signals_.end();) {
        if (pred(*it)) {
            out.push_back(std::move(*it));
            // erase invalidates the iterator and returns the one after it, so only the other
            // branch steps forward.
            it = signals_.erase(it);
        } else {
            ++it;
        }
    }
    return out;
}

// An empty path takes the changes of all paths.
std::vector<DbusSignal> DbusClient::takePropertiesChanged(const std::string& path) {
    return takeSignals([&](const DbusSignal& s) {
        return s.member == "PropertiesChanged" && s.interface == busItemInterface &&
               (path.empty() || s.path == path);
    });
}

// Reads the value once and then follows its change signals instead of polling. Those signals are
// used up here, so a later take does not see them. The comparison includes the type: int32 5 never
// satisfies an expected double 5.
bool DbusClient::waitForValue(const std::string& service, const std::string& path,
                              const DbusValue& expected, ms deadline, DbusValue* last) {
    auto until = Clock::now() + deadline;
    // Subscribe first, then ask: a change in between is seen either way.
    if (!addMatch(std::string("type='signal',interface='") + busItemInterface +
                  "',member='PropertiesChanged',path='" + path + "',sender='" + service + "'"))
        return false;
    DbusValue now = getValue(service, path).value();
    while (!(now == expected)) {
        auto left = std::chrono::duration_cast<ms>(until - Clock::now());
        auto s = left.count() > 0 ? waitPropertiesChanged(path, left) : std::nullopt;
        if (!s)
            break;
        // A change that carries no "Value" entry leaves the last known value as it was, and the
        // wait goes on.
        DbusValue v = s->change("Value");
        if (!v.empty())
            now = v;
    }
    // Filled on success and on failure, so a test can report what the item held at the end. last
    // may be null.
    if (last != nullptr)
        *last = now;
    return now == expected;
}

} // namespace nxtest
