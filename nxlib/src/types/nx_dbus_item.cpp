/*
 * Publishes a tree of items on a D-Bus connection: calls become operations on an item, and changes
 * of an item become signals. The filter looks up the method in a table, finds the item from the
 * object path, runs the handler and sends what its Answer holds. Exporting puts this file's
 * callbacks and the connection on every item of the tree, and these callbacks emit
 * PropertiesChanged and export children added later. Both directions write values with
 * nxDbusAppendVariant, while SetValue reads them with nxDbusMsgReadNxVariant. The item's present
 * type guides how strings and byte arrays are read.
 */
#include "types/nx_dbus_item.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_str.hpp"
#include "types/nx_dbus_handles.hpp"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

using nxdbus::MessagePtr;

// Set only while the filter runs a handler. It points into the message being handled, so it must
// not outlive that message.
const char* currentSender = nullptr;

// Restores the previous sender instead of clearing it, so that a call handled inside another
// leaves the outer one's sender intact.
struct SenderScope {
    const char* previous;
    explicit SenderScope(const char* sender) : previous(currentSender) { currentSender = sender; }
    ~SenderScope() { currentSender = previous; }
    SenderScope(const SenderScope&) = delete;
    SenderScope& operator=(const SenderScope&) = delete;
};

NxDbus* itemDbus(NxItem* item) {
    return nxItemDbus(item);
}

bool isLeaf(NxItem* item) {
    return nxItemFirstChild(item) == nullptr;
}

// ---- UTF-8 -------------------------------------------------------------------------------

bool isCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence at p (no overlong forms, no surrogates, nothing
// above U+10FFFF), 0 when there is none.
size_t utf8Sequence(const unsigned char* p) {
    // Bytes are tested from left to right and the terminating zero is no continuation byte, so a
    // sequence cut off by the end of the text fails before anything beyond it is read. For
    // example, E2 82 AC gives 3, while C3 followed by the zero gives 0.
    unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    // C0 and C1 could only start overlong forms of ASCII, so the two-byte range begins at C2.
    if (c >= 0xC2 && c <= 0xDF)
        return isCont(p[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // Only the second byte has a narrowed range. After E0 it starts at A0, since lower values
        // would fit in two bytes; after ED it ends at 9F, since ED A0 would begin the surrogates.
        unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char hi = c == 0xED ? 0x9F : 0xBF;
        return p[1] >= lo && p[1] <= hi && isCont(p[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
        unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= lo && p[1] <= hi && isCont(p[2]) && isCont(p[3]) ? 4 : 0;
    }
    return 0;
}

// Text in this module reaches a message through here, because libdbus does not accept strings that
// are not valid UTF-8. Null is sent as an empty string. Valid text is passed on without a copy;
// otherwise a repaired copy is sent, so "a", FF, "b" arrives as "a?b".
int appendString(DBusMessageIter* it, const char* text) {
    if (text == nullptr)
        text = "";
    if (dbus_validate_utf8(text, nullptr))
        return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &text);
    std::string copy(text);
    copy.resize(nxDbusSanitizeUtf8(copy.data()));
    if (!dbus_validate_utf8(copy.c_str(), nullptr)) {
        // Whatever this library's idea of UTF-8 misses, plain ASCII always passes.
        for (char& ch : copy) {
            if (static_cast<unsigned char>(ch) >= 0x80)
                ch = '?';
        }
    }
    const char* s = copy.c_str();
    return dbus_message_iter_append_basic(it, DBUS_TYPE_STRING, &s);
}

// ---- Values ------------------------------------------------------------------------------

bool isNbitField(uint32_t tp) {
    return tp >= NX_BIT2 && tp <= NX_BIT32;
}

// The plain integer types; n-bit fields are not among them and are tested separately.
bool isIntegerTp(uint32_t tp) {
    return tp == NX_UN8 || tp == NX_SN8 || tp == NX_UN16 || tp == NX_SN16 || tp == NX_UN32 ||
           tp == NX_SN32;
}

// Whether the value's type has a D-Bus form (types without one are not appended at all).
bool hasDbusForm(uint32_t tp) {
    // NX_UNKNOWN is included so that a value without a type can still be sent as the empty array
    // that stands for an invalid value.
    return tp == NX_UNKNOWN || isIntegerTp(tp) || tp == NX_FLOAT || tp == NX_STR ||
           tp == NX_HEAP_STR || tp == NX_BUF || tp == NX_HEAP || tp == NX_BIT1 || isNbitField(tp) ||
           tp == NX_FLOAT_ARRAY;
}

// T must have exactly the size that libdbus expects for the type code, because the value is read
// through a pointer: a boolean needs dbus_bool_t, not bool. After a 0 the message is incomplete
// and must be dropped.
template <class T> int appendBasicVariant(DBusMessageIter* it, int type, const char* sig, T x) {
    DBusMessageIter var;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &var))
        return 0;
    if (!dbus_message_iter_append_basic(&var, type, &x)) {
        dbus_message_iter_abandon_container(it, &var);
        return 0;
    }
    return dbus_message_iter_close_container(it, &var);
}

template <class T>
int appendArrayVariant(DBusMessageIter* it, int type, const char* sig, const T* items, int n) {
    // The signature names the whole array, such as "ay", for the variant; skipping its first
    // character leaves the element signature "y" for the inner container. Containers are closed or
    // abandoned from the inside out.
    DBusMessageIter var, arr;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, &var))
        return 0;
    if (!dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, sig + 1, &arr)) {
        dbus_message_iter_abandon_container(it, &var);
        return 0;
    }
    // libdbus takes the address of the pointer to the elements. An empty array skips the call, so
    // the pointer may be null when n is 0.
    if (n > 0 && !dbus_message_iter_append_fixed_array(&arr, type, &items, n)) {
        dbus_message_iter_abandon_container(&var, &arr);
        dbus_message_iter_abandon_container(it, &var);
        return 0;
    }
    if (!dbus_message_iter_close_container(&var, &arr)) {
        dbus_message_iter_abandon_container(it, &var);
        return 0;
    }
    return dbus_message_iter_close_container(it, &var);
}

