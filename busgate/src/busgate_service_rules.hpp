#pragma once
// The rules of busgate's service that depend on nothing but their inputs: the service name of a
// port, the State value of a device-state answer, and which written values count as numbers.
#include <cstddef>
#include <cstdint>

struct NxVariant;

// Values of the State item (their texts are nxbusDeviceStateText's).
enum ServiceState : uint8_t {
    SERVICE_STATE_OFF = 0,
    SERVICE_STATE_LOW_POWER = 1,
    SERVICE_STATE_FAULT = 2,
    SERVICE_STATE_BULK = 3,
    SERVICE_STATE_ABSORPTION = 4,
    SERVICE_STATE_FLOAT = 5,
    SERVICE_STATE_STORAGE = 6,
    SERVICE_STATE_EQUALIZE = 7,
    SERVICE_STATE_PASSTHRU = 8,
    SERVICE_STATE_INVERTING = 9,
    SERVICE_STATE_ASSISTING = 10,
    SERVICE_STATE_INITIALISING = 250, // the box is still setting up the bus
    SERVICE_STATE_UNAVAILABLE = 255,
};

// The service name for a port: "com.rizovovodivaz.nxbus", plus "." and the port path without
// "/dev/" when the port is a /dev/tty device.
size_t serviceNameFor(const char* port, char* buffer, size_t size);

// State from the device-state answer (state byte, and its sub-state for state 9).
uint8_t serviceStateOf(uint8_t state, uint8_t subState);

// A finite number from a written value; false for texts, buffers, invalid values, NaN and
// infinities, which no numeric control item takes.
bool serviceNumber(const NxVariant* value, double* out);

// The text of a device's assistant list: the 16-bit little-endian ids of `bytes` up to the first
// 0, as "0x%04x" joined by ","; it ends where the buffer ends, without a cut id. Returns the
// length written.
size_t serviceAssistantsText(const uint8_t* bytes, size_t n, char* buffer, size_t size);
