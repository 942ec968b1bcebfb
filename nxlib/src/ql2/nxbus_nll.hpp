#pragma once
// NLL code blocks: a device keeps its assistants as a sequence of numbered 64-byte blocks, the
// last valid one ending with the list of assistant ids. Blocks travel over Monx frames in six
// sub-blocks (five of 11 bytes, one of 9); how many valid blocks a device holds is found by a
// bisection over the block numbers, one probe (a read of sub-block 1) per step.
//
// One probe and one block transfer may run at a time; each reports through its callback once.
#include "ql2/frame_handler.hpp"

#include <cstdint>

struct NxbusDevice;

inline constexpr unsigned NLL_BLOCK_SIZE = 64;
inline constexpr unsigned NLL_SUB_BLOCKS = 6;

enum NllBlockStatus : uint32_t {
    NLL_BLOCK_READING = 0,
    NLL_BLOCK_READ = 1,
    NLL_BLOCK_EMPTY = 3,
    NLL_BLOCK_NOT_SUPPORTED = 4,
    NLL_BLOCK_ERROR = 5,
};

struct NllBlock {
    uint32_t status; // NllBlockStatus
    uint8_t data[NLL_BLOCK_SIZE];
};

// Results of a probe.
enum NllProbeResult : int {
    NLL_PROBE_FOUND = 1,         // the count is valid (0: no code)
    NLL_PROBE_FAILED = 2,        // wrongly marked blocks, an answer that cannot be stepped on
    NLL_PROBE_NOT_SUPPORTED = 4, // the device has no NLL code access
};

// The bisection state.
struct NllProbe {
    uint16_t cur; // the block under test
    uint16_t lo;
    uint16_t mid;
    uint16_t hi;
    uint8_t done;
};

using NllProbeCb = void (*)(int result);
using NllBlockCb = void (*)();

bool nxbusNllSupported(const NxbusDevice* device);

// Counts the valid blocks of the device into *count; callback(result) runs once when the
// search ends, also when a later probe cannot be queued (NLL_PROBE_FAILED). False (and no
// callback) when the first probe could not be queued.
bool nxbusNllProbe(NxbusDevice* device, NllProbeCb callback, uint16_t* count);
// Reads one block into record; callback() runs once its status is final (read, empty, not
// supported, error). False when the first sub-block request could not be queued.
bool nxbusNllReadBlock(NxbusDevice* device, NllBlockCb callback, uint8_t block, NllBlock* record);
// Writes one block (sub-blocks from the end of the block to its start); callback() runs after
// the last sub-block was answered. The data is copied.
bool nxbusNllWriteBlock(NxbusDevice* device, NllBlockCb callback, uint8_t block,
                        const uint8_t* data);
// The block command 'X' with the block number; done runs on its answer.
bool nxbusNllCopyBlock(NxbusDevice* device, Ql2DoneCb done, uint8_t block);

// The bisection itself, for the probe above and for tests.
void nllProbeInit(NllProbe* probe, uint16_t hi);
// One step after probing block probe->cur; true when the search has ended.
bool nllProbeStep(NllProbe* probe, bool valid);
uint16_t nllProbeCount(const NllProbe* probe);
// A search whose bounds have met without ending: the blocks are marked inconsistently.
bool nllProbeStuck(const NllProbe* probe);

// Write codes: '^' (0x5E) carries block offset 55 (9 bytes), ']' 44, '\' 33, '[' 22, 'Z' 11 and
// 'Y' 0 (11 bytes each).
inline constexpr uint8_t NLL_WRITE_FIRST = 0x5E;
inline constexpr uint8_t NLL_WRITE_LAST = 0x59;
constexpr uint8_t nllWriteOffset(uint8_t code) {
    return static_cast<uint8_t>(code * 11 - 979);
}
