/*
 * Builds the request frame for each device command, passes it to the link and judges the frame
 * that comes back. The list of reply codes tells KwbSerial::transact which frames end the
 * exchange; other frames are passed over until the timeout. A false result therefore means that
 * the device answered but did not confirm, while silence ends in no_response or, for the register
 * read, in a return code. The lock taken by a command is recursive, so commands can call one
 * another and transact can lock again. Output arguments of ping and getDeviceId change only on
 * success.
 */
#include "hex_proto.hpp"

#include "nxdirect_consumer/src/nd_proto.hpp"
#include "plt/nx_log.hpp"

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

namespace nxdirect {

namespace {

constexpr const char* kMod = "hex_proto";

using std::chrono::milliseconds;
using std::chrono::seconds;

[[noreturn]] void noResponse() {
    throw no_response();
}

// N comes from the array itself, so the count given to transact cannot differ from the length of
// the list.
template <size_t N>
int exchange(KwbSerial& link, const HexMsg& request, const int (&replies)[N], HexMsg& reply,
             unsigned attempts, milliseconds timeout) {
    return link.transact(request, replies, N, reply, attempts, timeout);
}

// Reads the reply's command byte; true when it is `expected`.
bool replyIs(HexMsg& reply, uint8_t expected) {
    uint8_t command = 0;
    // Consumes the command byte, so a caller that goes on reading starts at the first payload
    // byte.
    return reply.readU8(command) && command == expected;
}

} // namespace

bool HexProto::ping(uint16_t& version, unsigned attempts, milliseconds timeout) {
    nxLogInfo(kMod, "hex: ping");
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexPing);
    HexMsg reply;
    static constexpr int kReplies[] = {5};
    if (exchange(*link_, request, kReplies, reply, attempts, timeout) != kKwbOk) {
        throw no_response() << tag_what("no response");
    }
    uint16_t v = 0;
    if (!replyIs(reply, 5) || !reply.readU16(v)) {
        return false;
    }
    version = v;
    return true;
}

// Success is decided by the ping alone; the reply to the enter-boot request just has to arrive.
// With tries at 0 or below nothing is sent and the result is false.
bool HexProto::enterBoot(uint16_t& version, int tries, unsigned pingAttempts,
                         milliseconds pingTimeout) {
    nxLogInfo(kMod, "hex: enter boot");
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexEnterBoot);
    for (size_t i = 0; i < ND_HEX_BOOT_GUARD_REPEATS; ++i) {
        request.writeU16(ND_HEX_BOOT_GUARD);
    }
    static constexpr int kReplies[] = {1, 4, 3, 5};
    for (int i = 0; i < tries; ++i) {
        HexMsg reply;
        if (exchange(*link_, request, kReplies, reply, 3, seconds(1)) != kKwbOk) {
            noResponse();
        }
        uint8_t command = 0;
        uint16_t v = 0;
        // The version handed out comes from this reply, not from the ping below. A reply without
        // payload has just its checksum byte left after the command, so the 16-bit read fails and
        // version keeps its value.
        if (reply.readU8(command).readU16(v)) {
            version = v;
        }
        uint16_t pinged = 0;
        // 0x0123 counts as a bootloader, 0x4123 as an application that is still running and gets
        // another try. A ping without any reply throws and so ends the remaining tries.
        if (ping(pinged, pingAttempts, pingTimeout) && pinged < kVersionApplicationMin) {
            return true;
        }
    }
    return false;
}

bool HexProto::getDeviceId(uint16_t& productId) {
    nxLogInfo(kMod, "hex: get device id");
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexDeviceId);
    HexMsg reply;
    static constexpr int kReplies[] = {1, 4};
    if (exchange(*link_, request, kReplies, reply, 3, seconds(1)) != kKwbOk) {
        noResponse();
    }
    uint16_t id = 0;
    // A bare confirmation, bytes 01 54, is no id: one byte is left after the command and the word
    // needs two.
    if (!replyIs(reply, 1) || !reply.readU16(id)) {
        return false;
    }
    productId = id;
    return true;
}

bool HexProto::erase(uint16_t argument) {
    nxLogInfo(kMod, "hex: erase");
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexErase).writeU16(argument);
    HexMsg reply;
    static constexpr int kReplies[] = {1, 4};
    // Each attempt may wait 5 seconds, so a silent device holds the port for about 15 seconds
    // before no_response is thrown.
    if (exchange(*link_, request, kReplies, reply, 3, seconds(5)) != kKwbOk) {
        noResponse();
    }
    return replyIs(reply, 1);
}

bool HexProto::program(const std::vector<uint8_t>& block) {
    // These three values serve the log line alone, and the size checks keep it from reading past a
    // short block. A block of 130 bytes starting 00 40 is logged as 0x4000 with 128 bytes.
    const int high = block.size() > 1 ? block[1] : 0;
    const int low = block.empty() ? 0 : block[0];
    const int dataBytes = block.size() > 2 ? static_cast<int>(block.size() - 2) : 0;
    nxLogInfo(kMod, "hex: program (0x%02X%02X: %d bytes)", high, low, dataBytes);
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexProgram).writeBytes(block.data(), block.size());
    HexMsg reply;
    // Code 6 has to be listed so that a refused block returns false at once. Otherwise the refusal
    // would be passed over and the block sent again after the timeout.
    static constexpr int kReplies[] = {1, 4, 6};
    if (exchange(*link_, request, kReplies, reply, 3, seconds(1)) != kKwbOk) {
        noResponse();
    }
    return replyIs(reply, 1);
}

