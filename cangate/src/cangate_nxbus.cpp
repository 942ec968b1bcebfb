/*
 * Turns the registers and CAN messages of an NX.Bus inverter/charger system into items, and keeps
 * track of which caller has its tunnel. Items are created once under a root; after that the
 * receive functions read the current input stream field by field, so it must stand at the start of
 * the payload. Messages of the system fill the output, DC, LED and alarm items, those of its
 * AC-input companion the active-input items. Versions, adjustability, phase count and phase
 * currents are derived from what has arrived so far. Work for the bus, such as requests and the
 * 0x0202 write, is only flagged in the shared state.
 */
#include "cangate_nxbus.hpp"

#include "cangate_units.hpp"
#include "io/nx_remote_dev.hpp"
#include "io/nx_stream.hpp"
#include "nmea2k/n2k_field.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/ql2_profile.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

// cangate uses the NX.Bus identifiers for names and units only: no device scaling, no cache,
// no device actions. The info-item names are those of the gateway's table.
constexpr Ql2Profile nxbusCanProfile = {.settingInfoCount = 0,
                                        .ramInfoCount = 0,
                                        .itemNameCount = 200,
                                        .cacheDir = "",
                                        .queryClearsWriteAck = false,
                                        .actions = nullptr};

// The item's ctx holds the identifier itself cast to a pointer, not an address, so it must not be
// dereferenced.
uint16_t nxbusCanItemId(const NxItem* item) {
    return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(item->ctx));
}

// NX.Bus unit of the identifier as stored; fractions print as percentages. A text (the product
// name the bridge sets on this module's ProductName) prints as it is.
size_t nxbusCanFormat(const NxVariant* value, const void* ctx, char* buffer, size_t size) {
    // Text has to be handled before the numeric test below, which would print it as empty.
    const bool text = value->type.tp == NX_STR || value->type.tp == NX_HEAP_STR;
    if (nxVariantIsValid(value) && text && value->value.Ptr != nullptr) {
        const int n = std::snprintf(buffer, size, "%s", static_cast<const char*>(value->value.Ptr));
        return n < 0 ? 0 : static_cast<size_t>(n);
    }
    // An invalid value gives an empty string; the size test keeps the terminator from being
    // written into a zero-length buffer.
    if (!nxVariantIsValid(value) || !nxVariantIsNumeric(value)) {
        if (size > 0) {
            buffer[0] = '\0';
        }
        return 0;
    }
    uint32_t unit = nxbusIdUnit(nxbusCanItemId(static_cast<const NxItem*>(ctx)), 1);
    // Only the unit is exchanged here; the number goes to the formatter as stored.
    if (unit == NXBUS_UNIT_FRACTION) {
        unit = NXBUS_UNIT_PERCENT;
    }
    // The conversion works in place, so it is done on a copy and the item's own value keeps its
    // type.
    NxVariant v = *value;
    nxVariantToFloat(&v);
    const int n = nxbusFormatValue(unit, v.value.Float, buffer, size);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t nxbusCanDescribe(NxItem* item, char* buffer, size_t size) {
    const int n = std::snprintf(buffer, size, "%s", nxbusIdName(nxbusCanItemId(item)));
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// Prepares an item as an invalid float and places it in the tree. The identifier goes into ctx
// because the description and format callbacks look up name and unit by it; the format callback
// therefore gets the item itself as its context. Plain items bypass the NX.Bus unit and print the
// bare number, as the combined version numbers need.
void nxbusCanAdd(NxItem* root, const char* path, uint16_t id, NxItem* item, bool plain = false) {
    NxVariant v;
    nxVariantInvalidOfTp(&v, NX_FLOAT);
    item->value = v;
    item->ctx = reinterpret_cast<void*>(static_cast<uintptr_t>(id));
    nxItemAddByPath(root, path, item);
    nxItemSetDescriptionCallback(item, nxbusCanDescribe);
    if (plain) {
        nxItemSetFormat(item, nxVariantFormatUnit, &nxVariantFmtPlain);
    } else {
        nxItemSetFormat(item, nxbusCanFormat, item);
    }
}

void nxbusCanSetFloat(NxItem* item, float value) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantFloat(&v, value));
}

