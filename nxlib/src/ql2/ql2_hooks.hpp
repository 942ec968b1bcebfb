#pragma once
// The stack's calls into its program. The stack reports finished work, asks for values it does
// not own (scale information, raw values to write) and hands over received frames through this
// fixed set of hooks. A program fills a Ql2Hooks table with its own functions and installs it
// once at start (designated initializers name the ones it has); an entry it leaves empty behaves as
// the neutral hook (nothing happens, or the neutral value noted below is answered), so busconf
// fills only the hooks its tasks need.
//
// The stack itself calls the hooks through the free functions of the same names below.
// Hooks run on the event loop inside the stack's own processing and must not block; by the
// time a hook runs, the exchange that led to it has ended, so a hook may queue new requests.
#include <cstdint>

struct NxbusDevice;
struct Ql2Msg;
struct Ql2RxMsg;
struct NxbusSettingInfo;
struct NxbusRamInfo;

using Ql2OpenDoneFn = void (*)(uint16_t result);

struct Ql2Hooks {
    // Frame handler.
    void (*ql2FhRxFrameTrace)(const Ql2RxMsg* frame) =
        nullptr;                                           // checksum right, before it is queued
    void (*ql2FhTxFrameHook)(const Ql2Msg* msg) = nullptr; // after every frame written
    void (*ql2FhRxFrameHook)(const Ql2RxMsg* frame) = nullptr; // every frame, before reply matching
    void (*ql2FhNoReply)() = nullptr;                          // a message was given up
    // Tunnel: openDone must be called exactly once, with 0 or a refusal code.
    // Neutral: refused at once with 0x8600 (no box known).
    void (*ql2TakeOverRequest)(Ql2OpenDoneFn openDone) = nullptr;
    // Device actions.
    void (*ql2ActDoneCb)(NxbusDevice* device, int action) = nullptr;
    void (*ql2ActRamVarObtained)(NxbusDevice* device, uint16_t id, uint16_t raw) = nullptr;
    void (*ql2ActSettingObtained)(NxbusDevice* device, uint16_t index, uint16_t raw) = nullptr;
    uint16_t (*ql2ActSettingToWrite)(NxbusDevice* device, uint16_t index) = nullptr; // neutral: 0
    void (*ql2ActSettingWritten)(NxbusDevice* device, uint16_t index) = nullptr;
    uint16_t (*ql2ActVarToWrite)(NxbusDevice* device, uint16_t id) = nullptr; // neutral: 0
    void (*ql2ActVarWritten)(NxbusDevice* device, uint16_t id) = nullptr;
    void (*ql2ActAssistantsObtained)(NxbusDevice* device) = nullptr;
    // System model and panel control.
    void (*nxbusAssistantFound)(NxbusDevice* device, uint8_t kind, uint8_t first,
                                uint8_t count) = nullptr;
    void (*nxbusAcInLimitChanged)(uint8_t config, uint16_t limit) = nullptr;
    void (*nxbusModeChanged)(uint8_t mode) = nullptr;
    void (*nxbusPanelFrameRequest)() = nullptr;
    uint16_t (*nxbusPanelCurrentLimit)() = nullptr; // neutral: 0xFFFF (none)
    // Scaling. A table has ql2Profile().settingInfoCount or .ramInfoCount entries; none (the
    // neutral answer) means no information: settings scale to 0, are unsupported, never written.
    NxbusSettingInfo* (*nxbusDevSettingInfo)(NxbusDevice* device) = nullptr;
    NxbusRamInfo* (*nxbusDevRamInfo)(NxbusDevice* device) = nullptr;
    bool (*nxbusItemKindSupported)(NxbusDevice* device, int kind) = nullptr; // neutral: false
    int (*nxbusBatteryCells)(NxbusDevice* device) = nullptr;                 // neutral: 12
};

// Installs the program's hooks (the table is not copied: it must outlive the stack's use);
// nullptr installs the neutral set.
void ql2HooksSet(const Ql2Hooks* hooks);
const Ql2Hooks* ql2HooksGet();

void ql2FhRxFrameTrace(const Ql2RxMsg* frame);
void ql2FhTxFrameHook(const Ql2Msg* msg);
void ql2FhRxFrameHook(const Ql2RxMsg* frame);
void ql2FhNoReply();
void ql2TakeOverRequest(Ql2OpenDoneFn openDone);
void ql2ActDoneCb(NxbusDevice* device, int action);
void ql2ActRamVarObtained(NxbusDevice* device, uint16_t id, uint16_t raw);
void ql2ActSettingObtained(NxbusDevice* device, uint16_t index, uint16_t raw);
uint16_t ql2ActSettingToWrite(NxbusDevice* device, uint16_t index);
void ql2ActSettingWritten(NxbusDevice* device, uint16_t index);
uint16_t ql2ActVarToWrite(NxbusDevice* device, uint16_t id);
void ql2ActVarWritten(NxbusDevice* device, uint16_t id);
void ql2ActAssistantsObtained(NxbusDevice* device);
void nxbusAssistantFound(NxbusDevice* device, uint8_t kind, uint8_t first, uint8_t count);
void nxbusAcInLimitChanged(uint8_t config, uint16_t limit);
void nxbusModeChanged(uint8_t mode);
void nxbusPanelFrameRequest();
uint16_t nxbusPanelCurrentLimit();
NxbusSettingInfo* nxbusDevSettingInfo(NxbusDevice* device);
NxbusRamInfo* nxbusDevRamInfo(NxbusDevice* device);
bool nxbusItemKindSupported(NxbusDevice* device, int kind);
int nxbusBatteryCells(NxbusDevice* device);
