/*
 * Works off pending requests to bus devices one at a time, choosing the next from bitmaps. Callers
 * mark system actions in act.system or work in a device's own maps; ql2ActUpdate starts the lowest
 * pending one, system actions first, and the request's done step clears its bit and calls a hook.
 * act.running and act.device are the shared state: a running action keeps others from starting,
 * and a device keeps its turn until nothing is left for it. act.running must be set before an
 * action starts, since the done steps return without effect while it reads QL2_ACT_NONE.
 */
#include "ql2/ql2_actions.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/nxbus_nll.hpp"
#include "ql2/nxbus_panel.hpp"
#include "ql2/nxbus_power.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2_hooks.hpp"
#include "ql2/ql2_profile.hpp"

#include <new>

using K = Ql2ActKind;

namespace {

NxbusAct& act = nxbusSystem.act;

constexpr const char* LOG = "ql2 action";

// The profile decides which bit stands for which action, so a bit number has meaning only together
// with this table. It is looked up afresh at each call and not cached.
const Ql2ActTable& table() {
    const Ql2ActTable* t = ql2Profile().actions;
    NX_ASSERT(t != nullptr, "ql2Profile().actions != NULL");
    return *t;
}

// ---- Bitmaps: bit n in byte n / 8 at bit n % 8 ------------------------------------------------

void setBit(uint8_t* map, unsigned n) {
    map[n / 8] = static_cast<uint8_t>(map[n / 8] | 1u << (n % 8));
}
void clearBit(uint8_t* map, unsigned n) {
    map[n / 8] = static_cast<uint8_t>(map[n / 8] & ~(1u << (n % 8)));
}
bool testBit(const uint8_t* map, unsigned n) {
    return (map[n / 8] >> (n % 8)) & 1;
}
int lowestBit(const uint8_t* map, unsigned limit) {
    for (unsigned n = 0; n < limit; ++n)
        if (testBit(map, n))
            return int(n);
    return -1;
}

int deviceBit(K kind) {
    for (int n = 0; n < QL2_ACT_BITS; ++n)
        if (table().device[n] == kind)
            return n;
    return -1;
}

void markDevice(NxbusDevice* device, K kind) {
    // A kind the current profile does not list has no bit, and the mark is dropped without a
    // message.
    const int n = deviceBit(kind);
    if (n >= 0)
        setBit(device->actions, unsigned(n));
}

void clearDevice(NxbusDevice* device, K kind) {
    const int n = deviceBit(kind);
    if (n >= 0)
        clearBit(device->actions, unsigned(n));
}

unsigned settingCount() {
    // Settings beyond the width of the device's bitmap cannot be marked, so the count is capped
    // there; a three-byte map, for instance, would hold 24 settings however many the profile
    // lists.
    const unsigned n = ql2Profile().settingInfoCount;
    return n < 8 * sizeof(NxbusDevice::settingsToRead) ? n
                                                       : 8 * sizeof(NxbusDevice::settingsToRead);
}

constexpr unsigned RAMVAR_BITS = NXBUS_RAMVAR_COUNT;
// Covers the assistant ids 0x80 to 0xFE. 0xFF is left out because the asserts below reject it as a
// variable number.
constexpr unsigned ASSISTANT_VAR_BITS = 127;

// ---- Done steps ------------------------------------------------------------------------------

// The completion of a request that was started before the layer started over: nothing of
// it is running any more, and its bit was left pending to be asked again.
bool stale() {
    return act.running == QL2_ACT_NONE;
}

// Ends the running action; the layer is idle again before any hook runs.
int endRunning() {
    const int n = act.running;
    act.running = QL2_ACT_NONE;
    return n;
}

void systemDone() {
    if (stale())
        return;
    const int n = endRunning();
    // The bit is cleared before the hook runs, so a hook that requests the same action again
    // leaves a fresh bit behind. act.device stays set, and the device keeps its turn.
    clearBit(act.system, unsigned(n));
    ql2ActDoneCb(act.device, n);
}

void phasesDone() {
    if (stale())
        return;
    // The count comes from phase 0's record, which is why that phase is read first. With a count
    // of 3, phases 1 and 2 are fetched in turn by coming back here after each; larger counts stop
    // at index 2. A phase that cannot be queued is logged and skipped. act.running stays set
    // throughout, so ql2ActUpdate starts nothing in between.
    const uint8_t count = nxbusSystem.phases[0].phaseCount;
    while (act.varId + 1 < count && act.varId + 1 < 3) {
        ++act.varId;
        if (nxbusGetAcPhase(act.varId, &nxbusSystem.phases[act.varId], phasesDone))
            return;
        nxLogError(LOG, "phase %d not read: no transmit message free", act.varId);
    }
    act.varId = 0;
    systemDone();
}

// Ends the step of one variable or setting: clears its bit (id - base in `map`) and, when no
// bit is left, the running device action. Returns the id.
uint8_t endVarStep(const char* stepText, uint8_t* map, unsigned base, unsigned limit,
                   const char* allText) {
    const int n = endRunning();
    // stepText is a printf-style format that receives the id and then the value. An assistant id
    // of 0x85 with base 0x80 clears bit 5. While other bits remain, the device action stays
    // marked, and a later ql2ActUpdate continues with the lowest of them.
    const uint8_t id = act.varId;
    nxLogInfo(LOG, stepText, id, act.value);
    clearBit(map, id - base);
    if (lowestBit(map, limit) < 0) {
        nxLogInfo(LOG, "%s", allText);
        clearBit(act.device->actions, unsigned(n));
    }
    return id;
}

void ramVarReadDone() {
    if (stale())
        return;
    const uint8_t id =
        endVarStep("var: %d %d", act.device->ramVarsToRead, 0, RAMVAR_BITS, "all ramvars obtained");
    ql2ActRamVarObtained(act.device, id, act.value);
}

void assistantVarReadDone() {
    if (stale())
        return;
    const uint8_t id =
        endVarStep("var: %d %d", act.device->assistantVarsToRead, NXBUS_ASSISTANT_FIRST,
                   ASSISTANT_VAR_BITS, "all assistant vars obtained");
    ql2ActRamVarObtained(act.device, id, act.value);
}

void settingReadDone() {
    if (stale())
        return;
    const uint8_t index = endVarStep("raw setting: %d %d", act.device->settingsToRead, 0,
                                     settingCount(), "all settings obtained");
    ql2ActSettingObtained(act.device, index, act.value);
}

void varWrittenDone() {
    if (stale())
        return;
    const uint8_t id =
        endVarStep("value set: %d %d", act.device->assistantVarsToWrite, NXBUS_ASSISTANT_FIRST,
                   ASSISTANT_VAR_BITS, "all settings written");
    ql2ActVarWritten(act.device, id);
}

void settingWrittenDone() {
    if (stale())
        return;
    const uint8_t index = endVarStep("value set: %d %d", act.device->settingsToWrite, 0,
                                     settingCount(), "all settings written");
    ql2ActSettingWritten(act.device, index);
}

// A write that did not reach the device leaves the program's copy holding a value the device
// does not have; the device's own value is read back into it before the write is reported, so
// what is published afterwards is what the device holds.
bool readBack() {
    NxbusDevice* device = act.device;
    const size_t kept = sizeof device->settings / sizeof device->settings[0];
    // Settings beyond the device's stored array are read into act.value instead.
    // settingWrittenDone is the callback, so the value read back is not checked or written again
    // and the bit clears.
    uint16_t* into = act.varId < kept ? &device->settings[act.varId] : &act.value;
    return nxbusGetSetting(device, act.varId, settingWrittenDone, into);
}

void settingWriteAnswered() {
    if (stale())
        return;
    NxbusDevice* device = act.device;
    if (device->writeStatus == 0) {
        settingWrittenDone();
        return;
    }
    nxLogWarning(LOG, "setting %d refused by %d, status %d", act.varId, device->shortAddress,
                 device->writeStatus);
    // If the read cannot be queued either, the step still ends here; otherwise act.running would
    // stay set with no callback to come, and later actions could not start.
    if (!readBack())
        settingWrittenDone();
}

void assistantsDone() {
    if (stale())
        return;
    endRunning();
    NxbusDevice* device = act.device;
    NllBlock* block = act.block;
    bool complete = true;
    // A block that was not read counts as no assistants, and assistantsKnown is set below either
    // way. A list over the limit only draws a warning.
    if (block->status == NLL_BLOCK_READ)
        complete = nxbusParseAssistantList(device, block->data, sizeof block->data);
    else
        device->assistantCount = 0;
    if (!complete)
        nxLogWarning(LOG, "The system contains more than our limit of 28 assistants");
    delete act.block;
    act.block = nullptr;
    device->assistantsKnown = 1;
    ql2ActAssistantsObtained(device);
    clearDevice(device, K::GetAssistants);
    ql2ActDoneCb(device, -1);
}

// ---- Starting work ---------------------------------------------------------------------------

bool startSystem(K kind, NxbusDevice* device) {
    switch (kind) {
    case K::ResetDevices:
        return nxbusResetDevices(systemDone);
    case K::SetPanelState:
        return nxbusSendPanelFrame(systemDone);
    case K::GetAcInConfig:
        return nxbusGetAcInConfig(&nxbusSystem.acIn, systemDone);
    case K::GetLeds:
        return ql2GetLeds(&nxbusSystem.leds, systemDone) != nullptr;
    case K::GetDeviceState:
        return nxbusGetDeviceState(device, systemDone, &nxbusSystem.deviceState);
    case K::GetDc:
        return nxbusGetDcValues(&nxbusSystem.dc, systemDone);
    case K::GetAcPhases:
        act.varId = 0;
        return nxbusGetAcPhase(0, &nxbusSystem.phases[0], phasesDone);
    case K::Kwh:
        // False is taken to mean that there is nothing to ask, so the action completes on the spot
        // and still counts as started. Calling systemDone directly works because ql2ActUpdate has
        // already set act.running; the same goes for the current sensors.
        if (!nxbusKwhUpdate(systemDone))
            systemDone(); // nothing (more) to ask: complete within this call
        return true;
    case K::CurrentSensors:
        if (!nxbusGetCurrentSensors(systemDone))
            systemDone();
        return true;
    case K::SetDeviceState:
        return nxbusSetDeviceState(nxbusSystem.master ? nxbusSystem.master : device, systemDone,
                                   nxbusSystem.chargeState, &nxbusSystem.deviceState);
    default:
        NX_ASSERT(!"not a system action");
        return false;
    }
}

bool startSettingWrite(NxbusDevice* device) {
    // With no bit set, lowestBit gives -1, which the cast turns into 0xFF for the assert to catch.
    act.varId = static_cast<uint8_t>(lowestBit(device->settingsToWrite, settingCount()));
    NX_ASSERT(nxbusSystem.act.varId != 0xFF);
    act.value = ql2ActSettingToWrite(device, act.varId);
    // An invalid value is not sent. The setting is read back instead, and the answer ends the
    // write through settingWrittenDone, so the same value is not tried over and over.
    if (!nxbusSettingValueValid(device, act.varId, act.value)) {
        nxLogError(LOG, "attempted to write wrong settings %d %d", act.varId, act.value);
        return readBack();
    }
    return nxbusSetSetting(device, act.varId, settingWriteAnswered, act.value);
}

bool startAssistantList(NxbusDevice* device) {
    // A buffer that outlived ql2ActInit is reused; after a completed read assistantsDone has
    // deleted it and a new one is made. nothrow lets the failure be logged before the program
    // exits.
    if (!act.block) {
        act.block = new (std::nothrow) NllBlock{};
        if (!act.block) {
            nxLogError("task", "out of memory!!!(nll block buffer)");
            pltExit(1);
        }
    }
    const uint8_t last = static_cast<uint8_t>(nxbusSystem.nllBlockCount - 1);
    return nxbusNllReadBlock(device, assistantsDone, last, act.block);
}

bool startDevice(K kind, NxbusDevice* device) {
    switch (kind) {
    case K::SetAssistantVars: {
        const int bit = lowestBit(device->assistantVarsToWrite, ASSISTANT_VAR_BITS);
        NX_ASSERT(bit >= 0);
        act.varId = static_cast<uint8_t>(bit + NXBUS_ASSISTANT_FIRST);
        // The value is fetched only now, as ql2ActSetAssistantVar marked just the id. Repeated
        // marks before this point lead to a single write.
        act.value = ql2ActVarToWrite(device, act.varId);
        return nxbusSetRamVar(device, act.varId, varWrittenDone, act.value);
    }
    case K::SetSettings:
        return startSettingWrite(device);
    case K::GetAssistantVars: {
        const int bit = lowestBit(device->assistantVarsToRead, ASSISTANT_VAR_BITS);
        act.varId = bit < 0 ? QL2_ACT_NO_VAR : static_cast<uint8_t>(bit + NXBUS_ASSISTANT_FIRST);
        NX_ASSERT(nxbusSystem.act.varId != 0xFF);
        return nxbusGetRamVar(device, act.varId, assistantVarReadDone, &act.value);
    }
    case K::GetRamVars: {
        const int bit = lowestBit(device->ramVarsToRead, RAMVAR_BITS);
        act.varId = bit < 0 ? QL2_ACT_NO_VAR : static_cast<uint8_t>(bit);
        NX_ASSERT(nxbusSystem.act.varId != 0xFF);
        return nxbusGetRamVar(device, act.varId, ramVarReadDone, &act.value);
    }
    case K::GetSettings: {
        const int bit = lowestBit(device->settingsToRead, settingCount());
        act.varId = bit < 0 ? QL2_ACT_NO_VAR : static_cast<uint8_t>(bit);
        NX_ASSERT(nxbusSystem.act.varId != 0xFF);
        return nxbusGetSetting(device, act.varId, settingReadDone, &act.value);
    }
    case K::GetAssistants:
        return startAssistantList(device);
    default:
        NX_ASSERT(!"not a device action");
        return false;
    }
}

// The request could not be queued: the layer goes idle with the bit still pending.
int notQueued(int n) {
    nxLogWarning(LOG, "action %d postponed: no transmit message free", n);
    act.running = QL2_ACT_NONE;
    // The 1 becomes ql2ActUpdate's result, the same as when nothing is left to do, so that result
    // alone does not prove the work is finished. act.device stays set, and a later call for that
    // device tries again.
    return 1;
}

} // namespace

