/*
 * Builds text in one heap block that grows on demand, and formats numbers, query strings and
 * escaped text into it. An initialiser must come first and nxStrFree last. Raw text goes through
 * nxStrAppendBytes, while printf-style output is measured and then written straight into the
 * buffer; both ask nxStrReserve for room. When growing fails, nxStrReserve frees the block and
 * sets the error flag, so the text gathered so far is lost too.
 */
#include "plt/nx_str.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kInvalidText = "invalid str.";
constexpr uint32_t kMaxIntWidth = 10;
constexpr uint32_t kMaxDecimals = 9; // 10^9 still scales a fraction exactly in a double

// While this holds, data has at least one byte, len is below size and data[len] is zero.
bool nxStrUsable(const NxStr* str) {
    return !str->error && str->data != nullptr;
}

int64_t nxStrPow10(uint32_t n) {
    int64_t p = 1;
    while (n-- > 0)
        p *= 10;
    return p;
}

uint32_t nxStrAppendHashes(NxStr* str, uint32_t width) {
    uint32_t n = 0;
    while (n < width && nxStrAppendChar(str, '#') == 1)
        ++n;
    return n;
}

// The integer part of a fixed-point number may exceed 32 bits, so it is handled in 64.
uint32_t nxStrAppendInt64Width(NxStr* str, int64_t value, uint32_t width) {
    if (width > kMaxIntWidth)
        return 0;
    const int64_t magnitude = value < 0 ? -value : value;
    if (magnitude >= nxStrPow10(width))
        return nxStrAppendHashes(str, width);
    // nxStrAppendPrintf returns the length of the whole text, so the number added comes from the
    // difference.
    const uint32_t before = nxStrLen(str);
    nxStrAppendPrintf(str, "%lld", static_cast<long long>(value));
    return nxStrLen(str) - before;
}

} // namespace

int nxHexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Overwrites the struct without freeing what it held, so a builder in use needs nxStrFree first.
// Even size 0 allocates one byte, for the terminating zero.
char* nxStrInit(NxStr* str, uint32_t size, uint32_t step) {
    const uint32_t bytes = size == 0 ? 1 : size;
    str->data = static_cast<char*>(std::malloc(bytes));
    str->step = step;
    str->len = 0;
    if (str->data == nullptr) {
        str->size = 0;
        str->error = 1;
        return nullptr;
    }
    str->size = bytes;
    str->error = 0;
    str->data[0] = '\0';
    return str->data;
}

int nxStrInitFrom(NxStr* str, const char* bytes, uint32_t n) {
    // Here n + 1 would wrap to 0, so nothing is allocated.
    if (n == UINT32_MAX) {
        *str = NxStr{nullptr, 0, 0, 0, 1};
        return 0;
    }
    if (nxStrInit(str, n + 1, n + 1) == nullptr)
        return 0;
    if (n > 0)
        std::memcpy(str->data, bytes, n);
    str->data[n] = '\0';
    str->len = n;
    return 1;
}

int nxStrInitVprintf(NxStr* str, const char* format, va_list args) {
    va_list measure;
    // Measuring consumes an argument list, so it works on a copy and args stays fresh for the
    // second pass.
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0 || static_cast<uint64_t>(n) + 1 > UINT32_MAX) {
        *str = NxStr{nullptr, 0, 0, 0, 1};
        return 0;
    }
    if (nxStrInit(str, static_cast<uint32_t>(n) + 1, 100) == nullptr)
        return 0;
    std::vsnprintf(str->data, str->size, format, args);
    str->len = static_cast<uint32_t>(n);
    return 1;
}

int nxStrInitPrintf(NxStr* str, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int ok = nxStrInitVprintf(str, format, args);
    va_end(args);
    return ok;
}

// Leaves the error flag set, so later appends do nothing and a second call only frees a null
// pointer.
void nxStrFree(NxStr* str) {
    std::free(str->data);
    str->data = nullptr;
    str->size = 0;
    str->len = 0;
    str->error = 1;
}

// The pointer holds only until the next append or nxStrFree, since growing may move the block.
const char* nxStrData(const NxStr* str) {
    return nxStrUsable(str) ? str->data : kInvalidText;
}

char* nxStrEnd(const NxStr* str) {
    return nxStrUsable(str) ? str->data + str->len : str->data;
}

uint32_t nxStrLen(const NxStr* str) {
    return nxStrUsable(str) ? str->len : 0;
}

