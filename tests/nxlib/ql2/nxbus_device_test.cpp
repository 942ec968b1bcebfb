// Bus-device requests against hand-made answers, the scaling arithmetic and the scale cache.
#include "ql2/nxbus_cache.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/ql2_profile.hpp"
#include "ql2_testkit.hpp"
#include "types/nx_variant.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unistd.h>

namespace {

using namespace ql2test;

// Completion counter shared by the device tests. countDone takes no argument, so the count has to
// live outside the fixture. Checking the exact count shows both that a request ended and that it
// did not end twice.
int doneCount = 0;
void countDone() {
    ++doneCount;
}

// Fixture for device requests. A test queues a request, lets one tick write it, feeds a hand-made
// answer through receive() and then looks at the output buffer and doneCount. Scale data comes
// from hookAnswers, so the scaling tests need no bus traffic.
class NxbusDeviceTest : public StackTest {
  protected:
    NxbusDevice* dev = nullptr;
    void SetUp() override {
        StackTest::SetUp();
        dev = nxbusDeviceAlloc();
        dev->shortAddress = 0;
        ql2.requestedAddress = 0; // the box has device 0 selected already
        // doneCount outlives each test object, so it has to start from zero here or the counts of
        // an earlier test would carry over.
        doneCount = 0;
        // Lets the setting() and ram() entries take effect. Several tests switch it off later to
        // see the results when no scale data is known.
        hookAnswers.haveScaleInfo = true;
    }
    // Writes the queued request (Monx requests leave at the next tick).
    std::string sendQueued() {
        ticks(1);
        return hex(lastWrite());
    }
    // Returns a reference, so a test can replace the whole record or change one field, as with
    // setting(2).offset, between two calls.
    NxbusSettingInfo& setting(uint16_t i) { return hookAnswers.settingInfo[i]; }
    NxbusRamInfo& ram(uint16_t i) { return hookAnswers.ramInfo[i]; }
};

// ---- Scaling ---------------------------------------------------------------------------------

TEST_F(NxbusDeviceTest, RamVariableScaling) {
    struct Case {
        int16_t scale;
        int16_t offset;
        uint16_t raw;
        float value;
        int intValue; // nxbusScaleRamInt with gain 10
    };
    // With NXBUS_OFFSET_BIT the scale is a bit number counted from 1. Scale 3 tests bit 2, which
    // is set in 0x0004 and clear in 0x0003. The gain of 10 applies to the divided values only: the
    // bit gives 1 and the plain factor gives 5 * 2 = 10, not ten times as much.
    const Case cases[] = {
        {0x7FF6, 0, 123, 12.3f, 123},       // divisor 10
        {-0x7FF6, 0, 0xFFF6, -1.0f, -10},   // signed raw
        {0x7FF6, -100, 1100, 100.0f, 1000}, // offset before the division
        {3, NXBUS_OFFSET_BIT, 0x0004, 1.0f, 1},
        {3, NXBUS_OFFSET_BIT, 0x0003, 0.0f, 0},
        {2, 0, 5, 10.0f, 10}, // small scale: a factor ("NOT SUPPORTED")
        {0, 0, 1234, 0.0f, 0},
        {INT16_MIN, 0, 1234, 0.0f, 0}, // divisor 0: treated as not supported
    };
    for (const auto& c : cases) {
        ram(5) = {c.scale, c.offset};
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " raw " << c.raw);
        EXPECT_FLOAT_EQ(ql2ScaleRamFloat(c.raw, dev, 5), c.value);
        EXPECT_EQ(nxbusScaleRamInt(dev, c.raw, 5, 10), c.intValue);
    }
    EXPECT_NE(logText.find("ERR.ql2ScaleRamFloat: NOT SUPPORTED"), std::string::npos);
    // The magnitude 0x8000 leaves a divisor of 0x8000 - 0x8000 = 0, so such a variable counts as
    // not supported instead of being divided by zero.
    ram(5) = {INT16_MIN, 0};
    EXPECT_FALSE(nxbusRamVarSupported(dev, 5));
    ram(5) = {1, 0};
    EXPECT_TRUE(nxbusRamVarSupported(dev, 5));
    EXPECT_FALSE(nxbusRamVarSupported(dev, 20)); // beyond busgate's 20 variables
    // Index 5 still has a usable scale at this point. Only the missing scale data makes it
    // unsupported and its value 0.
    hookAnswers.haveScaleInfo = false;
    EXPECT_FALSE(nxbusRamVarSupported(dev, 5));
    EXPECT_EQ(ql2ScaleRamFloat(10, dev, 5), 0.0f);
}

