#pragma once
// What every bus device reports about its updatable processors (instances) and its kind, kept
// in its entry of the network table (NxCanDevice, J1939/J1939_nmt.hpp):
//   0x0100  instance (8), product id (16), flags (8)   the instance's productId, unitFlags
//   0x0102  instance (8), version (24)                 the application's version
//   0x0103  instance (8), version (24)                 the oldest version it may go back to
//   0x0104  device kind (8)
//   0x0110  boot version (24), boot mode (8)           bit 0 of the mode: in its bootloader
// Versions are 0xXXYYZZ for XX.YY.ZZ.
#include "J1939/J1939_nmt.hpp"
#include "nxcan/nxcan_reg.hpp"

#include <cstdint>

inline constexpr uint16_t NXCAN_REG_PRODUCT = 0x0100;
inline constexpr uint16_t NXCAN_REG_APP_VERSION = 0x0102;
inline constexpr uint16_t NXCAN_REG_MIN_VERSION = 0x0103;
inline constexpr uint16_t NXCAN_REG_DEVICE_KIND = 0x0104;
inline constexpr uint16_t NXCAN_REG_BOOT = 0x0110;

// udfFlags of the entry.
inline constexpr uint8_t NXCAN_UDF_REQUEST = 0x01; // the 0x01xx registers are to be requested
inline constexpr uint8_t NXCAN_UDF_BOOT = 0x02;    // 0x0110 received
inline constexpr uint8_t NXCAN_UDF_KIND = 0x04;    // 0x0104 received

// valid of a unit.
inline constexpr uint8_t NXCAN_CFU_PRODUCT = 0x01; // 0x0100 seen
inline constexpr uint8_t NXCAN_CFU_MIN = 0x02;     // 0x0103 seen
inline constexpr uint8_t NXCAN_CFU_APP = 0x04;     // 0x0102 seen

// One updatable processor of a device, by its instance.
struct NxDevCfu {
    NxDevCfu* next;
    uint8_t instance;
    uint32_t appVersion;
    uint32_t minVersion;
    uint16_t productId;
    uint8_t unitFlags;
    uint8_t valid;
};

// Zeroed; none when out of memory.
NxDevCfu* nxDevCfuAlloc(void);
void nxDevCfuFree(NxDevCfu* unit);
NxDevCfu* nxDevUdfFindCfu(const NxCanDevice* entry, uint8_t instance);
// Puts an unlinked unit at the head of the entry's list.
void nxDevUdfAddCfu(NxCanDevice* entry, NxDevCfu* unit);
// Finds the unit, or adds a new one with that instance (none when out of memory).
NxDevCfu* nxDevUdfGetCfu(NxCanDevice* entry, uint8_t instance);
// Frees every unit of the entry (an application that frees its entries).
void nxDevUdfFreeUnits(NxCanDevice* entry);

// Register handler for values sent to all, into the entry of the sender's address.
void nxDevUdfRegRx(NxCanRegKind kind);
// Requests every 0x01xx register of the device when the entry asks for it (NXCAN_UDF_REQUEST);
// the flag is cleared once the request was queued.
void nxDevUdfUpdate(NxCanDevice* entry);
