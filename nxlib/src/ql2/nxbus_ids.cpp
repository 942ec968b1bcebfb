/*
 * Gives each numbered setting, flag, RAM variable and info item its unit, AC selector, phase and
 * name, and turns values and state codes into text. Units are written as compact rows and phase
 * blocks, which buildIdTable expands at compile time into one flat array of packed words; two
 * static assertions stop the build if an id is missed or given twice. At run time an id splits
 * into a kind (high byte) and an index (low byte), entryOf finds the word, and the nxbusId
 * functions unpack it. The unit code from nxbusIdUnit is what nxbusFormatValue takes. The
 * functions keep no state, so they need no order of calls.
 */
#include "ql2/nxbus_ids.hpp"

#include "ql2/ql2_profile.hpp"

#include <array>
#include <cmath>
#include <cstdio>

namespace {

// One row gives the same unit (and AC selector) to the ids first, first + step, ...
// up to last. The id table is built from these rows at compile time and every id must be
// covered exactly once.
struct IdRow {
    // The default kind has a count of 0 in kindCount, so a row that leaves the kind out fails the
    // range check in buildIdTable and stops the build.
    NxbusIdKind kind = NXBUS_ID_NONE;
    uint16_t first = 0;
    // Inclusive: the loop in buildIdTable runs while the index is at most this value. With a
    // larger step the row fills first, first + step and so on, and leaves the indexes between to
    // other rows.
    uint16_t last = 0;
    uint16_t step = 1;
    uint8_t unit = NXBUS_UNIT_NONE;
    uint8_t selector = NXBUS_AC_NONE;
};

// Consecutive indexes with no AC selector, both ends included: U(S, 2, 3, ...) gives its unit to
// settings 2 and 3.
constexpr IdRow U(NxbusIdKind kind, uint16_t first, uint16_t last, NxbusUnitCode unit) {
    return {.kind = kind, .first = first, .last = last, .step = 1, .unit = unit};
}
constexpr IdRow U1(NxbusIdKind kind, uint16_t index, NxbusUnitCode unit) {
    return U(kind, index, index, unit);
}
// Info items with a stride, optionally for one AC input or output.
constexpr IdRow I(uint16_t first, uint16_t last, uint16_t step, NxbusUnitCode unit,
                  NxbusAcSelector selector = NXBUS_AC_NONE) {
    // The kind is fixed here, so the rows for info items name only indexes. The phase is not a
    // parameter because buildIdTable stores phase 0 for each row; items with a phase belong in
    // phaseBlocks.
    return {.kind = NXBUS_ID_ITEM,
            .first = first,
            .last = last,
            .step = step,
            .unit = unit,
            .selector = selector};
}
constexpr IdRow I1(uint16_t index, NxbusUnitCode unit) {
    return I(index, index, 1, unit);
}
// One value of every current sensor: the sensors' values follow each other in blocks.
constexpr IdRow SensorValue(uint16_t value, NxbusUnitCode unit) {
    // The row starts at this value of the first sensor and ends at the same value of the last one,
    // stepping over a whole sensor each time. With nine sensors of six values, value 3 runs from
    // the first sensor id + 3 to the first sensor id + 51, which makes nine ids.
    return I(NXBUS_INFO_SENSOR_FIRST + value,
             NXBUS_INFO_SENSOR_LAST + 1 - NXBUS_INFO_SENSOR_VALUES + value,
             NXBUS_INFO_SENSOR_VALUES, unit);
}

constexpr NxbusIdKind S = NXBUS_ID_SETTING;
constexpr NxbusIdKind F = NXBUS_ID_FLAG;
constexpr NxbusIdKind R = NXBUS_ID_RAMVAR;

// The order of the rows does not matter, since each slot may be filled only once. To add an id,
// raise the count of its kind, give it a row here (or a phase block) and put its name in the
// matching name table. Rows with a step of 2 interleave with others: the watt row and the VA row
// for the total powers each take every second index of one run.
constexpr IdRow idRows[] = {
    // settings
    U1(S, 13, NXBUS_UNIT_NONE),
    U1(S, 48, NXBUS_UNIT_NONE),
    U(S, 2, 3, NXBUS_UNIT_VOLT_2),
    U(S, 11, 12, NXBUS_UNIT_VOLT_2),
    U(S, 17, 18, NXBUS_UNIT_VOLT_2),
    U(S, 29, 30, NXBUS_UNIT_VOLT_2),
    U1(S, 54, NXBUS_UNIT_VOLT_2),
    U1(S, 58, NXBUS_UNIT_VOLT_2),
    U1(S, 63, NXBUS_UNIT_VOLT_2),
    U1(S, 66, NXBUS_UNIT_VOLT_2),
    U1(S, 68, NXBUS_UNIT_VOLT_2),
    U1(S, 4, NXBUS_UNIT_AMPERE_1),
    U1(S, 5, NXBUS_UNIT_VOLT_0),
    U(S, 44, 47, NXBUS_UNIT_VOLT_0),
    U1(S, 6, NXBUS_UNIT_AMPERE_1B),
    U1(S, 49, NXBUS_UNIT_AMPERE_1B),
    U1(S, 16, NXBUS_UNIT_WATT),
    U1(S, 28, NXBUS_UNIT_WATT),
    U(S, 50, 52, NXBUS_UNIT_WATT),
    U1(S, 56, NXBUS_UNIT_WATT),
    U1(S, 62, NXBUS_UNIT_MS),
    U(S, 19, 27, NXBUS_UNIT_SECONDS),
    U(S, 31, 35, NXBUS_UNIT_SECONDS),
    U(S, 38, 42, NXBUS_UNIT_SECONDS),
    U1(S, 53, NXBUS_UNIT_SECONDS),
    U1(S, 55, NXBUS_UNIT_SECONDS),
    U1(S, 67, NXBUS_UNIT_SECONDS),
    U1(S, 69, NXBUS_UNIT_SECONDS),
    U(S, 7, 9, NXBUS_UNIT_MINUTES),
    U(S, 36, 37, NXBUS_UNIT_MINUTES),
    U1(S, 43, NXBUS_UNIT_MINUTES),
    U1(S, 57, NXBUS_UNIT_MINUTES),
    U1(S, 59, NXBUS_UNIT_MINUTES),
    U1(S, 65, NXBUS_UNIT_PERCENT),
    U1(S, 70, NXBUS_UNIT_PERCENT),
    U1(S, 64, NXBUS_UNIT_AH),
    U(S, 0, 1, NXBUS_UNIT_HEX),
    U(S, 60, 61, NXBUS_UNIT_HEX),
    U1(S, 10, NXBUS_UNIT_ENUM),
    U(S, 14, 15, NXBUS_UNIT_ENUM),
    // flags
    U(F, 0, 8, NXBUS_UNIT_YESNO),
    U1(F, 11, NXBUS_UNIT_YESNO),
    U(F, 13, 35, NXBUS_UNIT_YESNO),
    U(F, 9, 10, NXBUS_UNIT_DONT_CHANGE),
    U1(F, 12, NXBUS_UNIT_DONT_CHANGE),
    // RAM variables
    U(R, 10, 12, NXBUS_UNIT_NONE),
    U1(R, 4, NXBUS_UNIT_VOLT_2),
    U1(R, 6, NXBUS_UNIT_VOLT_2),
    U1(R, 5, NXBUS_UNIT_AMPERE_1),
    U1(R, 0, NXBUS_UNIT_VOLT_0),
    U1(R, 2, NXBUS_UNIT_VOLT_0),
    U1(R, 1, NXBUS_UNIT_AMPERE_1B),
    U1(R, 3, NXBUS_UNIT_AMPERE_1B),
    U1(R, 9, NXBUS_UNIT_AMPERE_1B),
    U(R, 14, 19, NXBUS_UNIT_WATT),
    U(R, 7, 8, NXBUS_UNIT_DS),
    U1(R, 13, NXBUS_UNIT_FRACTION),
    // info items without selector or phase (those with a phase are the blocks below)
    I(NXBUS_INFO_QL2_VERSION, NXBUS_INFO_QL2_PRODUCT_ID, 1, NXBUS_UNIT_NONE),
    I1(NXBUS_INFO_VERSION, NXBUS_UNIT_NONE),
    I(NXBUS_INFO_CURRENT_LIMIT_ADJUSTABLE, NXBUS_INFO_LED_LAST, 1, NXBUS_UNIT_NONE),
    I(NXBUS_INFO_ALARMS + 1, NXBUS_INFO_MODE, 1, NXBUS_UNIT_NONE),
    I(NXBUS_INFO_PHASE_COUNT, NXBUS_INFO_INVERTER_FACTOR, 1, NXBUS_UNIT_NONE),
    I1(NXBUS_INFO_ACTIVE_AC_IN, NXBUS_UNIT_NONE),
    I1(NXBUS_INFO_SENSOR_COUNT, NXBUS_UNIT_NONE),
    I(NXBUS_INFO_POWER_MEASUREMENT_TYPE, NXBUS_INFO_QUIRKS, 1, NXBUS_UNIT_NONE),
    I(NXBUS_INFO_QL2_PRODUCT_NAME, NXBUS_INFO_PRODUCT_NAME, 2, NXBUS_UNIT_TEXT),
    I1(NXBUS_INFO_ALARMS, NXBUS_UNIT_HEX),
    I1(NXBUS_INFO_DC_VOLTAGE, NXBUS_UNIT_VOLT_2),
    I1(NXBUS_INFO_DC_CURRENT, NXBUS_UNIT_AMPERE_1),
    I1(NXBUS_INFO_INVERTER_PERIOD, NXBUS_UNIT_DS),
    I1(NXBUS_INFO_INVERTER_FREQUENCY, NXBUS_UNIT_HZ),
    I1(NXBUS_INFO_CONNECTED_TO_AC_IN, NXBUS_UNIT_YESNO),
    I(NXBUS_INFO_AC_IN_POWER, NXBUS_INFO_DC_POWER, 2, NXBUS_UNIT_WATT),
    I(NXBUS_INFO_AC_IN_APPARENT_POWER, NXBUS_INFO_AC_OUT_APPARENT_POWER, 2, NXBUS_UNIT_VA),
    I(NXBUS_INFO_ENERGY_FIRST, NXBUS_INFO_ENERGY_LAST, 1, NXBUS_UNIT_KWH),
    // AC-input limits
    I(NXBUS_INFO_AC_IN_LIMIT, NXBUS_INFO_AC_IN_SETPOINT, 1, NXBUS_UNIT_AMPERE_1B,
      NXBUS_AC_ACTIVE_IN),
    I(NXBUS_INFO_AC_IN1_LIMIT, NXBUS_INFO_AC_IN1_SETPOINT, 1, NXBUS_UNIT_AMPERE_1B, NXBUS_AC_IN1),
    I(NXBUS_INFO_AC_IN2_LIMIT, NXBUS_INFO_AC_IN2_SETPOINT, 1, NXBUS_UNIT_AMPERE_1B, NXBUS_AC_IN2),
    // current sensors 0..8: voltage, current, power, energy, position, phase
    SensorValue(0, NXBUS_UNIT_VOLT_0),
    SensorValue(1, NXBUS_UNIT_AMPERE_1B),
    SensorValue(2, NXBUS_UNIT_WATT),
    SensorValue(3, NXBUS_UNIT_KWH),
    SensorValue(4, NXBUS_UNIT_NONE),
    SensorValue(5, NXBUS_UNIT_NONE),
};

// The per-phase AC values: a block of consecutive info items for each input (or the output) and
// phase, in the order voltage, current, power, period (inputs only), frequency, apparent power.
struct PhaseBlock {
    // Index of the block's first info item, counted within the info items and not within the whole
    // table.
    uint16_t first;
    NxbusAcSelector selector;
    // 1 to 3; phase 0 is what the entries without a phase carry, so a block may not use it.
    uint8_t phase;
};

// The blocks touch each other, so a start is the previous start plus the previous block's length:
// 65, 71, 77 for inputs with six values, then 118, 123 for the output with five. Inserting an info
// item before them shifts the literal starts, and the assertions below catch a start that was not
// moved.
constexpr PhaseBlock phaseBlocks[] = {
    {.first = NXBUS_INFO_AC_IN_PHASES_FIRST, .selector = NXBUS_AC_ACTIVE_IN, .phase = 1},
    {.first = 65, .selector = NXBUS_AC_ACTIVE_IN, .phase = 2},
    {.first = 71, .selector = NXBUS_AC_ACTIVE_IN, .phase = 3},
    {.first = 77, .selector = NXBUS_AC_IN1, .phase = 1},
    {.first = 83, .selector = NXBUS_AC_IN1, .phase = 2},
    {.first = 89, .selector = NXBUS_AC_IN1, .phase = 3},
    {.first = 95, .selector = NXBUS_AC_IN2, .phase = 1},
    {.first = 101, .selector = NXBUS_AC_IN2, .phase = 2},
    {.first = 107, .selector = NXBUS_AC_IN2, .phase = 3},
    {.first = NXBUS_INFO_AC_OUT_PHASES_FIRST, .selector = NXBUS_AC_OUT, .phase = 1},
    {.first = 118, .selector = NXBUS_AC_OUT, .phase = 2},
    {.first = 123, .selector = NXBUS_AC_OUT, .phase = 3},
};

// The position in this list is the offset from the block's first item, so it must follow the item
// order: in the block that starts at 65, item 65 + 3 = 68 is the period and gets the DS unit.
constexpr NxbusUnitCode kInputPhaseUnits[] = {NXBUS_UNIT_VOLT_0, NXBUS_UNIT_AMPERE_1B,
                                              NXBUS_UNIT_WATT,   NXBUS_UNIT_DS,
                                              NXBUS_UNIT_HZ,     NXBUS_UNIT_VA};
// One shorter than the input list, because the output has no period item; frequency and apparent
// power therefore sit one offset earlier.
constexpr NxbusUnitCode kOutputPhaseUnits[] = {NXBUS_UNIT_VOLT_0, NXBUS_UNIT_AMPERE_1B,
                                               NXBUS_UNIT_WATT, NXBUS_UNIT_HZ, NXBUS_UNIT_VA};

// First slot of a kind in the flat table: settings, then flags, RAM variables and info items. With
// 71 settings, 36 flags and 20 RAM variables, the bases are 0, 71, 107 and 127. The default branch
// also answers for NXBUS_ID_NONE, so a caller must check the index against kindCount first.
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

// Number of valid indexes of a kind. The 0 for any other kind makes every index out of range,
// which is how unknown kinds are refused both at compile time and in the lookups.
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
    // The empty braces matter: constant evaluation may not read uninitialized elements, and the
    // hit counters are incremented from their starting value.
    std::array<uint32_t, NXBUS_ID_TABLE_SIZE> words{};
    // How often each slot was written. It is used only by everyIdOnce at compile time; the
    // exported table takes the words alone.
    std::array<uint8_t, NXBUS_ID_TABLE_SIZE> hits{};
    // Cleared when a block or row is skipped for bad bounds, so that the failure is reported by
    // the assertion with its own message.
    bool rowsInRange = true;
};

