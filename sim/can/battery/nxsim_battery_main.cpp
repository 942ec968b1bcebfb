// nxsim-battery: a battery of the maker on the virtual CAN bus, to run by hand, from the demo or
// as a process of a test. A battery monitor (product id 0x0141), a BMS (0x0142), a combined BMS
// (0xA130) or a plain battery: it claims an address, gives its product information, answers
// register requests and writes (acknowledged, then broadcast), and every second sends its DC
// detailed status (PGN 127506, a fast packet), its battery status (PGN 127508, for the battery
// and for a starter battery as a second instance, or the cell voltages of a BMS) and its
// alarms (PGN 127501), and its consumed amp-hours as register 0xEEFF. Values move a little every
// second. Prints a line per register message.
//
// The messages are built byte by byte from the protocol here, apart from the CAN stack.
#include "sim/can/nodes/can_bytes.hpp"
#include "sim/can/nodes/sim_main.hpp"
#include "sim/can/nxcan/nxcan_device.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

namespace {

using simcan::kIdBatteryStatus;
using simcan::kIdDcDetailed;
using simcan::kIdSwitchBank;
using simcan::le16;
using simcan::le32;

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: nxsim-battery [options]\n"
                 "A simulated battery of the maker on the virtual CAN bus at $NX_VBUS_SOCKET\n"
                 "(default %s). Runs until SIGINT or SIGTERM.\n\n"
                 "  --type <monitor|bms|combined|battery>  what it is (default monitor)\n"
                 "  --address <n>        preferred address (default 40)\n"
                 "  --unique <n>         unique number of the NAME (default 1)\n"
                 "  --instance <n>       device instance of the NAME (default 0)\n"
                 "  --version <hex>      application version 0xXXYYZZ (default 10A)\n"
                 "  --serial <text>      serial code of the product information\n"
                 "  --alarm <n>          raw 2-bit value of the first alarm field (default 0)\n"
                 "  --silent-after <ms>  fall silent after that long\n"
                 "  --channel <n>        virtual bus channel (default 0)\n"
                 "  -h, --help           this text\n",
                 vbus::kDefaultSocket);
}

} // namespace

