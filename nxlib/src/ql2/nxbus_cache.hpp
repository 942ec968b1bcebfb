#pragma once
// The scale-information cache: the RAM-variable and setting scale tables of a device version in
// files "<cacheDir><version>.ram" and ".set" (cacheDir from the profile) of exactly n
// little-endian records each, so that a start-up asks a known device nothing about its scales.
#include "ql2/nxbus_device.hpp"

#include <cstddef>
#include <cstdint>

bool nxbusCacheReadRam(uint32_t versionNumber, NxbusRamInfo* table, size_t n);
bool nxbusCacheReadSet(uint32_t versionNumber, NxbusSettingInfo* table, size_t n);
// Written to a temporary file beside the target, checked, synced and renamed over it, so a
// crash never leaves a partial cache file under the cache name. False when nothing was written.
bool nxbusCacheWriteRam(uint32_t versionNumber, const NxbusRamInfo* table, size_t n);
bool nxbusCacheWriteSet(uint32_t versionNumber, const NxbusSettingInfo* table, size_t n);
// Removes the cache files (and leftover temporary files) from the cache directory.
bool nxbusCacheClear();

// One record of each file.
inline constexpr size_t NXBUS_RAM_RECORD_SIZE = 4;
inline constexpr size_t NXBUS_SET_RECORD_SIZE = 12;
void nxbusRamInfoEncode(const NxbusRamInfo& info, uint8_t* out);
NxbusRamInfo nxbusRamInfoDecode(const uint8_t* in);
void nxbusSettingInfoEncode(const NxbusSettingInfo& info, uint8_t* out);
NxbusSettingInfo nxbusSettingInfoDecode(const uint8_t* in);
