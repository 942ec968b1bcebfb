#pragma once
// The start of the QL2 link and the device-level bus work of busconf: finding every device on
// the bus by its unique number (each answers a raw ident request in turn and is then told to stay
// silent), reading and writing a device's 9 bus configuration bytes (the last is its short
// address) with raw NX.Bus frames, checking that what the interface reports agrees with the
// device's own configuration, giving devices that share a short address free ones, and writing
// the file's bus configuration back. Each bus-configuration step stores its completion in the
// task record and calls it once with 0 or an exit code.
#include "busconf_task.hpp"

#include "ql2/frame_handler.hpp"

#include <cstdint>

// ---- QL2 start -------------------------------------------------------------------------------
// 'S' with option 0x50 and flags 1, then 'V'; a box of firmware 134 or newer goes on to the
// discovery, an older one calls fwCheck(1).
void ql2StartWithFwCheck(Ql2DoneCb done, void (*fwCheck)(int));
void ql2Start(Ql2DoneCb done); // the discovery only
void ql2InitLongMonxFrSupp(Ql2DoneCb done);
// Forgets a start or discovery in progress (the task starts over).
void ql2StartReset();

// ---- Discovery -------------------------------------------------------------------------------
void nxbusDiscover(Ql2DoneCb done);

// ---- Bus configuration of one device ---------------------------------------------------------
// Reads the device's configuration into `into`; done runs with it.
void nxbusFrGetNxBusSettings(NxbusDevice* device, BusconfBusConfig* into, Ql2DoneCb done);
// Sends the device's configuration (device->uniqueNumber, device->config); nothing is answered.
void nxbusFrSetNxBusSettings(NxbusDevice* device, Ql2DoneCb done);

// ---- Steps over the device table -------------------------------------------------------------
void nxbusConfigCheck(BusconfDoneFn done);
void nxbusConfigFixAddressConflicts(BusconfDoneFn done);
void nxbusConfigWriteAll(BusconfDoneFn done);

// The conflict list: devices (by table index) whose short address an earlier device has, with
// the free address each gets, highest first. Returns the count, or -1 when the addresses run
// out. Addresses of 32 or more take part in nothing.
int nxbusConfigPlanConflicts(NxbusDevice* const* devices, int count, int* index,
                             uint8_t* newAddress);
