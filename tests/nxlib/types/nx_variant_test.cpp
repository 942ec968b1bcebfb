/*
 * Checks a tagged value that holds integers, floats, bit fields, texts, buffers or float arrays,
 * with one type code deciding how its storage is read. Most tests run a table of rows through one
 * conversion and compare both the resulting type and the value, since many conversions work in
 * place. Reserved values mark a number as invalid, and much of what is checked is how these
 * markers survive widening, narrowing and clamping. The fixture captures the log for each test, so
 * errors that are only logged can be checked too. Heap variants own their memory and are freed by
 * the test that made them.
 */
#include "types/nx_variant.hpp"

#include "tests/nxlib/types/variant_makers.hpp"

#include "plt/nx_log.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

using namespace nxtest;

// NaN is the invalid marker of the float type, whereas infinity counts as a valid value.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Refers to the string of the capture itself, so it shows what was logged up to the moment it is
// read.
std::string& logged = nxtest::capturedLog();
// Death tests match only what the dying process writes to stderr, so they route the log there with
// this sink.
void logToStderr(const char* text, size_t len) {
    fwrite(text, 1, len, stderr);
}

class NxVariantTest : public ::testing::Test {
  protected:
    void SetUp() override { nxtest::captureLog(); }
    void TearDown() override { nxLogReset(); }
};

// Variants refer to these arrays by pointer; at namespace scope the data outlives each row that
// uses it.
const float kFloats[2] = {1.5f, -2.0f};
const uint8_t kBytes[3] = {1, 2, 3};

TEST_F(NxVariantTest, InvalidAndOutOfRangeMarkers) {
    // Unsigned integers use all ones as the invalid marker and signed ones their largest positive
    // value; the value one below it means out of range but still counts as valid. So the signed -1
    // is an ordinary number although its bits are all ones. Bit fields use all ones of their own
    // width, except for the one-bit field, where 1 has to remain usable.
    struct Row {
        const char* name;
        NxVariant v;
        int valid;
        int outOfRange; // -1: not an integer type
    } rows[] = {
        {"un8 ff", un8(0xFF), 0, 0},
        {"un8 fe", un8(0xFE), 1, 1},
        {"un8 fd", un8(0xFD), 1, 0},
        {"sn8 7f", sn8(0x7F), 0, 0},
        {"sn8 7e", sn8(0x7E), 1, 1},
        {"sn8 -1", sn8(-1), 1, 0},
        {"un16 ffff", un16(0xFFFF), 0, 0},
        {"un16 fffe", un16(0xFFFE), 1, 1},
        {"sn16 7fff", sn16(0x7FFF), 0, 0},
        {"sn16 7ffe", sn16(0x7FFE), 1, 1},
        {"sn16 -1", sn16(-1), 1, 0},
        {"un32 -1", un32(0xFFFFFFFF), 0, 0},
        {"un32 fffffffe", un32(0xFFFFFFFE), 1, 1},
        {"sn32 7fffffff", sn32(0x7FFFFFFF), 0, 0},
        {"sn32 7ffffffe", sn32(0x7FFFFFFE), 1, 1},
        {"sn32 -1", sn32(-1), 1, 0},
        {"float nan", flt(kNan), 0, -1},
        {"float inf", flt(kInf), 1, -1},
        {"float 0", flt(0), 1, -1},
        {"str null", str(nullptr), 0, -1},
        {"str", str("x"), 1, -1},
        {"buf null", buf(nullptr, 3), 0, -1},
        {"buf", buf(kBytes, 3), 1, -1},
        {"bit1 1", bits(1, 1), 1, -1},
        {"bit4 f", bits(4, 0xF), 0, -1},
        {"bit4 e", bits(4, 0xE), 1, -1},
        {"bit32 all", bits(32, 0xFFFFFFFF), 0, -1},
        {"bit32 fffffffe", bits(32, 0xFFFFFFFE), 1, -1},
        {"floats", floats(kFloats, 2), 1, -1},
        {"floats count 0", floats(kFloats, 0), 0, -1},
        {"floats null", floats(nullptr, 2), 0, -1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nxVariantIsValid(&r.v), r.valid);
        // Calling the range check for a type that is not an integer is fatal, so those rows have
        // to skip it.
        if (r.outOfRange >= 0) {
            EXPECT_EQ(nxVariantIsOutOfRange(&r.v), r.outOfRange);
        }
    }
    // A zero-initialised variant has the unknown type, and that alone makes it invalid.
    NxVariant unknown{};
    EXPECT_EQ(nxVariantIsValid(&unknown), 0);
}

