/*
 * Computes the values of a published item tree from the shared nxbusSystem record and the ql2
 * state. A fixed table pairs each tree position with an id and a path; creation binds every item
 * to its id through the item's ctx pointer. When an answer has been stored, nxbusItemsUpdate picks
 * the positions it touches, and each of them is recomputed by id and set on its item. Formatting
 * and descriptions go back from the item to its id to find unit and name. Values derived from
 * answers live in a file-wide record that must be brought up to date before the items reading it
 * are refreshed.
 */
#include "ql2/nxbus_items.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_product.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/nxbus_system.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>

// The row number is the item's position in the array handed to nxbusItemsCreate, and updates
// address runs of neighbouring positions. Moving or inserting a row therefore also means changing
// the position constants and the literal range in nxbusItemsInvalidate. The active-input blocks
// skip one id per phase, such as 0x33E between 0x33D and 0x33F: that is the period, which has no
// published value.
const NxbusItemRow nxbusItemRows[NXBUS_ITEM_TREE_SIZE] = {
    {.id = 0x318, .path = "Alarms/TemperatureSensor"},             // 0
    {.id = 0x319, .path = "Alarms/VoltageSensor"},                 // 1
    {.id = 0x31A, .path = "Alarms/L1/LowBattery"},                 // 2
    {.id = 0x31B, .path = "Alarms/L1/HighTemperature"},            // 3
    {.id = 0x31C, .path = "Alarms/L1/Overload"},                   // 4
    {.id = 0x31D, .path = "Alarms/L1/Ripple"},                     // 5
    {.id = 0x31E, .path = "Alarms/L2/LowBattery"},                 // 6
    {.id = 0x31F, .path = "Alarms/L2/HighTemperature"},            // 7
    {.id = 0x320, .path = "Alarms/L2/Overload"},                   // 8
    {.id = 0x321, .path = "Alarms/L2/Ripple"},                     // 9
    {.id = 0x322, .path = "Alarms/L3/LowBattery"},                 // 10
    {.id = 0x323, .path = "Alarms/L3/HighTemperature"},            // 11
    {.id = 0x324, .path = "Alarms/L3/Overload"},                   // 12
    {.id = 0x325, .path = "Alarms/L3/Ripple"},                     // 13
    {.id = 0x300, .path = "Interfaces/Ql2/Version"},               // 14
    {.id = 0x301, .path = "Interfaces/Ql2/ProductId"},             // 15
    {.id = 0x302, .path = "Interfaces/Ql2/ProductName"},           // 16
    {.id = 0x303, .path = "Devices/0/Version"},                    // 17
    {.id = 0x304, .path = "ProductName"},                          // 18
    {.id = 0x30B, .path = "Leds/Mains"},                           // 19
    {.id = 0x30C, .path = "Leds/Absorption"},                      // 20
    {.id = 0x30D, .path = "Leds/Bulk"},                            // 21
    {.id = 0x30E, .path = "Leds/Float"},                           // 22
    {.id = 0x30F, .path = "Leds/Inverter"},                        // 23
    {.id = 0x310, .path = "Leds/Overload"},                        // 24
    {.id = 0x311, .path = "Leds/LowBattery"},                      // 25
    {.id = 0x312, .path = "Leds/Temperature"},                     // 26
    {.id = 0x326, .path = "NxbusError"},                           // 27
    {.id = 0x327, .path = "ShortIds"},                             // 28
    {.id = 0x307, .path = "Devices/Rkp/Version"},                  // 29
    {.id = 0x308, .path = "Devices/Bms/Version"},                  // 30
    {.id = 0x330, .path = "Ac/NumberOfPhases"},                    // 31
    {.id = 0x3C6, .path = "Ac/PowerMeasurementType"},              // 32
    {.id = 0x3C7, .path = "Quirks"},                               // 33
    {.id = 0x333, .path = "Ac/ActiveIn/Connected"},                // 34
    {.id = 0x334, .path = "Ac/ActiveIn/ActiveInput"},              // 35
    {.id = 0x380, .path = "Ac/ActiveIn/P"},                        // 36
    {.id = 0x381, .path = "Ac/ActiveIn/S"},                        // 37
    {.id = 0x33B, .path = "Ac/ActiveIn/L1/V"},                     // 38
    {.id = 0x33C, .path = "Ac/ActiveIn/L1/I"},                     // 39
    {.id = 0x33D, .path = "Ac/ActiveIn/L1/P"},                     // 40
    {.id = 0x33F, .path = "Ac/ActiveIn/L1/F"},                     // 41
    {.id = 0x340, .path = "Ac/ActiveIn/L1/S"},                     // 42
    {.id = 0x341, .path = "Ac/ActiveIn/L2/V"},                     // 43
    {.id = 0x342, .path = "Ac/ActiveIn/L2/I"},                     // 44
    {.id = 0x343, .path = "Ac/ActiveIn/L2/P"},                     // 45
    {.id = 0x345, .path = "Ac/ActiveIn/L2/F"},                     // 46
    {.id = 0x346, .path = "Ac/ActiveIn/L2/S"},                     // 47
    {.id = 0x347, .path = "Ac/ActiveIn/L3/V"},                     // 48
    {.id = 0x348, .path = "Ac/ActiveIn/L3/I"},                     // 49
    {.id = 0x349, .path = "Ac/ActiveIn/L3/P"},                     // 50
    {.id = 0x34B, .path = "Ac/ActiveIn/L3/F"},                     // 51
    {.id = 0x34C, .path = "Ac/ActiveIn/L3/S"},                     // 52
    {.id = 0x382, .path = "Ac/Out/P"},                             // 53
    {.id = 0x383, .path = "Ac/Out/S"},                             // 54
    {.id = 0x371, .path = "Ac/Out/L1/V"},                          // 55
    {.id = 0x372, .path = "Ac/Out/L1/I"},                          // 56
    {.id = 0x373, .path = "Ac/Out/L1/P"},                          // 57
    {.id = 0x374, .path = "Ac/Out/L1/F"},                          // 58
    {.id = 0x375, .path = "Ac/Out/L1/S"},                          // 59
    {.id = 0x376, .path = "Ac/Out/L2/V"},                          // 60
    {.id = 0x377, .path = "Ac/Out/L2/I"},                          // 61
    {.id = 0x378, .path = "Ac/Out/L2/P"},                          // 62
    {.id = 0x379, .path = "Ac/Out/L2/F"},                          // 63
    {.id = 0x37A, .path = "Ac/Out/L2/S"},                          // 64
    {.id = 0x37B, .path = "Ac/Out/L3/V"},                          // 65
    {.id = 0x37C, .path = "Ac/Out/L3/I"},                          // 66
    {.id = 0x37D, .path = "Ac/Out/L3/P"},                          // 67
    {.id = 0x37E, .path = "Ac/Out/L3/F"},                          // 68
    {.id = 0x37F, .path = "Ac/Out/L3/S"},                          // 69
    {.id = 0x32C, .path = "Dc/0/Voltage"},                         // 70
    {.id = 0x32D, .path = "Dc/0/Current"},                         // 71
    {.id = 0x384, .path = "Dc/0/Power"},                           // 72
    {.id = 0x385, .path = "Energy/AcIn1ToInverter"},               // 73
    {.id = 0x386, .path = "Energy/AcIn2ToInverter"},               // 74
    {.id = 0x387, .path = "Energy/AcIn1ToAcOut"},                  // 75
    {.id = 0x388, .path = "Energy/AcIn2ToAcOut"},                  // 76
    {.id = 0x389, .path = "Energy/InverterToAcIn1"},               // 77
    {.id = 0x38A, .path = "Energy/InverterToAcIn2"},               // 78
    {.id = 0x38B, .path = "Energy/AcOutToAcIn1"},                  // 79
    {.id = 0x38C, .path = "Energy/AcOutToAcIn2"},                  // 80
    {.id = 0x38D, .path = "Energy/InverterToAcOut"},               // 81
    {.id = 0x38E, .path = "Energy/OutToInverter"},                 // 82
    {.id = 0x38F, .path = "AcSensor/Count"},                       // 83
    {.id = 0x390, .path = "AcSensor/0/Voltage"},                   // 84
    {.id = 0x391, .path = "AcSensor/0/Current"},                   // 85
    {.id = 0x392, .path = "AcSensor/0/Power"},                     // 86
    {.id = 0x393, .path = "AcSensor/0/Energy"},                    // 87
    {.id = 0x394, .path = "AcSensor/0/Location"},                  // 88
    {.id = 0x395, .path = "AcSensor/0/Phase"},                     // 89
    {.id = 0x396, .path = "AcSensor/1/Voltage"},                   // 90
    {.id = 0x397, .path = "AcSensor/1/Current"},                   // 91
    {.id = 0x398, .path = "AcSensor/1/Power"},                     // 92
    {.id = 0x399, .path = "AcSensor/1/Energy"},                    // 93
    {.id = 0x39A, .path = "AcSensor/1/Location"},                  // 94
    {.id = 0x39B, .path = "AcSensor/1/Phase"},                     // 95
    {.id = 0x39C, .path = "AcSensor/2/Voltage"},                   // 96
    {.id = 0x39D, .path = "AcSensor/2/Current"},                   // 97
    {.id = 0x39E, .path = "AcSensor/2/Power"},                     // 98
    {.id = 0x39F, .path = "AcSensor/2/Energy"},                    // 99
    {.id = 0x3A0, .path = "AcSensor/2/Location"},                  // 100
    {.id = 0x3A1, .path = "AcSensor/2/Phase"},                     // 101
    {.id = 0x3A2, .path = "AcSensor/3/Voltage"},                   // 102
    {.id = 0x3A3, .path = "AcSensor/3/Current"},                   // 103
    {.id = 0x3A4, .path = "AcSensor/3/Power"},                     // 104
    {.id = 0x3A5, .path = "AcSensor/3/Energy"},                    // 105
    {.id = 0x3A6, .path = "AcSensor/3/Location"},                  // 106
    {.id = 0x3A7, .path = "AcSensor/3/Phase"},                     // 107
    {.id = 0x3A8, .path = "AcSensor/4/Voltage"},                   // 108
    {.id = 0x3A9, .path = "AcSensor/4/Current"},                   // 109
    {.id = 0x3AA, .path = "AcSensor/4/Power"},                     // 110
    {.id = 0x3AB, .path = "AcSensor/4/Energy"},                    // 111
    {.id = 0x3AC, .path = "AcSensor/4/Location"},                  // 112
    {.id = 0x3AD, .path = "AcSensor/4/Phase"},                     // 113
    {.id = 0x3AE, .path = "AcSensor/5/Voltage"},                   // 114
    {.id = 0x3AF, .path = "AcSensor/5/Current"},                   // 115
    {.id = 0x3B0, .path = "AcSensor/5/Power"},                     // 116
    {.id = 0x3B1, .path = "AcSensor/5/Energy"},                    // 117
    {.id = 0x3B2, .path = "AcSensor/5/Location"},                  // 118
    {.id = 0x3B3, .path = "AcSensor/5/Phase"},                     // 119
    {.id = 0x3B4, .path = "AcSensor/6/Voltage"},                   // 120
    {.id = 0x3B5, .path = "AcSensor/6/Current"},                   // 121
    {.id = 0x3B6, .path = "AcSensor/6/Power"},                     // 122
    {.id = 0x3B7, .path = "AcSensor/6/Energy"},                    // 123
    {.id = 0x3B8, .path = "AcSensor/6/Location"},                  // 124
    {.id = 0x3B9, .path = "AcSensor/6/Phase"},                     // 125
    {.id = 0x3BA, .path = "AcSensor/7/Voltage"},                   // 126
    {.id = 0x3BB, .path = "AcSensor/7/Current"},                   // 127
    {.id = 0x3BC, .path = "AcSensor/7/Power"},                     // 128
    {.id = 0x3BD, .path = "AcSensor/7/Energy"},                    // 129
    {.id = 0x3BE, .path = "AcSensor/7/Location"},                  // 130
    {.id = 0x3BF, .path = "AcSensor/7/Phase"},                     // 131
    {.id = 0x3C0, .path = "AcSensor/8/Voltage"},                   // 132
    {.id = 0x3C1, .path = "AcSensor/8/Current"},                   // 133
    {.id = 0x3C2, .path = "AcSensor/8/Power"},                     // 134
    {.id = 0x3C3, .path = "AcSensor/8/Energy"},                    // 135
    {.id = 0x3C4, .path = "AcSensor/8/Location"},                  // 136
    {.id = 0x3C5, .path = "AcSensor/8/Phase"},                     // 137
    {.id = 0x20D, .path = "Soc"},                                  // 138
    {.id = 0x328, .path = "NxbusMainState"},                       // 139
    {.id = 0x329, .path = "NxbusSubstate"},                        // 140
    {.id = 0x305, .path = "Ac/ActiveIn/CurrentLimitIsAdjustable"}, // 141
    {.id = 0x32A, .path = "State"},                                // 142
    {.id = 0x32B, .path = "Mode"},                                 // 143
    {.id = 0x306, .path = "ModeIsAdjustable"},                     // 144
    {.id = 0x335, .path = "Ac/ActiveIn/CurrentLimit"},             // 145
    {.id = 0x004, .path = "Dc/0/MaxChargeCurrent"},                // 146

};

