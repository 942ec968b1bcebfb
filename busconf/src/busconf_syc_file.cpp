/*
 * Reads and writes a settings file: a header text followed by checksummed sections, one kind keyed
 * by firmware version, the other by unique target number. Opening for reading walks the chain of
 * next offsets once per kind and fills two directories; a read looks up its key there, loads the
 * section into a heap buffer and parses it through a bounds-checked cursor. Writing builds a
 * section in memory, appends it at the recorded file size and adds a directory entry. These steps
 * share the SycFile, so it must be opened first and, when written, closed to get its final name.
 */
#include "busconf_syc_file.hpp"

#include "plt/nx_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* LOG = "sycFile";
// The builders lay out the payload that the parsers expect for version 2, so another number also
// needs openSection and both parsers to know it.
constexpr uint32_t kWriteVersion = 2;

// ---- Bounded little-endian reader and writer over one section --------------------------------

struct Reader {
    const uint8_t* p;
    size_t n;
    // Moves only after take() has accepted the step, so it stays at or below n and n - pos cannot
    // wrap.
    size_t pos = 0;
    // Stays set once a read has run past the end; a parser can therefore read a run of fields and
    // test this once afterwards.
    bool failed = false;

    // Only checks that k bytes are left; advancing pos is left to the caller, which openSection
    // uses to look at the identifier before it skips it.
    bool take(size_t k) {
        // Comparing k with n - pos, not pos + k with n, keeps a huge k from overflowing the sum.
        if (failed || k > n - pos) {
            failed = true;
            return false;
        }
        return true;
    }
    // Gives 0 when the data has run out, so a zero means nothing until failed has been looked at.
    uint8_t u8() {
        if (!take(1))
            return 0;
        return p[pos++];
    }
    uint16_t u16() {
        if (!take(2))
            return 0;
        const uint16_t v = uint16_t(p[pos] | p[pos + 1] << 8);
        pos += 2;
        return v;
    }
    uint32_t u32() {
        // The halves are read in separate statements because the evaluation order of the operands
        // of | is not fixed. With only two bytes left the low half is returned and failed is set.
        const uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    uint64_t u64() {
        const uint64_t lo = u32();
        return lo | uint64_t(u32()) << 32;
    }
    // Leaves out untouched on failure. Only the source is bounded here: the caller must first
    // compare k with the room in out.
    void bytes(uint8_t* out, size_t k) {
        if (!take(k))
            return;
        std::memcpy(out, p + pos, k);
        pos += k;
    }
    void skip(size_t k) {
        if (take(k))
            pos += k;
    }
};

// Has no bounds check of its own. The section builders rely on clamped counts and a buffer of
// SYC_INFO_MAX or SYC_DATA_MAX bytes, so a field added to a section must be added to those sums
// too.
struct Writer {
    uint8_t* p;
    size_t pos = 0;

