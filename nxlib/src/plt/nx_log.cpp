/*
 * Turns messages into text lines and prints them, drops them or keeps them in a ring for later.
 * The public calls filter by level, then nxLogLocked holds the optional lock while a trigger dumps
 * the ring and nxLogLine builds the new line. One process-wide record holds the state, and its
 * printCount steers each line: -1 prints without end, a positive count prints and counts down, 0
 * sends lines to the ring. The level has to be set before the backlog, because nxLogSetBacklog
 * saves it and raises the active one.
 */
#include "plt/nx_log.hpp"

#include "plt/nx_str.hpp"
#include "plt/nx_time.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Slots first to last, both inclusive, form the circle; current is the slot that the next line
// overwrites.
struct NxLogRing {
    char** slots = nullptr;
    int first = 0;
    int current = 0;
    int last = 0;
};

struct NxLogState {
    int printCount = -1;
    unsigned char level = NX_LOG_ERROR;
    unsigned char keptLevel = 0;
    // A trigger must at least show the line that caused it, also when the parser never set
    // the window (nxLogSetAfter(0) gives the same).
    int afterLines = 1;
    NxLogRing ring;
    char* file = nullptr;
    NxLogStyle style = NxLogStyle::Timed;
    NxLogSink sink = nullptr;
    NxLogFormatter formatter = nullptr;
    const NxLogLockOps* lockOps = nullptr;
};

NxLogState nxLog;

void nxLogStdout(const char* text, size_t len) {
    std::fwrite(text, 1, len, stdout);
    std::fflush(stdout);
}

void nxLogEmit(const char* text, size_t len) {
    (nxLog.sink ? nxLog.sink : nxLogStdout)(text, len);
}

void nxLogFreeRing() {
    if (nxLog.ring.slots == nullptr)
        return;
    for (int i = nxLog.ring.first; i <= nxLog.ring.last; ++i)
        std::free(nxLog.ring.slots[i]);
    std::free(nxLog.ring.slots);
    nxLog.ring = NxLogRing{};
}

// A line whose builder failed is written with length 0, so no partial text appears. When the file
// cannot be opened, the line goes to the sink instead.
void nxLogWrite(const NxStr& line) {
    const char* text = nxStrData(&line);
    const size_t len = line.error ? 0 : line.len;
    std::FILE* f = nxLog.file ? std::fopen(nxLog.file, "a") : nullptr;
    if (f != nullptr) {
        std::fwrite(text, 1, len, f);
        std::fclose(f);
    } else {
        nxLogEmit(text, len);
    }
}

void nxLogDumpBacklog() {
    NxLogRing& r = nxLog.ring;
    if (r.slots == nullptr || r.slots[r.first] == nullptr)
        return;
    if (nxLog.lockOps && nxLog.lockOps->dumpHook)
        nxLog.lockOps->dumpHook(1);
    static constexpr char marker[] = "\n-------- dumping backlog -------\n";
    nxLogEmit(marker, sizeof marker - 1);
    // A filled last slot means the ring is full and current holds the oldest line: with 3 slots
    // and 4 lines kept, current is 1 and the order is 1, 2, 0. Each slot is nulled once shown,
    // which ends the loop after one full turn.
    int i = r.slots[r.last] != nullptr ? r.current : r.first;
    while (r.slots[i] != nullptr) {
        nxLogEmit(r.slots[i], std::strlen(r.slots[i]));
        std::free(r.slots[i]);
        r.slots[i] = nullptr;
        i = i == r.last ? r.first : i + 1;
    }
    r.current = r.first;
}

void nxLogTrigger() {
    nxLogDumpBacklog();
    nxLog.printCount = nxLog.afterLines;
}

void nxLogLine(const char* levelText, const char* module, const char* format, va_list args) {
    if (nxLog.printCount == 0 && nxLog.ring.slots == nullptr)
        return;
    NxStr line;
    nxStrInit(&line, 1024, 1024);
    if (nxLog.formatter != nullptr) {
        nxLog.formatter(&line, module ? module : "", levelText, format, args);
    } else {
        if (nxLog.style == NxLogStyle::Timed) {
            NxTime rest;
            nxTimeNowSplit1000s(&rest);
            // A rest of 12345678 prints as 012.345.
            nxStrAppendPrintf(&line, "%03d.%03d ", static_cast<int>(rest / 1000000),
                              static_cast<int>((rest / 1000) % 1000));
        }
        nxStrAppendPrintf(&line, "%s.%s: ", levelText, module ? module : "");
        nxStrAppendVprintf(&line, format, args);
        nxStrAppendChar(&line, '\n');
    }

    if (nxLog.printCount != 0) {
        nxLogWrite(line);
        if (nxLog.printCount > 0)
            --nxLog.printCount;
        nxStrFree(&line);
        return;
    }
    if (line.error)
        return;
    NxLogRing& r = nxLog.ring;
    // Once the ring has wrapped, this drops the oldest line; on an empty slot it does nothing.
    std::free(r.slots[r.current]);
    r.slots[r.current] = line.data; // the ring owns the text from here on
    r.current = r.current == r.last ? r.first : r.current + 1;
}

