/*
 * Carries settings across a firmware update in two passes over a list of register descriptions:
 * one pass reads values from the running application, the other writes them back. Descriptions
 * come from the firmware tree or a built-in document, and their values are kept as hex text, most
 * significant byte first, while the wire order is the reverse. The read pass walks the list in
 * order and collects group values, which later descriptions use as conditions, so list order
 * matters. Each description's status links the passes: the write pass takes those with status 0
 * and a value. Load first, then retrieve, then restore on the same list object, because values and
 * statuses live in it.
 */
#include "vreg.hpp"

#include "hex_msg.hpp"
#include "hex_proto.hpp"
#include "kwb_serial.hpp"

#include "plt/nx_log.hpp"

#include <boost/property_tree/xml_parser.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace pt = boost::property_tree;
using namespace std::chrono_literals;

namespace nxdirect {

namespace {

constexpr const char* kModule = "settings";

// Kind bits 15..14 of the version word: 1 application, 3 release candidate.
bool applicationRuns(uint16_t version) {
    // The shift drops the 14 low bits: 0x4116 gives kind 1, an application. Kinds 0 and 2,
    // bootloader and tester, are refused, so settings are neither read from nor written to them.
    const unsigned kind = version >> 14;
    return kind == 1 || kind == 3;
}

// Reads digits from the front, with or without a 0x prefix, and stops at the first character that
// is not a hex digit; empty text gives 0. Taking at most sixteen digits keeps the result within 64
// bits.
uint64_t hexNumber(std::string_view text) {
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    uint64_t value = 0;
    for (char c : text.substr(0, 16)) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            break;
        }
        value = value * 16 + static_cast<uint64_t>(digit);
    }
    return value;
}

// Works from the end of the text, so shorter values are padded with zero bytes on top: "0B40"
// yields the bytes 40, 0B, 00, 00 and thus 0x0B40.
uint32_t hexValue32(std::string_view text) {
    const auto bytes = hexBytesFromText(text, 4);
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// A character that is not a hex digit counts as 0 here, whereas hexNumber stops at it.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

// Register values as they come out of a file are normalised: lower-case hex digits are
// accepted and written upper-case, as the device and the comparison of the verify step expect.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

} // namespace

// The literals are the numeric values of VregStatus and must stay in step with that enum. A number
// outside it reads as "unknown" too.
const char* vregStatusText(int status) {
    switch (status) {
    case 2:
        return "unknown";
    case 1:
        return "skipped";
    case 0:
        return "ok";
    case -1:
        return "get_failed";
    case -2:
        return "set_failed";
    case -3:
        return "verify_error";
    case -4:
        return "limit_failed";
    case -5:
        return "config_error";
    default:
        return "unknown";
    }
}

std::string hexByteText(const uint8_t* bytes, size_t count) {
    std::string text;
    text.reserve(count * 2);
    // Two digits and the terminating null.
    char pair[3];
    for (size_t i = 0; i < count; ++i) {
        if (std::snprintf(pair, sizeof pair, "%02X", bytes[i]) != 2) {
            throw settings_error("Invalid argument") << tag_what("Invalid argument");
        }
        text += pair;
    }
    return text;
}

// The comparison is unsigned and both limits are inclusive. An empty min or max leaves that side
// open, and an empty value counts as 0.
int Vreg::inLimits() const {
    const uint32_t v = hexValue32(value);
    if (!min.empty() && v < hexValue32(min)) {
        return static_cast<int>(VregStatus::LimitFailed);
    }
    if (!max.empty() && hexValue32(max) < v) {
        return static_cast<int>(VregStatus::LimitFailed);
    }
    return 0;
}

// The reversal turns wire order into text order: bytes 40 0B become "0B40".
void Vreg::setValueBytes(const uint8_t* bytes, size_t count) {
    std::vector<uint8_t> msbFirst(bytes, bytes + count);
    std::reverse(msbFirst.begin(), msbFirst.end());
    value = hexByteText(msbFirst.data(), msbFirst.size());
}

