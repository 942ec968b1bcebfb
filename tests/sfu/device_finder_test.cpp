// The device finder's identification in this process against the simulated device: what the
// HEX registers and the TEXT fields of a quiet search make of kind, product id, model, serial
// number and version text.
#include "sfu/src/device_finder.hpp"

#include "sim/nxdirect/nxd_sim.hpp"

#include <gtest/gtest.h>

using namespace nxdirect;
using namespace std::chrono_literals;

namespace {

std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

std::unique_ptr<NxdSim> startSim(NxdSimProfile profile) {
    NxdSimOptions options;
    options.profile = profile;
    options.textPeriod = 100ms;
    return NxdSim::start(options);
}

NxdSimRegister textRegister(uint16_t id, const std::string& text) {
    NxdSimRegister reg;
    reg.id = id;
    reg.type = NxdSimType::Bytes;
    reg.bytes = bytes(text);
    return reg;
}

} // namespace

TEST(SfuDeviceFinder, BatteryMonitorOverHex) {
    auto sim = startSim(NxdSimProfile::BatteryMonitor);
    ASSERT_TRUE(sim);
    sim->defineRegister(textRegister(0x0032, std::string("Tallis 700\xFF\xFF", 12)));
    sim->defineRegister(textRegister(0x0031, "hq1234, abc12\r\n"));
    DeviceFinder finder;
    ASSERT_EQ(finder.checkPort(sim->ptyPath(), false), 1);
    const DeviceRecord& r = *finder.devices().front();
    EXPECT_EQ(r.kind, DeviceKind::BatteryMonitor);
    EXPECT_EQ(r.productId, 0x0203);
    EXPECT_EQ(r.modelName, "Tallis 700");
    EXPECT_EQ(r.serialNumber, "ABC12"); // the last of the battery monitor's serial texts
    EXPECT_EQ(r.versionText, "3.08");
    EXPECT_EQ(r.mode, 1);
    EXPECT_FALSE(r.link); // closed again after the probe
}

TEST(SfuDeviceFinder, OtherDeviceTakesItsWholeSerialText) {
    auto sim = startSim(NxdSimProfile::Generic); // 0xA330: none of the known ranges
    ASSERT_TRUE(sim);
    sim->setRegisterBytes(0x010A, bytes("hq1234, abc12"));
    sim->removeRegister(0x010B);
    DeviceFinder finder;
    ASSERT_EQ(finder.checkPort(sim->ptyPath(), false), 1);
    const DeviceRecord& r = *finder.devices().front();
    EXPECT_EQ(r.kind, DeviceKind::Other);
    EXPECT_EQ(r.serialNumber, "HQ1234, ABC12");
}

TEST(SfuDeviceFinder, QuietSearchUsesTheTextFields) {
    auto sim = startSim(NxdSimProfile::SolarCharger);
    ASSERT_TRUE(sim);
    sim->removeField("PID");
    sim->setField("PROD", "MPPT 75/15");
    sim->setField("FW", "160");
    sim->setField("SER#", "hq1328a1b2c ");
    sim->removeRegister(0x010B); // the model stays the PROD text
    sim->dropUnread();           // a block sent before the changes is not heard
    DeviceFinder finder;
    ASSERT_EQ(finder.checkPort(sim->ptyPath(), true), 1);
    const DeviceRecord& r = *finder.devices().front();
    EXPECT_EQ(r.kind, DeviceKind::SolarCharger);
    EXPECT_EQ(r.productId, 0xA053); // asked over HEX
    EXPECT_EQ(r.modelName, "MPPT 75/15");
    EXPECT_EQ(r.versionText, "1.60");
    EXPECT_EQ(r.serialNumber, "HQ1328A1B2C");
}

TEST(SfuDeviceFinder, QuietSearchDropsAProductThatIsNoSolarCharger) {
    auto sim = startSim(NxdSimProfile::Inverter);
    ASSERT_TRUE(sim);
    sim->removeField("PID");
    sim->setField("PROD", "Inverter 12/500");
    sim->dropUnread();
    DeviceFinder finder;
    EXPECT_EQ(finder.checkPort(sim->ptyPath(), true), 0);
}
