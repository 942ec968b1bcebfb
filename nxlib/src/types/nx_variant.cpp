/*
 * Builds, checks, converts, compares and prints tagged values whose meaning depends on the type
 * code stored beside the union. The constructors clear the union and set the code before writing a
 * member, and the other functions pick the member to read from that code. Conversions work in
 * place: integers pass through a 64-bit intermediate, floats through a clamp done in double, so a
 * number too large for its target becomes that type's invalid marker. Bit fields are special,
 * because conversion to float keeps their code and only the order of calls tells which member is
 * live. Owned storage is released only by nxVariantFree, directly or through nxVariantInvalidate,
 * so a caller must free an owning variant before building a new value in it.
 */
#include "types/nx_variant.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace {

constexpr const char* kModule = "Variant";

// Codes kept for old callers: 5 and 6 load as 32-bit values, 11 keeps its pointer.
constexpr uint32_t kTp5 = 5;
constexpr uint32_t kTp6 = 6;
constexpr uint32_t kTp11 = 11;

// A quiet NaN with fixed bits, so an invalidated float serializes the same way each time (00 00 C0
// 7F from nxVariantToByteBuffer). The validity check accepts any NaN as invalid, not just this
// pattern.
constexpr uint32_t kNanBits = 0x7FC00000u;

// Relies on the codes NX_BIT1 to NX_BIT32 being contiguous; a new type code must not be placed
// inside that range.
bool isBitField(uint32_t tp) {
    return tp >= NX_BIT1 && tp <= NX_BIT32;
}
bool isPtrBitField(uint32_t tp) {
    return tp >= NX_PTR_BIT1 && tp <= NX_PTR_BIT32;
}
bool isText(uint32_t tp) {
    return tp == NX_STR || tp == NX_HEAP_STR;
}
bool isBuffer(uint32_t tp) {
    return tp == NX_BUF || tp == NX_HEAP;
}
// The types whose Ptr came from malloc or strdup and goes to free. A type listed here must never
// hold a borrowed pointer.
bool isOwned(uint32_t tp) {
    return tp == NX_HEAP || tp == NX_HEAP_STR;
}

// All n bits set: the invalid marker of an n-bit field.
uint32_t bitMask(unsigned n) {
    // Shifting a 32-bit value by 32 is undefined, so the full width has its own result. For n = 4
    // the mask is (1 << 4) - 1 = 0xF.
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
}

// Declared noreturn, so callers may end a default branch with it and need no return value after
// it.
[[noreturn]] void unknownType(const char* text) {
    nxLogError(kModule, "%s", text);
    nxAssertFail(text, __FILE__, __LINE__, __func__);
}

// All bytes of the value to zero. Assigning `{}` to the union zeroes its first member only (one
// byte) with some compilers, which leaves the rest of a pointer behind: an invalid heap value
// then held a stray pointer that the next replacement freed.
void clearValue(NxVariantValue& x) {
    std::memset(&x, 0, sizeof x);
}

// Overwrites the old value without freeing it and hands back v so that the caller can write the
// member in the same expression. Until that write, a pointer type holds null and therefore counts
// as invalid.
NxVariant* setType(NxVariant* v, uint32_t tp, uint8_t len = 0) {
    clearValue(v->value);
    v->type.tp = tp;
    v->type.len = len;
    return v;
}

// The length is stored in 8 bits, so it is checked before narrowing: 256 would otherwise be stored
// as 0. For a float array the limit applies to the number of floats, not bytes.
uint8_t checkedLen(size_t len) {
    NX_ASSERT(len <= 255);
    return static_cast<uint8_t>(len);
}

// A float (or double) into an integer range, truncated toward zero: below the minimum gives
// the minimum, NaN and above the maximum the maximum (the invalid marker). The comparisons run
// in double, so the cast never sees a value outside the target range.
template <typename T> T clampFromFloat(double x) {
    // Double represents both limits of all the integer types used here exactly, including
    // 4294967295; float would round that one up to 4294967296 and let an oversized value reach the
    // cast.
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    // NaN has to be tested explicitly because each comparison with it is false, and it would
    // otherwise fall through to the cast. For uint8_t, 300.0 gives 255, 254.9 gives 254 and -3.0
    // gives 0.
    if (std::isnan(x) || x > hi) {
        return std::numeric_limits<T>::max();
    }
    if (x < lo) {
        return std::numeric_limits<T>::min();
    }
    return static_cast<T>(std::trunc(x));
}

