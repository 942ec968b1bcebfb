// What a D-Bus caller can hand the item export: a SetValue argument of any type and contents,
// read into an item of any type, and device texts of any bytes on their way out.
//   byte 0: the item's type; byte 1: how the rest arrives (a text, a byte array, or a whole
//   marshalled message); the rest: the contents.
// Properties checked: a sanitised text is always valid UTF-8; a number that was read goes out
// and comes back equal.

#include "tests/fuzz/fuzz_quiet.hpp"
#include "types/nx_dbus_item.hpp"

#include <dbus/dbus.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr uint32_t presets[] = {NX_UNKNOWN, NX_UN8,         NX_SN8,  NX_UN16,    NX_SN16, NX_UN32,
                                NX_SN32,    NX_FLOAT,       NX_STR,  NX_BUF,     NX_BIT1, NX_BIT4,
                                NX_BIT32,   NX_FLOAT_ARRAY, NX_HEAP, NX_HEAP_STR};

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "property broken: %s\n", what);
        std::abort();
    }
}

DBusMessage* messageWith(int mode, const std::string& text, const uint8_t* bytes, size_t n) {
    if (mode == 2)
        return dbus_message_demarshal(reinterpret_cast<const char*>(bytes), static_cast<int>(n),
                                      nullptr);
    DBusMessage* msg = dbus_message_new_method_call("com.rizovovodivaz.fuzz", "/Item",
                                                    NX_DBUS_ITEM_INTERFACE, "SetValue");
    DBusMessageIter it, var, arr;
    dbus_message_iter_init_append(msg, &it);
    if (mode == 0) {
        const char* s = text.c_str();
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "s", &var);
        dbus_message_iter_append_basic(&var, DBUS_TYPE_STRING, &s);
    } else {
        dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "ay", &var);
        dbus_message_iter_open_container(&var, DBUS_TYPE_ARRAY, "y", &arr);
        dbus_message_iter_append_fixed_array(&arr, DBUS_TYPE_BYTE, &bytes, static_cast<int>(n));
        dbus_message_iter_close_container(&var, &arr);
    }
    dbus_message_iter_close_container(&it, &var);
    return msg;
}

bool isPlainNumber(uint32_t tp) {
    return tp == NX_UN8 || tp == NX_UN16 || tp == NX_SN16 || tp == NX_UN32 || tp == NX_SN32 ||
           tp == NX_FLOAT;
}

void roundTrip(const NxVariant& read) {
    DBusMessage* msg = dbus_message_new_signal("/Item", NX_DBUS_ITEM_INTERFACE, "Fuzz");
    DBusMessageIter out, in;
    dbus_message_iter_init_append(msg, &out);
    check(nxDbusAppendVariant(&out, &read) == 1, "a number has a D-Bus form");
    check(dbus_message_iter_init(msg, &in) != 0, "the appended value is there");
    NxVariant back{};
    back.type.tp = read.type.tp;
    if (nxVariantIsValid(&read)) {
        check(nxDbusMsgReadNxVariant(&in, &back) == 1, "a sent number reads back");
        check(nxVariantEqual(&read, &back) != 0, "a sent number reads back equal");
    }
    dbus_message_unref(msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    if (size < 2)
        return 0;
    uint32_t preset = presets[data[0] % std::size(presets)];
    int mode = data[1] % 3;
    const uint8_t* rest = data + 2;
    size_t n = size - 2;

    std::string text(reinterpret_cast<const char*>(rest), n);
    text.resize(std::char_traits<char>::length(text.c_str()));
    text.resize(nxDbusSanitizeUtf8(text.data()));
    check(dbus_validate_utf8(text.c_str(), nullptr) != 0, "a sanitised text is valid UTF-8");

    DBusMessage* msg = messageWith(mode, text, rest, n);
    if (msg == nullptr)
        return 0;
    DBusMessageIter it;
    if (dbus_message_iter_init(msg, &it)) {
        NxVariant v{};
        v.type.tp = preset;
        if (nxDbusMsgReadNxVariant(&it, &v)) {
            if (isPlainNumber(v.type.tp))
                roundTrip(v);
            nxVariantFree(&v);
        }
    }
    dbus_message_unref(msg);
    return 0;
}
