// Replies that never come: a service that holds its name and answers nothing. Every call of the
// client side is given up after the reply timeout, through the loop's timers or the blocking
// wait, and the proxies keep what they had.

#include "tests/nxlib/types/variant_makers.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "tests/support/loop_thread.hpp"
#include "tests/support/wait.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_handles.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace {

struct Outcome {
    std::atomic<int> calls{0};
    std::string error;
};

void recordReply(DBusPendingCall* pending, void* data) {
    auto* outcome = static_cast<Outcome*>(data);
    nxdbus::MessagePtr reply(dbus_pending_call_steal_reply(pending));
    if (reply && dbus_message_get_error_name(reply.get()) != nullptr)
        outcome->error = dbus_message_get_error_name(reply.get());
    ++outcome->calls;
}

TEST(ConsumerTimeout, AServiceThatNeverAnswers) {
    nxtest::DbusDaemon bus;
    ASSERT_TRUE(bus.start()) << bus.error();
    // The silent service: a connection that owns the name and never reads what comes.
    nxtest::DbusClient silent;
    ASSERT_TRUE(silent.connect(bus.address())) << silent.error();
    DBusConnection* conn = silent.raw();
    ASSERT_EQ(dbus_bus_request_name(conn, NX_DBUS_SETTINGS_SERVICE, 0, nullptr),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);

    nxtest::LoopThread loop;
    NxDbus* dbus = nullptr;
    NxItem* root = nullptr;
    NxItem* nad = nullptr;
    loop.run([&] {
        nxDbusSetEventBase(loop.base());
        dbus = nxDbusConnect(bus.address().c_str());
        nxDbusSetListeningDbus(dbus);
        root = nxItemCreateChild(nullptr, NX_DBUS_SETTINGS_SERVICE);
        // The daemon answers for the owner; the service itself is never asked.
        ASSERT_NE(nxDbusAddRemoteService(NX_DBUS_SETTINGS_SERVICE, root, 1), nullptr);
        nad = nxItemGetOrCreate(root, "Settings/Kombi/0/Nad");
        NxVariant v = nxtest::un8(3);
        nxItemSetLocal(nad, &v);
    });
    ASSERT_NE(dbus, nullptr);

    // Without blocking: the loop's timer ends the call with the no-reply error.
    Outcome outcome;
    loop.run([&] {
        nxdbus::MessagePtr call(dbus_message_new_method_call(
            NX_DBUS_SETTINGS_SERVICE, "/Settings/Kombi/0/Nad", NX_DBUS_ITEM_INTERFACE, "GetValue"));
        EXPECT_EQ(nxDbusCallWithReply(dbus->conn, call.get(), recordReply, &outcome, 0), 1);
        NxVariant v{};
        nxItemGetValue(nad, &v); // a proxy read that is never answered either
    });
    ASSERT_TRUE(nxtest::waitUntil([&] { return outcome.calls == 1; }, 15s));
    EXPECT_EQ(outcome.error, DBUS_ERROR_NO_REPLY);

    // Blocking: the wait ends with the timeout.
    int added = 0;
    loop.run([&] {
        NxVariant def = nxtest::un8(8), min = nxtest::un8(0), max = nxtest::un8(251);
        added = nxDBusAddLocalSetting(nad, &def, &min, &max, 1);
    });
    EXPECT_EQ(added, 1);
    loop.run([&] {
        NxVariant v{};
        nxItemPeekValue(nad, &v);
        EXPECT_EQ(v.type.tp, NX_UN8);
        EXPECT_EQ(v.value.Un8, 3);
        nxItemRemoveTree(root);
        nxDbusConsumerReset();
        nxDbusDisconnect(dbus);
        nxDbusSetEventBase(nullptr);
    });
    loop.stop();
}

} // namespace
