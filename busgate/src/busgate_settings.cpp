/*
 * Keeps one record in memory and on disk, and converts between the two field by field at fixed
 * little-endian offsets. Loading reads the file into a buffer, lets settingsParse judge it, and
 * then either keeps the result, writes a migrated one back, or replaces it with defaults that are
 * saved at once. Saving encodes the record, adds the checksum and swaps the new file in by rename.
 * The functions share the global record and the path text, so another path has to be set before
 * settingsLoad.
 */
#include "busgate_settings.hpp"

#include "io/nx_stream.hpp"
#include "plt/nx_fd.hpp"
#include "plt/nx_log.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

SettingsRecord settings;

namespace {

constexpr size_t kOffHeader = 0;
constexpr size_t kOffVersion = 2;
constexpr size_t kOffLength = 4;
constexpr size_t kOffChecksum = 6;
constexpr size_t kOffReserved8 = 8;
constexpr size_t kOffMode = 10;
constexpr size_t kOffReserved11 = 11;
constexpr size_t kOffCurrentLimit = 12;
constexpr size_t kOffReserved20 = 20;
constexpr size_t kOffName1 = 27;
constexpr size_t kOffName2 = 169;
constexpr size_t kOffReserved314 = 314;
constexpr size_t kOffBmsId = 316;
constexpr size_t kOffRqtId = 320;
// These tie the offsets to the array sizes: 27 + 142 = 169 and 169 + 145 = 314. Changing a name's
// length without moving what follows it stops the build.
static_assert(kOffName1 + sizeof SettingsRecord::name1 == kOffName2);
static_assert(kOffName2 + sizeof SettingsRecord::name2 == kOffReserved314);
static_assert(kOffRqtId + 4 == SETTINGS_SIZE);

constexpr uint8_t kDefaultReserved20[7] = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x01};
// Nothing reads the two names; they only label the record for a person looking at the file.
constexpr const char* kDefaultName1 = "Inverter/Charger";
constexpr const char* kDefaultName2 = "AC Input";

char settingsPathText[SETTINGS_PATH_SIZE] = "settings.bin";

// Low half first: 0x11223344 is stored as 44 33 22 11.
void putU32Le(uint8_t* bytes, uint32_t value) {
    nxPutU16Le(bytes, static_cast<uint16_t>(value));
    nxPutU16Le(bytes + 2, static_cast<uint16_t>(value >> 16));
}

