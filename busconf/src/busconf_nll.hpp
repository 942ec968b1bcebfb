#pragma once
// A device's whole assistant code (up to 255 NLL blocks of 64 bytes) in packed form, as the
// settings file keeps it: records of
//   literal byte count n (16-bit), n literal bytes, fill byte, fill count f (16-bit)
// whose unpacked code is each record's literal bytes followed by f copies of its fill byte. A
// device's code is read with fill byte 0xFF and whole blocks, so runs of empty blocks cost five
// bytes. The reader and the writer walk the device block by block on the stack; the writer
// uses the block-copy command where a block repeats the previous one.
#include <cstddef>
#include <cstdint>

struct NxbusDevice;

inline constexpr size_t NLL_MAX_BLOCKS = 255;
inline constexpr size_t NLL_MAX_CODE = NLL_MAX_BLOCKS * 64; // 16,320 bytes unpacked

// The unpacked length, or -1 for a code that is cut short or unpacks beyond 255 blocks. The
// buffer holds NLL_MAX_CODE bytes.
long nllUnpack(const uint8_t* packed, size_t length, uint8_t* buffer);
// Non-zero when both unpack to the same code (codes that cannot be unpacked differ).
int nllSame(const uint8_t* a, size_t lengthA, const uint8_t* b, size_t lengthB);

// done(output, packed length, failed).
using NllReadDoneFn = void (*)(uint8_t* output, size_t length, int failed);
// done(result): 0 after success, 40 without memory, 70 for a code that cannot be written.
using NllWriteDoneFn = void (*)(int result);

// Reads the device's code into `output` (room bytes). With `ignored` (the device ignores its
// code) only the number of blocks is probed and the code reads as that many empty blocks.
void nllRead(NxbusDevice* device, uint8_t* output, size_t room, NllReadDoneFn done, int ignored);
// Writes the code block by block; a code whose unpacked length is not a whole number of blocks
// has its last block filled up with 0xFF.
void nllWrite(NxbusDevice* device, const uint8_t* code, size_t length, NllWriteDoneFn done);
// Called after every block read or written (the program's watchdog counts it as progress).
extern void (*nllProgress)();
// Back to idle (the program starts over with the box; a pending transfer is forgotten).
void nllReset();
