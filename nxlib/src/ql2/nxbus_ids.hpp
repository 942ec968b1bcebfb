#pragma once
// NX.Bus item ids and their vocabulary. Every value the stack can read from a bus system has a
// 16-bit id, kind << 8 | index: settings, the flag bits inside the setting words, RAM
// variables, and the info items the stack computes from the system model. The tables here
// give each id its unit, AC input and phase, and its name; cangate carries the same tables
// for its NX.Bus module over CAN, so they must stay byte for byte what the devices expect.
#include <array>
#include <cstddef>
#include <cstdint>

enum NxbusIdKind : uint8_t {
    NXBUS_ID_SETTING = 0,
    NXBUS_ID_FLAG = 1,
    NXBUS_ID_RAMVAR = 2,
    NXBUS_ID_ITEM = 3,
    NXBUS_ID_NONE = 4,
};

inline constexpr uint16_t NXBUS_SETTING_COUNT = 71;
inline constexpr uint16_t NXBUS_FLAG_COUNT = 36;
inline constexpr uint16_t NXBUS_RAMVAR_COUNT = 20;
inline constexpr uint16_t NXBUS_ITEM_COUNT = 200;
inline constexpr uint16_t NXBUS_ID_TABLE_SIZE =
    NXBUS_SETTING_COUNT + NXBUS_FLAG_COUNT + NXBUS_RAMVAR_COUNT + NXBUS_ITEM_COUNT;

// Settings and RAM variables the programs use by their index.
inline constexpr uint16_t NXBUS_SETTING_CHARGE_CURRENT = 4;
inline constexpr uint16_t NXBUS_SETTING_AC_CURRENT_LIMIT = 6;
inline constexpr uint16_t NXBUS_SETTING_SECOND_INPUT_LIMIT = 49;
inline constexpr uint16_t NXBUS_RAMVAR_SOC = 13;

// The info items (id 0x300 + index) by what they hold; the blocks give their first and last.
enum NxbusInfoItem : uint16_t {
    NXBUS_INFO_QL2_VERSION = 0,
    NXBUS_INFO_QL2_PRODUCT_ID = 1,
    NXBUS_INFO_QL2_PRODUCT_NAME = 2,
    NXBUS_INFO_VERSION = 3,
    NXBUS_INFO_PRODUCT_NAME = 4,
    NXBUS_INFO_CURRENT_LIMIT_ADJUSTABLE = 5,
    NXBUS_INFO_MODE_ADJUSTABLE = 6,
    NXBUS_INFO_RQT_VERSION = 7,
    NXBUS_INFO_BMS_VERSION = 8,
    NXBUS_INFO_LEDS = 9,
    NXBUS_INFO_LEDS_BLINK = 10,
    NXBUS_INFO_LED_FIRST = 11, // eight LEDs, mains to temperature
    NXBUS_INFO_LED_LAST = 18,
    NXBUS_INFO_ALARMS = 19,
    NXBUS_INFO_ALARM_TEMPERATURE_SENSOR = 24,
    NXBUS_INFO_ALARM_VOLTAGE_SENSOR = 25,
    NXBUS_INFO_PHASE_ALARM_FIRST = 26, // four alarms for each of three phases
    NXBUS_INFO_PHASE_ALARM_LAST = 37,
    NXBUS_INFO_ERROR = 38,
    NXBUS_INFO_SHORT_IDS = 39,
    NXBUS_INFO_MAIN_STATE = 40,
    NXBUS_INFO_SUB_STATE = 41,
    NXBUS_INFO_STATE = 42,
    NXBUS_INFO_MODE = 43,
    NXBUS_INFO_DC_VOLTAGE = 44,
    NXBUS_INFO_DC_CURRENT = 45,
    NXBUS_INFO_INVERTER_PERIOD = 46,
    NXBUS_INFO_INVERTER_FREQUENCY = 47,
    NXBUS_INFO_PHASE_COUNT = 48,
    NXBUS_INFO_BACKFEED_FACTOR = 49,
    NXBUS_INFO_INVERTER_FACTOR = 50,
    NXBUS_INFO_CONNECTED_TO_AC_IN = 51,
    NXBUS_INFO_ACTIVE_AC_IN = 52,
    NXBUS_INFO_AC_IN_LIMIT = 53,
    NXBUS_INFO_AC_IN_SETPOINT = 54,
    NXBUS_INFO_AC_IN1_LIMIT = 55,
    NXBUS_INFO_AC_IN1_SETPOINT = 56,
    NXBUS_INFO_AC_IN2_LIMIT = 57,
    NXBUS_INFO_AC_IN2_SETPOINT = 58,
    NXBUS_INFO_AC_IN_PHASES_FIRST = 59,   // six values per input and phase
    NXBUS_INFO_AC_OUT_PHASES_FIRST = 113, // five values per phase
    NXBUS_INFO_AC_OUT_PHASES_LAST = 127,
    NXBUS_INFO_AC_IN_POWER = 128,
    NXBUS_INFO_AC_IN_APPARENT_POWER = 129,
    NXBUS_INFO_AC_OUT_POWER = 130,
    NXBUS_INFO_AC_OUT_APPARENT_POWER = 131,
    NXBUS_INFO_DC_POWER = 132,
    NXBUS_INFO_ENERGY_FIRST = 133, // ten energy counters
    NXBUS_INFO_ENERGY_LAST = 142,
    NXBUS_INFO_SENSOR_COUNT = 143,
    NXBUS_INFO_SENSOR_FIRST = 144, // six values for each of nine current sensors
    NXBUS_INFO_SENSOR_LAST = 197,
    NXBUS_INFO_POWER_MEASUREMENT_TYPE = 198,
    NXBUS_INFO_QUIRKS = 199,
};
inline constexpr uint16_t NXBUS_INFO_AC_IN_PHASE_VALUES = 6;
inline constexpr uint16_t NXBUS_INFO_AC_OUT_PHASE_VALUES = 5;
inline constexpr uint16_t NXBUS_INFO_SENSOR_VALUES = 6;

