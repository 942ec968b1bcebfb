/*
 * Produces firmware XML for tests, from single encoded blocks to the whole document. Block data
 * starts as bytes with a two-byte address in front, goes through sfuBase64 and is wrapped by
 * sfuBlockText; sfuFirmwareXml then places such ready-made strings in its sections. Simple values
 * and attributes are escaped on the way, while block items and the vregs text go in as they are,
 * so a test can put comments or malformed markup there.
 */
#include "tests/support/sfu_firmware_writer.hpp"

#include <fstream>

namespace nxtest {

namespace {

// Works one input character at a time, so the ampersands it adds are not escaped again.
std::string escape(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void element(std::string& out, const char* indent, const char* name,
             const std::optional<std::string>& text) {
    // An unset value leaves the element out altogether; an empty string still writes an empty
    // element.
    if (text) {
        out += indent;
        out += "<";
        out += name;
        out += ">" + escape(*text) + "</";
        out += name;
        out += ">\n";
    }
}

} // namespace

std::string sfuBase64(const SfuBytes& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes: 4D 61 6E becomes 19,
    // 22, 5, 46, which is "TWFu".
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    // One or two leftover bytes are filled up with zero bits and padded to four characters: 4D
    // gives "TQ==" and 4D 61 gives "TWE=".
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        const uint32_t v = bytes[i] << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const uint32_t v = bytes[i] << 16 | bytes[i + 1] << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += "=";
    }
    return out;
}

std::string sfuBlock(uint16_t address, const SfuBytes& data) {
    // The address goes in front, low byte first: 0x1000 becomes 00 10.
    SfuBytes bytes{static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8)};
    bytes.insert(bytes.end(), data.begin(), data.end());
    return sfuBlockText(sfuBase64(bytes));
}

// The text is not escaped or checked, so a test can also pass something that is not valid base64.
std::string sfuBlockText(const std::string& text) {
    return "<block>" + text + "</block>";
}

std::string sfuComment(const std::string& text) {
    return "<!--" + text + "-->";
}

std::vector<SfuBytes> sfuImageBlockBytes(size_t count, size_t size, uint8_t seed) {
    std::vector<SfuBytes> blocks;
    for (size_t b = 0; b < count; ++b) {
        // Blocks follow each other without gaps from 0x1000: with size 32, block 1 is at 0x1020.
        // The cast wraps addresses past 0xFFFF.
        const uint16_t address = static_cast<uint16_t>(0x1000 + b * size);
        SfuBytes bytes{static_cast<uint8_t>(address & 0xFF), static_cast<uint8_t>(address >> 8)};
        for (size_t i = 0; i < size; ++i) {
            // Data depends on seed, block and position, modulo 256: with seed 0, byte 2 of block 1
            // is 7 + 26 = 33. Each result holds size + 2 bytes, because the address is in front.
            bytes.push_back(static_cast<uint8_t>(seed + b * 7 + i * 13));
        }
        blocks.push_back(std::move(bytes));
    }
    return blocks;
}

std::vector<std::string> sfuImageBlocks(size_t count, size_t size, uint8_t seed) {
    std::vector<std::string> out;
    // Uses the same bytes as sfuImageBlockBytes, so a test can compare what was received with that
    // function's result for equal arguments.
    for (const SfuBytes& bytes : sfuImageBlockBytes(count, size, seed)) {
        out.push_back(sfuBlockText(sfuBase64(bytes)));
    }
    return out;
}

std::string sfuFirmwareXml(const SfuFirmwareLayout& layout) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<kwb>\n";
    // Either a minimum version or a rate is enough to write the updater element; without both it
    // is absent.
    if (layout.minver || !layout.rates.empty()) {
        out += "    <updater";
        if (layout.minver) {
            out += " minver=\"" + escape(*layout.minver) + "\"";
        }
        out += ">\n";
        for (const SfuRate& rate : layout.rates) {
            out += "        <rate baud=\"" + escape(rate.baud) + "\" br0=\"" + escape(rate.br0) +
                   "\" mctl=\"" + escape(rate.mctl) + "\"/>\n";
        }
        out += "    </updater>\n";
    }
    out += "    <firmware>\n";
    element(out, "        ", "id", layout.id);
    element(out, "        ", "version", layout.version);
    element(out, "        ", "nonce", layout.nonce);
    element(out, "        ", "content", layout.content);
    out += "    </firmware>\n";
    // The model element appears when at least one of its two values is set, and the unset one is
    // left out.
    if (layout.modelId || layout.modelDescription) {
        out += "    <model>\n";
        element(out, "        ", "id", layout.modelId);
        element(out, "        ", "description", layout.modelDescription);
        out += "    </model>\n";
    }
    auto blocks = [&](const char* name, const std::optional<std::vector<std::string>>& items) {
        // An unset list omits the section, while an empty list writes a section with no items, so
        // both cases can be tested.
        if (!items) {
            return;
        }
        out += std::string("    <") + name + ">\n";
        for (const std::string& item : *items) {
            out += "        " + item + "\n";
        }
        out += std::string("    </") + name + ">\n";
    };
    blocks("app", layout.app);
    blocks("blocks", layout.legacy);
    if (layout.vregs) {
        out += "    <vregs>\n" + *layout.vregs + "\n    </vregs>\n";
    }
    out += "</kwb>\n";
    return out;
}

bool sfuWriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Flushing before the check brings a failed write into the result; otherwise the text could
    // still sit in the stream's buffer.
    return static_cast<bool>(file.flush());
}

} // namespace nxtest