Ql2ActKind ql2ActSystemKind(int n) {
    return n >= 0 && n < QL2_ACT_BITS ? table().system[n] : K::None;
}

void ql2ActInit() {
    act.running = QL2_ACT_NONE;
    // Starting over: a request that was given up took its done step with it, so the device it
    // ran for is no longer being worked on and must not keep every other device out. The
    // block buffer stays: a late answer may still be stored into it, and the next read reuses it.
    act.device = nullptr;
    act.varId = QL2_ACT_NO_VAR;
}

void ql2ActRequest(int n) {
    NX_ASSERT(n >= 0 && n < QL2_ACT_BITS);
    // Requesting an action that is already pending changes nothing; repeated requests merge into
    // one.
    setBit(act.system, unsigned(n));
}

void ql2ActGetRamVar(NxbusDevice* device, uint16_t id) {
    if (id >= RAMVAR_BITS)
        return;
    setBit(device->ramVarsToRead, id);
    markDevice(device, K::GetRamVars);
}

void ql2ActGetSetting(NxbusDevice* device, uint16_t index) {
    if (index >= settingCount())
        return;
    setBit(device->settingsToRead, index);
    markDevice(device, K::GetSettings);
}

void ql2ActSetSetting(NxbusDevice* device, uint16_t index) {
    // A write also needs the device to support the setting, while ql2ActGetSetting checks the
    // index against the count only.
    if (index >= settingCount() || !nxbusSettingSupported(device, index))
        return;
    setBit(device->settingsToWrite, index);
    markDevice(device, K::SetSettings);
}

