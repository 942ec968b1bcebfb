#pragma once
// busgate's D-Bus service: the whole NX.Bus system behind the interface box as one service.
// The bulk of the items is the stack's bus item tree; this module adds the service name, the
// identity and management items, the control items through which other processes steer the
// system, the items of the assistants found in the devices, the per-device assistant lists and
// the tunnel item, and decides for every control write whether it is accepted and what goes to
// the bus.
#include "busgate_service_rules.hpp"

#include <cstddef>
#include <cstdint>

struct NxItem;
struct NxVariant;
struct NxbusDevice;

// Creating the service (exit 10 when the bus cannot be reached).
void serviceCreate();
NxItem* serviceRoot();
const char* serviceName();
int serviceAnnounced();

// Requests the name once; then refreshes the box, BMS and LED items. From detection and the
// silence handling also ModeIsAdjustable.
void serviceAnnounce(bool fromDetection);
void serviceInvalidate();
void serviceSetState(uint8_t state);

// Publishing.
void servicePublishDevices();       // the device items, after the short ids
void servicePublishDiscovery();     // the end of discovery
void servicePublishAction(int act); // after a periodic action of the cycle
void serviceRamVarObtained(NxbusDevice* device, uint16_t id);
void serviceAssistantVarChanged(NxbusDevice* device, uint16_t id);
void serviceSettingPublished(NxbusDevice* device, uint16_t index);
void serviceAssistantsObtained(NxbusDevice* device);
void serviceAssistantFound(NxbusDevice* device, uint8_t kind, uint8_t first, uint8_t count);
void serviceAcInLimitChanged(uint8_t config, uint16_t limit);
void serviceModeChanged(uint8_t mode);
void serviceRegisterExtraBatteryCurrent();
void serviceRegisterChargeState();

// From the platform hooks.
void serviceUpdate(); // D-Bus poll and the periodic re-reads of two assistant variables
void serviceTick();   // item timeouts and throttled notifications
