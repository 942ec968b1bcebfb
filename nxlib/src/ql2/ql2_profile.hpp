#pragma once
// What differs between the two programs built on the stack. busgate scales every device with
// one shared table of 71 settings and 20 RAM variables and keeps its scale cache in "cache/";
// busconf reads the full 254 + 254 identifiers per device, keeps the cache beside itself and
// knows only the first 155 info-item names; the two number their device actions differently.
// A program installs its profile once at start.
#include <cstdint>

struct Ql2ActTable;
extern const Ql2ActTable ql2ActTableBusgate;
extern const Ql2ActTable ql2ActTableBusconf;

struct Ql2Profile {
    uint16_t settingInfoCount;  // entries of a device's NxbusSettingInfo table
    uint16_t ramInfoCount;      // entries of a device's NxbusRamInfo table
    uint16_t itemNameCount;     // info items that have a name
    const char* cacheDir;       // prefix of the scale cache files
    bool queryClearsWriteAck;   // a scale query starts by clearing the device's writeAck
    const Ql2ActTable* actions; // numbering of the device actions (ql2_actions.hpp)
};

inline constexpr Ql2Profile ql2ProfileBusgate{.settingInfoCount = 71,
                                              .ramInfoCount = 20,
                                              .itemNameCount = 200,
                                              .cacheDir = "cache/",
                                              .queryClearsWriteAck = false,
                                              .actions = &ql2ActTableBusgate};
inline constexpr Ql2Profile ql2ProfileBusconf{.settingInfoCount = 254,
                                              .ramInfoCount = 254,
                                              .itemNameCount = 155,
                                              .cacheDir = "",
                                              .queryClearsWriteAck = true,
                                              .actions = &ql2ActTableBusconf};

// The profile in force; busgate's until a program sets another. The record is copied.
const Ql2Profile& ql2Profile();
void ql2ProfileSet(const Ql2Profile& profile);
