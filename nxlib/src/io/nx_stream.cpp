/*
 * Reads and writes little-endian integers, bit fields and byte runs over caller-owned buffers. One
 * input and one output stream are current at a time, and the calls that take no stream argument
 * work on those, so a stream must be initialised or selected first. Bytes are addressed by index
 * and bits within a byte from the lowest up. Running past the end does not stop the caller: reads
 * give 0, writes are dropped, and the stream's overflow flag records it, so a whole message can be
 * handled first and the flag checked once at the end.
 */
#include "io/nx_stream.hpp"

#include "plt/nx_assert.hpp"

#include <algorithm>
#include <cstring>

namespace {
// Borrowed, not owned: a stream object must stay alive for as long as it is current.
NxIStream* nxInCur = nullptr;
NxOStream* nxOutCur = nullptr;

NxIStream& nxIn() {
    NX_ASSERT(nxInCur != nullptr);
    return *nxInCur;
}

NxOStream& nxOut() {
    NX_ASSERT(nxOutCur != nullptr);
    return *nxOutCur;
}

// Input and output streams share their layout; these work on either.
template <class Stream> void nxStreamReset(Stream*& current, Stream* stream) {
    current = stream;
    stream->index = 0;
    stream->bitIndex = 0;
    stream->overflow = 0;
}

// Makes the stream current and hands back the one it displaced, null if there was none, so that a
// nested user can reselect it afterwards.
template <class Stream, class Byte>
Stream* nxStreamInit(Stream*& current, Stream* stream, Byte* buffer, size_t length) {
    // The length is narrowed to 16 bits below, so it has to be checked first.
    NX_ASSERT(length <= NX_STREAM_MAX_LENGTH);
    Stream* previous = current;
    stream->buffer = buffer;
    stream->length = static_cast<uint16_t>(length);
    nxStreamReset(current, stream);
    return previous;
}

// Not a pure test: asking at the end sets overflow. To look without marking the stream, use the
// bytes-left calls.
template <class Stream> int nxStreamAtEnd(Stream& s) {
    if (s.index >= s.length) {
        s.overflow = 1;
        return 1;
    }
    return 0;
}

// Mask of the n lowest bits, e.g. 3 gives 0x7. Shifting a 32-bit value by 32 is undefined, hence
// the separate case.
constexpr uint32_t nxLowBits(unsigned n) {
    return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1u;
}
} // namespace

