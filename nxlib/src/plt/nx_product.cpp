/*
 * Maps the 16-bit identifier that a device reports to a readable name, from one constant table
 * built at compile time. nxProductName searches it row by row and nxProductTable hands out the
 * same rows, so a listing and a lookup cannot disagree. Nothing here is allocated or changed at
 * run time, so the returned pointers stay valid for the whole process and must not be freed. A new
 * device needs just a new row, since both functions take the table's size from the array itself.
 */
#include "plt/nx_product.hpp"

#include <iterator>

namespace {

// Sorted by identifier. The ranges follow the device families that the gateways tell apart by
// identifier: 0x0200-0x0205 and 0xA380-0xA38F battery monitors, 0x0300 and 0xA040-0xA07F solar
// chargers, 0xA200-0xA2FF inverters; 0x0141/0x0142/0xA130 the CAN battery monitor and BMSs; NX.Bus
// devices by the leading digits of their version number (0x1131 the QL2 box, 0x26xx the
// inverter/chargers); 0xBxxx other makers' devices that the gateways recognise.
constexpr NxProduct nxProducts[] = {
    {.id = 0x0141, .name = "Tallis CAN battery monitor"},
    {.id = 0x0142, .name = "Lithos Guard battery management system"},
    {.id = 0x0200, .name = "Tallis 600 battery monitor"},
    {.id = 0x0201, .name = "Tallis 610 battery monitor"},
    {.id = 0x0202, .name = "Tallis 620 battery monitor"},
    {.id = 0x0203, .name = "Tallis 700 battery monitor"},
    {.id = 0x0204, .name = "Tallis 710 battery monitor"},
    {.id = 0x0205, .name = "Tallis 720 battery monitor"},
    {.id = 0x0300, .name = "Helion 70/15 solar charger"},
    {.id = 0x1131, .name = "QL2 bus interface"},
    {.id = 0x1170, .name = "QL3 bus interface"},
    {.id = 0x2612, .name = "Meridian 12/1600/70 inverter/charger"},
    {.id = 0x2614, .name = "Meridian 12/3000/120 inverter/charger"},
    {.id = 0x2623, .name = "Meridian 24/3000/70 inverter/charger"},
    {.id = 0x2625, .name = "Meridian 24/5000/120 inverter/charger"},
    {.id = 0x2641, .name = "Meridian 48/5000/70 inverter/charger"},
    {.id = 0x2643, .name = "Meridian 48/8000/110 inverter/charger"},
    {.id = 0x2651, .name = "Meridian Duo 48/10000/140 inverter/charger"},
    {.id = 0x2700, .name = "Beacon control panel"},
    {.id = 0x2710, .name = "Beacon Touch 5 panel"},
    {.id = 0xA040, .name = "Helion 75/10 solar charger"},
    {.id = 0xA041, .name = "Helion 75/15 solar charger"},
    {.id = 0xA042, .name = "Helion 100/15 solar charger"},
    {.id = 0xA043, .name = "Helion 100/30 solar charger"},
    {.id = 0xA044, .name = "Helion 150/35 solar charger"},
    {.id = 0xA045, .name = "Helion 150/45 solar charger"},
    {.id = 0xA04C, .name = "Helion 100/50 solar charger"},
    {.id = 0xA050, .name = "Helion Smart 75/10 solar charger"},
    {.id = 0xA053, .name = "Helion Smart 75/15 solar charger"},
    {.id = 0xA056, .name = "Helion Smart 100/30 solar charger"},
    {.id = 0xA060, .name = "Helion Smart 150/70 solar charger"},
    {.id = 0xA070, .name = "Helion Rack 250/100 solar charger"},
    {.id = 0xA130, .name = "Lithos Guard Pro battery management system"},
    {.id = 0xA160, .name = "Tank sender"},
    {.id = 0xA201, .name = "Corvo 12/250 inverter"},
    {.id = 0xA211, .name = "Corvo 12/500 inverter"},
    {.id = 0xA231, .name = "Corvo 24/800 inverter"},
    {.id = 0xA241, .name = "Corvo 24/1200 inverter"},
    {.id = 0xA251, .name = "Corvo 48/3000 inverter"},
    {.id = 0xA310, .name = "Ampere 12/15 battery charger"},
    {.id = 0xA311, .name = "Ampere 12/30 battery charger"},
    {.id = 0xA312, .name = "Ampere 24/16 battery charger"},
    {.id = 0xA313, .name = "Ampere 24/50 battery charger"},
    {.id = 0xA381, .name = "Tallis Shunt 500A/50mV"},
    {.id = 0xA382, .name = "Tallis Shunt 1000A/50mV"},
    {.id = 0xA383, .name = "Tallis Shunt 2000A/50mV"},
    {.id = 0xA800, .name = "Direct-to-USB interface"},
    {.id = 0xA801, .name = "Direct-to-CAN interface"},
    {.id = 0xB001, .name = "Energy meter, three phase"},
    {.id = 0xB002, .name = "Energy meter, single phase"},
    {.id = 0xB004, .name = "LG RESU battery"},
    {.id = 0xB007, .name = "CAN-bus BMS battery (generic)"},
    {.id = 0xB008, .name = "Sony battery"},
    {.id = 0xB009, .name = "Pylontech battery"},
    {.id = 0xB00A, .name = "BYD B-Box battery"},
    {.id = 0xB00B, .name = "PureDrive battery"},
    {.id = 0xB030, .name = "PV inverter"},
    {.id = 0xB040, .name = "Generator set"},
    {.id = 0xFFFF, .name = "No product set"},
};

} // namespace

// The comparison runs in 32 bits, so the upper half of a wide identifier is not cut off:
// 0x00010141 finds nothing, although its low 16 bits equal 0x0141, the first row. The identifier
// 0xFFFF has a row of its own and yields "No product set" rather than nullptr, so a caller that
// tests for nullptr alone takes it for a known name.
const char* nxProductName(uint32_t id) {
    // The scan does not rely on the rows being sorted; were an identifier listed twice, the
    // earlier row would win.
    for (const NxProduct& p : nxProducts)
        if (p.id == id)
            return p.name;
    return nullptr;
}

// Writes the number of rows through count, which must not be null, and returns the first row;
// valid indexes run from 0 to that number minus 1.
const NxProduct* nxProductTable(size_t* count) {
    *count = std::size(nxProducts);
    return nxProducts;
}
