// The skeleton's program hooks for test binaries that link the skeleton without a program.
#include "plt/plt.hpp"

void taskInit() {}
void taskTick() {}
void taskUpdate() {}
void taskUsage(const char*) {}
int taskOption(int) {
    return 0;
}
int taskArguments(int, char**) {
    return 1;
}
const struct option taskOptions[] = {{}};
const PltProgram pltProgram = {
    .commonOptions = pltSerialOptions, .helpEntries = pltSerialHelp, .flags = PLT_THREADS};
