/*
 * Tests loading and saving of the 324-byte settings record, using real files in a fresh temporary
 * folder for each test. Helpers build and read records by byte offset and compute the checksum
 * themselves, so the layout is checked against numbers held here and not against the module's own
 * struct. A typical test writes a file, calls settingsLoad, then checks the status, the global
 * settings, the captured log and the file again, because a load may rewrite it. The settings, the
 * path and the log text are shared by the whole process, and the fixture does not reset the
 * settings between tests.
 */
#include "busgate/src/busgate_settings.hpp"

#include "plt/nx_log.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Bound once to the shared capture buffer. Tests clear it between steps so that an earlier message
// cannot satisfy a later search.
std::string& logText = nxtest::capturedLog();

// Stores the low byte first whatever the host order: 160 becomes A0 00. The caller must have sized
// the vector, as indexing is unchecked.
void put16(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// Low half first, so 0x11223344 is stored as 44 33 22 11.
void put32(Bytes& b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v));
    put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
uint16_t get16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t get32(const Bytes& b, size_t at) {
    // The cast must come before the shift: a uint16_t promotes to int, and shifting 0xA0B0 left by
    // 16 would overflow it.
    return get16(b, at) | static_cast<uint32_t>(get16(b, at + 2)) << 16;
}

// The checksum as the file format defines it, written out here independently of the module:
// the byte sum of the first 324 bytes less the two checksum bytes, 0xFFFF stored as 0xFFFE.
uint16_t sumOf(const Bytes& b) {
    unsigned sum = 0;
    // Bytes beyond a short record count as 0, so a 316-byte record has the same sum as its
    // zero-padded form.
    for (size_t i = 0; i < 324; ++i)
        if (i != 6 && i != 7)
            sum += i < b.size() ? b[i] : 0;
    // 322 bytes can add up to 82110, which is more than 16 bits. The sum is cut down first, so the
    // 0xFFFF test sees the value that would be stored.
    sum &= 0xFFFF;
    return static_cast<uint16_t>(sum == 0xFFFF ? 0xFFFE : sum);
}

// A record laid out by hand: version, length, mode 1, limits 160/0xFFFF/55/0xFFFF and the two
// identifiers, checksum filled in.
Bytes handRecord(uint16_t version, uint32_t bms, uint32_t rqt, size_t length = 324) {
    Bytes b(length, 0);
    // Grown to full size so that the fixed offsets below are valid even for a short record; the
    // surplus is cut off again before the checksum.
    b.resize(324, 0);
    put16(b, 0, 16);
    put16(b, 2, version);
    put16(b, 4, static_cast<uint16_t>(length));
    b[10] = 1;
    put16(b, 12, 160);
    put16(b, 14, 0xFFFF);
    put16(b, 16, 55);
    put16(b, 18, 0xFFFF);
    b[27] = 'Q';
    // The identifiers fill the last 8 bytes, so a shorter record cannot hold them.
    if (length >= 324) {
        put32(b, 316, bms);
        put32(b, 320, rqt);
    }
    b.resize(length);
    // Comes last because the sum covers the other fields; a later change to any of them needs a
    // new sum.
    put16(b, 6, sumOf(b));
    return b;
}

