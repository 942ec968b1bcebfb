/*
 * Runs the gateway's own bus devices and answers the transmit-table engine for them. Devices join
 * one list, where each gets the next free range of row numbers, and the hooks turn such a number
 * into an entry of the device's tables. The global j1939Device names the current device; it is
 * selected before address-claim calls and set back to the main interface afterwards. The main
 * device starts once its address setting is known. The virtual one is created by the first
 * charge-voltage write, needs an address and an instance, and requires localSetSettingsBase to
 * have run.
 */
#include "cangate_local.hpp"

#include "J1939/J1939_nmt.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <bit>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

static_assert(std::endian::native == std::endian::little,
              "the NAME fields of the claim row address the NAME words byte by byte");

namespace {

constexpr const char* kTaskModule = "task";
constexpr uint32_t FIXED32 = 95 + 32; // 32-byte text, filled with 0xFF
constexpr uint8_t ROW_FP = 3;
constexpr uint8_t ROW_SF = 1;
constexpr uint16_t PGN_PRODUCT_INFO = 0xF014; // 126996, data page 1
constexpr uint16_t PGN_PGN_LIST = 0xEE00;     // 126464, data page 1
// The constants hold the low 16 bits of a PGN, so this one equals the PGN list's. The data page in
// idByte3 of the row tells them apart.
constexpr uint16_t PGN_CLAIM = 0xEE00;        // 60928, data page 0
constexpr uint16_t PGN_PROPRIETARY = 0xEF00;  // 61184, data page 0
constexpr uint8_t GETTER_CHARGE_VOLTAGE = 1;

// What every own device says of itself in its product information.
struct LocalInfo {
    uint16_t databaseVersion = 1301;
    uint16_t productCode = 0xFFFF;
    // Room for 32 characters and the end mark; the text fields are given the whole 33 bytes as
    // length.
    char modelId[33] = "";
    char softwareVersion[33] = "1.0";
    char modelVersion[33] = "1.0";
    char serialCode[33] = "serial#";
    uint8_t certificationLevel = 1;
    uint8_t loadEquivalency = 0;
    // The transmit and the receive list share one PGN. These two values, sent as the first field
    // of each row, tell which list follows.
    uint8_t txListKind = 0;
    uint8_t rxListKind = 1;
};

// The fields keep pointers into info, so it must live as long as they do and must not move.
// Entries 0 to 7 are filled; the callers' own fields start at 8.
void localInfoFields(LocalInfo* info, N2kField* f) {
    f[0] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &info->databaseVersion, .len = 2};
    f[1] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &info->productCode, .len = 2};
    f[2] = {.type = FIXED32, .getter = 0, .flags = 0, .data = info->modelId, .len = 33};
    f[3] = {.type = FIXED32, .getter = 0, .flags = 0, .data = info->softwareVersion, .len = 33};
    f[4] = {.type = FIXED32, .getter = 0, .flags = 0, .data = info->modelVersion, .len = 33};
    f[5] = {.type = FIXED32, .getter = 0, .flags = 0, .data = info->serialCode, .len = 33};
    f[6] = {.type = NX_UN8, .getter = 0, .flags = 0, .data = &info->certificationLevel, .len = 1};
    f[7] = {.type = NX_UN8, .getter = 0, .flags = 0, .data = &info->loadEquivalency, .len = 1};
}

// PGN lists: three bytes per PGN, little-endian.
constexpr uint8_t mainTxList[18] = {0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                                    0x00, 0xED, 0x01, 0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01};
constexpr uint8_t mainRxList[12] = {0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00,
                                    0x00, 0xEF, 0x00, 0x00, 0xED, 0x01};
constexpr uint8_t virtualTxList[15] = {0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xED,
                                       0x01, 0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01};
constexpr uint8_t virtualRxList[9] = {0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xED, 0x01};

// firstField and fieldCount cut the shared field array into rows: 0 to 7, 8 to 9 and 10 to 11,
// which makes the 12 fields of MainStorage. A changed count shifts the rows after it.
constexpr N2kPgnRow mainRows[3] = {
    {.kind = ROW_FP, .idByte3 = 1, .pgn = PGN_PRODUCT_INFO, .firstField = 0, .fieldCount = 8},
    {.kind = ROW_FP, .idByte3 = 1, .pgn = PGN_PGN_LIST, .firstField = 8, .fieldCount = 2},
    {.kind = ROW_FP, .idByte3 = 1, .pgn = PGN_PGN_LIST, .firstField = 10, .fieldCount = 2},
};

