// valgate's decoding of the BMS's four frames against known bytes, the derived values by module
// type, the once-a-second publication on a stepped clock, and the silence exit's count.
#include "bridges/valgate/valgate_task.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"
#include "tests/bridges/fake_can_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Microseconds. A test moves time on only by adding to this, so 1100000 is a step of 1.1 s.
int64_t nowUs = 0;
int64_t testClock() {
    return nowUs;
}

class ValgateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stepped clock and its start value are in place before nxTimeInit runs, so the time
        // set up there already comes from nowUs.
        nxTimeSetClockSource(testClock);
        nowUs = 1000000;
        nxTimeInit();
        valenceReset();
    }
    void TearDown() override {
        valenceReset();
        nxTimeSetClockSource(nullptr);
    }
    // Goes straight to valenceDecode, past the bus and taskUpdate, so a test can check the decoded
    // state without stepping the clock.
    void frame(uint32_t id, const Bytes& data) { nxtest::decodeFrame(valenceDecode, id, data); }
    // 0xC0 with the state of charge and the number of modules.
    void status(uint8_t soc, uint8_t modules, uint8_t mode = 2) {
        // Bytes 2 and 3 form 0x0340, which is bits 6, 8 and 9, the ones that raise no error.
        frame(0xC0, {soc, mode, 0x40, 0x03, 0, modules, 0, 0});
    }
    static float floatOf(NxItem* item) {
        NxVariant v;
        nxItemPeekValue(item, &v);
        // The value is a union, so the type is checked before the member is read.
        EXPECT_EQ(v.type.tp, NX_FLOAT);
        return v.value.Float;
    }
    static uint8_t un8Of(NxItem* item) {
        NxVariant v;
        nxItemPeekValue(item, &v);
        EXPECT_EQ(v.type.tp, NX_UN8);
        return v.value.Un8;
    }
    static std::string textOf(NxItem* item) {
        char buf[32];
        nxItemGetText(item, buf, sizeof buf);
        return buf;
    }
    void moduleType(int32_t t) {
        NxVariant v;
        NxItem setting{};
        nxItemSetLocal(&setting, nxVariantSn32(&v, t));
        valenceModuleType(&setting);
    }

    nxtest::FakeCanBus bus;
    // Bound when the fixture is constructed, before SetUp calls valenceReset, so the reset has to
    // refill this same object and not replace it.
    ValenceState& s = valence();
};