// A negative scale is a divisor, so -4 gives 1/4 = 0.25, and a positive one is a factor. The last
// argument switches the per-setting corrections on, which is why setting 47 gives -2 with 1 but 2
// with 0.
TEST_F(NxbusDeviceTest, SettingScaleFactorAndCorrections) {
    setting(2) = {.scale = -4};
    EXPECT_FLOAT_EQ(nxbusSettingScaleFactor(dev, 2, 0), 0.25f);
    // Setting 47 is negated, seconds settings count minutes, watt settings scale with the
    // default of setting 5.
    setting(47) = {.scale = 2};
    EXPECT_FLOAT_EQ(nxbusSettingScaleFactor(dev, 47, 1), -2.0f);
    EXPECT_FLOAT_EQ(nxbusSettingScaleFactor(dev, 47, 0), 2.0f);
    setting(19) = {.scale = 1};
    EXPECT_FLOAT_EQ(nxbusSettingScaleFactor(dev, 19, 1), 60.0f);
    setting(5) = {.scale = 1, .def = 230};
    setting(16) = {.scale = -100};
    // The watt correction multiplies 1/100 by the default of setting 5: 0.01 * 230 = 2.3. Setting
    // 5 therefore has to be filled in before this call.
    EXPECT_FLOAT_EQ(nxbusSettingScaleFactor(dev, 16, 1), 2.3f);
    setting(3) = {.scale = INT16_MIN};
    EXPECT_EQ(nxbusSettingScaleFactor(dev, 3, 0), 0.0f);
    EXPECT_FALSE(nxbusSettingSupported(dev, 3));
}

// With the last argument 1, some settings are shown relative to another one. Their offset is then
// built from the current value and the offset of that base setting, and their own offset is left
// out.
TEST_F(NxbusDeviceTest, RelativeSettingOffsets) {
    setting(11) = {.scale = -100, .offset = 5};
    setting(12) = {.scale = -100, .offset = 7};
    setting(44) = {.scale = 1, .offset = -3};
    setting(45) = {.scale = 1, .offset = 9};
    setting(46) = {.scale = 1, .offset = 2};
    setting(47) = {.scale = 1, .offset = 9};
    setting(63) = {.scale = -100, .offset = 9};
    dev->settings[11] = 1000;
    dev->settings[12] = 200;
    dev->settings[44] = 180;
    dev->settings[46] = 250;
    EXPECT_EQ(nxbusSettingOffset(dev, 12, 0), 7);
    // Value 1000 of setting 11 plus its offset 5 gives 1005. The offset 7 of setting 12 itself
    // appears only in the call with 0.
    EXPECT_EQ(nxbusSettingOffset(dev, 12, 1), 1005);
    EXPECT_EQ(nxbusSettingOffset(dev, 45, 1), 177);
    // The base is setting 46, and the sum is negated to go with the negated scale factor of
    // setting 47: -(250 + 2) = -252.
    EXPECT_EQ(nxbusSettingOffset(dev, 47, 1), -252);
    // Built from the values of settings 11 and 12 plus the offset of setting 11 alone, less
    // 0x8000: 1205 - 32768 = -31563. Neither the 7 of setting 12 nor the 9 of setting 63 takes
    // part.
    EXPECT_EQ(nxbusSettingOffset(dev, 63, 1), 1000 + 200 - 0x8000 + 5);
    // Setting 12 (restart voltage) shown above setting 11 (shutdown voltage).
    EXPECT_FLOAT_EQ(nxbusScaleSetting(150, dev, 12, 1), (150 + 1005) * 0.01f);
}

TEST_F(NxbusDeviceTest, UnscaleRoundsToNearestAndStaysInRange) {
    setting(2) = {.scale = -100, .maximum = 0xFFFF};
    // 0.29 / 0.01 is 28.999...: truncation would give 28.
    EXPECT_EQ(nxbusUnscaleSetting(dev, 2, 0, 0.29f), 29);
    EXPECT_EQ(nxbusUnscaleSetting(dev, 2, 0, 14.4f), 1440);
    // Results outside a 16-bit word are held at its ends: -300 becomes 0, and the 1e11 from the
    // next call becomes 65535.
    EXPECT_EQ(nxbusUnscaleSetting(dev, 2, 0, -3.0f), 0);
    EXPECT_EQ(nxbusUnscaleSetting(dev, 2, 0, 1e9f), 65535);
    // NaN needs a case of its own, because it passes no range comparison and converting it to an
    // integer is undefined in C++.
    EXPECT_EQ(nxbusUnscaleSetting(dev, 2, 0, NAN), 0);
    setting(2).offset = -1000;
    // Unscaling divides first and then takes the offset off: 1.0 / 0.01 = 100, and 100 - (-1000) =
    // 1100. The line below goes back the other way, (1100 - 1000) * 0.01.
    EXPECT_EQ(nxbusUnscaleSetting(dev, 2, 0, 1.0f), 1100);
    EXPECT_FLOAT_EQ(nxbusScaleSetting(1100, dev, 2, 0), 1.0f);
}