// Packs an entry: unit from bit 0, selector in bits 11 to 13, phase in bits 14 and 15. Unit 3,
// selector 1 and phase 2 give 3 + 0x0800 + 0x8000 = 0x8803. nxbusIdUnit, nxbusIdAcInput and
// nxbusIdPhase unpack with the same shifts, so the layout must change in all of them together.
constexpr uint32_t entryOf(uint8_t unit, uint8_t selector, uint8_t phase) {
    return uint32_t(unit) | uint32_t(selector) << 11 | uint32_t(phase) << 14;
}

// Fills the table from the phase blocks and then from the rows. A slot written twice keeps the
// later word, but its hit count becomes 2 and everyIdOnce refuses the table.
constexpr BuiltTable buildIdTable() {
    BuiltTable t;
    for (const PhaseBlock& b : phaseBlocks) {
        const bool output = b.selector == NXBUS_AC_OUT;
        const NxbusUnitCode* units = output ? kOutputPhaseUnits : kInputPhaseUnits;
        const size_t n = output ? std::size(kOutputPhaseUnits) : std::size(kInputPhaseUnits);
        // first + n is one past the block's last item, so being equal to the item count is still
        // in range. The check comes before the writes because an index outside the array would end
        // the constant evaluation without reaching the assertion's message.
        if (b.first + n > NXBUS_ITEM_COUNT || b.phase < 1 || b.phase > 3) {
            t.rowsInRange = false;
            continue;
        }
        for (size_t i = 0; i < n; ++i) {
            // For the block at 65 and offset 3 this is 127 + 65 + 3 = slot 195.
            const size_t at = kindBase(NXBUS_ID_ITEM) + b.first + i;
            t.words[at] = entryOf(units[i], b.selector, b.phase);
            ++t.hits[at];
        }
    }
    for (const IdRow& row : idRows) {
        // A step of 0 would never end the loop below, and an index past its kind would write into
        // the slots of the next kind. The selector limit is 7 because the packed field has three
        // bits; a larger one would spill into the phase.
        if (row.step == 0 || row.first > row.last || row.last >= kindCount(row.kind) ||
            row.unit >= NXBUS_UNIT_TABLE_SIZE || row.selector > 7) {
            t.rowsInRange = false;
            continue;
        }
        for (uint16_t i = row.first; i <= row.last; i = static_cast<uint16_t>(i + row.step)) {
            const uint16_t at = kindBase(row.kind) + i;
            t.words[at] = entryOf(row.unit, row.selector, 0);
            ++t.hits[at];
        }
    }
    return t;
}

