/*
 * Keeps the program's own bus devices in a linked list and gives the transmit-table engine one
 * continuous numbering of their PGN rows. Appending a device assigns it the next range of global
 * rows, and the hooks at the end turn a global row back into an index into that device's tables.
 * Row definitions, fields and sequences are looked up through j1939Device, so the right device has
 * to be current first; states and configs are found from the row number alone. The main interface
 * is built here too, and it starts claiming once its address setting holds a valid value.
 */
#include "cangate_own.hpp"

#include "J1939/J1939.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "plt/nx_assert.hpp"

#include <cstring>

namespace {

NxCanLocalDevice* ownList = nullptr;
NxCanLocalDevice* ownRowCache = nullptr;

// The main interface: product information and the two PGN lists, on request only.
constexpr N2kPgnRow mainRows[] = {
    {.kind = J1939_MSG_FP, .idByte3 = 1, .pgn = 0xF014, .firstField = 0, .fieldCount = 8},
    {.kind = J1939_MSG_FP, .idByte3 = 1, .pgn = 0xEE00, .firstField = 8, .fieldCount = 2},
    {.kind = J1939_MSG_FP, .idByte3 = 1, .pgn = 0xEE00, .firstField = 10, .fieldCount = 2},
};
// Sizes the state, config and sequence arrays, which are indexed in step with mainRows, so it has
// to change together with that table.
constexpr int16_t kMainRowCount = 3;

NxCanOwnProductInfo mainInfo{.modelId = "NX.Can interface"};
// Rows 1 and 2 of mainRows share one PGN; this leading byte, 0 here and 1 for the receive list,
// tells the two messages apart.
uint8_t mainTxListKind = 0;
uint8_t mainRxListKind = 1;
// Commands may store texts of up to 32 characters into these.
// PGNs three bytes each, little-endian.
uint8_t mainTxList[18] = {0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                          0x00, 0xED, 0x01, 0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01};
uint8_t mainRxList[12] = {0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00, 0x00, 0xED, 0x01};

// Fields 0-7 are the product information, set at the start.
N2kField mainFields[12] = {
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {},
    {.type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &mainTxListKind, .len = 1},
    {.type = NX_BUF, .getter = 0, .flags = 0, .data = mainTxList, .len = sizeof mainTxList},
    {.type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &mainRxListKind, .len = 1},
    {.type = NX_BUF, .getter = 0, .flags = 0, .data = mainRxList, .len = sizeof mainRxList},
};
N2kPgnRowState mainStates[kMainRowCount];
N2kPgnRowConfig mainConfigs[kMainRowCount];
uint8_t mainSequences[kMainRowCount];

NxCanLocalDevice mainInterface;

// Matches j1939Device by the address of the embedded node. The result is null while j1939Device
// points to something outside the list, as it does after ownReset.
NxCanLocalDevice* ownCurrent() {
    for (NxCanLocalDevice* d = ownList; d != nullptr; d = d->next) {
        if (&d->node == j1939Device) {
            return d;
        }
    }
    return nullptr;
}

// The own device whose row range holds a global row; the last answer is kept, since the engine
// walks rows in order.
NxCanLocalDevice* n2kPgnRowDevice(int16_t row) {
    if (ownRowCache != nullptr && row >= ownRowCache->firstRow && row <= ownRowCache->lastRow) {
        return ownRowCache;
    }
    for (NxCanLocalDevice* d = ownList; d != nullptr; d = d->next) {
        if (row >= d->firstRow && row <= d->lastRow) {
            ownRowCache = d;
            return d;
        }
    }
    return nullptr;
}

} // namespace

// The fields point into info rather than copying it, so info must outlive them, and f needs room
// for eight entries. Their order is the order within the product information row.
void ownProductInfoFields(NxCanOwnProductInfo* info, N2kField* f) {
    f[0] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &info->databaseVersion, .len = 2};
    f[1] = {.type = NX_UN16, .getter = 0, .flags = 0, .data = &info->productCode, .len = 2};
    f[2] = {.type = NX_PTR_BIT32, .getter = 0, .flags = 0, .data = info->modelId, .len = 32};
    f[3] = {
        .type = NX_PTR_BIT32, .getter = 0, .flags = 0, .data = info->softwareVersion, .len = 32};
    f[4] = {.type = NX_PTR_BIT32, .getter = 0, .flags = 0, .data = info->modelVersion, .len = 32};
    f[5] = {.type = NX_PTR_BIT32, .getter = 0, .flags = 0, .data = info->serialCode, .len = 32};
    f[6] = {.type = NX_UN8, .getter = 0, .flags = 0, .data = &info->certificationLevel, .len = 1};
    f[7] = {.type = NX_UN8, .getter = 0, .flags = 0, .data = &info->loadEquivalency, .len = 1};
}

