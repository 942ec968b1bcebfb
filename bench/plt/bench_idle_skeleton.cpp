// A program on the skeleton with nothing to do: its 50 ms tick and the update after each tick,
// as every gateway runs them for ever while its device is quiet, with the D-Bus binding
// installed as in the gateways (no connection is opened). It runs until it is killed.
#include "plt/plt.hpp"
#include "types/nx_dbus.hpp"

namespace {

const char* idleVersion() {
    return "1.0";
}

} // namespace

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};
const PltProgram pltProgram = {.commonOptions = pltSerialOptions,
                               .helpEntries = pltSerialHelp,
                               .version = idleVersion,
                               .dbusSetEventBase = nxDbusSetEventBase,
                               .dbusSetAddress = nxDbusSetDefaultAddress};

void taskInit() {}
void taskTick() {}
void taskUpdate() {}
void taskUsage(const char*) {
    pltCommonUsage();
}
int taskOption(int) {
    return 0;
}
int taskArguments(int count, char**) {
    return count == 0;
}
