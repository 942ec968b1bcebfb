#pragma once
// NX.Can register messages: the maker's devices expose numbered 16-bit registers, read by
// request, written by value messages and confirmed by acknowledges, in proprietary messages
// that start with the maker's header word. Both forms are little-endian:
//   single frame  PGN 61184,  id 0x1CEF0000 | destination << 8, 8 bytes padded with 0xFF
//   fast packet   PGN 126720, id 0x1DEF0000 | destination << 8, up to 223 bytes
// payload: NXCAN_REG_TAG, then a word:
//   0x0001 request      register, mask: every register whose id AND mask equals the id
//   0x0002 acknowledge  register, status
//   other               the register id itself, then the register's value
//
// The program's receive loop hands every register message (its tag read and matched) to
// nxCanRegRx, which calls the program's handler table in order and acknowledges an addressed
// message that no handler answered.
#include <cstdint>

struct NxCanDevice;

// The maker's registered NMEA 2000 manufacturer code, one constant for the whole system.
inline constexpr uint16_t NXCAN_MANUFACTURER_CODE = 421;
// Manufacturer code in bits 0-10, bits 11-12 set, industry group 4 (marine) in bits 13-15.
inline constexpr uint16_t NXCAN_REG_TAG = NXCAN_MANUFACTURER_CODE | 0x1800 | 4 << 13;

inline constexpr uint16_t NXCAN_REG_REQUEST_WORD = 0x0001;
inline constexpr uint16_t NXCAN_REG_ACK_WORD = 0x0002;

inline constexpr uint32_t NXCAN_REG_SF_ID = 0x1CEF0000; // priority 7, PDU format 0xEF
inline constexpr uint32_t NXCAN_REG_FP_ID = 0x1DEF0000; // the same on data page 1
inline constexpr uint32_t NXCAN_REG_SF_PGN = 61184;
inline constexpr uint32_t NXCAN_REG_FP_PGN = 126720;

// Statuses this layer sends; a device's own statuses are its own.
inline constexpr uint16_t NXCAN_ACK_UNKNOWN_REQUEST = 0x8000; // a request no handler answered
inline constexpr uint16_t NXCAN_ACK_UNKNOWN_VALUE = 0x8100;   // a value no handler took
inline constexpr uint16_t NXCAN_ACK_RETRY = 0x8500;

enum NxCanRegKind : uint8_t {
    NXCAN_REG_VALUE = 129, // a value sent to all
    NXCAN_REG_ACK = 130,
    NXCAN_REG_REQUEST = 131,
    NXCAN_REG_VALUE_TO_US = 132, // a value addressed to this node
};

// One entry of the program's handler table. It reads the message from the current input stream,
// positioned after what the dispatcher read (the register id, and the mask or status); the
// register, mask and status are below. A handler that answers marks the message answered.
using NxCanRegHandler = void (*)(NxCanRegKind kind);
// The program's handler table, ended by none.
extern const NxCanRegHandler nxCanRegHandlers[];

// Sending, through the claimed-only allocators: 1 when a message was built or queued.
// Starts a single-frame register message as the current output message (the caller writes the
// rest and ends it with j1939SfTxEnd). Marks the message being handled answered. Without a
// message, rememberOwed remembers the acknowledge owed (not for destination 255).
int nxCanRegTxStart(uint8_t destination, uint16_t word, int rememberOwed);
// The same in the fast-packet form (ended with n2kFpTxEnd).
int nxCanRegFpStart(uint8_t destination, uint16_t word);
int nxCanRegSendAck(uint8_t destination, uint16_t reg, uint16_t status, int rememberOwed);
// A request for every register whose id AND mask equals reg AND mask.
int nxCanRegSendRequestMask(uint8_t destination, uint16_t reg, uint16_t mask);
int nxCanRegSendRequest(uint8_t destination, uint16_t reg);
// To a bus device's current address, only while the device is ready.
int nxCanRegTxStartDev(const NxCanDevice* entry, uint16_t word);
int nxCanRegRequestDevMask(const NxCanDevice* entry, uint16_t reg, uint16_t mask);
int nxCanRegRequestDev(const NxCanDevice* entry, uint16_t reg);
// Sends the acknowledge that was owed, when one is.
int nxCanRegAckRetry(void);
void nxCanRegClearAckOwed(void);
int nxCanRegAckOwed(void);

// Receiving: the current input message, its input stream just after the tag.
void nxCanRegRx(void);
// The message being handled.
uint16_t nxCanRegId(void);
uint16_t nxCanRegMask(void);
uint16_t nxCanRegStatus(void);
void nxCanRegSetAnswered(void);
int nxCanRegAnswered(void);

// The register check of a receive loop: when the current input message is a register message
// (PGN 61184 or 126720) whose first word is the tag, hands it to nxCanRegRx and gives 1.
int nxCanRegCheck(void);
