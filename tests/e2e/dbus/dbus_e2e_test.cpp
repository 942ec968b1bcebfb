// The test publisher as a process on a private dbus-daemon, read and written the way other
// processes on the controller do: through libdbus, and through the standard command-line tools.

#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using nxtest::DbusValue;

namespace {

// Runs the dbus_publisher program on the fixture's private bus and compares its replies, signals
// and exit codes with the item tree it builds. publish() starts it and waits for its bus name; the
// last two tests call startPublisher() directly, since they choose the bus another way or expect a
// failure. Tests that look at signals subscribe first and then ping, so the subscription stands
// before the first write. The expected numbers mirror buildTree() in the publisher, so both have
// to change together.
constexpr const char* service = "com.rizovovodivaz.e2etest";
constexpr const char* tunnelPath = "/Interfaces/Ql2/Tunnel";

// Runs a tool to its end; what it printed on both streams.
std::string run(const std::string& tool, const std::vector<std::string>& args) {
    // A tool that can't start or doesn't end in 10 s yields a text in parentheses, so the caller's
    // comparison fails and names the tool.
    nxtest::Process p("/usr/bin/" + tool, args);
    if (!p.started() || p.exitCode(10s) < 0)
        return "(" + tool + " did not run to its end)";
    // With stderr appended, an exact comparison also fails when a tool prints a warning, and the
    // failure shows it.
    return p.out() + p.err();
}

// Looks in /usr/bin only, the folder run() starts tools from; a tool elsewhere on the PATH counts
// as missing.
bool haveTool(const char* name) {
    return access((std::string("/usr/bin/") + name).c_str(), X_OK) == 0;
}

// The process belongs to this class, so it is destroyed before the members of the base class.
class DbusE2eTest : public nxtest::DbusTest {
  protected:
    // A failed ASSERT here returns from this helper only; the calling test goes on. A started
    // process need not be on the bus yet, which is why publish() waits for the name.
    void startPublisher(std::vector<std::string> args = {}, nxtest::ProcessOptions options = {}) {
        publisher = std::make_unique<nxtest::Process>(nxtest::binPath("dbus_publisher"),
                                                      std::move(args), std::move(options));
        ASSERT_TRUE(publisher->started()) << publisher->startError();
    }

    void publish() {
        startPublisher({"--dbus", bus.address(), "-v", "-v"});
        // The publisher requests its name after building and exporting the tree, so once the name
        // is seen the items can be read.
        ASSERT_TRUE(client.waitForName(service, 10s)) << publisher->out() << publisher->err();
    }

