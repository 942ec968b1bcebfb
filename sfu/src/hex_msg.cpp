/*
 * Holds a frame as plain bytes, turns it into a HEX line and builds it back from received
 * characters. Writers append at the end of the bytes, while readers advance a separate position
 * after take() has checked that enough bytes are left. The checksum is not stored on the way out:
 * encode() works it out while writing the line. hexMsgFeed() does keep the received checksum as
 * the last byte, so code that reads a received frame to its end has to leave that byte out.
 */
#include "hex_msg.hpp"

#include <cstring>
#include <ostream>
#include <sstream>

namespace nxdirect {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// 0..15 for an upper-case hexadecimal digit, -1 for anything else.
int hexValue(uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A frame carries at most the command digit and 100 byte pairs (checksum included).
constexpr uint32_t kMaxDigitCounter = 200;

} // namespace

// The fail state is not taken over either: a copy of a message whose read failed can be read again
// from the start.
HexMsg::HexMsg(const HexMsg& other) : bytes_(other.bytes_) {}

HexMsg& HexMsg::operator=(const HexMsg& other) {
    if (this != &other) {
        bytes_ = other.bytes_;
        readPos_ = other.readPos_;
        fail_ = other.fail_;
    }
    return *this;
}

HexMsg::~HexMsg() = default;

HexMsg& HexMsg::writeU8(int value) {
    bytes_.push_back(static_cast<uint8_t>(value & 0xFF));
    return *this;
}

// Low byte first: 0x1234 is stored as 34 12. Bits above 15 are dropped by the mask in writeU8.
HexMsg& HexMsg::writeU16(int value) {
    writeU8(value);
    return writeU8(value >> 8);
}

HexMsg& HexMsg::writeU32(int value) {
    // Unsigned, so the shifts below bring in zeros for a negative value too: -2 is stored as FE FF
    // FF FF.
    const auto v = static_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    return *this;
}

HexMsg& HexMsg::writeFloat(float value) {
    uint32_t bits = 0;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    return writeU32(static_cast<int>(bits));
}

HexMsg& HexMsg::writeHexText(const std::string& text) {
    // The device's own tool walked the text with an 8-bit index; nothing past 255 characters is
    // taken, so an over-long text cannot grow a frame without bound.
    const size_t n = text.size() < 255 ? text.size() : 255;
    unsigned value = 0;
    for (size_t i = 0; i < n; ++i) {
        const int d = hexValue(static_cast<uint8_t>(text[i]));
        if (d < 0) {
            break;
        }
        // The mask keeps the last two digits, so value needs no reset between pairs: "1A2B" gives
        // 0x1A (stored), then 0xA2, then 0x2B (stored).
        value = (value * 16 + static_cast<unsigned>(d)) & 0xFF;
        if (i % 2 == 1) {
            bytes_.push_back(static_cast<uint8_t>(value));
        }
    }
    return *this;
}

HexMsg& HexMsg::writeBytes(const uint8_t* data, size_t n) {
    bytes_.insert(bytes_.end(), data, data + n);
    return *this;
}

// The subtraction cannot wrap, because the readers move readPos_ only after this check has passed.
// A failure sticks: later reads fail too, even a shorter one that would fit, until clear(),
// rewind() or clearState().
bool HexMsg::take(size_t n) {
    if (fail_ || bytes_.size() - readPos_ < n) {
        fail_ = true;
        return false;
    }
    return true;
}

HexMsg& HexMsg::readU8(uint8_t& out) {
    if (take(1)) {
        out = bytes_[readPos_++];
    }
    return *this;
}

HexMsg& HexMsg::readU8(uint16_t& out) {
    uint8_t v = 0;
    // The returned message converts to its state, so out is written only after a successful read.
    if (readU8(v)) {
        out = v;
    }
    return *this;
}

HexMsg& HexMsg::readU8(uint32_t& out) {
    uint8_t v = 0;
    if (readU8(v)) {
        out = v;
    }
    return *this;
}

HexMsg& HexMsg::readU8(int& out) {
    uint8_t v = 0;
    if (readU8(v)) {
        out = v;
    }
    return *this;
}

HexMsg& HexMsg::readU16(uint16_t& out) {
    if (take(2)) {
        out = static_cast<uint16_t>(bytes_[readPos_] | (bytes_[readPos_ + 1] << 8));
        readPos_ += 2;
    }
    return *this;
}

HexMsg& HexMsg::readU16(uint32_t& out) {
    uint16_t v = 0;
    if (readU16(v)) {
        out = v;
    }
    return *this;
}

HexMsg& HexMsg::readU16(int& out) {
    uint16_t v = 0;
    if (readU16(v)) {
        out = v;
    }
    return *this;
}

HexMsg& HexMsg::readU32(uint32_t& out) {
    if (take(4)) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i) {
            v |= static_cast<uint32_t>(bytes_[readPos_ + i]) << (8 * i);
        }
        readPos_ += 4;
        out = v;
    }
    return *this;
}