// Tells whether the reads so far stayed inside the message. It is asked after reading, since a
// field taken past the end carries no usable value.
bool nxbusCanInOk() {
    return !nxInStreamCurrent()->overflow;
}

// Total or phase power: 32 bits with the J1939 offset.
void nxbusCanInPower(NxItem* item) {
    const uint32_t raw = nxInU32Le();
    // All bits set is the J1939 mark for data not available, so it is treated like a message that
    // is too short.
    if (!nxbusCanInOk() || raw == 0xFFFFFFFFu) {
        nxItemInvalidate(item);
    } else {
        nxbusCanSetFloat(item, cangatePowerW(raw));
    }
}

// Phase basic quantities. The message's own current field is not read: the system sends
// none, so the current is the power of the phase over its voltage.
void nxbusCanRxPhaseBasic(NxCanNxbusPhase* phase) {
    // The value is unused, but the read is needed to move the stream on to the phase voltage.
    nxInU16Le(); // line-to-line voltage
    const uint16_t voltage = nxInU16Le();
    const bool voltageValid = nxbusCanInOk() && voltage != 0xFFFF;
    if (voltageValid) {
        nxbusCanSetFloat(&phase->v, voltage);
    } else {
        nxItemInvalidate(&phase->v);
    }
    const uint16_t frequency = nxInU16Le();
    if (nxbusCanInOk() && frequency != 0xFFFF) {
        nxbusCanSetFloat(&phase->f, cangateFrequencyHz(frequency));
    } else {
        nxItemInvalidate(&phase->f);
    }
    // The power comes from the item, thus from an earlier power message of the same phase: 460 W
    // stored and 230 V received give 2 A. Without a valid power, or at 0 V where the division is
    // impossible, the current becomes invalid instead of keeping an old value.
    if (voltageValid && voltage != 0 && nxItemIsValid(&phase->p)) {
        NxVariant p;
        nxItemPeekValue(&phase->p, &p);
        nxVariantToFloat(&p);
        nxbusCanSetFloat(&phase->i, p.value.Float / static_cast<float>(voltage));
    } else {
        nxItemInvalidate(&phase->i);
    }
}

// J1939 AC messages of one side; returns the phase of a basic-quantities message (1..3), else 0.
unsigned nxbusCanRxAc(NxItem* totalP, NxCanNxbusPhase* phases, uint32_t pgn) {
    switch (pgn) {
    case 65016:
        nxbusCanInPower(totalP);
        return 0;
    case 65014:
    case 65011:
    case 65008: {
        const unsigned n = (65014 - pgn) / 3; // 0..2
        nxbusCanRxPhaseBasic(&phases[n]);
        return n + 1;
    }
    case 65013:
    case 65010:
    case 65007: {
        NxCanNxbusPhase* phase = &phases[(65013 - pgn) / 3];
        nxbusCanInPower(&phase->p);
        nxbusCanInPower(&phase->s);
        return 0;
    }
    default:
        return 0;
    }
}

// Instance 0 carries the alarms and instance 1 the LEDs, both as pairs of two-bit fields; other
// instances are ignored. A message that ends early stops the loop, and the items not reached keep
// their previous values rather than turning invalid.
void nxbusCanRxSwitchBank(NxCanNxbus* m) {
    const uint8_t instance = nxInU8();
    if (!nxbusCanInOk()) {
        return;
    }
    NxVariant v;
    if (instance == 0) {
        // Skips the first status byte, so that the next field read is the low-battery warning.
        for (int i = 0; i < 4; ++i) {
            nxInBits8(2);
        }
        NxItem* alarms[4] = {&m->alarm[0], &m->alarm[1], &m->alarm[2], &m->alarm[3]};
        for (NxItem* item : alarms) {
            const uint8_t warning = nxInBits8(2);
            const uint8_t alarm = nxInBits8(2);
            if (!nxbusCanInOk()) {
                return;
            }
            // An alarm outranks a warning: alarm 1 gives 2 whatever the warning says, and a
            // warning alone gives 1. The codes 2 and 3 of either field count as not active.
            nxItemSetLocal(item, nxVariantUn8(&v, alarm == 1 ? 2 : warning == 1 ? 1 : 0));
        }
    } else if (instance == 1) {
        for (NxItem& led : m->leds) {
            const uint8_t on = nxInBits8(2);
            const uint8_t blink = nxInBits8(2);
            if (!nxbusCanInOk()) {
                return;
            }
            // Off is 0, on is 1, and blinking adds 2, so on = 1 with blink = 1 gives 3. If either
            // field holds 2 or 3, the state is unknown and becomes 4.
            const uint8_t code = on <= 1 && blink <= 1 ? static_cast<uint8_t>(on + 2 * blink) : 4;
            nxItemSetLocal(&led, nxVariantBits(&v, 2, code));
        }
    }
}