TEST_F(NxbusDeviceTest, ValueValidityMinMaxAndFlags) {
    // Both limits belong to the allowed range: 10 and 20 pass, 9 and 21 do not.
    setting(4) = {.scale = 1, .minimum = 10, .maximum = 20};
    EXPECT_FALSE(nxbusSettingValueValid(dev, 4, 9));
    EXPECT_TRUE(nxbusSettingValueValid(dev, 4, 10));
    EXPECT_TRUE(nxbusSettingValueValid(dev, 4, 20));
    EXPECT_FALSE(nxbusSettingValueValid(dev, 4, 21));
    // For this flag word, maximum is a mask of the flags that may be changed and def holds the
    // default bits. 0x0002 allows flag 1 but not flag 0, and 0x0004 makes flag 2 on by default.
    setting(0) = {.scale = 1, .def = 0x0004, .minimum = 0, .maximum = 0x0002};
    EXPECT_TRUE(nxbusSettingValueValid(dev, 0, 0xFFFF)); // a hexadecimal word takes any value
    EXPECT_TRUE(nxbusFlagAllowed(dev, 1));
    EXPECT_FALSE(nxbusFlagAllowed(dev, 0));
    EXPECT_TRUE(nxbusFlagDefault(dev, 2));
    // All mask bits are set now, so the refusal of flag 9 cannot come from the mask. The flag is
    // excluded by its number.
    setting(0).maximum = 0xFFFF;
    EXPECT_FALSE(nxbusFlagAllowed(dev, 9)); // "don't change me!"
    EXPECT_FLOAT_EQ(nxbusSettingMinFloat(dev, 4, 0), 10.0f);
    EXPECT_FLOAT_EQ(nxbusSettingMaxFloat(dev, 4, 0), 20.0f);
    // Without scale data no value is valid, and the raw limits fall back to 0 and 1. The scaled
    // maximum is still 0.0, not 1.0.
    hookAnswers.haveScaleInfo = false;
    EXPECT_FALSE(nxbusSettingValueValid(dev, 0, 0));
    EXPECT_EQ(nxbusSettingMin(dev, 4), 0);
    EXPECT_EQ(nxbusSettingMax(dev, 4), 1);
    EXPECT_EQ(nxbusSettingMaxFloat(dev, 4, 0), 0.0f);
}

// Flag 7 has its inverted twin in bit 3 of the same word. Setting it gives 0x0080, and clearing it
// clears bit 7 and sets bit 3, giving 0x0008. Writing bit 7 alone would leave the pair
// contradicting itself.
TEST_F(NxbusDeviceTest, SetFlagKeepsTheInvertedTwins) {
    dev->settings[0] = 0;
    nxbusSetFlag(dev, 7, true);
    EXPECT_EQ(dev->settings[0], 0x0080);
    nxbusSetFlag(dev, 7, false);
    EXPECT_EQ(dev->settings[0], 0x0008);
    // Flag 33 lies in the second flag word, settings[60], at bit 33 - 32 = 1, hence 0x0002.
    nxbusSetFlag(dev, 33, true);
    EXPECT_EQ(dev->settings[60], 0x0002);
}

// An item id carries both the kind of item and its index, and the kind decides how the value is
// made: settings and RAM variables become scaled floats, flags a single bit.
TEST_F(NxbusDeviceTest, ItemValues) {
    NxVariant v{};
    setting(4) = {.scale = -10};
    dev->settings[4] = 125;
    nxbusItemValue(dev, nxbusMakeId(NXBUS_ID_SETTING, 4), &v, 1);
    EXPECT_EQ(v.type.tp, NX_FLOAT);
    EXPECT_FLOAT_EQ(v.value.Float, 12.5f);
    dev->settings[60] = 0x0002;
    nxbusItemValue(dev, nxbusMakeId(NXBUS_ID_FLAG, 33), &v, 1);
    EXPECT_EQ(v.type.tp, NX_BIT1);
    EXPECT_EQ(v.value.Un32, 1u);
    ram(4) = {0x7F9C, 0}; // divisor 100
    dev->values[4] = 1234;
    nxbusItemValue(dev, nxbusMakeId(NXBUS_ID_RAMVAR, 4), &v, 1);
    EXPECT_FLOAT_EQ(v.value.Float, 12.34f);
    // v still holds the valid 12.34 from the call before, so an id of no known kind has to mark
    // the variant invalid and not just leave it alone.
    nxbusItemValue(dev, 0x400, &v, 1);
    EXPECT_FALSE(nxVariantIsValid(&v));
    nxbusSettingValue(dev, 71, &v, 1);
    EXPECT_FALSE(nxVariantIsValid(&v));
    nxbusRamVarValue(dev, 255, &v);
    EXPECT_FALSE(nxVariantIsValid(&v));
}

// The decimal version number is split into digits and packed one per hex digit: in 1234567 the
// last three are the firmware part, 0x567, and the rest the product, 0x1234.
TEST_F(NxbusDeviceTest, VersionDigits) {
    EXPECT_EQ(nxbusVersionDigits(1234567), 0x567);
    EXPECT_EQ(nxbusProductIdDigits(1234567), 0x1234);
    dev->versionNumber = 2623401;
    // The two features start at different firmware versions of product 2623: 401 already has the
    // charge state but not the battery frames, 402 has both and 399 has neither.
    EXPECT_FALSE(nxbusFwSupportsBatteryFrames(dev));
    EXPECT_TRUE(nxbusFwSupportsChargeState(dev));
    dev->versionNumber = 2623402;
    EXPECT_TRUE(nxbusFwSupportsBatteryFrames(dev));
    EXPECT_TRUE(nxbusFwSupportsChargeState(dev));
    dev->versionNumber = 2623399;
    EXPECT_FALSE(nxbusFwSupportsChargeState(dev));
    // Whether a write is skipped depends on the setting as well as the version: setting 65 is
    // skipped at firmware 198 but written at 205.
    EXPECT_TRUE(nxbusSettingSkipWrite(2623415, 64));
    EXPECT_TRUE(nxbusSettingSkipWrite(2623198, 65));
    EXPECT_FALSE(nxbusSettingSkipWrite(2623205, 65));
    EXPECT_FALSE(nxbusSettingSkipWrite(2623205, 2));
}

