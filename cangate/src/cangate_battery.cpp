/*
 * Turns CAN frames and register replies from batteries, battery monitors and a BMS into published
 * items, and writes monitor settings back to the device. Tables built at compile time tie an enum
 * index to an item path, a format and, for the monitor, a register. A create function allocates
 * the module data, adds the item rows and hooks the frame and register handlers. After that the
 * tick raises poll flags, the update turns them into register requests, and the replies come back
 * through the handlers. Product id and application version decide which layout, scaling and
 * settings apply, so batVersion has to run before monitor settings are taken.
 */
#include "cangate_battery.hpp"

#include "cangate_modules.hpp"

#include "J1939/J1939.hpp"
#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_field.hpp"
#include "nmea2k/n2k_product.hpp"
#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "plt/nx_log.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// 6 s over 120 counts puts one tick at 50 ms; a different tick rate would stretch or shrink the
// poll period.
constexpr uint16_t kPollTicks = 120; // registers are polled again every 6 s
// Default timeout of an item row; settings of the monitor get 0 instead.
constexpr uint8_t kItemTimeout = 8;
constexpr uint32_t kPgnSwitchBank1 = 127501;
constexpr uint32_t kPgnSwitchBank2 = 127502;
constexpr uint32_t kPgnDcDetailed = 127506;
constexpr uint32_t kPgnBatteryStatus = 127508;
constexpr uint16_t kRegRestore = 0x0004;
// Marks that no DC detailed frame has named the main battery's instance yet; batStatus drops its
// frames until then.
constexpr uint8_t kNoInstance = 255;

// ---- Battery family -------------------------------------------------------------------------

enum BatItem : uint8_t {
    // These values index both BatData::items and kBatNames, so a new entry needs its name at the
    // same position in that table, or the later items are published under a neighbour's path.
    B_DC0_V,
    B_DC0_I,
    B_DC0_P,
    B_DC0_T,
    B_DC1_V,
    B_CONSUMED,
    B_SOC,
    B_TTG,
    B_AL_ALARM,
    B_AL_LOW_V,
    B_AL_HIGH_V,
    B_AL_LOW_STARTER_V,
    B_AL_HIGH_STARTER_V,
    B_AL_LOW_SOC,
    B_AL_FUSE,
    B_AL_HIGH_T,
    B_AL_LOW_T,
    B_AL_HIGH_INT_T,
    B_RELAY_STATE,
    B_H_DEEPEST,
    B_H_LAST,
    B_H_AVERAGE,
    B_H_CYCLES,
    B_H_FULL,
    B_H_TOTAL_AH,
    B_H_MIN_V,
    B_H_MAX_V,
    B_H_SINCE_FULL,
    B_H_SYNCS,
    B_H_LOW_V_ALARMS,
    B_H_HIGH_V_ALARMS,
    B_H_LOW_STARTER_ALARMS,
    B_H_HIGH_STARTER_ALARMS,
    B_H_MIN_STARTER_V,
    B_H_MAX_STARTER_V,
    B_H_DISCHARGED,
    B_H_CHARGED,
    B_H_CLEAR,
    B_HAS_STARTER_V,
    B_HAS_MID_V,
    B_HAS_TEMPERATURE,
    B_HAS_SETTINGS,
    B_FLOOR_LINKED,
    B_RESTORE,
    B_LOCKED,
    B_CAPACITY,
    B_CHARGED_V,
    B_TAIL_I,
    B_CHARGED_TIME,
    B_EFFICIENCY,
    B_PEUKERT,
    B_THRESHOLD,
    B_TTG_PERIOD,
    B_FLOOR,
    // Holds register 0x1009 without being published: it has a null path and no entry in
    // kBatRowSpecs. It serves as the source for B_R_LOW_SOC_CLEAR while the discharge floor is
    // linked to the relay.
    B_RELAY_CLEAR_FLOOR,
    B_CURRENT_OFFSET,
    B_SYNCHRONIZE,
    B_ZERO_CURRENT,
    B_R_MODE,
    B_R_MIN_CLOSE,
    B_R_OFF_DELAY,
    B_R_LOW_SOC,
    B_R_LOW_SOC_CLEAR,
    B_R_LOW_V,
    B_R_LOW_V_CLEAR,
    B_R_HIGH_V,
    B_R_HIGH_V_CLEAR,
    B_R_FUSE,
    B_R_HIGH_T,
    B_R_HIGH_T_CLEAR,
    B_R_LOW_T,
    B_R_LOW_T_CLEAR,
    B_A_LOW_SOC,
    B_A_LOW_SOC_CLEAR,
    B_A_LOW_V,
    B_A_LOW_V_CLEAR,
    B_A_HIGH_V,
    B_A_HIGH_V_CLEAR,
    B_A_HIGH_T,
    B_A_HIGH_T_CLEAR,
    B_A_LOW_T,
    B_A_LOW_T_CLEAR,
    B_COUNT
};

// Path and display format of one item; a null path belongs to an item kept for internal use.
struct BatName {
    const char* path;
    NxVariantFmt fmt;
};

constexpr NxVariantFmt fmt(int decimals, const char* unit) {
    return {.decimals = decimals, .unit = unit};
}
constexpr NxVariantFmt kPlain{.decimals = 0, .unit = nullptr};

// Looked up by BatItem, not searched, so the order has to match the enum. Too many entries fail to
// compile, but a missing one just leaves null paths at the end.
constexpr std::array<BatName, B_COUNT> kBatNames = {{
    {"Dc/0/Voltage", fmt(2, "V")},
    {"Dc/0/Current", fmt(1, "A")},
    {"Dc/0/Power", fmt(0, "W")},
    {"Dc/0/Temperature", fmt(0, " degrees")},
    {"Dc/1/Voltage", fmt(2, "V")},
    {"ConsumedAmphours", fmt(1, "Ah")},
    {"Soc", fmt(1, "%")},
    {"TimeToGo", fmt(0, "s")},
    {"Alarms/Alarm", kPlain},
    {"Alarms/LowVoltage", kPlain},
    {"Alarms/HighVoltage", kPlain},
    {"Alarms/LowStarterVoltage", kPlain},
    {"Alarms/HighStarterVoltage", kPlain},
    {"Alarms/LowSoc", kPlain},
    {"Alarms/FuseBlown", kPlain},
    {"Alarms/HighTemperature", kPlain},
    {"Alarms/LowTemperature", kPlain},
    {"Alarms/HighInternalTemperature", kPlain},
    {"Relay/0/State", kPlain},
    {"History/DeepestDischarge", fmt(1, "Ah")},
    {"History/LastDischarge", fmt(1, "Ah")},
    {"History/AverageDischarge", fmt(1, "Ah")},
    {"History/ChargeCycles", kPlain},
    {"History/FullDischarges", kPlain},
    {"History/TotalAhDrawn", fmt(1, "Ah")},
    {"History/MinimumVoltage", fmt(2, "V")},
    {"History/MaximumVoltage", fmt(2, "V")},
    {"History/TimeSinceLastFullCharge", fmt(0, "s")},
    {"History/AutomaticSyncs", kPlain},
    {"History/LowVoltageAlarms", kPlain},
    {"History/HighVoltageAlarms", kPlain},
    {"History/LowStarterVoltageAlarms", kPlain},
    {"History/HighStarterVoltageAlarms", kPlain},
    {"History/MinimumStarterVoltage", fmt(2, "V")},
    {"History/MaximumStarterVoltage", fmt(2, "V")},
    {"History/DischargedEnergy", fmt(2, "kWh")},
    {"History/ChargedEnergy", fmt(2, "kWh")},
    {"History/Clear", kPlain},
    {"Settings/HasStarterVoltage", kPlain},
    {"Settings/HasMidVoltage", kPlain},
    {"Settings/HasTemperature", kPlain},
    {"Settings/HasSettings", kPlain},
    {"Settings/DischargeFloorLinkedToRelay", kPlain},
    {"Settings/RestoreDefaults", kPlain},
    {"Settings/Battery/Locked", kPlain},
    {"Settings/Battery/Capacity", fmt(1, "Ah")},
    {"Settings/Battery/ChargedVoltage", fmt(2, "V")},
    {"Settings/Battery/TailCurrent", fmt(1, "%")},
    {"Settings/Battery/ChargedDetectionTime", fmt(0, "min")},
    {"Settings/Battery/ChargeEfficiency", fmt(1, "%")},
    {"Settings/Battery/PeukertExponent", kPlain},
    {"Settings/Battery/CurrentThreshold", fmt(1, "A")},
    {"Settings/Battery/TTGAveragingPeriod", fmt(0, "min")},
    {"Settings/Battery/DischargeFloor", fmt(1, "%")},
    {nullptr, kPlain},
    {"Settings/Battery/CurrentOffset", kPlain},
    {"Settings/Battery/Synchronize", kPlain},
    {"Settings/Battery/ZeroCurrent", kPlain},
    {"Settings/Relay/Mode", kPlain},
    {"Settings/Relay/MinCloseTime", fmt(0, "min")},
    {"Settings/Relay/OffDelay", fmt(0, "min")},
    {"Settings/Relay/LowSoc", fmt(1, "%")},
    {"Settings/Relay/LowSocClear", fmt(1, "%")},
    {"Settings/Relay/LowVoltage", fmt(2, "V")},
    {"Settings/Relay/LowVoltageClear", fmt(2, "V")},
    {"Settings/Relay/HighVoltage", fmt(2, "V")},
    {"Settings/Relay/HighVoltageClear", fmt(2, "V")},
    {"Settings/Relay/FuseBlown", kPlain},
    {"Settings/Relay/HighBatteryTemperature", fmt(0, "K")},
    {"Settings/Relay/HighBatteryTemperatureClear", fmt(0, "K")},
    {"Settings/Relay/LowBatteryTemperature", fmt(0, "K")},
    {"Settings/Relay/LowBatteryTemperatureClear", fmt(0, "K")},
    {"Settings/Alarm/LowSoc", fmt(1, "%")},
    {"Settings/Alarm/LowSocClear", fmt(1, "%")},
    {"Settings/Alarm/LowVoltage", fmt(2, "V")},
    {"Settings/Alarm/LowVoltageClear", fmt(2, "V")},
    {"Settings/Alarm/HighVoltage", fmt(2, "V")},
    {"Settings/Alarm/HighVoltageClear", fmt(2, "V")},
    {"Settings/Alarm/HighBatteryTemperature", fmt(0, "K")},
    {"Settings/Alarm/HighBatteryTemperatureClear", fmt(0, "K")},
    {"Settings/Alarm/LowBatteryTemperature", fmt(0, "K")},
    {"Settings/Alarm/LowBatteryTemperatureClear", fmt(0, "K")},
}};

