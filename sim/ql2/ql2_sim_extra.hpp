#pragma once
// What the simulated devices do for the upper stack: power snapshots, NLL code blocks with their
// probe answers, and values that advance by themselves (energy counter bytes, the energy
// counters of current-sensor assistants). Kept apart from the box model; the box model asks
// here first for every Monx request.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ql2sim {

using Bytes = std::vector<uint8_t>;
struct System;
struct Device;

struct NllCode {
    // Answers NLL block requests at all. A device as it leaves the factory does, and holds no
    // assistant code: block 0 reads as invalid.
    bool supported = true;
    std::vector<std::array<uint8_t, 64>> blocks; // blocks 0..n-1 are valid
    std::set<uint8_t> invalid;                   // marked invalid although below n
    bool oddAnswer = false; // an invalid block is answered 0x80 with byte 4 = 7 (neither kind)
    // Kept by the simulator while it runs.
    unsigned probes = 0; // reads of sub-block 1
    unsigned subBlockWrites = 0;
    unsigned copies = 0;
};

struct DeviceExtra {
    // Power snapshot ('8'): the values of RAM variables 14 (inverter), 16 (output) and
    // 15 (input, when withInput) at the time of the request.
    bool snapshotSupported = true;
    bool snapshotWithInput = true;
    NllCode nll;
    // Added to the ten energy counter bytes after every read (they wrap).
    std::array<uint8_t, 10> kwhStep{};
    // Added to a RAM variable after every read of it (wraps at 16 bits).
    std::map<uint8_t, uint16_t> ramStep;
    // Kept by the simulator while it runs.
    unsigned snapshotReads = 0;
};

// A current-sensor assistant at RAM variable `at` of the device: its id word (kind 1, four
// variables), flags (location in bits 0-4, phase in bits 5-6), current, a spare variable and
// its energy counter; the counter advances by `step` with every read.
void addCurrentSensor(Device& device, uint8_t at, uint16_t flags, uint16_t current,
                      uint16_t counter, uint16_t step);

namespace detail {

struct Answer;

// Handles the Monx requests of this file (and the advancing values); false leaves the request to
// the box model. `p` is the payload from 0xFF on.
bool extraMonx(System& system, Device& device, const Bytes& p, std::vector<Answer>& out);
// A readable name of a request code of this file, none for others.
const char* extraMonxName(uint8_t code);

} // namespace detail
} // namespace ql2sim
