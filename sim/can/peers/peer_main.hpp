#pragma once
// What the peer programs share: option parsing, the log on standard output, running until
// SIGINT or SIGTERM.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace peermain {

inline volatile std::sig_atomic_t stopSignal = 0;

inline void onSignal(int) {
    stopSignal = 1;
}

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

// Starts the peer with its log on standard output, prints the banner, runs until SIGINT or
// SIGTERM and stops it; the exit code.
template <typename Peer> int serve(Peer& peer, const char* program, const std::string& banner) {
    peer.setLog(printLine);
    std::string error;
    if (!peer.start(&error)) {
        std::fprintf(stderr, "%s: %s\n", program, error.c_str());
        return 1;
    }
    printLine(std::string(program) + ": " + banner);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!stopSignal) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    peer.stop();
    return 0;
}

} // namespace peermain
