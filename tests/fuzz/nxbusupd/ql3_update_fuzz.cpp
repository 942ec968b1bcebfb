// Whatever a box sends during a QL3 update, in pieces with ticks in between: the application's
// answers through the frame handler, then the bootloader's frames through the unescaping
// receiver, into every state of the update. No answer may be read past what arrived, and the
// update must end (it is ticked out after the input).
#include "box_pieces.hpp"
#include "nxbusupd/ql3_update.hpp"
#include "plt/nx_serial.hpp"
#include "ql2_testkit.hpp"
#include "tests/support/kff_writer.hpp"

#include <cstdlib>

namespace {

std::vector<uint8_t> kff;
bool ended;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    if (kff.empty())
        kff = nxtest::kffBuild({nxtest::kffQl3MainPart()}).bytes;
    ql2test::prepareStack(false, 0);
    ql2test::useFakePort();
    KffFile file;
    kffFileOpenMemory(&file, kff.data(), kff.size());
    KffLines lines;
    kffLineBufferInit(&lines, kff.size());
    kffFileParse(&file, &lines);
    ended = false;
    ql3FirmwareUpdate(data[0] & 1, &lines, 0, [](int) { ended = true; });
    nxFuzzFeedPieces(
        data + 1, size - 1, ended, [] { ql2FhUpdate(); },
        [] {
            ql2FhTick();
            ql3FirmwareUpdateTick();
            ql2FhUpdate();
        });
    for (int t = 0; t < 20000 && !ended; ++t) {
        ql2FhTick();
        ql3FirmwareUpdateTick();
        ql2FhUpdate();
    }
    if (!ended || ql3FirmwareUpdateBusy())
        std::abort();
    kffLineBufferFree(&lines);
    ql2test::fakePort.writes.clear();
    return 0;
}