// Combines product id and firmware version of one unit into a single decimal number, reading the
// hex digits as decimal ones: id 0x2623 and version 0x154 give 2623 * 1000 + 154 = 2623154. Both
// parts must be valid, since they arrive in separate registers and in either order.
void nxbusCanRebuildVersion(NxCanNxbus* m, unsigned slot) {
    // The order must follow NXBUS_CAN_UNITS, because the slot found there indexes this array too.
    NxItem* targets[4] = {&m->ql2Version, &m->dev0Version, &m->rkpVersion, &m->bmsVersion};
    NxItem* target = targets[slot];
    if (nxItemIsValid(&m->unitProductId[slot]) && nxItemIsValid(&m->unitVersion[slot])) {
        // The direct access to Un32 relies on nxbusCanRxUnit storing both parts with that type.
        const uint32_t id = m->unitProductId[slot].value.value.Un32;
        const uint32_t version = m->unitVersion[slot].value.value.Un32;
        NxVariant v;
        nxItemSetLocal(target, nxVariantUn32(&v, nxbusCanHexAsDecimal(id) * 1000u +
                                                     nxbusCanHexAsDecimal(version)));
    } else {
        nxItemInvalidate(target);
    }
}

// Mode and current limit can be changed here only when no control panel or battery manager
// of the system sets them.
void nxbusCanUpdateAdjustable(NxCanNxbus* m) {
    const uint32_t adjustable = !nxItemIsValid(&m->rkpVersion) && !nxItemIsValid(&m->bmsVersion);
    NxVariant v;
    nxItemSetLocal(&m->modeIsAdjustable, nxVariantBits(&v, 2, adjustable));
    nxItemSetLocal(&m->currentLimitIsAdjustable, nxVariantBits(&v, 2, adjustable));
}

// Handles registers 0x0100 and 0x0102, which share the layout of a unit number followed by a
// value: 16 bits for a product id, 24 bits for a version. An all-ones value invalidates the part
// and with it the combined version. A unit number not in the table changes no item of a unit.
void nxbusCanRxUnit(NxCanNxbus* m, bool version) {
    const uint8_t unit = nxInU8();
    const uint32_t value = version ? nxInU24Le() : nxInU16Le();
    if (!nxbusCanInOk()) {
        return;
    }
    for (unsigned slot = 0; slot < std::size(NXBUS_CAN_UNITS); ++slot) {
        if (NXBUS_CAN_UNITS[slot] != unit) {
            continue;
        }
        NxVariant v;
        NxItem* item = version ? &m->unitVersion[slot] : &m->unitProductId[slot];
        if (version && value == 0xFFFFFF) {
            nxItemInvalidate(item);
        } else if (!version && value == 0xFFFF) {
            nxItemInvalidate(item);
        } else {
            nxItemSetLocal(item, nxVariantUn32(&v, value));
        }
        nxbusCanRebuildVersion(m, slot);
    }
    // Has to follow the rebuild, because adjustability depends on whether the panel and
    // battery-manager versions are valid now.
    nxbusCanUpdateAdjustable(m);
}

} // namespace

// Reads each hex digit as a decimal digit of the same place: 0x154 becomes 4 + 5 * 10 + 1 * 100 =
// 154. Digits above 9 are not rejected but carry over, so 0x1A gives 10 + 10 = 20. Even eight
// digits of F stay within 32 bits.
uint32_t nxbusCanHexAsDecimal(uint32_t x) {
    uint32_t result = 0;
    uint32_t weight = 1;
    for (; x != 0; x >>= 4, weight *= 10) {
        result += (x & 0xF) * weight;
    }
    return result;
}