// Chooses the item table, the version limits and the receive handler in batCreate, and lets batReg
// keep settings registers to the monitor.
enum class BatKind : uint8_t { Battery, Monitor, Paired };

// State of one battery service. batCreate allocates it zeroed and hands it to the service, which
// gives it back through batFree.
struct BatData {
    // Holds a slot for each BatItem whatever the kind; decoders may set slots that the module does
    // not publish.
    NxItem items[B_COUNT];
    NxCanService* service;
    BatKind kind;
    // Ticks left until the next poll round. It starts at 0, which makes the first tick begin a
    // round at once.
    uint16_t pollCountdown;
    // The poll flags are requests still to be sent. batUpdate clears a request flag once the stack
    // has taken the request, so a refused one is tried again on the next update.
    uint8_t pollHistory;
    uint8_t pollProduct;
    uint8_t pollRelay;
    // Not raised by batTick: settings are read again after a change of B_HAS_SETTINGS or an
    // acknowledged restore, not in every poll round.
    uint8_t pollSettings;
    uint8_t pollBmsPresence;
    uint8_t pollVersion;
    // Lowest application version that has settings: 0 admits every version, while 0xFFFF keeps
    // them off for any version below it.
    uint16_t minVersionSettings;
    // Versions below this have the discharge floor linked to the relay; with 0 no version is
    // linked.
    uint16_t linkedBelow;
    // Set for a monitor at version 0x108 or lower, which counts its low state-of-charge alarm in
    // steps of 10 % instead of 0.1 %.
    uint8_t oldFirmware;
    // Instance of the main battery as last named by a DC detailed frame; status frames with
    // another instance go to Dc/1.
    uint8_t dcInstance;
    uint8_t alarmsKept[2]; // two switch-bank fields of the monitor that are not published
    NxCanRxHandler rx;     // the paired battery's own; the BMS holds the device's
};

// Offset from the start of BatData, which the bridge adds to the module data to find the item.
// B_DC0_V sits at offset 0, so an offset of 0 is a real item and cannot serve as an end mark.
constexpr uint32_t batOffset(BatItem i) {
    return static_cast<uint32_t>(offsetof(BatData, items) + sizeof(NxItem) * i);
}

// Takes path and format from kBatNames so that the three module tables cannot disagree about an
// item.
constexpr NxCanItemRow batRow(BatItem i, uint8_t timeout = kItemTimeout) {
    return {.path = kBatNames[i].path,
            .fmt = kBatNames[i].fmt,
            .offset = batOffset(i),
            .timeout = timeout,
            .reserved = 0,
            .rateMs = 0};
}

// Which of the three modules publish an item (in each module's order of the table), and
// whether the monitor publishes it without the item timeout.
enum BatModule : uint8_t { BAT = 1, MON = 2, PAIR = 4, MON_NO_TIMEOUT = 8 };
constexpr uint8_t kAll = BAT | MON | PAIR;
// Settings are read on demand and not in each poll round, so with a timeout they would lapse
// between two reads.
constexpr uint8_t kMonSetting = MON | MON_NO_TIMEOUT;

struct BatRowSpec {
    BatItem item;
    uint8_t in;
};

// The order here is the order of the rows in each module's table. B_RELAY_STATE is listed twice,
// for BAT and for MON, to give it a different place in each; the masks do not overlap, so no table
// holds it twice.
constexpr BatRowSpec kBatRowSpecs[] = {
    {B_DC0_V, kAll},
    {B_DC0_I, kAll},
    {B_DC0_P, kAll},
    {B_DC0_T, MON | PAIR},
    {B_DC1_V, BAT | MON},
    {B_CONSUMED, kAll},
    {B_SOC, kAll},
    {B_TTG, kAll},
    {B_AL_ALARM, BAT | MON},
    {B_AL_LOW_V, BAT | MON},
    {B_AL_HIGH_V, BAT | MON},
    {B_AL_LOW_STARTER_V, BAT},
    {B_AL_HIGH_STARTER_V, BAT},
    {B_AL_LOW_SOC, BAT | MON},
    {B_AL_FUSE, MON},
    {B_AL_HIGH_T, MON},
    {B_AL_LOW_T, MON},
    {B_AL_HIGH_INT_T, MON},
    {B_RELAY_STATE, BAT}, // the monitor has it among its relay settings
    {B_H_DEEPEST, kAll},
    {B_H_LAST, kAll},
    {B_H_AVERAGE, kAll},
    {B_H_CYCLES, kAll},
    {B_H_FULL, kAll},
    {B_H_TOTAL_AH, kAll},
    {B_H_MIN_V, kAll},
    {B_H_MAX_V, kAll},
    {B_H_SINCE_FULL, kAll},
    {B_H_SYNCS, kAll},
    {B_H_LOW_V_ALARMS, BAT | MON},
    {B_H_HIGH_V_ALARMS, BAT | MON},
    {B_H_LOW_STARTER_ALARMS, BAT},
    {B_H_HIGH_STARTER_ALARMS, BAT},
    {B_H_MIN_STARTER_V, BAT},
    {B_H_MAX_STARTER_V, BAT},
    {B_H_DISCHARGED, kAll},
    {B_H_CHARGED, kAll},
    {B_H_CLEAR, kMonSetting},
    {B_HAS_STARTER_V, BAT},
    {B_HAS_MID_V, BAT},
    {B_HAS_TEMPERATURE, BAT | PAIR | kMonSetting},
    {B_HAS_SETTINGS, kAll},
    {B_FLOOR_LINKED, kAll},
    {B_RESTORE, kMonSetting},
    {B_LOCKED, MON},
    {B_CAPACITY, kMonSetting},
    {B_CHARGED_V, kMonSetting},
    {B_TAIL_I, kMonSetting},
    {B_CHARGED_TIME, kMonSetting},
    {B_EFFICIENCY, kMonSetting},
    {B_PEUKERT, kMonSetting},
    {B_THRESHOLD, kMonSetting},
    {B_TTG_PERIOD, kMonSetting},
    {B_FLOOR, kMonSetting},
    {B_CURRENT_OFFSET, kMonSetting},
    {B_SYNCHRONIZE, kMonSetting},
    {B_ZERO_CURRENT, kMonSetting},
    {B_RELAY_STATE, MON},
    {B_R_MODE, kMonSetting},
    {B_R_MIN_CLOSE, kMonSetting},
    {B_R_OFF_DELAY, kMonSetting},
    {B_R_LOW_SOC, kMonSetting},
    {B_R_LOW_SOC_CLEAR, kMonSetting},
    {B_R_LOW_V, kMonSetting},
    {B_R_LOW_V_CLEAR, kMonSetting},
    {B_R_HIGH_V, kMonSetting},
    {B_R_HIGH_V_CLEAR, kMonSetting},
    {B_R_FUSE, kMonSetting},
    {B_R_HIGH_T, kMonSetting},
    {B_R_HIGH_T_CLEAR, kMonSetting},
    {B_R_LOW_T, kMonSetting},
    {B_R_LOW_T_CLEAR, kMonSetting},
    {B_A_LOW_SOC, kMonSetting},
    {B_A_LOW_SOC_CLEAR, kMonSetting},
    {B_A_LOW_V, kMonSetting},
    {B_A_LOW_V_CLEAR, kMonSetting},
    {B_A_HIGH_V, kMonSetting},
    {B_A_HIGH_V_CLEAR, kMonSetting},
    {B_A_HIGH_T, kMonSetting},
    {B_A_HIGH_T_CLEAR, kMonSetting},
    {B_A_LOW_T, kMonSetting},
    {B_A_LOW_T_CLEAR, kMonSetting},
};

