/*
 * Decides when this stack may act as the bus's panel and sends its panel frames. nxbusPanelTick
 * drives the state machine from countdowns, nxbusPanelFrameRx feeds it the frames of other panels,
 * and nxbusPanelControl starts a take-over. Frames are requested here but built in
 * nxbusSendPanelFrame, which also reports success. All of them share nxbusSystem.panel, and the
 * mode itself lives in ql2.state.
 */
#include "ql2/nxbus_panel.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_hooks.hpp"
#include "ql2/ql2_host_io.hpp"

namespace {

NxbusPanel& panel = nxbusSystem.panel;

// Byte 1 of a panel frame on the bus.
constexpr uint8_t PANEL_FRAME = 0x40;

void reportResult(int result) {
    NxbusPanelResultCb cb = panel.resultCallback;
    // Cleared before the call, so the later frames sent in control do not report again.
    panel.resultCallback = nullptr;
    if (cb)
        cb(result);
}

void requestFrame() {
    nxbusPanelFrameRequest();
    panel.markTimer = NXBUS_PANEL_MARK_TICKS;
    nxLogInfo("nxbus", "mark panel frame");
}

// The mode a panel frame carries: the low nibble, or with bit 3 set the two low bits + 1.
uint8_t frameMode(uint8_t b) {
    // For example 0x0A has bit 3 set and low bits 2, giving mode 3, the same as a plain 0x03.
    return (b & 0x08) ? static_cast<uint8_t>((b & 3) + 1) : static_cast<uint8_t>(b & 0xF);
}

} // namespace

int nxbusPanelInit() {
    panel.state = pltHostIoEnabled() && nxbusNoAuxDevices() ? NXBUS_PANEL_IDLE : NXBUS_PANEL_OFF;
    return panel.state;
}

void nxbusPanelSetMode(uint8_t mode) {
    if (mode == ql2.state.mode)
        return;
    ql2.state.mode = mode;
    nxbusModeChanged(mode);
}

void nxbusPanelControl(NxbusPanelResultCb resultCallback, int mode) {
    if (panel.state == NXBUS_PANEL_OFF) {
        if (resultCallback)
            resultCallback(0);
        return;
    }
    panel.holdTimer = NXBUS_PANEL_HOLD_TICKS;
    pltHostIoBusPower(1);
    panel.resultCallback = resultCallback;
    // During a take-over the mode not yet applied is the one to keep, not the one still in
    // ql2.state.
    if (mode == 0)
        mode = panel.state == NXBUS_PANEL_TAKEOVER ? panel.requestedMode : ql2.state.mode;
    if (panel.state == NXBUS_PANEL_ACTIVE) {
        nxbusPanelSetMode(static_cast<uint8_t>(mode));
        nxbusPanelFrameRequest();
        return;
    }
    nxLogInfo("control", "attempting to take over");
    panel.otherPanelSeen = 0;
    panel.state = NXBUS_PANEL_TAKEOVER;
    panel.requestedMode = mode;
    panel.timer = NXBUS_PANEL_TAKEOVER_TICKS;
    // Makes the next tick request a frame at once.
    panel.markTimer = 0;
}

void nxbusPanelTick() {
    if (panel.timer)
        --panel.timer;
    if (panel.holdTimer && --panel.holdTimer == 0)
        pltHostIoBusPower(0);
    // Only the last 39 ticks count. The first frame sent cuts the countdown to 80, so other
    // panels' frames are disregarded for about 41 ticks after it.
    if (panel.state == NXBUS_PANEL_TAKEOVER && panel.timer <= NXBUS_PANEL_WATCH_TICKS) {
        if (panel.otherPanelSeen) {
            nxLogInfo("control", "could not take over control, syncing again");
            panel.timer = NXBUS_PANEL_QUIET_TICKS;
            panel.state = NXBUS_PANEL_BACKOFF;
            reportResult(0);
        } else if (panel.timer == 0) {
            nxLogInfo("control", "ok sending panel frames...");
            nxbusPanelSetMode(static_cast<uint8_t>(panel.requestedMode));
            panel.state = NXBUS_PANEL_ACTIVE;
        }
    }
    // Cleared after the test above, so the flag covers just the frames received since the previous
    // tick.
    panel.otherPanelSeen = 0;
    if (panel.state == NXBUS_PANEL_TAKEOVER || panel.state == NXBUS_PANEL_ACTIVE) {
        if (panel.markTimer == 0 || --panel.markTimer == 0)
            requestFrame();
    }
    if (panel.timer == 0 &&
        (panel.state == NXBUS_PANEL_IDLE || panel.state == NXBUS_PANEL_BACKOFF)) {
        nxLogInfo("control", "resuming panel frames");
        panel.state = NXBUS_PANEL_ACTIVE;
        nxbusPanelFrameRequest();
    }
}

int nxbusPanelFrameRx(int event, const Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !frame || frame->length <= 3 || frame->at(1) != PANEL_FRAME)
        return 1;
    const uint8_t mode = frameMode(frame->at(2));
    nxLogInfo("panel", "received panel frame %d", mode);
    panel.otherPanelSeen = 1;
    // A take-over does not follow the other panel's mode; the tick decides from the flag whether
    // it failed.
    if (panel.state == NXBUS_PANEL_TAKEOVER)
        return 1;
    // The random part is 0 to 25 ticks, so the timer stays within 80 to 105 and waiting stacks do
    // not all resume together.
    panel.timer = static_cast<uint8_t>(NXBUS_PANEL_QUIET_TICKS + nxRandomByte() % 255 / 10);
    pltHostIoBusPower(0);
    if (panel.state == NXBUS_PANEL_IDLE || panel.state == NXBUS_PANEL_ACTIVE) {
        nxLogInfo("control", "panel frame received, backing off");
        panel.state = NXBUS_PANEL_BACKOFF;
    }
    nxbusPanelSetMode(mode);
    return 1;
}

bool nxbusSendPanelFrame(Ql2DoneCb done) {
    switch (panel.state) {
    case NXBUS_PANEL_OFF:
    case NXBUS_PANEL_IDLE:
    case NXBUS_PANEL_BACKOFF:
        if (done)
            done();
        return true;
    case NXBUS_PANEL_TAKEOVER:
        if (panel.timer > NXBUS_PANEL_QUIET_TICKS)
            panel.timer = NXBUS_PANEL_QUIET_TICKS;
        break;
    case NXBUS_PANEL_ACTIVE:
        ql2.state.currentLimit = nxbusPanelCurrentLimit();
        break;
    default:
        NX_ASSERT(!"panel state out of range");
    }
    // Sets bit 7, clears bits 0 and 4 and keeps the others.
    ql2.state.flags = static_cast<uint8_t>(0x80 | (ql2.state.flags & 0x6E));
    if (!ql2SetState(&ql2.state, done))
        return false;
    // The requester learns of its success with the first frame that goes out in control.
    if (panel.state == NXBUS_PANEL_ACTIVE)
        reportResult(1);
    return true;
}
