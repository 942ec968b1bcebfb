/*
 * Checks the little-endian byte and bit streams: reading, writing, skipping, seeking and what
 * happens at the end of the buffer. A stream holds a byte index, a bit position inside the current
 * byte and an overflow flag, and the calls act on whichever stream was last initialised, selected
 * or reset. Bit fields fill a byte from its lowest bit upwards. Tables of steps pin down known
 * bytes, single tests cover the position functions, and a random test compares long runs of fields
 * with a simple packer written in the test.
 */
#include "io/nx_stream.hpp"
#include "tests/nxlib/io/stream_steps.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace streamtest;

TEST(NxStreamByteArray, LittleEndianHelpers) {
    const uint8_t bytes[] = {0x00, 0x78, 0x56, 0x34, 0x12, 0xFF};
    // Odd offsets: the helpers must not rely on alignment.
    EXPECT_EQ(nxGetU16Le(bytes + 1), 0x5678);
    EXPECT_EQ(nxGetU24Le(bytes + 1), 0x345678u);
    EXPECT_EQ(nxGetU32Le(bytes + 1), 0x12345678u);
    // Starts one byte later, so the 0xFF at the end becomes the high byte.
    EXPECT_EQ(nxGetU32Le(bytes + 2), 0xFF123456u);

    uint8_t out[3] = {0xAA, 0xAA, 0xAA};
    nxPutU16Le(out + 1, 0xBEEF);
    // The untouched first byte shows that nothing is written in front of the target.
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0xAA, 0xEF, 0xBE}));
}

TEST(NxStreamIn, ReadersAgainstKnownBytes) {
    // A step is the reader, the bit width (0 for whole integers) and the expected value; the flag
    // tells whether the stream must have overflowed. For the 20-bit field, 78 56 34 12 is
    // 0x12345678: the low 20 bits are 0x45678, the next four are 3, and 0x12 is left for the byte
    // read.
    const ReadCase cases[] = {
        {"u16 low byte first", {0x34, 0x12}, {{Rd::U16, 0, 0x1234}}, false},
        {"two nibbles", {0x34, 0x12}, {{Rd::Bits8, 4, 4}, {Rd::Bits8, 4, 3}}, false},
        {"12-bit field", {0x34, 0x12}, {{Rd::Bits16, 12, 0x234}}, false},
        {"u24 and u32",
         {0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE},
         {{Rd::U24, 0, 0x123456}, {Rd::U32, 0, 0xDEADBEEF}},
         false},
        // 0x01B6 = 1 1011 0110: 3 bits 110, then 6 bits 110110 crossing into the second byte.
        {"field across a byte boundary",
         {0xB6, 0x01},
         {{Rd::Bits8, 3, 6}, {Rd::Bits8, 6, 0x36}, {Rd::Bits8, 7, 0}},
         false},
        {"byte read skips the rest of a partly read byte",
         {0xFF, 0x42, 0x43},
         {{Rd::Bits8, 1, 1}, {Rd::U8, 0, 0x42}, {Rd::U8, 0, 0x43}},
         false},
        {"field ending on a byte boundary",
         {0xA5, 0x5A},
         {{Rd::Bits8, 8, 0xA5}, {Rd::U8, 0, 0x5A}},
         false},
        {"32-bit field: 16 bits then the rest",
         {0x78, 0x56, 0x34, 0x12},
         {{Rd::Bits32, 20, 0x45678}, {Rd::Bits8, 4, 3}, {Rd::U8, 0, 0x12}},
         false},
        {"third byte of a two-byte stream",
         {0x01, 0x02},
         {{Rd::U8, 0, 1}, {Rd::U8, 0, 2}, {Rd::U8, 0, 0}},
         true},
        {"u32 from three bytes keeps what was there",
         {0x01, 0x02, 0x03},
         {{Rd::U32, 0, 0x030201}},
         true},
        {"field whose second byte is missing",
         {0xF0},
         {{Rd::Bits8, 4, 0}, {Rd::Bits8, 6, 0}},
         true},
        {"empty stream", {}, {{Rd::Bits8, 1, 0}}, true},
    };
    for (const auto& c : cases) {
        checkReadCase(c);
    }
}

