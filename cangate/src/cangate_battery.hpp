#pragma once
// The maker's batteries on the bus: the plain battery, the battery monitor with its settings
// (product id 0x0141), the paired battery that a combined BMS (0xA130) publishes as a second
// service, and the battery-management system. They decode the NMEA 2000 battery messages and
// the NX.Can register broadcasts into items and poll the registers they need.
#include "cangate_bridge.hpp"

#include <cstdint>

inline constexpr uint16_t CANGATE_PID_BATTERY_MONITOR = 0x0141;
inline constexpr uint16_t CANGATE_PID_BMS = 0x0142;
inline constexpr uint16_t CANGATE_PID_COMBINED_BMS = 0xA130;

// The frame and register decoders of the battery family and of the BMS on the module data of a
// service, for the fuzz target: the current input message is decoded as if it came from the
// service's device.
void batteryDecodeFrame(NxCanService* service);
void batteryDecodeRegister(NxCanService* service, NxCanRegKind kind, uint16_t reg);
