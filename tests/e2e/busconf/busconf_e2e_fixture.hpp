#pragma once
// busconf as a process against the simulated interface box on a pseudo-terminal, on a private
// dbus-daemon, in a working folder of its own (its settings file and scale cache live there).
#include "busconf/src/busconf_nll.hpp"
#include "busconf/src/busconf_syc_file.hpp"
#include "sim/ql2/ql2_sim.hpp"
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace bce2e {

using namespace std::chrono_literals;
using nxtest::DbusValue;

inline constexpr const char* kService = "com.rizovovodivaz.busconf";

inline std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

inline void put16(std::vector<uint8_t>& b, uint16_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}

// The scale cache of a device version as busconf keeps it beside itself (254 RAM-variable
// records of 4 bytes, 254 setting records of 12), so that a run asks no scale information.
inline void seedCache(const std::filesystem::path& dir, const ql2sim::Device& d) {
    std::vector<uint8_t> ram, set;
    for (unsigned id = 0; id < 254; ++id) {
        const auto it = d.ram.find(uint8_t(id));
        put16(ram, it == d.ram.end() ? 0 : uint16_t(it->second.scale));
        put16(ram, it == d.ram.end() ? 0 : uint16_t(it->second.offset));
    }
    for (unsigned i = 0; i < 254; ++i) {
        const auto it = d.settings.find(uint8_t(i));
        const ql2sim::Setting s = it == d.settings.end() ? ql2sim::Setting{.scale = 0} : it->second;
        put16(set, uint16_t(s.scale));
        put16(set, uint16_t(s.offset));
        put16(set, s.def);
        put16(set, s.min);
        put16(set, s.max);
        set.push_back(s.access);
        set.push_back(0);
    }
    const std::string base = (dir / std::to_string(d.versionNumber)).string();
    std::ofstream(base + ".ram", std::ios::binary)
        .write(reinterpret_cast<const char*>(ram.data()), std::streamsize(ram.size()));
    std::ofstream(base + ".set", std::ios::binary)
        .write(reinterpret_cast<const char*>(set.data()), std::streamsize(set.size()));
}

inline void giveCode(ql2sim::Device& d, unsigned blocks, uint8_t salt) {
    d.extra.nll.supported = true;
    d.extra.nll.blocks.resize(blocks);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned i = 0; i < 64; ++i)
            d.extra.nll.blocks[b][i] = uint8_t(b * 7 + i + salt);
}

// A program of the build with exactly these arguments, started in `folder`.
inline std::unique_ptr<nxtest::Process> startIn(const std::filesystem::path& folder,
                                                const char* program,
                                                const std::vector<std::string>& args) {
    const std::string exe = std::filesystem::absolute(nxtest::binPath(program)).string();
    std::string cmd = "cd " + quoted(folder.string()) + " && exec " + quoted(exe);
    for (const std::string& a : args)
        cmd += " " + quoted(a);
    return std::make_unique<nxtest::Process>("/bin/sh", std::vector<std::string>{"-c", cmd});
}

class BusconfE2e : public nxtest::DbusTest {
  protected:
    void SetUp() override {
        DbusTest::SetUp();
        char tmpl[] = "/tmp/nxbusconf-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        if (busconf && HasFailure())
            std::fprintf(stderr, "---- busconf output ----\n%s\n---- stderr ----\n%s\n",
                         busconf->out().c_str(), busconf->err().c_str());
        busconf.reset();
        gateway.reset();
        sim.reset();
        std::filesystem::remove_all(dir);
    }
    void startSim(ql2sim::System system) {
        for (const ql2sim::Device& d : system.devices)
            seedCache(dir, d);
        sim = std::make_unique<ql2sim::Sim>(std::move(system));
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
    }
    // busconf with exactly these arguments, in the working folder.
    void run(const std::vector<std::string>& args) {
        busconf = startIn(dir, "busconf", args);
        ASSERT_TRUE(busconf->started()) << busconf->startError();
    }
    // busgate on the simulator's port, in a folder of its own, until it has published its
    // service and found the system: busconf can then borrow the box through its tunnel item.
    void startGateway() {
        const std::filesystem::path gateDir = dir / "busgate";
        std::filesystem::create_directories(gateDir / "cache");
        gateway = startIn(gateDir, "busgate",
                          {"-s", sim->slavePath(), "--dbus", bus.address(), "-v", "-v"});
        ASSERT_TRUE(gateway->started()) << gateway->startError();
        ASSERT_TRUE(client.waitForName("com.rizovovodivaz.nxbus", 30s)) << gateway->out();
        ASSERT_TRUE(gateway->waitFor("init is done", 30s)) << gateway->out();
    }
    // On the simulator's port and the private bus, with the log at full level.
    void runOnSim(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-s", sim->slavePath(), "--dbus", bus.address(), "-v",
                                         "-v"};
        args.insert(args.end(), extra.begin(), extra.end());
        run(args);
    }
    // Reads State while the run lasts; the values seen, in order, without repeats.
    std::vector<int> followState(std::chrono::milliseconds deadline) {
        std::vector<int> seen;
        nxtest::waitUntil(
            [&] {
                const DbusValue v = client.getValue(kService, "/State").value().unwrapped();
                if (v.type() == 'i' && (seen.empty() || seen.back() != int(v.i)))
                    seen.push_back(int(v.i));
                return !busconf->running();
            },
            deadline, 20ms);
        return seen;
    }

    std::filesystem::path dir;
    std::unique_ptr<ql2sim::Sim> sim;
    std::unique_ptr<nxtest::Process> busconf;
    std::unique_ptr<nxtest::Process> gateway;
};

} // namespace bce2e
