#pragma once
// The bridge of cangate: every device of the J1939 network table that is recognised becomes a
// D-Bus service of its own (an NxCanService), filled by a device-type module; the gateway
// itself has a service too. The bridge drives the CAN stack from the program hooks, keeps the
// identity items of every service current and turns item writes into NX.Can register writes or
// NMEA 2000 group-function commands.
#include "J1939/J1939.hpp"
#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

struct NxCanService;
struct NxCanBridgeDevice;

inline constexpr const char* CANGATE_VERSION = "2.20";

// Device functions and classes of the NAME that the bridge knows.
inline constexpr uint8_t CANGATE_CLASS_ELECTRICAL = 35;   // electrical generation
inline constexpr uint8_t CANGATE_CLASS_DISTRIBUTION = 80; // sensor communication interface
inline constexpr uint8_t CANGATE_FN_NXBUS_SYSTEM = 153;
inline constexpr uint8_t CANGATE_FN_AC_INPUT = 154;
inline constexpr uint8_t CANGATE_FN_CHARGER = 160;
inline constexpr uint8_t CANGATE_FN_BATTERY = 170;
inline constexpr uint8_t CANGATE_FN_BMS = 150;
inline constexpr uint8_t CANGATE_FN_TANK = 190;
// The generators' maker.
inline constexpr uint16_t CANGATE_GENSET_MANUFACTURER = 785;

// ---- Receive handlers ---------------------------------------------------------------------
// The current input message is the received one, the stream rewound to its data.
using NxCanRxFrameFn = void (*)(void* ctx, NxCanBridgeDevice* sender);
// An NX.Can register message of the filtered device; the stream stands at the value (for an
// acknowledge nxCanRegStatus() holds the status).
using NxCanRxRegFn = void (*)(void* ctx, NxCanBridgeDevice* device, NxCanRegKind kind,
                              uint16_t reg);

struct NxCanRxHandler {
    NxCanRxHandler* next;
    NxCanRxFrameFn frame;
    NxCanRxRegFn reg;
    void* ctx;
    NxCanBridgeDevice* filter; // none: every sender
    uint8_t linked;
};

// ---- Bus devices --------------------------------------------------------------------------
// The network table's entry with the bridge's part behind it.
struct NxCanBridgeDevice {
    NxCanDevice dev; // library part, first
    NxCanService* service;
    NxCanRxHandler rx;
    uint8_t converterStatusCount; // set to 3 by a converter status, down once a second
    uint8_t batterySeen;
    uint8_t tankSeen;
    uint8_t generatorSeen;
    NxItem modelName;   // Devices/<NAME>/ModelName on the own service
    NxItem instance;    // Devices/<NAME>/Instance
    uint8_t hasEntry;   // the Devices entry exists
    char entryName[12]; // "%08X" of the NAME's low word
};

inline NxCanBridgeDevice* bridgeDevice(NxCanDevice* dev) {
    return reinterpret_cast<NxCanBridgeDevice*>(dev);
}

// ---- Services -----------------------------------------------------------------------------
struct NxCanRegRow;
struct NxCanRegCtx {
    NxCanService* service;
    const NxCanRegRow* table;
};

struct NxCanService {
    NxCanService* next;
    NxCanService* linked;  // the paired service this one drives
    NxCanService* primary; // on a linked service: the service that drives it
    NxCanBridgeDevice* device;
    void* moduleData;
    void (*freeModuleData)(void* data);
    NxCanRegCtx regCtx;
    NxItem root;
    NxItem processName;
    NxItem processVersion;
    NxItem connection;
    NxItem productId;
    NxItem productName;
    NxItem firmwareVersion;
    NxItem hardwareVersion;
    NxItem deviceInstance;
    NxItem connected;
    NxItem serial;
    NxItem uniqueNumber;
    NxItem* productNameUsed;
    std::string name;
    uint32_t function;
    uint8_t systemInstance;
    void (*update)(NxCanService* service);
    void (*tick)(NxCanService* service, int arg);
    NxDbus* dbus;
};

