// dirgate: one NX.Direct device on a serial port as a D-Bus service.
#include "dirgate_service.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "plt/nx_serial_thread.hpp"
#include "plt/nx_strnum.hpp"
#include "plt/plt.hpp"
#include "plt/plt_lock.hpp"
#include "types/nx_dbus.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kModConsole = "console";
constexpr const char* kModTask = "task";
constexpr int kBaud = 19200;
// Without a device the program ends after this long, and its supervisor starts it again.
constexpr int kDefaultTimeoutSeconds = 60;

DgService service;
int instanceOption = -1; // -1: from the port
int timeoutSeconds = kDefaultTimeoutSeconds;

// Handed to the platform through pltProgram.
const char* version() {
    return DG_VERSION;
}

// The callback has no context argument, which is why the service is a file-level object.
void onSerialRx(NxSerialPort*, const uint8_t* bytes, int count) {
    dgServiceRxBytes(&service, bytes, static_cast<size_t>(count));
}

void onSerialError(NxSerialPort*, int, const char* message) {
    nxLogError(kModTask, "Exiting because serial error occured: %s", message);
    pltExit(150);
}

void onServiceRoot(NxItem*) {
    dgServiceExport(&service);
}

// A decimal number 0..65535 at the start of the text; what follows the digits is ignored.
bool parseInstance(const char* text, int* out) {
    // Rejects an empty text, a sign and leading blanks before any digit is read.
    if (text[0] < '0' || text[0] > '9') {
        return false;
    }
    long v = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // Checked after each digit, so a long run of digits cannot overflow v: "65536" fails at
        // its fifth digit, when 6553 * 10 + 6 passes the limit. On failure *out keeps its old
        // value.
        if (v > 65535) {
            return false;
        }
    }
    *out = static_cast<int>(v);
    return true;
}

} // namespace

// The last field is the value that taskOption receives; the empty row ends the table.
const struct option taskOptions[] = {
    {"dbus-instance", required_argument, nullptr, 'i'},
    {"timeout", required_argument, nullptr, 't'},
    {},
};

const PltProgram pltProgram = {
    .commonOptions = pltDirgateOptions,
    .helpEntries = pltDirgateHelp,
    .flags = PLT_THREADS | PLT_NOTIFIABLE,
    .version = version,
    .dbusSetEventBase = nxDbusSetEventBase,
    .dbusSetAddress = nxDbusSetDefaultAddress,
    .parseCommandLine = nullptr,
    .openLink = pltLockInit,
    .portOpen = nullptr,
};

// Returns 1 for an option handled here and 0 for one it does not know. A bad argument ends the
// program with code 128.
int taskOption(int value) {
    const char* arg = pltOptArg();
    switch (value) {
    case 'i':
        if (arg == nullptr || !parseInstance(arg, &instanceOption)) {
            nxLogError(kModConsole, "expected an instance in [0..65535]");
            pltExit(128);
        }
        return 1;
    case 't': {
        // Conversion errors are told by errno and not by the result, because 0 is itself a valid
        // timeout that disables the wait.
        const int t = arg != nullptr ? nxStrToInt(arg) : 0;
        // A negative time would never run out.
        if (arg == nullptr || errno == EINVAL || t < 0) {
            nxLogError(kModConsole, "wrong timeout argument");
            pltExit(128);
        }
        timeoutSeconds = t;
        return 1;
    }
    default:
        return 0;
    }
}

// No positional arguments are evaluated here; only their count goes to the common check.
int taskArguments(int count, char**) {
    return pltNoArguments(count);
}

void taskUsage(const char* argv0) {
    std::printf("usage %s\n"
                "\n"
                " --dbus-instance\n"
                "   Instance to be used for the dbus service.\n"
                "   To discriminate multiple services of the same kind an instance number is\n"
                "   made available on the dbus.\n"
                "   Note: this number must be unique per service type, e.g. battery, not\n"
                "   only per program, since there might be multiple different batteries.\n"
                "\n"
                "  -t, --timeout\n"
                "   The time in seconds the program waits untill a device is connected. 0 is "
                "disabled.\n"
                "   If no device is found the program will stop if the timeout is expired.\n"
                "\n",
                argv0);
    pltCommonUsage();
    std::printf("Norvane Energy B.V.\n");
}

// Sets up in a fixed order: D-Bus settings, serial port, identity of the port, then the service
// built from them. Each failure on the way leaves through pltExit, so the later steps can rely on
// the earlier results.
void taskInit() {
    // Static, so that the pointer handed over stays valid after taskInit returns.
    static const NxDbusSettings dbusSettings = {
        .flushAfterSend = true,
        .refuseByteArrays = true,
        .textItemsTakeIntegers = true,
        .ownTextForParents = false,
    };
    nxDbusSetSettings(&dbusSettings);
    nxSerialThreadSupport();

    const char* path = pltSerialPort();
    NxSerialPort* port = nxSerialCreate(path);
    // Each of these calls reports failure with 0 or null, and the short-circuit keeps a null port
    // from reaching the calls after it.
    if (port == nullptr || nxSerialSetBaud(port, kBaud) == 0 || nxSerialSetThreaded(port, 0) == 0) {
        pltExit(-1);
    }
    // Both callbacks are in place before the port opens, so that neither the first bytes nor an
    // early error finds no handler.
    nxSerialSetRxCallback(port, onSerialRx);
    nxSerialSetErrorCallback(port, onSerialError);
    if (nxSerialOpen(port, 0) == 0) {
        pltExit(-1);
    }
    // Stored before dgServiceInit, which therefore finds the port already in place.
    service.port = port;

    NxVariant portId{};
    nxSerialDeviceId(port, &portId);
    // -1 stands for a port without a usable device id.
    const int portNumber = nxVariantIsValid(&portId) ? portId.value.Un16 : -1;
    char uniquePart[256];
    NxVariant instance{};
    // An instanceOption of -1 asks for an instance derived from the port. A result other than 0 is
    // used directly as the exit code.
    const int failure =
        dgUniquePart(path, instanceOption, &portId, uniquePart, sizeof(uniquePart), &instance);
    if (failure != 0) {
        pltExit(failure);
    }

    dgServiceInit(&service, nxItemGetRoot(), uniquePart, &instance, portNumber);
    // The init returns nothing; a missing unique part is how it shows that memory ran out.
    if (service.uniquePart == nullptr) {
        nxLogError(kModTask, "out of memory....");
        pltExit(-3);
    }
    dgServiceSetConnectTimeout(&service, timeoutSeconds);
    // Export happens from this callback, when a child is added to the root, and not here. Being
    // installed after dgServiceInit, it does not fire for children added during that call.
    nxItemSetChildAddedCallback(nxItemGetRoot(), onServiceRoot);
    pltInitDone();
}

void taskTick() {
    dgServiceTick(&service);
}

void taskUpdate() {
    // The service object starts zeroed, so there is no connection to poll until one has been
    // stored in it.
    if (service.dbus != nullptr) {
        nxDbusPoll(service.dbus);
    }
}