// ---- Requests --------------------------------------------------------------------------------

TEST_F(NxbusDeviceTest, LongTargetVersion) {
    ASSERT_TRUE(nxbusGetTargetVersion(dev, countDone, dev));
    // The first byte counts the bytes between itself and the checksum, here FF 58 05. The checksum
    // brings the sum of the whole frame to 0 modulo 256: 03 + FF + 58 + 05 + A1 = 0x200.
    EXPECT_EQ(sendQueued(), "03 FF 58 05 A1");
    EXPECT_NE(logText.find("INF.monx: requesting target version"), std::string::npos);
    // Four version bytes, low byte first, give 0x2807B7, which is 2623415 in decimal. The five
    // bytes after them are kept in remainder, and this long form of the answer turns on long
    // frames.
    receive(monxAnswer(0x82, {0xB7, 0x07, 0x28, 0x00, 1, 2, 3, 4, 5}));
    EXPECT_EQ(dev->versionNumber, 0x2807B7u);
    EXPECT_EQ(dev->capabilities & NXBUS_CAP_LONG_FRAMES, 1);
    EXPECT_EQ(dev->remainderLength, 5);
    EXPECT_EQ(dev->remainder[4], 5);
    EXPECT_EQ(doneCount, 1);
}

TEST_F(NxbusDeviceTest, ShortTargetVersionAsksForTheUpperHalf) {
    ql2.address = 0;
    ASSERT_TRUE(nxbusGetTargetVersion(dev, countDone, dev));
    sendQueued();
    // Two bytes are only the lower half of the version. The answer queues a second request, and
    // the callback waits until 0x0028 has arrived and is joined as 0x281234.
    receive(monxAnswer(0x82, {0x34, 0x12}));
    EXPECT_EQ(doneCount, 0);
    EXPECT_EQ(sendQueued(), "03 FF 59 06 9F"); // 0x06 under the next letter
    receive(monxAnswer(0x83, {0x28, 0x00}));
    EXPECT_EQ(dev->versionNumber, 0x281234u);
    EXPECT_EQ(dev->capabilities, 0);
    EXPECT_EQ(doneCount, 1);
    // A finished request must leave nothing waiting. A leftover timer would show up here as
    // another callback or a noReply event.
    ticks(100);
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(hookLog.count("noReply"), 0);
}

// The long form needs both the capability bit of the device and option 0. Later in this test the
// bit stays set and option 5 alone brings back the old form.
TEST_F(NxbusDeviceTest, RamInfoLongAndOldForms) {
    NxbusRamInfo info{};
    dev->capabilities = NXBUS_CAP_LONG_FRAMES;
    ql2.state.option = 0; // long frames allowed
    ASSERT_TRUE(nxbusGetRamInfo(dev, 4, countDone, &info));
    EXPECT_EQ(sendQueued(), "05 FF 58 36 04 00 6A");
    receive(monxAnswer(0x8E, {0x9C, 0x7F, 0xF6, 0xFF}));
    EXPECT_EQ(info.scale, 0x7F9C);
    EXPECT_EQ(info.offset, -10);
    EXPECT_EQ(doneCount, 1);

    // Old form: scale and offset in one frame, or in two.
    ql2.state.option = 5;
    info = {};
    nxbusGetRamInfo(dev, 4, countDone, &info);
    sendQueued();
    // The old form puts a tag before each later part: 0x8E opens the frame with the scale, and
    // 0x8F inside it announces the offset.
    receive(monxAnswer(0x8E, {0x10, 0x00, 0x8F, 0x03, 0x00}));
    EXPECT_EQ(info.scale, 0x10);
    EXPECT_EQ(info.offset, 3);
    EXPECT_EQ(doneCount, 2);
    info = {};
    nxbusGetRamInfo(dev, 5, countDone, &info);
    sendQueued();
    receive(monxAnswer(0x8E, {0x20, 0x00}));
    // A scale other than 0 needs its offset too, so the request stays open until the separate 0x8F
    // frame arrives.
    EXPECT_EQ(doneCount, 2);
    receive(monxAnswer(0x8F, {0xFE, 0xFF}));
    EXPECT_EQ(info.scale, 0x20);
    EXPECT_EQ(info.offset, -2);
    EXPECT_EQ(doneCount, 3);
    // Scale 0 ends the request at once.
    nxbusGetRamInfo(dev, 6, countDone, &info);
    sendQueued();
    receive(monxAnswer(0x8E, {0x00, 0x00}));
    EXPECT_EQ(info.scale, 0);
    EXPECT_EQ(doneCount, 4);
}

TEST_F(NxbusDeviceTest, OldRamInfoStartsOverAtTheScaleAfterATimeout) {
    NxbusRamInfo info{};
    nxbusGetRamInfo(dev, 4, countDone, &info);
    sendQueued();
    receive(monxAnswer(0x8E, {0x20, 0x00}));
    ticks(20); // no offset came: written again, waiting for the scale first
    EXPECT_EQ(fakePort.writes.size(), 2u);
    // The offset comes first after the restart and is dropped. Taking it would pair the scale 0x20
    // of the first try with an offset from the second.
    receive(monxAnswer(0x8F, {0x05, 0x00}));
    EXPECT_EQ(doneCount, 0);
    receive(monxAnswer(0x8E, {0x30, 0x00, 0x8F, 0x06, 0x00}));
    EXPECT_EQ(info.scale, 0x30);
    EXPECT_EQ(info.offset, 6);
    EXPECT_EQ(doneCount, 1);
}

