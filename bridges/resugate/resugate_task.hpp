#pragma once
// resugate: one lithium battery with a CAN-bus BMS published as a battery service. The battery
// broadcasts its limits, state of charge, measurements, alarms and identity on fixed 11-bit
// identifiers and wants a keep-alive from the inverter side about once a second.
#include "canhw/canhw_msg.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"

#include <cstdint>
#include <string>

// Product identifiers the battery is told apart by.
enum : uint16_t {
    RESU_PRODUCT_LG = 0xB004,
    RESU_PRODUCT_GENERIC = 0xB007, // CAN-bus BMS battery of any other make
    RESU_PRODUCT_SONY = 0xB008,
    RESU_PRODUCT_PYLONTECH = 0xB009,
    RESU_PRODUCT_BYD = 0xB00A,
    RESU_PRODUCT_PUREDRIVE = 0xB00B,
};

// Battery flags.
enum : uint8_t {
    RESU_F_SONY = 0x01,          // keep-alive 0x306 of 6 bytes instead of 0x305
    RESU_F_BYD_KEEPALIVE = 0x02, // 0x306 of 8 bytes, then 0x305
    RESU_F_BYD_DECODE = 0x04,    // 0x35F carries the firmware version
};

inline constexpr int RESU_ALARM_POSITIONS = 16;
// Ticks between two keep-alive slots, minus one: the slot comes every 21 ticks (1.05 s).
inline constexpr uint8_t RESU_KEEPALIVE_SLOT = 20;
// Keep-alive slots without a data frame before the service is withdrawn.
inline constexpr int RESU_DATA_TIMEOUT = 3;

// Makes the service visible on the bus; none when the connection or the name failed (the
// program has then ended). Replaced by tests that run without a bus.
using ResuConnectFn = NxDbus* (*)(NxItem* root, const char* serviceName);
using ResuDisconnectFn = void (*)(NxDbus* dbus);

struct ResuState {
    NxItem battery{};  // root of the battery service, "com.novaneenergy.producer"
    NxItem consumer{}; // root of the settings proxies, "com.novaneenergy.consumer"
    NxItem* productIdItem = nullptr;
    NxItem* productName = nullptr;
    NxItem* redetect = nullptr;
    NxItem* firmwareVersion = nullptr;
    NxItem* soc = nullptr;
    NxItem* soh = nullptr;
    NxItem* voltage = nullptr;
    NxItem* current = nullptr;
    NxItem* power = nullptr;
    NxItem* temperature = nullptr;
    NxItem* maxChargeVoltage = nullptr;
    NxItem* maxChargeCurrent = nullptr;
    NxItem* maxDischargeCurrent = nullptr;
    NxItem* batteryLowVoltage = nullptr;
    // One per bit position of the alarm words; positions without a path are the records of
    // `unpublished`.
    NxItem* alarms[RESU_ALARM_POSITIONS] = {};
    NxItem unpublished[RESU_ALARM_POSITIONS] = {};
    NxItem* setting = nullptr; // proxy of Settings/CanBms/<Gateway>/ProductId

    uint16_t productId = 0;
    uint8_t flags = 0;
    std::string manufacturer; // empty: none held
    // The product name's halves back to back: a first half of 8 characters runs on into the
    // second; the last byte always ends the text.
    char name[17] = {};
    bool firstHalf = false;
    bool secondHalf = false;

    std::string serviceName;
    NxDbus* dbus = nullptr; // the battery service's connection, none while unregistered
    int dataTimeout = 0;
    uint8_t keepAlive = 0;
    ResuConnectFn connect = nullptr;
    ResuDisconnectFn disconnect = nullptr;
};

ResuState& resu();
// Back to the state at start, with the items created (no D-Bus, no settings).
void resuReset();
// The battery root and its items, with their formats and start values.
void resuCreateItems();
// Decodes one received frame.
void resuDecode(const J1939Msg* msg);
void resuRegister(uint16_t product, bool forced);
void resuUnregister();
// The keep-alive frames of the current battery; 1 when every one was sent.
int resuSendKeepAlive();
// The D-Bus connect step of a registration.
NxDbus* resuConnectDbus(NxItem* root, const char* serviceName);
