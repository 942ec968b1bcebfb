// The settings section file against hand-built bytes of its layout: the header, both section
// versions, the checksum, the directory, every result code and damaged files, and the temporary
// name a file is written under until it is closed.
#include "busconf/src/busconf_syc_file.hpp"

#include "plt/nx_log.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string& logText = nxtest::capturedLog();

// Little-endian appenders for building sections by hand.
void u8(Bytes& b, uint8_t v) {
    b.push_back(v);
}
void u16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void u32(Bytes& b, uint32_t v) {
    u16(b, uint16_t(v));
    u16(b, uint16_t(v >> 16));
}
void u64(Bytes& b, uint64_t v) {
    u32(b, uint32_t(v));
    u32(b, uint32_t(v >> 32));
}
void text(Bytes& b, const char* s) {
    b.insert(b.end(), s, s + std::strlen(s));
}

// The sum of the bytes as little-endian 32-bit words, the last one padded with zeros.
uint32_t wordSum(const Bytes& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 4) {
        uint32_t w = 0;
        // The second condition stops at the last byte, so the missing upper bytes of the word stay
        // zero. Ten bytes ending in 02 03 give a third word of 0x00000302.
        for (size_t k = 0; k < 4 && i + k < b.size(); ++k)
            w |= uint32_t(b[i + k]) << (8 * k);
        sum += w;
    }
    return sum;
}

// A whole section starting at file offset `start`.
Bytes section(const char* id, uint32_t version, const Bytes& payload, uint32_t start) {
    // A section is the id's length and text, the offset where it ends, its version, the payload
    // and the checksum. For the two 15-character ids used here, 2 + 15 + 4 + 4 = 25 bytes stand in
    // front of the payload, and tests that patch single bytes count on that.
    Bytes s;
    u16(s, uint16_t(std::strlen(id)));
    text(s, id);
    const uint32_t total = uint32_t(2 + std::strlen(id) + 4 + 4 + payload.size() + 4);
    // The stored end is counted from the start of the file, not of the section, so it also names
    // the place where the next section begins. A section built for one offset is wrong at another:
    // 40 bytes at offset 31 store 71.
    u32(s, start + total);
    u32(s, version);
    s.insert(s.end(), payload.begin(), payload.end());
    // The sum is taken before its four bytes are appended, so it covers everything in the section
    // except itself. Its words are counted from the section's first byte, whatever offset the
    // section has in the file.
    u32(s, wordSum(s));
    return s;
}

// Two length bytes and 29 characters make 31 bytes, so the first section of a file starts at
// offset 31.
Bytes header() {
    Bytes h;
    u16(h, 29);
    text(h, "NXConfig setting section file");
    return h;
}

// Data payload of the layout; v2 adds serial number, passwords and times.
struct DataFields {
    uint32_t unique = 0x11223344;
    uint32_t firmware = 2623415;
    Bytes remainder{0xA1, 0xA2};
    uint8_t type = 2;
    // Written without a length in front, so it must stay at nine bytes; another size would shift
    // every field behind it.
    Bytes config{1, 2, 3, 4, 5, 6, 7, 0x10, 3};
    Bytes serial{'H', 'Q', '1'};
    std::vector<Bytes> passwords;
    uint64_t validTime = 0;
    uint64_t settingsTime = 1700000000;
    std::vector<uint16_t> settings{0x1234, 0xBEEF};
    // Carries no length either: the reader takes what lies between the settings table and the
    // checksum as the code.
    Bytes code{0, 0, 0xFF, 0x40, 0};
};

