// Solar chargers: values, settings written back to the charger, the capabilities that decide
// which optional items exist, the error-code hold, and the daily history records.
#include "dirgate_service.hpp"

#include "plt/nx_log.hpp"
#include "plt/plt.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// Turns a charger's registers into D-Bus items and writes its settings back. init adds the fixed
// rows and the history items, then fetches the capabilities; their answer arrives in itemUpdate
// like the other registers and adds the optional rows. Values pass from there through the row
// table to the items, with detours for the error code, the state, the link's charge current and
// the history records. D-Bus writes take the opposite path through solarWrite or
// linkChargeCurrentWrite into the store. The shared state is in s->solar: which rows are active,
// how long an error is held back, and how much history is known.
constexpr const char* kMod = "solar";

// These index DgSolar::items, and kCapabilities has to stay last, as an assert below ties it to
// the array size. There are 22 items for 23 rows, because two registers share kLinkChargeCurrent.
enum : uint16_t {
    kBatteryVoltage,
    kBatteryCurrent,
    kPvVoltage,
    kPvCurrent,
    kPvPower,
    kErrorCode,
    kState,
    kLoadState,
    kLoadCurrent,
    kRelay,
    kYieldUser,
    kDay0Yield,
    kDay0MaxPower,
    kDay1Yield,
    kDay1MaxPower,
    kChargeCurrentLimit,
    kBmsPresent,
    kLinkChargeVoltage,
    kLinkNetworkMode,
    kLinkNetworkStatus,
    kLinkChargeCurrent,
    kCapabilities,
};

constexpr NxVariantFmt kNone = DG_FMT_NONE;
constexpr NxVariantFmt kV2{2, "V"};
constexpr NxVariantFmt kA1{1, "A"};
constexpr NxVariantFmt kW0{0, "W"};
constexpr NxVariantFmt kKwh2{2, "kWh"};
// The history has no units, but as many decimals as the record's resolution has.
constexpr NxVariantFmt kDec2{2, nullptr};
constexpr NxVariantFmt kDec1{1, nullptr};
constexpr uint16_t kRate = 1000;

constexpr uint16_t kRegPvVoltage = 0xEDBB;
constexpr uint16_t kRegPvPower = 0xEDBC;
constexpr uint16_t kRegErrorCode = 0xEDDA;
constexpr uint16_t kRegState = 0x0201;
constexpr uint16_t kRegChargeCurrentLimit = 0xEDF0;
constexpr uint16_t kRegBmsPresent = 0xEDE8;
constexpr uint16_t kRegNetworkMode = 0x200E;
constexpr uint16_t kRegNetworkStatus = 0x200F;
constexpr uint16_t kRegLinkChargeCurrentPercent = 0x2014;
constexpr uint16_t kRegLinkChargeCurrent = 0x2015;
constexpr uint16_t kRegDaySequence = 0xEC01;

// A divisor scales the register into a float, so 1325 with divisor 100 becomes 13.25; divisor 0
// keeps the integer, while 1 still makes a float. A last argument of 1 leaves the row out until
// capabilities adds it.
constexpr DgItemRow kRows[] = {
    dgRow(0xED8D, kBatteryVoltage, 100, "Dc/0/Voltage", kV2, kRate),
    dgRow(0xED8F, kBatteryCurrent, 10, "Dc/0/Current", kA1, kRate),
    dgRow(kRegPvVoltage, kPvVoltage, 100, "Pv/V", kV2, kRate),
    dgRow(0xEDBD, kPvCurrent, 10, "Pv/I", kA1, kRate),
    dgRow(kRegPvPower, kPvPower, 100, "Yield/Power", kW0, kRate),
    dgRow(kRegErrorCode, kErrorCode, 0, "ErrorCode", kNone, 0),
    dgRow(kRegState, kState, 0, "State", kNone, kRate),
    dgRow(0xEDA8, kLoadState, 0, "Load/State", kNone, kRate, 1),
    dgRow(0xEDAD, kLoadCurrent, 10, "Load/I", kA1, kRate, 1),
    dgRow(0x034E, kRelay, 0, "Relay/0/State", kNone, kRate, 1),
    dgRow(0xEDDC, kYieldUser, 100, "Yield/User", kKwh2, kRate),
    dgRow(0xEDD3, kDay0Yield, 100, "History/Daily/0/Yield", kDec2, kRate),
    dgRow(0xEDD2, kDay0MaxPower, 1, "History/Daily/0/MaxPower", kNone, kRate),
    dgRow(0xEDD1, kDay1Yield, 100, "History/Daily/1/Yield", kDec2, kRate),
    dgRow(0xEDD0, kDay1MaxPower, 1, "History/Daily/1/MaxPower", kNone, kRate),
    dgRow(kRegChargeCurrentLimit, kChargeCurrentLimit, 10, "Settings/ChargeCurrentLimit", kA1, 0),
    dgRow(kRegBmsPresent, kBmsPresent, 0, "Settings/BmsPresent", kNone, 0, 1),
    dgRow(0x2001, kLinkChargeVoltage, 100, "Link/ChargeVoltage", kV2, 0, 1),
    dgRow(kRegNetworkMode, kLinkNetworkMode, 0, "Link/NetworkMode", kNone, 0, 1),
    dgRow(kRegNetworkStatus, kLinkNetworkStatus, 0, "Link/NetworkStatus", kNone, 0, 1),
    // Firmware before 0x118 takes the link's charge current as a percentage of the limit.
    dgRow(kRegLinkChargeCurrentPercent, kLinkChargeCurrent, 10, "Link/ChargeCurrent", kA1, 0, 1),
    dgRow(kRegLinkChargeCurrent, kLinkChargeCurrent, 10, "Link/ChargeCurrent", kA1, 0, 1),
    dgRow(NXTI_REG_CAPABILITIES, kCapabilities, 0, "Capabilities/Capabilities1", kNone, 0),
};
constexpr size_t kRowCount = std::size(kRows);
// The two link current rows are addressed by position, since a search by item would stop at the
// first. Moving rows above them shifts these numbers, and the asserts then fail the build.
constexpr size_t kRowChargeCurrentPercent = 20;
constexpr size_t kRowChargeCurrent = 21;
static_assert(kRows[kRowChargeCurrentPercent].reg == kRegLinkChargeCurrentPercent);
static_assert(kRows[kRowChargeCurrent].reg == kRegLinkChargeCurrent);
static_assert(kCapabilities + 1 == DG_SOLAR_ITEMS);
static_assert(kRowCount <= sizeof(DgSolar::rowActive));