TEST_F(NxbusDeviceTest, SettingInfoLongForm) {
    NxbusSettingInfo info{};
    dev->capabilities = NXBUS_CAP_LONG_FRAMES;
    ql2.state.option = 0;
    // Five 16-bit words, low byte first: scale, offset, default, minimum and maximum. FC FF is -4
    // and 40 02 is 0x240. An eleventh byte, when there is one, is the access byte.
    const Bytes fields = {0xFC, 0xFF, 0x02, 0x00, 0x30, 0x01, 0x10, 0x00, 0x40, 0x02};
    nxbusGetSettingInfo(dev, 2, countDone, &info);
    sendQueued();
    receive(monxAnswer(0x89, fields)); // length 13: no access byte
    EXPECT_EQ(info.scale, -4);
    EXPECT_EQ(info.offset, 2);
    EXPECT_EQ(info.def, 0x130);
    EXPECT_EQ(info.minimum, 0x10);
    EXPECT_EQ(info.maximum, 0x240);
    EXPECT_EQ(info.access, 0);
    Bytes withAccess = fields;
    withAccess.push_back(0x5A);
    nxbusGetSettingInfo(dev, 2, countDone, &info);
    sendQueued();
    receive(monxAnswer(0x89, withAccess));
    EXPECT_EQ(info.access, 0x5A);
    // info still holds the scale -4 from the request before, so the 0 checked below must have been
    // written for the short answer. The request still completes.
    nxbusGetSettingInfo(dev, 3, countDone, &info);
    sendQueued();
    receive(monxAnswer(0x89, {0x01})); // too short to hold the fields: not supported
    EXPECT_EQ(info.scale, 0);
    EXPECT_EQ(doneCount, 3);
}

// The old form sends the fields under the tags 0x89 to 0x8D in a fixed order: scale, offset,
// default, minimum, maximum. One frame may hold several of them, and the callback runs only after
// the maximum.
TEST_F(NxbusDeviceTest, SettingInfoOldFormInParts) {
    NxbusSettingInfo info{};
    nxbusGetSettingInfo(dev, 2, countDone, &info);
    sendQueued();
    // A frame whose first part is not the expected one is not taken.
    receive(monxAnswer(0x8A, {0x02, 0x00}));
    receive(monxAnswer(0x89, {0xFC, 0xFF, 0x8A, 0x02, 0x00}));
    // Three more bytes follow the default value 30 01 before the tag 0x8C, so the parser has to
    // step over them to find the minimum. 0x77 must not end up in any field.
    receive(monxAnswer(0x8B, {0x30, 0x01, 0x77, 0x00, 0x00, 0x8C, 0x10, 0x00}));
    EXPECT_EQ(doneCount, 0);
    receive(monxAnswer(0x8D, {0x40, 0x02}));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(info.scale, -4);
    EXPECT_EQ(info.offset, 2);
    EXPECT_EQ(info.def, 0x130);
    EXPECT_EQ(info.minimum, 0x10);
    EXPECT_EQ(info.maximum, 0x240);
    // The log shows the limits and the default in decimal: 0x10 is 16, 0x240 is 576 and 0x130 is
    // 304.
    EXPECT_NE(logText.find("setting info 2 scale=-4 offset=2 [16..576] def=304"),
              std::string::npos);
}

TEST_F(NxbusDeviceTest, GetSettingAndRamVarNeedTheirWholeValue) {
    uint16_t value = 7;
    nxbusGetSetting(dev, 4, countDone, &value);
    EXPECT_EQ(sendQueued(), "05 FF 58 31 04 00 6F");
    receive(monxAnswer(0x86, {0x34})); // one value byte missing
    // A short answer neither completes the request nor touches the buffer, so value keeps its 7
    // and the full answer can still be taken.
    EXPECT_EQ(doneCount, 0);
    EXPECT_EQ(value, 7);
    receive(monxAnswer(0x86, {0x34, 0x12}));
    EXPECT_EQ(value, 0x1234);
    nxbusGetSetting(dev, 5, countDone, &value);
    sendQueued();
    // 0x91 says the setting is not supported, and 0x90 further down says the same for a RAM
    // variable. Both end the request with the value 0, so the caller is not left waiting.
    receive(monxAnswer(0x91));
    EXPECT_EQ(value, 0);
    nxbusGetRamVar(dev, 13, countDone, &value);
    EXPECT_EQ(sendQueued(), "05 FF 5A 30 0D 00 65");
    receive(monxAnswer(0x85, {0xC8, 0x00}));
    EXPECT_EQ(value, 200);
    nxbusGetRamVar(dev, 14, countDone, &value);
    sendQueued();
    receive(monxAnswer(0x90));
    EXPECT_EQ(value, 0);
    EXPECT_EQ(doneCount, 4);
    EXPECT_NE(logText.find("WRN.ql2: ++++ ramvar 14 not supported ----"), std::string::npos);
}