    std::unique_ptr<nxtest::Process> publisher;
};

TEST_F(DbusE2eTest, ReadsWhatThePublisherExports) {
    publish();
    // 12.5 is exact in binary, so the publisher's float equals this double without a tolerance.
    EXPECT_EQ(client.getValue(service, "/Dc/0/Voltage").value(), DbusValue::dbl(12.5));
    EXPECT_EQ(client.getText(service, "/Dc/0/Voltage").text(), "12.50V");
    // An item without a value has an empty text, not a bare unit.
    EXPECT_TRUE(client.getValue(service, "/Dc/0/Current").value().isInvalid());
    EXPECT_EQ(client.getText(service, "/Dc/0/Current").text(), "");
    // Reading a branch gives its leaves under paths relative to it, invalid ones included. Current
    // comes first here although the publisher creates Voltage first.
    EXPECT_EQ(client.getValue(service, "/Dc").value(),
              DbusValue::dictSv(
                  {{"0/Current", DbusValue::invalid()}, {"0/Voltage", DbusValue::dbl(12.5)}}));
    // The source bytes are "Bat", 0xFF, "ery ", 0xC3, "(". 0xFF never occurs in UTF-8 and 0xC3
    // needs a continuation byte, so each becomes a question mark while the bracket after it
    // survives.
    EXPECT_EQ(client.getText(service, "/Device/Text").text(), "Bat?ery ?(");
    EXPECT_EQ(client.getDescription(service, "/Settings/Setpoint").text(),
              "Charge current setpoint");
    EXPECT_EQ(client.getMin(service, "/Settings/Setpoint").value(), DbusValue::dbl(0));
    EXPECT_EQ(client.getMax(service, "/Settings/Setpoint").value(), DbusValue::dbl(50));
    EXPECT_EQ(client.getDefault(service, "/Settings/Setpoint").value(), DbusValue::dbl(25));
    EXPECT_EQ(client.getValue(service, "/Settings/Name").value(), DbusValue::str("Battery"));

    std::string xml = client.introspect(service, "/").text();
    EXPECT_NE(xml.find("<interface name=\"com.rizovovodivaz.BusItem\">"), std::string::npos);
    // Each search starts at the previous match, so the children must appear in this order, which
    // is the order of their creation. After a miss the later searches fail too.
    size_t at = 0;
    for (const char* child : {"Dc", "Settings", "Device", "Throttled", "Timeout", "Interfaces"}) {
        size_t next = xml.find(std::string("\t<node name=\"") + child + "\"/>\n", at);
        EXPECT_NE(next, std::string::npos) << child << " in\n" << xml;
        at = next;
    }
    auto r = client.getValue(service, "/No/Such/Item");
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.UnknownObject") << r;
}

TEST_F(DbusE2eTest, WritesAndTheirSignals) {
    publish();
    // Messages on the bus carry the sender's unique name, so the owner of the service name is
    // looked up.
    ASSERT_TRUE(client.watchPropertiesChanged(client.nameOwner(service)));
    ASSERT_TRUE(client.ping(service));
    // The rows build on each other: Setpoint starts at 20, goes to 30, then to 12.5, and the
    // refused rows must leave 12.5 in place. Reordering them changes what is expected.
    struct Row {
        const char* path;
        DbusValue arg;
        int retval;       // INT32_MIN: the InvalidArgs error "expected variant"
        DbusValue stored; // the item's value afterwards
    } rows[] = {
        {"/Settings/Setpoint", DbusValue::dbl(30), 0, DbusValue::dbl(30)},
        {"/Settings/Setpoint", DbusValue::str("12.5"), 0, DbusValue::dbl(12.5)},
        {"/Settings/Setpoint", DbusValue::str("12.5x"), INT32_MIN, DbusValue::dbl(12.5)},
        {"/Settings/Setpoint", DbusValue::dbl(80), -1, DbusValue::dbl(12.5)},
        {"/Settings/Setpoint", DbusValue::boolean(true), INT32_MIN, DbusValue::dbl(12.5)},
        {"/Settings/Byte", DbusValue::int32(300), 0, DbusValue::int32(300)},
        {"/Settings/Name", DbusValue::str("Lithium"), 0, DbusValue::str("Lithium")},
    };
    // 80 lies above the maximum of 50, so the set callback refuses it and the client gets -1. Byte
    // has no callback, so 300 is stored as sent, beyond the range of its initial un8.
    for (const Row& row : rows) {
        // Read before the write, because whether a signal is due depends on the value changing,
        // not on the write being accepted.
        DbusValue before = client.getValue(service, row.path).value();
        auto r = client.setValue(service, row.path, row.arg);
        if (row.retval == INT32_MIN) {
            EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.InvalidArgs") << row.arg;
            EXPECT_EQ(r.errorMessage, "expected variant") << row.arg;
        } else {
            EXPECT_EQ(r.retval(), row.retval) << row.path << " " << row.arg << ": " << r;
        }
        EXPECT_EQ(client.getValue(service, row.path).value(), row.stored) << row.arg;
        // Exactly one PropertiesChanged for a change, none for anything else.
        ASSERT_TRUE(client.ping(service));
        // The ping's reply comes after the signals sent before it, so the list is complete without
        // a sleep, and an empty one proves that none was sent.
        auto signals = client.takePropertiesChanged("");
        if (before == row.stored) {
            EXPECT_TRUE(signals.empty()) << row.path << " " << row.arg;
        } else {
            // ASSERT, because signals[0] is read next.
            ASSERT_EQ(signals.size(), 1u) << row.path << " " << row.arg;
            EXPECT_EQ(signals[0].path, row.path);
            EXPECT_EQ(signals[0].change("Value"), row.stored);
        }
    }
    EXPECT_EQ(client.getText(service, "/Settings/Setpoint").text(), "12.5A");
    // The default of 25 differs from the stored 12.5, so a signal must follow, with the text in
    // the item's format of one decimal and "A".
    EXPECT_EQ(client.setDefault(service, "/Settings/Setpoint").retval(), 0);
    auto s = client.waitPropertiesChanged("/Settings/Setpoint", 2s);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->change("Value"), DbusValue::dbl(25));
    EXPECT_EQ(s->change("Text"), DbusValue::str("25.0A"));
}