TEST_F(NxVariantTest, SizesAndKinds) {
    NxVariant s = str("x"), b = buf(kBytes, 3), f = flt(1);
    EXPECT_EQ(nxVariantBufSize(&f), 4u);
    NxVariant u16 = un16(1), s8 = sn8(1), s32 = sn32(1);
    EXPECT_EQ(nxVariantBufSize(&s8), 1u);
    EXPECT_EQ(nxVariantBufSize(&u16), 2u);
    EXPECT_EQ(nxVariantBufSize(&s32), 4u);
    EXPECT_EQ(nxVariantBitCount(NX_BIT1), 1u);
    EXPECT_EQ(nxVariantBitCount(NX_BIT32), 32u);
    // The two width functions cover separate groups of codes: one the fields held in the variant,
    // the other those reached through a pointer. Each returns 0 for a code outside its group, so 0
    // also answers whether a code belongs to it.
    EXPECT_EQ(nxVariantBitCount(NX_BUF), 0u);
    EXPECT_EQ(nxVariantBitCount(NX_PTR_BIT1), 0u);
    EXPECT_EQ(nxVariantPtrBitCount(NX_PTR_BIT1), 1u);
    EXPECT_EQ(nxVariantPtrBitCount(NX_PTR_BIT32), 32u);
    EXPECT_EQ(nxVariantPtrBitCount(NX_BIT1), 0u);
    EXPECT_EQ(NX_BIT16, nxVariantBitsTp(16));
    NxVariant b5 = bits(5, 1);
    EXPECT_TRUE(nxVariantIsNumeric(&b5));
    EXPECT_TRUE(nxVariantIsNumeric(&f));
    EXPECT_FALSE(nxVariantIsNumeric(&s));
    EXPECT_TRUE(nxVariantIsBuffer(&b));
    // A text also holds a pointer but does not count as a buffer; only the plain and the owned
    // buffer do.
    EXPECT_FALSE(nxVariantIsBuffer(&s));
    NxVariant h;
    nxVariantHeapCopy(&h, kBytes, 3);
    EXPECT_TRUE(nxVariantIsBuffer(&h));
    nxVariantFree(&h);
    // Freeing clears the pointer, so the variant does not keep an address that is no longer its
    // own.
    EXPECT_EQ(h.value.Ptr, nullptr);
}

TEST_F(NxVariantTest, ToByteBufferIsLittleEndian) {
    struct Row {
        NxVariant v;
        std::vector<uint8_t> bytes;
    } rows[] = {
        {un8(0xAB), {0xAB}},
        {sn8(-2), {0xFE}},
        {un16(0x1234), {0x34, 0x12}},
        {sn16(-2), {0xFE, 0xFF}},
        {un32(0x12345678), {0x78, 0x56, 0x34, 0x12}},
        {sn32(-2), {0xFE, 0xFF, 0xFF, 0xFF}},
        {flt(1.0f), {0x00, 0x00, 0x80, 0x3F}},
    };
    for (const Row& r : rows) {
        uint8_t out[8];
        // The fill acts as a guard: the byte right after the value must still be 0xEE, which
        // catches a write of too many bytes.
        memset(out, 0xEE, sizeof out);
        ASSERT_EQ(nxVariantToByteBuffer(&r.v, out, r.bytes.size()), 1);
        EXPECT_EQ(std::vector<uint8_t>(out, out + r.bytes.size()), r.bytes);
        EXPECT_EQ(out[r.bytes.size()], 0xEE) << "wrote past the value";
    }
    // A value that does not fit is refused as a whole with 0 and a log entry.
    NxVariant v = un32(1);
    uint8_t small[3] = {};
    EXPECT_EQ(nxVariantToByteBuffer(&v, small, sizeof small), 0);
    EXPECT_NE(logged.find("ERR.Variant: ERROR: nxVariantToByteBuffer: target buffer too small"),
              std::string::npos);
}

