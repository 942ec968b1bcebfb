// A simulated NX.Direct device on a pty with sfu's link opened on it.
#pragma once

#include "kwb_serial.hpp"
#include "output.hpp"

#include "plt/nx_log.hpp"
#include "sim/nxdirect/nxd_sim.hpp"
#include "sim/nxdirect/nxd_sim_device.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace sfutest {

using namespace std::chrono_literals;

class SimLinkTest : public ::testing::Test {
  protected:
    void SetUp() override { start(NxdSimProfile::SolarCharger, std::chrono::hours(1)); }
    void TearDown() override {
        if (link) {
            link->close();
        }
        link.reset();
        sim.reset();
        nxLogReset();
        nxdirect::outputSelect(nullptr);
    }

    // The log level is set before the link's thread starts, as the program does.
    void start(NxdSimProfile profile, std::chrono::milliseconds textPeriod,
               int logLevel = NX_LOG_ERROR) {
        if (link) {
            link->close();
        }
        link.reset();
        NxdSimOptions o;
        o.profile = profile;
        o.textPeriod = textPeriod;
        std::string why;
        sim = NxdSim::start(o, &why);
        ASSERT_TRUE(sim) << why;
        nxLogReset();
        nxdirect::outputSelect(&nxdirect::consoleOutput);
        nxdirect::outputInstallLog();
        nxLogSetLevel(logLevel);
        link = std::make_unique<nxdirect::KwbSerial>(sim->portPath());
        ASSERT_EQ(link->open(), 1);
    }

    // The HEX lines the device received with the command digit, in order.
    std::vector<std::string> lines(int command = -1) const {
        std::vector<std::string> out;
        for (const auto& r : sim->requests()) {
            if (command < 0 || r.command == command) {
                out.push_back(r.line);
            }
        }
        return out;
    }

    void boot(const std::function<void(NxdSimBootState&)>& fn) {
        sim->withDevice([&](NxdSimDevice& d) { fn(d.boot); });
    }
    NxdSimBootState bootState() {
        NxdSimBootState b;
        sim->withDevice([&](NxdSimDevice& d) { b = d.boot; });
        return b;
    }

    std::unique_ptr<NxdSim> sim;
    std::unique_ptr<nxdirect::KwbSerial> link;
};

} // namespace sfutest
