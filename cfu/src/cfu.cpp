/*
 * Lists the devices on the CAN bus or takes one of them through a firmware update, as a state
 * machine advanced by ticks. taskInit() claims an address and loads the update file, taskUpdate()
 * serves the requests flagged on each device, and taskTick() calls flow(). That steps
 * cfuApp.flowState from finding the device through choosing a block and reading the settings to
 * sending, the restart and writing the settings back, while clientStep() reacts to the update
 * client's state. The options and cfuApp are shared by all steps, and the exit code tells how a
 * run ended.
 */
#include "cfu.hpp"

#include "cfu_file.hpp"
#include "cfu_migration.hpp"
#include "cfu_output.hpp"
#include "msg_router.hpp"

#include "J1939/J1939.hpp"
#include "canhw/canhw.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "nmea2k/n2k_product.hpp"
#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "nxcan/upd.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_strnum.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "plt/plt_lock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// The delays and counts in here are live counters: flow() and taskTick() count startDelay,
// searchCount and listDelay down in place, so later they no longer hold what was configured.
CfuOptions cfuOptions;
CfuApp cfuApp;

namespace {

constexpr const char* kVersion = "2.0.3";
constexpr uint8_t kPreferredAddress = 240;
constexpr uint8_t kNameFunction = 130;
constexpr uint8_t kNameVehicleSystem = 25;
constexpr uint8_t kNameIndustryGroup = 4;

// Options with a long name alone start at 256, above the value of a character, so they cannot
// collide with the letters that share the switch in taskOption().
enum : int {
    OPT_NO_DELAY = 256,
    OPT_NO_EXIT,
    OPT_NO_INFO,
    OPT_PANIC,
};

// The bus devices, each the stack's record alone (zeroed, owned here with its units).
struct EntryDeleter {
    void operator()(NxCanDevice* entry) const {
        nxDevUdfFreeUnits(entry);
        delete entry;
    }
};
// Holding pointers keeps each entry at its address when the vector grows, which the network
// table's links and cfuApp.device rely on.
std::vector<std::unique_ptr<NxCanDevice, EntryDeleter>> devices;

const char* version() {
    return kVersion;
}

// "not a valid <what> '<text>'"
[[noreturn]] void optionError(const char* what, const char* arg) {
    std::fprintf(stderr, "not a valid %s '%s'\n", what, arg);
    std::fflush(stderr);
    pltExit(255);
}

// A whole number in range, or the option is refused.
int numberArg(const char* text, int min, int max, const char* what) {
    // Cleared first because a stale EINVAL from an earlier call would refuse a good number. The
    // range is tested before the callers narrow the value: instance 256 is refused here instead of
    // turning into 0 in a uint8_t.
    errno = 0;
    const int v = nxStrToInt(text);
    if (errno == EINVAL || v < min || v > max)
        optionError(what, text);
    return v;
}

void cfuOpenLink() {
    pltLockInit();
    // The driver part names a plug-in file: lower-case letters only.
    if (const char* bus = pltCanBus(); bus != nullptr && std::strcmp(bus, "?") != 0) {
        // Without a colon strcspn() gives the whole length, so the full text is checked: "can0" is
        // refused for its digit, while in "abc:can0" just "abc" is tested.
        const size_t n = std::strcspn(bus, ":");
        for (size_t i = 0; i < n; ++i)
            if (bus[i] < 'a' || bus[i] > 'z')
                optionError("CAN driver name", bus);
    }
    pltOpenCanBus();
}

// ---- Feeders ----------------------------------------------------------------------------------

void reportProgress() {
    // Prints a percentage only when it has risen; with lastProgress at -1 the first call prints
    // even 0.
    const int p = cfuBlockProgress(cfuApp.block);
    if (p > cfuApp.lastProgress) {
        cfuApp.lastProgress = p;
        outputProgress(p);
    }
}

// Hands the update client the next bytes on a fill event and answers non-zero once the block is
// used up. With 600 bytes, packets of 255 and enough room, the fills carry 255, 255 and 90 bytes,
// and the third already reports the end.
int fileFeeder(int event) {
    CfuBlock* b = cfuApp.block;
    if (b == nullptr)
        return 1;
    if (event == UPD_EV_FILL) {
        size_t room = nxOutBytesLeft();
        room = std::min(room, static_cast<size_t>(cfuOptions.packetSize));
        for (size_t i = 0; i < room; ++i) {
            const int byte = cfuBlockNextByte(b);
            if (byte < 0)
                break;
            nxOutU8(static_cast<uint8_t>(byte));
        }
        reportProgress();
        return b->pos >= b->data.size();
    }
    if (event == UPD_EV_ACCEPTED)
        reportProgress();
    return 0;
}

// The tunnel carries nothing yet: the device's update mode stays open for another updater.
int tunnelFeeder(int) {
    return 0;
}

// ---- Device list ------------------------------------------------------------------------------

void printDeviceList() {
    std::vector<NxCanDevice*> sorted;
    for (NxCanDevice* e = j1939NmtFirst(); e != nullptr; e = e->next)
        sorted.push_back(e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const NxCanDevice* a, const NxCanDevice* b) { return a->nad < b->nad; });
    // Copies, so that the network table and the units keep their own order.
    std::vector<NxCanDevice> copies(sorted.size());
    std::vector<std::vector<NxDevCfu>> units(sorted.size());
    for (size_t i = 0; i < sorted.size(); ++i) {
        // A flat copy still points into the original lists, so units and next are both redirected
        // below. The vectors have their final size and order by then, so the addresses taken of
        // their elements stay valid.
        copies[i] = *sorted[i];
        for (NxDevCfu* u = sorted[i]->units; u != nullptr; u = u->next)
            units[i].push_back(*u);
        std::stable_sort(
            units[i].begin(), units[i].end(),
            [](const NxDevCfu& a, const NxDevCfu& b) { return a.instance < b.instance; });
        for (size_t k = 0; k < units[i].size(); ++k)
            units[i][k].next = k + 1 < units[i].size() ? &units[i][k + 1] : nullptr;
        copies[i].units = units[i].empty() ? nullptr : &units[i][0];
        copies[i].next = i + 1 < copies.size() ? &copies[i + 1] : nullptr;
    }
    outputDeviceList(copies.empty() ? nullptr : &copies[0]);
}

