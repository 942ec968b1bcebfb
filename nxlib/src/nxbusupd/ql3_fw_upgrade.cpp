#include "nxbusupd/ql3_fw_upgrade.hpp"

#include "nxbusupd/kff_file.hpp"
#include "nxbusupd/nxbus_update.hpp"
#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql2_update.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"

#include <climits>
#include <cstring>
#include <unistd.h>

namespace {

constexpr const char* kLog = "ql3FirmwareUpgrade";
constexpr size_t kFolderMax = 243;
// An update that the reader or the dispatcher refused before the box was touched.
constexpr int kNotStarted = 6;

struct Ql3Upgrade {
    uint8_t running;
    Ql3UpgradeDone done;
    KffFile file;
    KffLines lines;
    NxbusUpdate update;
};
Ql3Upgrade upg;

// Length of the folder part of a path, up to and including its last separator.
size_t folderLength(const char* path) {
    const char* slash = strrchr(path, '/');
    const char* back = strrchr(path, '\\');
    const char* last = slash > back ? slash : back;
    return last ? static_cast<size_t>(last - path) + 1 : 0;
}

void finish(int result) {
    kffFileClose(&upg.file);
    kffLineBufferFree(&upg.lines);
    if (result != 0)
        nxLogInfo(kLog, "Exit code = %d", result);
    nxLogInfo(kLog, "Done");
    upg.running = 0;
    if (Ql3UpgradeDone done = upg.done) {
        upg.done = nullptr;
        done(result);
    }
}

} // namespace

int ql3FirmwareFilePath(char* out, size_t capacity) {
    // The program's own file, wherever it was started from: argv[0] names it only relative to
    // a working folder, or through a link that may lie elsewhere.
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    const char* program = pltProgPath();
    if (n > 0) {
        exe[n] = 0;
        program = exe;
    }
    const size_t folder = folderLength(program);
    if (folder > kFolderMax || folder + sizeof QL3_FW_FILE_NAME > capacity)
        return KFF_NO_BUFFER;
    memcpy(out, program, folder);
    memcpy(out + folder, QL3_FW_FILE_NAME, sizeof QL3_FW_FILE_NAME);
    return 0;
}

void ql3FirmwareUpgrade(Ql3UpgradeDone done) {
    char path[kFolderMax + sizeof QL3_FW_FILE_NAME];
    if (ql3FirmwareFilePath(path, sizeof path) != 0) {
        upg.running = 1;
        upg.done = done;
        finish(KFF_NO_BUFFER);
        return;
    }
    ql3FirmwareUpgradeFrom(path, done);
}

void ql3FirmwareUpgradeFrom(const char* path, Ql3UpgradeDone done) {
    upg = Ql3Upgrade{};
    upg.running = 1;
    upg.done = done;
    nxLogInfo(kLog, "Firmware file = %s", path);
    int r = kffFileOpen(&upg.file, path);
    if (r != 0)
        return finish(r);
    nxLogInfo(kLog, "Malloc kff line buffer with size %d", static_cast<int>(upg.file.size));
    if ((r = kffLineBufferInit(&upg.lines, upg.file.size)) != 0)
        return finish(r);
    if ((r = kffFileParse(&upg.file, &upg.lines)) != 0)
        return finish(r);
    upg.update.lines = &upg.lines;
    // The dispatcher answers 1 when it started or handled the update.
    if (!nxbusUpdateStart(&upg.update))
        return finish(kNotStarted);
}

int ql3FirmwareUpgradeRunning() {
    return upg.running;
}

void ql3FirmwareUpgradeTick() {
    if (!upg.running)
        return;
    if (nxbusUpdateBusy(&upg.update)) {
        nxbusUpdateTick(&upg.update);
        return;
    }
    nxLogInfo(kLog, "Update done");
    finish(upg.update.result);
}

int nxbusUpdateRunning() {
    return ql2FirmwareUpdateBusy() || ql3FirmwareUpgradeRunning();
}
