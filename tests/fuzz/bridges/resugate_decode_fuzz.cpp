// resugate's decoders over any sequence of battery frames, with registrations and keep-alive
// slots in between: texts stay terminated and printable, nothing reads past a frame.
#include "bridges/resugate/resugate_task.hpp"
#include "plt/plt.hpp"
#include "tests/fuzz/bridges/bridge_fuzz_input.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {
NxDbus fakeDbus{};
NxDbus* fakeConnect(NxItem*, const char*) {
    return &fakeDbus;
}
void fakeDisconnect(NxDbus*) {}
constexpr uint32_t kIds[] = {0x351, 0x355, 0x356, 0x359, 0x35A, 0x35E, 0x35F, 0x370, 0x371};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    static FILE* out = std::freopen("/dev/null", "w", stdout);
    (void)out;
    resuReset();
    resu().connect = fakeConnect;
    resu().disconnect = fakeDisconnect;
    resu().setting = nxItemGetOrCreate(&resu().consumer, "Settings/CanBms/Fuzz/ProductId");
    NxVariant v;
    nxItemSetLocal(resu().setting, nxVariantSn32(&v, 0));
    bridgeFuzzFrames(data, size, kIds, resuDecode, taskTick);
    const ResuState& s = resu();
    if (s.name[16] != 0 || std::strlen(s.name) > 16)
        std::abort();
    for (char c : s.manufacturer)
        if (c < 0x20 || c > 0x7E)
            std::abort();
    resuReset();
    return 0;
}