// ---- Flow -------------------------------------------------------------------------------------

const NxDevCfu* reportedUnit(const NxCanDevice* d) {
    // Gives the unit of the chosen instance once the device has its boot flag and the unit both
    // its product and application bits. Until then it gives null, which callers take as a reason
    // to keep waiting.
    if (!(d->udfFlags & NXCAN_UDF_BOOT))
        return nullptr;
    const NxDevCfu* u = nxDevUdfFindCfu(d, cfuOptions.instance);
    if (u == nullptr ||
        (u->valid & (NXCAN_CFU_PRODUCT | NXCAN_CFU_APP)) != (NXCAN_CFU_PRODUCT | NXCAN_CFU_APP))
        return nullptr;
    return u;
}

// Sends nothing itself: the flag is left for nxDevUdfUpdate(), which taskUpdate() calls for each
// device in the table.
void askRegisters(NxCanDevice* d) {
    d->udfFlags |= NXCAN_UDF_REQUEST;
    pltScheduleUpdate();
}

// Works over several ticks: first hand the end message to the stack, then wait until the transmit
// queue is empty, as exiting earlier could lose it. It must be entered with endSent and waitCount
// at 0: the first refused send loads waitCount with 100 and the following ones count it down, so a
// leftover count would cut the wait short.
void endMode() {
    if (!cfuApp.endSent) {
        if (updSendEnd(cfuOptions.nad)) {
            cfuApp.endSent = 1;
            cfuApp.waitCount = CFU_END_TICKS;
        } else if (cfuApp.waitCount == 0) {
            cfuApp.waitCount = CFU_END_TICKS;
        } else if (--cfuApp.waitCount == 0) {
            outputError("Error: Unable to send the update end");
            pltExit(2);
        }
        if (cfuOptions.nad == 0xFF) {
            outputError("Error: Device not specified");
            pltExit(1);
        }
        return;
    }
    if (j1939TxEmpty()) {
        outputMessage("Update end send");
        // When end mode follows a failed update the exit code stays 2, even though the end message
        // itself went out.
        pltExit(updClient.updState == UPD_ERROR ? 2 : 0);
    }
    if (--cfuApp.waitCount == 0) {
        outputError("Error: Unable to send the update end");
        pltExit(2);
    }
}

