// The firmware file reader against files written by the test-side writer and against known
// base64 texts.
#include "sfu/src/firmware_file.hpp"

#include "tests/support/sfu_firmware_writer.hpp"

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

using namespace nxdirect;
using nxtest::SfuFirmwareLayout;

namespace {

// Writes the layout out as XML and reads it back through the reader under test. The tree does not
// follow later changes to the layout, so a test that alters a field has to parse again. Errors
// from the reader pass through to the caller.
FirmwareTree parse(const SfuFirmwareLayout& layout) {
    FirmwareTree tree;
    firmwareParse(nxtest::sfuFirmwareXml(layout), tree);
    return tree;
}

} // namespace

TEST(SfuBase64, KnownTextsAndPadding) {
    struct Row {
        const char* text;
        ByteBlock bytes;
    };
    // Padding is optional: "TWE" and "TWE=" give the same two bytes. Three characters carry 18
    // bits, of which 16 make bytes and the last two are dropped; the six of "AAEC/w" carry 36
    // bits, so four bytes and four spare bits.
    const Row rows[] = {
        {"TWFu", {'M', 'a', 'n'}},
        {"TWE", {'M', 'a'}},
        {"TWE=", {'M', 'a'}},
        {"TQ", {'M'}},
        {"TQ==", {'M'}},
        {"", {}},
        {"AAEC/w", {0x00, 0x01, 0x02, 0xFF}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(base64Decode(row.text), row.bytes) << row.text;
    }
    // Refused are whitespace inside the text, data after a padding sign, a character outside the
    // alphabet, and the URL-safe alphabet with its minus and underscore.
    for (const char* bad : {"TW\nFu", "TW Fu", "TW=u", "TWF*", "-_-_"}) {
        EXPECT_THROW(base64Decode(bad), firmware_error) << bad;
    }
}

TEST(SfuFirmware, AccessorsOfANonceFile) {
    SfuFirmwareLayout layout;
    layout.content = "2";
    // Decimal 16662 is 0x4116, the form the check below uses.
    layout.id = "16662";
    layout.nonce = "00112233";
    layout.minver = "1.0.9";
    // A block starts with its 16-bit number, low byte first: 0x1234 becomes 0x34, 0x12 ahead of
    // the data. A block without data still decodes to those two bytes.
    layout.app = {nxtest::sfuBlock(0x1234, {0xAA, 0xBB}), nxtest::sfuBlock(0x0001, {})};
    const FirmwareTree tree = parse(layout);
    EXPECT_EQ(firmwareContent(tree), 2);
    EXPECT_EQ(firmwareId(tree), 0x4116);
    EXPECT_EQ(firmwareNonce(tree), "00112233");
    EXPECT_EQ(firmwareModelId(tree), "0xA040:0xA07F");
    EXPECT_EQ(firmwareModelDescription(tree), "Solar chargers");
    EXPECT_EQ(firmwareVersionText(tree), "1.16");
    EXPECT_EQ(firmwareMinVersion(tree), "1.0.9");
    BlockList blocks;
    firmwareAppBlocks(tree, blocks);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (ByteBlock{0x34, 0x12, 0xAA, 0xBB}));
    EXPECT_EQ(blocks[1], (ByteBlock{0x01, 0x00}));
    // Each call decodes again and appends.
    firmwareAppBlocks(tree, blocks);
    EXPECT_EQ(blocks.size(), 4u);
    // The layout sets no legacy blocks, and asking for them is an error instead of an empty list.
    EXPECT_THROW(firmwareLegacyBlocks(tree, blocks), boost::property_tree::ptree_bad_path);
}

TEST(SfuFirmware, ContentSelectsThePath) {
    struct Row {
        std::optional<std::string> content;
        int expected;
    };
    // A missing element and a text that is no number both read as 255. Other numbers come back
    // unchanged, even 7 and 0, so a caller has to handle values it does not know.
    const Row rows[] = {{"1", 1}, {"2", 2}, {std::nullopt, 255}, {"abc", 255}, {"7", 7}, {"0", 0}};
    for (const Row& row : rows) {
        SfuFirmwareLayout layout;
        layout.content = row.content;
        EXPECT_EQ(firmwareContent(parse(layout)), row.expected) << row.content.value_or("absent");
    }
}

// The two exception types tell the cases apart: bad data means the element is there but its whole
// text is not a decimal number, as with the trailing letter of "12a"; bad path means that there is
// no such element.
TEST(SfuFirmware, FirmwareIdIsDecimalOnly) {
    SfuFirmwareLayout layout;
    layout.id = "0x4150";
    EXPECT_THROW(firmwareId(parse(layout)), boost::property_tree::ptree_bad_data);
    layout.id = "12a";
    EXPECT_THROW(firmwareId(parse(layout)), boost::property_tree::ptree_bad_data);
    layout.id = std::nullopt;
    EXPECT_THROW(firmwareId(parse(layout)), boost::property_tree::ptree_bad_path);
    layout.id = "  16720\n";
    EXPECT_EQ(firmwareId(parse(layout)), 16720); // texts are trimmed
}

