/*
 * Holds what a program installs into the stack, its profile record and its hook table, and routes
 * the stack's calls through that table. Each forwarder reads the `hooks` pointer when it is
 * called, so a newly installed table takes effect from the next call on. The profile has no
 * fallback and must be set before the first ql2Profile(), whereas the hooks work from the start
 * through a neutral table.
 */
#include "ql2/ql2_hooks.hpp"

#include "plt/nx_assert.hpp"
#include "ql2/ql2_profile.hpp"

namespace {
// Every entry is null by its default initializer. Because `hooks` starts here and ql2HooksSet()
// turns null back into this table, the forwarders test only the entry, not the pointer.
constexpr Ql2Hooks neutralHooks{};
const Ql2Hooks* hooks = &neutralHooks;
Ql2Profile profile{};
bool profileSet = false;
} // namespace

const Ql2Profile& ql2Profile() {
    NX_ASSERT(profileSet, "no program profile set");
    return profile;
}

// The copy is shallow: `cacheDir` and `actions` are copied as pointers, so what they point to must
// outlive the stack's use.
void ql2ProfileSet(const Ql2Profile& p) {
    profile = p;
    profileSet = true;
}

void ql2HooksSet(const Ql2Hooks* h) {
    hooks = h ? h : &neutralHooks;
}

const Ql2Hooks* ql2HooksGet() {
    return hooks;
}

// Each forwarder calls the program's hook when it has one, else does the neutral thing.
#define QL2_HOOK_VOID(name, params, args)                                                          \
    void name params {                                                                             \
        if (hooks->name)                                                                           \
            hooks->name args;                                                                      \
    }
// `neutral` stands in only for a null entry: nxbusBatteryCells() answers 12 without a hook, but a
// hook's own 0 is passed on as 0.
#define QL2_HOOK_VALUE(type, name, params, args, neutral)                                          \
    type name params {                                                                             \
        return hooks->name ? hooks->name args : (neutral);                                         \
    }

QL2_HOOK_VOID(ql2FhRxFrameTrace, (const Ql2RxMsg* frame), (frame))
QL2_HOOK_VOID(ql2FhTxFrameHook, (const Ql2Msg* msg), (msg))
QL2_HOOK_VOID(ql2FhRxFrameHook, (const Ql2RxMsg* frame), (frame))
QL2_HOOK_VOID(ql2FhNoReply, (), ())
QL2_HOOK_VOID(ql2ActDoneCb, (NxbusDevice * device, int action), (device, action))
QL2_HOOK_VOID(ql2ActRamVarObtained, (NxbusDevice * device, uint16_t id, uint16_t raw),
              (device, id, raw))
QL2_HOOK_VOID(ql2ActSettingObtained, (NxbusDevice * device, uint16_t index, uint16_t raw),
              (device, index, raw))
QL2_HOOK_VALUE(uint16_t, ql2ActSettingToWrite, (NxbusDevice * device, uint16_t index),
               (device, index), 0)
QL2_HOOK_VOID(ql2ActSettingWritten, (NxbusDevice * device, uint16_t index), (device, index))
QL2_HOOK_VALUE(uint16_t, ql2ActVarToWrite, (NxbusDevice * device, uint16_t id), (device, id), 0)
QL2_HOOK_VOID(ql2ActVarWritten, (NxbusDevice * device, uint16_t id), (device, id))
QL2_HOOK_VOID(ql2ActAssistantsObtained, (NxbusDevice * device), (device))
QL2_HOOK_VOID(nxbusAssistantFound,
              (NxbusDevice * device, uint8_t kind, uint8_t first, uint8_t count),
              (device, kind, first, count))
QL2_HOOK_VOID(nxbusAcInLimitChanged, (uint8_t config, uint16_t limit), (config, limit))
QL2_HOOK_VOID(nxbusModeChanged, (uint8_t mode), (mode))
QL2_HOOK_VOID(nxbusPanelFrameRequest, (), ())
QL2_HOOK_VALUE(uint16_t, nxbusPanelCurrentLimit, (), (), 0xFFFF)
QL2_HOOK_VALUE(NxbusSettingInfo*, nxbusDevSettingInfo, (NxbusDevice * device), (device), nullptr)
QL2_HOOK_VALUE(NxbusRamInfo*, nxbusDevRamInfo, (NxbusDevice * device), (device), nullptr)
QL2_HOOK_VALUE(bool, nxbusItemKindSupported, (NxbusDevice * device, int kind), (device, kind),
               false)
QL2_HOOK_VALUE(int, nxbusBatteryCells, (NxbusDevice * device), (device), 12)

void ql2TakeOverRequest(Ql2OpenDoneFn openDone) {
    // Written out by hand because the neutral case must still answer the opener. The refusal then
    // reaches openDone before this function returns; with a hook installed, the duty to answer
    // passes to the hook.
    if (hooks->ql2TakeOverRequest)
        hooks->ql2TakeOverRequest(openDone);
    else if (openDone)
        openDone(0x8600);
}
