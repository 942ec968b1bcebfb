// The client side of the item interface through a private dbus-daemon, against an item server
// in a process of its own:
//  1. Proxy read round trip (nxItemGetValue on a proxy until the reply has set the item) beside a
//     plain libdbus GetValue round trip to the same item on the same bus, rounds interleaved;
//     target ratio <= 1.2. The item answers a new number on every read, so every reply is a
//     change of the proxy.
//  2. PropertiesChanged followed per second through a proxy item: the server changes one item
//     in a burst, the proxy follows every value.
// Figures are printed, never asserted.

#include "bench/dbus/bench_item_server.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <dbus/dbus.h>
#include <event2/event.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* itemService = "com.rizovovodivaz.bench.remote";
constexpr int burstSignals = 50000;

// Every read of /Count answers the next number.
void countGetter(NxItem* item, NxVariant*) {
    NxVariant v{};
    nxVariantSn32(&v, item->value.value.Sn32 + 1);
    nxItemSetSilent(item, &v);
}

void buildCount(NxItem* root) {
    NxVariant v{};
    NxItem* count = nxItemCreate(root, "Count", nxVariantSn32(&v, 0));
    nxItemSetGetterCallback(count, countGetter);
}

[[noreturn]] void runItemServer(const std::string& address) {
    benchitems::serve(address, itemService, buildCount);
}

struct Local {
    event_base* base = nullptr;
    NxItem* count = nullptr;
    NxItem* counter = nullptr;
    long countChanges = 0;
    long counterChanges = 0;
} local;

void countChanged(NxItem*) {
    ++local.countChanges;
}
void counterChanged(NxItem*) {
    ++local.counterChanges;
}

// Microseconds per proxy read over n reads; -1 when a reply did not come.
double proxyReads(int n) {
    auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        long before = local.countChanges;
        NxVariant v{};
        nxItemGetValue(local.count, &v);
        auto until = Clock::now() + 5s;
        while (local.countChanges == before) {
            event_base_loop(local.base, EVLOOP_ONCE);
            if (Clock::now() > until)
                return -1;
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

double plainReads(DBusConnection* conn, int n) {
    auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        DBusMessage* call = dbus_message_new_method_call(itemService, "/Count",
                                                         nxtest::busItemInterface, "GetValue");
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, nullptr);
        dbus_message_unref(call);
        if (reply == nullptr)
            return -1;
        dbus_message_unref(reply);
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void measureReads(DBusConnection* plain) {
    proxyReads(500); // warm-up
    plainReads(plain, 500);
    std::vector<double> proxy, bare;
    for (int round = 0; round < 10; ++round) {
        proxy.push_back(proxyReads(1000));
        bare.push_back(plainReads(plain, 1000));
    }
    double p = median(proxy), b = median(bare);
    if (p < 0 || b < 0) {
        std::printf("read round trip: a reply did not come\n");
        return;
    }
    std::printf("read round trip: proxy item %.1f us, plain GetValue %.1f us, ratio %.2f "
                "(target <= 1.2)\n",
                p, b, p / b);
}

void measureFollowing(DBusConnection* plain) {
    benchitems::sendBurst(plain, itemService, burstSignals);
    Clock::time_point first{}, last{};
    long seen = 0;
    auto until = Clock::now() + 60s;
    while (local.counterChanges < burstSignals && Clock::now() < until) {
        event_base_loop(local.base, EVLOOP_ONCE);
        if (local.counterChanges != seen) {
            if (seen == 0)
                first = Clock::now();
            seen = local.counterChanges;
            last = Clock::now();
        }
    }
    NxVariant v{};
    nxItemPeekValue(local.counter, &v);
    double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("PropertiesChanged followed through a proxy: %ld of %d (last value %d), %.0f per "
                "second\n",
                seen, burstSignals, v.value.Sn32, seconds > 0 ? (seen - 1) / seconds : 0.0);
}

} // namespace

int main() {
    nxtest::DbusDaemon bus;
    if (!bus.start()) {
        std::printf("no dbus-daemon: %s\n", bus.error().c_str());
        return 0;
    }
    pid_t server = fork();
    if (server == 0)
        runItemServer(bus.address());
    nxtest::DbusClient plain;
    if (!plain.connect(bus.address()) || !plain.waitForName(itemService, 10s)) {
        std::printf("the item server did not come up\n");
    } else {
        local.base = event_base_new();
        nxDbusSetEventBase(local.base);
        NxDbus* dbus = nxDbusConnect(bus.address().c_str());
        nxDbusSetListeningDbus(dbus);
        NxItem* root = nxItemCreateChild(nullptr, itemService);
        if (dbus == nullptr || nxDbusAddRemoteService(itemService, root, 1) == nullptr) {
            std::printf("cannot attach the item server\n");
        } else {
            local.count = nxItemGetOrCreate(root, "Count");
            local.counter = nxItemGetOrCreate(root, "Counter");
            nxItemSetChangedCallback(local.count, countChanged);
            nxItemSetChangedCallback(local.counter, counterChanged);
            measureReads(plain.raw());
            measureFollowing(plain.raw());
        }
    }
    plain.disconnect();
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    return 0;
}