void selectBlock() {
    NxCanDevice* d = cfuApp.device;
    const NxDevCfu* u = reportedUnit(d);
    if (u == nullptr) {
        if (--cfuApp.waitCount == 0) {
            outputError("Error: Device does not report its versions");
            pltExit(CFU_EXIT_NOT_REPORTING);
        }
        // waitCount starts at 200, so the registers are asked for again at 180, 160 and so on down
        // to 20. The first request was already flagged in j1939NmtDevAdded().
        if (cfuApp.waitCount % CFU_REQUEST_AGAIN_TICKS == 0)
            askRegisters(d);
        return;
    }
    if (!cfuOptions.tunnel) {
        // cfuApp.block is still null here, so the search starts at the first block. Finding no
        // block that fits is a normal end with exit code 0, not an error.
        CfuBlock* b = cfuSelectBlock(cfuApp.block, d->bootVersion, u->productId, u->appVersion);
        if (b == nullptr) {
            outputMessage("Nothing to do");
            pltExit(0);
        }
        cfuApp.block = b;
    }
    cfuApp.flowState = CFU_FLOW_READ_SETTINGS;
    cfuMigrationStart(d, cfuOptions.instance);
}

void clientStep() {
    updEvent(UPD_EV_TICK);
    switch (updClient.updState) {
    case UPD_READY:
        outputMessage("UDF is ready to accept update.");
        if (cfuOptions.mode == CFU_MODE_UDF) {
            outputMessage("Udf enabled, update can begin.");
            pltExit(0);
        }
        if (cfuOptions.tunnel) {
            updStartSending(tunnelFeeder);
        } else {
            cfuApp.lastProgress = -1;
            updStartSending(fileFeeder);
            outputMessage("Sending file %s", cfuOptions.file);
            reportProgress();
        }
        break;
    case UPD_DONE:
        outputMessage("Sending done -> ending update.");
        updEndSending();
        break;
    case UPD_SUCCESS: {
        updReset();
        outputMessage("Update succesfull.");
        // The restart is recognised from the device's own new reports only.
        NxCanDevice* d = cfuApp.device;
        // The flag and the valid bits are dropped because reportedUnit() tests them: with the old
        // records left in place, CFU_FLOW_WAIT_RESTART could take the device as restarted on its
        // first tick.
        d->udfFlags &= static_cast<uint8_t>(~NXCAN_UDF_BOOT);
        if (NxDevCfu* u = nxDevUdfFindCfu(d, cfuOptions.instance))
            u->valid = 0;
        askRegisters(d);
        // From here searchCount is the interval between register requests, no longer the bound of
        // the search.
        cfuOptions.searchCount = CFU_REQUEST_AGAIN_TICKS;
        cfuApp.waitCount = CFU_RESTART_TICKS;
        cfuApp.flowState = CFU_FLOW_WAIT_RESTART;
        break;
    }
    case UPD_ERROR:
        outputError("ERROR (%04X)", updClient.errorCode);
        if (cfuOptions.mode == CFU_MODE_UDF)
            pltExit(2);
        // The next tick enters endMode(), so the update end is sent before the program exits.
        // waitCount may still hold what selectBlock() left and has to be 0 there.
        cfuOptions.mode = CFU_MODE_END;
        cfuOptions.nad = cfuApp.device != nullptr ? cfuApp.device->nad : cfuOptions.nad;
        cfuApp.endSent = 0;
        cfuApp.waitCount = 0;
        break;
    default:
        break;
    }
}

