// nxsim-inverter: an inverter/charger system of the maker behind its CAN interface, on the
// virtual CAN bus, to run by hand, from the demo or as a process of a test. The interface
// device and its AC-input companion claim, report their units, answer register requests and
// writes (acknowledged, then broadcast), send their DC, switch-bank and AC messages every
// period and serve the system's interface box through the tunnel register. Values move a
// little every period. Prints a line per register message and tunnel exchange.
#include "sim/can/inverter/inverter_system.hpp"
#include "sim/can/nodes/sim_main.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: nxsim-inverter [options]\n"
                 "A simulated inverter/charger system behind its CAN interface on the virtual\n"
                 "CAN bus at $NX_VBUS_SOCKET (default %s). Runs until SIGINT or SIGTERM.\n\n"
                 "  --address <n>        preferred address of the interface (default 80)\n"
                 "  --unique <n>         unique number of the interface (default 10); the\n"
                 "                       AC-input companion takes the next one\n"
                 "  --instance <n>       device instance of both (default 0)\n"
                 "  --phases <1-3>       AC phases (default 1)\n"
                 "  --period <ms>        period of the messages (default 1000)\n"
                 "  --panel              a control panel is part of the system (unit 128)\n"
                 "  --bms                a battery manager is part of the system (unit 129)\n"
                 "  --channel <n>        virtual bus channel (default 0)\n"
                 "  -h, --help           this text\n",
                 vbus::kDefaultSocket);
}

} // namespace

int main(int argc, char** argv) {
    simcan::InverterConfig c;
    const int rc = simmain::parse(
        argc, argv, usage, {"--panel", "--bms"},
        [&c](const std::string& a, const std::string&, bool isNumber, unsigned long n) {
            if (a == "--panel") {
                c.controlPanel = true;
            } else if (a == "--bms") {
                c.bms = true;
            } else if (a == "--address" && isNumber && n < 254) {
                c.address = static_cast<uint8_t>(n);
                c.companionAddress = static_cast<uint8_t>(n + 1);
            } else if (a == "--unique" && isNumber) {
                c.unique = static_cast<uint32_t>(n & 0x1FFFFF);
            } else if (a == "--instance" && isNumber && n < 256) {
                c.instance = static_cast<uint8_t>(n);
            } else if (a == "--phases" && isNumber && n >= 1 && n <= 3) {
                c.state.phases = static_cast<unsigned>(n);
            } else if (a == "--period" && isNumber && n >= 10) {
                c.periodMs = static_cast<unsigned>(n);
            } else if (a == "--channel" && isNumber && n < 256) {
                c.channel = static_cast<uint8_t>(n);
            } else {
                return false;
            }
            return true;
        });
    if (rc >= 0) {
        return rc;
    }

    simcan::InverterSystem system(c);
    system.setLog(simmain::printLine);
    size_t events = 0;
    size_t tunnelled = 0;
    unsigned tick = 0;
    unsigned step = 0;
    const auto onTick = [&] {
        const auto all = system.device().events();
        for (; events < all.size(); ++events) {
            const simcan::NxCanEvent& e = all[events];
            static const char* kinds[] = {"request", "write", "ack", "tunnel"};
            std::printf("%s 0x%04X from %u (%zu bytes)\n", kinds[e.kind], e.reg, e.from,
                        e.data.size());
        }
        const auto frames = system.boxReceived();
        for (; tunnelled < frames.size(); ++tunnelled)
            std::printf("box: %s\n", frames[tunnelled].text.c_str());
        std::fflush(stdout);
        if (++tick % 10 != 0)
            return;
        // Once a period the battery takes a little charge and the load wanders.
        ++step;
        system.modify([&](simcan::InverterState& s) {
            s.dcVoltage = 26.5f + static_cast<float>(step % 5) * 0.01f;
            s.out[0].power = 1500.0f + static_cast<float>(step % 7) * 10.0f;
            s.energy[8] += 1;
        });
    };
    return simmain::serve(system, "nxsim-inverter",
                          std::to_string(c.state.phases) + " phase(s), unique numbers " +
                              std::to_string(c.unique) + " and " + std::to_string(c.unique + 1),
                          c.periodMs / 10, onTick);
}
