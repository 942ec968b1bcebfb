// NX.Direct HEX frames: decoder, encoder and the one outstanding request.
#include "nd_hex.hpp"

#include "plt/nx_log.hpp"
#include "types/nx_variant.hpp"

#include <cstdio>
#include <cstring>

namespace {

// Received characters are fed one at a time to ndHexRxChar, which collects a frame in link->hex
// and has it checked and dispatched at its line feed: device requests are answered, replies go to
// the owner's callback. In the other direction ndHexBuildFrame encodes a frame into link->tx and
// sends it. GET and SET pass through request(), which admits one at a time; it sets
// requestOutstanding, and the reply with the matching id clears it. Ping, product id and restart
// do not pass that gate.
constexpr const char* kModHex = "NX.Hex";
// The command value and all bytes of a frame, check byte included, add up to this modulo 256:
// command 1 without data carries 54, as 0x01 + 0x54 = 0x55.
constexpr uint8_t kHexSum = 0x55;
constexpr size_t kBootGuardRepeats = ND_HEX_BOOT_GUARD_REPEATS;

constexpr char kDigits[] = "0123456789ABCDEF";

char* putByte(char* p, uint8_t b) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0x0F];
    return p;
}

// The payload of these frames starts with three bytes, the id with its low byte first and then the
// flags, which finishFrame skips as header.
bool hasRegisterId(char command) {
    return command == '7' || command == '8' || command == 'A';
}

void logReceived(const NdHexRx& h) {
    char text[2 * ND_HEX_RX_MAX + 3];
    char* p = text;
    *p++ = ':';
    *p++ = h.command;
    for (uint8_t i = 0; i < h.count; ++i) {
        p = putByte(p, h.buf[i]);
    }
    *p = 0;
    nxLogInfo(kModHex, "Received: %s", text);
}

// Without a callback the answer is 0xFFFF. The low byte goes first, so 0x0102 is sent as 02 01.
void sendAnswer(NdLink* link, char command) {
    const uint16_t answer =
        link->deviceRequestFn != nullptr ? link->deviceRequestFn(command, link->owner) : 0xFFFF;
    const uint8_t data[2] = {static_cast<uint8_t>(answer & 0xFF),
                             static_cast<uint8_t>(answer >> 8)};
    ndHexBuildFrame(link, ND_HEX_PING_REPLY, 0, data, sizeof(data));
}

// Each reply restarts the watchdog, but only a 7 or 8 frame with the requested id ends the
// outstanding request; an A frame does not. The flag is cleared before hexReplyFn runs, so that
// the callback can send the next request at once, as nd2nxtiHexReply does.
void passReplyOn(NdLink* link, const uint8_t* data, uint8_t length) {
    NdHexRx& h = link->hex;
    link->watchdog = ND_WATCHDOG_TICKS;
    if (h.command == '7' || h.command == '8') {
        if (h.id == link->requestId) {
            link->requestOutstanding = 0;
        } else {
            nxLogError(kModHex,
                       "Got a hex item update for a set or get of an id we did not request: "
                       "%04X %04X",
                       h.id, link->requestId);
        }
    }
    if (link->state == ND_LINK_IDENTIFIED && h.id == ND_REG_SERIAL) {
        // Some devices append a second serial number after a comma: "<11>,<11>".
        if (length >= 23 && data[11] == ',') {
            // Skips the first serial and its comma. The minimum of 23 is 11 + 1 + 11, so the
            // second serial is there in full.
            data += 12;
            length = 11;
        } else if (length > 11) {
            length = 11;
        }
    }
    if (link->hexReplyFn != nullptr) {
        link->hexReplyFn(h.id, data, length, h.flags, h.command == 'A', link->owner);
    }
}

void reportFlags(const NdHexRx& h) {
    if ((h.flags & ND_HEX_FLAG_UNKNOWN_ID) != 0) {
        nxLogError(kModHex, "unknown id failure: %x", h.id);
    }
    if ((h.flags & ND_HEX_FLAG_PARAM_ERROR) != 0) {
        nxLogError(kModHex, "param failure: %x", h.id);
    }
    if ((h.flags & ND_HEX_FLAG_READ_ONLY) != 0) {
        nxLogError(kModHex, "readonly failure: %x", h.id);
    }
}

// Reads 2 * kBootGuardRepeats bytes, so the caller must have checked the length; each word comes
// low byte first.
bool bootGuardValid(const uint8_t* data) {
    for (size_t i = 0; i < kBootGuardRepeats; ++i) {
        const uint16_t w = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
        if (w != ND_HEX_BOOT_GUARD) {
            return false;
        }
    }
    return true;
}

