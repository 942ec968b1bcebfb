/*
 * Moves variants between memory and the current streams, with the type code already in the variant
 * choosing the encoding. Integers and bit fields go through one shared switch per direction, which
 * takes its byte order from a table of functions. The little-endian entry points try that switch
 * first and handle strings, raw buffers and fixed-width text only when it declines. The bit-offset
 * functions run the same codecs on a temporary stream, so they must put the previous one back
 * before returning.
 */
#include "io/nx_variant_io.hpp"

#include "io/nx_stream_be.hpp"
#include "plt/nx_log.hpp"

#include <cstring>

namespace {
constexpr uint32_t NX_BITS_FIRST = 32; // 1-bit field
constexpr uint32_t NX_BITS_LAST = 63;  // 32-bit field
constexpr uint32_t NX_FIXED_FIRST = 96;
constexpr uint32_t NX_FIXED_LAST = 127;

bool nxIsBitsTp(uint32_t tp) {
    return tp >= NX_BITS_FIRST && tp <= NX_BITS_LAST;
}

bool nxIsFixedTp(uint32_t tp) {
    return tp >= NX_FIXED_FIRST && tp <= NX_FIXED_LAST;
}

// Text length and its two header bytes must fit the 8-bit length.
constexpr size_t N2K_STRING_MAX_CHARS = 255 - 2;

// The integer codes and n-bit fields, the only ones both byte orders carry.
struct NxIntReaders {
    // Single bytes have no byte order, so they need no entry and both orders call the same byte
    // function.
    uint16_t (*u16)();
    uint32_t (*u32)();
    uint32_t (*bits)(unsigned n);
};
struct NxIntWriters {
    void (*u16)(uint16_t value);
    void (*u32)(uint32_t value);
    void (*bits)(uint32_t value, unsigned n);
};
constexpr NxIntReaders nxLeReaders{.u16 = nxInU16Le, .u32 = nxInU32Le, .bits = nxInBits32};
constexpr NxIntReaders nxBeReaders{.u16 = nxInU16Be, .u32 = nxInU32Be, .bits = nxInBits32Be};
constexpr NxIntWriters nxLeWriters{.u16 = nxOutU16Le, .u32 = nxOutU32Le, .bits = nxOutBits32};
constexpr NxIntWriters nxBeWriters{.u16 = nxOutU16Be, .u32 = nxOutU32Be, .bits = nxOutBits32Be};

// False when the code is not an integer or n-bit code.
bool nxInVariantInt(NxVariant* variant, const NxIntReaders& in) {
    NxVariantValue& x = variant->value;
    const uint32_t tp = variant->type.tp;
    switch (tp) {
    case NX_UN8:
    case NX_SN8:
        // Signed codes share the unsigned path: the raw bits are stored unchanged and the type
        // code alone tells how to interpret them.
        x.Un8 = nxInU8();
        return true;
    case NX_UN16:
    case NX_SN16:
        x.Un16 = in.u16();
        return true;
    case NX_UN32:
    case NX_SN32:
        x.Un32 = in.u32();
        return true;
    default:
        if (nxIsBitsTp(tp)) {
            // Code 32 gives a 1-bit field and code 63 a 32-bit one; the result goes to Un32
            // whatever the width.
            x.Un32 = in.bits(tp - 31);
            return true;
        }
        return false;
    }
}

// False means nothing has been written, so the caller can still try its other codes.
bool nxOutVariantInt(const NxVariant* variant, const NxIntWriters& out) {
    const NxVariantValue& x = variant->value;
    const uint32_t tp = variant->type.tp;
    switch (tp) {
    case NX_UN8:
    case NX_SN8:
        nxOutU8(x.Un8);
        return true;
    case NX_UN16:
    case NX_SN16:
        out.u16(x.Un16);
        return true;
    case NX_UN32:
    case NX_SN32:
        out.u32(x.Un32);
        return true;
    default:
        if (nxIsBitsTp(tp)) {
            out.bits(x.Un32, tp - 31);
            return true;
        }
        return false;
    }
}
} // namespace

