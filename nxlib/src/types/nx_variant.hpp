// Tagged value: the one value type of items, streams and device codecs.
//
// Every numeric type reserves its largest value (NaN for floats, a null pointer for texts and
// buffers) as "invalid", the way the devices mark values that are not available; the integer
// types reserve the value below that as "out of range". A variant owns storage only for
// NX_HEAP and NX_HEAP_STR; copying a variant copies the pointer, not the storage.
#pragma once

#include <cstddef>
#include <cstdint>

// Type codes (NxVariantType::tp).
inline constexpr uint32_t NX_UNKNOWN = 0;
inline constexpr uint32_t NX_UN8 = 1;
inline constexpr uint32_t NX_SN8 = 2;
inline constexpr uint32_t NX_UN16 = 3;
inline constexpr uint32_t NX_SN16 = 4;
// Codes 5 and 6 are 32-bit storage codes that no program uses any more; 11 is a pointer code.
inline constexpr uint32_t NX_UN32 = 7;
inline constexpr uint32_t NX_SN32 = 8;
inline constexpr uint32_t NX_FLOAT = 9;
inline constexpr uint32_t NX_STR = 10;
inline constexpr uint32_t NX_BUF = 0x1F;
// n-bit fields: code 31 + n for n = 1..32, the value in Un32; all n bits set is invalid,
// except for the single bit, which is always valid.
inline constexpr uint32_t NX_BIT1 = 0x20;
inline constexpr uint32_t NX_BIT2 = 0x21;
inline constexpr uint32_t NX_BIT3 = 0x22;
inline constexpr uint32_t NX_BIT4 = 0x23;
inline constexpr uint32_t NX_BIT5 = 0x24;
inline constexpr uint32_t NX_BIT6 = 0x25;
inline constexpr uint32_t NX_BIT7 = 0x26;
inline constexpr uint32_t NX_BIT8 = 0x27;
inline constexpr uint32_t NX_BIT9 = 0x28;
inline constexpr uint32_t NX_BIT10 = 0x29;
inline constexpr uint32_t NX_BIT11 = 0x2A;
inline constexpr uint32_t NX_BIT12 = 0x2B;
inline constexpr uint32_t NX_BIT13 = 0x2C;
inline constexpr uint32_t NX_BIT14 = 0x2D;
inline constexpr uint32_t NX_BIT15 = 0x2E;
inline constexpr uint32_t NX_BIT16 = 0x2F;
inline constexpr uint32_t NX_BIT17 = 0x30;
inline constexpr uint32_t NX_BIT18 = 0x31;
inline constexpr uint32_t NX_BIT19 = 0x32;
inline constexpr uint32_t NX_BIT20 = 0x33;
inline constexpr uint32_t NX_BIT21 = 0x34;
inline constexpr uint32_t NX_BIT22 = 0x35;
inline constexpr uint32_t NX_BIT23 = 0x36;
inline constexpr uint32_t NX_BIT24 = 0x37;
inline constexpr uint32_t NX_BIT25 = 0x38;
inline constexpr uint32_t NX_BIT26 = 0x39;
inline constexpr uint32_t NX_BIT27 = 0x3A;
inline constexpr uint32_t NX_BIT28 = 0x3B;
inline constexpr uint32_t NX_BIT29 = 0x3C;
inline constexpr uint32_t NX_BIT30 = 0x3D;
inline constexpr uint32_t NX_BIT31 = 0x3E;
inline constexpr uint32_t NX_BIT32 = 0x3F;
// n-bit fields held by reference: code 95 + n for n = 1..32, Ptr points at the bits.
inline constexpr uint32_t NX_PTR_BIT1 = 0x60;
inline constexpr uint32_t NX_PTR_BIT32 = 0x7F;
inline constexpr uint32_t NX_FLOAT_ARRAY = 0x80;
inline constexpr uint32_t NX_HEAP = 0x81;
inline constexpr uint32_t NX_HEAP_STR = 0x82;

// The type code of an n-bit field (n = 1..32), by value or by reference.
constexpr uint32_t nxVariantBitsTp(unsigned n) {
    return 31 + n;
}
constexpr uint32_t nxVariantPtrBitsTp(unsigned n) {
    return 95 + n;
}

union NxVariantValue {
    uint8_t Un8;
    int8_t Sn8;
    uint16_t Un16;
    int16_t Sn16;
    uint32_t Un32;
    int32_t Sn32;
    float Float;
    void* Ptr;
};

struct NxVariantType {
    uint32_t tp;
    uint8_t len; // bytes of a buffer, floats of a float array
};

struct NxVariant {
    NxVariantValue value;
    NxVariantType type;
};

// Text output: digits after the point for floats, and the unit appended after the number.
struct NxVariantFmt {
    int decimals;
    const char* unit;
};

