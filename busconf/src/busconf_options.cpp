// busconf's command line: the mode (-r, -w, -l), the file name (-f), no stray arguments.
#include "busconf_task.hpp"

#include "plt/plt.hpp"

#include <cstdio>
#include <cstring>

// Each long name returns the letter of its short form, so taskOption handles both spellings in one
// case. The all-zero entry ends the table.
const struct option taskOptions[] = {
    {"read", no_argument, nullptr, 'r'},
    {"write", no_argument, nullptr, 'w'},
    {"file", required_argument, nullptr, 'f'},
    {"list", no_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};

namespace {

// Set once and not cleared again, so the defaults are applied a single time, however many options
// follow.
bool seen = false;

// The first option or argument puts mode and name back to their defaults.
void firstSeen() {
    if (seen)
        return;
    seen = true;
    task.mode = BUSCONF_READ;
    task.name[0] = 0;
}

} // namespace

// Returns 1 to accept the option and 0 to reject it.
int taskOption(int value) {
    // Has to run before the switch; afterwards it would wipe the mode or name that the first
    // option just set.
    firstSeen();
    switch (value) {
    case 'r':
        task.mode = BUSCONF_READ;
        return 1;
    case 'w':
        // Each mode option overwrites the one before, so with -r -w the program writes.
        task.mode = BUSCONF_WRITE;
        return 1;
    case 'l':
        task.mode = BUSCONF_LIST;
        return 1;
    case 'f': {
        const char* arg = pltOptArg();
        // A name of exactly BUSCONF_NAME_SIZE characters still passes; a missing argument gets the
        // same message as one that is too long.
        if (arg == nullptr || std::strlen(arg) > BUSCONF_NAME_SIZE) {
            std::printf("error - file name longer than %zu characters\n", BUSCONF_NAME_SIZE);
            std::fflush(stdout);
            return 0;
        }
        std::snprintf(task.name, sizeof task.name, "%s", arg);
        return 1;
    }
    default:
        // Values not handled here are accepted without touching the task.
        return 1;
    }
}

int taskArguments(int count, char**) {
    // Without stray arguments the task keeps what the options set, and if there were none its
    // fields stay as they were.
    if (count == 0)
        return 1;
    firstSeen();
    std::printf("error - no arguments are expected - missing a '-' or '--'?");
    std::fflush(stdout);
    return 0;
}

void taskUsage(const char* argv0) {
    std::printf("%s version %s\n", argv0, BUSCONF_VERSION);
    std::printf("\n"
                "A program to realize \"Remote NXConfigure\"\n"
                "NOTE: This requires a configured ql2 network.\n"
                "      During NLL code update the Kombi output will be disabled.\n"
                "Usage:\n"
                "BUSCONF OPTIONS:\n"
                "\n"
                "  -r, --read\n"
                "   Read the settings from the product and generate a syc file.\n"
                "\n"
                "  -w, --write\n"
                "   Write the settings to the product.\n"
                "\n"
                "  -f, --file\n"
                "   Custom file name. If the extention is ommited it is added by the "
                "application.\n"
                "   Extentions:\n"
                "     .rsyc for a system with a single Kombi (File can be opened directly with "
                "\"NXConfigure\")\n"
                "     .rsyx for a system with multiple Kombi (File should be opened with \"NX.Bus "
                "System Configurator\")\n"
                "   The default file name is the unique target id plus extention.\n"
                "\n"
                "  -l, --list\n"
                "   List connected products.\n"
                "\n");
    pltCommonUsage();
    std::printf("Norvane Energy B.V.\n");
    std::fflush(stdout);
}
