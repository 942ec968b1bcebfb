// The CAN start-up as the CAN programs show it: options and help, the gateway listing and its
// choice, every exit code of the start-up, and frames through the virtual bus's plug-in in both
// receive modes, with a test CAN program run as a process.
#include "sim/can/vbus/vbus_wire.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"
#include "tests/support/vbus_member.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nxtest::Process;
using Env = std::map<std::string, std::string>;

constexpr auto kWait = 10s;
const std::string kProg = "plt_can_prog";
const std::string kRule = std::string(62, '-') + "\n";
const std::string kNoArgs = "error - no arguments are expected - missing a '-' or '--'?\n";

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

Outcome run(std::vector<std::string> args, Env env = {}) {
    nxtest::ProcessOptions o;
    o.env = std::move(env);
    o.unsetEnv = {"NX_VBUS_CHANNELS", "NX_VBUS_PHYSICAL", "NX_VBUS_FAULT", "NX_VBUS_RXMODE"};
    if (o.env.count("NX_VBUS_SOCKET") == 0)
        o.env["NX_VBUS_SOCKET"] = "/nonexistent/nx-vbus.sock";
    Process p(nxtest::binPath(kProg), std::move(args), std::move(o));
    EXPECT_TRUE(p.started()) << p.startError();
    const int code = p.exitCode(kWait);
    return {code, p.out(), p.err()};
}

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::string listing(const std::vector<std::string>& lines) {
    std::string s = "The following gateways were found:\n" + kRule;
    for (const std::string& l : lines)
        s += l + "\n";
    return s + kRule;
}

const std::string kCanHelp = R"(COMMON OPTIONS:

  -c, --canbus
   Specifies the CAN-bus interface to use, formatted as [driver]:[channel].
   kvaser:1 will for example select the first Kvaser channel.
   -c ? will list the available gateways.

  --banner
   Print the version during startup.

  -d, --dump
   Dump the contents of the CAN bus frames. Specifying multiple times increases verbosity.

  -h, --help
   Print this help.

  --log-before <count>
   When set to non zero <count> number of log lines, which are
   not enabled themselves, are nevertheless shown before an
   log which is enabled. For example an error message will be
   preceeded by <count> warning and info messages which occured
   before the error. Combined with -v also warning messages will
   be preceeded by info messages

  --log-after <count>
   Like -log-before, but temporarily enables tracing of disabled messages
   after a warning or error occured.

  --silent
   Only listen, no messages or acks are sent

  -v --verbose
   Enable log messages. Specifying multiple times increases verbosity.

  -V --version
   Print the version number.

Norvane Energy B.V.
)";

TEST(PltCan, HelpVersionAndRefusedCommandLines) {
    const Outcome h = run({"-h"});
    EXPECT_EQ(h.code, 0);
    EXPECT_EQ(h.out, nxtest::binPath(kProg) + "\n\n" + kCanHelp);

    const Outcome v = run({"--vers"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "plt_can_prog v0.42\n");

    const Outcome stray = run({"-c", "vbus:0", "stray"});
    EXPECT_EQ(stray.code, 255);
    EXPECT_TRUE(has(stray.out, kNoArgs)) << stray.out;
    EXPECT_FALSE(has(stray.out, "gateway")) << "the link is opened after the options";

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--bogus"}, {"-x"}, {"-c"}, {"--log", "2"}}) {
        const Outcome r = run(args);
        EXPECT_EQ(r.code, 255) << args[0];
    }
}

