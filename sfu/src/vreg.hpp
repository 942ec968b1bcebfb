#pragma once
// Settings migration by register descriptions. A firmware update through the bootloader leaves
// the new application at its defaults, so the settings are read from the old application and
// written into the new one. What to read and write comes from `vreg` descriptions (the file's
// kwb.vregs, else the built-in list): a register to read, one to write or a fixed value, the
// products and versions it is for, and conditions on group values found earlier in the run, so
// the list works as a small rule set (product class and capabilities first, then the settings
// those capabilities imply).
#include "firmware_file.hpp"
#include "sfu_errors.hpp"

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include <cstdint>
#include <exception>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nxdirect {

class KwbSerial;
class HexMsg;

using GroupValues = std::unordered_map<std::string, std::string>;

enum class VregStatus : int {
    Unknown = 2,
    Skipped = 1,
    Ok = 0,
    GetFailed = -1,
    SetFailed = -2,
    VerifyError = -3,
    LimitFailed = -4,
    ConfigError = -5,
};
const char* vregStatusText(int status);

constexpr uint32_t kVregNone = 0xFFFF;     // get: preset value; set: write the get register
constexpr uint32_t kVregNoAccess = 0xFFFE; // get: not readable; set: read-only

struct Vreg {
    std::string label;
    std::string group;
    std::string minver;
    std::string maxver;
    uint32_t get = kVregNone;
    uint32_t set = kVregNone;
    uint32_t verify = kVregNone;
    std::string value; // hex digits, most significant first
    std::string min;
    std::string max;
    std::string productids;
    double scale = 1.0;
    std::string auto_bat;
    int status = static_cast<int>(VregStatus::Unknown);
    std::unordered_map<std::string, std::string> conditions; // group name -> mask hex text

    // 0, or -4 when the value lies outside min..max.
    int inLimits() const;
    // Battery voltage 12/24/48 derived from the charge voltages in the named groups, for old
    // solar chargers that report 0 (automatic).
    void autoBatteryVoltage(const GroupValues& groups);
    // Bytes given least significant first become the hex text most significant first.
    void setValueBytes(const uint8_t* bytes, size_t count);
};

// The exception of the settings steps; carries tag_what.
struct settings_error : virtual boost::exception, virtual std::exception {
    explicit settings_error(const char* what) : what_(what) {}
    const char* what() const noexcept override { return what_; }

  private:
    const char* what_;
};

class VregList {
  public:
    VregList() = default;

    // The descriptions of the tree's kwb.vregs, or the built-in ones when it has none.
    void load(const FirmwareTree& tree);
    // Appends a copy; a label already in the list throws settings_error "Duplicate vreg".
    void push(const Vreg& vreg);
    // 0, 3 (no ping reply or no device id), 81 (no application runs), 94 (a description failed).
    int retrieve(KwbSerial& link);
    // 0, 3 (no ping reply), 81 (no application runs), 95 (a description failed).
    int restore(KwbSerial& link);

    const std::list<Vreg>& descriptions() const { return vregs_; }
    bool descriptionsLoaded() const { return descriptionsLoaded_; }
    bool valuesRead() const { return valuesRead_; }

  private:
    void loadFrom(const FirmwareTree& vregs);
    void retrieveOne(KwbSerial& link, Vreg& vreg, uint16_t productId, uint16_t version,
                     GroupValues& groups, bool& allWell);
    void restoreOne(KwbSerial& link, Vreg& vreg, bool& allWell);

    std::list<Vreg> vregs_;
    bool descriptionsLoaded_ = false;
    bool valuesRead_ = false;
};

// The built-in description document.
extern const char* const defaultVregs;

bool vregConditionsMatch(const GroupValues& groups, const Vreg& vreg);
// "1.16" -> 0x116; "" and "0" -> 0; malformed -> -1 (logged).
int vregVersion(std::string_view text);
// "0x..." keeps its digits; anything else is a decimal number in 2, 4 or 8 upper-case digits.
std::string hexTextFromAttribute(std::string_view text);
// Byte k (least significant first) from the digit pair ending 2k digits before the end.
std::vector<uint8_t> hexBytesFromText(std::string_view text, size_t count);
std::string hexTextSwapBytes(std::string_view text);
// Hexadecimal after "0x", else decimal.
uint32_t parseRegister(std::string_view text);
// Two upper-case digits per byte, in the order given.
std::string hexByteText(const uint8_t* bytes, size_t count);
// The value of a register reply as hex text, most significant byte first.
std::string vregReplyValue(const HexMsg& reply);

} // namespace nxdirect
