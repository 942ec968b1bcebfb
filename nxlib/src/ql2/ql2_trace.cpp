#include "ql2/ql2_trace.hpp"

#include "plt/nx_log.hpp"
#include "ql2/frame_handler.hpp"

namespace {
constexpr size_t lineMax = 1028;

// A Monx request carrying access passwords: 0xFF, the rotating letter, ':' and 8 bytes.
bool isPasswordFrame(const uint8_t* bytes, size_t count) {
    return count > 3 && bytes[1] == 0xFF &&
           (bytes[2] == 'X' || bytes[2] == 'Y' || bytes[2] == 'Z') && bytes[3] == ':';
}
} // namespace

size_t ql2FrameFormat(char* out, size_t size, const char* mark, const uint8_t* bytes,
                      size_t count) {
    if (size == 0)
        return 0;
    static constexpr char hex[] = "0123456789ABCDEF";
    const bool masked = isPasswordFrame(bytes, count);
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
    for (size_t i = 0; i < count; ++i) {
        if (masked && i >= 4)
            put3('*', '*', ' ');
        else if (i == 2 && bytes[1] == 0xFF)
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