// The order must match virtualConfigs, states and sequences, which are indexed by the same row.
// The field ranges follow on without a gap: 8 + 10 + 4 + 4 + 2 + 2 = 30, the size of fields in
// VirtualStorage.
constexpr N2kPgnRow virtualRows[LOCAL_VIRTUAL_ROWS] = {
    {.kind = ROW_FP, .idByte3 = 1, .pgn = PGN_PRODUCT_INFO, .firstField = 0, .fieldCount = 8},
    {.kind = ROW_SF, .idByte3 = 0, .pgn = PGN_CLAIM, .firstField = 8, .fieldCount = 10},
    {.kind = ROW_SF, .idByte3 = 0, .pgn = PGN_PROPRIETARY, .firstField = 18, .fieldCount = 4},
    {.kind = ROW_SF, .idByte3 = 0, .pgn = PGN_PROPRIETARY, .firstField = 22, .fieldCount = 4},
    {.kind = ROW_FP, .idByte3 = 1, .pgn = PGN_PGN_LIST, .firstField = 26, .fieldCount = 2},
    {.kind = ROW_FP, .idByte3 = 1, .pgn = PGN_PGN_LIST, .firstField = 28, .fieldCount = 2},
};
// The two register broadcasts go out every second; the rest only on request.
constexpr N2kPgnRowConfig virtualConfigs[LOCAL_VIRTUAL_ROWS] = {
    {.interval = 0, .priority = 6},  {.interval = 0, .priority = 6},
    {.interval = 20, .priority = 7}, {.interval = 20, .priority = 7},
    {.interval = 0, .priority = 6},  {.interval = 0, .priority = 6},
};

struct MainStorage {
    NxCanLocalDevice device{};
    LocalInfo info{};
    N2kPgnRowState states[3]{};
    N2kPgnRowConfig configs[3] = {{0, 6}, {0, 0}, {0, 0}};
    N2kField fields[12]{};
    uint8_t sequences[3]{};
    uint8_t txList[18]{};
    uint8_t rxList[12]{};
};

struct VirtualStorage {
    // The storage lives on the heap and never moves, since its own fields and the contexts of the
    // two setting items point into it.
    NxCanLocalDevice device{};
    LocalInfo info{};
    N2kPgnRowState states[LOCAL_VIRTUAL_ROWS]{};
    N2kPgnRowConfig configs[LOCAL_VIRTUAL_ROWS]{};
    N2kField fields[30]{};
    uint8_t sequences[LOCAL_VIRTUAL_ROWS]{};
    // The register broadcasts are sent from memory like other fields, so their constant parts
    // (tag, register numbers, state and zero filling) need variables to point at.
    uint16_t tag = NXCAN_REG_TAG;
    uint16_t regChargeVoltage = 0x2001;
    uint16_t regState = 0x0201;
    uint16_t zero16 = 0;
    uint8_t state = LOCAL_DEVICE_STATE;
    uint8_t zero24[4]{};
    uint8_t txList[15]{};
    uint8_t rxList[9]{};
};

struct LocalState {
    MainStorage main{};
    std::unique_ptr<VirtualStorage> virt;
    // The list owns nothing: its entries are the devices inside main and virt, so it has to be
    // cleared whenever those are.
    NxCanLocalDevice* list = nullptr;
    NxCanLocalDevice* cached = nullptr; // the last answer of n2kPgnRowDevice
    NxItem* settingsBase = nullptr;
};

LocalState local;

// Valid only while j1939Device points at an own device; for another node the cast would read past
// the node's memory. localIsOwn is the test for that.
NxCanLocalDevice* localCurrent() {
    // The node is the record's first member, so the current node is the device.
    return reinterpret_cast<NxCanLocalDevice*>(j1939Device);
}

bool localIsOwn(const J1939Device* node) {
    for (const NxCanLocalDevice* d = local.list; d != nullptr; d = d->next) {
        // Compares addresses without reading through node, so a null or foreign pointer simply
        // gives false.
        if (&d->node == node) {
            return true;
        }
    }
    return false;
}

