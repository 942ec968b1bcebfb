// The tunnel round trip of a configurator: a D-Bus client opens the tunnel item
// `Interfaces/Ql2/Tunnel`, sends one QL2 frame for the interface box as a data message and waits
// for the box's answer as a PropertiesChanged of the item. Measured through cangate (the item,
// the NX.Can tunnel register on the virtual bus, the simulated inverter/charger system whose
// box answers at once) beside the same exchange through busgate (the item, the QL2 frame on a
// pseudo-terminal, the box simulator answering at once, without pacing the line at 2400 baud).
// Printed: median and 99th percentile of each, against the frame handler's reply time (20 ticks,
// 1 s): a configurator whose answer takes longer sends its frame again.
//
//   cangate_tunnel_bench [round trips]   (default 300)
#include "bench/bench_report.hpp"
#include "sim/can/inverter/inverter_system.hpp"
#include "sim/ql2/ql2_sim.hpp"
#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"
#include "tests/support/process.hpp"
#include "tests/support/vbus_hub.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nxtest::DbusValue;
using nxtest::Ms;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

constexpr const char* kTunnel = "/Interfaces/Ql2/Tunnel";
constexpr double kReplyTimeMs = 1000; // 20 ticks of the frame handler

struct Leg {
    bool ok = false;
    std::vector<double> ms; // round trips, sorted
    std::string note;
};

Bytes nextTunnelValue(nxtest::DbusClient& client, Ms deadline) {
    auto s = client.waitSignal(
        [](const nxtest::DbusSignal& s) {
            return s.path == kTunnel && !s.change("Value").byteArray().empty();
        },
        deadline);
    return s ? s->change("Value").byteArray() : Bytes{};
}

// Opens the tunnel of the service (retrying while the gateway refuses, as while it starts),
// runs the round trips and closes it.
Leg roundTrips(nxtest::DbusClient& client, const std::string& service, int count) {
    Leg leg;
    client.watchPropertiesChanged(client.nameOwner(service));
    const auto until = Clock::now() + std::chrono::seconds(30);
    bool open = false;
    while (!open && Clock::now() < until) {
        client.setValue(service, kTunnel, DbusValue::bytes({0x00, 0x00}));
        const Bytes answer = nextTunnelValue(client, Ms(2000));
        open = answer == Bytes{0x80, 0x00};
        if (!open)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!open) {
        leg.note = "the tunnel did not open";
        return leg;
    }
    const Bytes frame = ql2sim::encodeFrame({0xFF, 'L'});
    Bytes data = {0x01, static_cast<uint8_t>(frame.size())};
    data.insert(data.end(), frame.begin(), frame.end());
    for (int i = 0; i < count; ++i) {
        client.takeSignals([](const nxtest::DbusSignal&) { return true; });
        const auto t0 = Clock::now();
        if (client.setValue(service, kTunnel, DbusValue::bytes(data)).retval() != 0) {
            leg.note = "a data message was refused";
            break;
        }
        const Bytes back = nextTunnelValue(client, Ms(2000));
        if (back.size() < 5 || back[0] != 0x81 || back[4] != 'L') {
            leg.note = "an answer was missing";
            continue;
        }
        leg.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    client.setValue(service, kTunnel, DbusValue::bytes({0x02, 0x00}));
    std::sort(leg.ms.begin(), leg.ms.end());
    leg.ok = !leg.ms.empty();
    return leg;
}

Leg throughCangate(const std::string& busAddress, nxtest::DbusClient& client, int count) {
    Leg leg;
    nxtest::VbusHub hub;
    if (!hub.ok()) {
        leg.note = "no hub: " + hub.error();
        return leg;
    }
    std::string error;
    {
        nxtest::Process settings(nxtest::binPath("nxsim-settings"),
                                 std::vector<std::string>{"--dbus", busAddress});
        client.waitForName("com.rizovovodivaz.settings", Ms(10000));
        simcan::InverterConfig c;
        c.socket = hub.socket();
        simcan::InverterSystem system(c);
        if (system.start(&error)) {
            nxtest::ProcessOptions o;
            o.env = hub.env();
            o.env["DBUS_SESSION_BUS_ADDRESS"] = busAddress;
            nxtest::Process cangate(nxtest::binPath("cangate"),
                                    std::vector<std::string>{"-c", "vbus:0"}, o);
            const std::string service = "com.rizovovodivaz.nxbus.vbus_0_di0_uc10";
            if (client.waitForName(service, Ms(20000))) {
                leg = roundTrips(client, service, count);
            } else {
                leg.note = "the system was not published";
            }
            system.stop();
        } else {
            leg.note = "the simulated system did not start: " + error;
        }
    }
    return leg;
}

Leg throughBusgate(const std::string& busAddress, nxtest::DbusClient& client, int count) {
    Leg leg;
    ql2sim::Sim sim(ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 1));
    std::string error;
    if (!sim.start(&error)) {
        leg.note = "box simulator: " + error;
        return leg;
    }
    char tmpl[] = "/tmp/nx-tunbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        leg.note = "no temporary folder";
        return leg;
    }
    const fs::path dir = tmpl;
    {
        const std::string exe = fs::absolute(nxtest::binPath("busgate")).string();
        const std::string cmd = "cd '" + dir.string() + "' && exec '" + exe + "' -s " +
                                sim.slavePath() + " --dbus '" + busAddress + "' -S settings.bin";
        nxtest::Process busgate("/bin/sh", std::vector<std::string>{"-c", cmd});
        const std::string found = "com.rizovovodivaz.nxbus";
        if (client.waitForName(found, Ms(30000))) {
            leg = roundTrips(client, found, count);
        } else {
            leg.note = "busgate did not publish";
        }
    }
    fs::remove_all(dir);
    return leg;
}

void report(const char* name, const Leg& leg) {
    if (!leg.ok) {
        std::printf("  %s: no figures (%s)\n", name, leg.note.c_str());
        return;
    }
    const double median = leg.ms[leg.ms.size() / 2];
    const double p99 = leg.ms[std::min(leg.ms.size() - 1, leg.ms.size() * 99 / 100)];
    std::printf("  %s: %zu round trips%s%s\n", name, leg.ms.size(), leg.note.empty() ? "" : ", ",
                leg.note.c_str());
    const std::string what = std::string(name) + " round trip, ";
    nxbench::figure((what + "median").c_str(), median, "ms", 2);
    nxbench::target((what + "99th percentile").c_str(), p99, "ms", kReplyTimeMs, true, 2);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    nxtest::DbusDaemon bus;
    nxtest::DbusClient client;
    if (!bus.start() || !client.connect(bus.address())) {
        std::printf("cangate_tunnel_bench: no D-Bus daemon\n");
        return 0;
    }
    std::printf("cangate_tunnel_bench: %d round trips of a QL2 frame through the tunnel item\n",
                count);
    const Leg can = throughCangate(bus.address(), client, count);
    const Leg serial = throughBusgate(bus.address(), client, count);
    report("cangate (CAN tunnel)", can);
    report("busgate (pty)", serial);
    if (can.ok && serial.ok) {
        nxbench::figure("cangate median / busgate median",
                        can.ms[can.ms.size() / 2] / serial.ms[serial.ms.size() / 2], "", 2);
    }
    return 0;
}