    void u8(uint8_t v) { p[pos++] = v; }
    void u16(uint16_t v) {
        u8(uint8_t(v));
        u8(uint8_t(v >> 8));
    }
    void u32(uint32_t v) {
        u16(uint16_t(v));
        u16(uint16_t(v >> 16));
    }
    void u64(uint64_t v) {
        u32(uint32_t(v));
        u32(uint32_t(v >> 32));
    }
    void bytes(const void* b, size_t k) {
        std::memcpy(p + pos, b, k);
        pos += k;
    }
    // Fills in a number reserved earlier without moving pos, so writing goes on at the end.
    void putU32At(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            p[at + i] = uint8_t(v >> (8 * i));
    }
};

// ---- Section frame ---------------------------------------------------------------------------

struct SectionText {
    const char* kind; // "info" or "data"
};
constexpr SectionText kInfoText{"info"};
constexpr SectionText kDataText{"data"};

// Checks identifier, checksum and version and leaves `r` at the payload, limited to the bytes
// before the checksum.
int openSection(const uint8_t* bytes, size_t n, const char* id, const SectionText& t, Reader& r,
                uint32_t* version) {
    // Identifier length, next offset, version and checksum make 14 bytes, the least a section with
    // an empty identifier could have. The test also keeps n - 4 below from wrapping.
    if (n < 2 + 4 + 4 + 4) {
        nxLogError(LOG, "Setting %s section truncated", t.kind);
        return SYC_READ_FAILED;
    }
    const uint32_t stored = uint32_t(bytes[n - 4]) | uint32_t(bytes[n - 3]) << 8 |
                            uint32_t(bytes[n - 2]) << 16 | uint32_t(bytes[n - 1]) << 24;
    // Checked before a field is interpreted, so damage anywhere in the section is reported as a
    // checksum error and not as a wrong identifier or version.
    if (sycChecksum(bytes, n - 4) != stored) {
        nxLogError(LOG, "Setting %s section checksum invalid", t.kind);
        return SYC_CHECKSUM;
    }
    // Ends the reader four bytes early: otherwise sycParseData would take the checksum for the
    // tail of the assistant code.
    r = Reader{bytes, n - 4};
    const uint16_t m = r.u16();
    // The order matters: equal lengths first, then take() to prove that the m bytes are there, and
    // only then the comparison that touches them.
    if (m != std::strlen(id) || !r.take(m) || std::memcmp(bytes + 2, id, m) != 0) {
        nxLogError(LOG, "Settings %s section not found", t.kind);
        return SYC_NOT_FOUND;
    }
    r.skip(m);
    r.u32(); // next offset
    *version = r.u32();
    // Reached when the identifier fits but the eight bytes behind it do not. With a 15-character
    // identifier 2 + 15 + 8 = 25 bytes are needed before the checksum.
    if (r.failed) {
        nxLogError(LOG, "Setting %s section truncated", t.kind);
        return SYC_READ_FAILED;
    }
    if (*version != 1 && *version != 2) {
        nxLogError(LOG, "Setting %s section version number invalid", t.kind);
        return SYC_VERSION;
    }
    return SYC_OK;
}

// Returns where the next offset was reserved, which endSection needs. For a 15-character
// identifier that is 17, and the payload starts at 25.
size_t beginSection(Writer& w, const char* id) {
    const size_t m = std::strlen(id);
    w.u16(uint16_t(m));
    w.bytes(id, m);
    const size_t nextAt = w.pos;
    w.u32(0); // next offset, known once the section is built
    w.u32(kWriteVersion);
    return nextAt;
}

// Completes a section begun with beginSection and returns its full length. A section of 100 bytes
// starting at file offset 31 gets 131 as its next offset.
size_t endSection(Writer& w, size_t nextAt, uint32_t start) {
    const size_t total = w.pos + 4;
    // Must come before the checksum, which covers this field as well.
    w.putU32At(nextAt, uint32_t(start + total));
    w.u32(sycChecksum(w.p, w.pos));
    return w.pos;
}

// ---- File I/O --------------------------------------------------------------------------------

bool readAt(int fd, uint32_t offset, uint8_t* out, size_t n, ssize_t* got) {
    // Uses pread, so the descriptor's own position does not move. On a short read got holds the
    // bytes that did arrive, not an error number, and that count is what the callers log.
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::pread(fd, out + done, n - done, off_t(offset + done));
        if (r < 0 && errno == EINTR)
            continue;
        // Zero is the end of the file; both it and an error end the loop with done below n.
        if (r <= 0)
            break;
        done += size_t(r);
    }
    *got = ssize_t(done);
    return done == n;
}

