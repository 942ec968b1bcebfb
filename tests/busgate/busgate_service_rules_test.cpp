/*
 * Tests the conversions that turn raw bus data into what the service publishes: a name from a port
 * path, a state number from a state and sub-state pair, a double from a variant, and text from a
 * list of id bytes. The tests share no state, and each compares the results with values written
 * out by hand. The two functions that write text fill a caller's buffer and return the length
 * without the closing NUL, so their tests check both the count and the text.
 */
#include "busgate/src/busgate_service_rules.hpp"

#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_ids.hpp"

#include "types/nx_variant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

// Only a path with a single component below /dev/ adds a suffix. A deeper path such as /dev/pts/3,
// or one outside /dev, gives the bare name with no trailing dot.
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
    // Outside charging the sub-state plays no part.
    const struct {
        uint8_t state;
        uint8_t expected;
    } byState[] = {
        {NXBUS_STATE_DOWN, SERVICE_STATE_FAULT},
        {NXBUS_STATE_STARTUP, SERVICE_STATE_OFF},
        {NXBUS_STATE_OFF, SERVICE_STATE_OFF},
        {NXBUS_STATE_SLAVE, SERVICE_STATE_UNAVAILABLE},
        {NXBUS_STATE_INVERT_FULL, SERVICE_STATE_INVERTING},
        {NXBUS_STATE_INVERT_HALF, SERVICE_STATE_INVERTING},
        {NXBUS_STATE_INVERT_SEARCH, SERVICE_STATE_LOW_POWER},
        {NXBUS_STATE_POWER_ASSIST, SERVICE_STATE_ASSISTING},
        {NXBUS_STATE_BYPASS, SERVICE_STATE_PASSTHRU},
        {NXBUS_STATE_UNKNOWN, SERVICE_STATE_UNAVAILABLE},
        {200, SERVICE_STATE_UNAVAILABLE},
    };
    // The storage and unknown sub-states would each select a different result while charging, so a
    // mapping that looked at the sub-state first would fail here. The state 200 is in no named row
    // and must come out as unavailable.
    for (const auto& c : byState)
        for (uint8_t sub : {NXBUS_SUBSTATE_INIT, NXBUS_SUBSTATE_STORAGE, NXBUS_SUBSTATE_UNKNOWN})
            EXPECT_EQ(serviceStateOf(c.state, sub), c.expected) << int(c.state) << "/" << int(sub);
    // Charging, by its phase.
    const struct {
        uint8_t subState;
        uint8_t expected;
    } bySub[] = {
        {NXBUS_SUBSTATE_INIT, SERVICE_STATE_PASSTHRU},
        {NXBUS_SUBSTATE_BULK, SERVICE_STATE_BULK},
        {NXBUS_SUBSTATE_ABSORPTION, SERVICE_STATE_ABSORPTION},
        {NXBUS_SUBSTATE_FLOAT, SERVICE_STATE_FLOAT},
        {NXBUS_SUBSTATE_STORAGE, SERVICE_STATE_STORAGE},
        {NXBUS_SUBSTATE_REPEATED_ABSORPTION, SERVICE_STATE_ABSORPTION},
        {NXBUS_SUBSTATE_FORCED_ABSORPTION, SERVICE_STATE_ABSORPTION},
        {NXBUS_SUBSTATE_EQUALISE, SERVICE_STATE_EQUALIZE},
        {NXBUS_SUBSTATE_BULK_STOPPED, SERVICE_STATE_PASSTHRU},
        {NXBUS_SUBSTATE_UNKNOWN, SERVICE_STATE_UNAVAILABLE},
        {100, SERVICE_STATE_UNAVAILABLE},
    };
    // Several phases share one result: repeated and forced absorption both read as absorption. An
    // unlisted sub-state such as 100 gives unavailable rather than passing its number through.
    for (const auto& c : bySub)
        EXPECT_EQ(serviceStateOf(NXBUS_STATE_CHARGE, c.subState), c.expected) << int(c.subState);
}

