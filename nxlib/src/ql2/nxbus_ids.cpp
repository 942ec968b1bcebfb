#include "ql2/nxbus_ids.hpp"

#include "ql2/ql2_profile.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace {

// One row gives the same unit (and selector and phase) to the ids first, first + step, ...
// up to last. The id table is built from these rows at compile time and every id must be
// covered exactly once.
struct IdRow {
    NxbusIdKind kind;
    uint16_t first;
    uint16_t last;
    uint16_t step;
    uint8_t unit;
    uint8_t selector;
    uint8_t phase;
};

constexpr IdRow U(NxbusIdKind kind, uint16_t first, uint16_t last, uint8_t unit) {
    return {kind, first, last, 1, unit, 0, 0};
}
constexpr IdRow U1(NxbusIdKind kind, uint16_t index, uint8_t unit) {
    return {kind, index, index, 1, unit, 0, 0};
}
// Info items with a stride, optionally with selector and phase.
constexpr IdRow I(uint16_t first, uint16_t last, uint16_t step, uint8_t unit, uint8_t selector = 0,
                  uint8_t phase = 0) {
    return {NXBUS_ID_ITEM, first, last, step, unit, selector, phase};
}

constexpr NxbusIdKind S = NXBUS_ID_SETTING;
constexpr NxbusIdKind F = NXBUS_ID_FLAG;
constexpr NxbusIdKind R = NXBUS_ID_RAMVAR;