// Writes at the descriptor's current position; append() seeks there first.
bool writeAll(int fd, const uint8_t* bytes, size_t n) {
    size_t done = 0;
    while (done < n) {
        const ssize_t r = ::write(fd, bytes + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        // A write that returns 0 counts as a failure, because trying again could loop forever.
        if (r <= 0)
            return false;
        done += size_t(r);
    }
    return true;
}

// Scans the file for sections with the identifier and records them in `dir`.
int scan(SycFile* file, const char* id, SycDirEntry* dir, size_t* count) {
    const size_t idLength = std::strlen(id);
    uint8_t head[2 + SYC_ID_MAX + 4 + 4 + 4];
    ssize_t got = 0;
    uint8_t lengthBytes[2];
    if (!readAt(file->fd.get(), 0, lengthBytes, 2, &got))
        return SYC_OK; // no header: no sections
    // The header is skipped by its length prefix and its text is not compared. The 29-character
    // text written by sycFileOpen puts the first section at offset 31.
    uint32_t pos = 2u + (lengthBytes[0] | lengthBytes[1] << 8);
    bool warned = false;
    while (pos < file->size) {
        if (!readAt(file->fd.get(), pos, head, 2, &got))
            break;
        const uint16_t m = uint16_t(head[0] | head[1] << 8);
        // Must stand before the next read, which puts m + 4 bytes into the fixed head buffer.
        if (m > SYC_ID_MAX) {
            nxLogError(LOG, "Section id string too long");
            break;
        }
        // Fetches the identifier and the next offset behind it in one read; the offset then starts
        // at head[2 + m].
        if (!readAt(file->fd.get(), pos + 2, head + 2, m + 4u, &got))
            break;
        const uint32_t next = uint32_t(head[2 + m]) | uint32_t(head[3 + m]) << 8 |
                              uint32_t(head[4 + m]) << 16 | uint32_t(head[5 + m]) << 24;
        if (m == idLength && std::memcmp(head + 2, id, m) == 0) {
            uint8_t key[4];
            // The key is the first number of the payload, behind the section's version.
            if (!readAt(file->fd.get(), pos + 2 + m + 8, key, 4, &got)) {
                // Unlike the breaks in this loop this makes the open fail: a section of the wanted
                // kind without its key could not be found later.
                nxLogError(LOG, "Read Failed, result = %d", int(got));
                return SYC_READ_FAILED;
            }
            if (*count < SYC_DIR_ENTRIES) {
                // The end comes from the file unchecked here; readSection turns an end at or
                // before the start into length 0 and refuses it.
                dir[*count] = SycDirEntry{.key = uint32_t(key[0]) | uint32_t(key[1]) << 8 |
                                                 uint32_t(key[2]) << 16 | uint32_t(key[3]) << 24,
                                          .start = pos,
                                          .end = next};
                ++*count;
            } else if (!warned) {
                warned = true;
                nxLogWarning(LOG, "more than %zu %s sections, the rest is ignored", SYC_DIR_ENTRIES,
                             id);
            }
        }
        // A section must end behind its own start; anything else would loop or go backwards.
        if (next <= pos || next >= file->size)
            break;
        // Grows with each round, so the walk ends. The last section written by append() has a next
        // offset equal to the file size and stops the loop above.
        pos = next;
    }
    // Leaving the loop early is no error: the sections recorded up to that point stay usable.
    return SYC_OK;
}

// The first entry with the key wins when there are several. The index may be null when only the
// presence matters.
bool findIn(const SycDirEntry* dir, size_t count, uint32_t key, size_t* index) {
    for (size_t i = 0; i < count; ++i)
        if (dir[i].key == key) {
            if (index)
                *index = i;
            return true;
        }
    return false;
}

// Reads the whole section of a directory entry into a fresh buffer of at most `limit` bytes.
int readSection(SycFile* file, const SycDirEntry& e, size_t limit, const SectionText& t,
                std::unique_ptr<uint8_t[]>* out, size_t* n) {
    out->reset(new (std::nothrow) uint8_t[limit]);
    if (!*out) {
        nxLogError(LOG, "Malloc setting %s section read buffer failed", t.kind);
        return SYC_NO_MEMORY;
    }
    const uint32_t length = e.end > e.start ? e.end - e.start : 0;
    // Compared before the read, since the buffer holds limit bytes whatever the directory entry
    // says.
    if (length > limit) {
        nxLogError(LOG, "Setting %s section too long (%u bytes)", t.kind, length);
        return SYC_TOO_LONG;
    }
    ssize_t got = 0;
    // A length of 0 needs its own test, because readAt counts reading nothing as success.
    if (!readAt(file->fd.get(), e.start, out->get(), length, &got) || length == 0) {
        nxLogError(LOG, "Read Failed, result = %d", int(got));
        return SYC_READ_FAILED;
    }
    *n = length;
    return SYC_OK;
}

// Seeks to the recorded size so that the section lands at the offset its next field was computed
// from. The size grows only after the whole section has been written.
int append(SycFile* file, const uint8_t* bytes, size_t n) {
    if (::lseek(file->fd.get(), off_t(file->size), SEEK_SET) < 0 ||
        !writeAll(file->fd.get(), bytes, n)) {
        nxLogError(LOG, "syc file write failed");
        // A half-written section cannot be taken back, so the temporary file goes and the SycFile
        // is closed; later finds still see the old directory, but reads fail.
        sycFileDiscard(file);
        return SYC_WRITE_FAILED;
    }
    file->size += uint32_t(n);
    return SYC_OK;
}

// "<name>.tmp" beside the file; a last component too long for that is cut so that the
// temporary name is still one the file system takes.
std::string temporaryName(const std::string& path) {
    constexpr size_t kNameMax = 255;
    constexpr const char* kSuffix = ".tmp";
    const size_t slash = path.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    std::string tmp = path;
    // Only the last path component counts. One of 254 characters would become 258, so it is cut to
    // 251 and gets ".tmp" to make 255.
    if (tmp.size() - base + std::strlen(kSuffix) > kNameMax)
        tmp.resize(base + kNameMax - std::strlen(kSuffix));
    return tmp + kSuffix;
}

// Drops the entry silently when the directory is full. The section is in the file all the same,
// but sycFindInfo and sycFindData will not report it.
void addEntry(SycDirEntry* dir, size_t* count, uint32_t key, uint32_t start, uint32_t end) {
    if (*count < SYC_DIR_ENTRIES)
        dir[(*count)++] = SycDirEntry{.key = key, .start = start, .end = end};
}

} // namespace

