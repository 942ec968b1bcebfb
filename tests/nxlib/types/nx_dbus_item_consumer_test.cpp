// The client side on a private dbus-daemon against real remote processes: the test publisher
// (dbus_publisher) and the settings stand-in (nxsim-settings). The library runs on a loop
// thread; the test touches its items only through that thread, and plays other processes on the
// controller with a plain libdbus client.

#include "io/nx_remote_dev.hpp"
#include "plt/nx_log.hpp"
#include "tests/nxlib/types/variant_makers.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "tests/support/loop_thread.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using nxtest::DbusValue;

namespace {

constexpr const char* publisherName = "com.rizovovodivaz.e2etest";

using nxtest::flt;
using nxtest::sn32;
using nxtest::un8;

class ConsumerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.start()) << bus.error();
        ASSERT_TRUE(client.connect(bus.address())) << client.error();
        loop.run([&] {
            nxDbusSetEventBase(loop.base());
            dbus = nxDbusConnect(bus.address().c_str());
            nxDbusSetListeningDbus(dbus);
            // The proxies hang below a program root, as a gateway's do.
            root = nxItemCreateChild(nullptr, "root");
        });
        ASSERT_NE(dbus, nullptr);
    }

    void TearDown() override {
        loop.run([&] {
            nxItemRemoveTree(root);
            nxDbusConsumerReset();
            nxDbusDisconnect(dbus);
            nxDbusSetEventBase(nullptr);
        });
        loop.stop();
    }

    std::unique_ptr<nxtest::Process> startPublisher() {
        auto p = std::make_unique<nxtest::Process>(
            nxtest::binPath("dbus_publisher"), std::vector<std::string>{"--dbus", bus.address()});
        EXPECT_TRUE(p->started()) << p->startError();
        EXPECT_TRUE(client.waitForName(publisherName, 10s)) << p->out() << p->err();
        return p;
    }

    std::unique_ptr<nxtest::Process> startSettings(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--dbus", bus.address()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<nxtest::Process>(nxtest::binPath("nxsim-settings"), args);
        EXPECT_TRUE(p->started()) << p->startError();
        EXPECT_TRUE(client.waitForName(NX_DBUS_SETTINGS_SERVICE, 10s)) << p->out() << p->err();
        return p;
    }

    // Attaches a service below root/<name>; the proxy root.
    NxItem* attach(const char* name, int block, NxDbusRemoteService** service = nullptr) {
        NxItem* proxyRoot = nullptr;
        loop.run([&] {
            proxyRoot = nxItemCreateChild(root, name);
            NxDbusRemoteService* s = nxDbusAddRemoteService(name, proxyRoot, block);
            if (service != nullptr)
                *service = s;
        });
        return proxyRoot;
    }

    NxItem* proxy(NxItem* proxyRoot, const char* path) {
        NxItem* item = nullptr;
        loop.run([&] { item = nxItemGetOrCreate(proxyRoot, path); });
        return item;
    }

    NxVariant peek(NxItem* item) {
        NxVariant v{};
        loop.run([&] { nxItemPeekValue(item, &v); });
        return v;
    }

    // Reads the proxy (which asks the service) and waits until its value satisfies pred.
    template <class Pred> bool readUntil(NxItem* item, Pred pred) {
        loop.run([&] {
            NxVariant v{};
            nxItemGetValue(item, &v);
        });
        return waitFor(item, pred);
    }

    template <class Pred> bool waitFor(NxItem* item, Pred pred) {
        return nxtest::waitUntil(
            [&] {
                NxVariant v = peek(item);
                return pred(v);
            },
            5s);
    }

    static bool isFloat(const NxVariant& v, float x) {
        return v.type.tp == NX_FLOAT && v.value.Float == x;
    }
    static bool isSn32(const NxVariant& v, int32_t x) {
        return v.type.tp == NX_SN32 && v.value.Sn32 == x;
    }
    // Copies a text value on the loop thread (the item owns the storage).
    std::string textOf(NxItem* item) {
        std::string t;
        loop.run([&] {
            NxVariant v{};
            nxItemPeekValue(item, &v);
            if ((v.type.tp == NX_HEAP_STR || v.type.tp == NX_STR) && v.value.Ptr != nullptr)
                t = static_cast<const char*>(v.value.Ptr);
        });
        return t;
    }

    // A PropertiesChanged that the test client sends, to every listener or to one connection.
    void sendChanged(const std::string& path, const DbusValue& value,
                     const std::string& destination = "") {
        DBusMessage* sig =
            dbus_message_new_signal(path.c_str(), NX_DBUS_ITEM_INTERFACE, "PropertiesChanged");
        if (!destination.empty())
            dbus_message_set_destination(sig, destination.c_str());
        DBusMessageIter it;
        dbus_message_iter_init_append(sig, &it);
        ASSERT_TRUE(nxtest::dbusEncode(&it, DbusValue::dictSv({{"Value", value}})));
        dbus_connection_send(client.raw(), sig, nullptr);
        dbus_connection_flush(client.raw());
        dbus_message_unref(sig);
    }

    std::string ourUniqueName() {
        std::string name;
        loop.run([&] { name = dbus_bus_get_unique_name(dbus->conn); });
        return name;
    }

    nxtest::DbusDaemon bus;
    nxtest::DbusClient client;
    nxtest::LoopThread loop;
    NxDbus* dbus = nullptr;
    NxItem* root = nullptr;
};

