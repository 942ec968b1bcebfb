#pragma once
// The gateway's QL3 update from the firmware file beside the program: opens and reads the kff
// file, starts the update through the dispatcher, ticks it while it runs, and ends with the
// result of the step that failed or of the updater. Also the one place that says whether an
// interface update of either kind owns the box (a take-over through the tunnel is refused then).
#include <cstddef>

// Called once at the end with the result: 0, a kff reader code (40 to 56), or the QL3 updater's
// result (1 to 7).
using Ql3UpgradeDone = void (*)(int result);

// The kff file beside the running program ("1170202.kff" in the folder of the executable that
// /proc/self/exe names; the folder of argv[0] only when that cannot be read). 0, or 40 when the
// folder is too long for the name.
int ql3FirmwareFilePath(char* out, size_t capacity);

void ql3FirmwareUpgrade(Ql3UpgradeDone done);
// The same from a given file (the gateway uses the one above).
void ql3FirmwareUpgradeFrom(const char* path, Ql3UpgradeDone done);
int ql3FirmwareUpgradeRunning();
// Each tick while it runs (after the frame handler's tick, which carries its first requests).
void ql3FirmwareUpgradeTick();

// Non-zero while a QL2 or a QL3 update runs.
int nxbusUpdateRunning();
