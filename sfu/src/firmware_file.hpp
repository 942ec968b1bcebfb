#pragma once
// The XML firmware file: read once into a property tree, then each step takes what it needs.
// The reader checks only that the XML is well formed; an element is missing only for the step
// that needs it, which gets the tree's error (ptree_bad_path / ptree_bad_data) or a
// `firmware_error` for an undecodable block.
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace nxdirect {

class KwbSerial;
class VregList;

using FirmwareTree = boost::property_tree::ptree;
using ByteBlock = std::vector<uint8_t>;
using BlockList = std::vector<ByteBlock>;

// A block text that is not base64.
class firmware_error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Reads and parses the file, every text trimmed at both ends. A file that cannot be opened or
// is not well formed ends the program with 29, after its reason is logged under "firmware".
void firmwareRead(const std::string& fileName, FirmwareTree& tree);
// The same from a text, for the tests and the fuzz target: throws what the XML reader throws
// (boost::property_tree::xml_parser_error), never ends the program.
void firmwareParse(std::string_view text, FirmwareTree& tree);

// The lowest program version that may process the file; "0" when the file names none.
std::string firmwareMinVersion(const FirmwareTree& tree);
// Appends the file's baud-rate entries to the link's rate list.
void firmwareLoadRates(const FirmwareTree& tree, KwbSerial& link);
// The file's register descriptions, or the built-in ones.
void firmwareLoadSettings(const FirmwareTree& tree, VregList& list);

// 1 or 2: the nonce path; 255 when absent or not a number (the legacy path).
int firmwareContent(const FirmwareTree& tree);
// The image's version word, a decimal integer; anything else throws the tree's error.
int firmwareId(const FirmwareTree& tree);
std::string firmwareNonce(const FirmwareTree& tree);
std::string firmwareModelId(const FirmwareTree& tree);
std::string firmwareModelDescription(const FirmwareTree& tree);
std::string firmwareVersionText(const FirmwareTree& tree);
// Decode every block of kwb.app / kwb.blocks in document order and append them. XML comments
// between the blocks are passed over. Blocks decoded before an error stay in the list.
void firmwareAppBlocks(const FirmwareTree& tree, BlockList& blocks);
void firmwareLegacyBlocks(const FirmwareTree& tree, BlockList& blocks);

// Standard base64 (RFC 4648 alphabet), trailing '=' optional, leftover bits dropped. Any other
// character before the padding, white space included, throws firmware_error.
ByteBlock base64Decode(std::string_view text);

// Product id list: items separated by ",", each an id or a range "a:b" (both ends included),
// every number read as strtoul with base 0 and cut to 16 bits; an empty item is id 0.
bool productIdsMatch(uint16_t productId, std::string_view list);

} // namespace nxdirect
