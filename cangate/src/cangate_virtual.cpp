/*
 * Runs an additional own node that broadcasts a charge-voltage set-point and a state register. The
 * first numeric write to the set-point creates the two settings for address and instance and then
 * the node's storage, whose field descriptors point back into it. The node joins the bus once both
 * settings have a value; later changes make it claim again. The set-point is not copied: it is
 * read from its item whenever the voltage field is asked for. Code that makes this node the
 * stack's current one must put the former node, or the main interface, back afterwards.
 */
#include "cangate_virtual.hpp"

#include "cangate_bridge.hpp"

#include "J1939/J1939.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <bit>
#include <cstring>
#include <memory>
#include <new>

static_assert(std::endian::native == std::endian::little,
              "the NAME fields of the claim row address the NAME words byte by byte");

namespace {

constexpr const char* kTaskModule = "task";
// Marks the field that virtualFieldGet computes when asked, in place of one read through a data
// pointer.
constexpr uint8_t GETTER_CHARGE_VOLTAGE = 1;

// Each row owns a run of the fields array, and the runs join without gaps: 8 + 10 + 4 + 4 + 2 + 2
// = 30. Adding a field shifts every later firstField and the indexes in virtualFields. idByte3
// sits above pgn: 1 and 0xF014 make 0x1F014, 126996.
constexpr N2kPgnRow virtualRows[VIRTUAL_ROWS] = {
    {.kind = J1939_MSG_FP, .idByte3 = 1, .pgn = 0xF014, .firstField = 0, .fieldCount = 8},
    {.kind = J1939_MSG_SF, .idByte3 = 0, .pgn = 0xEE00, .firstField = 8, .fieldCount = 10},
    {.kind = J1939_MSG_SF, .idByte3 = 0, .pgn = 0xEF00, .firstField = 18, .fieldCount = 4},
    {.kind = J1939_MSG_SF, .idByte3 = 0, .pgn = 0xEF00, .firstField = 22, .fieldCount = 4},
    {.kind = J1939_MSG_FP, .idByte3 = 1, .pgn = 0xEE00, .firstField = 26, .fieldCount = 2},
    {.kind = J1939_MSG_FP, .idByte3 = 1, .pgn = 0xEE00, .firstField = 28, .fieldCount = 2},
};
// The two register broadcasts go out every second; the rest only on request.
constexpr N2kPgnRowConfig virtualConfigs[VIRTUAL_ROWS] = {
    {.interval = 0, .priority = 6},  {.interval = 0, .priority = 6},
    {.interval = 20, .priority = 7}, {.interval = 20, .priority = 7},
    {.interval = 0, .priority = 6},  {.interval = 0, .priority = 6},
};
// PGNs three bytes each, little-endian: 59392, 60928, 126208, 126464, 126996 and 59904, 60928,
// 126208.
constexpr uint8_t virtualTxList[15] = {0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xED,
                                       0x01, 0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01};
constexpr uint8_t virtualRxList[9] = {0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xED, 0x01};

// Everything the node needs in one heap block. The descriptors hold raw pointers into it, so it
// must never be copied or moved; only the owning pointer may change hands.
struct VirtualStorage {
    NxCanLocalDevice device{};
    NxCanOwnProductInfo info{.modelId = "vlink"};
    uint16_t tag = NXCAN_REG_TAG;
    uint16_t regChargeVoltage = 0x2001;
    uint16_t regState = 0x0201;
    uint16_t zero16 = 0;
    uint8_t state = VIRTUAL_DEVICE_STATE;
    uint8_t zero24[4]{};
    // The kind byte tells the two PGN lists apart, as both go out under PGN 126464.
    uint8_t txListKind = 0;
    uint8_t rxListKind = 1;
    uint8_t txList[15]{};
    uint8_t rxList[9]{};
    N2kPgnRowState states[VIRTUAL_ROWS]{};
    N2kPgnRowConfig configs[VIRTUAL_ROWS]{};
    N2kField fields[30]{};
    uint8_t sequences[VIRTUAL_ROWS]{};
    NxItem* chargeVoltage = nullptr;
};

// Empty until the first set-point is written; sole owner of the node's storage.
std::unique_ptr<VirtualStorage> virt;

// The 8-bit value of a setting; false while it is not known.
bool virtualSettingValue(const NxItem* setting, uint8_t* out) {
    if (setting == nullptr || !nxItemIsValid(setting)) {
        return false;
    }
    NxVariant v;
    nxItemPeekValue(setting, &v);
    if (!nxVariantIsNumeric(&v)) {
        return false;
    }
    nxVariantToN32(&v, 1);
    *out = static_cast<uint8_t>(v.value.Un32);
    return true;
}

// Both setting callbacks end up here, in either order; nothing happens until both settings have a
// value, and started keeps the device from being appended twice.
void virtualTryStart(NxCanLocalDevice* d) {
    uint8_t nad;
    uint8_t instance;
    if (d->started || !virtualSettingValue(d->addressSetting, &nad) ||
        !virtualSettingValue(d->instanceSetting, &instance)) {
        return;
    }
    d->started = 1;
    ownDeviceAppend(d);
    // The caller may be working for another node, so the stack's current node is saved and put
    // back around the claim.
    J1939Device* before = j1939Device;
    ownMakeCurrent(d);
    j1939AclEnable();
    j1939Device = before;
}

void virtualFieldGet(const N2kField* field, NxVariant* value) {
    // Any other getter number leaves the value as it came.
    if (field->getter == GETTER_CHARGE_VOLTAGE && virt) {
        nxVariantUn16(value, virtualChargeVoltageRaw(virt->chargeVoltage));
    }
}

// A command wrote the device instance of the claim row: the setting follows, so that the next
// start claims with the same NAME.
void virtualFieldsChanged(NxCanLocalDevice* d) {
    if (d->instanceSetting == nullptr) {
        return;
    }
    NxVariant v;
    // The low byte of the NAME's high word is the whole instance, made of the two writable fields:
    // 2 in the lower three bits and 1 in the upper five give 1 * 8 + 2 = 10.
    nxItemSetValue(d->instanceSetting,
                   nxVariantUn8(&v, static_cast<uint8_t>(d->node.name.high.w & 0xFF)));
}

// Fills the descriptors in the order virtualRows counts on; the first eight belong to the product
// information.
void virtualFields(VirtualStorage* s) {
    N2kField* f = s->fields;
    ownProductInfoFields(&s->info, f);
    // The NAME as bit fields of its two words.
    void* low = &s->device.node.name.low.w;
    void* high = &s->device.node.name.high.w;
    // For the bit types len is the first bit within the word, not a length. The widths must fill
    // 32 bits in each word: 21 + 11 in the low one, 3 + 5 + 8 + 1 + 7 + 4 + 3 + 1 in the high one.
    f[8] = {.type = NX_BIT21, .getter = 0, .flags = 0, .data = low, .len = 0};
    f[9] = {.type = NX_BIT11, .getter = 0, .flags = 0, .data = low, .len = 21};
    f[10] = {.type = NX_BIT3, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = high, .len = 0};
    f[11] = {.type = NX_BIT5, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = high, .len = 3};
    f[12] = {.type = NX_BIT8, .getter = 0, .flags = 0, .data = high, .len = 8};
    f[13] = {.type = NX_BIT1, .getter = 0, .flags = 0, .data = high, .len = 16};
    f[14] = {.type = NX_BIT7, .getter = 0, .flags = 0, .data = high, .len = 17};
    f[15] = {.type = NX_BIT4, .getter = 0, .flags = 0, .data = high, .len = 24};
    f[16] = {.type = NX_BIT3, .getter = 0, .flags = 0, .data = high, .len = 28};
    f[17] = {.type = NX_BIT1, .getter = 0, .flags = 0, .data = high, .len = 31};
    // The two NX.Can register broadcasts.
    f[18] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->tag, .len = 2};
    f[19] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->regChargeVoltage, .len = 2};
    // No data pointer, because the value comes from virtualFieldGet.
    f[20] = {
        .type = NX_UN16, .getter = GETTER_CHARGE_VOLTAGE, .flags = 0, .data = nullptr, .len = 2};
    f[21] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->zero16, .len = 2};
    f[22] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->tag, .len = 2};
    f[23] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->regState, .len = 2};
    f[24] = {.type = NX_UN8, .getter = 0, .flags = 0, .data = &s->state, .len = 1};
    // Pads the state broadcast to a full frame: 2 + 2 + 1 + 3 = 8 bytes.
    f[25] = {.type = NX_BIT24, .getter = 0, .flags = 0, .data = s->zero24, .len = 0};
    std::memcpy(s->txList, virtualTxList, sizeof s->txList);
    std::memcpy(s->rxList, virtualRxList, sizeof s->rxList);
    f[26] = {
        .type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &s->txListKind, .len = 1};
    f[27] = {.type = NX_BUF, .getter = 0, .flags = 0, .data = s->txList, .len = sizeof s->txList};
    f[28] = {
        .type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &s->rxListKind, .len = 1};
    f[29] = {.type = NX_BUF, .getter = 0, .flags = 0, .data = s->rxList, .len = sizeof s->rxList};
}

