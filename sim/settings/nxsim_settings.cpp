// nxsim-settings: the stand-in for the platform's settings service, to run by hand or from
// tests and demos. Prints one line per request it served.
#include "sim/settings/settings_service.hpp"
#include "sim/settings/settings_store.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <getopt.h>
#include <string>

namespace {

// Runs a settings service on D-Bus from the command line. main reads the options, fills a Store
// from the seed file if one is given, puts a Service on top of it, connects that to the bus and
// stays in its run loop until a signal sets this flag. With a save file, a change callback writes
// the store out again. The exit code is 0 after a signal or the help text, 2 for bad options or a
// bad seed file and 1 when the bus cannot be reached or is lost.
volatile std::sig_atomic_t stopRequested = 0;

// Sets the flag and nothing else, because printing or freeing memory is not allowed in a signal
// handler. The orderly end happens in main once run() returns.
void onSignal(int) {
    stopRequested = 1;
}

void usage(FILE* out) {
    std::fputs("Usage: nxsim-settings [options]\n"
               "Stands in for the platform's settings service com.rizovovodivaz.settings:\n"
               "/Settings answers AddSetting(group, name, default, type, min, max), each\n"
               "setting is an item at /Settings/<group>/<name> (GetValue, GetText, GetMin,\n"
               "GetMax, GetDefault, SetValue within min..max; min = max = 0: no limit) and\n"
               "signals PropertiesChanged. An existing setting keeps its value when it is\n"
               "added again. Prints a line per request; runs until SIGINT or SIGTERM.\n"
               "\n"
               "  -d, --dbus ADDRESS   session, system or a bus address (default: the session\n"
               "                       bus when DBUS_SESSION_BUS_ADDRESS is set, else system)\n"
               "  -n, --name NAME      bus name (default com.rizovovodivaz.settings)\n"
               "  -s, --seed FILE      pre-set values, lines /Settings/<group>/<name>=<value>\n"
               "  -o, --save FILE      write every setting in the seed form after each change\n"
               "                       (the same file as --seed keeps values over a restart)\n"
               "  -v, --verbose        also print every read\n"
               "  -h, --help           this text\n",
               out);
}

// Writes a temporary file beside the target and renames it over the old one, so a reader finds
// either the old or the new contents, not half a file. When writing fails, the previous file is
// left as it was.
bool save(const settingssim::Store& store, const std::string& path) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << store.dump();
        // Also catches a failed open, which leaves the stream in an error state. The surrounding
        // block closes the file before the rename.
        if (!out.flush())
            return false;
    }
    return std::rename(tmp.c_str(), path.c_str()) == 0;
}

void logLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    // Output to a pipe is buffered in blocks, so without the flush a test waiting for a line such
    // as "serving ..." could wait in vain.
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    // Each long option returns its short letter, so one switch handles both forms.
    static const option longOptions[] = {
        {"dbus", required_argument, nullptr, 'd'},
        {"name", required_argument, nullptr, 'n'},
        {"seed", required_argument, nullptr, 's'},
        {"save", required_argument, nullptr, 'o'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr ? "session" : "system";
    std::string name = "com.rizovovodivaz.settings";
    std::string seed, saveTo;
    bool verbose = false;
    int c;
    while ((c = getopt_long(argc, argv, "d:n:s:o:vh", longOptions, nullptr)) != -1) {
        switch (c) {
        case 'd':
            address = optarg;
            break;
        case 'n':
            name = optarg;
            break;
        case 's':
            seed = optarg;
            break;
        case 'o':
            saveTo = optarg;
            break;
        case 'v':
            verbose = true;
            break;
        case 'h':
            usage(stdout);
            return 0;
        default:
            usage(stderr);
            return 2;
        }
    }
    if (optind != argc) {
        std::fprintf(stderr, "nxsim-settings: no arguments are expected\n");
        return 2;
    }

    settingssim::Store store;
    if (!seed.empty()) {
        std::ifstream in(seed);
        std::string error;
        // A seed file that does not exist yet is an empty one: the first run creates it.
        if (in && !store.loadSeed(in, &error)) {
            std::fprintf(stderr, "nxsim-settings: %s: %s\n", seed.c_str(), error.c_str());
            return 2;
        }
        logLine("seeded " + std::to_string(store.all().size()) + " settings from " + seed);
    }

    // Installed before connecting, so that a signal during the connection sets the flag instead of
    // ending the process at once.
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    settingssim::Service service(store, logLine, verbose);
    if (!saveTo.empty()) {
        // The callback refers to store and saveTo, which therefore have to outlive the service;
        // being declared before it, they are destroyed after it. A failed save is logged and the
        // service goes on.
        service.onChange([&] {
            if (!save(store, saveTo))
                logLine("cannot write " + saveTo);
        });
    }
    std::string error;
    if (!service.connect(address, name, &error)) {
        std::fprintf(stderr, "nxsim-settings: %s\n", error.c_str());
        return 1;
    }
    logLine("serving " + name);
    if (!service.run(stopRequested)) {
        logLine("bus connection lost");
        return 1;
    }
    logLine("stopped");
    return 0;
}