Bytes dataPayload(const DataFields& f, int version) {
    Bytes p;
    u32(p, f.unique);
    u32(p, f.firmware);
    u8(p, 1);
    u32(p, f.firmware);
    u16(p, uint16_t(f.remainder.size()));
    p.insert(p.end(), f.remainder.begin(), f.remainder.end());
    u8(p, f.type);
    p.insert(p.end(), f.config.begin(), f.config.end());
    // Any version other than 2 leaves this block out, so the cases with version 0 and 3 carry a
    // payload shaped like version 1. That does not matter there, since the version is refused.
    if (version == 2) {
        u16(p, uint16_t(f.serial.size()));
        p.insert(p.end(), f.serial.begin(), f.serial.end());
        u16(p, uint16_t(f.passwords.size()));
        for (const Bytes& pw : f.passwords) {
            u16(p, uint16_t(pw.size()));
            p.insert(p.end(), pw.begin(), pw.end());
        }
        u64(p, f.validTime);
        u64(p, f.settingsTime);
    }
    // The table's size is in bytes, not entries: two settings store 4, and 255 settings store 510.
    u16(p, uint16_t(2 * f.settings.size()));
    for (uint16_t v : f.settings)
        u16(p, v);
    p.insert(p.end(), f.code.begin(), f.code.end());
    return p;
}

Bytes infoPayload(uint32_t firmware, int version, size_t count = 2, size_t flags = 3) {
    Bytes p;
    u32(p, firmware);
    u8(p, 2);
    u16(p, uint16_t(10 * count));
    for (size_t i = 0; i < count; ++i) {
        // The negative scale is stored as 16-bit two's complement: entry 1 holds the bytes FE FF,
        // which the signed field of the record gives back as -2.
        u16(p, uint16_t(-int(i) - 1)); // scale -1, -2, ...
        u16(p, uint16_t(i));
        u16(p, uint16_t(100 + i));
        u16(p, 0);
        u16(p, 1000);
    }
    if (version == 2) {
        u16(p, uint16_t(flags));
        for (size_t i = 0; i < flags; ++i)
            u8(p, uint8_t(0xF0 + i));
        u16(p, uint16_t(count));
        for (size_t i = 0; i < count; ++i)
            u8(p, uint8_t(0x10 + i));
    }
    return p;
}

// Each test gets an empty folder, one file handle it may open several times, and one record of
// each kind. The records keep what an earlier read put into them, so a read that leaves a field
// alone shows the old value.
class SycFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        nxtest::captureLog(NX_LOG_INFO);
        // The process id and the test's name keep test processes that run side by side out of each
        // other's folder. A folder left by an earlier run with the same id is removed first,
        // because one test expects the folder to be empty at its end.
        dir = fs::temp_directory_path() /
              ("busconf_syc_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "system.rsyx").string();
    }
    void TearDown() override {
        // A failed ASSERT returns from the test with the file still open, so it is given up here,
        // before the folder goes. After a normal close there is nothing left to discard.
        sycFileDiscard(&file);
        nxLogSetSink(nullptr);
        fs::remove_all(dir);
    }
    // The temporary stream closes at the end of the statement, so the next open sees all the
    // bytes. Opening truncates, so a shorter file leaves nothing of a longer one.
    void writeFile(const Bytes& b) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    }
    Bytes readFile(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    // A file of the header and the sections given, each placed at its offset.
    Bytes fileOf(const std::vector<std::pair<const char*, Bytes>>& sections, uint32_t version) {
        Bytes f = header();
        for (const auto& [id, payload] : sections) {
            // The size so far is the new section's offset, which its end field depends on. With
            // default fields the first version 2 data section starts at 31 and, being 90 bytes
            // long, puts the next one at 121.
            const Bytes s = section(id, version, payload, uint32_t(f.size()));
            f.insert(f.end(), s.begin(), s.end());
        }
        return f;
    }

    fs::path dir;
    std::string path;
    SycFile file;
    std::unique_ptr<SycDataRecord> data = std::make_unique<SycDataRecord>();
    std::unique_ptr<SycInfoRecord> info = std::make_unique<SycInfoRecord>();
};

TEST_F(SycFileTest, ChecksumIsTheSumOfLittleEndianWordsPaddedWithZeros) {
    // Three words with a short last one: the first two add up to 2^32 and wrap to 0, which leaves
    // just the padded tail.
    const uint8_t b[] = {0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x03};
    // 0x00000001 + 0xFFFFFFFF + 0x00000302 (mod 2^32)
    EXPECT_EQ(sycChecksum(b, sizeof b), 0x00000302u);
    EXPECT_EQ(sycChecksum(b, 0), 0u);
}

