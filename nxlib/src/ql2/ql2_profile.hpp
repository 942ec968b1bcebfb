#pragma once
// What differs between the two programs built on the stack. busgate scales every device with
// one shared table of 71 settings and 20 RAM variables and keeps its scale cache in "cache/";
// busconf reads the full 254 + 254 identifiers per device, keeps the cache beside itself and
// knows only the first 155 info-item names; the two number their device actions differently.
// A program defines its profile record in its own folder and installs it once at start.
#include <cstdint>

struct Ql2ActTable;

struct Ql2Profile {
    uint16_t settingInfoCount;  // entries of a device's NxbusSettingInfo table
    uint16_t ramInfoCount;      // entries of a device's NxbusRamInfo table
    uint16_t itemNameCount;     // info items that have a name
    const char* cacheDir;       // prefix of the scale cache files
    bool queryClearsWriteAck;   // a scale query starts by clearing the device's writeAck
    const Ql2ActTable* actions; // numbering of the device actions (ql2_actions.hpp)
};

// The profile in force. There is none until the program sets its own (busgate_profile,
// busconf_profile): using the stack without one is a programming error and ends the process.
// The record is copied.
const Ql2Profile& ql2Profile();
void ql2ProfileSet(const Ql2Profile& profile);
