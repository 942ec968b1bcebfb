// Inverter-bus stack figures:
//  - the frame handler's cost per received byte, with frames going only to the hooks and with a
//    Monx request in flight that each frame answers;
//  - the start-up of a three-device system at 2400 baud against the box simulator pacing its
//    line at that rate, beside its wire-time floor: the bytes both ways at 10 bits per byte plus
//    the waits the stack's rules prescribe (the two 21-tick settle steps, the next tick for every
//    frame that does not go at once, the 20-tick timeouts of the RQT and BMS probes that nothing
//    answers), laid on the tick grid of the same run.
#include "bench/bench_report.hpp"
#include "plt/nx_log.hpp"
#include "ql2/ql2_trace.hpp"
#include "ql2_simkit.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using ql2test::Bytes;

// busgate's hooks for received frames: every frame is traced (printed only at -vv).
const Ql2Hooks traceHooks = {
    .ql2FhRxFrameTrace = [](const Ql2RxMsg* f) { ql2FrameTrace("<", f); },
};

uint16_t benchValue;
int benchHandler(int event, Ql2RxMsg* frame) {
    return event == QL2_FRAME && ql2IsXYZMinLength(frame, 0x85, 5) ? 0 : 1;
}

double frameHandlerNsPerByte(bool withRequest) {
    ql2test::prepareStack(false, 1);
    ql2test::useFakePort();
    ql2HooksSet(&traceHooks);
    ql2.requestedAddress = 0;
    // A RAM-variable answer (9 bytes) under each Monx letter and a DC status frame (20 bytes).
    const Bytes answers[3] = {ql2test::frameOf({0xFF, 'X', 0x85, 0x34, 0x12}),
                              ql2test::frameOf({0xFF, 'Y', 0x85, 0x34, 0x12}),
                              ql2test::frameOf({0xFF, 'Z', 0x85, 0x34, 0x12})};
    const Bytes status = ql2test::statusFrameOf(
        {0x20, 0, 0, 0, 0, 0x0C, 0x28, 0x05, 1, 2, 3, 4, 5, 6, 0xC8}, 0x12, 0x34);
    constexpr int rounds = 200000;
    size_t bytes = 0;
    const auto t0 = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        const Bytes* answer = &answers[0];
        if (withRequest) {
            if (!ql2.fh.msgOut) {
                Ql2Msg* m = ql2MonxAllocU16(0, '0', 4);
                m->handler = benchHandler;
                m->ctx = &benchValue;
                ql2FhQueueFrame(m);
                ql2FhTick();
            }
            answer = &answers[ql2.fh.msgOut->at(2) - 'X'];
        }
        ql2test::feed(*answer);
        ql2FhUpdate();
        ql2test::feed(status);
        ql2FhUpdate();
        bytes += answer->size() + status.size();
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    ql2HooksSet(nullptr);
    return ns / double(bytes);
}

// The best of five runs: the figure of an undisturbed run.
double bestNsPerByte(bool withRequest) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i)
        best = std::min(best, frameHandlerNsPerByte(withRequest));
    return best;
}

// One frame the stack wrote: its size and why it left when it did.
struct Write {
    size_t bytes;
    bool ticked;  // written by the tick (a frame that waits for the next tick, or a resend)
    bool delayed; // the first frame after a delayed step of the start-up
};

struct StartFigures {
    double measured = 0; // s
    double floor = 0;    // s
    double wire = 0;     // s of bytes on the line, both ways
    double waits = 0;    // s of prescribed waits in the floor
    int frames = 0;
    int tickedFrames = 0;
    int timeouts = 0;
    int scaleRequests = 0;
    bool ok = false;
};

bool inTick;
bool afterDelayed; // a delayed step ran and its frame has not been written yet
std::vector<Write> writes;
std::vector<Clock::time_point> tickTimes;

double wireSeconds(size_t bytes) {
    return double(bytes) * 10 / 2400;
}

