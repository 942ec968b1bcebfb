// A CAN program on the skeleton with the CAN start-up and nothing of its own but what the tests
// look at: it logs the frames it reads, and on request echoes them (identifier + 1, looped back
// to itself), sends frames at start, or ends after a number of ticks or frames. Set by the
// environment, since the CAN programs take no options of their own:
//   NX_CANPROG_TICKS=n    end with 0 after n ticks
//   NX_CANPROG_FRAMES=n   end with 0 after n frames read from the bus
//   NX_CANPROG_ECHO=1     send every frame read from the bus back with identifier + 1
//   NX_CANPROG_SEND=a,b   frames (id#data) sent once the bus is on
#include "canhw/canhw.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int envInt(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? std::atoi(v) : 0;
}

int ticks = 0;
int framesRead = 0;

const char* version() {
    return "v0.42";
}

void sendFrame(uint32_t id, const uint8_t* data, uint8_t length, uint16_t flags) {
    J1939Sf f{};
    f.msg.msgId = id;
    f.msg.length = length;
    f.msg.flags = flags;
    f.msg.type.w = J1939_MSG_SF;
    std::memcpy(f.data, data, length);
    if (!canSend(&f.msg))
        nxLogInfo("prog", "send %08X refused", static_cast<unsigned>(id));
}

} // namespace

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};

// Built once more without the event library's threads (-DCAN_PROG_NO_THREADS): the start-up
// must refuse to run such a program, since a driver may notify the loop from its own thread.
#ifdef CAN_PROG_NO_THREADS
constexpr uint32_t kFlags = PLT_LOG_START;
#else
constexpr uint32_t kFlags = PLT_THREADS | PLT_LOG_START;
#endif

const PltProgram pltProgram = {
    .commonOptions = pltCanOptions,
    .helpEntries = pltCanHelp,
    .flags = kFlags,
    .version = version,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = pltOpenCanBus,
};

void taskInit() {
    char description[100];
    pltCanGatewayDescription(description, sizeof description);
    int fd = -1;
    const int mode = nxCanhwRxMode(canGetInterface(), &fd);
    nxLogInfo("prog", "init %s mode %s", description, mode == NXCANHW_RX_FD ? "fd" : "callback");
    const char* send = std::getenv("NX_CANPROG_SEND");
    std::string list = send != nullptr ? send : "";
    for (size_t at = 0; at < list.size();) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos)
            comma = list.size();
        if (const auto f = vbus::parseFrameText(list.substr(at, comma - at)))
            sendFrame(f->id, f->data, f->length, 0);
        at = comma + 1;
    }
}

void taskUpdate() {
    J1939Sf f{};
    while (canRead(&f.msg)) {
        std::string hex;
        char b[4];
        for (int i = 0; i < f.msg.length; ++i) {
            std::snprintf(b, sizeof b, "%02X", f.data[i]);
            hex += b;
        }
        nxLogInfo("prog", "rx %08X#%s%s", static_cast<unsigned>(f.msg.msgId), hex.c_str(),
                  (f.msg.flags & J1939_MSG_F_LOOPED) ? " looped" : "");
        if (f.msg.flags & J1939_MSG_F_LOOPED)
            continue;
        ++framesRead;
        if (envInt("NX_CANPROG_ECHO"))
            sendFrame(f.msg.msgId + 1, f.data, static_cast<uint8_t>(f.msg.length),
                      J1939_MSG_F_LOOPBACK);
        const int end = envInt("NX_CANPROG_FRAMES");
        if (end > 0 && framesRead >= end)
            pltExit(0);
    }
}

void taskTick() {
    const int end = envInt("NX_CANPROG_TICKS");
    if (end > 0 && ++ticks >= end)
        pltExit(0);
}