// Makes room for n more bytes besides the terminator. It returns nothing, so callers must check
// nxStrUsable afterwards: a failure frees the buffer.
void nxStrReserve(NxStr* str, uint32_t n) {
    if (!nxStrUsable(str))
        return;
    const uint32_t freeBytes = str->size - 1 - str->len;
    if (freeBytes >= n)
        return;
    if (str->step == 0) {
        nxStrFree(str);
        return;
    }
    // Grows by whole steps. With size 10, len 5 and step 8, a request for 10 finds 4 bytes free,
    // so 6 / 8 + 1 = 1 step gives size 18. The sum is 64-bit so that the check below can see an
    // overflow.
    const uint64_t grown =
        str->size + static_cast<uint64_t>(str->step) * ((n - freeBytes) / str->step + 1);
    if (grown > UINT32_MAX) {
        nxStrFree(str);
        return;
    }
    char* data = static_cast<char*>(std::realloc(str->data, grown));
    if (data == nullptr) {
        nxStrFree(str);
        return;
    }
    str->data = data;
    str->size = static_cast<uint32_t>(grown);
}

namespace {

// The bytes must lie outside the builder's own buffer, which nxStrReserve may move before the
// copy. An oversized n returns 0 without setting the error flag.
uint32_t nxStrAppendBytes(NxStr* str, const char* bytes, size_t n) {
    if (!nxStrUsable(str) || n >= UINT32_MAX)
        return 0;
    nxStrReserve(str, static_cast<uint32_t>(n));
    if (!nxStrUsable(str))
        return 0;
    std::memcpy(str->data + str->len, bytes, n);
    str->len += static_cast<uint32_t>(n);
    str->data[str->len] = '\0';
    return static_cast<uint32_t>(n);
}

} // namespace

uint32_t nxStrAppend(NxStr* str, const char* text) {
    if (text == nullptr)
        return 0;
    return nxStrAppendBytes(str, text, std::strlen(text));
}

// Keeps the allocated block and resets only the text, so a null text leaves the builder empty.
uint32_t nxStrSet(NxStr* str, const char* text) {
    if (!nxStrUsable(str))
        return 0;
    str->len = 0;
    str->data[0] = '\0';
    return nxStrAppend(str, text);
}

uint32_t nxStrAppendChar(NxStr* str, char c) {
    return nxStrAppendBytes(str, &c, 1);
}

uint32_t nxStrAppendRepeat(NxStr* str, const char* text, uint32_t count) {
    uint32_t n = 0;
    while (count-- > 0 && nxStrUsable(str))
        n += nxStrAppend(str, text);
    return n;
}

void nxStrChop(NxStr* str) {
    if (nxStrUsable(str) && str->len > 0)
        str->data[--str->len] = '\0';
}

// Returns the length of the whole text, unlike nxStrAppend, which returns the number of characters
// added. A format error leaves the text unchanged and returns its present length.
uint32_t nxStrAppendVprintf(NxStr* str, const char* format, va_list args) {
    if (!nxStrUsable(str))
        return 0;
    va_list measure;
    va_copy(measure, args);
    const int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0)
        return nxStrLen(str);
    nxStrReserve(str, static_cast<uint32_t>(n));
    if (!nxStrUsable(str))
        return 0;
    std::vsnprintf(str->data + str->len, str->size - str->len, format, args);
    str->len += static_cast<uint32_t>(n);
    return str->len;
}

uint32_t nxStrAppendPrintf(NxStr* str, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const uint32_t len = nxStrAppendVprintf(str, format, args);
    va_end(args);
    return len;
}

// The format must take exactly one int. The sign does not count against the width: width 2 shows
// -99 in full, but 100 as "##".
uint32_t nxStrAppendIntFmt(NxStr* str, int32_t value, uint32_t width, const char* format) {
    if (width > kMaxIntWidth || !nxStrUsable(str))
        return 0;
    // Widened before the negation, because -INT32_MIN does not fit in 32 bits.
    const int64_t magnitude = value < 0 ? -static_cast<int64_t>(value) : value;
    if (magnitude >= nxStrPow10(width))
        return nxStrAppendHashes(str, width);
    const int n = std::snprintf(nullptr, 0, format, value);
    if (n < 0)
        return 0;
    nxStrReserve(str, static_cast<uint32_t>(n));
    if (!nxStrUsable(str))
        return 0;
    std::snprintf(str->data + str->len, str->size - str->len, format, value);
    str->len += static_cast<uint32_t>(n);
    return static_cast<uint32_t>(n);
}

