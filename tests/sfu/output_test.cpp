// The console and XML front ends, byte for byte, and the XML output checked by a parser.
#include "output.hpp"
#include "sfu_capture.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <string>

using namespace nxdirect;
using sfutest::captureStdout;

namespace {

// Captures stdout around calls to the output functions and compares the bytes with fixed text, for
// consoleOutput and for xmlOutput. outputSelect() sets the table that the calls go through, and
// after outputInstallLog() the log lines take the same way. Time comes from this variable, in
// microseconds, so the stamps in log lines are predictable. It is shared by the whole file and set
// back in SetUp(), and tests move it forward before they log.
int64_t fakeNow = 0;
int64_t fakeClock() {
    return fakeNow;
}

class OutputTest : public ::testing::Test {
  protected:
    void SetUp() override {
        nxLogReset();
        nxTimeSetClockSource(fakeClock);
        // Must be set before nxTimeInit(), which takes the current reading as the start. Stamps
        // then count from 1000000, so 1000000 + 12345000 is stamped 12.345 s.
        fakeNow = 1000000;
        nxTimeInit();
        outputInstallLog();
        nxLogSetLevel(NX_LOG_INFO);
    }
    void TearDown() override {
        nxLogReset();
        nxTimeSetClockSource(nullptr);
        outputSelect(nullptr);
    }
};

// Well-formed XML, as a program reading sfu's output sees it; the parser's message otherwise.
std::string xmlProblem(const std::string& document) {
    XML_Parser p = XML_ParserCreate(nullptr);
    std::string problem;
    // The final 1 marks the end of the input, so an element left open counts as an error too.
    if (XML_Parse(p, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_ERROR) {
        problem = std::string(XML_ErrorString(XML_GetErrorCode(p))) + " at line " +
                  std::to_string(XML_GetCurrentLineNumber(p));
    }
    // Freed last, as the error text and line are read from the parser.
    XML_ParserFree(p);
    return problem;
}

DeviceSummary device(const char* port, const char* serial, const char* description, uint16_t mode,
                     uint16_t bootKind) {
    DeviceSummary d;
    d.port = port;
    d.serial = serial;
    d.version = "1.50";
    d.description = description;
    d.productId = 0xA053;
    d.mode = mode;
    d.bootKind = bootKind;
    return d;
}

} // namespace

TEST_F(OutputTest, ConsoleTexts) {
    outputSelect(&consoleOutput);
    EXPECT_EQ(captureStdout([] { outputStart(); }), "NX.Direct Updater\n");
    EXPECT_EQ(captureStdout([] { outputMessage("Updating device on %s", "/dev/ttyUSB0"); }),
              "Updating device on /dev/ttyUSB0\r\n");
    // The text goes in as an argument, so its percent sign is not read as a format. The console
    // escapes nothing.
    EXPECT_EQ(captureStdout([] { outputError("%s", "100% <&>"); }), "100% <&>\r\n");
    // No line feed, so on a terminal the next level overwrites this one.
    EXPECT_EQ(captureStdout([] { outputProgressLevel(42); }), "42%\r");
    EXPECT_EQ(captureStdout([] { outputProgress(7, "%s", "Programming"); }),
              "7% - Programming\n\r");
    EXPECT_EQ(captureStdout([] { outputEnd(); }), "\n");
}

TEST_F(OutputTest, ConsoleLogLineAndLevels) {
    outputSelect(&consoleOutput);
    fakeNow = 1000000 + 12345000; // 12.345 s after the start
    EXPECT_EQ(captureStdout([] { nxLogInfo("devicefinder", "checking port %s", "/dev/ttyS1"); }),
              "012.345 INF.devicefinder: checking port /dev/ttyS1\n");
    fakeNow = 1000000 + 1234567890; // the stamp's seconds wrap at 1000
    // 1234567890 us are 1234.567 s; the seconds modulo 1000 give 234 and the rest of the
    // microseconds is cut off.
    EXPECT_EQ(captureStdout([] { nxLogError("sfu", "x"); }), "234.567 ERR.sfu: x\n");
    nxLogSetLevel(NX_LOG_ERROR);
    EXPECT_EQ(captureStdout([] {
                  nxLogWarning("serial", "w");
                  nxLogInfo("serial", "i");
              }),
              "");
}

TEST_F(OutputTest, ConsoleDeviceListWithItsHint) {
    outputSelect(&consoleOutput);
    DeviceSummary d = device("/dev/ttyO1", "HQ1234ABCDE", "SmartSolar MPPT 100|20", 1, 0);
    // The long port name is not cut to the width of its heading, and the same name appears in the
    // suggested command.
    const std::string expected =
        "\n"
        "| port  | serial                       | mode | id   | description                      "
        "| version  |\n"
        "| /dev/ttyO1 | HQ1234ABCDE                  | APP  | A053 | SmartSolar MPPT 100|20        "
        "   "
        "| 1.50     |\n"
        "\n"
        "To update the first device in the above list, use the following command:\n"
        "\n"
        "sfu -s /dev/ttyO1 -f new_firmware.sfu\n"
        "\n"
        "For other devices, change the address, as found in the first column (port).\n"
        "The name of the firmware file depends on the product.\n"
        "E.g. kwb700.kwb for updating a KWB-700.\n";
    EXPECT_EQ(captureStdout([&] { outputDeviceList(&d); }), expected);
    // Without devices the console prints neither heading nor hint, while the XML side still prints
    // its enclosing element.
    EXPECT_EQ(captureStdout([] { outputDeviceList(nullptr); }), "");

    struct Mode {
        uint16_t mode;
        uint16_t bootKind;
        const char* console;
        const char* xml;
    };
    // bootKind is tried with mode 0 only: 1 is a key, 2 is void, and others such as 3 fall back to
    // boot. A mode outside the known ones, like 4, gets a question mark. Console names are padded
    // to four characters to keep the column straight.
    const Mode modes[] = {{0, 0, "BOOT", "boot"}, {0, 1, "KEY ", "key"},
                          {0, 2, "VOID", "void"}, {0, 3, "BOOT", "boot"},
                          {1, 0, "APP ", "app"},  {2, 0, "TEST", "tester"},
                          {3, 0, "R/C ", "rc"},   {4, 0, "?   ", "unknown"}};
    for (const Mode& m : modes) {
        // Each row goes through both front ends, so the two name tables are checked against the
        // same device.
        DeviceSummary x = device("p", "s", "d", m.mode, m.bootKind);
        outputSelect(&consoleOutput);
        const std::string row = captureStdout([&] { outputDeviceList(&x); });
        EXPECT_NE(row.find(std::string("| ") + m.console + " |"), std::string::npos) << row;
        outputSelect(&xmlOutput);
        const std::string xml = captureStdout([&] { outputDeviceList(&x); });
        EXPECT_NE(xml.find(std::string("mode=\"") + m.xml + "\""), std::string::npos) << xml;
        // Settings migration depends on the mode alone: all four mode 0 rows give False, whatever
        // their bootKind.
        EXPECT_NE(
            xml.find(m.mode == 0 ? "settingsMigration=\"False\"" : "settingsMigration=\"True\""),
            std::string::npos);
    }
}

TEST_F(OutputTest, XmlElementsByteForByte) {
    outputSelect(&xmlOutput);
    EXPECT_EQ(captureStdout([] { outputStart(); }),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sfurun version=\"1.0.13\">\n");
    EXPECT_EQ(captureStdout([] { outputMessage("%s", "VERSION: 1.0.13 (build Jan 30 2017)"); }),
              "<message type=\"normal\">VERSION: 1.0.13 (build Jan 30 2017)</message>\n");
    EXPECT_EQ(captureStdout([] { outputError("%s", "a & b < c"); }),
              "<message type=\"error\">a &amp; b &lt; c</message>\n");
    // The apostrophe stays as it is, which is valid because attribute values are written in double
    // quotes.
    EXPECT_EQ(captureStdout([] { outputWarning("%s", "\"q\" 'a' >"); }),
              "<message type=\"warning\">&quot;q&quot; 'a' &gt;</message>\n");
    EXPECT_EQ(captureStdout([] { outputProgressLevel(42); }), "<progress level=\"42\"/>\n");
    EXPECT_EQ(captureStdout([] { outputProgress(5, "%s", "Programming"); }),
              "<progress level=\"5\" message=\"Programming\"/>\n");
    fakeNow = 1000000 + 12345000;
    // An info line comes out with type "debug", while a warning keeps its own name. The timestamp
    // is in whole milliseconds since the start.
    EXPECT_EQ(captureStdout([] { nxLogInfo("devicefinder", "found <%s>", "x"); }),
              "<message type=\"debug\" module=\"devicefinder\" timestamp=\"12345\">found "
              "&lt;x&gt;</message>\n");
    EXPECT_EQ(captureStdout([] { nxLogWarning("serial", "w"); }),
              "<message type=\"warning\" module=\"serial\" timestamp=\"12345\">w</message>\n");
    EXPECT_EQ(captureStdout([] { outputEnd(); }), "</sfurun>\n");
}

TEST_F(OutputTest, XmlDeviceListLeavesOutEmptyAttributes) {
    outputSelect(&xmlOutput);
    // The empty serial has to drop its attribute altogether. The "% o" in the description would be
    // a conversion if the text were ever used as a format.
    DeviceSummary boot = device("/dev/ttyUSB0", "", "50% of a name", 0, 1);
    DeviceSummary app = device("/dev/ttyUSB1", "HQ1", "MPPT", 1, 0);
    // The list is chained through plain pointers, so both devices must live until the call
    // returns.
    boot.next = &app;
    EXPECT_EQ(
        captureStdout([&] { outputDeviceList(&boot); }),
        "<discovered>\n"
        "<device port=\"/dev/ttyUSB0\" mode=\"key\" description=\"50% of a name\" id=\"A053\" "
        "version=\"1.50\" updatable=\"True\" settingsMigration=\"False\"></device>\n"
        "<device port=\"/dev/ttyUSB1\" serial=\"HQ1\" mode=\"app\" description=\"MPPT\" "
        "id=\"A053\" version=\"1.50\" updatable=\"True\" "
        "settingsMigration=\"True\"></device>\n"
        "</discovered>\n");
    EXPECT_EQ(captureStdout([] { outputDeviceList(nullptr); }), "<discovered>\n</discovered>\n");
}

TEST_F(OutputTest, XmlStaysWellFormedWhateverTheDeviceSends) {
    outputSelect(&xmlOutput);
    // Texts as a device may send them: control bytes, a lone continuation byte, a truncated
    // sequence, an overlong encoding, a surrogate, 0xFF filler of an unwritten register.
    const std::string nasty = std::string("A\x01\x1B[0m\x80 \xC3 \xC0\xAF \xED\xA0\x80 \xFF\xFF") +
                              " &<>\"' \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8B";
    // The same text passes through every kind of element, as content and as attribute value, since
    // each one has to escape it.
    const std::string doc = captureStdout([&] {
        outputStart();
        outputMessage("%s", nasty.c_str());
        outputError("%s", nasty.c_str());
        nxLogInfo("devicefinder", "internal model name=\"%s\"", nasty.c_str());
        outputProgress(50, "%s", nasty.c_str());
        DeviceSummary d = device(nasty.c_str(), nasty.c_str(), nasty.c_str(), 1, 0);
        outputDeviceList(&d);
        outputEnd();
    });
    // An empty string means expat accepted the whole document.
    EXPECT_EQ(xmlProblem(doc), "");
    // Valid characters pass unchanged.
    EXPECT_NE(doc.find("\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x8B"), std::string::npos);
    // XML 1.0 does not allow this character even as a numeric reference, so it is replaced by
    // U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(xmlEscape("\x01"), "\xEF\xBF\xBD");
    // Tab, carriage return and line feed are the control characters below 0x20 that XML 1.0
    // allows, so they pass unchanged.
    EXPECT_EQ(xmlEscape("a\tb\r\nc"), "a\tb\r\nc");
}

TEST_F(OutputTest, DispatchWithoutATableDoesNothing) {
    // With no table selected even the installed log output has nowhere to go, so code may log or
    // report before a front end is chosen.
    outputSelect(nullptr);
    EXPECT_EQ(captureStdout([] {
                  outputStart();
                  outputMessage("x");
                  outputProgressLevel(1);
                  nxLogError("sfu", "nothing");
                  outputEnd();
              }),
              "");
}