// The numeric value of an integer variant; false for other types.
bool integerValue(const NxVariant* v, int64_t* out) {
    switch (v->type.tp) {
    case NX_UN8:
        *out = v->value.Un8;
        return true;
    case NX_SN8:
        *out = v->value.Sn8;
        return true;
    case NX_UN16:
        *out = v->value.Un16;
        return true;
    case NX_SN16:
        *out = v->value.Sn16;
        return true;
    case NX_UN32:
        *out = v->value.Un32;
        return true;
    case NX_SN32:
        *out = v->value.Sn32;
        return true;
    default:
        if (isBitField(v->type.tp)) {
            *out = v->value.Un32;
            return true;
        }
        return false;
    }
}

// Clamping at the top yields the invalid marker: 300 into uint8_t becomes 255, which
// nxVariantIsValid rejects as NX_UN8.
template <typename T> T clampInt(int64_t x) {
    if (x < std::numeric_limits<T>::min()) {
        return std::numeric_limits<T>::min();
    }
    if (x > std::numeric_limits<T>::max()) {
        return std::numeric_limits<T>::max();
    }
    return static_cast<T>(x);
}

// Returns null when malloc fails. With null bytes the storage is allocated but left uninitialized,
// which is how nxVariantHeap gets a buffer for its caller to fill.
void* copyBytes(const void* bytes, size_t len) {
    // An empty heap buffer is still a valid buffer, so never ask malloc for 0 bytes.
    void* p = std::malloc(len ? len : 1);
    if (p && bytes && len) {
        std::memcpy(p, bytes, len);
    }
    return p;
}

} // namespace

NxVariant* nxVariantUn8(NxVariant* v, uint8_t value) {
    setType(v, NX_UN8)->value.Un8 = value;
    return v;
}
NxVariant* nxVariantSn8(NxVariant* v, int8_t value) {
    setType(v, NX_SN8)->value.Sn8 = value;
    return v;
}
NxVariant* nxVariantUn16(NxVariant* v, uint16_t value) {
    setType(v, NX_UN16)->value.Un16 = value;
    return v;
}
NxVariant* nxVariantSn16(NxVariant* v, int16_t value) {
    setType(v, NX_SN16)->value.Sn16 = value;
    return v;
}
NxVariant* nxVariantUn32(NxVariant* v, uint32_t value) {
    setType(v, NX_UN32)->value.Un32 = value;
    return v;
}
NxVariant* nxVariantSn32(NxVariant* v, int32_t value) {
    setType(v, NX_SN32)->value.Sn32 = value;
    return v;
}
NxVariant* nxVariantFloat(NxVariant* v, float value) {
    setType(v, NX_FLOAT)->value.Float = value;
    return v;
}
// The value is stored as given, without masking it to n bits, so the caller has to pass one that
// fits the field.
NxVariant* nxVariantBits(NxVariant* v, unsigned n, uint32_t value) {
    NX_ASSERT(n >= 1 && n <= 32);
    setType(v, nxVariantBitsTp(n))->value.Un32 = value;
    return v;
}
// Borrows the text: the const is cast away only to fit the union, and the text must outlive the
// variant and its copies.
NxVariant* nxVariantStr(NxVariant* v, const char* text) {
    setType(v, NX_STR)->value.Ptr = const_cast<char*>(text);
    return v;
}
NxVariant* nxVariantBuf(NxVariant* v, const void* bytes, size_t len) {
    setType(v, NX_BUF, checkedLen(len))->value.Ptr = const_cast<void*>(bytes);
    return v;
}
NxVariant* nxVariantFloatArray(NxVariant* v, const float* floats, size_t count) {
    setType(v, NX_FLOAT_ARRAY, checkedLen(count))->value.Ptr = const_cast<float*>(floats);
    return v;
}
// The contents are uninitialized until the caller writes them through Ptr. If the allocation
// failed, Ptr is null and the variant is invalid, so check that before writing.
NxVariant* nxVariantHeap(NxVariant* v, size_t len) {
    setType(v, NX_HEAP, checkedLen(len))->value.Ptr = copyBytes(nullptr, len);
    return v;
}
NxVariant* nxVariantHeapCopy(NxVariant* v, const void* bytes, size_t len) {
    setType(v, NX_HEAP, checkedLen(len))->value.Ptr = copyBytes(bytes, len);
    return v;
}
NxVariant* nxVariantHeapStr(NxVariant* v, const char* text) {
    setType(v, NX_HEAP_STR)->value.Ptr = text ? strdup(text) : nullptr;
    return v;
}