// The sum wraps at 32 bits. The bytes 01 02 03 04 05 give 0x04030201 + 0x00000005 = 0x04030206.
uint32_t sycChecksum(const uint8_t* bytes, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i += 4) {
        uint32_t word = 0;
        for (size_t k = 0; k < 4 && i + k < n; ++k)
            word |= uint32_t(bytes[i + k]) << (8 * k);
        sum += word;
    }
    return sum;
}

// ---- Payloads --------------------------------------------------------------------------------

int sycParseInfo(const uint8_t* bytes, size_t n, SycInfoRecord* info) {
    // Starts with an empty range; openSection replaces it with the real one once the frame has
    // been accepted.
    Reader r{bytes, 0};
    uint32_t version = 0;
    if (const int opened = openSection(bytes, n, SYC_INFO_ID, kInfoText, r, &version);
        opened != SYC_OK)
        return opened;
    *info = SycInfoRecord{};
    // The record was cleared only after the frame was accepted, so a frame error leaves the
    // caller's record as it was, while a later error leaves it partly filled.
    info->firmwareVersionNumber = r.u32();
    info->type = r.u8();
    const uint16_t size = r.u16();
    // The table length is in bytes, ten for each setting: 2540 is the full 254 records, 2545 is no
    // whole number of records and 2550 is one too many.
    if (size % 10 != 0 || size / 10 > SYC_SETTINGS) {
        nxLogError(LOG, "Setting info table too long");
        return SYC_TOO_LONG;
    }
    info->count = size / 10;
    for (size_t i = 0; i < info->count; ++i) {
        SycSettingInfo& s = info->settingInfo[i];
        s.scale = int16_t(r.u16());
        s.offset = int16_t(r.u16());
        s.defaultValue = r.u16();
        s.minimum = r.u16();
        s.maximum = r.u16();
    }
    // Version 1 ends after the setting table; both access lengths then stay 0 from the clearing
    // above.
    if (version == 2) {
        info->flagAccessLength = r.u16();
        // Has to precede the copy, because the reader checks only what is left in the section, not
        // the size of the target array.
        if (info->flagAccessLength > SYC_FLAG_ACCESS) {
            nxLogError(LOG, "Flag access array too long");
            return SYC_TOO_LONG;
        }
        r.bytes(info->flagAccessArray, info->flagAccessLength);
        info->settingsAccessLength = r.u16();
        if (info->settingsAccessLength > SYC_SETTINGS) {
            nxLogError(LOG, "Settings access array too long");
            return SYC_TOO_LONG;
        }
        r.bytes(info->settingsAccessArray, info->settingsAccessLength);
    }
    // One test covers the reads above. Counts were bounded before use, so a truncated section has
    // cost at most some zero fields.
    if (r.failed) {
        nxLogError(LOG, "Setting info section truncated");
        return SYC_READ_FAILED;
    }
    return SYC_OK;
}

