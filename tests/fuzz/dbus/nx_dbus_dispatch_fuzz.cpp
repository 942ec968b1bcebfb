// The item export's whole method dispatch, as the bus hands it messages: any object path,
// interface, member, sender and arguments, against a tree with items of every value type, limits,
// set callbacks, inner items and a tunnel item; the replies go out on a real connection.
//   byte 0: bit 0 set: the rest is a whole marshalled message (any header the bus would pass);
//           else bits 1-2 choose the export's settings (those of busgate and of dirgate)
//   bytes 1-5: path, interface, member, sender, flags (bit 0: no reply wanted, bit 1: a tick)
//   then arguments: a type byte and its value bytes, at most six of them
#include "io/nx_remote_dev.hpp"
#include "tests/fuzz/fuzz_dbus_peer.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_item.hpp"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What lasts for the whole process is the peer and the connection to it. The item tree under the
// root and the tunnel are emptied and built again for each input, while the objects themselves
// stay at the same address.
struct Harness {
    NxFuzzDbusPeer sink;
    DBusConnection* conn = nullptr;
    NxDbus dbus{};
    NxItem root{};
    NxRemoteDev tunnel{};
};

constexpr NxVariantFmt kFmtLimit{.decimals = 1, .unit = "A"};

// Takes a valid number inside the item's limits (a float item: the limits are floats).
int setWithinLimits(NxItem* item, void*, const NxVariant* value) {
    // The value is copied because the conversion below changes it and the caller's is const.
    NxVariant lo, hi, v = *value;
    nxItemGetMin(item, &lo);
    nxItemGetMax(item, &hi);
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v))
        return 0;
    nxVariantToFloat(&v);
    // The comparison below reads the float member directly, so anything the conversion did not
    // turn into a float is refused first.
    if (v.type.tp != NX_FLOAT)
        return 0;
    // Both ends are included: with the tree's limits of 0 and 50, 50 is taken and 50.5 is refused.
    // A NaN fails both comparisons and is refused too.
    const bool inside = v.value.Float >= lo.value.Float && v.value.Float <= hi.value.Float;
    if (inside)
        nxItemSetLocal(item, &v);
    // The callback stores the value itself and returns 1 for taken, 0 for refused. What is stored
    // is the converted copy, so the item stays a float even when the client wrote an integer.
    return inside;
}

int refuseAll(NxItem*, void*, const NxVariant*) {
    return 0;
}

// snprintf returns the full text length, 20 without the terminator, even when the buffer is too
// small and the text was cut.
size_t describe(NxItem*, char* buffer, size_t size) {
    return static_cast<size_t>(std::snprintf(buffer, size, "Charge current limit"));
}

// The owner of the tunnel's server end: opens, echoes data, closes.
void tunnelRx(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
              uint8_t n) {
    // An open is answered only while the tunnel is in its opening state, whereas data is echoed
    // whenever there is a payload, and a close is always answered.
    if (command == NX_REMOTE_DEV_MSG_OPEN && dev->state == NX_REMOTE_DEV_STATE_OPENING)
        nxRemoteDevOpenResponse(dev, 0);
    else if (command == NX_REMOTE_DEV_MSG_DATA && payload != nullptr)
        nxRemoteDevSendToClient(dev, payload, n);
    else if (command == NX_REMOTE_DEV_MSG_CLOSE)
        nxRemoteDevCloseResponse(dev);
}

