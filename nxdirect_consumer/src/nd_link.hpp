#pragma once
// NdLink: the host end of one NX.Direct serial link (19200 baud, 8N1).
//
// A device sends, unasked, a TEXT block about once a second: fields "\r\n<LABEL>\t<value>",
// the last one "CHECKSUM" with the byte that brings the sum of the whole block to 0 mod 256.
// HEX frames (":<command><hex digits><checksum>\n", command plus all bytes summing to 0x55)
// read and write device registers and may come between blocks. The link routes every byte,
// turns TEXT fields into register values, decodes and encodes HEX frames, identifies the
// product from the fields, and watches the link with a watchdog and a HEX reply timeout.
//
// Everything runs on the thread that feeds ndLinkRxChar and calls ndLinkTick.
#include <cstddef>
#include <cstdint>

#include "nd_proto.hpp"

enum NdLinkState : uint8_t {
    ND_LINK_IDLE = 0,
    ND_LINK_RECEIVING = 1,
    ND_LINK_IDENTIFIED = 2,
    ND_LINK_LOST = 3,
};

// HEX events (callback slot 4).
enum NdHexEvent : uint8_t {
    NdHexTimeout = 0,            // no reply within 10 link ticks (1 s)
    NdHexChecksumError = 1,      // a frame that did not sum to 0x55, or was malformed
    NdHexBusy = 2,               // a request while one is outstanding
    NdHexRxOverflow = 3,         // a frame longer than the receive buffer
    NdHexTxBufferOverflow = 4,   // a frame that does not fit the transmit buffer
    NdHexSetTypeUnsupported = 5, // Publish of a type that has no wire size
};

// HEX commands as the digit after ':'.
enum NdHexCommand : uint8_t {
    ND_HEX_ENTER_BOOT = 0x0,
    ND_HEX_PING = 0x1,
    ND_HEX_APP_VERSION = 0x3,
    ND_HEX_PRODUCT_ID = 0x4,
    ND_HEX_PING_REPLY = 0x5,
    ND_HEX_RESTART = 0x6,
    ND_HEX_GET = 0x7,
    ND_HEX_SET = 0x8,
    ND_HEX_ASYNC = 0xA,
};

// Reply flags of GET, SET and asynchronous frames.
inline constexpr uint8_t ND_HEX_FLAG_UNKNOWN_ID = 0x01;
inline constexpr uint8_t ND_HEX_FLAG_READ_ONLY = 0x02;
inline constexpr uint8_t ND_HEX_FLAG_PARAM_ERROR = 0x04;

// Registers the link itself knows.
inline constexpr uint16_t ND_REG_PRODUCT_ID = 0x0100;
inline constexpr uint16_t ND_REG_FIRMWARE = 0x0102;
inline constexpr uint16_t ND_REG_SERIAL = 0x010A;

inline constexpr size_t ND_TEXT_SLOTS = 53;
inline constexpr size_t ND_TEXT_LABEL_MAX = 8;
inline constexpr size_t ND_TEXT_VALUE_MAX = 32;
inline constexpr size_t ND_HEX_RX_MAX = 65;
inline constexpr size_t ND_HEX_TX_MAX = 136;
inline constexpr uint8_t ND_WATCHDOG_TICKS = 50;
inline constexpr uint8_t ND_REPLY_TICKS = 10;

// Callbacks, in slot order; each gets the link's owner as its last argument.
using NdStateFn = void (*)(uint8_t state, void* owner); // [0]
using NdTextBlockFn = void (*)(int good, void* owner);  // [1]
// [2]: a register value from TEXT: `value` points at an int32_t of variant type `type`
// (NX_UN8 ... NX_SN32), or at a zero-ended text for type NX_STR.
using NdTextValueFn = void (*)(uint16_t id, const void* value, uint32_t type, void* owner);
using NdSendFn = void (*)(const uint8_t* bytes, size_t length, void* owner); // [3]
using NdHexEventFn = void (*)(NdHexEvent event, void* owner);                // [4]
// [5]: the answer to a device-side request (ping, product id, enter boot), by command digit.
using NdDeviceRequestFn = uint16_t (*)(char command, void* owner);
// [6]: a HEX reply or asynchronous value.
using NdHexReplyFn = void (*)(uint16_t id, const uint8_t* data, uint8_t length, uint8_t flags,
                              int async, void* owner);

