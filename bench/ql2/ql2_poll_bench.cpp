// One full poll cycle of a three-device system at 2400 baud against the box simulator, beside
// its wire-time floor.
//
// The cycle is the gateway's periodic sequence, each request started from the completion of the
// one before: AC-input configuration, LEDs, the master's device state, DC values, a power
// snapshot (trigger, then each device), the AC values of the three phases, the energy counters
// of every device, a current sensor, the state of charge and its broadcast.
//
// 2400-baud pacing: the pseudo-terminal itself moves bytes at any speed, so the simulator paces
// its own line at the rate the stack set on the port (it reads the terminal's speed, 2400):
// an answer leaves no earlier than the request's last byte would have arrived at 10 bits per
// byte from its first, and the box's bytes go out back to back at 10 bits per byte.
//
// The floor: the same frames on an ideal line and stack, on this run's tick grid: a frame that
// waits for the next tick (Monx requests, info frames) leaves at the first tick after the
// previous exchange ended, the others at once; each answer follows its request immediately;
// the bytes both ways take 10 bits each at 2400 baud; the stack, the terminal and the simulator
// take no time.
#include "bench/bench_report.hpp"
#include "ql2/nxbus_power.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2_simkit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Write {
    size_t bytes;
    bool ticked;   // waited for the tick (a frame written at once is written even inside one)
    bool answered; // an answer is expected
    Clock::time_point at;
};

std::vector<Write> writes;
std::vector<Clock::time_point> tickTimes;
bool inTick;

// ---- The cycle -------------------------------------------------------------------------------

struct Step {
    const char* what;
    std::function<bool(Ql2DoneCb)> start; // false: nothing to ask, go on
    std::function<bool()> again;          // asked after completion: repeat this step
};

std::vector<Step> steps;
size_t stepIndex;
bool cycleDone;
Clock::time_point cycleEnd;

void startStep();

void stepDone() {
    if (steps[stepIndex].again && steps[stepIndex].again()) {
        startStep();
        return;
    }
    ++stepIndex;
    startStep();
}

void startStep() {
    while (stepIndex < steps.size()) {
        if (steps[stepIndex].start(stepDone))
            return;
        ++stepIndex;
    }
    cycleDone = true;
    cycleEnd = Clock::now();
}

void buildCycle() {
    NxbusSystem& s = nxbusSystem;
    steps = {
        {"ac input", [&](Ql2DoneCb d) { return nxbusGetAcInConfig(&s.acIn, d); }, nullptr},
        {"leds", [&](Ql2DoneCb d) { return ql2GetLeds(&s.leds, d) != nullptr; }, nullptr},
        {"state", [&](Ql2DoneCb d) { return nxbusGetDeviceState(s.master, d, &s.deviceState); },
         nullptr},
        {"dc", [&](Ql2DoneCb d) { return nxbusGetDcValues(&s.dc, d); }, nullptr},
        {"power", [](Ql2DoneCb d) { return nxbusGetPower(d); }, nullptr},
        {"phase 0", [&](Ql2DoneCb d) { return nxbusGetAcPhase(0, &s.phases[0], d); }, nullptr},
        {"phase 1", [&](Ql2DoneCb d) { return nxbusGetAcPhase(1, &s.phases[1], d); }, nullptr},
        {"phase 2", [&](Ql2DoneCb d) { return nxbusGetAcPhase(2, &s.phases[2], d); }, nullptr},
        {"kwh", [](Ql2DoneCb d) { return nxbusKwhUpdate(d); }, [] { return nxbusKwhUpdated(); }},
        {"sensors", [](Ql2DoneCb d) { return nxbusGetCurrentSensors(d); },
         [] { return nxbusCurrentSensorsPending(); }},
        {"soc", [&](Ql2DoneCb d) { return nxbusGetRamVar(s.master, 13, d, &s.master->values[13]); },
         nullptr},
        {"soc broadcast",
         [&](Ql2DoneCb d) { return nxbusFrSendSoc(d, s.master->values[13]) != nullptr; }, nullptr},
    };
}

// ---- Figures ---------------------------------------------------------------------------------

double wireSeconds(size_t bytes) {
    return double(bytes) * 10 / 2400;
}

struct Figures {
    bool ok = false;
    int frames = 0;
    int ticked = 0;
    double measured = 0;
    double wire = 0;
    double waits = 0;
    double floor = 0;
};

double floorOf(Clock::time_point t0, const std::vector<size_t>& answerBytes, Figures& f) {
    auto nextTick = [&](double t) {
        for (const auto& tick : tickTimes) {
            const double at = std::chrono::duration<double>(tick - t0).count();
            if (at > t)
                return at;
        }
        return t + 0.050;
    };
    double done = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        const double start = writes[i].ticked ? nextTick(done) : done;
        f.waits += start - done;
        const double wire = wireSeconds(writes[i].bytes) + wireSeconds(answerBytes[i]);
        f.wire += wire;
        done = start + wire;
    }
    return done;
}

