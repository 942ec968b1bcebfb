/*
 * Publishes the state of the inverter bus as a tree of D-Bus items and turns writes to those items
 * into bus actions. One static record holds the tree, and serviceCreate must fill it before the
 * other functions run. Discovery then adds items for the assistants found and binds them to device
 * variables. Values read from the bus come in through the publish functions, while writes arrive
 * in set callbacks, which check and scale them before they reach the action layer, the task or the
 * saved settings. serviceUpdate has to be called regularly to poll D-Bus.
 */
#include "busgate_service.hpp"

#include "busgate_service_rules.hpp"

#include "busgate_options.hpp"
#include "busgate_profile.hpp"
#include "busgate_settings.hpp"
#include "busgate_task.hpp"

#include "io/nx_remote_dev.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_cache.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/nxbus_items.hpp"
#include "ql2/nxbus_panel.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_actions.hpp"
#include "ql2/ql2_host_io.hpp"
#include "ql2/ql2_remote_device.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace {

// create and bound take a format by address, so the formats are named objects with static storage.
constexpr NxVariantFmt kFmtNone = nxVariantFmtPlain;
constexpr NxVariantFmt kFmtAmps = nxVariantFmtAmps1;
constexpr NxVariantFmt kFmtWatts = nxVariantFmtWatts0;
constexpr NxVariantFmt kFmtVolts = nxVariantFmtVolts1;

// Bit 4 of bus configuration byte 7: the device ignores its NLL code.
constexpr uint8_t kConfigIgnoreNll = 0x10;
// The upper bound until the AC input configuration has been read; servicePublishAction then
// replaces it with the limit of the input.
constexpr float kCurrentLimitMax = 40.0f;

// In tenths of an ampere, as setExtraBatteryCurrent scales it: 8388607 stands for 838860.7 A.
constexpr int32_t kExtraCurrentMax = 8388607;  // 24 bits on the wire, two's complement
constexpr int32_t kExtraCurrentMin = -8388606; // one above the 24-bit minimum
// One below the largest int16_t, so a clamped setpoint fits the 16-bit word with either sign and
// can be negated without overflow.
constexpr int32_t kSetpointLimit = 32766;

// The apparent powers are read on request only: signalling them every cycle doubles the
// traffic of the AC values for a number no reader follows.
constexpr const char* kUnsignalled[] = {
    "Ac/ActiveIn/S", "Ac/ActiveIn/L1/S", "Ac/ActiveIn/L2/S", "Ac/ActiveIn/L3/S",
    "Ac/Out/S",      "Ac/Out/L1/S",      "Ac/Out/L2/S",      "Ac/Out/L3/S",
};

// A storage assistant of one phase: the records of short addresses 0, 1 and 2.
struct StoragePhase {
    // Bound to the assistant's variable first + 1, whereas the flags below share the word at first
    // + 2.
    NxItem* acPowerSetpoint;
    NxItem* disableCharge;
    NxItem* disableFeedback;
    NxItem* doNotFeedInOvervoltage;      // kind 5 only
    NxItem* currentLimitedDueToHighTemp; // kind 5 only
    uint8_t kind;                        // 3 or 5
};

// The system's storage record, from the master's assistant.
struct StorageSystem {
    // Shows the kind as text through fmtAssistantKind.
    NxItem* assistantId;
    NxItem* acPowerSetpoint;
    NxItem* disableCharge;
    NxItem* disableFeedback;
    // Bit 8 of the flag word; there is no set callback for it, nor for lowSoc, which is bit 9.
    NxItem* sustain;
    NxItem* lowSoc; // kind 3 only
    uint8_t kind;
};

// The mask picks the disable bit out of a word that also carries other flags, and its value
// depends on the kind of assistant that supplied the item.
struct PvInverter {
    uint16_t mask;
    NxItem* disable;
};

// The five items are decoded from one word and bound to the same variable, so the binding of
// bmsExpected stands for the whole record.
struct BmsRecord {
    NxItem* allowToCharge;
    NxItem* allowToChargeRate;
    NxItem* allowToDischarge;
    NxItem* bmsExpected;
    NxItem* error;
};

// There is one instance with static storage, so its pointers start as null. A null pointer means
// that the item or record does not exist yet, and the code tests for that before it publishes.
struct Service {
    NxItem root;
    // Indexed by the NXBUS_POS_ constants; several pointers below are shortcuts into this array
    // and own nothing.
    NxItem busItems[NXBUS_ITEM_TREE_SIZE];
    char name[64];
    uint8_t announced;
    // Set near the end of serviceCreate, and also the sign that the tree has been built.
    NxDbus* dbus;
    NxItem* state;
    NxItem* soc;
    NxItem* currentLimit;
    NxItem* mode;
    NxItem* modeIsAdjustable;
    NxItem* maxChargeCurrent;
    NxItem* connected;
    NxItem* productId;
    NxItem* firmwareVersion;
    NxItem* redetect;
    NxItem* systemReset;
    NxItem* tunnelItem;
    NxRemoteDev tunnel;
    // Indexed by short address 0 to 2, which the item paths show as L1 to L3.
    StoragePhase* phases[3];
    StorageSystem* system;
    PvInverter* pvInverter;
    BmsRecord* bms;
    NxItem* chargeVoltage;
    NxItem* tier2;
    NxItem* extraBatteryCurrent;
    NxItem* chargeState;
    NxItem* assistantLists[32]; // Devices/<short address>/Assistants
    // Counts the calls of serviceUpdate between two requests for the slowly refreshed assistant
    // words.
    uint8_t updateCounter;
    // Until this is set, publishStorageVar asks for a setpoint again instead of scaling it with a
    // factor that has not arrived.
    uint8_t phasesRead; // the AC phases were read since the last reset
};

Service svc;

// ---- Values ----------------------------------------------------------------------------------

NxVariant un32(uint32_t x) {
    NxVariant v{};
    return *nxVariantUn32(&v, x);
}
NxVariant sn32(int32_t x) {
    NxVariant v{};
    return *nxVariantSn32(&v, x);
}
NxVariant flt(float x) {
    NxVariant v{};
    return *nxVariantFloat(&v, x);
}
NxVariant invalidOf(uint32_t tp) {
    NxVariant v{};
    return *nxVariantInvalidOfTp(&v, tp);
}

// Accepts a null item, so callers can publish optional items, such as those of a single assistant
// kind, without a test of their own.
void setLocal(NxItem* item, NxVariant v) {
    if (item != nullptr)
        nxItemSetLocal(item, &v);
}

void invalidate(NxItem* item) {
    if (item != nullptr)
        nxItemInvalidate(item);
}

// The same raw word with one bit set or cleared.
uint16_t withBit(uint16_t word, uint16_t mask, bool on) {
    // The other bits are kept: 0x0005 with mask 0x0002 becomes 0x0007 when set, and setting it to
    // off leaves 0x0005.
    return on ? static_cast<uint16_t>(word | mask) : static_cast<uint16_t>(word & ~mask);
}

