/*
 * Runs the stack against the simulated box by turning the libevent loop from the calling test. A
 * harness is started first, which resets the stack, gives it a temporary cache directory and opens
 * the simulator's port. Discovery and single requests then start their work and turn the loop
 * until a flag changes or time runs out. Seeding the cache belongs between start and discovery,
 * because start installs the directory it writes to. The stack's state is global, so one harness
 * runs at a time.
 */
#include "ql2_simkit.hpp"
#include "ql2/nxbus_cache.hpp"

#include "tests/support/wait.hpp"

#include "plt/plt.hpp"

#include <event2/event.h>

#include <iostream>

namespace ql2test {

std::string SimHarness::start(ql2sim::System system, int logLevel) {
    prepareStack(true, logLevel);
    cache.emplace(busgateProfile);
    // prepareStack puts onTick and onNoReply back to their defaults, so both must be assigned
    // after it.
    onTick = [] {
        ql2FhTick();
        discoveryTick();
    };
    onNoReply = discoveryNoReply;
    sim = std::make_unique<ql2sim::Sim>(std::move(system));
    std::string error;
    if (!sim->start(&error))
        return "simulator: " + error;
    if (!ql2SerialOpen(sim->slavePath().c_str()))
        return "cannot open " + sim->slavePath();
    return {};
}

// Also works after a start that failed early, when sim may still be null. Resetting the cache
// deletes its directory and puts the busgate profile back. The Sim object itself stays, so a
// pointer to it remains valid until the harness goes or starts again.
void SimHarness::stop() {
    ql2SerialClose();
    if (sim)
        sim->stop();
    cache.reset();
    ql2HooksSet(nullptr);
}

bool SimHarness::runUntil(const std::function<bool()>& condition,
                          std::chrono::milliseconds timeout) {
    return nxtest::waitUntil(
        [&] {
            // Tested before the loop is entered, so a condition that already holds does not wait
            // for another event.
            if (condition())
                return true;
            // The 50 ms tick wakes the loop at the latest.
            event_base_loop(pltEventBase(), EVLOOP_ONCE);
            return condition();
        },
        timeout, std::chrono::milliseconds(0));
}

bool SimHarness::discover(int settleTicks, bool probeAux, std::chrono::milliseconds timeout) {
    discoveryStart(settleTicks, probeAux);
    // Discovery can stop running without being done, so both flags are needed to tell success from
    // an aborted run.
    return runUntil([] { return !discovery.running; }, timeout) && discovery.done;
}

bool SimHarness::request(const std::function<bool(Ql2DoneCb)>& start) {
    // The done callback captures nothing, so the flag has to be static. It is cleared before each
    // start, and requests must run one after another.
    static bool finished;
    finished = false;
    if (!start([] { finished = true; }))
        return false;
    return runUntil([] { return finished; }, std::chrono::seconds(10));
}

void SimHarness::seedCache(const ql2sim::System& system) const {
    const ql2sim::Device& master = system.devices.at(0);
    const Ql2Profile& p = ql2Profile();
    std::vector<NxbusRamInfo> ram(p.ramInfoCount);
    std::vector<NxbusSettingInfo> settings(p.settingInfoCount);
    // Ids beyond the profile's table are skipped: with a ramInfoCount of 14, id 13 is stored and
    // id 14 is dropped. Ids the master lacks keep their value-initialised entry.
    for (const auto& [id, v] : master.ram)
        if (id < ram.size())
            ram[id] = {v.scale, v.offset};
    for (const auto& [index, s] : master.settings)
        if (index < settings.size())
            settings[index] = {.scale = s.scale,
                               .offset = s.offset,
                               .def = s.def,
                               .minimum = s.min,
                               .maximum = s.max,
                               .access = s.access};
    nxbusCacheWriteRam(master.versionNumber, ram.data(), ram.size());
    nxbusCacheWriteSet(master.versionNumber, settings.data(), settings.size());
}

NxbusDevice* deviceAt(uint8_t shortAddress) {
    for (NxbusDevice* d = nxbusSystem.devices; d; d = d->next)
        if (d->shortAddress == shortAddress)
            return d;
    return nullptr;
}

ql2sim::System threeDeviceSystem() {
    ql2sim::System s = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 3);
    s.devices[1].versionNumber = 2623416;
    s.devices[2].versionNumber = 2623417;
    s.devices[2].longFrames = false;
    s.phaseCount = 3;
    return s;
}

void SimStackTest::start(const ql2sim::System& system, bool seeded) {
    const std::string error = harness.start(system, 3);
    ASSERT_EQ(error, "");
    sim = harness.sim.get();
    if (seeded)
        harness.seedCache(system);
}

void SimStackTest::TearDown() {
    harness.stop();
    // Shows at most the last 20000 characters. The size test keeps the unsigned subtraction from
    // wrapping: 25000 characters start at 5000, 300 start at 0.
    if (HasFailure())
        std::cerr << logText.substr(logText.size() > 20000 ? logText.size() - 20000 : 0);
}

} // namespace ql2test