// Counts at compile time, because the result is the array size that batRows needs as its template
// argument.
constexpr size_t batRowCount(BatModule module) {
    size_t n = 0;
    for (const BatRowSpec& r : kBatRowSpecs) {
        n += (r.in & module) != 0 ? 1 : 0;
    }
    return n;
}

// The item table of one module, in the order of the specs.
template <size_t N> constexpr std::array<NxCanItemRow, N> batRows(BatModule module) {
    // N has to be batRowCount of the same module. A larger N would leave blank rows with a null
    // path at the end; a smaller one would index past the array, which constant evaluation
    // rejects.
    std::array<NxCanItemRow, N> rows{};
    size_t n = 0;
    for (const BatRowSpec& r : kBatRowSpecs) {
        if ((r.in & module) != 0) {
            // The no-timeout bit concerns the monitor alone. B_HAS_TEMPERATURE, for example,
            // carries it but keeps the normal timeout in the battery and paired tables.
            const bool noTimeout = module == MON && (r.in & MON_NO_TIMEOUT) != 0;
            rows[n++] = batRow(r.item, noTimeout ? 0 : kItemTimeout);
        }
    }
    return rows;
}

constexpr auto kBatteryRows = batRows<batRowCount(BAT)>(BAT);
constexpr auto kMonitorRows = batRows<batRowCount(MON)>(MON);
constexpr auto kPairedRows = batRows<batRowCount(PAIR)>(PAIR);
// Adding a spec or changing its module bits changes these sizes, so the numbers have to be edited
// along with the table.
static_assert(kBatteryRows.size() == 37);
static_assert(kMonitorRows.size() == 73);
static_assert(kPairedRows.size() == 22);

// Lock test attached to register rows: returns 1 while B_LOCKED is valid and equal to 1. An
// invalid item counts as unlocked.
int batLocked(void* data, const NxVariant*, const NxCanRegRow*) {
    const NxItem& locked = static_cast<BatData*>(data)->items[B_LOCKED];
    if (!nxItemIsValid(&locked)) {
        return 0;
    }
    // Works on a copy, since nxVariantToN32 converts in place and would otherwise change the
    // published value.
    NxVariant v = locked.value;
    nxVariantToN32(&v, 0);
    return v.value.Un32 == 1;
}

// The factor is the worth of one register count. With 0.01, a Peukert exponent of 1.25 stands in
// the register as 125; with 0.1, a floor of 50 % stands as 500.
constexpr NxVariantScale kScale1{.offset = 0, .factor = 1};
constexpr NxVariantScale kScale01{.offset = 0, .factor = 0.1f};
constexpr NxVariantScale kScale001{.offset = 0, .factor = 0.01f};

// Builds one register row from an item index. The limits and the default are in the item's unit,
// not in register counts, and lock attaches batLocked.
constexpr NxCanRegRow regRow(uint32_t reg, BatItem item, uint32_t type, float min, float max,
                             float def, const NxVariantScale* scale, bool lock) {
    return {.reg = reg,
            .offset = batOffset(item),
            .type = type,
            .min = min,
            .max = max,
            .def = def,
            .scale = scale,
            .lock = lock ? batLocked : nullptr};
}

// Links the monitor's setting registers to their items, for reading in batReg and writing in
// batMonitorSet. The loops over it stop at the row with reg 0, so that row has to stay last and no
// real row may use register 0.
constexpr NxCanRegRow kMonitorRegs[] = {
    regRow(0x1000, B_CAPACITY, NX_UN16, 1, 9999, 200, &kScale1, true),
    regRow(0x1001, B_CHARGED_V, NX_UN16, 0, 90, 0, &kScale01, true),
    regRow(0x1002, B_TAIL_I, NX_UN16, 0.5f, 10, 4, &kScale01, true),
    regRow(0x1003, B_CHARGED_TIME, NX_UN16, 1, 50, 3, &kScale1, true),
    regRow(0x1004, B_EFFICIENCY, NX_UN16, 50, 99, 95, &kScale1, true),
    regRow(0x1005, B_PEUKERT, NX_UN16, 1, 1.5f, 1.25f, &kScale001, true),
    regRow(0x1006, B_THRESHOLD, NX_UN16, 0, 2, 0.1f, &kScale001, true),
    regRow(0x1007, B_TTG_PERIOD, NX_UN16, 0, 12, 3, &kScale1, true),
    regRow(0x1008, B_FLOOR, NX_UN16, 0, 99, 50, &kScale01, true),
    regRow(0x1009, B_RELAY_CLEAR_FLOOR, NX_UN16, 0, 99, 90, &kScale01, true),
    regRow(0x1034, B_CURRENT_OFFSET, NX_SN16, 0, 0, 0, &kScale1, true),
    regRow(0x102C, B_SYNCHRONIZE, NX_UN8, 0, 0, 0, &kScale1, true),
    regRow(0x1029, B_ZERO_CURRENT, NX_UN8, 0, 0, 0, &kScale1, false),
    regRow(0x034F, B_R_MODE, NX_UN16, 0, 3, 0, &kScale1, false),
    regRow(0x034E, B_RELAY_STATE, NX_UN8, 0, 1, 0, &kScale1, false),
    regRow(0x100A, B_R_MIN_CLOSE, NX_UN16, 0, 500, 0, &kScale1, false),
    regRow(0x100B, B_R_OFF_DELAY, NX_UN16, 0, 500, 0, &kScale1, false),
    regRow(0x0358, B_R_LOW_SOC, NX_UN16, 0, 99, 50, &kScale01, false),
    regRow(0x0359, B_R_LOW_SOC_CLEAR, NX_UN16, 0, 99, 90, &kScale01, false),
    regRow(0x0350, B_R_LOW_V, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x0351, B_R_LOW_V_CLEAR, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x0352, B_R_HIGH_V, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x0353, B_R_HIGH_V_CLEAR, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x0360, B_R_FUSE, NX_UN16, 0, 1, 1, &kScale1, false),
    regRow(0x035C, B_R_HIGH_T, NX_UN16, 0, 373, 318.15f, &kScale001, false),
    regRow(0x035D, B_R_HIGH_T_CLEAR, NX_UN16, 0, 373, 303.15f, &kScale001, false),
    regRow(0x035A, B_R_LOW_T, NX_UN16, 0, 373, 253.15f, &kScale001, false),
    regRow(0x035B, B_R_LOW_T_CLEAR, NX_UN16, 0, 373, 263.15f, &kScale001, false),
    regRow(0x0328, B_A_LOW_SOC, NX_UN16, 0, 99, 50, &kScale01, false),
    regRow(0x0329, B_A_LOW_SOC_CLEAR, NX_UN16, 0, 99, 90, &kScale01, false),
    regRow(0x0320, B_A_LOW_V, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x0321, B_A_LOW_V_CLEAR, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x0322, B_A_HIGH_V, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x0323, B_A_HIGH_V_CLEAR, NX_UN16, 0, 90, 0, &kScale001, false),
    regRow(0x032C, B_A_HIGH_T, NX_UN16, 0, 373, 318.15f, &kScale001, false),
    regRow(0x032D, B_A_HIGH_T_CLEAR, NX_UN16, 0, 373, 303.15f, &kScale001, false),
    regRow(0x032A, B_A_LOW_T, NX_UN16, 0, 373, 253.15f, &kScale001, false),
    regRow(0x032B, B_A_LOW_T_CLEAR, NX_UN16, 0, 373, 263.15f, &kScale001, false),
    regRow(0x1030, B_H_CLEAR, NX_UN8, 0, 0, 0, &kScale1, false),
    {.reg = 0,
     .offset = 0,
     .type = 0,
     .min = 0,
     .max = 0,
     .def = 0,
     .scale = nullptr,
     .lock = nullptr},
};