bool bitOf(uint16_t w, unsigned bit) {
    return (w >> bit) & 1;
}

// A whole number of a finite double, saturated to the range of the target.
int64_t wholeSaturated(double x, int64_t lo, int64_t hi) {
    // The bounds are tested before the cast, because converting a double outside the range of
    // int64_t is undefined. A NaN would pass both tests, hence the need for a finite x. Fractions
    // are cut toward zero: 160.4 gives 160 and -3.7 gives -3.
    if (x <= static_cast<double>(lo))
        return lo;
    if (x >= static_cast<double>(hi))
        return hi;
    return static_cast<int64_t>(x);
}

// ---- Formats ---------------------------------------------------------------------------------

size_t fmtState(const NxVariant* value, const void*, char* buffer, size_t size) {
    if (!nxVariantIsValid(value) || !nxVariantIsNumeric(value)) {
        if (size > 0)
            buffer[0] = '\0';
        return 0;
    }
    // The conversion works in place, so it is done on a copy and the item's own value keeps its
    // type.
    NxVariant v = *value;
    nxVariantToN32(&v, 0);
    const int n = nxbusDeviceStateText(v.value.Sn32, buffer, size);
    // A negative result must not be cast directly, since it would turn into a huge size_t.
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// The list published by ql2ActAssistantsObtained: 28 little-endian ids, 0 past the last.
size_t fmtAssistants(const NxVariant* value, const void*, char* buffer, size_t size) {
    if (!nxVariantIsValid(value) || !nxVariantIsBuffer(value)) {
        if (size > 0)
            buffer[0] = '\0';
        return 0;
    }
    return serviceAssistantsText(static_cast<const uint8_t*>(value->value.Ptr), value->type.len,
                                 buffer, size);
}

// ---- Items -----------------------------------------------------------------------------------

NxItem* create(const char* path, NxVariant value, const NxVariantFmt* fmt = &kFmtNone) {
    return nxItemCreateFmt(&svc.root, path, &value, fmt);
}

NxItem* find(const char* path) {
    return nxItemByPath(&svc.root, path);
}

// An assistant item bound to a device variable; an item that exists already is bound anew
// (the assistant may have moved in the device's RAM-variable area).
NxItem* bound(NxbusDevice* device, uint16_t var, const char* path, NxVariant value,
              const NxVariantFmt* fmt = &kFmtNone) {
    // The variable number is stored with the item, so a set callback can later find its target
    // through bindingOf.
    return nxbusItemAdd(&svc.root, device, var, path, &value, fmt);
}

void readVar(NxbusDevice* device, uint16_t var) {
    // The action takes an 8-bit number; the range test keeps ids that are no assistant variables
    // from being narrowed and read by mistake. Such ids are ignored.
    if (var >= NXBUS_ASSISTANT_FIRST && var <= NXBUS_ASSISTANT_LAST)
        ql2ActGetAssistantVar(device, static_cast<uint8_t>(var));
}

// Writes the raw word of an assistant variable through the action layer.
void writeVar(NxbusDevice* device, uint16_t var, uint16_t word) {
    // The action receives the variable's number and not its value, so the word has to be in
    // device->values before the call. Later read-modify-write steps also start from this stored
    // word.
    device->values[var] = word;
    ql2ActSetAssistantVar(device, static_cast<uint8_t>(var));
}

// The device and assistant variable an item is bound to; false when the item has no device.
bool bindingOf(NxItem* item, NxbusDevice** device, uint16_t* var) {
    *device = nxbusItemGetDev(item);
    *var = nxbusItemGetId(item);
    // Both outputs are written even when the result is false, so callers must test the result
    // before they use them.
    return *device != nullptr && *var >= NXBUS_ASSISTANT_FIRST && *var <= NXBUS_ASSISTANT_LAST;
}

// ---- Set callbacks ---------------------------------------------------------------------------

int setMode(NxItem*, void*, const NxVariant* value) {
    double x;
    if (!serviceNumber(value, &x))
        return 0;
    // The fraction is dropped before the range test, so 2.9 selects mode 2 while 0.5 becomes 0 and
    // is refused.
    const int64_t mode = wholeSaturated(x, INT32_MIN, INT32_MAX);
    if (mode < 1 || mode > 4)
        return 0;
    // The item is not changed here; serviceModeChanged publishes the mode and saves it.
    nxbusPanelControl(nullptr, static_cast<int>(mode));
    return 1;
}

int setCurrentLimit(NxItem*, void*, const NxVariant* value) {
    double x;
    if (!serviceNumber(value, &x))
        return 0;
    // Limits are stored per AC input, and the write applies to the input that is active now.
    const uint8_t input = nxbusActiveAcIn(&nxbusSystem.acIn);
    // Stored in tenths of an ampere: 16.0 becomes 160. Negative input ends at 0 and large input at
    // 65535, so the narrowing cannot wrap.
    const auto raw = static_cast<uint16_t>(wholeSaturated(x * 10.0, 0, 0xFFFF));
    // Saving is skipped when the limit is unchanged, but the panel command below is still sent.
    if (settings.currentLimit[input] != raw) {
        settings.currentLimit[input] = raw;
        settingsSave();
    }
    nxbusPanelControl(nullptr, 0);
    return 1;
}

int setSoc(NxItem*, void*, const NxVariant* value) {
    double x;
    NxbusDevice* master = taskMaster();
    if (!serviceNumber(value, &x) || master == nullptr ||
        !nxbusRamVarSupported(master, NXBUS_RAMVAR_SOC))
        return 0;
    // The scale of one raw step, which has to be known before a percentage can be converted.
    const float unit = ql2ScaleRamFloat(1, master, NXBUS_RAMVAR_SOC);
    // Refusing the write here prevents a division by zero or by a value that is not finite.
    if (unit == 0 || !std::isfinite(unit))
        return 0;
    // The percentage becomes a fraction first: with a unit of 0.005, writing 50 gives 0.5 / 0.005
    // = 100 raw steps.
    const auto raw = static_cast<uint16_t>(wholeSaturated(x * 0.01 / unit, 0, 0xFFFF));
    taskRequestSoc(raw);
    return 1;
}

int setMaxChargeCurrent(NxItem*, void*, const NxVariant* value) {
    double x;
    NxbusDevice* master = taskMaster();
    // The item shows the total for the system, while the setting is per device. A count of 0 means
    // the total cannot be divided yet, so the write is refused.
    const uint8_t phases = nxbusSystem.phases[0].phaseCount;
    if (!serviceNumber(value, &x) || master == nullptr || phases == 0)
        return 0;
    // With three phases, a total of 105 A is written to the master as 35 A.
    // serviceSettingPublished does the reverse multiplication.
    const float perDevice = static_cast<float>(x / phases);
    // The raw value goes into the master's settings first, because the action is given just the
    // index.
    master->settings[NXBUS_SETTING_CHARGE_CURRENT] =
        nxbusUnscaleSetting(master, NXBUS_SETTING_CHARGE_CURRENT, 1, perDevice);
    ql2ActSetSetting(master, NXBUS_SETTING_CHARGE_CURRENT);
    return 1;
}

int setRedetect(NxItem* item, void*, const NxVariant* value) {
    // Accepted: the written value is ours to free; the item shows 1 instead.
    NxVariant written = *value;
    nxVariantFree(&written);
    // The stored ids and the scale cache are both dropped, so that neither carries over into the
    // new detection. The 1 shown below stays until servicePublishDiscovery sets the item back to
    // 0.
    settings.bmsId = 0;
    settings.rqtId = 0;
    settingsSave();
    nxbusCacheClear();
    setLocal(item, un32(1));
    taskNoReply();
    return 1;
}

int setSystemReset(NxItem* item, void*, const NxVariant* value) {
    // The written value is not examined: a write of whatever value requests the reset, and the
    // item then shows that value.
    ql2ActRequest(QL2_ACT_RESET_DEVICES);
    nxItemSetLocal(item, value);
    return 1;
}

int setExtraBatteryCurrent(NxItem* item, void*, const NxVariant* value) {
    double x;
    if (!serviceNumber(value, &x))
        return 0;
    // Saturating to 32 bits first keeps the logged number valid; the narrower 24-bit limits are
    // applied after it.
    int64_t raw = wholeSaturated(x * 10.0, INT32_MIN, INT32_MAX);
    nxLogInfo("extraIBat", "Writing extra battery current value %d", static_cast<int>(raw));
    if (raw > kExtraCurrentMax) {
        nxLogInfo("extraIBat", "clamping current to prevent overflow");
        raw = kExtraCurrentMax;
    } else if (raw < kExtraCurrentMin) {
        nxLogInfo("extraIBat", "clamping current to prevent underflow");
        raw = kExtraCurrentMin;
    }
    // The item shows what is really sent, after truncation and clamping: 12.34 becomes raw 123 and
    // is shown as 12.3, and 1000000 is shown as about 838860.7.
    setLocal(item, flt(static_cast<float>(raw) / 10.0f));
    taskSetExtraBatteryCurrent(static_cast<int32_t>(raw));
    return 1;
}

int setChargeState(NxItem* item, void*, const NxVariant* value) {
    double x;
    if (!serviceNumber(value, &x))
        return 0;
    const int64_t n = wholeSaturated(x, INT32_MIN, INT32_MAX);
    // Compares with the floor so that a fraction is refused rather than cut: 2.5 yields n = 2 but
    // does not count as state 2.
    if (x == std::floor(x) && n >= 1 && n <= 3) {
        nxLogInfo("nxbusSetChargeState", "Writing charge state %d", static_cast<int>(n));
        // The state must be stored before the action is requested, since the request carries no
        // value.
        nxbusSystem.chargeState = static_cast<uint8_t>(n);
        ql2ActRequest(QL2_ACT_SET_DEVICE_STATE);
        setLocal(item, un32(static_cast<uint32_t>(n)));
    } else {
        nxLogInfo("nxbusSetChargeState", "Value %d out of range (1..3)", static_cast<int>(n));
        // An unusable number is still accepted as a write, but the item falls back to 0 and
        // nothing is requested from the bus.
        setLocal(item, un32(0));
    }
    return 1;
}

int setPvDisable(NxItem* item, void*, const NxVariant* value) {
    double x;
    NxbusDevice* device;
    uint16_t var;
    if (svc.pvInverter == nullptr || !serviceNumber(value, &x) || !bindingOf(item, &device, &var))
        return 0;
    nxLogInfo("PVI", "Disable inverters");
    // Starts from the last known word so that the neighbouring flags survive. With mask 8, a word
    // of 0x0005 becomes 0x000D for a nonzero value, and 0 clears the bit again.
    const uint16_t word = withBit(device->values[var], svc.pvInverter->mask, x != 0);
    nxLogInfo("Flags", "set %d %hhu to %hX\n", device->shortAddress, static_cast<uint8_t>(var),
              word);
    writeVar(device, var, word);
    return 1;
}

// Finds the phase that owns a writable item; a null result makes the callbacks refuse the write.
// The high-temperature item is left out because it has no set callback.
StoragePhase* phaseOfItem(NxItem* item) {
    for (StoragePhase* p : svc.phases)
        if (p != nullptr && (p->acPowerSetpoint == item || p->disableCharge == item ||
                             p->disableFeedback == item || p->doNotFeedInOvervoltage == item))
            return p;
    return nullptr;
}

int setAcPowerSetpoint(NxItem* item, void*, const NxVariant* value) {
    double x;
    NxbusDevice* device;
    uint16_t var;
    if (!serviceNumber(value, &x) || phaseOfItem(item) == nullptr ||
        !bindingOf(item, &device, &var))
        return 0;
    // The factor is 0 until the bus has supplied it, and the division below depends on it.
    const uint8_t m = nxbusSystem.phases[device->shortAddress % 3].factor2;
    if (m == 0)
        return 0;
    // The bus counts power with the opposite sign and in units of the factor: 500 W with a factor
    // of 2 becomes -250, the word 0xFF06. publishStorageVar negates and multiplies to get back to
    // watts.
    double raw = -x / m;
    if (raw > kSetpointLimit) {
        nxLogInfo("tier4", "clamping setpoint to prevent overflow");
        raw = kSetpointLimit;
    } else if (raw < -kSetpointLimit) {
        nxLogInfo("tier4", "clamping setpoint to prevent underflow");
        raw = -kSetpointLimit;
    }
    // The clamp above must come first, because casting a double that does not fit into int16_t is
    // undefined.
    const auto word = static_cast<int16_t>(raw);
    nxLogInfo("tier4", "request to set %d %hhu to %hd", device->shortAddress,
              static_cast<uint8_t>(var), word);
    writeVar(device, var, static_cast<uint16_t>(word));
    return 1;
}

// DisableCharge, DisableFeedback and DoNotFeedInOvervoltage: bits 0, 1 and 2 of one word.
int setStorageBit(NxItem* item, void* bitCtx, const NxVariant* value) {
    double x;
    NxbusDevice* device;
    uint16_t var;
    if (!serviceNumber(value, &x) || phaseOfItem(item) == nullptr ||
        !bindingOf(item, &device, &var))
        return 0;
    // The context pointer is not an address: it carries the bit mask that bitMask packed into it
    // when the callback was registered.
    const auto mask = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(bitCtx));
    // Three items share this word, so one bit is changed in the stored copy and the other two keep
    // their state.
    const uint16_t word = withBit(device->values[var], mask, x != 0);
    nxLogInfo("tier4", "set %d %hhu to %hX\n", device->shortAddress, static_cast<uint8_t>(var),
              word);
    writeVar(device, var, word);
    return 1;
}

