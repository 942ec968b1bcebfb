// A program on the skeleton with nothing of its own but what the tests look at: it logs its
// start-up state, echoes what arrives on its port, and ends after a given number of ticks.
// Built twice: the full serial option set, and busconf's (-DSKELETON_LITE) without -V,
// --banner, -e and -i, whose own -i option must reach taskOption.
#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "plt/plt.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum : int {
    OPT_TICKS = 0x100, // end after this many ticks
    OPT_CODE,          // with this exit code
    OPT_INFOS,         // info lines logged by taskInit
    OPT_ERROR,         // then an error line
    OPT_INFOS_AFTER,   // and info lines after it
};

int endAfterTicks = 0;
int exitCode = 0;
int infos = 0;
int infosAfter = 0;
bool logError = false;
int ticks = 0;
NxSerialPort* port = nullptr;

void onRx(NxSerialPort* p, const uint8_t* bytes, int n) {
    nxLogInfo("prog", "rx %d", n);
    nxSerialWrite(p, bytes, static_cast<size_t>(n));
}

// A vanished port ends the program with 3 a few ticks later, so that a device reported again
// and again would show in the log before the end.
void onError(NxSerialPort*, int, const char* message) {
    nxLogInfo("prog", "port error: %s", message);
    endAfterTicks = ticks + 3;
    exitCode = 3;
}

int openPort(const char* path) {
    port = nxSerialCreate(path);
    if (port == nullptr)
        return 0;
    nxSerialSetRxCallback(port, onRx);
    nxSerialSetErrorCallback(port, onError);
    return nxSerialOpen(port, 0);
}

} // namespace

const struct option taskOptions[] = {
    {"ticks", required_argument, nullptr, OPT_TICKS},
    {"code", required_argument, nullptr, OPT_CODE},
    {"infos", required_argument, nullptr, OPT_INFOS},
    {"error", no_argument, nullptr, OPT_ERROR},
    {"infos-after", required_argument, nullptr, OPT_INFOS_AFTER},
#ifdef SKELETON_LITE
    {"own-i", no_argument, nullptr, 'i'},
#endif
    {nullptr, 0, nullptr, 0},
};

#ifdef SKELETON_LITE
const PltProgram pltProgram = {
    .commonOptions = pltBusconfOptions,
    .helpEntries = pltBusconfHelp,
    .flags = PLT_NOTIFIABLE,
    .openLink = pltOpenPort,
    .portOpen = openPort,
};
#else
const char* version() {
    return "v1.23";
}
const PltProgram pltProgram = {
    .commonOptions = pltSerialOptions,
    .helpEntries = pltSerialHelp,
    .flags = PLT_THREADS,
    .version = version,
    .openLink = pltOpenPort,
    .portOpen = openPort,
};
#endif

void taskInit() {
    nxLogInfo("task", "init port=%s dump=%d e=%d i=%d dbus=%s", pltSerialPort(), pltDumpCount(),
              pltExitOnNoConnection(), pltUseHostIoLines(),
              pltDbusAddress() ? pltDbusAddress() : "-");
    for (int i = 1; i <= infos; ++i)
        nxLogInfo("prog", "info %d", i);
    if (logError)
        nxLogError("prog", "boom");
    for (int i = 1; i <= infosAfter; ++i)
        nxLogInfo("prog", "after %d", i);
}

void taskTick() {
    if (endAfterTicks > 0 && ++ticks >= endAfterTicks)
        pltExit(exitCode);
}

void taskUpdate() {}

void taskUsage(const char* argv0) {
    std::printf("%s [options]\n\n  --ticks <n>\n   End after n ticks.\n\n", argv0);
    pltCommonUsage();
}

int taskOption(int value) {
    switch (value) {
    case OPT_TICKS:
        endAfterTicks = pltDecimalArg(pltOptArg());
        return 1;
    case OPT_CODE:
        exitCode = pltDecimalArg(pltOptArg());
        return 1;
    case OPT_INFOS:
        infos = pltDecimalArg(pltOptArg());
        return 1;
    case OPT_ERROR:
        logError = true;
        return 1;
    case OPT_INFOS_AFTER:
        infosAfter = pltDecimalArg(pltOptArg());
        return 1;
    case 'i':
        std::printf("own option i\n");
        return 1;
    default:
        return 0;
    }
}

int taskArguments(int count, char**) {
    return pltNoArguments(count);
}
