#pragma once
// The program's own NMEA 2000 devices: the main interface, and the virtual inverter/charger
// that the first charge-voltage write starts. Each is a J1939 node with its transmit table,
// served by the stack's transmit-table engine through the hooks defined here.
#include "J1939/J1939_acl.hpp"
#include "nmea2k/n2k_pgn.hpp"
#include "types/nx_item.hpp"

#include <cstdint>

struct NxCanDevice;
struct NxCanLocalDevice;

using NxCanLocalFieldGet = void (*)(NxCanLocalDevice* device, const N2kField* field,
                                    NxVariant* value);
using NxCanLocalFieldsChanged = void (*)(NxCanLocalDevice* device);

struct NxCanLocalDevice {
    J1939Device node; // first: the stack's current node points here
    uint16_t rowCount;
    const N2kPgnRow* rows;
    N2kPgnRowState* states;
    N2kPgnRowConfig* configs;
    N2kField* fields;
    uint8_t* sequences;
    int16_t firstRow; // global row numbers, over all own devices in list order
    int16_t lastRow;
    NxCanLocalFieldGet fieldGet;
    NxCanLocalFieldsChanged fieldsChanged;
    NxItem* addressSetting;
    NxItem* instanceSetting; // none for the main interface
    uint8_t started;
    NxCanLocalDevice* next;
    NxItem* chargeVoltage; // the virtual device's set-point item
};

inline constexpr uint32_t LOCAL_MAIN_NAME_HIGH = 0xC0F08200;
inline constexpr uint32_t LOCAL_VIRTUAL_NAME_HIGH = 0xC0469900;
inline constexpr uint8_t LOCAL_SETTING_NAD_MAX = 251;
inline constexpr uint8_t LOCAL_VIRTUAL_NAD_DEFAULT = 8;
inline constexpr uint8_t LOCAL_VIRTUAL_INSTANCE_MAX = 254;
inline constexpr uint8_t LOCAL_VIRTUAL_ROWS = 6;
inline constexpr uint8_t LOCAL_DEVICE_STATE = 252; // what the virtual device reports as its state

// The own-device list; the main interface is its head once started.
NxCanLocalDevice* localDevices(void);
NxCanLocalDevice* localMainInterface(void);
NxCanLocalDevice* localVirtualDevice(void); // none until the first charge-voltage write
// Makes the main interface the stack's current node again.
void localSelectMain(void);
void localSelect(NxCanLocalDevice* device);

// Starts the main interface with its address setting (MainInterface/Nad).
void localMainStart(NxItem* nadSetting);
// The settings base (Settings/Nxcan/<gateway description>) below which the virtual device's
// settings are created.
void localSetSettingsBase(NxItem* base);
// The set callback of Link/ChargeVoltage: creates the virtual device on the first write.
int localChargeVoltageSet(NxItem* item, void* ctx, const NxVariant* value);
// Creates the virtual device over its settings and runs their change handlers once; none when
// it cannot be allocated.
NxCanLocalDevice* localVirtualStart(NxItem* chargeVoltage, NxItem* nadSetting,
                                    NxItem* instanceSetting);
// The change callbacks of the address and instance settings (the device in the item's ctx).
void localAddressChanged(NxItem* setting);
void localInstanceChanged(NxItem* setting);

// The own device whose row range holds a global row; none outside every range.
NxCanLocalDevice* n2kPgnRowDevice(int16_t row);
// 1 when the bus device sits at the address of one of the own devices.
int n2kIsOwnAddress(const NxCanDevice* device);

// The charge voltage the virtual device sends, in 0.01 V; 0xFFFF when the item is invalid.
uint16_t localChargeVoltageRaw(const NxItem* item);

// Back to no own devices (tests).
void localReset(void);
