// cangate with 30 battery monitors on the virtual bus at a fully loaded 250 kbit/s (about 1,900
// frames/s): every node sends its DC detailed status (a fast packet of two frames) and its
// battery status (a single frame) in turn. Printed: cangate's CPU time per received frame beside
// the frame's wire time, the time from a battery status put on the bus to its
// PropertiesChanged at a D-Bus client (median and 99th percentile; hub and client included),
// and cangate's peak and final memory (private and shared apart).
#include "bench/bench_report.hpp"
#include "sim/can/nxcan/nxcan_device.hpp"
#include "sim/can/vbus/vbus_hub.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "tests/support/process.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nxtest::Ms;

// An extended frame with 8 data bytes, 131 bits before stuffing: 524 us at 250 kbit/s.
constexpr double kWireUs = 131.0 / 250000.0 * 1e6;
constexpr int kNodes = 30;
constexpr int kSeconds = 5;
// Node 0 sends only its single frame in a round, so a round is 1 + 29 x 3 = 88 frames; 88 frames
// per 47 ms are about 1,872 frames/s.
constexpr int kRoundMs = 47; // 30 nodes x 3 frames per round: about 1,900 frames/s

// Low byte first, as the payloads below need it: 1200 (0x04B0) becomes B0 04. Bits above the 16th
// are dropped.
std::vector<uint8_t> le16(unsigned v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// The suffix is the same node + 1 that main puts in the low bits of the node's name, so node 0 is
// looked up as uc1.
std::string serviceOf(int node) {
    return "com.rizovovodivaz.battery.vbus_0_di0_uc" + std::to_string(node + 1);
}

} // namespace

