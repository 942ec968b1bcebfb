/*
 * Reads a kff file part by part into one growing line buffer and records in each part where its
 * lines begin; lookups then work on those offsets alone. The order is open, allocate the buffer,
 * parse, then look up. After the parse the file can be closed, but the buffer must stay, since
 * results point into it. Two running values tie the steps together: the write position, which
 * moves on only once a line has passed its checks, and the part checksum, which the reads count
 * down.
 */
#include "nxbusupd/kff_file.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "plt/nx_log.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>

namespace {

constexpr const char* kLog = "kffFile";

// Reads up to n bytes, without touching the part checksum; the count read.
size_t kffReadRaw(KffFile* file, uint8_t* bytes, size_t n) {
    size_t got = 0;
    if (file->mem) {
        // Cannot wrap below zero: the count is capped at what is left, so the position stays at or
        // below the size. With neither memory nor a file set, the count stays 0, which callers see
        // as the end of the file.
        const size_t left = file->size - file->position;
        got = n < left ? n : left;
        memcpy(bytes, file->mem + file->position, got);
    } else if (file->fp) {
        got = fread(bytes, 1, n, file->fp);
    }
    file->position += got;
    return got;
}

// The summing reader: every byte read leaves the running part checksum, so that a part whose
// stored checksum matches ends at 0.
size_t kffRead(KffFile* file, uint8_t* bytes, size_t n) {
    const size_t got = kffReadRaw(file, bytes, n);
    for (size_t i = 0; i < got; ++i)
        file->checksum -= bytes[i];
    return got;
}

// Turns a short read into the result code in one statement. The count is only for the log; callers
// pass 0 when the buffer, not the file, ran out of room.
int readFailed(size_t count) {
    nxLogError(kLog, "Read Failed, result = %d", static_cast<int>(count));
    return KFF_READ_FAILED;
}

// The sum wraps at 256, so 200 + 100 gives 44. An empty line sums to 0 and needs a stored checksum
// of 0.
uint8_t sum8(const uint8_t* bytes, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = static_cast<uint8_t>(sum + bytes[i]);
    return sum;
}

// Relies on the write position staying at or below the size; every writer here checks the room
// before it moves the position.
size_t roomLeft(const KffLines* lines) {
    return lines->size - lines->writePos;
}

// Stored lines keep a length prefix so that kffLineAt can find their end; text lines drop it, so
// that joined they read as one C string.
enum class LineForm { Stored, Text };

// One line of the file into the buffer: a stored line [len16][bytes] at the write position, or
// a text line (its bytes, a line feed, and a NUL that the next text line overwrites).
int kffReadLine(KffFile* file, KffLines* lines, bool scrambled, bool twoByteLength, LineForm form) {
    // Both bytes start at zero, so with a one-byte prefix the high half of the length is 0.
    uint8_t prefix[2] = {0, 0};
    const size_t prefixSize = twoByteLength ? 2 : 1;
    const size_t gotPrefix = kffRead(file, prefix, prefixSize);
    if (gotPrefix != prefixSize)
        return readFailed(gotPrefix);
    // Low byte first: 0x2C 0x01 gives 300.
    const size_t length = static_cast<size_t>(prefix[0]) | static_cast<size_t>(prefix[1]) << 8;

    // Room for the line as it is stored; a line that the buffer cannot take cannot lie wholly
    // inside the file either (a stored line never outgrows its place in the file), so it reads
    // as the short read it is.
    const size_t head = form == LineForm::Stored ? 2 : 0;
    // A text line needs two bytes beyond its own, for the line feed and the NUL.
    const size_t tail = form == LineForm::Text ? 2 : 0;
    if (roomLeft(lines) < head + tail)
        return readFailed(0);
    const size_t room = roomLeft(lines) - head - tail;
    uint8_t* data = lines->buffer + lines->writePos + head;
    const size_t want = length < room ? length : room;
    const size_t got = kffRead(file, data, want);
    // Catches both cases at once, a file that ends early and a line longer than the room. With 10
    // bytes of room and a length of 300, 10 are read and the line fails.
    if (got != length)
        return readFailed(got);
    // The prefix in the buffer is two bytes wide even if the file used one, so that one reader
    // fits all stored lines.
    if (form == LineForm::Stored) {
        lines->buffer[lines->writePos] = static_cast<uint8_t>(length);
        lines->buffer[lines->writePos + 1] = static_cast<uint8_t>(length >> 8);
    }

    // The mask starts anew with each line: 0xA7 for byte 0, 0xE2 for byte 1. This must come before
    // the sum below, because the line checksum covers the unscrambled bytes, while the part
    // checksum has already taken them as they lie in the file.
    if (scrambled)
        for (size_t i = 0; i < length; ++i)
            data[i] ^= kffScrambleMask(i);

    uint8_t checksum = 0;
    const size_t gotChecksum = kffRead(file, &checksum, 1);
    if (gotChecksum != 1)
        return readFailed(gotChecksum);
    if (sum8(data, length) != checksum) {
        nxLogError(kLog, "File format line checkum error");
        return KFF_FORMAT;
    }

    // Only here does the line become part of the buffer; a line that failed above leaves the write
    // position where it was.
    if (form == LineForm::Stored) {
        lines->writePos += 2 + length;
    } else {
        data[length] = '\n';
        data[length + 1] = 0;
        // Stops on the NUL, not behind it. "AB" written at 10 fills 10 and 11, puts the line feed
        // at 12 and the NUL at 13, and the next line starts at 13.
        lines->writePos += length + 1;
    }
    return KFF_OK;
}

// A group with nothing in it still has one stored line, an empty one, so that its start is a
// line like any other.
int kffWriteEmptyLine(KffLines* lines) {
    // Takes nothing from the file; the two zero bytes exist in the buffer alone.
    if (roomLeft(lines) < 2)
        return readFailed(0);
    lines->buffer[lines->writePos] = 0;
    lines->buffer[lines->writePos + 1] = 0;
    lines->writePos += 2;
    return KFF_OK;
}

int kffReadGroup(KffFile* file, KffLines* lines, int count) {
    if (count <= 0)
        return kffWriteEmptyLine(lines);
    for (int i = 0; i < count; ++i) {
        const int r = kffReadLine(file, lines, false, true, LineForm::Stored);
        if (r != KFF_OK)
            return r;
    }
    return KFF_OK;
}

// A count of zero or less reads no line and leaves an empty string.
int kffReadMessages(KffFile* file, KffLines* lines, int count) {
    for (int i = 0; i < count; ++i) {
        const int r = kffReadLine(file, lines, true, true, LineForm::Text);
        if (r != KFF_OK)
            return r;
    }
    // The text ends with the NUL that the last line left (or a fresh one when there were none).
    if (roomLeft(lines) < 1)
        return readFailed(0);
    // Moves past the NUL, so that the EEPROM group recorded next does not overwrite the end of the
    // text.
    lines->buffer[lines->writePos++] = 0;
    return KFF_OK;
}

// Each offset is taken just before its lines are read, so these steps must keep the order of the
// file. The parameter line has to come before the groups because it holds their line counts.
int kffParsePart(KffFile* file, KffLines* lines, KffPart* part) {
    part->header = lines->writePos;
    int r = kffReadLine(file, lines, false, false, LineForm::Stored);
    if (r != KFF_OK)
        return r;
    KffLine header{};
    kffLineAt(lines, part->header, &header);
    const size_t textLength = sizeof KFF_HEADER_TEXT - 1;
    // The length is tested first to keep the comparison inside the line. Only the beginning has to
    // match; further text after it is accepted.
    if (header.length < textLength || memcmp(header.data, KFF_HEADER_TEXT, textLength) != 0) {
        nxLogError(kLog, "File format error");
        return KFF_FORMAT;
    }

    uint8_t word[4];
    size_t got = kffRead(file, word, 2);
    if (got != 2)
        return readFailed(got);
    part->version = static_cast<uint16_t>(word[0] | word[1] << 8);
    if (part->version != KFF_FORMAT_VERSION) {
        nxLogError(kLog, "File version mismatch. file = %d, expected = %d", part->version,
                   KFF_FORMAT_VERSION);
        return KFF_VERSION;
    }

    // Read without the summing, since the stored checksum does not count its own bytes. If the
    // other bytes sum to 1000 and 600 of them came before this field, the value has wrapped to
    // 2^32 - 600; adding 1000 makes it 400, and the remaining bytes bring it to 0.
    got = kffReadRaw(file, word, 4);
    if (got != 4)
        return readFailed(got);
    file->checksum += static_cast<uint32_t>(word[0]) | static_cast<uint32_t>(word[1]) << 8 |
                      static_cast<uint32_t>(word[2]) << 16 | static_cast<uint32_t>(word[3]) << 24;

    part->params = lines->writePos;
    if ((r = kffReadLine(file, lines, true, true, LineForm::Stored)) != KFF_OK)
        return r;
    part->calibration = lines->writePos;
    if ((r = kffReadLine(file, lines, true, true, LineForm::Stored)) != KFF_OK)
        return r;

    // Stays valid while the groups are read, because the buffer is never reallocated.
    const uint8_t* params = lines->buffer + part->params;
    int count = 0;
    part->message = lines->writePos;
    if (!kffParamInt(&count, params, "ML"))
        count = 0;
    if ((r = kffReadMessages(file, lines, count)) != KFF_OK)
        return r;
    part->eeprom = lines->writePos;
    // A missing key leaves the variable as it was; without the reset, this group would be read
    // with the message count.
    if (!kffParamInt(&count, params, "EL"))
        count = 0;
    if ((r = kffReadGroup(file, lines, count)) != KFF_OK)
        return r;
    part->code = lines->writePos;
    if (!kffParamInt(&count, params, "CL"))
        count = 0;
    if ((r = kffReadGroup(file, lines, count)) != KFF_OK)
        return r;

    if (file->checksum != 0)
        return KFF_PART_CHECKSUM;
    return KFF_OK;
}

// The common gate of the part lookups. Parts are counted only after they parsed completely, so one
// that failed halfway cannot be reached through it.
const uint8_t* partParams(const KffLines* lines, int part) {
    if (!lines->buffer || part < 0 || part >= lines->partsRead)
        return nullptr;
    return lines->buffer + lines->parts[part].params;
}

} // namespace