// Returns the row that stores an item, or null if it has none. The callers here pass items that
// are in the table.
const NxCanRegRow* regRowOf(BatItem item) {
    for (const NxCanRegRow* r = kMonitorRegs; r->reg != 0; ++r) {
        if (r->offset == batOffset(item)) {
            return r;
        }
    }
    return nullptr;
}

// ---- Small helpers ----------------------------------------------------------------------------

void setUn32(NxItem* item, uint32_t value) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantUn32(&v, value));
}

void setFloat(NxItem* item, float value) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantFloat(&v, value));
}

void invalidate(NxItem* item) {
    nxItemInvalidate(item);
}

// A valid value that counts as not 0; an invalid one counts as not 0 too.
bool notZero(const NxItem* item) {
    // An invalid item passes as set, so batReg goes on taking settings registers while
    // B_HAS_SETTINGS has no valid value.
    if (!nxItemIsValid(item)) {
        return true;
    }
    NxVariant v = item->value;
    nxVariantToN32(&v, 0);
    return v.value.Un32 != 0;
}

// The strict counterpart of notZero: an unknown value counts as no. It guards the floor link,
// which must not redirect values before the version is known.
bool validNonZero(const NxItem* item) {
    return nxItemIsValid(item) && notZero(item);
}

// Gives the raw payload of the message being handled without moving the nxIn read position, so a
// handler can peek at a byte and still has to skip it in the reader.
const uint8_t* rxData(uint16_t* length) {
    const J1939Msg* msg = j1939RxMsg();
    *length = msg->length;
    return j1939MsgDataConst(msg);
}

// The 2-bit field k after the instance byte; 3 ("not available") past the end of the data.
uint8_t switchField(const uint8_t* d, uint16_t length, unsigned k) {
    // Byte 0 is the instance, so fields start at bit 8, lowest bits first. Field 5 is at bit 18:
    // byte 2, shifted right by 2.
    const unsigned bit = 8 + 2 * k;
    if (bit / 8 >= length) {
        return 3;
    }
    return static_cast<uint8_t>(d[bit / 8] >> (bit % 8) & 3);
}

// An alarm field: 1 is published as 2 (alarm), 3 makes the item invalid.
void setAlarm(NxItem* item, uint8_t raw) {
    // Raw 0 and 2 pass unchanged, so 0, 1 and 2 come out as 0, 2 and 2.
    if (raw == 3) {
        invalidate(item);
    } else {
        setUn32(item, raw == 1 ? 2 : raw);
    }
}

// Reads four bytes or none: with fewer left, ok turns false, the result is 0 and the read position
// stays where it was.
uint32_t regU32(bool* ok) {
    *ok = nxInBytesLeft() >= 4;
    return *ok ? nxInU32Le() : 0;
}

// Reads a 32-bit register value and divides it by ten to the power of decimals. Raw 0xFFFFFF85,
// signed with one decimal, is -123 and becomes -12.3. Too little data makes the item invalid
// instead of leaving an old value.
void setScaled32(NxItem* item, bool isSigned, unsigned decimals) {
    bool ok;
    const uint32_t raw = regU32(&ok);
    if (!ok) {
        invalidate(item);
        return;
    }
    // Counters and seconds keep an integer type; going through float would lose precision for
    // large values.
    if (decimals == 0) {
        NxVariant v;
        if (isSigned) {
            nxItemSetLocal(item, nxVariantSn32(&v, static_cast<int32_t>(raw)));
        } else {
            nxItemSetLocal(item, nxVariantUn32(&v, raw));
        }
        return;
    }
    // The sign has to be applied at 32 bits before widening, or -123 would turn into 4294967173.
    const double x = isSigned ? static_cast<double>(static_cast<int32_t>(raw)) : raw;
    setFloat(item, static_cast<float>(x / std::pow(10.0, decimals)));
}

// ---- Battery family: frames ---------------------------------------------------------------

void batSwitchBank(BatData* b, const uint8_t* d, uint16_t length) {
    NxItem* it = b->items;
    const NxItem& pid = b->service->productId;
    NxVariant p = pid.value;
    nxVariantToN32(&p, 0);
    // The product id picks one of two field layouts. While it is still invalid, the frame is read
    // in the plain battery layout.
    const bool monitor = nxItemIsValid(&pid) && p.value.Un32 == CANGATE_PID_BATTERY_MONITOR;
    if (length < 1) {
        return;
    }
    // Plain layout: field 0 is the relay, field 1 the summary alarm published as it is, and the
    // five alarms follow from field 2, where 1 becomes 2. The instance byte is not looked at.
    if (!monitor) {
        const uint8_t relay = switchField(d, length, 0);
        const uint8_t alarm = switchField(d, length, 1);
        if (relay == 3) {
            invalidate(&it[B_RELAY_STATE]);
        } else {
            setUn32(&it[B_RELAY_STATE], relay);
        }
        if (alarm == 3) {
            invalidate(&it[B_AL_ALARM]);
        } else {
            setUn32(&it[B_AL_ALARM], alarm);
        }
        constexpr BatItem order[] = {B_AL_LOW_V, B_AL_HIGH_V, B_AL_LOW_SOC, B_AL_LOW_STARTER_V,
                                     B_AL_HIGH_STARTER_V};
        for (unsigned k = 0; k < std::size(order); ++k) {
            setAlarm(&it[order[k]], switchField(d, length, 2 + k));
        }
        return;
    }
    // The monitor's alarms are read from instance 0 alone. Its fields start directly with the
    // alarms; the relay state comes from register 0x034E instead.
    if (d[0] != 0) {
        return;
    }
    // Marks a field that goes to alarmsKept. That array has two places, so the order list may hold
    // no more than two of these marks.
    constexpr int kKept = -1;
    constexpr int order[] = {B_AL_LOW_V, B_AL_HIGH_V, B_AL_LOW_SOC, kKept,          kKept,
                             B_AL_FUSE,  B_AL_HIGH_T, B_AL_LOW_T,   B_AL_HIGH_INT_T};
    bool any = false;
    unsigned kept = 0;
    for (unsigned k = 0; k < std::size(order); ++k) {
        const uint8_t raw = switchField(d, length, k);
        const uint8_t value = raw == 1 ? 2 : raw;
        // Raw 1 and 2 both raise the summary alarm, while 3 (not available) does not. Kept fields
        // count too: field 3 alone at 1 publishes no single alarm but still sets Alarms/Alarm.
        any = any || value == 2;
        if (order[k] == kKept) {
            b->alarmsKept[kept++] = value;
        } else {
            setAlarm(&it[order[k]], raw);
        }
    }
    // The summary is 0 or 1, unlike the single alarms, which use 2. It is 0 as well when every
    // field is unavailable.
    setUn32(&it[B_AL_ALARM], any ? 1 : 0);
}