// Only the member that belongs to the type code is read. Codes without a case here, such as bit
// fields held by reference, end in unknownType instead of returning 0.
int nxVariantIsValid(const NxVariant* v) {
    const NxVariantValue& x = v->value;
    switch (v->type.tp) {
    case NX_UNKNOWN:
        return 0;
    case NX_UN8:
        return x.Un8 != 0xFF;
    case NX_SN8:
        return x.Sn8 != 0x7F;
    case NX_UN16:
        return x.Un16 != 0xFFFF;
    case NX_SN16:
        return x.Sn16 != 0x7FFF;
    case NX_UN32:
        return x.Un32 != 0xFFFFFFFFu;
    case NX_SN32:
        return x.Sn32 != 0x7FFFFFFF;
    case NX_FLOAT:
        return !std::isnan(x.Float);
    case NX_STR:
    case NX_BUF:
    case NX_HEAP:
    case NX_HEAP_STR:
        return x.Ptr != nullptr;
    // The general bit field rule would reject a field with all its bits set, which for one bit is
    // the ordinary value 1. This case therefore has to come before the default branch.
    case NX_BIT1:
        return 1;
    case NX_FLOAT_ARRAY:
        return x.Ptr != nullptr && v->type.len != 0;
    default:
        if (isBitField(v->type.tp)) {
            return x.Un32 != bitMask(nxVariantBitCount(v->type.tp));
        }
        unknownType("nxVariantIsValid: Unknown type!");
    }
}

// Defined for the six plain integer types only. A float, text, buffer or bit field ends in
// unknownType, so callers must know the type first.
int nxVariantIsOutOfRange(const NxVariant* v) {
    const NxVariantValue& x = v->value;
    switch (v->type.tp) {
    case NX_UN8:
        return x.Un8 == 0xFE;
    case NX_SN8:
        return x.Sn8 == 0x7E;
    case NX_UN16:
        return x.Un16 == 0xFFFE;
    case NX_SN16:
        return x.Sn16 == 0x7FFE;
    case NX_UN32:
        return x.Un32 == 0xFFFFFFFEu;
    case NX_SN32:
        return x.Sn32 == 0x7FFFFFFE;
    default:
        unknownType("nxVariantIsOutOfRange: Unknown type!");
    }
}

// The serialized width, which exists only for the plain integers and the float. It is not the
// length of a buffer or text; those types end in the assertion.
size_t nxVariantBufSize(const NxVariant* v) {
    switch (v->type.tp) {
    case NX_UN8:
    case NX_SN8:
        return 1;
    case NX_UN16:
    case NX_SN16:
        return 2;
    case NX_UN32:
    case NX_SN32:
    case NX_FLOAT:
        return 4;
    default:
        nxLogError(kModule, "nxVariantBufSize unknown type: %d", static_cast<int>(v->type.tp));
        nxAssertFail("nxVariantBufSize: Unknown type!", __FILE__, __LINE__, __func__);
    }
}

// Also serves as the test for a bit field, since the result is 0 for every other code. NX_BIT4 is
// 0x23 = 35, and 35 - 31 = 4.
unsigned nxVariantBitCount(uint32_t tp) {
    return isBitField(tp) ? tp - 31 : 0;
}
unsigned nxVariantPtrBitCount(uint32_t tp) {
    return isPtrBitField(tp) ? tp - 95 : 0;
}

int nxVariantIsNumeric(const NxVariant* v) {
    return (v->type.tp >= NX_UN8 && v->type.tp <= NX_FLOAT) || isBitField(v->type.tp);
}

int nxVariantIsBuffer(const NxVariant* v) {
    return isBuffer(v->type.tp);
}

