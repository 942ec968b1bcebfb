// Whatever a QL2 box's loader sends during an update, in pieces with ticks in between: through
// the port's receive path into the update's receiver, into every state (waking the loader, its
// version, the acknowledgement of each chunk). The update must end once the box falls silent
// (it is ticked out after the input), and never answer or write past what it holds.
//   byte 0: bit 0 the update drives the box's reset line
//   then the box's bytes in pieces with ticks between (box_pieces.hpp)
#include "box_pieces.hpp"
#include "nxbusupd/ql2_update.hpp"
#include "plt/nx_serial.hpp"
#include "ql2_testkit.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

// The update waits 10 ms of real time between letting the box out of reset and ending the
// break; the fuzzer does not.
extern "C" int usleep(useconds_t) {
    return 0;
}

namespace {

bool ended;
int resetLine;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    if (size == 0)
        return 0;
    ql2test::prepareStack(false, 0);
    ql2test::useFakePort();
    ended = false;
    resetLine = 0;
    const Ql2ResetLineFn line = [](int on) { resetLine = on; };
    ql2FirmwareUpdateSetResetLine(data[0] & 1 ? line : nullptr);
    ql2FirmwareUpgrade([](int) { ended = true; });
    nxFuzzFeedPieces(
        data + 1, size - 1, ended, [] {}, [] { ql2FirmwareUpdateTick(); });
    for (int t = 0; t < 50000 && !ended; ++t)
        ql2FirmwareUpdateTick();
    // Ended, not busy, and the box let out of reset.
    if (!ended || ql2FirmwareUpdateBusy() || resetLine != 0)
        std::abort();
    ql2FirmwareUpdateSetResetLine(nullptr);
    ql2test::fakePort.writes.clear();
    return 0;
}
