#include "nxcan/nxcan_reg.hpp"

#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"

namespace {

struct NxCanRegState {
    uint16_t reg = 0;     // the register of the message being handled
    uint16_t mask = 0;    // its request mask
    uint16_t status = 0;  // its acknowledge status
    uint8_t answered = 0; // something sent a register message while it was handled
    uint8_t ackOwed = 0;  // an acknowledge could not be sent
};
NxCanRegState nxCanRegState;

void nxCanRegHeader(uint16_t word) {
    nxOutU16Le(NXCAN_REG_TAG);
    nxOutU16Le(word);
}

} // namespace

int nxCanRegTxStart(uint8_t destination, uint16_t word, int rememberOwed) {
    nxCanRegState.answered = 1;
    if (!j1939SfTxStart()) {
        if (rememberOwed && destination != J1939_ADDR_GLOBAL)
            nxCanRegState.ackOwed = 1;
        return 0;
    }
    j1939TxMsg()->msgId = NXCAN_REG_SF_ID | static_cast<uint32_t>(destination) << 8;
    nxCanRegHeader(word);
    return 1;
}

int nxCanRegFpStart(uint8_t destination, uint16_t word) {
    if (!n2kFpTxStart())
        return 0;
    j1939TxMsg()->msgId = NXCAN_REG_FP_ID | static_cast<uint32_t>(destination) << 8;
    nxCanRegHeader(word);
    return 1;
}

int nxCanRegSendAck(uint8_t destination, uint16_t reg, uint16_t status, int rememberOwed) {
    if (!nxCanRegTxStart(destination, NXCAN_REG_ACK_WORD, rememberOwed))
        return 0;
    nxOutU16Le(reg);
    nxOutU16Le(status);
    j1939SfTxEnd();
    return 1;
}

int nxCanRegSendRequestMask(uint8_t destination, uint16_t reg, uint16_t mask) {
    if (!nxCanRegTxStart(destination, NXCAN_REG_REQUEST_WORD, 0))
        return 0;
    // The device answers every register whose id AND mask equals the id sent: bits outside the
    // mask would match none.
    nxOutU16Le(static_cast<uint16_t>(reg & mask));
    nxOutU16Le(mask);
    // A request to this node itself must reach its own receivers.
    if (destination == j1939Device->nad)
        j1939TxMsg()->flags |= J1939_MSG_F_LOOPBACK;
    j1939SfTxEnd();
    return 1;
}

int nxCanRegSendRequest(uint8_t destination, uint16_t reg) {
    return nxCanRegSendRequestMask(destination, reg, 0xFFFF);
}

int nxCanRegTxStartDev(const NxCanDevice* entry, uint16_t word) {
    if (entry == nullptr || !j1939NmtDevReady(entry))
        return 0;
    return nxCanRegTxStart(entry->nad, word, 0);
}

int nxCanRegRequestDevMask(const NxCanDevice* entry, uint16_t reg, uint16_t mask) {
    if (entry == nullptr || !j1939NmtDevReady(entry))
        return 0;
    return nxCanRegSendRequestMask(entry->nad, reg, mask);
}

int nxCanRegRequestDev(const NxCanDevice* entry, uint16_t reg) {
    return nxCanRegRequestDevMask(entry, reg, 0xFFFF);
}

int nxCanRegAckRetry(void) {
    if (!nxCanRegState.ackOwed)
        return 0;
    if (!nxCanRegSendAck(J1939_ADDR_GLOBAL, NXCAN_REG_ACK_WORD, NXCAN_ACK_RETRY, 0))
        return 0;
    nxCanRegState.ackOwed = 0;
    return 1;
}

void nxCanRegClearAckOwed(void) {
    nxCanRegState.ackOwed = 0;
}

int nxCanRegAckOwed(void) {
    return nxCanRegState.ackOwed;
}

uint16_t nxCanRegId(void) {
    return nxCanRegState.reg;
}

uint16_t nxCanRegMask(void) {
    return nxCanRegState.mask;
}

uint16_t nxCanRegStatus(void) {
    return nxCanRegState.status;
}

void nxCanRegSetAnswered(void) {
    nxCanRegState.answered = 1;
}

int nxCanRegAnswered(void) {
    return nxCanRegState.answered;
}

void nxCanRegRx(void) {
    const J1939Msg* msg = j1939RxMsg();
    if (msg == nullptr)
        return;
    // A message to another node is none of this node's business: answering it would speak for
    // that node.
    if (!j1939RxIsForDevice(msg))
        return;
    NxCanRegState& st = nxCanRegState;
    const uint8_t destination = j1939IdPs(msg->msgId);
    const uint8_t sender = j1939IdSa(msg->msgId);
    const uint16_t word = nxInU16Le();
    st.answered = 0;
    st.mask = 0;
    st.status = 0;
    NxCanRegKind kind;
    if (word == NXCAN_REG_REQUEST_WORD) {
        st.reg = nxInU16Le();
        st.mask = nxInU16Le();
        kind = NXCAN_REG_REQUEST;
    } else if (word == NXCAN_REG_ACK_WORD) {
        st.reg = nxInU16Le();
        st.status = nxInU16Le();
        st.answered = 1; // an acknowledge is never acknowledged
        kind = NXCAN_REG_ACK;
    } else {
        st.reg = word;
        kind = destination == J1939_ADDR_GLOBAL ? NXCAN_REG_VALUE : NXCAN_REG_VALUE_TO_US;
    }
    NxIStream* in = nxInStreamCurrent();
    if (in == nullptr || in->overflow)
        return;
    const NxIStream start = *in;
    for (const NxCanRegHandler* h = nxCanRegHandlers; *h != nullptr; ++h) {
        (*h)(kind);
        // Each handler reads the message from the same place.
        *in = start;
        nxInStreamSelect(in);
    }
    // The sender of an addressed request or value that nobody took learns so; a sender without
    // an address of its own (254) cannot be answered.
    if (destination != J1939_ADDR_GLOBAL && !st.answered && sender <= J1939_ADDR_MAX_VALID) {
        nxCanRegSendAck(
            sender, st.reg,
            kind == NXCAN_REG_REQUEST ? NXCAN_ACK_UNKNOWN_REQUEST : NXCAN_ACK_UNKNOWN_VALUE, 1);
    }
}

int nxCanRegCheck(void) {
    const J1939Msg* msg = j1939RxMsg();
    if (msg == nullptr)
        return 0;
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    if (pgn != NXCAN_REG_SF_PGN && pgn != NXCAN_REG_FP_PGN)
        return 0;
    j1939RxRewind();
    if (nxInU16Le() != NXCAN_REG_TAG || nxInStreamCurrent()->overflow)
        return 0;
    nxCanRegRx();
    return 1;
}
