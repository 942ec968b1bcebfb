#pragma once
// Device actions: "this should be read or written some time" turned into one request on the bus
// at a time. The program marks work as bits: system-wide actions (reset, panel frame, AC-input
// configuration, LEDs, device state, DC, AC phases, energy counters, current sensors, charge
// state) and, per device, pending reads and writes of settings, RAM variables and assistant
// variables and the read of its assistant list. Its poll step calls ql2ActUpdate(device); the
// layer starts exactly one request for the most urgent bit and, once that request is done,
// clears the bit and reports through a hook.
//
// Order of work: system actions before device actions, in bit order; device actions writes
// before reads; variables and settings in increasing index order. One device's work at a time.
//
// busgate and busconf number the actions differently (busconf's is the older, smaller set);
// the numbering is part of the program's profile (Ql2Profile::actions), which each program
// defines in its own folder.
#include <cstdint>
#include <initializer_list>

struct NxbusDevice;
struct NllBlock;

// What an action bit stands for.
enum class Ql2ActKind : uint8_t {
    None,
    ResetDevices,
    SetPanelState,
    GetAcInConfig,
    GetLeds,
    GetDeviceState,
    GetDc,
    GetAcPhases,
    Kwh,
    CurrentSensors,
    SetDeviceState,
    SetAssistantVars,
    SetSettings,
    GetAssistantVars,
    GetRamVars,
    GetSettings,
    GetAssistants,
};

inline constexpr int QL2_ACT_BITS = 24; // three bytes of bits, system-wide and per device

// The numbering of one program: the kind of every system bit and every device bit, and how many
// system bits are examined.
struct Ql2ActTable {
    Ql2ActKind system[QL2_ACT_BITS];
    Ql2ActKind device[QL2_ACT_BITS];
    uint8_t systemBitsExamined;
};

// A program's table from its numbered rows: {.action = QL2_ACT_GET_LEDS, .kind = GetLeds}, ...
struct Ql2ActRow {
    int action;
    Ql2ActKind kind;
};
constexpr Ql2ActTable ql2ActTableOf(std::initializer_list<Ql2ActRow> system,
                                    std::initializer_list<Ql2ActRow> device,
                                    uint8_t systemBitsExamined) {
    Ql2ActTable t{};
    for (const Ql2ActRow& r : system)
        t.system[r.action] = r.kind;
    for (const Ql2ActRow& r : device)
        t.device[r.action] = r.kind;
    t.systemBitsExamined = systemBitsExamined;
    return t;
}

// The kind of system action `n` in the profile's numbering; None outside the table.
Ql2ActKind ql2ActSystemKind(int n);
inline constexpr int QL2_ACT_NONE = -1;
inline constexpr uint8_t QL2_ACT_NO_VAR = 0xFF;

// The system-wide part of the action layer (nxbusSystem.act).
struct NxbusAct {
    int running;         // the action in progress, QL2_ACT_NONE when none
    uint8_t varId;       // variable, setting or phase being worked on; QL2_ACT_NO_VAR for none
    uint16_t value;      // the value read or to write
    NxbusDevice* device; // whose actions are being run, or none
    uint8_t system[QL2_ACT_BITS / 8];
    NllBlock* block; // the assistant-list read, allocated on first use
};

void ql2ActInit();
// Marking work; nothing is sent by these.
void ql2ActRequest(int n);
void ql2ActGetRamVar(NxbusDevice* device, uint16_t id);
void ql2ActGetSetting(NxbusDevice* device, uint16_t index);
// Only for a setting the device has.
void ql2ActSetSetting(NxbusDevice* device, uint16_t index);
void ql2ActGetFlag(NxbusDevice* device, uint16_t flag);
void ql2ActSetFlag(NxbusDevice* device, uint16_t flag);
void ql2ActGetAssistantVar(NxbusDevice* device, uint16_t id); // id 0x80..0xFE
void ql2ActSetAssistantVar(NxbusDevice* device, uint16_t id);
void ql2ActGetAssistants(NxbusDevice* device);
bool ql2ActPending(NxbusDevice* device);
bool ql2ActIsPending(const NxbusDevice* device, int n);
bool ql2ActSystemPending(int n);

// 0 when an action is running, was started or completed at once; 1 when nothing was started:
// neither a system action nor an action of this device is pending (the device is released),
// or the request could not be queued for lack of a transmit message (its bit stays pending and
// a later call retries).
int ql2ActUpdate(NxbusDevice* device);