void nxLogLocked(const char* levelText, const char* module, const char* format, va_list args,
                 bool trigger) {
    if (nxLog.lockOps && nxLog.lockOps->lock)
        nxLog.lockOps->lock();
    if (trigger)
        nxLogTrigger();
    nxLogLine(levelText, module, format, args);
    if (nxLog.lockOps && nxLog.lockOps->unlock)
        nxLog.lockOps->unlock();
}

} // namespace

void nxLogErrorV(const char* module, const char* format, va_list args) {
    if (nxLog.level == NX_LOG_NONE)
        return;
    nxLogLocked("ERR", module, format, args, false);
}

void nxLogInfoV(const char* module, const char* format, va_list args) {
    if (nxLog.level < NX_LOG_INFO)
        return;
    nxLogLocked("INF", module, format, args, false);
}

void nxLogError(const char* module, const char* format, ...) {
    if (nxLog.level == NX_LOG_NONE)
        return;
    va_list args;
    va_start(args, format);
    // At a print count of -1 no line was held back, so there is no backlog to bring up.
    nxLogLocked("ERR", module, format, args, nxLog.printCount != -1);
    va_end(args);
}

void nxLogWarning(const char* module, const char* format, ...) {
    if (nxLog.level < NX_LOG_WARNING)
        return;
    va_list args;
    va_start(args, format);
    // keptLevel exceeds the error level only while a backlog is set and the level chosen before it
    // was warning or higher.
    nxLogLocked("WRN", module, format, args, nxLog.keptLevel > NX_LOG_ERROR);
    va_end(args);
}

void nxLogInfo(const char* module, const char* format, ...) {
    va_list args;
    va_start(args, format);
    nxLogInfoV(module, format, args);
    va_end(args);
}

void nxLogSetLevel(int level) {
    nxLog.level = static_cast<unsigned char>(level & 0xFF);
}

void nxLogSetBacklog(int count) {
    if (nxLog.ring.slots != nullptr) {
        // Back to plain filtering; a kept level left behind would make every warning a trigger.
        nxLogFreeRing();
        nxLog.level = nxLog.keptLevel;
        nxLog.keptLevel = 0;
        nxLog.printCount = -1;
    }
    if (count <= 0)
        return;
    // Raising the level lets lines that would be filtered out reach the ring, while keptLevel
    // remembers the choice for warnings and for switching the backlog off.
    nxLog.keptLevel = nxLog.level;
    nxLog.level = NX_LOG_INFO;
    nxLog.printCount = 0;
    nxLog.ring.slots = static_cast<char**>(std::calloc(static_cast<size_t>(count), sizeof(char*)));
    if (nxLog.ring.slots != nullptr)
        nxLog.ring.last = count - 1;
}

void nxLogSetAfter(int count) {
    // The extra one pays for the triggering line itself: 2 gives 3, the error and two lines after
    // it. The clamp keeps the addition from overflowing.
    nxLog.afterLines = count < 0 ? 1 : count >= __INT_MAX__ ? __INT_MAX__ : count + 1;
}

void nxLogSetFile(const char* path) {
    std::free(nxLog.file);
    nxLog.file = path ? strdup(path) : nullptr;
}

void nxLogSetPrintCount(int count) {
    nxLog.printCount = count;
}

void nxLogSetStyle(NxLogStyle style) {
    nxLog.style = style;
}

void nxLogSetSink(NxLogSink sink) {
    nxLog.sink = sink;
}

void nxLogSetFormatter(NxLogFormatter formatter) {
    nxLog.formatter = formatter;
}

void nxLogSetLockOps(const NxLogLockOps* ops) {
    nxLog.lockOps = ops;
}

void nxLogReset() {
    // Ring and path go first, since the assignment overwrites the pointers to them.
    nxLogFreeRing();
    std::free(nxLog.file);
    nxLog = NxLogState{};
}
