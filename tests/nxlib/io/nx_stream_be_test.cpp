/*
 * Checks the big-endian stream functions and the reading and writing of typed variants in both
 * byte orders. Tables pair known bytes with values and run through the shared step helpers or
 * through a variant call on a fresh stream. The functions take no stream argument: initialising a
 * stream makes it current, and the calls after it work on that one. Failures show in the stream's
 * overflow flag and, for some unsupported type codes, in the log text that the fixture captures.
 */
#include "io/nx_stream_be.hpp"
#include "io/nx_variant_io.hpp"
#include "plt/nx_log.hpp"
#include "tests/nxlib/io/stream_steps.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace streamtest;

// Bound once to the capture buffer. Tests that look for a later message clear it first, so an
// earlier one cannot satisfy the search.
std::string& logged = nxtest::capturedLog();

// Starts the log capture before each test and resets the log afterwards, so that captured output
// does not outlast the test.
class NxStreamBe : public ::testing::Test {
  protected:
    void SetUp() override { nxtest::captureLog(); }
    void TearDown() override { nxLogReset(); }
};

TEST_F(NxStreamBe, ReadersOnKnownBytes) {
    // A step holds the reader, the bit width (0 for whole integers) and the expected value; the
    // last flag is the expected overflow. Signed fields extend their top bit: 80 10 gives the 12
    // bits 0x801, and 2049 - 4096 = -2047. An integer cut short keeps the bytes it got in their
    // places, so 1, 2, 3 read as 0x01020300.
    const ReadCase cases[] = {
        {"u16 high first", {0x12, 0x34}, {{Rd::U16Be, 0, 0x1234}}, false},
        {"u32 high first", {0x12, 0x34, 0x56, 0x78}, {{Rd::U32Be, 0, 0x12345678}}, false},
        // 0xB6 = 101 101 10: the third field takes the last two bits and the top bit of 0x00.
        {"three 3-bit fields over 0xB6",
         {0xB6, 0x00},
         {{Rd::Bits8Be, 3, 5}, {Rd::Bits8Be, 3, 5}, {Rd::Bits8Be, 3, 4}},
         false},
        {"crossing takes the top bit of the next byte",
         {0xB6, 0x80},
         {{Rd::Bits8Be, 6, 0x2D}, {Rd::Bits8Be, 3, 5}},
         false},
        {"12 bits: the first 8 are the high part",
         {0xAB, 0xC0},
         {{Rd::Bits16Be, 12, 0xABC}},
         false},
        {"24 bits", {0x12, 0x34, 0x56}, {{Rd::Bits32Be, 24, 0x123456}}, false},
        {"byte read after a partial field skips the rest",
         {0xF0, 0x42},
         {{Rd::Bits8Be, 4, 0xF}, {Rd::U8, 0, 0x42}},
         false},
        {"signed 4 bits", {0xE7}, {{Rd::Sn8Be, 4, -2}, {Rd::Sn8Be, 4, 7}}, false},
        {"signed 12 bits", {0x80, 0x10}, {{Rd::Sn16Be, 12, -2047}}, false},
        {"signed 16 bits pass", {0xFF, 0xFE}, {{Rd::Sn16Be, 16, -2}}, false},
        {"bits at the end", {0xFF}, {{Rd::Bits8Be, 8, 0xFF}, {Rd::Bits8Be, 1, 0}}, true},
        {"field crossing the end", {0xFF}, {{Rd::Bits8Be, 4, 0xF}, {Rd::Bits8Be, 6, 0}}, true},
        {"u32 from three bytes", {1, 2, 3}, {{Rd::U32Be, 0, 0x01020300}}, true},
    };
    for (const ReadCase& c : cases) {
        checkReadCase(c);
    }
}

