#pragma once
// busconf's task linked into a test binary and stepped tick by tick: the stack on a fake serial
// port whose far end is the box simulator's model, answering every frame within the step that
// wrote it; the working folder (settings section file, scale cache) a temporary one; the
// progress service on a private D-Bus daemon. An exit of the run ends the run, not the process.
#include "sim/ql2/ql2_sim.hpp"
#include "sim/ql2/ql2_sim_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace bctest {

using ql2sim::Bytes;

// The interface box at the far end of the fake port.
using Box = ql2sim::LineBox;

inline constexpr int kNoExit = -1;

class BusconfTaskTest : public ::testing::Test {
  protected:
    Box& box();
    // taskInit against `system` in the given mode (and -f name, empty for none).
    void start(const ql2sim::System& system, uint8_t mode, const std::string& name = "");
    // Ticks until the run exits; its exit code, kNoExit after `limit` ticks.
    int runToExit(int limit = 200000);
    void tick();
    // Ticks until the condition holds or the run exits; false when `limit` ticks went by.
    bool tickUntil(const std::function<bool()>& condition, int limit);
    // Continues on the stack after an exit: the frame handler started afresh, the fake port
    // bound again (an exit closes the port).
    void rebindPort();
    int exitCode() const { return exitCode_; }
    int ticks() const { return ticks_; }
    // Every State value the service showed, in order, without repeats.
    const std::vector<int>& states() const { return states_; }
    const std::string& log() const;
    std::filesystem::path dir() const;
    // A run after a first one in the same test: the stack and the task start afresh.
    void restart(uint8_t mode, const std::string& name = "");
    // Whether the port could be reopened in the reset sequence.
    void failReopen(bool fail);

    void SetUp() override;
    void TearDown() override;

  private:
    void deliver();
    void noteState();
    int exitCode_ = kNoExit;
    int ticks_ = 0;
    std::vector<int> states_;
};

// A device with NLL code of `blocks` valid blocks whose bytes are the block number plus their
// offset.
void giveCode(ql2sim::Device& device, unsigned blocks, uint8_t salt = 0);

} // namespace bctest
