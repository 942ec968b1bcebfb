#pragma once
// Update files: a cfum file (XML, name ending in ".cfum") with one or more firmware blocks,
// each for certain products and minimum versions, or any other file, taken whole as a raw
// image for whatever device is addressed.
#include <cstddef>
#include <cstdint>
#include <vector>

struct CfuBlock {
    CfuBlock* next;
    uint32_t minBlVersion;            // 0xXXYYZZ
    uint32_t minAppVersion;           // 0xXXYYZZ
    std::vector<uint16_t> productIds; // empty: every product
    std::vector<uint8_t> data;
    size_t pos; // read position while sending
};

enum CfuReadError : int {
    CFU_READ_OK = 0, // also when the file could not be opened
    CFU_READ_EMPTY = 1,
    CFU_READ_NO_MEMORY = 2,
    CFU_READ_FAILED = 3,
    CFU_READ_MALFORMED = 4,
    CFU_READ_TOO_NEW = 5,
};

// This program's version as the files give versions.
inline constexpr uint32_t CFU_OWN_VERSION = 0x020003;

int cfuReadUpdateFile(const char* path);
int cfuReadErrorCode();
// Parses a cfum document held in memory, in chunks of at most `chunk` bytes (the fuzzer and the
// tests drive it directly); 1 when read.
int cfuParseCfum(const uint8_t* bytes, size_t size, size_t chunk);
// Drops every block read so far.
void cfuFileReset();
CfuBlock* cfuFirstBlock();
CfuBlock* cfuSelectBlock(CfuBlock* after, uint32_t bootVersion, uint16_t productId,
                         uint32_t appVersion);
int cfuBlockNextByte(CfuBlock* block);
int cfuBlockProgress(const CfuBlock* block);
// Up to three components separated by any single character, each hexadecimal and cut to 8 bits:
// "2.0.3" is 0x020003, "1.10" is 0x011000.
uint32_t cfuParseVersion(const char* text);
// A device version without a major part counts as one more level up: 0x0110 is 0x011000.
uint32_t cfuNormVersion(uint32_t version);
