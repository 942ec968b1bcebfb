// Group functions to the own device over a table with a field of every kind the responder
// reads, compares and writes: numbers, n-bit fields, fixed and variable texts, a buffer and a
// getter field.
#include "tests/fuzz/nxcan/fuzz_can_msg.hpp"

#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_pgn.hpp"
#include "tests/nxlib/nmea2k/n2k_table_hooks.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

uint16_t number = 10;
uint8_t bits[4];
char fixed[9] = "abc";
char text[12] = "x";
uint8_t buffer[6] = {1, 2, 3, 4, 5, 6};
uint32_t wide = 5;

N2kField fields[] = {
    {.type = NX_UN16, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = &number, .len = 2},
    {.type = NX_BIT3, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = bits, .len = 5},
    {.type = 95 + 8, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = fixed, .len = 9},
    {.type = NX_N2K_STRING_LAU, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = text, .len = 11},
    {.type = NX_BUF, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = buffer, .len = 6},
    {.type = NX_UN32, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = &wide, .len = 4},
    {.type = NX_UN16, .getter = 1, .flags = 0, .data = nullptr, .len = 2},
    {.type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &number, .len = 1},
};
const N2kPgnRow rows[] = {
    {.kind = 3, .idByte3 = 1, .pgn = 0xFF10, .firstField = 0, .fieldCount = 8},
    {.kind = 1, .idByte3 = 0, .pgn = 0xFF10, .firstField = 0, .fieldCount = 3},
    {.kind = 1, .idByte3 = 0, .pgn = 0xEE00, .firstField = 1, .fieldCount = 1},
};
constexpr int16_t kRows = 3;
N2kPgnRowState states[kRows];
N2kPgnRowConfig configs[kRows] = {{0, 3}, {20, 6}, {0, 6}};
uint8_t sequences[kRows];
N2kTestTable table{rows, fields, states, configs, sequences, kRows, 1234};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcan::setUpOnce();
    n2kTestTable = &table;
    // The function code from the input, and a PGN of the table picked by the first byte's bits
    // 2-3 (3: the input's own).
    if (size < 3)
        return 0;
    static const uint8_t pgns[3][3] = {{0x10, 0xFF, 0x01}, {0x10, 0xFF, 0x00}, {0x00, 0xEE, 0x00}};
    const unsigned pick = (data[0] >> 2) & 3;
    uint8_t prefix[4] = {data[2], 0, 0, 0};
    size_t prefixSize = 1;
    if (pick < 3) {
        std::memcpy(prefix + 1, pgns[pick], 3);
        prefixSize = 4;
    }
    const uint8_t head[2] = {data[0], data[1]};
    std::vector<uint8_t> input(head, head + 2);
    input.insert(input.end(), data + 3, data + size);
    fuzzcan::withMessage(input.data(), input.size(), 0x0DED0000, prefix, prefixSize, [] {
        n2kGfRx();
        n2kPgnUpdate(); // the rows the group function asked for are built and sent
    });
    // The stored texts stay terminated within their buffers whatever was written.
    if (std::memchr(fixed, 0, sizeof fixed) == nullptr ||
        std::memchr(text, 0, sizeof text) == nullptr)
        __builtin_trap();
    return 0;
}
