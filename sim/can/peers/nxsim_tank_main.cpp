// nxsim-tank: a tank sender on the virtual CAN bus, to run by hand, from the demo or as a
// process of a test: the maker's own sender (with NX.Can registers) or another maker's NMEA 2000
// fluid-level sender. It sends its fluid level every second and takes the command group
// function for its fluid type and capacity; the other maker's product 961 before firmware 3.0.2
// reads the capacity bytes reversed. Prints a line per command.
#include "sim/can/nodes/sim_main.hpp"
#include "sim/can/peers/can_peers.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

namespace {

void usage(FILE* out) {
    std::fprintf(out,
                 "Usage: nxsim-tank [options]\n"
                 "A simulated tank sender on the virtual CAN bus at $NX_VBUS_SOCKET (default\n"
                 "%s). Runs until SIGINT or SIGTERM.\n\n"
                 "  --maker <own|other>      the maker's own sender or another maker's (default\n"
                 "                           other)\n"
                 "  --product <n>            NMEA 2000 product code of the other maker's sender\n"
                 "                           (default 961)\n"
                 "  --firmware <text>        its software version text (default v3.0.2)\n"
                 "  --address <n>            preferred address (default 60)\n"
                 "  --unique <n>             unique number of the NAME (default 5)\n"
                 "  --instance <n>           tank instance, 0-15 (default 0)\n"
                 "  --fluid <n>              fluid type, 0-15 (default 1, fresh water)\n"
                 "  --level <n>              level in 0.004 %% (default 12500, 50 %%)\n"
                 "  --capacity <n>           capacity in 0.1 l (default 2000, 200 l)\n"
                 "  -h, --help               this text\n",
                 vbus::kDefaultSocket);
}

} // namespace

int main(int argc, char** argv) {
    simcan::TankSenderConfig c;
    const int rc = simmain::parse(
        argc, argv, usage, {},
        [&c](const std::string& a, const std::string& v, bool isNumber, unsigned long n) {
            if (a == "--maker" && (v == "own" || v == "other")) {
                c.ownMaker = v == "own";
            } else if (a == "--product" && isNumber && n <= 0xFFFF) {
                c.productCode = static_cast<uint16_t>(n);
            } else if (a == "--firmware" && !v.empty()) {
                c.softwareVersion = v;
            } else if (a == "--address" && isNumber && n <= 250) {
                c.address = static_cast<uint8_t>(n);
            } else if (a == "--unique" && isNumber && n <= 0x1FFFFF) {
                c.unique = static_cast<uint32_t>(n);
            } else if (a == "--instance" && isNumber && n <= 15) {
                c.instance = static_cast<uint8_t>(n);
            } else if (a == "--fluid" && isNumber && n <= 15) {
                c.fluidType = static_cast<uint8_t>(n);
            } else if (a == "--level" && isNumber && n <= 0xFFFF) {
                c.levelRaw = static_cast<uint16_t>(n);
            } else if (a == "--capacity" && isNumber && n <= 0xFFFFFFFF) {
                c.capacityRaw = static_cast<uint32_t>(n);
            } else {
                return false;
            }
            return true;
        });
    if (rc >= 0) {
        return rc;
    }
    simcan::TankSender tank(c);
    tank.setLog(simmain::printLine);
    return simmain::serve(tank, "nxsim-tank",
                          std::string(c.ownMaker ? "own" : "other maker's") + " sender, instance " +
                              std::to_string(c.instance) + ", fluid type " +
                              std::to_string(c.fluidType) +
                              (tank.readsCapacityReversed() ? ", capacity bytes reversed" : ""));
}
