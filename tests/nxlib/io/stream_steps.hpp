#pragma once
// Tables of read and write steps on the current stream, run against known bytes: one runner
// for the little- and big-endian readers and writers alike.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace streamtest {

using Bytes = std::vector<uint8_t>;

enum class Rd {
    U8,
    U16,
    U24,
    U32,
    Bits8,
    Bits16,
    Bits32,
    U16Be,
    U32Be,
    Bits8Be,
    Bits16Be,
    Bits32Be,
    Sn8Be,
    Sn16Be,
};

// One read step: which reader, its bit count, and the value it must give.
struct ReadStep {
    Rd reader;
    unsigned n = 0;
    int64_t expect = 0;
};

struct ReadCase {
    const char* name;
    Bytes input;
    std::vector<ReadStep> steps;
    bool overflow;
};

// Reads the case's bytes step by step and checks each value, the overflow flag and that the
// position stayed inside the buffer.
void checkReadCase(const ReadCase& c);

enum class Wr {
    U8,
    U16,
    U24,
    U32,
    Bits8,
    Bits16,
    Bits32,
    Buf,
    Str,
    FixedStr,
    U16Be,
    U32Be,
    Bits8Be,
    Bits16Be,
    Bits32Be,
    Sn16Be,
};

// One write step on the current output stream.
struct WriteStep {
    Wr writer;
    int64_t value = 0;
    unsigned n = 0;
    const char* text = nullptr;
};

struct WriteCase {
    const char* name;
    size_t length;
    uint8_t fill; // what the buffer held before: written bits must be cleared
    std::vector<WriteStep> steps;
    Bytes expect; // the whole buffer afterwards
    bool overflow;
};

// Writes the steps into a buffer of the case's length (with guard bytes after it) and checks
// the bytes, that nothing went past the end, and the overflow flag.
void checkWriteCase(const WriteCase& c);

} // namespace streamtest
