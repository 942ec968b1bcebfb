// Inverters.
#include "dirgate_service.hpp"

#include "plt/nx_log.hpp"

#include <iterator>

namespace {

constexpr const char* kMod = "inverter";

// Indexes into the inverter's item array. The register rows find their item through them, and the
// alarm table does too.
enum : uint16_t {
    kLowVoltage,
    kHighVoltage,
    kLowTemperature,
    kHighTemperature,
    kOverload,
    kRipple,
    kLowVoltageAcOut,
    kHighVoltageAcOut,
    kVoltage,
    kWarningReason,
    kAlarmReason,
    kAcVoltage,
    kAcCurrent,
    kMode,
    kState,
};

// The eight alarm rows have register 0 because updateAlarms sets them from the two reasons. Those
// reasons have registers but no path, so they are tracked without appearing on the bus.
constexpr DgItemRow kRows[] = {
    dgRow(0, kLowVoltage, 0, "Alarms/LowVoltage"),
    dgRow(0, kHighVoltage, 0, "Alarms/HighVoltage"),
    dgRow(0, kLowTemperature, 0, "Alarms/LowTemperature"),
    dgRow(0, kHighTemperature, 0, "Alarms/HighTemperature"),
    dgRow(0, kOverload, 0, "Alarms/Overload"),
    dgRow(0, kRipple, 0, "Alarms/Ripple"),
    dgRow(0, kLowVoltageAcOut, 0, "Alarms/LowVoltageAcOut"),
    dgRow(0, kHighVoltageAcOut, 0, "Alarms/HighVoltageAcOut"),
    dgRow(0xED8D, kVoltage, 100, "Dc/0/Voltage", {2, "V"}),
    dgRow(0x031C, kWarningReason, 0, nullptr),
    dgRow(0x031E, kAlarmReason, 0, nullptr),
    dgRow(0x2200, kAcVoltage, 100, "Ac/Out/L1/V", {2, "V"}),
    dgRow(0x2201, kAcCurrent, 10, "Ac/Out/L1/I", {1, "A"}),
    dgRow(0x0200, kMode, 0, "Mode"),
    dgRow(0x0201, kState, 0, "State"),
};
static_assert(std::size(kRows) == DG_INVERTER_ITEMS);

// Alarm items by bit of the alarm and warning reasons.
constexpr struct {
    uint16_t item;
    uint8_t bit;
} kAlarmBits[] = {
    {kLowVoltage, 0}, {kHighVoltage, 1}, {kLowTemperature, 5},   {kHighTemperature, 6},
    {kOverload, 8},   {kRipple, 9},      {kLowVoltageAcOut, 10}, {kHighVoltageAcOut, 11},
};

constexpr uint16_t kRegWarningReason = 0x031C;
constexpr uint16_t kRegAlarmReason = 0x031E;

// Merges both reasons into one level per item: 2 for an alarm, 1 for a warning, 0 for neither,
// with the alarm winning. Alarms 0x001 and warnings 0x003 give LowVoltage 2 and HighVoltage 1. A
// negative reason has not been received yet and counts as no bits set.
void updateAlarms(DgService* s) {
    const uint32_t alarms = s->inverter.alarmReason < 0 ? 0 : s->inverter.alarmReason;
    const uint32_t warnings = s->inverter.warningReason < 0 ? 0 : s->inverter.warningReason;
    for (const auto& a : kAlarmBits) {
        const int level = (alarms >> a.bit) & 1 ? 2 : (warnings >> a.bit) & 1 ? 1 : 0;
        dgItemSetInt(&s->inverter.items[a.item], level);
    }
}

void itemUpdate(DgService* s, uint16_t id, const NxVariant* value, const void*, uint8_t type,
                int valid) {
    nxLogInfo(kMod, "itemUpdate for id %4.4x -> %8.8x (%d)", id, value->value.Un32, valid);
    // An invalid reason is not stored, so the last valid one keeps determining the alarm items.
    if ((id == kRegAlarmReason || id == kRegWarningReason) && nxVariantIsValid(value)) {
        // Masking to 16 bits keeps the stored reason from ever being negative, which would read as
        // not received.
        const auto reason = static_cast<int32_t>(value->value.Un32 & 0xFFFF);
        (id == kRegAlarmReason ? s->inverter.alarmReason : s->inverter.warningReason) = reason;
        // Recomputed from both reasons, since clearing an alarm can uncover a warning on the same
        // bit.
        updateAlarms(s);
    }
    dgKindRowUpdate(kRows, std::size(kRows), s->inverter.items, id, value, type);
}

void init(DgService* s, uint32_t) {
    dgKindFound(s, kMod);
    // -1 marks a reason not received yet; the item values are left unset until the first one
    // arrives.
    s->inverter.alarmReason = -1;
    s->inverter.warningReason = -1;
    dgItemsAdd(&s->root, kRows, std::size(kRows), s->inverter.items, nullptr, nullptr, true);
}

int probe(uint32_t productId) {
    // The whole block 0xA200 to 0xA2FF, both ends included.
    return productId >= 0xA200 && productId <= 0xA2FF;
}

// HEX support is reported for each product of this kind, unlike for the battery monitors.
constexpr DeviceKindOps kOps = {
    .reserved = nullptr,
    .tick = nullptr,
    .beforeExitSecond = nullptr,
    .itemUpdate = itemUpdate,
    .hexSupported = dgKindHexAlways,
    .init = init,
    .beforeExitFirst = nullptr,
    .serviceName = nullptr,
};

} // namespace

const DgKind dgInverterKind = {
    .name = "inverter",
    .probe = probe,
    .family = NXTI_FAMILY_INVERTER,
    .prefix = "com.rizovovodivaz.inverter",
    .module = kMod,
    .ops = &kOps,
};
