/*
 * Models a device whose state shows in two ways: as label and value fields sent in TEXT blocks,
 * and as registers read and set through HEX frames. nxdSimHexRxByte gathers bytes into a line,
 * nxdSimHexDecode turns a line into a request, and nxdSimDeviceAnswer fills in the reply, the kind
 * of answer and the log. Valid frames go to the boot code first and reach the commands here if it
 * declines them. The pairs in kMirrors are kept in step from both sides, by syncFieldFromRegister
 * and by nxdSimDeviceSetField. The profile functions build the starting state, using the record
 * encoders for history registers.
 */
#include "sim/nxdirect/nxd_sim_device.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace {

constexpr uint16_t kRegProductId = 0x0100;
constexpr uint16_t kRegFirmware = 0x0102;

// Fields that show a register's value as it is, so the TEXT output follows a SET and a test can
// change either side.
enum class MirrorKind : uint8_t { Decimal, OnOff };
// Ties one TEXT label to one register; kind sets how the value is written as text and read back.
struct Mirror {
    const char* label;
    uint16_t reg;
    MirrorKind kind;
};
// No profile holds all of these pairs. Where the field or the register is missing, the lookup
// finds nothing and the pair has no effect.
constexpr Mirror kMirrors[] = {
    {.label = "CS", .reg = 0x0201, .kind = MirrorKind::Decimal},
    {.label = "ERR", .reg = 0xEDDA, .kind = MirrorKind::Decimal},
    {.label = "MODE", .reg = 0x0200, .kind = MirrorKind::Decimal},
    {.label = "AR", .reg = 0x031E, .kind = MirrorKind::Decimal},
    {.label = "WARN", .reg = 0x031C, .kind = MirrorKind::Decimal},
    {.label = "LOAD", .reg = 0xEDA8, .kind = MirrorKind::OnOff},
    {.label = "RELAY", .reg = 0x034E, .kind = MirrorKind::OnOff},
};