// The earliest time the stack could have finished under the stack's own rules, on this run's
// tick grid: every frame written as soon as the rules allow (at once, at the next tick, or at
// the tick its delayed step runs), its answer on the line right after it at 2400 baud, an
// unanswered probe given up at the 20th tick after its write, and no time at all spent by the
// stack, the pseudo-terminal or the simulator.
double floorSeconds(Clock::time_point t0, const std::vector<size_t>& answerBytes,
                    StartFigures& fig) {
    auto tickAfter = [&](double t, int n) {
        for (const auto& tick : tickTimes) {
            const double at = std::chrono::duration<double>(tick - t0).count();
            if (at > t && --n == 0)
                return at;
        }
        return t + n * 0.050;
    };
    double done = 0;
    for (size_t i = 0; i < writes.size(); ++i) {
        const Write& w = writes[i];
        double start = done;
        if (w.delayed)
            start = tickAfter(start, ql2test::kDiscoverySettleTicks);
        if (w.ticked)
            start = tickAfter(start, 1);
        fig.waits += start - done;
        fig.wire += wireSeconds(w.bytes);
        if (answerBytes[i]) {
            fig.wire += wireSeconds(answerBytes[i]);
            done = start + wireSeconds(w.bytes) + wireSeconds(answerBytes[i]);
        } else {
            ++fig.timeouts;
            done = tickAfter(start, QL2_REPLY_TICKS);
            fig.waits += done - start - wireSeconds(w.bytes);
        }
    }
    return done;
}

StartFigures startUp(bool cached) {
    StartFigures fig;
    ql2sim::System system = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 3);
    system.wireTiming = true;
    ql2test::SimHarness harness;
    const std::string error = harness.start(system, 1);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return fig;
    }
    if (cached)
        harness.seedCache(system);
    static Ql2Hooks hooks = *ql2test::recordingHooks();
    hooks.ql2FhTxFrameHook = [](const Ql2Msg* msg) {
        writes.push_back({size_t(msg->length) + 2, inTick, afterDelayed});
        afterDelayed = false;
    };
    ql2HooksSet(&hooks);
    ql2test::onTick = [] {
        tickTimes.push_back(Clock::now());
        inTick = true;
        ql2FhTick();
        inTick = false;
        const bool wasDelayed = ql2test::discovery.delay == 1;
        ql2test::discoveryTick();
        afterDelayed = afterDelayed || wasDelayed;
    };
    writes.clear();
    tickTimes.clear();
    harness.sim->clearRecord();
    const auto t0 = Clock::now();
    fig.ok = harness.discover(ql2test::kDiscoverySettleTicks, true, std::chrono::seconds(120));
    fig.measured = std::chrono::duration<double>(Clock::now() - t0).count();
    // Pair each frame the box received with the answers it sent before the next one arrived.
    const auto received = harness.sim->received();
    const auto sent = harness.sim->sent();
    std::vector<size_t> answerBytes(writes.size(), 0);
    if (received.size() != writes.size()) {
        std::printf("  (the box saw %zu frames, the stack wrote %zu)\n", received.size(),
                    writes.size());
        fig.ok = false;
        harness.stop();
        return fig;
    }
    size_t j = 0;
    for (size_t i = 0; i < received.size(); ++i) {
        fig.scaleRequests += received[i].kind == ql2sim::FrameKind::Monx &&
                             (received[i].code == '5' || received[i].code == '6');
        fig.tickedFrames += writes[i].ticked;
        while (j < sent.size() && (i + 1 == received.size() || sent[j].time < received[i + 1].time))
            answerBytes[i] += sent[j++].bytes.size();
    }
    fig.frames = int(writes.size());
    fig.floor = floorSeconds(t0, answerBytes, fig);
    harness.stop();
    return fig;
}

void printStart(const char* what, const StartFigures& f) {
    if (!f.ok) {
        std::printf("start-up %s: did not complete\n", what);
        return;
    }
    std::printf("start-up, three devices, 2400 baud, %s:\n", what);
    std::printf("  %d frames written (%d at a tick, %d scale requests), %d probe timeouts\n",
                f.frames, f.tickedFrames, f.scaleRequests, f.timeouts);
    nxbench::figure("measured", f.measured, "s");
    nxbench::figure("wire time (bytes both ways, 10 bits each)", f.wire, "s");
    nxbench::figure("prescribed waits (settle, next ticks, probes)", f.waits, "s");
    nxbench::figure("floor", f.floor, "s");
    nxbench::target("ratio to the floor", f.measured / f.floor, "x", 1.15);
    nxbench::figure("ratio to the wire time", f.measured / f.wire, "x");
}

} // namespace

int main() {
    std::printf("frame handler:\n");
    nxbench::figure("frames to the hooks only", bestNsPerByte(false), "ns per byte", 1);
    nxbench::figure("each answer completes a request", bestNsPerByte(true), "ns per byte", 1);
    printStart("with scale cache", startUp(true));
    printStart("without scale cache", startUp(false));
    return 0;
}