TEST_F(SycFileTest, WrittenFileHasTheHeaderAndKnownSectionBytes) {
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'w'), SYC_OK);
    DataFields f;
    *data = SycDataRecord{};
    data->uniqueTargetNumber = f.unique;
    data->firmwareVersionNumber = f.firmware;
    data->versionFrameRemainderLength = 2;
    std::memcpy(data->versionFrameRemainder, f.remainder.data(), 2);
    data->type = f.type;
    std::memcpy(data->nxbusSetting, f.config.data(), 9);
    data->serialNumberLength = 3;
    std::memcpy(data->serialNumber, f.serial.data(), 3);
    data->nPasswords = 1; // never written by a read of the system
    data->passwords[0] = SycPassword{.length = 8, .bytes = {1, 2, 3, 4, 5, 6, 7, 8}};
    // The password above and this time are in the record, yet the expected file has no password
    // and a valid time of 0: the writer takes neither from the record.
    data->validTime = 99;
    data->count = 2;
    data->settingData[0] = 0x1234;
    data->settingData[1] = 0xBEEF;
    data->nllCodeSize = 5;
    std::memcpy(data->nllCode, f.code.data(), 5);
    // The time argument, not a field of the record, becomes the settings time of the section;
    // DataFields expects the same 1700000000.
    ASSERT_EQ(sycWriteData(&file, data.get(), 1700000000), SYC_OK);

    *info = SycInfoRecord{};
    info->firmwareVersionNumber = 2623415;
    info->type = 2;
    info->count = 2;
    info->settingInfo[0] = {-1, 0, 100, 0, 1000};
    info->settingInfo[1] = {-2, 1, 101, 0, 1000};
    info->flagAccessLength = 3;
    info->flagAccessArray[0] = 0xF0;
    info->flagAccessArray[1] = 0xF1;
    info->flagAccessArray[2] = 0xF2;
    info->settingsAccessLength = 2;
    info->settingsAccessArray[0] = 0x10;
    info->settingsAccessArray[1] = 0x11;
    ASSERT_EQ(sycWriteInfo(&file, info.get()), SYC_OK);

    EXPECT_FALSE(fs::exists(path)) << "written under its temporary name until it is closed";
    EXPECT_TRUE(fs::exists(path + ".tmp"));
    ASSERT_EQ(sycFileClose(&file), SYC_OK);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    f.passwords.clear();
    const Bytes expected = fileOf(
        {{"BareSettingData", dataPayload(f, 2)}, {"BareSettingInfo", infoPayload(2623415, 2)}}, 2);
    const Bytes got = readFile(path);
    EXPECT_EQ(got, expected);
    ASSERT_GE(got.size(), 31u);
    EXPECT_EQ(got[0], 29);
    EXPECT_EQ(got[1], 0);
    EXPECT_EQ(std::string(got.begin() + 2, got.begin() + 31), "NXConfig setting section file");
    EXPECT_NE(logText.find("INF.sycFile: Open " + path + ", mode = wb"), std::string::npos);
    EXPECT_NE(logText.find("INF.sycFile: Write setting data section"), std::string::npos);
    EXPECT_NE(logText.find("INF.sycFile: Close syc file"), std::string::npos);
}