int main() {
    char tmpl[] = "/tmp/nx-cgbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        return 0;
    }
    const std::string dir = tmpl;
    vbus::HubOptions ho;
    ho.socket = dir + "/hub.sock";
    vbus::Hub hub(ho);
    std::string error;
    if (!hub.listen(&error)) {
        std::printf("cangate_bench: no hub: %s\n", error.c_str());
        return 0;
    }
    std::thread hubThread([&] { hub.run(); });
    nxtest::DbusDaemon bus;
    nxtest::DbusClient client;
    // Empty until started, but declared ahead of finish, which captures them by reference;
    // resetting an empty pointer does nothing, so finish also works on the early return.
    std::unique_ptr<nxtest::Process> settings;
    std::unique_ptr<nxtest::Process> prog;
    std::vector<std::unique_ptr<simcan::NxCanDevice>> nodes;
    // Every return after the hub thread has started must go through here: destroying a thread that
    // is still joinable ends the program. The nodes and processes go before the hub they talk
    // through, and the socket goes before the directory, since rmdir removes only an empty one.
    auto finish = [&] {
        for (auto& n : nodes) {
            n->stop();
        }
        prog.reset();
        settings.reset();
        hub.stop();
        hubThread.join();
        unlink(ho.socket.c_str());
        rmdir(dir.c_str());
    };
    if (!bus.start() || !client.connect(bus.address())) {
        std::printf("cangate_bench: no D-Bus daemon\n");
        finish();
        return 0;
    }
    settings = std::make_unique<nxtest::Process>(nxtest::binPath("nxsim-settings"),
                                                 std::vector<std::string>{"--dbus", bus.address()});
    client.waitForName("com.rizovovodivaz.settings", Ms(10000));
    for (int i = 0; i < kNodes; ++i) {
        simcan::NxCanDeviceConfig c;
        c.node.label = "bmv" + std::to_string(i);
        // The index fills the low 21 bits below the shifted part, which keeps the names distinct:
        // node 0 gets 0x34A00001, node 1 0x34A00002.
        c.node.name = {0xC046AA00, (421u << 21) | static_cast<uint32_t>(i + 1)};
        c.node.address = static_cast<uint8_t>(10 + i);
        c.node.socket = ho.socket;
        c.units = {
            {.instance = 0, .productId = 0x0141, .flags = 0, .appVersion = 0x10A, .minVersion = 0}};
        nodes.push_back(std::make_unique<simcan::NxCanDevice>(c));
        nodes.back()->start(&error);
    }
    nxtest::ProcessOptions o;
    o.env["NX_VBUS_SOCKET"] = ho.socket;
    o.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    prog = std::make_unique<nxtest::Process>(nxtest::binPath("cangate"),
                                             std::vector<std::string>{"-c", "vbus:0"}, o);
    int published = 0;
    // Each service has its own 20 s limit, and a missing one only lowers the count; the run goes
    // on with it.
    for (int i = 0; i < kNodes; ++i) {
        published += client.waitForName(serviceOf(i), Ms(20000)) ? 1 : 0;
    }
    std::printf("cangate_bench: %d of %d battery monitors published\n", published, kNodes);
    const pid_t pid = prog->pid();
    // Every node's DC detailed status first: a battery status counts only after one.
    for (int i = 0; i < kNodes; ++i) {
        nodes[i]->node().sendFastPacket(0x19F21200, {0, 0, 0, 80, 100, 10, 0, 0, 0, 0, 0});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string probeService = serviceOf(0);
    // D-Bus signals carry the sender's unique name, so the service name is resolved to its owner
    // first.
    client.watchPropertiesChanged(client.nameOwner(probeService));

    // Read after discovery and the first statuses, so that start-up work does not count towards
    // the cost per frame.
    const double cpuStart = nxbench::cpuMs(pid);
    std::vector<double> latencies;
    unsigned frames = 0;
    const auto end = Clock::now() + std::chrono::seconds(kSeconds);
    unsigned round = 0;
    // The time is checked only between rounds, so the last round is sent in full and may end a
    // little after kSeconds.
    while (Clock::now() < end) {
        const auto roundStart = Clock::now();
        // The probe: a new voltage of node 0, timed to its signal.
        const unsigned mv = 1200 + round % 200;
        // The voltage rises by one each round. At most 107 rounds start in 5 s, so the cycle of
        // 200 never repeats a value within a run.
        std::vector<uint8_t> st = {0};
        for (uint8_t b : le16(mv))
            st.push_back(b);
        st.insert(st.end(), {0xCE, 0xFF, 0x77, 0x74, 0});
        // The result is dropped: a signal left from an earlier round must not pass for the answer
        // to the frame sent next.
        client.takePropertiesChanged("/Dc/0/Voltage");
        const auto t0 = Clock::now();
        nodes[0]->node().sendFrame(0x19F21400, st);
        frames++;
        // A probe without an answer within 1 s adds no sample, so the percentiles cover answered
        // probes only. The other nodes send after this wait.
        if (client.waitPropertiesChanged("/Dc/0/Voltage", Ms(1000))) {
            latencies.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        for (int i = 1; i < kNodes; ++i) {
            nodes[i]->node().sendFastPacket(0x19F21200, {static_cast<uint8_t>(round), 0, 0,
                                                         static_cast<uint8_t>(70 + round % 20), 100,
                                                         10, 0, 0, 0, 0, 0});
            std::vector<uint8_t> s2 = {0};
            for (uint8_t b : le16(1250 + (round + i) % 50))
                s2.push_back(b);
            s2.insert(s2.end(), {0xCE, 0xFF, 0x77, 0x74, 0});
            nodes[i]->node().sendFrame(0x19F21400, s2);
            // The 11 bytes of the fast packet take two frames (6 + 5), and the battery status is
            // the third.
            frames += 3;
        }
        ++round;
        // Counted from the round's start, so the probe's wait is part of the 47 ms. A round that
        // overruns is not made up for by shorter ones later.
        std::this_thread::sleep_until(roundStart + std::chrono::milliseconds(kRoundMs));
    }
    // Time to work off the last burst before the CPU time is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double cpu = nxbench::cpuMs(pid) - cpuStart;
    const auto [priv, shared] = nxbench::privateSharedKiB(pid);
    // This and the reads above need the process alive, so they come before finish.
    const long peak = nxbench::procKiB("/proc/" + std::to_string(pid) + "/status", "VmHWM");

    std::printf("cangate_bench: %u frames in %d s (%.0f frames/s), %zu latency samples\n", frames,
                kSeconds, frames / static_cast<double>(kSeconds), latencies.size());
    // Milliseconds to microseconds per frame sent: 100 ms over 9,416 frames would be 10.6 us,
    // about 0.020 of the wire time.
    const double perFrameUs = frames > 0 ? cpu * 1000.0 / frames : 0;
    nxbench::figure("frame wire time at 250 kbit/s", kWireUs, "us", 1);
    nxbench::figure("cangate CPU time per frame", perFrameUs, "us", 1);
    nxbench::figure("CPU time per frame / wire time", perFrameUs / kWireUs, "", 3);
    if (!latencies.empty()) {
        // The indices below are ranks and need ascending order: of 107 samples the median is index
        // 53 and the 99th percentile index 105, the second largest.
        std::sort(latencies.begin(), latencies.end());
        nxbench::figure("frame to PropertiesChanged, median",
                        latencies[latencies.size() / 2] / 1000.0, "ms", 2);
        nxbench::figure("frame to PropertiesChanged, 99th percentile",
                        latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)] /
                            1000.0,
                        "ms", 2);
    }
    nxbench::figure("peak resident memory (VmHWM)", static_cast<double>(peak), "kB", 0);
    nxbench::figure("memory at the end, private", static_cast<double>(priv), "kB", 0);
    nxbench::figure("memory at the end, shared", static_cast<double>(shared), "kB", 0);
    finish();
    return 0;
}