bool sameLabel(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter because toupper is undefined for a negative char.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Bytes in the register's number. 0 stands for Bytes registers, which have no fixed width, and
// answerSet relies on it to refuse setting them.
size_t typeWidth(NxdSimType type) {
    switch (type) {
    case NxdSimType::Un8:
    case NxdSimType::Sn8:
        return 1;
    case NxdSimType::Un16:
    case NxdSimType::Sn16:
        return 2;
    case NxdSimType::Un32:
    case NxdSimType::Sn32:
        return 4;
    case NxdSimType::Bytes:
        return 0;
    }
    return 0;
}

// The register's value as a signed number of its type's width and signedness.
int64_t typedValue(NxdSimType type, uint32_t raw) {
    // The raw value holds just the bits of its width, so the sign has to be restored from the
    // type: 0xFFD6 is -42 as Sn16 and 65494 as Un16.
    switch (type) {
    case NxdSimType::Un8:
        return raw & 0xFFu;
    case NxdSimType::Sn8:
        return static_cast<int8_t>(raw & 0xFFu);
    case NxdSimType::Un16:
        return raw & 0xFFFFu;
    case NxdSimType::Sn16:
        return static_cast<int16_t>(raw & 0xFFFFu);
    case NxdSimType::Un32:
        return raw;
    case NxdSimType::Sn32:
        return static_cast<int32_t>(raw);
    case NxdSimType::Bytes:
        return 0;
    }
    return 0;
}

uint32_t widthMask(NxdSimType type) {
    const size_t width = typeWidth(type);
    // Width 4 is handled apart because shifting a 32-bit value by 32 is undefined. Width 2 gives
    // 0xFFFF and Bytes gives 0.
    return width >= 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1u;
}

// For OnOff any value other than zero reads as ON, while mirrorParse turns ON back into 1.
std::string mirrorText(const Mirror& mirror, const NxdSimRegister& reg) {
    const int64_t v = typedValue(reg.type, reg.value);
    if (mirror.kind == MirrorKind::OnOff) {
        return v != 0 ? "ON" : "OFF";
    }
    return std::to_string(v);
}

// The reverse of mirrorText. On failure *out is left as it was, and the caller keeps the old
// register value.
bool mirrorParse(const Mirror& mirror, std::string_view text, uint32_t* out) {
    if (mirror.kind == MirrorKind::OnOff) {
        if (sameLabel(text, "ON")) {
            *out = 1;
            return true;
        }
        if (sameLabel(text, "OFF")) {
            *out = 0;
            return true;
        }
        return false;
    }
    // strtoll needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    // The whole text has to be a number, so 12x fails. Empty text needs its own test, since
    // strtoll stops at the terminator there and would pass as 0.
    if (s.empty() || end == nullptr || *end != '\0') {
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

// Finds the first field with the label, in block order, or null. Being a template, it gives a
// const pointer for a const device and a mutable one otherwise.
template <typename Device> auto* findField(Device& device, std::string_view label) {
    // decltype does not evaluate its operand, so this works with no blocks at all. It gives the
    // null result the same type as &f, which the deduced return type requires.
    decltype(&device.blocks.front().front()) none = nullptr;
    for (auto& block : device.blocks) {
        for (auto& f : block) {
            if (sameLabel(f.label, label)) {
                return &f;
            }
        }
    }
    return none;
}

// Brings the TEXT field up to date after its register changed. A field the device lacks, or one
// that was removed, is not created.
void syncFieldFromRegister(NxdSimDevice& device, uint16_t id) {
    const auto it = device.regs.find(id);
    if (it == device.regs.end()) {
        return;
    }
    for (const auto& m : kMirrors) {
        if (m.reg == id) {
            if (NxdSimField* f = findField(device, m.label)) {
                f->value = mirrorText(m, it->second);
            }
        }
    }
}

// ---- profile tables ----

NxdSimRegister num(uint16_t id, NxdSimType type, int64_t value) {
    // The value is cut to its width, so -42 as Sn16 is stored as 0x0000FFD6 and typedValue gives
    // the sign back.
    NxdSimRegister r;
    r.id = id;
    r.type = type;
    r.value = static_cast<uint32_t>(value) & widthMask(type);
    return r;
}
// answerSet compares min and max with the typed value and accepts both limits themselves.
NxdSimRegister rw(uint16_t id, NxdSimType type, int64_t value, int64_t min, int64_t max) {
    NxdSimRegister r = num(id, type, value);
    r.writable = true;
    r.min = min;
    r.max = max;
    return r;
}
// The characters are stored without a terminator; the length of the vector is the length of the
// text.
NxdSimRegister text(uint16_t id, std::string_view s) {
    NxdSimRegister r;
    r.id = id;
    r.type = NxdSimType::Bytes;
    r.bytes.assign(s.begin(), s.end());
    return r;
}
NxdSimRegister bytesReg(uint16_t id, std::vector<uint8_t> b) {
    NxdSimRegister r;
    r.id = id;
    r.type = NxdSimType::Bytes;
    r.bytes = std::move(b);
    return r;
}

using T = NxdSimType;

// An id listed twice keeps the later entry.
void addRegs(NxdSimDevice& d, std::initializer_list<NxdSimRegister> regs) {
    for (const auto& r : regs) {
        d.regs[r.id] = r;
    }
}

// A battery monitor with HEX: main block and history block, as the device sends them.
NxdSimDevice batteryMonitor() {
    NxdSimDevice d;
    d.profile = NxdSimProfile::BatteryMonitor;
    d.blocks = {
        {{"PID", "0x203"},
         {"V", "12873"},
         {"I", "-3250"},
         {"P", "-42"},
         {"CE", "-12345"},
         {"SOC", "876"},
         {"TTG", "845"},
         {"Alarm", "OFF"},
         {"Relay", "OFF"},
         {"AR", "0"},
         {"KWB", "700"},
         {"FW", "0308"}},
        {{"H1", "-55000"},
         {"H2", "-12000"},
         {"H3", "-8000"},
         {"H4", "45"},
         {"H5", "0"},
         {"H6", "-1234567"},
         {"H7", "11200"},
         {"H8", "14800"},
         {"H9", "86400"},
         {"H10", "12"},
         {"H11", "1"},
         {"H12", "0"},
         {"H17", "1523"},
         {"H18", "1876"}},
    };
    // Registers hold the same readings as the fields but often in coarser steps: V is 12873 in the
    // text and 1287 in 0xED8D. Outside kMirrors the two are independent, so changing one leaves
    // the other as it was.
    addRegs(d, {
                   num(kRegProductId, T::Un16, 0x0203), num(kRegFirmware, T::Un16, 0x0308),
                   // Battery monitors answer the serial number register with two serials joined
                   // by a comma; the second is the device's own.
                   text(0x010A, "HQ1250A1B2C,HQ1328Y6TF6"), num(0x031E, T::Un16, 0),
                   num(0x034E, T::Un16, 0), num(0x0FFE, T::Un16, 845), num(0x0FFF, T::Un16, 8760),
                   num(0xED8D, T::Un16, 1287), num(0xED8E, T::Sn16, -42), num(0xED8F, T::Sn16, -33),
                   num(0xEEFF, T::Sn32, -123), num(0x0300, T::Sn32, -550),
                   num(0x0301, T::Sn32, -120), num(0x0302, T::Sn32, -80), num(0x0303, T::Un32, 45),
                   num(0x0304, T::Un32, 0), num(0x0305, T::Sn32, -12345),
                   num(0x0306, T::Sn32, 1120), num(0x0307, T::Sn32, 1480),
                   num(0x0308, T::Un32, 86400), num(0x0309, T::Un32, 12), num(0x030A, T::Un32, 1),
                   num(0x030B, T::Un32, 0), num(0x0310, T::Un32, 1523), num(0x0311, T::Un32, 1876),
                   rw(0x1000, T::Un16, 200, 1, 9999), // battery capacity, Ah
               });
    return d;
}

// An older battery monitor: identified by its model text, starter-battery input, no power
// field, and no HEX at all.
NxdSimDevice batteryMonitorNoHex() {
    NxdSimDevice d;
    d.profile = NxdSimProfile::BatteryMonitorNoHex;
    // Makes nxdSimDeviceAnswer ignore every frame, valid or not.
    d.hex = false;
    d.blocks = {
        {{"V", "24810"},
         {"VS", "12650"},
         {"I", "1500"},
         {"CE", "-4200"},
         {"SOC", "955"},
         {"TTG", "-1"},
         {"Alarm", "OFF"},
         {"Relay", "OFF"},
         {"AR", "0"},
         {"KWB", "602S"},
         {"FW", "212"}},
        {{"H1", "-60000"},
         {"H2", "-20000"},
         {"H3", "-15000"},
         {"H4", "120"},
         {"H5", "2"},
         {"H6", "-3456789"},
         {"H7", "22100"},
         {"H8", "29300"},
         {"H9", "3600"},
         {"H10", "30"},
         {"H11", "0"},
         {"H12", "1"},
         {"H13", "0"},
         {"H14", "0"},
         {"H15", "11900"},
         {"H16", "14400"}},
    };
    // No frame can read these, but they back the AR and Relay fields, so nxdSimDeviceSetRegister
    // can still change what the TEXT output shows.
    addRegs(d, {num(0x031E, T::Un16, 0), num(0x034E, T::Un16, 0)});
    return d;
}

NxdSimDevice solarCharger() {
    NxdSimDevice d;
    d.profile = NxdSimProfile::SolarCharger;
    // Each stored SET is followed by an extra frame with command 0xA that repeats the new value.
    d.asyncEcho = true;
    d.blocks = {{
        {"PID", "0xA053"},
        {"FW", "159"},
        {"SER#", "HQ1328A1B2C"},
        {"V", "13450"},
        {"I", "5300"},
        {"VPV", "35670"},
        {"PPV", "75"},
        {"CS", "3"},
        {"ERR", "0"},
        {"LOAD", "ON"},
        {"IL", "1200"},
        {"H19", "12345"},
        {"H20", "120"},
        {"H21", "310"},
        {"H22", "245"},
        {"H23", "402"},
        {"HSDS", "2"},
    }};
    NxdSimOverallHistory overall;
    overall.version = 1;
    overall.lastErrors[0] = 2;
    overall.lastErrors[1] = 17;
    overall.userYield = 12345;
    overall.systemYield = 13000;
    overall.maxPvVoltage = 4512;
    overall.maxBatteryVoltage = 1460;
    overall.minBatteryVoltage = 1180;
    // Has to agree with the number of day records below and with the loop that stores them.
    overall.days = 3;
    // The index is the offset from the first day register, and dayNumber falls as the index rises:
    // index 0 holds day 2.
    NxdSimDayHistory days[3] = {
        {.yield = 120,
         .consumption = 35,
         .maxBatteryVoltage = 1445,
         .minBatteryVoltage = 1260,
         .errors = {0, 0, 0, 0},
         .timeInBulk = 95,
         .timeInAbsorption = 60,
         .timeInFloat = 180,
         .maxPower = 310,
         .maxBatteryCurrent = 104,
         .maxPvVoltage = 4100,
         .dayNumber = 2},
        {.yield = 245,
         .consumption = 50,
         .maxBatteryVoltage = 1450,
         .minBatteryVoltage = 1255,
         .errors = {2, 0, 0, 0},
         .timeInBulk = 120,
         .timeInAbsorption = 60,
         .timeInFloat = 200,
         .maxPower = 402,
         .maxBatteryCurrent = 120,
         .maxPvVoltage = 4250,
         .dayNumber = 1},
        {.yield = 198,
         .consumption = 40,
         .maxBatteryVoltage = 1440,
         .minBatteryVoltage = 1262,
         .errors = {0, 0, 0, 0},
         .timeInBulk = 110,
         .timeInAbsorption = 60,
         .timeInFloat = 150,
         .maxPower = 350,
         .maxBatteryCurrent = 110,
         .maxPvVoltage = 4300,
         .dayNumber = 0},
    };
    addRegs(d, {
                   num(kRegProductId, T::Un16, 0xA053),
                   num(kRegFirmware, T::Un16, 0x0159),
                   text(0x010A, "HQ1328A1B2C"),
                   // load output (bit 0), link charge current and voltage (14, 15), network
                   // mode and status (16), relay (17)
                   num(0x0140, T::Un32, 0x0003C001),
                   rw(0x0200, T::Un8, 1, 1, 4),
                   num(0x0201, T::Un8, 3),
                   num(0x034E, T::Un16, 0),
                   num(0xED8D, T::Un16, 1345),
                   num(0xED8F, T::Sn16, 53),
                   num(0xEDA8, T::Un8, 1),
                   num(0xEDAD, T::Un16, 12),
                   num(0xEDBB, T::Un16, 3567),
                   num(0xEDBC, T::Un32, 7500),
                   num(0xEDBD, T::Un16, 21),
                   num(0xEDD0, T::Un32, 402),
                   num(0xEDD1, T::Un32, 245),
                   num(0xEDD2, T::Un32, 310),
                   num(0xEDD3, T::Un32, 120),
                   num(0xEDDA, T::Un8, 0),
                   num(0xEDDC, T::Un32, 12345),
                   rw(0xEDE8, T::Un8, 0, 0, 1),      // BMS present
                   rw(0xEDF0, T::Un16, 200, 0, 300), // charge current limit, 0.1 A
                   rw(0x2001, T::Un16, 0xFFFF, 0, 0xFFFF),
                   rw(0x200E, T::Un8, 0, 0, 255),
                   num(0x200F, T::Un8, 0),
                   rw(0x2014, T::Un8, 100, 0, 100),        // link charge current, %
                   rw(0x2015, T::Un16, 0xFFFF, 0, 0xFFFF), // link charge current, 0.1 A
                   bytesReg(kNxdSimRegOverallHistory, nxdSimOverallRecord(overall)),
               });
    // Each day gets a register of its own, with consecutive ids from kNxdSimRegDayHistory0.
    for (uint16_t n = 0; n < 3; ++n) {
        d.regs[kNxdSimRegDayHistory0 + n] =
            bytesReg(kNxdSimRegDayHistory0 + n, nxdSimDayRecord(days[n]));
    }
    return d;
}

// MODE mirrors the writable register 0x0200, so a SET of 4 changes the field from 2 to 4.
NxdSimDevice inverter() {
    NxdSimDevice d;
    d.profile = NxdSimProfile::Inverter;
    d.blocks = {{
        {"PID", "0xA231"},
        {"FW", "0113"},
        {"SER#", "HQ1411XY9Z8"},
        {"MODE", "2"},
        {"CS", "9"},
        {"AR", "0"},
        {"WARN", "0"},
        {"V", "12650"},
        {"AC_OUT_V", "23000"},
        {"AC_OUT_I", "12"},
        {"AC_OUT_S", "280"}, // apparent power: a label the gateway does not know
    }};
    addRegs(d, {
                   num(kRegProductId, T::Un16, 0xA231),
                   num(kRegFirmware, T::Un16, 0x0113),
                   text(0x010A, "HQ1411XY9Z8"),
                   rw(0x0200, T::Un8, 2, 2, 5), // 2 on, 4 off, 5 eco
                   num(0x0201, T::Un8, 9),
                   num(0x031C, T::Un16, 0),
                   num(0x031E, T::Un16, 0),
                   num(0xED8D, T::Un16, 1265),
                   num(0x2200, T::Un16, 23000),
                   num(0x2201, T::Sn16, 12),
               });
    return d;
}

// A plain device with none of its registers made by rw. nxdSimProfileDevice also falls back to it.
NxdSimDevice generic() {
    NxdSimDevice d;
    d.profile = NxdSimProfile::Generic;
    d.blocks = {{
        {"PID", "0xA330"},
        {"FW", "0115"},
        {"SER#", "HQ1522QWERT"},
        {"V", "13200"},
        {"I", "2100"},
        {"T", "21"},
        {"CS", "4"},
        {"ERR", "0"},
    }};
    addRegs(d, {
                   num(kRegProductId, T::Un16, 0xA330),
                   num(kRegFirmware, T::Un16, 0x0115),
                   text(0x010A, "HQ1522QWERT"),
                   num(0x0201, T::Un8, 4),
                   num(0xED8D, T::Un16, 1320),
                   num(0xED8F, T::Sn16, 21),
                   num(0xEDDA, T::Un8, 0),
                   num(0xEDEC, T::Un16, 29415),
               });
    return d;
}

struct ProfileName {
    NxdSimProfile profile;
    const char* name;
};
// Both name lookups and nxdSimAllProfiles read this table, and its order is the order of that
// list. A new profile needs a row here as well as a case in nxdSimProfileDevice; without the row
// its name comes out as a question mark.
constexpr ProfileName kProfileNames[] = {
    {.profile = NxdSimProfile::BatteryMonitor, .name = "battery"},
    {.profile = NxdSimProfile::BatteryMonitorNoHex, .name = "battery-nohex"},
    {.profile = NxdSimProfile::SolarCharger, .name = "solar"},
    {.profile = NxdSimProfile::Inverter, .name = "inverter"},
    {.profile = NxdSimProfile::Generic, .name = "generic"},
};

// Upper case on purpose: hexDigit takes no lower-case digits, so the simulator could not decode
// its own frames otherwise.
void appendHexByte(std::string& out, uint8_t b) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1; // lower case is not upper-case hexadecimal and makes the frame malformed
}

// For the log: bytes 0x0A and 0xFF give 0A FF, and an empty vector gives empty text.
std::string bytesText(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i != 0) {
            s.push_back(' ');
        }
        appendHexByte(s, bytes[i]);
    }
    return s;
}