TEST_F(NxVariantTest, FromPtrLoadsByType) {
    const uint8_t mem[4] = {0x01, 0x80, 0x00, 0xC0}; // 0xC0008001; as float -2.0000305
    struct Row {
        // The same four bytes are read in each row, so the type alone decides the result: 0x8001
        // is 32769 unsigned and 32769 - 65536 = -32767 signed.
        uint32_t tp;
        int64_t expected;
    } rows[] = {
        {NX_UN8, 0x01},    {NX_SN8, 1},           {NX_UN16, 0x8001},
        {NX_SN16, -32767}, {NX_UN32, 0xC0008001}, {NX_SN32, static_cast<int32_t>(0xC0008001)},
    };
    for (const Row& r : rows) {
        NxVariant v{};
        v.value.Un32 = 0xDEADBEEF; // no stale bytes may survive the load
        // The type has to be set before the load, because nxVariantFromPtr takes the width and
        // sign from it.
        v.type.tp = r.tp;
        nxVariantFromPtr(&v, mem);
        // Widens to 32 bits so that one comparison serves all rows. With 0 as the second argument,
        // marker values are widened as plain numbers.
        nxVariantToN32(&v, 0);
        EXPECT_EQ(v.type.tp == NX_UN32 ? int64_t(v.value.Un32) : int64_t(v.value.Sn32), r.expected)
            << "tp " << r.tp;
    }
    NxVariant f{.value = {}, .type = {.tp = NX_FLOAT, .len = 0}};
    nxVariantFromPtr(&f, mem);
    // Comparing the bits avoids any question of rounding in the decimal value.
    EXPECT_EQ(std::bit_cast<uint32_t>(f.value.Float), 0xC0008001u);

    NxVariant s{.value = {}, .type = {.tp = NX_STR, .len = 0}};
    nxVariantFromPtr(&s, "text");
    EXPECT_STREQ(static_cast<const char*>(s.value.Ptr), "text");

    // The length must be set beforehand too: it tells how many bytes to copy into the new
    // allocation.
    NxVariant h{.value = {}, .type = {.tp = NX_HEAP, .len = 3}};
    nxVariantFromPtr(&h, kBytes);
    ASSERT_NE(h.value.Ptr, nullptr);
    EXPECT_NE(h.value.Ptr, static_cast<const void*>(kBytes));
    EXPECT_EQ(memcmp(h.value.Ptr, kBytes, 3), 0);
    nxVariantFree(&h);

    char text[] = "owned";
    NxVariant hs{.value = {}, .type = {.tp = NX_HEAP_STR, .len = 0}};
    nxVariantFromPtr(&hs, text);
    // Changing the source after the load shows that the variant holds its own copy of the text.
    text[0] = 'X';
    EXPECT_STREQ(static_cast<const char*>(hs.value.Ptr), "owned");
    nxVariantFree(&hs);
}

TEST_F(NxVariantTest, InvalidateStoresTheMarker) {
    float arr[2] = {1, 2};
    // The checks after the loop address these by index, so the order matters: 6 is the float, 8
    // the buffer, 9 the float array, 10 and 11 the bit fields. A one-bit field is left out because
    // invalidating it is fatal.
    NxVariant rows[] = {un8(1), sn8(1),   un16(1),        sn16(1),        un32(1),    sn32(1),
                        flt(1), str("a"), buf(kBytes, 3), floats(arr, 2), bits(7, 3), bits(32, 0)};
    for (NxVariant& v : rows) {
        const NxVariantType before = v.type;
        nxVariantInvalidate(&v);
        EXPECT_FALSE(nxVariantIsValid(&v)) << "tp " << v.type.tp;
        EXPECT_EQ(v.type.tp, before.tp);
    }
    EXPECT_EQ(rows[8].type.len, 3) << "a buffer keeps its length";
    EXPECT_EQ(rows[9].value.Ptr, arr) << "a float array keeps its pointer";
    EXPECT_EQ(std::bit_cast<uint32_t>(rows[6].value.Float), 0x7FC00000u);
    // Seven ones, the marker for a field of that width, and not a full 32-bit pattern.
    EXPECT_EQ(rows[10].value.Un32, 0x7Fu);
    EXPECT_EQ(rows[11].value.Un32, 0xFFFFFFFFu);

    NxVariant h;
    nxVariantHeapStr(&h, "abc");
    nxVariantInvalidate(&h); // frees: the sanitizer build would report a leak otherwise
    EXPECT_EQ(h.value.Ptr, nullptr);

    NxVariant u;
    nxVariantInvalidOfTp(&u, NX_SN16);
    EXPECT_EQ(u.type.tp, NX_SN16);
    EXPECT_EQ(u.value.Sn16, 0x7FFF);
    nxVariantInvalidOfType(&u, NxVariantType{.tp = NX_BUF, .len = 9});
    // Unlike the variant made from a type code alone, this one takes over the given length
    // although there is no data behind it.
    EXPECT_EQ(u.type.len, 9);
    EXPECT_EQ(u.value.Ptr, nullptr);

    // Made afresh from an uninitialised local: every byte of the old value goes, or an invalid
    // heap value keeps part of a stray pointer that the next replacement frees.
    for (uint32_t tp : {NX_HEAP, NX_HEAP_STR}) {
        NxVariant stray;
        // Stands in for leftover stack contents, but with a known pattern, so the check does not
        // depend on chance.
        std::memset(&stray, 0xAB, sizeof stray);
        nxVariantInvalidOfTp(&stray, tp);
        EXPECT_EQ(stray.type.tp, tp);
        EXPECT_EQ(stray.value.Ptr, nullptr);
    }
}

