// nxsim-upd-device: a simulated updatable device on the virtual CAN bus, to run by hand or as a
// process of a demo. It claims an address, reports its processor in registers 0x0100-0x0110,
// keeps settings registers, takes a new image through the update protocol and restarts with
// the new version. Prints a line for each stage it goes through.
#include "sim/can/nxupd/upd_device.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The defaults here repeat values set in main and, for the bootloader version, in UpdDeviceConfig;
// they have to be changed together.
void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: nxsim-upd-device [options]\n"
                 "A simulated updatable device on the virtual CAN bus at $NX_VBUS_SOCKET (default\n"
                 "%s). Runs until SIGINT or SIGTERM.\n\n"
                 "  --address <n>           preferred address (default 34)\n"
                 "  --unit <product>,<version>  product id and application version, in hex\n"
                 "                          (default 108,020105)\n"
                 "  --boot <version>        bootloader version, in hex (default 020100)\n"
                 "  --image-size <n>        bytes that make a whole image (default 1000)\n"
                 "  --new-version <version> version after the update, in hex (default 020300)\n"
                 "  --restart-address <n>   address after the restart (default: the same)\n"
                 "  --register <id>=<hex>   a settings register with its little-endian value\n"
                 "  -h, --help              this text\n",
                 vbus::kDefaultSocket);
}

} // namespace

// Sets up one processor and a 1000-byte image, lets the options override them, then polls the
// device and prints its progress until a signal comes. The exit codes are 0 for a normal end, 1
// for a failed start and 2 for a bad option.
int main(int argc, char** argv) {
    simcan::UpdDeviceConfig c;
    c.node.label = "upd-device";
    c.node.name = {0xC0469900, 0x34A00011};
    c.node.address = 34;
    // The --unit branch writes to units[0], so this list must hold an entry before the options are
    // parsed.
    c.units = {{.instance = 0, .productId = 0x0108, .flags = 1, .appVersion = 0x020105}};
    c.imageSize = 1000;
    c.newVersion = 0x020300;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string v = hasValue ? argv[i + 1] : "";
        // Declared here because the --unit condition itself fills them; a value such as 109
        // without a version fails that condition and ends in the unknown-option error.
        unsigned product = 0, version = 0;
        if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--address" && hasValue) {
            c.node.address = static_cast<uint8_t>(std::atoi(v.c_str()));
        } else if (a == "--unit" && hasValue &&
                   std::sscanf(v.c_str(), "%x,%x", &product, &version) == 2) {
            c.units[0].productId = static_cast<uint16_t>(product);
            c.units[0].appVersion = version;
        } else if (a == "--boot" && hasValue) {
            c.bootVersion = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
        } else if (a == "--image-size" && hasValue) {
            // Read as decimal, unlike the versions, which are hex.
            c.imageSize = std::strtoul(v.c_str(), nullptr, 10);
        } else if (a == "--new-version" && hasValue) {
            c.newVersion = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 16));
        } else if (a == "--restart-address" && hasValue) {
            // 0 keeps the address the device had before the restart.
            c.restartAddress = static_cast<uint8_t>(std::atoi(v.c_str()));
        } else if (a == "--register" && hasValue && v.find('=') != std::string::npos) {
            const uint16_t id = static_cast<uint16_t>(std::strtoul(v.c_str(), nullptr, 16));
            c.registers[id] = simcan::bytesFromHex(v.substr(v.find('=') + 1));
        } else {
            std::fprintf(stderr, "nxsim-upd-device: unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        }
        ++i;
    }
    simcan::stopOnSignals();
    simcan::UpdDevice device(c);
    // The device calls this with its lock held, so it may print but must not call the device's
    // accessors, which take the same lock.
    device.setLog([](const std::string& line) {
        std::printf("upd-device: %s\n", line.c_str());
        std::fflush(stdout);
    });
    std::string error;
    if (!device.start(&error)) {
        std::fprintf(stderr, "nxsim-upd-device: %s\n", error.c_str());
        return 1;
    }
    size_t writes = 0;
    unsigned packets = 0;
    while (!simcan::stopRequested()) {
        // A copy of all writes so far; the index prints each one once, in the order the device
        // took them.
        const auto w = device.writes();
        for (; writes < w.size(); ++writes) {
            const std::string hex = simcan::hexFromBytes(w[writes].value);
            std::printf("upd-device: setting %04X written: %s\n", w[writes].reg, hex.c_str());
        }
        const unsigned p = device.packets();
        // The count is sampled every 50 ms, so a line appears only when a sample lands on a
        // multiple of ten: going from 8 to 12 between samples prints nothing. A new begin sets the
        // count back to 0, which also prints a line if a sample catches it.
        if (p != packets && p % 10 == 0)
            std::printf("upd-device: %u packets, %zu bytes\n", p, device.image().size());
        packets = p;
        // One flush per pass covers the lines printed above, so a reader on a pipe sees them
        // without delay.
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ends the worker thread before the node, so no message is being handled while the node shuts
    // down.
    device.stop();
    return 0;
}