inline constexpr NxVariantFmt nxVariantFmtPlain{.decimals = 0, .unit = nullptr};
inline constexpr NxVariantFmt nxVariantFmtCelsius1{.decimals = 1, .unit = "C"};
inline constexpr NxVariantFmt nxVariantFmtAmps1{.decimals = 1, .unit = "A"};
inline constexpr NxVariantFmt nxVariantFmtPercent0{.decimals = 0, .unit = "%"};
inline constexpr NxVariantFmt nxVariantFmtWatts0{.decimals = 0, .unit = "W"};
inline constexpr NxVariantFmt nxVariantFmtVolts2{.decimals = 2, .unit = "V"};
inline constexpr NxVariantFmt nxVariantFmtVolts1{.decimals = 1, .unit = "V"};

struct NxVariantScale {
    float offset;
    float factor;
};

// Setters: set type and value (and len where given); none frees what the variant held.
NxVariant* nxVariantUn8(NxVariant* v, uint8_t value);
NxVariant* nxVariantSn8(NxVariant* v, int8_t value);
NxVariant* nxVariantUn16(NxVariant* v, uint16_t value);
NxVariant* nxVariantSn16(NxVariant* v, int16_t value);
NxVariant* nxVariantUn32(NxVariant* v, uint32_t value);
NxVariant* nxVariantSn32(NxVariant* v, int32_t value);
NxVariant* nxVariantFloat(NxVariant* v, float value);
NxVariant* nxVariantBits(NxVariant* v, unsigned n, uint32_t value);
NxVariant* nxVariantStr(NxVariant* v, const char* text);
NxVariant* nxVariantBuf(NxVariant* v, const void* bytes, size_t len);
NxVariant* nxVariantFloatArray(NxVariant* v, const float* floats, size_t count);
NxVariant* nxVariantHeap(NxVariant* v, size_t len);
NxVariant* nxVariantHeapCopy(NxVariant* v, const void* bytes, size_t len);
NxVariant* nxVariantHeapStr(NxVariant* v, const char* text);

// Queries.
int nxVariantIsValid(const NxVariant* v);
int nxVariantIsOutOfRange(const NxVariant* v);
size_t nxVariantBufSize(const NxVariant* v);
unsigned nxVariantBitCount(uint32_t tp);
unsigned nxVariantPtrBitCount(uint32_t tp);
int nxVariantIsNumeric(const NxVariant* v);
int nxVariantIsBuffer(const NxVariant* v);

// Storage.
void nxVariantFromPtr(NxVariant* v, const void* source);
int nxVariantToByteBuffer(const NxVariant* v, void* target, size_t size);
void nxVariantInvalidate(NxVariant* v);
NxVariant* nxVariantInvalidOfType(NxVariant* v, NxVariantType type);
NxVariant* nxVariantInvalidOfTp(NxVariant* v, uint32_t tp);
void nxVariantFree(NxVariant* v);

// Plain values built in one expression: the setters on a fresh variant.
inline NxVariant nxVariantOfUn8(uint8_t value) {
    NxVariant v{};
    return *nxVariantUn8(&v, value);
}
inline NxVariant nxVariantOfUn32(uint32_t value) {
    NxVariant v{};
    return *nxVariantUn32(&v, value);
}
inline NxVariant nxVariantOfSn32(int32_t value) {
    NxVariant v{};
    return *nxVariantSn32(&v, value);
}
inline NxVariant nxVariantOfFloat(float value) {
    NxVariant v{};
    return *nxVariantFloat(&v, value);
}
inline NxVariant nxVariantOfInvalid(uint32_t tp) {
    NxVariant v{};
    return *nxVariantInvalidOfTp(&v, tp);
}

// Conversions, all in place.
unsigned nxVariantToFloat(NxVariant* v);
unsigned nxVariantScaleToFloat(NxVariant* v, const NxVariantScale* scale);
unsigned nxVariantScaleFromFloat(NxVariant* v, const NxVariantScale* scale);
unsigned nxVariantFromFloat(NxVariant* v, uint32_t tp);
void nxVariantToN32(NxVariant* v, int keepInvalid);
void nxVariantToN32Checked(NxVariant* v);
unsigned nxVariantFromN32(NxVariant* v, uint32_t tp);

int nxVariantEqual(const NxVariant* a, const NxVariant* b);

// Text, counted as snprintf counts. fmt is an NxVariantFmt record or none (no decimals, no unit).
size_t nxVariantSprintf(const NxVariant* v, const NxVariantFmt* fmt, char* buffer, size_t size);
// The standard format callback of items; ctx is an NxVariantFmt. Invalid values give "".
size_t nxVariantFormatUnit(const NxVariant* v, const void* ctx, char* buffer, size_t size);
