#pragma once
// The process log: one flushed line per message, "SSS.mmm LVL.module: text", filtered by a level
// that every -v raises. With a backlog (--log-before) suppressed lines are kept in a ring and
// shown just before the next error (or, with -v, warning); --log-after keeps that many more
// suppressed lines visible after such a dump.
#include <cstdarg>
#include <cstddef>

struct NxStr;

enum NxLogLevel : unsigned char {
    NX_LOG_NONE = 0,
    NX_LOG_ERROR = 1,
    NX_LOG_WARNING = 2,
    NX_LOG_INFO = 3, // and anything above: every line
};

void nxLogError(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));
void nxLogWarning(const char* module, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void nxLogInfo(const char* module, const char* format, ...) __attribute__((format(printf, 2, 3)));
// For wrappers; the error form never dumps the backlog.
void nxLogErrorV(const char* module, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void nxLogInfoV(const char* module, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));

// Set by the option parser after the last option, in this order.
void nxLogSetLevel(int level); // the low 8 bits count
void nxLogSetBacklog(int count);
void nxLogSetAfter(int count);

void nxLogSetFile(const char* path); // nullptr = standard output
void nxLogSetPrintCount(int count);

// The CAN bridges print their lines without the time stamp.
enum class NxLogStyle { Timed, Untimed };
void nxLogSetStyle(NxLogStyle style);

// Where lines and backlog dumps go when no log file is set (default: standard output, flushed
// per line). Programs whose log lines go through an output front end install their own.
using NxLogSink = void (*)(const char* text, size_t len);
void nxLogSetSink(NxLogSink sink); // nullptr = standard output

// Programs whose output front end gives a log line its own form (an XML element, say) fill the
// line's builder themselves; the stamp, level and module are theirs to place.
using NxLogFormatter = void (*)(NxStr* line, const char* module, const char* levelText,
                                const char* format, va_list args);
void nxLogSetFormatter(NxLogFormatter formatter); // nullptr = the plain timed line

// Programs that log from several threads serialise whole lines with these (a recursive lock:
// the main thread may log while holding it). `dumpHook` runs at the start of every backlog dump.
struct NxLogLockOps {
    void (*lock)();
    void (*unlock)();
    void (*dumpHook)(int);
};
void nxLogSetLockOps(const NxLogLockOps* ops); // nullptr = no locking

// Back to the state of a freshly started process (level errors, no backlog, standard output).
void nxLogReset();