struct NdTextSlot {
    uint8_t flags; // ND_SLOT_*
    int32_t value; // numeric slots
};
inline constexpr uint8_t ND_SLOT_VALID = 0x01;
inline constexpr uint8_t ND_SLOT_CHANGED = 0x02;
inline constexpr uint8_t ND_SLOT_HEX = 0x04;
// A field of the block being received; taken over only when the block's checksum is right.
inline constexpr uint8_t ND_SLOT_PENDING = 0x08;

inline constexpr size_t ND_TEXT_KWB_SIZE = 6;
inline constexpr size_t ND_TEXT_PROD_SIZE = 21;
inline constexpr size_t ND_TEXT_SERIAL_SIZE = 20;

// The text fields, committed and of the block being received.
struct NdTextBuffers {
    char kwb[ND_TEXT_KWB_SIZE];
    char prod[ND_TEXT_PROD_SIZE];
    char serial[ND_TEXT_SERIAL_SIZE];
};

struct NdTextParser {
    uint8_t state; // 0 wait, 1 label start, 2 HEX, 3 label, 4 value, 5 checksum byte
    uint8_t checksum;
    char label[ND_TEXT_LABEL_MAX + 1];
    char value[ND_TEXT_VALUE_MAX + 1];
    uint8_t labelLen;
    uint8_t valueLen;
    uint8_t labelOverflow;
    uint8_t valueOverflow;
    uint8_t skipBlock;
};

struct NdHexRx {
    uint8_t checksum;
    uint8_t count;  // bytes stored
    uint8_t byte;   // byte being assembled
    uint8_t nibble; // 1 after the high nibble
    uint8_t state;  // 0 command, 1 skip, 2 id, 3 flags, 4 data
    uint8_t malformed;
    char command;
    uint16_t id;
    uint8_t flags;
    uint8_t buf[ND_HEX_RX_MAX]; // every byte after the command digit, checksum included
};

struct NdLink {
    void* owner;
    uint8_t watchdog;
    uint8_t replyCountdown;
    uint16_t requestId;
    uint8_t requestOutstanding;
    uint8_t state;     // NdLinkState
    uint8_t level;     // identification level 0..5
    int32_t productId; // -1 until known
    uint16_t firmware;

    NdStateFn stateFn;
    NdTextBlockFn textBlockFn;
    NdTextValueFn textValueFn;
    NdSendFn sendFn;
    NdHexEventFn hexEventFn;
    NdDeviceRequestFn deviceRequestFn;
    NdHexReplyFn hexReplyFn;

    NdTextParser text;
    NdTextSlot slots[ND_TEXT_SLOTS];
    NdTextSlot pending[ND_TEXT_SLOTS];
    NdTextBuffers texts;
    NdTextBuffers pendingTexts;

    NdHexRx hex;
    char tx[ND_HEX_TX_MAX];
};

void ndLinkInit(NdLink* link, void* owner);
void ndLinkSetCallback(NdLink* link, NdStateFn fn);
void ndLinkSetCallback(NdLink* link, NdTextBlockFn fn);
void ndLinkSetCallback(NdLink* link, NdTextValueFn fn);
void ndLinkSetCallback(NdLink* link, NdSendFn fn);
void ndLinkSetCallback(NdLink* link, NdHexEventFn fn);
void ndLinkSetCallback(NdLink* link, NdDeviceRequestFn fn);
void ndLinkSetCallback(NdLink* link, NdHexReplyFn fn);

// One received byte.
void ndLinkRxChar(NdLink* link, uint8_t c);
void ndLinkRxBytes(NdLink* link, const uint8_t* bytes, size_t length);
// Every 100 ms.
void ndLinkTick(NdLink* link);

// HEX SET of a typed value (NX_UN8/NX_SN8 1 byte, 16-bit types 2, 32-bit types 4, little
// endian), HEX SET of raw bytes, HEX GET. Only one request may be outstanding: a second one
// raises NdHexBusy. Return 1 when the frame went out.
int Publish(NdLink* link, uint16_t id, uint32_t value, uint32_t type);
int ndHexSetRaw(NdLink* link, uint16_t id, const uint8_t* data, size_t length);
int ndHexGet(NdLink* link, uint16_t id);

// The encoder: builds the frame and hands it to the send callback; 1 when sent.
int ndHexBuildFrame(NdLink* link, uint8_t command, uint16_t id, const uint8_t* data, size_t length);
int ndHexPing(NdLink* link);
int ndHexProductId(NdLink* link);
int ndHexRestart(NdLink* link);
