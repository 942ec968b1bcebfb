#pragma once
// kff firmware file of the QL3 interface box: up to four code parts, each a text header, a format
// version, a 32-bit part checksum, a scrambled parameter line of "key=value" pairs, a scrambled
// calibration line, and three groups of lines (scrambled message lines, plain EEPROM lines,
// plain code lines). Every line is length-prefixed and carries its own 8-bit checksum.
//
// The reader takes the whole file into one line buffer of the file's size, checking every line
// and every part as it goes, and then answers lookups by part name and parameter key. Every
// length read from the file is bounded by the bytes the file still holds and by the room left in
// the buffer, so any byte sequence can be fed to it.
//
// In the buffer a line is stored as [16-bit little-endian length][bytes]; the message text of a
// part is its message lines joined, each followed by a line feed, ending with a NUL.
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum KffResult : int {
    KFF_OK = 0,
    KFF_NO_BUFFER = 40,     // the line buffer could not be allocated
    KFF_OPEN_FAILED = 50,   // the file could not be opened
    KFF_READ_FAILED = 52,   // the file ends inside a field
    KFF_PART_CHECKSUM = 53, // a part's checksum does not hold
    KFF_VERSION = 54,       // a part of another format version
    KFF_FORMAT = 56,        // a line's checksum does not hold, or the header text is wrong
};

inline constexpr int KFF_MAX_PARTS = 4;
inline constexpr uint16_t KFF_FORMAT_VERSION = 5;
inline constexpr char KFF_HEADER_TEXT[] = "Norvane Energy firmware file";

struct KffFile {
    FILE* fp;           // none when reading from memory
    const uint8_t* mem; // the bytes of a file held in memory
    size_t size;        // in bytes
    size_t position;    // bytes read so far
    uint32_t checksum;  // running part checksum
};

// Offsets into the line buffer.
struct KffPart {
    uint16_t version;
    size_t header;
    size_t params;
    size_t calibration;
    size_t message; // the message text (NUL-terminated)
    size_t eeprom;  // first line of the EEPROM group
    size_t code;    // first line of the code group
};

struct KffLines {
    uint8_t* buffer;
    size_t writePos;
    size_t readPos; // where a reader of the buffer walks its lines
    size_t size;
    int partsRead;
    KffPart parts[KFF_MAX_PARTS];
};

// A stored line: its bytes inside the line buffer.
struct KffLine {
    const uint8_t* data;
    uint16_t length;
};

int kffFileOpen(KffFile* file, const char* path);
// The same over bytes already in memory (the bytes must outlive the file).
int kffFileOpenMemory(KffFile* file, const uint8_t* bytes, size_t size);
void kffFileClose(KffFile* file);

int kffLineBufferInit(KffLines* lines, size_t size);
void kffLineBufferFree(KffLines* lines);

// Reads every part; a non-zero KffResult stops at once, leaving the parts read so far.
int kffFileParse(KffFile* file, KffLines* lines);

// Lookups on a stored parameter line: the value of the first comma-separated entry that begins
// with `key`, when that entry continues with "=" (else nothing is found). The value is cut to
// capacity - 1 characters and NUL-terminated; the result is its length, 0 when not found.
int kffParamGet(const uint8_t* line, char* destination, size_t capacity, const char* key);
// 1 and the value as a decimal integer (saturated to int), or 0 when not found.
int kffParamInt(int* value, const uint8_t* line, const char* key);

// Index of the first part whose "Part" value begins with `name`, or -1.
int kffFindPart(const KffLines* lines, const char* name);
int kffPartParam(const KffLines* lines, int part, char* destination, size_t capacity,
                 const char* key);
int kffPartParamInt(const KffLines* lines, int part, int* value, const char* key);

// The stored line at `offset`, when it lies wholly inside what was written; false otherwise.
bool kffLineAt(const KffLines* lines, size_t offset, KffLine* line);
// Offset of the line behind the one at `offset` (which kffLineAt accepted).
size_t kffLineNext(size_t offset, const KffLine& line);
bool kffPartCalibration(const KffLines* lines, int part, KffLine* line);
// The part's message text, or none for a part that was not read.
const char* kffPartMessage(const KffLines* lines, int part);

// Writes the whole buffer to the log; for a person debugging a file.
void kffLineBufferDump(const KffLines* lines);