TEST_F(DbusE2eTest, ThrottledChangesAndTimeouts) {
    publish();
    ASSERT_TRUE(client.watchPropertiesChanged(client.nameOwner(service)));
    ASSERT_TRUE(client.ping(service));
    // The three writes are meant to fall into one quiet period of 250 ms. Each is accepted at
    // once; only the signals are held back.
    for (int k = 1; k <= 3; ++k)
        ASSERT_EQ(client.setValue(service, "/Throttled", DbusValue::int32(k)).retval(), 0);
    // A change goes out at once when the item has been quiet, else at the end of the quiet
    // period with the latest value: 2 is never signalled, 3 always, last.
    std::vector<DbusValue> seen;
    // Ends with the signal for 3: seen is {1, 3}, or just {3} when 1 had to wait as well. A
    // missing signal ends the test through the ASSERT instead of looping on.
    while (seen.empty() || !(seen.back() == DbusValue::int32(3))) {
        auto s = client.waitPropertiesChanged("/Throttled", 3s);
        ASSERT_TRUE(s) << "signals so far: " << seen.size();
        seen.push_back(s->change("Value"));
    }
    EXPECT_LE(seen.size(), 2u);
    for (const DbusValue& v : seen)
        EXPECT_NE(v, DbusValue::int32(2));

    ASSERT_EQ(client.setValue(service, "/Timeout", DbusValue::int32(5)).retval(), 0);
    auto set = client.waitPropertiesChanged("/Timeout", 2s);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->change("Value"), DbusValue::int32(5));
    // Not set again, the value goes invalid within the second.
    DbusValue last;
    // Four seconds leave room beyond the one-second timeout; last keeps the value for the failure
    // message.
    EXPECT_TRUE(client.waitForValue(service, "/Timeout", DbusValue::invalid(), 4s, &last)) << last;
}

TEST_F(DbusE2eTest, StandardToolsUnderstandIt) {
    if (!haveTool("busctl") || !haveTool("dbus-send"))
        GTEST_SKIP() << "busctl or dbus-send missing";
    publish();
    const std::string addr = "--address=" + bus.address();
    const std::string iface = nxtest::busItemInterface;
    // busctl prints the signature first: a variant, holding a double, 12.5.
    EXPECT_EQ(run("busctl", {addr, "call", service, "/Dc/0/Voltage", iface, "GetValue"}),
              "v d 12.5\n");
    // An invalid value travels as an empty array of int32, hence "ai 0" for Current.
    EXPECT_EQ(run("busctl", {addr, "call", service, "/Dc", iface, "GetValue"}),
              "v a{sv} 2 \"0/Current\" ai 0 \"0/Voltage\" d 12.5\n");
    // Reads the Value property instead of calling GetValue, so no outer "v" is printed. Setpoint
    // still has its initial 20 here.
    EXPECT_EQ(run("busctl", {addr, "get-property", service, "/Settings/Setpoint", iface, "Value"}),
              "d 20\n");
    std::string tree = run("busctl", {addr, "tree", service});
    for (const char* path : {"/Dc/0/Voltage", "/Settings/Setpoint", tunnelPath})
        EXPECT_NE(tree.find(path), std::string::npos) << path << " in\n" << tree;
    // The number is sent as a string on purpose: the publisher has to convert it, as the read
    // below confirms.
    std::string reply = run("dbus-send", {"--bus=" + bus.address(), "--print-reply",
                                          std::string("--dest=") + service, "/Settings/Setpoint",
                                          iface + ".SetValue", "variant:string:12.5"});
    EXPECT_NE(reply.find("int32 0"), std::string::npos) << reply;
    EXPECT_EQ(client.getValue(service, "/Settings/Setpoint").value(), DbusValue::dbl(12.5));
}