// Looks at each group named in the comma-separated auto_bat and keeps the highest system voltage
// any of them implies. The groups must already have been filled, so the descriptions that supply
// them have to stand earlier in the list.
void Vreg::autoBatteryVoltage(const GroupValues& groups) {
    if (auto_bat.empty()) {
        return;
    }
    if ((hexNumber(value) & 0xFF) != 0) {
        return; // the device has a fixed battery voltage
    }
    // 12 is the result when no group exceeds the first threshold. The loop can only raise it: a
    // group value of 2880 (28.80 V) gives 24, a following 5600 gives 48, and a later lower value
    // does not bring it down.
    unsigned voltage = 12;
    size_t start = 0;
    while (start <= auto_bat.size()) {
        size_t comma = auto_bat.find(',', start);
        if (comma == std::string::npos) {
            comma = auto_bat.size();
        }
        const std::string name = auto_bat.substr(start, comma - start);
        const auto it = groups.find(name);
        // A group that was never stored counts as 0 and so has no influence on the result.
        const unsigned v =
            it == groups.end() ? 0u : static_cast<unsigned>(hexNumber(it->second) & 0xFFFF);
        // Charge voltages in 0.01 V: above 17.5 V the system is at least 24 V, above 35 V 48 V.
        if (v > 1750) {
            if (voltage < 24) {
                voltage = v <= 3500 ? 24 : 48;
            } else if (voltage < 48 && v > 3500) {
                voltage = 48;
            }
        }
        start = comma + 1;
    }
    // The result replaces the value as a single byte, so 24 becomes the text "18".
    const uint8_t byte = static_cast<uint8_t>(voltage);
    setValueBytes(&byte, 1);
}

// Every bit set in a mask must also be set in the group's value; additional bits in the value do
// not matter. With mask 06 a value of 07 matches, while 04 does not because bit 1 is missing. A
// group that was not stored fails the match even for a zero mask, and a description without
// conditions matches.
bool vregConditionsMatch(const GroupValues& groups, const Vreg& vreg) {
    for (const auto& [name, mask] : vreg.conditions) {
        const auto it = groups.find(name);
        if (it == groups.end()) {
            return false;
        }
        const uint64_t m = hexNumber(mask);
        const uint64_t v = hexNumber(it->second);
        if ((m & ~v) != 0) {
            return false;
        }
    }
    return true;
}

// Both fields are read as hex digits because the version word stores them that way, which makes
// the result directly comparable with its number part: "1.16" becomes 1 * 256 + 0x16 = 0x116. The
// second field is a number, not a fraction, so "1.5" equals "1.05".
int vregVersion(std::string_view text) {
    if (text.empty() || text == "0") {
        return 0;
    }
    std::vector<std::string_view> fields;
    size_t start = 0;
    // Running one step past the last character closes the final field without a separator after
    // it.
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\t' || text[i] == ' ' || text[i] == '.' ||
            text[i] == 'v' || text[i] == 'V') {
            fields.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (fields.size() == 2) {
        const uint64_t a = hexNumber(fields[0]);
        const uint64_t b = hexNumber(fields[1]);
        if (a < 256 && b < 256 && fields[0].size() <= 4 && fields[1].size() <= 4) {
            return static_cast<int>(a * 256 + b);
        }
    }
    // The text is a view without a guaranteed terminating null, so its length is passed as the
    // precision.
    nxLogError(kModule, "The version string \"%.*s\" is formatted incorrectly",
               static_cast<int>(text.size()), text.data());
    return -1;
}

// The number of digits matters beyond display: restore sends one byte per digit pair, so the text
// fixes the width of the write. Decimal 300 becomes "012C", two bytes, while "0x0000012C" stays
// four bytes wide.
std::string hexTextFromAttribute(std::string_view text) {
    if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        return upper(std::string(text.substr(2)));
    }
    const std::string s(text);
    const unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    char buf[16];
    if (v < 256) {
        std::snprintf(buf, sizeof buf, "%02lX", v);
    } else if (v < 65536) {
        std::snprintf(buf, sizeof buf, "%04lX", v);
    } else {
        std::snprintf(buf, sizeof buf, "%08lX", v & 0xFFFFFFFFul);
    }
    return buf;
}

std::vector<uint8_t> hexBytesFromText(std::string_view text, size_t count) {
    std::vector<uint8_t> bytes(count, 0);
    for (size_t k = 0; k < count; ++k) {
        const size_t endOffset = 2 * k; // the pair ends this many digits before the end
        if (text.size() < endOffset + 2) {
            break; // the pair (or its high digit) lies before the start: 0
        }
        const size_t at = text.size() - endOffset - 2;
        bytes[k] = static_cast<uint8_t>(hexDigit(text[at]) * 16 + hexDigit(text[at + 1]));
    }
    return bytes;
}

// Converts between text order and wire order, and for whole bytes it undoes itself: "0B40" becomes
// "400B" and back. Both the reply decoding and the write request rely on this.
std::string hexTextSwapBytes(std::string_view text) {
    std::vector<std::string_view> groups;
    for (size_t i = 0; i < text.size(); i += 2) {
        groups.push_back(text.substr(i, 2));
    }
    std::string out;
    out.reserve(text.size());
    for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
        out += *it;
    }
    return out;
}

