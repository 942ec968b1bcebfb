/*
 * Turns written variants into plain numbers, and from there into clamped raw tenths, refusing
 * whatever is no valid number.
 */
#include "cangate_units.hpp"

#include <cmath>

int cangateWrittenNumber(const NxVariant* value, double* out) {
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
        return 0;
    }
    nxVariantToFloat(&v);
    // A NaN would fail both comparisons in cangateTenthsRaw and reach the integer cast, so it
    // stops here.
    if ((v.type.tp != NX_FLOAT && nxVariantBitCount(v.type.tp) == 0) || std::isnan(v.value.Float)) {
        return 0;
    }
    *out = static_cast<double>(v.value.Float);
    return 1;
}

// Example: 12.5 gives 125, 7000 stops at 65533.
int cangateTenthsRaw(const NxVariant* value, uint16_t* out) {
    constexpr double top = 0xFFFD;
    double x;
    if (!cangateWrittenNumber(value, &x)) {
        return 0;
    }
    // In double, so that the clamp sees the true product.
    const double raw = x * 10.0;
    *out = raw <= 0.0 ? 0 : raw >= top ? static_cast<uint16_t>(top) : static_cast<uint16_t>(raw);
    return 1;
}