void ql2ActGetFlag(NxbusDevice* device, uint16_t flag) {
    const uint8_t setting = nxbusFlagSetting(flag);
    // 255 means that no setting holds the flag. Otherwise the whole setting is read, as flags have
    // no requests of their own.
    if (setting != 255)
        ql2ActGetSetting(device, setting);
}

void ql2ActSetFlag(NxbusDevice* device, uint16_t flag) {
    const uint8_t setting = nxbusFlagSetting(flag);
    if (setting != 255)
        ql2ActSetSetting(device, setting);
}

void ql2ActGetAssistantVar(NxbusDevice* device, uint16_t id) {
    NX_ASSERT(id >= 0x80 && id < 0x80 + 127);
    setBit(device->assistantVarsToRead, id - NXBUS_ASSISTANT_FIRST);
    markDevice(device, K::GetAssistantVars);
}

void ql2ActSetAssistantVar(NxbusDevice* device, uint16_t id) {
    NX_ASSERT(id >= 0x80 && id < 0x80 + 127);
    setBit(device->assistantVarsToWrite, id - NXBUS_ASSISTANT_FIRST);
    markDevice(device, K::SetAssistantVars);
}

void ql2ActGetAssistants(NxbusDevice* device) {
    markDevice(device, K::GetAssistants);
}