TEST_F(ConsumerTest, ReadsTheItemsOfAnotherService) {
    auto publisher = startPublisher();
    NxDbusRemoteService* service = nullptr;
    NxItem* remote = attach(publisherName, 1, &service);
    ASSERT_NE(service, nullptr);
    EXPECT_EQ(service->serviceName, publisherName);
    EXPECT_EQ(service->owner, client.nameOwner(publisherName));
    EXPECT_EQ(service->root, remote);

    NxItem* voltage = proxy(remote, "Dc/0/Voltage");
    NxItem* current = proxy(remote, "Dc/0/Current");
    NxItem* name = proxy(remote, "Settings/Name");
    NxItem* byte = proxy(remote, "Settings/Byte");
    // The object path is the path below the proxy root, not below the program root.
    char path[256];
    loop.run([&] { nxDbusItemPath(voltage, path, sizeof path); });
    EXPECT_STREQ(path, "/Dc/0/Voltage");

    // Nothing is known before the first read; a read answers what is known and asks.
    NxVariant before = peek(voltage);
    EXPECT_FALSE(nxVariantIsValid(&before));
    EXPECT_TRUE(readUntil(voltage, [](const NxVariant& v) { return isFloat(v, 12.5f); }));
    // The D-Bus type decides: a byte comes as NX_UN8, a text as an owned text.
    EXPECT_TRUE(readUntil(
        byte, [](const NxVariant& v) { return v.type.tp == NX_UN8 && v.value.Un8 == 7; }));
    EXPECT_TRUE(readUntil(name, [](const NxVariant& v) { return v.type.tp == NX_HEAP_STR; }));
    EXPECT_EQ(textOf(name), "Battery");
    // A text that is no number leaves a number item alone; replies come in order, so once the
    // voltage read after it is back, so is the text.
    loop.run([&] {
        NxVariant v = un8(9);
        nxItemSetLocal(name, &v);
        nxVariantInvalidOfTp(&v, NX_FLOAT);
        nxItemSetLocal(voltage, &v);
        nxItemGetValue(name, &v);
    });
    EXPECT_TRUE(readUntil(voltage, [](const NxVariant& v) { return isFloat(v, 12.5f); }));
    NxVariant kept = peek(name);
    EXPECT_EQ(kept.type.tp, NX_UN8);
    EXPECT_EQ(kept.value.Un8, 9);

    // An invalid remote value makes a valid proxy invalid, keeping its type.
    loop.run([&] {
        NxVariant v = flt(1);
        nxItemSetLocal(current, &v);
    });
    EXPECT_TRUE(readUntil(current, [](const NxVariant& v) {
        return v.type.tp == NX_FLOAT && !nxVariantIsValid(&v);
    }));

    // A proxy of an item the service does not have keeps what it had.
    NxItem* missing = proxy(remote, "No/Such/Item");
    loop.run([&] {
        NxVariant v = sn32(5);
        nxItemSetLocal(missing, &v);
        nxItemGetValue(missing, &v);
    });
    ASSERT_TRUE(client.ping(publisherName));
    EXPECT_TRUE(readUntil(voltage, [](const NxVariant& v) { return isFloat(v, 12.5f); }));
    EXPECT_TRUE(isSn32(peek(missing), 5));
}

