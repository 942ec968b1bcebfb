// dirgate's costs:
//  1. the NX.Direct input path (link, register store, HEX bridge) fed a solar charger's TEXT
//     blocks with HEX replies between them, in MB/s;
//  2. dirgate as a process against the simulated solar charger at one block per second on a
//     private dbus-daemon: CPU time per second of traffic and peak resident memory.
//
// Waking up 20 times a second has a price of its own that depends on the machine (timer
// interrupts, the scheduler, a hypervisor); a bare 20 Hz loop linked to the same libraries runs
// beside dirgate, and its CPU time and memory are printed as that floor.
//
//   dirgate_bench [seconds]     (default 20; the process run, after its start-up)
#include "bench/bench_report.hpp"
#include "nd2nxti.hpp"
#include "nd_link.hpp"
#include "nxti_items.hpp"
#include "plt/nx_log.hpp"
#include "sim/nxdirect/nxd_sim.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "tests/support/process.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string textBlock(const std::string& fields) {
    std::string b = fields + "\r\nCHECKSUM\t";
    uint8_t sum = 0;
    for (unsigned char c : b) {
        sum = static_cast<uint8_t>(sum + c);
    }
    return b + static_cast<char>(static_cast<uint8_t>(0x100 - sum));
}

std::string hexReply(uint16_t id, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> bytes = {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), 0};
    bytes.insert(bytes.end(), data.begin(), data.end());
    uint8_t sum = 0xA;
    std::string s = ":A";
    char hex[3];
    for (uint8_t b : bytes) {
        std::snprintf(hex, sizeof(hex), "%02X", b);
        s += hex;
        sum = static_cast<uint8_t>(sum + b);
    }
    std::snprintf(hex, sizeof(hex), "%02X", static_cast<uint8_t>(0x55 - sum));
    return s + hex + "\n";
}

struct Path {
    NdLink link;
    NxtiStore store;
    NdNxti bridge;
    uint64_t changes;
};

