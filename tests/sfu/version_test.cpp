// Version texts as numbers, for the check of a firmware file's minimum updater version.
#include "output.hpp"
#include "program.hpp"
#include "sfu_capture.hpp"

#include <gtest/gtest.h>

// Feeds parseVersion version texts and checks the number it packs from up to three parts, or the
// -1 and console message for text it refuses.
TEST(ParseVersionTest, Cases) {
    nxdirect::outputSelect(&nxdirect::consoleOutput);
    struct Case {
        const char* text;
        int number;
    };
    // Each part is one byte written in hex digits, so 1.0.13 is 0x010013, 1.100.0 has a part too
    // long, and the v in v1.0 leaves an empty first part.
    const Case cases[] = {
        {"0", 0},
        {"1.0.13", 0x010013},
        {"1.2", 0x010200},
        {"v1.0", 0x000100},
        {"1..2", 0x010002},
        {"1.0.0.1", -1},
        {"1.100.0", -1},
        {"abc", -1},
        {"1.0.9", 0x010009},
        {"1.0.20", 0x010020},
        {"1 0\t14", 0x010014},
        {"FF.ff.1x", 0xFFFF01},
        {"", -1},
    };
    for (const Case& c : cases) {
        int got = 0;
        const std::string out =
            sfutest::captureStdout([&] { got = nxdirect::parseVersion(c.text); });
        EXPECT_EQ(got, c.number) << c.text;
        if (c.number < 0) {
            EXPECT_EQ(out, std::string("The version string \"") + c.text +
                               "\" is formatted incorrectly\r\n");
        }
    }
    // Digits kept as hex still sort in decimal order: 0x010009 lies below 0x010013.
    EXPECT_LT(nxdirect::parseVersion("1.0.9"), nxdirect::parseVersion("1.0.13"));
    EXPECT_LT(nxdirect::parseVersion("1.0.13"), nxdirect::parseVersion("1.0.14"));
    nxdirect::outputSelect(nullptr);
}