// Unit code of an id outside the table; also the "entry" such an id looks up.
inline constexpr uint32_t NXBUS_UNIT_INVALID = 0x7FFF;

// AC-input selector of an id (bits 11-13 of its entry).
enum NxbusAcSelector : uint8_t {
    NXBUS_AC_NONE = 0,
    NXBUS_AC_IN1 = 1,
    NXBUS_AC_IN2 = 2,
    NXBUS_AC_ACTIVE_IN = 5,
    NXBUS_AC_OUT = 6,
};

// Unit codes: index into the unit table.
enum NxbusUnitCode : uint8_t {
    NXBUS_UNIT_NONE = 0,
    NXBUS_UNIT_VOLT_2 = 1,
    NXBUS_UNIT_AMPERE_1 = 2,
    NXBUS_UNIT_VOLT_0 = 3,
    NXBUS_UNIT_AMPERE_1B = 4,
    NXBUS_UNIT_WATT = 5,
    NXBUS_UNIT_VA = 6,
    NXBUS_UNIT_HZ = 7,
    NXBUS_UNIT_MS = 8,
    NXBUS_UNIT_DS = 9,
    NXBUS_UNIT_SECONDS = 10,
    NXBUS_UNIT_MINUTES = 11,
    NXBUS_UNIT_PERCENT = 12,
    NXBUS_UNIT_AH = 13,
    NXBUS_UNIT_2P16J = 14,
    NXBUS_UNIT_KWH = 15,
    NXBUS_UNIT_TEXT = 16,
    NXBUS_UNIT_YESNO = 17,
    NXBUS_UNIT_DONT_CHANGE = 18,
    NXBUS_UNIT_HEX = 19,
    NXBUS_UNIT_FRACTION = 20,
    NXBUS_UNIT_ENUM = 21,
};

struct NxbusUnit {
    uint8_t decimals;
    const char* text;
};
inline constexpr size_t NXBUS_UNIT_TABLE_SIZE = 22;
extern const NxbusUnit nxbusUnits[NXBUS_UNIT_TABLE_SIZE];

// The 327 entries in the order settings, flags, RAM variables, info items.
extern const std::array<uint32_t, NXBUS_ID_TABLE_SIZE> nxbusIdTable;

constexpr uint16_t nxbusMakeId(NxbusIdKind kind, uint16_t index) {
    return static_cast<uint16_t>(kind << 8 | index);
}

NxbusIdKind nxbusIdKind(uint16_t id);
uint32_t nxbusIdEntry(uint16_t id);
uint32_t nxbusSettingEntry(uint16_t index);
uint32_t nxbusFlagEntry(uint16_t index);
uint32_t nxbusRamVarEntry(uint16_t index);
uint32_t nxbusItemEntry(uint16_t index);
uint8_t nxbusIdPhase(uint16_t id);   // 1..3, 0 for none, 255 outside the table
uint8_t nxbusIdAcInput(uint16_t id); // NxbusAcSelector, 255 outside the table
// The setting word that holds a flag: 0, 1, 60 or 61; 255 for a flag of 64 or more.
uint8_t nxbusFlagSetting(uint16_t flag);
// With raw 0 the codes 10, 15 and 5 are answered as 11, 14 and 4; NXBUS_UNIT_INVALID outside.
uint32_t nxbusIdUnit(uint16_t id, int raw);

// Names; "unknown" beyond the table. The number of info-item names is a stack parameter
// (busconf's table ends at 155 items).
const char* nxbusFlagName(uint16_t index);
const char* nxbusSettingName(uint16_t index);
const char* nxbusRamVarName(uint16_t index);
const char* nxbusItemName(uint16_t index);
const char* nxbusIdName(uint16_t id);

// Formats a value in the unit's number format; returns the formatted length as snprintf does.
// Units 17 and 19 take the value as its raw word.
int nxbusFormatValue(uint32_t unit, float value, char* buffer, size_t size);

// Texts of codes; an empty text for a code not listed. Each returns the text length.
int nxbusLedText(int code, char* buffer, size_t size);
int nxbusModeText(int code, char* buffer, size_t size);
int nxbusMainStateText(int code, char* buffer, size_t size);
int nxbusSubStateText(int code, char* buffer, size_t size);
int nxbusDeviceStateText(int code, char* buffer, size_t size);
int nxbusErrorText(int code, char* buffer, size_t size);
