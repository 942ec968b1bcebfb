/*
 * Runs table-driven cases against the nxIn and nxOut calls, which work on a current stream set by
 * nxInStreamInit or nxOutStreamInit instead of taking one as an argument. A case sets up that
 * stream over its own bytes, sends its steps one by one through a switch that picks the call, and
 * then compares the overflow flag, the pointer getter and the index. The steps share one stream
 * position, so their order is part of the case.
 */
#include "tests/nxlib/io/stream_steps.hpp"

#include "io/nx_stream.hpp"
#include "io/nx_stream_be.hpp"

#include <gtest/gtest.h>

namespace streamtest {

namespace {

// Widening to int64_t lets the one expect field hold negative results as well as the whole
// uint32_t range. The bit count n is ignored by the whole-byte readers.
int64_t runRead(const ReadStep& step) {
    switch (step.reader) {
    case Rd::U8:
        return nxInU8();
    case Rd::U16:
        return nxInU16Le();
    case Rd::U24:
        return nxInU24Le();
    case Rd::U32:
        return nxInU32Le();
    case Rd::Bits8:
        return nxInBits8(step.n);
    case Rd::Bits16:
        return nxInBits16(step.n);
    case Rd::Bits32:
        return nxInBits32(step.n);
    case Rd::U16Be:
        return nxInU16Be();
    case Rd::U32Be:
        return nxInU32Be();
    case Rd::Bits8Be:
        return nxInBits8Be(step.n);
    case Rd::Bits16Be:
        return nxInBits16Be(step.n);
    case Rd::Bits32Be:
        return nxInBits32Be(step.n);
    case Rd::Sn8Be:
        return nxInBitsSn8Be(step.n);
    case Rd::Sn16Be:
        return nxInBitsSn16Be(step.n);
    }
    return 0xDEADBEEF;
}

// The casts cut value down modulo the width of the call, so -1 is written as 0xFFFF by U16.
void runWrite(const WriteStep& step) {
    const auto u32 = static_cast<uint32_t>(step.value);
    switch (step.writer) {
    case Wr::U8:
        nxOutU8(static_cast<uint8_t>(step.value));
        break;
    case Wr::U16:
        nxOutU16Le(static_cast<uint16_t>(step.value));
        break;
    case Wr::U24:
        nxOutU24Le(u32);
        break;
    case Wr::U32:
        nxOutU32Le(u32);
        break;
    case Wr::Bits8:
        nxOutBits8(static_cast<uint8_t>(step.value), step.n);
        break;
    case Wr::Bits16:
        nxOutBits16(static_cast<uint16_t>(step.value), step.n);
        break;
    case Wr::Bits32:
        nxOutBits32(u32, step.n);
        break;
    case Wr::Buf:
        nxOutBuf(step.text, step.n);
        break;
    case Wr::Str:
        nxOutStr(step.text);
        break;
    case Wr::FixedStr:
        // The size is passed as eight bits: n has to stay at or below 255, as 256 would arrive as
        // 0.
        nxOutFixedStr(step.text, static_cast<uint8_t>(step.n));
        break;
    case Wr::U16Be:
        nxOutU16Be(static_cast<uint16_t>(step.value));
        break;
    case Wr::U32Be:
        nxOutU32Be(u32);
        break;
    case Wr::Bits8Be:
        nxOutBits8Be(static_cast<uint8_t>(step.value), step.n);
        break;
    case Wr::Bits16Be:
        nxOutBits16Be(static_cast<uint16_t>(step.value), step.n);
        break;
    case Wr::Bits32Be:
        nxOutBits32Be(u32, step.n);
        break;
    case Wr::Sn16Be:
        nxOutBitsSn16Be(static_cast<int16_t>(step.value), step.n);
        break;
    }
}

} // namespace

void checkReadCase(const ReadCase& c) {
    SCOPED_TRACE(c.name);
    NxIStream in{};
    nxInStreamInit(&in, c.input.data(), c.input.size());
    for (size_t i = 0; i < c.steps.size(); ++i) {
        EXPECT_EQ(runRead(c.steps[i]), c.steps[i].expect) << "step " << i;
    }
    EXPECT_EQ(in.overflow, c.overflow ? 1 : 0);
    // The pointer must be null exactly when the case overflows, so a null without overflow fails
    // too.
    EXPECT_EQ(nxInPtr() == nullptr, c.overflow);
    EXPECT_LE(in.index, in.length);
}

void checkWriteCase(const WriteCase& c) {
    SCOPED_TRACE(c.name);
    // Guard bytes after the stream's length catch writes past the end.
    Bytes buffer(c.length + 4, c.fill);
    NxOStream out{};
    nxOutStreamInit(&out, buffer.data(), c.length);
    for (const auto& step : c.steps) {
        runWrite(step);
    }
    // Vector equality compares sizes as well, so expect needs exactly length entries, with fill
    // for bytes no step touches.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.length), c.expect);
    EXPECT_EQ(Bytes(buffer.begin() + c.length, buffer.end()), Bytes(4, c.fill));
    EXPECT_EQ(out.overflow, c.overflow ? 1 : 0);
    EXPECT_EQ(nxOutPtr() == nullptr, c.overflow);
    EXPECT_LE(out.index, out.length);
}

} // namespace streamtest
