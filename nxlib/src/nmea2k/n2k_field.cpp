/*
 * Takes fields off the current input stream, decides whether each is usable, scales it and stores
 * the result in an item. Most item decoders are fixed type and decimals settings for
 * nxInVariantScaled; the last two do their own arithmetic on the raw integer. An unusable field
 * still updates the item, to invalid, so no earlier value remains in it.
 */
#include "nmea2k/n2k_field.hpp"

#include "io/nx_variant_io.hpp"

namespace {
bool nxIsIntegerTp(uint32_t tp) {
    return tp == NX_UN8 || tp == NX_SN8 || tp == NX_UN16 || tp == NX_SN16 || tp == NX_UN32 ||
           tp == NX_SN32;
}

constexpr uint32_t N2K_SN32_OFFSET = 2000000000u;
} // namespace

void nxVariantDivPow10(NxVariant* variant, unsigned n) {
    // The conversion must come first because the division works on the Float member: 1234 with n =
    // 2 becomes 12.34.
    nxVariantToFloat(variant);
    float divisor = 1.0f;
    for (unsigned i = 0; i < n; ++i) {
        divisor *= 10.0f;
    }
    variant->value.Float /= divisor;
}

int nxInVariantScaled(NxVariant* variant, uint32_t type, unsigned decimals, int rangeCheck) {
    *variant = NxVariant{};
    // The reader picks the field width from the type code, so it has to be set before the call.
    variant->type.tp = type;
    nxInVariantLe(variant);
    // Codes 11 and 96-127 are pointers into the message; the others carry their markers.
    const bool pointer = type == NX_N2K_STRING_LAU || (type >= 96 && type <= 127);
    // The flag belongs to the whole stream and stays set, so after one cut-off field the later
    // ones are invalid too.
    bool valid = !nxInStreamCurrent()->overflow &&
                 (pointer ? variant->value.Ptr != nullptr : nxVariantIsValid(variant));
    if (valid && rangeCheck && nxIsIntegerTp(type) && nxVariantIsOutOfRange(variant)) {
        valid = false;
    }
    if (!valid) {
        nxVariantInvalidOfTp(variant, type);
        return 0;
    }
    // Without decimals the value keeps its integer type.
    if (decimals > 0) {
        nxVariantDivPow10(variant, decimals);
    }
    return 1;
}

int nxInVariantDec(NxVariant* variant, uint32_t type, unsigned decimals) {
    return nxInVariantScaled(variant, type, decimals, 0);
}

int nxInItem(NxItem* item, uint32_t type, unsigned decimals) {
    // Returns before reading, so without an item the stream does not move past the field.
    if (item == nullptr) {
        return 0;
    }
    NxVariant v;
    const int valid = nxInVariantDec(&v, type, decimals);
    nxItemSetLocal(item, &v);
    return valid;
}

int nxInItemSn16Dec2(NxItem* item) {
    return nxInItem(item, NX_SN16, 2);
}

int nxInItemSn16Dec1(NxItem* item) {
    return nxInItem(item, NX_SN16, 1);
}

int nxInItemUn16Dec2Checked(NxItem* item) {
    if (item == nullptr) {
        return 0;
    }
    NxVariant v;
    const int valid = nxInVariantScaled(&v, NX_UN16, 2, 1);
    nxItemSetLocal(item, &v);
    return valid;
}

int nxInItemUn32Dec2(NxItem* item) {
    return nxInItem(item, NX_UN32, 2);
}

int nxInItemUn16(NxItem* item) {
    return nxInItem(item, NX_UN16, 0);
}

int nxInItemUn16Cb(NxItem* item) {
    return nxInItemUn16(item);
}

int nxInItemUn16Div128(NxItem* item) {
    // Read before the item test, so the stream moves on even without an item.
    const uint16_t raw = nxInU16Le();
    if (item == nullptr) {
        return 0;
    }
    NxVariant v;
    if (nxInStreamCurrent()->overflow || raw == 0xFFFF) {
        nxVariantInvalidOfTp(&v, NX_UN32);
        nxItemSetLocal(item, &v);
        return 0;
    }
    // raw / 12.8 in whole tenths is raw * 100 / 128: at most 6,553,400, so no 32-bit overflow
    // anywhere in the 16-bit range.
    const uint32_t tenths = static_cast<uint32_t>(raw) * 100u / 128u;
    nxVariantFloat(&v, static_cast<float>(tenths) / 10.0f);
    nxItemSetLocal(item, &v);
    return 1;
}

int nxInItemSn32Offset(NxItem* item) {
    const uint32_t raw = nxInU32Le();
    if (item == nullptr) {
        return 0;
    }
    if (nxInStreamCurrent()->overflow || raw == 0xFFFFFFFFu) {
        nxItemInvalidate(item);
        return 0;
    }
    NxVariant v;
    // Subtracting in 64 bits lets a raw value below the offset come out negative: 1,999,999,500
    // gives -500.
    nxVariantSn32(&v, static_cast<int32_t>(static_cast<int64_t>(raw) - N2K_SN32_OFFSET));
    nxItemSetLocal(item, &v);
    return 1;
}
