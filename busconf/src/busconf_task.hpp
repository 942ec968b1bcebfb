#pragma once
// busconf's task: starts the QL2 link, discovers the NX.Bus system behind it and, by the mode,
// lists its devices, reads the whole configuration of every device into a settings section
// file, or writes such a file back into the system and resets the devices when anything
// changed. At most one step is outstanding at any time; each continues from the completion of
// the previous request. The run ends with an exit code that tells its outcome.
#include "busconf_syc_file.hpp"

#include "ql2/ql2_hooks.hpp"

#include <cstdint>
#include <memory>

struct NxbusDevice;

inline constexpr const char* BUSCONF_VERSION = "1.06";
inline constexpr size_t BUSCONF_NAME_SIZE = 256;
inline constexpr int BUSCONF_MAX_DEVICES = 32;
inline constexpr uint16_t BUSCONF_WATCHDOG_TICKS = 6000;

enum BusconfMode : uint8_t { BUSCONF_READ = 0, BUSCONF_WRITE = 1, BUSCONF_LIST = 2 };

// Progress values of the State item.
enum BusconfState : int32_t {
    BUSCONF_STATE_CONNECTING = 10,
    BUSCONF_STATE_QUERYING = 11,
    BUSCONF_STATE_FINISHED = 12,
    BUSCONF_STATE_READ_SETTINGS = 21,
    BUSCONF_STATE_READ_NLL = 22,
    BUSCONF_STATE_READ_CONFIG = 23,
    BUSCONF_STATE_WRITE_SETTINGS = 31,
    BUSCONF_STATE_WRITE_NLL = 32,
    BUSCONF_STATE_WRITE_CONFIG = 33,
    BUSCONF_STATE_RESETTING = 40,
};

using BusconfStep = void (*)();
using BusconfDoneFn = void (*)(int result);

// The bus configuration of a device as a configuration answer gives it.
struct BusconfBusConfig {
    uint32_t uniqueNumber;
    uint8_t type;
    uint8_t config[9];
};

struct BusconfTask {
    uint8_t mode;
    char name[BUSCONF_NAME_SIZE + 1]; // empty: derived from the first device
    SycFile file;
    // The device being worked on, and in write mode what the file holds for it.
    std::unique_ptr<SycInfoRecord> info;
    std::unique_ptr<SycDataRecord> data;
    std::unique_ptr<SycInfoRecord> fileInfo;
    std::unique_ptr<SycDataRecord> fileData;
    uint8_t resetRequired;
    uint8_t anyWrite; // something was written that asks for the final reset
    NxbusDevice* devices[BUSCONF_MAX_DEVICES];
    int deviceCount;
    int current; // index of the current device
    // The bus-configuration step running: its completion, position and retries.
    BusconfDoneFn taskDoneCb;
    int position;
    uint8_t retries;
    uint8_t verify;
    uint8_t failures;
    uint8_t resets;
    uint8_t restartCountdown;
    uint8_t startCountdown;
    uint8_t delayCountdown;
    BusconfStep delayedStep;
    uint16_t watchdog;
    uint8_t progress;
    // Per device: the setting ids to handle, the one being handled and the highest read.
    uint16_t settingCount;
    uint16_t settingId;
    int highestRead;
    uint8_t passwordIndex;
    BusconfBusConfig compare;
};
extern BusconfTask task;

// The hooks busconf fills.
extern const Ql2Hooks busconfHooks;

// Opens (and reopens) the link; the platform's open step and the reset sequence use it. Tests
// replace it.
extern int (*busconfPortOpen)(const char* path);
// Called by the exit routine just before the process ends; tests end a run here instead.
extern void (*busconfExitHook)(int code);

// Runs the step after `ticks` ticks (the one delayed-step slot).
void taskDelay(uint8_t ticks, BusconfStep step);
void taskSetState(int32_t state);
void taskProgress();
// The exit routine: every end of the run goes through it.
[[noreturn]] void taskExit(int code);

// The steps of the run, for tests.
void ql2InitDone();
void taskNoReply();
void taskResetState(); // back to a fresh start
// The file name: -f's or the first device's unique number, with the extension for the system.
void taskBuildFileName(char* out, size_t size);
