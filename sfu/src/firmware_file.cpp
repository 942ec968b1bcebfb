/*
 * Loads an XML firmware file into a property tree and turns its nodes into usable values: texts,
 * integers, settings, rates and binary blocks. Both loaders parse into a local tree and swap it in
 * only on success, so a failed parse does not leave the caller with half a tree. The accessors
 * differ on a missing node: firmwareMinVersion and firmwareContent return a default, while those
 * built on get_child throw. Blocks are base64 text, decoded one child node at a time.
 * productIdsMatch needs no tree and tests an id against a list of ids and ranges.
 */
#include "firmware_file.hpp"

#include "kwb_serial.hpp"
#include "program.hpp"
#include "vreg.hpp"

#include "plt/nx_log.hpp"

#include <boost/property_tree/xml_parser.hpp>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pt = boost::property_tree;

namespace nxdirect {

namespace {

constexpr const char* kModule = "firmware";
constexpr int kExitBadFile = 29;

// Comments are kept as nodes of their own by the reader; they are never content.
bool isComment(const std::string& name) {
    return name == "<xmlcomment>";
}

// Appends in file order and does not clear the list first. If a block is invalid, the exception
// leaves the blocks decoded before it in the list.
void decodeBlocks(const FirmwareTree& tree, const char* path, BlockList& blocks) {
    const FirmwareTree& parent = tree.get_child(path);
    for (const auto& [name, child] : parent) {
        // The reader stores the parent's attributes as a child node too; without this test they
        // would be added as an empty block.
        if (isComment(name) || name == "<xmlattr>") {
            continue;
        }
        blocks.push_back(base64Decode(child.data()));
    }
}

// Entries are 0 to 63 for the alphabet and -1 for all other bytes, including '=', blanks and line
// breaks. 'A' maps to 0, 'a' to 26, '0' to 52 and '/' to 63.
constexpr std::array<int8_t, 256> makeBase64Table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) {
        v = -1;
    }
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    }
    return t;
}
constexpr auto kBase64 = makeBase64Table();

} // namespace

// Malformed XML leaves here as an exception, whereas firmwareRead turns it into a program exit.
void firmwareParse(std::string_view text, FirmwareTree& tree) {
    std::istringstream in{std::string(text)};
    FirmwareTree parsed;
    pt::read_xml(in, parsed, pt::xml_parser::trim_whitespace);
    tree.swap(parsed);
}

void firmwareRead(const std::string& fileName, FirmwareTree& tree) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(fileName, ec);
    // The absolute path serves the log only; if it cannot be formed, the name is logged as given.
    // The file is read by its original name either way.
    nxLogInfo(kModule, "reading %s", ec ? fileName.c_str() : absolute.c_str());
    try {
        FirmwareTree parsed;
        pt::read_xml(fileName, parsed, pt::xml_parser::trim_whitespace);
        tree.swap(parsed);
    } catch (const pt::xml_parser_error& e) {
        nxLogError(kModule, "%s", e.what());
        programExit(kExitBadFile);
    } catch (...) {
        nxLogError(kModule, "Invalid firmware file");
        programExit(kExitBadFile);
    }
}

std::string firmwareMinVersion(const FirmwareTree& tree) {
    return tree.get<std::string>("kwb.updater.<xmlattr>.minver", "0");
}

void firmwareLoadRates(const FirmwareTree& tree, KwbSerial& link) {
    kwbLoadRates(link, tree);
}

void firmwareLoadSettings(const FirmwareTree& tree, VregList& list) {
    list.load(tree);
}

int firmwareContent(const FirmwareTree& tree) {
    const auto text = tree.get_optional<std::string>("kwb.firmware.content");
    // 255 is returned both for a missing element and for text that is not an integer, so callers
    // cannot tell the two apart.
    if (!text) {
        return 255;
    }
    const auto value = tree.get_optional<int>("kwb.firmware.content");
    return value ? *value : 255;
}

