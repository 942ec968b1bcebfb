#pragma once
// The NX.Bus system as a fixed tree of 147 items. Each item is bound to a device (none: the
// master) and an item id; refreshing it computes the id's value from the device record and the
// system model. The info items (ids 0x300 and up) are values the stack derives: versions and
// product names, LEDs and alarms, states, DC and per-phase AC values, power, energy counters
// and current sensors. Which finished action refreshes which items is part of the table.
#include "ql2/ql2_actions.hpp"

#include <cstddef>
#include <cstdint>

struct NxItem;
struct NxVariant;
struct NxVariantFmt;
struct NxbusDevice;
struct Ql2Leds;
struct NxbusDc;
struct NxbusPhase;

inline constexpr int NXBUS_ITEM_TREE_SIZE = 147;

// Positions in the tree that others refer to, and the groups that one finished action refreshes.
enum NxbusItemPos : int {
    NXBUS_POS_ALARMS_FIRST = 0, // the two sensor alarms, then four per phase
    NXBUS_POS_PHASE_ALARMS_FIRST = 2,
    NXBUS_POS_ALARMS_LAST = 13,
    NXBUS_POS_VERSIONS_FIRST = 14, // the box's and the master's version and names
    NXBUS_POS_VERSIONS_LAST = 18,
    NXBUS_POS_LEDS_FIRST = 19,
    NXBUS_POS_LEDS_LAST = 26,
    NXBUS_POS_SHORT_IDS = 28,
    NXBUS_POS_RKP_VERSION = 29,
    NXBUS_POS_BMS_VERSION = 30,
    NXBUS_POS_AC_FIRST = 31, // phases, inputs and output
    NXBUS_POS_AC_LAST = 69,
    NXBUS_POS_DC_FIRST = 70,
    NXBUS_POS_DC_LAST = 72,
    NXBUS_POS_ENERGY_FIRST = 73,
    NXBUS_POS_ENERGY_LAST = 82,
    NXBUS_POS_SENSORS_FIRST = 83, // the sensor count, then six values per sensor
    NXBUS_POS_SENSORS_LAST = 137,
    NXBUS_POS_SOC = 138,
    NXBUS_POS_MAIN_STATE = 139,
    NXBUS_POS_SUB_STATE = 140,
    NXBUS_POS_CURRENT_LIMIT_ADJUSTABLE = 141,
    NXBUS_POS_STATE = 142,
    NXBUS_POS_MODE = 143,
    NXBUS_POS_MODE_ADJUSTABLE = 144,
    NXBUS_POS_CURRENT_LIMIT = 145,
    NXBUS_POS_MAX_CHARGE_CURRENT = 146,
};

struct NxbusItemRow {
    uint16_t id;
    const char* path;
};
// The tree in creation order.
extern const NxbusItemRow nxbusItemRows[NXBUS_ITEM_TREE_SIZE];

// ---- Binding ---------------------------------------------------------------------------------
// Binds `item` to `id` with no device (the master), adds it at `path` under `root`, installs the
// bus formatter and description, and gives it an invalid float value.
void nxbusItemBind(NxItem* root, uint16_t id, const char* path, NxItem* item);
// Creates an item at `path` with the value-and-unit formatter and `format`, bound to `device`
// and `id`, holding `value`.
NxItem* nxbusItemAdd(NxItem* root, NxbusDevice* device, uint16_t id, const char* path,
                     const NxVariant* value, const NxVariantFmt* format);
// Frees the item's binding (the item layer has no slot left for this: the D-Bus export takes
// the item's remove callback); call it before an item that was bound is removed.
void nxbusItemUnbind(NxItem* item);
// The bound device, the master for a binding without one; none for an unbound item.
NxbusDevice* nxbusItemGetDev(NxItem* item);
// The bound id, 255 when unbound.
uint16_t nxbusItemGetId(const NxItem* item);
// Recomputes the item's value.
void nxbusItemUpdate(NxItem* item);
size_t nxbusItemFormat(const NxVariant* value, const void* item, char* buffer, size_t size);
size_t nxbusItemDescription(NxItem* item, char* buffer, size_t size);

// ---- Values ----------------------------------------------------------------------------------
// The value of info item `index` (id 0x300 + index) of the device.
void nxbusInfoItemValue(NxbusDevice* device, uint16_t index, NxVariant* out);
// Any id: settings, flags and RAM variables of the device, and info items.
void nxbusIdValue(NxbusDevice* device, uint16_t id, NxVariant* out, int mode);
// The LED status word: the alarm byte plus 0x100 (error or inverter blink), 0x200 or 0x400.
uint16_t nxbusLedStatus(const Ql2Leds* leds);

// Log lines of the DC and AC-phase records scaled with the device's RAM-variable scales.
void nxbusLogDcValues(NxbusDevice* device, const NxbusDc* dc);
void nxbusLogPhaseValues(NxbusDevice* device, const NxbusPhase* phase);

// ---- The tree --------------------------------------------------------------------------------
// `items` holds NXBUS_ITEM_TREE_SIZE records, zeroed, owned by the program.
void nxbusItemsCreate(NxItem* root, NxItem* items);
// After a finished system action, by its kind.
void nxbusItemsUpdate(NxItem* items, NxbusDevice* device, Ql2ActKind done);
void nxbusItemsRamVarObtained(NxItem* items, NxbusDevice* device, uint16_t id);
void nxbusItemsSettingWritten(NxItem* items, NxbusDevice* device, uint16_t index);
void nxbusItemsUpdateVersions(NxItem* items, void* unused, NxbusDevice* device);
void nxbusItemsInvalidate(NxItem* items);
// Unbinds all 147 items (before the program removes the tree).
void nxbusItemsDestroy(NxItem* items);
// Forgets the derived state (LED status word, per-input limits) when the system starts over.
void nxbusItemsReset();