// The line feed of a frame in the id, flags or data state.
void finishFrame(NdLink* link) {
    NdHexRx& h = link->hex;
    logReceived(h);
    const uint8_t header = hasRegisterId(h.command) ? 3 : 0;
    // A frame cut short, with an odd digit or a character that is no digit is as corrupt as
    // one with a wrong sum.
    const bool complete = h.state == 4 && h.nibble == 0 && h.malformed == 0 && h.count > header;
    if (!complete || h.checksum != kHexSum) {
        nxLogError(kModHex, "checksum failure: %x", h.checksum);
        ndHexRaise(link, NdHexChecksumError);
        return;
    }
    const uint8_t* data = h.buf + header;
    // The check byte is not data: a 7 frame of 6 bytes has 3 of header, 2 of data and 1 check
    // byte. The count test in complete keeps this from going below zero.
    const uint8_t length = static_cast<uint8_t>(h.count - header - 1);
    switch (h.command) {
    case '0':
        if (length != 2 * kBootGuardRepeats) {
            nxLogError(kModHex, "Got EnterBoot/Reserved command with data length %d", length);
        } else if (!bootGuardValid(data)) {
            nxLogError(kModHex, "Invalid payload in Enter_Boot message");
        } else {
            nxLogInfo(kModHex, "Valid Enter_Boot message");
            if (link->deviceRequestFn != nullptr) {
                link->deviceRequestFn('0', link->owner);
            }
        }
        break;
    case '1':
    case '4':
        if (length != 0) {
            nxLogError(kModHex,
                       h.command == '1' ? "Got a Ping/Done message with data length %d"
                                        : "Got a DeviceId/MiscError message with data length %d",
                       length);
        } else {
            nxLogInfo(kModHex, h.command == '1' ? "Received valid ping request"
                                                : "Received DeviceID request");
            sendAnswer(link, h.command);
        }
        break;
    case '5':
    case '7':
    case '8':
    case 'A':
        reportFlags(h);
        passReplyOn(link, data, length);
        break;
    default:
        nxLogError(kModHex, "Stating error: In StateData with message.response being %X",
                   static_cast<unsigned char>(h.command));
        break;
    }
}

// The request is recorded only after its frame could be built, so a refused one does not leave the
// link waiting for a reply.
int request(NdLink* link, uint8_t command, uint16_t id, const uint8_t* data, size_t length) {
    if (link->requestOutstanding != 0) {
        ndHexRaise(link, NdHexBusy);
        return 0;
    }
    if (ndHexBuildFrame(link, command, id, data, length) == 0) {
        return 0;
    }
    link->requestId = id;
    link->requestOutstanding = 1;
    link->replyCountdown = ND_REPLY_TICKS;
    return 1;
}

} // namespace

// Lower-case digits give -1 as well, which makes the decoder mark the frame as malformed.
int ndHexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

void ndHexReset(NdLink* link) {
    std::memset(&link->hex, 0, sizeof(link->hex));
}

void ndHexRaise(NdLink* link, NdHexEvent event) {
    if (link->hexEventFn != nullptr) {
        link->hexEventFn(event, link->owner);
    }
}

// Returns 1 when a line feed ends the line and 0 while more is expected. The leading colon must
// already be removed, as state 0 takes its character for the command. State 1 skips to the line
// feed, 2 collects the id, 3 the flags, and 4 the data and check byte.
int ndHexRxChar(NdLink* link, char c) {
    NdHexRx& h = link->hex;
    if (c == '\r') {
        return 0; // some hosts and devices end lines with "\r\n"
    }
    switch (h.state) {
    case 0: {
        if (c == '\n') {
            return 1;
        }
        h.command = c;
        const int value = ndHexDigit(c);
        h.checksum = static_cast<uint8_t>(value < 0 ? 0 : value);
        switch (c) {
        case '0':
        case '1':
        case '4':
            h.state = 4;
            break;
        case '5':
            // This reply carries no id, so it is given that of the firmware register and can take
            // the same path as register replies.
            h.id = ND_REG_FIRMWARE;
            h.state = 4;
            break;
        case '7':
        case '8':
        case 'A':
            h.state = 2;
            break;
        case '2':
        case '3':
        case '6':
            h.state = 1;
            break;
        default:
            nxLogError(kModHex, "Unknown command %X received", static_cast<unsigned char>(c));
            h.state = 1;
            break;
        }
        return 0;
    }
    case 1:
        // State 1 is not left here; ndHexReset has to run before the next frame can be decoded.
        return c == '\n' ? 1 : 0;
    default:
        break;
    }
    if (c == '\n') {
        finishFrame(link);
        ndHexReset(link);
        return 1;
    }
    int nibble = ndHexDigit(c);
    if (nibble < 0) {
        h.malformed = 1;
        // The digit put in keeps the pairs in step; the malformed mark makes finishFrame reject
        // the frame whatever its sum.
        nibble = 0x0F;
    }
    if (h.nibble == 0) {
        h.byte = static_cast<uint8_t>(nibble << 4);
        h.nibble = 1;
        return 0;
    }
    h.byte = static_cast<uint8_t>(h.byte | nibble);
    h.nibble = 0;
    if (h.count >= ND_HEX_RX_MAX) {
        nxLogError(kModHex, "Rx buffer overflow: %i", h.count + 1);
        ndHexRaise(link, NdHexRxOverflow);
        // The rest of the line is skipped, so a frame that does not fit is never dispatched.
        h.state = 1;
        return 0;
    }
    h.buf[h.count++] = h.byte;
    h.checksum = static_cast<uint8_t>(h.checksum + h.byte);
    if (h.state == 2 && h.count == 2) {
        // The bytes F0 ED give the id 0xEDF0.
        h.id = static_cast<uint16_t>(h.buf[0] | h.buf[1] << 8);
        h.state = 3;
    } else if (h.state == 3 && h.count == 3) {
        h.flags = h.buf[2];
        h.state = 4;
    }
    return 0;
}