int sycParseData(const uint8_t* bytes, size_t n, SycDataRecord* data) {
    Reader r{bytes, 0};
    uint32_t version = 0;
    if (const int opened = openSection(bytes, n, SYC_DATA_ID, kDataText, r, &version);
        opened != SYC_OK)
        return opened;
    *data = SycDataRecord{};
    data->uniqueTargetNumber = r.u32();
    data->firmwareVersionNumber = r.u32();
    r.u8();  // written as 1
    r.u32(); // the firmware version again
    data->versionFrameRemainderLength = r.u16();
    if (data->versionFrameRemainderLength > SYC_REMAINDER) {
        nxLogError(LOG, "Version frame remainder too long");
        return SYC_TOO_LONG;
    }
    r.bytes(data->versionFrameRemainder, data->versionFrameRemainderLength);
    data->type = r.u8();
    r.bytes(data->nxbusSetting, sizeof data->nxbusSetting);
    // In version 1 the settings table follows the bus configuration directly; serial number,
    // passwords and both times stay 0.
    if (version == 2) {
        data->serialNumberLength = r.u16();
        if (data->serialNumberLength > SYC_SERIAL) {
            nxLogError(LOG, "Serial number too long");
            return SYC_TOO_LONG;
        }
        r.bytes(data->serialNumber, data->serialNumberLength);
        data->nPasswords = r.u16();
        if (data->nPasswords > SYC_PASSWORDS) {
            nxLogError(LOG, "Invalid number of access passwords");
            return SYC_TOO_LONG;
        }
        // Each password is stored with its own length and only that many bytes, so the place of
        // the next one depends on this length.
        for (size_t i = 0; i < data->nPasswords; ++i) {
            SycPassword& p = data->passwords[i];
            p.length = r.u16();
            if (p.length > SYC_PASSWORD) {
                nxLogError(LOG, "Password too long");
                return SYC_TOO_LONG;
            }
            r.bytes(p.bytes, p.length);
        }
        data->validTime = int64_t(r.u64());
        data->settingsTime = int64_t(r.u64());
    }
    const uint16_t size = r.u16();
    // Two bytes for each value, so 508 is the full table of 254 settings.
    if (size % 2 != 0 || size / 2 > SYC_SETTINGS) {
        nxLogError(LOG, "Setting data table too long");
        return SYC_TOO_LONG;
    }
    data->count = size / 2;
    for (size_t i = 0; i < data->count; ++i)
        data->settingData[i] = r.u16();
    // Must be tested before the remainder is used: a failed read leaves pos where it was, and the
    // bytes left over would pass for assistant code.
    if (r.failed) {
        nxLogError(LOG, "Setting data section truncated");
        return SYC_READ_FAILED;
    }
    // The rest up to the checksum is the packed assistant code.
    const size_t code = r.n - r.pos;
    if (code > SYC_NLL_CODE) {
        nxLogError(LOG, "NLL code too long");
        return SYC_TOO_LONG;
    }
    data->nllCodeSize = uint32_t(code);
    r.bytes(data->nllCode, code);
    return SYC_OK;
}