// Puts the exchange state back to the start: the flags are raised again and the unit data is
// forgotten, so versions are built only from newly received parts. The published items, among them
// the number of phases, are not changed here.
void nxbusCanReset(NxCanNxbus* m) {
    m->write0202 = 1;
    m->request0200 = 1;
    m->request0100 = 1;
    m->request0102 = 1;
    m->requestEeff = 1;
    m->request127506 = 1;
    m->wanted0202 = NXBUS_CAN_WANTED_0202;
    m->pollCountdown = 0;
    m->phaseCount = 1;
    for (unsigned slot = 0; slot < std::size(NXBUS_CAN_UNITS); ++slot) {
        nxItemInvalidate(&m->unitProductId[slot]);
        nxItemInvalidate(&m->unitVersion[slot]);
    }
}

// Builds the whole item tree with the identifier of each item. Where items repeat, the identifier
// is computed from the loop counters, so the order of the name arrays is fixed by the identifier
// table and must not be changed alone.
void nxbusCanAddItems(NxCanNxbus* m, NxItem* root) {
    ql2ProfileSet(nxbusCanProfile);
    static constexpr const char* alarmNames[6] = {"LowBattery",        "HighTemperature",
                                                  "Overload",          "Ripple",
                                                  "TemperatureSensor", "VoltageSensor"};
    char path[64];
    for (unsigned k = 0; k < 6; ++k) {
        std::snprintf(path, sizeof path, "Alarms/%s", alarmNames[k]);
        nxbusCanAdd(root, path, static_cast<uint16_t>(788 + k), &m->alarm[k]);
    }
    for (unsigned n = 0; n < 3; ++n) {
        // Only the first four alarm names exist per phase. L2/HighTemperature gets 794 + 4 * 1 + 1
        // = 799, and L3/Ripple ends the block at 805, just before NxbusError.
        for (unsigned k = 0; k < 4; ++k) {
            std::snprintf(path, sizeof path, "Alarms/L%u/%s", n + 1, alarmNames[k]);
            nxbusCanAdd(root, path, static_cast<uint16_t>(794 + 4 * n + k), &m->phaseAlarm[n][k]);
        }
    }
    nxbusCanAdd(root, "Interfaces/Ql2/Version", 768, &m->ql2Version, true);
    nxbusCanAdd(root, "Interfaces/Ql2/ProductId", 769, &m->ql2ProductId);
    nxbusCanAdd(root, "Interfaces/Ql2/ProductName", 770, &m->ql2ProductName);
    nxbusCanAdd(root, "Devices/0/Version", 771, &m->dev0Version, true);
    nxbusCanAdd(root, "ProductName", 772, &m->productName);
    static constexpr const char* ledNames[8] = {"Mains",      "Absorption", "Bulk",
                                                "Float",      "Inverter",   "Overload",
                                                "LowBattery", "Temperature"};
    for (unsigned k = 0; k < 8; ++k) {
        std::snprintf(path, sizeof path, "Leds/%s", ledNames[k]);
        nxbusCanAdd(root, path, static_cast<uint16_t>(779 + k), &m->leds[k]);
    }
    nxbusCanAdd(root, "NxbusError", 806, &m->nxbusError);
    nxbusCanAdd(root, "ShortIds", 807, &m->shortIds);
    nxbusCanAdd(root, "Devices/Rkp/Version", 775, &m->rkpVersion);
    nxbusCanAdd(root, "Devices/Bms/Version", 776, &m->bmsVersion);
    nxbusCanAdd(root, "Ac/NumberOfPhases", 816, &m->numberOfPhases);
    nxbusCanAdd(root, "Ac/PowerMeasurementType", 966, &m->powerMeasurementType);
    nxbusCanAdd(root, "Quirks", 967, &m->quirks);
    nxbusCanAdd(root, "Ac/ActiveIn/Connected", 819, &m->activeInConnected);
    nxbusCanAdd(root, "Ac/ActiveIn/ActiveInput", 820, &m->activeInput);
    nxbusCanAdd(root, "Ac/ActiveIn/P", 896, &m->activeInP);
    nxbusCanAdd(root, "Ac/ActiveIn/S", 897, &m->activeInS);
    // Per phase: V, I, P, F, S; the input side leaves a gap of one identifier before F.
    static constexpr const char* phaseNames[5] = {"V", "I", "P", "F", "S"};
    // The step per phase is therefore six, not five: the frequency of L2 is 827 + 6 * 1 + 4 = 837.
    static constexpr uint16_t inOffsets[5] = {0, 1, 2, 4, 5};
    for (unsigned n = 0; n < 3; ++n) {
        NxItem* items[5] = {&m->in[n].v, &m->in[n].i, &m->in[n].p, &m->in[n].f, &m->in[n].s};
        for (unsigned k = 0; k < 5; ++k) {
            std::snprintf(path, sizeof path, "Ac/ActiveIn/L%u/%s", n + 1, phaseNames[k]);
            nxbusCanAdd(root, path, static_cast<uint16_t>(827 + 6 * n + inOffsets[k]), items[k]);
        }
    }
    nxbusCanAdd(root, "Ac/Out/P", 898, &m->outP);
    nxbusCanAdd(root, "Ac/Out/S", 899, &m->outS);
    for (unsigned n = 0; n < 3; ++n) {
        NxItem* items[5] = {&m->out[n].v, &m->out[n].i, &m->out[n].p, &m->out[n].f, &m->out[n].s};
        for (unsigned k = 0; k < 5; ++k) {
            std::snprintf(path, sizeof path, "Ac/Out/L%u/%s", n + 1, phaseNames[k]);
            nxbusCanAdd(root, path, static_cast<uint16_t>(881 + 5 * n + k), items[k]);
        }
    }
    nxbusCanAdd(root, "Dc/0/Voltage", 812, &m->dcVoltage);
    nxbusCanAdd(root, "Dc/0/Current", 813, &m->dcCurrent);
    nxbusCanAdd(root, "Dc/0/Power", 900, &m->dcPower);
    static constexpr const char* energyNames[10] = {
        "AcIn1ToInverter", "AcIn2ToInverter", "AcIn1ToAcOut", "AcIn2ToAcOut",    "InverterToAcIn1",
        "InverterToAcIn2", "AcOutToAcIn1",    "AcOutToAcIn2", "InverterToAcOut", "OutToInverter"};
    for (unsigned k = 0; k < 10; ++k) {
        std::snprintf(path, sizeof path, "Energy/%s", energyNames[k]);
        nxbusCanAdd(root, path, static_cast<uint16_t>(901 + k), &m->energy[k]);
    }
    nxbusCanAdd(root, "AcSensor/Count", 911, &m->acSensorCount);
    static constexpr const char* sensorNames[6] = {"Voltage", "Current",  "Power",
                                                   "Energy",  "Location", "Phase"};
    for (unsigned n = 0; n < NXBUS_CAN_AC_SENSORS; ++n) {
        for (unsigned k = 0; k < 6; ++k) {
            std::snprintf(path, sizeof path, "AcSensor/%u/%s", n, sensorNames[k]);
            nxbusCanAdd(root, path, static_cast<uint16_t>(912 + 6 * n + k), &m->acSensor[n][k]);
        }
    }
    nxbusCanAdd(root, "Soc", 525, &m->soc);
    nxbusCanAdd(root, "NxbusMainState", 808, &m->mainState);
    nxbusCanAdd(root, "NxbusSubstate", 809, &m->subState);
    nxbusCanAdd(root, "Ac/ActiveIn/CurrentLimitIsAdjustable", 773, &m->currentLimitIsAdjustable);
    nxbusCanAdd(root, "State", 810, &m->state);
    nxbusCanAdd(root, "Mode", 811, &m->mode);
    nxbusCanAdd(root, "ModeIsAdjustable", 774, &m->modeIsAdjustable);
    nxbusCanAdd(root, "Ac/ActiveIn/CurrentLimit", 821, &m->currentLimit);
    nxbusCanAdd(root, "Dc/0/MaxChargeCurrent", 4, &m->maxChargeCurrent);
    // Added without nxbusCanAdd, so this item has no NX.Bus identifier and none of the name and
    // unit callbacks.
    nxItemAddByPath(root, "Tier1/ChargeVoltage", &m->tier1ChargeVoltage);

    NxVariant v;
    // Starting values until the system reports: adjustable as long as no panel or battery manager
    // is known, and one phase, in step with the phaseCount that nxbusCanReset sets.
    nxItemSetLocal(&m->modeIsAdjustable, nxVariantBits(&v, 2, 1));
    nxItemSetLocal(&m->currentLimitIsAdjustable, nxVariantBits(&v, 2, 1));
    nxItemSetLocal(&m->numberOfPhases, nxVariantUn32(&v, 1));
}

