#pragma once
// Scalings that several device messages share.
#include "types/nx_variant.hpp"

#include <cstdint>

// J1939 AC quantities: a frequency counts 1/128 Hz and is published in whole 0.1-Hz steps.
inline float cangateFrequencyHz(uint16_t raw) {
    const auto steps = static_cast<uint32_t>(static_cast<uint64_t>(raw) * 100000u / 1280000u);
    return static_cast<float>(steps) / 10.0f;
}

// J1939 AC power: 32 bits with an offset of 2,000,000,000 W, so that it can be negative.
inline constexpr uint32_t CANGATE_POWER_OFFSET = 2000000000u;
inline float cangatePowerW(uint32_t raw) {
    return static_cast<float>(static_cast<int64_t>(raw) -
                              static_cast<int64_t>(CANGATE_POWER_OFFSET));
}

// A written value as a number: any valid numeric type (an integer too); 0 for texts, buffers
// and invalid values.
int cangateWrittenNumber(const NxVariant* value, double* out);
// A written value in tenths as 16 bits, truncated. A large value stops below the field's top
// two values, which mean "out of range" and "not available" to the device.
int cangateTenthsRaw(const NxVariant* value, uint16_t* out);
