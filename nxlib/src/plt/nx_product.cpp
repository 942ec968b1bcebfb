#include "plt/nx_product.hpp"

#include <iterator>

namespace {

// Grouped by range: 0x1Axx battery monitors, 0x2Axx solar chargers, 0x3Axx inverters,
// 0x4Axx inverter/chargers, 0x5Axx battery chargers, 0x6Axx lithium batteries and BMS,
// 0x7Axx panels and interfaces, 0xE0xx other makers' devices that the gateways recognise.
constexpr NxProduct nxProducts[] = {
    {.id = 0x1A01, .name = "Tallis 500 battery monitor"},
    {.id = 0x1A02, .name = "Tallis 600 battery monitor"},
    {.id = 0x1A03, .name = "Tallis 600H battery monitor"},
    {.id = 0x1A10, .name = "Tallis Shunt 500A/50mV"},
    {.id = 0x1A11, .name = "Tallis Shunt 1000A/50mV"},
    {.id = 0x1A12, .name = "Tallis Shunt 2000A/50mV"},
    {.id = 0x2A01, .name = "Helion 75/10 solar charger"},
    {.id = 0x2A02, .name = "Helion 75/15 solar charger"},
    {.id = 0x2A03, .name = "Helion 100/20 solar charger"},
    {.id = 0x2A04, .name = "Helion 100/30 solar charger"},
    {.id = 0x2A05, .name = "Helion 150/45 solar charger"},
    {.id = 0x2A06, .name = "Helion 150/70 solar charger"},
    {.id = 0x2A07, .name = "Helion 250/100 solar charger"},
    {.id = 0x2A20, .name = "Helion Rack 250/200 solar charger"},
    {.id = 0x3A01, .name = "Corvo 12/250 inverter"},
    {.id = 0x3A02, .name = "Corvo 12/500 inverter"},
    {.id = 0x3A03, .name = "Corvo 24/800 inverter"},
    {.id = 0x3A04, .name = "Corvo 24/1200 inverter"},
    {.id = 0x3A05, .name = "Corvo 48/3000 inverter"},
    {.id = 0x4A01, .name = "Meridian 12/1600/70 inverter/charger"},
    {.id = 0x4A02, .name = "Meridian 12/3000/120 inverter/charger"},
    {.id = 0x4A03, .name = "Meridian 24/3000/70 inverter/charger"},
    {.id = 0x4A04, .name = "Meridian 48/5000/70 inverter/charger"},
    {.id = 0x4A05, .name = "Meridian 48/8000/110 inverter/charger"},
    {.id = 0x4A10, .name = "Meridian Duo 24/5000/120 inverter/charger"},
    {.id = 0x4A11, .name = "Meridian Duo 48/10000/140 inverter/charger"},
    {.id = 0x5A01, .name = "Ampere 12/15 battery charger"},
    {.id = 0x5A02, .name = "Ampere 12/30 battery charger"},
    {.id = 0x5A03, .name = "Ampere 24/16 battery charger"},
    {.id = 0x5A04, .name = "Ampere 24/50 battery charger"},
    {.id = 0x5A10, .name = "Ampere Marine 12/25 (3) battery charger"},
    {.id = 0x6A01, .name = "Lithos 12.8V/100Ah lithium battery"},
    {.id = 0x6A02, .name = "Lithos 12.8V/200Ah lithium battery"},
    {.id = 0x6A03, .name = "Lithos 25.6V/200Ah lithium battery"},
    {.id = 0x6A10, .name = "Lithos Guard battery management system"},
    {.id = 0x6A11, .name = "Lithos Guard Pro battery management system"},
    {.id = 0x7A01, .name = "Beacon control panel"},
    {.id = 0x7A02, .name = "Beacon Touch 5 panel"},
    {.id = 0x7A10, .name = "QL2 bus interface"},
    {.id = 0x7A11, .name = "QL3 bus interface"},
    {.id = 0x7A20, .name = "Direct-to-USB interface"},
    {.id = 0x7A21, .name = "Direct-to-CAN interface"},
    {.id = 0xE001, .name = "Energy meter, three phase"},
    {.id = 0xE002, .name = "Energy meter, single phase"},
    {.id = 0xE010, .name = "Lithium battery (other make)"},
    {.id = 0xE020, .name = "Generator set"},
    {.id = 0xE030, .name = "PV inverter"},
    {.id = 0xFFFF, .name = "No product set"},
};

} // namespace

const char* nxProductName(uint32_t id) {
    for (const NxProduct& p : nxProducts)
        if (p.id == id)
            return p.name;
    return nullptr;
}

const NxProduct* nxProductTable(size_t* count) {
    *count = std::size(nxProducts);
    return nxProducts;
}