// The end of the input is reached before it is overrun, and these functions treat the two
// differently: a pointer exactly at the end is valid until the overflow flag is set, and null from
// then on.
TEST(NxStreamIn, OverflowIsStickyAndPositionFunctionsGiveNone) {
    const uint8_t bytes[] = {0x11, 0x22};
    NxIStream in{};
    nxInStreamInit(&in, bytes, sizeof bytes);
    // Has no side effect while bytes are left, unlike the same call at the end further down.
    EXPECT_EQ(nxInAtEnd(), 0);
    EXPECT_EQ(nxInPtr(), bytes);
    nxInU16Le();
    EXPECT_EQ(nxInBytesLeft(), 0);
    EXPECT_EQ(nxInPtr(), bytes + 2) << "at the end but nothing read past it yet";
    EXPECT_EQ(nxInAtEnd(), 1);
    EXPECT_EQ(in.overflow, 1) << "asking at the end counts as running into it";
    EXPECT_EQ(nxInPtr(), nullptr);
    EXPECT_EQ(nxInU8(), 0);
    EXPECT_EQ(nxInPtr(), nullptr);
    EXPECT_EQ(nxInBytesLeft(), 0);

    // A failed field read at the end must not leave a bit position that lets a later byte read
    // step past the length.
    const uint8_t one[] = {0xF0};
    nxInStreamInit(&in, one, 1);
    nxInBits8(4);
    // Needs two bits beyond the single byte, so it fails; the byte read after it must not move the
    // index from 1 to 2.
    nxInBits8(6);
    nxInU8();
    EXPECT_EQ(nxInBytesLeft(), 0);
    EXPECT_EQ(in.index, 1);
}

TEST(NxStreamIn, Skip) {
    const uint8_t bytes[] = {1, 2, 3, 4};
    NxIStream in{};
    nxInStreamInit(&in, bytes, sizeof bytes);
    // The result points to where the skipped bytes begin, so a skip also serves to take a block of
    // bytes in place.
    EXPECT_EQ(nxInSkip(0), bytes);
    EXPECT_EQ(nxInSkip(3), bytes);
    EXPECT_EQ(nxInU8(), 4);
    EXPECT_EQ(nxInSkip(0), bytes + 4) << "an empty skip at the end is not an overflow";

    // Back to the start; after one byte three are left, and a skip of four fails as a whole.
    nxInStreamReset(&in);
    nxInU8();
    EXPECT_EQ(nxInSkip(4), nullptr) << "one byte short";
    EXPECT_EQ(in.overflow, 1);
}

// Input seeks accept positions below the length. A good one makes an overflowed stream usable
// again, a bad one sets the flag and moves nothing.
TEST(NxStreamIn, Seek) {
    const uint8_t bytes[] = {0x10, 0x20, 0x3C};
    NxIStream in{};
    nxInStreamInit(&in, bytes, sizeof bytes);

    nxInSeek(3);
    EXPECT_EQ(in.overflow, 1) << "a position equal to the length is past the end";
    EXPECT_EQ(nxInPtr(), nullptr);

    nxInSeek(2);
    EXPECT_EQ(in.overflow, 0) << "a good seek clears the overflow";
    EXPECT_EQ(nxInU8(), 0x3C);

    // Bit 2 of byte 2. 0x3C is 00111100, so the four bits from there are 1111, and reading goes on
    // at bit 6.
    nxInSeekBits(2 * 8 + 2);
    EXPECT_EQ(nxInBits8(4), 0xF);
    EXPECT_EQ(in.bitIndex, 6);

    nxInSeek(1);
    nxInBits8(3);
    // Byte 3, bit 5, which lies past the three bytes.
    nxInSeekBits(3 * 8 + 5);
    EXPECT_EQ(in.overflow, 1);
    EXPECT_EQ(in.index, 1) << "a refused seek keeps the position";
    EXPECT_EQ(in.bitIndex, 3);
}

// There is one current input stream at a time. Init returns the one it replaces, so a caller can
// select it again later; reset rewinds a stream and selects it as well.
TEST(NxStreamIn, CurrentStreamSwitching) {
    const uint8_t a[] = {0xA1, 0xA2};
    const uint8_t b[] = {0xB1, 0xB2};
    NxIStream sa{}, sb{};
    nxInStreamInit(&sa, a, 2);
    EXPECT_EQ(nxInU8(), 0xA1);
    EXPECT_EQ(nxInStreamInit(&sb, b, 2), &sa);
    EXPECT_EQ(nxInStreamCurrent(), &sb);
    EXPECT_EQ(nxInU8(), 0xB1);
    nxInStreamSelect(&sa);
    EXPECT_EQ(nxInU8(), 0xA2) << "select keeps the position";
    nxInStreamReset(&sb);
    EXPECT_EQ(nxInU8(), 0xB1) << "reset rewinds";
}

