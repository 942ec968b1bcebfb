#pragma once
// HexMsg: one NX.Hex frame as bytes (command, then the payload in wire order; a received frame
// keeps its checksum byte last), with little-endian writers and readers, the HEX line encoder
// and the frame assembler that turns received characters back into frames.
//
// Line format: ':', the command as one upper-case hexadecimal digit, every further byte as two
// digits, a checksum byte that brings the sum of all bytes to 0x55, a newline.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace nxdirect {

class HexMsg {
  public:
    HexMsg() = default;
    // A copy holds the same bytes with its read and write positions at the first byte.
    HexMsg(const HexMsg& other);
    // Assignment copies the bytes and both positions.
    HexMsg& operator=(const HexMsg& other);
    virtual ~HexMsg();

    HexMsg& writeU8(int value);
    HexMsg& writeU16(int value);
    HexMsg& writeU32(int value);
    HexMsg& writeFloat(float value);
    // One byte per pair of upper-case hexadecimal digits; any other character ends the text,
    // an odd last digit is not written.
    HexMsg& writeHexText(const std::string& text);
    HexMsg& writeBytes(const uint8_t* data, size_t n);

    // Readers take bytes at the read position; too few left sets the fail state and leaves the
    // target unchanged.
    HexMsg& readU8(uint8_t& out);
    HexMsg& readU8(uint16_t& out);
    HexMsg& readU8(uint32_t& out);
    HexMsg& readU8(int& out);
    HexMsg& readU16(uint16_t& out);
    HexMsg& readU16(uint32_t& out);
    HexMsg& readU16(int& out);
    HexMsg& readU32(uint32_t& out);
    HexMsg& readU32(int32_t& out);

    bool fail() const { return fail_; }
    bool good() const { return !fail_; }
    explicit operator bool() const { return !fail_; }
    void clearState() { fail_ = false; }
    // Empties the message, both positions at the start, state cleared.
    void clear();
    // Read position back to the first byte.
    void rewind();

    const std::vector<uint8_t>& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    size_t readPosition() const { return readPos_; }
    size_t remaining() const { return bytes_.size() - readPos_; }

    // The HEX line of the message; an empty message gives nothing.
    void encode(std::ostream& out) const;
    std::string toText() const;
    // The value of a register reply as text: bytes 4 .. size-2 (after command, id and flags,
    // before the checksum) without the zero bytes.
    std::string payloadText() const;

  private:
    friend bool hexMsgFeed(struct HexRxState& state, HexMsg& msg, uint8_t byte);
    bool take(size_t n);

    std::vector<uint8_t> bytes_;
    size_t readPos_ = 0;
    bool fail_ = false;
};

std::ostream& operator<<(std::ostream& out, const HexMsg& msg);

// The frame assembler's state. Each link keeps its own, so two ports never mix their frames.
struct HexRxState {
    uint32_t counter = 0; // 0 outside a frame, else 1 + digits taken since the colon
    uint8_t sum = 0;
    uint8_t current = 0;
};

// Feeds one received byte; true when it completed a frame, which `msg` then holds (command,
// payload and checksum byte).
bool hexMsgFeed(HexRxState& state, HexMsg& msg, uint8_t byte);

} // namespace nxdirect