// The type, and for NX_HEAP also the length, must be set in v before the call, because they decide
// how source is read. Numbers are copied in host byte order from memory that need not be aligned.
// Storage that v already owns is not freed.
void nxVariantFromPtr(NxVariant* v, const void* source) {
    const uint32_t tp = v->type.tp;
    switch (tp) {
    case NX_UN8:
    case NX_SN8:
        // Cleared first so that the bytes of the union beyond the one copied are zero and not
        // remains of an earlier value.
        clearValue(v->value);
        std::memcpy(&v->value, source, 1);
        return;
    case NX_UN16:
    case NX_SN16:
        clearValue(v->value);
        std::memcpy(&v->value, source, 2);
        return;
    case kTp5:
    case kTp6:
    case NX_UN32:
    case NX_SN32:
    case NX_FLOAT:
        clearValue(v->value);
        std::memcpy(&v->value, source, 4);
        return;
    case NX_STR:
    case kTp11:
    case NX_BUF:
        // Only the pointer is taken over, so source must stay alive as long as the variant is
        // read; a buffer keeps the length already in its type.
        v->value.Ptr = const_cast<void*>(source);
        return;
    case NX_HEAP:
        v->value.Ptr = copyBytes(source, v->type.len);
        return;
    case NX_HEAP_STR:
        v->value.Ptr = source ? strdup(static_cast<const char*>(source)) : nullptr;
        return;
    default:
        if (isPtrBitField(tp)) {
            v->value.Ptr = const_cast<void*>(source);
            return;
        }
        unknownType("nxVariantFromPtr: Unknown type!");
    }
}

int nxVariantToByteBuffer(const NxVariant* v, void* target, size_t size) {
    // Types without a fixed width stop in nxVariantBufSize, so the 0 returned below means only
    // that the target is too small; nothing has been written then.
    const size_t n = nxVariantBufSize(v);
    if (size < n) {
        nxLogError(kModule, "ERROR: nxVariantToByteBuffer: target buffer too small");
        return 0;
    }
    // Signed values are read through the unsigned member of the same width, which gives their bit
    // pattern without sign extension.
    uint32_t bits = v->type.tp == NX_FLOAT ? std::bit_cast<uint32_t>(v->value.Float)
                    : n == 1               ? v->value.Un8
                    : n == 2               ? v->value.Un16
                                           : v->value.Un32;
    auto* out = static_cast<uint8_t*>(target);
    // Writes the lowest byte first whatever the byte order of the host: an NX_UN16 of 0x1234
    // becomes 34 12.
    for (size_t i = 0; i < n; ++i, bits >>= 8) {
        out[i] = static_cast<uint8_t>(bits);
    }
    return 1;
}

// Keeps the type code and replaces the value by the marker that nxVariantIsValid looks for.
// NX_UNKNOWN is already invalid and stays untouched.
void nxVariantInvalidate(NxVariant* v) {
    NxVariantValue& x = v->value;
    const uint32_t tp = v->type.tp;
    switch (tp) {
    case NX_UNKNOWN:
        return;
    case NX_UN8:
        clearValue(x);
        x.Un8 = 0xFF;
        return;
    case NX_SN8:
        clearValue(x);
        x.Sn8 = 0x7F;
        return;
    case NX_UN16:
        clearValue(x);
        x.Un16 = 0xFFFF;
        return;
    case NX_SN16:
        clearValue(x);
        x.Sn16 = 0x7FFF;
        return;
    case kTp5:
    case NX_UN32:
        clearValue(x);
        x.Un32 = 0xFFFFFFFFu;
        return;
    case NX_SN32:
        clearValue(x);
        x.Sn32 = 0x7FFFFFFF;
        return;
    case NX_FLOAT:
        clearValue(x);
        x.Float = std::bit_cast<float>(kNanBits);
        return;
    case NX_STR:
    case NX_BUF:
        x.Ptr = nullptr;
        return;
    case NX_FLOAT_ARRAY:
        // The pointer stays and the length alone marks the array as invalid, so the count is lost
        // and has to be set again with new data.
        v->type.len = 0;
        return;
    case NX_HEAP:
    case NX_HEAP_STR:
        // Releases the storage, and the null pointer left behind is the invalid marker. Plain
        // copies of this variant share that storage and must not be used afterwards.
        nxVariantFree(v);
        return;
    case NX_BIT1:
        nxLogError(kModule, "nxVariantInvalidate called for a bit....");
        nxAssertFail("nxVariantInvalidate: NX_BIT1 has no invalid value", __FILE__, __LINE__,
                     __func__);
    default:
        if (isBitField(tp)) {
            clearValue(x);
            x.Un32 = bitMask(nxVariantBitCount(tp));
            return;
        }
        unknownType("nxVariantInvalidate: Unknown type!");
    }
}

