#pragma once
// The interface-update dispatcher: reads the connect information of a kff file's "Main" part
// and starts the updater that fits the device kind it names. Only the QL3 updater exists; the
// program ticks whichever one runs through the dispatcher.
#include "nxbusupd/kff_file.hpp"

#include <cstdint>

enum NxbusUpdateKind : uint8_t {
    NXBUS_UPD_KIND_NONE = 0,
    NXBUS_UPD_KIND_QL2 = 1,
    NXBUS_UPD_KIND_QL3 = 2,
    NXBUS_UPD_KIND_RELAY = 3,
    NXBUS_UPD_KIND_PANEL = 4,
    NXBUS_UPD_KIND_OLD_FASHIONED = 5,
};

struct NxbusUpdateOps {
    int (*busy)();
    void (*tick)();
};

struct NxbusUpdate {
    uint8_t deviceKind;        // NxbusUpdateKind
    uint8_t connectMode;       // 1 for 'a', 2 for 'p', else 0
    const NxbusUpdateOps* ops; // of the running updater; none when nothing was started
    int part;
    KffLines* lines;
    int result; // of the updater that ran, once it ended; 0 while none did
};

// 1 when the update was handled or started, 0 on an error (no "Main" part, a kind that cannot
// be updated here).
int nxbusUpdateStart(NxbusUpdate* update);
int nxbusUpdateBusy(NxbusUpdate* update);
void nxbusUpdateTick(NxbusUpdate* update);
