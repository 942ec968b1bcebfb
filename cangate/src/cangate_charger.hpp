#pragma once
// The maker's solar chargers and battery chargers (NAME class 35, function 160): the members of
// one device kind and one device instance form one system that follows its master. This part
// decodes the master's messages and registers, keeps the configuration-error state of a
// system with several active members, and builds the values written back.
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cstdint>

enum class ChargerVariant : uint8_t {
    Plain,   // any other device kind
    Solar,   // device kind 10
    AcInput, // device kind 20
};

inline constexpr uint8_t CHARGER_KIND_SOLAR = 10;
inline constexpr uint8_t CHARGER_KIND_AC_INPUT = 20;

// Request flags: what the next update pass asks or writes.
inline constexpr uint16_t CHARGER_REQ_HISTORY = 1u << 0;
inline constexpr uint16_t CHARGER_REQ_USER_YIELD = 1u << 1;
inline constexpr uint16_t CHARGER_REQ_ERROR_CODE = 1u << 2;
inline constexpr uint16_t CHARGER_REQ_MEMBER_COUNT = 1u << 3;
inline constexpr uint16_t CHARGER_REQ_WRITE_0202 = 1u << 4;
inline constexpr uint16_t CHARGER_REQ_AC_LIMIT = 1u << 5;
inline constexpr uint16_t CHARGER_REQ_YIELD_POWER = 1u << 6;
inline constexpr uint16_t CHARGER_REQ_OUTPUTS = 1u << 7;
inline constexpr uint16_t CHARGER_CONFIG_ERROR = 1u << 15;

inline constexpr uint16_t CHARGER_POLL_TICKS = 100;       // 5 s
inline constexpr uint16_t CHARGER_FIRST_POLL_TICKS = 20;  // 1 s after creation
inline constexpr uint16_t CHARGER_ERROR_HOLD_TICKS = 100; // an error 66 must persist 5 s
inline constexpr uint16_t CHARGER_CONFIG_ERROR_TICKS = 100;
inline constexpr uint8_t CHARGER_ERROR_CONFIG = 66;
// The code a charger reports while it waits for its system; shown as no error.
inline constexpr uint8_t CHARGER_ERROR_WAITING = 19;
inline constexpr uint8_t CHARGER_STATE_FAULT = 2;

struct NxCanCharger {
    ChargerVariant variant;
    const char* name; // the service name, for the log
    // common
    NxItem state;
    NxItem mode;
    NxItem errorCode;
    NxItem relayState;
    NxItem alarmLowVoltage;
    NxItem alarmHighVoltage;
    NxItem nrOfOutputs;
    // DC output (Dc/0, and Dc/1, Dc/2 of the charger with AC input)
    NxItem dcVoltage[3];
    NxItem dcCurrent[3];
    NxItem dcTemperature;
    // solar
    NxItem pvVoltage;
    NxItem pvCurrent;
    NxItem yieldSystem;
    NxItem yieldUser;
    NxItem yieldPower;
    NxItem historyYield[2];
    NxItem historyMaxPower[2];
    // AC input
    NxItem acInCurrent;
    NxItem acInPower;
    NxItem acInCurrentLimit;

    uint16_t pollCountdown;
    uint8_t batteryDcInstance; // 255 until a DC detailed status names it
    uint8_t pvDcInstance;
    uint16_t requestFlags;
    uint8_t singleMember;
    uint8_t unusedIndicator; // the switch-bank field between the relay and the alarms
    uint32_t wanted0202;
    NxVariant lastErrorCode;
    uint16_t errorHold;
    uint16_t configErrorCountdown;
};

// The initial state of a new system's module data (items left as they are).
void chargerReset(NxCanCharger* c, ChargerVariant variant);

// A register value broadcast by the master; the value on the current input stream.
void chargerRegValue(NxCanCharger* c, uint16_t reg);
// Frames of the master on data page 1 (pgn as j1939IdPgn gives it), on the current input stream:
// the common ones, then those of the variant.
void chargerRxCommon(NxCanCharger* c, uint32_t pgn);
void chargerRxVariant(NxCanCharger* c, uint32_t pgn);

// One 50 ms tick with the number of members that reported converter status lately; 1 when the
// configuration error was entered on this tick.
int chargerTick(NxCanCharger* c, unsigned activeMembers);

// Wire values of the writes: the mode register 0x0200 as 8 bits and three zero bytes, the AC
// input current limit in 0.1 A as 16 bits (clamped, truncated). 0 for a value that is no number.
int chargerModeBytes(const NxVariant* value, uint8_t out[4]);
int chargerCurrentLimitRaw(const NxVariant* value, uint16_t* out);
