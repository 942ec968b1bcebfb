#pragma once
// valgate: a lithium battery system of XP modules with its battery-management system, published
// as a battery-management service and a battery service on the session bus. The BMS speaks on
// four 11-bit identifiers; 0xC0 is its heartbeat, and without it for 5 s the program ends.
#include "canhw/canhw_msg.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"

#include <cstdint>

enum : uint8_t { VALENCE_U24 = 0, VALENCE_U27 = 1 };

// Ticks without a 0xC0 frame before the program gives up (5 s).
inline constexpr uint16_t VALENCE_SILENCE_TICKS = 100;
// Every module string holds 4 modules; its capacity by module type.
inline constexpr float VALENCE_AH_U24 = 110;
inline constexpr float VALENCE_AH_U27 = 138;

struct ValenceItems {
    // Battery-management service.
    NxItem* firmware = nullptr;
    NxItem* nrOfBatteries = nullptr;
    NxItem* batteriesParallel = nullptr;
    NxItem* batteriesSeries = nullptr;
    NxItem* cellsPerBattery = nullptr;
    NxItem* minCellVoltage = nullptr;
    NxItem* maxCellVoltage = nullptr;
    NxItem* balancing = nullptr;
    NxItem* allowToCharge = nullptr;
    NxItem* allowToDischarge = nullptr;
    // Battery service.
    NxItem* voltage = nullptr;
    NxItem* current = nullptr;
    NxItem* power = nullptr;
    NxItem* temperature = nullptr;
    NxItem* consumedAmphours = nullptr;
    NxItem* soc = nullptr;
    NxItem* timeToGo = nullptr;
};

struct ValenceState {
    uint8_t firmware = 0;
    // Set by status bits of 0xC0 that mean a fault; kept, not published.
    uint8_t error = 0;
    uint8_t balancing = 0;
    uint8_t modules = 0;
    uint8_t cellsPerBattery = 4;
    uint8_t batteriesParallel = 0;
    uint8_t batteriesSeries = 4;
    float minCellVoltage = 0;
    float maxCellVoltage = 0;
    uint32_t allowToCharge = 0;
    uint32_t allowToDischarge = 0;
    uint8_t mode = 0;
    uint8_t moduleType = VALENCE_U24;

    float soc = 0;
    float capacity = 0;
    float temperature = 0;
    float voltage = 0;
    float current = 0;
    float power = 0;
    float consumedAmphours = 0;
    float timeToGo = 0;

    uint16_t silence = 0;
    uint16_t publishStamp = 0;

    NxItem bmsRoot{};
    NxItem batteryRoot{};
    NxItem settingsRoot{}; // "com.rizovovodivaz.settings"
    NxItem* moduleTypeSetting = nullptr;
    ValenceItems items;
    NxDbus* settingsDbus = nullptr;
    NxDbus* bmsDbus = nullptr;
    NxDbus* batteryDbus = nullptr;
};

ValenceState& valence();
// Back to the state at start with both item trees created and not exported (tests).
void valenceReset();
void valenceAddBmsItems();
void valenceAddBatteryItems();
// Decodes one frame; frames of another length than 8 are ignored.
void valenceDecode(const J1939Msg* msg);
// Publishes every decoded value once at least 1000 ms passed since the last publication.
void valencePublishDue();
void valencePublishBms();
void valencePublishBattery();
// The module type from the setting's value (low 8 bits; anything above 1 is U27).
void valenceModuleType(NxItem* item);
void valenceWait();
void valenceInit();