TEST_F(NxbusDeviceTest, OldSettingWriteSendsRequestThenData) {
    setting(4) = {.scale = 1, .minimum = 0, .maximum = 1000};
    EXPECT_FALSE(nxbusSetSetting(dev, 4, countDone, 1001)); // out of range: nothing sent
    EXPECT_EQ(ql2.fh.msgOut, nullptr);
    ASSERT_TRUE(nxbusSetSetting(dev, 4, countDone, 0x0123));
    EXPECT_EQ(sendQueued(), "05 FF 58 33 04 00 6D");
    // The data frame follows on the next tick without an answer in between, with the value low
    // byte first: 0x0123 goes out as 23 01. Only the 0x88 answer completes the write.
    EXPECT_EQ(sendQueued(), "05 FF 59 34 23 01 4B");
    receive(monxAnswer(0x88));
    EXPECT_EQ(doneCount, 1);
}

// The request and data frames belong together, so each retry starts again at the request. After
// five pairs noReply is reported once, and the completion callback never runs.
TEST_F(NxbusDeviceTest, OldWriteWithoutAnswerRepeatsThePairThenGivesUp) {
    setting(4) = {.scale = 1, .maximum = 1000};
    nxbusSetSetting(dev, 4, countDone, 5);
    int requests = 0, data = 0;
    for (int t = 0; t < 400; ++t) {
        const size_t before = fakePort.writes.size();
        ticks(1);
        // One tick may write more than one frame, so all new ones are counted. Byte 3 is the
        // command, after length, FF and letter: '3' (0x33) is the request and the other one
        // written here is the data frame 0x34.
        for (size_t i = before; i < fakePort.writes.size(); ++i)
            (fakePort.writes[i][3] == '3' ? requests : data)++;
    }
    EXPECT_EQ(data, 5);
    EXPECT_EQ(requests, 5);
    EXPECT_EQ(hookLog.count("noReply"), 1);
    EXPECT_EQ(doneCount, 0);
    EXPECT_NE(logText.find("resending set setting 4 for dev 0"), std::string::npos);
    EXPECT_NE(logText.find("WRN.nxbus_device: setSettingDataHandler no answer"), std::string::npos);
}

TEST_F(NxbusDeviceTest, LongWrites) {
    setting(4) = {.scale = 1, .maximum = 1000};
    dev->capabilities = NXBUS_CAP_LONG_FRAMES;
    ql2.state.option = 0;
    ASSERT_TRUE(nxbusSetSetting(dev, 4, countDone, 0x0123));
    // A long write puts everything in one frame. The byte after 37 selects the target, 01 for a
    // setting and 00 for a RAM variable. The index comes next and then the value, low byte first.
    EXPECT_EQ(sendQueued(), "07 FF 58 37 01 04 23 01 42");
    receive(monxAnswer(0x80)); // not supported: waits (and is finally given up)
    EXPECT_EQ(doneCount, 0);
    EXPECT_NE(logText.find("ERR.monx: v2xxSetIdHandler command not supported!"), std::string::npos);
    receive(monxAnswer(0x88, {0x01}));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(dev->writeAck, 1);
    ASSERT_TRUE(nxbusSetRamVar(dev, 0x85, countDone, 7));
    EXPECT_EQ(sendQueued(), "07 FF 59 37 00 85 07 00 DE");
    receive(monxAnswer(0x9B, {0x03}));
    EXPECT_EQ(dev->writeStatus, 3);
    EXPECT_EQ(doneCount, 2);
}

TEST_F(NxbusDeviceTest, DeviceState) {
    NxbusDeviceState st{};
    nxbusGetDeviceState(dev, countDone, &st);
    EXPECT_EQ(sendQueued(), "04 FF 58 0E 00 97");
    // This pair is reported as state 10 with sub-state 9, the same result as when the device does
    // not know the command. The pair 9, 2 below is passed on unchanged.
    receive(monxAnswer(0x94, {12, 10}));
    EXPECT_EQ(st.state, 10);
    EXPECT_EQ(st.subState, 9);
    nxbusGetDeviceState(dev, countDone, &st);
    sendQueued();
    receive(monxAnswer(0x94, {9, 2}));
    EXPECT_EQ(st.state, 9);
    EXPECT_EQ(st.subState, 2);
    nxbusGetDeviceState(dev, countDone, &st);
    sendQueued();
    // st holds 9 and 2 from the previous answer, so the 10 and 9 checked below show that the
    // fallback is really written.
    receive(monxAnswer(0x80));
    EXPECT_EQ(st.state, 10);
    EXPECT_EQ(st.subState, 9);
    EXPECT_EQ(doneCount, 3);
    // A charge state other than 1..3 sends nothing and completes at once.
    fakePort.writes.clear();
    // The return value is true although nothing is queued. The callback has already run when the
    // call returns, before any tick, so a caller must be ready for it at that moment.
    EXPECT_TRUE(nxbusSetDeviceState(dev, countDone, 4, &st));
    EXPECT_EQ(doneCount, 4);
    ticks(1);
    EXPECT_TRUE(fakePort.writes.empty());
    nxbusSetDeviceState(dev, countDone, 2, &st);
    EXPECT_EQ(sendQueued(), "04 FF 58 0E 02 95");
}

