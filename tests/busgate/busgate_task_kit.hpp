#pragma once
// busgate's task and service linked into a test binary and driven tick by tick: the stack on a
// fake serial port whose far end is the box simulator's model, answering every frame within the
// step that wrote it; settings file and scale cache in a temporary folder; the service on a
// private D-Bus daemon. A scheduler fault shows in milliseconds of virtual ticks instead of a
// run of the real program.
//
// Another program's task tests take the same shape: link the program's task objects and its
// program record with ql2_testkit_base, put a Box at the far end of the port, and step the
// program's taskTick/taskUpdate through a fixture like TaskTest.
#include "sim/ql2/ql2_sim.hpp"
#include "sim/ql2/ql2_sim_line.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

struct NxItem;
struct NxSerialPort;

namespace bgtest {

using ql2sim::Bytes;

// The interface box at the far end of the fake port.
using Box = ql2sim::LineBox;

// The fixture: one program start per test on a fresh stack, task and system model. The service
// and its items are created once per process (each ctest case is a process of its own).
class TaskTest : public ::testing::Test {
  protected:
    Box& box();
    // `taskInit` against `system`; the settings file gets `mode` (3 on, 4 off) first.
    void start(const ql2sim::System& system, int mode = 3);
    // One tick: taskTick, then the box's answers and taskUpdate until nothing is left to read.
    void tick();
    // Ticks until the condition holds; false when `limit` ticks went by without it.
    bool tickUntil(const std::function<bool()>& condition, int limit);
    // Ticks until the poll cycle runs (the end of discovery); false after `limit` ticks.
    bool discover(int limit = 2000);
    int ticks() const { return ticks_; }
    // An item of the service by its path below the service root; fails the test when missing.
    NxItem* item(const char* path);
    // The value of a numeric item as a number; NaN when it is invalid.
    double number(const char* path);
    // Log lines since the start of the test.
    const std::string& log() const;

    void SetUp() override;
    void TearDown() override;

  private:
    int ticks_ = 0;
};

// Device and system builders for the scenarios.
ql2sim::System oneDevice(ql2sim::BoxType type = ql2sim::BoxType::Ql2);

} // namespace bgtest