// Items of the overall history and of each day; fed from the records, not from registers.
struct DgHistoryItem {
    const char* name;
    // updateTotal and updateDay pass their own divisors to setRecordField, so a change here has to
    // be made there as well.
    float divisor;
    NxVariantFmt fmt;
};

enum : uint16_t {
    kTotalSystemYield,
    kTotalMaxPvVoltage,
    kTotalMaxBatteryVoltage,
    kTotalMinBatteryVoltage,
    kTotalLastError1,
    // LastError1 to LastError4 take indexes 4 to 7, so the next name starts at 8. The table below
    // must keep the enum's order; the assert checks its length, not its order.
    kTotalDaysAvailable = kTotalLastError1 + 4,
    kTotalRaw,
};
constexpr DgHistoryItem kTotalItems[] = {
    {"Yield/System", 100, kKwh2},
    {"History/Overall/MaxPvVoltage", 100, kV2},
    {"History/Overall/MaxBatteryVoltage", 100, kV2},
    {"History/Overall/MinBatteryVoltage", 100, kV2},
    {"History/Overall/LastError1", 0, kNone},
    {"History/Overall/LastError2", 0, kNone},
    {"History/Overall/LastError3", 0, kNone},
    {"History/Overall/LastError4", 0, kNone},
    {"History/Overall/DaysAvailable", 0, kNone},
    {"History/Overall/Raw", 0, kNone},
};
static_assert(std::size(kTotalItems) == DG_SOLAR_OVERALL_ITEMS);

enum : uint16_t {
    kDayNr,
    kDayYield,
    kDayConsumption,
    kDayMaxBatteryVoltage,
    kDayMinBatteryVoltage,
    kDayMaxBatteryCurrent,
    kDayMaxPower,
    kDayMaxPvVoltage,
    kDayLastError1,
    kDayTimeInBulk = kDayLastError1 + 4,
    kDayTimeInAbsorption,
    kDayTimeInFloat,
    kDayRaw,
};
constexpr DgHistoryItem kDayItems[] = {
    {"Nr", 1, kNone},
    {"Yield", 100, kDec2},
    {"Consumption", 100, kDec2},
    {"MaxBatteryVoltage", 100, kDec2},
    {"MinBatteryVoltage", 100, kDec2},
    {"MaxBatteryCurrent", 10, kDec1},
    {"MaxPower", 1, kNone},
    {"MaxPvVoltage", 100, kDec2},
    {"LastError1", 0, kNone},
    {"LastError2", 0, kNone},
    {"LastError3", 0, kNone},
    {"LastError4", 0, kNone},
    {"TimeInBulk", 1, kNone},
    {"TimeInAbsorption", 1, kNone},
    {"TimeInFloat", 1, kNone},
    {"Raw", 0, kNone},
};
static_assert(std::size(kDayItems) == DG_SOLAR_DAY_ITEMS);