int forwardToFirstPhase(NxItem*, void*, const NxVariant* value) {
    // Looked up by path at the time of the write, so the write is refused as long as no assistant
    // has been found for the first phase.
    NxItem* target = find("Tier4/L1/AcPowerSetpoint");
    if (target == nullptr)
        return 0;
    return nxItemSetValue(target, value);
}

// A copy that owns storage of its own when the value has some (a text or bytes from D-Bus).
NxVariant ownedCopy(const NxVariant& value) {
    // The plain copy still shares its pointer with the source. The two heap types below replace
    // that pointer with fresh storage; numbers need nothing more.
    NxVariant copy = value;
    if (value.type.tp == NX_HEAP_STR && value.value.Ptr != nullptr)
        nxVariantHeapStr(&copy, static_cast<const char*>(value.value.Ptr));
    else if (value.type.tp == NX_HEAP && value.value.Ptr != nullptr)
        nxVariantHeapCopy(&copy, value.value.Ptr, value.type.len);
    return copy;
}

// Tier4/DisableCharge and Tier4/DisableFeedback: the same write to every phase, accepted
// whatever it is. Each phase owns what it accepts, so each gets a copy of its own, and the
// written value, accepted here, is ours to free (a text written here leaked before).
int forwardToPhases(NxItem* item, void*, const NxVariant* value) {
    // Two items use this callback, and the item itself tells which flag is meant.
    const bool charge = svc.system != nullptr && item == svc.system->disableCharge;
    for (StoragePhase* p : svc.phases) {
        if (p == nullptr)
            continue;
        NxItem* target = charge ? p->disableCharge : p->disableFeedback;
        if (target != nullptr) {
            NxVariant copy = ownedCopy(*value);
            // A refused value was not taken over by the target, so its copy has to be freed here.
            if (!nxItemSetValue(target, &copy))
                nxVariantFree(&copy);
        }
    }
    // Freed after the loop, since each phase's copy is made from it.
    NxVariant written = *value;
    nxVariantFree(&written);
    return 1;
}

