/*
 * Builds every wider access from narrower ones: the integers end in the shared byte calls, the bit
 * fields in the two 8-bit functions that hold the position arithmetic. The position lives in the
 * current stream's index and bitIndex, so successive calls continue where the last one stopped.
 * Bit fields need a current stream, because the 8-bit functions use its buffer directly.
 */
#include "io/nx_stream_be.hpp"

#include "plt/nx_assert.hpp"

namespace {
// A shift by 32 is undefined for a 32-bit value, so the full width has its own branch.
constexpr uint32_t nxBeLowBits(unsigned n) {
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
}

// Expects no bits set above bit n - 1. Flipping the sign bit and subtracting it again carries the
// sign upwards: 0xFFE with n = 12 becomes 0x7FE, then 0x7FE - 0x800 = -2.
int32_t nxBeSignExtend(uint32_t value, unsigned n) {
    if (n == 0 || n >= 32) {
        return static_cast<int32_t>(value);
    }
    const uint32_t sign = 1u << (n - 1);
    return static_cast<int32_t>((value ^ sign) - sign);
}
} // namespace

uint16_t nxInU16Be(void) {
    // The high byte is read in a statement of its own because the operands of | have no fixed
    // evaluation order.
    const uint16_t high = nxInU8();
    return static_cast<uint16_t>(high << 8 | nxInU8());
}

uint32_t nxInU32Be(void) {
    const uint32_t high = nxInU16Be();
    return high << 16 | nxInU16Be();
}

uint8_t nxInBits8Be(unsigned n) {
    NX_ASSERT(n <= 8);
    NxIStream* s = nxInStreamCurrent();
    NX_ASSERT(s != nullptr);
    if (n == 0) {
        return 0;
    }
    if (nxInAtEnd()) {
        return 0;
    }
    // A 16-bit window with the current byte on top; the field ends p bits below its top.
    uint32_t window = static_cast<uint32_t>(s->buffer[s->index]) << 8;
    // With bitIndex 6 and n = 5, p is 11: the shift by 5 leaves the low 2 bits of this byte above
    // the top 3 of the next.
    const unsigned p = s->bitIndex + n;
    if (p > 7) {
        s->index++;
        // At p = 8 the field ends with this byte, so the next one is not touched and may lie past
        // the end.
        if (p > 8) {
            if (nxInAtEnd()) {
                s->bitIndex = 0;
                return 0;
            }
            window |= s->buffer[s->index];
        }
    }
    s->bitIndex = static_cast<uint8_t>(p % 8);
    return static_cast<uint8_t>((window >> (16 - p)) & nxBeLowBits(n));
}

uint16_t nxInBits16Be(unsigned n) {
    NX_ASSERT(n <= 16);
    if (n <= 8) {
        return nxInBits8Be(n);
    }
    // For n = 12 the first 8 bits become bits 11..4 and the remaining 4 become bits 3..0.
    const uint16_t high = nxInBits8Be(8);
    return static_cast<uint16_t>(high << (n - 8) | nxInBits8Be(n - 8));
}

uint32_t nxInBits32Be(unsigned n) {
    NX_ASSERT(n <= 32);
    if (n <= 16) {
        return nxInBits16Be(n);
    }
    const uint32_t high = nxInBits16Be(16);
    return high << (n - 16) | nxInBits16Be(n - 16);
}

int8_t nxInBitsSn8Be(unsigned n) {
    return static_cast<int8_t>(nxBeSignExtend(nxInBits8Be(n), n));
}

int16_t nxInBitsSn16Be(unsigned n) {
    return static_cast<int16_t>(nxBeSignExtend(nxInBits16Be(n), n));
}

void nxOutU16Be(uint16_t value) {
    nxOutU8(static_cast<uint8_t>(value >> 8));
    nxOutU8(static_cast<uint8_t>(value));
}

void nxOutU32Be(uint32_t value) {
    nxOutU16Be(static_cast<uint16_t>(value >> 16));
    nxOutU16Be(static_cast<uint16_t>(value));
}

void nxOutBits8Be(uint8_t value, unsigned n) {
    NX_ASSERT(n <= 8);
    NxOStream* s = nxOutStreamCurrent();
    NX_ASSERT(s != nullptr);
    if (n == 0 || s->overflow || nxOutAtEnd()) {
        return;
    }
    const unsigned start = s->bitIndex;
    const uint32_t field = value & nxBeLowBits(n);
    const unsigned p = start + n;
    uint8_t& byte = s->buffer[s->index];
    // With start 2 and n = 3, shift is 3 and only the bits in mask 0x38 are replaced.
    if (p <= 8) {
        const unsigned shift = 8 - p;
        byte = static_cast<uint8_t>((byte & ~(nxBeLowBits(n) << shift)) | field << shift);
        if (p == 8) {
            s->bitIndex = 0;
            s->index++;
        } else {
            s->bitIndex = static_cast<uint8_t>(p);
        }
        return;
    }
    // The top part fills the rest of this byte, the low p - 8 bits start the next one.
    const unsigned rest = p - 8;
    byte = static_cast<uint8_t>((byte & ~nxBeLowBits(8 - start)) | field >> rest);
    s->index++;
    s->bitIndex = static_cast<uint8_t>(rest);
    // When no byte follows, the top part stays written in the last byte and the rest is dropped.
    if (nxOutAtEnd()) {
        return;
    }
    uint8_t& next = s->buffer[s->index];
    const unsigned shift = 8 - rest;
    next = static_cast<uint8_t>((next & nxBeLowBits(shift)) | (field & nxBeLowBits(rest)) << shift);
}

void nxOutBits16Be(uint16_t value, unsigned n) {
    NX_ASSERT(n <= 16);
    if (n <= 8) {
        nxOutBits8Be(static_cast<uint8_t>(value), n);
        return;
    }
    // The odd-sized part goes first here, but the bit order matches the reader's 8-first split.
    nxOutBits8Be(static_cast<uint8_t>(value >> 8), n - 8);
    nxOutBits8Be(static_cast<uint8_t>(value), 8);
}

void nxOutBits32Be(uint32_t value, unsigned n) {
    NX_ASSERT(n <= 32);
    if (n <= 16) {
        nxOutBits16Be(static_cast<uint16_t>(value), n);
        return;
    }
    nxOutBits16Be(static_cast<uint16_t>(value >> 16), n - 16);
    nxOutBits16Be(static_cast<uint16_t>(value), 16);
}

void nxOutBitsSn16Be(int16_t value, unsigned n) {
    nxOutBits16Be(static_cast<uint16_t>(static_cast<uint16_t>(value) & nxBeLowBits(n)), n);
}
