// sfu's command line as a process: the option table with its short forms and prefixes, the
// help listing, the version line in both forms, rejected command lines, the firmware file
// check before any port is touched, and the exact output of a run without a port.
#include "sim/nxdirect/nxd_sim.hpp"
#include "tests/support/process.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct SfuRun {
    // Starts at -1, a value no check in these tests expects, so a result that was never filled in
    // cannot pass for a real exit code.
    int code = -1;
    std::string out;
};

// Runs the program to its end with a limit of 20 s. The exit code is asked for first, so the
// output is read after the wait and not while the program is still writing.
SfuRun sfu(const std::vector<std::string>& args) {
    nxtest::Process p(nxtest::binPath("sfu"), args);
    SfuRun r;
    r.code = p.exitCode(20s);
    r.out = p.out();
    return r;
}

// Returns an empty string for a well-formed document and expat's error text otherwise. The whole
// text goes in as one final chunk, so empty output or a root element left open counts as an error
// too. Only well-formedness is checked, not the names of elements or attributes.
std::string xmlProblem(const std::string& document) {
    XML_Parser p = XML_ParserCreate(nullptr);
    std::string problem;
    if (XML_Parse(p, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_ERROR) {
        // The error code is held by the parser, so it has to be read before the parser is freed.
        problem = XML_ErrorString(XML_GetErrorCode(p));
    }
    XML_ParserFree(p);
    return problem;
}

// Opens the console form only; the XML form starts with its declaration instead. It ends in a bare
// \n, unlike the messages that end in \r\n.
constexpr const char* kBanner = "NX.Direct Updater\n";

} // namespace

TEST(SfuProgram, WithoutAPortThereIsNoWayToSearch) {
    const SfuRun r = sfu({});
    EXPECT_EQ(r.code, 3);
    // The whole output is compared, so the mix of \r\n and \n is part of what is pinned, as is the
    // empty line at the end.
    EXPECT_EQ(r.out, std::string(kBanner) +
                         "Querying devices\r\n"
                         "no enumeration method implemented for this build\n"
                         "No devices were found.\r\n"
                         "Make sure the devices are switched on and connected properly.\r\n"
                         "\n");
    const SfuRun x = sfu({"-x"});
    EXPECT_EQ(x.code, 3);
    EXPECT_EQ(xmlProblem(x.out), "") << x.out;
    EXPECT_NE(x.out.find("<message type=\"normal\">No devices were found.</message>\n"),
              std::string::npos);
}

TEST(SfuProgram, VersionInBothForms) {
    // The \r\n ends the message and the last \n is the empty line that closes a console run.
    EXPECT_EQ(sfu({"-V"}).out, std::string(kBanner) + "VERSION: 1.0.13 (build Jan 30 2017)\r\n\n");
    const SfuRun x = sfu({"--xml", "--version"});
    EXPECT_EQ(x.code, 0);
    EXPECT_EQ(x.out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<sfurun version=\"1.0.13\">\n"
                     "<message type=\"normal\">VERSION: 1.0.13 (build Jan 30 2017)</message>\n"
                     "</sfurun>\n");
    // The level is still the errors' when the version ends the run: no "done in" line.
    const SfuRun v = sfu({"-V", "-v"});
    EXPECT_EQ(v.code, 0);
    EXPECT_EQ(v.out.find("done in"), std::string::npos);
}

// Each case asks for the version, which ends the run with 0. Without it a run with no port would
// search and return 3, as in the first test.
TEST(SfuProgram, OptionFormsThatAreAccepted) {
    struct Case {
        std::vector<std::string> args;
        const char* expect; // a text the output must hold
    };
    // --vers is the shortest prefix that tells --version from --verbose; one letter less, --ver,
    // is rejected as ambiguous further down. Each case needs at least one argument, because the
    // first one labels a failure.
    const std::vector<Case> cases = {
        {{"-xV"}, "<message type=\"normal\">VERSION"},            // switches sharing one dash
        {{"--xm", "--vers"}, "<message type=\"normal\">VERSION"}, // unique prefixes
        {{"stray", "-V"}, "VERSION: 1.0.13"},                     // arguments that are no options
        {{"--no_device_check", "--no_version_check", "-V"}, "VERSION"},
    };
    for (const Case& c : cases) {
        const SfuRun r = sfu(c.args);
        EXPECT_EQ(r.code, 0) << c.args[0];
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << c.args[0] << ": " << r.out;
    }
}

