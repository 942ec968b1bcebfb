// Tank senders and generators: frames as the devices send them, and what goes back on the wire.
#include "cangate_genset.hpp"
#include "cangate_tank.hpp"
#include "tests/cangate/modules/module_kit.hpp"

#include <gtest/gtest.h>

#include <cstring>

using cgtest::Input;
using cgtest::itemFloat;
using cgtest::itemText;
using cgtest::itemValid;

namespace {

// Instance 2 with fresh water (type 1), level 5000 (20 %), capacity 1000000 (100 m3).
TEST(TankFluidLevel, LevelCapacityAndRemaining) {
    NxCanTank tank{};
    // The low half of byte 0 is the instance and the high half the fluid type. 0x1388 is 5000
    // steps of 1/250 %, and 0x000F4240 is 1000000 steps of 1/10000 m3.
    Input in{0x12, 0x88, 0x13, 0x40, 0x42, 0x0F, 0x00, 0xFF};
    tankRxFluidLevel(&tank);
    EXPECT_EQ(tank.instance, 2);
    EXPECT_FLOAT_EQ(itemFloat(&tank.fluidType), 1);
    EXPECT_FLOAT_EQ(itemFloat(&tank.level), 20.0f);
    EXPECT_FLOAT_EQ(itemFloat(&tank.capacity), 100.0f);
    // Worked out from the other two: 20 % of 100 m3.
    EXPECT_FLOAT_EQ(itemFloat(&tank.remaining), 20.0f);

    // Level not available: the level goes invalid and the remaining volume is left alone.
    Input na{0x12, 0xFF, 0x7F, 0x40, 0x42, 0x0F, 0x00, 0xFF};
    tankRxFluidLevel(&tank);
    EXPECT_FALSE(itemValid(&tank.level));
    EXPECT_FLOAT_EQ(itemFloat(&tank.remaining), 20.0f);
}

TEST(TankFluidLevel, CapacityMarkersAndShortMessages) {
    struct Row {
        std::vector<uint8_t> bytes;
        bool typeValid, levelValid, capacityValid;
        float capacity;
    };
    // 0xFFFFFFFC is the highest real capacity, 4294967292 / 10000 m3, and one more already counts
    // as a marker. The shorter rows end inside or before a field: two bytes of capacity, 10 27,
    // must not be taken for 10000, and an empty message must not even give a fluid type.
    const Row rows[] = {
        {{0x00, 0x00, 0x00, 0xFC, 0xFF, 0xFF, 0xFF}, true, true, true, 429496.7292f},
        {{0x00, 0x00, 0x00, 0xFD, 0xFF, 0xFF, 0xFF}, true, true, false, 0},
        {{0x00, 0x00, 0x00, 0x10, 0x27}, true, true, false, 0},
        {{0x31}, true, false, false, 0},
        {{}, false, false, false, 0},
    };
    for (const Row& row : rows) {
        NxCanTank tank{};
        NxIStream s;
        nxInStreamInit(&s, row.bytes.data(), row.bytes.size());
        tankRxFluidLevel(&tank);
        SCOPED_TRACE(row.bytes.size());
        EXPECT_EQ(itemValid(&tank.fluidType), row.typeValid);
        EXPECT_EQ(itemValid(&tank.level), row.levelValid);
        EXPECT_EQ(itemValid(&tank.capacity), row.capacityValid);
        if (row.capacityValid) {
            // Floats of this size are about 0.03 apart, so the comparison needs a tolerance.
            EXPECT_NEAR(itemFloat(&tank.capacity), row.capacity, 0.05);
        }
        // Without a capacity there must be no remaining volume, even where the level is valid.
        EXPECT_FALSE(itemValid(&tank.remaining) && !row.capacityValid);
    }
}

TEST(TankWrites, CapacityAcceptsAnyNumberAndClamps) {
    NxVariant v;
    uint32_t raw = 0;
    // The wire unit is 1/10000 m3, so 0.5 becomes 5000. Integer variants are scaled in the same
    // way.
    ASSERT_TRUE(tankCapacityRaw(nxVariantFloat(&v, 0.5f), &raw));
    EXPECT_EQ(raw, 5000u);
    ASSERT_TRUE(tankCapacityRaw(nxVariantUn32(&v, 100), &raw));
    EXPECT_EQ(raw, 1000000u);
    ASSERT_TRUE(tankCapacityRaw(nxVariantSn32(&v, 3), &raw));
    EXPECT_EQ(raw, 30000u);
    // Too large a capacity is limited to 0xFFFFFFFC, the highest value the decoder accepts, and
    // not to a marker. Negative ones become 0.
    ASSERT_TRUE(tankCapacityRaw(nxVariantFloat(&v, 1e9f), &raw));
    EXPECT_EQ(raw, 0xFFFFFFFCu);
    ASSERT_TRUE(tankCapacityRaw(nxVariantFloat(&v, -2.0f), &raw));
    EXPECT_EQ(raw, 0u);
    EXPECT_FALSE(tankCapacityRaw(nxVariantStr(&v, "12"), &raw));
    EXPECT_FALSE(tankCapacityRaw(nxVariantInvalidOfTp(&v, NX_FLOAT), &raw));
}

TEST(TankWrites, OlderSenderFirmwareTakesTheCapacityReversed) {
    // The result is 1 for reversed, 0 for normal order and -1 when the version cannot be read. The
    // change lies between v3.0.1 and v3.0.2.
    EXPECT_EQ(tankCapacityReversed(961, "v3.0.1"), 1);
    EXPECT_EQ(tankCapacityReversed(961, "v2.ff.ff"), 1);
    EXPECT_EQ(tankCapacityReversed(961, "v3.0.2"), 0);
    // Parts are compared as numbers; compared as text, v10 would come before v3.
    EXPECT_EQ(tankCapacityReversed(961, "v10.0.0"), 0);
    // A major number far beyond 16 bits must not wrap round to an old version.
    EXPECT_EQ(tankCapacityReversed(961, "vffffffff.0.0"), 0);
    // The leading v is required, so this version is unreadable just as a null one is.
    EXPECT_EQ(tankCapacityReversed(961, "3.0.1"), -1);
    EXPECT_EQ(tankCapacityReversed(961, nullptr), -1);
    // For another product number the version text does not matter: even junk gives 0.
    EXPECT_EQ(tankCapacityReversed(960, "junk"), 0);
    // 5000 is 0x00001388, and with its four bytes turned round it is 0x88130000.
    EXPECT_EQ(tankReverseBytes(5000), 0x88130000u);
}

TEST(TankWrites, FluidType) {
    NxVariant v;
    uint8_t type = 0xEE;
    EXPECT_TRUE(tankFluidTypeValue(nxVariantUn32(&v, 5), &type));
    EXPECT_EQ(type, 5);
    // Fractions are cut off: 2.7 becomes 2.
    EXPECT_TRUE(tankFluidTypeValue(nxVariantFloat(&v, 2.7f), &type));
    EXPECT_EQ(type, 2);
    // 5 is the highest type accepted.
    EXPECT_FALSE(tankFluidTypeValue(nxVariantUn32(&v, 6), &type));
    EXPECT_FALSE(tankFluidTypeValue(nxVariantSn32(&v, -1), &type));
    // The low byte of 0x100 is 0, a valid type, so the range has to be checked before the value is
    // narrowed to 8 bits.
    EXPECT_FALSE(tankFluidTypeValue(nxVariantUn32(&v, 0x100), &type));
    EXPECT_FALSE(tankFluidTypeValue(nxVariantStr(&v, "1"), &type));
}

// The firmware and serial items are not part of g but are reached through pointers, so SetUp links
// them before any frame is decoded. The number of phases starts at 1, which lets a test see it
// rise.
struct Genset : ::testing::Test {
    NxCanGenset g{};
    NxItem firmware{};
    NxItem serial{};
    void SetUp() override {
        g.firmwareVersion = &firmware;
        g.serial = &serial;
        NxVariant v;
        nxItemSetLocal(&g.nrOfPhases, nxVariantUn32(&v, 1));
    }
    void rx(uint32_t pgn, std::initializer_list<uint8_t> bytes) {
        Input in(bytes);
        gensetRxFrame(&g, pgn);
    }
};

TEST_F(Genset, OperatingHours) {
    // The frame counts in steps of 0.05 h and the item in seconds: 100 steps are 5 h, or 18000 s.
    rx(65253, {100, 0, 0, 0});
    EXPECT_FLOAT_EQ(itemFloat(&g.engineOperatingHours), 18000);
    rx(65253, {0xB9, 0x18, 0x6C, 0x01}); // 23860921
    EXPECT_EQ(g.engineOperatingHours.value.value.Un32, 4294965600u);
    // All bits set means not available, and the earlier hours are removed.
    rx(65253, {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_FALSE(itemValid(&g.engineOperatingHours));
}

TEST_F(Genset, PhaseBasicQuantities) {
    // Phase 3: line-to-line skipped, 230 V, 6400/128 Hz, 12 A.
    rx(65021, {0xAA, 0xBB, 0xE6, 0x00, 0x00, 0x19, 0x0C, 0x00});
    EXPECT_FLOAT_EQ(itemFloat(&g.phase[2].voltage), 230);
    EXPECT_FLOAT_EQ(itemFloat(&g.phase[2].frequency), 50.0f);
    EXPECT_FLOAT_EQ(itemFloat(&g.phase[2].current), 12);
    // A phase 3 frame with a voltage raises the count from 1 to 3.
    EXPECT_FLOAT_EQ(itemFloat(&g.nrOfPhases), 3);

    // Frequency in whole tenths: 6399 / 128 = 49.99 Hz shows 49.9.
    rx(65027, {0, 0, 0xE5, 0x00, 0xFF, 0x18, 0xFF, 0xFF});
    EXPECT_NEAR(itemFloat(&g.phase[0].frequency), 49.9f, 1e-4);
    EXPECT_FALSE(itemValid(&g.phase[0].current));

    NxVariant v;
    // Back to 1, because the next frame must be seen not to raise it: it has a frequency and a
    // current but no voltage.
    nxItemSetLocal(&g.nrOfPhases, nxVariantUn32(&v, 1));
    rx(65021, {0, 0, 0xFF, 0xFF, 0x00, 0x19, 0x0C, 0x00});
    EXPECT_FALSE(itemValid(&g.phase[2].voltage));
    EXPECT_FLOAT_EQ(itemFloat(&g.nrOfPhases), 1);
}

TEST_F(Genset, PowerLoadSpeedTemperatures) {
    rx(65026, {0xDC, 0x99, 0x35, 0x77}); // 2,000,001,500
    EXPECT_FLOAT_EQ(itemFloat(&g.phase[0].power), 1500);
    // The offset of 2,000,000,000 is taken off, which leaves -1000 W: values below it are negative
    // power.
    rx(65023, {0x18, 0x90, 0x35, 0x77}); // 1,999,999,000
    EXPECT_FLOAT_EQ(itemFloat(&g.phase[1].power), -1000);
    rx(65020, {0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_FALSE(itemValid(&g.phase[2].power));

    // Load is byte 2 less 125, so 175 is 50 %. Speed is in eighths of a revolution per minute:
    // 0x2EE0 is 12000, giving 1500.
    rx(61444, {0, 0, 175, 0xE0, 0x2E});
    EXPECT_FLOAT_EQ(itemFloat(&g.engineLoad), 50);
    EXPECT_FLOAT_EQ(itemFloat(&g.engineSpeed), 1500);
    rx(61444, {0, 0, 175, 0xFF, 0xFF});
    EXPECT_FALSE(itemValid(&g.engineSpeed));

    rx(65262, {60});
    EXPECT_FLOAT_EQ(itemFloat(&g.engineCoolantTemperature), 20);
    // Temperatures carry an offset of 40: 140 is 100 °C, and a byte of 0 is a real -40 °C, not a
    // missing value.
    rx(65285, {140, 0});
    EXPECT_FLOAT_EQ(itemFloat(&g.engineWindingTemperature), 100);
    EXPECT_FLOAT_EQ(itemFloat(&g.engineExaustTemperature), -40);
}

TEST_F(Genset, StatusMessage) {
    // 0x007D is 125 tenths of a volt. Status and error codes follow in bytes 2 and 3, and
    // autostart is taken from the last byte.
    rx(65281, {0x7D, 0x00, 3, 7, 0, 0, 0, 0x01});
    EXPECT_FLOAT_EQ(itemFloat(&g.starterVoltage), 12.5f);
    EXPECT_FLOAT_EQ(itemFloat(&g.statusCode), 3);
    EXPECT_FLOAT_EQ(itemFloat(&g.errorCode), 7);
    EXPECT_FLOAT_EQ(itemFloat(&g.autoStart), 1);
    // Without the last byte autostart must become invalid and not keep the 1 from before.
    rx(65281, {0x7D, 0x00, 3, 7, 0, 0, 0});
    EXPECT_FALSE(itemValid(&g.autoStart));
}

TEST_F(Genset, ProprietaryCodes) {
    // These frames consist of 16-bit words with the high byte first, unlike the little-endian
    // fields above: code 0x0093, module 5, firmware 0x0102.
    rx(65280, {0x00, 0x93, 0x00, 0x05, 0x01, 0x02});
    EXPECT_FLOAT_EQ(itemFloat(&g.moduleId), 5);
    EXPECT_EQ(firmware.value.value.Un32, 0x0102u);
    // The firmware word is missing, so the value stored by the previous frame must go.
    rx(65280, {0x00, 0x93, 0x00, 0x05});
    EXPECT_FALSE(itemValid(&firmware));

    // The last two words are printed with five digits each and a dot between them.
    rx(65280, {0x00, 0x94, 0x00, 0x00, 0x00, 0x01, 0x00, 0x02});
    EXPECT_EQ(itemText(&serial), "00001.00002");
    rx(65280, {0x00, 0x94, 0x00, 0x00, 0x00, 0x01});
    EXPECT_FALSE(itemValid(&serial));

    // Bit 15 of the code is not part of it.
    rx(65280, {0x80, 0x9C, 0x00, 0x01});
    EXPECT_FLOAT_EQ(itemFloat(&g.start), 1);

    NxVariant v;
    // Set to 1 beforehand so that the change to 0 made by code 0x9D is visible.
    nxItemSetLocal(&g.autoStart, nxVariantUn8(&v, 1));
    rx(65280, {0x00, 0x9D});
    EXPECT_FLOAT_EQ(itemFloat(&g.autoStart), 0);
    // The start state is asked again 40 ticks later.
    int ticks = 0;
    // The call that reports the timer due ends the loop uncounted, hence the + 1 below. The limit
    // of 1000 keeps a timer that never runs out from hanging the test.
    while (!gensetTimerDue(&g.startStateTimer) && ticks < 1000) {
        ++ticks;
    }
    EXPECT_EQ(ticks + 1, 40);
}

TEST(GensetCommand, WordsAndTimers) {
    // The command bit joined to the start-state code gives 0x809C. Encoding puts the high byte of
    // each word first, so the 1 appears in byte 3.
    const uint16_t start[4] = {GENSET_CODE_COMMAND | GENSET_CODE_START_STATE, 1, 0, 0};
    uint8_t out[8];
    gensetEncodeWords(start, out);
    const uint8_t expected[8] = {0x80, 0x9C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);

    uint16_t timer = GENSET_TIMER_PENDING; // due at once
    ASSERT_TRUE(gensetTimerDue(&timer));
    gensetTimerDone(&timer, 0, GENSET_FIRMWARE_RETRY_TICKS); // not sent: retried after 100
    // Starts at 1 to include the call that finds the timer due and ends the loop.
    int ticks = 1;
    while (!gensetTimerDue(&timer)) {
        ++ticks;
    }
    EXPECT_EQ(ticks, 100);
    // Once the request has been sent the timer is not restarted, so it is not due on the next
    // call.
    gensetTimerDone(&timer, 1, GENSET_FIRMWARE_RETRY_TICKS);
    EXPECT_FALSE(gensetTimerDue(&timer));
}

} // namespace