void batDcDetailed(BatData* b, const uint8_t* d, uint16_t length) {
    // A frame with another type in byte 2 is dropped before dcInstance is touched, so it cannot
    // redirect the voltage and current decoded by batStatus.
    if (length < 3 || d[2] != 0) {
        return;
    }
    // Opens batStatus, which needs this instance to tell the main battery from the other one. The
    // latest accepted frame wins.
    b->dcInstance = d[1];
    NxItem* it = b->items;
    if (length < 4 || d[3] == 255) {
        invalidate(&it[B_SOC]);
    } else {
        setFloat(&it[B_SOC], d[3]);
    }
    // Byte 4 is the state of health.
    if (length < 7) {
        invalidate(&it[B_TTG]);
        return;
    }
    // Little-endian minutes, published as seconds: bytes 0x3C 0x00 are 60 minutes, or 3600 s.
    // 0xFFFE and 0xFFFF carry no time and make the item invalid.
    const uint16_t minutes = static_cast<uint16_t>(d[5] | d[6] << 8);
    if (minutes > 0xFFFD) {
        invalidate(&it[B_TTG]);
    } else {
        setUn32(&it[B_TTG], minutes * 60u);
    }
}

void batStatus(BatData* b, const uint8_t* d, uint16_t length) {
    // Without a known main instance the voltage could land on the wrong item, so status frames are
    // ignored until batDcDetailed has accepted one frame.
    if (b->dcInstance == kNoInstance || length < 1) {
        return;
    }
    NxItem* it = b->items;
    // Byte 0 was only peeked at through d. The reader has to step over it, or the voltage would be
    // read one byte too early.
    nxInU8(); // instance
    if (d[0] != b->dcInstance) {
        // A null parent means that this module does not publish the item, as with the paired
        // battery, which has no Dc/1/Voltage.
        if (it[B_DC1_V].parent != nullptr) {
            nxInItemSn16Dec2(&it[B_DC1_V]);
        }
        return;
    }
    nxInItemSn16Dec2(&it[B_DC0_V]);
    nxInItemSn16Dec1(&it[B_DC0_I]);
    // Power is calculated here from the two values just read and takes the sign of the current:
    // 12.8 V at -10 A gives -128 W. If one of them is invalid, so is the power.
    if (nxItemIsValid(&it[B_DC0_V]) && nxItemIsValid(&it[B_DC0_I])) {
        NxVariant a = it[B_DC0_V].value;
        NxVariant c = it[B_DC0_I].value;
        nxVariantToFloat(&a);
        nxVariantToFloat(&c);
        setFloat(&it[B_DC0_P], a.value.Float * c.value.Float);
    } else {
        invalidate(&it[B_DC0_P]);
    }
    NxVariant t{};
    // The value arrives in kelvin, so 298.15 is published as 25 degrees. The temperature settings,
    // in contrast, stay in kelvin.
    if (nxInVariantScaled(&t, NX_UN16, 2, 1)) {
        nxVariantToFloat(&t);
        setFloat(&it[B_DC0_T], t.value.Float - 273.15f);
    } else {
        invalidate(&it[B_DC0_T]);
    }
}

void batFrame(void* ctx, NxCanBridgeDevice* sender) {
    auto* b = static_cast<BatData*>(ctx);
    const J1939Msg* msg = j1939RxMsg();
    // The four PGNs handled below are above 0xFFFF and lie on data page 1, so other pages are
    // dropped first.
    if (j1939IdDp(msg->msgId) != 1) {
        return;
    }
    uint16_t length;
    const uint8_t* d = rxData(&length);
    switch (j1939IdPgn(msg->msgId)) {
    case kPgnSwitchBank1:
    case kPgnSwitchBank2:
        // The field layout follows this service's own product id, so a switch-bank frame of
        // another device could be read with the wrong one.
        if (sender == b->service->device) {
            batSwitchBank(b, d, length);
        }
        break;
    case kPgnDcDetailed:
        batDcDetailed(b, d, length);
        break;
    case kPgnBatteryStatus:
        batStatus(b, d, length);
        break;
    default:
        break;
    }
}

// ---- Battery family: registers --------------------------------------------------------------

struct HistoryReg {
    uint16_t reg;
    BatItem item;
    bool isSigned;
    uint8_t decimals;
};
// Registers shared by the three battery kinds, each sent as a 32-bit value with the given number
// of decimals. 0xEEFF lies outside the 0x0300 block that batUpdate requests for the history.
constexpr HistoryReg kHistoryRegs[] = {
    {0x0300, B_H_DEEPEST, true, 1},
    {0x0301, B_H_LAST, true, 1},
    {0x0302, B_H_AVERAGE, true, 1},
    {0x0303, B_H_CYCLES, true, 0},
    {0x0304, B_H_FULL, true, 0},
    {0x0305, B_H_TOTAL_AH, true, 1},
    {0x0306, B_H_MIN_V, true, 2},
    {0x0307, B_H_MAX_V, true, 2},
    {0x0308, B_H_SINCE_FULL, true, 0},
    {0x0309, B_H_SYNCS, true, 0},
    {0x030A, B_H_LOW_V_ALARMS, true, 0},
    {0x030B, B_H_HIGH_V_ALARMS, true, 0},
    {0x030C, B_H_LOW_STARTER_ALARMS, true, 0},
    {0x030D, B_H_HIGH_STARTER_ALARMS, true, 0},
    {0x030E, B_H_MIN_STARTER_V, true, 2},
    {0x030F, B_H_MAX_STARTER_V, true, 2},
    {0x0310, B_H_DISCHARGED, false, 2},
    {0x0311, B_H_CHARGED, false, 2},
    {0xEEFF, B_CONSUMED, true, 1},
};

void batOldAlarmSoc(BatData* b, BatItem item) {
    if (nxInBytesLeft() < 2) {
        invalidate(&b->items[item]);
        return;
    }
    const uint16_t v = nxInU16Le();
    // A raw value up to 9 counts steps of 10 %, so 5 is published as 50 %.
    if (v <= 9) {
        setFloat(&b->items[item], v * 10.0f);
    } else {
        // Stored by a newer configurator in 0.1 %: written back in the 10-% steps this firmware
        // counts in.
        NxVariant x;
        // Raw 500 stands for 50 %. Setting it as a request leads to batMonitorSet, which converts
        // it to steps; a local set would change the item and leave the register as it was.
        nxItemSetValue(&b->items[item], nxVariantFloat(&x, v * 0.1f));
    }
}

// The order of the tests matters. History registers are taken for every kind, then the rest is
// left to the monitor, and the old-firmware alarm registers are caught before the table would
// scale them in 0.1 %.
void batReg(void* ctx, NxCanBridgeDevice*, NxCanRegKind kind, uint16_t reg) {
    auto* b = static_cast<BatData*>(ctx);
    if (kind == NXCAN_REG_ACK) {
        // An accepted restore changes the settings inside the device, so they are read again,
        // provided that the device is known to have any.
        if (reg == kRegRestore && nxCanRegStatus() == 0 &&
            nxItemIsValid(&b->items[B_HAS_SETTINGS])) {
            b->pollSettings = notZero(&b->items[B_HAS_SETTINGS]) ? 1 : 0;
        }
        return;
    }
    if (kind != NXCAN_REG_VALUE) {
        return;
    }
    for (const HistoryReg& h : kHistoryRegs) {
        if (h.reg == reg) {
            setScaled32(&b->items[h.item], h.isSigned, h.decimals);
            return;
        }
    }
    if (b->kind != BatKind::Monitor) {
        return;
    }
    // Through the table a raw 5 would become 0.5 %, where this firmware means 50 %.
    if (b->oldFirmware && (reg == 0x0328 || reg == 0x0329)) {
        batOldAlarmSoc(b, reg == 0x0328 ? B_A_LOW_SOC : B_A_LOW_SOC_CLEAR);
        return;
    }
    // The monitor starts with this item at 0, so settings that arrive before batVersion has seen a
    // version are dropped. batVersion then raises pollSettings to fetch them.
    if (!notZero(&b->items[B_HAS_SETTINGS])) {
        return;
    }
    bridgeRegValue(kMonitorRegs, reg, b);
    // While linked, the relay's state-of-charge limits mirror the discharge floor and its clear
    // value. Both are copied whichever register arrived, and batMonitorSet sends writes the
    // opposite way.
    if ((reg == 0x1008 || reg == 0x1009) && validNonZero(&b->items[B_FLOOR_LINKED])) {
        nxItemSetLocal(&b->items[B_R_LOW_SOC], &b->items[B_FLOOR].value);
        nxItemSetLocal(&b->items[B_R_LOW_SOC_CLEAR], &b->items[B_RELAY_CLEAR_FLOOR].value);
    }
}