// Walks to the end of the list and numbers the new rows from there. With the main device's three
// rows at 0 to 2, the virtual device's six get 3 to 8. Appending only at the end keeps the numbers
// already given out unchanged. A device may be appended once; a second time would close the list
// into a ring.
void localAppend(NxCanLocalDevice* device) {
    NxCanLocalDevice** tail = &local.list;
    int16_t first = 0;
    while (*tail != nullptr) {
        first = static_cast<int16_t>((*tail)->lastRow + 1);
        tail = &(*tail)->next;
    }
    device->firstRow = first;
    device->lastRow = static_cast<int16_t>(first + device->rowCount - 1);
    device->next = nullptr;
    *tail = device;
    local.cached = nullptr;
}

// The 8-bit value of a setting; false while it is not known.
bool localSettingValue(const NxItem* setting, uint8_t* out) {
    if (setting == nullptr || !nxItemIsValid(setting)) {
        return false;
    }
    NxVariant v;
    nxItemPeekValue(setting, &v);
    // Text or another type that is no number counts as not known yet, so no device starts on it.
    if (!nxVariantIsNumeric(&v)) {
        return false;
    }
    nxVariantToN32(&v, 1);
    *out = static_cast<uint8_t>(v.value.Un32);
    return true;
}

// Called from both setting callbacks, so the device starts with whichever setting becomes known
// last. The two values read here only show that both are known; the callbacks store them. The
// device must be the selected one.
void localVirtualTryStart(NxCanLocalDevice* d) {
    uint8_t nad;
    uint8_t instance;
    if (d->started || !localSettingValue(d->addressSetting, &nad) ||
        !localSettingValue(d->instanceSetting, &instance)) {
        return;
    }
    // Set before the append so that later calls return early and can't append the device again.
    d->started = 1;
    localAppend(d);
    // Takes no device and works on the current node, which the calling callback has selected.
    j1939AclEnable();
}

void localBuildNameFields(NxCanLocalDevice* d, N2kField* f) {
    void* low = &d->node.name.low.w;
    void* high = &d->node.name.high.w;
    // For bit fields len is the position of the first bit: 21 + 11 bits fill the low word, and 3 +
    // 5 + 8 + 1 + 7 + 4 + 3 + 1 fill the high one. The data pointers lead straight to the NAME
    // words, so storing a field changes the NAME in place.
    f[0] = {.type = NX_BIT21, .getter = 0, .flags = 0, .data = low, .len = 0};
    f[1] = {.type = NX_BIT11, .getter = 0, .flags = 0, .data = low, .len = 21};
    // This field and the next are the two parts of the device instance and the only ones a command
    // may change. Instance 13 is 5 here and 1 in the upper part.
    f[2] = {.type = NX_BIT3, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = high, .len = 0};
    f[3] = {.type = NX_BIT5, .getter = 0, .flags = N2K_FIELD_WRITABLE, .data = high, .len = 3};
    f[4] = {.type = NX_BIT8, .getter = 0, .flags = 0, .data = high, .len = 8};
    f[5] = {.type = NX_BIT1, .getter = 0, .flags = 0, .data = high, .len = 16};
    f[6] = {.type = NX_BIT7, .getter = 0, .flags = 0, .data = high, .len = 17};
    f[7] = {.type = NX_BIT4, .getter = 0, .flags = 0, .data = high, .len = 24};
    f[8] = {.type = NX_BIT3, .getter = 0, .flags = 0, .data = high, .len = 28};
    f[9] = {.type = NX_BIT1, .getter = 0, .flags = 0, .data = high, .len = 31};
}

void localVirtualFieldGet(NxCanLocalDevice* d, const N2kField* field, NxVariant* value) {
    // The set-point is fetched when the row is sent, so no copy has to be kept up to date. For
    // another getter number the value stays untouched.
    if (field->getter == GETTER_CHARGE_VOLTAGE) {
        nxVariantUn16(value, localChargeVoltageRaw(d->chargeVoltage));
    }
}