// Counts above the array sizes are clamped, which keeps the result within SYC_INFO_MAX. The start
// offset goes only into the next field, so it must be the place where the section is really
// written.
size_t sycBuildInfo(const SycInfoRecord* info, uint32_t start, uint8_t* out) {
    Writer w{out};
    const size_t nextAt = beginSection(w, SYC_INFO_ID);
    const size_t count = info->count < SYC_SETTINGS ? info->count : SYC_SETTINGS;
    w.u32(info->firmwareVersionNumber);
    w.u8(info->type);
    w.u16(uint16_t(10 * count));
    for (size_t i = 0; i < count; ++i) {
        const SycSettingInfo& s = info->settingInfo[i];
        w.u16(uint16_t(s.scale));
        w.u16(uint16_t(s.offset));
        w.u16(s.defaultValue);
        w.u16(s.minimum);
        w.u16(s.maximum);
    }
    const size_t flags =
        info->flagAccessLength < SYC_FLAG_ACCESS ? info->flagAccessLength : SYC_FLAG_ACCESS;
    w.u16(uint16_t(flags));
    w.bytes(info->flagAccessArray, flags);
    const size_t access =
        info->settingsAccessLength < SYC_SETTINGS ? info->settingsAccessLength : SYC_SETTINGS;
    w.u16(uint16_t(access));
    w.bytes(info->settingsAccessArray, access);
    return endSection(w, nextAt, start);
}

// Takes the settings time from now and not from the record, and leaves the record's passwords and
// valid time out.
size_t sycBuildData(const SycDataRecord* data, uint32_t start, int64_t now, uint8_t* out) {
    Writer w{out};
    const size_t nextAt = beginSection(w, SYC_DATA_ID);
    w.u32(data->uniqueTargetNumber);
    w.u32(data->firmwareVersionNumber);
    w.u8(1);
    w.u32(data->firmwareVersionNumber);
    const size_t rem = data->versionFrameRemainderLength < SYC_REMAINDER
                           ? data->versionFrameRemainderLength
                           : SYC_REMAINDER;
    w.u16(uint16_t(rem));
    w.bytes(data->versionFrameRemainder, rem);
    w.u8(data->type);
    w.bytes(data->nxbusSetting, sizeof data->nxbusSetting);
    const size_t serial =
        data->serialNumberLength < SYC_SERIAL ? data->serialNumberLength : SYC_SERIAL;
    w.u16(uint16_t(serial));
    w.bytes(data->serialNumber, serial);
    w.u16(0); // passwords are never stored by a read of the system
    w.u64(0); // valid time
    w.u64(uint64_t(now));
    const size_t count = data->count < SYC_SETTINGS ? data->count : SYC_SETTINGS;
    w.u16(uint16_t(2 * count));
    for (size_t i = 0; i < count; ++i)
        w.u16(data->settingData[i]);
    // No length is written for the code: sycParseData takes what lies between the settings table
    // and the checksum, so nothing may be added behind it.
    const size_t code = data->nllCodeSize < SYC_NLL_CODE ? data->nllCodeSize : SYC_NLL_CODE;
    w.bytes(data->nllCode, code);
    return endSection(w, nextAt, start);
}

// ---- The file --------------------------------------------------------------------------------

bool sycFileIsOpen(const SycFile* file) {
    return file->fd.valid();
}