TEST_F(NxVariantTest, FromFloatClampsAndTruncates) {
    // Values are clamped to the target range first and then truncated toward zero, so -0.9 gives 0
    // and 254.99 gives 254. NaN gives the largest value, which for each of these types is the
    // invalid marker; a too large input lands on the same marker. The 32-bit rows use neighbouring
    // floats: 4294967040 is the last one below 2^32 and must pass unchanged.
    struct Row {
        float in;
        uint32_t tp;
        int64_t out;
    } rows[] = {
        {-10000.7f, NX_SN16, -10000},
        {-40000, NX_SN16, -32768},
        {40000, NX_SN16, 32767},
        {kNan, NX_SN16, 32767},
        {5e9f, NX_UN32, 4294967295},
        {-3.2f, NX_UN8, 0},
        {12.9f, NX_UN8, 12},
        {-0.9f, NX_UN8, 0},
        {254.99f, NX_UN8, 254},
        {255.5f, NX_UN8, 255},
        {kInf, NX_UN8, 255},
        {-kInf, NX_UN8, 0},
        {-128.9f, NX_SN8, -128},
        {127.5f, NX_SN8, 127},
        {-12.9f, NX_SN8, -12},
        {65534.9f, NX_UN16, 65534},
        {-1, NX_UN16, 0},
        {kNan, NX_UN32, 4294967295},
        {-kInf, NX_UN32, 0},
        {4294967040.0f, NX_UN32, 4294967040},
        {4294967296.0f, NX_UN32, 4294967295},
        {2147483520.0f, NX_SN32, 2147483520},
        {2147483648.0f, NX_SN32, 2147483647},
        {-2147483648.0f, NX_SN32, -2147483648},
        {-2147483904.0f, NX_SN32, -2147483648},
        {-1e30f, NX_SN32, -2147483648},
        {kInf, NX_SN32, 2147483647},
        {kNan, NX_SN32, 2147483647},
        {-7.99f, NX_SN32, -7},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.in << " -> tp " << r.tp);
        NxVariant v = flt(r.in);
        // The result is the width of a bit field source and 0 for other sources.
        EXPECT_EQ(nxVariantFromFloat(&v, r.tp), 0u);
        ASSERT_EQ(v.type.tp, r.tp);
        // 64 bits hold the full range of both the signed and unsigned 32-bit types, so one column
        // of expected values is enough.
        int64_t got = 0;
        switch (r.tp) {
        case NX_UN8:
            got = v.value.Un8;
            break;
        case NX_SN8:
            got = v.value.Sn8;
            break;
        case NX_UN16:
            got = v.value.Un16;
            break;
        case NX_SN16:
            got = v.value.Sn16;
            break;
        case NX_UN32:
            got = v.value.Un32;
            break;
        case NX_SN32:
            got = v.value.Sn32;
            break;
        }
        EXPECT_EQ(got, r.out);
    }
    NxVariant v = flt(1.25f);
    nxVariantFromFloat(&v, NX_FLOAT);
    EXPECT_EQ(v.type.tp, NX_FLOAT);
    EXPECT_EQ(v.value.Float, 1.25f);
    nxVariantFromFloat(&v, NX_STR);
    EXPECT_EQ(v.type.tp, NX_FLOAT) << "targets outside the table leave the variant alone";

    NxVariant s = str("abc");
    nxVariantFromFloat(&s, NX_UN8);
    EXPECT_EQ(s.type.tp, NX_STR) << "only floats are converted";
    EXPECT_STREQ(static_cast<const char*>(s.value.Ptr), "abc");
}

