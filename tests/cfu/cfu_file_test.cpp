// The update file reader: raw images and cfum files, read from disk and from memory in chunks
// of every size, with the blocks chosen by product and versions.
#include "cfu_file.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// The default chunk of 64 KiB is larger than every text in these tests, so a call without a chunk
// size hands the file over in one piece.
int parse(const std::string& xml, size_t chunk = 64 * 1024) {
    return cfuParseCfum(reinterpret_cast<const uint8_t*>(xml.data()), xml.size(), chunk);
}

// rootAttrs goes straight behind the element name, so a caller has to begin it with a space of its
// own, as in " minCfuVersion=...".
std::string cfum(const std::string& body, const std::string& rootAttrs = "") {
    return "<?xml version=\"1.0\"?>\n<cfum" + rootAttrs + ">\n" + body + "</cfum>\n";
}

class TempFile {
  public:
    TempFile(const std::string& suffix, const std::string& content) {
        // mkdtemp puts the unique name in place of the six X, so this has to be a writable array
        // and not a pointer to a literal.
        char dir[] = "/tmp/cfu_file_testXXXXXX";
        dir_ = mkdtemp(dir);
        path_ = dir_ + "/update" + suffix;
        FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
    }
    // The file goes first, because rmdir removes just an empty directory.
    ~TempFile() {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    const char* path() const { return path_.c_str(); }

  private:
    std::string dir_, path_;
};

TEST(CfuFile, VersionTextsPlaceTheirComponents) {
    // Components are read as hexadecimal and placed from the top byte down, with zeros for those
    // absent: "1.10" gives 01, 10, 00. In the last row 0x123 keeps its low byte 0x23.
    const struct {
        const char* text;
        uint32_t version;
    } rows[] = {
        {"2.0.3", 0x020003}, {"1.10", 0x011000},   {"2.1.0", 0x020100},
        {"1", 0x010000},     {"ff-1-2", 0xFF0102}, {"123.4", 0x230400}, // cut to 8 bits
    };
    for (const auto& r : rows)
        EXPECT_EQ(cfuParseVersion(r.text), r.version) << r.text;
    // A version that fits 16 bits has two parts and moves up one byte, so that it compares with
    // three-part versions. One that already has three parts stays as it is.
    EXPECT_EQ(cfuNormVersion(0x0110), 0x011000u);
    EXPECT_EQ(cfuNormVersion(0x020105), 0x020105u);
}

TEST(CfuFile, ARawFileIsOneBlockForEveryDevice) {
    // Multiples of three wrap at 256, so the last byte is 999 * 3 = 2997, cut to 181. A block that
    // was shifted or cut short would not end in it.
    std::string content(1000, '\0');
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 3);
    TempFile f(".bin", content);
    ASSERT_EQ(cfuReadUpdateFile(f.path()), 1);
    // Product 0x1234 and versions of zero are named nowhere in the file: a raw image carries no
    // conditions that could turn them down.
    CfuBlock* b = cfuSelectBlock(nullptr, 0, 0x1234, 0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->data.size(), 1000u);
    EXPECT_EQ(b->data[999], static_cast<uint8_t>(999 * 3));
    // Passing a block asks for the next match behind it, and a raw file has no second one.
    EXPECT_EQ(cfuSelectBlock(b, 0, 0x1234, 0), nullptr);
    // Progress is the share of the block taken.
    EXPECT_EQ(cfuBlockProgress(b), 0);
    for (int i = 0; i < 500; ++i)
        cfuBlockNextByte(b);
    EXPECT_EQ(cfuBlockProgress(b), 50);
    // A negative result marks the end of the block; the loop takes the 500 bytes that are left.
    while (cfuBlockNextByte(b) >= 0) {
    }
    EXPECT_EQ(cfuBlockProgress(b), 100);

    TempFile empty(".bin", "");
    EXPECT_EQ(cfuReadUpdateFile(empty.path()), 0);
    EXPECT_EQ(cfuReadErrorCode(), CFU_READ_EMPTY);
    // A path that cannot be opened also returns 0 but leaves the code at OK, so a caller must test
    // the return value and not the code alone. It also shows that the earlier CFU_READ_EMPTY does
    // not linger.
    EXPECT_EQ(cfuReadUpdateFile("/nonexistent/update.cfum"), 0);
    EXPECT_EQ(cfuReadErrorCode(), CFU_READ_OK);
}

TEST(CfuFile, FirmwareTextBecomesItsBytesWhateverTheChunkBorders) {
    const std::string xml = cfum("<block><productId>104</productId>"
                                 "<firmware>0a1B</firmware><firmware>ff00Cc</firmware>"
                                 "</block>\n");
    // With a chunk of 1 each digit of a pair arrives in a different piece, and the other small
    // sizes split tags and pairs at varying places. The last size takes the text whole.
    for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64 * 1024}}) {
        ASSERT_EQ(parse(xml, chunk), 1) << chunk;
        CfuBlock* b = cfuFirstBlock();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->data, (Bytes{0x0A, 0x1B, 0xFF, 0x00, 0xCC})) << chunk;
        // The product id is read as hexadecimal without a prefix: the text 104 is 0x104, not
        // decimal 104.
        EXPECT_EQ(b->productIds, (std::vector<uint16_t>{0x104}));
    }
    // The same from a file.
    TempFile f(".cfum", xml);
    ASSERT_EQ(cfuReadUpdateFile(f.path()), 1);
    EXPECT_EQ(cfuFirstBlock()->data, (Bytes{0x0A, 0x1B, 0xFF, 0x00, 0xCC}));
}