// Start-ups that end in the gateway listing, or with the loader's refusal of a driver name.
TEST(PltCan, GatewayChoiceAndListing) {
    struct Row {
        const char* what;
        std::vector<std::string> args;
        Env env;
        int code;
        std::string out;   // the whole of standard output
        std::string inLog; // part of the log ("" = nothing checked)
    } rows[] = {
        {"only virtual gateways",
         {},
         {},
         9,
         "None or more than one physical gateway found.\n"
         "Use -c to specify which gateway should be used.\n" +
             listing({"vbus:0               vbus0"}),
         ""},
        {"two physical gateways",
         {},
         {{"NX_VBUS_CHANNELS", "2"}, {"NX_VBUS_PHYSICAL", "all"}},
         15,
         "None or more than one physical gateway found.\n"
         "Use -c to specify which gateway should be used.\n" +
             listing({"vbus:0               vbus0", "vbus:1               vbus1"}),
         ""},
        {"-c ? lists even a single physical gateway",
         {"-c", "?"},
         {{"NX_VBUS_CHANNELS", "2"}, {"NX_VBUS_PHYSICAL", "1"}},
         15,
         listing({"vbus:0               vbus0", "vbus:1               vbus1"}),
         ""},
        {"unknown channel of a known driver",
         {"-c", "vbus:9"},
         {{"NX_VBUS_PHYSICAL", "0"}},
         15,
         "Specified CAN-bus gateway 'vbus:9' not found!\n" +
             listing({"vbus:0               vbus0"}),
         "ERR.CANHW: Could not find driver 'vbus:9'"},
        {"unknown channel, virtual only",
         {"-c", "vbus:9"},
         {},
         9,
         "Specified CAN-bus gateway 'vbus:9' not found!\n" +
             listing({"vbus:0               vbus0"}),
         ""},
        {"driver without plug-in",
         {"-c", "nodrv:0"},
         {},
         9,
         "Specified CAN-bus gateway 'nodrv:0' not found!\n" + listing({}),
         "ERR.canhw_drv: cannot open library '"},
        {"driver name that climbs out of the plug-in folder",
         {"-c", "../../tmp/x:0"},
         {},
         9,
         "Specified CAN-bus gateway '../../tmp/x:0' not found!\n" + listing({}),
         "ERR.canhw_drv: invalid driver name '../../tmp/x'"},
    };
    for (const Row& r : rows) {
        const Outcome o = run(r.args, r.env);
        EXPECT_EQ(o.code, r.code) << r.what;
        std::string out;
        // Log lines (errors) and listing share standard output: compare the rest exactly.
        for (size_t s = 0, e; (e = o.out.find('\n', s)) != std::string::npos; s = e + 1) {
            const std::string line = o.out.substr(s, e - s + 1);
            if (line.size() < 8 || line[3] != '.' || line[7] != ' ')
                out += line;
        }
        EXPECT_EQ(out, r.out) << r.what;
        if (!r.inLog.empty()) {
            EXPECT_TRUE(has(o.out, r.inLog)) << r.what << "\n" << o.out;
        }
    }
}

// The steps after the choice: every refusal of the driver ends the program with its code.
TEST(PltCan, OpenBitrateBusOnAndSilentExitCodes) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    Env base = hub.env();
    struct Row {
        const char* fault;
        std::vector<std::string> args;
        int code;
        const char* log;
    } rows[] = {
        {"open", {}, 10, "ERR.CAN: canOpen failed"},
        {"bitrate", {}, 11, "ERR.CAN: set bitrate failed"},
        {"buson", {}, 12, "ERR.CAN: can bus on failed"},
        {"", {"--silent"}, 14, "ERR.CAN: disable acking failed"},
    };
    for (const Row& r : rows) {
        Env env = base;
        env["NX_VBUS_FAULT"] = r.fault;
        std::vector<std::string> args{"-c", "vbus:0", "-vv"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        const Outcome o = run(args, env);
        EXPECT_EQ(o.code, r.code) << r.log;
        EXPECT_TRUE(has(o.out, r.log)) << o.out;
        EXPECT_TRUE(has(o.out, "INF.: Using vbus0")) << o.out;
        EXPECT_TRUE(has(o.out, "INF.task: done in ")) << o.out;
    }
    // --silent is refused only once the gateway is open and its bit rate set.
    Env env = base;
    const Outcome silent = run({"-c", "vbus:0", "-vv", "--silent"}, env);
    const size_t connected = silent.out.find("INF.vbus: vbus:0: connected to");
    ASSERT_NE(connected, std::string::npos) << silent.out;
    EXPECT_LT(connected, silent.out.find("disable acking failed"));

    // No hub: the open fails.
    nxtest::VbusHub none({}, false);
    const Outcome nohub = run({"-c", "vbus:0"}, none.env());
    EXPECT_EQ(nohub.code, 10);
    EXPECT_TRUE(has(nohub.out, "ERR.vbus: vbus:0: no hub at")) << nohub.out;
    EXPECT_TRUE(has(nohub.out, "ERR.CAN: canOpen failed")) << nohub.out;
}

