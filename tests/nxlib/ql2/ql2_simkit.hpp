#pragma once
// The stack on this process's event loop, on the pseudo-terminal of a simulated interface box:
// the fixture of the integration tests and the harness of the benchmarks.
#include "ql2_discovery.hpp"
#include "ql2_testkit.hpp"
#include "sim/ql2/ql2_sim.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ql2test {

// Starts the simulator with `system`, prepares the stack with the recording hooks and a fresh
// cache directory, and opens the simulator's port at 2400 baud. Empty on success, else why not.
struct SimHarness {
    std::unique_ptr<ql2sim::Sim> sim;
    std::optional<TempCacheDir> cache;

    std::string start(ql2sim::System system, int logLevel);
    void stop();
    // Runs the loop until the condition holds; false at the deadline.
    static bool runUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);
    // Runs the start-up sequence to its end; true when it completed.
    bool discover(int settleTicks, bool probeAux = true,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Starts one request with a done callback and runs the loop until it ran.
    static bool request(const std::function<bool(Ql2DoneCb)>& start);
    // Writes the cache files that the master of `system` would yield, so that a start-up finds
    // its scale information without asking.
    void seedCache(const ql2sim::System& system) const;
};

NxbusDevice* deviceAt(uint8_t shortAddress);

// Three devices; the slaves have versions of their own and the last speaks old Monx frames
// only; three phases.
ql2sim::System threeDeviceSystem();

// The integration tests' fixture: the settle waits of the start-up are shortened (the benchmark
// runs them in full), and the log of a failed test is shown.
class SimStackTest : public ::testing::Test {
  protected:
    static constexpr int kSettle = 2;
    SimHarness harness;
    ql2sim::Sim* sim = nullptr;

    // With seeded scale information the start-up asks the devices nothing about scales.
    void start(const ql2sim::System& system, bool seeded = true);
    void TearDown() override;
    // The RQT and BMS probes take a second each when nothing answers; tests that need them ask.
    bool discover(bool probeAux = false) { return harness.discover(kSettle, probeAux); }
    static bool request(const std::function<bool(Ql2DoneCb)>& start) {
        return SimHarness::request(start);
    }
    static NxbusDevice* device(uint8_t address) { return deviceAt(address); }
};

} // namespace ql2test
