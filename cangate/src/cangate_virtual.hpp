#pragma once
// The virtual inverter/charger: an own NMEA 2000 device started by the first write of
// Link/ChargeVoltage. It claims like an inverter/charger system and broadcasts the charge-voltage
// set-point (register 0x2001) and a fixed device state (register 0x0201) to the maker's devices
// every second, with its address and device instance kept in the settings Kombi/0/Nad and
// Kombi/0/Instance.
#include "cangate_own.hpp"
#include "types/nx_item.hpp"

#include <cstdint>

inline constexpr uint32_t VIRTUAL_NAME_HIGH = 0xC0469900; // function 153, class 35
inline constexpr uint8_t VIRTUAL_NAD_DEFAULT = 8;
inline constexpr uint8_t VIRTUAL_NAD_MAX = 251;
inline constexpr uint8_t VIRTUAL_INSTANCE_MAX = 254;
inline constexpr uint8_t VIRTUAL_ROWS = 6;
inline constexpr uint8_t VIRTUAL_DEVICE_STATE = 252;

// The set callback of Link/ChargeVoltage: on the first write the settings are created and the
// device with them.
int virtualChargeVoltageSet(NxItem* item, void* ctx, const NxVariant* value);
// Creates the device over its settings and runs their change handlers once; none when it cannot
// be allocated.
NxCanLocalDevice* virtualStart(NxItem* chargeVoltage, NxItem* nadSetting, NxItem* instanceSetting);
NxCanLocalDevice* virtualDevice(void);
// The change callbacks of the two settings.
void virtualAddressChanged(NxItem* setting);
void virtualInstanceChanged(NxItem* setting);
// The charge voltage sent, in 0.01 V; 0xFFFF while the item is invalid.
uint16_t virtualChargeVoltageRaw(const NxItem* item);
void virtualReset(void); // tests