// A command wrote the device instance of the claim row: the setting follows, so that the next
// start claims with the same NAME.
void localVirtualFieldsChanged(NxCanLocalDevice* d) {
    if (d->instanceSetting == nullptr) {
        return;
    }
    NxVariant v;
    nxItemSetValue(d->instanceSetting,
                   nxVariantUn8(&v, static_cast<uint8_t>(d->node.name.high.w & 0xFF)));
}

NxItem* localAddSetting(const char* path, uint8_t def, uint8_t max) {
    NxItem* item = nxItemGetOrCreate(local.settingsBase, path);
    NxVariant vDef;
    NxVariant vMin;
    NxVariant vMax;
    nxVariantUn8(&vDef, def);
    nxVariantUn8(&vMin, 0);
    nxVariantUn8(&vMax, max);
    // The null test comes first, so registration is tried only with an item. A failure is not
    // handed back to the caller: it is logged and the program ends with code 10.
    if (item == nullptr || !nxDBusAddLocalSetting(item, &vDef, &vMin, &vMax, 1)) {
        nxLogError(kTaskModule, "nxDBusAddLocalSetting failed");
        pltExit(10);
    }
    return item;
}

NxCanLocalDevice* localVirtualCreate(NxItem* chargeVoltage, NxItem* nadSetting,
                                     NxItem* instanceSetting) {
    // Until the move into local.virt this pointer owns the storage. Without memory the function
    // returns before a setting or the current device was touched.
    std::unique_ptr<VirtualStorage> s(new (std::nothrow) VirtualStorage);
    if (!s) {
        return nullptr;
    }
    NxCanLocalDevice* d = &s->device;
    std::strcpy(s->info.modelId, "vlink");
    localInfoFields(&s->info, s->fields);
    localBuildNameFields(d, s->fields + 8);
    N2kField* f = s->fields;
    // Fields 18 to 21 make the charge-voltage broadcast: tag, register, value and filling of two
    // bytes each, 8 bytes in all.
    f[18] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->tag, .len = 2};
    f[19] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->regChargeVoltage, .len = 2};
    // Has no data pointer because localVirtualFieldGet supplies the value.
    f[20] = {
        .type = NX_UN16, .getter = GETTER_CHARGE_VOLTAGE, .flags = 0, .data = nullptr, .len = 2};
    f[21] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->zero16, .len = 2};
    f[22] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->tag, .len = 2};
    f[23] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &s->regState, .len = 2};
    f[24] = {.type = NX_UN8, .getter = 0, .flags = 0, .data = &s->state, .len = 1};
    // The state row also comes to 8 bytes: 2 for the tag, 2 for the register, 1 for the state and
    // 3 of zeros.
    f[25] = {.type = NX_BIT24, .getter = 0, .flags = 0, .data = s->zero24, .len = 0};
    std::memcpy(s->txList, virtualTxList, sizeof s->txList);
    std::memcpy(s->rxList, virtualRxList, sizeof s->rxList);
    f[26] = {.type = NX_UN8,
             .getter = 0,
             .flags = N2K_FIELD_IGNORED,
             .data = &s->info.txListKind,
             .len = 1};
    f[27] = {.type = NX_BUF, .getter = 0, .flags = 0, .data = s->txList, .len = sizeof s->txList};
    f[28] = {.type = NX_UN8,
             .getter = 0,
             .flags = N2K_FIELD_IGNORED,
             .data = &s->info.rxListKind,
             .len = 1};
    f[29] = {.type = NX_BUF, .getter = 0, .flags = 0, .data = s->rxList, .len = sizeof s->rxList};
    std::memcpy(s->configs, virtualConfigs, sizeof s->configs);

    d->node.name.high.w = LOCAL_VIRTUAL_NAME_HIGH;
    // The manufacturer code fills the top 11 bits and the identity number below it is 1. The main
    // interface has identity number 0, which helps to keep the two NAMEs apart, as a bus requires.
    d->node.name.low.w = static_cast<uint32_t>(NXCAN_MANUFACTURER_CODE) << 21 | 1u;
    d->rowCount = LOCAL_VIRTUAL_ROWS;
    d->rows = virtualRows;
    d->states = s->states;
    d->configs = s->configs;
    d->fields = s->fields;
    d->sequences = s->sequences;
    d->fieldGet = localVirtualFieldGet;
    d->fieldsChanged = localVirtualFieldsChanged;
    d->addressSetting = nadSetting;
    d->instanceSetting = instanceSetting;
    d->chargeVoltage = chargeVoltage;
    *nxItemCtxPtr(nadSetting) = d;
    // The callback finds its device through the item's context, so that is set before the callback
    // is attached.
    nxItemSetChangedCallback(nadSetting, localAddressChanged);
    *nxItemCtxPtr(instanceSetting) = d;
    nxItemSetChangedCallback(instanceSetting, localInstanceChanged);
    // j1939AclInit works on the current node, so the device is selected first, with its NAME
    // already in place. It is still selected on return, and localVirtualStart puts the main
    // interface back.
    localSelect(d);
    j1939AclInit();
    // Moving the owner leaves the object where it is, so d and the pointers taken above stay
    // valid.
    local.virt = std::move(s);
    return d;
}

} // namespace