NxCanLocalDevice* ownDevices(void) {
    return ownList;
}

NxCanLocalDevice* ownMainInterface(void) {
    return &mainInterface;
}

// Row ranges are inclusive and follow the list order: after the main interface with rows 0 to 2, a
// device with five rows gets 3 to 7. rowCount must be set beforehand. With a count of 0, lastRow
// ends up one below firstRow, so no row matches. The device must not be in the list already, or
// the links would form a loop.
void ownDeviceAppend(NxCanLocalDevice* device) {
    NxCanLocalDevice** at = &ownList;
    int16_t first = 0;
    while (*at != nullptr) {
        first = static_cast<int16_t>((*at)->lastRow + 1);
        at = &(*at)->next;
    }
    device->firstRow = first;
    device->lastRow = static_cast<int16_t>(first + device->rowCount - 1);
    device->next = nullptr;
    *at = device;
    // The range search starts afresh after the list has changed.
    ownRowCache = nullptr;
}

void ownMakeCurrent(NxCanLocalDevice* device) {
    j1939Device = &device->node;
}

void ownMainCurrent(void) {
    j1939Device = &mainInterface.node;
}

// Compares bus addresses, not objects, so a separate device record with the same address counts as
// own.
int n2kIsOwnAddress(const NxCanDevice* device) {
    for (NxCanLocalDevice* d = ownList; d != nullptr; d = d->next) {
        if (d->node.nad == device->nad) {
            return 1;
        }
    }
    return 0;
}

// Needs the setting's ctx to point to the device; an invalid value changes nothing. A started
// device claims the new address only if it differs. One not yet started just stores it, except the
// main interface, which also begins its claim here.
void ownAddressChanged(NxItem* setting) {
    auto* device = static_cast<NxCanLocalDevice*>(setting->ctx);
    if (device == nullptr || !nxItemIsValid(setting)) {
        return;
    }
    NxVariant v = setting->value;
    nxVariantToN32(&v, 0);
    const auto address = static_cast<uint8_t>(v.value.Un32);
    // The claim functions take no device argument, so the device is made current for the call and
    // the previous one is put back at the end.
    J1939Device* before = j1939Device;
    j1939Device = &device->node;
    if (device->started) {
        if (device->node.nad != address) {
            j1939AclSetAddress(address);
        }
    } else {
        device->node.nad = address;
        if (device == &mainInterface) {
            device->started = 1;
            j1939AclEnable();
        }
    }
    j1939Device = before;
}

namespace {
void ownAddressSettingChanged(NxItem* item) {
    ownAddressChanged(item);
}
} // namespace

void ownMainInterfaceStart(NxItem* addressSetting) {
    mainInterface = NxCanLocalDevice{};
    // Device instance 0, function 130 (PC gateway), class 120, industry group 4, arbitrary
    // address capable; the maker's code and unique number 0 in the low word.
    mainInterface.node.name.high.w = 0xC0F08200;
    // The unique number fills the low 21 bits of this word, which puts the maker's code above it.
    mainInterface.node.name.low.w = static_cast<uint32_t>(NXCAN_MANUFACTURER_CODE) << 21;
    j1939Device = &mainInterface.node;
    j1939AclInit();
    mainInterface.rowCount = kMainRowCount;
    mainInterface.rows = mainRows;
    mainInterface.states = mainStates;
    mainInterface.configs = mainConfigs;
    ownProductInfoFields(&mainInfo, mainFields);
    mainInterface.fields = mainFields;
    mainInterface.sequences = mainSequences;
    std::memset(mainStates, 0, sizeof mainStates);
    for (N2kPgnRowConfig& c : mainConfigs) {
        c = {.interval = 0, .priority = 0};
    }
    mainConfigs[0].priority = 6;
    mainInterface.addressSetting = addressSetting;
    if (addressSetting != nullptr) {
        // Both the callback and the direct call below read the device from ctx, so it is set
        // before either can run.
        addressSetting->ctx = &mainInterface;
        nxItemSetChangedCallback(addressSetting, ownAddressSettingChanged);
    }
    // Joins the list before the address is applied, so the device can already be found as current
    // and as own when its claim begins.
    ownDeviceAppend(&mainInterface);
    if (addressSetting != nullptr) {
        ownAddressChanged(addressSetting);
    }
}

