#pragma once
// The one service of dirgate: an NX.Direct device on a serial port, published on D-Bus once
// the link has identified it. The link's register values reach the items through the
// register store; writes of items go back to the device through the HEX bridge.
#include "nd2nxti.hpp"
#include "nd_link.hpp"
#include "nxti_items.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cstddef>
#include <cstdint>

struct DgService;
struct NxDbus;
struct NxSerialPort;

inline constexpr const char* DG_VERSION = "3.15";

// One item of a device kind: its register, where the item is in the kind's record, how the
// register value becomes the item's value, and where it is published.
struct DgItemRow {
    uint16_t reg;     // 0: fed by the kind itself
    uint16_t item;    // index into the kind's items
    float divisor;    // item value = register value / divisor; 0: the value as it is
    uint16_t rateMs;  // shortest interval between two change signals; 0: none
    const char* path; // none: kept but not published
    NxVariantFmt fmt;
    uint8_t optional; // added only when the device's capabilities say so
};

inline constexpr NxVariantFmt DG_FMT_NONE{0, nullptr};

// A row of a kind's table; rows without a format, rate or capability leave them out.
constexpr DgItemRow dgRow(uint16_t reg, uint16_t item, float divisor, const char* path,
                          NxVariantFmt fmt = DG_FMT_NONE, uint16_t rateMs = 0,
                          uint8_t optional = 0) {
    return {.reg = reg,
            .item = item,
            .divisor = divisor,
            .rateMs = rateMs,
            .path = path,
            .fmt = fmt,
            .optional = optional};
}

struct DeviceKindOps {
    void* reserved;
    void (*tick)(DgService* s, int arg);
    void (*beforeExitSecond)(DgService* s);
    // A register changed: `value` is the register widened to 32 bits (invalid for the
    // not-available markers), `raw` the store's value or buffer.
    void (*itemUpdate)(DgService* s, uint16_t id, const NxVariant* value, const void* raw,
                       uint8_t storeType, int valid);
    int (*hexSupported)(uint32_t productId);
    void (*init)(DgService* s, uint32_t productId);
    void (*beforeExitFirst)(DgService* s);
    const char* (*serviceName)(uint32_t productId);
};

struct DgKind {
    const char* name;
    int (*probe)(uint32_t productId);
    uint8_t family; // of the register store
    const char* prefix;
    const char* module; // log module
    const DeviceKindOps* ops;
};

inline constexpr size_t DG_BATTERY_ITEMS = 43;
inline constexpr size_t DG_INVERTER_ITEMS = 15;
inline constexpr size_t DG_SOLAR_ITEMS = 22;
inline constexpr size_t DG_SOLAR_OVERALL_ITEMS = 10; // Yield/User is a row item
inline constexpr size_t DG_SOLAR_DAY_ITEMS = 16;

struct DgBattery {
    NxItem items[DG_BATTERY_ITEMS];
};

struct DgInverter {
    NxItem items[DG_INVERTER_ITEMS];
    int32_t alarmReason; // -1 until known
    int32_t warningReason;
};

struct DgSolar {
    NxItem items[DG_SOLAR_ITEMS];
    uint8_t rowActive[32]; // rows in force (optional ones once added)
    NxItem overall[DG_SOLAR_OVERALL_ITEMS];
    NxItem dayItems[NXTI_HISTORY_DAYS][DG_SOLAR_DAY_ITEMS];
    // The item each day field is published in: its own, or a row item at the same path.
    NxItem* day[NXTI_HISTORY_DAYS][DG_SOLAR_DAY_ITEMS];
    int32_t daysAvailable; // -1 until known
    uint8_t historyRecords;
    uint8_t rawTotal[NXTI_HISTORY_TOTAL_SIZE];
    uint8_t rawDays[NXTI_HISTORY_DAYS][NXTI_HISTORY_DAY_SIZE];
    uint16_t errorHold; // ticks left during which the error code is published as 0
    int32_t lastError;  // -1 until known
    uint32_t capabilities;
};