int sycFileOpen(SycFile* file, const char* path, char mode) {
    // Comes before the fields are overwritten, because it needs the old mode and temporary path to
    // remove a file still being written.
    sycFileDiscard(file);
    file->path = path;
    file->mode = mode;
    file->size = 0;
    file->infoCount = file->dataCount = 0;
    nxLogInfo(LOG, "Open %s, mode = %s", path, mode == 'w' ? "wb" : "rb");
    if (mode == 'w') {
        file->tmpPath = temporaryName(file->path);
        // O_TRUNC empties a temporary file that an earlier run may have left under this name.
        file->fd.reset(
            ::open(file->tmpPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    } else {
        file->tmpPath.clear();
        file->fd.reset(::open(path, O_RDONLY | O_CLOEXEC));
    }
    if (!file->fd) {
        nxLogError(LOG, "File open failed");
        return SYC_OPEN_FAILED;
    }
    if (mode == 'w') {
        const size_t n = std::strlen(SYC_HEADER_TEXT);
        uint8_t head[2 + 64];
        Writer w{head};
        w.u16(uint16_t(n));
        w.bytes(SYC_HEADER_TEXT, n);
        if (!writeAll(file->fd.get(), head, w.pos)) {
            nxLogError(LOG, "system configuration file write failed");
            sycFileDiscard(file);
            return SYC_WRITE_FAILED;
        }
        file->size = uint32_t(w.pos);
        return SYC_OK;
    }
    struct stat st {};
    // Offsets in the file and in the directory are 32-bit, so a larger file could not be
    // addressed.
    if (::fstat(file->fd.get(), &st) != 0 || st.st_size > off_t(UINT32_MAX)) {
        nxLogError(LOG, "File open failed");
        file->fd.reset();
        return SYC_OPEN_FAILED;
    }
    file->size = uint32_t(st.st_size);
    // A file too short for a header length still opens, with an empty directory; the lookups then
    // report that nothing was found.
    int result = scan(file, SYC_INFO_ID, file->info, &file->infoCount);
    if (result == SYC_OK)
        result = scan(file, SYC_DATA_ID, file->data, &file->dataCount);
    if (result != SYC_OK)
        file->fd.reset();
    return result;
}

int sycFileClose(SycFile* file) {
    if (!file->fd)
        return SYC_OK;
    nxLogInfo(LOG, "Close syc file");
    if (file->mode != 'w') {
        file->fd.reset();
        return SYC_OK;
    }
    // The data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    const bool synced = ::fsync(file->fd.get()) == 0;
    // Closed directly, not through NxFd, so that a late write error is seen.
    const bool closed = ::close(file->fd.release()) == 0;
    // The rename is tried only after both steps succeeded; on failure the temporary file is
    // removed and an older file under the name stays.
    if (!synced || !closed || std::rename(file->tmpPath.c_str(), file->path.c_str()) != 0) {
        nxLogError(LOG, "system configuration file write failed");
        ::unlink(file->tmpPath.c_str());
        return SYC_WRITE_FAILED;
    }
    return SYC_OK;
}

// Does nothing once the file is closed, so it can follow sycFileClose without touching the renamed
// file.
void sycFileDiscard(SycFile* file) {
    if (!file->fd)
        return;
    file->fd.reset();
    if (file->mode == 'w')
        ::unlink(file->tmpPath.c_str());
}

bool sycFindInfo(const SycFile* file, uint32_t firmwareVersion, size_t* index) {
    return findIn(file->info, file->infoCount, firmwareVersion, index);
}

bool sycFindData(const SycFile* file, uint32_t uniqueNumber, size_t* index) {
    return findIn(file->data, file->dataCount, uniqueNumber, index);
}

int sycReadInfo(SycFile* file, SycInfoRecord* info, uint32_t firmwareVersion) {
    size_t i = 0;
    if (!file->fd || !sycFindInfo(file, firmwareVersion, &i)) {
        nxLogError(LOG, "Settings info section not found");
        return SYC_NOT_FOUND;
    }
    std::unique_ptr<uint8_t[]> buffer;
    size_t n = 0;
    // The buffer lives only for this call; the parser copies what it needs into the record.
    const int result = readSection(file, file->info[i], SYC_INFO_MAX, kInfoText, &buffer, &n);
    return result != SYC_OK ? result : sycParseInfo(buffer.get(), n, info);
}

int sycReadData(SycFile* file, SycDataRecord* data, uint32_t uniqueNumber) {
    size_t i = 0;
    if (!file->fd || !sycFindData(file, uniqueNumber, &i)) {
        nxLogError(LOG, "Settings data section not found");
        return SYC_NOT_FOUND;
    }
    std::unique_ptr<uint8_t[]> buffer;
    size_t n = 0;
    const int result = readSection(file, file->data[i], SYC_DATA_MAX, kDataText, &buffer, &n);
    return result != SYC_OK ? result : sycParseData(buffer.get(), n, data);
}

int sycWriteInfo(SycFile* file, const SycInfoRecord* info) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[SYC_INFO_MAX]);
    if (!buffer) {
        nxLogError(LOG, "Malloc setting info section write buffer failed");
        return SYC_NO_MEMORY;
    }
    nxLogInfo(LOG, "Write setting info section");
    // Taken before append() moves the size. Afterwards start and file->size bound the section, and
    // the end equals its stored next offset.
    const uint32_t start = file->size;
    const size_t n = sycBuildInfo(info, start, buffer.get());
    const int result = append(file, buffer.get(), n);
    if (result == SYC_OK)
        addEntry(file->info, &file->infoCount, info->firmwareVersionNumber, start, file->size);
    return result;
}