NxVariant* nxVariantInvalidOfType(NxVariant* v, NxVariantType type) {
    // Clearing first matters for the owning types: nxVariantInvalidate then frees a null pointer,
    // which does nothing. Storage that v owned before is not released here. The type is passed by
    // value, so a caller can pass v's own type.
    setType(v, type.tp, type.len);
    nxVariantInvalidate(v);
    return v;
}

NxVariant* nxVariantInvalidOfTp(NxVariant* v, uint32_t tp) {
    return nxVariantInvalidOfType(v, NxVariantType{.tp = tp, .len = 0});
}

void nxVariantFree(NxVariant* v) {
    if (isOwned(v->type.tp)) {
        std::free(v->value.Ptr);
        // Nulling the pointer makes a second call harmless and leaves an owning variant invalid,
        // with its type unchanged.
        v->value.Ptr = nullptr;
    }
}

unsigned nxVariantToFloat(NxVariant* v) {
    const uint32_t tp = v->type.tp;
    if (isBitField(tp)) {
        // A bit field keeps its code although the union now holds a float, so that
        // nxVariantFromFloat can restore the field later. Until then, functions that read Un32 for
        // this code, such as nxVariantIsValid, would see the bits of the float. Calling this twice
        // would convert those bits again.
        v->value.Float = static_cast<float>(v->value.Un32);
        return nxVariantBitCount(tp);
    }
    int64_t x;
    // Invalid markers convert like numbers: an NX_UN8 of 0xFF becomes 255.0, and
    // nxVariantFromFloat turns that back into 0xFF. Texts and buffers are left alone and also
    // return 0.
    if (tp != NX_FLOAT && integerValue(v, &x)) {
        nxVariantFloat(v, static_cast<float>(x));
    }
    return 0;
}

// Scaling only applies to what nxVariantToFloat turned into a float: a text or buffer pointer
// must never be overwritten by arithmetic.
static bool holdsFloat(const NxVariant* v) {
    // The type code cannot show whether a bit field was converted, so for those the answer holds
    // only after nxVariantToFloat.
    return v->type.tp == NX_FLOAT || isBitField(v->type.tp);
}

unsigned nxVariantScaleToFloat(NxVariant* v, const NxVariantScale* scale) {
    const unsigned bits = nxVariantToFloat(v);
    if (holdsFloat(v)) {
        // With factor 0.5 and offset -10, a raw 100 becomes 100 * 0.5 - 10 = 40.
        v->value.Float = v->value.Float * scale->factor + scale->offset;
    }
    return bits;
}

unsigned nxVariantScaleFromFloat(NxVariant* v, const NxVariantScale* scale) {
    const unsigned bits = nxVariantToFloat(v);
    if (holdsFloat(v)) {
        // The inverse of nxVariantScaleToFloat, so the offset comes off before the division: (40 +
        // 10) / 0.5 = 100. The factor must not be zero.
        v->value.Float = (v->value.Float - scale->offset) / scale->factor;
    }
    return bits;
}

unsigned nxVariantFromFloat(NxVariant* v, uint32_t tp) {
    // The width is taken before the switch, because converting a bit field to a plain type
    // replaces its code.
    const unsigned bits = nxVariantBitCount(v->type.tp);
    if (!holdsFloat(v)) {
        return bits;
    }
    // Reads the float member, so a bit field must have passed through nxVariantToFloat first; its
    // untouched integer would be misread as float bits.
    const double x = v->value.Float;
    switch (tp) {
    case NX_UN8:
        nxVariantUn8(v, clampFromFloat<uint8_t>(x));
        break;
    case NX_SN8:
        nxVariantSn8(v, clampFromFloat<int8_t>(x));
        break;
    case NX_UN16:
        nxVariantUn16(v, clampFromFloat<uint16_t>(x));
        break;
    case NX_SN16:
        nxVariantSn16(v, clampFromFloat<int16_t>(x));
        break;
    case NX_UN32:
        nxVariantUn32(v, clampFromFloat<uint32_t>(x));
        break;
    case NX_SN32:
        nxVariantSn32(v, clampFromFloat<int32_t>(x));
        break;
    case NX_FLOAT:
        // For a converted bit field the union already holds the float, so changing the code is
        // enough.
        v->type.tp = NX_FLOAT;
        break;
    default:
        // An n-bit field converted by nxVariantToFloat goes back to its integer and keeps its
        // code; other targets leave the variant as it is.
        if (bits) {
            const uint32_t n = clampFromFloat<uint32_t>(x);
            clearValue(v->value);
            v->value.Un32 = n;
        }
        break;
    }
    return bits;
}