// The smallest info section, byte for byte: no settings, no access arrays, right behind the
// header at offset 31.
TEST_F(SycFileTest, EmptyInfoSectionHasItsKnownBytes) {
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'w'), SYC_OK);
    *info = SycInfoRecord{};
    info->firmwareVersionNumber = 0x01020304;
    info->type = 2;
    ASSERT_EQ(sycWriteInfo(&file, info.get()), SYC_OK);
    ASSERT_EQ(sycFileClose(&file), SYC_OK);
    Bytes expected = header();
    // After the id come the end offset 31 + 40 = 71 (0x47), version 2, the firmware number low
    // byte first, type 2, three 16-bit sizes of zero and the checksum. The checksum is written out
    // as bytes, so an error shared by wordSum and sycChecksum would still show here.
    const Bytes section = {
        0x0F, 0x00, 'B',  'a',  'r',  'e',  'S',  'e',  't',  't',  'i',  'n',  'g',  'I',
        'n',  'f',  'o',  0x47, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x04, 0x03, 0x02,
        0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xCC, 0x72, 0x70, 0x9D,
    };
    expected.insert(expected.end(), section.begin(), section.end());
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(SycFileTest, ReadsBothVersions) {
    DataFields f;
    f.passwords = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 9}};
    f.validTime = 1700000100;
    const uint32_t other = 0x55667788;
    DataFields g;
    g.unique = other;
    // The info section comes first here and the data section first in the version 1 file below,
    // while the data section is read first both times: a read goes to the place the directory
    // noted and does not depend on the order in the file.
    writeFile(fileOf(
        {{"BareSettingInfo", infoPayload(2623415, 2)}, {"BareSettingData", dataPayload(f, 2)}}, 2));
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    EXPECT_NE(logText.find("Open " + path + ", mode = rb"), std::string::npos);
    EXPECT_EQ(file.infoCount, 1u);
    EXPECT_EQ(file.dataCount, 1u);

    ASSERT_EQ(sycReadData(&file, data.get(), f.unique), SYC_OK);
    EXPECT_EQ(data->firmwareVersionNumber, 2623415u);
    EXPECT_EQ(data->versionFrameRemainderLength, 2);
    EXPECT_EQ(data->versionFrameRemainder[1], 0xA2);
    EXPECT_EQ(data->type, 2);
    EXPECT_EQ(data->nxbusSetting[7], 0x10);
    EXPECT_EQ(data->nxbusSetting[8], 3);
    EXPECT_EQ(data->serialNumberLength, 3);
    EXPECT_EQ(data->serialNumber[2], '1');
    ASSERT_EQ(data->nPasswords, 2);
    EXPECT_EQ(data->passwords[0].length, 8);
    EXPECT_EQ(data->passwords[0].bytes[7], 8);
    EXPECT_EQ(data->passwords[1].length, 2);
    EXPECT_EQ(data->validTime, 1700000100);
    EXPECT_EQ(data->settingsTime, 1700000000);
    ASSERT_EQ(data->count, 2);
    EXPECT_EQ(data->settingData[1], 0xBEEF);
    ASSERT_EQ(data->nllCodeSize, 5u);
    EXPECT_EQ(data->nllCode[3], 0x40);

    ASSERT_EQ(sycReadInfo(&file, info.get(), 2623415), SYC_OK);
    EXPECT_EQ(info->count, 2);
    EXPECT_EQ(info->settingInfo[1].scale, -2);
    EXPECT_EQ(info->settingInfo[1].defaultValue, 101);
    EXPECT_EQ(info->flagAccessLength, 3);
    EXPECT_EQ(info->flagAccessArray[2], 0xF2);
    EXPECT_EQ(info->settingsAccessLength, 2);
    EXPECT_EQ(info->settingsAccessArray[1], 0x11);
    sycFileClose(&file);

    // Version 1: no access arrays, serial number, passwords or times.
    writeFile(fileOf(
        {{"BareSettingData", dataPayload(g, 1)}, {"BareSettingInfo", infoPayload(2623415, 1)}}, 1));
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    ASSERT_EQ(sycReadData(&file, data.get(), other), SYC_OK);
    // The record still holds two passwords, the times and the serial number from the version 2
    // read, so these zeros show that a read also sets the fields version 1 does not have.
    EXPECT_EQ(data->nPasswords, 0);
    EXPECT_EQ(data->validTime, 0);
    EXPECT_EQ(data->settingsTime, 0);
    EXPECT_EQ(data->serialNumberLength, 0);
    EXPECT_EQ(data->count, 2);
    EXPECT_EQ(data->nllCodeSize, 5u);
    ASSERT_EQ(sycReadInfo(&file, info.get(), 2623415), SYC_OK);
    EXPECT_EQ(info->count, 2);
    EXPECT_EQ(info->flagAccessLength, 0);
    EXPECT_EQ(info->settingsAccessLength, 0);
}