// Forgets the devices without freeing them. It has to run before the main interface is started
// again, because that start appends it once more.
void ownReset(void) {
    ownList = nullptr;
    ownRowCache = nullptr;
    mainInterface = NxCanLocalDevice{};
    j1939Device = &j1939DefaultDevice;
}

// ---- Hooks of the transmit-table engine -----------------------------------------------------

int16_t n2kPgnRowCount(void) {
    int16_t count = 0;
    for (NxCanLocalDevice* d = ownList; d != nullptr; d = d->next) {
        count = static_cast<int16_t>(d->lastRow + 1);
    }
    return count;
}

// Without a current device the range is 0 to -1, which is empty for a loop from first to last.
void n2kPgnCurrentRows(int16_t* first, int16_t* last) {
    NxCanLocalDevice* d = ownCurrent();
    *first = d != nullptr ? d->firstRow : 0;
    *last = d != nullptr ? d->lastRow : -1;
}

// Valid only for rows of the current device. If its firstRow is 3, global row 4 is its entry 1.
const N2kPgnRow* n2kPgnRow(int16_t row) {
    NxCanLocalDevice* d = ownCurrent();
    NX_ASSERT(d != nullptr && row >= d->firstRow && row <= d->lastRow);
    return &d->rows[row - d->firstRow];
}

// firstField counts from the start of the device's own field array: row 2 of the main interface
// begins at field 10.
N2kField* n2kPgnRowFields(int16_t row) {
    NxCanLocalDevice* d = ownCurrent();
    NX_ASSERT(d != nullptr && row >= d->firstRow && row <= d->lastRow);
    return &d->fields[d->rows[row - d->firstRow].firstField];
}

// Works for a row of a listed device that is not current, unlike the two lookups above.
N2kPgnRowState* n2kPgnRowState(int16_t row) {
    NxCanLocalDevice* d = n2kPgnRowDevice(row);
    NX_ASSERT(d != nullptr);
    return &d->states[row - d->firstRow];
}

N2kPgnRowConfig* n2kPgnRowConfig(int16_t row) {
    NxCanLocalDevice* d = n2kPgnRowDevice(row);
    NX_ASSERT(d != nullptr);
    return &d->configs[row - d->firstRow];
}

// Null is an ordinary answer here, given for a device without sequences or a row outside the
// current range, where the other lookups assert.
uint8_t* n2kPgnRowSequence(int16_t row) {
    NxCanLocalDevice* d = ownCurrent();
    if (d == nullptr || d->sequences == nullptr || row < d->firstRow || row > d->lastRow) {
        return nullptr;
    }
    return &d->sequences[row - d->firstRow];
}

// The variant is left as it came when the current device has no fieldGet.
void n2kPgnFieldGet(const N2kField* field, NxVariant* variant) {
    NxCanLocalDevice* d = ownCurrent();
    if (d != nullptr && d->fieldGet != nullptr) {
        d->fieldGet(field, variant);
    }
}

int n2kPgnTxEnabled(void) {
    return 1;
}

N2kPgnRange n2kPgnFieldRange(void) {
    return {.minimum = 0, .maximum = 255};
}

void n2kPgnCommandHook(int16_t) {}

uint8_t n2kPgnFieldSet(N2kField* field, const NxVariant* value) {
    n2kPgnFieldStore(field, value);
    return 0;
}

void n2kPgnFieldsChanged(void) {
    NxCanLocalDevice* d = ownCurrent();
    if (d != nullptr && d->fieldsChanged != nullptr) {
        d->fieldsChanged(d);
    }
}
