/*
 * Keeps the scale tables of a device version on disk and turns each record into fixed
 * little-endian bytes and back. The four public read and write functions only pick a record type,
 * its encode or decode function and an extension; the two templates below do the work. A write
 * encodes the whole table in memory, makes the folder if needed and puts the file in place by
 * rename. A read takes the file only when its size fits the table exactly, then decodes record by
 * record. Clearing walks the folder and removes just the names this code could have made.
 */
#include "ql2/nxbus_cache.hpp"

#include "io/nx_stream.hpp"
#include "plt/nx_fd.hpp"
#include "plt/nx_log.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/ql2_profile.hpp"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Scale goes to bytes 0 and 1, offset to bytes 2 and 3. The cast to unsigned keeps the two's
// complement bits, so a scale of -10 is stored as F6 FF and the decoder's cast back gives -10
// again.
void nxbusRamInfoEncode(const NxbusRamInfo& info, uint8_t* out) {
    nxPutU16Le(out, static_cast<uint16_t>(info.scale));
    nxPutU16Le(out + 2, static_cast<uint16_t>(info.offset));
}

NxbusRamInfo nxbusRamInfoDecode(const uint8_t* in) {
    return {static_cast<int16_t>(nxGetU16Le(in)), static_cast<int16_t>(nxGetU16Le(in + 2))};
}

// Five 16-bit fields fill bytes 0 to 9, and the two single bytes follow at 10 and 11. The decoder
// reads the same positions, so both must change together with the record size.
void nxbusSettingInfoEncode(const NxbusSettingInfo& info, uint8_t* out) {
    nxPutU16Le(out, static_cast<uint16_t>(info.scale));
    nxPutU16Le(out + 2, static_cast<uint16_t>(info.offset));
    nxPutU16Le(out + 4, info.def);
    nxPutU16Le(out + 6, info.minimum);
    nxPutU16Le(out + 8, info.maximum);
    out[10] = info.access;
    out[11] = info.reserved;
}

NxbusSettingInfo nxbusSettingInfoDecode(const uint8_t* in) {
    NxbusSettingInfo info{};
    info.scale = static_cast<int16_t>(nxGetU16Le(in));
    info.offset = static_cast<int16_t>(nxGetU16Le(in + 2));
    info.def = nxGetU16Le(in + 4);
    info.minimum = nxGetU16Le(in + 6);
    info.maximum = nxGetU16Le(in + 8);
    info.access = in[10];
    info.reserved = in[11];
    return info;
}

namespace {

// The names "%s%d.ram" and "%s%d.set": the cache folder, then the version number.
std::string cachePath(uint32_t versionNumber, const char* extension) {
    // An extension other than "ram" selects the ".set" name. Nothing is put between folder and
    // number, so a folder in the profile has to end with its own slash.
    const char* format = strcmp(extension, "ram") == 0 ? "%s%d.ram" : "%s%d.set";
    char name[256];
    snprintf(name, sizeof name, format, ql2Profile().cacheDir, static_cast<int>(versionNumber));
    return name;
}

// Reads exactly `expected` bytes; a shorter or longer file is not taken.
bool readExactly(const std::string& path, std::vector<uint8_t>& bytes, size_t expected) {
    const NxFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return false;
    // The buffer has one byte more than wanted, which is how a longer file is noticed: with 400
    // expected, a file of 500 bytes stops at 401 and fails the comparison below.
    bytes.assign(expected + 1, 0);
    size_t got = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += size_t(n);
        if (got == bytes.size())
            break;
    }
    // A read error ends the loop like an end of file does, so it shows up here as a wrong size.
    if (got != expected) {
        nxLogError("monx", "cache file %s has %zu bytes, expected %zu; not used", path.c_str(), got,
                   expected);
        return false;
    }
    bytes.resize(expected);
    return true;
}

// write() may take only part of the data, so the rest is offered again until nothing is left; an
// interrupted call is simply repeated.
bool writeAll(int fd, const uint8_t* bytes, size_t n) {
    while (n) {
        const ssize_t w = write(fd, bytes, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        bytes += w;
        n -= size_t(w);
    }
    return true;
}

void syncDirectory(const std::string& path) {
    // The slash stays in the folder name so that a file directly under the root gives "/" and not
    // an empty name.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // The rename lives in the directory, so the directory needs its own fsync to survive a power
    // loss. A failure here is ignored because the file itself is already complete.
    const NxFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd)
        fsync(fd.get());
}

