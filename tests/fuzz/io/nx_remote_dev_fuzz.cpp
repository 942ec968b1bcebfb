// Tunnel bytes from a carrier, as a client or a D-Bus caller may send them: the first byte picks
// the end (role and state), the rest is the carrier value. Every payload handed to the owner must
// lie inside the value, and the item carrier must neither leak nor overrun.
#include "io/nx_remote_dev.hpp"

#include <cstdint>
#include <cstdlib>

namespace {

const uint8_t* valueBegin = nullptr;
const uint8_t* valueEnd = nullptr;
uint8_t outBuffer[300];
NxOStream out;

int fuzzBegin(NxRemoteDev*) {
    nxOutStreamInit(&out, outBuffer, sizeof outBuffer);
    return 1;
}
int fuzzEnd(NxRemoteDev*) {
    return !out.overflow;
}

void checkRx(NxRemoteDev* dev, uint8_t command, const NxVariant* value, const uint8_t* payload,
             uint8_t n) {
    if (payload < valueBegin || payload + n > valueEnd) {
        std::abort();
    }
    if (command != NX_REMOTE_DEV_MSG_REFUSED && value->value.Ptr != payload) {
        std::abort();
    }
    // Owners answer at once, as busgate's binding may.
    if (dev->role == NX_REMOTE_DEV_SERVER) {
        if (command == NX_REMOTE_DEV_MSG_OPEN && dev->state == NX_REMOTE_DEV_STATE_OPENING) {
            nxRemoteDevOpenResponse(dev, n & 1 ? 0 : 0x8201);
        } else if (command == NX_REMOTE_DEV_MSG_DATA) {
            nxRemoteDevSendToClient(dev, payload, n);
        } else if (command == NX_REMOTE_DEV_MSG_CLOSE) {
            nxRemoteDevCloseResponse(dev);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 + NX_REMOTE_DEV_ITEM_BUFFER) {
        return 0;
    }
    const uint8_t pick = data[0];
    const uint8_t* bytes = data + 1;
    const size_t n = size - 1;

    // A plain end on a recording carrier.
    NxRemoteDev dev{};
    nxRemoteDevInit(&dev, fuzzBegin, fuzzEnd, pick & 1);
    nxRemoteDevSetRxCallback(&dev, checkRx, nullptr);
    dev.state = 1 + (pick >> 1) % 3;
    valueBegin = bytes;
    valueEnd = bytes + n;
    NxIStream in{};
    nxInStreamInit(&in, bytes, n);
    nxRemoteDevRx(&dev);

    // The same value as a SetValue on a server's tunnel item.
    NxItem item{};
    NxRemoteDev server{};
    nxRemoteDevItemInit(&server, &item, NX_REMOTE_DEV_SERVER);
    nxRemoteDevSetRxCallback(&server, checkRx, nullptr);
    NxVariant value{};
    nxVariantHeapCopy(&value, bytes, n);
    valueBegin = static_cast<const uint8_t*>(value.value.Ptr);
    valueEnd = valueBegin + n;
    if (!nxItemSetValue(&item, &value)) {
        nxVariantFree(&value);
    }
    NxVariant none{};
    nxItemSetSilent(&item, &none);
    return 0;
}
