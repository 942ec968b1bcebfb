#include "ql2/ql2_trace.hpp"

#include "plt/nx_log.hpp"
#include "ql2/frame_handler.hpp"

namespace {
constexpr size_t lineMax = 1028;

// Frames that carry key material, which stays out of the log.
enum class Secret {
    None,
    // A Monx request carrying access passwords: 0xFF, the rotating letter, ':' and 8 bytes.
    Passwords,
    // The QL3 application's identifier answer: 0xFF 'B' 0x02, then the 32-bit key word.
    KeyWord,
    // A QL3 bootloader frame (0x00, 0x80 | n, payload, checksum, every 0x00 among them sent
    // as 0x00 0x80) whose payload holds the key word (key setup, EEPROM line) or the nonce.
    BootFrame,
};

constexpr uint8_t kBootKeySetup = 0;
constexpr uint8_t kBootWriteEeprom = 2;

Secret secretOf(const uint8_t* bytes, size_t count) {
    if (count > 3 && bytes[1] == 0xFF && (bytes[2] == 'X' || bytes[2] == 'Y' || bytes[2] == 'Z') &&
        bytes[3] == ':')
        return Secret::Passwords;
    if (count > 8 && bytes[1] == 0xFF && bytes[2] == 'B' && bytes[3] == 0x02)
        return Secret::KeyWord;
    if (count > 2 && bytes[0] == 0x00 && (bytes[1] & 0x80) &&
        (bytes[2] == kBootKeySetup || bytes[2] == kBootWriteEeprom))
        return Secret::BootFrame;
    return Secret::None;
}

// Payload byte p (0: the request code; n: the checksum) of a bootloader frame: the key word is
// at 3 to 6 in both requests, the key setup's nonce follows its key type at 7. The checksum
// would tell the sum of the secret bytes.
bool bootByteSecret(uint8_t code, size_t p, size_t n) {
    return (p >= 3 && p <= 6) || p == n || (code == kBootKeySetup && p >= 8);
}
} // namespace

size_t ql2FrameFormat(char* out, size_t size, const char* mark, const uint8_t* bytes,
                      size_t count) {
    if (size == 0)
        return 0;
    static constexpr char hex[] = "0123456789ABCDEF";
    const Secret secret = secretOf(bytes, count);
    size_t len = 0;
    // Three characters per byte, filled by hand: the trace line is built for every frame,
    // also when the log level will not print it.
    auto put3 = [&](char a, char b, char c) {
        if (len + 3 >= size)
            return;
        out[len++] = a;
        out[len++] = b;
        out[len++] = c;
    };
    for (const char* m = mark; *m && len + 1 < size; ++m)
        out[len++] = *m;
    if (len + 1 < size)
        out[len++] = ' ';
    // Bootloader frames: the payload byte that wire byte i belongs to.
    size_t payload = 0;
    bool escapeNext = false;
    bool lastHidden = false;
    for (size_t i = 0; i < count; ++i) {
        bool hide = false;
        switch (secret) {
        case Secret::Passwords:
            hide = i >= 4;
            break;
        case Secret::KeyWord:
            hide = (i >= 4 && i <= 7) || i + 1 == count;
            break;
        case Secret::BootFrame:
            if (i < 2)
                break;
            if (escapeNext) {
                escapeNext = false; // the 0x80 after a 0x00 shows as much as the 0x00
                hide = lastHidden;
                break;
            }
            hide = bootByteSecret(bytes[2], payload++, bytes[1] & 0x7Fu);
            escapeNext = bytes[i] == 0x00 && i + 1 < count && bytes[i + 1] == 0x80;
            lastHidden = hide;
            break;
        case Secret::None:
            break;
        }
        if (hide)
            put3('*', '*', ' ');
        else if (i == 2 && bytes[1] == 0xFF && secret != Secret::BootFrame)
            put3('\'', static_cast<char>(bytes[i]), ' ');
        else
            put3(hex[bytes[i] >> 4], hex[bytes[i] & 0xF], ' ');
    }
    out[len] = 0;
    return len;
}

void ql2FrameDump(const char* mark, const uint8_t* bytes, size_t count) {
    char line[lineMax + 1];
    ql2FrameFormat(line, sizeof line, mark, bytes, count);
    nxLogInfo("", "%s", line);
}

void ql2FrameTrace(const char* mark, const Ql2RxMsg* frame) {
    uint8_t bytes[1 + sizeof frame->data];
    size_t count = frame->length <= 126 ? frame->length + 2u : frame->length - 126u;
    if (count > sizeof bytes)
        count = sizeof bytes;
    bytes[0] = frame->length;
    for (size_t i = 1; i < count; ++i)
        bytes[i] = frame->data[i - 1];
    ql2FrameDump(mark, bytes, count);
}