int main(int argc, char** argv) {
    std::string type = "monitor";
    unsigned unique = 1;
    unsigned instance = 0;
    uint32_t version = 0x10A;
    std::string serial = "HQ2207 SIM00001";
    unsigned alarm = 0;
    simcan::NxCanDeviceConfig c;
    c.node.label = "battery";
    c.node.address = 40;
    const int rc = simmain::parse(
        argc, argv, usage, {},
        [&](const std::string& a, const std::string& v, bool isNumber, unsigned long n) {
            if (a == "--type") {
                type = v;
            } else if (a == "--address" && isNumber && n <= 253) {
                c.node.address = static_cast<uint8_t>(n);
            } else if (a == "--unique" && isNumber && n <= 0x1FFFFF) {
                unique = static_cast<unsigned>(n);
            } else if (a == "--instance" && isNumber && n <= 255) {
                instance = static_cast<unsigned>(n);
            } else if (a == "--version") {
                version = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
            } else if (a == "--serial") {
                serial = v;
            } else if (a == "--alarm" && isNumber) {
                alarm = static_cast<unsigned>(n) & 3;
            } else if (a == "--silent-after" && isNumber) {
                c.node.silentAfterMs = static_cast<unsigned>(n);
            } else if (a == "--channel" && isNumber && n <= 255) {
                c.node.channel = static_cast<uint8_t>(n);
            } else {
                return false;
            }
            return true;
        });
    if (rc >= 0) {
        return rc;
    }
    uint16_t productId = 0x0141;
    std::string model = "BMV simulated";
    if (type == "bms") {
        productId = 0x0142;
        model = "BMS simulated";
    } else if (type == "combined") {
        productId = 0xA130;
        model = "Combined BMS simulated";
    } else if (type == "battery") {
        productId = 0x0203;
        model = "Battery simulated";
    } else if (type != "monitor") {
        usage(stderr);
        return 2;
    }
    // Function 170 (battery), class 35, industry group 4, arbitrary address capable; the maker's
    // code 421 above the unique number.
    c.node.name = {0xC046AA00u | (instance & 0xFF), (421u << 21) | (unique & 0x1FFFFF)};
    c.node.product = simcan::ProductInfo{.databaseVersion = 2100,
                                         .productCode = productId,
                                         .modelId = model,
                                         .softwareVersion = "1.10",
                                         .modelVersion = "2",
                                         .serialCode = serial,
                                         .certificationLevel = 1,
                                         .loadEquivalency = 1};
    c.deviceKind = 0;
    c.units.push_back({.instance = 0,
                       .productId = productId,
                       .flags = 0,
                       .appVersion = version,
                       .minVersion = 0});
    const bool bms = type == "bms" || type == "combined";
    if (bms) {
        c.registers[0x0370] = le32(0x80);               // system switch on, charge and discharge
        c.registers[0x0371] = {9};                      // state: running
        c.registers[0x0372] = le32(0);                  // no error
        c.registers[0x0380] = {4, 4, 4, 1};             // batteries, cells, parallel, series
        c.registers[0x0384] = {0x5E, 0x01, 0x68, 0x01}; // 3.50 V, 3.60 V
        c.registers[0xEEFC] = le16(2);
        c.registers[0xEEFE] = {0, 0, 0, 0};
    }
    if (!bms || type == "combined") {
        for (uint16_t r = 0x0300; r <= 0x0311; ++r) {
            c.registers[r] = le32(r == 0x0306 ? 1180 : r == 0x0307 ? 1460 : 10 + (r & 0xF));
        }
        c.registers[0xEEFF] = le32(static_cast<uint32_t>(-125)); // -12.5 Ah
    }
    if (type == "monitor") {
        const std::pair<uint16_t, unsigned> settings[] = {
            {0x1000, 200}, {0x1001, 132}, {0x1002, 40},   {0x1003, 3},   {0x1004, 95},
            {0x1005, 125}, {0x1006, 10},  {0x1007, 3},    {0x1008, 500}, {0x1009, 900},
            {0x034F, 0},   {0x100A, 0},   {0x100B, 0},    {0x0358, 500}, {0x0359, 900},
            {0x0328, 500}, {0x0329, 900}, {0x0320, 1100}, {0x0321, 1200}};
        for (const auto& [reg, value] : settings) {
            c.registers[reg] = le16(value);
            c.writable.push_back(reg);
        }
        c.registers[0x034E] = {0};
        c.writable.push_back(0x034E);
    }

    simcan::NxCanDevice device(c);
    device.node().setLog(simmain::printLine);
    unsigned tick = 0;
    unsigned second = 0;
    uint8_t sid = 0;
    // Every tenth tick of 100 ms, from the first on.
    const auto onTick = [&] {
        if (tick++ % 10 != 0) {
            return;
        }
        const unsigned soc = 80 + second % 5;
        const int volts = 1290 + static_cast<int>(second % 7); // 0.01 V
        const int amps = -52 - static_cast<int>(second % 3);   // 0.1 A
        const unsigned kelvin = 29815 + (second % 4) * 10;     // 0.01 K
        simcan::Node& node = device.node();
        // SID, instance 0, type 0 (battery), SoC, SoH, time remaining (min), ripple, Ah.
        std::vector<uint8_t> dc = {sid, 0, 0, static_cast<uint8_t>(soc), 100};
        for (uint8_t b : le16(600 + second % 10))
            dc.push_back(b);
        for (uint8_t b : le16(3))
            dc.push_back(b);
        for (uint8_t b : le16(200))
            dc.push_back(b);
        node.sendFastPacket(kIdDcDetailed, dc);
        if (bms) {
            // The cell voltages as instances 1 and 2.
            node.sendFrame(kIdBatteryStatus, {1, 0x5E, 0x01, 0xFF, 0x7F, 0xFF, 0xFF, sid});
            node.sendFrame(kIdBatteryStatus, {2, 0x68, 0x01, 0xFF, 0x7F, 0xFF, 0xFF, sid});
        }
        if (!bms || type == "combined") {
            std::vector<uint8_t> st = {0};
            for (uint8_t b : le16(static_cast<unsigned>(volts)))
                st.push_back(b);
            for (uint8_t b : le16(static_cast<unsigned>(amps)))
                st.push_back(b);
            for (uint8_t b : le16(kelvin))
                st.push_back(b);
            st.push_back(sid);
            node.sendFrame(kIdBatteryStatus, st);
            // A starter battery as a second instance.
            node.sendFrame(kIdBatteryStatus, {1, 0x04, 0x05, 0xFF, 0x7F, 0xFF, 0xFF, sid});
            // Switch bank: instance 0, then 2-bit fields.
            node.sendFrame(kIdSwitchBank,
                           {0, static_cast<uint8_t>(alarm), 0, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF});
            // The consumed amp-hours are no register anyone polls: the battery broadcasts them
            // by itself.
            device.setRegister(0xEEFF,
                               le32(static_cast<uint32_t>(-125 - static_cast<int>(second % 5))));
            device.broadcast(0xEEFF);
        }
        sid = static_cast<uint8_t>((sid + 1) % 253);
        ++second;
    };
    char banner[96];
    std::snprintf(banner, sizeof banner, "%s, product id 0x%04X, unique number %u", type.c_str(),
                  productId, unique);
    return simmain::serve(device, "nxsim-battery", banner, 100, onTick);
}
