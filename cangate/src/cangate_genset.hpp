#pragma once
// Generators of the outside maker with NMEA 2000 manufacturer code 785: J1939 engine and
// generator messages, the maker's proprietary status messages, and its start/stop command.
#include "types/nx_item.hpp"

#include <cstdint>

inline constexpr uint16_t GENSET_MANUFACTURER = 785;
inline constexpr uint16_t GENSET_PRODUCT_ID = 0xB040;
inline constexpr uint32_t GENSET_PGN_PHASE_A_BASIC = 65027;
// The maker's proprietary codes (the first big-endian word of PGN 65280, and of the command).
inline constexpr uint16_t GENSET_CODE_FIRMWARE = 147;
inline constexpr uint16_t GENSET_CODE_SERIAL = 148;
inline constexpr uint16_t GENSET_CODE_START_STATE = 156;
inline constexpr uint16_t GENSET_CODE_START_CHANGED = 157;
inline constexpr uint16_t GENSET_CODE_COMMAND = 0x8000;
// Engine hours count 0.05 h; above this the seconds no longer fit 32 bits.
inline constexpr uint32_t GENSET_HOURS_RAW_MAX = 23860920;

// A request timer: bit 0 pending, bits 1-15 a countdown in ticks.
inline constexpr uint16_t GENSET_TIMER_PENDING = 1;
inline constexpr uint16_t GENSET_FIRMWARE_RETRY_TICKS = 100;
inline constexpr uint16_t GENSET_SERIAL_RETRY_TICKS = 100;
inline constexpr uint16_t GENSET_START_STATE_RETRY_TICKS = 20;
inline constexpr uint16_t GENSET_START_STATE_DELAY_TICKS = 40; // after a code-157 message

struct NxCanGensetPhase {
    NxItem voltage;
    NxItem current;
    NxItem power;
    NxItem frequency;
};

struct NxCanGenset {
    char serialText[16];
    uint16_t firmwareTimer;
    uint16_t serialTimer;
    uint16_t startStateTimer;
    NxItem start;
    NxItem statusCode;
    NxItem errorCode;
    NxItem moduleId;
    NxItem autoStart;
    NxItem engineLoad;
    NxItem engineSpeed;
    NxItem engineOperatingHours;
    NxItem engineCoolantTemperature;
    NxItem engineWindingTemperature;
    NxItem engineExaustTemperature;
    NxItem starterVoltage;
    NxItem nrOfPhases;
    NxCanGensetPhase phase[3]; // L1..L3
    NxItem fluidLevel;         // PGN 65263, kept but not published
    // The service's own identity items that the proprietary messages fill in.
    NxItem* firmwareVersion;
    NxItem* serial;
};

// One generator message of data page 0 (pgn as j1939IdPgn gives it) on the current input
// stream. Other PGNs are ignored.
void gensetRxFrame(NxCanGenset* genset, uint32_t pgn);

// The four words of a command frame, big-endian into 8 bytes.
void gensetEncodeWords(const uint16_t words[4], uint8_t out[8]);

// Steps a request timer by one tick; 1 when its request is due now.
int gensetTimerDue(uint16_t* timer);
// After a due request: sent restarts nothing and clears pending; not sent retries after
// retryTicks.
void gensetTimerDone(uint16_t* timer, int sent, uint16_t retryTicks);
