#pragma once
// NxStr: a growable text builder. Allocation failures put the builder in a sticky error state
// that the owner checks once at the end (every later append does nothing and the text reads
// "invalid str."), so long chains of appends need no error handling of their own.
#include <cstdarg>
#include <cstdint>

struct NxStr {
    char* data;    // text and its terminating zero
    uint32_t size; // bytes allocated
    uint32_t step; // growth step in bytes; 0 = never grows
    uint32_t len;  // length of the text
    uint8_t error; // sticky: allocation failed or builder freed
};

// The value of a hexadecimal digit of either case; -1 for any other character.
int nxHexDigit(char c);

char* nxStrInit(NxStr* str, uint32_t size, uint32_t step);
int nxStrInitFrom(NxStr* str, const char* bytes, uint32_t n);
int nxStrInitVprintf(NxStr* str, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
int nxStrInitPrintf(NxStr* str, const char* format, ...) __attribute__((format(printf, 2, 3)));
void nxStrFree(NxStr* str);

const char* nxStrData(const NxStr* str);
char* nxStrEnd(const NxStr* str);
uint32_t nxStrLen(const NxStr* str);

void nxStrReserve(NxStr* str, uint32_t n);
uint32_t nxStrAppend(NxStr* str, const char* text);
uint32_t nxStrSet(NxStr* str, const char* text);
uint32_t nxStrAppendChar(NxStr* str, char c);
uint32_t nxStrAppendRepeat(NxStr* str, const char* text, uint32_t count);
void nxStrChop(NxStr* str);
// Text as XML character data or attribute value: & < > " as entities; with dropControl, bytes
// below 0x20 (which would end or break the element) are left out.
void nxStrAppendXmlEscaped(NxStr* str, const char* text, bool dropControl);

uint32_t nxStrAppendVprintf(NxStr* str, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
uint32_t nxStrAppendPrintf(NxStr* str, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Integers in a fixed field: a value with more than `width` digits shows as `width` '#'.
uint32_t nxStrAppendIntFmt(NxStr* str, int32_t value, uint32_t width, const char* format);
uint32_t nxStrAppendIntWidth(NxStr* str, int32_t value, uint32_t width);
uint32_t nxStrAppendInt(NxStr* str, int32_t value);
uint32_t nxStrAppendIntStr(NxStr* str, int32_t value, const char* text);

// Fixed-point text of a float: the fraction is rounded half up, a value that rounds to zero
// has no sign, and `fill` pads with blanks to intWidth + 1 + decimals characters.
uint32_t nxStrAppendFixed(NxStr* str, uint32_t intWidth, uint32_t decimals, int fill, double x);
uint32_t nxStrAppendFloat(NxStr* str, uint32_t decimals, double x);
uint32_t nxStrAppendFloatStr(NxStr* str, uint32_t decimals, const char* text, double x);

// Query-string parts: "&<key><idx>=<value>", "&<key><idx>[]=<value>" and "&<key>=<value>".
uint32_t nxStrAppendKeyIdxInt(NxStr* str, const char* key, int idx, int32_t value);
uint32_t nxStrAppendKeyIdxFloat(NxStr* str, const char* key, int idx, uint32_t decimals, double x);
uint32_t nxStrAppendKeyIdxText(NxStr* str, const char* key, int idx, const char* text);
uint32_t nxStrAppendKeyIdxArrFloat(NxStr* str, const char* key, int idx, uint32_t decimals,
                                   double x);
uint32_t nxStrAppendKeyInt(NxStr* str, const char* key, int32_t value);
uint32_t nxStrAppendKeyFloat(NxStr* str, const char* key, uint32_t decimals, double x);
uint32_t nxStrAppendKeyText(NxStr* str, const char* key, const char* text);
uint32_t nxStrAppendUrlChar(NxStr* str, char c);
uint32_t nxStrAppendUrlEscaped(NxStr* str, const char* text);

// Escaping for quoted texts: newline, carriage return, quotes and backslash get a backslash.
uint32_t nxStrAppendEscapedChar(NxStr* str, char c);
uint32_t nxStrAppendEscaped(NxStr* str, const char* text);
uint32_t nxStrAppendUnescaped(NxStr* str, const char* text);