// clang-format off
constexpr IdRow idRows[] = {
    // settings
    U1(S, 13, 0), U1(S, 48, 0),
    U(S, 2, 3, 1), U(S, 11, 12, 1), U(S, 17, 18, 1), U(S, 29, 30, 1), U1(S, 54, 1), U1(S, 58, 1),
    U1(S, 63, 1), U1(S, 66, 1), U1(S, 68, 1),
    U1(S, 4, 2),
    U1(S, 5, 3), U(S, 44, 47, 3),
    U1(S, 6, 4), U1(S, 49, 4),
    U1(S, 16, 5), U1(S, 28, 5), U(S, 50, 52, 5), U1(S, 56, 5),
    U1(S, 62, 8),
    U(S, 19, 27, 10), U(S, 31, 35, 10), U(S, 38, 42, 10), U1(S, 53, 10), U1(S, 55, 10),
    U1(S, 67, 10), U1(S, 69, 10),
    U(S, 7, 9, 11), U(S, 36, 37, 11), U1(S, 43, 11), U1(S, 57, 11), U1(S, 59, 11),
    U1(S, 65, 12), U1(S, 70, 12),
    U1(S, 64, 13),
    U(S, 0, 1, 19), U(S, 60, 61, 19),
    U1(S, 10, 21), U(S, 14, 15, 21),
    // flags
    U(F, 0, 8, 17), U1(F, 11, 17), U(F, 13, 35, 17),
    U(F, 9, 10, 18), U1(F, 12, 18),
    // RAM variables
    U(R, 10, 12, 0), U1(R, 4, 1), U1(R, 6, 1), U1(R, 5, 2), U1(R, 0, 3), U1(R, 2, 3),
    U1(R, 1, 4), U1(R, 3, 4), U1(R, 9, 4), U(R, 14, 19, 5), U(R, 7, 8, 9), U1(R, 13, 20),
    // info items without selector or phase
    I(0, 1, 1, 0), I(3, 3, 1, 0), I(5, 18, 1, 0), I(20, 43, 1, 0), I(48, 50, 1, 0), I(52, 52, 1, 0),
    I(143, 143, 1, 0), I(198, 199, 1, 0),
    I(2, 4, 2, 16), I(19, 19, 1, 19),
    I(44, 44, 1, 1), I(45, 45, 1, 2), I(46, 46, 1, 9), I(47, 47, 1, 7), I(51, 51, 1, 17),
    I(128, 132, 2, 5), I(129, 131, 2, 6), I(133, 142, 1, 15),
    // AC-input limits
    I(53, 54, 1, 4, NXBUS_AC_ACTIVE_IN), I(55, 56, 1, 4, NXBUS_AC_IN1), I(57, 58, 1, 4, NXBUS_AC_IN2),
    // per-phase input values: V, I, P, period, F, S
    I(59, 59, 1, 3, 5, 1), I(60, 60, 1, 4, 5, 1), I(61, 61, 1, 5, 5, 1), I(62, 62, 1, 9, 5, 1), I(63, 63, 1, 7, 5, 1), I(64, 64, 1, 6, 5, 1),
    I(65, 65, 1, 3, 5, 2), I(66, 66, 1, 4, 5, 2), I(67, 67, 1, 5, 5, 2), I(68, 68, 1, 9, 5, 2), I(69, 69, 1, 7, 5, 2), I(70, 70, 1, 6, 5, 2),
    I(71, 71, 1, 3, 5, 3), I(72, 72, 1, 4, 5, 3), I(73, 73, 1, 5, 5, 3), I(74, 74, 1, 9, 5, 3), I(75, 75, 1, 7, 5, 3), I(76, 76, 1, 6, 5, 3),
    I(77, 77, 1, 3, 1, 1), I(78, 78, 1, 4, 1, 1), I(79, 79, 1, 5, 1, 1), I(80, 80, 1, 9, 1, 1), I(81, 81, 1, 7, 1, 1), I(82, 82, 1, 6, 1, 1),
    I(83, 83, 1, 3, 1, 2), I(84, 84, 1, 4, 1, 2), I(85, 85, 1, 5, 1, 2), I(86, 86, 1, 9, 1, 2), I(87, 87, 1, 7, 1, 2), I(88, 88, 1, 6, 1, 2),
    I(89, 89, 1, 3, 1, 3), I(90, 90, 1, 4, 1, 3), I(91, 91, 1, 5, 1, 3), I(92, 92, 1, 9, 1, 3), I(93, 93, 1, 7, 1, 3), I(94, 94, 1, 6, 1, 3),
    I(95, 95, 1, 3, 2, 1), I(96, 96, 1, 4, 2, 1), I(97, 97, 1, 5, 2, 1), I(98, 98, 1, 9, 2, 1), I(99, 99, 1, 7, 2, 1), I(100, 100, 1, 6, 2, 1),
    I(101, 101, 1, 3, 2, 2), I(102, 102, 1, 4, 2, 2), I(103, 103, 1, 5, 2, 2), I(104, 104, 1, 9, 2, 2), I(105, 105, 1, 7, 2, 2), I(106, 106, 1, 6, 2, 2),
    I(107, 107, 1, 3, 2, 3), I(108, 108, 1, 4, 2, 3), I(109, 109, 1, 5, 2, 3), I(110, 110, 1, 9, 2, 3), I(111, 111, 1, 7, 2, 3), I(112, 112, 1, 6, 2, 3),
    // per-phase output values: V, I, P, F, S
    I(113, 113, 1, 3, 6, 1), I(114, 114, 1, 4, 6, 1), I(115, 115, 1, 5, 6, 1), I(116, 116, 1, 7, 6, 1), I(117, 117, 1, 6, 6, 1),
    I(118, 118, 1, 3, 6, 2), I(119, 119, 1, 4, 6, 2), I(120, 120, 1, 5, 6, 2), I(121, 121, 1, 7, 6, 2), I(122, 122, 1, 6, 6, 2),
    I(123, 123, 1, 3, 6, 3), I(124, 124, 1, 4, 6, 3), I(125, 125, 1, 5, 6, 3), I(126, 126, 1, 7, 6, 3), I(127, 127, 1, 6, 6, 3),
    // current sensors 0..8: voltage, current, power, energy, position, phase
    I(144, 192, 6, 3), I(145, 193, 6, 4), I(146, 194, 6, 5), I(147, 195, 6, 15), I(148, 196, 6, 0),
    I(149, 197, 6, 0),
};
// clang-format on

constexpr uint16_t kindBase(NxbusIdKind kind) {
    switch (kind) {
    case NXBUS_ID_SETTING:
        return 0;
    case NXBUS_ID_FLAG:
        return NXBUS_SETTING_COUNT;
    case NXBUS_ID_RAMVAR:
        return NXBUS_SETTING_COUNT + NXBUS_FLAG_COUNT;
    default:
        return NXBUS_SETTING_COUNT + NXBUS_FLAG_COUNT + NXBUS_RAMVAR_COUNT;
    }
}

