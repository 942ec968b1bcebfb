// The item export on a real private dbus-daemon: the library runs on a loop thread, the test
// calls it from the main thread through a plain libdbus client, as another process would.

#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "tests/support/loop_thread.hpp"
#include "tests/support/wait.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using nxtest::DbusValue;

namespace {

// publish() requests this name on the private daemon, and the client calls in the tests address
// it. publish() also waits for it to appear before the first call goes out.
constexpr const char* service = "com.rizovovodivaz.test";

constexpr auto un8 = nxVariantOfUn8;
constexpr auto sn32 = nxVariantOfSn32;
constexpr auto flt = nxVariantOfFloat;
// Only the signature is filled in, so the value stands for an array with no elements. The SetValue
// table passes "as", an array type that SetValue is expected to turn down.
DbusValue emptyArrayOf(const char* sig) {
    DbusValue v;
    v.sig = sig;
    return v;
}

constexpr auto invalidOf = nxVariantOfInvalid;

// What a set callback saw, and whether it accepts.
struct SetRecord {
    int calls = 0;
    // A plain copy of the struct. For heap types its pointer is dead once an accepting callback
    // has freed the value, so the tests read numbers from here and take texts and bytes from the
    // copies below.
    NxVariant last{};
    std::string text; // the heap text it was handed, copied before it is freed
    std::vector<uint8_t> bytes;
    const char* sender = nullptr;
    std::string senderName;
    // False makes recordSet return 0, which the client sees as -1. Tests of what was read leave it
    // so; the ownership test turns it on.
    bool accept = false;
};

// Set callback shared by the tests; ctx is the SetRecord of the item. It runs on the loop thread
// while the client waits for the SetValue reply, so once that reply is back the record is complete
// and the main thread can read it.
int recordSet(NxItem*, void* ctx, const NxVariant* value) {
    auto* r = static_cast<SetRecord*>(ctx);
    ++r->calls;
    r->last = *value;
    // A std::string must not be built from a null pointer, so a missing sender is recorded as an
    // empty name.
    r->senderName = nxDbusCurrentSender() != nullptr ? nxDbusCurrentSender() : "";
    if (value->type.tp == NX_HEAP_STR && value->value.Ptr != nullptr)
        r->text = static_cast<const char*>(value->value.Ptr);
    // Bytes are copied by the length in the type and not up to a terminator, so a payload of {0,
    // 0} is recorded as two bytes.
    if (value->type.tp == NX_HEAP && value->value.Ptr != nullptr) {
        const auto* p = static_cast<const uint8_t*>(value->value.Ptr);
        r->bytes.assign(p, p + value->type.len);
    }
    if (!r->accept)
        return 0;
    // An accepting callback owns the value; this one keeps nothing.
    NxVariant owned = *value;
    // The value arrives through a pointer to const, so it is freed through a copy that shares its
    // storage. A refusing callback returns before this line and leaves the value with its caller.
    nxVariantFree(&owned);
    return 1;
}

// A formatter whose text never fits a smaller buffer: snprintf cuts what it writes but returns the
// full 300, and that count is how a caller can tell that the text was cut.
size_t longText(const NxVariant*, const void*, char* buffer, size_t size) {
    std::string t(300, 'x');
    return static_cast<size_t>(snprintf(buffer, size, "%s", t.c_str()));
}

// Mixes bad bytes with good ones: 0xff is never valid UTF-8, 0xc3 lacks its second byte because
// '(' follows, then comes one complete three-byte sequence, and the last two bytes begin another
// that is cut short.
size_t badUtf8Text(const NxVariant*, const void*, char* buffer, size_t size) {
    return static_cast<size_t>(snprintf(buffer, size, "ok\xff\xc3(\xe2\x82\xac\xe2\x82"));
}

// Works like longText, but for descriptions: it returns 250 whatever the buffer holds, and the
// export is expected to treat that as not fitting.
size_t longDescription(NxItem*, char* buffer, size_t size) {
    std::string t(250, 'd');
    return static_cast<size_t>(snprintf(buffer, size, "%s", t.c_str()));
}

// Fixture with its own daemon and an item tree. SetUp does not connect yet, so a test can add
// items, callbacks and settings first and then call publish(). After that the tree is touched
// through loop.run, and the client speaks to it over the bus from the main thread.
class DbusItemTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.start()) << bus.error();
        root = nxItemCreateChild(nullptr, "root");
        ASSERT_NE(root, nullptr);
    }

    void TearDown() override {
        // The connection goes before the tree, so that removing the items has no live export left
        // to signal on. A test that never published, or that disconnected by itself, leaves dbus
        // null here.
        loop.run([&] {
            if (dbus != nullptr)
                nxDbusDisconnect(dbus);
            nxItemRemoveTree(root);
            // The settings are set without naming a connection, so they would outlast this
            // fixture. Default ones are put back here, or a test that changed them would influence
            // the tests after it in the same process.
            NxDbusSettings plain;
            nxDbusSetSettings(&plain);
            nxDbusSetEventBase(nullptr);
        });
        // Stopped last, because the cleanup above still has to run on the loop thread.
        loop.stop();
    }

    // Exports `root` under the test service and connects the client.
    void publish() {
        // The event base has to be set before connecting, since a connection made without one
        // warns about a missing backend. The tree is exported before the name is requested, so a
        // client that sees the name already finds the items.
        loop.run([&] {
            nxDbusSetEventBase(loop.base());
            dbus = nxDbusConnect(bus.address().c_str());
            // Leaves just the lambda. The failure is reported by the assertion on dbus after
            // loop.run, back on the test thread.
            if (dbus == nullptr)
                return;
            nxDbusItemInit(dbus, root);
            nxDbusRequestName(dbus, service);
        });
        ASSERT_NE(dbus, nullptr);
        ASSERT_TRUE(client.connect(bus.address())) << client.error();
        ASSERT_TRUE(client.waitForName(service, 5s));
    }

    // Creates the item on the loop thread, together with the parents its path names, so it works
    // before and after publish(). The variant is taken by value, so a caller's scratch variant can
    // be filled anew for the next item.
    NxItem* add(const char* path, NxVariant value, const NxVariantFmt* fmt = &nxVariantFmtPlain) {
        NxItem* item = nullptr;
        loop.run([&] { item = nxItemCreateFmt(root, path, &value, fmt); });
        EXPECT_NE(item, nullptr) << path;
        return item;
    }

    // Changes the item from the service's own side rather than through a SetValue call. loop.run
    // returns after the change is made, so a following ping is sent later than any signal the
    // change caused.
    void setLocal(NxItem* item, NxVariant value) {
        loop.run([&] { nxItemSetLocal(item, &value); });
    }

    // Members are destroyed in reverse order, so the client and the loop are gone before the
    // daemon they were connected to.
    nxtest::DbusDaemon bus;
    nxtest::LoopThread loop;
    nxtest::DbusClient client;
    NxDbus* dbus = nullptr;
    NxItem* root = nullptr;
};