namespace {

constexpr const char* LOG = "nxbus_items";

// Hangs on NxItem::ctx and belongs to the item until nxbusItemUnbind deletes it. A null device is
// resolved to the master at each use, so a change of master needs no rebinding.
struct Binding {
    NxbusDevice* device; // none: the master
    uint16_t id;
};

// What the stack derives from the answers and keeps beside the system record.
struct {
    // Result of nxbusLedStatus for the latest LED answer; the two sensor alarm items test its bits
    // 0x200 and 0x400.
    uint16_t ledStatus;
    // Keeps the limit of an input readable after the system has switched to the other one. An
    // entry stays zero until its input has been active.
    NxbusAcIn perInput[2]; // the AC-input record while input 0 or 1 was the active one
} derived;

// Null for an item that is not bound. The cast relies on ctx holding nothing but a Binding.
Binding* bindingOf(const NxItem* item) {
    return static_cast<Binding*>(item->ctx);
}

// Binding an item again overwrites the Binding it already has instead of allocating a second one.
// So ctx must be null or a Binding on entry; an item with an uninitialised ctx would be written
// through a wild pointer.
void bind(NxItem* item, NxbusDevice* device, uint16_t id) {
    Binding* b = bindingOf(item);
    if (!b) {
        b = new (std::nothrow) Binding{};
        if (!b) {
            nxLogError(LOG, "out of memory!!!");
            pltExit(1);
        }
        item->ctx = b;
    }
    b->device = device;
    b->id = id;
}

// ---- Formatting ------------------------------------------------------------------------------

size_t textOut(int n) {
    // A formatter reports failure with a negative length, which would turn into a huge size_t if
    // it were cast directly.
    return n < 0 ? 0 : size_t(n);
}

// Rounds to the nearest whole code, so 2.6 becomes 3. On false the output is left as it was, and
// the caller must not use it.
bool codeOf(const NxVariant* value, int* code) {
    if (!nxVariantIsValid(value) || !nxVariantIsNumeric(value))
        return false;
    // The conversion to float works in place, so it runs on a copy and the caller's const value
    // stays untouched.
    NxVariant v = *value;
    nxVariantToFloat(&v);
    *code = int(std::lround(v.value.Float));
    return true;
}

// The text function is a template argument, so each instance has the plain signature that
// nxItemSetFormat takes and needs no context; it is registered with a null one.
template <int (*Text)(int, char*, size_t)>
size_t fmtCode(const NxVariant* value, const void*, char* buffer, size_t size) {
    int code = 0;
    if (!codeOf(value, &code)) {
        // With size 0 the buffer may not be written at all, not even the terminator.
        if (size)
            buffer[0] = '\0';
        return 0;
    }
    return textOut(Text(code, buffer, size));
}

// Both string types keep their characters behind value.Ptr, so one branch of the formatter can
// serve them.
bool isText(const NxVariant* v) {
    return v->type.tp == NX_STR || v->type.tp == NX_HEAP_STR;
}

// ---- Values ----------------------------------------------------------------------------------

void setInvalid(NxVariant* out) {
    // Marks a value as not available, which readers can tell apart from a real 0.
    nxVariantInvalidOfTp(out, NX_FLOAT);
}

// Accepts 64 bits so that sums can be passed straight in, but stores 32; the value has to fit
// int32_t.
void setInt(NxVariant* out, int64_t v) {
    nxVariantSn32(out, static_cast<int32_t>(v));
}

// The id is a bare RAM-variable index and selects the scale the device reported for it. This code
// uses 0 and 1 for mains voltage and current, 2 and 3 for the inverter's, 4 and 5 for DC voltage
// and current, 7 for the inverter period and 8 for the mains period.
float ram(uint16_t raw, NxbusDevice* device, uint16_t id) {
    return ql2ScaleRamFloat(raw, device, id);
}

// A 24-bit unsigned raw value (the DC currents) with the scale of a RAM variable, without the
// 16-bit cut of the RAM-variable scaling.
float ramWide(uint32_t raw, NxbusDevice* device, uint16_t id) {
    // Without usable scale information, or for a variable marked as a bit, the value goes through
    // the normal scaling, and then just its low 16 bits count.
    const NxbusRamInfo* info = nxbusRamInfoOf(device, id);
    if (!info || !nxbusScaleUsable(info->scale) || info->offset == NXBUS_OFFSET_BIT)
        return ram(static_cast<uint16_t>(raw), device, id);
    // The sign of the scale plays no part here. Widening to int first keeps abs defined for the
    // most negative 16-bit value.
    const int magnitude = std::abs(int(info->scale));
    // The offset is added before scaling. A magnitude from 0x4000 up encodes a divisor, 0x8000
    // minus the magnitude: 0x7FF6 gives 10, so raw 125 with offset 0 becomes 12.5. A smaller
    // magnitude is a plain multiplier.
    const double x = double(raw) + info->offset;
    if (magnitude >= 0x4000)
        return float(x / double(0x8000 - magnitude));
    return float(x * magnitude);
}

// The values of one side of one phase in physical units; p and s are whole numbers, cut towards
// zero.
struct PhaseValues {
    float v, i, f;
    int p, s;
};

// One side of a phase: V (0 below 50 V), I with its factor, P measured or V x I, F from a
// period (0 without voltage on the input side), S = V x I.
PhaseValues phaseSide(NxbusDevice* device, uint16_t voltage, uint16_t voltageId, uint8_t factor,
                      uint16_t current, uint16_t currentId, int measured, uint8_t period,
                      uint16_t periodId, bool frequencyNeedsVoltage) {
    PhaseValues r{};
    r.v = ram(voltage, device, voltageId);
    // Setting the voltage to 0 here also makes S zero below and, on the input side, the frequency,
    // so a residual reading of 30 V does not look like a live phase.
    if (r.v < 50)
        r.v = 0;
    // The record carries a factor per side because the raw current has to be multiplied: a scaled
    // 3.2 A with factor 2 is 6.4 A.
    r.i = float(factor) * ram(current, device, currentId);
    r.s = int(r.v * r.i);
    // Measured power counts only while the system flags it as valid. Otherwise P equals S, which
    // ignores the power factor.
    r.p = (nxbusSystem.powerFlags & NXBUS_POWER_VALID) ? measured : r.s;
    const float t = ram(period, device, periodId);
    // A period of 0 would divide by zero and is answered as 0 Hz. Otherwise a scaled period of 0.2
    // gives 10 / 0.2 = 50 Hz.
    r.f = (frequencyNeedsVoltage && r.v == 0) || t == 0 ? 0 : 10 / t;
    return r;
}

// The active input side of phase p (1..3).
PhaseValues inputOf(NxbusDevice* device, int p) {
    // Phases are numbered from 1 but stored from 0, so p must already have been checked against
    // 1..3.
    const NxbusPhase& ph = nxbusSystem.phases[p - 1];
    return phaseSide(device, ph.mainsVoltage, 0, ph.factor1, ph.mainsCurrent, 1,
                     nxbusSystem.powerInput[p - 1], ph.mainsPeriod, 8, true);
}

// The output period comes from the DC record and not from the phase, so the phases share one
// output frequency. It is reported even while the output voltage reads 0.
PhaseValues outputOf(NxbusDevice* device, int p) {
    const NxbusPhase& ph = nxbusSystem.phases[p - 1];
    return phaseSide(device, ph.inverterVoltage, 2, ph.factor2, ph.inverterCurrent, 3,
                     nxbusSystem.powerOutput[p - 1], nxbusSystem.dc.period, 7, false);
}

// The count is taken from the record of the first phase. It is not limited here; callers cap it at
// 3 before indexing.
int phaseCount() {
    return nxbusSystem.phases[0].phaseCount;
}

float dcVoltage(NxbusDevice* device) {
    return ram(nxbusSystem.dc.voltage, device, 4);
}

// The two DC currents are unsigned and flow in opposite directions, so their difference is the
// signed net current: 30 A and 5 A give 25 A, the reverse gives -25 A. Both need the wide scaling
// because they can exceed 16 bits.
float dcCurrent(NxbusDevice* device) {
    return ramWide(nxbusSystem.dc.current2, device, 5) -
           ramWide(nxbusSystem.dc.current1, device, 5);
}

// Info items 59..127: V, I, P, period, F, S of the input side per selector and phase, then
// V, I, P, F, S of the output per phase.
void phaseValue(NxbusDevice* device, uint16_t index, NxVariant* out) {
    const uint16_t id = static_cast<uint16_t>(0x300 + index);
    // The table answers 0 for an id without a phase and 255 for one outside it; the range check
    // below turns both away before p is used as an array index.
    const int p = nxbusIdPhase(id);
    const int selector = nxbusIdAcInput(id);
    const bool output = selector == NXBUS_AC_OUT;
    if (p < 1 || p > 3 || p > phaseCount() ||
        (!output && selector != NXBUS_AC_ACTIVE_IN &&
         selector != nxbusActiveAcIn(&nxbusSystem.acIn))) {
        setInvalid(out);
        return;
    }
    // The items of a phase: six per input selector (the period is not published), five of the
    // output.
    enum Field { V, I, P, PERIOD, F, S };
    static constexpr Field inputFields[] = {V, I, P, PERIOD, F, S};
    static constexpr Field outputFields[] = {V, I, P, F, S};
    // The whole side is computed even though one field is wanted, since S, P and F depend on the
    // voltage after its 50 V floor.
    const PhaseValues r = output ? outputOf(device, p) : inputOf(device, p);
    // The remainder picks the field within a phase block. Id 0x345 is index 69: 69 - 59 = 10, 10 %
    // 6 = 4, the frequency of input phase L2. Id 0x378 is index 120: 120 - 113 = 7, 7 % 5 = 2, the
    // power of output phase L2.
    switch (output ? outputFields[(index - NXBUS_INFO_AC_OUT_PHASES_FIRST) %
                                  NXBUS_INFO_AC_OUT_PHASE_VALUES]
                   : inputFields[(index - NXBUS_INFO_AC_IN_PHASES_FIRST) %
                                 NXBUS_INFO_AC_IN_PHASE_VALUES]) {
    case V:
        nxVariantFloat(out, r.v);
        return;
    case I:
        nxVariantFloat(out, r.i);
        return;
    case P:
        setInt(out, r.p);
        return;
    case F:
        nxVariantFloat(out, r.f);
        return;
    case S:
        setInt(out, r.s);
        return;
    // Reached for the period field, which is part of the id layout but has no value here.
    default:
        setInvalid(out);
        return;
    }
}

// Each phase is cut to a whole number before it is added, so two phases of 100.6 VA sum to 200,
// not 201.
int64_t sumOverPhases(NxbusDevice* device, bool output, bool apparent) {
    int64_t sum = 0;
    for (int p = 1; p <= phaseCount() && p <= 3; ++p) {
        const PhaseValues r = output ? outputOf(device, p) : inputOf(device, p);
        sum += apparent ? r.s : r.p;
    }
    return sum;
}

// The sum of a measured power over the phases while the measurement is valid, else `otherwise`.
int64_t measuredOr(const int (&perPhase)[3], int64_t otherwise) {
    if (!(nxbusSystem.powerFlags & NXBUS_POWER_VALID))
        return otherwise;
    // Widening the first term makes the whole addition 64-bit. All three entries count, whatever
    // the number of phases.
    return int64_t(perPhase[0]) + perPhase[1] + perPhase[2];
}

// Six ids belong to each sensor, so the quotient is the sensor and the remainder the field. Id
// 0x39F is index 159: 159 - 144 = 15, sensor 15 / 6 = 2, field 15 % 6 = 3, its energy.
void sensorValue(NxbusDevice* device, uint16_t index, NxVariant* out) {
    const int s = (index - NXBUS_INFO_SENSOR_FIRST) / NXBUS_INFO_SENSOR_VALUES;
    // The tree has items for nine sensors; those beyond the number found are shown as invalid.
    if (s >= nxbusSystem.sensorCount) {
        setInvalid(out);
        return;
    }
    const NxbusSensor& sensor = nxbusSystem.sensors[s];
    // The raw voltage has to be scaled with the data of the device the sensor hangs on; the item's
    // own device stands in when none is recorded.
    NxbusDevice* on = sensor.device ? sensor.device : device;
    // The low five flag bits are the location. Location 0 takes the mains voltage scale (variable
    // 0), every other one the inverter voltage scale (variable 2).
    const float voltage = ram(sensor.voltage, on, (sensor.flags & 0x1F) ? 2 : 0);
    // The current arrives in hundredths of an ampere: 1234 is 12.34 A. It needs no scale from the
    // device.
    const float current = float(sensor.current) / 100;
    switch ((index - NXBUS_INFO_SENSOR_FIRST) % NXBUS_INFO_SENSOR_VALUES) {
    case 0:
        nxVariantFloat(out, voltage);
        return;
    case 1:
        nxVariantFloat(out, current);
        return;
    case 2:
        setInt(out, int64_t(voltage * current));
        return;
    case 3:
        nxVariantFloat(out, float(nxbusJoules16ToKwh(sensor.total)));
        return;
    case 4:
        setInt(out, sensor.flags & 0x1F);
        return;
    default:
        // Bits 5 and 6 hold the phase: flags 0x41 mean location 1 and phase 2.
        setInt(out, (sensor.flags >> 5) & 3);
        return;
    }
}

// Alarm items 26..37: low battery, high temperature, overload, ripple for L1, L2, L3. A phase's
// alarms count only while the LED answer's extra byte names that phase.
int alarmValue(uint16_t index) {
    static constexpr uint8_t phaseMark[] = {1, 2, 4};
    // Both bit tables follow the order of the items: low battery, high temperature, overload,
    // ripple. The warning bit of a kind is its alarm bit minus 4.
    static constexpr uint8_t alarmBit[] = {5, 4, 6, 7};
    static constexpr uint8_t warningBit[] = {1, 0, 2, 3};
    // Index 32 (Alarms/L2/Overload) gives 32 - 26 = 6, so phase 1 and kind 2. It needs the extra
    // byte to be 2; then bit 6 of the alarm byte answers 2 and bit 2 alone answers 1.
    const int phase = (index - NXBUS_INFO_PHASE_ALARM_FIRST) / 4;
    const int kind = (index - NXBUS_INFO_PHASE_ALARM_FIRST) % 4;
    const Ql2Leds& leds = nxbusSystem.leds;
    // The comparison is for equality, so one LED answer can raise alarms for a single phase and
    // the items of the others read 0.
    if (leds.extra != phaseMark[phase])
        return 0;
    // The alarm bit is tested first, so an alarm hides a warning of the same kind that is set with
    // it.
    if (leds.alarmBits & (1u << alarmBit[kind]))
        return 2;
    return (leds.alarmBits >> warningBit[kind]) & 1;
}

// The fallback keeps a null name from reaching the string variant when the product is not known.
const char* productName(uint32_t versionNumber, const char* fallback) {
    const char* name = nxProductName(nxbusProductIdDigits(versionNumber));
    return name ? name : fallback;
}

// Both ends are included, and they are positions in the tree, not ids.
void refresh(NxItem* items, int first, int last) {
    for (int i = first; i <= last; ++i)
        nxbusItemUpdate(&items[i]);
}

} // namespace