// Writes the whole buffer; false with errno set on failure.
bool writeAll(int fd, const uint8_t* bytes, size_t n) {
    while (n > 0) {
        // write may take fewer bytes than asked, so the pointer and the count move on by what was
        // taken. A call interrupted by a signal is simply repeated.
        const ssize_t w = ::write(fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        // A result of 0 also counts as failure; retrying it could loop forever.
        if (w <= 0)
            return false;
        bytes += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The folder entry of a rename is durable only once the folder itself is synced.
void syncFolderOf(const char* path) {
    std::string folder(path);
    const size_t slash = folder.find_last_of('/');
    // "settings.bin" gives ".", "/settings.bin" gives "/", and "/data/settings.bin" gives "/data".
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    const NxFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        ::fsync(fd.get());
}

// The save's result is not looked at: even if the disk refuses the file, the defaults are in force
// in memory.
void restoreDefaults() {
    nxLogInfo("", "restoring default");
    settingsDefaults(&settings);
    settingsSave();
}

} // namespace

void settingsDefaults(SettingsRecord* r) {
    // Clearing first gives zero to the fields not set below, among them both device identifiers,
    // where 0 means none.
    std::memset(r, 0, sizeof *r);
    r->header = 16;
    r->version = SETTINGS_VERSION;
    r->length = SETTINGS_SIZE;
    r->mode = SETTINGS_MODE_ON;
    for (uint16_t& limit : r->currentLimit)
        limit = SETTINGS_NO_LIMIT;
    std::memcpy(r->reserved20, kDefaultReserved20, sizeof r->reserved20);
    // strncpy fills the rest of the array with NULs, so no old bytes get into the file or the
    // checksum. Both default texts are shorter than their arrays and stay terminated.
    std::strncpy(r->name1, kDefaultName1, sizeof r->name1);
    std::strncpy(r->name2, kDefaultName2, sizeof r->name2);
    r->reserved314[0] = 1;
    r->reserved314[1] = 0;
    uint8_t bytes[SETTINGS_SIZE];
    // The sum is taken over the encoded bytes, so the other fields must be final before this
    // point.
    settingsEncode(r, bytes);
    r->checksum = settingsChecksum(bytes);
}

void settingsEncode(const SettingsRecord* r, uint8_t b[SETTINGS_SIZE]) {
    nxPutU16Le(b + kOffHeader, r->header);
    nxPutU16Le(b + kOffVersion, r->version);
    nxPutU16Le(b + kOffLength, r->length);
    nxPutU16Le(b + kOffChecksum, r->checksum);
    std::memcpy(b + kOffReserved8, r->reserved8, sizeof r->reserved8);
    b[kOffMode] = r->mode;
    b[kOffReserved11] = r->reserved11;
    for (size_t i = 0; i < 4; ++i)
        nxPutU16Le(b + kOffCurrentLimit + 2 * i, r->currentLimit[i]);
    std::memcpy(b + kOffReserved20, r->reserved20, sizeof r->reserved20);
    std::memcpy(b + kOffName1, r->name1, sizeof r->name1);
    std::memcpy(b + kOffName2, r->name2, sizeof r->name2);
    std::memcpy(b + kOffReserved314, r->reserved314, sizeof r->reserved314);
    putU32Le(b + kOffBmsId, r->bmsId);
    putU32Le(b + kOffRqtId, r->rqtId);
}

void settingsDecode(const uint8_t b[SETTINGS_SIZE], SettingsRecord* r) {
    r->header = nxGetU16Le(b + kOffHeader);
    r->version = nxGetU16Le(b + kOffVersion);
    r->length = nxGetU16Le(b + kOffLength);
    r->checksum = nxGetU16Le(b + kOffChecksum);
    std::memcpy(r->reserved8, b + kOffReserved8, sizeof r->reserved8);
    r->mode = b[kOffMode];
    r->reserved11 = b[kOffReserved11];
    for (size_t i = 0; i < 4; ++i)
        r->currentLimit[i] = nxGetU16Le(b + kOffCurrentLimit + 2 * i);
    std::memcpy(r->reserved20, b + kOffReserved20, sizeof r->reserved20);
    std::memcpy(r->name1, b + kOffName1, sizeof r->name1);
    std::memcpy(r->name2, b + kOffName2, sizeof r->name2);
    std::memcpy(r->reserved314, b + kOffReserved314, sizeof r->reserved314);
    r->bmsId = nxGetU32Le(b + kOffBmsId);
    r->rqtId = nxGetU32Le(b + kOffRqtId);
}

uint16_t settingsChecksum(const uint8_t b[SETTINGS_SIZE]) {
    uint16_t sum = 0;
    // The two checksum bytes are left out, so the result is the same whether the field is still
    // empty, stale or already filled in.
    for (size_t i = 0; i < SETTINGS_SIZE; ++i)
        if (i != kOffChecksum && i != kOffChecksum + 1)
            sum = static_cast<uint16_t>(sum + b[i]);
    // The sum wraps at 16 bits: 322 bytes of 255 make 82110, which is kept as 16574. A sum of
    // exactly 0xFFFF is reported as 0xFFFE, for writing and checking alike.
    return sum == 0xFFFF ? 0xFFFE : sum;
}

SettingsStatus settingsParse(const uint8_t* file, size_t size, SettingsRecord* out) {
    // The length field ends at byte 6, so a file with fewer bytes cannot even say how long it is.
    if (size < kOffLength + 2)
        return SettingsStatus::ShortLength;
    const uint16_t length = nxGetU16Le(file + kOffLength);
    // This bound must come before the memcpy below, which copies length bytes into a buffer of
    // SETTINGS_SIZE.
    if (length > SETTINGS_SIZE)
        return SettingsStatus::InvalidLength;
    if (size < length)
        return SettingsStatus::ShortData;
    // A shorter record (an older layout) leaves the fields beyond its length zero.
    uint8_t bytes[SETTINGS_SIZE] = {};
    std::memcpy(bytes, file, length);
    if (settingsChecksum(bytes) != nxGetU16Le(bytes + kOffChecksum))
        return SettingsStatus::InvalidChecksum;
    SettingsRecord r;
    settingsDecode(bytes, &r);
    // A length of 0 copies nothing above. The all-zero buffer sums to 0, matches its zero checksum
    // and so gets as far as this test.
    if (r.length == 0)
        return SettingsStatus::Empty;
    if (r.version == SETTINGS_OLD_VERSION) {
        // Version 4 kept identifiers that later firmware assigns differently.
        r.bmsId = 0;
        r.rqtId = 0;
        // The length and checksum still describe the old record here; settingsSave, called by
        // settingsLoad, brings both up to date.
        r.version = SETTINGS_VERSION;
        *out = r;
        return SettingsStatus::Migrated;
    }
    if (r.version != SETTINGS_VERSION)
        return SettingsStatus::InvalidFormat;
    *out = r;
    return SettingsStatus::Ok;
}

int settingsSetPath(const char* path) {
    // A rejected path leaves the previous one in force. The limit of 251 leaves room for ".tmp"
    // and the terminator in 256 bytes.
    if (path == nullptr || std::strlen(path) > SETTINGS_PATH_MAX)
        return 0;
    std::strcpy(settingsPathText, path);
    return 1;
}

const char* settingsPath() {
    return settingsPathText;
}

SettingsStatus settingsLoad() {
    // settingsParse fills the record for Ok and Migrated alone, so without this an earlier load
    // could show through until the defaults are set.
    std::memset(&settings, 0, sizeof settings);
    std::FILE* f = std::fopen(settingsPathText, "rb");
    if (f == nullptr) {
        restoreDefaults();
        return SettingsStatus::Missing;
    }
    // A record is never longer than this; what a longer file holds beyond it is not read.
    uint8_t file[SETTINGS_SIZE];
    const size_t size = std::fread(file, 1, sizeof file, f);
    std::fclose(f);

    const SettingsStatus status = settingsParse(file, size, &settings);
    switch (status) {
    case SettingsStatus::Ok:
        return status;
    case SettingsStatus::Migrated:
        // Written back at once, so the next load finds the current version and does not migrate
        // again.
        settingsSave();
        return status;
    case SettingsStatus::ShortLength:
        nxLogError("storage", "fread length failed");
        break;
    case SettingsStatus::InvalidLength:
        nxLogError("storage", "invalid length");
        break;
    case SettingsStatus::ShortData:
        nxLogError("storage", "fread data failed");
        break;
    case SettingsStatus::InvalidChecksum:
        nxLogError("storage", "invalid checksum");
        break;
    case SettingsStatus::InvalidFormat:
        nxLogInfo("", "invalid format");
        break;
    case SettingsStatus::Empty:
    case SettingsStatus::Missing:
        break;
    }
    restoreDefaults();
    return status;
}

int settingsSave() {
    // The record always goes out whole: a record loaded from a shorter layout would otherwise
    // lose, at the next load, every field it gained beyond its old length.
    settings.length = SETTINGS_SIZE;
    uint8_t bytes[SETTINGS_SIZE];
    // Encoded with whatever checksum the record held; settingsChecksum skips that field, and the
    // new value is then patched into the buffer and kept in memory too.
    settingsEncode(&settings, bytes);
    settings.checksum = settingsChecksum(bytes);
    nxPutU16Le(bytes + kOffChecksum, settings.checksum);

    char tmp[SETTINGS_PATH_SIZE + 4];
    // The temporary file lies beside the real one, because rename can replace a file in one step
    // only within the same file system.
    std::snprintf(tmp, sizeof tmp, "%s.tmp", settingsPathText);
    NxFd fd(::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd)
        return 0; // the file on disk stays as it was
    // Only a complete record that reached the disk may replace the old file.
    bool ok = writeAll(fd.get(), bytes, sizeof bytes) && ::fsync(fd.get()) == 0;
    // Kept now because close may overwrite errno. The error of close is reported only if writing
    // and syncing had worked, so the log names the first failure.
    int err = errno;
    if (::close(fd.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        nxLogError("storage", "Write %s failed with errno = %d", tmp, err);
        ::unlink(tmp);
        return 0;
    }
    if (std::rename(tmp, settingsPathText) != 0) {
        nxLogError("storage", "Rename %s failed with errno = %d", tmp, errno);
        return 0;
    }
    // The new file is already in place here, so a failed folder sync does not change the result.
    syncFolderOf(settingsPathText);
    return 1;
}