int firmwareId(const FirmwareTree& tree) {
    const std::string& text = tree.get_child("kwb.firmware.id").data();
    // A decimal integer and nothing else: "0x4150" is not a version word of this file format.
    if (text.empty() || text.size() > 10) {
        throw pt::ptree_bad_data("conversion of data to type \"int\" failed", text);
    }
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    // A sign with no digits after it would otherwise pass as 0.
    if (i == text.size()) {
        throw pt::ptree_bad_data("conversion of data to type \"int\" failed", text);
    }
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            throw pt::ptree_bad_data("conversion of data to type \"int\" failed", text);
        }
        value = value * 10 + (text[i] - '0');
    }
    if (text[0] == '-') {
        value = -value;
    }
    // The length test alone is not enough: 9999999999 has ten digits but exceeds INT_MAX.
    if (value < INT_MIN || value > INT_MAX) {
        throw pt::ptree_bad_data("conversion of data to type \"int\" failed", text);
    }
    return static_cast<int>(value);
}

// get_child throws when the node is missing, while an element that exists but is empty gives an
// empty string. The three getters below behave the same way.
std::string firmwareNonce(const FirmwareTree& tree) {
    return tree.get_child("kwb.firmware.nonce").data();
}
std::string firmwareModelId(const FirmwareTree& tree) {
    return tree.get_child("kwb.model.id").data();
}
std::string firmwareModelDescription(const FirmwareTree& tree) {
    return tree.get_child("kwb.model.description").data();
}
std::string firmwareVersionText(const FirmwareTree& tree) {
    return tree.get_child("kwb.firmware.version").data();
}

void firmwareAppBlocks(const FirmwareTree& tree, BlockList& blocks) {
    decodeBlocks(tree, "kwb.app", blocks);
}
void firmwareLegacyBlocks(const FirmwareTree& tree, BlockList& blocks) {
    decodeBlocks(tree, "kwb.blocks", blocks);
}

ByteBlock base64Decode(std::string_view text) {
    size_t end = text.size();
    size_t pad = 0;
    // At most two padding signs are dropped; a third reaches the table and is rejected. Padding is
    // optional: "TWE=" and "TWE" both decode to "Ma".
    while (end > 0 && text[end - 1] == '=' && pad < 2) {
        --end;
        ++pad;
    }
    ByteBlock out;
    out.reserve(end * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < end; ++i) {
        // The cast matters because plain char can be signed, and a byte above 0x7F would then give
        // a negative index.
        const int8_t v = kBase64[static_cast<unsigned char>(text[i])];
        if (v < 0) {
            throw firmware_error("invalid base64 character in block");
        }
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        // Each character adds 6 bits and a byte leaves as soon as 8 are there. For "TWFu" the bits
        // left over after each character are 6, 4, 2 and 0, giving the three bytes of "Man". The
        // mask removes bits already written.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(acc >> bits));
            acc &= (1u << bits) - 1;
        }
    }
    // Fewer than 8 bits can remain here, and they are dropped.
    return out;
}

bool productIdsMatch(uint16_t productId, std::string_view list) {
    auto number = [](std::string_view text) {
        const std::string s(text);
        // Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10. Text without a
        // number reads as 0. The copy above supplies the terminating null that strtoul needs.
        return static_cast<uint16_t>(std::strtoul(s.c_str(), nullptr, 0));
    };
    size_t start = 0;
    // The last item sets start to one past the size, which ends the loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string_view::npos) {
            comma = list.size();
        }
        const std::string_view item = list.substr(start, comma - start);
        const size_t colon = item.find(':');
        if (colon == std::string_view::npos) {
            if (number(item) == productId) {
                return true;
            }
        } else {
            const uint16_t low = number(item.substr(0, colon));
            const uint16_t high = number(item.substr(colon + 1));
            // Both ends belong to the range: with "0x203,0xA040:0xA07F" the id 0xA07F matches the
            // second item. A range whose low end is above its high end matches nothing.
            if (productId >= low && productId <= high) {
                return true;
            }
        }
        start = comma + 1;
    }
    return false;
}

} // namespace nxdirect
