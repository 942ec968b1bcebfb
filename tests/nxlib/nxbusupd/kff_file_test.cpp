/*
 * Checks the reader of KFF firmware files against images that the writer helper builds, against a
 * file on disk and against single stored lines. A typical test describes parts, has them built to
 * bytes and hands them to the fixture's parse, which fills the line buffer; the lookups then work
 * on that buffer alone. Damage is made by altering or cutting a good image at the offsets the
 * writer reports. Several kinds of damage share a result code, so the captured log is compared as
 * well.
 */
#include "nxbusupd/kff_file.hpp"

#include "plt/nx_log.hpp"
#include "tests/support/kff_writer.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using nxtest::KffBytes;
using nxtest::KffImage;
using nxtest::KffPartSpec;

namespace {

// A reference to the capture's own string, not a copy: clearing it makes the next search see only
// what is logged afterwards.
std::string& logText = nxtest::capturedLog();

// Builds a part whose lines differ from each other, so that a mix-up of order shows. With the
// defaults, the parameter line reads "Part=<name>,ML=2,EL=2,CL=3,MinBFV=3".
KffPartSpec smallPart(const std::string& name, int eeprom = 2, int code = 3) {
    KffPartSpec p;
    p.calibration = {0x01, 0xF0, 0x0F};
    p.messages = {"first line", "second"};
    for (int i = 0; i < eeprom; ++i)
        p.eeprom.push_back(KffBytes(8, static_cast<uint8_t>(0xE0 + i)));
    for (int i = 0; i < code; ++i)
        p.code.push_back(nxtest::kffQl3CodeLine(i, 10 + i));
    // Must stay last: the counts ML, EL and CL are taken from the lines already in the part.
    p.params = nxtest::kffCountParams(p, name, ",MinBFV=3");
    return p;
}

// A stored line as the buffer holds it, for the lookups that work on one line.
KffBytes storedLine(const std::string& text) {
    // Two length bytes, low byte first, then the text. There is no checksum byte here, unlike in
    // the file: "A=1" becomes 5 bytes, 03 00 and the text.
    KffBytes b(2 + text.size());
    b[0] = static_cast<uint8_t>(text.size());
    b[1] = static_cast<uint8_t>(text.size() >> 8);
    std::copy(text.begin(), text.end(), b.begin() + 2);
    return b;
}

// Walks the buffer from the offset of a group, each step depending on the length of the line
// before. If a line cannot be read, the result is shorter than asked, and the caller's comparison
// fails instead of reading on.
std::vector<KffBytes> linesOf(const KffLines& lines, size_t offset, int count) {
    std::vector<KffBytes> out;
    for (int i = 0; i < count; ++i) {
        KffLine line{};
        if (!kffLineAt(&lines, offset, &line))
            break;
        out.emplace_back(line.data, line.data + line.length);
        offset = kffLineNext(offset, line);
    }
    return out;
}

class KffFileTest : public ::testing::Test {
  protected:
    void SetUp() override { nxtest::captureLog(3); }
    // Frees the buffer of the last parse. The null check covers tests that never got a buffer.
    void TearDown() override {
        if (lines.buffer)
            kffLineBufferFree(&lines);
        nxLogReset();
    }
    // Parses the bytes as a file in memory.
    int parse(const KffBytes& bytes) {
        // The buffer outlives this call while the file is closed and the bytes are often a
        // temporary, so the later lookups depend on the buffer alone. A test that parses again
        // must free the buffer first, as the loop over the damaged files does.
        KffFile file;
        kffFileOpenMemory(&file, bytes.data(), bytes.size());
        // The size of the file is taken as enough for all its stored lines; the check of writePos
        // after the parse holds the reader to that, on failing files too.
        EXPECT_EQ(kffLineBufferInit(&lines, bytes.size()), 0);
        const int r = kffFileParse(&file, &lines);
        EXPECT_LE(lines.writePos, lines.size);
        kffFileClose(&file);
        return r;
    }
    // Zeroed, so that buffer is null until a parse and TearDown can tell whether there is
    // something to free.
    KffLines lines{};
};

// Pins the byte layout itself. The other tests use the same writer for their input, so an error
// shared by writer and reader would pass unnoticed there.
TEST_F(KffFileTest, StoredBytesFollowTheFormat) {
    KffPartSpec p;
    p.header = "Norvane Energy firmware file";
    p.params = "Part=A";
    const KffImage image = nxtest::kffBuild({p});
    const KffBytes& b = image.bytes;
    // Header: one-byte length, text, checksum of the text.
    ASSERT_EQ(b[0], 28);
    EXPECT_EQ(std::string(b.begin() + 1, b.begin() + 29), "Norvane Energy firmware file");
    // Version 5 little-endian, then the part checksum.
    EXPECT_EQ(b[30], 5);
    EXPECT_EQ(b[31], 0);
    // Parameter line: two-byte length 6, scrambled: 'P' ^ 0xA7, 'a' ^ 0xE2, 'r' ^ 0x1D,
    // 't' ^ 0x58, and its checksum over the plain text.
    ASSERT_EQ(image.parts[0].params, 36u);
    // Offset 36 is the sum of what comes before: 1 length byte, 28 of text, 1 checksum, 2 of
    // version and 4 of part checksum.
    EXPECT_EQ(b[36], 6);
    EXPECT_EQ(b[37], 0);
    EXPECT_EQ(b[38], 0x50 ^ 0xA7);
    EXPECT_EQ(b[39], 0x61 ^ 0xE2);
    EXPECT_EQ(b[40], 'r' ^ 0x1D);
    EXPECT_EQ(b[41], 't' ^ 0x58);
    // The cast keeps the low byte of the sum: the six characters add up to 533, or 0x215, so 0x15
    // is stored. The byte follows the text directly, at 38 + 6 = 44.
    EXPECT_EQ(b[44], static_cast<uint8_t>('P' + 'a' + 'r' + 't' + '=' + 'A'));
    // The part checksum: every byte of the part but its own four.
    uint32_t sum = 0;
    for (size_t i = 0; i < b.size(); ++i)
        if (i < 32 || i >= 36)
            sum += b[i];
    // The cast of the top byte makes the whole expression unsigned, so that a value of 0x80 or
    // more does not end up in the sign bit of an int.
    EXPECT_EQ(b[32] | b[33] << 8 | b[34] << 16 | static_cast<uint32_t>(b[35]) << 24, sum);

    EXPECT_EQ(parse(b), 0);
    EXPECT_EQ(lines.partsRead, 1);
}

TEST_F(KffFileTest, OnePartIsReadWholeWithItsLines) {
    const KffPartSpec p = smallPart("Main");
    ASSERT_EQ(parse(nxtest::kffBuild({p}).bytes), 0);
    ASSERT_EQ(lines.partsRead, 1);
    EXPECT_EQ(lines.parts[0].version, 5);
    // The message lines come back as one text, each line ended by a newline, the last one
    // included.
    EXPECT_STREQ(kffPartMessage(&lines, 0), "first line\nsecond\n");
    EXPECT_EQ(linesOf(lines, lines.parts[0].eeprom, 2), p.eeprom);
    EXPECT_EQ(linesOf(lines, lines.parts[0].code, 3), p.code);
    KffLine cal{};
    ASSERT_TRUE(kffPartCalibration(&lines, 0, &cal));
    EXPECT_EQ(KffBytes(cal.data, cal.data + cal.length), p.calibration);
    int value = 0;
    // The 1 means that the parameter was found; the number itself goes to value.
    EXPECT_EQ(kffPartParamInt(&lines, 0, &value, "MinBFV"), 1);
    EXPECT_EQ(value, 3);
    EXPECT_NE(logText.find("Parsing code part 0"), std::string::npos);
}

TEST_F(KffFileTest, EmptyGroupsAndMessagesStillHaveTheirPlace) {
    KffPartSpec p;
    p.params = "Part=Main";
    ASSERT_EQ(parse(nxtest::kffBuild({p}).bytes), 0);
    EXPECT_STREQ(kffPartMessage(&lines, 0), "");
    KffLine line{};
    ASSERT_TRUE(kffLineAt(&lines, lines.parts[0].eeprom, &line));
    EXPECT_EQ(line.length, 0);
    ASSERT_TRUE(kffLineAt(&lines, lines.parts[0].code, &line));
    EXPECT_EQ(line.length, 0);
    // An empty group is kept as a line of length 0, which takes just its two length bytes. The
    // group after it therefore begins 2 bytes on, and an offset stays valid even where there is
    // nothing to read.
    EXPECT_EQ(lines.parts[0].code, lines.parts[0].eeprom + 2);
}

TEST_F(KffFileTest, AtMostFourPartsAreRead) {
    std::vector<KffPartSpec> parts;
    for (const char* name : {"Main", "Second", "Third", "Fourth", "Fifth"})
        parts.push_back(smallPart(name, 1, 1));
    // Parts beyond the fourth are no error: the result is still 0.
    ASSERT_EQ(parse(nxtest::kffBuild(parts).bytes), 0);
    EXPECT_EQ(lines.partsRead, 4);
    EXPECT_EQ(kffFindPart(&lines, "Fourth"), 3);
    EXPECT_EQ(kffFindPart(&lines, "Fifth"), -1);
    EXPECT_EQ(kffFindPart(&lines, "Sec"), 1); // the name's length decides
    EXPECT_EQ(kffFindPart(&lines, "Mainly"), -1);
    EXPECT_EQ(kffFindPart(&lines, "MainMainMainMainMainM"), -1); // 21 characters
    // The log counts parts from 0, so number 4 would be the fifth part.
    EXPECT_EQ(logText.find("Parsing code part 4"), std::string::npos);
}

TEST_F(KffFileTest, ParameterLookups) {
    const KffBytes line = storedLine("Part=Main,ML=0,EL=4,CL=120,Nonce=00FF,Empty=,Tail");
    char value[8];
    // The length is always compared, the text only where value is given, which lets the cases of
    // length 0 leave it out.
    struct Case {
        const char* key;
        size_t capacity;
        int length;
        const char* value = nullptr;
    } cases[] = {
        {"EL", sizeof value, 1, "4"},
        {"CL", sizeof value, 3, "120"},
        {"Part", 3, 2, "Ma"},   // cut to capacity - 1
        {"M", sizeof value, 0}, // "ML=0" begins with M but goes on with L: the lookup ends
        {"Nonce", sizeof value, 4, "00FF"},
        {"Empty", sizeof value, 0},
        {"Tail", sizeof value, 0}, // no "=" before the end of the line
        {"X", sizeof value, 0},
        {"Part", 0, 0},
    };
    for (const Case& c : cases) {
        // Filling the buffer with '#' leaves no zero in it, so the text comparison succeeds only
        // if the lookup wrote its own terminator. "Part" with capacity 3 must give "Ma" and a
        // zero.
        std::memset(value, '#', sizeof value);
        EXPECT_EQ(kffParamGet(line.data(), value, c.capacity, c.key), c.length) << c.key;
        if (c.value) {
            EXPECT_STREQ(value, c.value) << c.key;
        }
    }
    int n = -1;
    EXPECT_EQ(kffParamInt(&n, line.data(), "EL"), 1);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(kffParamInt(&n, line.data(), "M"), 0);
    // A line shorter than the key finds nothing.
    const KffBytes shortLine = storedLine("A=1");
    // The key starts with the whole text of the line, so the characters alone do not end the
    // comparison; the stored length of 3 has to.
    EXPECT_EQ(kffParamGet(shortLine.data(), value, sizeof value, "A=1,B"), 0);
    // Long numbers saturate instead of wrapping.
    const KffBytes big = storedLine("N=99999999999999999999,M=-7");
    // Returns 1 although the number does not fit an int: saturating counts as found.
    EXPECT_EQ(kffParamInt(&n, big.data(), "N"), 1);
    EXPECT_EQ(n, INT32_MAX);
    EXPECT_EQ(kffParamInt(&n, big.data(), "M"), 1);
    EXPECT_EQ(n, -7);
}

// Every error of the reader, with the message it logs, the parts it leaves read.
TEST_F(KffFileTest, DamagedFilesEndWithTheirCode) {
    const std::vector<KffPartSpec> good = {smallPart("Main"), smallPart("Other")};
    const KffImage image = nxtest::kffBuild(good);
    // The offsets of the writer, as positions in image.bytes. They let each case hit a chosen
    // field without counting bytes by hand.
    const auto& p0 = image.parts[0];
    const auto& p1 = image.parts[1];

    struct Case {
        const char* what;
        KffBytes bytes;
        int result;
        // Counts only parts that were read to the end and passed their checksum, so damage in the
        // second part leaves 1 and damage in the first leaves 0.
        int partsRead;
        const char* message; // none: no error line at all
    };
    // Works on a copy, so the cases do not affect each other. XOR with a nonzero value is sure to
    // change the byte, whatever it was.
    auto changed = [&](size_t at, uint8_t x) {
        KffBytes b = image.bytes;
        b[at] ^= x;
        return b;
    };
    auto cut = [&](size_t length) {
        return KffBytes(image.bytes.begin(), image.bytes.begin() + length);
    };
    std::vector<KffPartSpec> v4 = good;
    v4[1].version = 4;
    // The two header cases differ in kind: this text is one character short, so its length is
    // wrong, while the next has the right length of 28 and one letter in the other case.
    std::vector<KffPartSpec> badHeader = good;
    badHeader[0].header = "Norvane Energy firmware fil";
    std::vector<KffPartSpec> otherHeader = good;
    otherHeader[1].header = "Norvane Energy Firmware file";
    std::vector<KffPartSpec> badSum = good;
    badSum[1].checksum = 0x12345678;
    // The second code line of the first part, with 11 data bytes: its length is at +0 and +1, the
    // data from +2, the checksum at +13. Cutting at +7 leaves 5 data bytes, hence "result = 5"
    // below; cutting at +13 leaves none of the checksum, hence 0. XOR of 0x70 into the high length
    // byte turns 11 into 28683.
    const size_t codeLine = p0.code[1];

    const Case cases[] = {
        {"version 4", nxtest::kffBuild(v4).bytes, KFF_VERSION, 1,
         "File version mismatch. file = 4, expected = 5"},
        {"short header text", nxtest::kffBuild(badHeader).bytes, KFF_FORMAT, 0,
         "File format error"},
        {"other header text", nxtest::kffBuild(otherHeader).bytes, KFF_FORMAT, 1,
         "File format error"},
        {"code line byte", changed(codeLine + 4, 0x01), KFF_FORMAT, 0,
         "File format line checkum error"},
        {"code line checksum byte", changed(codeLine + 2 + 11, 0x80), KFF_FORMAT, 0,
         "File format line checkum error"},
        {"parameter line byte", changed(p1.params + 3, 0x04), KFF_FORMAT, 1,
         "File format line checkum error"},
        {"message line byte", changed(p0.messages[0] + 2, 0x10), KFF_FORMAT, 0,
         "File format line checkum error"},
        {"part checksum", changed(p0.checksum + 1, 0x01), KFF_PART_CHECKSUM, 0, nullptr},
        {"stored part checksum", nxtest::kffBuild(badSum).bytes, KFF_PART_CHECKSUM, 1, nullptr},
        {"ends in the header", cut(10), KFF_READ_FAILED, 0, "Read Failed, result ="},
        {"ends in the version", cut(p0.version + 1), KFF_READ_FAILED, 0, "Read Failed, result = 1"},
        {"ends in the checksum", cut(p0.checksum + 3), KFF_READ_FAILED, 0,
         "Read Failed, result = 3"},
        {"ends in a length", cut(p0.params + 1), KFF_READ_FAILED, 0, "Read Failed, result = 1"},
        {"ends in a code line", cut(codeLine + 2 + 5), KFF_READ_FAILED, 0,
         "Read Failed, result = 5"},
        {"ends before a checksum byte", cut(codeLine + 2 + 11), KFF_READ_FAILED, 0,
         "Read Failed, result = 0"},
        {"ends in the second part", cut(p1.calibration), KFF_READ_FAILED, 1,
         "Read Failed, result = 0"},
        // A length beyond the end of the file reads what is there and stops.
        {"length beyond the file", changed(codeLine + 1, 0x70), KFF_READ_FAILED, 0,
         "Read Failed, result ="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        logText.clear();
        EXPECT_EQ(parse(c.bytes), c.result);
        EXPECT_EQ(lines.partsRead, c.partsRead);
        // A wrong part checksum is told by the result code alone; for those cases the log must
        // hold no error line.
        if (c.message)
            EXPECT_NE(logText.find(std::string("ERR.kffFile: ") + c.message), std::string::npos)
                << logText;
        else
            EXPECT_EQ(logText.find("ERR."), std::string::npos) << logText;
        // The next parse sets up the buffer anew, so this one has to go first.
        kffLineBufferFree(&lines);
    }
    // The untouched image still parses, which shows that the errors above came from the damage and
    // not from the image.
    EXPECT_EQ(parse(image.bytes), 0);
    EXPECT_EQ(lines.partsRead, 2);
}

// Counts in the parameter line that the file does not back: a huge count runs into the end of
// the file, a negative one reads no line.
TEST_F(KffFileTest, CountsAreBoundByTheFile) {
    KffPartSpec p = smallPart("Main", 1, 1);
    // Written by hand instead of with kffCountParams, so that the counts can disagree with the
    // lines. ML and EL are right here, which brings the reader as far as the code lines before the
    // count of CL leads it past the end.
    p.params = "Part=Main,ML=2,EL=1,CL=2147483647";
    EXPECT_EQ(parse(nxtest::kffBuild({p}).bytes), KFF_READ_FAILED);
    kffLineBufferFree(&lines);
    p.params = "Part=Main,ML=2,EL=-5,CL=1";
    // The file holds no eeprom line either, so a reader that takes -5 as none finds the code line
    // where it expects it. Had a line been left in, it would be read as code.
    p.eeprom.clear();
    EXPECT_EQ(parse(nxtest::kffBuild({p}).bytes), 0);
    KffLine line{};
    ASSERT_TRUE(kffLineAt(&lines, lines.parts[0].eeprom, &line));
    EXPECT_EQ(line.length, 0);
}

TEST_F(KffFileTest, FilesOnDisk) {
    // The process id keeps test runs that go on at the same time out of each other's directory.
    const fs::path dir = fs::temp_directory_path() / ("kff_test_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "1170202.kff").string();
    ASSERT_TRUE(nxtest::kffWriteFile(path, nxtest::kffBuild({smallPart("Main")}).bytes));

    KffFile file;
    ASSERT_EQ(kffFileOpen(&file, path.c_str()), 0);
    EXPECT_EQ(file.size, fs::file_size(path));
    ASSERT_EQ(kffLineBufferInit(&lines, file.size), 0);
    EXPECT_EQ(kffFileParse(&file, &lines), 0);
    EXPECT_EQ(kffFindPart(&lines, "Main"), 0);
    kffFileClose(&file);
    EXPECT_NE(logText.find("INF.kffFile: Open " + path + " for reading"), std::string::npos);

    // The second path exists but is a directory; it must be refused with the same code and message
    // as a missing file.
    for (const std::string& bad : {(dir / "missing.kff").string(), dir.string()}) {
        logText.clear();
        EXPECT_EQ(kffFileOpen(&file, bad.c_str()), KFF_OPEN_FAILED) << bad;
        EXPECT_NE(logText.find("ERR.kffFile: File open failed"), std::string::npos);
    }
    fs::remove_all(dir);
}

TEST_F(KffFileTest, BufferThatCannotBeHad) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator stops the process instead of failing";
#else
    // Half of the address range, a request that malloc cannot meet.
    EXPECT_EQ(kffLineBufferInit(&lines, SIZE_MAX / 2), KFF_NO_BUFFER);
    EXPECT_NE(logText.find("ERR.kffFile: Malloc KFF line buffer failed"), std::string::npos);
    EXPECT_EQ(lines.buffer, nullptr);
    KffFile file;
    kffFileOpenMemory(&file, nullptr, 0);
    // The missing buffer is reported even though the file is empty, so it takes precedence over a
    // failed read.
    EXPECT_EQ(kffFileParse(&file, &lines), KFF_NO_BUFFER);
#endif
}

TEST_F(KffFileTest, DumpShowsEveryPart) {
    ASSERT_EQ(parse(nxtest::kffBuild({smallPart("Main"), smallPart("Two")}).bytes), 0);
    // Needed for the search below: parsing has already logged "Parsing code part 1", which would
    // satisfy "code part 1" without any dump.
    logText.clear();
    kffLineBufferDump(&lines);
    for (const char* text :
         {"KFF line buffer dump.", "2 code parts", "code part 1", "KFF file version = 5",
          "|Part=Two,ML=2,EL=2,CL=3,MinBFV=3|", "Message dump\n first line\nsecond\n"})
        EXPECT_NE(logText.find(text), std::string::npos) << text;
}

} // namespace
