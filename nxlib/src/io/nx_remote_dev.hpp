#pragma once
// Remote-device tunnel: a client borrows a device that another program owns, one byte stream at
// a time. A carrier moves a byte string of one or more messages, each
//   command (1 byte), payload length n (1 byte), n payload bytes.
// The client opens, the server's owner accepts or refuses, data flows both ways, the client
// closes and the server confirms. Two ends can be paired back to back to relay a tunnel
// unchanged from one carrier to another.
//
// Carriers: the value of one D-Bus item (the item carrier below), the NX.Can tunnel register,
// and busconf's dbus:// serial port.

#include "io/nx_stream.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cstddef>
#include <cstdint>

// Commands.
inline constexpr uint8_t NX_REMOTE_DEV_MSG_OPEN = 0x00;           // client -> server
inline constexpr uint8_t NX_REMOTE_DEV_MSG_DATA = 0x01;           // client -> server
inline constexpr uint8_t NX_REMOTE_DEV_MSG_CLOSE = 0x02;          // client -> server
inline constexpr uint8_t NX_REMOTE_DEV_MSG_REFUSED = 0x03;        // server -> client, 16-bit code
inline constexpr uint8_t NX_REMOTE_DEV_MSG_OPENED = 0x80;         // server -> client
inline constexpr uint8_t NX_REMOTE_DEV_MSG_DATA_TO_CLIENT = 0x81; // server -> client
inline constexpr uint8_t NX_REMOTE_DEV_MSG_CLOSED = 0x82;         // server -> client

// The refusal the parser itself sends when an open request reaches a server that is not closed.
// The server's owner picks its own codes when it answers an open request; 0 means "opened".
inline constexpr uint16_t NX_REMOTE_DEV_REFUSED_BUSY = 0x8200;

enum NxRemoteDevState : uint32_t {
    NX_REMOTE_DEV_STATE_PAIRED = 0, // both ends of a pair; the far ends keep the state
    NX_REMOTE_DEV_STATE_CLOSED = 1,
    NX_REMOTE_DEV_STATE_OPENING = 2,
    NX_REMOTE_DEV_STATE_OPEN = 3,
};

// Roles. Macros rather than constants so that a failed role assertion shows the value.
#define NX_REMOTE_DEV_SERVER 0x00
#define NX_REMOTE_DEV_CLIENT 0x01
#define NX_REMOTE_DEV_PAIRED 0x02

// The largest message the item carrier moves in one value.
inline constexpr size_t NX_REMOTE_DEV_ITEM_BUFFER = 255;

struct NxRemoteDev;

// Carrier operations: begin prepares and selects an output stream for one message and gives
// non-zero when a message may be written; end sends what was written and gives non-zero when it
// went out.
using NxRemoteDevTxFn = int (*)(NxRemoteDev* dev);
// The owner's handler of every received message. value is an NX_UN16 with the code for
// REFUSED, else an NX_BUF over the payload; payload and n are the payload bytes.
using NxRemoteDevRxFn = void (*)(NxRemoteDev* dev, uint8_t command, const NxVariant* value,
                                 const uint8_t* payload, uint8_t n);

struct NxRemoteDev {
    uint32_t state; // NxRemoteDevState
    uint8_t role;   // NX_REMOTE_DEV_SERVER or NX_REMOTE_DEV_CLIENT, | NX_REMOTE_DEV_PAIRED
    NxRemoteDevTxFn txBegin;
    NxRemoteDevTxFn txEnd;
    NxRemoteDevRxFn rxFn;
    void* ctx;
    NxItem* item;  // item carrier: the tunnel item
    NxOStream out; // item carrier: the message being written
    // Item carrier, server: the D-Bus unique name of the client that opened the tunnel, empty
    // when it was opened by a local set. Only it may talk to an opening or open tunnel.
    char opener[256];
};

void nxRemoteDevInit(NxRemoteDev* dev, NxRemoteDevTxFn txBegin, NxRemoteDevTxFn txEnd,
                     uint8_t role);
void nxRemoteDevSetRxCallback(NxRemoteDev* dev, NxRemoteDevRxFn rxFn, void* ctx);

// Client.
int nxRemoteDevOpen(NxRemoteDev* dev);
void nxRemoteDevClose(NxRemoteDev* dev);
size_t nxRemoteDevSendToServer(NxRemoteDev* dev, const void* bytes, size_t n);

// Server.
void nxRemoteDevOpenResponse(NxRemoteDev* dev, uint16_t code);
void nxRemoteDevCloseResponse(NxRemoteDev* dev);
size_t nxRemoteDevSendToClient(NxRemoteDev* dev, const void* bytes, size_t n);

// Parses the current input stream as tunnel messages and hands each to the receive callback.
// A message cut short (header or payload past the end, a refusal without its code) is dropped
// and ends parsing: gives 0 then, else 1.
int nxRemoteDevRx(NxRemoteDev* dev);

// Pairs two ends back to back: each relays what it receives, unchanged, through the other.
void nxRemoteDevConnect(NxRemoteDev* a, NxRemoteDev* b);
void nxRemoteDevForward(NxRemoteDev* dev, uint8_t command, const NxVariant* value,
                        const uint8_t* payload, uint8_t n);

// Message writers for the current output stream, between txBegin and txEnd. A payload longer
// than a length byte can say sets the stream's overflow flag instead of being written.
void nxRemoteDevWriteEmpty(uint8_t command);
void nxRemoteDevWriteMsg(uint8_t command, const void* payload, size_t n);

// Item carrier: the item holds the bytes of the messages in flight as an NX_HEAP value and is
// empty between them. A server end takes the item's set callback (a client's SetValue is parsed
// as tunnel messages); a client end takes the item's changed callback and ctx slot (every new
// value of the proxy is parsed) and sends through nxItemSetValue.
//
// A published tunnel item, before or after the item is exported:
//   nxRemoteDevItemInit(&dev, item, NX_REMOTE_DEV_SERVER);
//   nxRemoteDevSetRxCallback(&dev, ownerRx, ownerCtx);
// ownerRx answers an open request with nxRemoteDevOpenResponse, a close request with
// nxRemoteDevCloseResponse, and sends with nxRemoteDevSendToClient; each message goes out as
// one PropertiesChanged of the item with the bytes as "ay". A SetValue that is not a byte array,
// not whole tunnel messages, or, while the tunnel is opening or open, from another caller than
// the one that opened it (unless it asks to open, which is answered "busy"), answers -1.
void nxRemoteDevItemInit(NxRemoteDev* dev, NxItem* item, uint8_t role);
int nxRemoteDevItemTxBegin(NxRemoteDev* dev);
int nxRemoteDevItemTxEnd(NxRemoteDev* dev);
void nxRemoteDevItemChanged(NxItem* item);
int itemSetValueCb(NxItem* item, void* setCtx, const NxVariant* value);

// Where the item carrier learns who sent the set request being handled: the unique bus name of
// the D-Bus caller, none for a local set. nxDbusCurrentSender unless replaced (tests play
// several callers this way); none puts it back.
using NxRemoteDevSenderFn = const char* (*)(void);
void nxRemoteDevItemSetSenderFn(NxRemoteDevSenderFn fn);
