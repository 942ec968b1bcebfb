// The cfum reader on arbitrary bytes, fed in chunks whose size the first byte chooses, so that
// text runs split at every border; every block it keeps is then chosen and read to its end.
#include "J1939/J1939.hpp"
#include "cfu_file.hpp"
#include "cfu_output.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"

#include <cstddef>
#include <cstdint>

// The reader needs none of the bus; the migration it is linked with names these.
const NxCanRegHandler nxCanRegHandlers[] = {nullptr};
NxCanDevice* j1939NmtDevAlloc(const J1939Name*) {
    return nullptr;
}
void j1939NmtDevAdded(NxCanDevice*) {}

namespace {
// Reports go nowhere: the fuzzer runs the reader, not the console.
const OutputOps silent{};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    outputSelect(&silent);
    if (size == 0)
        return 0;
    const size_t chunk = static_cast<size_t>(data[0] % 64) + 1;
    if (cfuParseCfum(data + 1, size - 1, chunk)) {
        for (CfuBlock* b = cfuSelectBlock(nullptr, 0xFFFFFF, 0x0104, 0xFFFFFF); b != nullptr;
             b = cfuSelectBlock(b, 0xFFFFFF, 0x0104, 0xFFFFFF)) {
            while (cfuBlockNextByte(b) >= 0) {
            }
            if (cfuBlockProgress(b) != 100)
                __builtin_trap();
        }
    }
    return 0;
}