void* bitMask(uint16_t mask) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(mask));
}

// ---- Assistant records -----------------------------------------------------------------------

template <typename T> T* allocRecord() {
    // Value-initialised, so the item pointers start as null, and nothrow, so a failed allocation
    // is reported as null instead of an exception.
    T* r = new (std::nothrow) T{};
    if (r == nullptr)
        nxLogError("task", "out of memory!");
    return r;
}

// A second registration keeps the record but binds its item to the new variable and sets the mask
// again. If the allocation fails, svc.pvInverter stays null and the publishing code passes over
// it.
void createPvInverter(NxbusDevice* device, uint16_t var, uint8_t kind) {
    if (svc.pvInverter != nullptr) {
        nxLogWarning("task", "PV inverter assistant already registered!");
    } else if ((svc.pvInverter = allocRecord<PvInverter>()) == nullptr) {
        return;
    }
    svc.pvInverter->disable = bound(device, var, "PvInverter/Disable", invalidOf(NX_UN32));
    nxItemSetSetValueCallback(svc.pvInverter->disable, setPvDisable, nullptr);
    // An ORB keeps the disable flag in bit 3 of the word and a PV inverter assistant in bit 0.
    // With mask 0, the item would read as 0 and a write would change no bit.
    svc.pvInverter->mask = kind == NXBUS_ASSISTANT_ORB           ? 8
                           : kind == NXBUS_ASSISTANT_PV_INVERTER ? 1
                                                                 : 0;
    readVar(device, var);
}

void createBms(NxbusDevice* device, uint16_t var) {
    if (svc.bms != nullptr) {
        nxLogWarning("task", "BMS assistant already registered!");
    } else if ((svc.bms = allocRecord<BmsRecord>()) == nullptr) {
        return;
    }
    BmsRecord* b = svc.bms;
    b->allowToCharge = bound(device, var, "Bms/AllowToCharge", invalidOf(NX_UN32));
    b->allowToChargeRate = bound(device, var, "Bms/AllowToChargeRate", invalidOf(NX_UN32));
    b->allowToDischarge = bound(device, var, "Bms/AllowToDischarge", invalidOf(NX_UN32));
    b->bmsExpected = bound(device, var, "Bms/BmsExpected", invalidOf(NX_UN32));
    b->error = bound(device, var, "Bms/Error", invalidOf(NX_UN32));
    // One read is enough, because the five items are decoded from the same word.
    readVar(device, var);
}

// Not bound to a variable: its value comes from the task through TASK_ACT_CHARGE_VOLTAGE. Repeated
// calls keep the existing item.
void createChargeVoltage() {
    if (svc.chargeVoltage == nullptr)
        svc.chargeVoltage = create("Tier/ChargeVoltage", invalidOf(NX_FLOAT), &kFmtVolts);
}

// Removes an item made by bound(); its binding goes with it (the export holds the item's remove
// callback, so the binding cannot free itself).
void removeItem(NxItem** item) {
    if (*item != nullptr) {
        // Unbinding has to come first, while the item still exists.
        nxbusItemUnbind(*item);
        nxItemRemove(*item);
        *item = nullptr;
    }
}

size_t fmtAssistantKind(const NxVariant* value, const void*, char* buffer, size_t size) {
    NxVariant v = *value;
    if (!nxVariantIsValid(&v) || !nxVariantIsNumeric(&v))
        return static_cast<size_t>(std::snprintf(buffer, size, "%s", ""));
    nxVariantToN32(&v, 0);
    const char* text = v.value.Sn32 == 3 ? "TIER4" : v.value.Sn32 == 5 ? "ORB" : "UNKNOWN";
    return static_cast<size_t>(std::snprintf(buffer, size, "%s", text));
}

// Builds the system-wide items from the master's assistant. The setpoint lies in variable first +
// 1 and the flags in first + 2, the same layout as in the phase records, so a first of 130 gives
// 131 and 132.
void storageSystem(NxbusDevice* device, uint8_t kind, uint8_t first) {
    StorageSystem* s = svc.system;
    if (s != nullptr) {
        nxLogWarning("TIER4", "tier4/orb interface already registered");
        // The same kind found again needs no new items; the setpoint shown is put back to 0 and
        // the bindings stay as they are.
        if (s->kind == kind) {
            setLocal(s->acPowerSetpoint, sn32(0));
            return;
        }
        // LowSoc belongs to this kind alone, so it is removed before the record changes to another
        // kind. The remaining items are bound anew below.
        if (s->kind == NXBUS_ASSISTANT_TIER4) {
            nxLogWarning("TIER4", "Deleting incompatible tier4/lowSoc item!");
            removeItem(&s->lowSoc);
        }
    } else if ((s = svc.system = allocRecord<StorageSystem>()) == nullptr) {
        return;
    }
    s->kind = kind;
    NxVariant id{};
    nxVariantUn16(&id, kind);
    s->assistantId = bound(device, 0, "Tier4/AssistantId", id);
    nxItemSetFormat(s->assistantId, fmtAssistantKind, nullptr);
    s->acPowerSetpoint = bound(device, first + 1, "Tier4/AcPowerSetpoint", sn32(0), &kFmtWatts);
    // The system setpoint is passed on to the first phase, in contrast to the two disable flags,
    // which go to each registered phase.
    nxItemSetSetValueCallback(s->acPowerSetpoint, forwardToFirstPhase, nullptr);
    s->disableCharge = bound(device, first + 2, "Tier4/DisableCharge", invalidOf(NX_UN32));
    nxItemSetSetValueCallback(s->disableCharge, forwardToPhases, nullptr);
    s->disableFeedback = bound(device, first + 2, "Tier4/DisableFeedback", invalidOf(NX_UN32));
    nxItemSetSetValueCallback(s->disableFeedback, forwardToPhases, nullptr);
    if (kind == NXBUS_ASSISTANT_TIER4)
        s->lowSoc = bound(device, first + 2, "Tier4/LowSoc", invalidOf(NX_UN32));
    s->sustain = bound(device, first + 2, "Tier4/Sustain", invalidOf(NX_UN32));
}