int appendStringVariant(DBusMessageIter* it, const char* text) {
    DBusMessageIter var;
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, "s", &var))
        return 0;
    if (!appendString(&var, text)) {
        dbus_message_iter_abandon_container(it, &var);
        return 0;
    }
    return dbus_message_iter_close_container(it, &var);
}

// Whole-text conversions: the text must convert completely and without a range error.
bool textToFloat(const char* text, float* out) {
    // An empty text leaves the end pointer at the start and is refused, as are trailing
    // characters: "1.5 V" fails. A number too large for a float, such as "1e50", sets ERANGE.
    // errno has to be cleared first because a successful conversion does not reset it.
    char* end = nullptr;
    errno = 0;
    float x = std::strtof(text, &end);
    if (end == text || *end != '\0' || errno == ERANGE)
        return false;
    *out = x;
    return true;
}

// With base 0 the prefix chooses the base: "0x10" gives 16 and "010" gives 8. The text is parsed
// in 64 bits so that the 32-bit limits can be tested before narrowing; "2147483648" is refused.
bool textToInt32(const char* text, int base, int32_t* out) {
    char* end = nullptr;
    errno = 0;
    long long x = std::strtoll(text, &end, base);
    if (end == text || *end != '\0' || errno == ERANGE || x < INT32_MIN || x > INT32_MAX)
        return false;
    *out = static_cast<int32_t>(x);
    return true;
}

