#pragma once
// The device-type modules of the bridge and the table that chooses one by the NAME (device
// class, function, maker) and the device's registers. A module joins by its create operation
// in the table; the bridge core needs no other change for it.
#include "cangate_bridge.hpp"

#include <cstdint>
#include <span>

enum class CangateMatch : uint8_t {
    Any,        // class and function alone
    DeviceKind, // and register 0x0104 equal to value
    ProductId,  // and the product id of the last unit equal to value
};

struct CangateModuleRow {
    uint8_t deviceClass; // 0 with a manufacturer: any class
    uint8_t function;
    CangateMatch match;
    uint16_t value;
    uint16_t manufacturer; // non-zero: any device of this maker
    const char* serviceFormat;
    const NxCanModule* module; // none: the device is not published (yet)
    const char* linkedFormat;
    const NxCanModule* linkedModule; // a second service for the same device
};

// In order: the first matching row counts.
std::span<const CangateModuleRow> cangateModuleTable(void);

// A service's say on a device being typed (charger systems taking a member, an inverter/charger
// system its AC-input companion): 1 ends the typing.
int cangateOfferDevice(NxCanService* service, NxCanBridgeDevice* device);
// Items of the own service that belong to modules (the charge-voltage link).
void cangateOwnServiceItems(NxItem* own, NxItem* chargeVoltage);

extern const NxCanModule cangateBatteryModule;
extern const NxCanModule cangateBatteryMonitorModule;
extern const NxCanModule cangatePairedBatteryModule;
extern const NxCanModule cangateBmsModule;
extern const NxCanModule cangateTankModule;
extern const NxCanModule cangateNxbusModule;
extern const NxCanModule cangateSolarChargerModule;
extern const NxCanModule cangateAcChargerModule;
extern const NxCanModule cangateChargerModule;
extern const NxCanModule cangateGensetModule;
