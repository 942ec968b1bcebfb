#pragma once
// Big-endian readers and writers on the current streams of nx_stream.hpp, for device messages
// that put the high byte first.
//
// Bit fields here are most significant bit first: the stream's bit index counts from the top
// bit of the byte, and a field that crosses a byte boundary continues in the top bits of the
// next byte. Little- and big-endian bit fields must not share a byte.
#include "io/nx_stream.hpp"

#include <cstdint>

uint16_t nxInU16Be(void);
uint32_t nxInU32Be(void);
// n bits, most significant first; 16 and 32: the first 8 (16) bits read are the high part.
uint8_t nxInBits8Be(unsigned n);   // n = 1..8
uint16_t nxInBits16Be(unsigned n); // n = 1..16
uint32_t nxInBits32Be(unsigned n); // n = 1..32
// The same, sign-extended from bit n - 1.
int8_t nxInBitsSn8Be(unsigned n);
int16_t nxInBitsSn16Be(unsigned n);

void nxOutU16Be(uint16_t value);
void nxOutU32Be(uint32_t value);
// The low n bits of value, most significant first, clearing the bits written over.
void nxOutBits8Be(uint8_t value, unsigned n);
void nxOutBits16Be(uint16_t value, unsigned n);
void nxOutBits32Be(uint32_t value, unsigned n);
// A negative value goes out as its n-bit two's complement.
void nxOutBitsSn16Be(int16_t value, unsigned n);
