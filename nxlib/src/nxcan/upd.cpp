/*
 * Runs one firmware update at a time as a state machine held in updClient. After updBegin,
 * updEvent takes ticks, updates and register messages, repeats the device's identity until it is
 * ready, then rests in UPD_READY until updStartSending supplies a feeder. Data goes out one packet
 * at a time, each after the acknowledge of the one before, until the feeder reports the end of the
 * image. The caller then finishes with updEndSending; after an error, updReset must come before
 * another updBegin.
 */
#include "nxcan/upd.hpp"

#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"

namespace {

constexpr const char* kModule = "UPD";

int updSendBegin() {
    if (!nxCanRegTxStart(updClient.device->nad, UPD_REG_BEGIN, 0))
        return 0;
    nxOutU8(updClient.instance);
    j1939SfTxEnd();
    return 1;
}

// Without a free message it returns before the feeder is asked for data, and the state stays
// UPD_SEND for another try.
int updSendData() {
    if (!nxCanRegFpStart(updClient.device->nad, UPD_REG_DATA))
        return 0;
    nxOutU8(0xFF);
    const int last = updClient.feeder != nullptr ? updClient.feeder(UPD_EV_FILL) : 0;
    updClient.updState = last ? UPD_WAIT_LAST_ACK : UPD_WAIT_ACK;
    n2kFpTxEnd(&updClient.sequence);
    updClient.timeout = UPD_TIMEOUT_TICKS;
    return 1;
}

void updFail(uint16_t code) {
    updClient.errorCode = code;
    updClient.timeout = 0;
    updClient.updState = UPD_ERROR;
}

// An acknowledge from the device being updated, to this node.
void updAck(uint16_t reg, uint16_t status) {
    if (status & UPD_STATUS_ERROR)
        nxLogError(kModule, "RegId 0x%04X nacked with %X", reg, status);
    if (reg != UPD_REG_DATA)
        return;
    if (status & UPD_STATUS_ERROR) {
        // 0x8400 is tolerated only while waiting for readiness, and it does not restart the
        // timeout. In any other state it fails the update and becomes the errorCode.
        if (!(status == UPD_STATUS_NOT_YET && updClient.updState == UPD_WAIT_READY))
            updFail(status);
        return;
    }
    switch (updClient.updState) {
    case UPD_WAIT_READY:
        if (status == UPD_STATUS_READY) {
            updClient.updState = UPD_READY;
            updClient.timeout = 0;
        }
        break;
    case UPD_WAIT_ACK:
        if (status == UPD_STATUS_MORE) {
            // The feeder hears that its packet was taken before it is asked for the next one. The
            // last packet brings no such event, only UPD_DONE.
            if (updClient.feeder != nullptr)
                updClient.feeder(UPD_EV_ACCEPTED);
            updClient.updState = UPD_SEND;
            updClient.timeout = 0;
            pltScheduleUpdate();
        }
        break;
    case UPD_WAIT_LAST_ACK:
        if (status == UPD_STATUS_COMPLETE) {
            updClient.updState = UPD_DONE;
            updClient.timeout = 0;
        }
        break;
    default:
        break;
    }
}

} // namespace

UpdClient updClient;

int updBegin(NxCanDevice* device, uint8_t instance, int waitOnly) {
    NX_ASSERT(device != nullptr, "device != NULL");
    if (updClient.updState != UPD_IDLE && updClient.updState != UPD_SUCCESS)
        return 0;
    updClient.device = device;
    updClient.instance = instance;
    updClient.errorCode = 0;
    updClient.retry = 0;
    // With waitOnly no begin message is sent and the timeout runs from here; otherwise it starts
    // once the begin message is out.
    if (waitOnly) {
        updClient.updState = UPD_WAIT_READY;
        updClient.timeout = UPD_TIMEOUT_TICKS;
    } else {
        updClient.updState = UPD_BEGIN;
        updClient.timeout = 0;
    }
    return 1;
}

int updStartSending(UpdFeeder feeder) {
    // UPD_DONE is accepted too, so another image can follow without a new begin.
    if (updClient.updState != UPD_READY && updClient.updState != UPD_DONE)
        return 0;
    updClient.feeder = feeder;
    updClient.updState = UPD_SEND;
    pltScheduleUpdate();
    return 1;
}

void updEndSending(void) {
    updClient.updState = UPD_END;
}

void updReset(void) {
    updClient.updState = UPD_IDLE;
    updClient.timeout = 0;
}

int updSendEnd(uint8_t address) {
    if (!nxCanRegTxStart(address, UPD_REG_END, 0))
        return 0;
    j1939SfTxEnd();
    return 1;
}

int updSendIdentity(const NxCanDevice* device, int panic) {
    NX_ASSERT(panic || device != nullptr, "panic || device != NULL");
    if (!j1939SfTxStart())
        return 0;
    j1939TxMsg()->msgId = UPD_IDENTITY_ID;
    nxOutU16Le(NXCAN_REG_TAG);
    if (panic) {
        nxOutBuf(UPD_PANIC_IDENTITY, sizeof UPD_PANIC_IDENTITY);
    } else {
        nxOutU32Le(device->name.low.w);
        nxOutU8(static_cast<uint8_t>(device->name.high.w >> 8));  // function
        nxOutU8(static_cast<uint8_t>(device->name.high.w >> 16)); // reserved, vehicle system
    }
    j1939SfTxEnd();
    return 1;
}

void updEvent(int event) {
    if (updClient.updState == UPD_IDLE)
        return;
    if (event == UPD_EV_TICK) {
        if (updClient.retry != 0)
            --updClient.retry;
        // 0 means stopped and is tested first, since decrementing it would wrap to 65535.
        if (updClient.timeout != 0 && --updClient.timeout == 0) {
            updFail(UPD_ERROR_TIMEOUT);
            return;
        }
    }
    if (event == NXCAN_REG_VALUE || event == NXCAN_REG_ACK) {
        const J1939Msg* msg = j1939RxMsg();
        if (msg == nullptr || updClient.device == nullptr ||
            j1939IdSa(msg->msgId) != updClient.device->nad ||
            j1939IdDa(msg->msgId) != j1939Device->nad)
            return;
        if (event == NXCAN_REG_ACK)
            updAck(nxCanRegId(), nxCanRegStatus());
        return;
    }
    // Register kinds 131 and 132 also get here, but count as no step and change nothing.
    const bool step = event == UPD_EV_UPDATE || event == UPD_EV_TICK;
    switch (updClient.updState) {
    case UPD_BEGIN:
        if (event == UPD_EV_TICK && updSendBegin()) {
            updClient.updState = UPD_WAIT_READY;
            updClient.retry = 0;
            updClient.timeout = UPD_TIMEOUT_TICKS;
        }
        break;
    case UPD_WAIT_READY:
        // retry starts at 0, so the first identity goes out on the next tick, then one every 10
        // ticks; a failed send is tried again a tick later.
        if (event == UPD_EV_TICK && updClient.retry == 0 &&
            updSendIdentity(updClient.device, updClient.panic))
            updClient.retry = UPD_RETRY_TICKS;
        break;
    case UPD_SEND:
        if (step)
            updSendData();
        break;
    case UPD_END:
        // UPD_SUCCESS means the end message was handed over for sending; no acknowledge is
        // awaited.
        if (step && updSendEnd(updClient.device->nad))
            updClient.updState = UPD_SUCCESS;
        break;
    default:
        break;
    }
}

void updRegRx(NxCanRegKind kind) {
    updEvent(kind);
}