// Takes the value of one register from the input stream; the register number must already have
// been consumed. Unknown registers are ignored.
void nxbusCanRegValue(NxCanNxbus* m, uint16_t reg) {
    switch (reg) {
    case 0x0100:
        nxbusCanRxUnit(m, false);
        return;
    case 0x0102:
        nxbusCanRxUnit(m, true);
        return;
    case 0x0200:
        nxInItem(&m->mode, NX_UN8, 0);
        return;
    case 0x0201:
        nxInItem(&m->state, NX_UN8, 0);
        return;
    case 0x0202: {
        const uint32_t bits = nxInU32Le();
        // Requires the wanted bits to be set and ignores additional ones: with a wanted mask of 3,
        // a reading of 7 is accepted, while 1 flags a new write. The flag is only raised here, not
        // cleared.
        if (nxbusCanInOk() && (bits & m->wanted0202) != m->wanted0202) {
            m->write0202 = 1;
        }
        return;
    }
    case 0x0203:
        nxInItem(&m->currentLimit, NX_UN16, 1);
        return;
    case 0x0204:
        nxInItem(&m->activeInput, NX_UN8, 0);
        return;
    case 0x2001:
        nxInItem(&m->tier1ChargeVoltage, NX_UN16, 2);
        return;
    case 0xEEFE:
        nxInItem(&m->maxChargeCurrent, NX_UN16, 1);
        return;
    case 0xEEFF: {
        NxVariant v;
        nxInVariantDec(&v, NX_UN8, 0);
        // The error code arrives as one byte and is widened before it is stored, so the item holds
        // a 32-bit number.
        nxVariantToN32(&v, 1);
        nxItemSetLocal(&m->nxbusError, &v);
        return;
    }
    default:
        // The ten registers follow the order of the Energy items, so 0xEEC3 fills energy[3],
        // AcIn2ToAcOut. The range test also keeps the index inside the array.
        if (reg >= 0xEEC0 && reg <= 0xEEC9) {
            nxInItemUn32Dec2(&m->energy[reg - 0xEEC0]);
        }
        return;
    }
}

