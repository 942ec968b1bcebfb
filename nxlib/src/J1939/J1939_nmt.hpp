#pragma once
// Network management: the table of the other nodes on the bus, one entry per NAME seen in an
// address claim, kept current by their claims and by asking silent ones to claim again.
#include "J1939/J1939_msg.hpp"

#include <cstdint>

struct NxDevCfu; // one updatable processor of a device (NX.Can device records)

// Entry flags.
enum : uint8_t {
    J1939_NMT_F_REQUESTS = 0x03, // requests for address claim sent since the device fell silent
    J1939_NMT_F_LOST = 0x04,
    J1939_NMT_F_VERIFY = 0x08,   // being verified
    J1939_NMT_F_INSTANCE = 0x10, // instance changed (the application clears it)
    J1939_NMT_F_RETRY = 0x20,    // a request was not queued and is to be retried
};

// Ticks of 50 ms.
inline constexpr uint8_t J1939_NMT_TIMEOUT = 200;    // silence before a device is asked (10 s)
inline constexpr uint8_t J1939_NMT_REQ_TIMEOUT = 20; // between requests (1 s)
inline constexpr uint8_t J1939_NMT_SETTLE = 7;       // before a (re)appeared device is ready
inline constexpr uint8_t J1939_NMT_MAX_REQUESTS = 3;
// Entries are never removed; a bus that keeps showing new NAMEs must not grow the table
// without end. 256 is more than a bus of 253 usable addresses ever holds at once.
inline constexpr unsigned J1939_NMT_MAX_DEVICES = 256;
// ECU/function instance (bits 0-7), reserved bit 16, system instance (24-27) and the
// self-configurable bit are not part of what makes two NAMEs the same device.
inline constexpr uint32_t J1939_NMT_SAME_DEVICE_MASK = 0x70FEFF00;

inline constexpr unsigned N2K_INFO_TEXT = 33; // up to 32 characters and the zero

// One device of the bus. The application allocates it zeroed (j1939NmtDevAlloc) and may add
// its own fields behind this record.
struct NxCanDevice {
    NxCanDevice* next;
    // J1939
    J1939Name name;
    uint8_t flags; // J1939_NMT_F_*
    uint8_t nad;
    uint8_t timeout; // ticks
    uint8_t settle;  // ticks
    // NX.Can device records
    uint32_t bootVersion; // 24 bits, register 0x0110
    uint8_t bootMode;     // bit 0: running its bootloader
    uint8_t deviceKind;   // register 0x0104
    NxDevCfu* units;
    uint8_t udfFlags;
    // NMEA 2000 product information (PGN 126996)
    uint16_t databaseVersion;
    uint16_t productCode;
    char modelId[N2K_INFO_TEXT];
    char softwareVersion[N2K_INFO_TEXT];
    char modelVersion[N2K_INFO_TEXT];
    char serialCode[N2K_INFO_TEXT];
    uint8_t certificationLevel;
    uint8_t loadEquivalency;
    uint8_t requestFlags; // bit 0: product information to be requested
    uint8_t infoFlags;    // bit 0: product information received
};

// For a received address claim (the current input message), after j1939AclRxClaim.
void j1939NmtData(void);
void j1939NmtAlive(NxCanDevice* entry);
void j1939NmtTick(void);
void j1939NmtMarkSeen(uint8_t address);
int j1939NmtDevReady(const NxCanDevice* entry);
NxCanDevice* j1939NmtFindByName(const J1939Name* name);
NxCanDevice* j1939NmtFindByAddress(uint8_t address);
NxCanDevice* j1939NmtFirst(void); // newest first, linked through next
// Once per program run: a request for address claim to every node.
void j1939NmtRequestClaims(void);
// Forgets the table (without freeing: the entries belong to the application) and the once-flag.
void j1939NmtReset(void);
