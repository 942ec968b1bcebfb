/*
 * Moves messages between the CAN interface and the J1939 queues, one pass per call of
 * msgRouterRun. A pass drains the interface, dispatches at most one received message by its PGN,
 * tries to send at most one queued message and then updates the address claim. The slow-down
 * counter ties this to msgRouterTick: a send attempt loads it, ticks count it down, and sending
 * rests until it is 0.
 */
#include "msg_router.hpp"

#include "J1939/J1939.hpp"
#include "canhw/canhw.hpp"
#include "nmea2k/n2k_product.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "nxcan/upd.hpp"
#include "plt/plt.hpp"

CfuRouter cfuRouter = {.priority = 7, .slowDown = 0, .slowCount = 0};

namespace {

constexpr uint32_t kPgnProprietaryB = 65280;
constexpr uint32_t kPgnProductInfo = 126996;
constexpr uint32_t kDataPage1 = 0x10000;

// The overflow check keeps a message too short to hold the tag from matching.
int hasTag() {
    j1939RxRewind();
    const uint16_t tag = nxInU16Le();
    return !nxInStreamCurrent()->overflow && tag == NXCAN_REG_TAG;
}

void handle(J1939Msg* msg) {
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    const uint8_t* d = j1939MsgDataConst(msg);
    switch (pgn) {
    case J1939_PGN_CLAIM:
        j1939AclRxClaim();
        // The claim handler may have read from the same stream, so the next reader starts at the
        // first byte again.
        j1939RxRewind();
        j1939NmtData();
        break;
    case J1939_PGN_REQUEST:
        if (msg->length >= 3) {
            // The requested PGN comes low byte first: 00 EE 00 asks for 0xEE00. Other requests are
            // refused only when addressed to one node, not when global.
            const uint16_t low = static_cast<uint16_t>(d[0] | d[1] << 8);
            if (d[2] == 0 && low == J1939_PGN_CLAIM)
                j1939AclEvent(J1939_ACL_EV_REQUEST);
            else if (j1939IdDa(msg->msgId) != J1939_ADDR_GLOBAL)
                j1939SendNack(j1939IdSa(msg->msgId), d[2], low);
        }
        break;
    case NXCAN_REG_SF_PGN:
    case kDataPage1 | NXCAN_REG_FP_PGN:
        if (hasTag())
            nxCanRegRx();
        break;
    case kPgnProprietaryB:
        if (hasTag())
            updEvent(UPD_EV_ROUTER);
        break;
    case kDataPage1 | kPgnProductInfo:
        n2kProductInfoRx();
        break;
    default:
        break;
    }
}

void sendOne() {
    J1939Msg* msg = j1939TxPop();
    if (msg == nullptr)
        return;
    // A larger number is less urgent: with a limit of 3, a message of priority 6 leaves with 3 and
    // one of priority 2 keeps 2.
    if (j1939IdPrio(msg->msgId) > cfuRouter.priority)
        msg->msgId = (msg->msgId & ~J1939_ID_PRIO_MASK) | static_cast<uint32_t>(cfuRouter.priority)
                                                              << J1939_ID_PRIO_SHIFT;
    // Loaded before the attempt, so a failed send waits as long as a successful one.
    cfuRouter.slowCount = cfuRouter.slowDown;
    if (canN2kSend(msg)) {
        j1939TxFree(msg);
        pltScheduleUpdate();
    } else {
        j1939TxPush(msg);
    }
}

} // namespace

void msgRouterRun() {
    while (J1939Msg* msg = canN2kRead()) {
        if (j1939RxIsForDevice(msg))
            j1939RxPush(msg);
        else
            j1939RxFree(msg);
    }
    if (J1939Msg* msg = j1939RxPop()) {
        j1939RxSetMsg(msg);
        j1939NmtMarkSeen(j1939IdSa(msg->msgId));
        handle(msg);
        // Cleared before the free, so the reader is not left on a released message.
        j1939RxSetMsg(nullptr);
        j1939RxFree(msg);
        pltScheduleUpdate();
    }
    if (cfuRouter.slowCount == 0)
        sendOne();
    if (j1939Device->flags & J1939_ACL_F_CLAIMED)
        j1939NmtRequestClaims();
    j1939AclUpdate();
}

int msgRouterTick() {
    if (cfuRouter.slowCount == 0)
        return 0;
    return --cfuRouter.slowCount == 0;
}