int ndHexBuildFrame(NdLink* link, uint8_t command, uint16_t id, const uint8_t* data,
                    size_t length) {
    const bool withId = command == ND_HEX_GET || command == ND_HEX_SET;
    const bool plain = command == ND_HEX_PING || command == ND_HEX_APP_VERSION ||
                       command == ND_HEX_PRODUCT_ID || command == ND_HEX_PING_REPLY ||
                       command == ND_HEX_RESTART;
    if (!withId && !plain) {
        return 0;
    }
    // Colon and command, six digits of id and flags, the data, then check byte and line feed: a
    // SET of two bytes takes 2 + 6 + 4 + 3 = 15 characters.
    const size_t size = 2 + (withId ? 6 : 0) + 2 * length + 3;
    if (size > ND_HEX_TX_MAX) {
        nxLogError(kModHex, "Overflow in tx buffer: %X %d", command, static_cast<int>(size));
        ndHexRaise(link, NdHexTxBufferOverflow);
        return 0;
    }
    char* p = link->tx;
    *p++ = ':';
    *p++ = kDigits[command & 0x0F];
    uint8_t sum = command;
    if (withId) {
        const uint8_t bytes[3] = {static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8),
                                  0};
        for (uint8_t b : bytes) {
            p = putByte(p, b);
            sum = static_cast<uint8_t>(sum + b);
        }
    }
    for (size_t i = 0; i < length; ++i) {
        p = putByte(p, data[i]);
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    // The subtraction wraps in 8 bits: a sum of 0x60 gives F5, and 0x60 + 0xF5 = 0x155 leaves
    // 0x55.
    p = putByte(p, static_cast<uint8_t>(kHexSum - sum));
    *p++ = '\n';
    if (link->sendFn != nullptr) {
        link->sendFn(reinterpret_cast<const uint8_t*>(link->tx), static_cast<size_t>(p - link->tx),
                     link->owner);
    }
    return 1;
}

// The type decides how many of the four little-endian bytes are sent: 0x1234 as NX_UN16 goes out
// as 34 12. Types without a size here raise an event and send nothing.
int Publish(NdLink* link, uint16_t id, uint32_t value, uint32_t type) {
    size_t size = 0;
    switch (type) {
    case NX_UN8:
    case NX_SN8:
        size = 1;
        break;
    case NX_UN16:
    case NX_SN16:
        size = 2;
        break;
    case NX_UN32:
    case NX_SN32:
        size = 4;
        break;
    default:
        nxLogError("NX.Direct", "Publish: Unsupported type %d", static_cast<int>(type));
        ndHexRaise(link, NdHexSetTypeUnsupported);
        return 0;
    }
    nxLogInfo("NX.Direct", "Item changed %4.4X", id);
    const uint8_t data[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                             static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    return request(link, ND_HEX_SET, id, data, size);
}

int ndHexSetRaw(NdLink* link, uint16_t id, const uint8_t* data, size_t length) {
    return request(link, ND_HEX_SET, id, data, length);
}

int ndHexGet(NdLink* link, uint16_t id) {
    return request(link, ND_HEX_GET, id, nullptr, 0);
}

// Nothing is recorded as outstanding, so this may be sent while a GET or SET still waits for its
// reply.
int ndHexPing(NdLink* link) {
    return ndHexBuildFrame(link, ND_HEX_PING, 0, nullptr, 0);
}
int ndHexProductId(NdLink* link) {
    return ndHexBuildFrame(link, ND_HEX_PRODUCT_ID, 0, nullptr, 0);
}
int ndHexRestart(NdLink* link) {
    return ndHexBuildFrame(link, ND_HEX_RESTART, 0, nullptr, 0);
}
