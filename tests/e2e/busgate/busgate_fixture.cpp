/*
 * Builds a private world for one busgate run and gives the tests ways to steer and watch it.
 * Settings and scale records are written as raw bytes into a temporary folder, the simulator opens
 * its port, and a shell starts the program there. Order matters: cache and settings files have to
 * exist before the start, and the simulator has to run first because its port path goes on the
 * command line. The waiting and item helpers keep emptying the program's output, so that it does
 * not stall while a test polls.
 */
#include "busgate_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace bgtest {

// Numbers are stored low byte first, and bytes not set here stay zero. With mode 4 and the other
// defaults the byte sum is 16 + 5 + 69 + 4 + 8 * 255 = 2134, stored at offset 6 as 56 08 hex.
std::vector<uint8_t> settingsFile(uint8_t mode, uint16_t limit0, uint16_t limit1, uint32_t bms,
                                  uint32_t rqt, uint16_t version) {
    std::vector<uint8_t> b(324, 0);
    auto put16 = [&](size_t at, uint16_t v) {
        b[at] = static_cast<uint8_t>(v);
        b[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [&](size_t at, uint32_t v) {
        put16(at, static_cast<uint16_t>(v));
        put16(at + 2, static_cast<uint16_t>(v >> 16));
    };
    put16(0, 16);
    put16(2, version);
    put16(4, 324);
    b[10] = mode;
    put16(12, limit0);
    put16(14, limit1);
    put16(16, 0xFFFF);
    put16(18, 0xFFFF);
    put32(316, bms);
    put32(320, rqt);
    unsigned sum = 0;
    // The checksum's own two bytes are left out of the sum.
    for (size_t i = 0; i < b.size(); ++i)
        if (i != 6 && i != 7)
            sum += b[i];
    sum &= 0xFFFF;
    // 0xFFFF is never stored as a checksum; such a sum becomes 0xFFFE.
    put16(6, static_cast<uint16_t>(sum == 0xFFFF ? 0xFFFE : sum));
    return b;
}

// Without a device 0 nothing is written. The folder must already exist.
void seedCache(const std::filesystem::path& cacheDir, const ql2sim::System& system) {
    const ql2sim::Device* master = system.device(0);
    if (master == nullptr)
        return;
    auto put16 = [](std::vector<uint8_t>& b, uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    };
    std::vector<uint8_t> ram, set;
    // Records carry no id, only their position, so an id the device lacks still gets a record, of
    // zeros.
    for (uint8_t id = 0; id < 20; ++id) {
        auto it = master->ram.find(id);
        put16(ram, it == master->ram.end() ? 0 : static_cast<uint16_t>(it->second.scale));
        put16(ram, it == master->ram.end() ? 0 : static_cast<uint16_t>(it->second.offset));
    }
    for (uint8_t i = 0; i < 71; ++i) {
        auto it = master->settings.find(i);
        const ql2sim::Setting s =
            it == master->settings.end() ? ql2sim::Setting{.scale = 0} : it->second;
        // Negative scales are kept as two's complement: -10 is stored as 0xFFF6.
        put16(set, static_cast<uint16_t>(s.scale));
        put16(set, static_cast<uint16_t>(s.offset));
        put16(set, s.def);
        put16(set, s.min);
        put16(set, s.max);
        set.push_back(s.access);
        // Pads the record to 12 bytes: five 16-bit values, the access byte and this one.
        set.push_back(0);
    }
    const std::string base = (cacheDir / std::to_string(master->versionNumber)).string();
    std::ofstream(base + ".ram", std::ios::binary)
        .write(reinterpret_cast<const char*>(ram.data()), static_cast<std::streamsize>(ram.size()));
    std::ofstream(base + ".set", std::ios::binary)
        .write(reinterpret_cast<const char*>(set.data()), static_cast<std::streamsize>(set.size()));
}

void BusgateTest::SetUp() {
    DbusTest::SetUp();
    // mkdtemp fills in the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/nxbusgate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    settingsPath = dir / "settings.bin";
    std::filesystem::create_directory(dir / "cache");
}

void BusgateTest::TearDown() {
    // The output lives in the process object, so it is printed before the reset below.
    if (busgate && ::testing::Test::HasFailure())
        std::fprintf(stderr, "---- busgate log ----\n%s\n---- stderr ----\n%s\n",
                     busgate->out().c_str(), busgate->err().c_str());
    busgate.reset();
    sim.reset();
    std::filesystem::remove_all(dir);
}

void BusgateTest::startSim(ql2sim::System system) {
    sim = std::make_unique<ql2sim::Sim>(std::move(system));
    std::string error;
    ASSERT_TRUE(sim->start(&error)) << error;
}

namespace {
// Makes one shell word of any text: a quote inside closes the word, adds an escaped quote and
// reopens it, so a'b becomes 'a'\''b'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}
} // namespace

void BusgateTest::runBusgate(const std::vector<std::string>& args) {
    // The cache folder is relative to the working folder, so the program runs in its own.
    const std::string exe = std::filesystem::absolute(nxtest::binPath("busgate")).string();
    // `env` stays unquoted so that the shell reads it as assignments. With exec the program takes
    // the shell's place, so the exit code and process watched are busgate's own.
    std::string cmd = "cd " + quoted(dir.string()) + " && " + env + "exec " + quoted(exe);
    for (const std::string& a : args)
        cmd += " " + quoted(a);
    busgate = std::make_unique<nxtest::Process>("/bin/sh", std::vector<std::string>{"-c", cmd});
    ASSERT_TRUE(busgate->started()) << busgate->startError();
}

void BusgateTest::startBusgate(const std::vector<std::string>& extra) {
    ASSERT_TRUE(sim) << "start the simulator first";
    std::vector<std::string> args = {"-s", sim->slavePath(), "--dbus", bus.address(),
                                     "-S", "settings.bin",   "-v",     "-v"};
    args.insert(args.end(), extra.begin(), extra.end());
    runBusgate(args);
}

void BusgateTest::startAndDiscover(ql2sim::System system, const std::vector<std::string>& extra,
                                   bool cached) {
    // Has to come before the system is moved into the simulator.
    if (cached)
        seedCache(dir / "cache", system);
    startSim(std::move(system));
    startBusgate(extra);
    ASSERT_TRUE(client.waitForName(kService, 20s)) << log();
    ASSERT_TRUE(waitLog("init is done", 20s)) << log();
    ASSERT_TRUE(waitCycle()) << log();
}

// Counts from the program's start, not from the call: to await a further cycle, pass the present
// count plus one. The newline keeps 9 from matching a longer number.
bool BusgateTest::waitCycle(size_t n, Ms deadline) {
    return waitLogCount("periodic msg is done 9\n", n, deadline);
}

void BusgateTest::writeSettings(const std::vector<uint8_t>& file) {
    std::ofstream out(settingsPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
}

std::string BusgateTest::log() const {
    return busgate ? busgate->out() : std::string();
}

bool BusgateTest::waitLog(const std::string& text, Ms deadline) {
    return busgate && busgate->waitFor(text, deadline);
}

// Counts occurrences that do not overlap. The text must not be empty, or the search would never
// advance.
size_t BusgateTest::logCount(const std::string& text) const {
    const std::string l = log();
    size_t n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size()))
        ++n;
    return n;
}

bool BusgateTest::waitLogCount(const std::string& text, size_t n, Ms deadline) {
    return until([&] { return logCount(text) >= n; }, deadline);
}

// Called only for its effect of emptying the pipe; the text stays available to log().
void BusgateTest::drain() const {
    if (busgate)
        busgate->out();
}

DbusValue BusgateTest::value(const std::string& path) {
    drain();
    return client.getValue(kService, path).value();
}

std::string BusgateTest::text(const std::string& path) {
    drain();
    return client.getText(kService, path).text();
}

int32_t BusgateTest::set(const std::string& path, const DbusValue& v) {
    drain();
    return client.setValue(kService, path, v).retval();
}

bool BusgateTest::waitValue(const std::string& path,
                            const std::function<bool(const DbusValue&)>& pred, Ms deadline) {
    return until([&] { return pred(value(path)); }, deadline);
}

// Drains before every check, since a predicate may look only at the simulator and never read the
// log itself.
bool BusgateTest::until(const std::function<bool()>& pred, Ms deadline) {
    return waitUntil(
        [&] {
            drain();
            return pred();
        },
        deadline);
}

bool BusgateTest::waitValue(const std::string& path, const DbusValue& expected, Ms deadline) {
    return waitValue(
        path, [&](const DbusValue& v) { return v == expected; }, deadline);
}

} // namespace bgtest
