#pragma once
// busgate as a process against the simulated interface box on a pseudo-terminal, on a private
// dbus-daemon, in a working folder of its own (its settings file and its scale cache "cache/"
// live there).
#include "sim/ql2/ql2_sim.hpp"
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bgtest {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using nxtest::DbusValue;

inline constexpr const char* kService = "com.rizovovodivaz.nxbus";

using nxtest::waitUntil;

// A settings record laid out as the file format says, for fixtures: mode, current limits of
// inputs 0 and 1, BMS and RQT identifiers; version 5 and a valid checksum.
std::vector<uint8_t> settingsFile(uint8_t mode, uint16_t limit0 = 0xFFFF, uint16_t limit1 = 0xFFFF,
                                  uint32_t bms = 0, uint32_t rqt = 0, uint16_t version = 5);

// Writes the scale cache files of the master's version into `cacheDir` as the program keeps them
// (20 RAM-variable records of 4 bytes, 71 setting records of 12 bytes), so that a start needs no
// scale-information requests.
void seedCache(const std::filesystem::path& cacheDir, const ql2sim::System& system);

class BusgateTest : public nxtest::DbusTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with the system given.
    void startSim(ql2sim::System system = ql2sim::defaultSystem());
    // Starts busgate on the simulator's port with the extra options given (-v -v always).
    void startBusgate(const std::vector<std::string>& extra = {});
    // busgate with exactly these arguments, in the working folder.
    void runBusgate(const std::vector<std::string>& args);
    // The service is on the bus, the first discovery and the first poll cycle are complete;
    // the scale cache is seeded unless told otherwise.
    void startAndDiscover(ql2sim::System system = ql2sim::defaultSystem(),
                          const std::vector<std::string>& extra = {}, bool cached = true);
    // Waits for the end of a poll cycle (its broadcast step).
    bool waitCycle(size_t n = 1, Ms deadline = 15s);
    void writeSettings(const std::vector<uint8_t>& file);
    // The log lines of busgate so far. Reading them also empties the pipe: a program whose log
    // is not read blocks once the pipe is full.
    std::string log() const;
    bool waitLog(const std::string& text, Ms deadline = 10s);
    // Waits for the n-th occurrence of the text in the log.
    bool waitLogCount(const std::string& text, size_t n, Ms deadline = 10s);
    size_t logCount(const std::string& text) const;

    DbusValue value(const std::string& path);
    std::string text(const std::string& path);
    int32_t set(const std::string& path, const DbusValue& v);
    // Waits until the item's value satisfies the predicate.
    bool waitValue(const std::string& path, const std::function<bool(const DbusValue&)>& pred,
                   Ms deadline = 10s);
    bool waitValue(const std::string& path, const DbusValue& expected, Ms deadline = 10s);
    // waitUntil that keeps reading busgate's log meanwhile.
    bool until(const std::function<bool()>& pred, Ms deadline = 10s);

    std::string env;                    // "NAME=value " words put before the program
    std::filesystem::path dir;          // busgate's working folder
    std::filesystem::path settingsPath; // dir / "settings.bin"
    std::unique_ptr<ql2sim::Sim> sim;
    std::unique_ptr<nxtest::Process> busgate;

  private:
    void drain() const;
};

} // namespace bgtest