// Registers the assistant for the phase given by the short address and, when the device is the
// master, for the system as well. A known phase of the same kind just has its setpoint reset,
// while a change of kind builds the items again in the existing record.
void storageAssistant(NxbusDevice* device, uint8_t kind, uint8_t first, uint8_t count) {
    const uint8_t sa = device->shortAddress;
    const bool master = device == taskMaster();
    // The three phase records cover addresses 0 to 2, so this test also guards the array index
    // below.
    if (sa > 2) {
        nxLogWarning("TIER4", "tier4 assistant found in slave!");
    } else {
        StoragePhase*& p = svc.phases[sa];
        // Tells whether items must be created or bound; cleared when the phase is already known
        // with this kind or when no memory is left.
        bool fresh = true;
        if (p != nullptr) {
            nxLogWarning("TIER4", "tier4/orb assistant already registered!");
            if (p->kind == kind) {
                setLocal(p->acPowerSetpoint, sn32(0));
                fresh = false;
            } else if (p->kind == NXBUS_ASSISTANT_ORB) {
                nxLogWarning("TIER4", "Deleting incompatible orb doNotFeedInOverVoltage and "
                                      "iLimitedHighTemp items!");
                // These two items exist for an ORB alone and would otherwise remain in the tree
                // after the change of kind.
                removeItem(&p->doNotFeedInOvervoltage);
                removeItem(&p->currentLimitedDueToHighTemp);
                svc.chargeVoltage = nullptr;
            }
        } else if ((p = allocRecord<StoragePhase>()) == nullptr) {
            fresh = false;
        }
        if (fresh) {
            nxLogInfo("TIER4", "tier4 assistant found");
            // Items under Tier4/L<short address + 1>; each path is used before the next is made.
            char text[64];
            // The calls share one buffer, so a returned pointer is valid until the next call.
            // Short address 0 gives paths such as Tier4/L1/DisableCharge.
            auto path = [&](const char* leaf) {
                std::snprintf(text, sizeof text, "Tier4/L%d/%s", sa + 1, leaf);
                return text;
            };
            p->kind = kind;
            p->acPowerSetpoint =
                bound(device, first + 1, path("AcPowerSetpoint"), sn32(0), &kFmtWatts);
            nxItemSetSetValueCallback(p->acPowerSetpoint, setAcPowerSetpoint, nullptr);
            readVar(device, first + 1);
            p->disableCharge = bound(device, first + 2, path("DisableCharge"), invalidOf(NX_UN32));
            // The mask travels as the callback context, which lets one function serve the three
            // flags.
            nxItemSetSetValueCallback(p->disableCharge, setStorageBit, bitMask(1 << 0));
            p->disableFeedback =
                bound(device, first + 2, path("DisableFeedback"), invalidOf(NX_UN32));
            nxItemSetSetValueCallback(p->disableFeedback, setStorageBit, bitMask(1 << 1));
            bool bmsFromVar4 = false;
            if (kind == NXBUS_ASSISTANT_ORB) {
                p->doNotFeedInOvervoltage =
                    bound(device, first + 2, path("DoNotFeedInOvervoltage"), invalidOf(NX_UN32));
                nxItemSetSetValueCallback(p->doNotFeedInOvervoltage, setStorageBit,
                                          bitMask(1 << 2));
                p->currentLimitedDueToHighTemp = bound(
                    device, first + 2, path("CurrentLimitedDueToHighTemp"), invalidOf(NX_UN32));
                // The ORB's flag word also carries the PV inverter's disable bit, so the same
                // variable is bound a second time under another path.
                if (master)
                    createPvInverter(device, first + 2, 5);
                nxLogWarning("TIER4", "Register ORB assistant with %d ramVars", count);
                // The number of variables tells which extras the ORB has: 2 gives neither, 3 gives
                // the charge voltage, and 4 on the master gives the charge voltage and the BMS
                // word at first + 4.
                if (count > 2) {
                    nxLogWarning("TIER4", "Register ORB ChargeVoltage setpoint");
                    createChargeVoltage();
                    if (count != 3 && master) {
                        createBms(device, first + 4);
                        bmsFromVar4 = true;
                    }
                }
            }
            // bmsFromVar4 implies an ORB on the master, and there createPvInverter has already
            // dealt with the read of first + 2. In the other cases the flag word is requested
            // here.
            readVar(device, bmsFromVar4 ? first + 4 : first + 2);
        }
    }
    // Runs whatever became of the phase record, as the system items have a record of their own.
    if (master)
        storageSystem(device, kind, first);
}

void publishStorageVar(NxbusDevice* device, uint16_t var, uint16_t w) {
    // The remainder keeps the index in range, but address 4 also lands on entry 1. The dev ==
    // device tests below stop such a device from publishing into another device's items.
    StoragePhase* p = svc.phases[device->shortAddress % 3];
    if (p == nullptr)
        return;
    NxbusDevice* dev;
    uint16_t id;
    if (p->acPowerSetpoint != nullptr && bindingOf(p->acPowerSetpoint, &dev, &id) && id == var &&
        dev == device && !svc.phasesRead) {
        // The setpoint is in units of phase 0's factor, which the first AC-phase answer brings;
        // the discovery reads the assistant before that. Read it again until the factor is known
        // rather than publish a setpoint of 0.
        readVar(device, var);
    } else if (p->acPowerSetpoint != nullptr && bindingOf(p->acPowerSetpoint, &dev, &id) &&
               id == var && dev == device) {
        // The word is signed: 0xFF06 is -250, and with a factor of 2 it is published as 500 W.
        const int32_t value = nxbusSystem.phases[0].factor2 * -static_cast<int16_t>(w);
        NxVariant v = sn32(value);
        // The phase item and the system item each get a variant of their own.
        NxVariant sys = v;
        // With -w the change is signalled on D-Bus; otherwise the items are updated silently.
        if (busgateOptions.withSignals) {
            nxItemSetLocal(p->acPowerSetpoint, &v);
            if (svc.system != nullptr)
                nxItemSetLocal(svc.system->acPowerSetpoint, &sys);
        } else {
            nxItemSetSilent(p->acPowerSetpoint, &v);
            if (svc.system != nullptr)
                nxItemSetSilent(svc.system->acPowerSetpoint, &sys);
        }
    }
    // The flags share one variable, so testing the binding of disableCharge covers them. For
    // example, 0x0502 has bits 1, 8 and 10 set: DisableFeedback, Sustain and
    // CurrentLimitedDueToHighTemp become 1 and the others 0. setLocal skips the items that this
    // kind lacks.
    if (p->disableCharge != nullptr && bindingOf(p->disableCharge, &dev, &id) && id == var &&
        dev == device) {
        setLocal(p->disableCharge, un32(bitOf(w, 0)));
        setLocal(p->disableFeedback, un32(bitOf(w, 1)));
        setLocal(p->doNotFeedInOvervoltage, un32(bitOf(w, 2)));
        setLocal(p->currentLimitedDueToHighTemp, un32(bitOf(w, 10)));
        if (device == taskMaster() && svc.system != nullptr) {
            setLocal(svc.system->disableCharge, un32(bitOf(w, 0)));
            setLocal(svc.system->disableFeedback, un32(bitOf(w, 1)));
            setLocal(svc.system->lowSoc, un32(bitOf(w, 9)));
            setLocal(svc.system->sustain, un32(bitOf(w, 8)));
        }
    }
}