constexpr uint16_t kHoldPersistent = 0xFFFF;
constexpr uint16_t kHoldFiveMinutes = 6000; // 50 ms ticks
constexpr int32_t kErrorLowBatteryVoltage = 19;
constexpr int32_t kErrorLowPvVoltage = 21;

NxItem* rowItem(DgService* s, uint16_t index) {
    return &s->solar.items[index];
}

// An unknown firmware counts as 0, which selects the percentage form of the link's charge current
// and the oldest capability set.
uint32_t firmwareOf(const DgService* s) {
    return s->firmware < 0 ? 0 : static_cast<uint32_t>(s->firmware);
}

// From firmware 0x118 the link's charge current is written in amps; bit 14 of the version
// marks builds that do not change that.
bool chargeCurrentInAmps(const DgService* s) {
    return (firmwareOf(s) & ~0x4000u) >= 0x118;
}

void fetch(DgService* s, uint16_t id) {
    nxtiFetch(&s->store, s->subscriber, id);
}

uint32_t readLe(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    // Starts at the highest byte because the record is little-endian: the bytes 2C 01 give 0x012C,
    // or 300. n may be at most 4.
    for (size_t i = n; i > 0; --i) {
        v = v << 8 | p[i - 1];
    }
    return v;
}

// A 16- or 32-bit field of a history record; all ones means not available.
void setRecordField(NxItem* item, const uint8_t* p, size_t n, float divisor) {
    const uint32_t v = readLe(p, n);
    // The width decides the marker, so n has to be 2 or 4. A two-byte 1385 with divisor 100
    // becomes 13.85, while 0xFFFF becomes invalid.
    const uint32_t na = n == 2 ? 0xFFFF : 0xFFFFFFFF;
    if (v == na) {
        NxVariant inv{};
        // The invalid value gets the same type as a valid one would, so the item does not change
        // type when data goes missing.
        nxItemSetLocal(item, nxVariantInvalidOfTp(&inv, divisor != 0 ? NX_FLOAT : NX_UN32));
    } else if (divisor != 0) {
        dgItemSetFloat(item, static_cast<float>(v) / divisor);
    } else {
        NxVariant u{};
        nxItemSetLocal(item, nxVariantUn32(&u, v));
    }
}

void setRaw(NxItem* item, const uint8_t* p, size_t n) {
    NxVariant v{};
    nxItemSetLocal(item, nxVariantHeapCopy(&v, p, n));
}

void historyFetch(DgService* s) {
    // With no record count known, only the total is fetched; its arrival sets historyRecords, and
    // itemUpdate calls this again to fetch the days.
    if (nxtiIsValid(&s->store, NXTI_REG_HISTORY_TOTAL) == 0 || s->solar.historyRecords == 0) {
        fetch(s, NXTI_REG_HISTORY_TOTAL);
    }
    for (uint8_t n = 0; n < s->solar.historyRecords; ++n) {
        fetch(s, static_cast<uint16_t>(NXTI_REG_HISTORY_DAY0 + n));
    }
}

void updateTotal(DgService* s, const uint8_t* r) {
    NxItem* t = s->solar.overall;
    setRecordField(&t[kTotalSystemYield], r + 12, 4, 100);
    setRecordField(rowItem(s, kYieldUser), r + 8, 4, 100);
    setRecordField(&t[kTotalMaxPvVoltage], r + 16, 2, 100);
    setRecordField(&t[kTotalMaxBatteryVoltage], r + 18, 2, 100);
    setRecordField(&t[kTotalMinBatteryVoltage], r + 20, 2, 100);
    for (int i = 0; i < 4; ++i) {
        dgItemSetInt(&t[kTotalLastError1 + i], r[4 + i]);
    }
    // The byte is one less than the number of days: 9 means 10. As an int, 255 gives 256 instead
    // of wrapping to 0, and the count of records is then capped at NXTI_HISTORY_DAYS.
    const int days = r[1] + 1;
    dgItemSetInt(&t[kTotalDaysAvailable], days);
    setRaw(&t[kTotalRaw], r, NXTI_HISTORY_TOTAL_SIZE);
    // The device may count more days than it keeps records of.
    s->solar.historyRecords =
        static_cast<uint8_t>(days < NXTI_HISTORY_DAYS ? days : NXTI_HISTORY_DAYS);
}