TEST_F(SycFileTest, TwoDevicesOfOneFirmwareKeepOneInfoSection) {
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'w'), SYC_OK);
    *info = SycInfoRecord{};
    info->firmwareVersionNumber = 2623415;
    info->count = 254;
    info->settingInfo[253] = {3, -4, 5, 6, 7};
    info->flagAccessLength = 64;
    info->settingsAccessLength = 254;
    info->settingsAccessArray[253] = 0x77;
    for (uint32_t unique : {0x100u, 0x200u}) {
        // The search sees an info section written a moment earlier, while the file is still open
        // for writing: the first pass finds none and writes it, the second finds it and writes
        // only a data section.
        if (!sycFindInfo(&file, info->firmwareVersionNumber, nullptr)) {
            ASSERT_EQ(sycWriteInfo(&file, info.get()), SYC_OK);
        }
        *data = SycDataRecord{};
        data->uniqueTargetNumber = unique;
        data->firmwareVersionNumber = 2623415;
        data->count = 254;
        data->settingData[253] = uint16_t(unique);
        data->nllCodeSize = SYC_NLL_CODE; // the largest code a record holds
        data->nllCode[SYC_NLL_CODE - 1] = 0x5A;
        ASSERT_EQ(sycWriteData(&file, data.get(), 1), SYC_OK);
    }
    ASSERT_EQ(sycFileClose(&file), SYC_OK);

    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    EXPECT_EQ(file.infoCount, 1u);
    EXPECT_EQ(file.dataCount, 2u);
    // The largest sections this program writes read back.
    ASSERT_EQ(sycReadInfo(&file, info.get(), 2623415), SYC_OK);
    EXPECT_EQ(info->settingInfo[253].offset, -4);
    EXPECT_EQ(info->settingsAccessArray[253], 0x77);
    ASSERT_EQ(sycReadData(&file, data.get(), 0x200), SYC_OK);
    EXPECT_EQ(data->settingData[253], 0x200);
    EXPECT_EQ(data->nllCodeSize, SYC_NLL_CODE);
    EXPECT_EQ(data->nllCode[SYC_NLL_CODE - 1], 0x5A);
    EXPECT_EQ(sycReadData(&file, data.get(), 0x300), SYC_NOT_FOUND);
    EXPECT_NE(logText.find("ERR.sycFile: Settings data section not found"), std::string::npos);
    EXPECT_EQ(sycReadInfo(&file, info.get(), 2623416), SYC_NOT_FOUND);
    EXPECT_NE(logText.find("ERR.sycFile: Settings info section not found"), std::string::npos);
}

