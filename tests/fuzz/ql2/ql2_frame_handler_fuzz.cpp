// Received bytes as they come off the line, with ticks in between, into the frame handler while
// a box command waits for its answer: framing, status frames, the receive timeout and the pool
// of two receive buffers, and the matching of whatever completes a frame.
#include "ql2_testkit.hpp"

#include <cstddef>
#include <cstdint>

namespace {
uint32_t version;
Ql2Leds leds;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ql2test::prepareStack(false, 0);
    ql2test::useFakePort();
    for (size_t i = 0; i < size; ++i) {
        if (!ql2.fh.msgOut) {
            if (i % 2)
                ql2GetVersion(&version, nullptr);
            else
                ql2GetLeds(&leds, nullptr);
        }
        ql2FhRxByte(data[i]);
        if (i % 5 == 4)
            ql2FhTick();
        ql2FhUpdate();
    }
    return 0;
}