TEST_F(DbusItemTest, GetValueMapsEveryTypeToItsDbusForm) {
    // Static storage, so the text and arrays still exist when TearDown removes the items after
    // this body has returned.
    static const char text[] = "abc";
    static const uint8_t bytes[] = {1, 2, 250};
    static const float floats[] = {1.5f, -2.25f};
    // Scratch for the makers below: each one fills it and returns its address, and the row copies
    // the result at once. Initialisers in braces are evaluated in order, so reusing it for the
    // next row is sound.
    NxVariant v{};
    struct Row {
        const char* path;
        NxVariant value;
        DbusValue expected;
    } rows[] = {
        {"Un8", un8(5), DbusValue::byte(5)},
        {"Sn8", *nxVariantSn8(&v, -3), DbusValue::int32(-3)},
        {"Un16", *nxVariantUn16(&v, 65000), DbusValue::uint16(65000)},
        {"Sn16", *nxVariantSn16(&v, -300), DbusValue::int16(-300)},
        {"Un32", *nxVariantUn32(&v, 4000000000u), DbusValue::uint32(4000000000u)},
        {"Sn32", sn32(-70000), DbusValue::int32(-70000)},
        {"Float", flt(12.5f), DbusValue::dbl(12.5)},
        {"Str", *nxVariantStr(&v, text), DbusValue::str("abc")},
        {"HeapStr", *nxVariantHeapStr(&v, "heap"), DbusValue::str("heap")},
        {"Buf", *nxVariantBuf(&v, bytes, 3), DbusValue::bytes({1, 2, 250})},
        {"Heap", *nxVariantHeapCopy(&v, bytes, 2), DbusValue::bytes({1, 2})},
        {"Bit", *nxVariantBits(&v, 1, 1), DbusValue::boolean(true)},
        {"Bits4", *nxVariantBits(&v, 4, 9), DbusValue::uint32(9)},
        {"Floats", *nxVariantFloatArray(&v, floats, 2), DbusValue::doubles({1.5, -2.25})},
        {"InvalidFloat", invalidOf(NX_FLOAT), DbusValue::invalid()},
        {"InvalidUn8", invalidOf(NX_UN8), DbusValue::invalid()},
        {"InvalidStr", invalidOf(NX_STR), DbusValue::invalid()},
        {"Unknown", invalidOf(NX_UNKNOWN), DbusValue::invalid()},
    };
    for (Row& row : rows)
        add(row.path, row.value);
    publish();
    // D-Bus has no signed byte, so Sn8 is expected as int32, while a single bit becomes a boolean
    // and a wider bit field a uint32. The float samples, such as 12.5 and -2.25, are exact in
    // binary, so they compare equal after widening to double.
    for (const Row& row : rows) {
        auto r = client.getValue(service, std::string("/") + row.path);
        ASSERT_TRUE(r.ok()) << row.path << ": " << r;
        ASSERT_EQ(r.args.size(), 1u) << row.path;
        EXPECT_EQ(r.args[0].sig, "v") << row.path;
        EXPECT_EQ(r.value(), row.expected) << row.path;
    }
    // A single bit has no invalid value, so the item could not be removed at the end.
    loop.run([&] {
        NxVariant plain = un8(0);
        nxItemSetSilent(nxItemByPath(root, "Bit"), &plain);
    });
}

// Siblings are walked newest first: "1" was added after "0" and Current after Voltage, which gives
// 1/Voltage, 0/Current, 0/Voltage. Keys are relative to the item that was asked, so the same
// leaves gain a "Dc/" prefix when the root answers.
TEST_F(DbusItemTest, ParentsAnswerDictionariesOfTheirLeavesInWalkOrder) {
    add("Dc/0/Voltage", flt(12.5f), &nxVariantFmtVolts2);
    add("Dc/0/Current", flt(-1.25f), &nxVariantFmtAmps1);
    add("Dc/1/Voltage", invalidOf(NX_FLOAT), &nxVariantFmtVolts2);
    add("Mode", un8(3));
    publish();

    auto r = client.getValue(service, "/Dc");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.value(), DbusValue::dictSv({{"1/Voltage", DbusValue::invalid()},
                                            {"0/Current", DbusValue::dbl(-1.25)},
                                            {"0/Voltage", DbusValue::dbl(12.5)}}));
    auto t = client.getText(service, "/Dc");
    ASSERT_TRUE(t.ok()) << t;
    // An invalid leaf stays in the dictionary with an empty text. -1.25 lies exactly between two
    // one-decimal values, and the expected -1.2A is that tie rounded to the even digit.
    EXPECT_EQ(t.value(), DbusValue::dictSs(
                             {{"1/Voltage", ""}, {"0/Current", "-1.2A"}, {"0/Voltage", "12.50V"}}));
    // The exported root answers for the whole tree, keyed from itself.
    auto all = client.getValue(service, "/");
    ASSERT_TRUE(all.ok()) << all;
    EXPECT_EQ(all.value().keys(),
              (std::vector<std::string>{"Mode", "Dc/1/Voltage", "Dc/0/Current", "Dc/0/Voltage"}));
}