bool textToUint32(const char* text, uint32_t* out) {
    // Skips the same blanks that strtoull skips, to see whether a minus sign follows. Without this
    // check "-18446744073709551615" would wrap to 1 and pass the range test below.
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    // strtoull takes a minus sign and wraps; an unsigned item has no negative texts.
    if (*p == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long x = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0' || errno == ERANGE || x > UINT32_MAX)
        return false;
    *out = static_cast<uint32_t>(x);
    return true;
}

// Converts a text to the type the variant holds on entry, which setValue takes from the item. That
// type is saved first, because the nxVariant setters used below write to the same variant. A
// return of 0 makes the call fail with invalid arguments.
int readText(const char* text, NxVariant* variant) {
    const NxDbusSettings* settings = nxDbusGetSettings();
    uint32_t preset = variant->type.tp;
    if (preset == NX_HEAP_STR && !settings->textItemsTakeIntegers) {
        nxVariantHeapStr(variant, text);
        return variant->value.Ptr != nullptr;
    }
    if (preset == NX_FLOAT) {
        float x;
        if (!textToFloat(text, &x))
            return 0;
        nxVariantFloat(variant, x);
        return 1;
    }
    if (isIntegerTp(preset) || nxVariantBitCount(preset) != 0) {
        // Unsigned 32-bit items need their own parser, since values above 2147483647 do not fit
        // the signed path that serves the other types.
        if (preset == NX_UN32) {
            uint32_t x;
            if (!textToUint32(text, &x))
                return 0;
            nxVariantUn32(variant, x);
        } else {
            int32_t x;
            if (!textToInt32(text, 0, &x))
                return 0;
            nxVariantSn32(variant, x);
        }
        // The number is so far a 32-bit value; this call turns it into the preset type, and a
        // result that is not valid refuses the text.
        nxVariantFromN32(variant, preset);
        return nxVariantIsValid(variant);
    }
    std::fputs("warning: type missing (please set it!). Trying int..\n", stderr);
    // Whatever the text holds: its leading decimal number, 0 when there is none, saturated to
    // 32 bits. The item's set callback decides; a byte-buffer item such as a tunnel refuses it.
    const long long x = std::strtoll(text, nullptr, 10);
    // "12abc" gives 12, "abc" gives 0 and "99999999999" gives 2147483647. The clamp comes before
    // the cast so that large numbers do not wrap.
    nxVariantSn32(variant, static_cast<int32_t>(std::clamp<long long>(x, INT32_MIN, INT32_MAX)));
    return 1;
}

// ---- Replies -----------------------------------------------------------------------------

// A handler's outcome: a reply to send, or no reply at all (answered stays false), in which
// case libdbus tells the caller that the method is unknown.
struct Answer {
    // Null while answered is true means that the reply could not be built; the filter then tries
    // to send a no-memory error instead.
    MessagePtr reply;
    bool answered = true;
    static Answer none() {
        Answer a;
        a.answered = false;
        return a;
    }
};

Answer errorReply(DBusMessage* call, const char* name, const char* text) {
    Answer a;
    a.reply.reset(dbus_message_new_error(call, name, text));
    return a;
}

// Collects a reply and remembers in `good` whether every step worked. The members are initialised
// in the order of declaration, so `reply` must stay before `good`, which tests it. done() hands
// over the message only when all went well, so a half-written one is never sent.
struct ReplyBuilder {
    MessagePtr reply;
    DBusMessageIter it;
    bool good;
    explicit ReplyBuilder(DBusMessage* call)
        : reply(dbusCreateReply(call, &it)), good(reply != nullptr) {}
    Answer done() {
        Answer a;
        if (good)
            a.reply = std::move(reply);
        return a;
    }
};

// Relative paths of the leaves below an item, in the walk order of nxItemForeach.
template <class F> struct LeafWalk {
    // Carries the starting item and the function through the untyped context pointer of
    // nxItemForeach. The walk object lives on the stack of forEachLeaf, which is enough because it
    // is used only during that call.
    NxItem* top;
    F fn;
    static void visit(NxItem* node, void* ctx) {
        auto* self = static_cast<LeafWalk*>(ctx);
        if (!isLeaf(node))
            return;
        char path[NX_DBUS_TEXT_SIZE];
        // A leaf whose path does not fit the buffer is left out, since a shortened path would name
        // a different item.
        if (nxItemRelativePath(self->top, node, path, sizeof path) >= sizeof path)
            return;
        self->fn(node, path);
    }
};
template <class F> void forEachLeaf(NxItem* top, F fn) {
    LeafWalk<F> walk{top, fn};
    nxItemForeach(top, LeafWalk<F>::visit, &walk);
}

// On success both containers are open and the caller must finish with closeDict, also after an
// error. On failure nothing is left open. As with plain arrays, the signature without its first
// character describes the element.
bool openDict(DBusMessageIter* it, const char* sig, DBusMessageIter* var, DBusMessageIter* arr) {
    if (!dbus_message_iter_open_container(it, DBUS_TYPE_VARIANT, sig, var))
        return false;
    if (!dbus_message_iter_open_container(var, DBUS_TYPE_ARRAY, sig + 1, arr)) {
        dbus_message_iter_abandon_container(it, var);
        return false;
    }
    return true;
}

// With `good` false it gives up both containers and returns false, so the caller can pass its own
// state on and store the result. A false result means that the message may not be sent.
bool closeDict(DBusMessageIter* it, DBusMessageIter* var, DBusMessageIter* arr, bool good) {
    if (!good) {
        dbus_message_iter_abandon_container(var, arr);
        dbus_message_iter_abandon_container(it, var);
        return false;
    }
    return dbus_message_iter_close_container(var, arr) &&
           dbus_message_iter_close_container(it, var);
}

// One dictionary entry: the key, then what `value` appends.
template <class F> bool appendEntry(DBusMessageIter* arr, const char* key, F value) {
    DBusMessageIter entry;
    if (!dbus_message_iter_open_container(arr, DBUS_TYPE_DICT_ENTRY, nullptr, &entry))
        return false;
    // The key must come before the value. The value callback writes straight into the entry, and
    // if it fails the entry is abandoned, which makes the whole dictionary unusable.
    if (!appendString(&entry, key) || !value(&entry)) {
        dbus_message_iter_abandon_container(arr, &entry);
        return false;
    }
    return dbus_message_iter_close_container(arr, &entry);
}

// A leaf answers with its own value, an item with children with a dictionary from relative path to
// leaf value. A leaf whose type has no D-Bus form gives an empty reply, or is missing from the
// dictionary.
Answer getValue(DBusMessage* call, NxItem* item) {
    ReplyBuilder r(call);
    if (!r.good)
        return r.done();
    if (isLeaf(item)) {
        NxVariant v;
        nxItemGetValue(item, &v);
        if (hasDbusForm(v.type.tp))
            r.good = nxDbusAppendVariant(&r.it, &v);
        return r.done();
    }
    DBusMessageIter var, arr;
    if (!openDict(&r.it, "a{sv}", &var, &arr)) {
        r.good = false;
        return r.done();
    }
    bool good = true;
    forEachLeaf(item, [&](NxItem* leaf, const char* path) {
        NxVariant v;
        nxItemGetValue(leaf, &v);
        // The walk cannot be stopped from inside, so after a failure the remaining leaves are
        // passed over without touching the abandoned entry.
        if (!good || !hasDbusForm(v.type.tp))
            return;
        good = appendEntry(&arr, path,
                           [&](DBusMessageIter* e) { return nxDbusAppendVariant(e, &v) != 0; });
    });
    r.good = closeDict(&r.it, &var, &arr, good);
    return r.done();
}

// A single text is answered as a plain string, but the texts of several leaves as a variant
// holding a dictionary. A length of at least the buffer size means that the text did not fit: a
// single item then gives no answer, while in the dictionary only that leaf is left out.
Answer getText(DBusMessage* call, NxItem* item) {
    char text[NX_DBUS_TEXT_SIZE];
    if (isLeaf(item) || nxDbusGetSettings()->ownTextForParents) {
        size_t n = nxItemGetText(item, text, sizeof text);
        if (n >= sizeof text)
            return Answer::none();
        ReplyBuilder r(call);
        r.good = r.good && appendString(&r.it, text);
        return r.done();
    }
    ReplyBuilder r(call);
    if (!r.good)
        return r.done();
    DBusMessageIter var, arr;
    if (!openDict(&r.it, "a{ss}", &var, &arr)) {
        r.good = false;
        return r.done();
    }
    bool good = true;
    forEachLeaf(item, [&](NxItem* leaf, const char* path) {
        size_t n = nxItemGetText(leaf, text, sizeof text);
        if (!good || n >= sizeof text)
            return;
        good = appendEntry(&arr, path, [&](DBusMessageIter* e) { return appendString(e, text); });
    });
    r.good = closeDict(&r.it, &var, &arr, good);
    return r.done();
}

Answer getDescription(DBusMessage* call, NxItem* item) {
    char text[NX_DBUS_DESCRIPTION_SIZE];
    size_t n = nxItemGetDescription(item, text, sizeof text);
    if (n >= sizeof text)
        return Answer::none();
    ReplyBuilder r(call);
    r.good = r.good && appendString(&r.it, text);
    return r.done();
}

// Shared by the handlers that return one variant. A type without a D-Bus form yields a reply with
// no arguments instead of an error.
Answer answerVariant(DBusMessage* call, const NxVariant& v) {
    ReplyBuilder r(call);
    if (r.good && hasDbusForm(v.type.tp))
        r.good = nxDbusAppendVariant(&r.it, &v);
    return r.done();
}

Answer getMin(DBusMessage* call, NxItem* item) {
    NxVariant v;
    nxItemGetMin(item, &v);
    return answerVariant(call, v);
}

Answer getMax(DBusMessage* call, NxItem* item) {
    NxVariant v;
    nxItemGetMax(item, &v);
    return answerVariant(call, v);
}

Answer getDefault(DBusMessage* call, NxItem* item) {
    NxVariant v;
    nxItemGetDefault(item, &v);
    return answerVariant(call, v);
}

// SetValue and SetDefault report through this number: 0 when the item took the value, -1 when it
// did not. Malformed arguments are reported as a D-Bus error instead.
Answer answerRetval(DBusMessage* call, dbus_int32_t rc) {
    ReplyBuilder r(call);
    r.good = r.good && dbus_message_iter_append_basic(&r.it, DBUS_TYPE_INT32, &rc);
    return r.done();
}

Answer setValue(DBusMessage* call, NxItem* item) {
    NxVariant v;
    // Peeking supplies the item's type, which decides how a string or byte array is read. The
    // pointer that came along belongs to the item, so it is cleared: otherwise it would trip the
    // assertion for byte arrays, or the item's storage could be freed below after a refusal.
    nxItemPeekValue(item, &v);
    v.value.Ptr = nullptr;
    DBusMessageIter args;
    if (!dbus_message_iter_init(call, &args) || !nxDbusMsgReadNxVariant(&args, &v))
        return errorReply(call, DBUS_ERROR_INVALID_ARGS, "expected variant");
    // An accepted value belongs to the item (or its set callback) from here on.
    if (nxItemSetValue(item, &v))
        return answerRetval(call, 0);
    // A refused value is still ours, including any heap copy made while reading it.
    nxVariantFree(&v);
    return answerRetval(call, -1);
}

Answer setDefault(DBusMessage* call, NxItem* item) {
    NxVariant d;
    // An item without a valid default answers -1 and keeps its value.
    nxItemGetDefault(item, &d);
    if (!nxVariantIsValid(&d))
        return answerRetval(call, -1);
    // The item owns the storage of its default; a heap value is handed on as a copy of its
    // own, or the item would free its default when the value is next replaced.
    if (d.type.tp == NX_HEAP)
        nxVariantHeapCopy(&d, d.value.Ptr, d.type.len);
    else if (d.type.tp == NX_HEAP_STR)
        nxVariantHeapStr(&d, static_cast<const char*>(d.value.Ptr));
    if (nxItemSetValue(item, &d))
        return answerRetval(call, 0);
    nxVariantFree(&d);
    return answerRetval(call, -1);
}

// Expects two strings, the interface and the property; both point into the call and need no
// freeing. Another interface is an error, whereas a property name not listed here gets an empty
// reply.
Answer getProperty(DBusMessage* call, NxItem* item) {
    DBusMessageIter args;
    const char* interface = nullptr;
    const char* property = nullptr;
    if (!dbus_message_iter_init(call, &args) ||
        dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
        return errorReply(call, DBUS_ERROR_INVALID_ARGS, "interface");
    dbus_message_iter_get_basic(&args, &interface);
    if (!dbus_message_iter_next(&args) || dbus_message_iter_get_arg_type(&args) != DBUS_TYPE_STRING)
        return errorReply(call, DBUS_ERROR_INVALID_ARGS, "property");
    dbus_message_iter_get_basic(&args, &property);
    if (std::strcmp(interface, NX_DBUS_ITEM_INTERFACE) != 0)
        return errorReply(call, DBUS_ERROR_UNKNOWN_INTERFACE, interface);
    std::string_view name(property);
    NxVariant v;
    if (name == "Value") {
        nxItemGetValue(item, &v);
    } else if (name == "Min") {
        nxItemGetMin(item, &v);
    } else if (name == "Max") {
        nxItemGetMax(item, &v);
    } else if (name == "Default") {
        nxItemGetDefault(item, &v);
    } else if (name == "Text") {
        char text[NX_DBUS_TEXT_SIZE];
        // The text is wrapped in a variant here, as Properties.Get requires, unlike the plain
        // string from GetText. A text too long for the buffer is an error here, not a missing
        // answer.
        if (nxItemGetText(item, text, sizeof text) >= sizeof text)
            return errorReply(call, DBUS_ERROR_NO_MEMORY, nullptr);
        ReplyBuilder r(call);
        r.good = r.good && appendStringVariant(&r.it, text);
        return r.done();
    } else {
        ReplyBuilder r(call);
        return r.done();
    }
    return answerVariant(call, v);
}

// The same for every item. The table of methods further down is kept separately, so a method added
// there has to be described here by hand for clients to discover it.
const char* const introspectInterfaces =
    "\t<interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "\t\t<method name=\"Introspect\">\n"
    "\t\t\t<arg name=\"data\" direction=\"out\" type=\"s\"/>\n"
    "\t\t</method>\n"
    "\t</interface>\n"
    "\t<interface name=\"org.freedesktop.DBus.Properties\">\n"
    "\t\t<method name=\"Get\">\n"
    "\t\t\t<arg name=\"interface\" direction=\"in\" type=\"s\"/>\n"
    "\t\t\t<arg name=\"property\" direction=\"in\" type=\"s\"/>\n"
    "\t\t\t<arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "\t\t</method>\n"
    "\t</interface>\n"
    "\t<interface name=\"com.rizovovodivaz.BusItem\">\n"
    "\t\t<method name=\"GetDescription\">\n"
    "\t\t\t<arg name=\"language\" direction=\"in\" type=\"s\"/>\n"
    "\t\t\t<arg name=\"length\" direction=\"in\" type=\"i\"/>\n"
    "\t\t\t<arg name=\"descr\" direction=\"out\" type=\"s\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"GetValue\">\n"
    "\t\t\t<arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"GetText\">\n"
    "\t\t\t<arg name=\"value\" direction=\"out\" type=\"s\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"SetValue\">\n"
    "\t\t\t<arg name=\"value\" direction=\"in\" type=\"v\"/>\n"
    "\t\t\t<arg name=\"retval\" direction=\"out\" type=\"i\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"GetMin\">\n"
    "\t\t\t<arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"GetMax\">\n"
    "\t\t\t<arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"SetDefault\">\n"
    "\t\t\t<arg name=\"retval\" direction=\"out\" type=\"i\"/>\n"
    "\t\t</method>\n"
    "\t\t<method name=\"GetDefault\">\n"
    "\t\t\t<arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "\t\t</method>\n"
    "\t\t<property name=\"Value\" type=\"v\" access=\"readwrite\"/>\n"
    "\t\t<property name=\"Min\" type=\"v\" access=\"readwrite\"/>\n"
    "\t\t<property name=\"Max\" type=\"v\" access=\"readwrite\"/>\n"
    "\t\t<property name=\"Text\" type=\"s\" access=\"read\"/>\n"
    "\t\t<property name=\"Default\" type=\"v\" access=\"read\"/>\n"
    "\t\t<signal name=\"PropertiesChanged\">\n"
    "\t\t\t<arg name=\"changes\" type=\"a{sv}\"/>\n"
    "\t\t</signal>\n"
    "\t</interface>\n";

// Frees the string on every way out of the function that builds it.
struct StrScope {
    NxStr str;
    StrScope(uint32_t size, uint32_t step) { nxStrInit(&str, size, step); }
    ~StrScope() { nxStrFree(&str); }
    StrScope(const StrScope&) = delete;
    StrScope& operator=(const StrScope&) = delete;
};

// Lists only the direct children, by name; a client explores the tree by introspecting each
// child's path in turn. Names are escaped because they stand inside an XML attribute.
Answer introspect(DBusMessage* call, NxItem* item) {
    StrScope xml(2048, 512);
    NxStr* out = &xml.str;
    nxStrAppend(out, DBUS_INTROSPECT_1_0_XML_DOCTYPE_DECL_NODE);
    nxStrAppend(out, "<node>\n");
    nxStrAppend(out, introspectInterfaces);
    for (NxItem* child = nxItemFirstChild(item); child != nullptr;
         child = nxItemNextSibling(child)) {
        nxStrAppend(out, "\t<node name=\"");
        nxStrAppendXmlEscaped(out, nxItemId(child) != nullptr ? nxItemId(child) : "", false);
        nxStrAppend(out, "\"/>\n");
    }
    nxStrAppend(out, "</node>");
    // A failed append is recorded in the string, so one test after all of them is enough. No
    // partial document is sent.
    if (out->error) {
        std::fputs("Out Of Memory!\n", stderr);
        return Answer::none();
    }
    ReplyBuilder r(call);
    r.good = r.good && appendString(&r.it, nxStrData(out));
    return r.done();
}

struct Method {
    const char* interface;
    const char* member;
    Answer (*handle)(DBusMessage* call, NxItem* item);
};

// Calls are matched by interface and member together. libdbus treats a call without an interface
// as matching any, so such a call is found by its member name alone; this is unambiguous as long
// as member names in the table differ.
constexpr Method methods[] = {
    {.interface = "org.freedesktop.DBus.Introspectable",
     .member = "Introspect",
     .handle = introspect},
    {.interface = "org.freedesktop.DBus.Properties", .member = "Get", .handle = getProperty},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "GetValue", .handle = getValue},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "GetText", .handle = getText},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "GetDescription", .handle = getDescription},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "GetMin", .handle = getMin},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "GetMax", .handle = getMax},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "SetValue", .handle = setValue},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "GetDefault", .handle = getDefault},
    {.interface = NX_DBUS_ITEM_INTERFACE, .member = "SetDefault", .handle = setDefault},
};

