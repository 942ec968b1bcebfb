// motorgate as a process on the virtual bus with simulated motor controllers of both makers:
// each instance gets the service of the protocol it was first heard with, publishes its values
// about once a second, ignores the other protocol's frames for the same instance, and keeps its
// last values when the controller falls silent.
#include "tests/support/can_bridge_fixture.hpp"

using namespace std::chrono_literals;
using nxtest::DbusValue;

namespace {

constexpr const char* kSevcon0 = "com.rizovovodivaz.motordrive.sevcon0";
constexpr const char* kPiktronik1 = "com.rizovovodivaz.motordrive.piktronik1";

class MotorgateE2e : public nxtest::CanBridgeTest {};

TEST_F(MotorgateE2e, PublishesBothProtocolsPerInstanceAndKeepsValuesOnSilence) {
    simbridge::MotorValues sv; // 1000 RPM, 48 V, -12 A, 40 / 35 °C
    simbridge::Device& sevcon =
        addDevice("sevcon0", simbridge::motorFrames(simbridge::Motor::Sevcon, 0, sv), 100);
    simbridge::MotorValues pv;
    pv.rpm = 999;
    pv.voltage = 50.5;
    pv.noCurrent = true;
    pv.motorTemperature = 60;
    pv.controllerTemperature = 45;
    addDevice("piktronik1", simbridge::motorFrames(simbridge::Motor::Piktronik, 1, pv), 100);
    nxtest::Process& p = startProgram("motorgate", {"--dbus", bus.address()},
                                      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
    ASSERT_TRUE(client.waitForName(kSevcon0, kWait)) << p.out();
    ASSERT_TRUE(client.waitForName(kPiktronik1, kWait)) << p.out();

    EXPECT_EQ(value(kSevcon0, "/DeviceInstance"), DbusValue::uint32(0));
    valueIs(kSevcon0, "/Motor/RPM", DbusValue::int32(1000));
    EXPECT_EQ(text(kSevcon0, "/Motor/RPM"), "1000");
    valueIs(kSevcon0, "/Dc/0/Voltage", DbusValue::dbl(48));
    valueIs(kSevcon0, "/Dc/0/Current", DbusValue::dbl(-12));
    valueIs(kSevcon0, "/Dc/0/Power", DbusValue::dbl(-576));
    EXPECT_EQ(text(kSevcon0, "/Dc/0/Power"), "");
    valueIs(kSevcon0, "/Motor/Temperature", DbusValue::int16(40));
    valueIs(kSevcon0, "/Controller/Temperature", DbusValue::int16(35));

    EXPECT_EQ(value(kPiktronik1, "/DeviceInstance"), DbusValue::uint32(1));
    valueIs(kPiktronik1, "/Motor/RPM", DbusValue::int32(999));
    valueIs(kPiktronik1, "/Dc/0/Voltage", DbusValue::dbl(50.5), 0.001);
    EXPECT_EQ(value(kPiktronik1, "/Dc/0/Current"), DbusValue::dbl(0));
    valueIs(kPiktronik1, "/Motor/Temperature", DbusValue::int16(60));
    valueIs(kPiktronik1, "/Controller/Temperature", DbusValue::int16(45));

    // Sevcon frames for instance 1, which speaks Piktronik: no service, no values taken.
    simbridge::MotorValues other;
    other.rpm = 4321;
    addDevice("sevcon1", simbridge::motorFrames(simbridge::Motor::Sevcon, 1, other), 100);
    // The values move with the controller's frames, about once a second.
    sv.rpm = 1500;
    sevcon.setCycle(simbridge::motorFrames(simbridge::Motor::Sevcon, 0, sv), 100);
    valueIs(kSevcon0, "/Motor/RPM", DbusValue::int32(1500));
    EXPECT_EQ(value(kPiktronik1, "/Motor/RPM"), DbusValue::int32(999));
    EXPECT_EQ(client.nameOwner("com.rizovovodivaz.motordrive.sevcon1"), "");

    // A silent controller keeps its service and its last values.
    sevcon.setSilent(true);
    client.watchPropertiesChanged();
    // Over two publications: nothing changes, nothing is withdrawn.
    EXPECT_FALSE(client.waitPropertiesChanged("/Motor/RPM", 2500ms).has_value());
    EXPECT_NE(client.nameOwner(kSevcon0), "");
    EXPECT_EQ(value(kSevcon0, "/Motor/RPM"), DbusValue::int32(1500));
    EXPECT_TRUE(p.running());
}

TEST_F(MotorgateE2e, AControllerWithoutABusEndsTheProgram) {
    addDevice("sevcon0", simbridge::motorFrames(simbridge::Motor::Sevcon, 0, {}), 100);
    nxtest::Process& p = startProgram("motorgate", {"--dbus", "unix:path=/nonexistent/bus"});
    EXPECT_EQ(p.exitCode(kWait), 10) << p.out();
    EXPECT_NE(p.out().find("dbus_service: no dbus connection\n"), std::string::npos) << p.out();
}

} // namespace
