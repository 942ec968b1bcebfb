// A complete QL3 update from a kff file against the box simulator, beside its wire-time floor.
//
// The update runs as the gateway runs it: on this process's event loop with its 50 ms tick, on
// the simulator's pseudo-terminal, from a QL3 application with old firmware to the start of the
// new firmware. The simulator paces its line at the rate the update set on the port (2400 baud
// until the bootloader has measured 115200 on the autobaud string): a box answer leaves no
// earlier than the request's last byte would have arrived, at 10 bits per byte.
//
// The floor is the same update on an ideal line and machine: the same updater code and the same
// simulated bootloader, run in virtual time, where every byte takes exactly its 10 bits at the
// rate of the moment, the box answers the moment a request is in, the tick comes every 50 ms on
// the dot and nothing else takes time. It holds what the update must wait for: the bytes on the
// wire and the delays the update prescribes (the tick on which each step goes on, the waits
// after the reprogram command, the rate change, the autobaud string and the start command).
#include "bench/bench_report.hpp"
#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql3_fw_upgrade.hpp"
#include "plt/nx_serial.hpp"
#include "ql2_simkit.hpp"
#include "sim/ql2/ql2_sim_box.hpp"
#include "sim/ql2/ql2_sim_loader.hpp"
#include "tests/support/kff_writer.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

constexpr int kCodeLines = 100;
constexpr size_t kCodeLineLength = 120;
constexpr double kTick = 0.050;

ql2sim::Ql3LoaderConfig boxConfig() {
    ql2sim::Ql3LoaderConfig c;
    for (size_t i = 0; i < c.eeprom.size(); ++i)
        c.eeprom[i] = static_cast<uint8_t>(i * 7);
    c.calibrationMap[28] = 0x30;
    return c;
}

ql2sim::System boxSystem() {
    ql2sim::System s = ql2sim::defaultSystem(ql2sim::BoxType::Ql3, 1);
    s.boxVersion = ql2sim::kQl3ProductId + 201;
    s.wireTiming = true;
    return s;
}

double wire(size_t bytes, unsigned rate) {
    return double(bytes) * 10 / rate;
}

// ---- The floor: the update in virtual time ---------------------------------------------------

struct Virtual {
    double now = 0;
    double hostLineFree = 0;
    double boxLineFree = 0;
    unsigned rate = 2400;
    ql2sim::System sys = boxSystem();
    std::shared_ptr<ql2sim::Loaders> loaders;
    std::multimap<double, Bytes> arrivals;
    size_t hostBytes = 0;
    size_t boxBytes = 0;
    double wireTime = 0;
    int ticks = 0;
};
Virtual vt;

int virtualWrite(NxSerialPort*, const uint8_t* bytes, size_t n) {
    const double end = std::max(vt.now, vt.hostLineFree) + wire(n, vt.rate);
    vt.hostLineFree = end;
    vt.hostBytes += n;
    vt.wireTime += wire(n, vt.rate);
    ql2sim::LineTap::Output out;
    bool taken = true;
    for (size_t i = 0; i < n; ++i)
        taken = vt.loaders->rxByte(vt.sys, bytes[i], vt.rate, out) && taken;
    std::vector<Bytes> answers = out.writes;
    if (!taken) {
        ql2sim::RxFrame frame;
        frame.bytes.assign(bytes, bytes + n);
        std::vector<Bytes> payloads;
        if (ql2sim::detail::classify(frame) && vt.loaders->command(vt.sys, frame, payloads))
            for (const Bytes& p : payloads)
                answers.push_back(ql2sim::encodeFrame(p));
    }
    for (const Bytes& a : answers) {
        const double arrived = std::max(end, vt.boxLineFree) + wire(a.size(), vt.rate);
        vt.boxLineFree = arrived;
        vt.boxBytes += a.size();
        vt.wireTime += wire(a.size(), vt.rate);
        vt.arrivals.emplace(arrived, a);
    }
    return 1;
}

int virtualBaud(NxSerialPort* port, int baud) {
    port->baud = baud;
    vt.rate = static_cast<unsigned>(baud);
    return 1;
}

bool virtualDone;
double virtualEnd;

