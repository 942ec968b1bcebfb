#pragma once
// busgate's task and service on the program kit of the stack (ql2_program_kit.hpp): detection,
// discovery, the poll cycle, silence and the take-over stepped tick by tick against the box
// model, with the settings file and the scale cache in the kit's folder and the service on its
// private D-Bus daemon.
#include "ql2_program_kit.hpp"

struct NxItem;

namespace bgtest {

using ql2test::BoxPeer;

// One program start per test on a fresh stack, task and system model. The service and its items
// are created once per process (each ctest case is a process of its own) and invalidated at
// every later start.
class TaskTest : public ql2test::ProgramTest {
  protected:
    // `taskInit` against `system`; the settings file gets `mode` (3 on, 4 off) first.
    void start(const ql2sim::System& system, int mode = 3);
    // Ticks until the poll cycle runs (the end of discovery); false after `limit` ticks.
    bool discover(int limit = 2000);
    // An item of the service by its path below the service root; fails the test when missing.
    NxItem* item(const char* path);
    // The value of a numeric item as a number; NaN when it is invalid.
    double number(const char* path);
};

// One device behind a box of the given type.
ql2sim::System oneDevice(ql2sim::BoxType type = ql2sim::BoxType::Ql2);

} // namespace bgtest