void updateDay(DgService* s, unsigned n, const uint8_t* r) {
    // The pointers were filled in by addHistoryItems, and isDay in the caller keeps n inside the
    // array. Some lead to row items rather than to dayItems.
    NxItem** d = s->solar.day[n];
    const uint16_t dayNumber = static_cast<uint16_t>(readLe(r + 36, 2));
    dgItemSetFloat(d[kDayNr], dayNumber);
    setRecordField(d[kDayYield], r + 4, 4, 100);
    setRecordField(d[kDayConsumption], r + 8, 4, 100);
    setRecordField(d[kDayMaxBatteryVoltage], r + 12, 2, 100);
    setRecordField(d[kDayMinBatteryVoltage], r + 14, 2, 100);
    for (int i = 0; i < 4; ++i) {
        dgItemSetInt(d[kDayLastError1 + i], r[16 + i]);
    }
    setRecordField(d[kDayTimeInBulk], r + 20, 2, 1);
    setRecordField(d[kDayTimeInAbsorption], r + 22, 2, 1);
    setRecordField(d[kDayTimeInFloat], r + 24, 2, 1);
    setRecordField(d[kDayMaxPower], r + 28, 4, 1);
    setRecordField(d[kDayMaxBatteryCurrent], r + 32, 2, 10);
    setRecordField(d[kDayMaxPvVoltage], r + 34, 2, 100);
    setRaw(d[kDayRaw], r, NXTI_HISTORY_DAY_SIZE);
    // Record 0 also sets the day number that itemUpdate compares, so a change in it has the
    // history fetched again.
    if (n == 0) {
        s->solar.daysAvailable = dayNumber;
    }
}

// The rows in force for a register: the non-optional ones, and optional ones once added.
const DgItemRow* activeRow(const DgService* s, uint16_t id) {
    // An optional register that has no item yet finds no row, and its value is dropped.
    // addOptional fetches the register when it adds the row, so the value is asked for again then.
    for (size_t i = 0; i < kRowCount; ++i) {
        if (kRows[i].reg == id && s->solar.rowActive[i] != 0) {
            return &kRows[i];
        }
    }
    return nullptr;
}

void setRow(DgService* s, uint16_t id, const NxVariant* value, uint8_t type) {
    const DgItemRow* r = activeRow(s, id);
    if (r == nullptr) {
        return;
    }
    dgKindRowUpdate(r, 1, s->solar.items, id, value, type);
}

bool holdRunning(const DgService* s) {
    return s->solar.errorHold != 0;
}

void publishErrorCode(DgService* s) {
    if (s->solar.lastError < 0) {
        return;
    }
    NxVariant v{};
    nxVariantUn32(&v, holdRunning(s) ? 0 : static_cast<uint32_t>(s->solar.lastError));
    nxItemSetLocal(rowItem(s, kErrorCode), &v);
}

// A fault state is not shown while its error code is held back.
void publishState(DgService* s) {
    // The state is read from the store, not passed in, because errorCode and tick also call this
    // when a hold starts or ends without a new state.
    const NxVariant state = dgStoreValue(&s->store, kRegState);
    if (nxVariantIsValid(&state) && state.value.Un32 == 2 && holdRunning(s)) {
        NxVariant zero{};
        setRow(s, kRegState, nxVariantUn32(&zero, 0), NXTI_UN8);
        return;
    }
    setRow(s, kRegState, &state, nxtiType(&s->store, kRegState));
}

// Low battery voltage (19) is not worth an alarm until another code comes; low PV voltage
// (21) is normal at dusk and only counts when it lasts five minutes.
void errorCode(DgService* s, const NxVariant* value) {
    // An invalid code is published as such and leaves lastError and a running hold alone.
    if (!nxVariantIsValid(value)) {
        setRow(s, kRegErrorCode, value, nxtiType(&s->store, kRegErrorCode));
        return;
    }
    const auto code = static_cast<int32_t>(value->value.Un32);
    if (code == kErrorLowBatteryVoltage) {
        s->solar.errorHold = kHoldPersistent;
    } else if (code == kErrorLowPvVoltage) {
        // The comparison with the previous code keeps a repeated 21 from restarting the five
        // minutes: after 100 ticks the hold stays at 5900, and once it has run out it stays 0.
        // lastError must therefore be updated after this test.
        if (s->solar.lastError != kErrorLowPvVoltage) {
            s->solar.errorHold = kHoldFiveMinutes;
        }
    } else {
        s->solar.errorHold = 0;
    }
    s->solar.lastError = code;
    publishErrorCode(s);
    publishState(s);
}

void linkChargeCurrentFromPercent(DgService* s, const NxVariant* value, uint8_t type) {
    const NxVariant limit = dgStoreValue(&s->store, kRegChargeCurrentLimit);
    NxVariant current{};
    // Without a limit a percentage cannot be turned into amps, so the item goes invalid just as it
    // does for 255.
    if (!nxVariantIsValid(value) || value->value.Un32 == 255 || !nxVariantIsValid(&limit)) {
        nxVariantInvalidOfTp(&current, NX_UN32);
    } else {
        // The limit is in tenths of an amp: 50 percent of 350 (35.0 A) gives 175, which the row's
        // divisor turns into 17.5 A. The product is taken in 64 bits because two 32-bit values
        // could overflow.
        const uint64_t c = uint64_t{value->value.Un32} * limit.value.Un32 / 100;
        if (c >= 0xFFFF) {
            nxVariantInvalidOfTp(&current, NX_UN32);
        } else {
            nxVariantUn32(&current, static_cast<uint32_t>(c));
        }
    }
    setRow(s, kRegLinkChargeCurrentPercent, &current, type);
}

