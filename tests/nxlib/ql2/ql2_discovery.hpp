#pragma once
// A gateway's start-up sequence over the stack, for integration tests and benchmarks: box
// version, panel state, the wait for the box to settle, LEDs, the RQT and BMS probes, another
// wait, the short addresses, each device's version and configuration, the master's scale
// information (from the cache or the device) into the recording hooks' shared tables, which the
// hooks answer from then on, and the assistant scan. Each step continues from
// the completion of the request before it, as the gateway's task does; the two waits are the
// 21-tick delayed steps of the gateway.
#include "ql2/nxbus_system.hpp"

#include <cstdint>

namespace ql2test {

inline constexpr int kDiscoverySettleTicks = 21;

struct Discovery {
    bool running = false;
    bool done = false;
    bool failed = false; // no master device, or the box fell silent (no-reply hook)
    int delay = 0;       // ticks left of the current delayed step
    void (*delayed)() = nullptr;
    NxbusDevice* current = nullptr;
    int settleTicks = kDiscoverySettleTicks;
    bool probeAux = true; // probe for an RQT and a BMS (each probe without answer takes 1 s)
    int delayedTicks = 0; // ticks spent in delayed steps
};
extern Discovery discovery;

// Starts the sequence on an initialised stack; frees nothing (call stackInitAll() first).
void discoveryStart(int settleTicks = kDiscoverySettleTicks, bool probeAux = true);
// The delayed-step countdown; call once per tick after ql2FhTick.
void discoveryTick();
// Marks the sequence failed; install it as onNoReply.
void discoveryNoReply();

} // namespace ql2test
