/*
 * Builds the devices a cangate test talks to and starts the program beside them. A test takes a
 * config from batteryConfig, adjusts its registers or name, and hands it to addDevice, which runs
 * it on the hub's socket until TearDown. startCangate does not bring up the settings service:
 * tests call startSettings first, since without it the program ends with 1.
 */
#pragma once
// cangate as a process on the virtual bus with a private dbus-daemon and the settings stand-in,
// read from outside as another process on the controller would. The batteries are simulated
// NX.Can devices of the test process.
#include "sim/can/nxcan/nxcan_device.hpp"
#include "tests/support/can_process_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace cgtest {

using nxtest::DbusValue;
using Bytes = std::vector<uint8_t>;

constexpr const char* kOwn = "com.rizovovodivaz.nxcan.vbus0";
constexpr const char* kSettings = "com.rizovovodivaz.settings";
// The number after "uc" is the unique number given to batteryConfig: 1 for the monitor, 2 for the
// BMS.
constexpr const char* kMonitor = "com.rizovovodivaz.battery.vbus_0_di0_uc1";
constexpr const char* kBms = "com.rizovovodivaz.bms.vbus_0_di0_uc2";

// Register values go low byte first: -1234 cast to unsigned is 0xFFFFFB2E and becomes 2E FB FF FF.
inline Bytes le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

inline simcan::NxCanDeviceConfig batteryConfig(const std::string& socket, uint16_t productId,
                                               uint32_t unique, uint8_t address) {
    simcan::NxCanDeviceConfig c;
    c.node.label = "battery";
    // unique must stay below 1 << 21, or it runs into the 421 above it; unique 1 gives 0x34A00001,
    // the number in the gateway's /Devices path.
    c.node.name = {0xC046AA00, (421u << 21) | unique};
    c.node.address = address;
    c.node.socket = socket;
    c.node.product = simcan::ProductInfo{.databaseVersion = 2100,
                                         .productCode = productId,
                                         .modelId = "Model \xC3\x28 sim",
                                         .softwareVersion = "1.10",
                                         .modelVersion = "2",
                                         .serialCode = "HQ2207 SN0001",
                                         .certificationLevel = 1,
                                         .loadEquivalency = 1};
    // Tests change units[0] in place, so one unit has to be here.
    c.units = {
        {.instance = 0, .productId = productId, .flags = 0, .appVersion = 0x10A, .minVersion = 0}};
    return c;
}

class CangateE2e : public nxtest::CanProcessTest {
  protected:
    static constexpr nxtest::Ms kWait{10000};

    CangateE2e() { wait = kWait; }

    // A failed ASSERT leaves only this helper; the calling test runs on.
    void startCangate() { ASSERT_TRUE(startProgram("cangate", {"-v"}).started()); }

    // The pointer stays valid as the list grows, because the fixture owns each device through a
    // unique_ptr. It is returned even when the start failed, which EXPECT records: ASSERT cannot
    // be used in a function that returns a value.
    simcan::NxCanDevice* addDevice(simcan::NxCanDeviceConfig c) {
        devices.push_back(std::make_unique<simcan::NxCanDevice>(std::move(c)));
        std::string error;
        EXPECT_TRUE(devices.back()->start(&error)) << error;
        return devices.back().get();
    }

    // Runs before the fixture's members are destroyed, so the devices stop while the hub still
    // exists.
    void TearDown() override {
        for (auto& d : devices) {
            d->stop();
        }
    }

    std::vector<std::unique_ptr<simcan::NxCanDevice>> devices;
};

} // namespace cgtest
