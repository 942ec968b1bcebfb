// A CAN program on the skeleton, the CAN start-up and the J1939 / NMEA 2000 stack, with nothing
// of its own but what the tests look at: it claims an address, keeps the table of the other
// nodes, asks each for its product information (and, when told to, for a PGN nobody has),
// answers requests for its own product information with a fast packet and refuses others with
// a negative acknowledge, and logs what happens. Set by the environment, since the CAN
// programs take no options of their own:
//   NX_STACKPROG_NAME=HHHHHHHH:LLLLLLLL   the NAME
//   NX_STACKPROG_NAD=n                    preferred address
//   NX_STACKPROG_MODEL=text               model of its product information
//   NX_STACKPROG_ASK=pgn                  requested from every device found
//   NX_STACKPROG_TICKS=n                  end with 0 after n ticks
//   NX_STACKPROG_BENCH=n                  measure: the claim (updates, wake-ups, CPU), then
//                                         the receive path until n frames came from the bus
//                                         (or the end, when fewer came)
//   NX_STACKPROG_SPIN=1                   while the claim timer runs, re-arm the update event
//                                         from every update (the busy wait, for comparison)
#include "J1939/J1939.hpp"
#include "canhw/canhw.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "nmea2k/n2k_product.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "tests/support/can_pump.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr const char* kModule = "prog";
constexpr uint32_t kPgnProductInfo = 126996;

struct Prog {
    int ticks = 0;
    int endTicks = 0;
    uint32_t ask = 0;
    std::string model = "stack-prog";
    uint8_t fpSequence = 0;
    J1939AclState lastState = J1939_ACL_OFF;
    std::vector<std::unique_ptr<NxCanDevice>> devices;
    std::set<NxCanDevice*> asked;
    std::set<NxCanDevice*> lost;
};
Prog prog;

// What the benchmark reads: CPU time and wake-ups of the claim, and of the receive path from
// the first frame of the bus to the n-th.
struct Bench {
    unsigned expect = 0;
    bool spin = false;
    rusage claimStart{};
    unsigned claimUpdates = 0;
    bool claimDone = false;
    unsigned frames = 0;
    unsigned packets = 0;
    rusage rxStart{};
    NxTime lastFrame = 0;
    NxTime maxGap = 0; // the longest time without a frame of the traffic, microseconds
    NxTime lastFrom[256] = {};
    NxTime maxGapOne = 0; // the same for the frames of one sender
};
Bench bench;

long cpuUs(const rusage& r) {
    return r.ru_utime.tv_sec * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_sec * 1000000L +
           r.ru_stime.tv_usec;
}

void benchReport() {
    rusage now{};
    getrusage(RUSAGE_SELF, &now);
    nxLogInfo(kModule,
              "bench rx: %u frames, %u fast packets, cpu %ld us, wake-ups %ld, longest gap %ld us, "
              "of one sender %ld us",
              bench.frames, bench.packets, cpuUs(now) - cpuUs(bench.rxStart),
              (now.ru_nvcsw + now.ru_nivcsw) - (bench.rxStart.ru_nvcsw + bench.rxStart.ru_nivcsw),
              static_cast<long>(bench.maxGap), static_cast<long>(bench.maxGapOne));
}

// The benchmark's traffic only (PGNs 127506 and 127508 from the bus): claims, requests and
// own frames looped back are not part of the receive path measured.
void benchFrame(const J1939Sf& frame) {
    const uint32_t pgn = j1939IdPgn(frame.msg.msgId);
    if (bench.expect == 0 || (frame.msg.flags & J1939_MSG_F_LOOPED) ||
        (pgn != 127506 && pgn != 127508)) {
        return;
    }
    NxTime now;
    nxTimeElapsed(&now);
    if (bench.frames++ == 0) {
        getrusage(RUSAGE_SELF, &bench.rxStart);
    } else if (now - bench.lastFrame > bench.maxGap) {
        bench.maxGap = now - bench.lastFrame;
    }
    bench.lastFrame = now;
    NxTime& from = bench.lastFrom[j1939IdSa(frame.msg.msgId)];
    if (from != 0 && now - from > bench.maxGapOne) {
        bench.maxGapOne = now - from;
    }
    from = now;
    if (bench.frames == bench.expect) {
        benchReport();
    }
}