void flow() {
    if (cfuApp.flowState == CFU_FLOW_PANIC) {
        updSendIdentity(nullptr, 1);
        // Nothing follows the wildcard request yet: it is asked for a while, not for ever.
        if (--cfuOptions.searchCount == 0) {
            outputError("Error: No device answered the panic request");
            pltExit(1);
        }
    }
    if (cfuOptions.startDelay != 0) {
        // Counts 20 ticks by default, about a second at the 50 ms that CFU_RESTART_TICKS implies,
        // before asking the whole bus for address claims. j1939NmtDevAlloc() turns devices away
        // until the count is 0, so a failed send sets it to 1 and keeps the table closed.
        if (--cfuOptions.startDelay == 0) {
            if (j1939SendRequest(J1939_ADDR_GLOBAL, 0, J1939_PGN_CLAIM))
                outputMessage("Querying devices");
            else
                cfuOptions.startDelay = 1; // tried again on the next tick
        }
        return;
    }
    if (cfuOptions.mode == CFU_MODE_LIST)
        return;
    if (cfuOptions.mode == CFU_MODE_END) {
        endMode();
        return;
    }
    cfuMigrationTick();
    switch (cfuApp.flowState) {
    case CFU_FLOW_FIND:
        if (cfuOptions.nad == 0xFF) {
            outputError("Error: Device not specified");
            pltExit(1);
        }
        // The first entry is the wanted one, since j1939NmtDevAlloc() admits claims from the
        // chosen address alone. The search gives up after searchCount ticks, 100 by default.
        if (NxCanDevice* d = j1939NmtFirst()) {
            cfuApp.device = d;
            if (cfuOptions.mode == CFU_MODE_UDF) {
                outputMessage("Found device, enabling UDF.");
                updBegin(d, cfuOptions.instance, 0);
                cfuApp.flowState = CFU_FLOW_UPDATING;
            } else {
                cfuApp.flowState = CFU_FLOW_SELECT;
                cfuApp.waitCount = CFU_SELECT_TICKS;
            }
        } else if (--cfuOptions.searchCount == 0) {
            outputError("Error: Device not found");
            pltExit(1);
        }
        break;
    case CFU_FLOW_SELECT:
        selectBlock();
        break;
    case CFU_FLOW_READ_SETTINGS:
        // The settings have to be read before the update mode is enabled, as they are written back
        // after the restart. An error ends the run with 30 plus its code, so 2 gives 32, unless
        // --keep-going is set.
        if (!cfuMigrationIdle())
            break;
        if (cfuMigrationError() && !cfuOptions.keepGoing)
            pltExit(30 + cfuMigrationError());
        outputMessage("Retrieved settings, enabling UDF.");
        updBegin(cfuApp.device, cfuOptions.instance, 0);
        cfuApp.flowState = CFU_FLOW_UPDATING;
        break;
    case CFU_FLOW_WAIT_RESTART: {
        // Two counters run side by side: waitCount bounds the whole wait at 600 ticks, while
        // searchCount repeats the register request after 20, since one sent during the reboot may
        // go unanswered.
        const NxDevCfu* u = reportedUnit(cfuApp.device);
        // Back in its application, not in the bootloader that took the image.
        if (u != nullptr && !(cfuApp.device->bootMode & 1)) {
            cfuApp.flowState = CFU_FLOW_WRITE_SETTINGS;
            cfuMigrationWrite();
            break;
        }
        if (--cfuApp.waitCount == 0) {
            outputError("Error: Device did not restart after the update");
            pltExit(CFU_EXIT_NO_RESTART);
        }
        if (--cfuOptions.searchCount == 0) {
            askRegisters(cfuApp.device);
            cfuOptions.searchCount = CFU_REQUEST_AGAIN_TICKS;
        }
        break;
    }
    case CFU_FLOW_WRITE_SETTINGS:
        // Idle alone is not enough: messages may still sit in the transmit queue and would be lost
        // by exiting now.
        if (cfuMigrationIdle() && j1939TxEmpty()) {
            outputMessage("Update finished.");
            if (cfuMigrationError() && !cfuOptions.keepGoing)
                pltExit(30 + cfuMigrationError());
            pltExit(0);
        }
        break;
    default:
        break;
    }
    clientStep();
}

} // namespace