TEST_F(NxStreamBe, WritersGiveKnownBytes) {
    // The numbers after the name are the buffer size and the byte it is filled with. In the 0xFF
    // case, three zero bits leave 0x1F, then 000010 puts 00001 into the rest of the first byte
    // (0x01) and its last 0 into the top bit of the second (0x7F), whose other bits stay set.
    const WriteCase cases[] = {
        {"u16", 2, 0, {{Wr::U16Be, 0x1234, 0}}, {0x12, 0x34}, false},
        {"u32", 4, 0, {{Wr::U32Be, 0xDEADBEEF, 0}}, {0xDE, 0xAD, 0xBE, 0xEF}, false},
        {"3+3+2 bits",
         1,
         0,
         {{Wr::Bits8Be, 5, 3}, {Wr::Bits8Be, 5, 3}, {Wr::Bits8Be, 2, 2}},
         {0xB6},
         false},
        {"fields clear what they overwrite",
         2,
         0xFF,
         {{Wr::Bits8Be, 0, 3}, {Wr::Bits8Be, 0x02, 6}},
         {0x01, 0x7F},
         false},
        {"12 bits then 4",
         2,
         0,
         {{Wr::Bits16Be, 0xABC, 12}, {Wr::Bits8Be, 0xD, 4}},
         {0xAB, 0xCD},
         false},
        {"20 bits then 4",
         3,
         0,
         {{Wr::Bits32Be, 0x12345, 20}, {Wr::Bits8Be, 6, 4}},
         {0x12, 0x34, 0x56},
         false},
        {"signed 12 bits",
         2,
         0,
         {{Wr::Sn16Be, -2047, 12}, {Wr::Bits8Be, 0, 4}},
         {0x80, 0x10},
         false},
        {"u16 into one byte", 1, 0, {{Wr::U16Be, 0x1234, 0}}, {0x12}, true},
        {"nothing after an overflow",
         1,
         0,
         {{Wr::U16Be, 0x1234, 0}, {Wr::Bits8Be, 0xF, 4}},
         {0x12},
         true},
    };
    for (const WriteCase& c : cases) {
        checkWriteCase(c);
    }
}

// Builds a variant by hand. A given pointer wins over the number, as both go into the same value;
// len matters for raw buffers, which carry no length of their own.
NxVariant typed(uint32_t tp, uint32_t value = 0, const void* ptr = nullptr, uint8_t len = 0) {
    NxVariant v{};
    v.type.tp = tp;
    v.type.len = len;
    if (ptr) {
        // The pointer member is not const, so the cast is needed even for data that is just read.
        v.value.Ptr = const_cast<void*>(ptr);
    } else {
        v.value.Un32 = value;
    }
    return v;
}