void benchClaim() {
    if (bench.expect == 0 || bench.claimDone) {
        return;
    }
    bench.claimUpdates++;
    if (bench.spin && j1939Device->timerMs != J1939_ACL_TIMER_STOPPED) {
        pltScheduleUpdate();
    }
    if (j1939Device->state == J1939_ACL_CLAIMED) {
        bench.claimDone = true;
        rusage now{};
        getrusage(RUSAGE_SELF, &now);
        nxLogInfo(kModule, "bench claim: %u updates, cpu %ld us, wake-ups %ld", bench.claimUpdates,
                  cpuUs(now) - cpuUs(bench.claimStart),
                  (now.ru_nvcsw + now.ru_nivcsw) -
                      (bench.claimStart.ru_nvcsw + bench.claimStart.ru_nivcsw));
    }
}

const char* version() {
    return "v1.0";
}

uint32_t envHex(const char* text, size_t at, size_t n) {
    return static_cast<uint32_t>(std::strtoul(std::string(text + at, n).c_str(), nullptr, 16));
}

void sendProductInfo() {
    if (!n2kFpTxStart()) {
        return;
    }
    j1939TxMsg()->msgId = 0x19F01400; // priority 6, PGN 126996
    nxOutU16Le(2100);                 // database version
    nxOutU16Le(4242);                 // product code
    nxOutFixedStr(prog.model.c_str(), 32);
    nxOutFixedStr("1.00", 32);
    nxOutFixedStr("1", 32);
    nxOutFixedStr("PROG0001", 32);
    nxOutU8(1); // certification level
    nxOutU8(1); // load equivalency
    n2kFpTxEnd(&prog.fpSequence);
}

void noteAddressChange() {
    if (j1939Device->flags & J1939_ACL_F_CHANGED) {
        j1939Device->flags &= static_cast<uint8_t>(~J1939_ACL_F_CHANGED);
        nxLogInfo(kModule, "address changed to %u", j1939Device->nad);
    }
}

// A message for this node (addressed to it or to everyone).
void handleForNode(const J1939Msg* msg) {
    const uint8_t* d = j1939MsgDataConst(msg);
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    const uint8_t sa = j1939IdSa(msg->msgId);
    if (pgn == J1939_PGN_REQUEST && msg->length >= 3) {
        const uint32_t requested = d[0] | d[1] << 8 | d[2] << 16;
        const bool toAll = j1939IdPs(msg->msgId) == J1939_ADDR_GLOBAL;
        if (requested == J1939_PGN_CLAIM) {
            j1939AclEvent(J1939_ACL_EV_REQUEST);
        } else if (requested == kPgnProductInfo) {
            nxLogInfo(kModule, "request from %u for %u", sa, requested);
            sendProductInfo();
        } else if (!toAll) {
            nxLogInfo(kModule, "request from %u for %u refused", sa, requested);
            j1939SendNack(sa, static_cast<uint8_t>(requested >> 16),
                          static_cast<uint16_t>(requested));
        }
    } else if (pgn == J1939_PGN_CLAIM) {
        j1939AclRxClaim();
        noteAddressChange();
    } else if (pgn == J1939_PGN_ACK && msg->length >= 8 && d[0] == 1) {
        nxLogInfo(kModule, "nack from %u for %u", sa,
                  static_cast<unsigned>(d[5] | d[6] << 8 | d[7] << 16));
    }
}

void handle(J1939Msg* msg) {
    j1939RxSetMsg(msg);
    const uint8_t sa = j1939IdSa(msg->msgId);
    j1939NmtAlive(j1939NmtFindByAddress(sa));
    if (j1939RxIsForDevice(msg)) {
        handleForNode(msg);
    }
    j1939RxRewind();
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    if (pgn == J1939_PGN_CLAIM) {
        j1939NmtData();
    } else if (pgn == kPgnProductInfo) {
        NxCanDevice* dev = j1939NmtFindByAddress(sa);
        const bool before = dev != nullptr && (dev->infoFlags & N2K_PRODUCT_RECEIVED);
        n2kProductInfoRx();
        if (dev != nullptr && !before && (dev->infoFlags & N2K_PRODUCT_RECEIVED)) {
            nxLogInfo(kModule, "product %u model '%s' serial '%s'", sa, dev->modelId,
                      dev->serialCode);
        }
    }
    j1939RxSetMsg(nullptr);
}

void receive() {
    cantest::receiveAll(
        [](J1939Msg* msg) {
            if (msg->type.p.kind == J1939_MSG_FP)
                bench.packets++;
            handle(msg);
        },
        benchFrame);
}

// One message per pass, as the gateway does: a refused one stays at the head for the next
// update.
void flush() {
    if (cantest::sendOne())
        pltScheduleUpdate();
}

} // namespace

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};

