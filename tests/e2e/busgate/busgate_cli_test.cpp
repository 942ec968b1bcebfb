// busgate runs that end before a discovery: the command line, the exits for a box of the wrong
// type, and the tunnel refused while the box is not known or the bus is initialising.
#include "busgate_fixture.hpp"

#include <gtest/gtest.h>

using namespace bgtest;

namespace {

// Adds nothing to the base class; it gives these tests a suite name of their own, apart from the
// Tunnel tests below.
class Busgate : public BusgateTest {};

// ---- Command line and exits ------------------------------------------------------------------

TEST_F(Busgate, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> out; // texts that must appear on standard output
    };
    // The type is matched with its case: "QL2" is refused just like the unknown "ql4". Error texts
    // are expected on standard output, not on standard error.
    const Case cases[] = {
        {{"-h"},
         0,
         {"usage ", "PROGRAM OPTIONS:\n  -S, --settings\n",
          "    NX.bus interface product type. Supported types: \"ql2\",\"ql3\"\n",
          "  -w, --with_dbus_signals\n    Publish TIER4/ORB AC setpoint back.\n\nCOMMON OPTIONS:",
          "  -e --exit-on-no-connection\n", "Norvane Energy B.V.\n"}},
        {{"-V"}, 0, {"busgate 2.47\n"}},
        {{"-t", "ql4"}, 255, {"error - Unsupported NX.Bus interface product"}},
        {{"-t", "QL2"}, 255, {"error - Unsupported NX.Bus interface product"}},
        {{"stray"}, 255, {"error - no arguments are expected - missing a '-' or '--'?"}},
        {{"--use-host-io-lines"}, 255, {}},
        {{"-S", std::string(252, 'x')}, 255, {"error - settings path"}},
        {{"-s", "/nonexistent/port"}, 1, {"cannot open '/nonexistent/port'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        runBusgate(c.args);
        EXPECT_EQ(busgate->exitCode(10s), c.code) << busgate->out() << busgate->err();
        for (const std::string& t : c.out)
            EXPECT_NE(busgate->out().find(t), std::string::npos) << t << " in\n" << busgate->out();
    }
}

// Checks the mismatch in both directions. The second run passes "ql2x" and still expects type 2 in
// the log, so extra characters after a known type are accepted.
TEST_F(Busgate, BoxOfAnotherTypeThanGivenEndsWith20) {
    startSim(ql2sim::defaultSystem(ql2sim::BoxType::Ql2));
    startBusgate({"-t", "ql3"});
    EXPECT_EQ(busgate->exitCode(10s), 20) << log();
    EXPECT_NE(log().find("Found QL2 expected type 3 \n"), std::string::npos) << log();

    // The program goes before the simulator whose port it used; the other box type needs a new
    // simulator, as the type is part of the system it is started with.
    busgate.reset();
    sim.reset();
    startSim(ql2sim::defaultSystem(ql2sim::BoxType::Ql3));
    startBusgate({"-t", "ql2x"});
    EXPECT_EQ(busgate->exitCode(10s), 20) << log();
    EXPECT_NE(log().find("Found QL3 expected type 2 \n"), std::string::npos) << log();
}

// The serial port leads to a working simulated box, so the unreachable bus is the only thing that
// can end this run.
TEST_F(Busgate, NoBusEndsWith10) {
    startSim();
    runBusgate(
        {"-s", sim->slavePath(), "--dbus", "unix:path=/nonexistent/bus", "-S", "settings.bin"});
    EXPECT_EQ(busgate->exitCode(10s), 10) << busgate->out() << busgate->err();
    EXPECT_NE(busgate->out().find("ERR.dbus: connection error, giving up"), std::string::npos)
        << busgate->out();
}

constexpr const char* kTunnel = "/Interfaces/Ql2/Tunnel";

// Before the service name is requested the tunnel item is reachable on busgate's unique name.
class Tunnel : public BusgateTest {
  protected:
    // Finds busgate by elimination: names without a leading ':' are well-known ones, the client's
    // own is skipped, and what remains is taken. With several left the last one listed wins, so
    // just one other program may be connected. Returns an empty string after 5 seconds without a
    // match.
    std::string owner() {
        std::string o;
        waitUntil(
            [&] {
                for (const std::string& n : client.listNames())
                    if (n.rfind(":", 0) == 0 && n != client.uniqueName())
                        o = n;
                return !o.empty();
            },
            5s);
        return o;
    }
    // Gives the bytes of a tunnel signal, passing over those whose Value is empty. On a timeout
    // the result is empty too, which fails the comparison in the caller.
    std::vector<uint8_t> next(Ms deadline = 10s) {
        auto s = client.waitSignal(
            [](const nxtest::DbusSignal& s) {
                return s.path == kTunnel && !s.change("Value").byteArray().empty();
            },
            deadline);
        return s ? s->change("Value").byteArray() : std::vector<uint8_t>{};
    }
};

TEST_F(Tunnel, RefusedBeforeTheBoxIsKnownAndWhileTheBusInitialises) {
    startSim();
    // Silenced before busgate starts, so that its version request stays unanswered and the box
    // remains unknown.
    sim->setSilent(true);
    startBusgate();
    ASSERT_TRUE(waitLog("---- get ql2 version ----")) << log();
    const std::string silentOwner = owner();
    ASSERT_FALSE(silentOwner.empty());
    // Watching has to begin before the write, or the answering signal could be missed; the second
    // half relies on the same watch.
    ASSERT_TRUE(client.watchPropertiesChanged());
    // The write itself succeeds with 0; the refusal arrives separately, as a change of the item's
    // value. Its last two bytes differ between the two halves, which tells the refusals apart.
    EXPECT_EQ(client.setValue(silentOwner, kTunnel, DbusValue::bytes({0x00, 0x00})).retval(), 0);
    EXPECT_EQ(next(), (std::vector<uint8_t>{0x03, 0x02, 0x00, 0x86})) << log();
    busgate.reset();
    // Without this wait owner() could pick up the name of the run just ended.
    ASSERT_TRUE(client.waitForNameGone(silentOwner, 5s));

    // While the box reports that the bus is initialising.
    ql2sim::System s = ql2sim::defaultSystem();
    s.leds.config = 0x80;
    sim.reset();
    startSim(s);
    startBusgate();
    ASSERT_TRUE(waitLog("wait for ql2 init done")) << log();
    // A second report shows that busgate keeps asking and is still waiting when the request is
    // made.
    ASSERT_TRUE(waitLogCount("++++ got leds", 2)) << log();
    // Mode 3 with nothing controlling the system: still not announced.
    const std::string busyOwner = owner();
    EXPECT_EQ(client.setValue(busyOwner, kTunnel, DbusValue::bytes({0x00, 0x00})).retval(), 0);
    EXPECT_EQ(next(), (std::vector<uint8_t>{0x03, 0x02, 0x03, 0x82})) << log();
}

} // namespace