TEST(NxStreamOut, WritersAgainstKnownBytes) {
    // After the name come the buffer size and the fill byte. A field inside one byte keeps the
    // bits above it, but one that crosses starts the next byte anew: 110 and then 110110 over 0xFF
    // give B6 01, not B6 FF. A byte write in the middle of a byte is refused and sets overflow,
    // whereas the byte reader skips to the next byte. Integers and blocks that do not fit still
    // leave their first bytes in the buffer.
    const WriteCase cases[] = {
        {"3 then 5 bits", 1, 0x00, {{Wr::Bits8, 5, 3}, {Wr::Bits8, 1, 5}}, {0x0D}, false},
        {"bits keep what lies above the field", 1, 0xFF, {{Wr::Bits8, 0, 2}}, {0xFC}, false},
        {"integers low byte first",
         9,
         0x00,
         {{Wr::U16, 0x1234}, {Wr::U24, 0x563412}, {Wr::U32, 0xDEADBEEF}},
         {0x34, 0x12, 0x12, 0x34, 0x56, 0xEF, 0xBE, 0xAD, 0xDE},
         false},
        {"field across a byte boundary",
         2,
         0xFF,
         {{Wr::Bits8, 6, 3}, {Wr::Bits8, 0x36, 6}},
         {0xB6, 0x01},
         false},
        {"32-bit field", 4, 0x00, {{Wr::Bits32, 0x345678, 24}}, {0x78, 0x56, 0x34, 0x00}, false},
        {"fixed string padded with FF",
         4,
         0x00,
         {{Wr::FixedStr, 0, 4, "AB"}},
         {0x41, 0x42, 0xFF, 0xFF},
         false},
        {"fixed string cut at the width",
         3,
         0x00,
         {{Wr::FixedStr, 0, 2, "ABC"}, {Wr::U8, 0x55}},
         {0x41, 0x42, 0x55},
         false},
        {"string with its terminating zero",
         4,
         0xEE,
         {{Wr::Str, 0, 0, "hi"}},
         {'h', 'i', 0x00, 0xEE},
         false},
        {"raw bytes", 3, 0x00, {{Wr::Buf, 0, 3, "\x01\x02\x03"}}, {0x01, 0x02, 0x03}, false},
        {"byte write after a partly written byte",
         2,
         0x00,
         {{Wr::Bits8, 1, 1}, {Wr::U8, 0x77}},
         {0x01, 0x00},
         true},
        {"u32 into three bytes", 3, 0x00, {{Wr::U32, 0x04030201}}, {0x01, 0x02, 0x03}, true},
        {"raw bytes that do not fit", 2, 0x00, {{Wr::Buf, 0, 3, "xyz"}}, {'x', 'y'}, true},
        {"fixed string that does not fit",
         2,
         0x00,
         {{Wr::FixedStr, 0, 4, "A"}},
         {0x41, 0xFF},
         true},
        {"field whose second byte does not fit",
         1,
         0x00,
         {{Wr::Bits8, 0, 4}, {Wr::Bits8, 0x3F, 6}},
         {0xF0},
         true},
        {"nothing after an overflow",
         2,
         0x00,
         {{Wr::Bits8, 1, 1}, {Wr::U8, 0}, {Wr::Bits8, 1, 1}},
         {0x01, 0x00},
         true},
    };
    for (const auto& c : cases) {
        checkWriteCase(c);
    }
}

TEST(NxStreamOut, FieldAtTheEndWritesNothingPastIt) {
    // The stream is told of two bytes; the third is a marker that must survive.
    uint8_t buffer[3] = {0, 0, 0x5A};
    NxOStream out{};
    nxOutStreamInit(&out, buffer, 2);
    nxOutU16Le(0xFFFF);
    // The stream is full, so this field has no byte to start in.
    nxOutBits8(0x0F, 4);
    EXPECT_EQ(out.overflow, 1);
    EXPECT_EQ(buffer[2], 0x5A);
}

TEST(NxStreamOut, ByteWriteResultAndFullStream) {
    uint8_t buffer[2] = {};
    NxOStream out{};
    nxOutStreamInit(&out, buffer, 2);
    EXPECT_EQ(nxOutU8(1), 1u);
    EXPECT_EQ(nxOutU8(2), 2u);
    EXPECT_EQ(nxOutBytesLeft(), 0);
    // A nonzero result therefore does not prove that the byte was stored; callers have to look at
    // the overflow flag.
    EXPECT_NE(nxOutU8(3), 0u) << "a full stream is not the partly-written-byte refusal";
    EXPECT_EQ(out.overflow, 1);
    EXPECT_EQ(out.index, 2);
}