void updatePvCurrent(DgService* s) {
    NxItem* power = rowItem(s, kPvPower);
    NxItem* voltage = rowItem(s, kPvVoltage);
    if (!nxItemIsValid(power) || !nxItemIsValid(voltage)) {
        return;
    }
    NxVariant p{};
    NxVariant v{};
    nxItemPeekValue(power, &p);
    nxItemPeekValue(voltage, &v);
    nxVariantToFloat(&p);
    nxVariantToFloat(&v);
    // 200 W at 40 V gives 5 A; a voltage of 0 gives 0 A instead of a division by zero.
    dgItemSetFloat(rowItem(s, kPvCurrent), v.value.Float > 0 ? p.value.Float / v.value.Float : 0);
}

int solarWrite(NxItem* item, void* ctx, const NxVariant* value);
int linkChargeCurrentWrite(NxItem* item, void* ctx, const NxVariant* value);

void addOptional(DgService* s, size_t rowIndex, NxItemSetValueFn fn) {
    // The capabilities can arrive more than once, so a row already active is left alone. Nothing
    // here takes a row away again when a later value lacks its bit.
    if (s->solar.rowActive[rowIndex] != 0) {
        return;
    }
    // Set before the fetch, so that the answer finds an active row.
    s->solar.rowActive[rowIndex] = 1;
    dgItemAddRow(&s->root, kRows[rowIndex], s->solar.items, fn, s);
    fetch(s, kRows[rowIndex].reg);
}

size_t rowIndexOf(uint16_t item) {
    for (size_t i = 0; i < kRowCount; ++i) {
        if (kRows[i].item == item) {
            return i;
        }
    }
    return kRowCount;
}

void capabilities(DgService* s, uint32_t caps) {
    s->solar.capabilities = caps;
    // Items appear bit by bit: 0x1001 has bits 0 and 12 set, which adds Load/State and Load/I and
    // nothing else.
    auto has = [caps](unsigned bit) { return ((caps >> bit) & 1) != 0; };
    if (has(16)) {
        addOptional(s, rowIndexOf(kLinkNetworkMode), solarWrite);
        addOptional(s, rowIndexOf(kLinkNetworkStatus), solarWrite);
    }
    if (has(15)) {
        addOptional(s, rowIndexOf(kLinkChargeVoltage), solarWrite);
    }
    if (has(14)) {
        addOptional(s, chargeCurrentInAmps(s) ? kRowChargeCurrent : kRowChargeCurrentPercent,
                    linkChargeCurrentWrite);
        addOptional(s, rowIndexOf(kBmsPresent), solarWrite);
    }
    if (has(0) || has(19)) {
        addOptional(s, rowIndexOf(kLoadState), solarWrite);
    }
    if (has(0)) {
        addOptional(s, rowIndexOf(kLoadCurrent), solarWrite);
    }
    if (has(17) || has(20)) {
        addOptional(s, rowIndexOf(kRelay), solarWrite);
    }
}

// A number from D-Bus as a register value: scaled by the row's divisor, rounded, and within
// the register's type. NaN and values the register cannot hold are refused rather than
// clamped or wrapped into something the charger would take for another setting.
bool registerValueOf(const DgItemRow& r, uint8_t type, const NxVariant* value, uint32_t* out) {
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
        return false;
    }
    nxVariantToFloat(&v);
    double x = v.value.Float;
    if (r.divisor != 0) {
        x *= r.divisor;
    }
    if (!std::isfinite(x)) {
        return false;
    }
    // Rounding is needed because 14.4 has no exact float: times 100 it is about 1439.99996, which
    // a plain cast would cut to 1439.
    x = std::round(x);
    double lo = 0;
    double hi = 0;
    // Each upper bound is one below the type's maximum, so a write cannot produce all ones in an
    // unsigned register, the pattern for not available: 255 is refused for NXTI_UN8, 254 passes.
    switch (type) {
    case NXTI_SN8:
        lo = -128, hi = 126;
        break;
    case NXTI_UN8:
        hi = 254;
        break;
    case NXTI_SN16:
        lo = -32768, hi = 32766;
        break;
    case NXTI_UN16:
        hi = 65534;
        break;
    case NXTI_SN32:
        lo = -2147483648.0, hi = 2147483646.0;
        break;
    default:
        hi = 4294967294.0;
        break;
    }
    // A negative value that passes is converted through int64_t, because a direct conversion of a
    // negative double to uint32_t is undefined; -5 becomes 0xFFFFFFFB.
    if (x < lo || x > hi) {
        return false;
    }
    *out = x < 0 ? static_cast<uint32_t>(static_cast<int64_t>(x)) : static_cast<uint32_t>(x);
    return true;
}

