/*
 * Builds firmware files in memory for tests. kffBuild gives each part spec a fresh Writer, which
 * appends the fields in file order while it sums the stored bytes; the checksum is then patched
 * into its reserved place and the recorded offsets are moved from part-relative to file-relative.
 * kffQl3MainPart makes a complete spec, and kffDamagedFiles starts from that spec and breaks one
 * thing per file, either in the spec before building or in the finished bytes.
 */
#include "tests/support/kff_writer.hpp"

#include <fstream>

namespace nxtest {

namespace {

// The format's scrambling, written out here on its own rather than taken from the reader: byte i
// of a scrambled line is stored XOR (0xA7 + 0x3B * i) mod 256. A mistake in either formula then
// shows as a line the reader cannot take.
uint8_t scrambleMask(size_t i) {
    // The cast does the mod 256: the masks for i = 0, 1, 2 are 0xA7, 0xE2 and 0x1D, the last from
    // 0x11D.
    return static_cast<uint8_t>(0xA7u + 0x3Bu * i);
}

struct Writer {
    KffBytes out;
    uint32_t sum = 0; // over every byte of the part but its checksum field

    // Pass summed = false just for the checksum field, which cannot be part of its own sum.
    void byte(uint8_t b, bool summed = true) {
        out.push_back(b);
        if (summed)
            sum += b;
    }
    // Low byte first, so version 5 is stored as 05 00.
    void u16(uint16_t v) {
        byte(static_cast<uint8_t>(v));
        byte(static_cast<uint8_t>(v >> 8));
    }
    // A line with a one- or two-byte length, scrambled or plain; its checksum covers the plain
    // bytes, the part checksum the stored ones.
    size_t line(const KffBytes& plain, bool scrambled, bool twoByteLength = true) {
        // Taken before the length prefix and counted from the start of this part; kffBuild adds
        // the part's file offset later.
        const size_t at = out.size();
        // The size is cut to the width of the prefix, so a line with a one-byte length must stay
        // within 255 bytes for the prefix to hold.
        if (twoByteLength)
            u16(static_cast<uint16_t>(plain.size()));
        else
            byte(static_cast<uint8_t>(plain.size()));
        uint8_t check = 0;
        for (size_t i = 0; i < plain.size(); ++i) {
            check = static_cast<uint8_t>(check + plain[i]);
            byte(scrambled ? static_cast<uint8_t>(plain[i] ^ scrambleMask(i)) : plain[i]);
        }
        // The check byte is stored unscrambled even on a scrambled line, and it counts towards the
        // part checksum.
        byte(check);
        return at;
    }
};

KffBytes bytesOf(const std::string& text) {
    return KffBytes(text.begin(), text.end());
}

} // namespace

KffImage kffBuild(const std::vector<KffPartSpec>& parts) {
    KffImage image;
    for (const KffPartSpec& p : parts) {
        Writer w;
        KffPartLayout layout;
        layout.start = image.bytes.size();
        w.line(bytesOf(p.header), false, false);
        layout.version = w.out.size();
        w.u16(p.version);
        layout.checksum = w.out.size();
        // Reserves the four checksum bytes; their value is known once the rest of the part is
        // written.
        for (int i = 0; i < 4; ++i)
            w.byte(0, false);
        layout.params = w.line(bytesOf(p.params), true);
        layout.calibration = w.line(p.calibration, true);
        for (const std::string& m : p.messages)
            layout.messages.push_back(w.line(bytesOf(m), true));
        for (const KffBytes& l : p.eeprom)
            layout.eeprom.push_back(w.line(l, false));
        for (const KffBytes& l : p.code)
            layout.code.push_back(w.line(l, false));
        // A checksum set in the spec wins over the computed one, which is how a test gets a wrong
        // value into an otherwise sound part.
        const uint32_t checksum = p.checksum.value_or(w.sum);
        // Written straight into the buffer, low byte first, so that Writer's sum is not touched.
        for (int i = 0; i < 4; ++i)
            w.out[layout.checksum + i] = static_cast<uint8_t>(checksum >> (8 * i));
        // Up to here these offsets count from the part's first byte. Without the shift they would
        // be right for the first part and wrong for a second one. The part's start and end are
        // file offsets already.
        auto shift = [&](size_t& at) { at += layout.start; };
        shift(layout.version);
        shift(layout.checksum);
        shift(layout.params);
        shift(layout.calibration);
        for (auto* group : {&layout.messages, &layout.eeprom, &layout.code})
            for (size_t& at : *group)
                shift(at);
        image.bytes.insert(image.bytes.end(), w.out.begin(), w.out.end());
        layout.end = image.bytes.size();
        image.parts.push_back(std::move(layout));
    }
    return image;
}

// The counts are read from the lists at the time of the call, so fill messages, eeprom and code
// first.
std::string kffCountParams(const KffPartSpec& part, const std::string& name,
                           const std::string& extra) {
    return "Part=" + name + ",ML=" + std::to_string(part.messages.size()) +
           ",EL=" + std::to_string(part.eeprom.size()) + ",CL=" + std::to_string(part.code.size()) +
           extra;
}

KffBytes kffQl3EepromImage() {
    KffBytes image(256);
    // Values wrap at 256: byte 63 is 0xFD and byte 64 is 0x00.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(0x40 + i * 3);
    return image;
}

KffBytes kffQl3CodeLine(int index, size_t length) {
    KffBytes line(length);
    for (size_t i = 0; i < length; ++i)
        line[i] = static_cast<uint8_t>(index * 17 + i);
    return line;
}

KffPartSpec kffQl3MainPart(const KffQl3Options& o) {
    KffPartSpec part;
    part.messages = {"QL3 interface firmware 202", "Do not remove power"};
    const KffBytes image = kffQl3EepromImage();
    // Block numbers wrap after four, so a fifth line repeats address 0. Block 3 starts at 192,
    // which limits eepromData to 64 before the copied range would pass the end of the 256-byte
    // image.
    for (int block = 0; block < o.eepromLines; ++block) {
        // Head: address, a flag byte and four bytes the updater replaces by the box's key word.
        KffBytes line = {static_cast<uint8_t>((block % 4) * 64), 0x01, 0xEE, 0xEE, 0xEE, 0xEE};
        const auto from = image.begin() + (block % 4) * 64;
        line.insert(line.end(), from, from + static_cast<std::ptrdiff_t>(o.eepromData));
        part.eeprom.push_back(std::move(line));
    }
    for (int i = 0; i < o.codeLines; ++i)
        part.code.push_back(kffQl3CodeLine(i, o.codeLength));
    part.calibration = {0x01};
    part.calibration.insert(part.calibration.end(), o.keep.begin(), o.keep.end());
    std::string extra = ",ConnectInfo=" + o.connectInfo + ",MinBFV=" + std::to_string(o.minBfv) +
                        ",UsedKey=" + std::to_string(o.usedKey);
    if (!o.nonce.empty())
        extra += ",Nonce=" + o.nonce;
    // Comes last because the counts in the text depend on the lists filled above.
    part.params = kffCountParams(part, "Main", extra + o.extraParams);
    return part;
}

std::vector<KffDamagedFile> kffDamagedFiles() {
    const KffImage good = kffBuild({kffQl3MainPart()});
    // Flips the lowest bit of one byte in a copy; the good image stays as it was for the next
    // case.
    auto changed = [&](size_t at) {
        KffBytes b = good.bytes;
        b[at] ^= 0x01;
        return b;
    };
    // Changed in the spec rather than in the bytes, so the checksum is computed over version 4 and
    // still holds.
    KffPartSpec v4 = kffQl3MainPart();
    v4.version = 4;
    KffPartSpec other = kffQl3MainPart();
    other.params = kffCountParams(other, "Other", ",ConnectInfo=aQL3,Nonce=00");
    // In the default part the first EEPROM line starts at offset 189, so the cut at 200 falls
    // inside it. In the code line case, + 5 skips the two length bytes and hits data byte 3; that
    // upsets the line's check byte as well as the part checksum, and the table expects the result
    // for the line.
    return {
        {"cut short", KffBytes(good.bytes.begin(), good.bytes.begin() + 200), 52, "Read Failed"},
        {"part checksum", changed(good.parts[0].checksum), 53, "Exit code = 53"},
        {"version 4", kffBuild({v4}).bytes, 54, "File version mismatch. file = 4, expected = 5"},
        {"code line", changed(good.parts[0].code[1] + 5), 56, "File format line checkum error"},
        {"no Main part", kffBuild({other}).bytes, 6, "Code part Main not found"},
    };
}

bool kffWriteFile(const std::string& path, const KffBytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(f);
}

} // namespace nxtest