// Text without leading digits gives 0. The special numbers 0xFFFF and 0xFFFE can be written in a
// description like any register and then take their meaning from kVregNone and kVregNoAccess.
uint32_t parseRegister(std::string_view text) {
    const std::string s(text);
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        return static_cast<uint32_t>(std::strtoul(s.c_str() + 2, nullptr, 16));
    }
    return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10));
}

std::string vregReplyValue(const HexMsg& reply) {
    const std::vector<uint8_t>& bytes = reply.bytes();
    // command, register (2), flags, value..., checksum
    if (bytes.size() <= 5) {
        return {};
    }
    return hexTextSwapBytes(hexByteText(bytes.data() + 4, bytes.size() - 5));
}

// The label is the key of the list, and a missing one counts as the empty label, so two unlabelled
// descriptions also collide.
void VregList::push(const Vreg& vreg) {
    for (const Vreg& v : vregs_) {
        if (v.label == vreg.label) {
            nxLogError(kModule, "push: vreg \"%s\" already present", vreg.label.c_str());
            throw settings_error("Duplicate vreg") << tag_what("Duplicate vreg");
        }
    }
    vregs_.push_back(vreg);
    descriptionsLoaded_ = true;
}

// Appends to what the list already holds, so loading the same descriptions twice into one list
// ends in the duplicate error. Child nodes with another name are passed over.
void VregList::loadFrom(const FirmwareTree& vregs) {
    for (const auto& [name, element] : vregs) {
        if (name != "vreg") {
            continue;
        }
        Vreg vreg;
        // An element without attributes has no <xmlattr> child: the tree's missing-node error.
        for (const auto& [attr, node] : element.get_child("<xmlattr>")) {
            const std::string& text = node.data();
            if (attr == "label") {
                vreg.label = text;
            } else if (attr == "group") {
                vreg.group = text;
            } else if (attr == "minver") {
                vreg.minver = text;
            } else if (attr == "maxver") {
                vreg.maxver = text;
            } else if (attr == "get") {
                vreg.get = parseRegister(text);
            } else if (attr == "set") {
                vreg.set = parseRegister(text);
            } else if (attr == "verify") {
                vreg.verify = parseRegister(text);
            } else if (attr == "value") {
                vreg.value = hexTextFromAttribute(text);
                // Marks a preset as ready to write. The read pass leaves this status alone when it
                // accepts a preset, and the write pass would pass over the description if it were
                // still Unknown.
                vreg.status = static_cast<int>(VregStatus::Ok);
            } else if (attr == "min") {
                vreg.min = hexTextFromAttribute(text);
            } else if (attr == "max") {
                vreg.max = hexTextFromAttribute(text);
            } else if (attr == "productids") {
                vreg.productids = text;
            } else if (attr == "auto_bat") {
                vreg.auto_bat = text;
            } else {
                // Any other attribute name is taken as the name of a group and its value as the
                // mask for it. A new keyword therefore needs its own branch above, or it becomes a
                // condition on a group that may never be stored.
                vreg.conditions[attr] = hexTextFromAttribute(text);
            }
        }
        push(vreg);
    }
}

void VregList::load(const FirmwareTree& tree) {
    // The presence of the node decides, not its content: an empty kwb.vregs also keeps the
    // built-in list out.
    if (const auto own = tree.get_child_optional("kwb.vregs")) {
        loadFrom(*own);
        return;
    }
    nxLogInfo(kModule, "xml file: does not contain settings, using defaults");
    FirmwareTree defaults;
    std::istringstream in(defaultVregs);
    pt::read_xml(in, defaults);
    const auto builtIn = defaults.get_child_optional("kwb.vregs");
    if (!builtIn) {
        nxLogError(kModule, "No settings found... not even the defaults!!??");
        return;
    }
    loadFrom(*builtIn);
}