int kffFileOpen(KffFile* file, const char* path) {
    *file = KffFile{};
    nxLogInfo(kLog, "Open %s for reading", path);
    FILE* fp = fopen(path, "rb");
    long size = -1;
    struct stat st {};
    // Only a regular file has a size to seek to (a folder opens, but reads nothing).
    if (fp && fstat(fileno(fp), &st) == 0 && S_ISREG(st.st_mode) && fseek(fp, 0, SEEK_END) == 0) {
        size = ftell(fp);
        if (fseek(fp, 0, SEEK_SET) != 0)
            size = -1;
    }
    // Also taken when ftell reports -1. The struct is still cleared at this point, so closing it
    // after a failed open does nothing.
    if (size < 0) {
        if (fp)
            fclose(fp);
        nxLogError(kLog, "File open failed");
        return KFF_OPEN_FAILED;
    }
    file->fp = fp;
    file->size = static_cast<size_t>(size);
    return KFF_OK;
}

// Keeps the pointer without copying. A null pointer counts as an empty file, whose parse ends in
// KFF_READ_FAILED.
int kffFileOpenMemory(KffFile* file, const uint8_t* bytes, size_t size) {
    *file = KffFile{};
    file->mem = bytes;
    file->size = bytes ? size : 0;
    return KFF_OK;
}