void nxVariantToN32(NxVariant* v, int keepInvalid) {
    const uint32_t tp = v->type.tp;
    if (tp == NX_UN32 || tp == NX_SN32) {
        return;
    }
    int64_t x;
    const bool integer = integerValue(v, &x);
    if (!integer && tp != NX_FLOAT) {
        nxLogError(kModule, "nxVariantToN32 unknown type: %d", static_cast<int>(tp));
        return;
    }
    // Validity must be read before the conversion replaces type and value. An invalid NX_UN8 of
    // 0xFF would otherwise turn into a valid 255; with keepInvalid it ends as 0xFFFFFFFF. NX_BIT1
    // always counts as valid, so it never reaches the nxVariantInvalidate call below that would
    // assert.
    const bool invalid = keepInvalid && !nxVariantIsValid(v);
    if (tp == NX_FLOAT) {
        // NaN clamps to 0x7FFFFFFF, the marker of NX_SN32, so an invalid float stays invalid even
        // without keepInvalid.
        nxVariantSn32(v, clampFromFloat<int32_t>(v->value.Float));
    } else if (tp == NX_UN8 || tp == NX_UN16 || isBitField(tp)) {
        nxVariantUn32(v, static_cast<uint32_t>(x));
    } else {
        nxVariantSn32(v, static_cast<int32_t>(x));
    }
    if (invalid) {
        nxVariantInvalidate(v);
    }
}

void nxVariantToN32Checked(NxVariant* v) {
    nxVariantToN32(v, 1);
}

unsigned nxVariantFromN32(NxVariant* v, uint32_t tp) {
    // Bit fields are not converted; the caller gets their width and v unchanged.
    if (const unsigned bits = nxVariantBitCount(v->type.tp)) {
        return bits;
    }
    int64_t x;
    if (!integerValue(v, &x)) {
        return 0;
    }
    switch (tp) {
    case NX_UN8:
        // Negative sources read as large unsigned values and clamp to the maximum.
        nxVariantUn8(v, x < 0 ? 0xFF : clampInt<uint8_t>(x));
        break;
    case NX_SN8:
        nxVariantSn8(v, clampInt<int8_t>(x));
        break;
    case NX_UN16:
        nxVariantUn16(v, x < 0 ? 0xFFFF : clampInt<uint16_t>(x));
        break;
    case NX_SN16:
        nxVariantSn16(v, clampInt<int16_t>(x));
        break;
    case NX_FLOAT:
        nxVariantFloat(v, static_cast<float>(x));
        break;
    // The 32-bit targets land here too: the variant keeps its current type, so NX_SN32 does not
    // become NX_UN32.
    default:
        break;
    }
    return 0;
}

int nxVariantEqual(const NxVariant* a, const NxVariant* b) {
    const bool validA = nxVariantIsValid(a);
    const bool validB = nxVariantIsValid(b);
    // Two invalid values are equal whatever their types, so an invalid text equals an invalid
    // number.
    if (!validA && !validB) {
        return 1;
    }
    const uint32_t ta = a->type.tp;
    const uint32_t tb = b->type.tp;
    if (nxVariantIsNumeric(a) && nxVariantIsNumeric(b)) {
        // The conversions work in place, so they run on copies; both operands are numeric here and
        // own no storage.
        NxVariant ca = *a;
        NxVariant cb = *b;
        if (ta != NX_FLOAT && tb != NX_FLOAT) {
            // The checked form keeps an invalid marker distinct from a valid number of the same
            // size: an NX_UN8 of 0xFF becomes 0xFFFFFFFF and differs from an NX_UN16 of 255.
            nxVariantToN32Checked(&ca);
            nxVariantToN32Checked(&cb);
            int64_t xa;
            int64_t xb;
            // The 64-bit comparison keeps signs apart: an NX_SN8 of -1 does not equal an NX_UN32
            // of 0xFFFFFFFF.
            return integerValue(&ca, &xa) && integerValue(&cb, &xb) && xa == xb;
        }
        nxVariantToFloat(&ca);
        nxVariantToFloat(&cb);
        const float fa = ca.value.Float;
        const float fb = cb.value.Float;
        return fa == fb || (std::isnan(fa) && std::isnan(fb));
    }
    const void* pa = a->value.Ptr;
    const void* pb = b->value.Ptr;
    // Borrowed and owned texts compare by content, so an NX_STR can equal an NX_HEAP_STR. The null
    // checks cover the case where just one side is invalid.
    if (isText(ta) && isText(tb)) {
        return pa == pb ||
               (pa && pb &&
                std::strcmp(static_cast<const char*>(pa), static_cast<const char*>(pb)) == 0);
    }
    if (isBuffer(ta) && isBuffer(tb)) {
        return a->type.len == b->type.len &&
               (pa == pb || (pa && pb && std::memcmp(pa, pb, a->type.len) == 0));
    }
    if (ta == NX_FLOAT_ARRAY && tb == NX_FLOAT_ARRAY) {
        // A comparison of bytes, not of numbers: 0.0 and -0.0 differ, while NaNs with identical
        // bits match. The length counts floats, hence the multiplication.
        return pa && pb && a->type.len == b->type.len &&
               std::memcmp(pa, pb, a->type.len * sizeof(float)) == 0;
    }
    return 0;
}