TEST_F(ConsumerTest, WritesGoOutAsSetValueAndComeBackAsSignals) {
    auto publisher = startPublisher();
    NxItem* remote = attach(publisherName, 1);
    NxItem* setpoint = proxy(remote, "Settings/Setpoint");
    ASSERT_TRUE(readUntil(setpoint, [](const NxVariant& v) { return isFloat(v, 20); }));

    int accepted = 0;
    NxVariant after{};
    loop.run([&] {
        NxVariant v = flt(30);
        accepted = nxItemSetValue(setpoint, &v);
        nxItemPeekValue(setpoint, &after);
    });
    EXPECT_EQ(accepted, 1);
    // The local item waits for the service's word.
    EXPECT_TRUE(isFloat(after, 20));
    EXPECT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 30); }));
    EXPECT_EQ(client.getValue(publisherName, "/Settings/Setpoint").value(), DbusValue::dbl(30));

    // A set the service refuses (outside 0..50) changes nothing on either side.
    loop.run([&] {
        NxVariant v = flt(80);
        nxItemSetValue(setpoint, &v);
    });
    ASSERT_TRUE(client.ping(publisherName));
    EXPECT_EQ(client.getValue(publisherName, "/Settings/Setpoint").value(), DbusValue::dbl(30));
    EXPECT_TRUE(isFloat(peek(setpoint), 30));

    // Another process's write is followed.
    EXPECT_EQ(client.setValue(publisherName, "/Settings/Setpoint", DbusValue::dbl(42.5)).retval(),
              0);
    EXPECT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 42.5f); }));
}

TEST_F(ConsumerTest, SignalsAreReadTypedAsTheItemAndOnlyFromTheOwner) {
    auto publisher = startPublisher();
    NxItem* remote = attach(publisherName, 1);
    NxItem* name = proxy(remote, "Settings/Name");
    NxItem* setpoint = proxy(remote, "Settings/Setpoint");
    NxItem* byte = proxy(remote, "Settings/Byte");
    ASSERT_TRUE(readUntil(setpoint, [](const NxVariant& v) { return isFloat(v, 20); }));
    loop.run([&] {
        NxVariant v = un8(1);
        nxItemSetLocal(name, &v);
    });
    // Signals of one sender arrive in order: once the proxy of Byte shows a new mark, every
    // signal sent before it has been handled.
    uint8_t mark = 100;
    auto passMark = [&] {
        ++mark;
        ASSERT_EQ(client.setValue(publisherName, "/Settings/Byte", DbusValue::byte(mark)).retval(),
                  0);
        const uint8_t m = mark;
        ASSERT_TRUE(waitFor(
            byte, [m](const NxVariant& v) { return v.type.tp == NX_UN8 && v.value.Un8 == m; }));
    };

    // The remote item holds a text, the local one a number: a text that reads as a number is
    // taken as that number of the local type; one that does not leaves the item alone.
    struct Row {
        const char* text;
        uint8_t expected;
    };
    for (const Row& row : {Row{"12", 12}, Row{"0x20", 32}, Row{"abc", 32}, Row{"255", 32}}) {
        ASSERT_EQ(
            client.setValue(publisherName, "/Settings/Name", DbusValue::str(row.text)).retval(), 0);
        passMark();
        NxVariant v = peek(name);
        EXPECT_EQ(v.type.tp, NX_UN8) << row.text;
        EXPECT_EQ(v.value.Un8, row.expected) << row.text;
    }

    // The same signal from another process, sent to all and sent to this connection alone.
    client.setValue(publisherName, "/Settings/Byte", DbusValue::byte(0));
    sendChanged("/Settings/Setpoint", DbusValue::dbl(7));
    sendChanged("/Settings/Setpoint", DbusValue::dbl(8), ourUniqueName());
    passMark();
    EXPECT_TRUE(isFloat(peek(setpoint), 20));
}

