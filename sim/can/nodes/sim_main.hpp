#pragma once
// What the simulator programs on the virtual bus share: option parsing, the log on standard
// output, running until SIGINT or SIGTERM.
#include "sim/can/nodes/can_node.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace simmain {

inline void printLine(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A number option: decimal, or hexadecimal with 0x; false when it is not a number.
inline bool number(const std::string& text, unsigned long* out) {
    char* end = nullptr;
    *out = std::strtoul(text.c_str(), &end, 0);
    return !text.empty() && end != nullptr && *end == '\0';
}

// One option with its value (empty for a flag); `isNumber` and `n` when the value is a number.
// False: the option or its value is not understood.
using OptionHandler = std::function<bool(const std::string& option, const std::string& value,
                                         bool isNumber, unsigned long n)>;

// -1 to go on, else the exit code: 0 after --help, 2 for a bad option.
inline int parse(int argc, char** argv, void (*usage)(FILE*), const std::vector<std::string>& flags,
                 const OptionHandler& handler) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        }
        bool flag = false;
        for (const std::string& f : flags) {
            flag = flag || f == a;
        }
        const std::string v = !flag && i + 1 < argc ? argv[i + 1] : "";
        unsigned long n = 0;
        const bool isNumber = number(v, &n);
        if ((!flag && i + 1 >= argc) || !handler(a, v, isNumber, n)) {
            usage(stderr);
            return 2;
        }
        i += flag ? 0 : 1;
    }
    return -1;
}

// Starts the simulator, prints the banner and, until SIGINT or SIGTERM, calls `tick` (when
// given) every `tickMs`; then stops it. The exit code.
template <typename Sim>
int serve(Sim& sim, const char* program, const std::string& banner, unsigned tickMs = 50,
          const std::function<void()>& tick = {}) {
    std::string error;
    if (!sim.start(&error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    simcan::stopOnSignals();
    printLine(std::string(program) + ": " + banner);
    while (!simcan::stopRequested()) {
        if (tick) {
            tick();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(tickMs));
    }
    sim.stop();
    return 0;
}

} // namespace simmain
