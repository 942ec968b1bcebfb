/*
 * Turns the program's own command-line options into settings for the run. The interface type and
 * signal flag land in busgateOptions, while the path goes straight to the settings module. The
 * table gives each long name a letter, which taskOption switches on. Both taskOption and
 * taskArguments return 1 to accept and 0 after printing an error.
 */
#include "busgate_options.hpp"

#include "busgate_settings.hpp"

#include "plt/plt.hpp"

#include <cstdio>
#include <cstring>

BusgateOptions busgateOptions{.interfaceType = BUSGATE_QL2, .withSignals = 0};

// A null flag field makes getopt_long return the letter itself; the all-zero entry ends the table.
const struct option taskOptions[] = {
    {"settings", required_argument, nullptr, 'S'},
    {"type", required_argument, nullptr, 't'},
    {"with_dbus_signals", no_argument, nullptr, 'w'},
    {nullptr, 0, nullptr, 0},
};

const char* taskVersion() {
    return BUSGATE_VERSION;
}

// Repeats the initialiser's defaults, so a changed default must be changed in both places.
void busgateOptionsReset() {
    busgateOptions = BusgateOptions{.interfaceType = BUSGATE_QL2, .withSignals = 0};
    settingsSetPath("settings.bin");
}

int taskOption(int value) {
    const char* arg = pltOptArg();
    switch (value) {
    case 'S':
        // The temporary file of a save is the path with ".tmp" appended, in a fixed buffer.
        if (!settingsSetPath(arg)) {
            std::printf("error - settings path longer than %zu characters\n", SETTINGS_PATH_MAX);
            return 0;
        }
        return 1;
    case 't':
        // Only three characters are compared, so "ql2x" also selects QL2; a null argument reaches
        // the error below.
        if (arg != nullptr && std::strncmp(arg, "ql2", 3) == 0) {
            busgateOptions.interfaceType = BUSGATE_QL2;
            return 1;
        }
        if (arg != nullptr && std::strncmp(arg, "ql3", 3) == 0) {
            busgateOptions.interfaceType = BUSGATE_QL3;
            return 1;
        }
        std::printf("error - Unsupported NX.Bus interface product\n");
        return 0;
    case 'w':
        busgateOptions.withSignals = 1;
        return 1;
    // Letters not listed above are accepted without effect.
    default:
        return 1;
    }
}

int taskArguments(int count, char**) {
    if (count == 0)
        return 1;
    // The text has no newline, so the flush pushes it out.
    std::printf("error - no arguments are expected - missing a '-' or '--'?");
    std::fflush(stdout);
    return 0;
}

void taskUsage(const char* argv0) {
    std::printf("usage %s\n"
                "\n"
                "PROGRAM OPTIONS:\n"
                "  -S, --settings\n"
                "    location of the settings file (defaults to settings.bin)\n"
                "\n"
                "  -t, --type\n"
                "    NX.bus interface product type. Supported types: \"ql2\",\"ql3\"\n"
                "    Default = \"ql2\"\n"
                "\n"
                "  -w, --with_dbus_signals\n"
                "    Publish TIER4/ORB AC setpoint back.\n"
                "\n",
                argv0);
    pltCommonUsage();
    std::printf("Norvane Energy B.V.\n");
    std::fflush(stdout);
}
