#pragma once
// A fake CAN driver for unit tests on the stack: one interface "fake:0" (description "fake0")
// that reads the frames a test injected and records every frame the stack sent, with a switch
// to refuse sends. The driver is registered, the interface selected and opened by
// fakeCanOpen; the test's kit owns the frames and the clock.
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace cantest {

struct FakeFrame {
    uint32_t id = 0;
    std::vector<uint8_t> data;
    uint16_t flags = 0;
};

// What the driver reads from and records into; a kit's own state derives from it.
struct FakeCanState {
    std::deque<FakeFrame> inbox; // frames of other nodes, read in order
    std::vector<FakeFrame> sent; // every frame the driver took
    unsigned refuseSends = 0;    // refuse this many sends from now on
    unsigned refuseAfter = 0;    // ... after letting this many through
    uint64_t nowUs = 0;          // time stamp of the frames read
    // The name the interface gives once open (it is selected as "fake:0").
    std::string interfaceName = "fake:0";
};

// Resets the CAN hardware layer, registers the driver over `state` and opens its interface.
void fakeCanOpen(FakeCanState* state);

} // namespace cantest