TEST_F(ConsumerTest, FollowsTheServiceAcrossARestart) {
    auto publisher = startPublisher();
    NxDbusRemoteService* service = nullptr;
    NxItem* remote = attach(publisherName, 1, &service);
    NxItem* setpoint = proxy(remote, "Settings/Setpoint");
    ASSERT_TRUE(readUntil(setpoint, [](const NxVariant& v) { return isFloat(v, 20); }));
    ASSERT_EQ(client.setValue(publisherName, "/Settings/Setpoint", DbusValue::dbl(33)).retval(), 0);
    ASSERT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 33); }));
    const std::string first = client.nameOwner(publisherName);

    publisher.reset();
    ASSERT_TRUE(client.waitForNameGone(publisherName, 5s));
    publisher = startPublisher();
    const std::string second = client.nameOwner(publisherName);
    ASSERT_NE(first, second);

    // The new process starts at 20 again: the proxy is refreshed without being read...
    EXPECT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 20); }));
    std::string owner;
    loop.run([&] { owner = service->owner; });
    EXPECT_EQ(owner, second);
    // ...and the new owner's signals are followed.
    ASSERT_EQ(client.setValue(publisherName, "/Settings/Setpoint", DbusValue::dbl(44)).retval(), 0);
    EXPECT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 44); }));
}

TEST_F(ConsumerTest, AServiceWithoutOwner) {
    // Blocking: no owner, no service.
    NxDbusRemoteService* service = nullptr;
    attach(publisherName, 1, &service);
    EXPECT_EQ(service, nullptr);

    // Without blocking it is mirrored anyway and followed once it appears.
    NxItem* remote = attach("com.rizovovodivaz.e2etest", 0, &service);
    ASSERT_NE(service, nullptr);
    NxItem* setpoint = proxy(remote, "Settings/Setpoint");
    auto publisher = startPublisher();
    EXPECT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 20); }));
    ASSERT_EQ(client.setValue(publisherName, "/Settings/Setpoint", DbusValue::dbl(21)).retval(), 0);
    EXPECT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 21); }));

    // Only the first listening connection counts.
    loop.run([&] {
        NxDbus other{};
        nxDbusSetListeningDbus(&other);
        EXPECT_EQ(nxDbusGetListeningDbus(), dbus);
    });
}

TEST_F(ConsumerTest, AttachingAServiceAgainTakesItsProxies) {
    auto publisher = startPublisher();
    NxDbusRemoteService* first = nullptr;
    NxItem* remote = attach(publisherName, 1, &first);
    NxItem* setpoint = proxy(remote, "Settings/Setpoint");
    ASSERT_TRUE(readUntil(setpoint, [](const NxVariant& v) { return isFloat(v, 20); }));
    // The same root attached once more, as a port that is opened again does.
    NxDbusRemoteService* second = nullptr;
    loop.run([&] {
        second = nxDbusAddRemoteService(publisherName, remote, 1);
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(nxDbusProxyService(setpoint), second);
        EXPECT_EQ(first->root, nullptr);
        EXPECT_EQ(second->root, remote);
    });
    ASSERT_EQ(client.setValue(publisherName, "/Settings/Setpoint", DbusValue::dbl(31)).retval(), 0);
    EXPECT_TRUE(waitFor(setpoint, [](const NxVariant& v) { return isFloat(v, 31); }));
    // The tree goes; neither record is left pointing at it.
    loop.run([&] {
        nxItemRemoveTree(remote);
        EXPECT_EQ(second->root, nullptr);
    });
    ASSERT_EQ(client.setValue(publisherName, "/Settings/Setpoint", DbusValue::dbl(32)).retval(), 0);
    ASSERT_TRUE(client.ping(publisherName));
}

