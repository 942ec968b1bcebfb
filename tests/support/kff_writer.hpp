#pragma once
// Test side of the kff firmware file: builds files part by part, with every field open to
// damage (a wrong version, checksum or header text), and tells where each field landed so that
// a test can change single bytes of a line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nxtest {

using KffBytes = std::vector<uint8_t>;

struct KffPartSpec {
    std::string header = "Norvane Energy firmware file, QL3 interface";
    uint16_t version = 5;
    std::string params; // comma-separated key=value pairs, as the reader sees them
    KffBytes calibration;
    std::vector<std::string> messages;
    std::vector<KffBytes> eeprom;
    std::vector<KffBytes> code;
    std::optional<uint32_t> checksum; // default: the one that holds
};

// File offsets of a part's fields; a line's offset is that of its length prefix.
struct KffPartLayout {
    size_t start = 0;
    size_t version = 0;
    size_t checksum = 0;
    size_t params = 0;
    size_t calibration = 0;
    std::vector<size_t> messages, eeprom, code;
    size_t end = 0;
};

struct KffImage {
    KffBytes bytes;
    std::vector<KffPartLayout> parts;
};

KffImage kffBuild(const std::vector<KffPartSpec>& parts);

// "Part=<name>,ML=<messages>,EL=<eeprom lines>,CL=<code lines>" and the extra pairs behind.
std::string kffCountParams(const KffPartSpec& part, const std::string& name,
                           const std::string& extra = "");

// A "Main" part as a QL3 update takes it: ConnectInfo "aQL3", MinBFV, UsedKey and Nonce, four
// EEPROM lines of a 6-byte head and 64 data bytes, `codeLines` code lines of `codeLength` bytes,
// and a calibration line that keeps `keep` (a byte per 8 addresses) after its first byte.
struct KffQl3Options {
    int codeLines = 3;
    size_t codeLength = 40;
    int minBfv = 2;
    int usedKey = 1;
    std::string nonce = "0011A5FF";
    KffBytes keep = {0x00, 0x00, 0x00, 0x00, 0xFF};
    std::string connectInfo = "aQL3";
    std::string extraParams; // appended as they are (e.g. ",X=1")
    int eepromLines = 4;
    size_t eepromData = 64; // data bytes behind each EEPROM line's head
};
KffPartSpec kffQl3MainPart(const KffQl3Options& options = {});
// The EEPROM image (256 bytes) and the code line bytes the part above carries.
KffBytes kffQl3EepromImage();
KffBytes kffQl3CodeLine(int index, size_t length);

// Files that an update must refuse before it touches the box, each with the result it ends with
// and the text of the error it logs: cut short (52), a damaged part checksum (53), format
// version 4 (54), a damaged code line (56), no "Main" part (6).
struct KffDamagedFile {
    const char* what;
    KffBytes bytes;
    int result;
    const char* message;
};
std::vector<KffDamagedFile> kffDamagedFiles();

bool kffWriteFile(const std::string& path, const KffBytes& bytes);

} // namespace nxtest