TEST_F(ValgateTest, PowerFrameAndDerivedValues) {
    moduleType(VALENCE_U27);
    status(44, 8);
    // 8 modules make 2 parallel strings of 4, and 2 x 138 Ah is 276 Ah. Here the type comes before
    // the module count, in ModuleTypeSetsTheCapacity after it, so either one has to update the
    // capacity.
    EXPECT_FLOAT_EQ(s.capacity, 276);
    EXPECT_EQ(s.batteriesParallel, 2);
    // Byte 0 counts in steps of 2 V: 26 gives 52 V. Bytes 1-2 are the current, low byte first,
    // with zero at 0x8000: 0x8010 is +16 A, and 0x7FF0 below is -16 A.
    frame(0xC1, {26, 0x10, 0x80, 0x01, 0x00, 0x01, 0x00, 0x00});
    EXPECT_FLOAT_EQ(s.voltage, 52);
    EXPECT_FLOAT_EQ(s.current, 16);
    EXPECT_FLOAT_EQ(s.power, 832);
    EXPECT_FLOAT_EQ(s.timeToGo, 0); // charging
    frame(0xC1, {26, 0xF0, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_FLOAT_EQ(s.current, -16);
    // 121.44 Ah of 276 Ah left at 16 A.
    EXPECT_NEAR(s.timeToGo, 27324, 0.5);
    // The 56% already used of 276 Ah, as a negative number.
    EXPECT_NEAR(s.consumedAmphours, -154.56, 0.001);
    status(50, 8);
    frame(0xC1, {26, 0x00, 0x80, 0, 0, 0, 0, 0});
    EXPECT_FLOAT_EQ(s.consumedAmphours, -138);
}

TEST_F(ValgateTest, AllowWordsOnlyInModeTwo) {
    status(60, 4, 2);
    // Discharge is bytes 3-4, low byte first. Charge has its low byte in 5 and its high byte in 7,
    // with byte 6 left out.
    frame(0xC1, {26, 0x00, 0x80, 0x34, 0x12, 0x78, 0x00, 0x56});
    EXPECT_EQ(s.allowToDischarge, 0x1234u);
    EXPECT_EQ(s.allowToCharge, 0x5678u);
    status(60, 4, 1);
    // The same bytes again: outside mode 2 both words must fall to 0 and not keep their earlier
    // values.
    frame(0xC1, {26, 0x00, 0x80, 0x34, 0x12, 0x78, 0x00, 0x56});
    EXPECT_EQ(s.allowToDischarge, 0u);
    EXPECT_EQ(s.allowToCharge, 0u);
}

TEST_F(ValgateTest, StatusCellsAndFirmware) {
    struct Case {
        uint8_t d2, d3, d7;
        uint8_t error;
    };
    // Bits 6, 8 and 9 of d2-d3 are no fault; any other is, and so are 0xBC in d7.
    const Case cases[] = {
        {0x40, 0x03, 0x00, 0}, {0x00, 0x00, 0x43, 0}, {0x01, 0x00, 0x00, 1},
        {0x00, 0x04, 0x00, 1}, {0x40, 0x03, 0x04, 1}, {0x00, 0x00, 0x80, 1},
    };
    for (const Case& c : cases) {
        frame(0xC0, {10, 2, c.d2, c.d3, 0, 8, 1, c.d7});
        EXPECT_EQ(s.error, c.error) << int(c.d2) << " " << int(c.d3) << " " << int(c.d7);
        EXPECT_EQ(s.balancing, 1);
        // Each 0xC0 frame sets the silence count back to its full value.
        EXPECT_EQ(s.silence, VALENCE_SILENCE_TICKS);
    }
    // 65 less an offset of 40 is 25 degrees. The cell voltages are in millivolts, low byte first:
    // 0x0D48 is 3400 and 0x0D10 is 3344.
    frame(0xC4, {65, 0, 0, 0, 0x48, 0x0D, 0x10, 0x0D});
    EXPECT_FLOAT_EQ(s.temperature, 25);
    EXPECT_FLOAT_EQ(s.maxCellVoltage, 3.4f);
    EXPECT_FLOAT_EQ(s.minCellVoltage, 3.344f);
    frame(0x180, {9, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.firmware, 9);
    // Called directly, so the items are filled without waiting for the clock.
    valencePublishBms();
    EXPECT_EQ(textOf(s.items.minCellVoltage), "3.34V");
    EXPECT_EQ(un8Of(s.items.firmware), 9);
    EXPECT_EQ(un8Of(s.items.balancing), 1);
    // Only frames of exactly 8 bytes count.
    frame(0x180, {5, 0, 0, 0, 0, 0, 0});
    frame(0xC4, {0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.firmware, 9);
    EXPECT_FLOAT_EQ(s.temperature, 25);
}

TEST_F(ValgateTest, ModuleTypeSetsTheCapacity) {
    status(50, 12);
    struct Case {
        int32_t setting;
        float capacity;
        const char* out;
    };
    // 12 modules are 3 strings, so U24 gives 3 x 110 = 330 Ah and U27 gives 3 x 138 = 414 Ah.
    const Case cases[] = {
        {0, 330, "Battery's module type is now U24.\n"},
        {1, 414, "Battery's module type is now U27.\n"},
        {5, 414,
         "Warning! Unknown battery type 5. Defaulting to type U27.\n"
         "Battery's module type is now U27.\n"},
        {0x100, 330, "Battery's module type is now U24.\n"}, // the low 8 bits count
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        moduleType(c.setting);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_FLOAT_EQ(s.capacity, c.capacity);
        EXPECT_EQ(s.batteriesParallel, 3);
    }
    // Before the service has answered the setting reads as 0.
    NxItem unknown{};
    testing::internal::CaptureStdout();
    valenceModuleType(&unknown);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Battery's module type is now U24.\n");
}

TEST_F(ValgateTest, PublishesOnceASecondAndOnlyAfterFrames) {
    status(44, 8);
    frame(0xC1, {26, 0x10, 0x80, 0, 0, 0, 0, 0});
    bus.push(0x999, {1}); // any frame counts as a moment to publish
    nowUs += 1100000;
    taskUpdate();
    EXPECT_FLOAT_EQ(floatOf(s.items.voltage), 52);
    EXPECT_EQ(un8Of(s.items.nrOfBatteries), 8);
    EXPECT_EQ(textOf(s.items.soc), "44%");
    // Within the second: decoded, not yet published.
    bus.push(0xC1, {30, 0x10, 0x80, 0, 0, 0, 0, 0});
    nowUs += 500000;
    taskUpdate();
    EXPECT_FLOAT_EQ(s.voltage, 60);
    EXPECT_FLOAT_EQ(floatOf(s.items.voltage), 52);
    // No frames, no publication, however long.
    nowUs += 5000000;
    taskUpdate();
    EXPECT_FLOAT_EQ(floatOf(s.items.voltage), 52);
    // More than a second has passed since the last publication, so this one frame is enough to
    // publish, and the 60 V decoded earlier goes out with it.
    bus.push(0xC4, {65, 0, 0, 0, 0, 0, 0, 0});
    taskUpdate();
    EXPECT_FLOAT_EQ(floatOf(s.items.voltage), 60);
    EXPECT_FLOAT_EQ(floatOf(s.items.temperature), 25);
}

TEST_F(ValgateTest, SilenceOfTheBmsEndsTheProgramAfterHundredTicks) {
    status(44, 8);
    // One tick short of the limit, since the last one would end the test program itself.
    for (int i = 0; i < VALENCE_SILENCE_TICKS - 1; ++i)
        taskTick();
    EXPECT_EQ(s.silence, 1);
    status(44, 8);
    EXPECT_EQ(s.silence, VALENCE_SILENCE_TICKS);
    // The ticks run in a child process, so the exit does not stop the test run. The count was just
    // refilled, so it takes the full number of ticks to reach the exit.
    EXPECT_EXIT(
        {
            for (int i = 0; i < VALENCE_SILENCE_TICKS; ++i)
                taskTick();
        },
        testing::ExitedWithCode(129), "");
}

} // namespace
