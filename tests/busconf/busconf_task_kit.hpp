#pragma once
// busconf's task linked into a test binary and stepped tick by tick on the stack's program kit:
// the box model at the far end of the fake port, the working folder (settings section file,
// scale cache) the kit's folder, the progress service on its private D-Bus daemon. An exit of
// the run ends the run, not the process.
#include "ql2_program_kit.hpp"
#include "sim/ql2/ql2_sim.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace bctest {

using ql2sim::Bytes;
using Box = ql2test::BoxPeer;

inline constexpr int kNoExit = -1;

class BusconfTaskTest : public ql2test::ProgramTest {
  protected:
    // taskInit against `system` in the given mode (and -f name, empty for none).
    void start(const ql2sim::System& system, uint8_t mode, const std::string& name = "");
    // A run after a first one in the same test: the stack and the task start afresh.
    void restart(uint8_t mode, const std::string& name = "");
    // Ticks until the run exits; its exit code, kNoExit after `limit` ticks.
    int runToExit(int limit = 200000);
    // Ticks until the condition holds or the run exits; false when `limit` ticks went by.
    bool tickUntil(const std::function<bool()>& condition, int limit);
    void tick();
    // Continues on the stack after an exit: the frame handler started afresh, the fake port
    // bound again (an exit closes the port).
    void rebindPort();
    // Whether the port can be opened again in the reset sequence.
    void failReopen(bool fail);
    int exitCode() const { return exitCode_; }
    // Every State value the service showed, in order, without repeats.
    const std::vector<int>& states() const;
    std::filesystem::path dir() const { return folder(); }

    void SetUp() override;

  private:
    void guarded(const std::function<void()>& step);
    int exitCode_ = kNoExit;
};

// A device with NLL code of `blocks` valid blocks whose bytes are the block number plus their
// offset (plus `salt`).
void giveCode(ql2sim::Device& device, unsigned blocks, uint8_t salt = 0);

} // namespace bctest