// ---- Binding ---------------------------------------------------------------------------------

void nxbusItemBind(NxItem* root, uint16_t id, const char* path, NxItem* item) {
    // Null stands for the master. The binding has to be there first, because the format and
    // description callbacks registered below find the id through it.
    bind(item, nullptr, id);
    nxItemAdd(root, path, item);
    // The item is passed as its own format context; that is how nxbusItemFormat learns which unit
    // to use.
    nxItemSetFormat(item, nxbusItemFormat, item);
    nxItemSetDescriptionCallback(item, nxbusItemDescription);
    // Until the first update the item holds an invalid value, so nobody reads a zero that was
    // never measured.
    NxVariant invalid{};
    nxVariantInvalidOfTp(&invalid, NX_FLOAT);
    nxItemSetSilent(item, &invalid);
}

// Unlike nxbusItemBind, this lets the tree create the item, ties it to a given device and keeps
// the caller's format. Null is passed on when the item could not be created.
NxItem* nxbusItemAdd(NxItem* root, NxbusDevice* device, uint16_t id, const char* path,
                     const NxVariant* value, const NxVariantFmt* format) {
    NxItem* item = nxItemCreateFmt(root, path, value, format);
    if (item)
        bind(item, device, id);
    return item;
}

// Clearing ctx makes a second unbind harmless, since deleting null does nothing, and makes later
// updates of the item refuse to run.
void nxbusItemUnbind(NxItem* item) {
    delete bindingOf(item);
    item->ctx = nullptr;
}

