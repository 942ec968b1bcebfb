// The output front ends: escaping, version texts, and the device list in both forms.
#include "cfu_output.hpp"

#include "J1939/J1939_nmt.hpp"
#include "nxcan/dev_udf.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Runs the escaping on a fresh string. The result is copied before nxStrFree, as nxStrData points
// into the buffer that is freed there.
std::string escaped(const char* text) {
    NxStr s{};
    nxStrInit(&s, 16, 16);
    outputXmlEscape(&s, text);
    std::string out = nxStrData(&s);
    nxStrFree(&s);
    return out;
}

TEST(CfuOutput, TextsAreEscapedForXmlAndCleanedForTheConsole) {
    EXPECT_EQ(escaped("a<b>&\"c\""), "a&lt;b&gt;&amp;&quot;c&quot;");
    // The escape character is dropped and not replaced, since XML 1.0 cannot hold it even as a
    // reference. The rest of the sequence stays as harmless text.
    EXPECT_EQ(escaped("x\x1b[2Jy"), "x[2Jy");
    char clean[16];
    outputConsoleClean(clean, sizeof clean, "ab\x1b[2J\r\ncd");
    EXPECT_STREQ(clean, "ab[2Jcd");
    char v[16];
    // The first part is printed without padding and the others with two digits, all in
    // hexadecimal. A value that fits 16 bits, such as 0x0110, is printed as two parts.
    outputVersion(v, sizeof v, 0x020105);
    EXPECT_STREQ(v, "2.01.05");
    outputVersion(v, sizeof v, 0x0110);
    EXPECT_STREQ(v, "1.10");
    outputVersion(v, sizeof v, 0x100A0B);
    EXPECT_STREQ(v, "10.0a.0b");
}

// One device with two units in a chain. The pointers lead to members of the same object, so a copy
// would still refer to the units of the original.
struct TwoUnits {
    NxCanDevice device{};
    NxDevCfu first{}, second{};
    TwoUnits() {
        device.nad = 0x22;
        device.name.low.fields.manufacturer = 421;
        // 24 characters: longer than the console column and with angle brackets for the XML list
        // to escape.
        std::strcpy(device.serialCode, "HQ1234567890123456789<x>");
        device.udfFlags = NXCAN_UDF_BOOT;
        device.bootVersion = 0x020100;
        first = {.next = &second,
                 .instance = 0,
                 .appVersion = 0x020105,
                 .minVersion = 0,
                 .productId = 0x0108,
                 .unitFlags = 1,
                 .valid = NXCAN_CFU_PRODUCT | NXCAN_CFU_APP};
        // The copy also takes over first.next, which points to second itself. Without the reset
        // below, the chain would never end.
        second = first;
        second.next = nullptr;
        second.instance = 1;
        second.appVersion = 0x0110;
        device.units = &first;
    }
};

TEST(CfuOutput, TheConsoleListHasALinePerUnitCutToItsColumns) {
    TwoUnits t;
    testing::internal::CaptureStdout();
    outputConsoleOps.deviceList(&t.device);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("| NAD  | man | serial              | boot   | bmode| cfu| cfu#| id   | "
                       "description                      | version  |\r\n"),
              std::string::npos)
        << out;
    // The serial is cut to its 20 characters.
    EXPECT_NE(out.find("| 0x22 | 421 | HQ123456789012345678| 2.01.00| -    | +  | 0   | 108  | "),
              std::string::npos)
        << out;
    // The second unit has its own line with its instance and its two-part version.
    EXPECT_NE(out.find("| 1   | 108  | "), std::string::npos) << out;
    EXPECT_NE(out.find("| 1.10     |\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cfu -n 0x22 -f new_firmware.cfu\r\n"), std::string::npos);

    testing::internal::CaptureStdout();
    // A null device stands for an empty list and gives a message.
    outputConsoleOps.deviceList(nullptr);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No devices were found.\r\n"),
              std::string::npos);
}

TEST(CfuOutput, TheXmlListNestsTheUnitsAndEscapesDeviceTexts) {
    TwoUnits t;
    testing::internal::CaptureStdout();
    outputXmlOps.deviceList(&t.device);
    const std::string out = testing::internal::GetCapturedStdout();
    // The element of the second unit sits inside that of the first, so both closing tags come at
    // the end. The serial is whole here, as XML has no columns to keep.
    EXPECT_EQ(out, "<discovered>\n"
                   "<device nad=\"0x22\" man=\"421\" serial=\"HQ1234567890123456789&lt;x&gt;\" "
                   "boot=\"2.01.00\" mode=\"app\" updatable=\"True\" id=\"108\" "
                   "version=\"2.01.05\" settingsMigration=\"True\">\n"
                   "<device nad=\"0x22\" man=\"421\" serial=\"HQ1234567890123456789&lt;x&gt;\" "
                   "boot=\"2.01.00\" mode=\"app\" updatable=\"True\" id=\"108\" "
                   "version=\"1.10\" settingsMigration=\"True\">\n"
                   "</device>\n</device>\n</discovered>\n");

    // A message is escaped like the device texts, so its own angle brackets cannot open an
    // element.
    testing::internal::CaptureStdout();
    outputXmlOps.message("a <b> & c");
    outputXmlOps.progress(42);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "<message type=\"normal\">a &lt;b&gt; &amp; c</message>\n<progress level=\"42\"/>\n");
}

} // namespace
