// busgate's record for the platform skeleton: the serial variant with all its common options,
// D-Bus on the program's loop, and the QL2 port opened before taskInit.
#include "busgate_options.hpp"

#include "plt/plt.hpp"
#include "ql2/ql2.hpp"
#include "types/nx_dbus.hpp"

const PltProgram pltProgram = {
    .commonOptions = pltSerialOptions,
    .helpEntries = pltSerialHelp,
    .flags = 0,
    .version = taskVersion,
    .dbusSetEventBase = nxDbusSetEventBase,
    .dbusSetAddress = nxDbusSetDefaultAddress,
    .parseCommandLine = nullptr,
    .openLink = pltOpenPort,
    .portOpen = ql2SerialOpen,
};