void nxPutU16Le(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t nxGetU16Le(const uint8_t* bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

uint32_t nxGetU24Le(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16;
}

// The top byte is widened to unsigned before the shift; as a promoted int, 0x80 or more would
// reach the sign bit.
uint32_t nxGetU32Le(const uint8_t* bytes) {
    return nxGetU24Le(bytes) | static_cast<uint32_t>(bytes[3]) << 24;
}

// ---- input ----

NxIStream* nxInStreamInit(NxIStream* stream, const uint8_t* buffer, size_t length) {
    return nxStreamInit(nxInCur, stream, buffer, length);
}

void nxInStreamReset(NxIStream* stream) {
    nxStreamReset(nxInCur, stream);
}

// Keeps the position and flags, unlike a reset; null is accepted, but the next read then asserts.
void nxInStreamSelect(NxIStream* stream) {
    nxInCur = stream;
}

NxIStream* nxInStreamCurrent(void) {
    return nxInCur;
}

int nxInAtEnd(void) {
    return nxStreamAtEnd(nxIn());
}

// A 0 may be data or the end of the stream; only the overflow flag tells them apart.
uint8_t nxInU8(void) {
    NxIStream& s = nxIn();
    // A partly read bit field gives up the rest of its byte; the end check comes after that,
    // so the read never goes past the length.
    if (s.bitIndex != 0) {
        s.bitIndex = 0;
        if (s.index < s.length) {
            s.index++;
        }
    }
    if (nxInAtEnd()) {
        return 0;
    }
    return s.buffer[s.index++];
}

uint16_t nxInU16Le(void) {
    // Read in its own statement because the operands of | have no fixed evaluation order. With
    // only 0x34 left, the result is 0x0034 and overflow is set.
    const uint16_t low = nxInU8();
    return static_cast<uint16_t>(low | nxInU8() << 8);
}

uint32_t nxInU24Le(void) {
    const uint32_t low = nxInU16Le();
    return low | static_cast<uint32_t>(nxInU8()) << 16;
}

uint32_t nxInU32Le(void) {
    const uint32_t low = nxInU16Le();
    return low | static_cast<uint32_t>(nxInU16Le()) << 16;
}

// Takes n bits, which may straddle two bytes. From bit 6 with n = 4, p is 10: the next byte joins
// the window at bit 8, the window is shifted right by 6, and bit 2 of that byte is next.
uint8_t nxInBits8(unsigned n) {
    NX_ASSERT(n <= 8);
    NxIStream& s = nxIn();
    if (nxInAtEnd()) {
        return 0;
    }
    uint32_t window = s.buffer[s.index];
    const unsigned p = s.bitIndex + n;
    if (p > 7) {
        s.index++;
        // At exactly 8 the field ends with its byte, so the last byte can be read in full without
        // touching the one after it.
        if (p > 8) {
            if (nxInAtEnd()) {
                s.bitIndex = 0;
                return 0;
            }
            window |= static_cast<uint32_t>(s.buffer[s.index]) << 8;
        }
    }
    s.bitIndex = static_cast<uint8_t>(p % 8);
    return static_cast<uint8_t>((window >> (p - n)) & nxLowBits(n));
}

uint16_t nxInBits16(unsigned n) {
    NX_ASSERT(n <= 16);
    if (n <= 8) {
        return nxInBits8(n);
    }
    // The low part comes first: 12 bits are read as 8, then 4 that land at bit 8.
    const uint16_t low = nxInBits8(8);
    return static_cast<uint16_t>(low | nxInBits8(n - 8) << 8);
}

uint32_t nxInBits32(unsigned n) {
    NX_ASSERT(n <= 32);
    if (n <= 16) {
        return nxInBits16(n);
    }
    const uint32_t low = nxInBits16(16);
    return low | static_cast<uint32_t>(nxInBits16(n - 16)) << 16;
}

// A successful seek clears overflow. The end itself is not a valid target: position equal to
// length is refused.
void nxInSeek(uint32_t position) {
    NxIStream& s = nxIn();
    if (position < s.length) {
        s.index = static_cast<uint16_t>(position);
        s.bitIndex = 0;
        s.overflow = 0;
    } else {
        s.overflow = 1;
    }
}

void nxInSeekBits(uint32_t bits) {
    nxInSeek(bits / 8);
    // A refused seek leaves the position alone: a bit index on the end byte would let the next
    // byte read step past the length.
    if (!nxIn().overflow) {
        nxIn().bitIndex = static_cast<uint8_t>(bits % 8);
    }
}

const uint8_t* nxInPtr(void) {
    const NxIStream& s = nxIn();
    return s.overflow ? nullptr : s.buffer + s.index;
}

// A partly read byte still counts, as the index moves on only when its last bit is taken.
uint16_t nxInBytesLeft(void) {
    const NxIStream& s = nxIn();
    return static_cast<uint16_t>(s.length - s.index);
}

// Gives the start of the skipped bytes, or null if the stream ran out on the way.
const uint8_t* nxInSkip(uint8_t n) {
    const uint8_t* first = nxInPtr();
    for (unsigned i = 0; i < n; ++i) {
        nxInU8();
    }
    return nxIn().overflow ? nullptr : first;
}

// ---- output ----

NxOStream* nxOutStreamInit(NxOStream* stream, uint8_t* buffer, size_t length) {
    return nxStreamInit(nxOutCur, stream, buffer, length);
}

void nxOutStreamReset(NxOStream* stream) {
    nxStreamReset(nxOutCur, stream);
}

void nxOutStreamSelect(NxOStream* stream) {
    nxOutCur = stream;
}

NxOStream* nxOutStreamCurrent(void) {
    return nxOutCur;
}

int nxOutAtEnd(void) {
    return nxStreamAtEnd(nxOut());
}

// Gives the new index, or length + 1 when the buffer is full. A byte cannot start inside an
// unfinished bit field: that gives 0 and sets overflow.
uint32_t nxOutU8(uint8_t byte) {
    NxOStream& s = nxOut();
    if (s.bitIndex != 0) {
        s.overflow = 1;
        return 0;
    }
    if (nxOutAtEnd()) {
        return s.index + 1u;
    }
    s.buffer[s.index++] = byte;
    return s.index;
}

void nxOutU16Le(uint16_t value) {
    nxOutU8(static_cast<uint8_t>(value));
    nxOutU8(static_cast<uint8_t>(value >> 8));
}

void nxOutU24Le(uint32_t value) {
    nxOutU16Le(static_cast<uint16_t>(value));
    nxOutU8(static_cast<uint8_t>(value >> 16));
}

void nxOutU32Le(uint32_t value) {
    nxOutU16Le(static_cast<uint16_t>(value));
    nxOutU16Le(static_cast<uint16_t>(value >> 16));
}

void nxOutBits8(uint8_t value, unsigned n) {
    NX_ASSERT(n <= 8);
    NxOStream& s = nxOut();
    if (s.overflow || nxOutAtEnd()) {
        return;
    }
    const unsigned start = s.bitIndex;
    const uint32_t field = value & nxLowBits(n);
    uint8_t& byte = s.buffer[s.index];
    // Clears just the field's own bits, so neighbours already in this byte survive. Bits shifted
    // past bit 7 are lost in the cast and written below.
    byte = static_cast<uint8_t>((byte & ~(nxLowBits(n) << start)) | field << start);
    const unsigned p = start + n;
    if (p > 7) {
        s.bitIndex = static_cast<uint8_t>(p - 8);
        s.index++;
        if (p > 8) {
            if (nxOutAtEnd()) {
                return;
            }
            // From bit 6 with 4 bits, two went into the previous byte and field >> 2 lands here.
            // The whole byte is replaced, so its upper bits become zero.
            s.buffer[s.index] = static_cast<uint8_t>(field >> (8 - start));
        }
    } else {
        s.bitIndex = static_cast<uint8_t>(p);
    }
}

void nxOutBits16(uint16_t value, unsigned n) {
    NX_ASSERT(n <= 16);
    if (n <= 8) {
        nxOutBits8(static_cast<uint8_t>(value), n);
        return;
    }
    nxOutBits8(static_cast<uint8_t>(value), 8);
    nxOutBits8(static_cast<uint8_t>(value >> 8), n - 8);
}

void nxOutBits32(uint32_t value, unsigned n) {
    NX_ASSERT(n <= 32);
    if (n <= 16) {
        nxOutBits16(static_cast<uint16_t>(value), n);
        return;
    }
    nxOutBits16(static_cast<uint16_t>(value), 16);
    nxOutBits16(static_cast<uint16_t>(value >> 16), n - 16);
}

// Copies what fits and flags the rest: 10 bytes with room for 4 write 4 and set overflow.
void nxOutBuf(const void* bytes, size_t n) {
    NxOStream& s = nxOut();
    // Returns before memcpy, so a null pointer with length 0 is allowed, as the string writers
    // below pass for a null text.
    if (n == 0) {
        return;
    }
    if (s.bitIndex != 0) {
        s.overflow = 1;
        return;
    }
    const size_t room = s.length - s.index;
    const size_t count = std::min(n, room);
    if (count != 0) {
        std::memcpy(s.buffer + s.index, bytes, count);
        s.index = static_cast<uint16_t>(s.index + count);
    }
    if (count < n) {
        s.overflow = 1;
    }
}

void nxOutStr(const char* text) {
    // The text's length travels in 8 bits elsewhere, so a longer text is cut at 255.
    const size_t length = text ? std::min<size_t>(std::strlen(text), 255) : 0;
    nxOutBuf(text, length);
    nxOutU8(0);
}

// Pads with 0xFF up to width; a text that fills the width gets no terminator.
void nxOutFixedStr(const char* text, uint8_t width) {
    const size_t length = text ? strnlen(text, width) : 0;
    nxOutBuf(text, length);
    for (size_t i = length; i < width; ++i) {
        nxOutU8(0xFF);
    }
}

// Unlike the input seek, this leaves overflow set, so moving back cannot hide an earlier lost
// write.
void nxOutSeek(uint32_t position) {
    NxOStream& s = nxOut();
    if (position < s.length) {
        s.index = static_cast<uint16_t>(position);
        s.bitIndex = 0;
    } else {
        s.overflow = 1;
    }
}

void nxOutSeekBits(uint32_t bits) {
    NxOStream& s = nxOut();
    // Checked here because an old overflow stays set and could not tell whether this seek was
    // refused. Bit 19 becomes byte 2, bit 3.
    if (bits / 8 < s.length) {
        nxOutSeek(bits / 8);
        s.bitIndex = static_cast<uint8_t>(bits % 8);
    } else {
        s.overflow = 1;
    }
}

uint8_t* nxOutPtr(void) {
    NxOStream& s = nxOut();
    return s.overflow ? nullptr : s.buffer + s.index;
}

uint16_t nxOutBytesLeft(void) {
    const NxOStream& s = nxOut();
    return static_cast<uint16_t>(s.length - s.index);
}