std::string idText(uint16_t id) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%04X", id);
    return buf;
}

// Low byte first. The caller has to size the vector beforehand, as the index is not checked.
void put16(std::vector<uint8_t>& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v & 0xFF);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The frame the device answers a malformed or corrupted frame with.
const std::string kFrameError = nxdSimHexFrame(0x4, {0xAA, 0xAA});

} // namespace

const char* nxdSimProfileName(NxdSimProfile profile) {
    for (const auto& p : kProfileNames) {
        if (p.profile == profile) {
            return p.name;
        }
    }
    return "?";
}

// The match is exact, including case, unlike the comparison of field labels.
std::optional<NxdSimProfile> nxdSimProfileFromName(std::string_view name) {
    for (const auto& p : kProfileNames) {
        if (name == p.name) {
            return p.profile;
        }
    }
    return std::nullopt;
}

const std::vector<NxdSimProfile>& nxdSimAllProfiles() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid.
    static const std::vector<NxdSimProfile> all = [] {
        std::vector<NxdSimProfile> v;
        for (const auto& p : kProfileNames) {
            v.push_back(p.profile);
        }
        return v;
    }();
    return all;
}

NxdSimDevice nxdSimProfileDevice(NxdSimProfile profile) {
    switch (profile) {
    case NxdSimProfile::BatteryMonitor:
        return batteryMonitor();
    case NxdSimProfile::BatteryMonitorNoHex:
        return batteryMonitorNoHex();
    case NxdSimProfile::SolarCharger:
        return solarCharger();
    case NxdSimProfile::Inverter:
        return inverter();
    case NxdSimProfile::Generic:
        return generic();
    }
    // Reached just for a value that is none of the enumerators.
    return generic();
}