TEST_F(NxVariantTest, BitFieldsGoThroughFloatAndBack) {
    // 0x123 is 291; the factor 2 turns it into 582, which still fits into 12 bits.
    NxVariant v = bits(12, 0x123);
    const NxVariantScale scale{.offset = 0, .factor = 2};
    EXPECT_EQ(nxVariantScaleToFloat(&v, &scale), 12u);
    // In between, the storage holds a float under a bit field code. Only the conversions back may
    // follow; reading it as a bit field would give the bits of the float.
    EXPECT_EQ(v.type.tp, NX_BIT12) << "the code stays so the way back knows the field";
    EXPECT_EQ(v.value.Float, 2.0f * 0x123);
    EXPECT_EQ(nxVariantFromFloat(&v, NX_BIT12), 12u);
    EXPECT_EQ(v.type.tp, NX_BIT12);
    EXPECT_EQ(v.value.Un32, 2u * 0x123);
    // The way back starts from the field's integer again.
    EXPECT_EQ(nxVariantScaleFromFloat(&v, &scale), 12u);
    // Scaling back divides 582 by 2 and leaves a float, so this second step is needed to get the
    // integer 291 again.
    nxVariantFromFloat(&v, NX_BIT12);
    EXPECT_EQ(v.value.Un32, 0x123u);

    NxVariant w = bits(8, 200);
    nxVariantToFloat(&w);
    // The requested type wins over the bit field code, and 200 is clamped to 127. The returned 8
    // is still the width of the source.
    EXPECT_EQ(nxVariantFromFloat(&w, NX_SN8), 8u);
    EXPECT_EQ(w.type.tp, NX_SN8);
    EXPECT_EQ(w.value.Sn8, 127);
}

TEST_F(NxVariantTest, ScaleRoundTripOfRegisterValues) {
    // A device register of 1234 in 0.01 V with a -10 V offset.
    const NxVariantScale scale{.offset = -10, .factor = 0.01f};
    NxVariant v = un16(1234);
    EXPECT_EQ(nxVariantScaleToFloat(&v, &scale), 0u);
    EXPECT_EQ(v.type.tp, NX_FLOAT);
    // 1234 * 0.01 - 10 = 2.34: the factor is applied before the offset, and the way back undoes
    // them in the opposite order.
    EXPECT_NEAR(v.value.Float, 2.34f, 1e-5);
    nxVariantScaleFromFloat(&v, &scale);
    nxVariantFromFloat(&v, NX_UN16);
    // The way back truncates, so a tiny float error can turn 1234 into 1233; the test allows for a
    // difference of one.
    EXPECT_NEAR(v.value.Un16, 1234, 1);

    NxVariant s = str("abc");
    nxVariantScaleToFloat(&s, &scale);
    EXPECT_STREQ(static_cast<const char*>(s.value.Ptr), "abc") << "a text is never scaled";
}

TEST_F(NxVariantTest, ToN32) {
    // Unsigned integers and bit fields become UN32, signed integers and floats SN32. With
    // keepInvalid set, the marker of the narrow type becomes the 32-bit marker; without it 0xFF is
    // simply 255. A one-bit field has no marker, so its 1 stays 1 either way.
    struct Row {
        const char* name;
        NxVariant in;
        int keepInvalid;
        uint32_t tp;
        int64_t out;
    } rows[] = {
        {"un8", un8(200), 1, NX_UN32, 200},
        {"un8 invalid kept", un8(0xFF), 1, NX_UN32, 0xFFFFFFFF},
        {"un8 invalid as value", un8(0xFF), 0, NX_UN32, 255},
        {"sn8", sn8(-100), 1, NX_SN32, -100},
        {"sn8 invalid kept", sn8(0x7F), 1, NX_SN32, 0x7FFFFFFF},
        {"un16 invalid kept", un16(0xFFFF), 1, NX_UN32, 0xFFFFFFFF},
        {"sn16", sn16(-30000), 0, NX_SN32, -30000},
        {"sn16 invalid kept", sn16(0x7FFF), 1, NX_SN32, 0x7FFFFFFF},
        {"un32 stays", un32(0xFFFFFFFF), 1, NX_UN32, 0xFFFFFFFF},
        {"sn32 stays", sn32(-5), 1, NX_SN32, -5},
        {"float truncates", flt(-3.9f), 0, NX_SN32, -3},
        {"float nan", flt(kNan), 0, NX_SN32, 0x7FFFFFFF},
        {"float too big", flt(1e20f), 0, NX_SN32, 0x7FFFFFFF},
        {"float too small", flt(-1e20f), 0, NX_SN32, -2147483648},
        {"bits", bits(4, 9), 1, NX_UN32, 9},
        {"bits invalid kept", bits(4, 0xF), 1, NX_UN32, 0xFFFFFFFF},
        {"bit1", bits(1, 1), 1, NX_UN32, 1},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(r.name);
        nxVariantToN32(&r.in, r.keepInvalid);
        ASSERT_EQ(r.in.type.tp, r.tp);
        EXPECT_EQ(r.tp == NX_UN32 ? int64_t(r.in.value.Un32) : int64_t(r.in.value.Sn32), r.out);
    }
    NxVariant s = str("x");
    // A text cannot be converted. The checked form logs the type code and leaves the variant as it
    // was.
    nxVariantToN32Checked(&s);
    EXPECT_EQ(s.type.tp, NX_STR);
    EXPECT_NE(logged.find("ERR.Variant: nxVariantToN32 unknown type: 10"), std::string::npos);
}