// May be called again, since the reset leaves no handle behind. Bytes in memory remain the
// caller's.
void kffFileClose(KffFile* file) {
    if (file->fp)
        fclose(file->fp);
    *file = KffFile{};
}

int kffLineBufferInit(KffLines* lines, size_t size) {
    *lines = KffLines{};
    // One byte more than asked, so that an empty file still has a buffer to point at.
    if (size < SIZE_MAX)
        lines->buffer = new (std::nothrow) uint8_t[size + 1];
    if (!lines->buffer) {
        nxLogError(kLog, "Malloc KFF line buffer failed");
        return KFF_NO_BUFFER;
    }
    // The spare byte is left out of the size, so it never counts as room.
    lines->size = size;
    return KFF_OK;
}

// With the part count back at 0, later part lookups find nothing instead of following stale
// offsets.
void kffLineBufferFree(KffLines* lines) {
    delete[] lines->buffer;
    lines->buffer = nullptr;
    lines->size = 0;
    lines->writePos = 0;
    lines->readPos = 0;
    lines->partsRead = 0;
}

// Appends at the current write position and does not rewind it, so it expects a freshly
// initialised buffer. An empty file fails on its first read; whatever follows a fourth part is
// left unread.
int kffFileParse(KffFile* file, KffLines* lines) {
    if (!lines->buffer)
        return KFF_NO_BUFFER;
    for (int i = 0; i < KFF_MAX_PARTS; ++i) {
        nxLogInfo(kLog, "Parsing code part %d", i);
        file->checksum = 0;
        const int r = kffParsePart(file, lines, &lines->parts[i]);
        if (r != KFF_OK)
            return r;
        lines->partsRead = i + 1;
        if (file->position >= file->size)
            break;
    }
    return KFF_OK;
}