TEST_F(DbusItemTest, TextsAndDescriptionsThatDoNotFitGetNoReply) {
    NxItem* longItem = add("Long", un8(1));
    NxItem* bad = add("Bad", un8(1));
    add("Group/Short", un8(7));
    NxItem* groupLong = add("Group/Long", un8(8));
    loop.run([&] {
        nxItemSetFormat(longItem, longText, nullptr);
        nxItemSetFormat(bad, badUtf8Text, nullptr);
        nxItemSetFormat(groupLong, longText, nullptr);
        nxItemSetDescriptionCallback(longItem, longDescription);
    });
    publish();

    // The error is not one the export words itself: libdbus answers UnknownMethod for a method
    // call that no handler claims, which is how a text that does not fit reaches the caller.
    auto r = client.getText(service, "/Long");
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.UnknownMethod") << r;
    r = client.getDescription(service, "/Long");
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.UnknownMethod") << r;
    // This item has no description callback, so it gives the stock answer. That shows the error
    // for /Long came from the length and not from a missing callback.
    r = client.getDescription(service, "/Bad");
    EXPECT_EQ(r.text(), "no description") << r;
    // A device text with bytes that are not UTF-8 goes out with '?' in their place.
    r = client.getText(service, "/Bad");
    EXPECT_EQ(r.text(), "ok?"
                        "?(\xe2\x82\xac?"
                        "?")
        << r;
    // Inside a parent's dictionary an overlong text costs just its own entry: Long is dropped and
    // Short is still answered.
    r = client.getText(service, "/Group");
    EXPECT_EQ(r.value(), DbusValue::dictSs({{"Short", "7"}})) << r;
    // The same overlong text read as a property takes another route and ends in an explicit
    // NoMemory error instead of an unclaimed call.
    auto p = client.getProperty(service, "/Long", nxtest::busItemInterface, "Text");
    EXPECT_EQ(p.error, "org.freedesktop.DBus.Error.NoMemory") << p;
}

TEST_F(DbusItemTest, BusconfAnswersTheOwnTextOfAParent) {
    add("Group/A", un8(1));
    loop.run([&] {
        // With this setting a parent no longer gathers its leaves: GetText on /Group gives a plain
        // string, empty here, where the default would be a dictionary holding A.
        NxDbusSettings s;
        s.ownTextForParents = true;
        nxDbusSetSettings(&s);
    });
    publish();
    auto r = client.getText(service, "/Group");
    ASSERT_TRUE(r.ok()) << r;
    EXPECT_EQ(r.args.at(0), DbusValue::str("")) << r;
}

