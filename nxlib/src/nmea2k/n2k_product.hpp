#pragma once
// NMEA 2000 Product Information (PGN 126996) of the bus devices, taken once per device.
#include "J1939/J1939_nmt.hpp"

inline constexpr uint8_t N2K_PRODUCT_REQUEST = 0x01;  // requestFlags: to be requested
inline constexpr uint8_t N2K_PRODUCT_RECEIVED = 0x01; // infoFlags: received

// Requests it from the device when that is asked for and the device is ready.
void n2kProductInfoRequest(NxCanDevice* entry);
// For a received PGN 126996, the current input message.
void n2kProductInfoRx(void);
// At most 32 characters of a text field (ending early at a zero) into a 33-byte buffer, without
// its trailing padding (characters below '!' and 0xFF); the first character always stays.
void n2kCopyString32(char* buffer, const uint8_t* text);
