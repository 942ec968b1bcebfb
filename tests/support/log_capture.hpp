#pragma once
// The library's log lines kept for a test to search. The log's sink is a plain function, so the
// text lives in one place for the whole test binary.
#include "plt/nx_log.hpp"

#include <cstddef>
#include <string>

namespace nxtest {

inline std::string& capturedLog() {
    static std::string text;
    return text;
}

// A fresh log (nxLogReset) at `level` (negative: the default level) whose lines go to
// capturedLog(), emptied.
inline void captureLog(int level = -1) {
    nxLogReset();
    if (level >= 0)
        nxLogSetLevel(level);
    nxLogSetSink([](const char* text, size_t len) { capturedLog().append(text, len); });
    capturedLog().clear();
}

} // namespace nxtest
