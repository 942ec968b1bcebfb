// Register messages from a bus device: the dispatcher, the device records and a bound tunnel
// paired with a far end.
#include "tests/fuzz/nxcan/fuzz_can_msg.hpp"

#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "nxcan/nxcan_tunnel.hpp"

#include <cstddef>
#include <cstdint>

namespace {

void readEverything(NxCanRegKind) {
    while (!nxInStreamCurrent()->overflow)
        nxInU8();
}

NxCanTunnel tunnel;
NxRemoteDev far;
uint8_t farBuffer[255];
NxOStream farOut;
int farBegin(NxRemoteDev*) {
    nxOutStreamInit(&farOut, farBuffer, sizeof farBuffer);
    return 1;
}
int farEnd(NxRemoteDev*) {
    return !farOut.overflow;
}

} // namespace

const NxCanRegHandler nxCanRegHandlers[] = {nxDevUdfRegRx, nxTunnelRegRx, readEverything, nullptr};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static NxCanDevice* device = nullptr;
    if (device == nullptr) {
        fuzzcan::setUpOnce();
        // A device at 0x20 in the table, and the tunnel bound to it.
        cankit::injectClaim(0x20, 0xC0469900, 0x34A00007);
        cankit::update();
        device = j1939NmtFindByAddress(0x20);
        nxTunnelInit(&tunnel, &device->nad, 0, NX_REMOTE_DEV_CLIENT | NX_REMOTE_DEV_PAIRED);
        nxRemoteDevInit(&far, farBegin, farEnd, NX_REMOTE_DEV_SERVER | NX_REMOTE_DEV_PAIRED);
        nxRemoteDevConnect(&tunnel.dev, &far);
    }
    // The tag first, unless bit 2 of the first byte asks for the input's own.
    static const uint8_t tag[2] = {NXCAN_REG_TAG & 0xFF, NXCAN_REG_TAG >> 8};
    const bool ownTag = size > 0 && (data[0] & 4);
    fuzzcan::withMessage(data, size, NXCAN_REG_SF_ID, tag, ownTag ? 0 : 2, [] { nxCanRegCheck(); });
    // Units come and go with the input: keep the table from growing over the run.
    nxDevUdfFreeUnits(device);
    return 0;
}