constexpr uint16_t kindCount(NxbusIdKind kind) {
    switch (kind) {
    case NXBUS_ID_SETTING:
        return NXBUS_SETTING_COUNT;
    case NXBUS_ID_FLAG:
        return NXBUS_FLAG_COUNT;
    case NXBUS_ID_RAMVAR:
        return NXBUS_RAMVAR_COUNT;
    case NXBUS_ID_ITEM:
        return NXBUS_ITEM_COUNT;
    default:
        return 0;
    }
}

struct BuiltTable {
    std::array<uint32_t, NXBUS_ID_TABLE_SIZE> words{};
    std::array<uint8_t, NXBUS_ID_TABLE_SIZE> hits{};
    bool rowsInRange = true;
};

constexpr BuiltTable buildIdTable() {
    BuiltTable t;
    for (const IdRow& row : idRows) {
        if (row.step == 0 || row.first > row.last || row.last >= kindCount(row.kind) ||
            row.unit >= NXBUS_UNIT_TABLE_SIZE || row.selector > 7 || row.phase > 3) {
            t.rowsInRange = false;
            continue;
        }
        for (uint16_t i = row.first; i <= row.last; i = static_cast<uint16_t>(i + row.step)) {
            const uint16_t at = kindBase(row.kind) + i;
            t.words[at] =
                uint32_t(row.unit) | uint32_t(row.selector) << 11 | uint32_t(row.phase) << 14;
            ++t.hits[at];
        }
    }
    return t;
}

constexpr BuiltTable builtTable = buildIdTable();

constexpr bool everyIdOnce() {
    for (uint8_t h : builtTable.hits)
        if (h != 1)
            return false;
    return true;
}
static_assert(builtTable.rowsInRange, "an id row lies outside its kind or the unit table");
static_assert(everyIdOnce(), "every id must be given its unit by exactly one row");

constexpr const char* settingNames[NXBUS_SETTING_COUNT] = {
    "flags0",
    "flags1",
    "Absorption voltage",
    "Float voltage",
    "Charge current",
    "Inverter output voltage",
    "AC current limit",
    "Repeated absorption time",
    "Repeated absorption interval",
    "Maximum absorption time",
    "Charge Characteristics",
    "Inverter DC shutdown voltage",
    "Inverter DC restart voltage",
    "Number of slaves",
    "Special three phase",
    "Virtual switch usage",
    "VS on load higher then",
    "VS on when udc lower then",
    "VS on when udc higher then",
    "VS time on load high",
    "VS time on DC voltage high",
    "VS time on DC voltage low",
    "VS time on when not charging",
    "VS time on fan enabled",
    "VS time on temperature alarm",
    "VS time on low battery alarm",
    "VS time on overload alarm",
    "VS time on ripple alarm",
    "VS off load lower then",
    "VS off when udc lower then",
    "VS off when udc higher then",
    "VS time off load low",
    "VS time off DC voltage high",
    "VS time off DC voltage low",
    "VS off when charging for",
    "VS time off fan disabled",
    "VS off bulk finished for",
    "VS off no ON condition for",
    "VS off when no AC Input for",
    "VS off no temperature alarm",
    "VS off no battery alarm",
    "VS off no overload alarm",
    "VS off no ripple alarm",
    "minimum on time",
    "AC low switch input off",
    "AC low switch input on",
    "AC high switch input on",
    "AC high switch input off",
    "Assist current boost factor",
    "Second input current limit",
    "Load for starting AES mode",
    "Offset for ending AES mode",
    "VS2 on load higher then",
    "VS2 time on load high",
    "VS2 on lower DC voltage then",
    "VS2 on low DC voltage for",
    "VS2 off load lower then",
    "VS2 off load lower for",
    "VS2 off DC voltage high",
    "VS2 off DC voltage for",
    "flags2",
    "flags3",
    "System period",
    "Low DC alarm level",
    "Battery capacity",
    "SOC when Bulk finished",
    "Frequency shift ubat start",
    "Frequency shift start delay",
    "Frequency shift ubat stop",
    "Frequency shift stop delay",
    "VS2 on soc level",
};

