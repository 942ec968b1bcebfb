#pragma once
// busgate's side of the device scale query: one pair of scale tables for the whole program,
// filled from the device queried (the master); every device of the system is scaled with them.
// Until the first query has completed the stack gets no tables, so no setting can be marked for
// writing and no setting-based item kind counts as supported.
#include "ql2/frame_handler.hpp"
#include "ql2/nxbus_device.hpp"

#include <cstdint>

inline constexpr int NXBUS_SMALL_RAM_COUNT = 20;
inline constexpr int NXBUS_SMALL_SETTING_COUNT = 71;

struct NxbusScaleTables {
    NxbusRamInfo ram[NXBUS_SMALL_RAM_COUNT];
    NxbusSettingInfo settings[NXBUS_SMALL_SETTING_COUNT];
    uint8_t obtained; // set when the first query completes, never cleared
    Ql2DoneCb done;   // the caller of the query running, none otherwise
};
extern NxbusScaleTables nxbusScale;

// Reads the scale information of `device` (from the cache when it has the device's version)
// into the program's tables; `done` runs once both are complete.
void nxbusQueryMaster(NxbusDevice* device, Ql2DoneCb done);

// The stack's scaling hooks.
NxbusSettingInfo* nxbusSmallSettingInfo(NxbusDevice* device);
NxbusRamInfo* nxbusSmallRamInfo(NxbusDevice* device);
bool nxbusSmallItemKindSupported(NxbusDevice* device, int kind);
int nxbusSmallBatteryCells(NxbusDevice* device);