void parserThroughput() {
    nxLogSetLevel(0);
    static Path p;
    ndLinkInit(&p.link, &p);
    nd2nxtiInit(&p.bridge, &p, &p.link, &p.store);
    ndLinkSetCallback(&p.link, NdStateFn{[](uint8_t s, void* o) {
        nd2nxtiStateChange(&static_cast<Path*>(o)->bridge, s);
    }});
    ndLinkSetCallback(&p.link, NdTextValueFn{[](uint16_t id, const void* v, uint32_t t, void* o) {
        nd2nxtiTextValue(&static_cast<Path*>(o)->bridge, id, v, t);
    }});
    ndLinkSetCallback(&p.link, NdHexReplyFn{[](uint16_t id, const uint8_t* d, uint8_t n, uint8_t f,
                                               int a, void* o) {
        nd2nxtiHexReply(&static_cast<Path*>(o)->bridge, id, d, n, f, a);
    }});
    const uint8_t app = nxtiFreeSubscriber(&p.store);
    nxtiSubscribe(
        &p.store, app,
        [](void* ctx, uint16_t, const void*, int) { ++static_cast<Path*>(ctx)->changes; }, &p);
    nxtiSubscribeAll(&p.store, app);

    // Two blocks that differ in their measurements, so that every block changes values.
    const std::string fixed = "\r\nPID\t0xA053\r\nFW\t159\r\nSER#\tHQ1328A1B2C\r\nCS\t3\r\nERR\t0"
                              "\r\nLOAD\tON\r\nH19\t12345\r\nH20\t120\r\nH21\t310\r\nH22\t245"
                              "\r\nH23\t402\r\nHSDS\t2";
    const std::string a = textBlock(fixed + "\r\nV\t13450\r\nI\t5300\r\nVPV\t35670\r\nPPV\t75"
                                            "\r\nIL\t1200");
    const std::string b = textBlock(fixed + "\r\nV\t13460\r\nI\t5200\r\nVPV\t35610\r\nPPV\t74"
                                            "\r\nIL\t1100");
    const std::string hex = hexReply(0xEDBB, {0xEF, 0x0D}) + hexReply(0xEDF0, {0xC8, 0x00});
    std::string stream;
    while (stream.size() < (8u << 20)) {
        stream += a + hex + b + hex;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(stream.data());
    ndLinkRxBytes(&p.link, bytes, a.size()); // synchronise and identify first
    ndLinkRxBytes(&p.link, bytes, a.size());
    p.changes = 0;
    const int rounds = 4;
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        ndLinkRxBytes(&p.link, bytes, stream.size());
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double mb = rounds * stream.size() / 1e6;
    std::printf("input path: %.1f MB in %.3f s: %.1f MB/s (%.0f blocks/s, %llu register changes)\n",
                mb, s, mb / s, rounds * stream.size() / double(a.size() + hex.size()) / s,
                static_cast<unsigned long long>(p.changes));
    std::fflush(stdout);
}

int processRun(int seconds) {
    nxtest::DbusDaemon bus;
    if (!bus.start()) {
        std::printf("no dbus-daemon: %s\n", bus.error().c_str());
        return 0;
    }
    NxdSimOptions o;
    o.profile = NxdSimProfile::SolarCharger;
    o.textPeriod = std::chrono::milliseconds(1000);
    std::string error;
    auto sim = NxdSim::start(o, &error);
    if (sim == nullptr) {
        std::printf("no simulator: %s\n", error.c_str());
        return 0;
    }
    // The floor: a bare 20 Hz loop that pays for the tick and for loading the libraries only.
    nxtest::Process floor(nxbench::helperPath("bench_bare_loop"), {});
    nxtest::Process gate(nxtest::binPath("dirgate"),
                         {"-s", sim->portPath(), "-i", "0", "--dbus", bus.address()});
    nxtest::DbusClient client;
    const std::string service = "com.rizovovodivaz.solarcharger.instance0";
    if (!client.connect(bus.address()) || !client.waitForName(service, std::chrono::seconds(10))) {
        std::printf("dirgate did not publish its service:\n%s\n", gate.out().c_str());
        return 0;
    }
    // Start-up (identification, capabilities, history records) is paid once; the run counts
    // what every further second costs.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double startUp = nxbench::cpuMs(gate.pid());
    const double wakes0 = nxbench::wakeUps(gate.pid());
    const uint64_t blocks0 = sim->blocksSent();
    const double floorCpu0 = nxbench::cpuMs(floor.pid());
    const double floorWakes0 = nxbench::wakeUps(floor.pid());
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = (nxbench::cpuMs(gate.pid()) - startUp) / s;
    const double wakes = (nxbench::wakeUps(gate.pid()) - wakes0) / s;
    const double floorCpu = (nxbench::cpuMs(floor.pid()) - floorCpu0) / s;
    const double floorWakes = (nxbench::wakeUps(floor.pid()) - floorWakes0) / s;
    const uint64_t blocks = sim->blocksSent() - blocks0;
    std::printf("dirgate, solar charger at 1 block/s: start-up %.1f ms CPU; %.1f s, %llu blocks\n",
                startUp, s, static_cast<unsigned long long>(blocks));
    nxbench::target("CPU", cpu, "ms per second", 0.5);
    nxbench::figure("wake-ups", wakes, "per second", 1);
    std::printf(" the bare 20 Hz loop meanwhile (a process linked to the same libraries):\n");
    nxbench::figure("CPU", floorCpu, "ms per second");
    nxbench::figure("wake-ups", floorWakes, "per second", 1);
    nxbench::figure("dirgate's CPU beside the bare loop", cpu / floorCpu, "x");
    const nxbench::Memory bare = nxbench::memoryOf(floor.pid());
    nxbench::memoryLines("bare program", bare, nullptr, false);
    nxbench::memoryLines("dirgate", nxbench::memoryOf(gate.pid()), &bare, true);
    if (!gate.running()) {
        std::printf("dirgate ended during the run:\n%s\n", gate.out().c_str());
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
    parserThroughput();
    return processRun(seconds > 0 ? seconds : 20);
}