constexpr const char* flagNames[NXBUS_FLAG_COUNT] = {
    "multi phase system",
    "multi phase leader",
    "60Hz",
    "disable wave check",
    "don't stop after 10h bulk",
    "power assist enabled",
    "disabled charger",
    "disable wave checked (inv)",
    "disable AES",
    "don't change me!",
    "don't change me!",
    "enable reduced float",
    "don't change me!",
    "disable ground relay",
    "weak AC input",
    "remote overrules AC2",
    "VS on bulk protection",
    "VS on temperature warning",
    "VS on battery warning",
    "VS on overload warning",
    "VS on ripple warning",
    "VS on temperature warning",
    "VS on battery warning",
    "VS on overload warning",
    "VS on ripple warning",
    "VS on when failure present",
    "invert VS behaviour",
    "accept wide input frequency",
    "dynamic current limit",
    "tabular plate traction curve",
    "remote overrules AC1",
    "low power shutdown in AES",
    "VS2 off when AC1 available",
    "invert vs2 behaviour",
    "Frequency changes by VS",
    "Frequency changes by UBat",
};

constexpr const char* ramVarNames[NXBUS_RAMVAR_COUNT] = {
    "AC Input Voltage",
    "AC Input Current",
    "AC Output Voltage",
    "AC Output Current",
    "DC Voltage",
    "DC Current",
    "DC Rimple",
    "Output period",
    "Input period",
    "AC Output Current (signed)",
    "Virtual switch",
    "Ignore ac input",
    "Functional relay state",
    "State of charge",
    "Inverter Power",
    "Input Power",
    "Output Power",
    "Instantaneous Inverter Power",
    "Instantaneous Input Power",
    "Instantaneous Output Power",
};

