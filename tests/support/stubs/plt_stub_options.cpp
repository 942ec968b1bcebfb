// The skeleton's usage, option and argument hooks and the program record for test binaries
// that link the skeleton without a program: no options or arguments of their own.
#include "plt/plt.hpp"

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