void nxbusCanRxSystem(NxCanNxbus* m, uint32_t pgn) {
    switch (pgn) {
    case 127501:
    case 127502:
        nxbusCanRxSwitchBank(m);
        return;
    case 127506: {
        nxInU8(); // SID
        nxInU8(); // instance
        nxInU8(); // type
        const uint8_t soc = nxInU8();
        // 255 is the mark for data not available; other values are taken as whole percent without
        // a range check.
        if (!nxbusCanInOk() || soc == 255) {
            nxItemInvalidate(&m->soc);
        } else {
            nxbusCanSetFloat(&m->soc, soc);
        }
        return;
    }
    case 127508:
        nxInU8(); // instance
        nxInItemSn16Dec2(&m->dcVoltage);
        nxInItemSn16Dec1(&m->dcCurrent);
        // Must come after both reads, since the power is the product of the voltage and current
        // just stored.
        nxItemSetProduct(&m->dcVoltage, &m->dcCurrent, &m->dcPower);
        return;
    default:
        // AC messages from the system itself describe its output; the phase returned is not used,
        // because only the input side determines the number of phases.
        nxbusCanRxAc(&m->outP, m->out, pgn);
        return;
    }
}

// The phase count only grows here: a basic message of L3 raises it to 3 at once, and a later one
// of L2 leaves it there. The message counts even when its voltage is marked not available.
// nxbusCanSystemLost brings the count back to 1.
void nxbusCanRxCompanion(NxCanNxbus* m, uint32_t pgn) {
    const unsigned phase = nxbusCanRxAc(&m->activeInP, m->in, pgn);
    if (phase >= 2 && phase > m->phaseCount) {
        m->phaseCount = static_cast<uint8_t>(phase);
        NxVariant v;
        nxItemSetLocal(&m->numberOfPhases, nxVariantUn32(&v, m->phaseCount));
    }
}

void nxbusCanSystemLost(NxCanNxbus* m) {
    // The item is written only when the count really changes.
    if (m->phaseCount != 1) {
        m->phaseCount = 1;
        NxVariant v;
        nxItemSetLocal(&m->numberOfPhases, nxVariantUn32(&v, 1));
    }
}