TEST_F(ConsumerTest, AProxyRemovedWithItsReplyUnderwayIsLeftAlone) {
    auto publisher = startPublisher();
    NxItem* remote = attach(publisherName, 1);
    NxItem* voltage = proxy(remote, "Dc/0/Voltage");
    NxItem* setpoint = proxy(remote, "Settings/Setpoint");
    loop.run([&] {
        NxVariant v{};
        nxItemGetValue(voltage, &v);
        nxItemGetValue(setpoint, &v);
        // The replies find neither item; the whole Dc branch goes.
        nxItemRemoveTree(nxItemByPath(remote, "Dc"));
        nxItemRemoveTree(setpoint);
    });
    NxItem* again = proxy(remote, "Settings/Setpoint");
    EXPECT_TRUE(readUntil(again, [](const NxVariant& v) { return isFloat(v, 20); }));

    // An item added below a proxy becomes one; removed, it is a plain item again.
    NxItem leaf{};
    NxItem* parent = proxy(remote, "Other");
    loop.run([&] {
        nxItemAttach(&leaf, "Leaf", parent);
        EXPECT_EQ(leaf.getterFn, nxDbusRemoteItemGet);
        EXPECT_EQ(nxDbusProxyService(&leaf), nxDbusProxyService(remote));
        nxItemRemove(&leaf);
        EXPECT_EQ(leaf.getterFn, nullptr);
        EXPECT_EQ(leaf.setValueFn, nullptr);
        EXPECT_EQ(nxItemDbus(&leaf), nullptr);
        EXPECT_EQ(nxDbusProxyService(&leaf), nullptr);
    });
}

TEST_F(ConsumerTest, TheTunnelItemOfAnotherServiceCarriesAClient) {
    auto publisher = startPublisher();
    NxItem* remote = attach(publisherName, 1);
    NxItem* tunnelItem = proxy(remote, "Interfaces/Ql2/Tunnel");
    struct Seen {
        std::vector<uint8_t> commands;
        std::vector<uint8_t> data;
    } seen;
    NxRemoteDev dev{};
    loop.run([&] {
        nxRemoteDevItemInit(&dev, tunnelItem, NX_REMOTE_DEV_CLIENT);
        nxRemoteDevSetRxCallback(
            &dev,
            [](NxRemoteDev* d, uint8_t command, const NxVariant*, const uint8_t* payload,
               uint8_t n) {
                auto* s = static_cast<Seen*>(d->ctx);
                s->commands.push_back(command);
                if (payload != nullptr)
                    s->data.insert(s->data.end(), payload, payload + n);
            },
            &seen);
        EXPECT_NE(nxRemoteDevOpen(&dev), 0);
    });
    auto state = [&] {
        uint32_t s = 0;
        loop.run([&] { s = dev.state; });
        return s;
    };
    ASSERT_TRUE(nxtest::waitUntil([&] { return state() == NX_REMOTE_DEV_STATE_OPEN; }, 5s));
    loop.run([&] {
        const uint8_t bytes[] = {0xAA, 0xBB, 0xCC};
        EXPECT_EQ(nxRemoteDevSendToServer(&dev, bytes, sizeof bytes), 3u);
    });
    ASSERT_TRUE(nxtest::waitUntil(
        [&] {
            size_t n = 0;
            loop.run([&] { n = seen.data.size(); });
            return n == 3;
        },
        5s));
    loop.run([&] {
        EXPECT_EQ(seen.commands, (std::vector<uint8_t>{NX_REMOTE_DEV_MSG_OPENED,
                                                       NX_REMOTE_DEV_MSG_DATA_TO_CLIENT}));
        EXPECT_EQ(seen.data, (std::vector<uint8_t>{0xAA, 0xBB, 0xCC}));
        nxRemoteDevClose(&dev);
    });
    EXPECT_TRUE(nxtest::waitUntil([&] { return state() == NX_REMOTE_DEV_STATE_CLOSED; }, 5s));
}

