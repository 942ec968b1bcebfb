#pragma once
// Settings migration: before the device enters its update mode the settings that matter are
// read from its registers ("vreg"), and once it has restarted with the new firmware they are
// written back, possibly to other registers and with a correction, by fixed tables per product.
#include "nxcan/nxcan_reg.hpp"

#include <cstddef>
#include <cstdint>

struct NxCanDevice;

struct CfuMigrationRow {
    uint32_t readReg;
    uint32_t writeReg;
    uint32_t readFrom, readBelow;   // the version before the update in [from, below)
    uint32_t writeFrom, writeBelow; // the version after it
    int32_t adder;                  // added to the value before writing
    uint16_t requiredCaps;          // 0 = none
};

struct CfuCapabilityRow {
    int16_t productId; // -1 = every product
    uint32_t upToVersion;
    uint16_t caps;
};

struct CfuMigrationTable {
    uint16_t productId;
    const CfuMigrationRow* rows;
    size_t rowCount;
    const CfuCapabilityRow* caps;
    size_t capCount;
};

enum CfuMigError : int {
    CFU_MIG_OK = 0,
    CFU_MIG_PRODUCT_UNKNOWN = 1,
    CFU_MIG_IN_BOOTLOADER = 2,
    CFU_MIG_READ_FAILED = 3,
    CFU_MIG_WRITE_FAILED = 4,
};

inline constexpr uint16_t CFU_REG_CAPABILITIES = 0x0140;

// The tables of a product; none when it is not migrated.
const CfuMigrationTable* cfuMigrationTableFor(uint16_t productId);

void cfuMigrationStart(NxCanDevice* device, uint8_t instance);
void cfuMigrationWrite();
int cfuMigrationIdle();
int cfuMigrationError();
void cfuMigrationRegRx(NxCanRegKind kind);
int cfuMigrationPossible(const NxCanDevice* device, uint8_t instance);
void cfuMigrationReset();
// Per tick: a device that leaves a read or write unanswered fails that setting, so the
// migration always ends.
void cfuMigrationTick();
// Ticks a device has to answer one read or write.
inline constexpr uint16_t CFU_MIG_ANSWER_TICKS = 40;