// ---- Options ----------------------------------------------------------------------------------

const struct option taskOptions[] = {
    {"acl", no_argument, nullptr, 'a'},
    {"end", no_argument, nullptr, 'e'},
    {"file", required_argument, nullptr, 'f'},
    {"info", no_argument, nullptr, 'I'},
    {"instance", required_argument, nullptr, 'i'},
    {"keep-going", no_argument, nullptr, 'k'},
    {"nad", required_argument, nullptr, 'n'},
    {"no-delay", no_argument, nullptr, OPT_NO_DELAY},
    {"no-exit", no_argument, nullptr, OPT_NO_EXIT},
    {"no-info", no_argument, nullptr, OPT_NO_INFO},
    {"packet", required_argument, nullptr, 'p'},
    {"panic", no_argument, nullptr, OPT_PANIC},
    {"priority", required_argument, nullptr, 'P'},
    {"slow-down", required_argument, nullptr, 's'},
    {"tunnel", no_argument, nullptr, 't'},
    {"udf", no_argument, nullptr, 'u'},
    {"xml", no_argument, nullptr, 'x'},
    {nullptr, 0, nullptr, 0},
};

const PltProgram pltProgram = {
    .commonOptions = pltCanOptions,
    .helpEntries = pltCanHelp,
    .flags = PLT_THREADS | PLT_NOTIFIABLE | PLT_LOG_START,
    .version = version,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = cfuOpenLink,
};

// Called for one option at a time. -e, -f, -t and -u all write the mode, so the last one given
// decides; a file named before -u is still read by taskInit().
int taskOption(int value) {
    const char* arg = pltOptArg();
    switch (value) {
    case 'a':
        outputShowAcl = 1;
        break;
    case 'e':
        cfuOptions.mode = CFU_MODE_END;
        break;
    case 'f':
        cfuOptions.mode = CFU_MODE_FILE;
        cfuOptions.file = arg;
        break;
    case 'I':
        outputShowInfo = 1;
        break;
    case 'i':
        cfuOptions.instance = static_cast<uint8_t>(numberArg(arg, 0, 255, "instance"));
        break;
    case 'k':
        cfuOptions.keepGoing = 1;
        break;
    case 'n':
        cfuOptions.nad = static_cast<uint8_t>(numberArg(arg, 0, J1939_ADDR_MAX_VALID, "nad"));
        break;
    case OPT_NO_DELAY:
        cfuOptions.startDelay = 0;
        break;
    case OPT_NO_EXIT:
        cfuOptions.noExit = 1;
        break;
    case OPT_NO_INFO:
        cfuOptions.noInfo = 1;
        break;
    case 'p':
        cfuOptions.packetSize = pltDecimalArg(arg);
        // At 0 fileFeeder() would take no byte from the block, and a negative size would become a
        // huge limit once cast to size_t.
        if (cfuOptions.packetSize <= 0) {
            std::fprintf(stderr, "packet size must be larger then 0\r\n");
            pltExit(255);
        }
        break;
    case OPT_PANIC:
        cfuOptions.panic = 1;
        break;
    case 'P': {
        errno = 0;
        const int v = nxStrToInt(arg);
        if (errno == EINVAL || v < 0 || v >= 8) {
            std::fprintf(stderr, "priority must be between 0 and 7\r\n");
            pltExit(255);
        }
        cfuOptions.priority = static_cast<uint8_t>(v);
        break;
    }
    case 's':
        cfuOptions.slowDown = static_cast<uint16_t>(numberArg(arg, 0, 0xFFFF, "slow down"));
        break;
    case 't':
        cfuOptions.mode = CFU_MODE_FILE;
        cfuOptions.tunnel = 1;
        break;
    case 'u':
        cfuOptions.mode = CFU_MODE_UDF;
        break;
    case 'x':
        outputSelect(&outputXmlOps);
        break;
    default:
        std::fprintf(stderr, "invalid\n");
        pltExit(255);
    }
    return 1;
}

