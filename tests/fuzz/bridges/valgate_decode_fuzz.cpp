// valgate's decoders over any sequence of BMS frames, with publications in between.
#include "bridges/valgate/valgate_task.hpp"
#include "tests/fuzz/bridges/bridge_fuzz_input.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"

#include <cmath>
#include <cstdlib>

namespace {
constexpr uint32_t kIds[] = {0xC0, 0xC1, 0xC4, 0x180};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    valenceReset();
    bridgeFuzzFrames(data, size, kIds, valenceDecode, [] {
        valencePublishBms();
        valencePublishBattery();
    });
    const ValenceState& s = valence();
    // Every value comes from at most 16 bits of a frame: finite, whatever the bytes.
    if (!std::isfinite(s.timeToGo) || !std::isfinite(s.consumedAmphours) || s.capacity > 64 * 138)
        std::abort();
    valenceReset();
    return 0;
}