// Being constexpr forces the whole expansion into the compiler, so the assertions can read the
// result and nothing is built at program start.
constexpr BuiltTable builtTable = buildIdTable();

// A count of 0 means an id without a unit, 2 or more means that rows or blocks overlap. Both are
// refused, so an entry found at run time is known to come from exactly one place.
constexpr bool everyIdOnce() {
    for (uint8_t h : builtTable.hits)
        if (h != 1)
            return false;
    return true;
}
static_assert(builtTable.rowsInRange, "an id row lies outside its kind or the unit table");
static_assert(everyIdOnce(), "every id must be given its unit by exactly one row");

// The position is the setting index, so a name must stand at its own index. Too many names do not
// compile, but too few do: the rest become null pointers that nxbusSettingName would return, and
// the assertions above check units only, not names.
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

// Indexed by flag number, sixteen flags to a setting word as in nxbusFlagSetting. Names repeat
// (flags 9, 10 and 12 share one, matching their DONT_CHANGE unit), so a name cannot serve as a
// key.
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

// Indexed by RAM variable id. Index 13 has the FRACTION unit, so its value is a share of 1 that is
// printed as a percentage.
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

// Must keep the same order as the info item constants and the literal starts in phaseBlocks: index
// 65, for instance, is the voltage that opens the second input phase. Several names occur more
// than once, so the index and not the name identifies an item.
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
    // The sign is tested before the cast, since a negative code would turn into a huge size_t.
    // Gaps in a table are null pointers and must become the empty text, because printing a null
    // pointer with %s is undefined.
    const char* text = code >= 0 && static_cast<size_t>(code) < N && texts[code] ? texts[code] : "";
    return snprintf(buffer, size, "%s", text);
}

