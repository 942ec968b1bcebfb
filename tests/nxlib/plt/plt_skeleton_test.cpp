// The skeleton's observable start-up, with the test programs run as processes: option
// parsing, help, version and banner texts, the log line format with its backlog, exit codes,
// and a serial port on a pseudo-terminal.
#include "tests/support/process.hpp"
#include "tests/support/pty.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nxtest::Process;
using nxtest::PtyPair;

// The two names are bare program names: binPath turns them into a path to run, and the version
// line is expected to print the bare name again.
const std::string kFull = "plt_skeleton_prog";
const std::string kLite = "plt_skeleton_prog_lite";
// This one limit serves as the timeout for process exits, awaited output and reads from the
// pseudo-terminal.
constexpr auto kWait = 5s;

struct Outcome {
    int code;
    std::string out;
    std::string err;
};

// The exit code is fetched before the output, because the streams are complete once the process
// has ended. A failed start is reported with EXPECT rather than ASSERT, since ASSERT returns
// without a value and cannot be used in a function that has to return an Outcome.
Outcome run(const std::string& prog, std::vector<std::string> args, nxtest::ProcessOptions o = {}) {
    Process p(nxtest::binPath(prog), std::move(args), std::move(o));
    EXPECT_TRUE(p.started()) << p.startError();
    const int code = p.exitCode(kWait);
    return {code, p.out(), p.err()};
}