void publishAssistantVar(NxbusDevice* device, uint16_t var) {
    // Guards the array access below; a larger id is dropped.
    if (var >= NXBUS_RAMVAR_SLOTS)
        return;
    const uint16_t w = device->values[var];
    // The word is offered to each record in turn, since one variable may feed several: an ORB's
    // flag word serves both the storage items and PvInverter/Disable.
    publishStorageVar(device, var, w);
    NxbusDevice* dev;
    uint16_t id;
    if (svc.pvInverter != nullptr && bindingOf(svc.pvInverter->disable, &dev, &id) && id == var &&
        dev == device)
        setLocal(svc.pvInverter->disable, un32((w & svc.pvInverter->mask) != 0));
    if (svc.bms != nullptr && bindingOf(svc.bms->bmsExpected, &dev, &id) && id == var &&
        dev == device) {
        // Bits 9 and 10 forbid charging, bits 8 and 10 discharging, and the low byte is the rate.
        // So 0x8264 gives AllowToCharge 0, a rate of 100, AllowToDischarge 1, BmsExpected 1 and
        // Error 0.
        setLocal(svc.bms->allowToCharge, un32(!(w & (1u << 9 | 1u << 10))));
        setLocal(svc.bms->allowToChargeRate, un32(w & 0xFFu));
        setLocal(svc.bms->allowToDischarge, un32(!(w & (1u << 8 | 1u << 10))));
        setLocal(svc.bms->bmsExpected, un32(bitOf(w, 15)));
        setLocal(svc.bms->error, un32(bitOf(w, 10)));
    }
}

// ---- Assistant lists -------------------------------------------------------------------------

NxbusDevice* deviceAt(uint8_t shortAddress) {
    for (NxbusDevice* d = nxbusSystem.devices; d != nullptr; d = d->next)
        if (d->shortAddress == shortAddress)
            return d;
    return nullptr;
}

bool nllUsed(const NxbusDevice* device) {
    // The block count is held for the system, while the ignore flag belongs to one device, so two
    // devices on the same bus may differ.
    return !(device->config[7] & kConfigIgnoreNll) && nxbusSystem.nllBlockCount != 0;
}

void publishAssistantList(NxbusDevice* device) {
    NxItem* item = device->shortAddress < 32 ? svc.assistantLists[device->shortAddress] : nullptr;
    if (item == nullptr)
        return;
    // Zero-filled and sent at full length whatever the count, so unused places read as 0. The low
    // byte goes first: id 0x0123 is stored as 0x23, 0x01.
    uint8_t bytes[2 * NXBUS_MAX_ASSISTANTS] = {};
    for (int i = 0; i < device->assistantCount && i < NXBUS_MAX_ASSISTANTS; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(device->assistantIds[i]);
        bytes[2 * i + 1] = static_cast<uint8_t>(device->assistantIds[i] >> 8);
    }
    NxVariant v{};
    nxVariantHeapCopy(&v, bytes, sizeof bytes);
    nxItemSetLocal(item, &v);
}

void assistantsGetter(NxItem* item, NxVariant*) {
    // The context holds the short address and not a device pointer, so the device is looked up in
    // the current list on each read and may have vanished since.
    NxbusDevice* device = deviceAt(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(item->ctx)));
    if (device == nullptr || device->assistantsKnown)
        return;
    if (nllUsed(device)) {
        // The answer does not come back through this call; serviceAssistantsObtained publishes the
        // list once it has arrived.
        ql2ActGetAssistants(device);
        return;
    }
    nxLogInfo("assistantIds", "nll code not used or supported");
    // Marked as known with a count of 0, so later reads return at once and an empty list is
    // published.
    device->assistantsKnown = 1;
    device->assistantCount = 0;
    std::memset(device->assistantIds, 0, sizeof device->assistantIds);
    publishAssistantList(device);
}

void createAssistantList(NxbusDevice* device) {
    const uint8_t sa = device->shortAddress;
    // Addresses from 32 up have no slot in svc.assistantLists, so no item is made for them.
    if (sa >= 32)
        return;
    if (svc.assistantLists[sa] == nullptr) {
        char path[32];
        std::snprintf(path, sizeof path, "Devices/%d/Assistants", sa);
        NxItem* item = create(path, invalidOf(NX_HEAP));
        if (item == nullptr)
            return;
        nxItemSetFormat(item, fmtAssistants, nullptr);
        nxItemSetGetterCallback(item, assistantsGetter);
        item->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(sa));
        svc.assistantLists[sa] = item;
    }
    // The item may remain from an earlier discovery, but the ids have to be obtained again. Where
    // no NLL code is in use, the getter publishes the empty list on the first read.
    device->assistantsKnown = 0;
    if (!nllUsed(device))
        nxLogInfo("assistantIds", "nll code not used or supported");
    else
        ql2ActGetAssistants(device);
}

void publishModeIsAdjustable() {
    // The same type as the stack's own value of the item.
    setLocal(svc.modeIsAdjustable, sn32(nxbusNoAuxDevices() ? 1 : 0));
}

void refreshBusItem(const char* path) {
    if (NxItem* item = find(path))
        nxbusItemUpdate(item);
}

} // namespace

// ---- Interface -------------------------------------------------------------------------------

NxItem* serviceRoot() {
    return &svc.root;
}

const char* serviceName() {
    return svc.name;
}

int serviceAnnounced() {
    return svc.announced;
}