NxbusDevice* nxbusItemGetDev(NxItem* item) {
    NX_ASSERT(item);
    const Binding* b = bindingOf(item);
    if (!b)
        return nullptr;
    // The result can still be null while no master is known, so callers have to check it.
    return b->device ? b->device : nxbusSystem.master;
}

// An unbound item answers 255. Read as an id that is setting 255, beyond the 71 settings, so its
// name is "unknown" and its unit invalid.
uint16_t nxbusItemGetId(const NxItem* item) {
    const Binding* b = bindingOf(item);
    return b ? b->id : 255;
}

void nxbusItemUpdate(NxItem* item) {
    NxbusDevice* device = nxbusItemGetDev(item);
    // Without a device there is no scale to apply; the item keeps the value it had.
    if (!device) {
        nxLogWarning(LOG, "no device associated with item, refusing to update!");
        return;
    }
    const uint16_t id = nxbusItemGetId(item);
    NxVariant value{};
    nxbusIdValue(device, id, &value, 1);
    // The state of charge is a fraction; its item holds percent.
    if (id == nxbusMakeId(NXBUS_ID_RAMVAR, NXBUS_RAMVAR_SOC) && nxVariantIsValid(&value)) {
        // A fraction of 0.85 is stored as 85. An invalid value skips this step, so it stays
        // invalid.
        nxVariantToFloat(&value);
        value.value.Float *= 100;
    }
    nxItemSetLocal(item, &value);
}

