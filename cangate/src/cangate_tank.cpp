#include "cangate_tank.hpp"

#include "cangate_units.hpp"

#include "io/nx_stream.hpp"
#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_field.hpp"

#include <cstdio>

namespace {

// Capacity values above this one are the field's reserved markers.
constexpr uint32_t TANK_CAPACITY_LAST_VALID = 0xFFFFFFFCu;

void tankSetFloat(NxItem* item, float value) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantFloat(&v, value));
}

} // namespace

void tankRxFluidLevel(NxCanTank* tank) {
    tank->instance = nxInBits8(4);
    NxVariant v;
    const uint8_t type = nxInBits8(4);
    if (nxInStreamCurrent()->overflow) {
        nxItemInvalidate(&tank->fluidType);
    } else {
        nxItemSetLocal(&tank->fluidType, nxVariantUn8(&v, type));
    }

    // 0.004 % per count: the sender's level is raw / 250.
    if (nxInVariantDec(&v, NX_SN16, 0)) {
        tankSetFloat(&tank->level, static_cast<float>(v.value.Sn16) / 250.0f);
    } else {
        nxItemInvalidate(&tank->level);
    }

    const uint32_t capacity = nxInU32Le();
    if (nxInStreamCurrent()->overflow || capacity > TANK_CAPACITY_LAST_VALID) {
        nxItemInvalidate(&tank->capacity);
    } else {
        tankSetFloat(&tank->capacity,
                     static_cast<float>(static_cast<double>(capacity) / TANK_CAPACITY_RAW_PER_M3));
    }

    if (nxItemIsValid(&tank->level) && nxItemIsValid(&tank->capacity)) {
        tankSetFloat(&tank->remaining,
                     tank->capacity.value.value.Float * tank->level.value.value.Float / 100.0f);
    }
}

int tankFluidTypeValue(const NxVariant* value, uint8_t* out) {
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
        return 0;
    }
    // A negative number clamps to 255 and is refused with every other type above 5.
    nxVariantToN32(&v, 1);
    nxVariantFromN32(&v, NX_UN8);
    if (v.type.tp != NX_UN8 || v.value.Un8 > TANK_FLUID_TYPE_MAX) {
        return 0;
    }
    *out = v.value.Un8;
    return 1;
}

int tankCapacityRaw(const NxVariant* value, uint32_t* out) {
    double x;
    if (!cangateWrittenNumber(value, &x)) {
        return 0;
    }
    // In double: 429496 m3 times 10000 is beyond a float's exact integers, and the clamp must
    // see the true product.
    const double raw = x * TANK_CAPACITY_RAW_PER_M3;
    if (!(raw > 0.0)) {
        *out = 0;
    } else if (raw >= static_cast<double>(TANK_CAPACITY_LAST_VALID)) {
        // Above this the sender reads the field as one of its markers.
        *out = TANK_CAPACITY_LAST_VALID;
    } else {
        *out = static_cast<uint32_t>(raw);
    }
    return 1;
}

int tankCapacityReversed(uint16_t productCode, const char* softwareVersion) {
    if (productCode != TANK_REVERSED_CAPACITY_PRODUCT) {
        return 0;
    }
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    if (softwareVersion == nullptr ||
        std::sscanf(softwareVersion, "v%x.%x.%x", &major, &minor, &patch) != 3) {
        return -1;
    }
    const uint64_t version =
        static_cast<uint64_t>(major) * 65536u + static_cast<uint64_t>(minor) * 256u + patch;
    return version < TANK_REVERSED_CAPACITY_BEFORE ? 1 : 0;
}

uint32_t tankReverseBytes(uint32_t value) {
    return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}
