#include "nmea2k/n2k_gf.hpp"

#include "J1939/J1939_msg.hpp"
#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "plt/nx_assert.hpp"

namespace {
constexpr uint32_t N2K_GF_ID = 0x0DED0000; // priority 3, data page 1, PDU format 0xED
// Acknowledge error byte: PGN error 4 and interval error 4, "not supported" for both.
constexpr uint8_t N2K_GF_ACK_NOT_SUPPORTED = 0x44;

struct N2kGf {
    uint8_t sequence = 0;  // one 3-bit counter for every group-function message of the program
    uint16_t countPos = 0; // where the parameter count of the message being built is
    uint8_t count = 0;
};
N2kGf n2kGf;

void n2kGfBeginParams() {
    n2kGf.countPos = nxOutStreamCurrent()->index;
    n2kGf.count = 0;
    nxOutU8(0);
}
} // namespace

void n2kInPgn(uint32_t* out) {
    const uint32_t low = nxInU16Le();
    *out = low | static_cast<uint32_t>(nxInU8()) << 16;
}

void n2kOutPgn(uint8_t pgnHigh, uint16_t pgnLow16) {
    nxOutU16Le(pgnLow16);
    nxOutU8(pgnHigh);
}

int n2kGfStart(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16, uint8_t functionCode) {
    if (!n2kFpTxStart()) {
        return 0;
    }
    j1939TxMsg()->msgId = N2K_GF_ID | static_cast<uint32_t>(destination) << 8;
    nxOutU8(functionCode);
    n2kOutPgn(pgnHigh, pgnLow16);
    return 1;
}

int n2kGfRequestStart(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16) {
    if (!n2kGfStart(destination, pgnHigh, pgnLow16, N2K_GF_REQUEST)) {
        return 0;
    }
    nxOutU32Le(0xFFFFFFFF); // transmission interval: no change
    nxOutU16Le(0xFFFF);     // interval offset: no change
    n2kGfBeginParams();
    return 1;
}

int n2kGfCommandStart(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16) {
    if (!n2kGfStart(destination, pgnHigh, pgnLow16, N2K_GF_COMMAND)) {
        return 0;
    }
    // Priority setting: 8 in the low nibble leaves the priority as it is, the reserved upper
    // nibble is all ones. A receiver answers any other low nibble with an error byte 0x10.
    nxOutU8(0xF8);
    n2kGfBeginParams();
    return 1;
}

void n2kGfAddParam(uint8_t fieldNumber, const NxVariant* variant) {
    NxOStream* s = nxOutStreamCurrent();
    NX_ASSERT(s != nullptr, "s != ((void *)0)");
    n2kGf.count++;
    if (n2kGf.countPos < s->length) {
        s->buffer[n2kGf.countPos] = n2kGf.count;
    }
    nxOutU8(fieldNumber);
    nxOutVariantLe(variant);
    if (s->bitIndex != 0) {
        nxOutBits8(0, 8u - s->bitIndex);
    }
}

void n2kGfSend(void) {
    n2kFpTxEnd(&n2kGf.sequence);
}

void n2kGfReply(void) {
    const J1939Msg* request = j1939RxMsg();
    if (request != nullptr && j1939IdPs(request->msgId) == J1939_ADDR_GLOBAL) {
        // A group function sent to every node is answered by none: the replies of all of
        // them would flood the bus.
        J1939Msg* reply = j1939TxMsg();
        NX_ASSERT(reply != nullptr && reply->type.p.kind == J1939_MSG_FP, "msg->type.p.kind == 3");
        n2kFpTxFree(reinterpret_cast<N2kFp*>(reply));
        return;
    }
    n2kGfSend();
}

void n2kGfAckEnd(uint8_t pgnError, uint8_t paramError) {
    nxOutU8(static_cast<uint8_t>(pgnError | paramError << 4));
    nxOutU8(0);
    n2kGfReply();
}

void n2kGfSendAck(uint8_t destination, uint8_t pgnHigh, uint16_t pgnLow16) {
    if (destination == J1939_ADDR_GLOBAL) {
        return;
    }
    if (!n2kGfStart(destination, pgnHigh, pgnLow16, N2K_GF_ACK)) {
        return;
    }
    nxOutU8(N2K_GF_ACK_NOT_SUPPORTED);
    nxOutU8(0);
    n2kGfSend();
}