TEST(PltCan, SinglePhysicalGatewayIsChosenAndRuns) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    Env env = hub.env();
    env["NX_VBUS_CHANNELS"] = "2";
    env["NX_VBUS_PHYSICAL"] = "1";
    env["NX_CANPROG_TICKS"] = "2";
    const Outcome o = run({"-vv", "--banner"}, env);
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_TRUE(has(o.out, "plt_can_prog v0.42\n")) << o.out;
    // ("start" is logged before the options set the level, so -v does not show it.)
    for (const char* line : {"INF.canhw_drv: scanning ", "INF.canhw_drv: found vbus",
                             "INF.canhw_drv: adding driver vbus", "INF.task: enumerate done",
                             "INF.: Using vbus1", "INF.prog: init vbus1 mode fd"})
        EXPECT_TRUE(has(o.out, line)) << line << "\n" << o.out;
    EXPECT_LT(o.out.find("enumerate done"), o.out.find("Using vbus1"));
    // An abbreviated long option is taken as the whole.
    EXPECT_EQ(run({"--log-bef", "2", "--log-a", "1"}, env).code, 0);
}

// A CAN program whose loop has no threads would be notified from a driver's thread: it ends at
// start with the assertion, before any driver is loaded.
TEST(PltCan, ProgramWithoutThreadsIsRefused) {
    Process p(nxtest::binPath("plt_can_prog_nothreads"), {"-c", "vbus:0"});
    const auto status = p.waitExit(kWait);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGABRT);
    EXPECT_TRUE(has(p.err(), "Assertion `(pltProgram.flags & PLT_THREADS)")) << p.err();
    EXPECT_FALSE(has(p.out(), "canhw_drv"));
}

using Member = nxtest::VbusMember;

class PltCanFrames : public ::testing::TestWithParam<const char*> {};

// Frames read through the plug-in, in both receive modes; echoes sent back with loopback, so the
// program reads its own frames again (looped, before new ones), the bus never returns them, and
// -d shows every frame with its direction.
TEST_P(PltCanFrames, ReadEchoLoopbackAndDump) {
    nxtest::VbusHub hub;
    ASSERT_TRUE(hub.ok()) << hub.error();
    nxtest::ProcessOptions o;
    o.env = hub.env();
    o.env["NX_VBUS_RXMODE"] = GetParam();
    o.env["NX_CANPROG_ECHO"] = "1";
    o.env["NX_CANPROG_FRAMES"] = "3";
    o.unsetEnv = {"NX_VBUS_CHANNELS", "NX_VBUS_PHYSICAL", "NX_VBUS_FAULT"};
    Process prog(nxtest::binPath(kProg), {"-c", "vbus:0", "-vv", "-d"}, o);
    ASSERT_TRUE(prog.waitFor("INF.prog: init vbus0 mode " + std::string(GetParam()), kWait))
        << prog.out();

    Member m(hub.socket());
    ASSERT_TRUE(m.send(0x18EEFF00, {1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(m.send(0x305, {})); // an 11-bit identifier passes as its value
    ASSERT_TRUE(m.send(0x0CF00417, {0xAA, 0xBB}));
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> want = {
        {0x18EEFF01, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x306, {}}, {0x0CF00418, {0xAA, 0xBB}}};
    for (const auto& [id, data] : want) {
        const auto f = m.next();
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ(f->id, id);
        EXPECT_EQ(std::vector<uint8_t>(f->data, f->data + f->length), data);
    }
    EXPECT_EQ(prog.exitCode(kWait), 0) << prog.out();
    const std::string out = prog.out();
    for (const char* part :
         {"< 6.0.0.EE.FF.00| 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08\n",
          "> 6.0.0.EE.FF.01| 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08\n",
          "{ 6.0.0.EE.FF.01| 0x01 0x02 0x03 0x04 0x05 0x06 0x07 0x08\n", "< 0.0.0.00.03.05|\n",
          "> 0.0.0.00.03.06|\n", "INF.prog: rx 18EEFF00#0102030405060708\n",
          "INF.prog: rx 18EEFF01#0102030405060708 looped\n", "INF.prog: rx 00000306# looped\n"})
        EXPECT_TRUE(has(out, part)) << part << "\n" << out;
    // The loopback copy is read before the next frame of the bus.
    EXPECT_LT(out.find("rx 18EEFF01#0102030405060708 looped"), out.find("rx 00000305#"));
    EXPECT_FALSE(m.next(100).has_value()) << "nothing else on the bus";
}

INSTANTIATE_TEST_SUITE_P(RxModes, PltCanFrames, ::testing::Values("fd", "callback"));

} // namespace
