// nxsim-genset: the outside maker's generator on the virtual CAN bus, to run by hand, from the
// demo or as a process of a test. It sends its J1939 engine and generator messages and its
// proprietary status every second, answers the requests for its firmware, serial and start
// state, and starts and stops on command. Prints a line per command.
#include "sim/can/nodes/sim_main.hpp"
#include "sim/can/peers/can_peers.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: nxsim-genset [options]\n"
                 "A simulated generator on the virtual CAN bus at $NX_VBUS_SOCKET (default %s).\n"
                 "Runs until SIGINT or SIGTERM.\n\n"
                 "  --address <n>    preferred address (default 70)\n"
                 "  --unique <n>     unique number of the NAME (default 7)\n"
                 "  --phases <1|3>   number of phases (default 1)\n"
                 "  --running        running from the start\n"
                 "  -h, --help       this text\n",
                 vbus::kDefaultSocket);
}

} // namespace

int main(int argc, char** argv) {
    simcan::GensetConfig c;
    const int rc = simmain::parse(
        argc, argv, usage, {"--running"},
        [&c](const std::string& a, const std::string&, bool isNumber, unsigned long n) {
            if (a == "--running") {
                c.running = true;
            } else if (a == "--address" && isNumber && n <= 250) {
                c.address = static_cast<uint8_t>(n);
            } else if (a == "--unique" && isNumber && n <= 0x1FFFFF) {
                c.unique = static_cast<uint32_t>(n);
            } else if (a == "--phases" && isNumber && (n == 1 || n == 3)) {
                c.phases = static_cast<unsigned>(n);
            } else {
                return false;
            }
            return true;
        });
    if (rc >= 0) {
        return rc;
    }
    simcan::GensetSim genset(c);
    genset.setLog(simmain::printLine);
    return simmain::serve(genset, "nxsim-genset",
                          std::to_string(c.phases) + " phase(s), " +
                              (c.running ? "running" : "stopped"));
}