// An optional left empty in the layout leaves its element out of the file. The minimum version
// alone has a fallback here; the other accessors throw, so callers must be ready for a file
// without these elements.
TEST(SfuFirmware, MissingElementsAndDefaults) {
    SfuFirmwareLayout layout;
    layout.nonce = std::nullopt;
    layout.modelId = std::nullopt;
    layout.modelDescription = std::nullopt;
    layout.app = std::nullopt;
    const FirmwareTree tree = parse(layout);
    EXPECT_EQ(firmwareMinVersion(tree), "0"); // no updater element
    EXPECT_THROW(firmwareNonce(tree), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(firmwareModelId(tree), boost::property_tree::ptree_bad_path);
    EXPECT_THROW(firmwareModelDescription(tree), boost::property_tree::ptree_bad_path);
    BlockList blocks;
    EXPECT_THROW(firmwareAppBlocks(tree, blocks), boost::property_tree::ptree_bad_path);

    layout.rates = {{.baud = "115200", .br0 = "0x24", .mctl = "0x84"}};
    EXPECT_EQ(firmwareMinVersion(parse(layout)), "0"); // updater without minver
}

TEST(SfuFirmware, BlockTextsCommentsAndDamage) {
    SfuFirmwareLayout layout;
    // An empty list is not the same as an absent one: here the application part exists without
    // blocks and reads as no blocks, while std::nullopt makes the same call throw.
    layout.app = std::vector<std::string>{};
    BlockList blocks;
    firmwareAppBlocks(parse(layout), blocks);
    EXPECT_TRUE(blocks.empty());

    // Line breaks around the text are trimmed; comments between blocks are no blocks.
    layout.app = {nxtest::sfuComment(" first page "), nxtest::sfuBlockText("\n  TWFu\n  "),
                  nxtest::sfuComment("end")};
    firmwareAppBlocks(parse(layout), blocks);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0], (ByteBlock{'M', 'a', 'n'}));

    // A line break inside the text fails; the blocks before it stay in the list.
    blocks.clear();
    layout.app = {nxtest::sfuBlockText("TWFu"), nxtest::sfuBlockText("TW\nFu"),
                  nxtest::sfuBlockText("TWFu")};
    // Blocks are appended as they are decoded, so the third one is never reached and the first
    // remains. A caller that catches the error must not take the list as complete, and must clear
    // it before trying again.
    EXPECT_THROW(firmwareAppBlocks(parse(layout), blocks), firmware_error);
    EXPECT_EQ(blocks.size(), 1u);
}

TEST(SfuFirmware, NotXmlIsTheReadersError) {
    FirmwareTree tree;
    // The first text closes an element that is not the open one, the second has no element at all.
    // Both surface as the XML parser's own exception type, not as firmware_error.
    EXPECT_THROW(firmwareParse("<kwb><firmware></kwb>", tree),
                 boost::property_tree::xml_parser_error);
    EXPECT_THROW(firmwareParse("plain text", tree), boost::property_tree::xml_parser_error);
}

TEST(SfuProductIds, ListsRangesAndNumberBases) {
    struct Row {
        const char* list;
        uint16_t id;
        bool match;
    };
    // Both ends of a range match, and 0xA042 falls in the gap between two ranges. Each number
    // carries its own base: 0300 is octal 192, 768 is decimal for 0x0300. 0x10300 loses its upper
    // bits and so matches 0x0300.
    const Row rows[] = {
        {"0x0300", 0x0300, true},
        {"0x0300", 0x0301, false},
        {"0xA040:0xA07F", 0xA040, true},
        {"0xA040:0xA07F", 0xA07F, true},
        {"0xA040:0xA07F", 0xA080, false},
        {"0xA040:0xA041,0xA044:0xA04B", 0xA042, false},
        {"0xA040:0xA041,0xA044:0xA04B", 0xA045, true},
        {"0300", 0300, true}, // a leading zero is octal
        {"0300", 0x0300, false},
        {"768", 0x0300, true},
        {"0x10300", 0x0300, true}, // cut to 16 bits
        {"0x0203,", 0, true},      // an empty item is product 0
        {"0x0203", 0, false},
    };
    for (const Row& row : rows) {
        // A failure prints the id in decimal, so 0xA080 shows up as 41088.
        EXPECT_EQ(productIdsMatch(row.id, row.list), row.match) << row.list << " " << row.id;
    }
}