NxCanLocalDevice* localDevices(void) {
    return local.list;
}

NxCanLocalDevice* localMainInterface(void) {
    return &local.main.device;
}

NxCanLocalDevice* localVirtualDevice(void) {
    return local.virt ? &local.virt->device : nullptr;
}

// The choice is global and lasts until the next call. Code that selects another device has to
// select the main interface again when it is done.
void localSelect(NxCanLocalDevice* device) {
    j1939Device = &device->node;
}

void localSelectMain(void) {
    localSelect(&local.main.device);
}

void localMainStart(NxItem* nadSetting) {
    MainStorage& m = local.main;
    NxCanLocalDevice* d = &m.device;
    localSelect(d);
    d->node.name.high.w = LOCAL_MAIN_NAME_HIGH;
    d->node.name.low.w = static_cast<uint32_t>(NXCAN_MANUFACTURER_CODE) << 21;
    // Runs after the selection and after the NAME is set, since it is given neither.
    j1939AclInit();
    std::strcpy(m.info.modelId, "NX.Can interface");
    localInfoFields(&m.info, m.fields);
    std::memcpy(m.txList, mainTxList, sizeof m.txList);
    std::memcpy(m.rxList, mainRxList, sizeof m.rxList);
    m.fields[8] = {.type = NX_UN8,
                   .getter = 0,
                   .flags = N2K_FIELD_IGNORED,
                   .data = &m.info.txListKind,
                   .len = 1};
    m.fields[9] = {
        .type = NX_BUF, .getter = 0, .flags = 0, .data = m.txList, .len = sizeof m.txList};
    m.fields[10] = {.type = NX_UN8,
                    .getter = 0,
                    .flags = N2K_FIELD_IGNORED,
                    .data = &m.info.rxListKind,
                    .len = 1};
    m.fields[11] = {
        .type = NX_BUF, .getter = 0, .flags = 0, .data = m.rxList, .len = sizeof m.rxList};
    d->rowCount = static_cast<uint16_t>(std::size(mainRows));
    d->rows = mainRows;
    d->states = m.states;
    d->configs = m.configs;
    d->fields = m.fields;
    d->sequences = m.sequences;
    d->addressSetting = nadSetting;
    *nxItemCtxPtr(nadSetting) = d;
    nxItemSetChangedCallback(nadSetting, localAddressChanged);
    // The main device gets its rows even while its address is unknown, unlike the virtual one,
    // which joins the list only when it starts.
    localAppend(d);
    // Treats the stored address as a change: if it is known the device starts now, otherwise the
    // callback starts it later.
    localAddressChanged(nadSetting);
}

NxCanLocalDevice* localVirtualStart(NxItem* chargeVoltage, NxItem* nadSetting,
                                    NxItem* instanceSetting) {
    NxCanLocalDevice* d = localVirtualCreate(chargeVoltage, nadSetting, instanceSetting);
    if (d != nullptr) {
        // If both settings are known already, this call starts the device, and the next one puts
        // the stored instance into the NAME and raises the claim event. If one is missing, the
        // device waits for its callback.
        localAddressChanged(nadSetting);
        localInstanceChanged(instanceSetting);
    }
    // Needed on every path: localVirtualCreate leaves the virtual device selected, and the two
    // callbacks return early without selecting when a setting is not known.
    localSelectMain();
    return d;
}