Figures pollCycle(ql2test::SimHarness& harness) {
    Figures f;
    writes.clear();
    tickTimes.clear();
    harness.sim->clearRecord();
    buildCycle();
    stepIndex = 0;
    cycleDone = false;
    const auto t0 = Clock::now();
    startStep();
    f.ok = ql2test::SimHarness::runUntil([] { return cycleDone; }, std::chrono::seconds(60));
    // A frame without answer (the broadcast that ends the cycle) is done when its last byte is
    // on the line: the write to the terminal returns before a 2400-baud line would have sent it.
    auto end = cycleEnd;
    if (!writes.empty() && !writes.back().answered)
        end =
            std::max(end, writes.back().at +
                              std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(wireSeconds(writes.back().bytes))));
    f.measured = std::chrono::duration<double>(end - t0).count();
    // The record is read once the box has every frame.
    ql2sim::Sim* sim = harness.sim.get();
    f.ok = f.ok && ql2test::SimHarness::runUntil(
                       [&] { return sim->count(ql2sim::match::any()) >= writes.size(); },
                       std::chrono::seconds(5));
    const auto received = harness.sim->received();
    const auto sent = harness.sim->sent();
    if (!f.ok || received.size() != writes.size()) {
        std::printf("  (the box saw %zu frames, the stack wrote %zu)\n", received.size(),
                    writes.size());
        f.ok = false;
        return f;
    }
    // Each frame's answer: what the box sent before the next frame arrived.
    std::vector<size_t> answerBytes(writes.size(), 0);
    size_t j = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        while (j < sent.size() && (i + 1 == received.size() || sent[j].time < received[i + 1].time))
            answerBytes[i] += sent[j++].bytes.size();
        if (writes[i].answered && answerBytes[i] == 0)
            std::printf("  (frame %zu got no answer)\n", i);
        f.ticked += writes[i].ticked;
    }
    f.frames = int(writes.size());
    f.floor = floorOf(t0, answerBytes, f);
    return f;
}

ql2sim::System benchSystem() {
    ql2sim::System s = ql2test::threeDeviceSystem();
    s.wireTiming = true;
    for (ql2sim::Device& d : s.devices) {
        d.kwhSupported = true;
        d.extra.kwhStep.fill(3);
    }
    ql2sim::addCurrentSensor(s.devices[0], 0x80, 0x21, 1234, 100, 50);
    return s;
}

} // namespace

int main() {
    const ql2sim::System system = benchSystem();
    ql2test::SimHarness harness;
    const std::string error = harness.start(system, 1);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 0;
    }
    harness.seedCache(system);
    if (!harness.discover(ql2test::kDiscoverySettleTicks, false)) {
        std::printf("poll cycle: start-up did not complete\n");
        harness.stop();
        return 0;
    }
    static Ql2Hooks hooks = *ql2test::recordingHooks();
    hooks.ql2FhTxFrameHook = [](const Ql2Msg* msg) {
        const bool answered = msg->handler && msg->handler != nxbusFrSentHandler;
        writes.push_back(
            {size_t(msg->length) + 2, inTick && !msg->sendNow, answered, Clock::now()});
    };
    ql2HooksSet(&hooks);
    ql2test::onTick = [] {
        tickTimes.push_back(Clock::now());
        inTick = true;
        ql2FhTick();
        inTick = false;
    };
    std::printf("poll cycle, three devices, 2400 baud (simulator paces its line at the port's "
                "rate):\n");
    std::printf("  cycle  frames  at-tick  measured s  wire s  waits s  floor s  ratio  to wire\n");
    std::vector<double> ratios;
    std::vector<double> wireRatios;
    // The first cycle records the energy counters, the later ones add them up: same requests.
    for (int cycle = 1; cycle <= 3; ++cycle) {
        const Figures f = pollCycle(harness);
        if (!f.ok) {
            std::printf("  %5d  did not complete\n", cycle);
            continue;
        }
        ratios.push_back(f.measured / f.floor);
        wireRatios.push_back(f.measured / f.wire);
        std::printf("  %5d  %6d  %7d  %10.3f  %6.3f  %7.3f  %7.3f  %5.3f  %7.3f\n", cycle, f.frames,
                    f.ticked, f.measured, f.wire, f.waits, f.floor, f.measured / f.floor,
                    f.measured / f.wire);
    }
    if (!ratios.empty()) {
        nxbench::target("worst ratio to the floor", *std::max_element(ratios.begin(), ratios.end()),
                        "x", 1.15);
        nxbench::figure("worst ratio to the wire time",
                        *std::max_element(wireRatios.begin(), wireRatios.end()), "x");
    }
    harness.stop();
    return 0;
}