// ---- Battery family: poll -------------------------------------------------------------------

void batTick(NxCanService* s, int) {
    auto* b = static_cast<BatData*>(s->moduleData);
    // The test for 0 comes first, so that a countdown of 0 starts a round instead of wrapping to
    // 65535.
    if (b->pollCountdown == 0 || --b->pollCountdown == 0) {
        b->pollHistory = b->pollProduct = b->pollRelay = b->pollBmsPresence = b->pollVersion = 1;
        b->pollCountdown = kPollTicks;
    }
}

// Derives the settings, link and old-firmware flags from the application version of the last unit.
// With no unit known nothing changes, and the next poll round tries again.
void batVersion(BatData* b, const NxCanDevice* dev) {
    NxDevCfu* unit = bridgeLastUnit(dev);
    if (unit == nullptr) {
        return;
    }
    const auto v = static_cast<uint16_t>(unit->appVersion);
    NxItem* it = b->items;
    const bool hadSettings = nxItemIsValid(&it[B_HAS_SETTINGS]);
    NxVariant before = it[B_HAS_SETTINGS].value;
    nxVariantToN32(&before, 0);
    // For the monitor, 0x108 gives settings, linked and old firmware; 0x109 gives settings alone.
    // The plain and paired batteries end up without settings through their limit of 0xFFFF.
    const uint32_t hasSettings = v >= b->minVersionSettings ? 1 : 0;
    setUn32(&it[B_HAS_SETTINGS], hasSettings);
    setUn32(&it[B_FLOOR_LINKED], v < b->linkedBelow ? 1 : 0);
    // Asks for the settings when the flag becomes known or changes, so an unchanged version does
    // not reload them every round.
    if (!hadSettings || before.value.Un32 != hasSettings) {
        b->pollSettings = static_cast<uint8_t>(hasSettings);
    }
    b->oldFirmware = v <= 0x108 && unit->productId == CANGATE_PID_BATTERY_MONITOR ? 1 : 0;
}

// Sends whatever the poll flags ask for. A flag with two requests is cleared after both are
// accepted, so the first may be sent again if the second was refused.
void batUpdate(NxCanService* s) {
    auto* b = static_cast<BatData*>(s->moduleData);
    const NxCanDevice* dev = &s->device->dev;
    // The mask leaves the low five bits open, so one request covers 0x0300 to 0x031F and with it
    // the history rows up to 0x0311.
    if (b->pollHistory && nxCanRegRequestDevMask(dev, 0x0300, 0xFFE0)) {
        b->pollHistory = 0;
    }
    if (b->pollRelay && nxCanRegRequestDev(dev, 0x034E)) {
        b->pollRelay = 0;
    }
    if (b->pollProduct && nxCanRegRequestDev(dev, NXCAN_REG_PRODUCT) &&
        nxCanRegRequestDev(dev, NXCAN_REG_APP_VERSION)) {
        b->pollProduct = 0;
        s->device->dev.requestFlags |= N2K_PRODUCT_REQUEST;
    }
    // Works with the version already stored for the device. The answer to a request sent just
    // above is picked up in the next poll round.
    if (b->pollVersion) {
        batVersion(b, dev);
        b->pollVersion = 0;
    }
    // The first mask spans 0x1000 to 0x103F; the second leaves seven bits open and takes in the
    // alarm and relay settings from 0x0320 to 0x0360.
    if (b->pollSettings && nxCanRegRequestDevMask(dev, 0x1000, 0xFFC0) &&
        nxCanRegRequestDevMask(dev, 0x0320, 0xFF80)) {
        b->pollSettings = 0;
    }
    if (s->linked != nullptr && s->linked->update != nullptr) {
        s->linked->update(s->linked);
    }
    if (b->pollBmsPresence) {
        b->pollBmsPresence = 0;
        // A BMS anywhere on the bus locks the monitor's battery settings. The lock is set again in
        // each poll round that finds one; otherwise the item timeout applies, and batLocked treats
        // an invalid lock as open.
        if (b->kind == BatKind::Monitor && dev->units != nullptr &&
            dev->units->productId == CANGATE_PID_BATTERY_MONITOR) {
            for (NxCanDevice* other = j1939NmtFirst(); other != nullptr; other = other->next) {
                if (other->units != nullptr && other->units->productId == CANGATE_PID_BMS) {
                    setUn32(&b->items[B_LOCKED], 1);
                    break;
                }
            }
        }
    }
}

// ---- Battery monitor writes -------------------------------------------------------------------

int batMonitorSet(NxItem* item, void* ctx, const NxVariant* value) {
    // Returns 1 for a write that was taken and 0 for a refused one. The special cases come before
    // the table search, because the linked and old-firmware items also have plain rows that would
    // match.
    auto* b = static_cast<BatData*>(ctx);
    NxCanService* s = b->service;
    NxItem* it = b->items;
    // The lock follows the search for a BMS in batUpdate and cannot be changed from outside.
    if (item == &it[B_LOCKED]) {
        return 0;
    }
    if (item == &it[B_RESTORE]) {
        NxVariant v = *value;
        if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
            return 0;
        }
        nxVariantToN32(&v, 0);
        // Writing 0 is accepted without sending anything, as 0 is the resting value of this item.
        if (v.value.Un32 == 0) {
            return 1;
        }
        // The command is the register number with no data. If no transmit buffer can be started
        // the write is refused and the item stays as it was.
        if (!nxCanRegTxStart(s->device->dev.nad, kRegRestore, 0)) {
            return 0;
        }
        j1939SfTxEnd();
        // Shows the written value briefly and returns to 0, ready for the next command. The
        // settings are read again once batReg sees the acknowledgement.
        nxItemSetLocal(item, value);
        setUn32(item, 0);
        return 1;
    }
    // While linked, a write to a relay limit goes to the floor registers 0x1008 or 0x1009, and the
    // relay item follows when the value comes back through batReg. These two rows carry batLocked,
    // which the relay rows do not.
    if ((item == &it[B_R_LOW_SOC] || item == &it[B_R_LOW_SOC_CLEAR]) &&
        validNonZero(&it[B_FLOOR_LINKED])) {
        return bridgeRegWrite(s, value,
                              regRowOf(item == &it[B_R_LOW_SOC] ? B_FLOOR : B_RELAY_CLEAR_FLOOR));
    }
    if ((item == &it[B_A_LOW_SOC] || item == &it[B_A_LOW_SOC_CLEAR]) && b->oldFirmware) {
        NxVariant v = *value;
        if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
            return 0;
        }
        nxVariantToN32(&v, 0);
        int32_t percent = v.value.Sn32;
        // Nine steps is the highest count that batOldAlarmSoc reads as tens of percent, so more
        // than 90 % cannot be stored.
        if (percent > 90) {
            percent = 90;
        }
        NxVariant scaled;
        // Adds half a step and scales for the row's 0.1 factor: 50 becomes 0.55, or 5.5 register
        // counts, and 90 becomes 9.5.
        nxVariantFloat(&scaled, static_cast<float>(percent + 5) * 0.01f);
        return bridgeRegWrite(s, &scaled,
                              regRowOf(item == &it[B_A_LOW_SOC] ? B_A_LOW_SOC : B_A_LOW_SOC_CLEAR));
    }
    for (const NxCanRegRow* r = kMonitorRegs; r->reg != 0; ++r) {
        // Compares addresses, since a row knows its item just by the offset into this BatData.
        if (bridgeItemAt(b, r->offset) == item) {
            return bridgeRegWrite(s, value, r);
        }
    }
    return 0;
}