double floorSeconds(const std::string& kff) {
    vt = Virtual{};
    vt.loaders = std::make_shared<ql2sim::Loaders>(ql2sim::Ql2LoaderConfig{}, boxConfig());
    ql2test::ensureLoop();
    ql2test::stackInitAll();
    static NxSerialPort* port = nxSerialCreate("virtual");
    port->write = virtualWrite;
    port->setBaud = virtualBaud;
    port->open = 1;
    port->baud = 2400;
    ql2SerialUsePort(port);
    virtualDone = false;
    // Tick 0 starts the update, as the gateway's tick does once the version check failed.
    ql2FhTick();
    ql3FirmwareUpgradeFrom(kff.c_str(), [](int) {
        virtualDone = true;
        virtualEnd = vt.now;
    });
    int tick = 1;
    while (!virtualDone && vt.now < 600) {
        const double nextTick = tick * kTick;
        if (!vt.arrivals.empty() && vt.arrivals.begin()->first <= nextTick) {
            vt.now = vt.arrivals.begin()->first;
            const Bytes bytes = vt.arrivals.begin()->second;
            vt.arrivals.erase(vt.arrivals.begin());
            nxSerialRxDeliver(port, bytes.data(), static_cast<int>(bytes.size()));
            ql2FhUpdate();
            continue;
        }
        vt.now = nextTick;
        ++tick;
        ql2FhTick();
        ql3FirmwareUpgradeTick();
    }
    vt.ticks = tick - 1;
    ql2SerialUsePort(nullptr);
    return virtualDone ? virtualEnd : -1;
}

// ---- The update on the loop ------------------------------------------------------------------

enum class Run { Waiting, Running, Done };
Run run;
std::string kffPath;
int runResult;
Clock::time_point runStart, runEnd;

double measuredSeconds(ql2test::SimHarness& harness, ql2sim::LoaderRecord* record) {
    const std::string error = harness.start(boxSystem(), 1);
    if (!error.empty()) {
        std::printf("  %s\n", error.c_str());
        return -1;
    }
    auto loaders = ql2sim::installLoaders(*harness.sim, {}, boxConfig());
    run = Run::Waiting;
    ql2test::onTick = [] {
        ql2FhTick();
        if (run == Run::Waiting) {
            run = Run::Running;
            runStart = Clock::now();
            ql3FirmwareUpgradeFrom(kffPath.c_str(), [](int result) {
                runResult = result;
                runEnd = Clock::now();
                run = Run::Done;
            });
        } else if (run == Run::Running) {
            ql3FirmwareUpgradeTick();
        }
    };
    const bool finished =
        ql2test::SimHarness::runUntil([] { return run == Run::Done; }, std::chrono::seconds(120));
    *record = loaders->record();
    harness.stop();
    if (!finished || runResult != 0) {
        std::printf("  the update did not complete (result %d)\n", finished ? runResult : -1);
        return -1;
    }
    return std::chrono::duration<double>(runEnd - runStart).count();
}

} // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("nxbusupd_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    kffPath = (dir / QL3_FW_FILE_NAME).string();
    nxtest::KffQl3Options options;
    options.codeLines = kCodeLines;
    options.codeLength = kCodeLineLength;
    nxtest::kffWriteFile(kffPath, nxtest::kffBuild({nxtest::kffQl3MainPart(options)}).bytes);

    const double floor = floorSeconds(kffPath);
    std::printf("QL3 update from a kff file (%d code lines of %zu bytes), from the application\n"
                "to the start of the new firmware, at 2400 and 115200 baud:\n",
                kCodeLines, kCodeLineLength);
    if (floor < 0) {
        std::printf("  the floor run did not complete\n");
        fs::remove_all(dir);
        return 0;
    }
    std::printf("  floor: %zu bytes to the box, %zu from it, %.3f s on the wire, %d ticks: "
                "%.3f s\n",
                vt.hostBytes, vt.boxBytes, vt.wireTime, vt.ticks, floor);
    std::printf("  run  measured s  floor s  ratio  to wire\n");
    std::vector<double> ratios;
    std::vector<double> wireRatios;
    for (int i = 1; i <= 3; ++i) {
        ql2test::SimHarness harness;
        ql2sim::LoaderRecord record;
        const double measured = measuredSeconds(harness, &record);
        if (measured < 0)
            continue;
        if (record.starts != 1 || record.codeLines.size() != kCodeLines)
            std::printf("  (the box got %zu code lines and %u starts)\n", record.codeLines.size(),
                        record.starts);
        ratios.push_back(measured / floor);
        wireRatios.push_back(measured / vt.wireTime);
        std::printf("  %3d  %10.3f  %7.3f  %5.3f  %7.3f\n", i, measured, floor, measured / floor,
                    measured / vt.wireTime);
    }
    if (!ratios.empty()) {
        nxbench::target("worst ratio to the floor", *std::max_element(ratios.begin(), ratios.end()),
                        "x", 1.2);
        nxbench::figure("worst ratio to the wire time",
                        *std::max_element(wireRatios.begin(), wireRatios.end()), "x");
    }
    fs::remove_all(dir);
    return 0;
}
