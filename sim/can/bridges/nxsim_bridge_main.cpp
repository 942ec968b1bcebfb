// nxsim-bridge: one simulated outside maker's device on the virtual CAN bus, to run by hand or
// from scripts/demo. It sends its cycle of frames every period and prints the frames it
// receives (the keep-alives of the inverter side) with -v.
#include "sim/can/bridges/bridge_devices.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>
#include <string>
#include <thread>

namespace {

// Runs one simulated device from the command line until SIGINT or SIGTERM. main() checks the
// options, starts the device, and then in each step of its loop builds a fresh cycle from the
// current values and hands it to the device, whose own thread does the sending. The signal
// handlers share only this flag with the loop. Wrong usage returns 2, a failed connection 1 and a
// normal end 0.
std::atomic<bool> stopping{false};

void usage() {
    std::printf("usage: nxsim-bridge --device NAME [options]\n"
                "  --device NAME        lg, pylontech, sony, byd, puredrive, canbms (batteries),\n"
                "                       valence (battery system BMS), sevcon, piktronik (motors)\n"
                "  --instance N         motor controller instance 0 or 1 (default 0)\n"
                "  --channel N          channel of the virtual bus (default 0)\n"
                "  --period MS          cycle of the broadcast (default 1000, valence 200)\n"
                "  --silent-after MS    fall silent after this long (default: never)\n"
                "  --live               values move from cycle to cycle\n"
                "  -v, --verbose        print every frame received\n"
                "  -h, --help           this text\n"
                "The hub is found at NX_VBUS_SOCKET (default /tmp/nx-vbus.sock).\n");
}

} // namespace

int main(int argc, char** argv) {
    // Line buffering makes each line appear at once even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    static const option options[] = {
        {"device", required_argument, nullptr, 'D'},
        {"instance", required_argument, nullptr, 'i'},
        {"channel", required_argument, nullptr, 'c'},
        {"period", required_argument, nullptr, 'p'},
        {"silent-after", required_argument, nullptr, 's'},
        {"live", no_argument, nullptr, 'l'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    std::string device;
    int instance = 0, channel = 0, period = 0, silentAfter = 0;
    bool live = false, verbose = false;
    // Only -v and -h exist as short options; the other letters are just the codes that the long
    // options return. Text that is no number becomes 0 through atoi().
    for (int c; (c = getopt_long(argc, argv, "vh", options, nullptr)) != -1;) {
        switch (c) {
        case 'D':
            device = optarg;
            break;
        case 'i':
            instance = std::atoi(optarg);
            break;
        case 'c':
            channel = std::atoi(optarg);
            break;
        case 'p':
            period = std::atoi(optarg);
            break;
        case 's':
            silentAfter = std::atoi(optarg);
            break;
        case 'l':
            live = true;
            break;
        case 'v':
            verbose = true;
            break;
        case 'h':
            usage();
            return 0;
        default:
            usage();
            return 2;
        }
    }
    const auto battery = simbridge::batteryByName(device);
    const auto motor = simbridge::motorByName(device);
    // Must come before the channel is narrowed to 8 bits below, where 256 would turn into 0. A
    // missing --device leaves an empty name that matches nothing and ends here too, as do leftover
    // arguments.
    if ((!battery && !motor && device != "valence") || instance < 0 || instance > 1 ||
        channel < 0 || channel > 255 || optind != argc) {
        usage();
        return 2;
    }
    // Zero stands for an option that was not given, so the default can depend on the device.
    if (period <= 0)
        period = device == "valence" ? 200 : 1000;

    simbridge::Device dev(device, "", static_cast<uint8_t>(channel));
    // Set before start() so that the first frames received are printed as well.
    dev.setLog(verbose);
    std::string error;
    if (!dev.start(&error)) {
        std::fprintf(stderr, "nxsim-bridge: %s\n", error.c_str());
        return 1;
    }
    // The handlers only set the flag. The loop tests it once per step, so the program may take
    // about one period to end.
    std::signal(SIGINT, [](int) { stopping = true; });
    std::signal(SIGTERM, [](int) { stopping = true; });
    std::printf("nxsim-bridge: %s on channel %d, every %d ms\n", device.c_str(), channel, period);

    simbridge::BatteryValues bv;
    simbridge::ValenceValues vv;
    simbridge::MotorValues mv;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned step = 0; !stopping; ++step) {
        // The values repeat in short patterns: the battery's state of charge runs from 80 to 99,
        // and the speed from 1000 to 1490 rpm in steps of 10.
        if (live) {
            bv.soc = 80 + step % 20;
            bv.current = -12.3 + (step % 10);
            vv.soc = 40 + step % 20;
            vv.current = -16 + static_cast<int>(step % 10);
            mv.rpm = 1000 + static_cast<int>(step % 50) * 10;
        }
        // The cycle is handed over in each step even when nothing has changed; setCycle() keeps
        // the planned sending time, so this does not disturb the rhythm.
        if (battery)
            dev.setCycle(simbridge::batteryFrames(*battery, bv), static_cast<unsigned>(period));
        else if (motor)
            dev.setCycle(simbridge::motorFrames(*motor, instance, mv),
                         static_cast<unsigned>(period));
        else
            dev.setCycle(simbridge::valenceFrames(vv), static_cast<unsigned>(period));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // Checked once per step, so silence can come up to a period late: 1500 ms with a period of
        // 1000 ms takes effect at about 2000 ms. The test of silent() keeps the message from being
        // printed again.
        if (silentAfter > 0 && !dev.silent() && elapsed >= std::chrono::milliseconds(silentAfter)) {
            dev.setSilent(true);
            std::printf("nxsim-bridge: silent now\n");
        }
        // The loop only refreshes the values; the device's own thread keeps the period.
        std::this_thread::sleep_for(std::chrono::milliseconds(period));
    }
    dev.stop();
    return 0;
}
