// The dictionary reader on a link whose signals the test emits as the I/O thread would.
#include "kwb_reader.hpp"
#include "kwb_serial.hpp"
#include "output.hpp"
#include "sfu_capture.hpp"

#include "plt/nx_log.hpp"
#include "tests/support/pty.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace nxdirect;

namespace {

// Emits text fields and HEX frames directly on a KwbSerial's signals and checks what KwbGetParser
// stores in a KwbDictionary. The link sits on a pty and is not opened here, so handlers run on the
// test thread, inside the emitting call. The parser listens from its construction to its
// destruction, so its scope decides which emissions count. SetUp() routes the log to the console
// at INFO level because some tests read the parser's log lines from stdout.
class KwbReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        link = std::make_unique<KwbSerial>(pty.slavePath());
        nxLogReset();
        outputSelect(&consoleOutput);
        outputInstallLog();
        nxLogSetLevel(NX_LOG_INFO);
    }
    void TearDown() override {
        // Log and output selection outlive the fixture, so they are reset for the next test.
        nxLogReset();
        outputSelect(nullptr);
    }

    std::vector<std::string> labels() {
        // The entries are read under the dictionary's own mutex, as the parser may add to them
        // from another thread when a link is running.
        std::lock_guard<std::mutex> lock(dict.mutex);
        std::vector<std::string> out;
        for (const auto& e : dict.entries) {
            out.push_back(e.label() + "=" + e.value());
        }
        return out;
    }

    nxtest::PtyPair pty;
    std::unique_ptr<KwbSerial> link;
    KwbDictionary dict;
};

HexMsg frame(std::initializer_list<int> bytes) {
    HexMsg m;
    for (const int b : bytes) {
        m.writeU8(b);
    }
    return m;
}

} // namespace

TEST_F(KwbReaderTest, KeepsTheIdentifyingFieldsFirstValueFirst) {
    std::string log;
    {
        KwbGetParser parser(*link, dict);
        log = sfutest::captureStdout([&] {
            // The second round repeats every label with a different PID. The first value, 0x203,
            // has to stay, and nothing may be entered twice.
            for (int round = 0; round < 2; ++round) {
                link->textField("PID", round == 0 ? "0x203" : "0x204");
                link->textField("FW", "0308");
                link->textField("SER#", "HQ1234");
                link->textField("V", "12800");
                link->textField("I", "-100");
                link->textField("Checksum", "x");
            }
        });
        EXPECT_EQ(labels(), (std::vector<std::string>{"PID=0x203", "FW=0308", "SER#=HQ1234"}));
    }
    EXPECT_NE(log.find("INF.reader: parser: dictionary add (PID)\n"), std::string::npos);
    EXPECT_NE(log.find("INF.reader: parser: dictionary add (SER#)\n"), std::string::npos);
    EXPECT_EQ(log.find("dictionary add (V)"), std::string::npos);
    // Gone with the parser: nothing more is added.
    link->textField("PROD", "MPPT 100|20");
    EXPECT_EQ(kwbDictCount(dict), 3u);
}

TEST_F(KwbReaderTest, LabelsCompareWithoutCase) {
    KwbGetParser parser(*link, dict);
    // The entry keeps the spelling that came first, so the later "PID" counts as a duplicate and
    // its value is dropped.
    link->textField("pid", "0xA053");
    link->textField("PID", "0xA054");
    link->textField("kwb", "700");
    EXPECT_EQ(labels(), (std::vector<std::string>{"pid=0xA053", "kwb=700"}));
    KwbValue v;
    ASSERT_TRUE(kwbDictFindByLabel(dict, "Pid", v));
    EXPECT_EQ(v.value(), "0xA053");
    EXPECT_FALSE(kwbDictFindByLabel(dict, "PROD", v));
    // The whole label has to match; a prefix finds nothing.
    EXPECT_FALSE(kwbDictFindByLabel(dict, "PI", v));
}

TEST_F(KwbReaderTest, HexOnlyDeviceLeavesAnUnknownProductId) {
    {
        KwbGetParser parser(*link, dict);
        link->hexRx(frame({0x01, 0x54})); // three bytes needed, and no ping reply
        EXPECT_EQ(kwbDictCount(dict), 0u);
        // A ping reply counts even with two bytes, where the ping request above did not.
        link->hexRx(frame({0x05, 0x50}));
        EXPECT_EQ(labels(), (std::vector<std::string>{"PID=????"}));
        // Long enough to count, but the placeholder entry is already there, so no second one is
        // added.
        link->hexRx(frame({0x07, 0x00, 0x01, 0x00, 0x4D}));
        EXPECT_EQ(kwbDictCount(dict), 1u);
    }
    KwbDictionary other;
    // Held by pointer so that the destructor can run inside the capture below.
    auto parser = std::make_unique<KwbGetParser>(*link, other);
    link->textField("FW", "0150");
    link->hexRx(frame({0x07, 0x00, 0x01, 0x00, 0x4D}));
    EXPECT_EQ(kwbDictCount(other), 1u); // a TEXT entry exists: the frame adds nothing
    const std::string log = sfutest::captureStdout([&] { parser.reset(); });
    const size_t hex = log.find("INF.reader: parser: disconnect hex protocol connection\n");
    const size_t text = log.find("INF.reader: parser: disconnect text protocol connection\n");
    ASSERT_NE(hex, std::string::npos);
    ASSERT_NE(text, std::string::npos);
    // The destructor lets go of the HEX signal before the text signal.
    EXPECT_LT(hex, text);
}