// ---- Settings in the settings service -----------------------------------------------------

class SettingsTest : public ConsumerTest {
  protected:
    // root/com.rizovovodivaz.settings/Settings/... as a gateway builds it.
    NxItem* attachSettings() {
        NxDbusRemoteService* service = nullptr;
        NxItem* r = attach(NX_DBUS_SETTINGS_SERVICE, 1, &service);
        EXPECT_NE(service, nullptr);
        return r;
    }

    int addSetting(NxItem* item, NxVariant def, NxVariant min, NxVariant max, int block = 1) {
        int rc = 0;
        loop.run([&] { rc = nxDBusAddLocalSetting(item, &def, &min, &max, block); });
        return rc;
    }
};

TEST_F(SettingsTest, CreatesReadsBackAndFollowsSettings) {
    auto settings = startSettings();
    NxItem* proxyRoot = attachSettings();
    NxItem* nad = proxy(proxyRoot, "Settings/Nxcan/can0/MainInterface/Nad");
    NxItem* scale = proxy(proxyRoot, "Settings/Nxcan/can0/Scale");
    NxItem* label = proxy(proxyRoot, "Settings/Label");

    ASSERT_EQ(addSetting(nad, un8(240), un8(0), un8(251)), 1);
    NxVariant text{};
    ASSERT_EQ(addSetting(label, *nxVariantStr(&text, "Main"), sn32(0), sn32(0)), 1);
    ASSERT_EQ(addSetting(scale, flt(1.5f), flt(0), flt(10), 0), 1);
    // The group is the path from Settings to the parent, the name the item's id.
    EXPECT_TRUE(settings->waitFor(
        "AddSetting /Settings/Nxcan/can0/MainInterface/Nad type i default 240 min 0 max 251: "
        "created value 240",
        5s))
        << settings->out();
    EXPECT_TRUE(settings->waitFor("AddSetting /Settings/Label type s", 5s)) << settings->out();
    EXPECT_TRUE(settings->waitFor("AddSetting /Settings/Nxcan/can0/Scale type f default 1.5 min "
                                  "0 max 10: created value 1.5",
                                  5s))
        << settings->out();

    // The value comes back by itself, in the service's types.
    EXPECT_TRUE(waitFor(nad, [](const NxVariant& v) { return isSn32(v, 240); }));
    EXPECT_TRUE(waitFor(scale, [](const NxVariant& v) { return isFloat(v, 1.5f); }));
    EXPECT_TRUE(nxtest::waitUntil([&] { return textOf(label) == "Main"; }, 5s));

    // Written through the proxy: the service checks the range.
    loop.run([&] {
        NxVariant v = un8(252);
        nxItemSetValue(nad, &v);
        v = un8(17);
        nxItemSetValue(nad, &v);
    });
    EXPECT_TRUE(waitFor(nad, [](const NxVariant& v) { return isSn32(v, 17); }));
    EXPECT_TRUE(settings->waitFor("SetValue /Settings/Nxcan/can0/MainInterface/Nad 252 from " +
                                      ourUniqueName() + ": refused (outside 0..251)",
                                  5s))
        << settings->out();
    // Written by another process: followed.
    ASSERT_EQ(client.setValue(NX_DBUS_SETTINGS_SERVICE, "/Settings/Label", DbusValue::str("Aft"))
                  .retval(),
              0);
    EXPECT_TRUE(nxtest::waitUntil([&] { return textOf(label) == "Aft"; }, 5s));

    // Added again (a restarted gateway): the service keeps the value, and it is read back.
    loop.run([&] {
        NxVariant v = sn32(0);
        nxItemSetLocal(nad, &v);
    });
    ASSERT_EQ(addSetting(nad, un8(240), un8(0), un8(251)), 1);
    EXPECT_TRUE(waitFor(nad, [](const NxVariant& v) { return isSn32(v, 17); }));
    EXPECT_TRUE(settings->waitFor("exists, keeps value 17", 5s)) << settings->out();
}

