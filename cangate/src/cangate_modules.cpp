#include "cangate_modules.hpp"

#include "cangate_charger_module.hpp"
#include "cangate_nxbus_module.hpp"
#include "cangate_virtual.hpp"

namespace {

constexpr const char* kBattery = "com.rizovovodivaz.battery.%s_di%d_uc%d";
constexpr const char* kBms = "com.rizovovodivaz.bms.%s_di%d_uc%d";

// Modules still to come stay without a create operation: their devices are not published.
constexpr CangateModuleRow kModules[] = {
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_CHARGER,
     .match = CangateMatch::DeviceKind,
     .value = 10,
     .manufacturer = 0,
     .serviceFormat = "com.rizovovodivaz.solarcharger.%s_di%d_uc%d",
     .module = &cangateSolarChargerModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_CHARGER,
     .match = CangateMatch::DeviceKind,
     .value = 20,
     .manufacturer = 0,
     .serviceFormat = "com.rizovovodivaz.charger.%s_di%d_uc%d",
     .module = &cangateAcChargerModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_CHARGER,
     .match = CangateMatch::Any,
     .value = 0,
     .manufacturer = 0,
     .serviceFormat = "com.rizovovodivaz.charger.%s_di%d_uc%d",
     .module = &cangateChargerModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_BATTERY,
     .match = CangateMatch::ProductId,
     .value = 0x0141,
     .manufacturer = 0,
     .serviceFormat = kBattery,
     .module = &cangateBatteryMonitorModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_BATTERY,
     .match = CangateMatch::ProductId,
     .value = 0x0142,
     .manufacturer = 0,
     .serviceFormat = kBms,
     .module = &cangateBmsModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_BATTERY,
     .match = CangateMatch::ProductId,
     .value = 0xA130,
     .manufacturer = 0,
     .serviceFormat = kBms,
     .module = &cangateBmsModule,
     .linkedFormat = kBattery,
     .linkedModule = &cangatePairedBatteryModule},
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_BATTERY,
     .match = CangateMatch::Any,
     .value = 0,
     .manufacturer = 0,
     .serviceFormat = kBattery,
     .module = &cangateBatteryModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_ELECTRICAL,
     .function = CANGATE_FN_NXBUS_SYSTEM,
     .match = CangateMatch::Any,
     .value = 0,
     .manufacturer = 0,
     .serviceFormat = "com.rizovovodivaz.nxbus.%s_di%d_uc%d",
     .module = &cangateNxbusModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_DISTRIBUTION,
     .function = CANGATE_FN_BMS,
     .match = CangateMatch::Any,
     .value = 0,
     .manufacturer = 0,
     .serviceFormat = kBms,
     .module = &cangateBmsModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = CANGATE_CLASS_DISTRIBUTION,
     .function = CANGATE_FN_TANK,
     .match = CangateMatch::Any,
     .value = 0,
     .manufacturer = 0,
     .serviceFormat = "com.rizovovodivaz.tank.%s_di%d_uc%d",
     .module = &cangateTankModule,
     .linkedFormat = nullptr,
     .linkedModule = nullptr},
    {.deviceClass = 0,
     .function = 0,
     .match = CangateMatch::Any,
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