bool ql2ActPending(NxbusDevice* device) {
    nxLogInfo("ql2", "queued %X %X", device->actions[0], device->actions[1]);
    return lowestBit(device->actions, QL2_ACT_BITS) >= 0;
}

bool ql2ActIsPending(const NxbusDevice* device, int n) {
    return n >= 0 && n < QL2_ACT_BITS && testBit(device->actions, unsigned(n));
}

bool ql2ActSystemPending(int n) {
    return n >= 0 && n < QL2_ACT_BITS && testBit(act.system, unsigned(n));
}

int ql2ActUpdate(NxbusDevice* device) {
    NX_ASSERT(device != nullptr, "device != ((void *)0)");
    if (act.running != QL2_ACT_NONE)
        return 0;
    // While another device holds the turn, this call returns 0 without starting anything. The done
    // steps find their device through act.device, so it must not change hands while work is
    // pending.
    if (act.device && act.device != device) {
        nxLogInfo("actions", "no valid device...");
        return 0;
    }
    act.device = device;
    const Ql2ActTable& t = table();
    const int sys = lowestBit(act.system, t.systemBitsExamined);
    // If the profile has no action for the lowest system bit found, control falls through to the
    // device's own work.
    if (sys >= 0 && t.system[sys] != K::None) {
        act.running = sys;
        return startSystem(t.system[sys], device) ? 0 : notQueued(sys);
    }
    for (int n = 0; n < QL2_ACT_BITS; ++n) {
        if (!testBit(device->actions, unsigned(n)) || t.device[n] == K::None)
            continue;
        act.running = n;
        return startDevice(t.device[n], device) ? 0 : notQueued(n);
    }
    // Nothing that could be started was found, so the turn is given up and another device may take
    // it.
    act.device = nullptr;
    return 1;
}