TEST_F(SycFileTest, DamagedFilesGiveTheirResultCodes) {
    struct Case {
        const char* name;
        DataFields fields;
        uint32_t version = 2;
        int flipAt = -1; // byte of the data section to change (after the checksum is made)
        int result;
        const char* message;
    };
    auto with = [](auto change) {
        DataFields f;
        change(f);
        return f;
    };
    // Apart from the changed byte, the checksum is made over the faulty contents and is right, so
    // each limit or version is refused for itself and not as a damaged section. The empty message
    // of the good case is found in any log.
    const Case cases[] = {
        {"good", DataFields{}, 2, -1, SYC_OK, ""},
        {"changed byte", DataFields{}, 2, 30, SYC_CHECKSUM,
         "ERR.sycFile: Setting data section checksum invalid"},
        {"version 3", DataFields{}, 3, -1, SYC_VERSION,
         "ERR.sycFile: Setting data section version number invalid"},
        {"version 0", DataFields{}, 0, -1, SYC_VERSION, "version number invalid"},
        {"remainder 16", with([](DataFields& f) { f.remainder.assign(16, 1); }), 2, -1,
         SYC_TOO_LONG, "ERR.sycFile: Version frame remainder too long"},
        {"serial 12", with([](DataFields& f) { f.serial.assign(12, 'x'); }), 2, -1, SYC_TOO_LONG,
         "ERR.sycFile: Serial number too long"},
        {"8 passwords", with([](DataFields& f) { f.passwords.assign(8, Bytes(8, 1)); }), 2, -1,
         SYC_TOO_LONG, "ERR.sycFile: Invalid number of access passwords"},
        {"password of 9", with([](DataFields& f) { f.passwords = {Bytes(9, 1)}; }), 2, -1,
         SYC_TOO_LONG, "ERR.sycFile: Password too long"},
        {"255 settings", with([](DataFields& f) { f.settings.assign(255, 0); }), 2, -1,
         SYC_TOO_LONG, "too long"},
        {"code beyond the record", with([](DataFields& f) { f.code.assign(SYC_NLL_CODE + 1, 0); }),
         2, -1, SYC_TOO_LONG, "too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        logText.clear();
        Bytes f = fileOf({{"BareSettingData", dataPayload(c.fields, int(c.version))}}, c.version);
        // Byte 30 of the section lies at 31 + 30 = 61 in the file. Past the 25 bytes of the
        // section head it is byte 5 of the payload, inside the firmware number, so the unique
        // number still matches and the section is found before its sum fails.
        if (c.flipAt >= 0)
            f[31 + size_t(c.flipAt)] ^= 0x01;
        writeFile(f);
        ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
        EXPECT_EQ(sycReadData(&file, data.get(), c.fields.unique), c.result);
        EXPECT_NE(logText.find(c.message), std::string::npos) << logText;
        sycFileClose(&file);
    }

    // The settings table claims more bytes than the section holds.
    Bytes p = dataPayload(DataFields{}, 2);
    p.resize(p.size() - 9); // the code and two setting values gone, the size field stays
    // The section is built anew around the shortened payload, so its end offset and checksum are
    // right; only the table's size of 4 has nothing behind it before the checksum.
    writeFile(fileOf({{"BareSettingData", p}}, 2));
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    EXPECT_EQ(sycReadData(&file, data.get(), 0x11223344), SYC_READ_FAILED);
    sycFileClose(&file);
}

TEST_F(SycFileTest, OpeningAndScanningDamagedFiles) {
    EXPECT_EQ(sycFileOpen(&file, (dir / "missing.rsyc").c_str(), 'r'), SYC_OPEN_FAILED);
    EXPECT_NE(logText.find("ERR.sycFile: File open failed"), std::string::npos);
    EXPECT_EQ(sycFileOpen(&file, (dir / "no" / "such.rsyc").c_str(), 'w'), SYC_OPEN_FAILED);

    const Bytes good = fileOf({{"BareSettingData", dataPayload(DataFields{}, 2)}}, 2);

    // A section cut short: its entry ends beyond the file.
    Bytes cut = good;
    // The stored end stays at 121 while the file has only 111 bytes. Scanning needs just the head
    // and the key, so the open succeeds and the read fails.
    cut.resize(cut.size() - 10);
    writeFile(cut);
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    EXPECT_EQ(sycReadData(&file, data.get(), 0x11223344), SYC_READ_FAILED);
    EXPECT_NE(logText.find("ERR.sycFile: Read Failed, result = "), std::string::npos);
    sycFileClose(&file);

    // A section whose key lies beyond the end of the file.
    Bytes keyless = header();
    u16(keyless, 15);
    text(keyless, "BareSettingData");
    u32(keyless, 1000);
    u32(keyless, 2);
    // One byte of the four-byte key. The scan cannot read the number by which the section is
    // looked up, so here the open itself fails.
    u8(keyless, 0x44);
    writeFile(keyless);
    EXPECT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_READ_FAILED);

    // An identifier longer than 40 ends the scan: the section behind it is not found.
    Bytes longId = header();
    const Bytes bogus =
        section("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", 2, {}, uint32_t(longId.size()));
    // The end offset of this section is right, so just the length of its id keeps the scan from
    // reaching the good section behind it.
    longId.insert(longId.end(), bogus.begin(), bogus.end());
    const Bytes s =
        section("BareSettingData", 2, dataPayload(DataFields{}, 2), uint32_t(longId.size()));
    longId.insert(longId.end(), s.begin(), s.end());
    writeFile(longId);
    logText.clear();
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    EXPECT_NE(logText.find("ERR.sycFile: Section id string too long"), std::string::npos);
    EXPECT_EQ(file.dataCount, 0u);
    sycFileClose(&file);

    // A next offset that points back ends the scan instead of looping.
    Bytes loop = good;
    // Position 48 is the low byte of the end offset: 31 header bytes, 2 of id length and 15 of id.
    // The file is 121 bytes long, so the two upper bytes are already 0 and clearing two makes the
    // offset 0.
    loop[2 + 29 + 2 + 15] = 0; // next offset of the first section: 0
    loop[2 + 29 + 2 + 16] = 0;
    writeFile(loop);
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    EXPECT_EQ(file.dataCount, 1u);
    // ...and the section itself no longer reads: its end lies before its start.
    EXPECT_EQ(sycReadData(&file, data.get(), 0x11223344), SYC_READ_FAILED);
    sycFileClose(&file);

    // More data sections than the directory holds: the first 32 are kept.
    Bytes many = header();
    for (uint32_t i = 0; i < 34; ++i) {
        DataFields f;
        f.unique = 0x1000 + i;
        const Bytes d = section("BareSettingData", 2, dataPayload(f, 2), uint32_t(many.size()));
        many.insert(many.end(), d.begin(), d.end());
    }
    writeFile(many);
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'r'), SYC_OK);
    // Having 34 sections is no error: the open succeeds and the surplus is left out. The kept
    // numbers run from 0x1000 to 0x101F, so the last one looked up, 0x1021, is missing.
    EXPECT_EQ(file.dataCount, SYC_DIR_ENTRIES);
    EXPECT_EQ(sycReadData(&file, data.get(), 0x1000 + 31), SYC_OK);
    EXPECT_EQ(sycReadData(&file, data.get(), 0x1000 + 33), SYC_NOT_FOUND);
}

