#include "busgate/src/busgate_service_rules.hpp"

#include "types/nx_variant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

TEST(ServiceRules, NameCarriesTheTerminalOfTheDevFolderOnly) {
    struct Case {
        const char* port;
        const char* name;
    };
    const Case cases[] = {
        {"/dev/ttyO4", "com.rizovovodivaz.nxbus.ttyO4"},
        {"/dev/ttyUSB0", "com.rizovovodivaz.nxbus.ttyUSB0"},
        {"/dev/serial/by-id/x", "com.rizovovodivaz.nxbus"},
        {"/tmp/pty0", "com.rizovovodivaz.nxbus"},
        {"/dev/pts/3", "com.rizovovodivaz.nxbus"},
    };
    for (const Case& c : cases) {
        char name[64];
        EXPECT_EQ(serviceNameFor(c.port, name, sizeof name), std::string(c.name).size());
        EXPECT_STREQ(name, c.name) << c.port;
    }
}

TEST(ServiceRules, StateFromTheDeviceStateAnswer) {
    // State bytes 0 to 8 and above 9, whatever the sub-state.
    const uint8_t byState[] = {2, 0, 0, 255, 9, 9, 1, 10, 8};
    for (uint8_t s = 0; s < sizeof byState; ++s)
        for (uint8_t sub : {0, 5, 9})
            EXPECT_EQ(serviceStateOf(s, sub), byState[s]) << int(s);
    EXPECT_EQ(serviceStateOf(10, 1), 255);
    EXPECT_EQ(serviceStateOf(200, 1), 255);
    // State 9 (charging) by its sub-state.
    const uint8_t bySub[] = {8, 3, 4, 5, 6, 4, 4, 7, 8};
    for (uint8_t sub = 0; sub < sizeof bySub; ++sub)
        EXPECT_EQ(serviceStateOf(9, sub), bySub[sub]) << int(sub);
    EXPECT_EQ(serviceStateOf(9, 9), 255);
}

TEST(ServiceRules, OnlyFiniteValidNumbersAreNumbers) {
    NxVariant v{};
    double x = 0;
    EXPECT_TRUE(serviceNumber(nxVariantFloat(&v, 16.5f), &x));
    EXPECT_EQ(x, 16.5);
    EXPECT_TRUE(serviceNumber(nxVariantSn32(&v, -40000), &x));
    EXPECT_EQ(x, -40000);
    EXPECT_TRUE(serviceNumber(nxVariantUn8(&v, 3), &x));
    EXPECT_EQ(x, 3);
    EXPECT_TRUE(serviceNumber(nxVariantBits(&v, 1, 1), &x));
    EXPECT_EQ(x, 1);
    for (float bad : {NAN, INFINITY, -INFINITY})
        EXPECT_FALSE(serviceNumber(nxVariantFloat(&v, bad), &x)) << bad;
    EXPECT_FALSE(serviceNumber(nxVariantInvalidOfTp(&v, NX_SN32), &x));
    EXPECT_FALSE(serviceNumber(nxVariantStr(&v, "3"), &x));
    const uint8_t bytes[] = {1, 2};
    EXPECT_FALSE(serviceNumber(nxVariantBuf(&v, bytes, sizeof bytes), &x));
}

TEST(ServiceRules, AssistantListText) {
    uint8_t list[56] = {0x23, 0x01, 0x56, 0x04};
    char text[64];
    EXPECT_EQ(serviceAssistantsText(list, sizeof list, text, sizeof text), 13u);
    EXPECT_STREQ(text, "0x0123,0x0456");
    // The text ends where the buffer does, never inside an id.
    EXPECT_EQ(serviceAssistantsText(list, sizeof list, text, 12), 6u);
    EXPECT_STREQ(text, "0x0123");
    EXPECT_EQ(serviceAssistantsText(list, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    // Every slot used: all 28 ids, and an odd byte at the end is no id.
    uint8_t full[57];
    for (size_t i = 0; i < 56; i += 2) {
        full[i] = static_cast<uint8_t>(i + 1);
        full[i + 1] = 0x20;
    }
    full[56] = 0x33;
    char big[256];
    EXPECT_EQ(serviceAssistantsText(full, sizeof full, big, sizeof big), 28u * 7 - 1);
    EXPECT_EQ(std::string(big).substr(0, 14), "0x2001,0x2003,");
}

} // namespace