// Returns the length the full text needs, which can exceed what was written. An encoding error
// counts as 0 so that it cannot turn into a huge size_t.
static size_t formatted(char* buffer, size_t size, const char* format, auto... args) {
    const int n = std::snprintf(buffer, size, format, args...);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

static size_t emptyText(char* buffer, size_t size) {
    if (buffer && size) {
        buffer[0] = '\0';
    }
    return 0;
}

// Does not look at validity: an invalid NX_UN8 prints as 255. nxVariantFormatUnit filters those
// out before it calls this.
size_t nxVariantSprintf(const NxVariant* v, const NxVariantFmt* fmt, char* buffer, size_t size) {
    const NxVariantValue& x = v->value;
    const uint32_t tp = v->type.tp;
    if (isBitField(tp)) {
        return formatted(buffer, size, "%X", x.Un32);
    }
    switch (tp) {
    case NX_UN8:
        return formatted(buffer, size, "%u", static_cast<unsigned>(x.Un8));
    case NX_UN16:
        return formatted(buffer, size, "%u", static_cast<unsigned>(x.Un16));
    case NX_UN32:
        return formatted(buffer, size, "%u", x.Un32);
    case NX_SN8:
        return formatted(buffer, size, "%d", static_cast<int>(x.Sn8));
    case NX_SN16:
        return formatted(buffer, size, "%d", static_cast<int>(x.Sn16));
    case NX_SN32:
        return formatted(buffer, size, "%d", x.Sn32);
    case NX_FLOAT: {
        const int decimals = fmt ? fmt->decimals : 0;
        char format[10];
        // Builds the format at run time: two decimals give "%.2f".
        const int n = std::snprintf(format, sizeof format, "%%.%df", decimals);
        // A negative count would not be a precision at all; an oversized one does not fit.
        if (decimals < 0 || n < 0 || static_cast<size_t>(n) >= sizeof format) {
            return emptyText(buffer, size);
        }
        return formatted(buffer, size, format, static_cast<double>(x.Float));
    }
    case NX_STR:
    case NX_HEAP_STR:
        return formatted(buffer, size, "%s", x.Ptr ? static_cast<const char*>(x.Ptr) : "");
    case NX_BUF:
    case NX_HEAP:
        return formatted(buffer, size, "buffer (%d bytes)", static_cast<int>(v->type.len));
    case NX_FLOAT_ARRAY:
        return formatted(buffer, size, "float array");
    default:
        nxLogError(kModule, "nxVariantSprintf unknown type: %d", static_cast<int>(tp));
        nxAssertFail("nxVariantSprintf: Unknown type!", __FILE__, __LINE__, __func__);
    }
}

size_t nxVariantFormatUnit(const NxVariant* v, const void* ctx, char* buffer, size_t size) {
    if (!nxVariantIsValid(v)) {
        return emptyText(buffer, size);
    }
    const auto* fmt = static_cast<const NxVariantFmt*>(ctx);
    const size_t n = nxVariantSprintf(v, fmt, buffer, size);
    // A number that filled the buffer leaves no room for the unit, and size - n below would wrap
    // around. A missing record or unit also ends here.
    if (n >= size || !fmt || !fmt->unit) {
        return n;
    }
    // The unit overwrites the terminator of the number: 12.34 with one decimal and "A" writes
    // "12.3", then "A" at offset 4, and returns 5.
    return n + formatted(buffer + n, size - n, "%s", fmt->unit);
}
