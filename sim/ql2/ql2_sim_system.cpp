// The simulated system: lookups and a plausible default inverter/charger system.
#include "sim/ql2/ql2_sim.hpp"

#include <climits>

namespace ql2sim {

Device* System::device(uint8_t shortAddress) {
    for (Device& d : devices)
        if (d.shortAddress == shortAddress)
            return &d;
    return nullptr;
}

const Device* System::device(uint8_t shortAddress) const {
    for (const Device& d : devices)
        if (d.shortAddress == shortAddress)
            return &d;
    return nullptr;
}

Device* System::deviceByUnique(uint32_t uniqueNumber) {
    for (Device& d : devices)
        if (d.uniqueNumber == uniqueNumber)
            return &d;
    return nullptr;
}

namespace {

// Scale words: 0x8000 − |scale| is the divisor when |scale| ≥ 0x4000; a negative scale makes
// the raw value signed; offset −0x8000 makes the variable one bit, bit (scale − 1).
constexpr int16_t kDiv1 = 0x7FFF;
constexpr int16_t kDiv10 = 0x7FF6;
constexpr int16_t kDiv100 = 0x7F9C;
constexpr int16_t kDiv200 = 0x7F38;
constexpr int16_t kDiv1000 = 0x7C18;
constexpr int16_t kBitVar = INT16_MIN;

struct RamRow {
    uint8_t id;
    uint16_t value;
    int16_t scale;
    int16_t offset;
};

constexpr RamRow kDefaultRam[] = {
    {.id = 0, .value = 23000, .scale = kDiv100, .offset = 0},  // AC input voltage 230.00
    {.id = 1, .value = 52, .scale = kDiv10, .offset = 0},      // AC input current 5.2
    {.id = 2, .value = 23000, .scale = kDiv100, .offset = 0},  // AC output voltage
    {.id = 3, .value = 40, .scale = kDiv10, .offset = 0},      // AC output current 4.0
    {.id = 4, .value = 1320, .scale = kDiv100, .offset = 0},   // DC voltage 13.20
    {.id = 5, .value = 0xFF83, .scale = -kDiv10, .offset = 0}, // DC current −12.5
    {.id = 6, .value = 5, .scale = kDiv100, .offset = 0},      // DC ripple
    {.id = 7, .value = 200, .scale = kDiv1000, .offset = 0},   // output period: 50 Hz
    {.id = 8, .value = 200, .scale = kDiv1000, .offset = 0},   // input period
    {.id = 9, .value = 40, .scale = -kDiv10, .offset = 0},     // AC output current (signed)
    {.id = 10, .value = 0, .scale = 1, .offset = kBitVar},     // virtual switch, bit 0
    {.id = 11, .value = 0, .scale = 2, .offset = kBitVar},     // ignore AC input, bit 1
    {.id = 12, .value = 0, .scale = 3, .offset = kBitVar},     // functional relay, bit 2
    {.id = 13, .value = 170, .scale = kDiv200, .offset = 0},   // state of charge 0.85
    {.id = 14, .value = 300, .scale = -kDiv1, .offset = 0},    // inverter power
    {.id = 15, .value = 0, .scale = -kDiv1, .offset = 0},      // input power
    {.id = 16, .value = 300, .scale = -kDiv1, .offset = 0},    // output power
    {.id = 17, .value = 300, .scale = -kDiv1, .offset = 0},
    {.id = 18, .value = 0, .scale = -kDiv1, .offset = 0},
    {.id = 19, .value = 300, .scale = -kDiv1, .offset = 0},
};

struct SettingRow {
    uint8_t index;
    Setting s;
};

// The settings a gateway works with; every other index below 67 gets a generic record, and
// 67 to 70 are left out so that a device has unsupported settings too.
const SettingRow kDefaultSettings[] = {
    {.index = 0, .s = {.value = 0x0000, .scale = 1, .def = 0, .min = 0, .max = 0xFFFF}},
    {.index = 1, .s = {.value = 0x0000, .scale = 1, .def = 0, .min = 0, .max = 0xFFFF}},
    {.index = 2, .s = {.value = 1440, .scale = -100, .def = 1440, .min = 900, .max = 1700}},
    {.index = 3, .s = {.value = 1380, .scale = -100, .def = 1380, .min = 900, .max = 1700}},
    {.index = 4, .s = {.value = 500, .scale = -10, .def = 500, .min = 0, .max = 1200}},
    {.index = 5, .s = {.value = 230, .scale = 1, .def = 230, .min = 210, .max = 245}},
    {.index = 6, .s = {.value = 160, .scale = -10, .def = 160, .min = 20, .max = 500}},
    {.index = 49, .s = {.value = 160, .scale = -10, .def = 160, .min = 20, .max = 500}},
    {.index = 60, .s = {.value = 0x0000, .scale = 1, .def = 0, .min = 0, .max = 0xFFFF}},
    {.index = 61, .s = {.value = 0x0000, .scale = 1, .def = 0, .min = 0, .max = 0xFFFF}},
    {.index = 64, .s = {.value = 200, .scale = 1, .def = 200, .min = 1, .max = 9999}},
};

} // namespace

Device defaultDevice(uint8_t shortAddress) {
    Device d;
    d.shortAddress = shortAddress;
    d.uniqueNumber = 0x4A000100u + shortAddress;
    d.config = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, shortAddress};
    for (const RamRow& r : kDefaultRam)
        d.ram[r.id] = {.value = r.value, .scale = r.scale, .offset = r.offset};
    for (uint8_t i = 0; i < 67; ++i)
        d.settings[i] = {.value = i, .scale = 1, .def = i, .min = 0, .max = 1000};
    for (const SettingRow& r : kDefaultSettings)
        d.settings[r.index] = r.s;
    return d;
}

System defaultSystem(BoxType box, unsigned devices) {
    System s;
    s.box = box;
    s.boxVersion = box == BoxType::Ql3 ? kQl3ProductId + 202 : kQl2ProductId + 136;
    for (unsigned i = 0; i < devices && i < 32; ++i)
        s.devices.push_back(defaultDevice(static_cast<uint8_t>(i)));
    s.dc = {.voltage = 1320, .current1 = 0, .current2 = 125, .period = 200};
    s.phaseCount = 1;
    for (Phase& p : s.phases)
        p = {.factor1 = 1,
             .factor2 = 1,
             .mainsVoltage = 23000,
             .mainsCurrent = 52,
             .mainsPeriod = 200,
             .inverterVoltage = 23000,
             .inverterCurrent = 40};
    s.acIn = {.config = 0x04, .minLimit = 20, .maxLimit = 500, .limit = 160};
    s.leds = {.on = 0x01, .blink = 0, .alarm = 0, .error = 0, .config = 0, .extra = 0};
    return s;
}

} // namespace ql2sim
