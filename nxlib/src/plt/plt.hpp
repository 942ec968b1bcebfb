#pragma once
// The program skeleton: process entry, the event loop with its 50 ms tick, the one pending
// update event, read events on descriptors, the common command-line options with their help,
// version and banner texts, and the exit routine.
//
// A program built on it defines the hooks below by name, its option table `taskOptions`, and
// one `pltProgram` record that says which of the common machinery it uses.
#include <cstdint>
#include <getopt.h>

struct event_base;

// ---- Hooks every program defines -------------------------------------------------------------
void taskInit();                           // once, after the options and the link step
void taskUpdate();                         // from the pending update event and watched descriptors
void taskTick();                           // every 50 ms
void taskUsage(const char* argv0);         // -h; prints its part, then pltCommonUsage()
int taskOption(int value);                 // an option the common switch does not handle; 0 refuses
int taskArguments(int count, char** args); // the non-option arguments; 0 refuses
// The program's own options, merged ahead of the common ones; ended by an all-zero entry.
// An option's argument is pltOptArg() inside taskOption.
extern const struct option taskOptions[];

// ---- What a program takes from the common machinery -----------------------------------------
// Common options, in the order a program lists them (this order builds the short-option text).
enum PltOpt : uint8_t {
    PLT_OPT_END = 0,
    PLT_OPT_DUMP,                  // -d --dump: dump count + 1
    PLT_OPT_EXIT_ON_NO_CONNECTION, // -e --exit-on-no-connection
    PLT_OPT_HELP,                  // -h --help: taskUsage, exit 0
    PLT_OPT_VERBOSE,               // -v --verbose: verbosity + 1
    PLT_OPT_LOG_BEFORE,            // --log-before <count>
    PLT_OPT_LOG_AFTER,             // --log-after <count>
    PLT_OPT_SERIAL,                // -s --serial <port>
    PLT_OPT_USE_HW_IO_LINES,       // -i --use-hw-io-lines
    PLT_OPT_VERSION,               // -V --version: version line, exit 0
    PLT_OPT_BANNER,                // --banner: version line after parsing
    PLT_OPT_DBUS,                  // --dbus <address>
    PLT_OPT_CANBUS,                // -c --canbus [driver]:[channel]
    PLT_OPT_SILENT,                // --silent
};

// Entries of the common help text, printed in the order a program lists them.
enum PltHelp : uint8_t {
    PLT_HELP_END = 0,
    PLT_HELP_BANNER,
    PLT_HELP_DBUS,       // "  --dbus address   Use specified ..." on one line
    PLT_HELP_DBUS_LINES, // the same with the option on a line of its own (CAN help)
    PLT_HELP_EXIT_ON_NO_CONNECTION,
    PLT_HELP_HELP,
    PLT_HELP_LOG_BEFORE,
    PLT_HELP_LOG_AFTER,
    PLT_HELP_SERIAL, // shows the current port as the default
    PLT_HELP_USE_HOST_IO_LINES,
    PLT_HELP_VERBOSE,
    PLT_HELP_VERSION,
    PLT_HELP_CANBUS,
    PLT_HELP_DUMP,
    PLT_HELP_SILENT,
};

enum PltFlags : uint32_t {
    // Switch the event library to POSIX threads and make the base notifiable: required when any
    // other thread calls pltScheduleUpdate (a reader thread, a CAN driver's notify callback).
    PLT_THREADS = 1u << 0,
    // Make the base notifiable from other threads (exit 13 when it cannot be).
    PLT_NOTIFIABLE = 1u << 1,
    // Log "start" (module "task") once the start time is recorded (the CAN programs).
    PLT_LOG_START = 1u << 2,
};

// Fields left out of a designated initializer are none.
struct PltProgram {
    const PltOpt* commonOptions = nullptr; // ended by PLT_OPT_END
    const PltHelp* helpEntries = nullptr;  // ended by PLT_HELP_END
    uint32_t flags = 0;                    // PltFlags
    // taskVersion: for -V, --banner and the version item; none when the program has no version.
    const char* (*version)() = nullptr;
    // D-Bus binding; none in a program without D-Bus.
    void (*dbusSetEventBase)(struct event_base* base) = nullptr;
    void (*dbusSetAddress)(const char* address) = nullptr; // --dbus
    // The command-line parser; none = pltParseCommandLine (the serial variant).
    void (*parseCommandLine)(int argc, char** argv) = nullptr;
    // The link step between the options and taskInit: pltOpenPort, the process lock, or the
    // CAN start-up; none = nothing to open.
    void (*openLink)() = nullptr;
    // Used by pltOpenPort: opens the port at the path and installs its receive path; non-zero
    // when the port is open.
    int (*portOpen)(const char* path) = nullptr;
};
extern const PltProgram pltProgram;

// Each program's common options and help entries. The serial programs: busgate's full set,
// busconf's and dirgate's. The CAN programs: cangate's, cfu's and resugate's full set,
// valgate's and motorgate's.
extern const PltOpt pltSerialOptions[];
extern const PltHelp pltSerialHelp[];
extern const PltOpt pltBusconfOptions[];
extern const PltHelp pltBusconfHelp[];
extern const PltOpt pltDirgateOptions[];
extern const PltHelp pltDirgateHelp[];
extern const PltOpt pltCanOptions[];
extern const PltHelp pltCanHelp[];
extern const PltOpt pltValgateOptions[];
extern const PltHelp pltValgateHelp[];
extern const PltOpt pltMotorgateOptions[];
extern const PltHelp pltMotorgateHelp[];

// ---- Platform operations --------------------------------------------------------------------
int pltMain(int argc, char** argv); // the whole of main()
// Creates the event base and the 50 ms timer as pltMain does; 0, or the exit code of the step
// that failed (12 to 15) after its log line. For tests that drive the loop themselves.
int pltCreateLoop();
void pltInit(int argc, char** argv);

struct event_base* pltEventBase();
// Arms the update event unless one is pending; may be called from any thread when the program
// has PLT_THREADS. taskUpdate runs in the same pass of the loop, after the callbacks already
// due (the tick's update needs no further wake-up); asked for from inside taskUpdate, it runs
// once more on the next pass.
void pltScheduleUpdate();
int pltWatchFd(int fd);
[[noreturn]] void pltExit(int code);
void pltPrintVersion(const char* name);
void pltCommonUsage();
void pltPrintHelp(const PltHelp* entries); // "COMMON OPTIONS:" and the given entries
void pltParseCommandLine(int argc, char** argv);
void pltOpenPort();

// Decimal text to int as the count options read it: leading blanks and a sign, digits up to the
// first other character, 0 when there are none; values beyond 32 bits saturate.
int pltDecimalArg(const char* text);
// taskArguments of the programs that take none: 1 for no arguments, else the refusal line on
// stdout and 0.
int pltNoArguments(int count);

// ---- Accessors ------------------------------------------------------------------------------
const char* pltSerialPort();
uint8_t pltUseHostIoLines();
uint8_t pltExitOnNoConnection();
const char* pltProgName();
const char* pltProgPath();
int pltDumpCount();
const char* pltOptArg();      // the argument of the option being handled
const char* pltDbusAddress(); // --dbus, or nullptr
const char* pltCanBus();      // -c, or nullptr
int pltSilent();              // --silent
