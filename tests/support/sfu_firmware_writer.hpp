#pragma once
// Test side of the XML firmware file: builds files of both update paths from a few fields, with
// every part open to damage (a block that is no base64, a comment among the blocks, an id in
// hexadecimal, a missing element, a file that is no XML). Written from the file format alone:
// its own base64 encoder, its own XML text, nothing shared with the reader under test.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nxtest {

using SfuBytes = std::vector<uint8_t>;

struct SfuRate {
    std::string baud; // attribute texts as they stand in the file
    std::string br0;
    std::string mctl;
};

struct SfuFirmwareLayout {
    std::optional<std::string> content = "1"; // nullopt: no element (the legacy path)
    std::optional<std::string> id = "16662";  // decimal text of the version word (0x4116)
    std::optional<std::string> version = "1.16";
    std::optional<std::string> nonce = std::string(80, 'A');
    std::optional<std::string> modelId = "0xA040:0xA07F";
    std::optional<std::string> modelDescription = "Solar chargers";
    std::optional<std::string> minver; // attribute of kwb.updater; nullopt: no attribute
    std::vector<SfuRate> rates;        // kwb.updater's rate children
    // Children of kwb.app and kwb.blocks as XML fragments (sfuBlock, sfuComment, or any text);
    // nullopt: no element at all.
    std::optional<std::vector<std::string>> app = std::vector<std::string>{};
    std::optional<std::vector<std::string>> legacy;
    std::optional<std::string> vregs; // the inner XML of kwb.vregs; nullopt: no element
};

std::string sfuBase64(const SfuBytes& bytes);
// One block child: "<block>" + base64 of (address low, address high, data...) + "</block>".
std::string sfuBlock(uint16_t address, const SfuBytes& data);
std::string sfuBlockText(const std::string& text); // any text as a block
std::string sfuComment(const std::string& text);
// `count` blocks of `size` data bytes each from address 0x1000 on, with data that tells the
// blocks apart.
std::vector<std::string> sfuImageBlocks(size_t count, size_t size = 32, uint8_t seed = 1);
// The data of the blocks above (address prefix included), in order, for comparison with what a
// device received.
std::vector<SfuBytes> sfuImageBlockBytes(size_t count, size_t size = 32, uint8_t seed = 1);

std::string sfuFirmwareXml(const SfuFirmwareLayout& layout);
// Writes the text to the path; false when it cannot.
bool sfuWriteFile(const std::string& path, const std::string& text);

} // namespace nxtest