void localSetSettingsBase(NxItem* base) {
    local.settingsBase = base;
}

void localAddressChanged(NxItem* setting) {
    auto* d = static_cast<NxCanLocalDevice*>(*nxItemCtxPtr(setting));
    uint8_t nad;
    if (d == nullptr || !localSettingValue(setting, &nad)) {
        return;
    }
    localSelect(d);
    if (d->started) {
        // A running device moves only to a different address; the same value written again causes
        // no new claim.
        if (d->node.nad != nad) {
            j1939AclSetAddress(nad);
        }
    } else {
        // Before the start the address is simply stored, so that the claim begins with it.
        d->node.nad = nad;
        // The main interface needs nothing but its address, while the virtual device also waits
        // for its instance.
        if (d == &local.main.device) {
            d->started = 1;
            j1939AclEnable();
        } else {
            localVirtualTryStart(d);
        }
    }
    localSelectMain();
}

void localInstanceChanged(NxItem* setting) {
    auto* d = static_cast<NxCanLocalDevice*>(*nxItemCtxPtr(setting));
    uint8_t instance;
    if (d == nullptr || !localSettingValue(setting, &instance)) {
        return;
    }
    localSelect(d);
    // Replaces the low byte and keeps the other 24 bits: 0x12345600 with instance 3 becomes
    // 0x12345603.
    d->node.name.high.w = (d->node.name.high.w & ~0xFFu) | instance;
    if (d->started) {
        // Raised after the NAME was changed, so that the claim logic works with the new instance.
        // A device that has not started has no claim to renew and only checks whether it can
        // start.
        j1939AclEvent(J1939_ACL_EV_REQUEST);
    } else {
        localVirtualTryStart(d);
    }
    localSelectMain();
}

int localChargeVoltageSet(NxItem* item, void*, const NxVariant* value) {
    // Only a number is a set-point; anything else would reach the bus as garbage.
    if (!nxVariantIsNumeric(value)) {
        return 0;
    }
    // The first accepted write creates the virtual device; later ones find it and only store the
    // value. Without a settings base the write is refused and the item keeps its old value.
    if (local.virt == nullptr) {
        if (local.settingsBase == nullptr) {
            return 0;
        }
        NxItem* nad =
            localAddSetting("Kombi/0/Nad", LOCAL_VIRTUAL_NAD_DEFAULT, LOCAL_SETTING_NAD_MAX);
        NxItem* instance = localAddSetting("Kombi/0/Instance", 0, LOCAL_VIRTUAL_INSTANCE_MAX);
        // Without memory the write is still taken and no device runs; the next write tries again.
        localVirtualStart(item, nad, instance);
    }
    // The new set-point needs no send here: the register row repeats and reads this item each
    // time.
    nxItemSetLocal(item, value);
    return 1;
}

// Gives the set-point in steps of 0.01 V, with the fraction cut off: 28.5 V becomes 2850, or
// 0x0B22. A missing or invalid item gives 0xFFFF, so the broadcast goes on with the value marked
// as not available.
uint16_t localChargeVoltageRaw(const NxItem* item) {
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
    // Written as a negation so that a value that is not a number also ends here with 0, along with
    // zero and negative set-points; converting it to an integer would be undefined.
    if (!(raw > 0.0)) {
        return 0;
    }
    // The highest value sent is 0xFFFD, which is 655.33 V. A set-point of 700 V gives 70000 and is
    // held there.
    return raw >= 65533.0 ? 0xFFFD : static_cast<uint16_t>(raw);
}

NxCanLocalDevice* n2kPgnRowDevice(int16_t row) {
    NxCanLocalDevice* c = local.cached;
    // The engine tends to ask for rows of one device in a row, so the last answer is tried first.
    // It can't go stale, because ranges don't change once given and both localAppend and
    // localReset clear it.
    if (c != nullptr && row >= c->firstRow && row <= c->lastRow) {
        return c;
    }
    for (NxCanLocalDevice* d = local.list; d != nullptr; d = d->next) {
        if (row >= d->firstRow && row <= d->lastRow) {
            local.cached = d;
            return d;
        }
    }
    return nullptr;
}