int sycWriteData(SycFile* file, const SycDataRecord* data, int64_t now) {
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[SYC_DATA_MAX]);
    if (!buffer) {
        nxLogError(LOG, "Malloc setting data section write buffer failed");
        return SYC_NO_MEMORY;
    }
    nxLogInfo(LOG, "Write setting data section");
    const uint32_t start = file->size;
    const size_t n = sycBuildData(data, start, now, buffer.get());
    const int result = append(file, buffer.get(), n);
    if (result == SYC_OK)
        addEntry(file->data, &file->dataCount, data->uniqueTargetNumber, start, file->size);
    return result;
}

// ---- Dumps -----------------------------------------------------------------------------------

void sycFileBSI(const SycInfoRecord* info) {
    nxLogInfo(LOG, "firmwareVersionNumber = %d", int(info->firmwareVersionNumber));
    nxLogInfo(LOG, "type = %d", info->type);
    for (size_t i = 0; i < info->count && i < SYC_SETTINGS; ++i) {
        const SycSettingInfo& s = info->settingInfo[i];
        nxLogInfo(LOG, "settingInfo[%d]", int(i));
        nxLogInfo(LOG, "  scale = %d", s.scale);
        nxLogInfo(LOG, "  offset = %d", s.offset);
        nxLogInfo(LOG, "  defaultValue = %d", s.defaultValue);
        nxLogInfo(LOG, "  minimum = %d", s.minimum);
        nxLogInfo(LOG, "  maximum = %d", s.maximum);
    }
    for (size_t i = 0; i < info->flagAccessLength && i < SYC_FLAG_ACCESS; ++i)
        nxLogInfo(LOG, "flagAccessArray[%d] = 0x%x", int(i), info->flagAccessArray[i]);
    for (size_t i = 0; i < info->settingsAccessLength && i < SYC_SETTINGS; ++i)
        nxLogInfo(LOG, "settingsAccessArray[%d] = 0x%x", int(i), info->settingsAccessArray[i]);
}

void sycFileBSD(const SycDataRecord* data) {
    nxLogInfo(LOG, "firmwareVersionNumber = %d", int(data->firmwareVersionNumber));
    nxLogInfo(LOG, "versionFrameRemainderLength = %d", data->versionFrameRemainderLength);
    for (size_t i = 0; i < data->versionFrameRemainderLength && i < SYC_REMAINDER; ++i)
        nxLogInfo(LOG, "versionFrameRemainder[%d] = 0x%x", int(i), data->versionFrameRemainder[i]);
    nxLogInfo(LOG, "uniqueTargetNumber = 0x%x", data->uniqueTargetNumber);
    nxLogInfo(LOG, "type = %d", data->type);
    for (size_t i = 0; i < sizeof data->nxbusSetting; ++i)
        nxLogInfo(LOG, "nxbusSetting[%d] = 0x%x", int(i), data->nxbusSetting[i]);
    // Only the number of passwords is logged, not their bytes.
    nxLogInfo(LOG, "nPasswords = %d", data->nPasswords);
    nxLogInfo(LOG, "validTime = %ld", long(data->validTime));
    nxLogInfo(LOG, "settingsTime = %ld", long(data->settingsTime));
    for (size_t i = 0; i < data->count && i < SYC_SETTINGS; ++i)
        nxLogInfo(LOG, "settingData[%d] = 0x%x", int(i), data->settingData[i]);
    nxLogInfo(LOG, "NLL Code size = %d", int(data->nllCodeSize));
}