// Builds at least one item for each path the dispatch treats differently: with and without a unit
// format, with limits and callbacks, read through inner items, and the tunnel. The names must stay
// in step with kPaths, or the picks there reach nothing.
void buildTree(Harness& h) {
    NxItem* root = &h.root;
    NxVariant v{};
    nxItemCreateFmt(root, "Dc/0/Voltage", nxVariantFloat(&v, 12.5f), &nxVariantFmtVolts2);
    // An item that has a type but no valid value.
    nxItemCreateFmt(root, "Dc/0/Current", nxVariantInvalidOfTp(&v, NX_FLOAT), &nxVariantFmtAmps1);
    NxItem* limit = nxItemCreateFmt(root, "Settings/Limit", nxVariantFloat(&v, 20), &kFmtLimit);
    NxVariant lo{}, hi{}, def{};
    nxVariantFloat(&lo, 0);
    nxVariantFloat(&hi, 50);
    nxVariantFloat(&def, 25);
    nxItemSetMin(limit, &lo);
    nxItemSetMax(limit, &hi);
    nxItemSetDefault(limit, &def);
    nxItemSetSetValueCallback(limit, setWithinLimits, nullptr);
    nxItemSetDescriptionCallback(limit, describe);
    nxItemCreate(root, "Settings/Byte", nxVariantUn8(&v, 7));
    nxItemCreate(root, "Settings/Word", nxVariantSn16(&v, -7));
    nxItemCreate(root, "Settings/Count", nxVariantUn32(&v, 70000));
    nxItemCreate(root, "Settings/Bits", nxVariantBits(&v, 4, 5));
    nxItemCreateFmt(root, "Settings/Name", nxVariantHeapStr(&v, "Battery"), &nxVariantFmtPlain);
    // Every write to this item reaches a callback that returns 0, the refusal path without any
    // condition on the value.
    NxItem* fixed = nxItemCreate(root, "Settings/Fixed", nxVariantSn32(&v, 3));
    nxItemSetSetValueCallback(fixed, refuseAll, nullptr);
    // Not valid UTF-8: 0xFF can never occur in it, and 0xC3 needs a continuation byte where "("
    // stands. The literal is split because the "e" of "ery" is a hex digit and would otherwise be
    // read as part of the \xff escape.
    static const char deviceText[] = "Bat\xff"
                                     "ery \xc3(";
    nxItemCreateFmt(root, "Device/Text", nxVariantStr(&v, deviceText), &nxVariantFmtPlain);
    // The zero byte comes first, so code that took the buffer for a C string would see it as
    // empty.
    static const uint8_t bytes[] = {0x00, 0x41, 0xFF};
    nxItemCreate(root, "Device/Bytes", nxVariantBuf(&v, bytes, sizeof bytes));
    // Static, like the text and bytes above, so that the array outlives this function for as long
    // as the tree may refer to it.
    static const float floats[] = {1.5f, -2.0f};
    nxItemCreate(root, "Device/Floats", nxVariantFloatArray(&v, floats, 2));
    NxItem* timed = nxItemCreate(root, "Timeout", nxVariantSn32(&v, 1));
    nxItemSetTimeout(timed, 1);
    NxItem* throttled = nxItemCreate(root, "Throttled", nxVariantSn32(&v, 0));
    nxItemSetChangeInterval(throttled, 250);
    NxItem* tunnelItem = nxItemGetOrCreate(root, "Interfaces/Ql2/Tunnel");
    nxRemoteDevItemInit(&h.tunnel, tunnelItem, NX_REMOTE_DEV_SERVER);
    nxRemoteDevSetRxCallback(&h.tunnel, tunnelRx, nullptr);
}

// Made once, on the first input, and never freed. A peer or connection that cannot be set up
// aborts at once, since no input could be judged without it.
Harness* harness() {
    static Harness* h = [] {
        auto* made = new Harness;
        if (!made->sink.start("nxfuzz-dispatch")) {
            std::perror("sink");
            std::abort();
        }
        DBusError err;
        dbus_error_init(&err);
        // A private connection is not shared with other users of the same address in the process.
        made->conn = dbus_connection_open_private(made->sink.address().c_str(), &err);
        if (made->conn == nullptr) {
            std::abort();
        }
        // If libdbus ended the process on a disconnect, the check at the end of each input could
        // not report it.
        dbus_connection_set_exit_on_disconnect(made->conn, false);
        // Authenticated before the first input, so that every input finds the connection up.
        for (int i = 0; i < 100 && !dbus_connection_get_is_authenticated(made->conn); ++i)
            dbus_connection_read_write(made->conn, 100);
        made->dbus.conn = made->conn;
        return made;
    }();
    return h;
}

// Covers the root, inner nodes, leaves and the tunnel. The last two entries name nothing in the
// tree: one is unknown from its first element, the other goes on below a leaf.
constexpr const char* kPaths[] = {
    "/",
    "/Dc",
    "/Dc/0",
    "/Dc/0/Voltage",
    "/Dc/0/Current",
    "/Settings",
    "/Settings/Limit",
    "/Settings/Byte",
    "/Settings/Word",
    "/Settings/Count",
    "/Settings/Bits",
    "/Settings/Name",
    "/Settings/Fixed",
    "/Device/Text",
    "/Device/Bytes",
    "/Device/Floats",
    "/Timeout",
    "/Throttled",
    "/Interfaces/Ql2/Tunnel",
    "/Interfaces",
    "/Nowhere",
    "/Dc/0/Voltage/Below",
};
// D-Bus lets a method call leave out its interface, which the null entry does; the member alone
// must then decide.
constexpr const char* kInterfaces[] = {
    NX_DBUS_ITEM_INTERFACE,
    "org.freedesktop.DBus.Properties",
    "org.freedesktop.DBus.Introspectable",
    "org.freedesktop.DBus.Peer",
    nullptr,
};
constexpr const char* kMembers[] = {
    "GetValue",   "GetText", "GetDescription", "GetMin", "GetMax", "SetValue", "GetDefault",
    "SetDefault", "Get",     "Introspect",     "Ping",   "GetAll",
};
// Two different callers let one message come from a client other than the last one; null leaves
// the sender field out.
constexpr const char* kSenders[] = {":1.7", ":1.8", nullptr};
constexpr NxDbusSettings kSettings[] = {
    {},
    {.flushAfterSend = true,
     .refuseByteArrays = true,
     .textItemsTakeIntegers = true,
     .ownTextForParents = false},
    {.flushAfterSend = false,
     .refuseByteArrays = false,
     .textItemsTakeIntegers = false,
     .ownTextForParents = true},
};