const Method* findMethod(DBusMessage* msg) {
    for (const Method& m : methods) {
        if (dbus_message_is_method_call(msg, m.interface, m.member))
            return &m;
    }
    return nullptr;
}

// ---- Export ------------------------------------------------------------------------------

void exportNode(NxItem* item, void* dbus) {
    // Adapts setItemProperties to the callback form of nxItemForeach.
    setItemProperties(item, static_cast<NxDbus*>(dbus));
}

void unexportNode(NxItem* item, void*) {
    // Only our own callbacks go; an owner's callback in a slot stays where it is.
    if (item->changed == nxDbusSendValueChanged)
        nxItemSetChangedCallback(item, nullptr);
    if (item->minChanged == nxDbusSendLimitsChanged)
        nxItemSetMinChangedCallback(item, nullptr);
    if (item->maxChanged == nxDbusSendLimitsChanged)
        nxItemSetMaxChangedCallback(item, nullptr);
    if (item->defaultChanged == nxDbusSendLimitsChanged)
        nxItemSetDefaultChangedCallback(item, nullptr);
    if (item->childAdded == nxDbusChildAdded)
        nxItemSetChildAddedCallback(item, nullptr);
    if (item->remove == nxDbusItemRemoved)
        nxItemSetRemoveCallback(item, nullptr);
    // Clears the connection last, after the callbacks; from then on the item counts as not
    // exported and may be exported again.
    nxItemSetDbus(item, nullptr);
}