std::vector<uint8_t> nxdSimOverallRecord(const NxdSimOverallHistory& h) {
    // Version 0 records end after the day byte at 18; from version 1 on, two more bytes hold the
    // lowest battery voltage, which makes 21.
    std::vector<uint8_t> out(h.version >= 1 ? 21 : 19, 0);
    out[0] = h.version;
    out[1] = 0; // error list valid
    for (size_t i = 0; i < 4; ++i) {
        out[2 + i] = h.lastErrors[i];
    }
    put32(out, 6, h.userYield);
    put32(out, 10, h.systemYield);
    put16(out, 14, h.maxPvVoltage);
    put16(out, 16, h.maxBatteryVoltage);
    // Stored as the number of days less one: 3 days give 2. The test for 0 keeps an empty history
    // from wrapping round to 255, so 0 and 1 day look the same here.
    out[18] = static_cast<uint8_t>(h.days == 0 ? 0 : h.days - 1);
    if (h.version >= 1) {
        put16(out, 19, h.minBatteryVoltage);
    }
    return out;
}

// The fields are packed without padding, so each offset is the one before plus that field's width;
// the last two bytes, at 32, complete the 34. Changing a width moves everything after it.
std::vector<uint8_t> nxdSimDayRecord(const NxdSimDayHistory& d) {
    std::vector<uint8_t> out(34, 0);
    out[0] = 0; // record version
    put32(out, 1, d.yield);
    put32(out, 5, d.consumption);
    put16(out, 9, d.maxBatteryVoltage);
    put16(out, 11, d.minBatteryVoltage);
    out[13] = 0; // error list valid
    for (size_t i = 0; i < 4; ++i) {
        out[14 + i] = d.errors[i];
    }
    put16(out, 18, d.timeInBulk);
    put16(out, 20, d.timeInAbsorption);
    put16(out, 22, d.timeInFloat);
    put32(out, 24, d.maxPower);
    put16(out, 28, d.maxBatteryCurrent);
    put16(out, 30, d.maxPvVoltage);
    put16(out, 32, d.dayNumber);
    return out;
}

