#pragma once
// Panel control. An NX.Bus system is switched (charger only, inverter only, on, off) and its
// AC-input current limit is set by a panel, a device that sends panel frames on the bus. The
// stack can act as that panel through the interface box ('S'), but only while no other panel is
// active: it backs off whenever it sees another panel's frame, takes control after a quiet
// period, asks for a panel frame every 20 ticks while in control, and tells a requester whether
// its take-over succeeded. While it tries, it holds the bus's standby line on.
//
// The state lives in nxbusSystem.panel; everything counts 50 ms ticks.
#include "ql2/frame_handler.hpp"

#include <cstdint>

enum NxbusPanelState : int {
    NXBUS_PANEL_OFF = 0,
    NXBUS_PANEL_IDLE = 1,
    NXBUS_PANEL_BACKOFF = 2,
    NXBUS_PANEL_TAKEOVER = 3,
    NXBUS_PANEL_ACTIVE = 4,
};

// 1: the take-over succeeded (the first panel frame in control went out), 0: it failed.
using NxbusPanelResultCb = void (*)(int result);

struct NxbusPanel {
    int state;         // NxbusPanelState
    int requestedMode; // of the pending take-over
    uint8_t timer;     // back-off and take-over countdown
    uint8_t otherPanelSeen;
    uint8_t holdTimer; // ticks the bus power stays forced on after a control request
    NxbusPanelResultCb resultCallback;
    uint8_t markTimer; // ticks to the next panel-frame request
};

inline constexpr uint8_t NXBUS_PANEL_QUIET_TICKS = 80;     // quiet period before taking over
inline constexpr uint8_t NXBUS_PANEL_TAKEOVER_TICKS = 255; // take-over countdown
inline constexpr uint8_t NXBUS_PANEL_WATCH_TICKS = 39;     // last part watched for other panels
inline constexpr uint8_t NXBUS_PANEL_HOLD_TICKS = 200;
inline constexpr uint8_t NXBUS_PANEL_MARK_TICKS = 20;

// State 1 (panel control possible) with the host-IO lines in use and no BMS or RQT on the bus,
// else 0. Returns the state.
int nxbusPanelInit();
void nxbusPanelSetMode(uint8_t mode);
// Asks to take panel control with `mode` (0: keep the current one); resultCallback may be none.
void nxbusPanelControl(NxbusPanelResultCb resultCallback, int mode);
void nxbusPanelTick();
// Every received frame; another panel's frame makes the stack back off and follow its mode.
// Always 1: it never completes an exchange.
int nxbusPanelFrameRx(int event, const Ql2RxMsg* frame);
// The work of the panel-frame action: nothing to send in states 0 to 2 (done runs at once),
// else the 'S' frame. False, with done not run, when the frame could not be queued.
bool nxbusSendPanelFrame(Ql2DoneCb done);
