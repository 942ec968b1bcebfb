/*
 * Runs the start-up as a chain of callbacks: each step issues one request and names the function
 * that continues when it completes, so nothing here blocks. Progress lives in the single global
 * discovery, which allows one run at a time. Waits are counted down by discoveryTick, so the
 * caller must keep ticking both it and the frame handler. The chain ends in finished() or fail(),
 * which clear running.
 */
#include "ql2_discovery.hpp"

#include "plt/nx_log.hpp"
#include "ql2_testkit.hpp"

namespace ql2test {

Discovery discovery;

namespace {

// There is one slot, so a new step replaces a waiting one. ticks must be at least 1, because
// discoveryTick takes 0 as nothing waiting.
void after(int ticks, void (*step)()) {
    discovery.delay = ticks;
    discovery.delayed = step;
}

void fail(const char* why) {
    nxLogError("discovery", "%s", why);
    discovery.running = false;
    discovery.failed = true;
}

void finished() {
    nxLogInfo("discovery", "init is done");
    discovery.running = false;
    discovery.done = true;
}

void assistantDone();
void scanNextDevice() {
    // A zero result means that no scan was started, which ends the sequence; otherwise
    // assistantDone polls again.
    if (!nxbusAssistantsPoll(assistantDone))
        finished();
}
void assistantDone() {
    scanNextDevice();
}

void queried() {
    // From here the hooks answer from the tables that the query has just filled.
    hookAnswers.haveScaleInfo = true;
    scanNextDevice();
}

void ledsAfterDevices() {
    nxbusQueryDevice(nxbusSystem.master, 1, hookAnswers.ramInfo.data(),
                     hookAnswers.settingInfo.data(), queried);
}

void deviceVersion();
void deviceConfigRead() {
    // Advances first, so current is null once the last device is done.
    discovery.current = discovery.current->next;
    if (discovery.current)
        deviceVersion();
    else
        ql2GetLeds(&nxbusSystem.leds, ledsAfterDevices);
}
void deviceVersionRead() {
    nxLogInfo("discovery", "addr %hhu got version %u", discovery.current->shortAddress,
              discovery.current->versionNumber);
    nxbusGetConfig(discovery.current, deviceConfigRead);
}
void deviceVersion() {
    nxbusGetTargetVersion(discovery.current, deviceVersionRead, discovery.current);
}

void shortIdsRead() {
    for (uint8_t address = 0; address < 32; ++address) {
        if (!(nxbusSystem.shortIds >> address & 1))
            continue;
        NxbusDevice* d = nxbusDeviceAlloc();
        if (!d)
            break;
        d->shortAddress = address;
        // Devices are put in front, so addresses 0 and 2 give the list 2, 0.
        d->next = nxbusSystem.devices;
        nxbusSystem.devices = d;
        if (address == 0)
            nxbusSystem.master = d;
    }
    // Address 0 must be present; other devices alone are not enough.
    if (!nxbusSystem.master) {
        fail("no devices found");
        return;
    }
    discovery.current = nxbusSystem.devices;
    deviceVersion();
}

void settled() {
    nxbusGetShortIds(shortIdsRead);
}
void bmsChecked() {
    after(discovery.settleTicks, settled);
}
void rqtChecked() {
    if (nxbusSystem.bmsId == 0 && discovery.probeAux)
        nxbusAuxCheckBms(bmsChecked);
    else
        bmsChecked();
}
void ledsRead() {
    // Reads the LEDs again for as long as this bit is set.
    if (nxbusSystem.leds.config & 0x80) {
        ql2GetLeds(&nxbusSystem.leds, ledsRead);
        return;
    }
    if (nxbusSystem.rqtId == 0 && discovery.probeAux)
        nxbusAuxCheckRqt(rqtChecked);
    else
        rqtChecked();
}
void boxSettling() {
    ql2GetLeds(&nxbusSystem.leds, ledsRead);
}
void stateSet() {
    after(discovery.settleTicks, boxSettling);
}
void versionRead() {
    ql2.state.flags = QL2_STATE_NO_STATE | 0x40;
    ql2.state.option = 0;
    ql2SetState(&ql2.state, stateSet);
}

} // namespace

void discoveryStart(int settleTicks, bool probeAux) {
    discovery = Discovery{};
    discovery.running = true;
    discovery.settleTicks = settleTicks;
    discovery.probeAux = probeAux;
    hookAnswers.haveScaleInfo = false;
    ql2GetVersion(&ql2.version, versionRead);
}

void discoveryTick() {
    if (discovery.delay == 0)
        return;
    ++discovery.delayedTicks;
    // The count is 0 before the step runs, so the step may itself call after().
    if (--discovery.delay == 0)
        discovery.delayed();
}

void discoveryNoReply() {
    // A silence after the end leaves the result as it is.
    if (discovery.running)
        fail("no reply");
}

} // namespace ql2test