TEST_F(NxVariantTest, FromN32Narrows) {
    // Values beyond the target are clamped to its limits, but a negative source for an unsigned
    // target gives the maximum: -1 becomes 255. This differs from nxVariantFromFloat, which turns
    // negative input into 0.
    struct Row {
        NxVariant in;
        uint32_t tp;
        int64_t out;
    } rows[] = {
        {sn32(-1), NX_UN8, 255},         {un32(300), NX_UN8, 255},      {un32(254), NX_UN8, 254},
        {sn32(-200), NX_SN8, -128},      {sn32(200), NX_SN8, 127},      {sn32(-5), NX_SN8, -5},
        {un32(0xFFFFFFFF), NX_SN8, 127}, {un32(70000), NX_UN16, 65535}, {sn32(-1), NX_UN16, 65535},
        {sn32(-40000), NX_SN16, -32768}, {sn32(40000), NX_SN16, 32767}, {sn32(1234), NX_SN16, 1234},
    };
    for (Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "tp " << r.tp << " out " << r.out);
        EXPECT_EQ(nxVariantFromN32(&r.in, r.tp), 0u);
        ASSERT_EQ(r.in.type.tp, r.tp);
        int64_t got = 0;
        switch (r.tp) {
        case NX_UN8:
            got = r.in.value.Un8;
            break;
        case NX_SN8:
            got = r.in.value.Sn8;
            break;
        case NX_UN16:
            got = r.in.value.Un16;
            break;
        case NX_SN16:
            got = r.in.value.Sn16;
            break;
        }
        EXPECT_EQ(got, r.out);
    }
    NxVariant f = sn32(-7);
    nxVariantFromN32(&f, NX_FLOAT);
    EXPECT_EQ(f.type.tp, NX_FLOAT);
    EXPECT_EQ(f.value.Float, -7.0f);
    // 3000000000 has the top bit set, so going through the signed member would give a negative
    // float.
    NxVariant big = un32(3000000000u);
    nxVariantFromN32(&big, NX_FLOAT);
    EXPECT_EQ(big.value.Float, 3e9f) << "an unsigned source stays positive";

    NxVariant same = sn32(-7);
    // Targets outside the narrow types and float are ignored, even UN32, so the caller has to look
    // at the type afterwards.
    nxVariantFromN32(&same, NX_UN32);
    EXPECT_EQ(same.type.tp, NX_SN32);
    nxVariantFromN32(&same, NX_STR);
    EXPECT_EQ(same.type.tp, NX_SN32);
    NxVariant b = bits(6, 40);
    // A bit field is returned untouched, with its width as the result; the target type has no
    // effect.
    EXPECT_EQ(nxVariantFromN32(&b, NX_UN8), 6u);
    EXPECT_EQ(b.type.tp, NX_BIT6);
    EXPECT_EQ(b.value.Un32, 40u);
}