// Temporary file beside the target, checked write, fsync, rename, then the directory synced:
// a crash or a full disk never leaves a partial file under the cache name.
bool writeAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::string tmp = path + ".tmp";
    NxFd fd(open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        nxLogError("monx", "cannot create %s: %s", tmp.c_str(), strerror(errno));
        return false;
    }
    // The data must be on disk before the rename; otherwise the new name could outlive a crash
    // while its contents did not.
    const bool ok = writeAll(fd.get(), bytes.data(), bytes.size()) && fsync(fd.get()) == 0;
    // The close is checked too: on some file systems it reports the failed write.
    if (close(fd.release()) != 0 || !ok) {
        nxLogError("monx", "cannot write %s", tmp.c_str());
        unlink(tmp.c_str());
        return false;
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        nxLogError("monx", "cannot rename %s: %s", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return false;
    }
    syncDirectory(path);
    return true;
}

// The cache folder is made the first time a file goes into it, so that a fresh working folder
// works as it is. Only the folder itself: the folder it lies in must be there.
void makeCacheDir() {
    // Trailing slashes are cut so that "./" compares equal to "."; the length test keeps a lone
    // "/" whole. A failure is only logged, since creating the temporary file then fails and
    // reports it to the caller.
    std::string dir = ql2Profile().cacheDir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (dir.empty() || dir == "." || mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
        return;
    nxLogError("monx", "cannot create %s: %s", dir.c_str(), strerror(errno));
}

// The encode function is a template argument, so one body serves both record types; record i
// starts at byte i * recordSize.
template <typename T, void (*encode)(const T&, uint8_t*)>
bool cacheWrite(uint32_t versionNumber, const char* extension, const T* table, size_t n,
                size_t recordSize) {
    std::vector<uint8_t> bytes(n * recordSize);
    for (size_t i = 0; i < n; ++i)
        encode(table[i], bytes.data() + i * recordSize);
    makeCacheDir();
    return writeAtomically(cachePath(versionNumber, extension), bytes);
}

// The caller's table is touched only after the whole file has been read and its size accepted, so
// a false result leaves it as it was.
template <typename T, T (*decode)(const uint8_t*)>
bool cacheRead(uint32_t versionNumber, const char* extension, T* table, size_t n,
               size_t recordSize) {
    std::vector<uint8_t> bytes;
    if (!readExactly(cachePath(versionNumber, extension), bytes, n * recordSize))
        return false;
    for (size_t i = 0; i < n; ++i)
        table[i] = decode(bytes.data() + i * recordSize);
    return true;
}

// Cache files are named by a version number: digits, then ".ram" or ".set", maybe ".tmp".
bool isCacheName(const char* name) {
    const char* p = name;
    while (*p >= '0' && *p <= '9')
        ++p;
    // At least one digit is needed, so a file called just ".ram" is left alone.
    if (p == name)
        return false;
    return !strcmp(p, ".ram") || !strcmp(p, ".set") || !strcmp(p, ".ram.tmp") ||
           !strcmp(p, ".set.tmp");
}

} // namespace

bool nxbusCacheReadRam(uint32_t versionNumber, NxbusRamInfo* table, size_t n) {
    return cacheRead<NxbusRamInfo, nxbusRamInfoDecode>(versionNumber, "ram", table, n,
                                                       NXBUS_RAM_RECORD_SIZE);
}

bool nxbusCacheReadSet(uint32_t versionNumber, NxbusSettingInfo* table, size_t n) {
    return cacheRead<NxbusSettingInfo, nxbusSettingInfoDecode>(versionNumber, "set", table, n,
                                                               NXBUS_SET_RECORD_SIZE);
}

bool nxbusCacheWriteRam(uint32_t versionNumber, const NxbusRamInfo* table, size_t n) {
    return cacheWrite<NxbusRamInfo, nxbusRamInfoEncode>(versionNumber, "ram", table, n,
                                                        NXBUS_RAM_RECORD_SIZE);
}

bool nxbusCacheWriteSet(uint32_t versionNumber, const NxbusSettingInfo* table, size_t n) {
    return cacheWrite<NxbusSettingInfo, nxbusSettingInfoEncode>(versionNumber, "set", table, n,
                                                                NXBUS_SET_RECORD_SIZE);
}

bool nxbusCacheClear() {
    const std::string dir = ql2Profile().cacheDir;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return false;
    while (const dirent* entry = readdir(d)) {
        if (!isCacheName(entry->d_name))
            continue;
        const std::string path = dir + entry->d_name;
        // lstat does not follow links, so a symbolic link or a folder with a matching name stays.
        // A file that cannot be removed does not change the result; only a folder that cannot be
        // opened gives false.
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            unlink(path.c_str());
    }
    closedir(d);
    return true;
}