TEST_F(NxbusDeviceTest, AccessPasswordsAreSentButNeverLogged) {
    const uint8_t block[8] = {'h', 'u', 'n', 't', 'e', 'r', '2', '!'};
    // As with an invalid charge state, a block that is not 8 bytes long completes inside the call
    // and returns true. The true result therefore does not mean that something was sent.
    EXPECT_TRUE(nxbusSendAccessPasswords(dev, block, 7, countDone)); // wrong length: not sent
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(ql2.fh.msgOut, nullptr);
    ASSERT_TRUE(nxbusSendAccessPasswords(dev, block, 8, countDone));
    sendQueued();
    const Bytes sent = lastWrite();
    // Length, FF, letter, command, 8 block bytes and checksum make 13 bytes. The length byte is 11
    // because it leaves out itself and the checksum.
    ASSERT_EQ(sent.size(), 13u);
    EXPECT_EQ(sent[0], 11);
    EXPECT_EQ(sent[3], ':');
    EXPECT_EQ(Bytes(sent.begin() + 4, sent.begin() + 12), Bytes(block, block + 8));
    EXPECT_EQ(logText.find("68 75 6E"), std::string::npos) << logText;
    // Nine bytes are masked after the command: the 8 block bytes and the checksum, which is
    // computed from them.
    EXPECT_NE(logText.find("3A ** ** ** ** ** ** ** ** **"), std::string::npos);
    // Here 0x80 ends the request with status 255, while a long setting write keeps waiting after
    // the same answer.
    receive(monxAnswer(0x80, {0x01}));
    EXPECT_EQ(dev->writeStatus, 255);
    nxbusSendAccessPasswords(dev, block, 8, countDone);
    sendQueued();
    receive(monxAnswer(0x9C));
    EXPECT_EQ(dev->writeStatus, 0);
    EXPECT_EQ(doneCount, 3);
}

