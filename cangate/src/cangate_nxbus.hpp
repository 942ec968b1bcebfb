#pragma once
// An inverter/charger system of the maker behind a CAN interface device (function 153, its AC
// output side) and its companion (function 154, the AC input side), published with NX.Bus item
// identifiers, names and units.
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cstddef>
#include <cstdint>

struct NxCanDevice;

inline constexpr uint32_t NXBUS_CAN_WANTED_0202 = 0x107;
inline constexpr uint32_t NXBUS_CAN_POLL_TICKS = 120; // 6 s
inline constexpr unsigned NXBUS_CAN_AC_SENSORS = 9;
// Units of the system that report product id (0x0100) and version (0x0102).
inline constexpr uint8_t NXBUS_CAN_UNITS[4] = {1, 2, 128, 129};

struct NxCanNxbusPhase {
    NxItem v;
    NxItem i;
    NxItem p;
    NxItem f;
    NxItem s;
};

struct NxCanNxbus {
    NxItem alarm[6];         // LowBattery .. VoltageSensor
    NxItem phaseAlarm[3][4]; // L1..L3: LowBattery, HighTemperature, Overload, Ripple
    NxItem ql2Version;       // unit 1
    NxItem ql2ProductId;
    NxItem ql2ProductName;
    NxItem dev0Version; // unit 2
    NxItem productName;
    NxItem leds[8];
    NxItem nxbusError;
    NxItem shortIds;
    NxItem rkpVersion; // unit 128, the control panel
    NxItem bmsVersion; // unit 129
    NxItem numberOfPhases;
    NxItem powerMeasurementType;
    NxItem quirks;
    NxItem activeInConnected;
    NxItem activeInput;
    NxItem activeInP;
    NxItem activeInS;
    NxCanNxbusPhase in[3];
    NxItem outP;
    NxItem outS;
    NxCanNxbusPhase out[3];
    NxItem dcVoltage;
    NxItem dcCurrent;
    NxItem dcPower;
    NxItem energy[10];
    NxItem acSensorCount;
    NxItem acSensor[NXBUS_CAN_AC_SENSORS][6];
    NxItem soc;
    NxItem mainState;
    NxItem subState;
    NxItem currentLimitIsAdjustable;
    NxItem state;
    NxItem mode;
    NxItem modeIsAdjustable;
    NxItem currentLimit;
    NxItem maxChargeCurrent;
    NxItem tier1ChargeVoltage;
    NxItem tunnel;

    uint8_t write0202;
    uint8_t request0200;
    uint8_t request0100;
    uint8_t request0102;
    uint8_t requestEeff;
    uint8_t request127506;
    uint32_t wanted0202;
    uint32_t pollCountdown;
    NxCanDevice* companion;
    NxItem unitProductId[4]; // not published
    NxItem unitVersion[4];
    uint8_t phaseCount;
};

// The initial state: every request pending, one phase; items as they are.
void nxbusCanReset(NxCanNxbus* m);
// Adds the published items below root in their order, each an invalid float that names and
// formats itself by its NX.Bus identifier (the tunnel item is left to the tunnel binding).
void nxbusCanAddItems(NxCanNxbus* m, NxItem* root);

// A register value broadcast by the system device; the value on the current input stream.
void nxbusCanRegValue(NxCanNxbus* m, uint16_t reg);
// Frames (pgn as j1939IdPgn gives it) of the system device and of its companion.
void nxbusCanRxSystem(NxCanNxbus* m, uint32_t pgn);
void nxbusCanRxCompanion(NxCanNxbus* m, uint32_t pgn);
// The system device was lost: back to one phase.
void nxbusCanSystemLost(NxCanNxbus* m);

// D(x): the hexadecimal digits of x read as decimal digits (0x2612 gives 2612).
uint32_t nxbusCanHexAsDecimal(uint32_t x);

// Wire values of the writes. The current limit goes to 0x0214 for input 0 and 0x0224 for
// input 1; 0 (refused) for any other active input or a value that is no number.
int nxbusCanCurrentLimitRegister(const NxCanNxbus* m, uint16_t* reg);
int nxbusCanTenthsRaw(const NxVariant* value, uint16_t* out);

// Who holds the tunnel of the system. Both ends of the pair behind the tunnel item relay
// without a state of their own, so the lending is followed from the messages that pass: a
// caller's open request, the system's answer to it, its close confirmation.
enum class NxbusLent : uint8_t { Closed, Opening, Open };

// A lent tunnel that passes nothing for this long (10 s) is taken as closed: the configurator
// may have gone without closing. The system has its own idle rule and refuses a new open
// request while it still holds the tunnel.
inline constexpr uint16_t NXBUS_TUNNEL_IDLE_TICKS = 200;

struct NxCanNxbusLend {
    NxbusLent lent;
    uint16_t idle;
    char opener[256]; // unique bus name of the caller that opened; empty for a local set
};

enum class NxbusLendVerdict : uint8_t {
    Relay,  // passes to the system
    Busy,   // another caller's open request: answered busy here
    Refuse, // another caller's data or close request
};

// A caller's tunnel value (whole messages; caller empty for a local set). While the tunnel is
// lent only its opener may talk through it.
NxbusLendVerdict nxbusCanLendCheck(const NxCanNxbusLend* lend, const char* caller,
                                   const uint8_t* bytes, size_t n);
// The value was relayed: an open request of a closed tunnel lends it to the caller.
void nxbusCanLendRelayed(NxCanNxbusLend* lend, const char* caller, const uint8_t* bytes, size_t n);
// A message of the system on its way to the item.
void nxbusCanLendFromSystem(NxCanNxbusLend* lend, uint8_t command);
void nxbusCanLendTick(NxCanNxbusLend* lend);
