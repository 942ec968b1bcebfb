// The item export through a private dbus-daemon, measured the way a client sees it:
//  1. GetValue round trip on a leaf, beside a bare libdbus responder that answers the same call
//     with a constant (same daemon, same client, rounds interleaved); target ratio <= 1.3.
//  2. GetValue on the root of a 2,000-leaf tree; target <= 5 ms.
//  3. PropertiesChanged signals per second received by a client; target >= 20,000/s.
// Figures are printed, never asserted.

#include "bench/bench_report.hpp"
#include "bench/dbus/bench_item_server.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"

#include <dbus/dbus.h>
#include <event2/event.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* itemService = "com.rizovovodivaz.bench.items";
constexpr const char* bareService = "com.rizovovodivaz.bench.bare";
// Read together with the split in buildTree: 50 values per device make 40 devices under /Tree.
constexpr int treeLeaves = 2000;
constexpr int burstSignals = 50000;

// Runs in the forked item server, which passes it to benchitems::serve. The voltage leaf sits
// outside Tree, so the single-leaf measurement and the whole-tree read ask for separate branches.
void buildTree(NxItem* root) {
    NxVariant v{};
    nxItemCreateFmt(root, "Dc/0/Voltage", nxVariantFloat(&v, 12.5f), &nxVariantFmtVolts2);
    for (int k = 0; k < treeLeaves; ++k) {
        char path[64];
        // The last leaf, k = 1999, becomes Tree/Device39/Value49 with the value 499.75.
        std::snprintf(path, sizeof path, "Tree/Device%d/Value%d", k / 50, k % 50);
        nxItemCreateFmt(root, path, nxVariantFloat(&v, static_cast<float>(k) / 4),
                        &nxVariantFmtVolts1);
    }
}

[[noreturn]] void runItemServer(const std::string& address) {
    benchitems::serve(address, itemService, buildTree);
}