// Hands out the input byte by byte and gives zeros once it is used up, so no caller has to check
// the length before reading.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (n == 0)
            return 0;
        --n;
        return *p++;
    }
    // Bytes are taken in the host's order, and missing ones are zero: with only 01 02 left, a
    // 32-bit value is 513 on a little-endian machine. All bit patterns can occur, so a double may
    // be NaN or infinite.
    template <class T> T value() {
        T x{};
        uint8_t raw[sizeof(T)] = {};
        for (uint8_t& b : raw)
            b = byte();
        std::memcpy(&x, raw, sizeof x);
        return x;
    }
    // A text of up to 40 bytes, made valid UTF-8 as libdbus requires of a string.
    std::string text() {
        const size_t len = byte() % 41;
        std::string s;
        for (size_t i = 0; i < len && n > 0; ++i)
            s.push_back(static_cast<char>(byte()));
        // Cut at the first zero byte, because the text is passed on as a C string.
        s.resize(std::strlen(s.c_str()));
        s.resize(nxDbusSanitizeUtf8(s.data()));
        return s;
    }
};

// The type code, the signature and T must agree, since libdbus reads as many bytes through the
// pointer as the type code says. For a string it expects the address of the char pointer, which &x
// is when T is const char*.
template <class T> void appendVariant(DBusMessageIter* it, int type, const char* sig, T x) {
    DBusMessageIter var;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &var);
    dbus_message_iter_append_basic(&var, type, &x);
    dbus_message_iter_close_container(it, &var);
}

// The signature describes the whole array and goes to the variant; the element signature is the
// same without the leading "a" and goes to the array.
void appendEmptyArray(DBusMessageIter* it, const char* signature, const char* element) {
    DBusMessageIter var, arr;
    dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, signature, &var);
    dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, element, &arr);
    dbus_message_iter_close_container(&var, &arr);
    dbus_message_iter_close_container(it, &var);
}

// Kinds 0 and 12 append a bare string and a bare integer, the others wrap their value in a
// variant, so a method sees both the argument form it expects and the wrong one.
void appendArgument(DBusMessageIter* it, Reader& r) {
    DBusMessageIter var, arr;
    switch (r.byte() % 16) {
    case 0: {
        const std::string s = r.text();
        const char* c = s.c_str();
        dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &c);
        break;
    }
    case 1: {
        const std::string s = r.text();
        appendVariant(it, DBUS_TYPE_STRING, "s", s.c_str());
        break;
    }
    case 2:
        appendVariant(it, DBUS_TYPE_DOUBLE, "d", r.value<double>());
        break;
    case 3:
        appendVariant(it, DBUS_TYPE_INT32, "i", r.value<dbus_int32_t>());
        break;
    case 4:
        appendVariant(it, DBUS_TYPE_UINT32, "u", r.value<dbus_uint32_t>());
        break;
    case 5:
        appendVariant(it, DBUS_TYPE_BYTE, "y", r.value<unsigned char>());
        break;
    case 6:
        appendVariant(it, DBUS_TYPE_UINT16, "q", r.value<dbus_uint16_t>());
        break;
    case 7:
        appendVariant(it, DBUS_TYPE_INT16, "n", r.value<dbus_int16_t>());
        break;
    // The length byte is scaled: 217 gives 255, 218 gives 256 and 255 gives 300. The reader pads
    // with zeros, so even a short input can make an oversized array.
    case 8: {
        // Up to 300 bytes: past the 255 that a value holds.
        const size_t len = r.byte() * 300u / 255u;
        std::string bytes;
        for (size_t i = 0; i < len; ++i)
            bytes.push_back(static_cast<char>(r.byte()));
        const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
        dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "ay", &var);
        dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "y", &arr);
        dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &b, static_cast<int>(len));
        dbus_message_iter_close_container(&var, &arr);
        dbus_message_iter_close_container(it, &var);
        break;
    }
    case 9:
        // libdbus accepts only 0 and 1 as a boolean, and it reads a 32-bit dbus_bool_t, hence the
        // mask and the cast.
        appendVariant(it, DBUS_TYPE_BOOLEAN, "b", static_cast<dbus_bool_t>(r.byte() & 1));
        break;
    case 10:
        appendVariant(it, DBUS_TYPE_INT64, "x", r.value<dbus_int64_t>());
        break;
    case 11:
        appendEmptyArray(it, "as", "s");
        break;
    case 12: {
        const dbus_int32_t x = r.value<dbus_int32_t>();
        dbus_message_iter_append_basic(it, DBUS_TYPE_INT32, &x);
        break;
    }
    // A variant inside a variant: the outer signature is "v", and the integer appears only after
    // two steps inwards.
    case 13: {
        DBusMessageIter inner;
        const dbus_int32_t x = r.value<dbus_int32_t>();
        dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "v", &var);
        dbus_message_iter_open_container(&var, DBUS_TYPE_VARIANT, "i", &inner);
        dbus_message_iter_append_basic(&inner, DBUS_TYPE_INT32, &x);
        dbus_message_iter_close_container(&var, &inner);
        dbus_message_iter_close_container(it, &var);
        break;
    }
    case 14:
        appendVariant(it, DBUS_TYPE_UINT64, "t", r.value<dbus_uint64_t>());
        break;
    default:
        appendEmptyArray(it, "a{sv}", "{sv}");
        break;
    }
}