// The line break comes before each field, not after it, so the block ends directly with the
// checksum byte.
std::string nxdSimTextBlock(const NxdSimBlock& block, bool corrupt) {
    std::string out;
    for (const auto& f : block) {
        out += "\r\n";
        out += f.label;
        out += '\t';
        out += f.value;
    }
    out += "\r\nChecksum\t";
    uint8_t sum = 0;
    // The sum covers every byte so far, including the line breaks, the tabs and the Checksum label
    // itself, so that label has to be added before this loop.
    for (const char c : out) {
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    }
    // Makes all bytes of the block add up to 0 modulo 256: a sum of 0x30 gives 0xD0, and a sum of
    // 0 gives 0 again through the cast.
    uint8_t check = static_cast<uint8_t>(0x100 - sum);
    if (corrupt) {
        // One more than the right value is enough to make the total 1 instead of 0.
        ++check;
    }
    // A raw byte, not digits, so it can have any value, even that of a colon or a line break.
    out.push_back(static_cast<char>(check));
    return out;
}

// Command 1 with bytes 50 01 gives :1500103 and a line feed. The command is one digit, each byte
// is two.
std::string nxdSimHexFrame(uint8_t command, const std::vector<uint8_t>& bytes) {
    std::string out = ":";
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.push_back(kDigits[command & 0x0F]);
    // The command counts by its value, not as a character.
    uint8_t sum = command & 0x0F;
    for (const uint8_t b : bytes) {
        appendHexByte(out, b);
        sum = static_cast<uint8_t>(sum + b);
    }
    // Command, bytes and checksum together add up to 0x55 modulo 256. For command 4 with AA AA the
    // sum is 0x58 after wrapping, and the checksum wraps to 0xFD.
    appendHexByte(out, static_cast<uint8_t>(0x55 - sum));
    out.push_back('\n');
    return out;
}