// A PropertiesChanged signal of the item, its a{sv} filled by `fill`.
template <class F> void sendChanged(NxItem* item, F fill) {
    // Items without a connection send nothing. A path that does not fit or is no valid object path
    // also drops the signal, because libdbus does not accept such a path when the message is
    // created.
    NxDbus* dbus = itemDbus(item);
    if (dbus == nullptr || dbus->conn == nullptr)
        return;
    char path[NX_DBUS_TEXT_SIZE];
    int n = nxDbusItemPath(item, path, sizeof path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || !dbus_validate_path(path, nullptr))
        return;
    MessagePtr msg(dbus_message_new_signal(path, NX_DBUS_ITEM_INTERFACE, "PropertiesChanged"));
    if (!msg)
        return;
    DBusMessageIter it, arr;
    dbus_message_iter_init_append(msg.get(), &it);
    // The changes are the signal's argument themselves, an array of entries and not a variant
    // around one. If `fill` fails the whole signal is dropped, and the message is released on
    // return.
    if (!dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &arr))
        return;
    if (!fill(&arr)) {
        dbus_message_iter_abandon_container(&it, &arr);
        return;
    }
    if (!dbus_message_iter_close_container(&it, &arr))
        return;
    dbusSend(dbus->conn, msg.get());
}

