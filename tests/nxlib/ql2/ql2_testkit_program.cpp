// The program a test binary of the stack is: every platform hook hands on to the kit's steps.
// Kept apart from the kit so that a program's own task can be linked with the kit instead.
#include "ql2_testkit.hpp"

#include "plt/plt.hpp"
#include "ql2/frame_handler.hpp"
#include "ql2/ql2.hpp"

#include <getopt.h>

void taskInit() {}
void taskTick() {
    ql2test::onTick();
}
void taskUpdate() {
    ql2test::onUpdate();
}
void taskUsage(const char*) {}
int taskOption(int) {
    return 0;
}
int taskArguments(int, char**) {
    return 1;
}
const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};
const PltProgram pltProgram = {
    .commonOptions = pltSerialOptions,
    .helpEntries = pltSerialHelp,
    .flags = 0,
    .version = nullptr,
    .dbusSetEventBase = nullptr,
    .dbusSetAddress = nullptr,
    .parseCommandLine = nullptr,
    .openLink = nullptr,
    .portOpen = ql2SerialOpen,
};