int taskArguments(int count, char**) {
    return pltNoArguments(count);
}

void taskUsage(const char* argv0) {
    std::printf("%s - Norvane Update over CAN\r\n", argv0);
    static const char* const lines[] = {
        "",
        "OPTIONS:",
        "",
        "  -a, --acl",
        "    Display all ACL info.",
        "",
        "  -e, --end",
        "    End the update mode.",
        "",
        "  -f, --file",
        "    The file containing the update.",
        "",
        "  -I, --info",
        "    Request product info.",
        "",
        "  -i, --instance",
        "    Sets the instance within the device to update (default 0).",
        "",
        "  -k, --keep-going",
        "    Keep going when setting migration errors occur.",
        "",
        "    This can result in loss of settings!.",
        "",
        "  -n, --nad",
        "    Network address of the device to update.",
        "",
        "  -p, --packet",
        "    Sets the amount of bytes to send in a packet.",
        "",
        "  --panic",
        "    In panic mode no attempt is made to actually locate a device.",
        "    Instead the update is addressed to the first device responding to the update",
        "    request. Since applications ignore this message, the first device being restarted",
        "    will be updated. Since the remote side will still perform basic checks it is still",
        "    a rather safe way to update a device (it might throw an error back though). The UDF",
        "    will skip checks which depend on the saneness of the application. A downgrade can",
        "    therefore be executed while it might not be compatible.",
        "",
        "    As the name implies, this is not the recommended way to update a device!",
        "",
        "  -s, --slow-down",
        "    Slow down the sending of the firmware file.",
        "",
        "  -t, --tunnel",
        "    Create a tunnel instead of sending a file",
        "",
        "  -u, --udf",
        "    Only enable the update mode.",
        "",
        "  -x --xml",
        "   Prints output in xml format",
        "",
    };
    for (const char* l : lines)
        std::printf("%s\r\n", l);
    pltCanCommonUsage();
    std::printf("Norvane Energy B.V.\r\n");
    std::fflush(stdout);
}

// ---- Hooks of the platform --------------------------------------------------------------------

void taskInit() {
    outputInstallLog();
    j1939SfMemInit();
    n2kFpInit();
    if (!(j1939Device->flags & J1939_ACL_F_PASSIVE)) {
        j1939AclInit();
        j1939Device->nad = kPreferredAddress;
        J1939Name& n = j1939Device->name;
        // Gives 100 to 354, so that two copies of the program on one bus are unlikely to claim
        // with the same NAME, which address arbitration could not tell apart.
        n.low.fields.identity = 100u + nxRandomByte() % 255u;
        n.low.fields.manufacturer = NXCAN_MANUFACTURER_CODE;
        n.high.w = 0;
        n.high.fields.function = kNameFunction;
        n.high.fields.vehicleSystem = kNameVehicleSystem;
        n.high.fields.industryGroup = kNameIndustryGroup;
        n.high.fields.sca = 1;
        j1939AclEnable();
    }
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    cfuRouter.priority = cfuOptions.priority;
    cfuRouter.slowDown = cfuOptions.slowDown;
    cfuApp.flowState = cfuOptions.panic ? CFU_FLOW_PANIC : CFU_FLOW_FIND;
    // Checked once all options are known, because -f and -t may come in either order. File mode
    // with neither file nor tunnel exits with 50, a failed read with 50 plus the reader's code.
    if (cfuOptions.mode == CFU_MODE_FILE && !cfuOptions.tunnel && cfuOptions.file == nullptr)
        pltExit(50);
    if (cfuOptions.file != nullptr && !cfuReadUpdateFile(cfuOptions.file))
        pltExit(50 + cfuReadErrorCode());
    pltInitDone();
}