// Puts the id, low byte first, and the flags before the value: a get reply for 0x0201 with value 3
// is :70102000348.
std::string nxdSimHexRegFrame(uint8_t command, uint16_t id, uint8_t flags,
                              const std::vector<uint8_t>& value) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8),
                                  flags};
    bytes.insert(bytes.end(), value.begin(), value.end());
    return nxdSimHexFrame(command, bytes);
}

// Numbers go out low byte first at the width of their type, so 0x0203 as Un16 is 03 02. Bytes
// registers go out as they are.
std::vector<uint8_t> nxdSimRegWire(const NxdSimRegister& reg) {
    if (reg.type == NxdSimType::Bytes) {
        return reg.bytes;
    }
    std::vector<uint8_t> out(typeWidth(reg.type));
    for (size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<uint8_t>(reg.value >> (8 * i));
    }
    return out;
}

// Takes one byte at a time and keeps its state in rx. *line is written just for the Line and
// Abandoned events; for None it keeps its old content.
NxdSimRxEvent nxdSimHexRxByte(NxdSimHexRx& rx, uint8_t byte, std::string* line) {
    // A colon starts a new frame even inside another one, so a frame that lost its line end costs
    // no more than itself. The unfinished text is handed out before rx.line is replaced.
    if (byte == ':') {
        const bool abandoned = rx.inFrame;
        if (abandoned) {
            *line = rx.line;
        }
        rx.inFrame = true;
        rx.overflow = false;
        rx.line = ":";
        return abandoned ? NxdSimRxEvent::Abandoned : NxdSimRxEvent::None;
    }
    // Bytes between frames are dropped.
    if (!rx.inFrame) {
        return NxdSimRxEvent::None;
    }
    if (byte == '\n') {
        *line = rx.line;
        // overflow is left set until the next colon, so the caller can still pass it to
        // nxdSimHexDecode with this line.
        rx.inFrame = false;
        rx.line.clear();
        return NxdSimRxEvent::Line;
    }
    // An overlong line stops growing but is still read up to its line end. The flag then makes the
    // decoder reject it, even if the part that was kept looks well formed.
    if (rx.line.size() < kNxdSimMaxLine) {
        rx.line.push_back(static_cast<char>(byte));
    } else {
        rx.overflow = true;
    }
    return NxdSimRxEvent::None;
}

void nxdSimHexDecode(std::string_view line, bool overflow, NxdSimRequest* out) {
    out->line = std::string(line);
    // The request starts out invalid with its fields reset, so each early return below leaves a
    // bad frame without further work. Reply and answer are not touched here.
    out->valid = false;
    out->command = 0xFF;
    out->data.clear();
    out->hasFlags = false;
    out->flags = 0;
    out->reg = 0;
    if (line.size() < 2 || line[0] != ':') {
        return;
    }
    const int command = hexDigit(line[1]);
    if (command < 0) {
        return;
    }
    // Set before the remaining checks, so a damaged frame still shows which command it carried.
    out->command = static_cast<uint8_t>(command);
    const std::string_view digits = line.substr(2);
    // After the command there has to be at least one pair of digits, the checksum, and no half
    // byte.
    if (overflow || digits.size() < 2 || digits.size() % 2 != 0) {
        return;
    }
    std::vector<uint8_t> bytes;
    // The sum runs over the command and all bytes including the checksum, so a good frame ends at
    // 0x55: for :154 it is 0x01 + 0x54.
    uint8_t sum = static_cast<uint8_t>(command);
    for (size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hexDigit(digits[i]);
        const int lo = hexDigit(digits[i + 1]);
        if (hi < 0 || lo < 0) {
            return;
        }
        const auto b = static_cast<uint8_t>(hi * 16 + lo);
        bytes.push_back(b);
        sum = static_cast<uint8_t>(sum + b);
    }
    bytes.pop_back(); // the checksum
    // GET and SET carry two id bytes, then one flags byte, then the value. An absent flags byte is
    // noted in hasFlags, because answerSet refuses a SET without it.
    if (command == 0x7 || command == 0x8) {
        if (bytes.size() >= 2) {
            out->reg = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
        }
        if (bytes.size() >= 3) {
            out->hasFlags = true;
            out->flags = bytes[2];
        }
        if (bytes.size() > 3) {
            out->data.assign(bytes.begin() + 3, bytes.end());
        }
        // A GET or SET too short to carry its id cannot be answered: a bad frame.
        out->valid = sum == 0x55 && bytes.size() >= 2;
        return;
    }
    // The other commands keep their whole payload as data, even when it is empty.
    out->data = bytes;
    out->valid = sum == 0x55;
}