constexpr const char* itemNames[NXBUS_ITEM_COUNT] = {
    "Ql2 version",
    "Ql2 product id",
    "Ql2 product name",
    "NX.Bus version",
    "Product Name",
    "Current limit is adjustable",
    "Mode is adjustable",
    "Kombi control version",
    "BMS version",
    "Leds",
    "Leds blink",
    "Led Mains",
    "Led Absorption",
    "Led Bulk",
    "Led Float",
    "Led Inverter",
    "Led Overload",
    "Led Low Battery",
    "Led Temperature",
    "Alarms",
    "Low battery alarm",
    "Temperature alarm",
    "Overload alarm",
    "Battery ripple alarm",
    "Temperature sensor alarm",
    "Voltage sensor alarm",
    "Low battery alarm",
    "Temperature alarm",
    "Overload alarm",
    "Battery ripple alarm",
    "Low battery alarm",
    "Temperature alarm",
    "Overload alarm",
    "Battery ripple alarm",
    "Low battery alarm",
    "Temperature alarm",
    "Overload alarm",
    "Battery ripple alarm",
    "Nxbus error",
    "Short ids",
    "Mainstate",
    "Substate",
    "State",
    "Mode",
    "DC Voltage",
    "DC Current",
    "Inverter period",
    "Inverter frequency",
    "Number of phases",
    "Backfeed factor",
    "Inverter factor",
    "Connected to AC input",
    "Used AC Input",
    "ACIN current limit",
    "ACIN current setpoint",
    "ACIN1 current limit",
    "ACIN1 current setpoint",
    "ACIN2 current limit (read)",
    "ACIN2 current setpoint",
    "ACIN A Voltage",
    "ACIN A Current",
    "ACIN A power",
    "ACIN A period",
    "ACIN A frequency",
    "ACIN A power",
    "ACIN B Voltage",
    "ACIN B Current",
    "ACIN B power",
    "ACIN B period",
    "ACIN B frequency",
    "ACIN A power",
    "ACIN C Voltage",
    "ACIN C Current",
    "ACIN C power",
    "ACIN C period",
    "ACIN C frequency",
    "ACIN A power",
    "ACIN1 A Voltage",
    "ACIN1 A Current",
    "ACIN1 A power",
    "ACIN1 A period",
    "ACIN1 A frequency",
    "ACIN1 A power",
    "ACIN1 B Voltage",
    "ACIN1 B Current",
    "ACIN1 B power",
    "ACIN1 B period",
    "ACIN1 B frequency",
    "ACIN1 B power",
    "ACIN1 C Voltage",
    "ACIN1 C Current",
    "ACIN1 C power",
    "ACIN1 C period",
    "ACIN1 C frequency",
    "ACIN1 C power",
    "ACIN2 A Voltage",
    "ACIN2 A Current",
    "ACIN2 A power",
    "ACIN2 A period",
    "ACIN2 A frequency",
    "ACIN2 A power",
    "ACIN2 B Voltage",
    "ACIN2 B Current",
    "ACIN2 B power",
    "ACIN2 B period",
    "ACIN2 B frequency",
    "ACIN2 B power",
    "ACIN2 C Voltage",
    "ACIN2 C Current",
    "ACIN2 C Power",
    "ACIN2 C Period",
    "ACIN2 C Frequency",
    "ACIN2 C power",
    "ACOUT A Voltage",
    "ACOUT A Current",
    "ACOUT A Power",
    "ACOUT A Frequency",
    "ACOUT A power",
    "ACOUT B Voltage",
    "ACOUT B Current",
    "ACOUT B Power",
    "ACOUT B Frequency",
    "ACOUT B power",
    "ACOUT C Voltage",
    "ACOUT C Current",
    "ACOUT C Power",
    "ACOUT C Frequency",
    "ACOUT C power",
    "AC In Power",
    "AC In Apparent power",
    "AC Out Power",
    "AC Out Apparent power",
    "DC Power",
    "Energy ACIN1 to inverter",
    "Energy ACIN2 to Inverter",
    "Energy ACIN1 to ACOUT",
    "Energy ACIN2 to ACOUT",
    "Energy Inverter to ACIN1",
    "Energy Inverter to ACIN2",
    "Energy ACOUT to ACIN1",
    "Energy AC0UT to ACIN2",
    "Energy Inverter to ACOUT",
    "Energy ACOUT to inverter",
    "Ac sensors found",
    "Ac sensor 0 voltage",
    "Ac sensor 0 current",
    "Ac sensor 0 power",
    "Ac sensor 0 energy",
    "Ac sensor 0 position",
    "Ac sensor 0 phase",
    "Ac sensor 1 voltage",
    "Ac sensor 1 current",
    "Ac sensor 1 power",
    "Ac sensor 1 energy",
    "Ac sensor 1 position",
    "Ac sensor 1 phase",
    "Ac sensor 2 voltage",
    "Ac sensor 2 current",
    "Ac sensor 2 power",
    "Ac sensor 2 energy",
    "Ac sensor 2 position",
    "Ac sensor 2 phase",
    "Ac sensor 3 voltage",
    "Ac sensor 3 current",
    "Ac sensor 3 power",
    "Ac sensor 3 energy",
    "Ac sensor 3 position",
    "Ac sensor 3 phase",
    "Ac sensor 4 voltage",
    "Ac sensor 4 current",
    "Ac sensor 4 power",
    "Ac sensor 4 energy",
    "Ac sensor 4 position",
    "Ac sensor 4 phase",
    "Ac sensor 5 voltage",
    "Ac sensor 5 current",
    "Ac sensor 5 power",
    "Ac sensor 5 energy",
    "Ac sensor 5 position",
    "Ac sensor 5 phase",
    "Ac sensor 6 voltage",
    "Ac sensor 6 current",
    "Ac sensor 6 power",
    "Ac sensor 6 energy",
    "Ac sensor 6 position",
    "Ac sensor 6 phase",
    "Ac sensor 7 voltage",
    "Ac sensor 7 current",
    "Ac sensor 7 power",
    "Ac sensor 7 energy",
    "Ac sensor 7 position",
    "Ac sensor 7 phase",
    "Ac sensor 8 voltage",
    "Ac sensor 8 current",
    "Ac sensor 8 power",
    "Ac sensor 8 energy",
    "Ac sensor 8 position",
    "Ac sensor 8 phase",
    "AC Power measurement type",
    "Quirks",
};

constexpr const char* unknownName = "unknown";

// A code-to-text table; codes not listed (nullptr or beyond the end) give the empty text.
template <size_t N>
int codeText(const char* const (&texts)[N], int code, char* buffer, size_t size) {
    const char* text = code >= 0 && static_cast<size_t>(code) < N && texts[code] ? texts[code] : "";
    return snprintf(buffer, size, "%s", text);
}

constexpr const char* ledTexts[] = {"off", "on", "blink (anti)", "blink"};
constexpr const char* modeTexts[] = {"unknown", "charger only", "inverter only", "on", "off"};
constexpr const char* mainStateTexts[] = {"down",    "startup", "off",    "slave",
                                          "invert",  "invert",  "invert", "power assist",
                                          "by pass", "charge",  "unknown"};
