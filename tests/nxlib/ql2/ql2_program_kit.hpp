#pragma once
// A program on the inverter-bus stack linked into a unit test and stepped tick by tick: its
// platform hooks (taskInit, taskTick, taskUpdate) run on a fake serial port whose far end is the
// box simulator's model, answering every frame within the step that wrote it. The log is
// captured, a temporary folder holds the program's files, and a private D-Bus daemon is the
// default bus for programs that publish. A scheduler fault shows in milliseconds of virtual
// ticks instead of a run of the real program.
//
// A program's fixture derives from ProgramTest, gives its start (settings, options, taskInit)
// and its views of the result; busgate's task tests (tests/busgate/busgate_task_kit.hpp) are
// the example. Link ql2_program_kit, the program's task objects and its program record.
#include "sim/ql2/ql2_sim.hpp"
#include "sim/ql2/ql2_sim_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct NxSerialPort;

namespace ql2test {

// The interface box at the far end of the fake port: the simulator's line box.
using BoxPeer = ql2sim::LineBox;

class ProgramTest : public ::testing::Test {
  public:
    static BoxPeer& box();
    // Lives as long as the process; emptied for every test.
    static const std::filesystem::path& folder();
    // The address of the process's private D-Bus daemon, made the default bus (started on
    // first use).
    static const std::string& busAddress();
    // Binds the stack to the fake port; the program's start calls it before taskInit.
    static void bindPort();
    // What the box wrote goes to the program as read events would bring it, each followed by
    // taskUpdate, until the line is quiet.
    static void deliver();
    // Log lines since the start of the test.
    static const std::string& log();

  protected:
    // The log captured at full level, a fresh box and an empty folder.
    void SetUp() override;
    // On a failure: the frames the box received and the log.
    void TearDown() override;

    // One tick: taskTick, then taskUpdate and the box's answers until nothing is left to read.
    void tick();
    // Ticks until the condition holds; false when `limit` ticks went by without it.
    bool tickUntil(const std::function<bool()>& condition, int limit);
    int ticks() const { return ticks_; }

  private:
    int ticks_ = 0;
};

} // namespace ql2test