void taskUpdate() {
    msgRouterRun();
    for (NxCanDevice* e = j1939NmtFirst(); e != nullptr; e = e->next) {
        n2kProductInfoRequest(e);
        nxDevUdfUpdate(e);
    }
    if (j1939Device->flags & J1939_ACL_F_LOST) {
        std::fprintf(stderr, "network address is lost\n");
        pltExit(CFU_EXIT_ADDRESS_LOST);
    }
    updEvent(UPD_EV_UPDATE);
}

void taskTick() {
    // The order of the tests makes the count run in list mode alone and stop at 0. By default the
    // table is printed on tick 40, about 20 ticks after the claim request; with --no-exit it is
    // not printed and the program runs on.
    if (cfuOptions.mode == CFU_MODE_LIST && cfuOptions.listDelay != 0 &&
        --cfuOptions.listDelay == 0 && !cfuOptions.noExit) {
        printDeviceList();
        pltExit(0);
    }
    j1939NmtTick();
    if (msgRouterTick())
        pltScheduleUpdate();
    flow();
    pltScheduleUpdate();
}

// ---- Hooks of the CAN stack -------------------------------------------------------------------

J1939Msg* j1939TxAlloc(int kind) {
    if (kind == J1939_MSG_SF) {
        J1939Sf* sf = j1939SfTxAllocClaimed();
        return sf != nullptr ? &sf->msg : nullptr;
    }
    NX_ASSERT(kind == J1939_MSG_FP, "kind == J1939_MSG_FP");
    N2kFp* fp = n2kFpTxAlloc();
    return fp != nullptr ? &fp->msg : nullptr;
}

// The kind stored in the message tells which pool it came from. The cast back needs msg to be the
// first member of both records, so that the two addresses are the same.
void j1939TxFree(J1939Msg* msg) {
    if (msg->type.p.kind == J1939_MSG_FP) {
        n2kFpTxFree(reinterpret_cast<N2kFp*>(msg));
        return;
    }
    NX_ASSERT(msg->type.p.kind == J1939_MSG_SF, "msg->type.p.kind == J1939_MSG_SF");
    j1939SfTxFree(reinterpret_cast<J1939Sf*>(msg));
}

void j1939RxFree(J1939Msg* msg) {
    if (msg->type.p.kind == J1939_MSG_FP) {
        n2kFpRxFree(reinterpret_cast<N2kFp*>(msg));
        return;
    }
    NX_ASSERT(msg->type.p.kind == J1939_MSG_SF, "msg->type.p.kind == J1939_MSG_SF");
    j1939SfRxFree(reinterpret_cast<J1939Sf*>(msg));
}

NxCanDevice* j1939NmtDevAlloc(const J1939Name*) {
    // Returning null keeps a claiming device out of the network table. That goes for the own
    // address, for claims heard during the start delay, which the later request brings in again,
    // and for other addresses when --nad is given.
    const J1939Msg* claim = j1939RxMsg();
    const uint8_t sa = claim != nullptr ? j1939IdSa(claim->msgId) : J1939_ADDR_NULL;
    if (sa == j1939Device->nad || cfuOptions.startDelay != 0)
        return nullptr;
    if (cfuOptions.nad != 0xFF && sa != cfuOptions.nad)
        return nullptr;
    devices.emplace_back(new NxCanDevice());
    return devices.back().get();
}

void j1939NmtDevAdded(NxCanDevice* entry) {
    entry->udfFlags |= NXCAN_UDF_REQUEST;
    if (cfuOptions.mode == CFU_MODE_LIST && !cfuOptions.noInfo)
        entry->requestFlags |= N2K_PRODUCT_REQUEST;
}

const NxCanRegHandler nxCanRegHandlers[] = {nxDevUdfRegRx, updRegRx, cfuMigrationRegRx, nullptr};