size_t nxbusItemFormat(const NxVariant* value, const void* ctx, char* buffer, size_t size) {
    if (size)
        buffer[0] = '\0';
    // An invalid value formats as an empty text of length 0, already terminated above.
    if (!nxVariantIsValid(value))
        return 0;
    if (isText(value))
        return textOut(
            std::snprintf(buffer, size, "%s", static_cast<const char*>(value->value.Ptr)));
    const auto* item = static_cast<const NxItem*>(ctx);
    // The 1 asks for the unit exactly as the table gives it; with 0 some codes would be answered
    // as their alternatives, for example minutes instead of seconds.
    const uint32_t unit = nxbusIdUnit(nxbusItemGetId(item), 1);
    NxVariant v = *value;
    nxVariantToFloat(&v);
    // Undoes the factor 100 that nxbusItemUpdate applies to the state of charge, because the
    // formatter for this unit is given the fraction: 85 goes in as 0.85.
    float x = v.value.Float;
    if (unit == NXBUS_UNIT_FRACTION)
        x /= 100;
    return textOut(nxbusFormatValue(unit, x, buffer, size));
}

size_t nxbusItemDescription(NxItem* item, char* buffer, size_t size) {
    return textOut(std::snprintf(buffer, size, "%s", nxbusIdName(nxbusItemGetId(item))));
}