TEST_F(DbusItemTest, LimitsAndProperties) {
    NxItem* item = add("Setpoint", flt(20.0f));
    loop.run([&] {
        NxVariant lo = flt(-5.0f), hi = flt(50.0f), def = flt(22.5f);
        nxItemSetMin(item, &lo);
        nxItemSetMax(item, &hi);
        nxItemSetDefault(item, &def);
    });
    publish();
    EXPECT_EQ(client.getMin(service, "/Setpoint").value(), DbusValue::dbl(-5));
    EXPECT_EQ(client.getMax(service, "/Setpoint").value(), DbusValue::dbl(50));
    EXPECT_EQ(client.getDefault(service, "/Setpoint").value(), DbusValue::dbl(22.5));

    const std::string iface = nxtest::busItemInterface;
    EXPECT_EQ(client.getProperty(service, "/Setpoint", iface, "Value").value(), DbusValue::dbl(20));
    EXPECT_EQ(client.getProperty(service, "/Setpoint", iface, "Min").value(), DbusValue::dbl(-5));
    EXPECT_EQ(client.getProperty(service, "/Setpoint", iface, "Max").value(), DbusValue::dbl(50));
    EXPECT_EQ(client.getProperty(service, "/Setpoint", iface, "Default").value(),
              DbusValue::dbl(22.5));
    auto text = client.getProperty(service, "/Setpoint", iface, "Text");
    ASSERT_EQ(text.args.size(), 1u) << text;
    // Property replies carry the value in a variant, the text included. The plain format prints
    // 20.0 as "20".
    EXPECT_EQ(text.args[0], DbusValue::variant(DbusValue::str("20"))) << text;
    auto other = client.getProperty(service, "/Setpoint", iface, "Colour");
    // An unknown property of the known interface gets a successful reply without arguments,
    // whereas an unknown interface gets an error. Callers therefore have to check for an empty
    // reply.
    EXPECT_TRUE(other.ok() && other.args.empty()) << other;
    auto foreign = client.getProperty(service, "/Setpoint", "org.example.Other", "Value");
    EXPECT_EQ(foreign.error, "org.freedesktop.DBus.Error.UnknownInterface") << foreign;
    auto noArgs = client.call(service, "/Setpoint", "org.freedesktop.DBus.Properties", "Get");
    EXPECT_EQ(noArgs.error, "org.freedesktop.DBus.Error.InvalidArgs");
    // The message names the argument that could not be read: with no arguments it is the
    // interface, and in the next call, where the second argument is a number, it is the property.
    EXPECT_EQ(noArgs.errorMessage, "interface");
    auto oneArg = client.call(service, "/Setpoint", "org.freedesktop.DBus.Properties", "Get",
                              {DbusValue::str(iface), DbusValue::int32(1)});
    EXPECT_EQ(oneArg.error, "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(oneArg.errorMessage, "property");

    // SetDefault puts the default in force; an item without a valid default refuses.
    auto d = client.setDefault(service, "/Setpoint");
    // The value moves from 20 to the default 22.5. An item that never got a default answers -1.
    EXPECT_EQ(d.retval(), 0) << d;
    EXPECT_EQ(client.getValue(service, "/Setpoint").value(), DbusValue::dbl(22.5));
    add("NoDefault", un8(1));
    EXPECT_EQ(client.setDefault(service, "/NoDefault").retval(), -1);
}

// Tests how an argument gets its type. Accepted D-Bus numbers keep their own type whatever the
// item holds, so int32 300 on a Un8 item reaches the callback as Sn32. A text is read into the
// type of the item's preset, and on items without a usable number type it falls back to an integer
// with a warning.
TEST_F(DbusItemTest, SetValueReadsTheArgumentIntoTheItemsType) {
    NxVariant v{};
    struct Row {
        const char* what;
        NxVariant preset;
        // Integer texts follow C prefixes: "0x1F" is 31, "010" is 8, and "08" is refused because 8
        // is no octal digit. "300" on Un8 is clamped to 255, which marks an invalid value there,
        // so it is refused, while "-200" on Sn8 becomes the valid -128.
        DbusValue arg;
        bool read; // false: InvalidArgs "expected variant", the callback never runs
        uint32_t tp = 0;
        // Unsigned results are compared after conversion to a signed 32-bit number, so 4294967294
        // is listed as -2, that is 4294967294 - 4294967296.
        int32_t n = 0; // integer result (as N32)
        float f = 0;   // float result
    } rows[] = {
        {"d on float", flt(1), DbusValue::dbl(3.25), true, NX_FLOAT, 0, 3.25f},
        {"text 12.5 on float", flt(1), DbusValue::str("12.5"), true, NX_FLOAT, 0, 12.5f},
        {"text 12.5x on float", flt(1), DbusValue::str("12.5x"), false},
        {"text out of float range", flt(1), DbusValue::str("1e40"), false},
        {"empty text on float", flt(1), DbusValue::str(""), false},
        {"i 300 on un8: the D-Bus type wins", un8(1), DbusValue::int32(300), true, NX_SN32, 300},
        {"y on float", flt(1), DbusValue::byte(7), true, NX_UN8, 7},
        {"q", un8(1), DbusValue::uint16(65535), true, NX_UN16, 65535},
        {"n", un8(1), DbusValue::int16(-2), true, NX_SN16, -2},
        {"u", un8(1), DbusValue::uint32(7), true, NX_UN32, 7},
        {"hex text on un16", *nxVariantUn16(&v, 1), DbusValue::str("0x1F"), true, NX_UN16, 31},
        {"octal text on sn16", *nxVariantSn16(&v, 1), DbusValue::str("010"), true, NX_SN16, 8},
        {"254 on un8", un8(1), DbusValue::str("254"), true, NX_UN8, 254},
        {"255 on un8 is its invalid marker", un8(1), DbusValue::str("255"), false},
        {"300 on un8 clamps to invalid", un8(1), DbusValue::str("300"), false},
        {"-200 on sn8 clamps", *nxVariantSn8(&v, 1), DbusValue::str("-200"), true, NX_SN8, -128},
        {"-5 on sn32", sn32(1), DbusValue::str("-5"), true, NX_SN32, -5},
        {"2^31 on sn32", sn32(1), DbusValue::str("2147483648"), false},
        {"-1 on un32", *nxVariantUn32(&v, 1), DbusValue::str("-1"), false},
        {"2^32 on un32", *nxVariantUn32(&v, 1), DbusValue::str("4294967296"), false},
        {"max valid un32", *nxVariantUn32(&v, 1), DbusValue::str("4294967294"), true, NX_UN32, -2},
        {"text on bit field", *nxVariantBits(&v, 4, 1), DbusValue::str("5"), true, NX_SN32, 5},
        {"08 is no octal", sn32(1), DbusValue::str("08"), false},
        {"text on a constant text: int", *nxVariantStr(&v, "c"), DbusValue::str("42"), true,
         NX_SN32, 42},
        {"non-number on a constant text: its leading number", *nxVariantStr(&v, "c"),
         DbusValue::str("4x"), true, NX_SN32, 4},
        {"text on a byte buffer: 0 for the set callback", invalidOf(NX_HEAP), DbusValue::str("abc"),
         true, NX_SN32, 0},
        {"beyond 32 bits on a constant text saturates", *nxVariantStr(&v, "c"),
         DbusValue::str("-99999999999"), true, NX_SN32, INT32_MIN},
        {"b", un8(1), DbusValue::boolean(true), false},
        {"x", sn32(1), DbusValue::int64(5), false},
        {"s array", sn32(1), emptyArrayOf("as"), false},
        {"bytes on a number", sn32(1), DbusValue::bytes({1}), false},
    };
    // Sized once, before any callback is set, because the items hold pointers to the elements and
    // a vector that grew would move them.
    std::vector<SetRecord> records(std::size(rows));
    std::vector<NxItem*> items;
    for (size_t k = 0; k < std::size(rows); ++k) {
        // The index ties everything together: row k, record k and the object /Itemk belong to one
        // case.
        NxItem* item = add(("Item" + std::to_string(k)).c_str(), rows[k].preset);
        loop.run([&] { nxItemSetSetValueCallback(item, recordSet, &records[k]); });
        items.push_back(item);
    }
    publish();
    // Captures stderr of the whole process, so it also catches the warning that the library prints
    // on the loop thread.
    testing::internal::CaptureStderr();
    for (size_t k = 0; k < std::size(rows); ++k) {
        const Row& row = rows[k];
        auto r = client.setValue(service, "/Item" + std::to_string(k), row.arg);
        if (!row.read) {
            EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.InvalidArgs") << row.what << ": " << r;
            EXPECT_EQ(r.errorMessage, "expected variant") << row.what;
            EXPECT_EQ(records[k].calls, 0) << row.what;
            continue;
        }
        // The callback refuses: the caller hears -1, the item keeps its value.
        EXPECT_EQ(r.retval(), -1) << row.what << ": " << r;
        ASSERT_EQ(records[k].calls, 1) << row.what;
        NxVariant got = records[k].last;
        EXPECT_EQ(got.type.tp, row.tp) << row.what;
        if (row.tp == NX_FLOAT)
            EXPECT_EQ(got.value.Float, row.f) << row.what;
        else {
            // Brings the integer types to one form for a single comparison. The type itself was
            // checked above, before this conversion changes it.
            nxVariantToN32(&got, 0);
            EXPECT_EQ(got.value.Sn32, row.n) << row.what;
        }
        NxVariant now;
        // Read on the loop thread, as the items belong to it. The callback refused the value, so
        // the item must still equal its preset.
        loop.run([&] { nxItemPeekValue(items[k], &now); });
        EXPECT_TRUE(nxVariantEqual(&now, &row.preset)) << row.what;
    }
    std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_NE(warnings.find("warning: type missing (please set it!). Trying int..\n"),
              std::string::npos);
}

TEST_F(DbusItemTest, SetValueOwnershipOfTextsAndBytes) {
    SetRecord textRec, bytesRec;
    textRec.accept = bytesRec.accept = true;
    NxVariant v{};
    NxItem* text = add("Text", *nxVariantHeapStr(&v, "old"));
    NxItem* tunnel = add("Bytes", invalidOf(NX_HEAP));
    add("Plain", invalidOf(NX_HEAP));
    loop.run([&] {
        nxItemSetSetValueCallback(text, recordSet, &textRec);
        nxItemSetSetValueCallback(tunnel, recordSet, &bytesRec);
    });
    publish();

    EXPECT_EQ(client.setValue(service, "/Text", DbusValue::str("new")).retval(), 0);
    // Reads the copy that recordSet made, since the handed-over text was freed when the callback
    // accepted it.
    EXPECT_EQ(textRec.text, "new");
    EXPECT_EQ(textRec.senderName, client.uniqueName());
    EXPECT_EQ(client.setValue(service, "/Bytes", DbusValue::bytes({0, 0})).retval(), 0);
    EXPECT_EQ(bytesRec.bytes, (std::vector<uint8_t>{0, 0}));
    // 255 bytes is the longest array taken. The 256-byte one is refused before the callback runs,
    // so the count stays at 2, one for {0, 0} and one for the 255 bytes.
    std::vector<uint8_t> most(255, 7), tooMany(256, 7);
    EXPECT_EQ(client.setValue(service, "/Bytes", DbusValue::bytes(most)).retval(), 0);
    EXPECT_EQ(bytesRec.bytes.size(), 255u);
    auto r = client.setValue(service, "/Bytes", DbusValue::bytes(tooMany));
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.InvalidArgs") << r;
    EXPECT_EQ(bytesRec.calls, 2);
    const char* outside = "unset";
    // The sender is known just while a set is being handled. Outside one it is null, which is why
    // recordSet checks before using it.
    loop.run([&] { outside = nxDbusCurrentSender(); });
    EXPECT_EQ(outside, nullptr);

    // Without a set callback the item takes the value itself (and owns it).
    EXPECT_EQ(client.setValue(service, "/Plain", DbusValue::bytes({9, 8, 7})).retval(), 0);
    EXPECT_EQ(client.getValue(service, "/Plain").value(), DbusValue::bytes({9, 8, 7}));
    auto missing = client.call(service, "/Plain", nxtest::busItemInterface, "SetValue");
    EXPECT_EQ(missing.error, "org.freedesktop.DBus.Error.InvalidArgs") << missing;
}

// dirgate's settings: every send flushed, byte arrays refused, texts to text items as integers.
TEST_F(DbusItemTest, DirgateRefusesBytesAndTakesTextsAsIntegers) {
    SetRecord textRec;
    NxVariant v{};
    NxItem* text = add("Text", *nxVariantHeapStr(&v, "old"));
    add("Bytes", invalidOf(NX_HEAP));
    loop.run([&] {
        nxItemSetSetValueCallback(text, recordSet, &textRec);
        NxDbusSettings s;
        s.flushAfterSend = true;
        s.refuseByteArrays = true;
        s.textItemsTakeIntegers = true;
        nxDbusSetSettings(&s);
    });
    publish();
    testing::internal::CaptureStderr();
    // The -1 comes from the record, which refuses by default, and not from the text: "12" was read
    // and reached the callback as an integer, although the item holds a text.
    EXPECT_EQ(client.setValue(service, "/Text", DbusValue::str("12")).retval(), -1);
    EXPECT_EQ(textRec.last.type.tp, NX_SN32);
    EXPECT_EQ(textRec.last.value.Sn32, 12);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("type missing"), std::string::npos);
    // With the default settings this item type takes byte arrays; here refuseByteArrays turns the
    // same call into InvalidArgs.
    auto r = client.setValue(service, "/Bytes", DbusValue::bytes({1}));
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.InvalidArgs") << r;
}