// Failure ends the process instead of returning, so callers get a usable item. A null base takes
// the same way out, as no item can be made from it.
NxItem* virtualAddSetting(NxItem* base, const char* path, uint8_t def, uint8_t max) {
    NxItem* item = base != nullptr ? nxItemGetOrCreate(base, path) : nullptr;
    NxVariant vDef;
    NxVariant vMin;
    NxVariant vMax;
    nxVariantUn8(&vDef, def);
    nxVariantUn8(&vMin, 0);
    nxVariantUn8(&vMax, max);
    if (item == nullptr || !nxDBusAddLocalSetting(item, &vDef, &vMin, &vMax, 1)) {
        nxLogError(kTaskModule, "nxDBusAddLocalSetting failed");
        pltExit(10);
    }
    return item;
}

} // namespace

NxCanLocalDevice* virtualDevice(void) {
    return virt ? &virt->device : nullptr;
}

NxCanLocalDevice* virtualStart(NxItem* chargeVoltage, NxItem* nadSetting, NxItem* instanceSetting) {
    std::unique_ptr<VirtualStorage> s(new (std::nothrow) VirtualStorage);
    if (!s) {
        return nullptr;
    }
    NxCanLocalDevice* d = &s->device;
    virtualFields(s.get());
    std::memcpy(s->configs, virtualConfigs, sizeof s->configs);
    s->chargeVoltage = chargeVoltage;
    d->node.name.high.w = VIRTUAL_NAME_HIGH;
    // Manufacturer code in the upper 11 bits and identity number 1 in the lower 21, matching
    // fields 9 and 8.
    d->node.name.low.w = static_cast<uint32_t>(NXCAN_MANUFACTURER_CODE) << 21 | 1u;
    d->rowCount = VIRTUAL_ROWS;
    d->rows = virtualRows;
    d->states = s->states;
    d->configs = s->configs;
    d->fields = s->fields;
    d->sequences = s->sequences;
    d->fieldGet = virtualFieldGet;
    d->fieldsChanged = virtualFieldsChanged;
    d->addressSetting = nadSetting;
    d->instanceSetting = instanceSetting;
    // The change callback finds its device through ctx, so ctx is set before the callback is
    // registered.
    nadSetting->ctx = d;
    nxItemSetChangedCallback(nadSetting, virtualAddressChanged);
    instanceSetting->ctx = d;
    nxItemSetChangedCallback(instanceSetting, virtualInstanceChanged);
    J1939Device* before = j1939Device;
    ownMakeCurrent(d);
    j1939AclInit();
    j1939Device = before;
    // Must come before the callbacks below: they can start the node, and virtualFieldGet finds the
    // set-point only through virt. The block itself stays where it is, so d remains valid.
    virt = std::move(s);
    // A setting that already holds its value may not report a change, so both callbacks are run by
    // hand.
    virtualAddressChanged(nadSetting);
    virtualInstanceChanged(instanceSetting);
    ownMainCurrent();
    return d;
}

