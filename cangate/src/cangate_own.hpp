#pragma once
// The program's own NMEA 2000 devices on the bus: each is a J1939 node with its NAME, its
// address claim and its transmit table, served by the transmit-table engine. The list starts
// with the main interface; rows are numbered over all own devices in list order.
#include "J1939/J1939.hpp"
#include "nmea2k/n2k_pgn.hpp"
#include "types/nx_item.hpp"

#include <cstdint>

struct NxCanLocalDevice {
    J1939Device node;
    int16_t rowCount;
    const N2kPgnRow* rows;
    N2kPgnRowState* states;
    N2kPgnRowConfig* configs;
    N2kField* fields;
    uint8_t* sequences;
    int16_t firstRow;
    int16_t lastRow;
    void (*fieldGet)(const N2kField* field, NxVariant* value);
    void (*fieldsChanged)(NxCanLocalDevice* device);
    NxItem* addressSetting;
    NxItem* instanceSetting;
    uint8_t started;
    NxCanLocalDevice* next;
};

// The product information of an own device (PGN 126996): the values of its first eight fields.
struct NxCanOwnProductInfo {
    uint16_t databaseVersion = 1301; // NMEA 2000 database version 0x0515
    uint16_t productCode = 0xFFFF;
    char modelId[33] = {};
    char softwareVersion[33] = "1.0";
    char modelVersion[33] = "1.0";
    char serialCode[33] = "serial#";
    uint8_t certificationLevel = 1;
    uint8_t loadEquivalency = 0;
};
// The eight field descriptors of the product-information row over the record.
void ownProductInfoFields(NxCanOwnProductInfo* info, N2kField* fields);

NxCanLocalDevice* ownDevices(void);
NxCanLocalDevice* ownMainInterface(void);
// Appends a device to the list and numbers its rows after the others'.
void ownDeviceAppend(NxCanLocalDevice* device);
// Makes the device the stack's current node; ownMainCurrent() goes back to the main interface.
void ownMakeCurrent(NxCanLocalDevice* device);
void ownMainCurrent(void);
// 1 when a bus device sits at the address of one of the own devices.
int n2kIsOwnAddress(const NxCanDevice* device);
// Starts the main interface with its address setting item.
void ownMainInterfaceStart(NxItem* addressSetting);
// The address change of an own device whose address setting changed.
void ownAddressChanged(NxItem* setting);
// Back to no own devices (tests).
void ownReset(void);