TEST(SfuProgram, HelpListsTheVisibleOptionsOnly) {
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"-h"}, {"-?"}, {"-x", "--help"}}) {
        const SfuRun r = sfu(args);
        EXPECT_EQ(r.code, 0);
        // rfind with position 0 can match only at the very start, so this asks that the output
        // begins with the banner and the heading.
        EXPECT_EQ(r.out.rfind(std::string(kBanner) + "Allowed options:\n", 0), 0u) << r.out;
        for (const char* line :
             {"  --no_version_check      do not check version after update by hex\n",
              "  -b [ --baud ] arg       change baud rate, 19200/57600/115200/230400/460800\n",
              "  -f [ --file ] arg       nx.direct update file\n",
              "  -i [ --ignore_errors ]  continue when settings can not be transfered\n",
              "  -l [ --loader ]         auto update the KWB loader (requires boot.new.kwb)\n",
              "  -s [ --serial ] arg     serial port\n",
              "  -q [ --quiet ]          do not ping for devices on the bus\n",
              "  -v [ --verbose ]        verbose\n"}) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
        }
        // Hidden options still work: -? is run above and --no_device_check is accepted in the test
        // before. The space after -r and -? ties the match to a short name standing alone.
        for (const char* hidden : {"no_device_check", "--reset", "-r ", "-? "}) {
            EXPECT_EQ(r.out.find(hidden), std::string::npos) << hidden;
        }
        EXPECT_EQ(r.out.find("<?xml"), std::string::npos);
    }
}

TEST(SfuProgram, RejectedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // The --ver text stops early, leaving the rest of that message open; the comparison below
    // looks only at the start of the output.
    const std::vector<Case> cases = {
        {{"-v", "-v"}, "option '--verbose' cannot be specified more than once\r\n"},
        {{"--bogus"}, "unrecognised option '--bogus'\r\n"},
        {{"-b", "fast"}, "the argument ('fast') for option '--baud' is invalid\r\n"},
        {{"--ver"}, "option '--ver' is ambiguous"},
        {{"-s"}, "the required argument for option '--serial' is missing\r\n"},
        {{"-x", "-Z"}, "unrecognised option '-Z'\r\n"},
    };
    for (const Case& c : cases) {
        const SfuRun r = sfu(c.args);
        EXPECT_EQ(r.code, 255) << c.message;
        // Rejected before any option took effect: console form, no banner, the end's empty line.
        EXPECT_EQ(r.out.rfind(c.message, 0), 0u) << r.out;
        EXPECT_EQ(r.out.back(), '\n');
    }
}

TEST(SfuProgram, MissingFirmwareFileEndsBeforeThePortIsTouched) {
    NxdSimOptions o;
    o.profile = NxdSimProfile::SolarCharger;
    auto sim = NxdSim::start(o);
    // Stops here if the simulator did not start, since its pointer is used from the next line on.
    ASSERT_TRUE(sim);
    const SfuRun r = sfu({"-s", sim->ptyPath(), "-f", "/nonexistent/new_firmware.sfu"});
    EXPECT_EQ(r.code, 33);
    EXPECT_NE(r.out.find(" ERR.sfu: Firmware file does not exist\n"), std::string::npos) << r.out;
    // Read before the second run, so the zero speaks for the console run alone.
    EXPECT_EQ(sim->lastSeq(), 0u); // not a frame reached the device
    const SfuRun x = sfu({"-x", "-s", sim->ptyPath(), "-f", "/nonexistent/new_firmware.sfu"});
    EXPECT_EQ(x.code, 33);
    EXPECT_EQ(xmlProblem(x.out), "");
    // The text stops at the opening quote because the timestamp differs from run to run.
    EXPECT_NE(x.out.find("<message type=\"error\" module=\"sfu\" timestamp=\""), std::string::npos);
}

TEST(SfuProgram, VerboseRunLogsItsStepsAndTheRunTime) {
    const SfuRun r = sfu({"-v"});
    EXPECT_EQ(r.code, 3);
    const size_t start = r.out.find(" INF.sfu: start\n");
    const size_t done = r.out.find(" INF.sfu: enumerate done\n");
    const size_t time = r.out.find(" INF.sfu: done in 000.");
    // These must stop the test: npos is the largest size_t, so a missing last line would otherwise
    // pass the order check below.
    ASSERT_NE(start, std::string::npos) << r.out;
    ASSERT_NE(done, std::string::npos);
    ASSERT_NE(time, std::string::npos);
    EXPECT_LT(start, done);
    EXPECT_LT(done, time);
}