// ---- Values ----------------------------------------------------------------------------------

namespace {
// Same rule as the output side of phaseSide: a period of 0 gives 0 Hz instead of a division by
// zero.
float frequencyOf(uint8_t period, NxbusDevice* device, uint16_t periodId) {
    const float t = ram(period, device, periodId);
    return t == 0 ? 0 : 10 / t;
}
} // namespace

// Reads the record it is given, not nxbusSystem.dc, but scales it with the same variables as the
// DC items.
void nxbusLogDcValues(NxbusDevice* device, const NxbusDc* dc) {
    nxLogInfo("ql2-values", "dc V: %.1f V", double(ram(dc->voltage, device, 4)));
    nxLogInfo("ql2-values", "dc I: %.1f A",
              double(ramWide(dc->current2, device, 5) - ramWide(dc->current1, device, 5)));
    nxLogInfo("ql2-values", "output frequency %.1f Hz", double(frequencyOf(dc->period, device, 7)));
}

// Shows the scaled readings without the 50 V floor, so a logged input voltage of 30 V goes with an
// item that reads 0.
void nxbusLogPhaseValues(NxbusDevice* device, const NxbusPhase* phase) {
    nxLogInfo("ql2-values", "input V: %.1f V", double(ram(phase->mainsVoltage, device, 0)));
    nxLogInfo("ql2-values", "input I: %.1f A",
              double(float(phase->factor1) * ram(phase->mainsCurrent, device, 1)));
    nxLogInfo("ql2-values", "inverter voltage %.1f V",
              double(ram(phase->inverterVoltage, device, 2)));
    nxLogInfo("ql2-values", "inverter current %.1f A",
              double(float(phase->factor2) * ram(phase->inverterCurrent, device, 3)));
    nxLogInfo("ql2-values", "input frequency %.1f Hz",
              double(frequencyOf(phase->mainsPeriod, device, 8)));
}

// Starts from the alarm bits and adds at most one mark: 0x100 for an error or a blinking inverter
// LED, 0x200 for the temperature sensor, 0x400 for the voltage sensor. The order of the tests
// matters, as the later patterns are contained in earlier ones.
uint16_t nxbusLedStatus(const Ql2Leds* leds) {
    uint16_t word = leds->alarmBits;
    const uint8_t on = leds->ledOn;
    const uint8_t blink = leds->ledBlink;
    // True when all the given LEDs have their blink bit set and none has its on bit set.
    auto offBlinking = [&](uint8_t bits) { return (on & bits) == 0 && (blink & bits) == bits; };
    // All five lower LEDs on and blinking adds no mark. This must come before the test of bit
    // 0x10, which the same pattern would satisfy.
    if (on == 0x1F && blink == 0x1F)
        return word;
    // With an error present the sensor patterns are not looked at, so both sensor alarms read 0.
    if (leds->error != 0)
        return static_cast<uint16_t>(word + 0x100);
    if ((on & 0x10) && (blink & 0x10))
        return static_cast<uint16_t>(word + 0x100);
    // Absorption, bulk and float blinking together would match both pair tests below, so this case
    // leaves before them. After it, no more than one of the pairs can match.
    if (offBlinking(0x0E))
        return word;
    // Absorption and float: on 0 with blink 0x0A adds 0x200, and Alarms/TemperatureSensor becomes
    // 2.
    if (offBlinking(0x0A))
        word = static_cast<uint16_t>(word + 0x200);
    // Absorption and bulk: on 0 with blink 0x06 adds 0x400, which Alarms/VoltageSensor reads.
    if (offBlinking(0x06))
        word = static_cast<uint16_t>(word + 0x400);
    return word;
}