void serviceCreate() {
    // One service per process: a second start of the task (the task tests start it for every
    // case) keeps the items it has; the task's reset invalidates them.
    if (svc.dbus != nullptr)
        return;
    serviceNameFor(pltSerialPort(), svc.name, sizeof svc.name);
    // The bus items must exist before the shortcuts into svc.busItems are given formats, limits
    // and callbacks.
    nxbusItemsCreate(&svc.root, svc.busItems);

    svc.state = &svc.busItems[NXBUS_POS_STATE];
    nxItemSetFormat(svc.state, fmtState, nullptr);
    NxVariant id{};
    ql2SerialDeviceId(&id);
    // An id that could not be obtained gets a type all the same, so the item is created as an
    // invalid 16-bit number.
    if (id.type.tp == NX_UNKNOWN)
        nxVariantInvalidOfTp(&id, NX_UN16);
    create("DeviceInstance", id);
    NxVariant text{};
    create("Mgmt/ProcessName", *nxVariantStr(&text, pltProgName()));
    create("Mgmt/ProcessVersion", *nxVariantStr(&text, BUSGATE_VERSION));
    create("Mgmt/Connection", *nxVariantStr(&text, "NX.Bus"));
    NxVariant zero8{};
    svc.connected = create("Connected", *nxVariantUn8(&zero8, 0));
    svc.productId = create("ProductId", invalidOf(NX_UN32));
    nxItemSetFormat(svc.productId, nxFmtHex, nullptr);
    svc.firmwareVersion = create("FirmwareVersion", invalidOf(NX_UN32));
    nxItemSetFormat(svc.firmwareVersion, nxFmtHex, nullptr);
    svc.redetect = create("RedetectSystem", un32(0));
    nxItemSetSetValueCallback(svc.redetect, setRedetect, nullptr);
    svc.soc = &svc.busItems[NXBUS_POS_SOC];
    nxItemSetSetValueCallback(svc.soc, setSoc, nullptr);
    svc.systemReset = create("SystemReset", invalidOf(NX_UN32));
    nxItemSetSetValueCallback(svc.systemReset, setSystemReset, nullptr);
    svc.currentLimit = &svc.busItems[NXBUS_POS_CURRENT_LIMIT];
    NxVariant lo = flt(0), hi = flt(kCurrentLimitMax);
    nxItemSetMin(svc.currentLimit, &lo);
    nxItemSetMax(svc.currentLimit, &hi);
    nxItemSetSetValueCallback(svc.currentLimit, setCurrentLimit, nullptr);
    svc.mode = &svc.busItems[NXBUS_POS_MODE];
    nxItemSetSetValueCallback(svc.mode, setMode, nullptr);
    svc.modeIsAdjustable = &svc.busItems[NXBUS_POS_MODE_ADJUSTABLE];
    svc.maxChargeCurrent = &svc.busItems[NXBUS_POS_MAX_CHARGE_CURRENT];
    nxItemSetSetValueCallback(svc.maxChargeCurrent, setMaxChargeCurrent, nullptr);
    NxVariant empty{};
    nxVariantHeap(&empty, 0);
    svc.tunnelItem = create("Interfaces/Ql2/Tunnel", empty);
    nxRemoteDevItemInit(&svc.tunnel, svc.tunnelItem, NX_REMOTE_DEV_SERVER);
    ql2RemoteDevInit(&svc.tunnel);

    // Hangs the service's tree into the global item root under the service name.
    nxItemAddByPath(nxItemGetRoot(), svc.name, &svc.root);
    // Every reply and signal leaves at once, before the next serial exchange of the loop.
    static const NxDbusSettings dbusSettings = {.flushAfterSend = true};
    // Set before the connection is obtained below.
    nxDbusSetSettings(&dbusSettings);
    svc.dbus = nxDbusGetDefault();
    if (svc.dbus == nullptr) {
        nxLogError("dbus", "connection error, giving up");
        // Without a D-Bus connection there is nothing to serve, so the process ends with exit code
        // 10.
        pltExit(10);
    }
    nxDbusItemInit(svc.dbus, &svc.root);
    // Done after the export, and the items stay in the tree with their values. A path that does
    // not exist is skipped.
    for (const char* path : kUnsignalled)
        if (NxItem* item = find(path))
            nxItemSetChangedCallback(item, nullptr);
}

void serviceAnnounce(bool fromDetection) {
    // The bus name is requested once, whereas the refresh below runs on each call so that a
    // repeated detection publishes current values.
    if (!svc.announced) {
        svc.announced = 1;
        nxDbusRequestName(svc.dbus, svc.name);
    }
    refreshBusItem("Interfaces/Ql2/Version");
    refreshBusItem("Interfaces/Ql2/ProductId");
    refreshBusItem("Interfaces/Ql2/ProductName");
    refreshBusItem("Devices/Bms/Version");
    nxbusItemsUpdate(svc.busItems, taskMaster(), Ql2ActKind::GetLeds);
    if (fromDetection)
        publishModeIsAdjustable();
}

void serviceInvalidate() {
    // The factors may change with the next detection, so setpoints must wait for a new AC-phase
    // answer.
    svc.phasesRead = 0;
    nxbusItemsInvalidate(svc.busItems);
    // This separate step leaves the state alone while the mode is SETTINGS_MODE_OFF.
    if (ql2.state.mode != SETTINGS_MODE_OFF)
        invalidate(svc.state);
    invalidate(svc.chargeVoltage);
    invalidate(svc.tier2);
    if (svc.pvInverter != nullptr)
        invalidate(svc.pvInverter->disable);
    // Optional items may be null here; invalidate ignores them.
    for (StoragePhase* p : svc.phases)
        if (p != nullptr)
            for (NxItem* item : {p->acPowerSetpoint, p->disableCharge, p->disableFeedback,
                                 p->doNotFeedInOvervoltage, p->currentLimitedDueToHighTemp})
                invalidate(item);
    if (StorageSystem* sys = svc.system)
        for (NxItem* item : {sys->acPowerSetpoint, sys->disableCharge, sys->disableFeedback,
                             sys->sustain, sys->lowSoc})
            invalidate(item);
    if (BmsRecord* b = svc.bms)
        for (NxItem* item : {b->allowToCharge, b->allowToChargeRate, b->allowToDischarge,
                             b->bmsExpected, b->error})
            invalidate(item);
    NxVariant zero{};
    // Connected stays valid and drops to 0; servicePublishDiscovery sets it to 1 again.
    setLocal(svc.connected, *nxVariantUn8(&zero, 0));
}

void serviceSetState(uint8_t state) {
    NxVariant v{};
    nxVariantUn8(&v, state);
    if (svc.state != nullptr)
        nxItemSetValue(svc.state, &v);
}

void servicePublishDevices() {
    nxbusItemsUpdateVersions(svc.busItems, nullptr, taskMaster());
}

void servicePublishDiscovery() {
    nxbusItemsUpdateVersions(svc.busItems, nullptr, taskMaster());
    // Each device gets its list item, and a list kept from before is marked for a new read.
    for (NxbusDevice* d = nxbusSystem.devices; d != nullptr; d = d->next)
        createAssistantList(d);
    NxVariant one{};
    setLocal(svc.connected, *nxVariantUn8(&one, 1));
    setLocal(svc.redetect, un32(0));
    NxbusDevice* master = taskMaster();
    if (master != nullptr) {
        // Both numbers are derived from the master's version number, so without a master they keep
        // their former values.
        setLocal(svc.productId, un32(nxbusProductIdDigits(master->versionNumber)));
        setLocal(svc.firmwareVersion, un32(nxbusVersionDigits(master->versionNumber)));
    }
}

