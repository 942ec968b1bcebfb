#pragma once
// What differs between the two programs built on the stack. busgate scales every device with
// one shared table of 71 settings and 20 RAM variables and keeps its scale cache in "cache/";
// busconf reads the full 254 + 254 identifiers per device, keeps the cache beside itself and
// knows only the first 155 info-item names. A program installs its profile once at start.
#include <cstdint>

struct Ql2Profile {
    uint16_t settingInfoCount; // entries of a device's NxbusSettingInfo table
    uint16_t ramInfoCount;     // entries of a device's NxbusRamInfo table
    uint16_t itemNameCount;    // info items that have a name
    const char* cacheDir;      // prefix of the scale cache files
    bool queryClearsWriteAck;  // a scale query starts by clearing the device's writeAck
};

inline constexpr Ql2Profile ql2ProfileBusgate{.settingInfoCount = 71,
                                              .ramInfoCount = 20,
                                              .itemNameCount = 200,
                                              .cacheDir = "cache/",
                                              .queryClearsWriteAck = false};
inline constexpr Ql2Profile ql2ProfileBusconf{.settingInfoCount = 254,
                                              .ramInfoCount = 254,
                                              .itemNameCount = 155,
                                              .cacheDir = "",
                                              .queryClearsWriteAck = true};

// The profile in force; busgate's until a program sets another. The record is copied.
const Ql2Profile& ql2Profile();
void ql2ProfileSet(const Ql2Profile& profile);
