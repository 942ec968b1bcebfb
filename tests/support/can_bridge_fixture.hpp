#pragma once
// End-to-end fixture of the CAN battery and motor bridges: the CAN program fixture with
// simulated devices of the test process on the bus. Tests that use it link sim_can_bridges.
#include "sim/can/bridges/bridge_devices.hpp"
#include "tests/support/can_process_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nxtest {

class CanBridgeTest : public CanProcessTest {
  protected:
    void TearDown() override {
        for (auto& d : devices)
            d->stop();
    }

    simbridge::Device& addDevice(const std::string& label, std::vector<simbridge::Frame> cycle,
                                 unsigned periodMs) {
        devices.push_back(std::make_unique<simbridge::Device>(label, hub.socket()));
        simbridge::Device& d = *devices.back();
        d.setCycle(std::move(cycle), periodMs);
        std::string error;
        EXPECT_TRUE(d.start(&error)) << error;
        return d;
    }

    std::vector<std::unique_ptr<simbridge::Device>> devices;
};

} // namespace nxtest