int n2kIsOwnAddress(const NxCanDevice* device) {
    for (const NxCanLocalDevice* d = local.list; d != nullptr; d = d->next) {
        // Goes by the list, so the virtual device's address counts as own only from its start on.
        if (d->node.nad == device->nad) {
            return 1;
        }
    }
    return 0;
}

void localReset(void) {
    // Frees the virtual device while the list may still point at it, so the list and the cached
    // answer are cleared below before anything walks them.
    local.virt.reset();
    local.main = MainStorage{};
    local.list = nullptr;
    local.cached = nullptr;
    local.settingsBase = nullptr;
}

// ---- Hooks of the transmit-table engine --------------------------------------------------------

int16_t n2kPgnRowCount(void) {
    const NxCanLocalDevice* last = nullptr;
    for (const NxCanLocalDevice* d = local.list; d != nullptr; d = d->next) {
        last = d;
    }
    // Ranges follow on without gaps, so the last device's last row gives the total: 8 + 1 = 9 with
    // both devices, 0 with an empty list.
    return last != nullptr ? static_cast<int16_t>(last->lastRow + 1) : 0;
}

void n2kPgnCurrentRows(int16_t* first, int16_t* last) {
    // A current node outside the list, such as the virtual device before its start, has no rows.
    // The range 0 to -1 is empty, so a loop from first to last does nothing. This test also has to
    // precede localCurrent, whose cast needs an own device.
    if (!localIsOwn(j1939Device)) {
        *first = 0;
        *last = -1;
        return;
    }
    const NxCanLocalDevice* d = localCurrent();
    *first = d->firstRow;
    *last = d->lastRow;
}

const N2kPgnRow* n2kPgnRow(int16_t row) {
    const NxCanLocalDevice* d = localCurrent();
    // Row numbers count over all devices, the tables from 0: row 4 of a virtual device starting at
    // 3 is entry 1. The row must belong to the current device; nothing checks it here.
    return &d->rows[row - d->firstRow];
}

N2kField* n2kPgnRowFields(int16_t row) {
    NxCanLocalDevice* d = localCurrent();
    // Returns the start of the row's slice of fields: for row 5 of a device starting at 3 that is
    // entry 2 of virtualRows, whose fields begin at 18.
    return &d->fields[d->rows[row - d->firstRow].firstField];
}

N2kPgnRowState* n2kPgnRowState(int16_t row) {
    // State and configuration are found by row number and not through the current device, so they
    // can be asked for a device that is not selected. A row outside the list breaks the assertion.
    NxCanLocalDevice* d = n2kPgnRowDevice(row);
    NX_ASSERT(d != nullptr, "row of an own device");
    return &d->states[row - d->firstRow];
}

N2kPgnRowConfig* n2kPgnRowConfig(int16_t row) {
    NxCanLocalDevice* d = n2kPgnRowDevice(row);
    NX_ASSERT(d != nullptr, "row of an own device");
    return &d->configs[row - d->firstRow];
}

uint8_t* n2kPgnRowSequence(int16_t row) {
    NxCanLocalDevice* d = localCurrent();
    // Depends on the selected device like n2kPgnRow, so the row has to be one of its own.
    return &d->sequences[row - d->firstRow];
}

void n2kPgnFieldGet(const N2kField* field, NxVariant* variant) {
    NxCanLocalDevice* d = localCurrent();
    // The main interface sets no getter function, so for it the variant stays as the caller
    // prepared it.
    if (d->fieldGet != nullptr) {
        d->fieldGet(d, field, variant);
    }
}

int n2kPgnTxEnabled(void) {
    return 1;
}

N2kPgnRange n2kPgnFieldRange(void) {
    return {0, 255};
}

void n2kPgnCommandHook(int16_t) {}

uint8_t n2kPgnFieldSet(N2kField* field, const NxVariant* value) {
    // Stores straight into the memory the field points at, which for the instance fields is the
    // NAME itself. The setting follows only in n2kPgnFieldsChanged.
    n2kPgnFieldStore(field, value);
    return 0;
}

void n2kPgnFieldsChanged(void) {
    NxCanLocalDevice* d = localCurrent();
    // Only the virtual device has a handler here; it copies the instance into its setting.
    if (d->fieldsChanged != nullptr) {
        d->fieldsChanged(d);
    }
}