TEST_F(SettingsTest, SettingsThatCannotBeCreated) {
    auto settings = startSettings();
    NxItem* proxyRoot = attachSettings();
    // No ancestor named Settings.
    NxItem* loose = proxy(proxyRoot, "Other/Thing");
    EXPECT_EQ(addSetting(loose, un8(1), un8(0), un8(0)), 0);
    // A type the settings service has no letter for: said in the log.
    NxItem* blob = proxy(proxyRoot, "Settings/Blob");
    NxVariant heap{};
    const uint8_t bytes[] = {1, 2};
    nxVariantHeapCopy(&heap, bytes, sizeof bytes);
    static std::string logged;
    logged.clear();
    loop.run([] { nxLogSetSink([](const char* text, size_t len) { logged.append(text, len); }); });
    EXPECT_EQ(addSetting(blob, heap, un8(0), un8(0)), 0);
    loop.run([] { nxLogSetSink(nullptr); });
    EXPECT_NE(logged.find("nxDBusAddLocalSetting: Cannot create setting of this type: 81"),
              std::string::npos)
        << logged;
    nxVariantFree(&heap);
    // A plain item is no proxy of the service.
    NxItem* plain = nullptr;
    loop.run([&] { plain = nxItemGetOrCreate(root, "Settings/Plain"); });
    EXPECT_EQ(addSetting(plain, un8(1), un8(0), un8(0)), 0);
    ASSERT_TRUE(client.ping(NX_DBUS_SETTINGS_SERVICE));
    EXPECT_EQ(settings->out().find("AddSetting"), std::string::npos) << settings->out();
}

TEST_F(SettingsTest, SettingsSurviveARestartOfTheService) {
    char folder[] = "/tmp/nxsettings-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/settings";
    auto settings = startSettings({"--seed", file, "--save", file});
    NxItem* proxyRoot = attachSettings();
    NxItem* nad = proxy(proxyRoot, "Settings/Kombi/0/Nad");
    ASSERT_EQ(addSetting(nad, un8(8), un8(0), un8(251)), 1);
    ASSERT_EQ(
        client.setValue(NX_DBUS_SETTINGS_SERVICE, "/Settings/Kombi/0/Nad", DbusValue::int32(9))
            .retval(),
        0);
    ASSERT_TRUE(waitFor(nad, [](const NxVariant& v) { return isSn32(v, 9); }));

    settings.reset();
    ASSERT_TRUE(client.waitForNameGone(NX_DBUS_SETTINGS_SERVICE, 5s));
    settings = startSettings({"--seed", file, "--save", file});
    // The restarted service has the stored value; a change after the restart is followed too.
    ASSERT_EQ(
        client.setValue(NX_DBUS_SETTINGS_SERVICE, "/Settings/Kombi/0/Nad", DbusValue::int32(10))
            .retval(),
        0);
    EXPECT_TRUE(waitFor(nad, [](const NxVariant& v) { return isSn32(v, 10); }));
    ASSERT_EQ(addSetting(nad, un8(8), un8(0), un8(251)), 1);
    EXPECT_TRUE(settings->waitFor("exists, keeps value 10", 5s)) << settings->out();
    std::remove(file.c_str());
    rmdir(folder);
}

} // namespace