void nxInVariantLe(NxVariant* variant) {
    if (nxInVariantInt(variant, nxLeReaders)) {
        return;
    }
    const uint32_t tp = variant->type.tp;
    if (tp == NX_N2K_STRING_LAU) {
        // The pointer leads into the message buffer, not to a copy: it lasts only as long as that
        // buffer, and the cast does not make the bytes writable.
        variant->value.Ptr = const_cast<uint8_t*>(n2kInStringLau());
    } else if (nxIsFixedTp(tp)) {
        // Code 96 takes 1 byte and code 127 takes 32; the text is not zero-terminated by this
        // step.
        variant->value.Ptr = const_cast<uint8_t*>(nxInSkip(static_cast<uint8_t>(tp - 95)));
    } else {
        nxInStreamCurrent()->overflow = 1;
    }
}

void nxOutVariantLe(const NxVariant* variant) {
    if (nxOutVariantInt(variant, nxLeWriters)) {
        return;
    }
    const NxVariantValue& x = variant->value;
    const uint32_t tp = variant->type.tp;
    if (tp == 5) {
        nxOutU24Le(x.Un32);
    } else if (tp == NX_STR) {
        nxOutStr(static_cast<const char*>(x.Ptr));
    } else if (tp == NX_N2K_STRING_LAU) {
        n2kOutStringLau(static_cast<const char*>(x.Ptr));
    } else if (tp == NX_BUF) {
        // This is the one code whose size comes from type.len instead of from the code itself.
        nxOutBuf(x.Ptr, variant->type.len);
    } else if (nxIsFixedTp(tp)) {
        nxOutFixedStr(static_cast<const char*>(x.Ptr), static_cast<uint8_t>(tp - 95));
    } else {
        nxOutStreamCurrent()->overflow = 1;
        nxLogError("io", "nxOutVariantLe: unknown type!");
    }
}

void nxInVariantBe(NxVariant* variant) {
    if (!nxInVariantInt(variant, nxBeReaders)) {
        nxLogError("INVariant", "ERROR: variant_be type not implemented!\n");
    }
}

void nxOutVariantBe(const NxVariant* variant) {
    if (!nxOutVariantInt(variant, nxBeWriters)) {
        nxLogError("nxOutVariantBe", "ERROR %d\n", static_cast<int>(variant->type.tp));
    }
}

void nxVariantFromBits(NxVariant* variant, const uint8_t* buffer, uint32_t bitOffset) {
    NxIStream stream;
    // Init returns the stream that was current. It has to be selected again below, since the local
    // one ends with this function. An overflow here marks only the local stream. Code 39 at
    // bitOffset 12, for example, reads 8 bits starting at bit 4 of byte 1.
    NxIStream* previous = nxInStreamInit(&stream, buffer, 4);
    nxInSeekBits(bitOffset);
    nxInVariantLe(variant);
    nxInStreamSelect(previous);
}

void nxVariantToBits(const NxVariant* variant, uint8_t* buffer, uint32_t bitOffset) {
    NxOStream stream;
    // As in nxVariantFromBits, the 4-byte length bounds the access, and the caller's stream keeps
    // its own position and overflow flag.
    NxOStream* previous = nxOutStreamInit(&stream, buffer, 4);
    nxOutSeekBits(bitOffset);
    nxOutVariantLe(variant);
    nxOutStreamSelect(previous);
}

const uint8_t* n2kInStringLau(void) {
    NxIStream* s = nxInStreamCurrent();
    if (nxInAtEnd()) {
        return nullptr;
    }
    // Looks at the length byte without moving the stream, because the skip below has to start at
    // that byte to cover the whole field.
    const uint8_t* field = nxInPtr();
    if (field == nullptr) {
        return nullptr;
    }
    const uint8_t length = field[0];
    // The length counts itself and the control byte, so 2 is an empty text and 5 means three
    // characters.
    if (length < 2) {
        s->overflow = 1;
        return nullptr;
    }
    // nxInSkip checks the whole field against what remains before the pointer is handed out.
    return nxInSkip(length);
}

void n2kOutStringLau(const char* text) {
    // A null text is written like an empty one: the bytes 2 and 1, with no characters.
    const size_t n = text ? std::strlen(text) : 0;
    // Tested before the first write so that no partial field goes out. 253 characters give length
    // 255; 254 would wrap to 0.
    if (n > N2K_STRING_MAX_CHARS) {
        nxOutStreamCurrent()->overflow = 1;
        return;
    }
    nxOutU8(static_cast<uint8_t>(n + 2));
    nxOutU8(1);
    nxOutBuf(text, n);
}
