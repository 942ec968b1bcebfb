/*
 * Maps a bus device to the service it is published as: an ordered table pairs class, function,
 * maker and register values with a service name format and a module. While a device is being
 * typed, an existing service can also be offered it and may take it as its own member. The last
 * function connects the charge-voltage item to the callback of the virtual device.
 */
#include "cangate_modules.hpp"

#include "cangate_charger_module.hpp"
#include "cangate_nxbus_module.hpp"
#include "cangate_virtual.hpp"

namespace {

constexpr const char* kBattery = "com.rizovovodivaz.battery.%s_di%d_uc%d";
constexpr const char* kBms = "com.rizovovodivaz.bms.%s_di%d_uc%d";

// Leaves the manufacturer at 0, so a row built here is chosen by class and function. The linked
// pair stays null unless the device is to appear as two services.
constexpr CangateModuleRow row(uint8_t deviceClass, uint8_t function, CangateMatch match,
                               uint16_t value, const char* format, const NxCanModule* module,
                               const char* linkedFormat = nullptr,
                               const NxCanModule* linkedModule = nullptr) {
    return {.deviceClass = deviceClass,
            .function = function,
            .match = match,
            .value = value,
            .manufacturer = 0,
            .serviceFormat = format,
            .module = module,
            .linkedFormat = linkedFormat,
            .linkedModule = linkedModule};
}

constexpr uint8_t kElectrical = CANGATE_CLASS_ELECTRICAL;
constexpr uint8_t kDistribution = CANGATE_CLASS_DISTRIBUTION;
constexpr CangateMatch kAny = CangateMatch::Any;
constexpr CangateMatch kKind = CangateMatch::DeviceKind;
constexpr CangateMatch kProduct = CangateMatch::ProductId;

// Rows with a register or product condition must stand before the Any row of the same class and
// function, which would otherwise take their devices. A charger whose kind register reads 20 fails
// the first row and takes the second; one reading 30 falls through to the third.
constexpr CangateModuleRow kModules[] = {
    row(kElectrical, CANGATE_FN_CHARGER, kKind, 10, "com.rizovovodivaz.solarcharger.%s_di%d_uc%d",
        &cangateSolarChargerModule),
    row(kElectrical, CANGATE_FN_CHARGER, kKind, 20, "com.rizovovodivaz.charger.%s_di%d_uc%d",
        &cangateAcChargerModule),
    row(kElectrical, CANGATE_FN_CHARGER, kAny, 0, "com.rizovovodivaz.charger.%s_di%d_uc%d",
        &cangateChargerModule),
    row(kElectrical, CANGATE_FN_BATTERY, kProduct, 0x0141, kBattery, &cangateBatteryMonitorModule),
    row(kElectrical, CANGATE_FN_BATTERY, kProduct, 0x0142, kBms, &cangateBmsModule),
    row(kElectrical, CANGATE_FN_BATTERY, kProduct, 0xA130, kBms, &cangateBmsModule, kBattery,
        &cangatePairedBatteryModule),
    row(kElectrical, CANGATE_FN_BATTERY, kAny, 0, kBattery, &cangateBatteryModule),
    row(kElectrical, CANGATE_FN_NXBUS_SYSTEM, kAny, 0, "com.rizovovodivaz.nxbus.%s_di%d_uc%d",
        &cangateNxbusModule),
    row(kDistribution, CANGATE_FN_BMS, kAny, 0, kBms, &cangateBmsModule),
    row(kDistribution, CANGATE_FN_TANK, kAny, 0, "com.rizovovodivaz.tank.%s_di%d_uc%d",
        &cangateTankModule),
    // Any device of the generators' maker, whatever its class and function.
    {.deviceClass = 0,
     .function = 0,
     .match = kAny,
     .value = 0,
     .manufacturer = CANGATE_GENSET_MANUFACTURER,
     .serviceFormat = "com.rizovovodivaz.genset.%s_di%d_uc%d",
     .module = &cangateGensetModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
};

} // namespace

std::span<const CangateModuleRow> cangateModuleTable(void) {
    return kModules;
}

// For a charger pair the result of chargerOffer decides whether typing ends. An AC-input device
// only makes the system service attach its companion; the function still returns 0, so typing of
// that device goes on.
int cangateOfferDevice(NxCanService* service, NxCanBridgeDevice* device) {
    if (service->function == CANGATE_FN_CHARGER &&
        device->dev.name.high.fields.function == CANGATE_FN_CHARGER) {
        return chargerOffer(service, device);
    }
    if (service->function == CANGATE_FN_NXBUS_SYSTEM &&
        device->dev.name.high.fields.function == CANGATE_FN_AC_INPUT) {
        nxbusAttachCompanion(service);
    }
    return 0;
}

void cangateOwnServiceItems(NxItem*, NxItem* chargeVoltage) {
    nxItemSetSetValueCallback(chargeVoltage, virtualChargeVoltageSet, nullptr);
}