uint16_t nxdSimVersionWord(const NxdSimDevice& device) {
    const auto it = device.regs.find(kRegFirmware);
    const uint32_t fw = it == device.regs.end() ? 0 : it->second.value;
    // The low 14 bits are the firmware version and 0x4000 marks an application: 0x0308 becomes
    // 0x4308. Without a firmware register the word is 0x4000.
    return static_cast<uint16_t>(0x4000 | (fw & 0x3FFF));
}

namespace {

// The id is checked first, since there is no value to send for an unknown one. A get that carries
// data is flagged as an error but still returns the current value.
void answerGet(NxdSimDevice& device, NxdSimRequest& req, std::vector<std::string>* log) {
    const auto it = device.regs.find(req.reg);
    std::string what = "GET " + idText(req.reg);
    if (it == device.regs.end()) {
        req.reply = nxdSimHexRegFrame(0x7, req.reg, kNxdSimFlagUnknownId, {});
        what += ": unknown id";
    } else if (!req.data.empty()) {
        const std::vector<uint8_t> value = nxdSimRegWire(it->second);
        req.reply = nxdSimHexRegFrame(0x7, req.reg, kNxdSimFlagParamError, value);
        what += ": parameter error (data in a get)";
    } else {
        const std::vector<uint8_t> value = nxdSimRegWire(it->second);
        req.reply = nxdSimHexRegFrame(0x7, req.reg, 0, value);
        what += " = " + bytesText(value);
    }
    log->push_back(what);
}

// The checks run from unknown id to read-only to the value itself, and the first that fails
// decides the flag. Nothing is stored until all have passed; refusals for a known register return
// the value it still has.
void answerSet(NxdSimDevice& device, NxdSimRequest& req, std::vector<std::string>* log) {
    const auto it = device.regs.find(req.reg);
    std::string what = "SET " + idText(req.reg) + " " + bytesText(req.data);
    if (it == device.regs.end()) {
        req.reply = nxdSimHexRegFrame(0x8, req.reg, kNxdSimFlagUnknownId, {});
        log->push_back(what + ": unknown id");
        return;
    }
    NxdSimRegister& reg = it->second;
    if (!reg.writable) {
        req.reply = nxdSimHexRegFrame(0x8, req.reg, kNxdSimFlagReadOnly, nxdSimRegWire(reg));
        log->push_back(what + ": read-only");
        return;
    }
    const size_t width = typeWidth(reg.type);
    // The data has to be exactly as long as the type. The test for width 0 keeps out Bytes
    // registers, which an empty value would otherwise match.
    bool ok = width != 0 && req.hasFlags && req.data.size() == width;
    uint32_t raw = 0;
    if (ok) {
        for (size_t i = 0; i < width; ++i) {
            // Low byte first: C8 00 gives 200.
            raw |= static_cast<uint32_t>(req.data[i]) << (8 * i);
        }
        // Compared as a typed number, so that a signed register can have negative limits.
        const int64_t v = typedValue(reg.type, raw);
        ok = v >= reg.min && v <= reg.max;
    }
    if (!ok) {
        req.reply = nxdSimHexRegFrame(0x8, req.reg, kNxdSimFlagParamError, nxdSimRegWire(reg));
        log->push_back(what + ": parameter error");
        return;
    }
    reg.value = raw;
    // Follows the store, because the field's text is made from the new register value.
    syncFieldFromRegister(device, req.reg);
    const std::vector<uint8_t> value = nxdSimRegWire(reg);
    req.reply = nxdSimHexRegFrame(0x8, req.reg, 0, value);
    if (device.asyncEcho) {
        // Appended to the same reply string, so the host receives two frames for one request.
        req.reply += nxdSimHexRegFrame(0xA, req.reg, 0, value);
    }
    log->push_back(what + ": stored");
}

} // namespace