uint32_t nxStrAppendIntWidth(NxStr* str, int32_t value, uint32_t width) {
    return nxStrAppendIntFmt(str, value, width, "%d");
}

uint32_t nxStrAppendInt(NxStr* str, int32_t value) {
    return nxStrAppendIntWidth(str, value, kMaxIntWidth);
}

uint32_t nxStrAppendIntStr(NxStr* str, int32_t value, const char* text) {
    const uint32_t n = nxStrAppendInt(str, value);
    return n + nxStrAppend(str, text);
}

// Works on the absolute value, so halves round away from zero for both signs. The returned count
// includes the padding.
uint32_t nxStrAppendFixed(NxStr* str, uint32_t intWidth, uint32_t decimals, int fill, double x) {
    if (!nxStrUsable(str))
        return 0;
    const uint32_t start = str->len;
    if (decimals > kMaxDecimals)
        decimals = kMaxDecimals;
    const int64_t scale = nxStrPow10(decimals);
    const double a = std::fabs(x);

    // NaN, infinities and values beyond any integer width do not fit the field.
    if (!(a < 1e15)) {
        // A NaN fails the comparison above and lands here too. With intWidth 3 and decimals 2 the
        // text is "###.##", without a sign.
        nxStrAppendHashes(str, intWidth > kMaxIntWidth ? 0 : intWidth);
        if (decimals > 0) {
            nxStrAppendChar(str, '.');
            nxStrAppendHashes(str, decimals);
        }
    } else {
        int64_t whole = static_cast<int64_t>(a);
        int64_t r =
            static_cast<int64_t>(std::floor((a - static_cast<double>(whole)) * scale + 0.5));
        // Rounding can carry into the integer part: 1.996 with two decimals gives whole 1 and r
        // 100, which become 2 and 0. With no decimals scale is 1, so this carry does all the
        // rounding.
        if (r >= scale) {
            r = 0;
            ++whole;
        }
        // Decided after rounding, so that -0.001 with two decimals reads "0.00". The sign goes in
        // ahead of the width check, so an overflowing negative reads "-##".
        if (x < 0 && (whole != 0 || r != 0))
            nxStrAppendChar(str, '-');
        nxStrAppendInt64Width(str, whole, intWidth);
        // The zero padding keeps the fraction's place value: r = 5 with two decimals must read
        // ".05".
        if (decimals > 0)
            nxStrAppendPrintf(str, ".%0*lld", static_cast<int>(decimals),
                              static_cast<long long>(r));
    }
    if (fill) {
        // A sign uses up one of these places: "-2.00" with intWidth 3 and two decimals has 5 of 6
        // characters and gets one blank.
        const uint64_t total = static_cast<uint64_t>(intWidth) + 1 + decimals;
        while (nxStrUsable(str) && str->len - start < total)
            nxStrAppendChar(str, ' ');
    }
    return nxStrUsable(str) ? str->len - start : 0;
}

uint32_t nxStrAppendFloat(NxStr* str, uint32_t decimals, double x) {
    return nxStrAppendFixed(str, kMaxIntWidth, decimals, 0, x);
}

uint32_t nxStrAppendFloatStr(NxStr* str, uint32_t decimals, const char* text, double x) {
    const uint32_t n = nxStrAppendFloat(str, decimals, x);
    return n + nxStrAppend(str, text);
}

uint32_t nxStrAppendUrlChar(NxStr* str, char c) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::strchr("#_-./", c) != nullptr;
    // strchr also finds the terminating zero, so '\0' is excluded here and comes out as "%00".
    if (plain && c != '\0')
        return nxStrAppendChar(str, c);
    const uint32_t before = nxStrLen(str);
    // Going through unsigned char gives "%E9" for byte 0xE9; a negative char would be
    // sign-extended to eight digits.
    nxStrAppendPrintf(str, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    return nxStrLen(str) - before;
}

uint32_t nxStrAppendUrlEscaped(NxStr* str, const char* text) {
    uint32_t n = 0;
    for (; text != nullptr && *text != '\0' && nxStrUsable(str); ++text)
        n += nxStrAppendUrlChar(str, *text);
    return n;
}

