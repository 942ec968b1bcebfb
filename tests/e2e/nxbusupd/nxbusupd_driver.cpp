// nxbusupd_driver: a small program on the skeleton that checks the interface box behind its
// serial port and brings the box's firmware up to date the way the gateway's task does (version
// request, the QL2 update or the QL3 update from the kff file beside the program, a restart of
// the detection after the update), then says how it ended:
//   nxbusupd_driver -s <port> [-t ql2|ql3] [--once] -v -v -v
// Exit codes: 0 the box has the firmware the program requires; 2 it still has other firmware
// after one update; 3 it fell silent after an update; 20 it is not of the type given with -t.
// With --once the program ends when the update ends, with the update's result as exit code.
#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql2_update.hpp"
#include "nxbusupd/ql3_fw_upgrade.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_hooks.hpp"
#include "ql2/ql2_trace.hpp"

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kLog = "driver";
constexpr uint8_t kRestartTicks = 20;

struct Driver {
    int type = 2; // 2 QL2, 3 QL3
    uint32_t version = 0;
    uint8_t restart = 0;
    int updates = 0;
    bool once = false;
};
Driver driver;

void restartDetection() {
    driver.restart = kRestartTicks;
}

void updateEnded(int result) {
    nxLogInfo(kLog, "update ended %d", result);
    if (driver.once)
        pltExit(result);
    restartDetection();
}

void ql2Done(int) {
    updateEnded(ql2FirmwareUpdateResult());
}

void startUpdate(bool ql2) {
    ++driver.updates;
    if (ql2)
        ql2FirmwareUpgrade(ql2Done);
    else
        ql3FirmwareUpgrade(updateEnded);
}

void versionDone() {
    const uint32_t product = ql2ProductOf(driver.version);
    const uint32_t firmware = ql2FirmwareOf(driver.version);
    nxLogInfo(kLog, "box version %u", driver.version);
    const bool ql2 = ql2IsQl2Product(product);
    const bool ql3 = product == QL3_PRODUCT;
    if ((ql2 && driver.type != 2) || (ql3 && driver.type != 3))
        pltExit(20);
    const bool current = ql2   ? firmware == QL2_FW_IMAGE_VERSION
                         : ql3 ? firmware == QL3_FW_VERSION
                               : true;
    if (current) {
        nxLogInfo(kLog, "box up to date");
        pltExit(0);
    }
    if (driver.updates > 0)
        pltExit(2);
    startUpdate(ql2);
}

void detect() {
    nxbusStackReset(0, 0);
    driver.version = 0;
    ql2GetVersion(&driver.version, versionDone);
}

void noReply() {
    nxbusStackReset(0, 0);
    if (driver.updates > 0)
        pltExit(3);
    // A QL3 that answers nothing may be waiting in its bootloader.
    if (driver.type == 3 && driver.version == 0)
        startUpdate(false);
    else
        restartDetection();
}

void rxTrace(const Ql2RxMsg* frame) {
    ql2FrameTrace("<", frame);
}

const Ql2Hooks hooks = {.ql2FhRxFrameTrace = rxTrace, .ql2FhNoReply = noReply};

constexpr PltOpt commonOptions[] = {PLT_OPT_HELP, PLT_OPT_VERBOSE, PLT_OPT_SERIAL, PLT_OPT_END};
constexpr PltHelp helpEntries[] = {PLT_HELP_HELP, PLT_HELP_SERIAL, PLT_HELP_VERBOSE, PLT_HELP_END};

} // namespace

const struct option taskOptions[] = {
    {"type", required_argument, nullptr, 't'}, {"once", no_argument, nullptr, 'o'}, {}};

const PltProgram pltProgram = {
    .commonOptions = commonOptions,
    .helpEntries = helpEntries,
    .flags = 0,
    .version = nullptr,
    .dbusSetEventBase = nullptr,
    .dbusSetAddress = nullptr,
    .parseCommandLine = nullptr,
    .openLink = pltOpenPort,
    .portOpen = ql2SerialOpen,
};

void taskInit() {
    ql2HooksSet(&hooks);
    nxbusStackInit();
    ql2SerialInit();
    detect();
}

void taskUpdate() {
    ql2FhUpdate();
}

void taskTick() {
    if (ql2FirmwareUpdateBusy()) {
        ql2FirmwareUpdateTick();
        return;
    }
    ql2FhTick();
    if (ql3FirmwareUpgradeRunning()) {
        ql3FirmwareUpgradeTick();
        return;
    }
    if (driver.restart != 0 && --driver.restart == 0)
        detect();
}

void taskUsage(const char* argv0) {
    std::printf("%s [OPTIONS]\n  -t, --type ql2|ql3\n   The box expected (default ql2).\n"
                "  --once\n   End with the update's result when the update ends.\n\n",
                argv0);
    pltCommonUsage();
}

int taskOption(int value) {
    if (value == 'o') {
        driver.once = true;
        return 1;
    }
    if (value != 't')
        return 0;
    if (std::strcmp(pltOptArg(), "ql2") == 0)
        driver.type = 2;
    else if (std::strcmp(pltOptArg(), "ql3") == 0)
        driver.type = 3;
    else
        return 0;
    return 1;
}

int taskArguments(int count, char**) {
    return count == 0;
}