// Applies the filters first and reads the register last. A description that is filtered out stores
// no group value, so others that depend on its group drop out as well, unless another description
// supplies that group. Skipping is not a failure; allWell is cleared for read, limit and
// definition errors.
void VregList::retrieveOne(KwbSerial& link, Vreg& vreg, uint16_t productId, uint16_t version,
                           GroupValues& groups, bool& allWell) {
    const char* label = vreg.label.c_str();
    // Removes the kind bits so that release candidates and applications compare alike: 0x4116 and
    // 0xC116 both give 0x116. The bounds themselves are inside the allowed range.
    const int number = version & 0xFFF;
    if (!vreg.productids.empty() && !productIdsMatch(productId, vreg.productids)) {
        nxLogInfo(kModule, "retrieve: settings vreg \"%s\" skipped (productId)", label);
        vreg.status = static_cast<int>(VregStatus::Skipped);
        return;
    }
    if (!vreg.minver.empty() && number < vregVersion(vreg.minver)) {
        nxLogInfo(kModule, "retrieve: settings vreg \"%s\" skipped (minver)", label);
        vreg.status = static_cast<int>(VregStatus::Skipped);
        return;
    }
    if (!vreg.maxver.empty() && number > vregVersion(vreg.maxver)) {
        nxLogInfo(kModule, "retrieve: settings vreg \"%s\" skipped (maxver)", label);
        vreg.status = static_cast<int>(VregStatus::Skipped);
        return;
    }
    if (!vregConditionsMatch(groups, vreg)) {
        nxLogInfo(kModule, "retrieve: settings vreg \"%s\" group mask does not match, skipping",
                  label);
        vreg.status = static_cast<int>(VregStatus::Skipped);
        return;
    }
    if (vreg.get == kVregNoAccess) {
        nxLogInfo(kModule, "retrieve: settings vreg \"%s\" not readable, skipping", label);
        vreg.status = static_cast<int>(VregStatus::Skipped);
        return;
    }
    // Without a register to read, the description supplies a constant. It can feed a group, a
    // register write, or both; limits are not applied to it.
    if (vreg.get == kVregNone) {
        if (!vreg.value.empty()) {
            nxLogInfo(kModule, "retrieve: settings vreg \"%s\" using preset value \"0x%s\"", label,
                      vreg.value.c_str());
            if (!vreg.group.empty()) {
                groups[vreg.group] = vreg.value;
            }
        } else {
            nxLogError(kModule, "retrieve: settings vreg \"%s\" get not properly defined", label);
            vreg.status = static_cast<int>(VregStatus::ConfigError);
            allWell = false;
        }
        return;
    }
    HexProto proto(link);
    HexMsg reply;
    // Any nonzero start value lets the loop run; it ends at the first success or after three
    // attempts.
    int rc = -3;
    for (int attempt = 0; attempt < 3 && rc != 0; ++attempt) {
        rc = proto.getRegister(static_cast<uint16_t>(vreg.get), reply);
    }
    if (rc != 0) {
        nxLogError(kModule, "retrieve: settings get vreg \"%s\" (0x%04X) failed", label,
                   static_cast<unsigned>(vreg.get));
        vreg.status = static_cast<int>(VregStatus::GetFailed);
        allWell = false;
        return;
    }
    vreg.value = vregReplyValue(reply);
    // Must come before the limit check, so that the limits are applied to the derived voltage
    // rather than to the 0 the device reported.
    vreg.autoBatteryVoltage(groups);
    vreg.status = vreg.inLimits();
    if (vreg.status != 0) {
        nxLogError(kModule, "retrieve: settings vreg \"%s\" limit check failed for value \"0x%s\"",
                   label, vreg.value.c_str());
        allWell = false;
    } else {
        nxLogInfo(kModule, "retrieve: settings vreg \"%s\" succeeded: \"%s\"", label,
                  vreg.value.c_str());
    }
    // Reached even when the limit check failed: the value still goes into its group for later
    // conditions, but its nonzero status keeps it from being written back.
    valuesRead_ = true;
    if (!vreg.group.empty()) {
        groups[vreg.group] = vreg.value;
    }
}

int VregList::retrieve(KwbSerial& link) {
    SerialLock lock(link);
    // Group values live for one run, so conditions never see results of an earlier one.
    GroupValues groups;
    HexProto proto(link);
    uint16_t version = 0;
    if (!proto.ping(version, 10, 1000ms)) {
        nxLogError(kModule, "retrieve: no ping reply");
        return 3;
    }
    if (!applicationRuns(version)) {
        nxLogError(kModule, "retrieve: application required to load settings...");
        return 81;
    }
    uint16_t productId = 0xFFFF;
    if (!proto.getDeviceId(productId)) {
        nxLogError(kModule, "retrieve: deviceID failed");
        return 3;
    }
    nxLogInfo(kModule, "retrieve: loading settings");
    bool allWell = true;
    // A failing description does not end the run; the rest are still read and the failure shows in
    // the final code 94.
    for (Vreg& vreg : vregs_) {
        retrieveOne(link, vreg, productId, version, groups, allWell);
    }
    return allWell ? 0 : 94;
}

