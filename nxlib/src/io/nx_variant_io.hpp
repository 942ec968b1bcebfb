#pragma once
// Variant codecs: read or write an NxVariant of its preset type code on the current streams,
// little-endian (the NMEA 2000 and NX.Can encoding) or big-endian.
//
//   code                 LE read                    LE write                BE read / write
//   1, 2 (8 bits)        1 byte                     1 byte                  1 byte
//   3, 4 (16 bits)       2 bytes                    2 bytes                 2 bytes, high first
//   5                    -                          3 bytes of Un32         -
//   7, 8 (32 bits)       4 bytes                    4 bytes                 4 bytes, high first
//   10 NX_STR            -                          text and its zero       -
//   11 NMEA 2000 string  Ptr at the length byte     n2kOutStringLau(Ptr)    -
//   31 NX_BUF            -                          len raw bytes           -
//   32..63 (n = tp - 31) n bits                     n bits                  n bits, MSB first
//   96..127 (n = tp-95)  Ptr at n bytes in place    text, 0xFF up to n      -
//
// Signed codes are read with their width only; n-bit fields are never sign-extended here.
#include "io/nx_stream.hpp"
#include "types/nx_variant.hpp"

#include <cstdint>

// Type 11: an NMEA 2000 variable-length string: total length (itself and the control byte
// included), control byte (1 = ASCII), the characters, no terminating zero.
inline constexpr uint32_t NX_N2K_STRING_LAU = 11;

// Unsupported codes: the LE reader sets the input overflow flag; the LE writer sets the output
// overflow flag and logs; the BE ones log and leave the value and the stream alone.
void nxInVariantLe(NxVariant* variant);
void nxOutVariantLe(const NxVariant* variant);
void nxInVariantBe(NxVariant* variant);
void nxOutVariantBe(const NxVariant* variant);

// Little-endian variant at a bit offset inside the first 4 bytes of buffer, on a stream of their
// own; the current stream is current again afterwards.
void nxVariantFromBits(NxVariant* variant, const uint8_t* buffer, uint32_t bitOffset);
void nxVariantToBits(const NxVariant* variant, uint8_t* buffer, uint32_t bitOffset);

// NMEA 2000 variable-length string fields. In: a pointer to the field's length byte, the stream
// moved past the whole field; a length of 0 or 1, or a field running past the end, sets the
// overflow flag and gives none. Out: length, control byte 1, the characters; a text too long
// for the length byte sets the overflow flag and writes nothing.
const uint8_t* n2kInStringLau(void);
void n2kOutStringLau(const char* text);
