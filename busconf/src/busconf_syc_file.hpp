#pragma once
// The settings section file of an NX.Bus system (".rsyc" for one device, ".rsyx" for several):
// a short header text, then sections one after the other. Each section is
//   identifier length (16-bit), identifier, offset of the next section (32-bit, from the start
//   of the file), section version (32-bit: 2 when written, 1 and 2 read), payload, checksum
// where the checksum is the sum of the section's bytes before it taken as little-endian 32-bit
// words (the last one padded with zeros). "BareSettingInfo" sections hold the scale information
// of one firmware version, "BareSettingData" sections one device's identity, bus configuration,
// passwords, raw settings and packed assistant code. Every number is little-endian.
//
// A file opened for writing is written under a temporary name beside the target and renamed
// onto it only by sycFileClose, so a run that fails half-way never leaves a partial file under
// the name; sycFileDiscard removes it instead.
#include "plt/nx_fd.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t SYC_SETTINGS = 254;   // setting ids of a device
inline constexpr size_t SYC_FLAG_ACCESS = 64; // flag access bytes
inline constexpr size_t SYC_REMAINDER = 15;   // version frame remainder
inline constexpr size_t SYC_SERIAL = 11;      // serial number bytes
inline constexpr size_t SYC_PASSWORDS = 7;    // access passwords
inline constexpr size_t SYC_PASSWORD = 8;     // bytes of one password
inline constexpr size_t SYC_NLL_CODE = 16320; // packed assistant code (255 blocks of 64 bytes)
inline constexpr size_t SYC_DIR_ENTRIES = 32; // directory entries of each kind
inline constexpr size_t SYC_ID_MAX = 40;      // longest identifier a reader takes

// Result codes; they are the program's exit codes too.
enum SycResult : int {
    SYC_OK = 0,
    SYC_NO_MEMORY = 40,
    SYC_OPEN_FAILED = 50,
    SYC_WRITE_FAILED = 51,
    SYC_READ_FAILED = 52,
    SYC_CHECKSUM = 53,
    SYC_VERSION = 54,
    SYC_NOT_FOUND = 55,
    SYC_TOO_LONG = 56,
};

inline constexpr const char* SYC_HEADER_TEXT = "NXConfig setting section file";
inline constexpr const char* SYC_INFO_ID = "BareSettingInfo";
inline constexpr const char* SYC_DATA_ID = "BareSettingData";

struct SycSettingInfo {
    int16_t scale;
    int16_t offset;
    uint16_t defaultValue;
    uint16_t minimum;
    uint16_t maximum;
};

// "BareSettingInfo": keyed by the firmware version number.
struct SycInfoRecord {
    uint32_t firmwareVersionNumber;
    uint8_t type;
    uint16_t count; // setting records
    SycSettingInfo settingInfo[SYC_SETTINGS];
    uint16_t flagAccessLength;
    uint8_t flagAccessArray[SYC_FLAG_ACCESS];
    uint16_t settingsAccessLength;
    uint8_t settingsAccessArray[SYC_SETTINGS];
};

struct SycPassword {
    uint16_t length;
    uint8_t bytes[SYC_PASSWORD];
};

// "BareSettingData": keyed by the unique target number.
struct SycDataRecord {
    uint32_t uniqueTargetNumber;
    uint32_t firmwareVersionNumber;
    uint16_t versionFrameRemainderLength;
    uint8_t versionFrameRemainder[SYC_REMAINDER];
    uint8_t type;
    uint8_t nxbusSetting[9]; // bus configuration; the last byte is the short address
    uint16_t serialNumberLength;
    uint8_t serialNumber[SYC_SERIAL];
    uint16_t nPasswords;
    SycPassword passwords[SYC_PASSWORDS];
    int64_t validTime;    // seconds since 1970
    int64_t settingsTime; // seconds since 1970
    uint16_t count;       // raw setting values
    uint16_t settingData[SYC_SETTINGS];
    uint32_t nllCodeSize;
    uint8_t nllCode[SYC_NLL_CODE];
};

// Largest sections of each kind: what a reader accepts, what a writer can produce.
inline constexpr size_t SYC_SECTION_HEAD = 2 + 15 + 4 + 4;
inline constexpr size_t SYC_INFO_MAX =
    SYC_SECTION_HEAD + 4 + 1 + 2 + 10 * SYC_SETTINGS + 2 + SYC_FLAG_ACCESS + 2 + SYC_SETTINGS + 4;
inline constexpr size_t SYC_DATA_MAX = SYC_SECTION_HEAD + 4 + 4 + 1 + 4 + 2 + SYC_REMAINDER + 1 +
                                       9 + 2 + SYC_SERIAL + 2 + SYC_PASSWORDS * (2 + SYC_PASSWORD) +
                                       8 + 8 + 2 + 2 * SYC_SETTINGS + SYC_NLL_CODE + 4;

struct SycDirEntry {
    uint32_t key;
    uint32_t start;
    uint32_t end; // the next section's offset
};

struct SycFile {
    NxFd fd;
    char mode = 0;       // 'r' or 'w'
    std::string path;    // the name the file has (or gets, for 'w')
    std::string tmpPath; // 'w': where it is written until it is closed
    uint32_t size = 0;   // bytes in the file
    SycDirEntry info[SYC_DIR_ENTRIES];
    size_t infoCount = 0;
    SycDirEntry data[SYC_DIR_ENTRIES];
    size_t dataCount = 0;
};

// Mode 'w' creates the file (under its temporary name) with the header; 'r' scans it and fills
// the directory.
int sycFileOpen(SycFile* file, const char* path, char mode);
// Closes the file; one written in mode 'w' is synced and renamed onto its name (51 when that
// fails). Closing a file that is not open does nothing.
int sycFileClose(SycFile* file);
// Closes the file; one written in mode 'w' is removed, its name is left untouched.
void sycFileDiscard(SycFile* file);
bool sycFileIsOpen(const SycFile* file);

bool sycFindInfo(const SycFile* file, uint32_t firmwareVersion, size_t* index);
bool sycFindData(const SycFile* file, uint32_t uniqueNumber, size_t* index);
int sycReadInfo(SycFile* file, SycInfoRecord* info, uint32_t firmwareVersion);
int sycReadData(SycFile* file, SycDataRecord* data, uint32_t uniqueNumber);
// Append a section at the end of the file and add it to the directory. The data section is
// written with no passwords, valid time 0 and settings time `now` (seconds since 1970).
int sycWriteInfo(SycFile* file, const SycInfoRecord* info);
int sycWriteData(SycFile* file, const SycDataRecord* data, int64_t now);

// The section's checksum over n bytes.
uint32_t sycChecksum(const uint8_t* bytes, size_t n);
// Parsers of a whole section (identifier to checksum) as read from a file; for the reader and
// for the fuzz target.
int sycParseInfo(const uint8_t* bytes, size_t n, SycInfoRecord* info);
int sycParseData(const uint8_t* bytes, size_t n, SycDataRecord* data);
// Builds a whole section into `out` (at least SYC_INFO_MAX or SYC_DATA_MAX bytes) for the
// section starting at file offset `start`; returns its length.
size_t sycBuildInfo(const SycInfoRecord* info, uint32_t start, uint8_t* out);
size_t sycBuildData(const SycDataRecord* data, uint32_t start, int64_t now, uint8_t* out);

// Debugging dumps of a record to the log.
void sycFileBSI(const SycInfoRecord* info);
void sycFileBSD(const SycDataRecord* data);