// Handles a description in one of three ways: compare a register with the value, accept it as a
// pure group value, or write it. Most failures are recorded and the run goes on, but a write
// without an answer throws and ends it.
void VregList::restoreOne(KwbSerial& link, Vreg& vreg, bool& allWell) {
    const char* label = vreg.label.c_str();
    if (vreg.set == kVregNoAccess) {
        nxLogInfo(kModule, "restore: settings vreg \"%s\" read-only, skipping", label);
        return;
    }
    HexProto proto(link);
    // A description with a verify register checks and never writes. Its place in the list matters:
    // it should follow the writes whose effect it checks.
    if (vreg.verify != kVregNone) {
        HexMsg reply;
        if (proto.getRegister(static_cast<uint16_t>(vreg.verify), reply) != 0) {
            nxLogError(kModule, "restore: verify register  \"%s\" (0x%04X) failed", label,
                       static_cast<unsigned>(vreg.verify));
            vreg.status = static_cast<int>(VregStatus::VerifyError);
            allWell = false;
            return;
        }
        // This compares text, not numbers, so width counts: a preset "0x1" does not equal a
        // one-byte reply "01".
        if (vregReplyValue(reply) == vreg.value) {
            nxLogInfo(kModule, "restore: settings vreg \"%s\" checked ok", label);
        } else {
            nxLogError(kModule, "restore: verify register \"%s\" (0x%04X) failed", label,
                       static_cast<unsigned>(vreg.verify));
            vreg.status = static_cast<int>(VregStatus::VerifyError);
            allWell = false;
        }
        return;
    }
    // Without a separate set register the value goes back to the register it was read from.
    uint32_t reg = vreg.set != kVregNone ? vreg.set : vreg.get;
    if (reg == kVregNone) {
        if (!vreg.group.empty()) {
            nxLogInfo(kModule, "restore: settings vreg \"%s\" is named container \"%s\"", label,
                      vreg.group.c_str());
        } else {
            nxLogError(kModule, "restore: settings vreg \"%s\" set not properly defined", label);
            allWell = false;
        }
        return;
    }
    HexMsg request;
    request.writeU8(8).writeU16(static_cast<int>(reg)).writeU8(0);
    // The stored text is most significant byte first; the request needs the least significant
    // first, so "0B40" goes out as 40 0B.
    request.writeHexText(hexTextSwapBytes(vreg.value));
    nxLogInfo(kModule, "restore: set register \"%s\" (0x%04X=0x%s)", label,
              static_cast<unsigned>(reg), vreg.value.c_str());
    // Replies with command 4 or 3 are let through here and then rejected by the command check
    // below, so they count as a failed write of this one setting instead of a missing response.
    static const int accepted[] = {8, 4, 3};
    HexMsg reply;
    const int rc = link.transact(request, accepted, 3, reply, 10, 5000ms);
    if (rc != 0) {
        throw no_response();
    }
    unsigned command = 0, replyReg = 0, flags = 0;
    reply.readU8(command).readU16(replyReg).readU8(flags);
    // A write counts as done when the reply is complete, repeats the command and the register, and
    // carries zero flags.
    if (reply.fail() || command != 8 || replyReg != (reg & 0xFFFF) || flags != 0) {
        nxLogError(kModule, "restore: set register \"%s\" (0x%04X=0x%s) failed", label,
                   static_cast<unsigned>(reg), vreg.value.c_str());
        vreg.status = static_cast<int>(VregStatus::SetFailed);
        allWell = false;
    }
}

// Relies on a preceding retrieve on the same list. That pass marks presets whose product, version
// or conditions do not fit as skipped; straight after loading they still have status Ok and would
// be written.
int VregList::restore(KwbSerial& link) {
    SerialLock lock(link);
    HexProto proto(link);
    uint16_t version = 0;
    if (!proto.ping(version, 10, 1000ms)) {
        nxLogError(kModule, "restore: no ping reply");
        return 3;
    }
    if (!applicationRuns(version)) {
        nxLogError(kModule, "restore: application required to save settings...");
        return 81;
    }
    nxLogInfo(kModule, "restore: saving settings");
    bool allWell = true;
    for (Vreg& vreg : vregs_) {
        // Leaves out whatever was skipped, failed to read or was out of limits, so the new
        // application keeps its own defaults for those settings. This does not affect the return
        // code.
        if (vreg.status != 0 || vreg.value.empty()) {
            continue;
        }
        restoreOne(link, vreg, allWell);
    }
    return allWell ? 0 : 95;
}

} // namespace nxdirect