const DgItemRow* rowOfItem(const DgService* s, const NxItem* item) {
    // Two rows share the link's charge current, so the active one wins; without an active row the
    // first match is returned.
    const DgItemRow* found = nullptr;
    for (size_t i = 0; i < kRowCount; ++i) {
        if (&s->solar.items[kRows[i].item] == item) {
            if (s->solar.rowActive[i] != 0) {
                return &kRows[i];
            }
            found = found != nullptr ? found : &kRows[i];
        }
    }
    return found;
}

int solarWrite(NxItem* item, void* ctx, const NxVariant* value) {
    DgService* s = static_cast<DgService*>(ctx);
    const DgItemRow* r = rowOfItem(s, item);
    if (r == nullptr) {
        nxLogError(kMod, "Item %s not found in item list", nxItemId(item));
        return 0;
    }
    if (r->reg == 0) {
        return 1;
    }
    // A row whose register the store does not know is a mismatch between the two tables, not bad
    // input, so it ends the process.
    if (nxtiSlotIndex(r->reg) < 0) {
        nxLogError(kMod, "Nxti item %04X could not be found. Exiting...", r->reg);
        pltExit(145);
    }
    const uint8_t type = nxtiType(&s->store, r->reg);
    if (type < NXTI_SN8 || type > NXTI_UN32) {
        nxLogError(kMod, "Unable to set nxti item %04X of type %d", r->reg, type);
        return 0;
    }
    uint32_t v = 0;
    if (!registerValueOf(*r, type, value, &v)) {
        nxLogError(kMod, "Refused value for %s: not a number the register can hold", r->path);
        return 0;
    }
    nxtiSet(&s->store, s->subscriber, r->reg, v);
    return 1;
}

// The link's charge current, in amps. Older firmware takes it as a percentage of the
// charger's own limit, so it is sent again whenever that limit changes.
int sendLinkChargeCurrent(DgService* s, const NxVariant* value) {
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
        nxLogError(kMod, "/Link/ChargerCurrent is invalid");
        return 0;
    }
    nxVariantToFloat(&v);
    const double amps = v.value.Float;
    if (!std::isfinite(amps)) {
        nxLogError(kMod, "/Link/ChargerCurrent is invalid");
        return 0;
    }
    if (chargeCurrentInAmps(s)) {
        const double raw = std::round(amps * 10);
        // Out-of-range amps are clamped here, not refused as in registerValueOf: 12.5 A is sent as
        // 125, a negative value as 0, and the top is 0xFFFE because 0xFFFF is kept for not
        // available.
        const uint32_t out = raw < 0 ? 0 : raw > 0xFFFE ? 0xFFFE : static_cast<uint32_t>(raw);
        nxLogInfo(kMod, "/Link/ChargerCurrent set to %f", amps);
        nxtiSet(&s->store, s->subscriber, kRegLinkChargeCurrent, out);
        return 1;
    }
    const NxVariant limit = dgStoreValue(&s->store, kRegChargeCurrentLimit);
    uint32_t percent = 0;
    if (nxVariantIsValid(&limit)) {
        // A limit of 0 would be a division by zero below. An unknown limit skips this block and
        // leaves the percentage at 0.
        if (limit.value.Un32 == 0) {
            nxLogError(kMod, "/Link/ChargerCurrent: the charge current limit is 0, not set");
            return 0;
        }
        // The limit is brought to amps first: 17.5 A with a raw limit of 350 is 17.5 * 100 / 35,
        // so 50 percent.
        const double p = std::round(amps * 100 / (limit.value.Un32 / 10.0));
        percent = p < 0 ? 0 : p > 100 ? 100 : static_cast<uint32_t>(p);
    }
    nxLogInfo(kMod, "/Link/ChargerCurrent set to %f", amps);
    nxtiSet(&s->store, s->subscriber, kRegLinkChargeCurrentPercent, percent);
    return 1;
}

int linkChargeCurrentWrite(NxItem*, void* ctx, const NxVariant* value) {
    return sendLinkChargeCurrent(static_cast<DgService*>(ctx), value);
}

