// nxsim-charger: a system of the maker's chargers of one kind and one device instance on the
// virtual CAN bus, to run by hand, from the demo or as a process of a test. One member is the
// master and sends converter status; with --masters 2 two members do, the faulty configuration
// the gateway flags; with --master-silent-after the master falls silent and the next member
// takes over. Every member answers register requests and writes and sends its DC values every
// second. Prints a line per register write it is sent and per change of master.
#include "sim/can/nodes/sim_main.hpp"
#include "sim/can/peers/can_peers.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

namespace {

void usage(FILE* out) {
    std::fprintf(
        out,
        "Usage: nxsim-charger [options]\n"
        "A simulated system of the maker's chargers on the virtual CAN bus at\n"
        "$NX_VBUS_SOCKET (default %s). Runs until SIGINT or SIGTERM.\n\n"
        "  --kind <solar|ac|plain>      solar chargers (device kind 10), chargers with AC\n"
        "                               input (20) or plain chargers (default solar)\n"
        "  --members <n>                chargers in the system (default 2)\n"
        "  --masters <n>                members sending converter status (default 1)\n"
        "  --master-silent-after <ms>   the master falls silent after that long\n"
        "  --instance <n>               device instance of the system (default 0)\n"
        "  --address <n>                preferred address of the first member (default 50)\n"
        "  --unique <n>                 unique number of the first member (default 20)\n"
        "  -h, --help                   this text\n",
        vbus::kDefaultSocket);
}

} // namespace

int main(int argc, char** argv) {
    simcan::ChargerSystemConfig c;
    const int rc = simmain::parse(
        argc, argv, usage, {},
        [&c](const std::string& a, const std::string& v, bool isNumber, unsigned long n) {
            if (a == "--kind" && (v == "solar" || v == "ac" || v == "plain")) {
                c.kind = v == "solar" ? simcan::ChargerKind::Solar
                         : v == "ac"  ? simcan::ChargerKind::AcInput
                                      : simcan::ChargerKind::Plain;
            } else if (a == "--members" && isNumber && n >= 1 && n <= 16) {
                c.members = static_cast<unsigned>(n);
            } else if (a == "--masters" && isNumber && n <= 16) {
                c.masters = static_cast<unsigned>(n);
            } else if (a == "--master-silent-after" && isNumber) {
                c.masterSilentAfterMs = static_cast<unsigned>(n);
            } else if (a == "--instance" && isNumber && n <= 255) {
                c.instance = static_cast<uint8_t>(n);
            } else if (a == "--address" && isNumber && n <= 250) {
                c.firstAddress = static_cast<uint8_t>(n);
            } else if (a == "--unique" && isNumber && n <= 0x1FFFFF) {
                c.firstUnique = static_cast<uint32_t>(n);
            } else {
                return false;
            }
            return true;
        });
    if (rc >= 0) {
        return rc;
    }
    simcan::ChargerSystem system(c);
    system.setLog(simmain::printLine);
    return simmain::serve(system, "nxsim-charger",
                          std::to_string(c.members) + " member(s) of device kind " +
                              std::to_string(simcan::chargerDeviceKind(c.kind)) + " at instance " +
                              std::to_string(c.instance) + ", " + std::to_string(c.masters) +
                              " master(s)");
}
