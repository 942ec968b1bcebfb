#pragma once
// The interface box as the synchronous far end of a program's fake serial port: every frame the
// program writes is classified, recorded and answered at once by the box model, and the answers
// wait until the test hands them to the program. For task tests that step a program tick by tick
// without threads or a pseudo-terminal.
#include "sim/ql2/ql2_sim.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace ql2sim {

struct LineBox {
    System system;
    std::vector<RxFrame> received; // every frame the program wrote, classified
    std::deque<Bytes> answers;     // written by the box, not yet read by the program
    bool silent = false;           // answers nothing
    // Answers nothing to the frames that match, `silenceCount` times (-1: always).
    Match silenceFor;
    int silenceCount = 0;

    size_t count(const Match& match) const;
    // Frames received since `from` (an index into `received`) as readable lines.
    std::string describe(size_t from = 0) const;
    // Takes the bytes the program wrote (whole frames).
    void write(const uint8_t* bytes, size_t n);
};

} // namespace ql2sim