TEST_F(DbusE2eTest, TunnelEchoesAndListensOnlyToItsOpener) {
    publish();
    // A second connection has its own unique name, so the publisher can tell it from the opener.
    nxtest::DbusClient other;
    ASSERT_TRUE(other.connect(bus.address())) << other.error();
    ASSERT_TRUE(client.watchPropertiesChanged(client.nameOwner(service)));
    ASSERT_TRUE(client.ping(service));
    auto send = [&](nxtest::DbusClient& c, std::vector<uint8_t> bytes) {
        return c.setValue(service, tunnelPath, DbusValue::bytes(bytes));
    };
    // What the server end answers, as the next tunnel value it signals.
    auto answer = [&]() -> std::vector<uint8_t> {
        auto s = client.waitPropertiesChanged(tunnelPath, 2s);
        // 0xEE stands for no signal within 2 s. No expected answer equals it, so the comparison
        // fails without reading an empty result.
        return s ? s->change("Value").byteArray() : std::vector<uint8_t>{0xEE};
    };

    // In these messages the first byte is the command (0 open, 1 data, 2 close) and the second the
    // number of bytes that follow; the answer repeats the command with 0x80 added.
    EXPECT_EQ(send(client, {0x00, 0x00}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x80, 0x00}));
    EXPECT_EQ(send(client, {0x01, 0x03, 'A', 'B', 'C'}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x81, 0x03, 'A', 'B', 'C'}));
    // The same message again is signalled again.
    EXPECT_EQ(send(client, {0x01, 0x03, 'A', 'B', 'C'}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x81, 0x03, 'A', 'B', 'C'}));
    // Between messages the item is empty.
    EXPECT_TRUE(client.getValue(service, tunnelPath).value().isInvalid());

    // Another connection cannot talk into the open tunnel or close it; its open finds it busy.
    EXPECT_EQ(send(other, {0x01, 0x01, 'X'}).retval(), -1);
    EXPECT_EQ(send(other, {0x02, 0x00}).retval(), -1);
    // The write itself succeeds with 0; the refusal comes as a signal, which client sees although
    // other made the attempt.
    EXPECT_EQ(send(other, {0x00, 0x00}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x03, 0x02, 0x00, 0x82}));
    // The opener's tunnel has survived the other connection's attempts.
    EXPECT_EQ(send(client, {0x01, 0x01, 'Y'}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x81, 0x01, 'Y'}));

    // Not a tunnel message at all.
    auto r = send(client, std::vector<uint8_t>(256, 0x01));
    // 256 bytes are one more than the uint8_t count in tunnelRx can express. This gives an error
    // reply, while a value of another type gets a return of -1.
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.InvalidArgs") << r;
    EXPECT_EQ(client.setValue(service, tunnelPath, DbusValue::int32(1)).retval(), -1);
    // A text is refused without touching the tunnel, which still echoes its opener.
    EXPECT_EQ(client.setValue(service, tunnelPath, DbusValue::str("01 01 5A")).retval(), -1);
    // 0x5A is 'Z', so the refused text spelled out this very message; only as bytes is it taken.
    EXPECT_EQ(send(client, {0x01, 0x01, 'Z'}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x81, 0x01, 'Z'}));

    EXPECT_EQ(send(client, {0x02, 0x00}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x82, 0x00}));
    // Closed: the other connection may open it now.
    EXPECT_EQ(send(other, {0x00, 0x00}).retval(), 0);
    EXPECT_EQ(answer(), (std::vector<uint8_t>{0x80, 0x00}));
}

TEST_F(DbusE2eTest, BusChoiceFollowsTheEnvironment) {
    // Without --dbus, a set DBUS_SESSION_BUS_ADDRESS chooses the session bus.
    nxtest::ProcessOptions options;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    startPublisher({}, options);
    EXPECT_TRUE(client.waitForName(service, 10s)) << publisher->out() << publisher->err();
}

TEST_F(DbusE2eTest, NoConnectionEndsTheProgram) {
    startPublisher({"--dbus", "unix:path=" + bus.folder() + "/none", "-v"});
    // taskInit() exits with 10 before building the tree when there is no connection; 11 would mean
    // that the name was refused.
    EXPECT_EQ(publisher->exitCode(10s), 10);
    EXPECT_NE(publisher->out().find("ERR.dbus: connection error, giving up"), std::string::npos)
        << publisher->out();
}

} // namespace
