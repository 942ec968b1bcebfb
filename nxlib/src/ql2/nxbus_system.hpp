#pragma once
// The model of an NX.Bus system: up to 32 devices (one master, the others slaves, several per
// phase in three-phase systems) that together present one set of AC, DC and status values.
// Holds the device pool, the system record with the values read from the bus, the info-frame
// requests that fill it, the probes for the two auxiliary devices (a BMS and a RQT panel), the
// scan of the devices' assistants, and the device scale query.
#include "ql2/frame_handler.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_panel.hpp"
#include "ql2/nxbus_power.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_actions.hpp"

#include <cstdint>

inline constexpr int NXBUS_DEVICE_POOL = 32;
inline constexpr int NXBUS_MAX_SENSORS = 9;
inline constexpr uint8_t NXBUS_ASSISTANT_FIRST = 0x80;
inline constexpr uint8_t NXBUS_ASSISTANT_LAST = 0xFE;

struct NxbusDc {
    uint16_t voltage;
    uint32_t current1; // 24-bit raw
    uint32_t current2; // 24-bit raw
    uint8_t period;
};

struct NxbusAcIn {
    uint16_t minLimit; // amperes x 10
    uint16_t maxLimit;
    uint16_t limit;
    uint8_t config; // bits 0-1 the active AC input, bit 2 the limit is adjustable
};

struct NxbusPhase {
    uint8_t factor1;
    uint8_t factor2;
    uint8_t phaseCount; // in the first record only
    uint16_t mainsVoltage;
    uint16_t mainsCurrent;
    uint8_t mainsPeriod;
    uint16_t inverterVoltage;
    uint16_t inverterCurrent;
};

// A current-sensor assistant found by the assistant scan.
struct NxbusSensor {
    NxbusDevice* device;
    uint8_t baseId; // RAM variable of the assistant's id word
    uint16_t lastCounter;
    uint32_t total; // units of 2^16 J
    uint16_t current;
    uint16_t voltage;
    uint16_t flags;
};

struct NxbusSystem {
    Ql2Leds leds;
    NxbusDeviceState deviceState;
    NxbusDc dc;
    NxbusAcIn acIn;
    NxbusPhase phases[3];
    NxbusAct act;
    NxbusDevice* devices; // present devices, in the program's order
    NxbusDevice* master;
    uint32_t shortIds; // bit n: a device answers at short address n
    NxbusKwh kwh;
    NxbusPowerAcc powerAcc;
    int powerInput[3];
    int powerInverter[3];
    int powerOutput[3];
    uint8_t powerFlags;
    int powerSource;
    NxbusSensor sensors[NXBUS_MAX_SENSORS];
    uint8_t sensorCount;
    uint8_t sensorIndex;
    uint16_t sensorScratch;
    Ql2DoneCb sensorDone;
    NxbusPanel panel;
    struct {
        NxbusDevice* device; // none between scan cycles
        uint8_t position;    // RAM variable being probed
        uint16_t id;         // the id word read
        Ql2DoneCb done;
    } scan;
    uint8_t kind2Position;
    uint8_t assistantVarId;
    uint8_t chargeState;
    uint16_t nllBlockCount;
    uint32_t bmsId;
    uint32_t rqtId;
    uint16_t oldSlaveFirmware;
    // The device scale query.
    struct {
        Ql2DoneCb cb; // none while no query runs
        NxbusDevice* device;
        uint16_t index;
        int mode;
        NxbusRamInfo* ram;
        NxbusSettingInfo* settings;
    } init;
};
extern NxbusSystem nxbusSystem;

// ---- Device pool -----------------------------------------------------------------------------
void nxbusDevicesInit();
NxbusDevice* nxbusDeviceAlloc(); // zeroed; none when all 32 are in use
void nxbusDeviceFree(NxbusDevice* device);
void nxbusSystemInit();

// ---- Start and reset of the stack ------------------------------------------------------------
// A program's start: the frame handler, the interface commands, the device actions, the system
// model and the device pool, in that order.
void nxbusStackInit();
// Clears the system model except what the box and the bus keep across a restart of the program's
// use of the box: the LED answer, the short-address bitmap and the action layer's block buffer
// (a reset during an assistant-list read would otherwise lose it).
void nxbusSystemClearModel();
// After the box fell silent or was handed over: every device of the list back to the pool, the
// model cleared with the auxiliary devices the program knows of (0: none), then the interface
// commands, the device actions, the frame handler and panel control started afresh (panel
// control stays off while a BMS or RQT is known).
void nxbusStackReset(uint32_t bmsId, uint32_t rqtId);

// ---- Info frames and probes ------------------------------------------------------------------
// Each returns false when no transmit message was free; its done callback then never runs.
bool nxbusGetDcValues(NxbusDc* record, Ql2DoneCb done);
bool nxbusGetAcPhase(uint8_t phase, NxbusPhase* record, Ql2DoneCb done);
bool nxbusGetAcInConfig(NxbusAcIn* record, Ql2DoneCb done);
bool nxbusGetShortIds(Ql2DoneCb done);
// The first timeout ends a probe ("no RQT found"); either way, and also when the probe cannot
// be sent at all, the done callback runs.
void nxbusAuxCheckRqt(Ql2DoneCb done);
void nxbusAuxCheckBms(Ql2DoneCb done);
uint8_t nxbusActiveAcIn(const NxbusAcIn* acIn);
bool nxbusCurrentLimitAdjustable(const NxbusAcIn* acIn);
bool nxbusNoAuxDevices();

// ---- Assistants ------------------------------------------------------------------------------
// The kind of an assistant: the high nibble of its id word (the low nibble counts its RAM
// variables).
enum NxbusAssistantKind : uint8_t {
    NXBUS_ASSISTANT_CURRENT_SENSOR = 1,
    NXBUS_ASSISTANT_CHARGE_VOLTAGE = 2,
    NXBUS_ASSISTANT_TIER4 = 3, // energy storage
    NXBUS_ASSISTANT_TIER2 = 4,
    NXBUS_ASSISTANT_ORB = 5, // energy storage with feed-in limits
    NXBUS_ASSISTANT_PV_INVERTER = 6,
    NXBUS_ASSISTANT_BMS = 7,
};

// Scans one device per call; false when no device is left (the next call starts a new cycle).
bool nxbusAssistantsPoll(Ql2DoneCb done);
// Takes the device's assistant ids from the 64 data bytes of its last NLL block. Returns false
// when the list continues beyond this block (more assistants than the block holds).
bool nxbusParseAssistantList(NxbusDevice* device, const uint8_t* data, size_t size);

// ---- Device scale query ----------------------------------------------------------------------
// Reads the device's scale information into the tables given (ql2Profile().ramInfoCount and
// .settingInfoCount records), from the cache when it has the device's version, else from the
// device, which is then cached; `done` runs once both tables are complete. The tables are
// the program's: busgate passes one shared pair, busconf the device's own.
void nxbusQueryDevice(NxbusDevice* device, int mode, NxbusRamInfo* ram, NxbusSettingInfo* settings,
                      Ql2DoneCb done);
