// nxsim-nxcan-device: a simulated NX.Can device on the virtual CAN bus, to run by hand or as a
// process of a test. It claims an address, answers register requests and writes, reports its
// processors and kind in registers 0x0100-0x0110 and echoes the tunnel in register 0x0030.
// Prints a line per register message it was sent.
#include "sim/can/nxcan/nxcan_device.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The defaults in this text are typed by hand and repeat what main sets before it parses the
// options, so a change of one needs the other.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: nxsim-nxcan-device [options]\n"
                 "A simulated NX.Can device on the virtual CAN bus at $NX_VBUS_SOCKET (default\n"
                 "%s). Runs until SIGINT or SIGTERM.\n\n"
                 "  --address <n>                preferred address (default 35)\n"
                 "  --name <HHHHHHHH:LLLLLLLL>   NAME (default C0469900:34A00007)\n"
                 "  --kind <n>                   device kind, register 0x0104 (default 3)\n"
                 "  --unit <inst>,<product>,<version>  a processor: instance, product id and\n"
                 "                               application version 0xXXYYZZ, in hex\n"
                 "  --boot <version>             bootloader version, register 0x0110, in hex\n"
                 "  --register <id>=<hex>[,w]    a register with its little-endian value; w: it\n"
                 "                               takes writes\n"
                 "  --channel <n>                virtual bus channel (default 0)\n"
                 "  -h, --help                   this text\n",
                 vbus::kDefaultSocket);
}

const char* kindText(simcan::NxCanEvent::Kind k) {
    switch (k) {
    case simcan::NxCanEvent::Request:
        return "request";
    case simcan::NxCanEvent::Write:
        return "write";
    case simcan::NxCanEvent::Ack:
        return "acknowledge";
    // Tunnel is the one kind without a case of its own.
    default:
        return "tunnel";
    }
}

} // namespace

// Returns 0 after a signal or --help, 1 when the device cannot start and 2 for a bad option.
int main(int argc, char** argv) {
    simcan::NxCanDeviceConfig c;
    c.node.label = "nxcan-device";
    c.node.name = {0xC0469900, 0x34A00007};
    c.node.address = 35;
    c.deviceKind = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // The branches test hasValue, so a known option at the end of the line without its value
        // drops through to the unknown-option error.
        const bool hasValue = i + 1 < argc;
        const std::string v = hasValue ? argv[i + 1] : "";
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--address" && hasValue) {
            c.node.address = static_cast<uint8_t>(std::atoi(v.c_str()));
        } else if (a == "--name" && hasValue && v.size() == 17 && v[8] == ':') {
            // The 17 characters are eight hex digits, a colon and eight more; C0469900:34A00007
            // splits into 0xC0469900 and 0x34A00007.
            c.node.name = {static_cast<uint32_t>(std::strtoul(v.substr(0, 8).c_str(), nullptr, 16)),
                           static_cast<uint32_t>(std::strtoul(v.substr(9).c_str(), nullptr, 16))};
        } else if (a == "--kind" && hasValue) {
            c.deviceKind = static_cast<uint8_t>(std::atoi(v.c_str()));
        } else if (a == "--unit" && hasValue) {
            simcan::NxCanUnit u;
            unsigned inst = 0, product = 0, version = 0;
            // All three fields are hex, with or without 0x: 0,108,020105 gives instance 0, product
            // 0x0108 and version 0x020105. The unit's flags and lowest version keep their default
            // of 0.
            if (std::sscanf(v.c_str(), "%x,%x,%x", &inst, &product, &version) != 3) {
                std::fprintf(stderr,
                             "nxsim-nxcan-device: --unit takes <inst>,<product>,<version>\n");
                return 2;
            }
            u.instance = static_cast<uint8_t>(inst);
            u.productId = static_cast<uint16_t>(product);
            u.appVersion = version;
            // Each --unit adds another processor; without the option the device reports none.
            c.units.push_back(u);
        } else if (a == "--boot" && hasValue) {
            c.bootVersion = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
        } else if (a == "--register" && hasValue && v.find('=') != std::string::npos) {
            // The conversion stops at the '=', so the whole argument can be passed.
            const uint16_t id = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 16));
            std::string value = v.substr(v.find('=') + 1);
            // For 0200=0100,w the value is first "0100,w"; the suffix is cut off and "0100"
            // remains, the bytes 01 00. At least one character must precede the suffix for it to
            // count.
            const bool writable = value.size() > 2 && value.compare(value.size() - 2, 2, ",w") == 0;
            if (writable) {
                value.resize(value.size() - 2);
                c.writable.push_back(id);
            }
            c.registers[id] = simcan::bytesFromHex(value);
        } else if (a == "--channel" && hasValue) {
            c.node.channel = static_cast<uint8_t>(std::atoi(v.c_str()));
        } else {
            std::fprintf(stderr, "nxsim-nxcan-device: unknown option '%s' (see --help)\n",
                         a.c_str());
            return 2;
        }
        // Skips the value. Every branch that gets here has used one, since --help and the errors
        // return earlier.
        ++i;
    }
    // Comes before the start so that a signal during start-up already counts as a request to stop.
    simcan::stopOnSignals();
    simcan::NxCanDevice device(c);
    // Set before start so that lines logged while starting are printed too. The flush matters when
    // stdout is a pipe: the reading process would otherwise get the lines only once the buffer
    // fills.
    device.node().setLog([](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    });
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "nxsim-nxcan-device: %s\n", error.c_str());
        return 1;
    }
    // The number of events already printed. It serves as an index into each new copy of the list,
    // which works as long as the device only appends to it.
    size_t shown = 0;
    while (!simcan::stopRequested()) {
        const auto events = device.events();
        for (; shown < events.size(); ++shown) {
            const auto& e = events[shown];
            const std::string hex = simcan::hexFromBytes(e.data);
            // The register is printed in hex but the addresses in decimal, so the default address
            // shows as 35. Each event is a single printf call, which keeps its line whole beside
            // the log lines.
            std::printf("%s %04X from %u to %u: %s\n", kindText(e.kind), e.reg, e.from, e.to,
                        hex.c_str());
            std::fflush(stdout);
        }
        // Printing is all this loop does; the device answers on threads of its own.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Events that came in after the last pass of the loop are not printed.
    device.stop();
    return 0;
}