bool isDigits(const std::string& s, size_t at, size_t n) {
    // A range that reaches past the end counts as not digits, which lets callers probe short lines
    // without checking the length first. With n = 0 the answer is true.
    if (at + n > s.size())
        return false;
    for (size_t i = at; i < at + n; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

// The log with every line's time stamp ("%03d.%03d ") replaced by "SSS.mmm ", so that whole
// outputs compare exactly; a line without a stamp stays as it is.
std::string unstamp(const std::string& text) {
    std::string out = text;
    for (size_t at = 0; at < out.size();) {
        // The order of the tests keeps the indexes in range: after three digits, out[at + 3] is at
        // worst the terminating null, and isDigits does its own bounds check for the next three.
        // "012.345 INF" becomes "SSS.mmm INF"; both stamps are seven characters long, so at still
        // marks the line start after the replacement.
        if (isDigits(out, at, 3) && out[at + 3] == '.' && isDigits(out, at + 4, 3) &&
            at + 7 < out.size() && out[at + 7] == ' ')
            out.replace(at, 7, "SSS.mmm");
        const size_t end = out.find('\n', at);
        // The last line has been handled by now even when it lacks a newline.
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

// The common help of the full serial set, as the programs print it.
const std::string kCommonHelp = R"(COMMON OPTIONS:

  --banner
   Print the version during startup.

  --dbus address   Use specified address to connect to the dbus, e.g.
     - session
     - system
     - unix:abstract=/tmp/dbus-O4H8uXQdeA

  -e --exit-on-no-connection
   Try to connect to the QL2/QL3, exit when not found.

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

  -s, --serial
    the serial port to use (default /dev/ttyUSB0).

  -i, --use-host-io-lines
    Use host processor IO lines to control QL2/QL3 reset and NX.Bus standby.

  -v --verbose
   Enable log messages. Specifying multiple times increases verbosity.

  -V --version
   Print the version number.

)";

TEST(PltSkeleton, HelpShowsCommonOptionsAndEndsParsing) {
    // Parsing has to stop at -h: the unknown option and the stray argument after it would
    // otherwise give exit code 255. No port is opened either, so the device need not exist.
    const Outcome r = run(kFull, {"-s", "/dev/ttyUSB0", "-h", "--no-such-option", "stray"});
    EXPECT_EQ(r.code, 0);
    // taskUsage prints argv[0] as it was passed and then calls pltCommonUsage, so the program's
    // own text with the full path comes before the common help.
    const std::string own =
        nxtest::binPath(kFull) + " [options]\n\n  --ticks <n>\n   End after n ticks.\n\n";
    EXPECT_EQ(r.out, own + kCommonHelp);
    EXPECT_EQ(r.err, "");

    const Outcome lite = run(kLite, {"--help"});
    EXPECT_EQ(lite.code, 0);
    EXPECT_NE(lite.out.find("  --dbus address   Use specified"), std::string::npos);
    EXPECT_NE(lite.out.find("(default /dev/ttyS0)"), std::string::npos);
    // These are openings of help lines for options that the smaller set leaves out.
    for (const char* absent : {"--banner", "-e --exit", "-i, --use", "-V --version"})
        EXPECT_EQ(lite.out.find(absent), std::string::npos) << absent;
}

TEST(PltSkeleton, VersionAndBanner) {
    // argv[0] with directories: the version line names the program alone
    const Outcome v = run(kFull, {"-V"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out, "plt_skeleton_prog v1.23\n");
    // getopt_long accepts a long option cut short as long as it stays unambiguous: "--ver" would
    // also fit --verbose, "--vers" fits --version alone.
    const Outcome l = run(kFull, {"--vers"});
    EXPECT_EQ(l.code, 0);
    EXPECT_EQ(l.out, "plt_skeleton_prog v1.23\n");

    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // Unlike -V, --banner does not end the program, so the run needs a port that opens and a tick
    // count to stop it. Without -v no info line joins the banner on stdout.
    const Outcome b = run(kFull, {"--banner", "-s", pty.slavePath(), "--ticks", "1"});
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(b.out, "plt_skeleton_prog v1.23\n");

    // A program without a version knows neither option.
    EXPECT_EQ(run(kLite, {"-V"}).code, 255);
    EXPECT_EQ(run(kLite, {"--banner"}).code, 255);
}

// Two kinds of refusal share exit code 255. Unknown, ambiguous or incomplete options leave a
// message on stderr, while leftover arguments reach taskArguments and give a fixed text on stdout.
// After "--" even "-x" is such an argument.
TEST(PltSkeleton, RefusedCommandLinesExit255) {
    struct Row {
        std::string prog;
        std::vector<std::string> args;
        std::string out; // "" when only the parser's own message on stderr is expected
    } rows[] = {
        {kFull, {"--no-such-option"}, ""},
        {kFull, {"-q"}, ""},
        {kFull, {"--log", "3"}, ""},          // ambiguous: log-before or log-after
        {kFull, {"-s"}, ""},                  // missing argument
        {kFull, {"--use-host-io-lines"}, ""}, // the help text's name is not the option's
        {kFull, {"stray"}, "error - no arguments are expected - missing a '-' or '--'?\n"},
        {kFull, {"-v", "--", "-x"}, "error - no arguments are expected - missing a '-' or '--'?\n"},
        {kLite, {"-e"}, ""},
        {kLite, {"--use-hw-io-lines"}, ""},
    };
    for (const Row& r : rows) {
        // The joined command line serves just to name the failing row.
        std::string cmd = r.prog;
        for (const std::string& a : r.args)
            cmd += " " + a;
        const Outcome res = run(r.prog, r.args);
        EXPECT_EQ(res.code, 255) << cmd;
        EXPECT_EQ(res.out, r.out) << cmd;
        if (r.out.empty()) {
            EXPECT_NE(res.err, "") << cmd;
        }
    }
}

class PltSkeletonPort : public ::testing::Test {
  protected:
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use the slave path
    // without checking it again.
    void SetUp() override { ASSERT_TRUE(pty.ok()); }
    std::vector<std::string> withPort(std::vector<std::string> args) {
        // The port goes in front so that the caller's last option stays last;
        // BacklogDumpedBeforeTheError relies on this when it appends the value of --log-before.
        args.insert(args.begin(), {"-s", pty.slavePath()});
        return args;
    }
    PtyPair pty;
};

// Repeated and combined flags are counted, so two -d give dump=2, and --code travels through
// taskOption and pltExit to the process's exit code.
TEST_F(PltSkeletonPort, LogLinesAndExitLine) {
    const Outcome r = run(kFull, withPort({"-vv", "-d", "-d", "-e", "-i", "--dbus", "session",
                                           "--ticks", "2", "--code", "7"}));
    EXPECT_EQ(r.code, 7);
    std::vector<std::string> lines;
    const std::string u = unstamp(r.out);
    // Text after the last newline would be dropped here; comparing the line count with r.out in
    // the message helps to spot that.
    for (size_t s = 0, e; (e = u.find('\n', s)) != std::string::npos; s = e + 1)
        lines.push_back(u.substr(s, e - s));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0], "SSS.mmm INF.ql2: opening port " + pty.slavePath());
    EXPECT_EQ(lines[1],
              "SSS.mmm INF.task: init port=" + pty.slavePath() + " dump=2 e=1 i=1 dbus=session");
    const std::string done = "SSS.mmm INF.task: done in ";
    // This has to hold before the next line, because substr throws when its start lies beyond the
    // end of the string.
    ASSERT_EQ(lines[2].substr(0, done.size()), done);
    const std::string time = lines[2].substr(done.size());
    // Seven characters is the shortest form, "SSS.mmm". The check also keeps time.size() - 4 from
    // wrapping around below.
    ASSERT_GE(time.size(), 7u) << time;
    EXPECT_TRUE(isDigits(time, 0, time.size() - 4) && time[time.size() - 4] == '.' &&
                isDigits(time, time.size() - 3, 3))
        << time;
    // Two ticks of 50 ms: the exit line's time is the time since start.
    const int ms = std::stoi(time.substr(time.size() - 3));
    // stoi stops at the dot, so "000.104" gives s = 0 here and ms = 104 above.
    const int s = std::stoi(time);
    EXPECT_EQ(s, 0);
    // Two ticks take about 100 ms; the bound leaves 10 ms for a first tick that comes a little
    // early.
    EXPECT_GE(ms, 90);
}

// Errors show at any level, info lines from the second -v on. "--verb" is a valid short form of
// --verbose and counts like one -v.
TEST_F(PltSkeletonPort, LevelsBy_v) {
    struct Row {
        std::vector<std::string> args;
        bool infoShown;
    } rows[] = {{{}, false}, {{"-v"}, false}, {{"-v", "-v"}, true}, {{"--verb", "-vvvv"}, true}};
    for (const Row& r : rows) {
        std::vector<std::string> args = withPort(r.args);
        args.insert(args.end(), {"--infos", "1", "--error", "--ticks", "1"});
        const Outcome res = run(kFull, args);
        EXPECT_EQ(res.code, 0);
        EXPECT_NE(res.out.find("ERR.prog: boom\n"), std::string::npos);
        // Presence is compared with the flag, so the same line checks both that the text is shown
        // and that it is hidden.
        EXPECT_EQ(res.out.find("INF.prog: info 1\n") != std::string::npos, r.infoShown) << res.out;
    }
}

// Without -v the info lines are disabled and go to the backlog. Of ten lines with a depth of 3,
// numbers 8, 9 and 10 remain when the error comes, and the older start-up lines have been pushed
// out too.
TEST_F(PltSkeletonPort, BacklogDumpedBeforeTheError) {
    for (const char* before : {"--log-before", "--log-bef", "--log-before=3"}) {
        std::vector<std::string> args = withPort({before});
        // The form with "=" carries its value; the other two need it as a separate argument.
        if (std::string(before).find('=') == std::string::npos)
            args.push_back("3");
        args.insert(args.end(), {"--infos", "10", "--error", "--infos-after", "2", "--ticks", "1"});
        const Outcome r = run(kFull, args);
        EXPECT_EQ(r.code, 0);
        const std::string dump = "\n-------- dumping backlog -------\n"
                                 "SSS.mmm INF.prog: info 8\n"
                                 "SSS.mmm INF.prog: info 9\n"
                                 "SSS.mmm INF.prog: info 10\n"
                                 "SSS.mmm ERR.prog: boom\n";
        // The exact comparison also proves that the two info lines after the error and the exit
        // line stay hidden.
        EXPECT_EQ(unstamp(r.out), dump) << before;
    }
}

// The backlog of 2 keeps info 2 and 3 out of three lines. After the error, --log-after lets two
// disabled lines through, so "after 1" and "after 2" show while "after 3" and "after 4" do not.
TEST_F(PltSkeletonPort, LogAfterShowsLinesAfterTheDump) {
    const Outcome r = run(kFull, withPort({"--log-before", "2", "--log-after", "2", "--infos", "3",
                                           "--error", "--infos-after", "4", "--ticks", "1"}));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(unstamp(r.out), "\n-------- dumping backlog -------\n"
                              "SSS.mmm INF.prog: info 2\n"
                              "SSS.mmm INF.prog: info 3\n"
                              "SSS.mmm ERR.prog: boom\n"
                              "SSS.mmm INF.prog: after 1\n"
                              "SSS.mmm INF.prog: after 2\n");
}

TEST_F(PltSkeletonPort, OwnOptionsReachTaskOption) {
    // In the smaller set -i is the program's own option, not the common one.
    const Outcome r = run(kLite, withPort({"-i", "-vv", "--ticks", "1"}));
    EXPECT_EQ(r.code, 0);
    EXPECT_NE(r.out.find("own option i\n"), std::string::npos) << r.out;
    // i=0 shows that the option did not also set the common host IO flag.
    EXPECT_NE(r.out.find("INF.task: init port=" + pty.slavePath() + " dump=0 e=0 i=0"),
              std::string::npos)
        << r.out;
}

TEST_F(PltSkeletonPort, PortEchoesAndVanishes) {
    // Without --ticks endAfterTicks is 0, so taskTick neither counts nor ends the program. It runs
    // until onError sets endAfterTicks to ticks + 3, here 0 + 3.
    Process p(nxtest::binPath(kFull), withPort({"-vv"}));
    // The init line comes after the port has been opened, so nothing is written before the program
    // listens.
    ASSERT_TRUE(p.waitFor("INF.task: init", kWait)) << p.out();
    ASSERT_TRUE(pty.write("ping"));
    EXPECT_EQ(pty.read(4, kWait), "ping");
    // The number demands that all four bytes arrive in a single callback.
    EXPECT_TRUE(p.waitFor("INF.prog: rx 4\n", kWait)) << p.out();

    // With the master gone, the slave that the program holds open is hung up, which it has to
    // notice as a port error.
    pty.closeSlave();
    pty.closeMaster();
    // The program goes on ticking and ends three ticks after the report.
    EXPECT_EQ(p.exitCode(kWait), 3);
    const std::string out = p.out();
    // A device reported again would raise this count, and it would also push the end further away,
    // since onError sets a new end on each call.
    size_t reports = 0;
    for (size_t at = out.find("ERR.serial: "); at != std::string::npos;
         at = out.find("ERR.serial: ", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1u) << out;
}

// The serial layer and the start-up code each log the failure, and both lines show without any -v
// because they are errors.
TEST(PltSkeleton, PortThatCannotBeOpenedExits1) {
    const Outcome r = run(kFull, {"-s", "/nonexistent/ttyX"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(unstamp(r.out), "SSS.mmm ERR.serial: could not open com-port\n"
                              "SSS.mmm ERR.init: cannot open '/nonexistent/ttyX'\n");
}

// The faults strike before the options are acted on: -V prints no version, and the smaller
// program, which would refuse -V with 255, exits with 13. That program is used for "notify"
// because its flags ask for a notifiable event base.
TEST(PltSkeleton, StartUpFailuresExitWithTheirCodes) {
    struct Row {
        std::string prog;
        std::string fault;
        int code;
        std::string line;
    } rows[] = {
        {kFull, "base", 12, "ERR.libevent: could not create event base"},
        {kLite, "notify", 13, "ERR.libevent: Couldn't make base notifiable!"},
        {kFull, "timer", 14, "ERR.libevent: timer creation failed"},
        {kFull, "timer-add", 15, "ERR.libevent: adding timer failed"},
    };
    for (const Row& r : rows) {
        nxtest::ProcessOptions o;
        // The variable reaches the child through its environment, where faultIs in the replaced
        // library functions reads it.
        o.env["NX_FAULT"] = r.fault;
        const Outcome res = run(r.prog, {"-V"}, o);
        EXPECT_EQ(res.code, r.code) << r.fault;
        EXPECT_EQ(unstamp(res.out), "SSS.mmm " + r.line + "\n") << r.fault;
    }
}

} // namespace