// Each pick is its own statement so that the bytes are consumed in a fixed order, which keeps an
// input's meaning stable. Returns null if libdbus cannot make the message; otherwise the caller
// owns one reference.
DBusMessage* structuredMessage(Reader& r, uint8_t* flags) {
    const char* path = kPaths[r.byte() % std::size(kPaths)];
    const char* interface = kInterfaces[r.byte() % std::size(kInterfaces)];
    const char* member = kMembers[r.byte() % std::size(kMembers)];
    const char* sender = kSenders[r.byte() % std::size(kSenders)];
    *flags = r.byte();
    DBusMessage* msg = dbus_message_new_method_call(nullptr, path, interface, member);
    if (msg == nullptr)
        return nullptr;
    // As every message the bus delivers, it has a serial (a reply refers to it).
    static dbus_uint32_t serial = 0;
    // Zero is not a valid serial in D-Bus, so the counter steps over it when it wraps.
    dbus_message_set_serial(msg, ++serial == 0 ? ++serial : serial);
    if (sender != nullptr)
        dbus_message_set_sender(msg, sender);
    if (*flags & 1)
        dbus_message_set_no_reply(msg, true);
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    // Stops when the input ends, so a message can have no arguments. One that begins on the last
    // byte is still completed, with zeros for its value.
    for (int k = 0; k < 6 && r.n > 0; ++k)
        appendArgument(&it, r);
    return msg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    // One mode byte and the five header picks; the same minimum holds for marshalled messages.
    if (size < 6)
        return 0;
    Harness& h = *harness();
    Reader r{data, size};
    const uint8_t mode = r.byte();
    // Applies in both modes. All bits above bit 0 count, modulo three: mode 0x02 picks the second
    // entry, 0x06 wraps round to the first.
    nxDbusSetSettings(&kSettings[(mode >> 1) % std::size(kSettings)]);

    // A fresh tree for every input, so that what one input set does not carry over.
    nxDbusItemUnexport(&h.dbus);
    // Runs after the unexport, so the export no longer refers to the items being removed. The loop
    // ends only because removing a child also takes it off the root's list.
    while (NxItem* child = h.root.firstChild)
        nxItemRemoveTree(child);
    // Cleared once its old item is gone and before buildTree attaches it to the new one, so no
    // open state or caller is left from the previous input.
    h.tunnel = NxRemoteDev{};
    buildTree(h);
    nxDbusItemInit(&h.dbus, &h.root);

    DBusMessage* msg = nullptr;
    uint8_t flags = 0;
    if (mode & 1) {
        // Returns null for bytes that are not a well-formed message, and the input then ends
        // below. The flags stay 0 on this path, so no tick follows.
        msg = dbus_message_demarshal(reinterpret_cast<const char*>(r.p), static_cast<int>(r.n),
                                     nullptr);
    } else {
        msg = structuredMessage(r, &flags);
    }
    if (msg == nullptr)
        return 0;
    // The filter is called directly with the connection and the export, without sending the
    // message over the bus, so even a message a bus would not route reaches the dispatch.
    nxDbusItemFilter(h.conn, msg, &h.dbus);
    // The tick comes after the call, so it works on whatever the message has just changed.
    if (flags & 2)
        nxItemTick(&h.root);
    dbus_message_unref(msg);
    // Blocks until the queued replies are written out, so that the check below comes after they
    // have been sent.
    dbus_connection_flush(h.conn);
    // Whatever was asked, the export sends only what the connection accepts: it stays up and
    // authenticated.
    if (!dbus_connection_get_is_connected(h.conn) || !dbus_connection_get_is_authenticated(h.conn))
        std::abort();
    return 0;
}