void servicePublishAction(int act) {
    if (!svc.announced)
        return;
    // While the bus initialises, the initialising state is shown and the action publishes nothing
    // else; phasesRead is not set either.
    if (nxbusSystem.leds.config & QL2_LED_CONFIG_BUS_INIT) {
        serviceSetState(SERVICE_STATE_INITIALISING);
        return;
    }
    NxbusDevice* master = taskMaster();
    // The general items are refreshed first; the switch adds the limits and states that this
    // service derives itself.
    nxbusItemsUpdate(svc.busItems, master, ql2ActSystemKind(act));
    switch (act) {
    case QL2_ACT_GET_AC_IN_CONFIG: {
        // In tenths of an ampere: 500 sets the maximum to 50.0 A.
        NxVariant max = flt(nxbusSystem.acIn.maxLimit / 10.0f);
        nxItemSetMax(svc.currentLimit, &max);
        break;
    }
    case QL2_ACT_GET_DEVICE_STATE:
        serviceSetState(
            serviceStateOf(nxbusSystem.deviceState.state, nxbusSystem.deviceState.subState));
        break;
    case QL2_ACT_GET_AC_PHASES:
        // From now on publishStorageVar can turn setpoint words into watts.
        svc.phasesRead = 1;
        if (master != nullptr) {
            // The limit per device times the number of phases, matching the total that
            // setMaxChargeCurrent accepts: 35 A on three phases allows 105 A.
            NxVariant max = flt(nxbusSettingMaxFloat(master, NXBUS_SETTING_CHARGE_CURRENT, 1) *
                                nxbusSystem.phases[0].phaseCount);
            nxItemSetMax(svc.maxChargeCurrent, &max);
        }
        break;
    case TASK_ACT_CHARGE_VOLTAGE:
        if (svc.chargeVoltage != nullptr) {
            // The unknown marker must be caught before the scaling, or it would be published as a
            // voltage. A raw value of 5520 is shown as 55.2 V.
            if (task.chargeVoltageRaw == TASK_CHARGE_VOLTAGE_UNKNOWN)
                invalidate(svc.chargeVoltage);
            else
                setLocal(svc.chargeVoltage, flt(task.chargeVoltageRaw / 100.0f));
        }
        break;
    default:
        break;
    }
}

void serviceRamVarObtained(NxbusDevice* device, uint16_t id) {
    nxbusItemsRamVarObtained(svc.busItems, device, id);
    // Called for ordinary RAM variables too; they match no record, because bindingOf accepts
    // assistant variables alone.
    publishAssistantVar(device, id);
}

void serviceAssistantVarChanged(NxbusDevice* device, uint16_t id) {
    publishAssistantVar(device, id);
}

void serviceSettingPublished(NxbusDevice* device, uint16_t index) {
    // The total is derived from the master's setting, so the same setting of another device must
    // not overwrite it.
    if (device != taskMaster() || index != NXBUS_SETTING_CHARGE_CURRENT)
        return;
    setLocal(svc.maxChargeCurrent,
             flt(nxbusScaleSetting(device->settings[index], device, index, 1) *
                 nxbusSystem.phases[0].phaseCount));
}

void serviceAssistantsObtained(NxbusDevice* device) {
    publishAssistantList(device);
}

// Sorts a found assistant by kind. Storage assistants are registered for the master and for other
// devices, whereas the PV inverter and BMS records, which exist once, are taken from the master.
void serviceAssistantFound(NxbusDevice* device, uint8_t kind, uint8_t first, uint8_t count) {
    const bool master = device == taskMaster();
    switch (kind) {
    case NXBUS_ASSISTANT_CHARGE_VOLTAGE:
        createChargeVoltage();
        break;
    case NXBUS_ASSISTANT_TIER4:
    case NXBUS_ASSISTANT_ORB:
        storageAssistant(device, kind, first, count);
        break;
    case NXBUS_ASSISTANT_TIER2:
        if (svc.tier2 == nullptr)
            svc.tier2 = create("Tier2", invalidOf(NX_UN32));
        break;
    case NXBUS_ASSISTANT_PV_INVERTER:
        // The variable holding the flags follows directly after the assistant's first one.
        if (master)
            createPvInverter(device, first + 1, NXBUS_ASSISTANT_PV_INVERTER);
        break;
    case NXBUS_ASSISTANT_BMS:
        if (master)
            createBms(device, first + 1);
        break;
    default:
        break;
    }
}

void serviceAcInLimitChanged(uint8_t, uint16_t limit) {
    // The counterpart of setCurrentLimit: a limit of 160 is shown as 16.0 A.
    setLocal(svc.currentLimit, flt(limit / 10.0f));
}

void serviceModeChanged(uint8_t mode) {
    setLocal(svc.mode, un32(mode));
    // Saved on a real change alone, so repeated reports of the same mode do not write the settings
    // again.
    if (mode != settings.mode) {
        settings.mode = mode;
        settingsSave();
    }
}

void serviceRegisterExtraBatteryCurrent() {
    if (svc.extraBatteryCurrent != nullptr)
        return;
    nxLogInfo("extraIBat", "Register item ExtraBatteryCurrent");
    // Bound to the device that is master at this moment; later calls return early and leave the
    // binding as it is.
    svc.extraBatteryCurrent = bound(taskMaster(), 0, "ExtraBatteryCurrent", flt(0), &kFmtAmps);
    nxItemSetSetValueCallback(svc.extraBatteryCurrent, setExtraBatteryCurrent, nullptr);
}

void serviceRegisterChargeState() {
    if (svc.chargeState != nullptr)
        return;
    nxLogInfo("nxbusSetChargeState", "Register item nxbusChargeStateCtrl");
    svc.chargeState = bound(taskMaster(), 0, "NxbusSetChargeState", un32(0));
    nxItemSetSetValueCallback(svc.chargeState, setChargeState, nullptr);
}

void serviceUpdate() {
    nxDbusPoll(svc.dbus);
    // D-Bus is polled on each call, but the reads below happen on every 101st, which limits the
    // extra bus traffic.
    if (++svc.updateCounter < 101)
        return;
    svc.updateCounter = 0;
    NxbusDevice* master = taskMaster();
    NxbusDevice* dev;
    uint16_t var;
    // Sustain shares its word with the other storage flags, so this one request refreshes them
    // together.
    if (svc.system != nullptr && master != nullptr && bindingOf(svc.system->sustain, &dev, &var))
        ql2ActGetAssistantVar(master, static_cast<uint8_t>(var));
    // Likewise one request for the whole BMS word; the answers are published through
    // serviceRamVarObtained or serviceAssistantVarChanged.
    if (svc.bms != nullptr && master != nullptr && bindingOf(svc.bms->bmsExpected, &dev, &var))
        ql2ActGetAssistantVar(master, static_cast<uint8_t>(var));
}

void serviceTick() {
    nxItemTick(&svc.root);
}