constexpr const char* ledTexts[] = {"off", "on", "blink (anti)", "blink"};
constexpr const char* modeTexts[] = {"unknown", "charger only", "inverter only", "on", "off"};
// Indexed by NxbusMainState. Codes 4, 5 and 6, the three inverting states, share one text, so the
// text cannot be turned back into a code.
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
// Codes 0 to 11. The separate code 255 is handled in nxbusDeviceStateText before this table is
// used, and codes 12 to 254 give the empty text.
constexpr const char* deviceStateTexts[] = {
    "off",     "low power mode", "fault",    "bulk",      "absorption", "float",
    "storage", "equalize",       "passthru", "inverting", "assisting",  "power supply"};
// Indexed by error code, with null pointers holding the place of codes without a text: 18 gives
// "Overvoltage has occurred", 19 the empty text. Removing a placeholder would shift the later
// messages to wrong codes.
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
    // Keeps an index inside its own kind. Without it setting 71 would read slot 71, which is flag
    // 0, and return a believable but wrong unit.
    if (index >= kindCount(kind))
        return NXBUS_UNIT_INVALID;
    return builtTable.words[kindBase(kind) + index];
}

// The raw word of a value handed over as a float (bit and word variants converted to float).
uint32_t rawWord(float value) {
    // Written as a negated comparison so that NaN is refused together with negative values. The
    // upper bound is 2^32: converting a float outside the range of uint32_t is undefined, so such
    // values become 0. A float holds whole numbers exactly only up to 2^24, which is enough for
    // 16-bit words.
    if (!(value >= 0) || value >= 4294967296.0f)
        return 0;
    return static_cast<uint32_t>(value);
}

} // namespace