// Chooses the register for writing the current limit by the active input: input 0 gives 0x0214,
// input 1 gives 0x0224. For an invalid or any other input, such as 240, it returns 0 and leaves
// *reg untouched, so the caller must test the result first.
int nxbusCanCurrentLimitRegister(const NxCanNxbus* m, uint16_t* reg) {
    NxVariant input;
    nxItemPeekValue(&m->activeInput, &input);
    if (!nxVariantIsValid(&input)) {
        return 0;
    }
    nxVariantToN32(&input, 1);
    if (input.value.Un32 == 0) {
        *reg = 0x0214;
    } else if (input.value.Un32 == 1) {
        *reg = 0x0224;
    } else {
        return 0;
    }
    return 1;
}

int nxbusCanTenthsRaw(const NxVariant* value, uint16_t* out) {
    return cangateTenthsRaw(value, out);
}

namespace {

// Walks a sequence of commands, each made of a command byte, a length byte and that many data
// bytes. In 5, 1, 9, 7, 0 it looks at positions 0 and 3, so the data byte 9 is not taken for a
// command. A length that runs past the end simply ends the search.
bool nxbusCanLendHas(const uint8_t* bytes, size_t n, uint8_t command) {
    for (size_t at = 0; at + 2 <= n; at += 2u + bytes[at + 1]) {
        if (bytes[at] == command) {
            return true;
        }
    }
    return false;
}

} // namespace

// Judges a write to the tunnel without changing the state. While the tunnel is closed any caller
// is relayed; once it is opening or open, only the opener is, and others get Busy for an open
// request and Refuse for the rest. Values shorter than two bytes cannot hold a command and are
// relayed.
NxbusLendVerdict nxbusCanLendCheck(const NxCanNxbusLend* lend, const char* caller,
                                   const uint8_t* bytes, size_t n) {
    if (lend->lent == NxbusLent::Closed || n < 2 || std::strcmp(caller, lend->opener) == 0) {
        return NxbusLendVerdict::Relay;
    }
    // As a server that is not closed answers an open request; the rest of the value is not
    // looked at then.
    return bytes[0] == NX_REMOTE_DEV_MSG_OPEN ? NxbusLendVerdict::Busy : NxbusLendVerdict::Refuse;
}

// Meant for values that nxbusCanLendCheck let through, as it does not test the caller again. An
// open command anywhere in the value reserves the tunnel for this caller at once, before the
// system has answered, so a second caller cannot slip in between. Every relayed value restarts the
// idle time.
void nxbusCanLendRelayed(NxCanNxbusLend* lend, const char* caller, const uint8_t* bytes, size_t n) {
    if (lend->lent == NxbusLent::Closed && nxbusCanLendHas(bytes, n, NX_REMOTE_DEV_MSG_OPEN)) {
        lend->lent = NxbusLent::Opening;
        std::snprintf(lend->opener, sizeof lend->opener, "%s", caller);
    }
    lend->idle = NXBUS_TUNNEL_IDLE_TICKS;
}

// An opened answer counts only while an opening is pending, so a late one cannot reserve a tunnel
// that has been closed meanwhile. Closed or refused frees it from any state. The opener's name may
// stay, since it is not compared while the tunnel is closed.
void nxbusCanLendFromSystem(NxCanNxbusLend* lend, uint8_t command) {
    if (command == NX_REMOTE_DEV_MSG_OPENED && lend->lent == NxbusLent::Opening) {
        lend->lent = NxbusLent::Open;
    } else if (command == NX_REMOTE_DEV_MSG_CLOSED || command == NX_REMOTE_DEV_MSG_REFUSED) {
        lend->lent = NxbusLent::Closed;
    }
    lend->idle = NXBUS_TUNNEL_IDLE_TICKS;
}

// Frees a tunnel whose opener has gone silent. With idle at 2, the first tick leaves 1 and the
// second closes it; the test for 0 before the decrement prevents a wrap-around.
void nxbusCanLendTick(NxCanNxbusLend* lend) {
    if (lend->lent != NxbusLent::Closed && lend->idle != 0 && --lend->idle == 0) {
        lend->lent = NxbusLent::Closed;
    }
}
