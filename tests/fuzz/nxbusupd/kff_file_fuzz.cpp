// The kff reader with any file contents: it must never read or write outside the file or its
// line buffer, and every part it reports read must have lines that lie inside what it wrote.
#include "nxbusupd/kff_file.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"

#include <cstdlib>
#include <cstring>

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

// Walks `count` stored lines from `offset`; every one must be whole.
void walk(const KffLines& lines, size_t offset, int count) {
    for (int i = 0; i < count && i < 100000; ++i) {
        KffLine line{};
        check(kffLineAt(&lines, offset, &line));
        offset = kffLineNext(offset, line);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    KffFile file;
    kffFileOpenMemory(&file, data, size);
    KffLines lines;
    if (kffLineBufferInit(&lines, size) != KFF_OK)
        return 0;
    kffFileParse(&file, &lines);
    check(lines.writePos <= lines.size);
    check(lines.partsRead >= 0 && lines.partsRead <= KFF_MAX_PARTS);
    for (int i = 0; i < lines.partsRead; ++i) {
        const KffPart& part = lines.parts[i];
        KffLine line{};
        check(kffLineAt(&lines, part.header, &line));
        check(kffLineAt(&lines, part.params, &line));
        check(kffPartCalibration(&lines, i, &line));
        const char* message = kffPartMessage(&lines, i);
        check(message && std::memchr(message, 0, lines.writePos - part.message) != nullptr);
        int count = 0;
        walk(lines, part.eeprom, kffPartParamInt(&lines, i, &count, "EL") && count > 0 ? count : 1);
        walk(lines, part.code, kffPartParamInt(&lines, i, &count, "CL") && count > 0 ? count : 1);
        char value[16];
        const int n = kffPartParam(&lines, i, value, sizeof value, "Nonce");
        check(n >= 0 && n < static_cast<int>(sizeof value) && (n == 0 || value[n] == 0));
    }
    kffFindPart(&lines, "Main");
    kffLineBufferDump(&lines);
    kffLineBufferFree(&lines);
    kffFileClose(&file);
    return 0;
}