// A name as long as the file system allows (255 bytes) is written too, though its temporary
// name cannot simply be the name with ".tmp" behind it.
TEST_F(SycFileTest, LongestFileNameIsWrittenAndLeavesNoTemporaryFile) {
    // With ".tmp" a name of 251 bytes becomes exactly 255 and still fits, one of 252 becomes 256
    // and does not, and 255 is the limit itself.
    for (const size_t length : {size_t(251), size_t(252), size_t(255)}) {
        SCOPED_TRACE(length);
        const fs::path target = dir / std::string(length, 'n');
        ASSERT_EQ(sycFileOpen(&file, target.c_str(), 'w'), SYC_OK);
        ASSERT_EQ(sycWriteInfo(&file, info.get()), SYC_OK);
        ASSERT_EQ(sycFileClose(&file), SYC_OK);
        ASSERT_EQ(sycFileOpen(&file, target.c_str(), 'r'), SYC_OK);
        EXPECT_EQ(file.infoCount, 1u);
        EXPECT_EQ(sycReadInfo(&file, info.get(), info->firmwareVersionNumber), SYC_OK);
        sycFileClose(&file);
        // With the target gone the folder has to be empty, which catches a temporary file under
        // whatever name it was given.
        fs::remove(target);
        EXPECT_TRUE(fs::is_empty(dir)) << "a temporary file was left behind";
    }
}

TEST_F(SycFileTest, DiscardLeavesTheExistingFileUntouched) {
    // Three bytes that are no valid file: if opening for writing touched the target itself, they
    // would be changed or gone.
    writeFile({1, 2, 3});
    ASSERT_EQ(sycFileOpen(&file, path.c_str(), 'w'), SYC_OK);
    sycFileDiscard(&file);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
    EXPECT_EQ(readFile(path), (Bytes{1, 2, 3}));
    EXPECT_EQ(sycFileClose(&file), SYC_OK); // not open any more: nothing to do
}

} // namespace
