// The simulator's framing: QL2 frames, status frames, raw NX.Bus checksums, the receiver.
#include "sim/ql2/ql2_sim_box.hpp"

#include <cstdio>
#include <termios.h>

namespace ql2sim {

namespace {

// The sum runs in a wider type and only its low byte is kept, so the result is modulo 256 whatever
// the length.
uint8_t sum8(const Bytes& bytes) {
    unsigned s = 0;
    for (uint8_t b : bytes)
        s += b;
    return static_cast<uint8_t>(s);
}

// For example 0x2F becomes 0xF2.
uint8_t swapNibbles(uint8_t b) {
    return static_cast<uint8_t>((b << 4) | (b >> 4));
}

bool isMonxLetter(uint8_t letter) {
    return letter == 'X' || letter == 'Y' || letter == 'Z';
}

} // namespace

// Builds length, payload and checksum so that all bytes of the frame add up to 0 modulo 256. For
// the payload FF 56 the sum of 02 FF 56 is 0x157, so the checksum is 0xA9.
Bytes encodeFrame(const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 2);
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(static_cast<uint8_t>(-sum8(f)));
    return f;
}

// The length counts the two status bytes as well: a payload of 5 bytes gives 0x80 | 7 = 0x87. The
// count must stay below 0x80, because bit 7 is the status mark.
Bytes encodeStatusFrame(const Bytes& payload, std::array<uint8_t, 2> status) {
    Bytes f;
    f.push_back(static_cast<uint8_t>(0x80 | (payload.size() + 2)));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(status[0]);
    f.push_back(status[1]);
    // Length byte with its mark, payload and status bytes are all in the sum.
    f.push_back(static_cast<uint8_t>(-sum8(f)));
    return f;
}

// The bus checksum takes the nibble-swapped bytes 0, 2 and 4 whatever the length; the shortest
// raw frame has 5 bytes, so a missing byte only occurs in malformed input and counts as 0.
uint8_t rawChecksum(const uint8_t* payload, size_t n) {
    auto at = [&](size_t i) -> uint8_t { return i < n ? payload[i] : 0; };
    // Subtracting from an unsigned 0 wraps in a defined way, and the low byte is the result. The
    // payload 12 00 00 00 00 gives 0 - 0x21 - 0x12 - 5, which is 0xC8.
    unsigned s = 0;
    s -= swapNibbles(at(0));
    s -= swapNibbles(at(2));
    s -= swapNibbles(at(4));
    for (size_t i = 0; i < n; ++i)
        s -= payload[i];
    // The length takes part too, so a frame with a changed length byte does not pass on its
    // payload alone.
    s -= static_cast<unsigned>(n);
    return static_cast<uint8_t>(s);
}

Bytes encodeRawFrame(const Bytes& payload) {
    Bytes f;
    f.push_back(static_cast<uint8_t>(payload.size()));
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(rawChecksum(payload.data(), payload.size()));
    return f;
}

