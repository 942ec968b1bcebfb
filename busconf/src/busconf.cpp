// busconf's record for the platform skeleton: the serial variant with busconf's common options,
// D-Bus on the program's loop, a notifiable event base, and the QL2 port opened before taskInit.
#include "busconf_task.hpp"

#include "plt/plt.hpp"
#include "types/nx_dbus.hpp"

namespace {
int openPort(const char* path) {
    return busconfPortOpen(path);
}
} // namespace

const PltProgram pltProgram = {
    .commonOptions = pltBusconfOptions,
    .helpEntries = pltBusconfHelp,
    .flags = PLT_NOTIFIABLE,
    .version = nullptr,
    .dbusSetEventBase = nxDbusSetEventBase,
    .dbusSetAddress = nxDbusSetDefaultAddress,
    .parseCommandLine = nullptr,
    .openLink = pltOpenPort,
    .portOpen = openPort,
};
