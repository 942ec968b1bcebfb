// cangate: the CAN gateway. Publishes the gateway itself and every recognised device of the
// CAN bus as D-Bus services and takes part on the bus as a device of its own.
#include "cangate_bridge.hpp"
#include "cangate_own.hpp"

#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"

namespace {
const char* taskVersion() {
    return CANGATE_VERSION;
}
} // namespace

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};

const PltProgram pltProgram = {
    .commonOptions = pltCanOptions,
    .helpEntries = pltCanHelp,
    .flags = PLT_THREADS | PLT_LOG_START,
    .version = taskVersion,
    .dbusSetEventBase = nxDbusSetEventBase,
    .dbusSetAddress = nxDbusSetDefaultAddress,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = pltOpenCanBus,
};

void taskInit() {
    j1939SfMemInit();
    bridgeInit();
    n2kFpInit();
    ownMainInterfaceStart(bridgeNadSetting());
}

void taskUpdate() {
    bridgeUpdate();
    bridgeServicesUpdate();
}

void taskTick() {
    bridgeStackTick();
    bridgeServicesTick();
    nxItemTick(bridgeRoot());
    bridgeInfoTick();
}
