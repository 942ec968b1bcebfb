#pragma once
// The transmit tables of the program's own NMEA 2000 devices and the group-function responder.
// Each own device describes what it sends as rows, one per PGN, each with its fields; this
// engine sends rows periodically and on request, answers ISO requests (PGN 59904) for the rows'
// PGNs and answers the group functions (PGN 126208) that request, command or read fields of
// them. The tables, the devices and their values belong to the application (hooks below). Rows
// are numbered over all own devices; each device owns a contiguous range of them, and the engine
// works on the rows of the current J1939 node.
#include "types/nx_variant.hpp"

#include <cstdint>

struct N2kPgnRow {
    uint8_t kind;        // 1 single frame, 3 fast packet
    uint8_t idByte3;     // data page and extended data page; the priority is added at sending
    uint16_t pgn;        // PDU format << 8 | PDU specific
    uint16_t firstField; // index of the first field in the device's field table
    uint8_t fieldCount;
};

// Field flags.
inline constexpr uint8_t N2K_FIELD_WRITABLE = 0x01; // may be set by a group-function command
inline constexpr uint8_t N2K_FIELD_IGNORED = 0x02;  // commands to it are taken and do nothing

struct N2kField {
    uint32_t type;  // variant type code
    uint8_t getter; // 0: the value lies at data; else asked from n2kPgnFieldGet
    uint8_t flags;
    void* data;
    uint8_t len; // bytes of a text, buffer or number; for an n-bit field its bit offset in the
                 // 4-byte buffer at data
};

// Row state flags.
inline constexpr uint8_t N2K_ROW_DUE = 0x01;
inline constexpr uint8_t N2K_ROW_REQUESTED = 0x02;
inline constexpr uint8_t N2K_ROW_DISABLED = 0x04;
inline constexpr uint8_t N2K_ROW_SENT_IN_WINDOW = 0x08;
inline constexpr uint8_t N2K_ROW_DEFERRED = 0x10; // to the end of the window
inline constexpr uint8_t N2K_ROW_LOOPBACK = 0x20; // the answer goes to the program's receivers too

struct N2kPgnRowState {
    uint8_t rowFlags;
    uint8_t countdown; // ticks
};

struct N2kPgnRowConfig {
    uint8_t interval; // ticks; 0: only on request
    uint8_t priority; // 0-7
};

struct N2kPgnRange {
    int32_t minimum;
    int32_t maximum;
};

// Triggers of one row go out at most once per window of this many ticks.
inline constexpr uint8_t N2K_PGN_WINDOW = 20;

// Group-function codes of the responder beyond n2k_gf.hpp's.
enum : uint8_t {
    N2K_GF_READ_FIELDS = 5,
    N2K_GF_READ_FIELDS_REPLY = 6,
};
// Error codes of an acknowledge: PGN error (low nibble), interval error (high nibble) and the
// 4-bit parameter codes.
inline constexpr uint8_t N2K_GF_PGN_NOT_SUPPORTED = 0x01;
inline constexpr uint8_t N2K_GF_INTERVAL_NOT_SUPPORTED = 0x10;
inline constexpr uint8_t N2K_GF_UNKNOWN_FUNCTION = 0x44;
enum : uint8_t {
    N2K_PARAM_OK = 0,
    N2K_PARAM_INVALID_FIELD = 1,
    N2K_PARAM_OUT_OF_RANGE = 3,
    N2K_PARAM_READ_ONLY = 4,
    N2K_PARAM_NOT_SUPPORTED = 5,
};

// ---- Engine ---------------------------------------------------------------------------------
void n2kPgnTick(void);   // per 50 ms tick, over all rows
void n2kPgnUpdate(void); // per update, sends the due rows of the current node
// An ISO request for the PGN (data page, PDU format << 8 | PDU specific) to the current node: 1
// when a row matched (the caller sends a NACK otherwise).
int n2kPgnRequest(uint8_t dataPage, uint16_t pgn);
// A group function to the current node: the current input message at data byte 0.
void n2kGfRx(void);
void n2kPgnRowTrigger(int16_t row);
void n2kPgnRowEnable(int16_t row, int on);
void n2kPgnRestart(void);

// Steps, public for the application and the tests.
int n2kPgnSendRow(int16_t row);
void n2kPgnOutField(const N2kField* field);
// The first row of the current node at or after *row with that data page and PGN.
int n2kPgnFindRow(uint8_t dataPage, uint16_t pgn, int16_t* row);
void n2kPgnRowRequested(int16_t row);
uint8_t n2kPgnFieldCompare(int16_t row, const N2kField* fields);
uint8_t n2kPgnFieldCheckSet(N2kField* field, NxVariant* value);
void n2kPgnFieldStore(N2kField* field, const NxVariant* value);
void n2kGfReplyEmpty(void);

// ---- Hooks of the application ---------------------------------------------------------------
int16_t n2kPgnRowCount(void); // rows of all own devices
// The rows of the current node: first..last (first > last: none).
void n2kPgnCurrentRows(int16_t* first, int16_t* last);
const N2kPgnRow* n2kPgnRow(int16_t row);       // a row of the current node
N2kField* n2kPgnRowFields(int16_t row);        // its first field
N2kPgnRowState* n2kPgnRowState(int16_t row);   // any row
N2kPgnRowConfig* n2kPgnRowConfig(int16_t row); // any row
uint8_t* n2kPgnRowSequence(int16_t row);       // none: the row's fast packets are dropped
void n2kPgnFieldGet(const N2kField* field, NxVariant* variant);
int n2kPgnTxEnabled(void); // 0: a due row counts as sent without sending
N2kPgnRange n2kPgnFieldRange(void);
void n2kPgnCommandHook(int16_t row);
uint8_t n2kPgnFieldSet(N2kField* field, const NxVariant* value); // 0 when stored
void n2kPgnFieldsChanged(void);