// Indexed by unit code, as decimals and suffix: the second entry prints 12.5 as "12.50V". Units
// with a case of their own in nxbusFormatValue never reach their entry there. A new unit must be
// placed at the position of its code.
const NxbusUnit nxbusUnits[NXBUS_UNIT_TABLE_SIZE] = {
    {0, ""},   {2, "V"},  {1, "A"}, {0, "V"}, {1, "A"}, {0, "W"},  {0, "VA"},     {1, "Hz"},
    {0, "ms"}, {0, "ds"}, {0, "s"}, {0, "m"}, {1, "%"}, {0, "Ah"}, {0, "2^16 J"}, {2, "kWh"},
    {0, ""},   {0, ""},   {0, ""},  {0, ""},  {0, ""},  {0, ""},
};

// A const object at namespace scope is local to its source file unless declared extern, so the
// keyword is what lets other files link to the table. The functions here read builtTable directly;
// this is the copy for outside use.
extern const std::array<uint32_t, NXBUS_ID_TABLE_SIZE> nxbusIdTable = builtTable.words;

NxbusIdKind nxbusIdKind(uint16_t id) {
    // Only the high bytes 0 to 3 name a kind, so the cast stays within the four kinds and larger
    // ids become NXBUS_ID_NONE. The index is not checked here: an id may have a kind and still
    // have no entry.
    return id >= 0x400 ? NXBUS_ID_NONE : static_cast<NxbusIdKind>(id >> 8);
}

