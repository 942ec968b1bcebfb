// motorgate's decoders over any sequence of motor-controller frames: an instance keeps the
// protocol it was found with, whatever follows.
#include "bridges/motorgate/motorgate_task.hpp"
#include "tests/fuzz/bridges/bridge_fuzz_input.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"

#include <cstdlib>

namespace {
NxDbus* fakeConnect(NxItem*, const char*) {
    return nullptr;
}
constexpr uint32_t kIds[] = {0x132, 0x133, 0x162, 0x163, 0x248, 0x249, 0x66, 0x67, 0x76, 0x77};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    motorReset();
    motor().connect = fakeConnect;
    int found[MOTOR_INSTANCES] = {MOTOR_UNKNOWN, MOTOR_UNKNOWN};
    bridgeFuzzFrames(data, size, kIds, motorDecode, [&] {
        for (int i = 0; i < MOTOR_INSTANCES; ++i) {
            const MotorInstance& m = motor().instances[i];
            if (found[i] != MOTOR_UNKNOWN && m.protocol != found[i])
                std::abort();
            found[i] = m.protocol;
            if (m.present)
                motorPublish(motor().instances[i]);
        }
    });
    motorReset();
    return 0;
}