// Codes from 96 up to 127 are fixed fields whose width is the code minus 95: 96 is one byte and
// cuts "AB" to "A", 127 is 32 bytes and pads. The string field's first byte counts the whole
// field, itself and the byte after it included, so two letters give 4.
TEST_F(NxStreamBe, VariantWritersGiveKnownBytes) {
    static const char kAB[] = "AB";
    static const uint8_t kRaw[] = {9, 8, 7};
    Bytes ab32 = {0x41, 0x42};
    // The two letters, then 30 bytes of 0xFF as padding.
    ab32.resize(32, 0xFF);
    struct Case {
        const char* name;
        NxVariant v;
        bool bigEndian;
        Bytes expect;
    } cases[] = {
        {"un8", typed(NX_UN8, 0xA5), false, {0xA5}},
        {"sn16 le", typed(NX_SN16, 0xFFFE), false, {0xFE, 0xFF}},
        {"code 5 is 24 bits", typed(5, 0x123456), false, {0x56, 0x34, 0x12}},
        {"un32 le", typed(NX_UN32, 0x12345678), false, {0x78, 0x56, 0x34, 0x12}},
        {"text with its zero", typed(NX_STR, 0, kAB), false, {0x41, 0x42, 0x00}},
        {"nmea 2000 string", typed(NX_N2K_STRING_LAU, 0, kAB), false, {0x04, 0x01, 0x41, 0x42}},
        {"raw buffer", typed(NX_BUF, 0, kRaw, 3), false, {9, 8, 7}},
        {"12-bit field le", typed(nxVariantBitsTp(12), 0xABC), false, {0xBC, 0x0A}},
        {"fixed field of 32 bytes", typed(127, 0, kAB), false, ab32},
        {"fixed field cuts the text", typed(96, 0, kAB), false, {0x41}},
        {"un16 be", typed(NX_UN16, 0x1234), true, {0x12, 0x34}},
        {"sn32 be", typed(NX_SN32, 0xFFFFFFFE), true, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"12-bit field be", typed(nxVariantBitsTp(12), 0xABC), true, {0xAB, 0xC0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Zeroed, so the unused bits of a partial last byte compare as 0.
        uint8_t buf[64] = {};
        NxOStream s;
        nxOutStreamInit(&s, buf, sizeof buf);
        // Fields of a bit width end in a partial byte; nothing pads it here.
        (c.bigEndian ? nxOutVariantBe : nxOutVariantLe)(&c.v);
        // The index counts finished bytes; a started one adds one more. Twelve bits leave index 1
        // and bit position 4, hence 2 bytes.
        const size_t n = s.index + (s.bitIndex != 0);
        EXPECT_EQ(Bytes(buf, buf + n), c.expect);
        EXPECT_EQ(s.overflow, 0);
    }
}

// The same byte 0xA5 yields 5 as a little-endian 4-bit field and 0xA as a big-endian one, because
// the first takes the low bits and the second the high bits.
TEST_F(NxStreamBe, VariantReadersOnKnownBytes) {
    struct Case {
        const char* name;
        uint32_t tp;
        bool bigEndian;
        Bytes input;
        uint32_t expect;
    } cases[] = {
        {"un8", NX_UN8, false, {0xA5}, 0xA5},
        {"sn16 le keeps its width", NX_SN16, false, {0xFE, 0xFF}, 0xFFFE},
        {"un32 le", NX_UN32, false, {0x78, 0x56, 0x34, 0x12}, 0x12345678},
        {"4-bit field le", nxVariantBitsTp(4), false, {0xA5}, 0x5},
        {"un16 be", NX_UN16, true, {0x12, 0x34}, 0x1234},
        {"un32 be", NX_UN32, true, {0x12, 0x34, 0x56, 0x78}, 0x12345678},
        {"4-bit field be", nxVariantBitsTp(4), true, {0xA5}, 0xA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NxIStream s;
        nxInStreamInit(&s, c.input.data(), c.input.size());
        NxVariant v = typed(c.tp, 0xDEADBEEF);
        v.value.Un32 = 0;
        (c.bigEndian ? nxInVariantBe : nxInVariantLe)(&v);
        // Limits the comparison to the width of the type, as the bytes of the value above it are
        // no part of the result. Bit fields are compared over 32 bits and so must come back with
        // zeros above the field.
        const uint32_t mask = c.tp == NX_UN8                         ? 0xFF
                              : (c.tp == NX_SN16 || c.tp == NX_UN16) ? 0xFFFF
                                                                     : 0xFFFFFFFF;
        EXPECT_EQ(v.value.Un32 & mask, c.expect);
        EXPECT_EQ(s.overflow, 0);
    }
}

// Pointer types are not copied out: the variant refers to the input itself, so the input has to
// live as long as the variant is used.
TEST_F(NxStreamBe, VariantPointerFieldsPointIntoTheInput) {
    const uint8_t input[] = {0x04, 0x01, 'A', 'B', 'x', 'y', 'z', 0x02};
    NxIStream s;
    nxInStreamInit(&s, input, sizeof input);
    NxVariant str = typed(NX_N2K_STRING_LAU);
    nxInVariantLe(&str);
    // The pointer is to the length byte at the front of the field, not to the first letter.
    EXPECT_EQ(str.value.Ptr, input);
    NxVariant fixed = typed(nxVariantPtrBitsTp(3)); // code 98: a fixed field of 3 bytes
    nxInVariantLe(&fixed);
    EXPECT_EQ(fixed.value.Ptr, input + 4);
    // Four bytes of string and three of fixed field; the last input byte stays unread.
    EXPECT_EQ(s.index, 7);
    EXPECT_EQ(s.overflow, 0);
    // The field's length byte says 2: an empty text, the stream at its end.
    const uint8_t empty[] = {0x02, 0x01};
    nxInStreamInit(&s, empty, sizeof empty);
    EXPECT_EQ(n2kInStringLau(), empty);
    EXPECT_EQ(s.index, 2);
}

// The length byte counts itself and the byte behind it, so a value below 2 is impossible, and one
// past the remaining input is refused with a null result.
TEST_F(NxStreamBe, BadStringFieldsSetOverflow) {
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"length 0", {0x00, 0x01}},
        {"length 1", {0x01, 0x01}},
        {"field longer than the message", {0x06, 0x01, 'A', 'B'}},
        {"no length byte", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NxIStream s;
        nxInStreamInit(&s, c.input.data(), c.input.size());
        EXPECT_EQ(n2kInStringLau(), nullptr);
        EXPECT_NE(s.overflow, 0);
    }
    // A text that its length byte cannot carry is not written at all.
    std::string longText(254, 'x');
    uint8_t buf[300] = {};
    NxOStream out;
    nxOutStreamInit(&out, buf, sizeof buf);
    n2kOutStringLau(longText.c_str());
    EXPECT_NE(out.overflow, 0);
    EXPECT_EQ(out.index, 0);
}

// Unsupported codes must leave the stream position alone. Support differs by direction and byte
// order: code 5 is written as 24 bits in little-endian order, but the little-endian reader and the
// big-endian writer both reject it.
TEST_F(NxStreamBe, UnsupportedCodes) {
    uint8_t buf[8] = {};
    NxOStream out;
    nxOutStreamInit(&out, buf, sizeof buf);
    NxVariant f{};
    nxVariantFloat(&f, 1.5f);
    nxOutVariantLe(&f);
    EXPECT_EQ(out.index, 0);
    EXPECT_NE(out.overflow, 0);
    EXPECT_NE(logged.find("ERR.io: nxOutVariantLe: unknown type!"), std::string::npos) << logged;

    const uint8_t input[] = {1, 2, 3, 4};
    NxIStream in;
    // Rejected by the little-endian reader, which sets the overflow flag so that the caller does
    // not take the old value for data.
    for (uint32_t tp : {5u, NX_FLOAT, NX_STR, NX_BUF}) {
        SCOPED_TRACE(tp);
        nxInStreamInit(&in, input, sizeof input);
        NxVariant v = typed(tp, 0x55);
        nxInVariantLe(&v);
        EXPECT_NE(in.overflow, 0);
        EXPECT_EQ(in.index, 0);
    }

    logged.clear();
    nxInStreamInit(&in, input, sizeof input);
    // The big-endian reader leaves the variant untouched, so the old text must still be there.
    NxVariant v = typed(NX_STR, 0, "keep");
    nxInVariantBe(&v);
    EXPECT_STREQ(static_cast<const char*>(v.value.Ptr), "keep");
    EXPECT_EQ(in.index, 0);
    EXPECT_NE(logged.find("INVariant: ERROR: variant_be type not implemented!"), std::string::npos)
        << logged;

    logged.clear();
    nxOutStreamInit(&out, buf, sizeof buf);
    NxVariant c5 = typed(5, 1);
    nxOutVariantBe(&c5);
    EXPECT_EQ(out.index, 0);
    EXPECT_NE(logged.find("nxOutVariantBe: ERROR 5"), std::string::npos) << logged;
}

// The bit-offset functions work on a buffer of their own while other streams are in use, and must
// put those back as current, with their positions unchanged.
TEST_F(NxStreamBe, VariantAtABitOffsetKeepsTheCurrentStreams) {
    const uint8_t outer[] = {0x77};
    NxIStream current;
    nxInStreamInit(&current, outer, sizeof outer);
    const uint8_t bits[4] = {0x00, 0xA5, 0x00, 0x00};
    NxVariant v = typed(nxVariantBitsTp(4));
    // Bit 12 is byte 1, bit 4, counted from the lowest bit.
    nxVariantFromBits(&v, bits, 12);
    EXPECT_EQ(v.value.Un32, 0xAu); // the high nibble of the second byte
    EXPECT_EQ(nxInStreamCurrent(), &current);
    EXPECT_EQ(nxInU8(), 0x77);

    uint8_t outBuf[1] = {};
    NxOStream currentOut;
    nxOutStreamInit(&currentOut, outBuf, sizeof outBuf);
    uint8_t target[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    NxVariant w = typed(nxVariantBitsTp(6), 0x15);
    // Bit 10 is byte 1, bit 2. The six bits 010101 go above the two low bits that stay set:
    // 01010111 is 0x57, and the bytes around it keep 0xFF.
    nxVariantToBits(&w, target, 10);
    EXPECT_EQ(Bytes(target, target + 4), (Bytes{0xFF, 0x57, 0xFF, 0xFF}));
    EXPECT_EQ(nxOutStreamCurrent(), &currentOut);
}

} // namespace