bool HexProto::restart() {
    nxLogInfo(kMod, "hex: restart");
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexRestart);
    // No reply is awaited: true means that the whole line was handed to the port, not that the
    // device has restarted.
    if (link_->write(request) != kKwbOk) {
        noResponse();
    }
    return true;
}

int HexProto::getRegister(uint16_t reg, HexMsg& reply) {
    nxLogInfo(kMod, "hex: get register (0x%04X)", reg);
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexGet).writeU16(reg);
    reply.clearState();
    static constexpr int kReplies[] = {7, 4, 3};
    // The exchange also puts frames it passes over into reply, so the content counts only when the
    // result is kKwbOk.
    const int result = exchange(*link_, request, kReplies, reply, 3, seconds(1));
    if (result != kKwbOk) {
        return result;
    }
    uint8_t command = 0;
    uint16_t number = 0;
    uint8_t flags = 0;
    // These reads leave the position behind the flags, where the value starts. A listed reply 3
    // fails the test and is reported with the same code as silence.
    if (reply.readU8(command).readU16(number).readU8(flags) && command == kHexGet &&
        number == reg && flags == 0) {
        return kKwbOk;
    }
    return kKwbNoReply;
}

bool HexProto::setRegister(uint16_t reg, uint16_t value) {
    nxLogInfo(kMod, "hex: set register (0x%04X=0x%04X)", reg, value);
    SerialLock lock(*link_);
    HexMsg request;
    // Register 0x0102 set to 0x0304 goes out as 08 02 01 00 04 03, with the flags byte between
    // number and value.
    request.writeU8(kHexSet).writeU16(reg).writeU8(0).writeU16(value);
    HexMsg reply;
    static constexpr int kReplies[] = {8, 4, 3};
    if (exchange(*link_, request, kReplies, reply, 10, seconds(5)) != kKwbOk) {
        noResponse();
    }
    uint8_t command = 0;
    uint16_t number = 0;
    uint8_t flags = 0;
    // A reply for another register does not confirm this write.
    return reply.readU8(command).readU16(number).readU8(flags) && command == kHexSet &&
           number == reg && flags == 0;
}

// Tells the device alone; the port keeps its rate, so a caller that wants both sides changed uses
// changeBaudrate.
bool HexProto::changeBaud(const RateSetting& rate) {
    nxLogInfo(kMod, "hex: change baud");
    SerialLock lock(*link_);
    HexMsg request;
    request.writeU8(kHexChangeBaud).writeU8(rate.br0).writeU8(rate.mctl);
    HexMsg reply;
    static constexpr int kReplies[] = {1, 4};
    if (exchange(*link_, request, kReplies, reply, 3, seconds(1)) != kKwbOk) {
        noResponse();
    }
    return replyIs(reply, 1);
}

bool HexProto::changeBaudrate(const RateSetting& rate) {
    SerialLock lock(*link_);
    const bool changed = changeBaud(rate);
    if (changed) {
        // The request and its confirmation travel at the old rate, so the port may switch only
        // afterwards. The outer lock keeps commands of other threads from going out between the
        // two steps.
        link_->setBaudrate(rate.baud);
    }
    return changed;
}

bool HexProto::byteReply(uint8_t command, uint8_t expected, uint8_t* buffer, size_t size,
                         int& count, unsigned attempts, milliseconds timeout, const char* logText) {
    nxLogInfo(kMod, "%s", logText);
    SerialLock lock(*link_);
    // Set before the exchange, so count is 0 when the call throws or returns false.
    count = 0;
    HexMsg request;
    request.writeU8(command);
    HexMsg reply;
    static constexpr int kUnknown = 3;
    const int replies[] = {expected, 4, kUnknown};
    if (link_->transact(request, replies, 3, reply, attempts, timeout) != kKwbOk) {
        noResponse();
    }
    if (!replyIs(reply, expected)) {
        return false;
    }
    if (buffer == nullptr || size == 0) {
        count = -2;
        return true;
    }
    // The bytes after the command, checksum byte included, as far as the buffer holds them.
    size_t copied = 0;
    uint8_t b = 0;
    // The size is tested first, so no byte is taken from the reply once the buffer is full.
    while (copied < size && reply.readU8(b)) {
        buffer[copied++] = b;
    }
    if (copied < size) {
        // The last byte copied is the checksum and is not counted: 4 value bytes in a buffer of 16
        // give copied 5 and count 4.
        count = copied > 0 ? static_cast<int>(copied) - 1 : 0;
    } else {
        count = static_cast<int>(size) - 2;
    }
    return true;
}

bool HexProto::getUniqueId(uint8_t* buffer, size_t size, int& count) {
    return byteReply(kHexUniqueId, 10, buffer, size, count, 3, seconds(1), "hex: get unique id");
}

bool HexProto::getRandomValue(uint8_t* buffer, size_t size, int& count) {
    // Ten attempts of 5 seconds each: a silent device blocks the caller for about 50 seconds.
    return byteReply(kHexRandomValue, 11, buffer, size, count, 10, seconds(5),
                     "hex: get random value");
}

bool HexProto::setNonce(const std::vector<uint8_t>& bytes) {
    nxLogInfo(kMod, "hex: set nonce");
    SerialLock lock(*link_);
    HexMsg request;
    // The bytes follow the command unchanged and without a length field.
    request.writeU8(kHexSetNonce).writeBytes(bytes.data(), bytes.size());
    HexMsg reply;
    static constexpr int kReplies[] = {1, 4, 3};
    if (exchange(*link_, request, kReplies, reply, 10, seconds(5)) != kKwbOk) {
        noResponse();
    }
    return replyIs(reply, 1);
}

} // namespace nxdirect
