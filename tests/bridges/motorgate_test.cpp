// motorgate's decoding of both makers' frames against known bytes, per instance and protocol,
// and the once-a-second publication, with the D-Bus step replaced by a recorder.
#include "bridges/motorgate/motorgate_task.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"
#include "tests/bridges/fake_can_bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> connects;
int64_t nowUs = 0;
int64_t testClock() {
    return nowUs;
}
NxDbus* recordConnect(NxItem*, const char* name) {
    connects.emplace_back(name);
    return nullptr;
}

class MotorgateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        nxTimeSetClockSource(testClock);
        nowUs = 1000000;
        nxTimeInit();
        connects.clear();
        motorReset();
        motor().connect = recordConnect;
    }
    void TearDown() override {
        motorReset();
        nxTimeSetClockSource(nullptr);
    }
    void frame(uint32_t id, const Bytes& data) { nxtest::decodeFrame(motorDecode, id, data); }
    MotorInstance& m0 = motor().instances[0];
    MotorInstance& m1 = motor().instances[1];
    nxtest::FakeCanBus bus;
};

TEST_F(MotorgateTest, SevconFrames) {
    frame(0x132, {0, 0, 0, 0, 0xE8, 0x03, 0x00, 0x00});
    ASSERT_EQ(connects, (std::vector<std::string>{"com.rizovovodivaz.motordrive.sevcon0"}));
    EXPECT_EQ(m0.protocol, MOTOR_SEVCON);
    EXPECT_EQ(m0.rpm, 1000);
    frame(0x162, {0x00, 0x03, 0x23, 0x40, 0xFF});
    EXPECT_FLOAT_EQ(m0.voltage, 48);
    EXPECT_FLOAT_EQ(m0.current, -12);
    EXPECT_EQ(m0.controllerTemperature, 0x23);
    frame(0x248, {0, 0, 0xF6, 0xFF});
    EXPECT_EQ(m0.motorTemperature, -10);
    motorPublish(m0);
    NxVariant v;
    nxItemPeekValue(m0.power, &v);
    EXPECT_FLOAT_EQ(v.value.Float, -576);
    nxItemPeekValue(m0.deviceInstance, &v);
    EXPECT_EQ(v.type.tp, NX_UN32);
    EXPECT_EQ(v.value.Un32, 0u);
    char text[16];
    nxItemGetText(m0.rpmItem, text, sizeof text);
    EXPECT_STREQ(text, "1000");
    nxItemGetText(m0.power, text, sizeof text);
    EXPECT_STREQ(text, ""); // no format
    // Lengths outside the rules are ignored: an identifying frame of 7 bytes, short frames.
    frame(0x133, {0, 0, 0, 0, 1, 0, 0});
    frame(0x162, {0x00, 0x04, 0x23, 0x40});
    frame(0x248, {0, 0, 0x10});
    EXPECT_FALSE(m1.present);
    EXPECT_FLOAT_EQ(m0.voltage, 48);
    EXPECT_EQ(m0.motorTemperature, -10);
}

TEST_F(MotorgateTest, PiktronikFrames) {
    frame(0x66, {0x8C, 0xCC, 0x13, 0x88, 0, 0, 0, 0});
    ASSERT_EQ(connects, (std::vector<std::string>{"com.rizovovodivaz.motordrive.piktronik0"}));
    EXPECT_EQ(m0.rpm, 999); // 3276 / 3.27701 = 999.7, truncated
    EXPECT_FLOAT_EQ(m0.voltage, 50);
    frame(0x67, {94, 89, 0, 0, 0, 0, 0xFF, 0xFF});
    EXPECT_EQ(m0.motorTemperature, 40);
    EXPECT_EQ(m0.controllerTemperature, 35);
    EXPECT_FLOAT_EQ(m0.current, 0);
    frame(0x67, {94, 89, 0, 0, 0, 0, 0x80, 0x64});
    EXPECT_NEAR(m0.current, -1.86, 1e-5);
    // Reverse: below 32768 the speed is negative, truncated toward zero.
    frame(0x66, {0x73, 0x34, 0x13, 0x88, 0, 0, 0, 0});
    EXPECT_EQ(m0.rpm, -999);
    // Instance 1 at its own base.
    frame(0x76, {0x80, 0x00, 0x00, 0x64, 0, 0, 0, 0});
    EXPECT_EQ(m1.protocol, MOTOR_PIKTRONIK);
    EXPECT_EQ(m1.rpm, 0);
    EXPECT_FLOAT_EQ(m1.voltage, 1);
}

TEST_F(MotorgateTest, AnInstanceKeepsTheProtocolItWasFoundWith) {
    frame(0x76, {0x80, 0x00, 0x13, 0x88, 0, 0, 0, 0});
    ASSERT_EQ(m1.protocol, MOTOR_PIKTRONIK);
    // Sevcon frames for instance 1: ignored, no second service.
    frame(0x133, {0, 0, 0, 0, 0xE8, 0x03, 0, 0});
    frame(0x163, {0x00, 0x03, 0x23, 0x40, 0xFF});
    EXPECT_EQ(connects.size(), 1u);
    EXPECT_EQ(m1.rpm, 0);
    EXPECT_FLOAT_EQ(m1.voltage, 50);
    // Instance 0 is free to be found as Sevcon.
    frame(0x132, {0, 0, 0, 0, 0xE8, 0x03, 0, 0});
    EXPECT_EQ(m0.protocol, MOTOR_SEVCON);
    EXPECT_EQ(connects.back(), "com.rizovovodivaz.motordrive.sevcon0");
    // Piktronik frames for instance 0 are now ignored too.
    frame(0x66, {0x8C, 0xCC, 0x13, 0x88, 0, 0, 0, 0});
    EXPECT_EQ(m0.rpm, 1000);
    EXPECT_EQ(connects.size(), 2u);
}

TEST_F(MotorgateTest, PublishesAboutOnceASecond) {
    frame(0x132, {0, 0, 0, 0, 0xE8, 0x03, 0, 0});
    NxVariant v;
    nxItemPeekValue(m0.rpmItem, &v);
    EXPECT_EQ(v.value.Sn32, 0); // published once at registration, before the values
    bus.push(0x132, {0, 0, 0, 0, 0xD0, 0x07, 0, 0});
    nowUs += 1100000;
    taskUpdate();
    nxItemPeekValue(m0.rpmItem, &v);
    EXPECT_EQ(v.value.Sn32, 2000);
    bus.push(0x132, {0, 0, 0, 0, 0xB8, 0x0B, 0, 0});
    nowUs += 400000;
    taskUpdate();
    nxItemPeekValue(m0.rpmItem, &v);
    EXPECT_EQ(v.value.Sn32, 2000);
    nowUs += 700000;
    taskUpdate(); // without frames: the tick's update publishes
    nxItemPeekValue(m0.rpmItem, &v);
    EXPECT_EQ(v.value.Sn32, 3000);
}

} // namespace