// A module's item row: an item inside the module data at its path below the service root.
struct NxCanItemRow {
    const char* path;
    NxVariantFmt fmt;
    uint32_t offset;
    uint8_t timeout; // seconds, 0 = none
    uint8_t reserved;
    uint16_t rateMs; // minimum interval between change signals, 0 = none
};

// A register-backed item. Bus value = (item value - offset) / factor.
using NxCanLockFn = int (*)(void* moduleData, const NxVariant* value, const NxCanRegRow* row);
struct NxCanRegRow {
    uint32_t reg; // 0 ends the table
    uint32_t offset;
    uint32_t type; // NX_UN8, NX_UN16, NX_SN16
    float min;
    float max;
    float def;
    const NxVariantScale* scale; // none: no scaling
    NxCanLockFn lock;            // none: never locked
};

inline NxItem* bridgeItemAt(void* moduleData, uint32_t offset) {
    return reinterpret_cast<NxItem*>(static_cast<char*>(moduleData) + offset);
}

// ---- Modules ------------------------------------------------------------------------------
// A device-type module: create gives 1 when the service is filled, 0 (data freed) otherwise.
struct NxCanModule {
    const char* name;
    int (*create)(NxCanService* service);
};

// ---- Bridge operations for the program and the modules -------------------------------------
void bridgeInit(void);
void bridgeUpdate(void);
void bridgeStackTick(void);
void bridgeInfoTick(void);
void bridgeServicesUpdate(void);
void bridgeServicesTick(void);
NxItem* bridgeRoot(void);
NxItem* bridgeSettingsBase(void);
// The MainInterface/Nad setting of the main interface.
NxItem* bridgeNadSetting(void);
NxCanService* bridgeServices(void);

void bridgeTypeDevice(NxCanBridgeDevice* device);
void bridgeInstanceChanged(NxCanBridgeDevice* device);
void bridgeDevicesEntry(NxCanBridgeDevice* device);
int bridgeInstanceWrite(NxCanBridgeDevice* device, const NxVariant* value);

void bridgeAddItemRows(const NxCanItemRow* rows, size_t count, NxCanService* service);
void bridgeRegValue(const NxCanRegRow* table, uint16_t reg, void* moduleData);
int bridgeRegWrite(NxCanService* service, const NxVariant* value, const NxCanRegRow* row);
void bridgeFanOut(NxCanService* service, NxItem* item, const NxVariant* value);
void bridgeRxHandlerAdd(NxCanRxHandler* handler);
void bridgeRxHandlerRemove(NxCanRxHandler* handler);
// Points `handler` at a receiver of `filter`'s frames (every sender's without one) and links it;
// a handler still linked for an earlier receiver is taken out first.
void bridgeRxListen(NxCanRxHandler* handler, NxCanBridgeDevice* filter, NxCanRxFrameFn frame,
                    NxCanRxRegFn reg, void* ctx);
[[noreturn]] void bridgeServiceRemove(NxCanService* service);

// The last unit of the device (instances 0, 1, 2, ... while a record exists); none without.
NxDevCfu* bridgeLastUnit(const NxCanDevice* device);
// A device text as it may reach D-Bus: everything that is not printable ASCII becomes '?'.
void bridgeCleanText(char* text);

// Opens a connection of its own for a service, exports root and requests the name; none when no
// connection could be made. Replaceable, for tests that run without a bus.
using NxCanExportFn = NxDbus* (*)(const char* name, NxItem* root);
NxDbus* bridgeExportService(const char* name, NxItem* root);
void bridgeSetExport(NxCanExportFn fn); // none: the D-Bus export

// The register handlers of the program's table.
void bridgeRegHandler(NxCanRegKind kind);
void bridgeKindHandler(NxCanRegKind kind);

// The receive loop and its dispatch, public for the tests and fuzz targets.
void bridgeRxLoop(void);
void bridgeRxDispatch(void);
void bridgeTxFlush(void);

// Forgets every service, handler and device, for tests that start over in one process (the
// services' connections are closed, their items left to the process).
void bridgeReset(void);
// Creates the own service's items below the program root without exporting them (tests).
void bridgeInitItems(const char* description);
