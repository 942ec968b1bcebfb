#pragma once
// busgate's settings file: one fixed 324-byte little-endian record that keeps, across restarts,
// the switch mode, the AC-input current limits and the identifiers of the battery-management
// and RQT devices found on the bus. The record is loaded once at start and stays in memory;
// every change is written through at once with settingsSave.
#include <cstddef>
#include <cstdint>

inline constexpr size_t SETTINGS_SIZE = 324;
inline constexpr uint16_t SETTINGS_VERSION = 5;
inline constexpr uint16_t SETTINGS_OLD_VERSION = 4; // migrated on load
// The temporary name (path + ".tmp" and its terminator) must fit this buffer.
inline constexpr size_t SETTINGS_PATH_SIZE = 256;
inline constexpr size_t SETTINGS_PATH_MAX = SETTINGS_PATH_SIZE - 5;

inline constexpr uint8_t SETTINGS_MODE_ON = 3;
inline constexpr uint8_t SETTINGS_MODE_OFF = 4;
inline constexpr uint16_t SETTINGS_NO_LIMIT = 0xFFFF;

// Fields in file order; offsets in the comments.
struct SettingsRecord {
    uint16_t header;          // 0, kept as found
    uint16_t version;         // 2
    uint16_t length;          // 4, bytes of the record
    uint16_t checksum;        // 6
    uint8_t reserved8[2];     // 8
    uint8_t mode;             // 10: 1 to 4; 3 on, 4 off
    uint8_t reserved11;       // 11
    uint16_t currentLimit[4]; // 12: per AC input, amperes x 10; 0xFFFF none
    uint8_t reserved20[7];    // 20
    char name1[142];          // 27, NUL-padded
    char name2[145];          // 169, NUL-padded
    uint8_t reserved314[2];   // 314
    uint32_t bmsId;           // 316, 0 none
    uint32_t rqtId;           // 320, 0 none
};

// What a load found; everything but Ok and Migrated ends with the defaults being restored.
enum class SettingsStatus {
    Ok,
    Migrated,        // version 4: the device identifiers were dropped
    Missing,         // no file (or not readable)
    ShortLength,     // "fread length failed"
    InvalidLength,   // "invalid length"
    ShortData,       // "fread data failed"
    InvalidChecksum, // "invalid checksum"
    Empty,           // the record's length field is 0
    InvalidFormat,   // "invalid format": a version other than 4 and 5
};

// The record in force.
extern SettingsRecord settings;

void settingsDefaults(SettingsRecord* record);
void settingsEncode(const SettingsRecord* record, uint8_t bytes[SETTINGS_SIZE]);
void settingsDecode(const uint8_t bytes[SETTINGS_SIZE], SettingsRecord* record);
// The 16-bit sum of the record's bytes without the checksum field; never 0xFFFF.
uint16_t settingsChecksum(const uint8_t bytes[SETTINGS_SIZE]);

// Decides what a file's contents give, without logging: `out` receives the record read
// (migrated when it was of version 4) when the result is Ok or Migrated.
SettingsStatus settingsParse(const uint8_t* file, size_t size, SettingsRecord* out);

// The path is used as given; 0 when it is too long for its temporary name.
int settingsSetPath(const char* path);
const char* settingsPath();

// Loads the file into `settings`, reporting what was wrong with it; every failure restores and
// writes the defaults, so the program always runs with a valid record. Returns what was found.
SettingsStatus settingsLoad();
// Writes `settings` through a temporary file, so that a crash or a failed write leaves the old
// file in place. 0 when the file was not replaced.
int settingsSave();