// Single items are handled in the switch, blocks of items by the range checks after it, and every
// path sets the output. State and mode have no case and end up invalid, so running nxbusItemUpdate
// on those two items would wipe their values.
void nxbusInfoItemValue(NxbusDevice* device, uint16_t index, NxVariant* out) {
    const NxbusSystem& s = nxbusSystem;
    switch (index) {
    case NXBUS_INFO_QL2_VERSION:
        nxVariantUn32(out, ql2.version);
        return;
    case NXBUS_INFO_QL2_PRODUCT_ID:
        setInt(out, nxbusProductIdDigits(ql2.version));
        return;
    case NXBUS_INFO_QL2_PRODUCT_NAME:
        nxVariantStr(out, productName(ql2.version, "NX.bus interface"));
        return;
    case NXBUS_INFO_VERSION:
        // The device is used without a check; nxbusItemUpdate has already turned away a null one.
        nxVariantUn32(out, device->versionNumber);
        return;
    case NXBUS_INFO_PRODUCT_NAME:
        nxVariantStr(out, productName(device->versionNumber, "NX.bus device"));
        return;
    case NXBUS_INFO_CURRENT_LIMIT_ADJUSTABLE:
        setInt(out, nxbusCurrentLimitAdjustable(&s.acIn));
        return;
    case NXBUS_INFO_MODE_ADJUSTABLE:
        setInt(out, ql2.state.mode == 4 ? nxbusNoAuxDevices() : s.panel.state != NXBUS_PANEL_OFF);
        return;
    case NXBUS_INFO_RQT_VERSION:
    case NXBUS_INFO_BMS_VERSION: {
        // An id of 0 means that no such device has been recorded, and the item is then invalid
        // instead of showing version 0.
        const uint32_t id = index == NXBUS_INFO_RQT_VERSION ? s.rqtId : s.bmsId;
        if (id == 0)
            setInvalid(out);
        else
            nxVariantUn32(out, id);
        return;
    }
    case NXBUS_INFO_ALARM_TEMPERATURE_SENSOR:
    case NXBUS_INFO_ALARM_VOLTAGE_SENSOR:
        // Uses the same level 2 for an alarm as the phase alarms; these two have no warning level.
        setInt(out,
               (derived.ledStatus & (index == NXBUS_INFO_ALARM_TEMPERATURE_SENSOR ? 0x200 : 0x400))
                   ? 2
                   : 0);
        return;
    case NXBUS_INFO_ERROR:
        setInt(out, s.leds.error);
        return;
    case NXBUS_INFO_SHORT_IDS:
        nxVariantUn32(out, s.shortIds);
        return;
    case NXBUS_INFO_MAIN_STATE:
        setInt(out, s.deviceState.state);
        return;
    case NXBUS_INFO_SUB_STATE:
        setInt(out, s.deviceState.subState);
        return;
    case NXBUS_INFO_DC_VOLTAGE:
        nxVariantFloat(out, dcVoltage(device));
        return;
    case NXBUS_INFO_DC_CURRENT:
        nxVariantFloat(out, dcCurrent(device));
        return;
    case NXBUS_INFO_INVERTER_FREQUENCY: {
        const float period = ram(s.dc.period, device, 7);
        nxVariantFloat(out, period == 0 ? 0 : 10 / period);
        return;
    }
    case NXBUS_INFO_PHASE_COUNT:
        setInt(out, phaseCount());
        return;
    case NXBUS_INFO_CONNECTED_TO_AC_IN:
        // Depends on the numeric order of the states: everything above inverter search counts as
        // connected.
        setInt(out, s.deviceState.state > NXBUS_STATE_INVERT_SEARCH);
        return;
    case NXBUS_INFO_ACTIVE_AC_IN:
        setInt(out, nxbusActiveAcIn(&s.acIn));
        return;
    case NXBUS_INFO_AC_IN_LIMIT:
        // Limits are held in tenths of an ampere: 160 is 16.0 A.
        nxVariantFloat(out, float(s.acIn.limit) / 10);
        return;
    case NXBUS_INFO_AC_IN1_LIMIT:
    case NXBUS_INFO_AC_IN2_LIMIT:
        nxVariantFloat(
            out, float(derived.perInput[index == NXBUS_INFO_AC_IN1_LIMIT ? 0 : 1].limit) / 10);
        return;
    case NXBUS_INFO_AC_IN_POWER:
        // The fallback is the sum of V x I. It is worked out before the call, even when the
        // measured power is then used.
        setInt(out, measuredOr(s.powerInput, sumOverPhases(device, false, true)));
        return;
    case NXBUS_INFO_AC_IN_APPARENT_POWER:
        setInt(out, sumOverPhases(device, false, true));
        return;
    case NXBUS_INFO_AC_OUT_POWER:
        setInt(out, measuredOr(s.powerOutput, sumOverPhases(device, true, true)));
        return;
    case NXBUS_INFO_AC_OUT_APPARENT_POWER:
        setInt(out, sumOverPhases(device, true, true));
        return;
    case NXBUS_INFO_DC_POWER:
        // Without a valid measurement the power is the net DC current times the DC voltage, so it
        // carries the sign of the current.
        setInt(out, measuredOr(s.powerInverter, int64_t(dcCurrent(device) * dcVoltage(device))));
        return;
    case NXBUS_INFO_SENSOR_COUNT:
        setInt(out, s.sensorCount);
        return;
    case NXBUS_INFO_POWER_MEASUREMENT_TYPE:
        setInt(out, s.powerSource);
        return;
    case NXBUS_INFO_QUIRKS:
        setInt(out, s.oldSlaveFirmware);
        return;
    default:
        break;
    }
    if (index >= NXBUS_INFO_LED_FIRST && index <= NXBUS_INFO_LED_LAST) {
        const unsigned bit = index - NXBUS_INFO_LED_FIRST;
        // On counts 1 and blinking counts 2, so a LED reads 0 to 3, and 3 has both bits set. The
        // bit is the distance from the first LED item: Leds/Bulk (0x30D) is index 13, bit 2.
        setInt(out, ((s.leds.ledBlink >> bit) & 1) * 2 + ((s.leds.ledOn >> bit) & 1));
    } else if (index >= NXBUS_INFO_PHASE_ALARM_FIRST && index <= NXBUS_INFO_PHASE_ALARM_LAST) {
        setInt(out, alarmValue(index));
    } else if (index >= NXBUS_INFO_AC_IN_PHASES_FIRST && index <= NXBUS_INFO_AC_OUT_PHASES_LAST) {
        phaseValue(device, index, out);
    } else if (index >= NXBUS_INFO_ENERGY_FIRST && index <= NXBUS_INFO_ENERGY_LAST) {
        // Counter 0 is the first energy item, so the counters have to stay in the order of the
        // energy rows.
        nxVariantFloat(out, float(nxbusKwhTotal(&s.kwh, index - NXBUS_INFO_ENERGY_FIRST)));
    } else if (index >= NXBUS_INFO_SENSOR_FIRST && index <= NXBUS_INFO_SENSOR_LAST) {
        sensorValue(device, index, out);
    } else {
        setInvalid(out);
    }
}