// Each answer starts with the setting number followed by eight bytes. In the buffer byte 0 becomes
// 1 only when both halves are in, byte 1 is the setting, and the halves fill bytes 2 to 9 and 10
// to 17.
TEST_F(NxbusDeviceTest, ExtraFlagAccessInTwoAnswers) {
    NxbusExtraFlagAccess buf{};
    nxbusGetExtraFlagAccessInfo(dev, 60, countDone, &buf);
    EXPECT_EQ(sendQueued(), "05 FF 58 3C 3C 00 2C");
    receive(monxAnswer(0x9E, {61, 1, 2, 3, 4, 5, 6, 7, 8})); // another setting's answer
    receive(monxAnswer(0x9E, {60, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(doneCount, 0);
    EXPECT_EQ(buf.bytes[0], 0);
    receive(monxAnswer(0x9F, {60, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(buf.bytes[0], 1);
    EXPECT_EQ(buf.bytes[1], 60);
    EXPECT_EQ(buf.bytes[2], 1);
    EXPECT_EQ(buf.bytes[17], 16);
}

TEST_F(NxbusDeviceTest, SerialNumber) {
    NxbusSerialNumber sn{};
    nxbusGetSerialNumber(dev, countDone, &sn);
    sendQueued();
    // The eleven bytes split into 4 + 4 + 2 + 1, each part low byte first: 78 56 34 12 is
    // 0x12345678 and 57 13 is 0x1357.
    receive(monxAnswer(0x9D, {0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0x57, 0x13, 0x42}));
    EXPECT_EQ(sn.part1, 0x12345678u);
    EXPECT_EQ(sn.part2, 0x9ABCDEF0u);
    EXPECT_EQ(sn.part3, 0x1357);
    EXPECT_EQ(sn.part4, 0x42);
    EXPECT_EQ(doneCount, 1);
}

TEST_F(NxbusDeviceTest, ConfigInfoAndReset) {
    dev->shortAddress = 2;
    ASSERT_TRUE(nxbusGetConfig(dev, countDone));
    EXPECT_EQ(sendQueued(), "04 FF 46 07 02 AE");
    receive(frameOf({0x20, 0x44, 0x33, 0x22, 0x11, 0x01, 9, 8, 7, 6, 5, 4, 3, 2, 1})); // type 1
    EXPECT_EQ(doneCount, 0);
    // After 0x20 come the unique number, low byte first, the type and nine config bytes. The frame
    // before this one left the request open, and the checks below see only the values of this one.
    receive(frameOf({0x20, 0x44, 0x33, 0x22, 0x11, 0x21, 9, 8, 7, 6, 5, 4, 3, 2, 2}));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(dev->uniqueNumber, 0x11223344u);
    EXPECT_EQ(dev->type, 0x21);
    EXPECT_EQ(dev->config[8], 2);
    ASSERT_TRUE(nxbusResetDevice(dev, countDone));
    // The device is addressed by the unique number learned from the config answer, so that request
    // has to come first. The upper word goes first, each word low byte first: 0x1122 as 22 11,
    // then 0x3344 as 44 33. The closing 02 is the checksum and not the short address.
    EXPECT_EQ(sendQueued(), "07 FF 46 08 22 11 44 33 02");
    EXPECT_EQ(doneCount, 2); // the reset ends when it is written
}

// ---- Cache -----------------------------------------------------------------------------------

class NxbusCacheTest : public StackTest {
  protected:
    // Optional so that the folder can be set up after StackTest::SetUp and given up again before
    // StackTest::TearDown.
    std::optional<TempCacheDir> cache;
    std::filesystem::path dir;
    void SetUp() override {
        StackTest::SetUp();
        cache.emplace(busgateProfile);
        dir = cache->dir;
    }
    void TearDown() override {
        cache.reset();
        StackTest::TearDown();
    }
};

// The files are also compared byte by byte. A round trip alone would still pass if the writer and
// the reader changed their layout together.
TEST_F(NxbusCacheTest, RecordsRoundTripInTheirFileLayout) {
    NxbusRamInfo ram[2] = {{0x7FF6, -3}, {-2, NXBUS_OFFSET_BIT}};
    NxbusSettingInfo set[1] = {{.scale = -4,
                                .offset = 2,
                                .def = 0x130,
                                .minimum = 0x10,
                                .maximum = 0x240,
                                .access = 0x5A,
                                .reserved = 0}};
    ASSERT_TRUE(nxbusCacheWriteRam(1234567, ram, 2));
    ASSERT_TRUE(nxbusCacheWriteSet(1234567, set, 1));
    std::ifstream in(dir / "1234567.ram", std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A RAM record is 4 bytes, scale then offset, low byte first. 00 80 is NXBUS_OFFSET_BIT. A
    // setting record is 12 bytes: five words, then access and reserved.
    EXPECT_EQ(hex(bytes), "F6 7F FD FF FE FF 00 80");
    std::ifstream in2(dir / "1234567.set", std::ios::binary);
    Bytes bytes2((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
    EXPECT_EQ(hex(bytes2), "FC FF 02 00 30 01 10 00 40 02 5A 00");
    NxbusRamInfo ramBack[2]{};
    NxbusSettingInfo setBack[1]{};
    ASSERT_TRUE(nxbusCacheReadRam(1234567, ramBack, 2));
    ASSERT_TRUE(nxbusCacheReadSet(1234567, setBack, 1));
    EXPECT_EQ(ramBack[1].offset, NXBUS_OFFSET_BIT);
    EXPECT_EQ(setBack[0].maximum, 0x240);
    EXPECT_EQ(setBack[0].access, 0x5A);
    // No temporary file is left behind.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_EQ(e.path().extension().string().find("tmp"), std::string::npos) << e.path();
}

// A file is used only if it holds exactly the expected number of records. With 4 bytes each, 3
// records need 12 bytes, so a file of 2 or a request for 2 is refused.
TEST_F(NxbusCacheTest, ShortLongOrMissingFilesAreNotUsed) {
    NxbusRamInfo ram[3]{};
    EXPECT_FALSE(nxbusCacheReadRam(42, ram, 3));
    ASSERT_TRUE(nxbusCacheWriteRam(42, ram, 2));
    EXPECT_FALSE(nxbusCacheReadRam(42, ram, 3)); // short
    ASSERT_TRUE(nxbusCacheWriteRam(42, ram, 3));
    EXPECT_TRUE(nxbusCacheReadRam(42, ram, 3));
    EXPECT_FALSE(nxbusCacheReadRam(42, ram, 2)); // longer than expected
}

// A fresh working folder has no cache folder yet: the first file written makes it.
TEST_F(NxbusCacheTest, MissingCacheFolderIsMadeByTheFirstWrite) {
    const std::string folder = (dir / "cache").string() + "/";
    cache->profile.cacheDir = folder.c_str();
    cache->apply();
    NxbusRamInfo ram[1] = {{5, 6}};
    NxbusRamInfo back[1]{};
    EXPECT_FALSE(nxbusCacheReadRam(9, back, 1));
    ASSERT_TRUE(nxbusCacheWriteRam(9, ram, 1)) << logText;
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "cache" / "9.ram"));
    ASSERT_TRUE(nxbusCacheReadRam(9, back, 1));
    EXPECT_EQ(back[0].scale, 5);
    // Not a whole path: a folder whose parent is missing stays an error, logged.
    const std::string deep = (dir / "missing" / "cache").string() + "/";
    cache->profile.cacheDir = deep.c_str();
    cache->apply();
    EXPECT_FALSE(nxbusCacheWriteRam(9, ram, 1));
    EXPECT_NE(logText.find("cannot create " + (dir / "missing" / "cache").string()),
              std::string::npos)
        << logText;
}

TEST_F(NxbusCacheTest, FailedRenameLeavesNoTemporaryFile) {
    NxbusRamInfo ram[1] = {{5, 6}};
    // Records go to 8.ram.tmp first and are then renamed. A folder with something in it under the
    // final name makes that rename fail after the temporary file has been written.
    std::filesystem::create_directories(dir / "8.ram" / "in-the-way");
    EXPECT_FALSE(nxbusCacheWriteRam(8, ram, 1));
    EXPECT_FALSE(std::filesystem::exists(dir / "8.ram.tmp"));
    EXPECT_NE(logText.find("cannot rename"), std::string::npos);
}

TEST_F(NxbusCacheTest, ClearRemovesOnlyCacheFiles) {
    NxbusRamInfo ram[1]{};
    nxbusCacheWriteRam(11, ram, 1);
    // Stands for a temporary file left by an interrupted write, which clearing has to remove along
    // with the finished cache files.
    std::ofstream(dir / "12.set.tmp") << "x";
    std::ofstream(dir / "notes.txt") << "keep";
    ASSERT_TRUE(nxbusCacheClear());
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"notes.txt"});
    cache->profile.cacheDir = "/nonexistent-dir-for-ql2-test/";
    cache->apply();
    EXPECT_FALSE(nxbusCacheClear());
}

} // namespace