constexpr const char* subStateTexts[] = {"init",
                                         "bulk",
                                         "absorption",
                                         "float",
                                         "storage",
                                         "repeated absorption",
                                         "forced absorption",
                                         "equalise",
                                         "bulk stopped",
                                         nullptr,
                                         "unknown"};
constexpr const char* deviceStateTexts[] = {
    "off",     "low power mode", "fault",    "bulk",      "absorption", "float",
    "storage", "equalize",       "passthru", "inverting", "assisting",  "power supply"};
constexpr const char* errorTexts[27] = {
    "no error",
    "Device is switched off because one of the other phases in the system has switched off",
    nullptr,
    "Not all or more than the expected devices were found in the system",
    "No other device whatsoever detected",
    "Overvoltage on AC-out",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "System time synchronisation problem occurred",
    nullptr,
    nullptr,
    nullptr,
    "Device cannot transmit data",
    nullptr,
    "Dongle is not connected",
    "One of the devices has assumed master status because the original master failed",
    "Overvoltage has occurred",
    nullptr,
    nullptr,
    nullptr,
    "This device cannot function as slave",
    nullptr,
    "Switch-over system protection initiated",
    "Firmware incompatibility, the connected devices cannot operate together",
    "Internal error",
};

uint32_t entryOf(NxbusIdKind kind, uint16_t index) {
    if (index >= kindCount(kind))
        return NXBUS_UNIT_INVALID;
    return builtTable.words[kindBase(kind) + index];
}

// The raw word of a value handed over as a float (bit and word variants converted to float).
uint32_t rawWord(float value) {
    if (!(value >= 0) || value >= 4294967296.0f)
        return 0;
    return static_cast<uint32_t>(value);
}

} // namespace

const NxbusUnit nxbusUnits[NXBUS_UNIT_TABLE_SIZE] = {
    {0, ""},   {2, "V"},  {1, "A"}, {0, "V"}, {1, "A"}, {0, "W"},  {0, "VA"},     {1, "Hz"},
    {0, "ms"}, {0, "ds"}, {0, "s"}, {0, "m"}, {1, "%"}, {0, "Ah"}, {0, "2^16 J"}, {2, "kWh"},
    {0, ""},   {0, ""},   {0, ""},  {0, ""},  {0, ""},  {0, ""},
};

extern const std::array<uint32_t, NXBUS_ID_TABLE_SIZE> nxbusIdTable = builtTable.words;

NxbusIdKind nxbusIdKind(uint16_t id) {
    return id >= 0x400 ? NXBUS_ID_NONE : static_cast<NxbusIdKind>(id >> 8);
}

uint32_t nxbusIdEntry(uint16_t id) {
    return entryOf(nxbusIdKind(id), id & 0xFF);
}
uint32_t nxbusSettingEntry(uint16_t index) {
    return entryOf(NXBUS_ID_SETTING, index);
}
uint32_t nxbusFlagEntry(uint16_t index) {
    return entryOf(NXBUS_ID_FLAG, index);
}
uint32_t nxbusRamVarEntry(uint16_t index) {
    return entryOf(NXBUS_ID_RAMVAR, index);
}
uint32_t nxbusItemEntry(uint16_t index) {
    return entryOf(NXBUS_ID_ITEM, index);
}

uint8_t nxbusIdPhase(uint16_t id) {
    const uint32_t entry = nxbusIdEntry(id);
    return entry == NXBUS_UNIT_INVALID ? 255 : static_cast<uint8_t>(entry >> 14 & 3);
}

uint8_t nxbusIdAcInput(uint16_t id) {
    const uint32_t entry = nxbusIdEntry(id);
    return entry == NXBUS_UNIT_INVALID ? 255 : static_cast<uint8_t>(entry >> 11 & 7);
}

uint8_t nxbusFlagSetting(uint16_t flag) {
    static constexpr uint8_t words[4] = {0, 1, 60, 61};
    return flag < 64 ? words[flag / 16] : 255;
}