const PltProgram pltProgram = {
    .commonOptions = pltCanOptions,
    .helpEntries = pltCanHelp,
    .flags = PLT_THREADS | PLT_LOG_START,
    .version = version,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = pltOpenCanBus,
};

void taskInit() {
    j1939SfMemInit();
    n2kFpInit();
    if (const char* t = std::getenv("NX_STACKPROG_TICKS")) {
        prog.endTicks = std::atoi(t);
    }
    if (const char* a = std::getenv("NX_STACKPROG_ASK")) {
        prog.ask = static_cast<uint32_t>(std::strtoul(a, nullptr, 0));
    }
    if (const char* m = std::getenv("NX_STACKPROG_MODEL")) {
        prog.model = m;
    }
    if (const char* b = std::getenv("NX_STACKPROG_BENCH")) {
        bench.expect = static_cast<unsigned>(std::atoi(b));
        bench.spin = std::getenv("NX_STACKPROG_SPIN") != nullptr;
        getrusage(RUSAGE_SELF, &bench.claimStart);
    }
    if (j1939Device->flags & J1939_ACL_F_PASSIVE) {
        nxLogInfo(kModule, "gateway owns address %u", j1939Device->nad);
        return;
    }
    j1939AclInit();
    const char* name = std::getenv("NX_STACKPROG_NAME");
    if (name != nullptr && std::strlen(name) == 17 && name[8] == ':') {
        j1939Device->name.high.w = envHex(name, 0, 8);
        j1939Device->name.low.w = envHex(name, 9, 8);
    }
    const char* nad = std::getenv("NX_STACKPROG_NAD");
    j1939Device->nad = static_cast<uint8_t>(nad != nullptr ? std::atoi(nad) : 128);
    j1939AclEnable();
}

void taskUpdate() {
    receive();
    flush();
    if (j1939Device->flags & J1939_ACL_F_CLAIMED) {
        j1939NmtRequestClaims();
    }
    j1939AclUpdate();
    // A contest lost after the claim moves the address when the contest timer runs out, in the
    // update rather than in the claim that started it.
    noteAddressChange();
    benchClaim();
    if (j1939Device->state != prog.lastState) {
        prog.lastState = j1939Device->state;
        if (prog.lastState == J1939_ACL_CLAIMED) {
            nxLogInfo(kModule, "claimed %u", j1939Device->nad);
        } else if (prog.lastState == J1939_ACL_CANNOT_CLAIM) {
            nxLogInfo(kModule, "cannot claim");
        }
    }
    for (NxCanDevice* dev = j1939NmtFirst(); dev != nullptr; dev = dev->next) {
        n2kProductInfoRequest(dev);
        if (prog.ask != 0 && j1939NmtDevReady(dev) && prog.asked.count(dev) == 0 &&
            j1939SendRequest(dev->nad, static_cast<uint8_t>(prog.ask >> 16),
                             static_cast<uint16_t>(prog.ask))) {
            prog.asked.insert(dev);
        }
    }
}

void taskTick() {
    j1939AclTick();
    j1939NmtTick();
    n2kFpTick();
    for (NxCanDevice* dev = j1939NmtFirst(); dev != nullptr; dev = dev->next) {
        const bool lost = dev->flags & J1939_NMT_F_LOST;
        if (lost && prog.lost.insert(dev).second) {
            nxLogInfo(kModule, "lost %08X%08X", dev->name.high.w, dev->name.low.w);
        } else if (!lost && prog.lost.erase(dev) != 0) {
            nxLogInfo(kModule, "back %08X%08X at %u", dev->name.high.w, dev->name.low.w, dev->nad);
        }
    }
    if (prog.endTicks > 0 && ++prog.ticks >= prog.endTicks) {
        if (bench.expect != 0 && bench.frames < bench.expect) {
            benchReport(); // what came, when not all did
        }
        pltExit(0);
    }
}

NxCanDevice* j1939NmtDevAlloc(const J1939Name*) {
    // The node's own claims come back through the loopback: no entry for its own address.
    const J1939Msg* claim = j1939RxMsg();
    if (claim != nullptr && j1939IdSa(claim->msgId) == j1939Device->nad) {
        return nullptr;
    }
    prog.devices.push_back(std::make_unique<NxCanDevice>());
    return prog.devices.back().get();
}

void j1939NmtDevAdded(NxCanDevice* entry) {
    nxLogInfo(kModule, "found %08X%08X at %u", entry->name.high.w, entry->name.low.w, entry->nad);
    entry->requestFlags |= N2K_PRODUCT_REQUEST;
}
