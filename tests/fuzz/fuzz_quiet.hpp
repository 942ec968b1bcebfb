#pragma once
// Fuzz targets run the program's code at full speed: its log is off, and what the D-Bus layer
// writes on standard error goes nowhere. The sanitizers write their reports to descriptor 2
// themselves, and libFuzzer through the stream it took at start, so those still show.
#include "plt/nx_log.hpp"

#include <cstdio>

inline void nxFuzzQuiet() {
    static const bool quiet = [] {
        nxLogSetLevel(0);
        if (FILE* null = std::fopen("/dev/null", "w"))
            stderr = null;
        return true;
    }();
    (void)quiet;
}