// ---- Battery family: create -----------------------------------------------------------------

void batFree(void* data) {
    auto* b = static_cast<BatData*>(data);
    // The paired battery's handler lies inside this object, so it has to be unhooked before the
    // delete, or the bridge would keep a pointer into freed memory.
    if (b->rx.linked) {
        bridgeRxHandlerRemove(&b->rx);
    }
    delete b;
}

// Shared by the three battery modules. Returns 0 without touching the service if memory runs out,
// otherwise 1.
int batCreate(NxCanService* s, BatKind kind) {
    auto* b = new (std::nothrow) BatData{};
    if (b == nullptr) {
        return 0;
    }
    b->service = s;
    b->kind = kind;
    b->dcInstance = kNoInstance;
    // Lets the first update poll without waiting for a tick. pollSettings stays 0 until batVersion
    // finds that there are settings to read.
    b->pollHistory = b->pollProduct = b->pollRelay = b->pollVersion = 1;
    // Has to be set before the rows are added: they carry offsets only, and bridgeAddItemRows gets
    // the base address through the service.
    s->moduleData = b;
    s->freeModuleData = batFree;
    NxItem* it = b->items;
    switch (kind) {
    case BatKind::Battery:
        bridgeAddItemRows(kBatteryRows.data(), kBatteryRows.size(), s);
        setUn32(&it[B_HAS_TEMPERATURE], 0);
        setUn32(&it[B_HAS_STARTER_V], 1);
        setUn32(&it[B_HAS_MID_V], 0);
        b->minVersionSettings = 0xFFFF;
        b->linkedBelow = 0xFFFF;
        break;
    case BatKind::Monitor:
        s->regCtx.table = kMonitorRegs;
        bridgeAddItemRows(kMonitorRows.data(), kMonitorRows.size(), s);
        setUn32(&it[B_HAS_TEMPERATURE], 1);
        setUn32(&it[B_LOCKED], 0);
        setUn32(&it[B_HAS_SETTINGS], 0);
        setUn32(&it[B_RESTORE], 0);
        // Every version has settings, and versions up to 0x108 have the floor linked to the relay.
        b->minVersionSettings = 0;
        b->linkedBelow = 0x109;
        // The monitor's own write rules come before the rows'.
        for (const NxCanRegRow* r = kMonitorRegs; r->reg != 0; ++r) {
            nxItemSetSetValueCallback(bridgeItemAt(b, r->offset), batMonitorSet, b);
        }
        // These two items have no register row, so the loop above does not reach them.
        nxItemSetSetValueCallback(&it[B_LOCKED], batMonitorSet, b);
        nxItemSetSetValueCallback(&it[B_RESTORE], batMonitorSet, b);
        break;
    case BatKind::Paired:
        bridgeAddItemRows(kPairedRows.data(), kPairedRows.size(), s);
        setUn32(&it[B_HAS_TEMPERATURE], 1);
        setUn32(&it[B_HAS_SETTINGS], 0);
        b->minVersionSettings = 0xFFFF;
        // No version is below 0, so the link flag stays 0.
        b->linkedBelow = 0;
        break;
    }
    s->tick = batTick;
    s->update = batUpdate;
    // A paired battery shares its device with the BMS, so taking the device's handler here would
    // cut the BMS off from its frames.
    NxCanRxHandler* rx = kind == BatKind::Paired ? &b->rx : &s->device->rx;
    bridgeRxListen(rx, s->device, batFrame, batReg, b);
    return 1;
}

int batteryCreate(NxCanService* s) {
    return batCreate(s, BatKind::Battery);
}
int batteryMonitorCreate(NxCanService* s) {
    return batCreate(s, BatKind::Monitor);
}
int pairedBatteryCreate(NxCanService* s) {
    return batCreate(s, BatKind::Paired);
}

// ---- BMS ------------------------------------------------------------------------------------

enum BmsItem : uint8_t {
    // Index into BmsData::items; kBmsRows names the index in each row, so its order sets the
    // publishing order and need not follow the enum.
    M_STATE,
    M_ERROR,
    M_SWITCH,
    M_BALANCING,
    M_NR_BATTERIES,
    M_PARALLEL,
    M_SERIES,
    M_CELLS,
    M_MIN_CELL_V,
    M_MAX_CELL_V,
    M_SHUTDOWNS,
    M_LAST_ERROR1,
    M_LAST_ERROR2,
    M_LAST_ERROR3,
    M_LAST_ERROR4,
    M_ALLOW_CHARGE,
    M_ALLOW_DISCHARGE,
    M_EXTERNAL_RELAY,
    M_H_MIN_CELL_V,
    M_H_MAX_CELL_V,
    M_COUNT
};

// State of one BMS service, zeroed on allocation and released by bmsFree. The countdown and the
// flags work as in BatData.
struct BmsData {
    NxItem items[M_COUNT];
    NxCanService* service;
    uint16_t pollCountdown;
    uint8_t pollCellHistory;
    uint8_t pollState;
    uint8_t pollErrorHistory;
    uint8_t pollSystem;
    // Raised at creation and not by bmsTick, so the product is asked for until the requests are
    // accepted and then left alone.
    uint8_t pollProduct;
};

constexpr NxCanItemRow bmsRow(BmsItem i, const char* path, NxVariantFmt f = kPlain) {
    return {.path = path,
            .fmt = f,
            .offset = static_cast<uint32_t>(offsetof(BmsData, items) + sizeof(NxItem) * i),
            .timeout = kItemTimeout,
            .reserved = 0,
            .rateMs = 0};
}

constexpr NxCanItemRow kBmsRows[] = {
    bmsRow(M_STATE, "State"),
    bmsRow(M_ERROR, "Error"),
    bmsRow(M_SWITCH, "SystemSwitch"),
    bmsRow(M_BALANCING, "Balancing"),
    bmsRow(M_NR_BATTERIES, "System/NrOfBatteries"),
    bmsRow(M_PARALLEL, "System/BatteriesParallel"),
    bmsRow(M_SERIES, "System/BatteriesSeries"),
    bmsRow(M_CELLS, "System/NrOfCellsPerBattery"),
    bmsRow(M_MIN_CELL_V, "System/MinCellVoltage", fmt(2, "V")),
    bmsRow(M_MAX_CELL_V, "System/MaxCellVoltage", fmt(2, "V")),
    bmsRow(M_SHUTDOWNS, "Diagnostics/ShutDownsDueError"),
    bmsRow(M_LAST_ERROR1, "Diagnostics/LastError1"),
    bmsRow(M_LAST_ERROR2, "Diagnostics/LastError2"),
    bmsRow(M_LAST_ERROR3, "Diagnostics/LastError3"),
    bmsRow(M_LAST_ERROR4, "Diagnostics/LastError4"),
    bmsRow(M_ALLOW_CHARGE, "Io/AllowToCharge"),
    bmsRow(M_ALLOW_DISCHARGE, "Io/AllowToDischarge"),
    bmsRow(M_EXTERNAL_RELAY, "Io/ExternalRelay"),
    bmsRow(M_H_MIN_CELL_V, "History/MinimumCellVoltage", fmt(2, "V")),
    bmsRow(M_H_MAX_CELL_V, "History/MaximumCellVoltage", fmt(2, "V")),
};
static_assert(std::size(kBmsRows) == 20);

// Takes one byte per item in the order of the list. When the data runs out, the remaining items
// become invalid: two bytes for four items set the first two.
void bmsBytes(BmsData* m, const BmsItem* items, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        if (nxInBytesLeft() < 1) {
            invalidate(&m->items[items[i]]);
        } else {
            setUn32(&m->items[items[i]], nxInU8());
        }
    }
}

