// An update by cfu against the simulated updatable device on the virtual bus, beside the
// floor the bus and the protocol set for the same work: every frame of the transfer (the data
// packets as fast packets, one acknowledge per packet) at its wire time at 250 kbit/s, plus
// the waits the program prescribes (the tick on which the transfer starts and the one on which
// its end is seen). Printed: both and their ratio (target: at most 1.3), the whole run, and
// cfu's memory (private and shared apart) sampled during the transfer.
//
// The virtual bus relays frames as fast as it can; it does not hold them to the bit rate, so a
// run faster than the floor shows that cfu's own cost stays below the wire time.
#include "../bench_report.hpp"
#include "sim/can/nxupd/upd_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"

#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
// An extended frame with 8 data bytes: SOF 1, arbitration 32, control 6, data 64, CRC 16,
// ACK 2, EOF 7, interframe 3 = 131 bits before stuffing.
constexpr double kWireS = 131.0 / 250000.0;
constexpr double kTickS = 0.05;
constexpr size_t kImage = 16 * 1024;
constexpr size_t kPacketData = 223 - 5; // a fast packet less tag, register and 0xFF

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main() {
    nxtest::VbusHub hub;
    if (!hub.ok()) {
        std::printf("cfu_bench: %s\n", hub.error().c_str());
        return 0;
    }
    simcan::UpdDeviceConfig c;
    c.node.name = {0xC0469900, 0x34A00011};
    c.node.address = 0x22;
    c.node.socket = hub.socket();
    c.units = {{.instance = 0, .productId = 0x0A42, .flags = 1, .appVersion = 0x010000}};
    c.imageSize = kImage;
    c.newVersion = 0x010100;
    simcan::UpdDevice device(c);
    std::string error;
    if (!device.start(&error)) {
        std::printf("cfu_bench: %s\n", error.c_str());
        return 0;
    }
    char dir[] = "/tmp/cfu_benchXXXXXX";
    if (mkdtemp(dir) == nullptr)
        return 0;
    const std::string path = std::string(dir) + "/image.bin";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        for (size_t i = 0; i < kImage; ++i)
            std::fputc(static_cast<int>(i * 31 & 0xFF), f);
        std::fclose(f);
    }

    nxtest::ProcessOptions o;
    o.env = hub.env();
    const auto start = Clock::now();
    nxtest::Process p(nxtest::binPath("cfu"), {"-c", "vbus:0", "-n", "0x22", "-f", path}, o);
    const nxtest::Ms wait{60000};
    bool ok = p.waitFor("UDF is ready to accept update.", wait);
    const auto ready = Clock::now();
    nxbench::Memory m;
    bool sampled = false;
    while (ok && !p.waitFor("Sending done", nxtest::Ms{20})) {
        if (!sampled && device.packets() > 10) {
            m = nxbench::memoryOf(p.pid());
            sampled = true;
        }
        ok = p.running();
    }
    const auto done = Clock::now();
    const int rc = p.exitCode(wait);
    const auto end = Clock::now();
    unlink(path.c_str());
    rmdir(dir);
    if (!ok || rc != 0 || device.image().size() != kImage) {
        std::printf("cfu_bench: the update failed (exit %d)\n%s\n", rc, p.out().c_str());
        return 0;
    }

    const size_t packets = (kImage + kPacketData - 1) / kPacketData;
    size_t frames = 0;
    for (size_t i = 0; i < packets; ++i) {
        const size_t bytes = 5 + std::min(kPacketData, kImage - i * kPacketData);
        frames += 1 + (bytes > 6 ? (bytes - 6 + 6) / 7 : 0) + 1; // frames, and the acknowledge
    }
    const double floor = static_cast<double>(frames) * kWireS + 2 * kTickS;
    const double transfer = seconds(ready, done);
    std::printf("cfu: update of %zu bytes in %zu packets (%zu frames) on the virtual bus\n", kImage,
                packets, frames);
    nxbench::figure("transfer, ready to sending done", transfer, "s");
    nxbench::figure("floor: frames at 250 kbit/s + 2 ticks", floor, "s");
    nxbench::target("transfer / floor", transfer / floor, "ratio", 1.3);
    nxbench::figure("whole run, start to exit", seconds(start, end), "s");
    if (sampled)
        nxbench::memoryLines("cfu", m, nullptr, false);
    return 0;
}