uint32_t nxbusIdEntry(uint16_t id) {
    // The mask only removes the kind: id 0x0105 is index 5 of kind 1. An unknown kind or an index
    // past its kind gives NXBUS_UNIT_INVALID.
    return entryOf(nxbusIdKind(id), id & 0xFF);
}
uint32_t nxbusSettingEntry(uint16_t index) {
    // Takes a plain index without a kind and does not mask it, so 300 answers NXBUS_UNIT_INVALID
    // instead of wrapping round to setting 44. The three functions below behave alike.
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
    // 0 means that the id has no phase, 255 that the id is unknown. The invalid marker has to be
    // tested first, or its bits would be unpacked as if they were a phase.
    return entry == NXBUS_UNIT_INVALID ? 255 : static_cast<uint8_t>(entry >> 14 & 3);
}

uint8_t nxbusIdAcInput(uint16_t id) {
    const uint32_t entry = nxbusIdEntry(id);
    // The selector field holds 0 to 7, so 255 cannot be mistaken for one and marks an unknown id.
    return entry == NXBUS_UNIT_INVALID ? 255 : static_cast<uint8_t>(entry >> 11 & 7);
}

uint8_t nxbusFlagSetting(uint16_t flag) {
    // The four flag words are not consecutive settings. Flag 35 gives 35 / 16 = 2 and so setting
    // 60, where it is bit 35 % 16 = 3. Flags 36 to 63 also get a word, although they have no entry
    // in the id table.
    static constexpr uint8_t words[4] = {0, 1, 60, 61};
    return flag < 64 ? words[flag / 16] : 255;
}