bool appendValueEntry(DBusMessageIter* arr, const char* key, const NxVariant& v) {
    // A value without a D-Bus form is left out but counts as success, so that the other entries of
    // the signal are still sent.
    if (!hasDbusForm(v.type.tp))
        return true;
    return appendEntry(arr, key,
                       [&](DBusMessageIter* e) { return nxDbusAppendVariant(e, &v) != 0; });
}

} // namespace

size_t nxDbusSanitizeUtf8(char* text) {
    auto* p = reinterpret_cast<unsigned char*>(text);
    size_t in = 0, out = 0;
    while (p[in] != '\0') {
        size_t n = utf8Sequence(p + in);
        if (n == 0) {
            p[out++] = '?';
            ++in;
        } else {
            std::memmove(p + out, p + in, n);
            in += n;
            out += n;
        }
    }
    p[out] = '\0';
    return out;
}

// Null outside a handler. A set callback can use it to learn who is writing, but must copy the
// name to keep it beyond the call.
const char* nxDbusCurrentSender(void) {
    return currentSender;
}

int nxDbusAppendVariant(DBusMessageIter* it, const NxVariant* v) {
    uint32_t tp = v->type.tp;
    if (!hasDbusForm(tp))
        return 0;
    // D-Bus has no null, so an invalid value of any supported type is sent as an empty array of
    // integers. Receivers have to tell it from a real value by its type.
    if (!nxVariantIsValid(v))
        return appendArrayVariant<dbus_int32_t>(it, DBUS_TYPE_INT32, "ai", nullptr, 0);
    switch (tp) {
    case NX_UN8:
        return appendBasicVariant<unsigned char>(it, DBUS_TYPE_BYTE, "y", v->value.Un8);
    case NX_SN8:
        // D-Bus has no signed byte, so the value is widened: -5 travels as the 32-bit integer -5.
        return appendBasicVariant<dbus_int32_t>(it, DBUS_TYPE_INT32, "i", v->value.Sn8);
    case NX_UN16:
        return appendBasicVariant<dbus_uint16_t>(it, DBUS_TYPE_UINT16, "q", v->value.Un16);
    case NX_SN16:
        return appendBasicVariant<dbus_int16_t>(it, DBUS_TYPE_INT16, "n", v->value.Sn16);
    case NX_UN32:
        return appendBasicVariant<dbus_uint32_t>(it, DBUS_TYPE_UINT32, "u", v->value.Un32);
    case NX_SN32:
        return appendBasicVariant<dbus_int32_t>(it, DBUS_TYPE_INT32, "i", v->value.Sn32);
    case NX_FLOAT:
        // D-Bus has no single-precision type either, so floats travel as doubles, which represent
        // them exactly.
        return appendBasicVariant<double>(it, DBUS_TYPE_DOUBLE, "d", v->value.Float);
    case NX_STR:
    case NX_HEAP_STR:
        return appendStringVariant(it, static_cast<const char*>(v->value.Ptr));
    case NX_BUF:
    case NX_HEAP:
        return appendArrayVariant(it, DBUS_TYPE_BYTE, "ay",
                                  static_cast<const unsigned char*>(v->value.Ptr), v->type.len);
    case NX_BIT1:
        return appendBasicVariant<dbus_bool_t>(it, DBUS_TYPE_BOOLEAN, "b", v->value.Un32 & 1);
    case NX_FLOAT_ARRAY: {
        // Large enough for every float array, since a variant's 8-bit length stops at 255. The
        // elements must be widened into a separate array because D-Bus arrays of doubles are
        // appended as one block.
        double wide[256];
        const auto* floats = static_cast<const float*>(v->value.Ptr);
        for (int k = 0; k < v->type.len; ++k)
            wide[k] = floats[k];
        return appendArrayVariant(it, DBUS_TYPE_DOUBLE, "ad", wide, v->type.len);
    }
    default: // n-bit fields
        return appendBasicVariant<dbus_uint32_t>(it, DBUS_TYPE_UINT32, "u", v->value.Un32);
    }
}