// 255 letters and the closing zero make 256 bytes. The cut is not reported, as the overflow flag
// stays clear.
TEST(NxStreamOut, LongTextIsCutAt255) {
    const std::string text(300, 'x');
    Bytes buffer(400, 0xEE);
    NxOStream out{};
    nxOutStreamInit(&out, buffer.data(), buffer.size());
    nxOutStr(text.c_str());
    EXPECT_EQ(out.index, 256);
    EXPECT_EQ(buffer[254], 'x');
    EXPECT_EQ(buffer[255], 0x00);
    EXPECT_EQ(out.overflow, 0);
}

// Output seeks differ from input seeks: a good one moves the position but does not clear the flag,
// so a writer cannot hide an earlier loss by seeking back.
TEST(NxStreamOut, SeekKeepsOverflowAndSetsBitPosition) {
    uint8_t buffer[3] = {};
    NxOStream out{};
    nxOutStreamInit(&out, buffer, 3);
    nxOutSeek(3);
    EXPECT_EQ(out.overflow, 1);
    nxOutSeek(1);
    EXPECT_EQ(out.overflow, 1) << "an output seek leaves the flag as it is";
    EXPECT_EQ(out.index, 1);

    // Clears the flag too; without that the field write below would be dropped.
    nxOutStreamReset(&out);
    // Byte 1, bit 4: the four bits fill the high half and complete the byte, so the index moves on
    // to 2.
    nxOutSeekBits(1 * 8 + 4);
    nxOutBits8(0xF, 4);
    EXPECT_EQ(buffer[1], 0xF0);
    EXPECT_EQ(out.index, 2);
    nxOutSeekBits(3 * 8);
    EXPECT_EQ(out.overflow, 1);
    EXPECT_EQ(out.index, 2);
}

// Bit fields of random widths written in ascending order must come out exactly as an
// independent least-significant-bit-first packer lays them out, and read back the same.
TEST(NxStreamBits, RandomFieldsMatchReferencePacking) {
    // A fixed seed, so a failing round comes out the same on every run.
    std::mt19937 rng(7);
    for (int round = 0; round < 200; ++round) {
        struct Field {
            uint32_t value;
            unsigned n;
        };
        std::vector<Field> fields;
        Bytes reference(64, 0);
        size_t bit = 0;
        // A field starts at bit 479 at the latest and has at most 32 bits, so it ends within the
        // 512 bits of the buffer and overflow would be an error.
        while (bit < 64 * 8 - 32) {
            const unsigned n = 1 + rng() % 32;
            // Cuts the value to its width. Width 32 has its own branch because shifting a 32-bit
            // one by 32 is undefined.
            const uint32_t value = static_cast<uint32_t>(rng()) & (n == 32 ? ~0u : (1u << n) - 1);
            for (unsigned i = 0; i < n; ++i, ++bit) {
                // Deliberately slow, one bit at a time from the lowest, so that it shares no
                // byte-crossing logic with the writer it judges.
                if (value >> i & 1) {
                    reference[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
                }
            }
            fields.push_back({value, n});
        }
        Bytes buffer(64, 0);
        NxOStream out{};
        nxOutStreamInit(&out, buffer.data(), buffer.size());
        for (const auto& f : fields) {
            nxOutBits32(f.value, f.n);
        }
        ASSERT_EQ(out.overflow, 0);
        // Compares all 64 bytes, so stray bits behind the last field are caught too.
        ASSERT_EQ(buffer, reference) << "round " << round;

        NxIStream in{};
        // Reads from the reference, not from the writer's output, so reader and writer are judged
        // separately.
        nxInStreamInit(&in, reference.data(), reference.size());
        for (size_t i = 0; i < fields.size(); ++i) {
            ASSERT_EQ(nxInBits32(fields[i].n), fields[i].value)
                << "round " << round << " field " << i;
        }
        ASSERT_EQ(in.overflow, 0);
    }
}

TEST(NxStreamDeath, BufferLongerThanAStreamIsACallerError) {
    // One byte over the limit, with real memory behind it, so the length alone is what the init
    // has to reject.
    std::vector<uint8_t> big(NX_STREAM_MAX_LENGTH + 1);
    NxIStream in{};
    EXPECT_DEATH(nxInStreamInit(&in, big.data(), big.size()), "length <= NX_STREAM_MAX_LENGTH");
}

} // namespace