// Shows the letter of an 0xFF frame as a character and everything else in hex: 02 FF 56 A9 becomes
// "02 FF 'V A9".
std::string dumpBytes(const Bytes& bytes) {
    std::string s;
    char buf[8];
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The test on i comes first, so bytes 1 and 2 are read only once they are known to exist.
        const bool letter = i == 2 && bytes[1] == 0xFF && bytes[2] >= 0x20 && bytes[2] < 0x7F;
        if (letter)
            std::snprintf(buf, sizeof buf, "'%c", bytes[i]);
        else
            std::snprintf(buf, sizeof buf, "%02X", bytes[i]);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

// Strips the length byte and the checksum. A Bad frame yields nothing, since its bytes may not
// have that layout.
Bytes RxFrame::payload() const {
    if (kind == FrameKind::Bad || bytes.size() < 2)
        return {};
    return Bytes(bytes.begin() + 1, bytes.end() - 1);
}

uint16_t RxFrame::arg() const {
    if (kind == FrameKind::Box && letter == 'A')
        return bytes.size() > 4 ? bytes[4] : 0;
    // A length of 5 is the least that holds 0xFF, letter, code and two argument bytes, low byte
    // first. 05 FF 58 30 05 00 plus checksum gives 5.
    if (bytes.size() < 7 || bytes[0] < 5)
        return 0;
    return static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
}

namespace match {
Match any() {
    return [](const RxFrame& f) { return f.kind != FrameKind::Bad; };
}
Match box(char letter) {
    return [letter](const RxFrame& f) {
        return f.kind == FrameKind::Box && f.letter == static_cast<uint8_t>(letter);
    };
}
Match info(uint8_t n) {
    return [n](const RxFrame& f) {
        return f.kind == FrameKind::Box && f.letter == 'F' && f.code == n;
    };
}
Match monx(uint8_t code) {
    return [code](const RxFrame& f) { return f.kind == FrameKind::Monx && f.code == code; };
}
// The length test separates a request without an argument from one whose argument is 0, as arg()
// returns 0 for both.
Match monx(uint8_t code, uint16_t arg) {
    return [code, arg](const RxFrame& f) {
        return f.kind == FrameKind::Monx && f.code == code && f.bytes[0] >= 5 && f.arg() == arg;
    };
}
Match raw() {
    return [](const RxFrame& f) { return f.kind == FrameKind::Raw; };
}
// `sub` is compared with the code that classify() picked, which is byte 6 of a 0x21 frame and byte
// 2 of the others.
Match raw(uint8_t first, uint8_t sub) {
    return [first, sub](const RxFrame& f) {
        return f.kind == FrameKind::Raw && f.bytes[1] == first && f.code == sub;
    };
}
Match bad() {
    return [](const RxFrame& f) { return f.kind == FrameKind::Bad; };
}
} // namespace match

namespace detail {

// The event takes its time from start_, which stray bytes and frames share, so this must run
// before start_ is set for a new frame.
void Receiver::flushStray(std::vector<Event>& out) {
    if (stray_.empty())
        return;
    out.push_back({.bytes = stray_, .complete = false, .why = "stray bytes", .start = start_});
    stray_.clear();
}

// A byte from 1 to 21 opens a frame as its length; any other byte outside a frame joins the stray
// run. Since an opening frame flushes that run first, frame_ and stray_ are never both filled.
void Receiver::feed(uint8_t byte, Clock::time_point now, std::vector<Event>& out) {
    if (frame_.empty()) {
        if (byte == 0 || byte > kMaxRxPayload) {
            if (stray_.empty())
                start_ = now;
            stray_.push_back(byte);
            return;
        }
        flushStray(out);
        start_ = now;
        frame_.push_back(byte);
        return;
    }
    frame_.push_back(byte);
    // Length byte and checksum add 2 to the payload. The frame is complete here by count only;
    // classify() judges the checksum.
    if (frame_.size() == static_cast<size_t>(frame_[0]) + 2u) {
        out.push_back({.bytes = frame_, .complete = true, .why = {}, .start = start_});
        frame_.clear();
    }
}

// Age counts from the first byte, so a slow trickle of bytes does not keep a frame alive. An age
// equal to the timeout already expires, which makes the moment given by deadline() sufficient.
void Receiver::expire(Clock::time_point now, unsigned timeoutMs, std::vector<Event>& out) {
    if (frame_.empty() && stray_.empty())
        return;
    if (now - start_ < std::chrono::milliseconds(timeoutMs))
        return;
    if (!frame_.empty()) {
        out.push_back(
            {.bytes = frame_, .complete = false, .why = "truncated frame", .start = start_});
        frame_.clear();
    }
    flushStray(out);
}

std::optional<Clock::time_point> Receiver::deadline(unsigned timeoutMs) const {
    if (frame_.empty() && stray_.empty())
        return std::nullopt;
    return start_ + std::chrono::milliseconds(timeoutMs);
}

// Pending bytes vanish without an event. start_ can stay, because the next first byte sets it
// again.
void Receiver::reset() {
    frame_.clear();
    stray_.clear();
}

// Letter and code are filled in before the checksum is tested, so a frame that fails it still
// carries them although its kind is Bad.
bool classify(RxFrame& f) {
    const Bytes& b = f.bytes;
    // This makes every index up to b[n + 1] valid below, and n at least 1.
    if (b.size() < 3 || b.size() != static_cast<size_t>(b[0]) + 2u) {
        f.kind = FrameKind::Bad;
        return false;
    }
    const size_t n = b[0];
    if (b[1] == 0xFF) {
        f.letter = n >= 2 ? b[2] : 0;
        f.kind = isMonxLetter(f.letter) ? FrameKind::Monx : FrameKind::Box;
        // A missing code reads as 0 for Monx but as 0xFF for 'F'. Other letters leave the code
        // untouched.
        if (f.kind == FrameKind::Monx)
            f.code = n >= 3 ? b[3] : 0;
        else if (f.letter == 'F')
            f.code = n >= 3 ? b[3] : 0xFF;
        // The stored checksum is part of the sum, hence the comparison with 0.
        if (sum8(b) != 0) {
            f.kind = FrameKind::Bad;
            f.text = "invalid checksum";
            return false;
        }
        return true;
    }
    f.kind = FrameKind::Raw;
    f.letter = 0;
    if (b[1] == 0x21)
        f.code = n >= 6 ? b[6] : 0xFF;
    else
        f.code = n >= 2 ? b[2] : 0xFF;
    if (b[n + 1] != rawChecksum(b.data() + 1, n)) {
        f.kind = FrameKind::Bad;
        f.text = "invalid raw checksum";
        return false;
    }
    return true;
}

// The speed constants need not equal the rates they name, so they are looked up in a table instead
// of being converted.
unsigned baudOfSpeed(unsigned code) {
    struct Row {
        speed_t code;
        unsigned baud;
    };
    static constexpr Row rows[] = {
        {.code = B50, .baud = 50},         {.code = B75, .baud = 75},
        {.code = B110, .baud = 110},       {.code = B134, .baud = 134},
        {.code = B150, .baud = 150},       {.code = B200, .baud = 200},
        {.code = B300, .baud = 300},       {.code = B600, .baud = 600},
        {.code = B1200, .baud = 1200},     {.code = B1800, .baud = 1800},
        {.code = B2400, .baud = 2400},     {.code = B4800, .baud = 4800},
        {.code = B9600, .baud = 9600},     {.code = B19200, .baud = 19200},
        {.code = B38400, .baud = 38400},   {.code = B57600, .baud = 57600},
        {.code = B115200, .baud = 115200}, {.code = B230400, .baud = 230400},
        {.code = B460800, .baud = 460800}, {.code = B921600, .baud = 921600},
    };
    for (const Row& r : rows)
        if (r.code == code)
            return r.baud;
    return 0;
}

} // namespace detail
} // namespace ql2sim