HexMsg& HexMsg::readU32(int32_t& out) {
    uint32_t v = 0;
    if (readU32(v)) {
        out = static_cast<int32_t>(v);
    }
    return *this;
}

void HexMsg::clear() {
    bytes_.clear();
    readPos_ = 0;
    fail_ = false;
}

// Drops the fail state as well, so a frame that was read too far can be decoded again.
void HexMsg::rewind() {
    readPos_ = 0;
    fail_ = false;
}

void HexMsg::encode(std::ostream& out) const {
    if (bytes_.empty()) {
        return;
    }
    std::string line;
    line.reserve(4 + 2 * bytes_.size());
    line.push_back(':');
    const uint8_t command = bytes_[0];
    uint8_t sum = command;
    // A command below 0x10 takes a single digit, which is the form hexMsgFeed() expects after the
    // colon.
    if (command >= 0x10) {
        line.push_back(kDigits[command >> 4]);
    }
    line.push_back(kDigits[command & 0x0F]);
    for (size_t i = 1; i < bytes_.size(); ++i) {
        line.push_back(kDigits[bytes_[i] >> 4]);
        line.push_back(kDigits[bytes_[i] & 0x0F]);
        sum = static_cast<uint8_t>(sum + bytes_[i]);
    }
    // For a lone command byte 0x01 the checksum is 0x55 - 0x01 = 0x54, and the line is ":154".
    const auto check = static_cast<uint8_t>(0x55 - sum);
    line.push_back(kDigits[check >> 4]);
    line.push_back(kDigits[check & 0x0F]);
    line.push_back('\n');
    out << line;
}

std::string HexMsg::toText() const {
    std::ostringstream out;
    encode(out);
    return out.str();
}

std::string HexMsg::payloadText() const {
    std::string text;
    if (bytes_.size() <= 5) {
        return text;
    }
    // In a frame of 7 bytes this takes bytes 4 and 5; byte 6 is the checksum. With 5 bytes or
    // fewer there is no value byte, hence the early return above.
    for (size_t i = 4; i + 1 < bytes_.size(); ++i) {
        if (bytes_[i] != 0) {
            text.push_back(static_cast<char>(bytes_[i]));
        }
    }
    return text;
}

std::ostream& operator<<(std::ostream& out, const HexMsg& msg) {
    msg.encode(out);
    return out;
}

// An odd counter expects the low digit of a byte, an even one the high digit. For ":154" the colon
// sets 1, '1' stores the command 0x01, '5' puts 0x50 into current, '4' stores 0x54, and the sum of
// 0x55 lets the newline complete the frame.
bool hexMsgFeed(HexRxState& state, HexMsg& msg, uint8_t byte) {
    if (byte == '\n') {
        const bool complete = state.counter != 0 && state.sum == 0x55;
        state.counter = 0;
        if (!complete) {
            // A newline outside a frame clears the message too, so a completed frame must be used
            // before the next byte is fed.
            msg.clear();
        }
        return complete;
    }
    if (byte == ':') {
        state.sum = 0;
        state.current = 0;
        state.counter = 1;
        msg.clear();
        return false;
    }
    if (state.counter == 0) {
        return false;
    }
    const int digit = hexValue(byte);
    if (digit < 0) {
        return false; // CR, lower case and noise change nothing
    }
    if (state.counter % 2 == 1) {
        // The first digit after the colon is the whole command byte.
        state.current = static_cast<uint8_t>(state.current | digit);
        msg.bytes_.push_back(state.current);
        state.sum = static_cast<uint8_t>(state.sum + state.current);
        ++state.counter;
        return false;
    }
    // A high digit is taken at counter 200 at the latest and its low digit at 201, which makes 100
    // pairs after the command.
    if (state.counter <= kMaxDigitCounter) {
        state.current = static_cast<uint8_t>(digit * 16);
        ++state.counter;
    } else {
        msg.clear(); // too long: the rest of the line is ignored up to the next colon
        state.counter = 0;
    }
    return false;
}

} // namespace nxdirect