struct DgService {
    NdLink link;
    NxtiStore store;
    NdNxti bridge;
    NxItem productName;
    NxItem hardwareVersion;
    NxItem deviceInstance;
    NxItem connected;
    NxItem productId;
    NxItem firmwareVersion;
    NxItem serial;
    NxItem processName;
    NxItem processVersion;
    NxItem connection;
    int32_t productIdSeen; // -1 until identified
    int32_t firmware;      // -1 until known
    char serialPublished[NXTI_SERIAL_SIZE];
    uint8_t published;
    uint8_t identified;
    const DgKind* kind;
    NxItem root;
    char rootName[256];
    NxItem* programRoot;
    NxVariant instance;
    char* uniquePart; // owned
    uint8_t subscriber;
    int portNumber;       // the port's device instance, -1 when it has none
    int64_t connectTicks; // 0: not counting
    uint8_t tickPhase;
    NxSerialPort* port;
    NxDbus* dbus;
    // Where frames for the device go; the serial port unless a test taps them.
    void (*write)(DgService* s, const uint8_t* bytes, size_t length);
    DgBattery battery;
    DgSolar solar;
    DgInverter inverter;
};

// The unique part of the service name and the device instance: from the port path ("tty"
// onwards, the port's own instance) or, with an instance option of 0 or more, "instance<n>".
// 0, or the exit code after its log line.
int dgUniquePart(const char* path, int instanceOption, const NxVariant* portId, char* out,
                 size_t size, NxVariant* instance);

// Binds link, store and bridge and subscribes the application to every register. The
// service's root goes below `programRoot` once the device is identified.
void dgServiceInit(DgService* s, NxItem* programRoot, const char* uniquePart,
                   const NxVariant* instance, int portNumber);
void dgServiceRxBytes(DgService* s, const uint8_t* bytes, size_t length);
void dgServiceTick(DgService* s);
void dgServiceSetConnectTimeout(DgService* s, int seconds);
// The export of the service root once it is below the program root (the program root's
// child-added callback calls it).
void dgServiceExport(DgService* s);
// Connected 0, the kind's exit hooks, exit 130.
[[noreturn]] void dgServiceExitStep(DgService* s);

// The kinds, in probe order; the last one matches every product.
const DgKind* dgKindFor(uint32_t productId);
extern const DgKind dgBatteryKind;
extern const DgKind dgSolarKind;
extern const DgKind dgInverterKind;
extern const DgKind dgGenericKind;

// The capabilities of a solar charger that does not report them, from its product and
// firmware.
uint32_t dgSolarDeriveCapabilities(uint32_t productId, uint32_t firmware);

// Item rows.
void dgItemsAdd(NxItem* root, const DgItemRow* rows, size_t count, NxItem* items,
                NxItemSetValueFn setFn, void* setCtx, bool withOptional);
// Adds one item at a path (a path that exists already is left alone); `fmt` must outlive it.
void dgItemAddAt(NxItem* root, const char* path, NxItem* item, const NxVariantFmt* fmt,
                 float divisor, uint16_t rateMs, NxItemSetValueFn setFn, void* setCtx);
void dgItemAddRow(NxItem* root, const DgItemRow& row, NxItem* items, NxItemSetValueFn setFn,
                  void* setCtx);
const DgItemRow* dgRowFind(const DgItemRow* rows, size_t count, uint16_t reg);
// Sets the row's item from a (widened) register value: divided into a float when the row has
// a divisor, invalid when the value is.
void dgItemSetFromRegister(NxItem* item, const DgItemRow& row, const NxVariant* value);
void dgItemSetFloat(NxItem* item, float value);
void dgItemSetInt(NxItem* item, int32_t value);
// The kinds' common step for a register of their table: checks the store type (exits 146 and
// 147 for pointer and unknown types) and sets the row's item. 1 when the id has a row.
int dgKindRowUpdate(const DgItemRow* rows, size_t count, NxItem* items, uint16_t id,
                    const NxVariant* value, uint8_t storeType);
// The hexSupported of the kinds whose every product speaks the HEX protocol.
int dgKindHexAlways(uint32_t productId);
// Logs "found <product name>" for a kind's init.
void dgKindFound(DgService* s, const char* module);
// The widened value of a register in the store.
NxVariant dgStoreValue(const NxtiStore* store, uint16_t id);
