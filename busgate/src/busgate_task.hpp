#pragma once
// busgate's task: finds and checks the interface box behind the serial port, discovers the
// NX.Bus system behind it, then polls the system without end in a fixed cycle, one request on
// the link at a time. It defines the stack's hooks and so decides what happens after every
// answer, every silence of the box and every request to borrow the box through the tunnel.
// Everything runs on the loop's one thread and counts 50 ms ticks.
#include "busgate_profile.hpp"

#include "ql2/frame_handler.hpp"
#include "ql2/ql2_hooks.hpp"

#include <cstdint>

struct NxbusDevice;

using TaskStep = void (*)();

// Numbers of the periodic requests of the poll cycle beyond the action layer's own
// (busgate_profile.hpp).
inline constexpr int TASK_ACT_POWER = 98;
inline constexpr int TASK_ACT_CHARGE_VOLTAGE = 99;
inline constexpr int TASK_ACT_SOC = 100;
inline constexpr int TASK_ACT_BROADCAST = 9;
inline constexpr int TASK_DONE_SOC_WRITE = 97;

inline constexpr uint8_t TASK_RESTART_TICKS = 20;
inline constexpr uint16_t TASK_KWH_TICKS = 600;
inline constexpr uint16_t TASK_CHARGE_VOLTAGE_UNKNOWN = 0xFFFF;

// A request that goes before the next periodic one: asked for, then on the link.
enum class TaskSend : uint8_t { Idle, Requested, OnTheLink };

struct Task {
    int32_t interfaceType; // 2 QL2, 3 QL3 (-t)
    // The box's version number is asked into ql2.version, which is the task's "interface
    // version": 0 while unknown.
    uint8_t restartCountdown; // 0 idle; 20 restarts detection
    uint8_t delayCountdown;
    TaskStep delayedStep;
    uint16_t kwhCountdown;
    uint8_t kwhDue;
    int nextAction;           // the periodic request of the cycle, by number
    uint8_t periodicInFlight; // a periodic request of the cycle is on the link
    TaskSend socSendState;    // a state-of-charge write
    uint16_t socRaw;          // the raw state of charge to send
    TaskSend panelFrameState; // a panel frame asked for by panel control
    uint8_t extraBatteryCurrentFlag;
    int32_t extraBatteryCurrent; // tenths of amperes
    Ql2OpenDoneFn takeOverCb;    // pending tunnel open
    uint8_t takenOver;
    uint16_t chargeVoltageRaw; // hundredths of volts
    uint8_t phaseIndex;
    uint8_t ql3UpdateRunning;
    uint32_t knownIds;           // short addresses that have a device record
    NxbusDevice* discoverDevice; // the device whose version and config are being read
    uint16_t readRaw;            // destination of the cycle's RAM-variable reads
};
extern Task task;

// The stack hooks as busgate fills them.
extern const Ql2Hooks taskHooks;

// Used by the control items.
// A state-of-charge write: sent before the next periodic request; dropped while one is pending.
void taskRequestSoc(uint16_t raw);
void taskSetExtraBatteryCurrent(int32_t raw);
NxbusDevice* taskMaster();

// The stack's hooks, by their bodies.
void taskNoReply();
void taskTakeOverRequest(Ql2OpenDoneFn cb);
void queueNextAction(int done);

// For tests: back to the state of a fresh start.
void taskResetState();