TEST(CfuFile, BrokenFilesAreRefusedWithTheirCodes) {
    const struct {
        std::string xml;
        int code;
    } rows[] = {
        {cfum("<block><firmware>0a 1B</firmware></block>"), CFU_READ_MALFORMED},
        {cfum("<block><firmware>0a1</firmware></block>"), CFU_READ_MALFORMED},   // half a byte
        {cfum("<block><productId>104</productId></block>"), CFU_READ_MALFORMED}, // no bytes
        {"<other><block><firmware>00</firmware></block></other>", CFU_READ_MALFORMED},
        {cfum("<block><firmware>00</firmware></block>", " minCfuVersion=\"2.1.0\""),
         CFU_READ_TOO_NEW},
        {"<cfum><block><firmware>00</firmware>", CFU_READ_MALFORMED}, // cut short
        {"<!DOCTYPE cfum [<!ENTITY x \"00\">]><cfum><block><firmware>&x;</firmware></block>"
         "</cfum>",
         CFU_READ_MALFORMED},
        {"<!DOCTYPE cfum SYSTEM \"file:///etc/passwd\"><cfum/>", CFU_READ_MALFORMED},
        {cfum("<block><firmware>" + std::string(4096, '0') + "</firmware></block>"),
         CFU_READ_MALFORMED},
        {cfum(std::string(20 * 3, '\0')
                  .replace(0, 60,
                           [] {
                               // Twenty tags of 3 characters fill exactly the 60 placeholder
                               // bytes, so no NUL is left in the text.
                               std::string t;
                               for (int i = 0; i < 20; ++i)
                                   t += "<a>";
                               return t;
                           }()) +
              std::string(20 * 4, '\0')
                  .replace(0, 80,
                           [] {
                               // The closing tags take 4 characters each, 80 in all. With them the
                               // document is well formed, and the depth is what gets it refused.
                               std::string t;
                               for (int i = 0; i < 20; ++i)
                                   t += "</a>";
                               return t;
                           }())),
         CFU_READ_MALFORMED}, // nested too deep
    };
    // Messages show the first 80 characters, since one of the rows holds 4096 digits.
    for (const auto& r : rows) {
        EXPECT_EQ(parse(r.xml), 0) << r.xml.substr(0, 80);
        EXPECT_EQ(cfuReadErrorCode(), r.code) << r.xml.substr(0, 80);
    }
    // The version of this program itself is accepted, and 4095 digits... are odd: 4094 fit.
    EXPECT_EQ(parse(cfum("<block><firmware>00</firmware></block>", " minCfuVersion=\"2.0.3\"")), 1);
    EXPECT_EQ(parse(cfum("<block><firmware>" + std::string(4094, '1') + "</firmware></block>")), 1);
    // Two digits make a byte, so 4094 digits give 2047 bytes.
    EXPECT_EQ(cfuFirstBlock()->data.size(), 2047u);
}

TEST(CfuFile, BlocksAreChosenByProductAndVersionsInFileOrder) {
    // The first block is for two products, the second for any product with a bootloader from
    // 2.1.0, the third has no condition of its own. The root's minimum of 1.20 holds for all
    // three.
    const std::string xml = cfum("<minAppVersion>1.20</minAppVersion>\n"
                                 "<block><productId>104</productId><productId>105</productId>"
                                 "<minAppVersion>1.10</minAppVersion>"
                                 "<firmware>01</firmware></block>\n"
                                 "<block><minBlVersion>2.1.0</minBlVersion>"
                                 "<firmware>02</firmware></block>\n"
                                 "<block><firmware>03</firmware></block>\n");
    ASSERT_EQ(parse(xml), 1);
    CfuBlock* first = cfuFirstBlock();
    ASSERT_NE(first, nullptr);
    // The root's minimum raises the block's lower one.
    EXPECT_EQ(first->minAppVersion, 0x012000u);
    EXPECT_EQ(first->minBlVersion, 0u);

    // The single firmware byte tells which block was chosen, and -1 stands for none.
    auto chosen = [](CfuBlock* after, uint32_t boot, uint16_t product, uint32_t app) {
        CfuBlock* b = cfuSelectBlock(after, boot, product, app);
        return b == nullptr ? -1 : b->data[0];
    };
    EXPECT_EQ(chosen(nullptr, 0x020000, 0x104, 0x012000), 1);
    EXPECT_EQ(chosen(nullptr, 0x020000, 0x105, 0x0120), 1); // shifted: 0x012000
    EXPECT_EQ(chosen(nullptr, 0x020000, 0x106, 0x012000), 3);
    // A bootloader exactly at the minimum is enough, and block 2 wins over block 3 because it
    // comes first in the file.
    EXPECT_EQ(chosen(nullptr, 0x020100, 0x106, 0x012000), 2);
    // One below the root's 0x012000 rules out even the third block, which names no version itself.
    EXPECT_EQ(chosen(nullptr, 0x020000, 0x104, 0x011FFF), -1);
    EXPECT_EQ(chosen(first, 0x020000, 0x104, 0x012000), 3); // the next one after it
}

} // namespace