void resendLinkChargeCurrent(DgService* s) {
    NxItem* item = rowItem(s, kLinkChargeCurrent);
    if (s->solar.rowActive[kRowChargeCurrentPercent] == 0 &&
        s->solar.rowActive[kRowChargeCurrent] == 0) {
        return;
    }
    if (!nxItemIsValid(item)) {
        return;
    }
    // The item holds amps, so the same current yields a new percentage: 17.5 A is 50 percent of 35
    // A but 35 percent of 50 A.
    NxVariant v{};
    nxItemPeekValue(item, &v);
    sendLinkChargeCurrent(s, &v);
}

bool isDay(uint16_t id) {
    return id >= NXTI_REG_HISTORY_DAY0 && id < NXTI_REG_HISTORY_DAY0 + NXTI_HISTORY_DAYS;
}

void itemUpdate(DgService* s, uint16_t id, const NxVariant* value, const void* raw, uint8_t type,
                int valid) {
    nxLogInfo(kMod, "itemUpdate for id %04X -> %08X (%s)", id, value->value.Un32,
              valid != 0 ? "valid" : "invalid");
    const int32_t daysBefore = s->solar.daysAvailable;
    const uint8_t recordsBefore = s->solar.historyRecords;
    const bool isValid = nxVariantIsValid(value) != 0;
    const bool rawValid = valid != 0 && type == NXTI_PTR && raw != nullptr;

    if (id == kRegDaySequence) {
        if (isValid && value->value.Un32 != 0xFFFF) {
            s->solar.daysAvailable = static_cast<int32_t>(value->value.Un32);
        }
    } else if (id == NXTI_REG_HISTORY_TOTAL) {
        if (rawValid) {
            updateTotal(s, static_cast<const uint8_t*>(raw));
        }
    } else if (isDay(id)) {
        if (rawValid) {
            updateDay(s, id - NXTI_REG_HISTORY_DAY0, static_cast<const uint8_t*>(raw));
        }
    } else if (id == NXTI_REG_CAPABILITIES) {
        // A charger that does not report capabilities gets them derived from product and firmware,
        // and the derived value is also what the item shows.
        uint32_t caps = value->value.Un32;
        NxVariant derived = *value;
        if (!isValid) {
            caps =
                dgSolarDeriveCapabilities(static_cast<uint32_t>(s->productIdSeen), firmwareOf(s));
            nxVariantUn32(&derived, caps);
        }
        setRow(s, id, &derived, type);
        capabilities(s, caps);
    } else if (id == kRegLinkChargeCurrentPercent) {
        linkChargeCurrentFromPercent(s, value, type);
    } else if (id == kRegErrorCode) {
        errorCode(s, value);
    } else if (id == kRegState) {
        publishState(s);
    } else {
        // setRow has to come first, as updatePvCurrent reads voltage and power from the items it
        // has just updated.
        setRow(s, id, value, type);
        if (id == kRegPvVoltage || id == kRegPvPower) {
            updatePvCurrent(s);
        } else if (id == kRegChargeCurrentLimit) {
            resendLinkChargeCurrent(s);
        } else if (id == kRegNetworkStatus || id == kRegBmsPresent) {
            fetch(s, kRegNetworkMode);
        }
    }
    // After the first total, historyRecords goes from 0 to the real count, and this is what gets
    // the days fetched.
    if (s->solar.daysAvailable != daysBefore || s->solar.historyRecords != recordsBefore) {
        historyFetch(s);
    }
}

void addHistoryItems(DgService* s) {
    for (size_t i = 0; i < std::size(kTotalItems); ++i) {
        const DgHistoryItem& h = kTotalItems[i];
        dgItemAddAt(&s->root, h.name, &s->solar.overall[i], &h.fmt, h.divisor, 0, nullptr, nullptr);
    }
    char path[64];
    for (unsigned n = 0; n < NXTI_HISTORY_DAYS; ++n) {
        for (size_t i = 0; i < std::size(kDayItems); ++i) {
            const DgHistoryItem& h = kDayItems[i];
            std::snprintf(path, sizeof(path), "History/Daily/%u/%s", n, h.name);
            // Days 0 and 1 share their yield and maximum power with the device's registers.
            NxItem* existing = nxItemByPath(&s->root, path);
            // The lookup finds the shared items only if the rows were added before, so init calls
            // this after its row loop.
            NxItem* item = existing != nullptr ? existing : &s->solar.dayItems[n][i];
            s->solar.day[n][i] = item;
            if (existing == nullptr) {
                dgItemAddAt(&s->root, path, item, &h.fmt, h.divisor, 0, nullptr, nullptr);
            }
        }
    }
}

