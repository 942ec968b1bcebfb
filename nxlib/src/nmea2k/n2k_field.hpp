#pragma once
// Decoders that turn NMEA 2000 fields of the current input stream into item values. Every
// field type marks "not available" with its largest value (and "out of range" with the one
// below); such a field, and one cut off by the end of the message, makes the value invalid.
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cstdint>

// Converts the variant to a float divided by 10^n.
void nxVariantDivPow10(NxVariant* variant, unsigned n);
// Reads a field of the type; 1 when valid. Invalid: the stream ran out, the field holds the
// type's "not available" marker, or (with rangeCheck) its "out of range" marker. A valid value
// with decimals becomes a float divided by 10^decimals.
int nxInVariantScaled(NxVariant* variant, uint32_t type, unsigned decimals, int rangeCheck);
int nxInVariantDec(NxVariant* variant, uint32_t type, unsigned decimals);

// The same into an item's value (none: nothing, 0).
int nxInItem(NxItem* item, uint32_t type, unsigned decimals);
int nxInItemSn16Dec2(NxItem* item);
int nxInItemSn16Dec1(NxItem* item);
int nxInItemUn16Dec2Checked(NxItem* item);
int nxInItemUn32Dec2(NxItem* item);
int nxInItemUn16(NxItem* item);
int nxInItemUn16Cb(NxItem* item);
// A 16-bit count of 1/128 (raw / 12.8), rounded down to tenths and set as a float with one
// decimal: 1280 gives 100.0, 65534 gives 5119.8; 0xFFFF is "not available".
int nxInItemUn16Div128(NxItem* item);
// A 32-bit field with an offset of 2,000,000,000: raw 2,000,000,500 gives 500.
int nxInItemSn32Offset(NxItem* item);