// For numbers the type in the message decides what the variant becomes, and the conversion to the
// item's own type is not done here. Only strings and arrays look at the type set beforehand. Types
// without a case, such as booleans and 64-bit integers, return 0.
int nxDbusMsgReadNxVariant(DBusMessageIter* iter, NxVariant* variant) {
    if (dbus_message_iter_get_arg_type(iter) != DBUS_TYPE_VARIANT)
        return 0;
    DBusMessageIter in;
    dbus_message_iter_recurse(iter, &in);
    switch (dbus_message_iter_get_arg_type(&in)) {
    case DBUS_TYPE_DOUBLE: {
        double d;
        dbus_message_iter_get_basic(&in, &d);
        // Beyond the float range the narrowing is undefined; such a value is an infinity.
        float f = std::isnan(d)  ? NAN
                  : d > FLT_MAX  ? INFINITY
                  : d < -FLT_MAX ? -INFINITY
                                 : static_cast<float>(d);
        nxVariantFloat(variant, f);
        return 1;
    }
    case DBUS_TYPE_BYTE: {
        unsigned char x;
        dbus_message_iter_get_basic(&in, &x);
        nxVariantUn8(variant, x);
        return 1;
    }
    case DBUS_TYPE_UINT16: {
        dbus_uint16_t x;
        dbus_message_iter_get_basic(&in, &x);
        nxVariantUn16(variant, x);
        return 1;
    }
    case DBUS_TYPE_INT16: {
        dbus_int16_t x;
        dbus_message_iter_get_basic(&in, &x);
        nxVariantSn16(variant, x);
        return 1;
    }
    case DBUS_TYPE_INT32: {
        dbus_int32_t x;
        dbus_message_iter_get_basic(&in, &x);
        nxVariantSn32(variant, x);
        return 1;
    }
    case DBUS_TYPE_UINT32: {
        dbus_uint32_t x;
        dbus_message_iter_get_basic(&in, &x);
        nxVariantUn32(variant, x);
        return 1;
    }
    case DBUS_TYPE_ARRAY: {
        // Only byte arrays for items that hold a heap buffer are taken. The element type must be
        // known before the array is read as one fixed block.
        if (dbus_message_iter_get_element_type(&in) != DBUS_TYPE_BYTE ||
            variant->type.tp != NX_HEAP || nxDbusGetSettings()->refuseByteArrays)
            return 0;
        DBusMessageIter arr;
        dbus_message_iter_recurse(&in, &arr);
        const unsigned char* bytes = nullptr;
        int n = 0;
        dbus_message_iter_get_fixed_array(&arr, &bytes, &n);
        // A variant's length holds 8 bits.
        if (n < 0 || n > 255)
            return 0;
        // The copy replaces the pointer without freeing it, so the caller has to pass the variant
        // with a null pointer, as setValue does.
        NX_ASSERT(variant->value.Ptr == nullptr, "variant->value.Ptr == ((void *)0)");
        nxVariantHeapCopy(variant, bytes, static_cast<size_t>(n));
        // A null pointer after the copy means out of memory, except for an empty array, which
        // needs no storage.
        return n == 0 || variant->value.Ptr != nullptr;
    }
    case DBUS_TYPE_STRING: {
        const char* text = nullptr;
        dbus_message_iter_get_basic(&in, &text);
        return readText(text, variant);
    }
    default:
        return 0;
    }
}

// Messages that match no method go on to other filters and handlers of the connection. A matching
// call for an unknown path is answered with an error here, so it does not travel further.
DBusHandlerResult nxDbusItemFilter(DBusConnection* conn, DBusMessage* message, void* data) {
    const Method* method = findMethod(message);
    if (method == nullptr)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    auto* dbus = static_cast<NxDbus*>(data);
    // Must stay alive while the handler runs, since set callbacks may ask for the sender.
    SenderScope sender(dbus_message_get_sender(message));
    NxItem* item = dbus->items != nullptr
                       ? nxDbusFindItem(dbus->items, dbus_message_get_path(message))
                       : nullptr;
    Answer a = item == nullptr ? errorReply(message, DBUS_ERROR_UNKNOWN_OBJECT, nullptr)
                               : method->handle(message, item);
    if (!a.answered)
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    // Second attempt for a reply that could not be built. If even this small message fails,
    // nothing is sent, but the call still counts as handled.
    if (!a.reply)
        a.reply.reset(dbus_message_new_error(message, DBUS_ERROR_NO_MEMORY, nullptr));
    // A caller may ask for no reply; the handler has run all the same, so a SetValue of this kind
    // still takes effect.
    if (a.reply && !dbus_message_get_no_reply(message))
        dbusSend(conn, a.reply.get());
    return DBUS_HANDLER_RESULT_HANDLED;
}

