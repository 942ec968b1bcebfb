#pragma once
// Energy counters, AC power and current sensors of an NX.Bus system: the measurements that take
// more than one request and some bookkeeping.
//
// Energy counters: every device keeps ten 8-bit counters that wrap; the stack forms the delta of
// each against the byte it saw last from that device and adds it to ten system-wide totals, a
// fine part in units of 2^16 J that rolls over into a coarse part in units of 0.01 kWh
// (1125 × 2^16 J = 20.48 kWh). The first complete cycle after start only records the bytes.
//
// Power: a synchronised snapshot of all devices ('F' 6, then Monx '8' from each device), or, on
// systems whose master cannot take snapshots, RAM variables 14 and 15 device by device. Systems
// with old slave firmware report the phase's power at the master only; a workaround scales it.
//
// Current sensors: assistants that measure current and voltage and count energy in 2^16 J;
// they are found by the assistant scan and read one per call.
#include "ql2/frame_handler.hpp"

#include <cstdint>

struct NxbusDevice;

inline constexpr int NXBUS_KWH_COUNTERS = 10;
inline constexpr int NXBUS_KWH_ADDRESSES = 32;
inline constexpr uint16_t NXBUS_KWH_FINE_LIMIT = 1124; // above: one coarse step
inline constexpr uint16_t NXBUS_KWH_FINE_STEP = 1125;
inline constexpr uint32_t NXBUS_KWH_COARSE_STEP = 2048;

enum NxbusKwhState : int {
    NX_KWH_IDLE = 0,
    NX_KWH_BUSY = 1,     // a request is outstanding
    NX_KWH_ANSWERED = 2, // the cycle goes on at the next address
    NX_KWH_UNSUPPORTED = 3,
};

struct NxbusKwh {
    uint8_t kwhPrev[NXBUS_KWH_ADDRESSES]
                   [NXBUS_KWH_COUNTERS];    // last counter bytes per short address
    uint16_t kwhFine[NXBUS_KWH_COUNTERS];   // 0..1124, units of 2^16 J
    uint32_t kwhCoarse[NXBUS_KWH_COUNTERS]; // units of 0.01 kWh
    int state;                              // NxbusKwhState
    uint8_t kwhInitialised;                 // the first cycle has been seen
    uint8_t kwhLastAddress;
};

// RAM variables of the power measurement.
inline constexpr uint16_t NX_VAR_PINVERTER_RAMVAR = 14;
inline constexpr uint16_t NX_VAR_PINPUT_RAMVAR = 15;
inline constexpr uint16_t NX_VAR_POUTPUT_RAMVAR = 16;

// powerFlags bits.
inline constexpr uint8_t NXBUS_POWER_VALID = 0x01;
inline constexpr uint8_t NXBUS_POWER_NO_SNAPSHOT = 0x02;

// How the output power was obtained (powerSource).
enum NxbusPowerSource : int {
    NXBUS_POWER_LOOP_WORKAROUND = 1,
    NXBUS_POWER_LOOP = 2,
    NXBUS_POWER_SNAPSHOT_WORKAROUND = 3,
    NXBUS_POWER_SNAPSHOT = 4,
};

// The measurement being taken; published into the system record once complete.
struct NxbusPowerAcc {
    int input[3]; // minus the devices' input power, per phase
    int inverter[3];
    int output[3];
    int flags;
    int source;
    Ql2DoneCb done;
};

// ---- Energy counters -------------------------------------------------------------------------
// Starts the next energy-counter request; false when there is nothing (more) to ask: the cycle
// is complete, counters are not supported, or no transmit message is free.
bool nxbusKwhUpdate(Ql2DoneCb done);
// True while a cycle continues (the last request was answered).
bool nxbusKwhUpdated();
// Takes the ten counter bytes of the device at `address` into the system-wide totals.
void nxbusKwhAddCounters(NxbusKwh* kwh, uint8_t address, const uint8_t* counters);
// Counter i (0..9) in kWh.
double nxbusKwhTotal(const NxbusKwh* kwh, int i);

// ---- Current sensors -------------------------------------------------------------------------
// Reads the next sensor; done runs once it is read. False when the cycle is complete (the next
// call starts over) or the first request could not be queued.
bool nxbusGetCurrentSensors(Ql2DoneCb done);
bool nxbusCurrentSensorsPending();
// Adds the step of a sensor's 16-bit energy counter (it wraps) to its total.
void nxbusSensorAddCounter(uint16_t* lastCounter, uint32_t* total, uint16_t counter);
// A total in units of 2^16 J as kWh.
double nxbusJoules16ToKwh(uint64_t total);

// ---- Power -----------------------------------------------------------------------------------
// Starts a measurement; done runs once it is published (or ended without a result). False when
// it cannot start: the device loop with a first device that lacks RAM variable 14, or no
// transmit message free.
bool nxbusGetPower(Ql2DoneCb done);
bool nxbusCreatePowerSnapshot(Ql2DoneCb done);
bool nxbusGetPowerSnapshot(NxbusDevice* device, Ql2DoneCb done);
int nxbusUnpackRamPowerWorkaround(NxbusDevice* device, uint16_t raw, uint16_t id, int gain);
void nxbusCheckOldSlaveFirmware();