// Before the start the address is only stored in the node; afterwards ownAddressChanged deals with
// it.
void virtualAddressChanged(NxItem* setting) {
    auto* d = static_cast<NxCanLocalDevice*>(setting->ctx);
    uint8_t nad;
    if (d == nullptr || !virtualSettingValue(setting, &nad)) {
        return;
    }
    if (d->started) {
        ownAddressChanged(setting); // re-claims at once at the new address
        return;
    }
    d->node.nad = nad;
    virtualTryStart(d);
}

void virtualInstanceChanged(NxItem* setting) {
    auto* d = static_cast<NxCanLocalDevice*>(setting->ctx);
    uint8_t instance;
    if (d == nullptr || !virtualSettingValue(setting, &instance)) {
        return;
    }
    // Replaces just the instance byte and keeps the rest of the word, which holds the node's class
    // and function.
    d->node.name.high.w = (d->node.name.high.w & ~0xFFu) | instance;
    if (!d->started) {
        virtualTryStart(d);
        return;
    }
    // Claim again with the new NAME.
    J1939Device* before = j1939Device;
    ownMakeCurrent(d);
    // Has the node claim its address as if another node had requested it.
    j1939AclEvent(J1939_ACL_EV_REQUEST);
    j1939Device = before;
}

int virtualChargeVoltageSet(NxItem* item, void*, const NxVariant* value) {
    // Only a number is a set-point; anything else would reach the bus as garbage.
    if (!nxVariantIsNumeric(value)) {
        return 0;
    }
    if (!virt) {
        NxItem* base = bridgeSettingsBase();
        NxItem* nad = virtualAddSetting(base, "Kombi/0/Nad", VIRTUAL_NAD_DEFAULT, VIRTUAL_NAD_MAX);
        NxItem* instance = virtualAddSetting(base, "Kombi/0/Instance", 0, VIRTUAL_INSTANCE_MAX);
        // Without memory the write is still taken and no device runs; the next write tries
        // again.
        virtualStart(item, nad, instance);
    }
    // Stored even if the node could not be created. A running node needs no further notice, since
    // it reads the item when it transmits.
    nxItemSetLocal(item, value);
    return 1;
}

// Hundredths of a volt, truncated: 52.5 gives 5250 and 700 stops at 65533. An unknown set-point
// gives 0xFFFF, "not available".
uint16_t virtualChargeVoltageRaw(const NxItem* item) {
    if (item == nullptr || !nxItemIsValid(item)) {
        return 0xFFFF;
    }
    NxVariant v;
    nxItemPeekValue(item, &v);
    nxVariantToFloat(&v);
    if (v.type.tp != NX_FLOAT && nxVariantBitCount(v.type.tp) == 0) {
        return 0xFFFF;
    }
    // In double and clamped: a set-point beyond the field stops below its "out of range" and
    // "not available" values instead of wrapping round.
    const double raw = static_cast<double>(v.value.Float) * 100.0;
    // Negated so that a NaN also ends as 0 and does not reach the cast.
    if (!(raw > 0.0)) {
        return 0;
    }
    return raw >= 65533.0 ? 0xFFFD : static_cast<uint16_t>(raw);
}

// Frees the block that the settings' ctx and the own-device list point into, so neither may be
// used for this node afterwards.
void virtualReset(void) {
    virt.reset();
}