// One root per connection: the previous tree has to be unexported or removed first. The root
// answers at "/" and the items below it at their paths relative to it.
void nxDbusItemInit(NxDbus* dbus, NxItem* root) {
    NX_ASSERT(dbus->items == nullptr, "dbus->items == ((void *)0)");
    dbus->items = root;
    nxItemForeach(root, exportNode, dbus);
}

// Takes over six callback slots and replaces what was in them, so owners must install callbacks of
// their own afterwards. The assertion catches an item being exported twice.
void setItemProperties(NxItem* item, NxDbus* dbus) {
    NX_ASSERT(nxItemDbus(item) == nullptr, "nxItemDbus(item) == ((void *)0)");
    nxItemSetChangedCallback(item, nxDbusSendValueChanged);
    nxItemSetMinChangedCallback(item, nxDbusSendLimitsChanged);
    nxItemSetMaxChangedCallback(item, nxDbusSendLimitsChanged);
    nxItemSetDefaultChangedCallback(item, nxDbusSendLimitsChanged);
    nxItemSetChildAddedCallback(item, nxDbusChildAdded);
    nxItemSetRemoveCallback(item, nxDbusItemRemoved);
    nxItemSetDbus(item, dbus);
}

// Nothing happens while the parent is not exported; the child is then covered when the tree above
// it is. No item of the added subtree may be exported already, or setItemProperties asserts.
void nxDbusChildAdded(NxItem* child) {
    NxItem* parent = nxItemParent(child);
    NxDbus* dbus = parent != nullptr ? itemDbus(parent) : nullptr;
    // The whole subtree: a branch built first and attached afterwards is published entire.
    if (dbus != nullptr)
        nxItemForeach(child, exportNode, dbus);
}

void nxDbusItemRemoved(NxItem* item) {
    // The connection is read before the walk, because unexporting clears it on this very item.
    // Removing the root also empties the connection's slot, and later calls then get an
    // unknown-object error.
    NxDbus* dbus = itemDbus(item);
    if (dbus != nullptr && dbus->items == item)
        dbus->items = nullptr;
    nxItemForeach(item, unexportNode, nullptr);
}

// Leaves the items themselves alone; only the links between the tree and the connection are cut.
// nxDbusDisconnect relies on this before it frees the record.
void nxDbusItemUnexport(NxDbus* dbus) {
    if (dbus->items == nullptr)
        return;
    nxItemForeach(dbus->items, unexportNode, nullptr);
    dbus->items = nullptr;
}

// Returns the full length without the terminating zero, even if the buffer is too small, so a
// result of at least `size` means truncation. "Ac/Power" below the root gives "/Ac/Power", length
// 9, and needs 10 bytes. An item that is not exported gets its ordinary path.
int nxDbusItemPath(NxItem* item, char* buffer, size_t size) {
    NxDbus* dbus = itemDbus(item);
    NxItem* root = dbus != nullptr ? dbus->items : nullptr;
    if (root == nullptr)
        return static_cast<int>(nxItemPath(item, buffer, size));
    // There is no room for the slash and the zero, so only the length is worked out.
    if (size < 2) {
        if (size == 1)
            buffer[0] = '\0';
        return 1 + static_cast<int>(nxItemRelativePath(root, item, nullptr, 0));
    }
    buffer[0] = '/';
    return 1 + static_cast<int>(nxItemRelativePath(root, item, buffer + 1, size - 1));
}

// The inverse of nxDbusItemPath for exported items: "/" is the root itself, and the rest of a
// longer path is looked up below it. Null means that no such object exists.
NxItem* nxDbusFindItem(NxItem* root, const char* objectPath) {
    if (root == nullptr || objectPath == nullptr || objectPath[0] != '/')
        return nullptr;
    const char* rest = objectPath + 1;
    // "//x" would start again at the topmost item, outside the exported tree.
    if (rest[0] == '/')
        return nullptr;
    if (rest[0] == '\0')
        return root;
    return nxItemByPath(root, rest);
}

void nxDbusSendValueChanged(NxItem* item) {
    sendChanged(item, [&](DBusMessageIter* arr) {
        NxVariant v;
        nxItemGetValue(item, &v);
        if (!appendValueEntry(arr, "Value", v))
            return false;
        char text[NX_DBUS_TEXT_SIZE];
        // A text that does not fit is left out, and the signal goes out with the value alone. The
        // value is read at the time of sending, so the signal carries the present state.
        if (nxItemGetText(item, text, sizeof text) >= sizeof text)
            return true;
        return appendEntry(arr, "Text",
                           [&](DBusMessageIter* e) { return appendStringVariant(e, text) != 0; });
    });
}

// Serves the minimum, maximum and default callbacks alike. It cannot tell which one changed, so
// each signal carries all three that have a D-Bus form.
void nxDbusSendLimitsChanged(NxItem* item) {
    sendChanged(item, [&](DBusMessageIter* arr) {
        NxVariant min, max, def;
        nxItemGetMin(item, &min);
        nxItemGetMax(item, &max);
        nxItemGetDefault(item, &def);
        return appendValueEntry(arr, "Min", min) && appendValueEntry(arr, "Max", max) &&
               appendValueEntry(arr, "Default", def);
    });
}