// Decodes values only; acknowledgements are ignored, as the BMS service writes no registers.
void bmsReg(void* ctx, NxCanBridgeDevice*, NxCanRegKind kind, uint16_t reg) {
    auto* m = static_cast<BmsData*>(ctx);
    if (kind != NXCAN_REG_VALUE) {
        return;
    }
    NxItem* it = m->items;
    bool ok = true;
    switch (reg) {
    case 0x0370: {
        const uint32_t flags = regU32(&ok);
        const BmsItem targets[] = {M_SWITCH, M_BALANCING, M_ALLOW_CHARGE, M_ALLOW_DISCHARGE,
                                   M_EXTERNAL_RELAY};
        // The five items come from one flag word, so they become invalid together.
        if (!ok) {
            for (BmsItem t : targets) {
                invalidate(&it[t]);
            }
            break;
        }
        setUn32(&it[M_SWITCH], flags >> 7 & 1);
        setUn32(&it[M_BALANCING], flags >> 6 & 1);
        // Bits 0 and 2 forbid charging and discharging, so they are inverted. Flags 0x81 give
        // switch and external relay 1, charging 0 and discharging 1.
        setUn32(&it[M_ALLOW_CHARGE], (flags & 1) == 0 ? 1 : 0);
        setUn32(&it[M_ALLOW_DISCHARGE], (flags & 4) == 0 ? 1 : 0);
        setUn32(&it[M_EXTERNAL_RELAY], flags >> 7 & 1);
        break;
    }
    case 0x0371: {
        const BmsItem items[] = {M_STATE};
        bmsBytes(m, items, 1);
        break;
    }
    case 0x0372: {
        const uint32_t bits = regU32(&ok);
        if (!ok) {
            invalidate(&it[M_ERROR]);
            break;
        }
        uint32_t error = 0;
        // The lowest set bit wins: 0x0C has bits 2 and 3 set and gives error 2. Bit 0 gives 0, the
        // same as no bit at all, and bit 31 is not looked at.
        for (uint32_t bit = 0; bit <= 30; ++bit) {
            if (bits >> bit & 1) {
                error = bit;
                break;
            }
        }
        setUn32(&it[M_ERROR], error);
        break;
    }
    case 0x0380: {
        // The order of the bytes in the register, in which the cell count comes second, unlike the
        // enum.
        const BmsItem items[] = {M_NR_BATTERIES, M_CELLS, M_PARALLEL, M_SERIES};
        bmsBytes(m, items, 4);
        break;
    }
    case 0x0384:
        // Minimum and maximum follow each other in the data, and each call moves the reader on, so
        // the two lines cannot be swapped.
        nxInItemUn16Dec2Checked(&it[M_H_MIN_CELL_V]);
        nxInItemUn16Dec2Checked(&it[M_H_MAX_CELL_V]);
        break;
    case 0xEEFC:
        if (nxInBytesLeft() < 2) {
            invalidate(&it[M_SHUTDOWNS]);
        } else {
            setUn32(&it[M_SHUTDOWNS], nxInU16Le());
        }
        break;
    case 0xEEFE: {
        const BmsItem items[] = {M_LAST_ERROR1, M_LAST_ERROR2, M_LAST_ERROR3, M_LAST_ERROR4};
        bmsBytes(m, items, 4);
        break;
    }
    default:
        break;
    }
}

void bmsFrame(void* ctx, NxCanBridgeDevice*) {
    auto* m = static_cast<BmsData*>(ctx);
    const J1939Msg* msg = j1939RxMsg();
    if (j1939IdPgn(msg->msgId) != kPgnBatteryStatus || msg->length < 1) {
        return;
    }
    // Reading the instance also moves the reader to the voltage. Instance 1 carries the lowest
    // cell voltage and instance 2 the highest; other instances are left alone.
    const uint8_t instance = nxInU8();
    if (instance == 1) {
        nxInItemSn16Dec2(&m->items[M_MIN_CELL_V]);
    } else if (instance == 2) {
        nxInItemSn16Dec2(&m->items[M_MAX_CELL_V]);
    }
}

void bmsTick(NxCanService* s, int arg) {
    auto* m = static_cast<BmsData*>(s->moduleData);
    if (m->pollCountdown == 0 || --m->pollCountdown == 0) {
        m->pollCellHistory = m->pollState = m->pollErrorHistory = m->pollSystem = 1;
        m->pollCountdown = kPollTicks;
    }
    // The linked service gets its tick through the BMS, which keeps its poll countdown running.
    if (s->linked != nullptr && s->linked->tick != nullptr) {
        s->linked->tick(s->linked, arg);
    }
}

void bmsUpdate(NxCanService* s) {
    auto* m = static_cast<BmsData*>(s->moduleData);
    const NxCanDevice* dev = &s->device->dev;
    if (m->pollCellHistory && nxCanRegRequestDev(dev, 0x0384)) {
        m->pollCellHistory = 0;
    }
    // The open low two bits cover 0x0370 to 0x0373, and so the flags, state and error registers in
    // one request.
    if (m->pollState && nxCanRegRequestDevMask(dev, 0x0370, 0xFFFC)) {
        m->pollState = 0;
    }
    // Covers 0xEEFC to 0xEEFF: the shutdown counter, the last errors and also the consumed
    // amp-hours, which batReg decodes.
    if (m->pollErrorHistory && nxCanRegRequestDevMask(dev, 0xEEFC, 0xFFFC)) {
        m->pollErrorHistory = 0;
    }
    if (m->pollSystem && nxCanRegRequestDev(dev, 0x0380)) {
        m->pollSystem = 0;
    }
    if (m->pollProduct && nxCanRegRequestDev(dev, NXCAN_REG_PRODUCT) &&
        nxCanRegRequestDev(dev, NXCAN_REG_APP_VERSION)) {
        m->pollProduct = 0;
        s->device->dev.requestFlags |= N2K_PRODUCT_REQUEST;
    }
    if (s->linked != nullptr && s->linked->update != nullptr) {
        s->linked->update(s->linked);
    }
}

// There is nothing to unhook: the BMS listens through the device's handler, which is not part of
// BmsData.
void bmsFree(void* data) {
    delete static_cast<BmsData*>(data);
}

int bmsCreate(NxCanService* s) {
    auto* m = new (std::nothrow) BmsData{};
    if (m == nullptr) {
        return 0;
    }
    m->service = s;
    // Raises every poll flag so that the first update asks for everything without waiting for a
    // tick.
    m->pollCellHistory = m->pollState = m->pollErrorHistory = m->pollSystem = m->pollProduct = 1;
    s->moduleData = m;
    s->freeModuleData = bmsFree;
    bridgeAddItemRows(kBmsRows, std::size(kBmsRows), s);
    s->tick = bmsTick;
    s->update = bmsUpdate;
    bridgeRxListen(&s->device->rx, s->device, bmsFrame, bmsReg, m);
    return 1;
}

} // namespace

const NxCanModule cangateBatteryModule = {.name = "battery", .create = batteryCreate};
const NxCanModule cangateBatteryMonitorModule = {.name = "battery monitor",
                                                 .create = batteryMonitorCreate};
const NxCanModule cangatePairedBatteryModule = {.name = "paired battery",
                                                .create = pairedBatteryCreate};
const NxCanModule cangateBmsModule = {.name = "bms", .create = bmsCreate};

// Runs a service's own frame handler on the message being received. Does nothing before the module
// data exists or when no frame handler is hooked.
void batteryDecodeFrame(NxCanService* service) {
    if (service->moduleData == nullptr) {
        return;
    }
    // The same choice as in batCreate: a service with a primary listens through the handler in its
    // BatData. The cast relies on such a service being a paired battery, as BmsData has no
    // handler.
    NxCanRxHandler* h = service->primary != nullptr
                            ? &static_cast<BatData*>(service->moduleData)->rx
                            : &service->device->rx;
    if (h->frame != nullptr) {
        // Another handler may already have read from this message, so the reader goes back to the
        // start of the data.
        j1939RxRewind();
        h->frame(h->ctx, service->device);
    }
}

// Counterpart of batteryDecodeFrame for register messages, with the same choice of handler; kind
// and reg are passed on unchanged.
void batteryDecodeRegister(NxCanService* service, NxCanRegKind kind, uint16_t reg) {
    if (service->moduleData == nullptr) {
        return;
    }
    NxCanRxHandler* h = service->primary != nullptr
                            ? &static_cast<BatData*>(service->moduleData)->rx
                            : &service->device->rx;
    if (h->reg != nullptr) {
        h->reg(h->ctx, service->device, kind, reg);
    }
}