namespace {

// The key goes in without URL escaping, so it must need none. Key "ab" with index 3 and suffix
// "[]=" gives "&ab3[]=".
uint32_t nxStrAppendKey(NxStr* str, const char* key, const int* idx, const char* suffix) {
    const uint32_t before = nxStrLen(str);
    if (idx != nullptr)
        nxStrAppendPrintf(str, "&%s%d%s", key, *idx, suffix);
    else
        nxStrAppendPrintf(str, "&%s%s", key, suffix);
    return nxStrLen(str) - before;
}

} // namespace

uint32_t nxStrAppendKeyIdxInt(NxStr* str, const char* key, int idx, int32_t value) {
    // A statement of its own, since the operands of + have no fixed order and the key must be
    // written before the value.
    const uint32_t n = nxStrAppendKey(str, key, &idx, "=");
    return n + nxStrAppendInt(str, value);
}

uint32_t nxStrAppendKeyIdxFloat(NxStr* str, const char* key, int idx, uint32_t decimals, double x) {
    const uint32_t n = nxStrAppendKey(str, key, &idx, "=");
    return n + nxStrAppendFloat(str, decimals, x);
}

uint32_t nxStrAppendKeyIdxText(NxStr* str, const char* key, int idx, const char* text) {
    const uint32_t n = nxStrAppendKey(str, key, &idx, "=");
    return n + nxStrAppendUrlEscaped(str, text);
}

uint32_t nxStrAppendKeyIdxArrFloat(NxStr* str, const char* key, int idx, uint32_t decimals,
                                   double x) {
    const uint32_t n = nxStrAppendKey(str, key, &idx, "[]=");
    return n + nxStrAppendFloat(str, decimals, x);
}

uint32_t nxStrAppendKeyInt(NxStr* str, const char* key, int32_t value) {
    const uint32_t n = nxStrAppendKey(str, key, nullptr, "=");
    return n + nxStrAppendInt(str, value);
}

uint32_t nxStrAppendKeyFloat(NxStr* str, const char* key, uint32_t decimals, double x) {
    const uint32_t n = nxStrAppendKey(str, key, nullptr, "=");
    return n + nxStrAppendFloat(str, decimals, x);
}

uint32_t nxStrAppendKeyText(NxStr* str, const char* key, const char* text) {
    const uint32_t n = nxStrAppendKey(str, key, nullptr, "=");
    return n + nxStrAppendUrlEscaped(str, text);
}

uint32_t nxStrAppendEscapedChar(NxStr* str, char c) {
    switch (c) {
    case '\n':
        return nxStrAppend(str, "\\n");
    case '\r':
        return nxStrAppend(str, "\\r");
    case '"':
    case '\'':
    case '\\': {
        const char pair[3] = {'\\', c, '\0'};
        return nxStrAppend(str, pair);
    }
    default:
        return nxStrAppendChar(str, c);
    }
}

uint32_t nxStrAppendEscaped(NxStr* str, const char* text) {
    uint32_t n = 0;
    for (; text != nullptr && *text != '\0' && nxStrUsable(str); ++text)
        n += nxStrAppendEscapedChar(str, *text);
    return n;
}

// Reverses nxStrAppendEscaped. Before any character but n and r, the backslash is simply dropped.
uint32_t nxStrAppendUnescaped(NxStr* str, const char* text) {
    uint32_t n = 0;
    for (; text != nullptr && *text != '\0' && nxStrUsable(str); ++text) {
        char c = *text;
        if (c == '\\') {
            c = *++text;
            // A lone backslash at the end is left out. Without this break the loop's ++text would
            // step past the terminating zero.
            if (c == '\0')
                break;
            if (c == 'n')
                c = '\n';
            else if (c == 'r')
                c = '\r';
        }
        n += nxStrAppendChar(str, c);
    }
    return n;
}

// Needs a non-null text, unlike nxStrAppendEscaped. Apostrophes stay as they are, so attribute
// values must stand in double quotes.
void nxStrAppendXmlEscaped(NxStr* str, const char* text, bool dropControl) {
    for (const char* p = text; *p != '\0'; ++p) {
        switch (*p) {
        case '&':
            nxStrAppend(str, "&amp;");
            break;
        case '<':
            nxStrAppend(str, "&lt;");
            break;
        case '>':
            nxStrAppend(str, "&gt;");
            break;
        case '"':
            nxStrAppend(str, "&quot;");
            break;
        default:
            // The cast keeps bytes from 0x80 up, such as UTF-8 sequences, which a signed char
            // would turn negative. Tab and newline are dropped as well.
            if (!dropControl || static_cast<unsigned char>(*p) >= 0x20) {
                nxStrAppendChar(str, *p);
            }
        }
    }
}
