#pragma once
// Little-endian byte streams over caller-owned buffers.
//
// A codec selects its stream, reads or writes a whole message and checks the overflow flag once
// at the end: every read past the end yields 0 and every write past the end is dropped, both
// setting the flag. There is one current input and one current output stream per process; the
// readers and writers below work on them. The big-endian readers and writers of the CAN stack
// work on the same current streams and the same records.
//
// Bit fields are least significant bit first: a field starts at the lowest unused bit of the
// current byte and one that crosses a byte boundary continues in the low bits of the next byte.

#include <cstddef>
#include <cstdint>

struct NxIStream {
    const uint8_t* buffer; // not owned
    uint16_t length;
    uint16_t index;   // next byte to read
    uint8_t bitIndex; // next bit within the byte at index, 0..7
    uint8_t overflow; // once set, nxInPtr() gives none
};

struct NxOStream {
    uint8_t* buffer; // not owned
    uint16_t length;
    uint16_t index;   // next byte to write
    uint8_t bitIndex; // next bit within the byte at index, 0..7
    uint8_t overflow; // once set, nxOutPtr() gives none and bit fields are not written
};

// The largest buffer a stream can cover; longer buffers are a caller error.
constexpr size_t NX_STREAM_MAX_LENGTH = 0xFFFF;

// Little-endian integers in plain byte arrays, any alignment.
void nxPutU16Le(uint8_t* bytes, uint16_t value);
uint16_t nxGetU16Le(const uint8_t* bytes);
uint32_t nxGetU24Le(const uint8_t* bytes);
uint32_t nxGetU32Le(const uint8_t* bytes);

// Input. Init and Reset make the stream current and rewind it; Select makes it current as it is.
NxIStream* nxInStreamInit(NxIStream* stream, const uint8_t* buffer, size_t length);
void nxInStreamReset(NxIStream* stream);
void nxInStreamSelect(NxIStream* stream);
NxIStream* nxInStreamCurrent(void);

int nxInAtEnd(void);
uint8_t nxInU8(void);
uint16_t nxInU16Le(void);
uint32_t nxInU24Le(void);
uint32_t nxInU32Le(void);
uint8_t nxInBits8(unsigned n);
uint16_t nxInBits16(unsigned n);
uint32_t nxInBits32(unsigned n);
void nxInSeek(uint32_t position);
void nxInSeekBits(uint32_t bits);
const uint8_t* nxInPtr(void);
uint16_t nxInBytesLeft(void);
const uint8_t* nxInSkip(uint8_t n);

// Output.
NxOStream* nxOutStreamInit(NxOStream* stream, uint8_t* buffer, size_t length);
void nxOutStreamReset(NxOStream* stream);
void nxOutStreamSelect(NxOStream* stream);
NxOStream* nxOutStreamCurrent(void);

int nxOutAtEnd(void);
uint32_t nxOutU8(uint8_t byte);
void nxOutU16Le(uint16_t value);
void nxOutU24Le(uint32_t value);
void nxOutU32Le(uint32_t value);
void nxOutBits8(uint8_t value, unsigned n);
void nxOutBits16(uint16_t value, unsigned n);
void nxOutBits32(uint32_t value, unsigned n);
void nxOutBuf(const void* bytes, size_t n);
void nxOutStr(const char* text);
void nxOutFixedStr(const char* text, uint8_t width);
void nxOutSeek(uint32_t position);
void nxOutSeekBits(uint32_t bits);
uint8_t* nxOutPtr(void);
uint16_t nxOutBytesLeft(void);