uint32_t nxbusIdUnit(uint16_t id, int raw) {
    const uint32_t entry = nxbusIdEntry(id);
    if (entry == NXBUS_UNIT_INVALID)
        return NXBUS_UNIT_INVALID;
    const uint32_t unit = entry & 0xFF;
    if (raw)
        return unit;
    switch (unit) {
    case NXBUS_UNIT_SECONDS:
        return NXBUS_UNIT_MINUTES;
    case NXBUS_UNIT_KWH:
        return NXBUS_UNIT_2P16J;
    case NXBUS_UNIT_WATT:
        return NXBUS_UNIT_AMPERE_1B;
    default:
        return unit;
    }
}

const char* nxbusFlagName(uint16_t index) {
    return index < NXBUS_FLAG_COUNT ? flagNames[index] : unknownName;
}
const char* nxbusSettingName(uint16_t index) {
    return index < NXBUS_SETTING_COUNT ? settingNames[index] : unknownName;
}
const char* nxbusRamVarName(uint16_t index) {
    return index < NXBUS_RAMVAR_COUNT ? ramVarNames[index] : unknownName;
}
const char* nxbusItemName(uint16_t index) {
    const uint16_t count = ql2Profile().itemNameCount;
    return index < count && index < NXBUS_ITEM_COUNT ? itemNames[index] : unknownName;
}

const char* nxbusIdName(uint16_t id) {
    const uint16_t index = id & 0xFF;
    switch (nxbusIdKind(id)) {
    case NXBUS_ID_SETTING:
        return nxbusSettingName(index);
    case NXBUS_ID_FLAG:
        return nxbusFlagName(index);
    case NXBUS_ID_RAMVAR:
        return nxbusRamVarName(index);
    case NXBUS_ID_ITEM:
        return nxbusItemName(index);
    default:
        return unknownName;
    }
}

int nxbusFormatValue(uint32_t unit, float value, char* buffer, size_t size) {
    switch (unit) {
    case NXBUS_UNIT_DS:
        return snprintf(buffer, size, "%.1fms", double(value) * 100);
    case NXBUS_UNIT_MINUTES: {
        // A duration in hours: the whole hours and the remaining minutes, rounded.
        const double magnitude = std::fabs(double(value));
        long whole = static_cast<long>(magnitude);
        long minutes = std::lround((magnitude - double(whole)) * 60);
        if (minutes >= 60) {
            ++whole;
            minutes -= 60;
        }
        const char* sign = value < 0 && (whole != 0 || minutes != 0) ? "-" : "";
        if (minutes == 0)
            return snprintf(buffer, size, "%s%ldm", sign, whole);
        return snprintf(buffer, size, "%s%ld:%02lum", sign, whole,
                        static_cast<unsigned long>(minutes));
    }
    case NXBUS_UNIT_PERCENT:
        return snprintf(buffer, size, "%.1f%%", double(value));
    case NXBUS_UNIT_YESNO:
        return snprintf(buffer, size, "%s", rawWord(value) != 0 ? "yes" : "no");
    case NXBUS_UNIT_HEX:
        return snprintf(buffer, size, "0x%04X", static_cast<unsigned>(rawWord(value)));
    case NXBUS_UNIT_FRACTION:
        return snprintf(buffer, size, "%.1f%%", double(value) * 100);
    default:
        if (unit >= NXBUS_UNIT_TABLE_SIZE)
            return snprintf(buffer, size, "invalid");
        return snprintf(buffer, size, "%.*f%s", nxbusUnits[unit].decimals, double(value),
                        nxbusUnits[unit].text);
    }
}

int nxbusLedText(int code, char* buffer, size_t size) {
    return codeText(ledTexts, code, buffer, size);
}
int nxbusModeText(int code, char* buffer, size_t size) {
    return codeText(modeTexts, code, buffer, size);
}
int nxbusMainStateText(int code, char* buffer, size_t size) {
    return codeText(mainStateTexts, code, buffer, size);
}
int nxbusSubStateText(int code, char* buffer, size_t size) {
    return codeText(subStateTexts, code, buffer, size);
}
int nxbusDeviceStateText(int code, char* buffer, size_t size) {
    if (code == 255)
        return snprintf(buffer, size, "%s", "unavailable");
    return codeText(deviceStateTexts, code, buffer, size);
}
int nxbusErrorText(int code, char* buffer, size_t size) {
    return codeText(errorTexts, code, buffer, size);
}