void init(DgService* s, uint32_t) {
    dgKindFound(s, kMod);
    // For the day number and the error code, -1 stands for not known yet, so the first day number
    // to arrive counts as a change.
    s->solar.daysAvailable = -1;
    s->solar.historyRecords = 0;
    s->solar.lastError = -1;
    nxtiSetRefetch(&s->store, kRegNetworkMode);
    nxtiSetRefetch(&s->store, NXTI_REG_HISTORY_TOTAL);
    for (uint16_t n = 0; n < NXTI_HISTORY_DAYS; ++n) {
        nxtiSetRefetch(&s->store, static_cast<uint16_t>(NXTI_REG_HISTORY_DAY0 + n));
    }
    for (size_t i = 0; i < kRowCount; ++i) {
        if (kRows[i].optional == 0) {
            s->solar.rowActive[i] = 1;
            dgItemAddRow(&s->root, kRows[i], s->solar.items, solarWrite, s);
        }
    }
    addHistoryItems(s);
    // The limit is asked for before the capabilities, because converting a percentage from the
    // link's register needs it in the store.
    fetch(s, kRegChargeCurrentLimit);
    fetch(s, NXTI_REG_CAPABILITIES);
    historyFetch(s);
}

void tick(DgService* s, int) {
    // The test for 0 keeps the unsigned counter from wrapping. When the hold for code 21 runs out,
    // the code and a fault state hidden with it are published at last.
    if (s->solar.errorHold != 0 && --s->solar.errorHold == 0) {
        publishErrorCode(s);
        publishState(s);
    }
}

int probe(uint32_t productId) {
    return productId == 0x0300 || (productId >= 0xA040 && productId <= 0xA07F);
}

constexpr DeviceKindOps kOps = {
    .reserved = nullptr,
    .tick = tick,
    .beforeExitSecond = nullptr,
    .itemUpdate = itemUpdate,
    .hexSupported = dgKindHexAlways,
    .init = init,
    .beforeExitFirst = nullptr,
    .serviceName = nullptr,
};

} // namespace

uint32_t dgSolarDeriveCapabilities(uint32_t productId, uint32_t firmware) {
    // By product group: before 0x108, up to 0x112, 0x113 and 0x114, later; then the value of
    // release candidates numbered the other way.
    struct Group {
        uint32_t caps[4];
        uint32_t releaseCandidate;
    };
    constexpr Group kOld = {{0x19, 0x09, 0x01, 0x1001}, 0x01};
    constexpr Group kLarge = {{0x201E, 0x200E, 0x2106, 0x2506}, 0x2006};
    constexpr Group kSmall = {{0x1D, 0x0D, 0x05, 0x1E05}, 0x05};
    const Group* g = nullptr;
    if (productId == 0x0300) {
        g = &kOld;
    } else if (productId == 0xA040 || productId == 0xA041 ||
               (productId >= 0xA044 && productId <= 0xA04B)) {
        g = &kLarge;
    } else if (productId == 0xA042 || productId == 0xA043 || productId == 0xA04C) {
        g = &kSmall;
    }
    // Only the low three hex digits choose the column, so 0x4113 is looked up as 0x113.
    const uint32_t o = firmware & 0xFFF;
    uint32_t caps = 0;
    if (g == nullptr) {
        nxLogWarning(kMod,
                     "Unknown capabilities for MPPT model %04X with firmware %04X. Using "
                     "capabilities %08X",
                     productId, firmware, caps);
    } else if (firmware >= 0x1000 && ((firmware >> 4) & 0xF) >= 0xA) {
        // Reached from firmware 0x1000 up when the second hex digit from the right is A to F, as
        // in 0x11A2.
        caps = g->releaseCandidate;
        nxLogWarning(kMod,
                     "alternative release candidate numbering for MPPT model %04X with firmware "
                     "%04X. Using capabilities %08X",
                     productId, firmware, caps);
    } else {
        // 0x107 takes the first value, 0x108 and 0x112 the second, 0x113 and 0x114 the third,
        // 0x115 the last. Later versions also get the last one, but with a warning.
        caps = g->caps[o < 0x108 ? 0 : o <= 0x112 ? 1 : o <= 0x114 ? 2 : 3];
        if (o > 0x115) {
            nxLogWarning(kMod,
                         "Unknown capabilities for MPPT model %04X with firmware %04X. Using "
                         "capabilities %08X",
                         productId, firmware, caps);
        }
    }
    nxLogInfo(kMod,
              "Determined NX_REG_CAPABILITIES1 for MPPT model %04X with firmware %04X. Using %08X",
              productId, firmware, caps);
    return caps;
}

// publish joins the prefix and the unique part, for instance ttyUSB0, with a dot into the service
// name.
const DgKind dgSolarKind = {
    .name = "solar charger",
    .probe = probe,
    .family = NXTI_FAMILY_SOLAR_CHARGER,
    .prefix = "com.rizovovodivaz.solarcharger",
    .module = kMod,
    .ops = &kOps,
};