// Fills in the reply, the answer and one log line for a decoded request. Commands the boot code
// declines are answered from the registers.
void nxdSimDeviceAnswer(NxdSimDevice& device, NxdSimRequest& req, std::vector<std::string>* log) {
    req.reply.clear();
    if (!device.hex) {
        req.answer = NxdSimAnswer::NoHex;
        log->push_back("no HEX on this device: ignored");
        return;
    }
    // Tested before the boot code is asked, so a bad frame gets the reception error even from a
    // silent bootloader and does not use up a counted fault.
    if (!req.valid) {
        req.answer = NxdSimAnswer::FrameError;
        req.reply = kFrameError;
        log->push_back("bad frame: reception error");
        return;
    }
    // Set in advance for the branches that just fill in a reply. It has to come before the boot
    // code, which may change it to NoReply.
    req.answer = NxdSimAnswer::Replied;
    if (nxdSimBootAnswer(device, req, log)) {
        return;
    }
    switch (req.command) {
    case 0x1: { // ping: the version word
        const uint16_t v = nxdSimVersionWord(device);
        req.reply =
            nxdSimHexFrame(0x5, {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
        log->push_back("ping");
        return;
    }
    case 0x3: { // application version, in a "done" frame
        const uint16_t v = nxdSimVersionWord(device);
        req.reply =
            nxdSimHexFrame(0x1, {static_cast<uint8_t>(v & 0xFF), static_cast<uint8_t>(v >> 8)});
        log->push_back("application version");
        return;
    }
    case 0x4: { // product id, in a "done" frame
        const auto it = device.regs.find(kRegProductId);
        const uint16_t pid =
            it == device.regs.end() ? 0xFFFF : static_cast<uint16_t>(it->second.value);
        req.reply =
            nxdSimHexFrame(0x1, {static_cast<uint8_t>(pid & 0xFF), static_cast<uint8_t>(pid >> 8)});
        log->push_back("product id");
        return;
    }
    case 0x7:
        answerGet(device, req, log);
        return;
    case 0x8:
        answerSet(device, req, log);
        return;
    case 0x0:
        req.answer = NxdSimAnswer::NoReply;
        log->push_back("enter boot: no boot loader here, not answered");
        return;
    case 0x5:
        req.answer = NxdSimAnswer::NoReply;
        log->push_back("ping reply from the host");
        return;
    case 0x6:
        req.answer = NxdSimAnswer::NoReply;
        log->push_back("restart: not answered");
        return;
    default:
        req.reply = nxdSimHexFrame(0x3, {});
        log->push_back("unknown command");
        return;
    }
}

bool nxdSimDeviceSetField(NxdSimDevice& device, std::string_view label, std::string_view value) {
    // nxdSimTextBlock adds the checksum itself, so a field of that name would put a second one in
    // the block.
    if (label.empty() || sameLabel(label, "CHECKSUM") || device.blocks.empty()) {
        return false;
    }
    if (NxdSimField* f = findField(device, label)) {
        f->value = std::string(value);
    } else {
        // A new label goes to the end of the first block, whichever block it would belong to.
        device.blocks.front().push_back({std::string(label), std::string(value)});
    }
    for (const auto& m : kMirrors) {
        if (!sameLabel(m.label, label)) {
            continue;
        }
        const auto it = device.regs.find(m.reg);
        uint32_t v = 0;
        // Text that does not parse stays in the field as given, and the register keeps its old
        // value.
        if (it != device.regs.end() && mirrorParse(m, value, &v)) {
            // Cut to the register's width: -1 for AR, an Un16, is stored as 0xFFFF.
            it->second.value = v & widthMask(it->second.type);
        }
    }
    return true;
}

// Removes the first match and leaves a mirrored register in place; a later change of that register
// does not bring the field back.
bool nxdSimDeviceRemoveField(NxdSimDevice& device, std::string_view label) {
    for (auto& block : device.blocks) {
        for (auto it = block.begin(); it != block.end(); ++it) {
            if (sameLabel(it->label, label)) {
                block.erase(it);
                // Returning at once matters, since erase invalidates the iterator and the loop
                // must not go on with it.
                return true;
            }
        }
    }
    return false;
}

// The pointer refers into the device's blocks, so adding or removing fields can make it invalid.
const NxdSimField* nxdSimDeviceField(const NxdSimDevice& device, std::string_view label) {
    return findField(device, label);
}

// Sets the value from the simulator's side: unlike answerSet it ignores the writable flag and the
// limits and makes no reply. The value is cut to the register's width, and a mirrored field
// follows.
bool nxdSimDeviceSetRegister(NxdSimDevice& device, uint16_t id, uint32_t value) {
    const auto it = device.regs.find(id);
    if (it == device.regs.end() || it->second.type == NxdSimType::Bytes) {
        return false;
    }
    it->second.value = value & widthMask(it->second.type);
    syncFieldFromRegister(device, id);
    return true;
}

// Makes the device report another product in both views while its other fields and registers stay
// as they are.
void nxdSimDeviceChangeProduct(NxdSimDevice& device, uint16_t pid) {
    char buf[12];
    // No leading zeros, the form the profiles use in their PID field: 0x0203 is written 0x203.
    std::snprintf(buf, sizeof buf, "0x%X", pid);
    if (NxdSimField* f = findField(device, "PID")) {
        f->value = buf;
    } else if (!device.blocks.empty()) {
        auto& first = device.blocks.front();
        // A missing PID is put at the front, where the profiles that have one keep it.
        first.insert(first.begin(), {"PID", buf});
    }
    auto it = device.regs.find(kRegProductId);
    // A device without the register, such as the older battery monitor, gets one here.
    if (it == device.regs.end()) {
        device.regs[kRegProductId] = num(kRegProductId, NxdSimType::Un16, pid);
    } else {
        it->second.value = pid;
    }
}