// The introspection data reduced to one line per interface, member and argument, so that a
// wrong direction, type or name shows as one differing line.
std::vector<std::string> introspectSummary(const std::string& xml) {
    // Matches opening tags that have attributes. Closing tags and the bare outer node do not
    // match, and the optional slash keeps a self-closing tag's '/' out of the attributes.
    static const std::regex tag(R"(<(interface|method|signal|property|arg|node) ([^>]*?)/?>)");
    // The raw string needs its own delimiter because the pattern contains a parenthesis followed
    // by a quote, which would end a plain one.
    static const std::regex attr(R"#((\w+)="([^"]*)")#");
    std::vector<std::string> out;
    for (std::sregex_iterator t(xml.begin(), xml.end(), tag), end; t != end; ++t) {
        std::string line = (*t)[1];
        const std::string attrs = (*t)[2];
        // Attributes are joined in document order, so a changed order shows up as a differing line
        // too.
        for (std::sregex_iterator a(attrs.begin(), attrs.end(), attr); a != end; ++a) {
            line += " " + (*a)[1].str() + "=" + (*a)[2].str();
        }
        out.push_back(line);
    }
    return out;
}

TEST_F(DbusItemTest, IntrospectListsTheInterfacesAndChildren) {
    add("Dc/0/Voltage", flt(1));
    add("Dc/1/Voltage", flt(1));
    // The quote, ampersand and less-than sign must come out as entities, or this child's name
    // would break the XML.
    add("Dc/Odd\"&<", flt(1));
    publish();
    auto r = client.introspect(service, "/Dc");
    ASSERT_TRUE(r.ok()) << r;
    const std::string xml = r.text();
    const std::string head =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    // Children are listed in the order they were added, unlike in the value dictionaries, and just
    // one level deep: Voltage below "0" and "1" does not appear.
    const std::string tail = "\t</interface>\n"
                             "\t<node name=\"0\"/>\n"
                             "\t<node name=\"1\"/>\n"
                             "\t<node name=\"Odd&quot;&amp;&lt;\"/>\n"
                             "</node>";
    // Without this check a short answer would make the subtraction for the tail wrap round, and
    // substr would throw.
    ASSERT_GE(xml.size(), head.size() + tail.size()) << xml;
    EXPECT_EQ(xml.substr(0, head.size()), head);
    EXPECT_EQ(xml.substr(xml.size() - tail.size()), tail);
    const std::vector<std::string> expected = {
        "interface name=org.freedesktop.DBus.Introspectable",
        "method name=Introspect",
        "arg name=data direction=out type=s",
        "interface name=org.freedesktop.DBus.Properties",
        "method name=Get",
        "arg name=interface direction=in type=s",
        "arg name=property direction=in type=s",
        "arg name=value direction=out type=v",
        "interface name=com.rizovovodivaz.BusItem",
        "method name=GetDescription",
        "arg name=language direction=in type=s",
        "arg name=length direction=in type=i",
        "arg name=descr direction=out type=s",
        "method name=GetValue",
        "arg name=value direction=out type=v",
        "method name=GetText",
        "arg name=value direction=out type=s",
        "method name=SetValue",
        "arg name=value direction=in type=v",
        "arg name=retval direction=out type=i",
        "method name=GetMin",
        "arg name=value direction=out type=v",
        "method name=GetMax",
        "arg name=value direction=out type=v",
        "method name=SetDefault",
        "arg name=retval direction=out type=i",
        "method name=GetDefault",
        "arg name=value direction=out type=v",
        "property name=Value type=v access=readwrite",
        "property name=Min type=v access=readwrite",
        "property name=Max type=v access=readwrite",
        "property name=Text type=s access=read",
        "property name=Default type=v access=read",
        "signal name=PropertiesChanged",
        "arg name=changes type=a{sv}",
        "node name=0",
        "node name=1",
        "node name=Odd&quot;&amp;&lt;",
    };
    EXPECT_EQ(introspectSummary(xml), expected);
    // Every element that has content is closed again.
    for (const char* element : {"interface", "method", "signal"}) {
        SCOPED_TRACE(element);
        // The space after the name matches opening tags and not closing ones. Each search resumes
        // one character past the last hit, so no tag is counted twice.
        const std::string open = std::string("<") + element + " ";
        const std::string close = std::string("</") + element + ">";
        size_t opened = 0, closed = 0;
        for (size_t at = xml.find(open); at != std::string::npos; at = xml.find(open, at + 1)) {
            ++opened;
        }
        for (size_t at = xml.find(close); at != std::string::npos; at = xml.find(close, at + 1)) {
            ++closed;
        }
        EXPECT_EQ(opened, closed);
    }
}

// A second libdbus filter on the service's connection. It answers a single method and returns
// NOT_YET_HANDLED for everything else, so other calls still reach the item export.
DBusHandlerResult otherInterface(DBusConnection* conn, DBusMessage* msg, void*) {
    if (!dbus_message_is_method_call(msg, "org.example.Other", "Hello"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage* reply = dbus_message_new_method_return(msg);
    const char* text = "from the other filter";
    dbus_message_append_args(reply, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    dbus_connection_send(conn, reply, nullptr);
    // Sending takes a reference of its own, so the one from creating the reply is released here.
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

TEST_F(DbusItemTest, UnknownPathsAndOtherInterfaces) {
    add("Mode", un8(3));
    publish();
    loop.run([&] { dbus_connection_add_filter(dbus->conn, otherInterface, nullptr, nullptr); });
    auto r = client.setValue(service, "/Nothing/Here", DbusValue::int32(1));
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.UnknownObject") << r;
    r = client.getValue(service, "/Mode/Deeper");
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.UnknownObject") << r;
    // /Mode is an exported item, yet a call for a foreign interface must get through to the other
    // filter. An unknown method of the item interface, by contrast, ends in UnknownMethod.
    r = client.call(service, "/Mode", "org.example.Other", "Hello");
    EXPECT_EQ(r.text(), "from the other filter") << r;
    r = client.call(service, "/Mode", nxtest::busItemInterface, "Explode");
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.UnknownMethod") << r;
    EXPECT_EQ(client.getValue(service, "/Mode").value(), DbusValue::byte(3));
}

TEST_F(DbusItemTest, OneSignalPerChangeOfValueOrLimits) {
    NxItem* item = add("Dc/0/Voltage", flt(1), &nxVariantFmtVolts2);
    publish();
    ASSERT_TRUE(client.watchPropertiesChanged());
    ASSERT_TRUE(client.ping(service)); // the match is in force from here on

    setLocal(item, flt(2));
    auto s = client.waitPropertiesChanged("/Dc/0/Voltage", 2s);
    ASSERT_TRUE(s);
    // Signals carry the sender's unique connection name, not the well-known one, so the owner of
    // the name is looked up to compare.
    EXPECT_EQ(s->sender, client.nameOwner(service));
    EXPECT_EQ(s->change("Value"), DbusValue::dbl(2));
    EXPECT_EQ(s->change("Text"), DbusValue::str("2.00V"));
    setLocal(item, flt(2)); // equal: no signal
    // Messages from one sender arrive in order, so a signal sent for the equal value would be here
    // before the ping's reply. That makes the empty list below a proof and not a matter of waiting
    // long enough.
    ASSERT_TRUE(client.ping(service));
    EXPECT_TRUE(client.takePropertiesChanged("").empty());

    loop.run([&] {
        NxVariant hi = flt(60);
        nxItemSetMax(item, &hi);
    });
    s = client.waitPropertiesChanged("/Dc/0/Voltage", 2s);
    ASSERT_TRUE(s);
    // A change of one limit sends all three in one signal. Min and Default were never set here,
    // and the check below expects Min to arrive as invalid.
    EXPECT_EQ(s->args.at(0).keys(), (std::vector<std::string>{"Min", "Max", "Default"}));
    EXPECT_EQ(s->change("Max"), DbusValue::dbl(60));
    EXPECT_TRUE(s->change("Min").isInvalid());

    // A removed item signals that it went invalid, then is gone.
    loop.run([&] { nxItemRemove(item); });
    s = client.waitPropertiesChanged("/Dc/0/Voltage", 2s);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->change("Value").isInvalid());
    EXPECT_EQ(client.getValue(service, "/Dc/0/Voltage").error,
              "org.freedesktop.DBus.Error.UnknownObject");
    ASSERT_TRUE(client.ping(service));
    EXPECT_TRUE(client.takePropertiesChanged("").empty());
}

TEST_F(DbusItemTest, ABranchAddedLaterIsExportedWhole) {
    add("Mode", un8(1));
    publish();
    ASSERT_TRUE(client.watchPropertiesChanged());
    NxItem* branch = nullptr;
    NxItem* leaf = nullptr;
    loop.run([&] {
        // Built without a parent, so the branch and its leaf belong to no export until they are
        // hung below the published root. Adding the branch must export everything under it without
        // another init call.
        branch = nxItemCreateChild(nullptr, "Ac");
        NxVariant v = flt(230);
        leaf = nxItemCreate(branch, "Out/L1/V", &v);
        nxItemAddChild(root, branch);
    });
    EXPECT_EQ(client.getValue(service, "/Ac/Out/L1/V").value(), DbusValue::dbl(230));
    setLocal(leaf, flt(231));
    auto s = client.waitPropertiesChanged("/Ac/Out/L1/V", 2s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->change("Value"), DbusValue::dbl(231));
}

TEST_F(DbusItemTest, AnOwnersObserverStaysAndUnexportClearsOnlyOurs) {
    // Static because the callback is a plain function pointer, so its lambda cannot capture a
    // local. It is set back to 0 below so that a repeated run in one process starts afresh.
    static int ownerCalls;
    ownerCalls = 0;
    NxItem* watched = add("Watched", un8(1));
    loop.run([&] { nxItemSetChangedCallback(watched, [](NxItem*) { ++ownerCalls; }); });
    publish();
    ASSERT_TRUE(client.watchPropertiesChanged());
    ASSERT_TRUE(client.ping(service));
    setLocal(watched, un8(2));
    ASSERT_TRUE(client.ping(service));
    EXPECT_EQ(ownerCalls, 1);
    // The observer set before the export stays in place, and this item then sends no
    // PropertiesChanged. An owner that sets its own observer gives up the signals.
    EXPECT_TRUE(client.takePropertiesChanged("/Watched").empty());

    loop.run([&] {
        nxDbusDisconnect(dbus);
        // Keeps TearDown from disconnecting a second time.
        dbus = nullptr;
    });
    EXPECT_TRUE(client.waitForNameGone(service, 5s));
    EXPECT_EQ(nxItemDbus(root), nullptr);
    // Disconnecting clears what the export put into the items, the binding and the remove hook,
    // but not the owner's observer, which still counts the next change.
    EXPECT_EQ(watched->remove, nullptr);
    setLocal(watched, un8(3));
    EXPECT_EQ(ownerCalls, 2);
}

TEST_F(DbusItemTest, MalformedNamesAndPathsAreRefusedNotFatal) {
    NxItem* odd = add("Bad-Id", un8(1));
    publish();
    testing::internal::CaptureStderr();
    int ok = 1;
    // Breaks the rules for bus names with a space and with an empty part between the two dots.
    loop.run([&] { ok = nxDbusRequestName(dbus, "not a..name"); });
    EXPECT_EQ(ok, 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Request Name Error ("),
              std::string::npos);
    // A failed request leaves the connection with no recorded name, although the daemon still
    // routes calls for the name that publish() got, as the getValue below shows.
    EXPECT_EQ(nxDbusName(dbus), nullptr);
    // "/Bad-Id" is no object path: its change cannot be signalled, and nothing breaks.
    setLocal(odd, un8(2));
    // Shows that the change itself went through. The leaf is read through its parent because
    // "Bad-Id" can be a dictionary key but not part of an object path.
    EXPECT_EQ(client.getValue(service, "/").value(),
              DbusValue::dictSv({{"Bad-Id", DbusValue::byte(2)}}));
}

// libdbus counts reply timeouts with the timeouts it hands the loop: a call that nobody answers
// must end with an error from the loop's timer, not hang.
TEST_F(DbusItemTest, ReplyTimeoutsRunOnTheLoop) {
    publish();
    using Outcome = std::shared_ptr<std::promise<std::string>>;
    auto outcome = std::make_shared<std::promise<std::string>>();
    loop.run([&] {
        // Addressed to the test's own client, which is on the bus but does not answer this call,
        // so nothing but the 100 ms timeout can end it.
        DBusMessage* call = dbus_message_new_method_call(client.uniqueName().c_str(), "/Silent",
                                                         "org.example.Silent", "Wait");
        DBusPendingCall* pending = nullptr;
        ASSERT_TRUE(dbus_connection_send_with_reply(dbus->conn, call, &pending, 100));
        dbus_message_unref(call);
        // libdbus reports success but leaves pending null when the connection is already closed.
        ASSERT_NE(pending, nullptr);
        // The outcome lives as long as the pending call, which may outlast this test's body.
        dbus_pending_call_set_notify(
            pending,
            [](DBusPendingCall* p, void* data) {
                // On a timeout libdbus supplies an error message it made itself, so there is a
                // reply to take even though nobody answered.
                DBusMessage* reply = dbus_pending_call_steal_reply(p);
                const char* name = reply != nullptr ? dbus_message_get_error_name(reply) : nullptr;
                (*static_cast<Outcome*>(data))->set_value(name != nullptr ? name : "");
                if (reply != nullptr)
                    dbus_message_unref(reply);
            },
            new Outcome(outcome), [](void* data) { delete static_cast<Outcome*>(data); });
        // The connection keeps its own reference until the call completes, so dropping this one
        // does not cancel the notification.
        dbus_pending_call_unref(pending);
    });
    auto result = outcome->get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(result.get(), "org.freedesktop.DBus.Error.NoReply");
}

TEST(DbusConnection, BusChoice) {
    // The choice is made once per process: each case runs in a child of its own.
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            exit(std::strcmp(nxDbusDefaultAddress(), "session") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // With no session address in the environment the choice falls to the system bus. In the next
    // case an address set explicitly wins over the environment.
    EXPECT_EXIT(
        {
            unsetenv("DBUS_SESSION_BUS_ADDRESS");
            exit(std::strcmp(nxDbusDefaultAddress(), "system") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
            nxDbusSetDefaultAddress("unix:path=/run/x");
            exit(std::strcmp(nxDbusDefaultAddress(), "unix:path=/run/x") == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(nxDbusConnectBus(2), nullptr);
    // A daemon that cannot be reached gives a null connection and does not end the process, so
    // callers have to check the result.
    EXPECT_EQ(nxDbusConnect("unix:path=/nonexistent/socket"), nullptr);
}

TEST(DbusConnection, WithoutABackendPollAnswers) {
    nxtest::DbusDaemon bus;
    ASSERT_TRUE(bus.start()) << bus.error();
    NxItem* root = nxItemCreateChild(nullptr, "root");
    NxVariant v = un8(42);
    nxItemCreate(root, "Answer", &v);
    // No event base is set here, and the fixture resets it to null after its tests. The capture
    // spans just the connect call, as that is where the warning is printed.
    testing::internal::CaptureStderr();
    NxDbus* dbus = nxDbusConnect(bus.address().c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "a platform backend is missing, expect problems!\n");
    ASSERT_NE(dbus, nullptr);
    nxDbusItemInit(dbus, root);
    ASSERT_EQ(nxDbusRequestName(dbus, service), 1);
    EXPECT_STREQ(nxDbusName(dbus), service);

    std::atomic<bool> done{false};
    nxtest::DbusReply reply;
    std::thread caller([&] {
        nxtest::DbusClient c;
        // If connecting fails, reply stays empty and the final check fails. done is set either
        // way, so the polling loop ends without using up its 5 seconds.
        if (c.connect(bus.address()))
            reply = c.getValue(service, "/Answer");
        done = true;
    });
    // The call is answered by polling the service's connection while the caller waits.
    nxtest::waitUntil(
        [&] {
            nxDbusPoll(dbus);
            return done.load();
        },
        5s, 0ms);
    // reply is a plain object written by the caller's thread, so it may be read only after the
    // join.
    caller.join();
    EXPECT_EQ(reply.value(), DbusValue::byte(42)) << reply;
    nxDbusDisconnect(dbus);
    nxItemRemoveTree(root);
}

// Object paths are "/" and the path below the exported root, counted as snprintf counts, also
// when the buffer is too small for even the leading "/"; the lookup takes them back.
TEST(DbusItemPath, ObjectPathsBelowTheExportedRoot) {
    NxItem* top = nxItemCreateChild(nullptr, "top");
    NxItem* leaf = nxItemGetOrCreate(top, "Dc/0/Voltage");
    // An empty NxDbus without a connection is enough, since building and finding paths needs just
    // the exported root.
    NxDbus dbus{};
    nxDbusItemInit(&dbus, top);
    struct Row {
        size_t size;
        const char* text;
    } rows[] = {{64, "/Dc/0/Voltage"}, {5, "/Dc/"}, {2, "/"}, {1, ""}};
    for (const Row& r : rows) {
        char buffer[64];
        // Filled with 'x', so a missing terminator would show up in the string comparison.
        std::memset(buffer, 'x', sizeof buffer);
        // The result is the full length whatever the buffer holds: "/Dc/0/Voltage" has 13
        // characters. A size of 5 leaves room for "/Dc/" and the terminator, and a size of 1 for
        // the terminator alone.
        EXPECT_EQ(nxDbusItemPath(leaf, buffer, r.size), 13) << r.size;
        EXPECT_STREQ(buffer, r.text) << r.size;
    }
    EXPECT_EQ(nxDbusItemPath(leaf, nullptr, 0), 13);
    char root[4];
    EXPECT_EQ(nxDbusItemPath(top, root, sizeof root), 1);
    EXPECT_STREQ(root, "/");

    EXPECT_EQ(nxDbusFindItem(top, "/Dc/0/Voltage"), leaf);
    EXPECT_EQ(nxDbusFindItem(top, "/"), top);
    // A path must begin with "/", and an empty part, as in "//Dc", is not skipped over.
    EXPECT_EQ(nxDbusFindItem(top, "Dc/0/Voltage"), nullptr);
    EXPECT_EQ(nxDbusFindItem(top, "//Dc"), nullptr);
    // Undoes the export before the tree goes, while the NxDbus on the stack is still alive.
    nxDbusItemRemoved(top);
    nxItemRemoveTree(top);
}

// Exporting a tree twice, or an item on two connections, is a programming error; the texts are
// those the field logs are searched for.
TEST(DbusItemDeath, ExportingTwiceIsFatal) {
    NxItem root{};
    NxDbus first{};
    NxDbus second{};
    nxDbusItemInit(&first, &root);
    // Death tests run the statement in a child process, so the first export stays intact here. The
    // patterns are regular expressions, hence the escaped brackets and star of the expanded NULL.
    EXPECT_DEATH(nxDbusItemInit(&first, &root), "dbus->items == \\(\\(void \\*\\)0\\)");
    // The second connection has no items yet, so it passes the first check and stops at the item,
    // which still belongs to the first connection.
    EXPECT_DEATH(nxDbusItemInit(&second, &root), "nxItemDbus\\(item\\) == \\(\\(void \\*\\)0\\)");

    NxVariant preset{};
    preset.type.tp = NX_HEAP;
    // Reading bytes stores a new pointer in the variant, so a preset that already has one must
    // stop the program before that pointer is overwritten and its storage lost.
    preset.value.Ptr = &root; // a preset that already points somewhere
    DBusMessage* msg = dbus_message_new_signal("/x", "a.b", "c");
    DBusMessageIter it;
    dbus_message_iter_init_append(msg, &it);
    ASSERT_TRUE(nxtest::dbusEncode(&it, DbusValue::variant(DbusValue::bytes({1, 2}))));
    // The iterator used for writing is set up again to read the same message from its first
    // argument.
    dbus_message_iter_init(msg, &it);
    EXPECT_DEATH(nxDbusMsgReadNxVariant(&it, &preset),
                 "variant->value.Ptr == \\(\\(void \\*\\)0\\)");
    dbus_message_unref(msg);
    // Releases the root from the first connection before both go out of scope.
    nxDbusItemRemoved(&root);
}

} // namespace
