#pragma once
// busconf's side of the device scale query: every device carries its own scale information for
// all 254 RAM variables and 254 settings, read from the device (or the cache files in the
// working directory) when the device's turn comes, and the stack scales each device with its own
// tables.
#include "ql2/frame_handler.hpp"
#include "ql2/nxbus_device.hpp"

inline constexpr int BUSCONF_SCALE_COUNT = 254;

struct BusconfScale {
    NxbusDevice* device; // none: a free slot
    NxbusRamInfo ram[BUSCONF_SCALE_COUNT];
    NxbusSettingInfo settings[BUSCONF_SCALE_COUNT];
    uint8_t obtained; // the device's query completed
};

// The device's tables (a slot is taken on first use; none only when all 32 slots are taken).
BusconfScale* busconfScaleOf(NxbusDevice* device);
// Forgets every device (the system is discovered anew).
void busconfScaleReset();
// Reads the scale information of the device into its own tables; done runs once both are
// complete.
void busconfQueryDevice(NxbusDevice* device, Ql2DoneCb done);

// The stack's scaling hooks.
NxbusSettingInfo* busconfDevSettingInfo(NxbusDevice* device);
NxbusRamInfo* busconfDevRamInfo(NxbusDevice* device);
bool busconfItemKindSupported(NxbusDevice* device, int kind);
int busconfBatteryCells(NxbusDevice* device);