TEST_F(NxVariantTest, EqualAcrossTypes) {
    // An array has another address than the literal with the same text, so equality of the two can
    // only come from comparing characters.
    char abc[] = "abc";
    NxVariant heapStr;
    nxVariantHeapStr(&heapStr, "abc");
    NxVariant heapBuf;
    nxVariantHeapCopy(&heapBuf, kBytes, 3);
    const uint8_t other[3] = {1, 2, 4};
    float arr[2] = {1.5f, -2.0f};
    // Two invalid variants are equal whatever their types. Valid numbers are compared by value
    // across types and without truncation, so 300.5 differs from 300. Texts and buffers are
    // compared by content and length, each only within its own kind, so a buffer with the bytes of
    // "abc" is not equal to the text "abc".
    struct Row {
        const char* name;
        NxVariant a, b;
        int equal;
    } rows[] = {
        {"invalid of different types", un8(0xFF), flt(kNan), 1},
        {"unknown and invalid", NxVariant{}, str(nullptr), 1},
        {"un16 300 = sn32 300", un16(300), sn32(300), 1},
        {"float 300 = un16 300", flt(300), un16(300), 1},
        {"float 300.5 != un16 300", flt(300.5f), un16(300), 0},
        {"un8 1 != un8 2", un8(1), un8(2), 0},
        {"sn32 -1 != un32 max", sn32(-1), un32(0xFFFFFFFF), 0},
        {"sn8 -1 != un8 255", sn8(-1), un8(0xFF), 0},
        {"valid != invalid", un8(0), un8(0xFF), 0},
        {"bits = un32", bits(4, 3), un32(3), 1},
        {"str = heap str", str("abc"), heapStr, 1},
        {"str other pointer", str("abc"), str(abc), 1},
        {"str differs", str("abd"), str(abc), 0},
        {"str and null", str("abc"), str(nullptr), 0},
        {"text and number", str("1"), un8(1), 0},
        {"buf = heap", buf(kBytes, 3), heapBuf, 1},
        {"buf bytes differ", buf(kBytes, 3), buf(other, 3), 0},
        {"buf length differs", buf(kBytes, 2), buf(kBytes, 3), 0},
        {"float arrays", floats(kFloats, 2), floats(arr, 2), 1},
        {"float arrays count", floats(kFloats, 1), floats(arr, 2), 0},
        {"buf and str", buf(abc, 3), str(abc), 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(nxVariantEqual(&r.a, &r.b), r.equal);
        EXPECT_EQ(nxVariantEqual(&r.b, &r.a), r.equal) << "symmetric";
    }
    // The rows hold copies that share these pointers, so the memory is released once, through the
    // originals.
    nxVariantFree(&heapStr);
    nxVariantFree(&heapBuf);
}

TEST_F(NxVariantTest, Formatting) {
    const NxVariantFmt d3{.decimals = 3, .unit = "kWh"};
    const NxVariantFmt huge{.decimals = 123456789, .unit = nullptr};
    const NxVariantFmt negative{.decimals = -1, .unit = "V"};
    // The decimals apply to floats only, while the unit is appended to other types as well, even
    // to a text. Exact halves go to the even neighbour as printf does it: 99.5 gives 100, but 2.5
    // gives 2. An invalid value gives an empty text without its unit, and bit fields are written
    // in uppercase hex.
    struct Row {
        const char* name;
        NxVariant v;
        const NxVariantFmt* fmt;
        const char* text;
    } rows[] = {
        {"float 2 V", flt(12.345f), &nxVariantFmtVolts2, "12.35V"},
        {"float 1 V", flt(12.345f), &nxVariantFmtVolts1, "12.3V"},
        {"float 1 C", flt(-5.06f), &nxVariantFmtCelsius1, "-5.1C"},
        {"float 1 A", flt(0.04f), &nxVariantFmtAmps1, "0.0A"},
        {"float 0", flt(99.5f), &nxVariantFmtPlain, "100"},
        {"float no record", flt(2.5f), nullptr, "2"},
        {"float 3 kWh", flt(1.0f), &d3, "1.000kWh"},
        {"float oversized decimals", flt(1.0f), &huge, ""},
        {"float negative decimals", flt(1.0f), &negative, "V"},
        {"un8 %", un8(80), &nxVariantFmtPercent0, "80%"},
        {"un16 W", un16(65534), &nxVariantFmtWatts0, "65534W"},
        {"un32", un32(4000000000u), &nxVariantFmtPlain, "4000000000"},
        {"sn8", sn8(-128), &nxVariantFmtPlain, "-128"},
        {"sn16", sn16(-2), &nxVariantFmtPlain, "-2"},
        {"sn32", sn32(-2147483647 - 1), &nxVariantFmtPlain, "-2147483648"},
        {"bits hex", bits(12, 0xABC), &nxVariantFmtPlain, "ABC"},
        {"bit1", bits(1, 1), &nxVariantFmtPlain, "1"},
        {"str", str("on"), &nxVariantFmtVolts2, "onV"},
        {"buf", buf(kBytes, 3), &nxVariantFmtPlain, "buffer (3 bytes)"},
        {"floats", floats(kFloats, 2), &nxVariantFmtPlain, "float array"},
        {"invalid float", flt(kNan), &nxVariantFmtVolts2, ""},
        {"invalid un8", un8(0xFF), &nxVariantFmtPercent0, ""},
        {"unknown", NxVariant{}, &nxVariantFmtVolts2, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        char out[64];
        // The fill makes a missing terminator visible, above all in the rows that expect an empty
        // text.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(nxVariantFormatUnit(&r.v, r.fmt, out, sizeof out), strlen(r.text));
        EXPECT_STREQ(out, r.text);
    }
}

TEST_F(NxVariantTest, FormattingCountsLikeSnprintf) {
    NxVariant v = flt(12.345f);
    char out[4];
    // "12.35" does not fit: the unit is not appended, the needed length is returned.
    EXPECT_EQ(nxVariantFormatUnit(&v, &nxVariantFmtVolts2, out, sizeof out), 5u);
    // Four bytes hold three characters and the terminator.
    EXPECT_STREQ(out, "12.");
    // nxVariantSprintf formats the number alone, so the length is 5 without the unit; a null
    // buffer of size 0 can be used to measure it.
    EXPECT_EQ(nxVariantSprintf(&v, &nxVariantFmtVolts2, nullptr, 0), 5u);
    char six[6];
    // The number fits with its terminator, but the unit does not. The result 6 is not below the
    // buffer size, which is how a caller notices that something is missing.
    EXPECT_EQ(nxVariantFormatUnit(&v, &nxVariantFmtVolts2, six, sizeof six), 6u);
    EXPECT_STREQ(six, "12.35");
}

TEST_F(NxVariantTest, HeapSetters) {
    NxVariant v;
    nxVariantHeapCopy(&v, kBytes, 3);
    ASSERT_NE(v.value.Ptr, nullptr);
    EXPECT_EQ(v.type.tp, NX_HEAP);
    EXPECT_EQ(v.type.len, 3);
    EXPECT_EQ(memcmp(v.value.Ptr, kBytes, 3), 0);
    nxVariantFree(&v);
    // Only reserves the memory, leaving the contents to the caller. 255 is the largest length that
    // is accepted.
    nxVariantHeap(&v, 255);
    ASSERT_NE(v.value.Ptr, nullptr);
    EXPECT_EQ(v.type.len, 255);
    // Writing the full length lets a memory checker notice an allocation that came out too small.
    memset(v.value.Ptr, 0, 255);
    nxVariantFree(&v);
    nxVariantHeap(&v, 0);
    EXPECT_TRUE(nxVariantIsValid(&v)) << "an empty owned buffer is still a buffer";
    nxVariantFree(&v);
    nxVariantHeapStr(&v, nullptr);
    // A null text makes an invalid variant without any allocation, so there is nothing to free.
    EXPECT_FALSE(nxVariantIsValid(&v));
}

using NxVariantDeathTest = NxVariantTest;

TEST_F(NxVariantDeathTest, UnknownTypesAreFatal) {
    // Each of these carries a type that the function called with it does not handle. Such a call
    // ends the program instead of returning an error, so callers have to check the type first.
    NxVariant byRef{.value = {}, .type = {.tp = NX_PTR_BIT1, .len = 0}};
    NxVariant text = str("x");
    NxVariant bit = bits(1, 0);
    NxVariant flo = flt(1);
    NxVariant unknown{};
    NxVariant tp6{.value = {}, .type = {.tp = 6, .len = 0}};
    EXPECT_DEATH(nxVariantIsValid(&byRef), "nxVariantIsValid: Unknown type!");
    EXPECT_DEATH(nxVariantIsOutOfRange(&flo), "nxVariantIsOutOfRange: Unknown type!");
    // The sink is set inside the statement because that runs in the child process. With the
    // captured log the message would end up in a string there and the pattern would not match; the
    // parent keeps its capture.
    EXPECT_DEATH(
        {
            nxLogSetSink(logToStderr);
            nxVariantBufSize(&text);
        },
        "ERR.Variant: nxVariantBufSize unknown type: 10");
    EXPECT_DEATH(
        {
            nxLogSetSink(logToStderr);
            nxVariantInvalidate(&bit);
        },
        "ERR.Variant: nxVariantInvalidate called for a bit\\.\\.\\.\\.");
    EXPECT_DEATH(nxVariantInvalidate(&tp6), "nxVariantInvalidate: Unknown type!");
    EXPECT_DEATH(nxVariantFromPtr(&unknown, "x"), "nxVariantFromPtr: Unknown type!");
    EXPECT_DEATH(
        {
            nxLogSetSink(logToStderr);
            char out[8];
            nxVariantSprintf(&unknown, nullptr, out, sizeof out);
        },
        "nxVariantSprintf unknown type: 0");
    // Lengths above 255 are refused by an assertion and not cut, since a cut length would no
    // longer match what the caller writes.
    EXPECT_DEATH(nxVariantHeap(&unknown, 300), "len <= 255");
}

} // namespace