// Gives each test its own folder and points the module at a settings file inside it. The file does
// not exist until a test writes it or a load creates it.
class SettingsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/nxsettings-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/settings.bin";
        ASSERT_TRUE(settingsSetPath(path.c_str()));
        nxtest::captureLog(NX_LOG_INFO);
    }
    // Runs even when an assertion ended the test early, so the folder does not stay behind.
    void TearDown() override {
        nxLogReset();
        fs::remove_all(dir);
    }
    // An empty name means the settings file itself. The stream closes on return, so the bytes are
    // in the file before the test goes on to load it.
    void write(const Bytes& b, const std::string& p = "") const {
        std::ofstream out(p.empty() ? path : p, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    // A file that cannot be opened gives an empty vector, which the size check in expectDefaults
    // then catches.
    Bytes read(const std::string& p = "") const {
        std::ifstream in(p.empty() ? path : p, std::ios::binary);
        return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The default record as the format gives it, byte by byte.
    static void expectDefaults(const Bytes& b) {
        // Must be fatal, since the lines below index up to byte 323. It leaves only this helper;
        // the calling test continues.
        ASSERT_EQ(b.size(), 324u);
        EXPECT_EQ(get16(b, 0), 16);
        EXPECT_EQ(get16(b, 2), 5);
        EXPECT_EQ(get16(b, 4), 324);
        EXPECT_EQ(get16(b, 6), sumOf(b));
        EXPECT_EQ(b[8], 0);
        EXPECT_EQ(b[9], 0);
        EXPECT_EQ(b[10], 3);
        EXPECT_EQ(b[11], 0);
        for (size_t i = 0; i < 4; ++i)
            EXPECT_EQ(get16(b, 12 + 2 * i), 0xFFFF);
        EXPECT_EQ(Bytes(b.begin() + 20, b.begin() + 27),
                  (Bytes{0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x01}));
        // Only the first and last bytes of each name are checked, so the default texts may change
        // freely. The fields span bytes 27 to 168 and 169 to 313.
        EXPECT_NE(b[27], 0) << "first name text";
        EXPECT_EQ(b[27 + 141], 0) << "first name NUL-padded";
        EXPECT_NE(b[169], 0) << "second name text";
        EXPECT_EQ(b[169 + 144], 0) << "second name NUL-padded";
        EXPECT_EQ(b[314], 1);
        EXPECT_EQ(b[315], 0);
        EXPECT_EQ(get32(b, 316), 0u);
        EXPECT_EQ(get32(b, 320), 0u);
    }
    std::string dir, path;
};

TEST_F(SettingsFile, MissingFileIsCreatedWithDefaults) {
    // The load itself writes the default file; no save is called before the file is read back.
    EXPECT_EQ(settingsLoad(), SettingsStatus::Missing);
    EXPECT_NE(logText.find("restoring default"), std::string::npos) << logText;
    EXPECT_EQ(logText.find("ERR"), std::string::npos) << "a missing file is no error: " << logText;
    expectDefaults(read());
    EXPECT_EQ(settings.mode, 3);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST_F(SettingsFile, HandMadeRecordLoadsEveryField) {
    // All bytes of the two identifiers differ, so a wrong byte order or swapped fields would show.
    write(handRecord(5, 0x11223344, 0xA0B0C0D0));
    EXPECT_EQ(settingsLoad(), SettingsStatus::Ok);
    EXPECT_EQ(logText, "");
    EXPECT_EQ(settings.mode, 1);
    EXPECT_EQ(settings.currentLimit[0], 160);
    EXPECT_EQ(settings.currentLimit[1], 0xFFFF);
    EXPECT_EQ(settings.currentLimit[2], 55);
    EXPECT_EQ(settings.name1[0], 'Q');
    EXPECT_EQ(settings.bmsId, 0x11223344u);
    EXPECT_EQ(settings.rqtId, 0xA0B0C0D0u);

    // A change written through lands at its offset, the rest stays byte for byte.
    const Bytes before = read();
    // Index 1 of the limits lies at 12 + 2 * 1 = 14.
    settings.currentLimit[1] = 0x0102;
    ASSERT_TRUE(settingsSave());
    Bytes after = read();
    EXPECT_EQ(get16(after, 14), 0x0102);
    EXPECT_EQ(get16(after, 6), sumOf(after));
    // Putting back the old limit and checksum bytes must restore the whole file, which shows that
    // the save changed no other byte.
    after[14] = before[14];
    after[15] = before[15];
    after[6] = before[6];
    after[7] = before[7];
    EXPECT_EQ(after, before);
}

TEST_F(SettingsFile, BadFilesAreReportedAndReplacedByDefaults) {
    struct Case {
        const char* name;
        Bytes file;
        SettingsStatus status;
        const char* message; // "" for none besides "restoring default"
    };
    // The file really is 330 bytes long and its checksum is redone, so the length alone is left to
    // cause the rejection.
    Bytes over = handRecord(5, 0, 0);
    put16(over, 4, 330);
    over.resize(330, 0);
    put16(over, 6, sumOf(over));
    Bytes future = handRecord(6, 0, 0);
    Bytes badSum = handRecord(5, 7, 8);
    badSum[6] ^= 1;
    Bytes truncated = handRecord(5, 0, 0);
    // The length field still says 324, so the read of the data comes up short.
    truncated.resize(200);
    Bytes empty = handRecord(5, 0, 0);
    // A length of 0 with a matching checksum has its own status and logs no error, only the
    // restore message.
    put16(empty, 4, 0);
    put16(empty, 6, sumOf(empty));
    Bytes flipped = handRecord(5, 0, 0);
    flipped[100] ^= 0x40; // one bit of a name, checksum left as it was
    // The length field occupies bytes 4 and 5, so a file of 5 bytes ends in the middle of it.
    const Case cases[] = {
        {"length 330", over, SettingsStatus::InvalidLength, "ERR.storage: invalid length"},
        {"version 6", future, SettingsStatus::InvalidFormat, "invalid format"},
        {"checksum off by one", badSum, SettingsStatus::InvalidChecksum,
         "ERR.storage: invalid checksum"},
        {"one flipped bit", flipped, SettingsStatus::InvalidChecksum,
         "ERR.storage: invalid checksum"},
        {"200 of 324 bytes", truncated, SettingsStatus::ShortData,
         "ERR.storage: fread data failed"},
        {"5 bytes", Bytes{16, 0, 5, 0, 0x44}, SettingsStatus::ShortLength,
         "ERR.storage: fread length failed"},
        {"empty file", Bytes{}, SettingsStatus::ShortLength, "ERR.storage: fread length failed"},
        {"length field 0", empty, SettingsStatus::Empty, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file);
        logText.clear();
        EXPECT_EQ(settingsLoad(), c.status);
        // Searching for an empty string always succeeds, so that check would prove nothing.
        if (*c.message) {
            EXPECT_NE(logText.find(c.message), std::string::npos) << logText;
        }
        EXPECT_NE(logText.find("restoring default"), std::string::npos) << logText;
        expectDefaults(read());
        EXPECT_EQ(settings.mode, 3);
        // The record with the bad checksum carries identifier 7; reading 0 shows that nothing of a
        // rejected record stays in memory.
        EXPECT_EQ(settings.bmsId, 0u);
    }
}

TEST_F(SettingsFile, VersionFourDropsTheIdentifiersAndIsWrittenAsFive) {
    // The identifiers are nonzero in the file, so the zeros below come from the migration and not
    // from the input.
    write(handRecord(4, 0x1234, 0x5678));
    EXPECT_EQ(settingsLoad(), SettingsStatus::Migrated);
    EXPECT_EQ(settings.bmsId, 0u);
    EXPECT_EQ(settings.rqtId, 0u);
    EXPECT_EQ(settings.mode, 1) << "the rest of the record is kept";
    const Bytes b = read();
    EXPECT_EQ(get16(b, 2), 5);
    EXPECT_EQ(get32(b, 316), 0u);
    EXPECT_EQ(get32(b, 320), 0u);
    EXPECT_EQ(get16(b, 12), 160);
    EXPECT_EQ(get16(b, 6), sumOf(b));
    logText.clear();
    // The rewritten file is a plain version 5 record, so the migration happens only once.
    EXPECT_EQ(settingsLoad(), SettingsStatus::Ok) << logText;
}

TEST_F(SettingsFile, ByteSumOfFFFFIsStoredAsFFFE) {
    // Fill the name texts until the byte sum of the record comes to exactly 0xFFFF.
    Bytes b = handRecord(5, 0, 0);
    unsigned sum = 0;
    for (size_t i = 0; i < 324; ++i)
        if (i != 6 && i != 7)
            sum += b[i];
    // Starts after the 'Q' at byte 27, whose record sums to 1407. The missing 64128 fills 251
    // bytes with 0xFF, and byte 279 takes the last 123. The assertion keeps the fill out of the
    // fields from 314 on.
    for (size_t at = 28; sum != 0xFFFF; ++at) {
        ASSERT_LT(at, 314u);
        const unsigned add = std::min(0xFFFFu - sum, 0xFFu - b[at]);
        b[at] = static_cast<uint8_t>(b[at] + add);
        sum += add;
    }
    put16(b, 6, 0xFFFE);
    write(b);
    EXPECT_EQ(settingsLoad(), SettingsStatus::Ok) << logText;
    EXPECT_EQ(settings.checksum, 0xFFFE);
    ASSERT_TRUE(settingsSave());
    // Saving must apply the same substitution, or bytes 6 and 7 would come back as FF FF.
    EXPECT_EQ(read(), b);
}

TEST_F(SettingsFile, ShortOlderLayoutKeepsFieldsGainedLater) {
    // A valid record of 316 bytes: the identifiers lie beyond it and read as 0.
    write(handRecord(5, 0, 0, 316));
    EXPECT_EQ(settingsLoad(), SettingsStatus::Ok) << logText;
    EXPECT_EQ(settings.bmsId, 0u);
    // This field lies beyond the 316 bytes that were loaded, so a save that kept the old length
    // would lose it.
    settings.bmsId = 0xBEEF;
    ASSERT_TRUE(settingsSave());
    EXPECT_EQ(read().size(), 324u);
    // Cleared in memory so that the value checked below can only come from the file.
    settings.bmsId = 0;
    logText.clear();
    EXPECT_EQ(settingsLoad(), SettingsStatus::Ok) << logText;
    EXPECT_EQ(settings.bmsId, 0xBEEFu);
}

TEST_F(SettingsFile, FailedSavesLeaveTheOldFile) {
    write(handRecord(5, 1, 2));
    ASSERT_EQ(settingsLoad(), SettingsStatus::Ok);
    const Bytes old = read();
    // Makes memory differ from the file, so a save that went through by mistake would be visible.
    settings.mode = 4;

    // The temporary file cannot be created: nothing is said, nothing is changed.
    fs::create_directory(path + ".tmp");
    logText.clear();
    EXPECT_FALSE(settingsSave());
    EXPECT_EQ(read(), old);
    EXPECT_EQ(logText, "");
    fs::remove(path + ".tmp");

    // The write runs out of space: reported, the partial temporary file removed.
    fs::create_symlink("/dev/full", path + ".tmp");
    // On Linux, writes to /dev/full fail with ENOSPC, which is errno 28.
    EXPECT_FALSE(settingsSave());
    EXPECT_EQ(read(), old);
    EXPECT_NE(logText.find("ERR.storage: Write " + path + ".tmp failed with errno = 28"),
              std::string::npos)
        << logText;
    // symlink_status examines the link itself; a plain exists would follow it and find the device.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));

    // The rename fails (the settings path is a folder): reported with the temporary name.
    const std::string folderPath = dir + "/asfolder";
    fs::create_directories(folderPath + "/inside");
    ASSERT_TRUE(settingsSetPath(folderPath.c_str()));
    logText.clear();
    EXPECT_FALSE(settingsSave());
    // The expected text stops before the error number, so any rename error is accepted.
    EXPECT_NE(logText.find("ERR.storage: Rename " + folderPath + ".tmp failed with errno = "),
              std::string::npos)
        << logText;
    EXPECT_TRUE(fs::is_directory(folderPath));
}

TEST_F(SettingsFile, OverlongPathIsRefused) {
    // The argument is a temporary string, gone after this statement, so the module must keep its
    // own copy for settingsPath to return. 251 characters with ".tmp" and a NUL make 256 bytes.
    EXPECT_TRUE(settingsSetPath(std::string(251, 'a').c_str()));
    EXPECT_FALSE(settingsSetPath(std::string(252, 'a').c_str()));
    // The refused call must leave the earlier path in place.
    EXPECT_EQ(std::string(settingsPath()), std::string(251, 'a'));
}

} // namespace