uint32_t nxbusIdUnit(uint16_t id, int raw) {
    const uint32_t entry = nxbusIdEntry(id);
    if (entry == NXBUS_UNIT_INVALID)
        return NXBUS_UNIT_INVALID;
    // Drops the selector and phase bits, leaving the plain unit code.
    const uint32_t unit = entry & 0xFF;
    // A nonzero argument returns the unit as it stands in the table. With 0, three units are
    // replaced: seconds by minutes, kWh by 2^16 J and watt by ampere; the others stay the same.
    // The caller must scale its value to match the unit it asked for.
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
    // The profile may name fewer items than the table holds, and then the items beyond its count
    // answer "unknown". The second test protects the array should the profile's count be larger.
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

// Returns what snprintf returns: the length the full text needs without its terminator. A result
// of size or more means that the text was cut short.
int nxbusFormatValue(uint32_t unit, float value, char* buffer, size_t size) {
    switch (unit) {
    case NXBUS_UNIT_DS:
        // The value is in tenths of a second, so 0.2 is printed as "20.0ms".
        return snprintf(buffer, size, "%.1fms", double(value) * 100);
    case NXBUS_UNIT_MINUTES: {
        // A duration in hours: the whole hours and the remaining minutes, rounded.
        const double magnitude = std::fabs(double(value));
        long whole = static_cast<long>(magnitude);
        long minutes = std::lround((magnitude - double(whole)) * 60);
        // Rounding can reach a full hour: 1.995 leaves 0.995 x 60 = 59.7, which rounds to 60. The
        // carry turns that into 2 hours and 0 minutes where "1:60" would otherwise appear.
        if (minutes >= 60) {
            ++whole;
            minutes -= 60;
        }
        // The sign is chosen after rounding, so a tiny negative value such as -0.004, which rounds
        // to zero, is not shown as minus zero.
        const char* sign = value < 0 && (whole != 0 || minutes != 0) ? "-" : "";
        if (minutes == 0)
            return snprintf(buffer, size, "%s%ldm", sign, whole);
        // Minutes are padded to two digits: 1.05 gives 3 minutes and is printed as "1:03m".
        return snprintf(buffer, size, "%s%ld:%02lum", sign, whole,
                        static_cast<unsigned long>(minutes));
    }
    case NXBUS_UNIT_PERCENT:
        return snprintf(buffer, size, "%.1f%%", double(value));
    case NXBUS_UNIT_YESNO:
        // The fraction is cut off before the test, so 0.5 counts as 0 and reads "no", as do
        // negative values and NaN.
        return snprintf(buffer, size, "%s", rawWord(value) != 0 ? "yes" : "no");
    case NXBUS_UNIT_HEX:
        return snprintf(buffer, size, "0x%04X", static_cast<unsigned>(rawWord(value)));
    case NXBUS_UNIT_FRACTION:
        // The value is a share of 1, so 0.85 is printed as "85.0%", whereas the PERCENT case
        // expects a value that is already in percent.
        return snprintf(buffer, size, "%.1f%%", double(value) * 100);
    default:
        // Guards the array access below, as the unit code comes from the caller and may lie past
        // the table.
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
    // 255 lies beyond the table and would otherwise give the empty text.
    if (code == 255)
        return snprintf(buffer, size, "%s", "unavailable");
    return codeText(deviceStateTexts, code, buffer, size);
}
int nxbusErrorText(int code, char* buffer, size_t size) {
    return codeText(errorTexts, code, buffer, size);
}
