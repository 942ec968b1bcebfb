#pragma once
// Hex traces of QL2 frames (info lines with an empty module). Interface-command frames show
// their command letter as a character. The access passwords that travel in Monx ':' frames
// never reach a trace: their eight bytes and the checksum over them are written as "**".
#include <cstddef>
#include <cstdint>

struct Ql2RxMsg;

// mark, a blank, then the bytes from the length byte on; the line holds at most 1028 characters.
void ql2FrameDump(const char* mark, const uint8_t* bytes, size_t count);
// A received frame: L + 2 bytes, or (L & 0x7F) + 2 for a length byte with bit 7 set.
void ql2FrameTrace(const char* mark, const Ql2RxMsg* frame);
// Formats the trace line into `out` (at most `size` bytes with the terminating zero); returns
// the length written.
size_t ql2FrameFormat(char* out, size_t size, const char* mark, const uint8_t* bytes, size_t count);