void nxbusIdValue(NxbusDevice* device, uint16_t id, NxVariant* out, int mode) {
    if (nxbusIdKind(id) == NXBUS_ID_ITEM)
        nxbusInfoItemValue(device, static_cast<uint16_t>(id & 0xFF), out);
    else
        nxbusItemValue(device, id, out, mode);
}

// ---- The tree --------------------------------------------------------------------------------

void nxbusItemsCreate(NxItem* root, NxItem* items) {
    // The caller provides one item for each row, and they must outlive the tree's use of them.
    // nxbusItemsDestroy frees the bindings made here.
    for (int i = 0; i < NXBUS_ITEM_TREE_SIZE; ++i)
        nxbusItemBind(root, nxbusItemRows[i].id, nxbusItemRows[i].path, &items[i]);
    // Texts of states, mode, LEDs and alarms in place of the numbers.
    nxItemSetFormat(&items[NXBUS_POS_MAIN_STATE], fmtCode<nxbusMainStateText>, nullptr);
    // These calls replace the unit-based format that nxbusItemBind has just installed, so they
    // must come after the binding loop.
    nxItemSetFormat(&items[NXBUS_POS_SUB_STATE], fmtCode<nxbusSubStateText>, nullptr);
    nxItemSetFormat(&items[NXBUS_POS_MODE], fmtCode<nxbusModeText>, nullptr);
    for (int i = NXBUS_POS_LEDS_FIRST; i <= NXBUS_POS_LEDS_LAST; ++i)
        nxItemSetFormat(&items[i], fmtCode<nxbusLedText>, nullptr);
    for (int i = NXBUS_POS_PHASE_ALARMS_FIRST; i <= NXBUS_POS_ALARMS_LAST; ++i)
        nxItemSetFormat(&items[i], nxFmtAlarm, nullptr);
    // Gives both versions a first value; while no master is known the update is refused with a
    // warning.
    nxbusItemUpdate(&items[NXBUS_POS_RKP_VERSION]);
    nxbusItemUpdate(&items[NXBUS_POS_BMS_VERSION]);
}

// Expects the answer to be in nxbusSystem already. The items find their device through their
// binding, so the device argument is not needed.
void nxbusItemsUpdate(NxItem* items, NxbusDevice*, Ql2ActKind done) {
    switch (done) {
    case Ql2ActKind::GetAcInConfig: {
        const uint8_t a = nxbusActiveAcIn(&nxbusSystem.acIn);
        // Any other input number would index past the two entries.
        if (a <= 1)
            derived.perInput[a] = nxbusSystem.acIn;
        nxbusItemUpdate(&items[NXBUS_POS_CURRENT_LIMIT_ADJUSTABLE]);
        break;
    }
    case Ql2ActKind::GetLeds:
        // Must precede the refresh: the sensor alarms read the derived word and would otherwise
        // lag one answer behind.
        derived.ledStatus = nxbusLedStatus(&nxbusSystem.leds);
        refresh(items, NXBUS_POS_ALARMS_FIRST, NXBUS_POS_ALARMS_LAST);
        // The error and the short ids directly follow the LEDs in the table, so one run covers
        // them all.
        refresh(items, NXBUS_POS_LEDS_FIRST, NXBUS_POS_SHORT_IDS);
        break;
    case Ql2ActKind::GetDeviceState:
    case Ql2ActKind::SetDeviceState:
        refresh(items, NXBUS_POS_MAIN_STATE, NXBUS_POS_SUB_STATE);
        break;
    case Ql2ActKind::GetDc:
        refresh(items, NXBUS_POS_DC_FIRST, NXBUS_POS_DC_LAST);
        break;
    case Ql2ActKind::GetAcPhases:
        // The output frequencies in this run use the period held in the DC record, which belongs
        // to a different answer.
        refresh(items, NXBUS_POS_AC_FIRST, NXBUS_POS_AC_LAST);
        break;
    case Ql2ActKind::Kwh:
        refresh(items, NXBUS_POS_ENERGY_FIRST, NXBUS_POS_ENERGY_LAST);
        break;
    case Ql2ActKind::CurrentSensors:
        refresh(items, NXBUS_POS_SENSORS_FIRST, NXBUS_POS_SENSORS_LAST);
        break;
    default:
        break;
    }
}

void nxbusItemsRamVarObtained(NxItem* items, NxbusDevice* device, uint16_t id) {
    // The id is the bare variable index, not 0x20D. The tree has a single state-of-charge item, so
    // readings from devices at other short addresses do not refresh it.
    if (id == 13 && device && device->shortAddress == 0)
        nxbusItemUpdate(&items[NXBUS_POS_SOC]);
}

void nxbusItemsSettingWritten(NxItem*, NxbusDevice*, uint16_t) {}

void nxbusItemsUpdateVersions(NxItem* items, void*, NxbusDevice*) {
    refresh(items, NXBUS_POS_VERSIONS_FIRST, NXBUS_POS_VERSIONS_LAST);
    // These rows lie apart from the other versions in the table (29, 30 and 144), so they are
    // refreshed one by one.
    nxbusItemUpdate(&items[NXBUS_POS_RKP_VERSION]);
    nxbusItemUpdate(&items[NXBUS_POS_BMS_VERSION]);
    nxbusItemUpdate(&items[NXBUS_POS_MODE_ADJUSTABLE]);
}

void nxbusItemsInvalidate(NxItem* items) {
    // Positions 31 to 141 run from the number of phases to the adjustable flag of the current
    // limit. Alarms, product names, versions and LEDs before them keep their last values, as do
    // state and mode after them.
    for (int i = 31; i <= 141; ++i)
        nxItemInvalidate(&items[i]);
    // Lies outside the range above and is recomputed from the interface and panel state; if the
    // master is already gone, the update is refused and the old value stays.
    nxbusItemUpdate(&items[NXBUS_POS_MODE_ADJUSTABLE]);
}

void nxbusItemsDestroy(NxItem* items) {
    // Frees the bindings only; the items themselves are neither removed from the tree nor deleted
    // here.
    for (int i = 0; i < NXBUS_ITEM_TREE_SIZE; ++i)
        nxbusItemUnbind(&items[i]);
}

void nxbusItemsReset() {
    // Forgets the LED word and the remembered limits of both inputs. Items already published keep
    // their values until they are next refreshed.
    derived = {};
}