// The State item carries numbers that other processes know by their texts.
TEST(ServiceRules, StateValuesAreTheNumbersOfTheirTexts) {
    const struct {
        uint8_t state;
        const char* text;
    } rows[] = {
        {SERVICE_STATE_OFF, "off"},
        {SERVICE_STATE_LOW_POWER, "low power mode"},
        {SERVICE_STATE_FAULT, "fault"},
        {SERVICE_STATE_BULK, "bulk"},
        {SERVICE_STATE_ABSORPTION, "absorption"},
        {SERVICE_STATE_FLOAT, "float"},
        {SERVICE_STATE_STORAGE, "storage"},
        {SERVICE_STATE_EQUALIZE, "equalize"},
        {SERVICE_STATE_PASSTHRU, "passthru"},
        {SERVICE_STATE_INVERTING, "inverting"},
        {SERVICE_STATE_ASSISTING, "assisting"},
        {SERVICE_STATE_UNAVAILABLE, "unavailable"},
    };
    char text[32];
    // Going through the device text lookup ties each constant to its number: renumbering one would
    // yield another text and fail its row.
    for (const auto& r : rows) {
        nxbusDeviceStateText(r.state, text, sizeof text);
        EXPECT_STREQ(text, r.text) << int(r.state);
    }
    // This state has no row in the table above, so its number is checked directly.
    EXPECT_EQ(SERVICE_STATE_INITIALISING, 250);
}

TEST(ServiceRules, OnlyFiniteValidNumbersAreNumbers) {
    NxVariant v{};
    double x = 0;
    // 16.5 is exact in binary, so widening it from float to double keeps it equal. A value such as
    // 16.1f would not compare equal to 16.1.
    EXPECT_TRUE(serviceNumber(nxVariantFloat(&v, 16.5f), &x));
    EXPECT_EQ(x, 16.5);
    // -40000 does not fit in 16 signed bits; a conversion through int16_t would give 25536.
    EXPECT_TRUE(serviceNumber(nxVariantSn32(&v, -40000), &x));
    EXPECT_EQ(x, -40000);
    EXPECT_TRUE(serviceNumber(nxVariantUn8(&v, 3), &x));
    EXPECT_EQ(x, 3);
    EXPECT_TRUE(serviceNumber(nxVariantBits(&v, 1, 1), &x));
    EXPECT_EQ(x, 1);
    for (float bad : {NAN, INFINITY, -INFINITY})
        EXPECT_FALSE(serviceNumber(nxVariantFloat(&v, bad), &x)) << bad;
    // The type is numeric here but the value is marked invalid, so checking the type alone is not
    // enough.
    EXPECT_FALSE(serviceNumber(nxVariantInvalidOfTp(&v, NX_SN32), &x));
    // Text is refused even when it spells a number; nothing is parsed.
    EXPECT_FALSE(serviceNumber(nxVariantStr(&v, "3"), &x));
    const uint8_t bytes[] = {1, 2};
    EXPECT_FALSE(serviceNumber(nxVariantBuf(&v, bytes, sizeof bytes), &x));
}

TEST(ServiceRules, AssistantListText) {
    // Ids are two bytes, low byte first: 0x23, 0x01 reads as 0x0123. The other 52 bytes are zero
    // and must add no text.
    uint8_t list[56] = {0x23, 0x01, 0x56, 0x04};
    char text[64];
    EXPECT_EQ(serviceAssistantsText(list, sizeof list, text, sizeof text), 13u);
    EXPECT_STREQ(text, "0x0123,0x0456");
    // The text ends where the buffer does, never inside an id.
    EXPECT_EQ(serviceAssistantsText(list, sizeof list, text, 12), 6u);
    // 12 bytes hold 11 characters and the NUL. After "0x0123" and a comma only 4 remain, too few
    // for the next 6, so the comma is dropped too.
    EXPECT_STREQ(text, "0x0123");
    // An empty list must still write the NUL, since the buffer holds the previous text at this
    // point.
    EXPECT_EQ(serviceAssistantsText(list, 0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    // Every slot used: all 28 ids, and an odd byte at the end is no id.
    uint8_t full[57];
    // The ids run from 0x2001 in steps of 2 to 0x2037, so none is zero and each differs from the
    // rest.
    for (size_t i = 0; i < 56; i += 2) {
        full[i] = static_cast<uint8_t>(i + 1);
        full[i + 1] = 0x20;
    }
    full[56] = 0x33;
    char big[256];
    // Each id takes 6 characters and a comma, except the last: 28 * 7 - 1 = 195.
    EXPECT_EQ(serviceAssistantsText(full, sizeof full, big, sizeof big), 28u * 7 - 1);
    EXPECT_EQ(std::string(big).substr(0, 14), "0x2001,0x2003,");
}

} // namespace
