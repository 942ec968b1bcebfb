// Battery monitors.
#include "dirgate_service.hpp"

#include "plt/nx_log.hpp"

#include <iterator>

namespace {

constexpr const char* kMod = "kwb";

// Indexes into the item array of the battery service, independent of register numbers. kHistory is
// 25, so the history rows take 25 to 42 and the array needs 43 items.
enum : uint16_t {
    kAlarm,
    kLowVoltage,
    kHighVoltage,
    kLowStarterVoltage,
    kHighStarterVoltage,
    kLowSoc,
    kLowTemperature,
    kHighTemperature,
    kMidVoltageAlarm,
    kHasTemperature,
    kHasStarterVoltage,
    kHasMidVoltage,
    kVoltage,
    kCurrent,
    kPower,
    kTemperature,
    kMidVoltage,
    kMidVoltageDeviation,
    kStarterVoltage,
    kConsumed,
    kSoc,
    kTimeToGo,
    kAlarmReason,
    kSpare,
    kRelay,
    kHistory, // the 18 history rows follow in order
};

constexpr NxVariantFmt kV2{2, "V"};
constexpr NxVariantFmt kA1{1, "A"};
constexpr NxVariantFmt kW0{0, "W"};
constexpr NxVariantFmt kC0{0, "C"};
constexpr NxVariantFmt kPct1{1, "%"};
constexpr NxVariantFmt kAh1{1, "Ah"};
constexpr NxVariantFmt kS0{0, "s"};
constexpr NxVariantFmt kKwh2{2, "kWh"};

// Each row ties a register to an item, a divisor and a path. Register 0 marks items that this code
// sets itself, since dgRowFind does not look up 0. A divisor of 0 passes the value on unscaled;
// otherwise the raw value is divided, so 1285 with 100 shows as 12.85 V. For TimeToGo, 90 minutes
// divided by 1/60 gives 5400 s. Rows with a null path get no item on the bus.
constexpr DgItemRow kRows[] = {
    dgRow(0x031D, kAlarm, 0, "Alarms/Alarm"),
    dgRow(0, kLowVoltage, 0, "Alarms/LowVoltage"),
    dgRow(0, kHighVoltage, 0, "Alarms/HighVoltage"),
    dgRow(0, kLowStarterVoltage, 0, "Alarms/LowStarterVoltage"),
    dgRow(0, kHighStarterVoltage, 0, "Alarms/HighStarterVoltage"),
    dgRow(0, kLowSoc, 0, "Alarms/LowSoc"),
    dgRow(0, kLowTemperature, 0, "Alarms/LowTemperature"),
    dgRow(0, kHighTemperature, 0, "Alarms/HighTemperature"),
    dgRow(0, kMidVoltageAlarm, 0, "Alarms/MidVoltage"),
    dgRow(0, kHasTemperature, 0, "Settings/HasTemperature"),
    dgRow(0, kHasStarterVoltage, 0, "Settings/HasStarterVoltage"),
    dgRow(0, kHasMidVoltage, 0, "Settings/HasMidVoltage"),
    dgRow(0xED8D, kVoltage, 100, "Dc/0/Voltage", kV2),
    dgRow(0xED8F, kCurrent, 10, "Dc/0/Current", kA1),
    dgRow(0xED8E, kPower, 1, "Dc/0/Power", kW0),
    dgRow(0xEDEC, kTemperature, 100, "Dc/0/Temperature", kC0),
    dgRow(0x0382, kMidVoltage, 100, "Dc/0/MidVoltage", kV2),
    dgRow(0x0383, kMidVoltageDeviation, 10, "Dc/0/MidVoltageDeviation", kPct1),
    dgRow(0xED7D, kStarterVoltage, 100, "Dc/1/Voltage", kV2),
    dgRow(0xEEFF, kConsumed, 10, "ConsumedAmphours", kAh1),
    dgRow(0x0FFF, kSoc, 100, "Soc", kPct1),
    // Minutes into seconds.
    dgRow(0x0FFE, kTimeToGo, 1.0f / 60.0f, "TimeToGo", kS0),
    dgRow(0x031E, kAlarmReason, 0, nullptr),
    dgRow(0, kSpare, 0, nullptr),
    dgRow(0x034E, kRelay, 0, "Relay/0/State"),
    dgRow(0x0300, kHistory + 0, 10, "History/DeepestDischarge", kAh1),
    dgRow(0x0301, kHistory + 1, 10, "History/LastDischarge", kAh1),
    dgRow(0x0302, kHistory + 2, 10, "History/AverageDischarge", kAh1),
    dgRow(0x0303, kHistory + 3, 0, "History/ChargeCycles"),
    dgRow(0x0304, kHistory + 4, 0, "History/FullDischarges"),
    dgRow(0x0305, kHistory + 5, 10, "History/TotalAhDrawn", kAh1),
    dgRow(0x0306, kHistory + 6, 100, "History/MinimumVoltage", kV2),
    dgRow(0x0307, kHistory + 7, 100, "History/MaximumVoltage", kV2),
    dgRow(0x0308, kHistory + 8, 0, "History/TimeSinceLastFullCharge", kS0),
    dgRow(0x0309, kHistory + 9, 0, "History/AutomaticSyncs"),
    dgRow(0x030A, kHistory + 10, 0, "History/LowVoltageAlarms"),
    dgRow(0x030B, kHistory + 11, 0, "History/HighVoltageAlarms"),
    dgRow(0x030C, kHistory + 12, 0, "History/LowStarterVoltageAlarms"),
    dgRow(0x030D, kHistory + 13, 0, "History/HighStarterVoltageAlarms"),
    dgRow(0x030E, kHistory + 14, 100, "History/MinimumStarterVoltage", kV2),
    dgRow(0x030F, kHistory + 15, 100, "History/MaximumStarterVoltage", kV2),
    dgRow(0x0310, kHistory + 16, 100, "History/DischargedEnergy", kKwh2),
    dgRow(0x0311, kHistory + 17, 100, "History/ChargedEnergy", kKwh2),
};
// One row per item; a new row needs the array size raised with it.
static_assert(std::size(kRows) == DG_BATTERY_ITEMS);

// Alarm items by bit of the alarm reason.
constexpr struct {
    uint16_t item;
    uint8_t bit;
} kAlarmBits[] = {
    {kLowVoltage, 0},         {kHighVoltage, 1},    {kLowSoc, 2},          {kLowStarterVoltage, 3},
    {kHighStarterVoltage, 4}, {kLowTemperature, 5}, {kHighTemperature, 6}, {kMidVoltageAlarm, 7},
};

constexpr uint16_t kRegVoltage = 0xED8D;
constexpr uint16_t kRegCurrent = 0xED8F;
constexpr uint16_t kRegPower = 0xED8E;
constexpr uint16_t kRegTemperature = 0xEDEC;
constexpr uint16_t kRegStarterVoltage = 0xED7D;
constexpr uint16_t kRegMidVoltage = 0x0382;
constexpr uint16_t kRegAlarmReason = 0x031E;
// 273.15 K, the offset between the register's scale and Celsius.
constexpr int32_t kZeroCelsius = 27315; // 0.01 K

NxItem* item(DgService* s, uint16_t index) {
    return &s->battery.items[index];
}

void invalidate(DgService* s, uint16_t index) {
    nxItemInvalidate(item(s, index));
}

// Only one auxiliary input is wired at a time: a value on one of them tells which.
void auxiliaryInput(DgService* s, uint16_t id) {
    // A starter voltage, for example, sets HasStarterVoltage to 1 and the other two flags to 0,
    // then invalidates temperature, mid voltage and its deviation so that no stale readings
    // remain. Registers other than these three, the deviation included, leave the choice as it is.
    const bool starter = id == kRegStarterVoltage;
    const bool temperature = id == kRegTemperature;
    const bool mid = id == kRegMidVoltage;
    if (!starter && !temperature && !mid) {
        return;
    }
    dgItemSetInt(item(s, kHasStarterVoltage), starter ? 1 : 0);
    dgItemSetInt(item(s, kHasTemperature), temperature ? 1 : 0);
    dgItemSetInt(item(s, kHasMidVoltage), mid ? 1 : 0);
    if (!starter) {
        invalidate(s, kStarterVoltage);
    }
    if (!temperature) {
        invalidate(s, kTemperature);
    }
    if (!mid) {
        invalidate(s, kMidVoltage);
        invalidate(s, kMidVoltageDeviation);
    }
}

// Handles one register change: first the values derived from it (alarm items, power), then the row
// of the register itself, and last the choice of the auxiliary input. Registers without a row end
// at the row step.
void itemUpdate(DgService* s, uint16_t id, const NxVariant* value, const void*, uint8_t type,
                int valid) {
    nxLogInfo(kMod, "itemUpdate %4.4X %8.8X %d", id, value->value.Un32, valid);
    const bool isValid = nxVariantIsValid(value) != 0;
    if (id == kRegAlarmReason && isValid) {
        for (const auto& a : kAlarmBits) {
            // A set bit becomes 2 and a clear one 0. Reason 0x05 has bits 0 and 2, so LowVoltage
            // and LowSoc become 2 and the other six items 0. An invalid reason leaves the items as
            // they were.
            dgItemSetInt(item(s, a.item), (value->value.Un32 >> a.bit) & 1 ? 2 : 0);
        }
    }
    // Power is computed only while the store holds no valid power register, so a monitor that
    // reports power itself is not overridden. Either factor can trigger this, and both are read
    // from the store, since the update carries just one.
    if ((id == kRegVoltage || id == kRegCurrent) && nxtiIsValid(&s->store, kRegPower) == 0) {
        const NxVariant v = dgStoreValue(&s->store, kRegVoltage);
        const NxVariant i = dgStoreValue(&s->store, kRegCurrent);
        if (nxVariantIsValid(&v) && nxVariantIsValid(&i)) {
            // 0.01 V × 0.1 A = 1 mW
            const auto mw = static_cast<float>(v.value.Un32) * static_cast<float>(i.value.Sn32);
            dgItemSetFloat(item(s, kPower), mw / 1000.0f);
        }
    }
    // A copy, since the incoming value is const and only the temperature needs changing.
    NxVariant v = *value;
    if (id == kRegTemperature && isValid) {
        // 29815 becomes 2500, which the row's divisor of 100 turns into 25 C. The result must be
        // signed for temperatures below zero. An invalid value skips this and reaches the row
        // unchanged, where it invalidates the item.
        nxVariantSn32(&v, static_cast<int32_t>(value->value.Un32) - kZeroCelsius);
    }
    if (dgKindRowUpdate(kRows, std::size(kRows), s->battery.items, id, &v, type) == 0) {
        return;
    }
    // Cannot be null here: the update above found a row for the same id in the same table.
    const DgItemRow* r = dgRowFind(kRows, std::size(kRows), id);
    nxLogInfo(kMod, "Found item %s", r->path != nullptr ? r->path : "-");
    // An invalid value says nothing about the wiring, so it must not switch the flags.
    if (isValid) {
        auxiliaryInput(s, id);
    }
}

// Early monitors have no HEX protocol.
int hexSupported(uint32_t productId) {
    return productId >= 0x0200 && productId <= 0x0202 ? 0 : 1;
}

// The three flags start at 0 and stay there until a valid value shows which input is in use. Items
// must be added before they are set.
void init(DgService* s, uint32_t productId) {
    dgKindFound(s, kMod);
    // No set callback is given, and optional rows are included.
    dgItemsAdd(&s->root, kRows, std::size(kRows), s->battery.items, nullptr, nullptr, true);
    dgItemSetInt(item(s, kHasTemperature), 0);
    dgItemSetInt(item(s, kHasStarterVoltage), 0);
    dgItemSetInt(item(s, kHasMidVoltage), 0);
    // The serial number is fetched only from products that hexSupported accepts, so 0x0200 to
    // 0x0202 are not asked for it.
    if (hexSupported(productId) != 0) {
        nxtiFetch(&s->store, s->subscriber, NXTI_REG_SERIAL);
    }
}

// Two separate product ranges, both ends included. Keep them apart from those of the other kinds,
// because dgKindFor takes the first match.
int probe(uint32_t productId) {
    return (productId >= 0x0200 && productId <= 0x0205) ||
           (productId >= 0xA380 && productId <= 0xA38F);
}

// Only updates, the HEX check and the setup are specific to this kind; the null slots carry no
// function.
constexpr DeviceKindOps kOps = {
    .reserved = nullptr,
    .tick = nullptr,
    .beforeExitSecond = nullptr,
    .itemUpdate = itemUpdate,
    .hexSupported = hexSupported,
    .init = init,
    .beforeExitFirst = nullptr,
    .serviceName = nullptr,
};

} // namespace

const DgKind dgBatteryKind = {
    .name = "battery monitor",
    .probe = probe,
    .family = NXTI_FAMILY_BATTERY_MONITOR,
    .prefix = "com.rizovovodivaz.battery",
    .module = kMod,
    .ops = &kOps,
};
