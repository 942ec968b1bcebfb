/*
 * Runs the J1939 and NMEA 2000 layers against the fake CAN driver on a manual clock and records
 * what passes through. Time moves in advance(), which steps one millisecond at a time, fires the
 * stack's tick when its countdown ends and calls update(). An update drains the transmit queue
 * through the driver, passes received messages to handle(), then drains what the handlers
 * answered. The kit object holds the shared state, and setUp() must run before anything else
 * because it resets that state and the stack. The hooks at the end supply device table entries to
 * the layer.
 */
#include "tests/nxlib/J1939/can_kit.hpp"

#include "canhw/canhw.hpp"
#include "nmea2k/n2k_product.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"
#include "tests/support/can_pump.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

namespace cankit {

Kit kit;

namespace {
// Owns the table's entries. Unique pointers keep each entry at its address when the vector grows,
// since the table and kit.added hold raw pointers.
std::vector<std::unique_ptr<NxCanDevice>> entries;
// Index into kit.sent up to which takeSent() has handed frames out. kit.sent itself keeps the
// whole history, so this goes back to 0 whenever the kit is replaced.
size_t sentTaken = 0;

int64_t manualClock() {
    return static_cast<int64_t>(kit.nowUs);
}

void recordLog(const char* text, size_t len) {
    kit.log.append(text, len);
}

void flushTx() {
    while (cantest::sendOne()) {
    }
}

void handle(J1939Msg* msg) {
    const uint8_t* d = j1939MsgData(msg);
    kit.received.push_back(
        {msg->msgId, std::vector<uint8_t>(d, d + msg->length), msg->type.p.kind, msg->flags});
    // Makes the message the current input for the handlers below. Each handler that follows
    // another gets a rewind first, because the earlier one may have read part of the data.
    j1939RxSetMsg(msg);
    j1939NmtAlive(j1939NmtFindByAddress(j1939IdSa(msg->msgId)));
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    if (pgn == J1939_PGN_CLAIM) {
        j1939AclRxClaim();
        j1939RxRewind();
        j1939NmtData();
    } else if (pgn == J1939_PGN_REQUEST && msg->length >= 3 && j1939RxIsForDevice(msg)) {
        const uint32_t requested = d[0] | d[1] << 8 | d[2] << 16;
        if (requested == J1939_PGN_CLAIM) {
            j1939AclEvent(J1939_ACL_EV_REQUEST);
        }
    } else if (pgn == 126996) {
        n2kProductInfoRx();
    }
    if (kit.onMessage) {
        j1939RxRewind();
        kit.onMessage(msg);
    }
    j1939RxSetMsg(nullptr);
}

void receive() {
    cantest::receiveAll(handle);
}
} // namespace

void setUp(uint32_t nameHigh, uint32_t nameLow) {
    kit = Kit{};
    kit.nowUs = 1000000;
    sentTaken = 0;
    nxTimeSetClockSource(manualClock);
    nxLogReset();
    nxLogSetSink(recordLog);
    // The loop is created once per process, while setUp() runs for each test.
    static bool loop = false;
    if (!loop) {
        loop = true;
        pltCreateLoop();
    }
    nxTimeInit();
    cantest::fakeCanOpen(&kit);
    n2kFpInit();
    j1939NmtReset();
    j1939Device = &j1939DefaultDevice;
    j1939DefaultDevice = J1939Device{};
    j1939DefaultDevice.name.high.w = nameHigh;
    j1939DefaultDevice.name.low.w = nameLow;
    j1939AclInit();
}

void tearDown() {
    while (J1939Msg* msg = j1939TxPop()) {
        j1939TxFree(msg);
    }
    n2kFpInit();
    // The table is reset before its entries are destroyed, so it does not keep pointers to freed
    // memory.
    j1939NmtReset();
    entries.clear();
    nxCanhwReset();
    nxLogReset();
    nxTimeSetClockSource(nullptr);
}

void update() {
    j1939AclUpdate();
    flushTx();
    receive();
    // What the receive loop answered goes out in the same update, as the update event runs
    // again while the queue holds messages.
    j1939AclUpdate();
    flushTx();
}

void tick() {
    j1939AclTick();
    j1939NmtTick();
    n2kFpTick();
}

void advance(unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
        kit.nowUs += 1000;
        // Counts down from 50, so the first tick falls on the 50th millisecond after setUp(),
        // before that millisecond's update.
        if (--kit.msToTick == 0) {
            kit.msToTick = 50;
            tick();
        }
        update();
    }
}

void inject(uint32_t id, std::vector<uint8_t> data, uint16_t flags) {
    kit.inbox.push_back({id, std::move(data), flags});
}

std::vector<uint8_t> nameBytes(uint32_t high, uint32_t low) {
    std::vector<uint8_t> b;
    // Low word first, each word least significant byte first: low 0x00400007 gives 07 00 40 00.
    for (uint32_t w : {low, high}) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    return b;
}

void injectClaim(uint8_t sa, uint32_t nameHigh, uint32_t nameLow, uint16_t flags) {
    inject(0x18EEFF00u | sa, nameBytes(nameHigh, nameLow), flags);
}

void injectRequest(uint8_t sa, uint8_t da, uint32_t pgn) {
    inject(0x18EA0000u | static_cast<uint32_t>(da) << 8 | sa,
           {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8),
            static_cast<uint8_t>(pgn >> 16)});
}

std::vector<Frame> takeSent() {
    std::vector<Frame> out(kit.sent.begin() + static_cast<long>(sentTaken), kit.sent.end());
    sentTaken = kit.sent.size();
    return out;
}

std::vector<Frame> sentWithPgn(const std::vector<Frame>& frames, uint32_t pgn) {
    std::vector<Frame> out;
    for (const Frame& f : frames) {
        if (j1939IdPgn(f.id) == pgn) {
            out.push_back(f);
        }
    }
    return out;
}

bool claim(unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
        if (j1939Device->state == J1939_ACL_CLAIMED) {
            return true;
        }
        advance(1);
    }
    return j1939Device->state == J1939_ACL_CLAIMED;
}

bool claimAt(uint8_t nad) {
    j1939Device->nad = nad;
    j1939AclEnable();
    const bool claimed = claim();
    // Drops the claim traffic, so that a test sees just its own frames.
    takeSent();
    kit.received.clear();
    return claimed;
}

} // namespace cankit

// ---- Application hooks of the layer --------------------------------------------------------

NxCanDevice* j1939NmtDevAlloc(const J1939Name*) {
    // As cfu does: the node's own claims, looped back, make no entry.
    const J1939Msg* claim = j1939RxMsg();
    if (cankit::kit.allocRefuse ||
        (claim != nullptr && j1939IdSa(claim->msgId) == j1939Device->nad)) {
        return nullptr;
    }
    cankit::entries.push_back(std::make_unique<NxCanDevice>());
    return cankit::entries.back().get();
}

void j1939NmtDevAdded(NxCanDevice* entry) {
    cankit::kit.added.push_back(entry);
}
