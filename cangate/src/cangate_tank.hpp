#pragma once
// Tank senders of any maker (NAME class 80, function 190): the NMEA 2000 fluid level and the
// commands that set the sender's fluid type and capacity.
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cstdint>

inline constexpr uint32_t TANK_PGN_FLUID_LEVEL = 127505;
inline constexpr uint16_t TANK_PRODUCT_ID = 0xA160;
// The sender whose firmware before 3.0.2 takes the capacity with its four bytes reversed.
inline constexpr uint16_t TANK_REVERSED_CAPACITY_PRODUCT = 961;
inline constexpr uint32_t TANK_REVERSED_CAPACITY_BEFORE = 0x030002;
// Capacity on the wire counts 0.1 l; the item shows m3.
inline constexpr float TANK_CAPACITY_RAW_PER_M3 = 10000.0f;
inline constexpr uint8_t TANK_FLUID_TYPE_MAX = 5;

struct NxCanTank {
    NxItem level;
    NxItem fluidType;
    NxItem capacity;
    NxItem remaining;
    uint8_t instance; // 255 until the first fluid level
};

// A fluid level (PGN 127505) on the current input stream into the items.
void tankRxFluidLevel(NxCanTank* tank);

// The fluid type to command: the written value as an 8-bit number; 0 when it is above 5.
int tankFluidTypeValue(const NxVariant* value, uint8_t* out);
// The capacity to command, in 0.1 l: any valid number in m3, clamped to 32 bits; 0 for a value
// that is no valid number.
int tankCapacityRaw(const NxVariant* value, uint32_t* out);
// Whether the sender takes the capacity reversed: 1 reversed, 0 as it is, -1 when the sender
// is the affected product and its software version text does not read as "v%x.%x.%x".
int tankCapacityReversed(uint16_t productCode, const char* softwareVersion);
uint32_t tankReverseBytes(uint32_t value);
