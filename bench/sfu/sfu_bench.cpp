// A complete firmware update by sfu (identification, settings read, bootloader, erase, every
// block, baud rate back, restart, verification, settings written back) against the simulated
// solar charger on the nonce path and the simulated battery monitor on the legacy path, beside
// its wire-time floor.
//
// The simulator paces its line: a reply leaves only once the request and the reply would have
// taken their 10 bits per byte at the rate the host has set on the pty. The floor is what any
// updater must wait for on such a line: the bytes of every frame both ways at the rate of its
// moment, plus the waits the update prescribes (the 30 ms drain after the return to 19200).
// Measured is sfu as a process, from its start to its exit code.
#include "sim/nxdirect/nxd_sim.hpp"
#include "sim/nxdirect/nxd_sim_boot.hpp"
#include "sim/nxdirect/nxd_sim_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sfu_firmware_writer.hpp"

#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr size_t kBlocks = 200;
constexpr size_t kBlockBytes = 64;
constexpr uint16_t kImage = 0x4160;        // solar charger, nonce path
constexpr uint16_t kBatteryImage = 0x4309; // battery monitor, legacy path

struct Result {
    int code = -1;
    double measured = 0;
    double floor = 0;
    size_t frames = 0;
};

Result runOnce(const std::string& firmware, unsigned baud, bool battery) {
    NxdSimOptions options;
    options.profile = battery ? NxdSimProfile::BatteryMonitor : NxdSimProfile::SolarCharger;
    options.textPeriod = 3600s; // HEX only: the update does not listen
    options.wireTiming = true;
    std::string error;
    auto sim = NxdSim::start(options, &error);
    if (!sim) {
        std::fprintf(stderr, "simulator: %s\n", error.c_str());
        return {};
    }
    for (uint16_t id : {0xEDFC, 0xEDFB, 0xEDF7, 0xEDF6, 0xEDF2, 0xEDF0, 0xEDAC}) {
        sim->defineRegister(nxdSimSetting(id, NxdSimType::Un16, 100));
    }
    for (uint16_t id : {0xEDF1, 0xEDEF, 0xEDEA, 0xEDAB}) {
        sim->defineRegister(nxdSimSetting(id, NxdSimType::Un8, 3));
    }
    sim->defineRegister(nxdSimSetting(0x0FFF, NxdSimType::Un16, 500)); // a battery's charge
    const uint16_t image = battery ? kBatteryImage : kImage;
    sim->withDevice([&](NxdSimDevice& d) { d.boot.config.imageVersion = image; });

    std::vector<std::string> args = {"-s", sim->ptyPath(), "-f", firmware};
    if (baud != 19200) {
        args.push_back("-b");
        args.push_back(std::to_string(baud));
    }
    const auto start = std::chrono::steady_clock::now();
    nxtest::Process sfu(nxtest::binPath("sfu"), args);
    Result r;
    r.code = sfu.exitCode(600000ms);
    r.measured = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const NxdSimRequest& req : sim->requests()) {
        const unsigned rate = req.rate != 0 ? req.rate : 19200;
        r.floor += double(req.line.size() + 1 + req.reply.size()) * 10 / rate;
        ++r.frames;
    }
    if (baud != 19200) {
        r.floor += 0.030;
    }
    return r;
}

} // namespace

int main() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("sfu_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    nxtest::SfuFirmwareLayout layout;
    layout.id = std::to_string(kImage);
    layout.modelId = "0xA040:0xA07F";
    layout.app = nxtest::sfuImageBlocks(kBlocks, kBlockBytes);
    const std::string nonceFile = (dir / "nonce.sfu").string();
    nxtest::sfuWriteFile(nonceFile, nxtest::sfuFirmwareXml(layout));
    layout.content = std::nullopt;
    layout.nonce = std::nullopt;
    layout.id = std::to_string(kBatteryImage);
    layout.modelId = "0x0200:0x02FF";
    layout.legacy = layout.app;
    layout.app = std::nullopt;
    const std::string legacyFile = (dir / "legacy.sfu").string();
    nxtest::sfuWriteFile(legacyFile, nxtest::sfuFirmwareXml(layout));

    std::printf("sfu update of %zu blocks of %zu bytes (%zu bytes of image), settings carried\n",
                kBlocks, kBlockBytes, kBlocks * kBlockBytes);
    std::printf("%-24s %-8s %6s %8s %10s %10s %7s\n", "path", "baud", "exit", "frames", "measured",
                "floor", "ratio");
    struct Case {
        const char* name;
        const std::string& file;
        unsigned baud;
        bool battery;
    };
    const Case cases[] = {
        {"nonce, solar charger", nonceFile, 19200, false},
        {"nonce, solar charger", nonceFile, 115200, false},
        {"legacy, battery monitor", legacyFile, 115200, true},
    };
    for (const Case& c : cases) {
        const Result r = runOnce(c.file, c.baud, c.battery);
        std::printf("%-24s %-8u %6d %8zu %9.3fs %9.3fs %7.3f\n", c.name, c.baud, r.code, r.frames,
                    r.measured, r.floor, r.floor > 0 ? r.measured / r.floor : 0.0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