// Installed as a connection filter, so it sees each incoming message before libdbus's default
// handling. Returning NOT_YET_HANDLED lets everything except GetValue go on to that handling. The
// object path is not looked at, so the client can ask for the same path here as on the item
// server.
DBusHandlerResult bareAnswer(DBusConnection* conn, DBusMessage* msg, void*) {
    if (!dbus_message_is_method_call(msg, nxtest::busItemInterface, "GetValue"))
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    DBusMessage* reply = dbus_message_new_method_return(msg);
    DBusMessageIter it, var;
    dbus_message_iter_init_append(reply, &it);
    double x = 12.5;
    // The signature "d" has to match the double appended next, and the variant must be closed
    // before the reply is sent.
    dbus_message_iter_open_container(&it, DBUS_TYPE_VARIANT, "d", &var);
    dbus_message_iter_append_basic(&var, DBUS_TYPE_DOUBLE, &x);
    dbus_message_iter_close_container(&it, &var);
    // This only queues the reply; the dispatch loop in runBareResponder writes it out. The
    // connection holds its own reference while the message is queued, so dropping ours straight
    // away is fine.
    dbus_connection_send(conn, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
}

// Body of a forked child. It leaves through _exit, so the exit handlers and buffered output copied
// from the parent are not run or flushed a second time.
[[noreturn]] void runBareResponder(const std::string& address) {
    DBusError err;
    dbus_error_init(&err);
    DBusConnection* conn = dbus_connection_open_private(address.c_str(), &err);
    // A privately opened connection has not yet said hello to the bus; registering must come
    // before the name request.
    if (conn == nullptr || !dbus_bus_register(conn, &err))
        _exit(2);
    // The filter goes in before the name is requested, so no call addressed to that name can
    // arrive unanswered.
    dbus_connection_add_filter(conn, bareAnswer, nullptr, nullptr);
    dbus_bus_request_name(conn, bareService, DBUS_NAME_FLAG_REPLACE_EXISTING, &err);
    if (dbus_error_is_set(&err))
        _exit(3);
    // With -1 each pass blocks until there is work, and the loop ends once the connection is lost.
    while (dbus_connection_read_write_dispatch(conn, -1)) {
    }
    _exit(0);
}

// Both functions passed here never return, so only the parent reaches the return and gets the
// child's pid.
pid_t spawn(void (*fn)(const std::string&), const std::string& address) {
    pid_t pid = fork();
    if (pid == 0)
        fn(address);
    return pid;
}

// The reply is only checked for its type here: decoding 2,000 entries into the test client's
// own records would be measured along with the export.
bool rawGetValue(DBusConnection* conn, const char* service, const char* path) {
    DBusMessage* call =
        dbus_message_new_method_call(service, path, nxtest::busItemInterface, "GetValue");
    // Blocks for up to 5 seconds. A timeout and an error reply both come back as null, since no
    // DBusError is passed.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn, call, 5000, nullptr);
    dbus_message_unref(call);
    if (reply == nullptr)
        return false;
    bool good = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    dbus_message_unref(reply);
    return good;
}

// Microseconds per GetValue call over n calls.
double roundTrips(nxtest::DbusClient& c, const char* service, const char* path, int n) {
    auto t0 = Clock::now();
    for (int k = 0; k < n; ++k) {
        if (!rawGetValue(c.raw(), service, path)) {
            std::printf("GetValue on %s failed\n", service);
            return -1;
        }
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

void measureRoundTrips(nxtest::DbusClient& c) {
    roundTrips(c, itemService, "/Dc/0/Voltage", 500); // warm-up
    roundTrips(c, bareService, "/Dc/0/Voltage", 500);
    std::vector<double> items, bare;
    // Alternating the two services within a round spreads slow changes in machine load over both
    // figures.
    for (int round = 0; round < 10; ++round) {
        items.push_back(roundTrips(c, itemService, "/Dc/0/Voltage", 1000));
        bare.push_back(roundTrips(c, bareService, "/Dc/0/Voltage", 1000));
    }
    std::sort(items.begin(), items.end());
    std::sort(bare.begin(), bare.end());
    // With ten sorted rounds this picks index 5, the upper of the two middle values.
    double i = items[items.size() / 2], b = bare[bare.size() / 2];
    std::printf("GetValue leaf round trip:\n");
    nxbench::figure("item export", i, "us", 1);
    nxbench::figure("bare responder", b, "us", 1);
    nxbench::target("item export beside the bare responder", i / b, "x", 1.3, true, 2);
}

void measureTree(nxtest::DbusClient& c) {
    // Decoded once, outside the timed loop, only to print how many entries the tree answers with.
    auto r = c.getValue(itemService, "/Tree");
    size_t entries = r.value().elems.size();
    std::vector<double> ms;
    for (int k = 0; k < 100; ++k) {
        auto t0 = Clock::now();
        if (!rawGetValue(c.raw(), itemService, "/Tree"))
            return;
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("GetValue on a %zu-leaf tree:\n", entries);
    nxbench::target("median", ms[ms.size() / 2], "ms", 5, true, 2);
    nxbench::target("worst", ms.back(), "ms", 5, true, 2);
}

void measureSignals(nxtest::DbusClient& c) {
    // The subscription comes before the burst is requested; signals sent earlier would be missing
    // from the count.
    c.watchPropertiesChanged(c.nameOwner(itemService));
    c.ping(itemService);
    DBusConnection* conn = c.raw();
    benchitems::sendBurst(conn, itemService, burstSignals);
    int received = 0;
    Clock::time_point first{}, last{};
    // A lost signal would otherwise keep the loop waiting forever; after 60 seconds the printed
    // count shows the shortfall.
    auto until = Clock::now() + 60s;
    while (received < burstSignals && Clock::now() < until) {
        // Moves bytes into the incoming queue without dispatching them. One read can bring in many
        // messages, so the inner loop empties the queue, and each popped message is ours to unref.
        dbus_connection_read_write(conn, 1000);
        while (DBusMessage* m = dbus_connection_pop_message(conn)) {
            if (dbus_message_is_signal(m, nxtest::busItemInterface, "PropertiesChanged") &&
                std::strcmp(dbus_message_get_path(m), "/Counter") == 0) {
                // Read the new value as a client would.
                DBusMessageIter args;
                dbus_message_iter_init(m, &args);
                // The clock runs from the first signal to the latest one, which leaves out the
                // delay between the request and the start of the burst.
                if (received++ == 0)
                    first = Clock::now();
                last = Clock::now();
            }
            dbus_message_unref(m);
        }
    }
    double seconds = std::chrono::duration<double>(last - first).count();
    std::printf("PropertiesChanged received: %d of %d\n", received, burstSignals);
    // N signals span N - 1 intervals: 50000 received over 2 s give 49999 / 2, about 25000 per
    // second. If none arrived, both times are still zero and the rate prints as 0.
    nxbench::target("signals", seconds > 0 ? (received - 1) / seconds : 0.0, "per second", 20000,
                    false, 0);
}

} // namespace

int main() {
    nxtest::DbusDaemon bus;
    if (!bus.start()) {
        std::printf("no dbus-daemon: %s\n", bus.error().c_str());
        return 0;
    }
    // Both children are forked before this process opens its own connection, because a libdbus
    // connection must not be carried across a fork.
    pid_t items = spawn(runItemServer, bus.address());
    pid_t bare = spawn(runBareResponder, bus.address());
    nxtest::DbusClient c;
    // Measuring starts only when both names are on the bus, as a call sent earlier could find no
    // owner.
    if (c.connect(bus.address()) && c.waitForName(itemService, 10s) &&
        c.waitForName(bareService, 10s)) {
        measureRoundTrips(c);
        measureTree(c);
        measureSignals(c);
    } else {
        std::printf("the responders did not come up\n");
    }
    c.disconnect();
    for (pid_t pid : {items, bare}) {
        kill(pid, SIGTERM);
        // Waiting after the signal reaps each child before main returns.
        waitpid(pid, nullptr, 0);
    }
    return 0;
}