// Walks the entries from comma to comma. In "Part=Main,ML=3" the key "ML" fails at 0, the next
// entry runs from 10 to 14 with its "=" at 12, and the value is the one character "3". An empty
// value also returns 0, but it empties the destination, which is otherwise left alone when nothing
// is found.
int kffParamGet(const uint8_t* line, char* destination, size_t capacity, const char* key) {
    if (!line || !key || !destination || capacity == 0)
        return 0;
    const size_t length = static_cast<size_t>(line[0]) | static_cast<size_t>(line[1]) << 8;
    const char* text = reinterpret_cast<const char*>(line + 2);
    const size_t keyLength = strlen(key);
    if (length < keyLength)
        return 0;
    size_t pos = 0;
    while (pos < length) {
        const void* comma = memchr(text + pos, ',', length - pos);
        const size_t end =
            comma ? static_cast<size_t>(static_cast<const char*>(comma) - text) : length;
        if (end - pos >= keyLength && memcmp(text + pos, key, keyLength) == 0) {
            const size_t eq = pos + keyLength;
            if (eq >= end || text[eq] != '=')
                return 0;
            size_t n = end - eq - 1;
            if (n > capacity - 1)
                n = capacity - 1;
            memcpy(destination, text + eq + 1, n);
            destination[n] = 0;
            return static_cast<int>(n);
        }
        pos = end + 1;
    }
    return 0;
}

// Text that is not a number still returns 1, with the value 0; "3000000000" becomes INT_MAX.
int kffParamInt(int* value, const uint8_t* line, const char* key) {
    char text[20];
    if (kffParamGet(line, text, sizeof text, key) == 0)
        return 0;
    const long long v = strtoll(text, nullptr, 10);
    *value = v > INT_MAX ? INT_MAX : v < INT_MIN ? INT_MIN : static_cast<int>(v);
    return 1;
}

int kffPartParam(const KffLines* lines, int part, char* destination, size_t capacity,
                 const char* key) {
    const uint8_t* params = partParams(lines, part);
    return params ? kffParamGet(params, destination, capacity, key) : 0;
}

int kffPartParamInt(const KffLines* lines, int part, int* value, const char* key) {
    const uint8_t* params = partParams(lines, part);
    return params ? kffParamInt(value, params, key) : 0;
}

int kffFindPart(const KffLines* lines, const char* name) {
    const size_t nameLength = strlen(name);
    // Values are cut to 20 characters below, so a longer name could not match.
    if (nameLength >= 21)
        return -1;
    for (int i = 0; i < lines->partsRead; ++i) {
        char value[21];
        if (kffPartParam(lines, i, value, sizeof value, "Part") &&
            strncmp(value, name, nameLength) == 0)
            return i;
    }
    return -1;
}

// Compares by subtraction, so that a huge offset cannot overflow. With 100 bytes written and an
// offset of 90, the line may hold at most 8 bytes. On false the output is untouched.
bool kffLineAt(const KffLines* lines, size_t offset, KffLine* line) {
    if (!lines->buffer || offset > lines->writePos || lines->writePos - offset < 2)
        return false;
    const uint8_t* at = lines->buffer + offset;
    const size_t length = static_cast<size_t>(at[0]) | static_cast<size_t>(at[1]) << 8;
    if (lines->writePos - offset - 2 < length)
        return false;
    line->data = at + 2;
    line->length = static_cast<uint16_t>(length);
    return true;
}

// Nothing marks the end of a group: behind the last EEPROM line comes the first code line, so a
// walk has to count lines. Behind the last line written, the result equals the write position,
// which kffLineAt refuses.
size_t kffLineNext(size_t offset, const KffLine& line) {
    return offset + 2 + line.length;
}

bool kffPartCalibration(const KffLines* lines, int part, KffLine* line) {
    if (!partParams(lines, part))
        return false;
    return kffLineAt(lines, lines->parts[part].calibration, line);
}

const char* kffPartMessage(const KffLines* lines, int part) {
    if (!partParams(lines, part))
        return nullptr;
    return reinterpret_cast<const char*>(lines->buffer + lines->parts[part].message);
}

void kffLineBufferDump(const KffLines* lines) {
    nxLogInfo(kLog, "KFF line buffer dump.");
    nxLogInfo(kLog, "%d code parts", lines->partsRead);
    for (int i = 0; i < lines->partsRead; ++i) {
        const KffPart& part = lines->parts[i];
        nxLogInfo(kLog, "code part %d", i);
        nxLogInfo(kLog, "KFF file version = %d", part.version);
        nxLogInfo(kLog, "Parameter lines");
        KffLine line{};
        // Stored lines carry no NUL, hence the explicit length in the format.
        for (size_t at : {part.header, part.params})
            if (kffLineAt(lines, at, &line))
                nxLogInfo(kLog, "len = %d |%.*s|", line.length, static_cast<int>(line.length),
                          reinterpret_cast<const char*>(line.data));
        nxLogInfo(kLog, "Message dump\n %s", kffPartMessage(lines, i));
    }
}
