#include "io/nx_remote_dev.hpp"

#include "plt/nx_assert.hpp"
#include "types/nx_dbus_item.hpp"

#include <cstring>

namespace {

constexpr size_t NX_REMOTE_DEV_HEADER = 2; // command, payload length

NxRemoteDevSenderFn nxRemoteDevSender = nxDbusCurrentSender;

// A refusal carries its 16-bit code; a shorter payload would make the parser take the code
// from the next message's bytes.
bool nxRemoteDevCutShort(uint8_t command, uint8_t n, size_t left) {
    return n > left || (command == NX_REMOTE_DEV_MSG_REFUSED && n < 2);
}

bool nxRemoteDevWellFormed(const uint8_t* bytes, size_t n) {
    size_t at = 0;
    while (at < n) {
        if (n - at < NX_REMOTE_DEV_HEADER) {
            return false;
        }
        const uint8_t command = bytes[at];
        const uint8_t length = bytes[at + 1];
        at += NX_REMOTE_DEV_HEADER;
        if (nxRemoteDevCutShort(command, length, n - at)) {
            return false;
        }
        at += length;
    }
    return true;
}

int nxRemoteDevSendEmpty(NxRemoteDev* dev, uint8_t command) {
    if (!dev->txBegin(dev)) {
        return 0;
    }
    nxRemoteDevWriteEmpty(command);
    return dev->txEnd(dev) ? 1 : 0;
}

void nxRemoteDevWriteRefused(uint16_t code) {
    uint8_t payload[2];
    nxPutU16Le(payload, code);
    nxRemoteDevWriteMsg(NX_REMOTE_DEV_MSG_REFUSED, payload, sizeof payload);
}

size_t nxRemoteDevSendData(NxRemoteDev* dev, uint8_t command, const void* bytes, size_t n) {
    if (dev->state != NX_REMOTE_DEV_STATE_OPEN || n > 0xFF) {
        return 0;
    }
    if (!dev->txBegin(dev)) {
        return 0;
    }
    nxRemoteDevWriteMsg(command, bytes, n);
    return dev->txEnd(dev) ? n : 0;
}

// An item between messages: a heap buffer without storage, so that the D-Bus export reads a
// client's SetValue as a byte array and every message is a change of value.
void nxRemoteDevItemEmpty(NxItem* item) {
    NxVariant empty{};
    empty.type.tp = NX_HEAP;
    nxItemSetSilent(item, &empty);
}

// Parses bytes as the current input stream and puts the previous current stream back, so that
// a carrier called in the middle of another parse does not pull that parse's stream away.
void nxRemoteDevRxBytes(NxRemoteDev* dev, const uint8_t* bytes, size_t n) {
    NxIStream in{};
    NxIStream* previous = nxInStreamInit(&in, bytes, n);
    nxRemoteDevRx(dev);
    nxInStreamSelect(previous);
}

} // namespace

void nxRemoteDevInit(NxRemoteDev* dev, NxRemoteDevTxFn txBegin, NxRemoteDevTxFn txEnd,
                     uint8_t role) {
    *dev = NxRemoteDev{};
    dev->state = NX_REMOTE_DEV_STATE_CLOSED;
    dev->role = role;
    dev->txBegin = txBegin;
    dev->txEnd = txEnd;
}

void nxRemoteDevSetRxCallback(NxRemoteDev* dev, NxRemoteDevRxFn rxFn, void* ctx) {
    dev->rxFn = rxFn;
    dev->ctx = ctx;
}

void nxRemoteDevWriteEmpty(uint8_t command) {
    nxOutU8(command);
    nxOutU8(0);
}

void nxRemoteDevWriteMsg(uint8_t command, const void* payload, size_t n) {
    if (n > 0xFF) {
        nxOutStreamCurrent()->overflow = 1;
        return;
    }
    nxOutU8(command);
    nxOutU8(static_cast<uint8_t>(n));
    nxOutBuf(payload, n);
}

int nxRemoteDevOpen(NxRemoteDev* dev) {
    NX_ASSERT(dev->role == NX_REMOTE_DEV_CLIENT && dev->state == NX_REMOTE_DEV_STATE_CLOSED);
    // The state follows the server's answer, not the request.
    return nxRemoteDevSendEmpty(dev, NX_REMOTE_DEV_MSG_OPEN);
}

void nxRemoteDevOpenResponse(NxRemoteDev* dev, uint16_t code) {
    NX_ASSERT(dev->role == NX_REMOTE_DEV_SERVER && dev->state == NX_REMOTE_DEV_STATE_OPENING);
    if (!dev->txBegin(dev)) {
        return;
    }
    if (code == 0) {
        dev->state = NX_REMOTE_DEV_STATE_OPEN;
        nxRemoteDevWriteEmpty(NX_REMOTE_DEV_MSG_OPENED);
    } else {
        dev->state = NX_REMOTE_DEV_STATE_CLOSED;
        nxRemoteDevWriteRefused(code);
    }
    dev->txEnd(dev);
}

void nxRemoteDevClose(NxRemoteDev* dev) {
    NX_ASSERT(dev->role == NX_REMOTE_DEV_CLIENT);
    if (dev->state == NX_REMOTE_DEV_STATE_CLOSED) {
        return;
    }
    nxRemoteDevSendEmpty(dev, NX_REMOTE_DEV_MSG_CLOSE);
}

void nxRemoteDevCloseResponse(NxRemoteDev* dev) {
    NX_ASSERT(dev->role == NX_REMOTE_DEV_SERVER);
    if (!dev->txBegin(dev)) {
        return;
    }
    dev->state = NX_REMOTE_DEV_STATE_CLOSED;
    nxRemoteDevWriteEmpty(NX_REMOTE_DEV_MSG_CLOSED);
    dev->txEnd(dev);
}

size_t nxRemoteDevSendToClient(NxRemoteDev* dev, const void* bytes, size_t n) {
    return nxRemoteDevSendData(dev, NX_REMOTE_DEV_MSG_DATA_TO_CLIENT, bytes, n);
}

size_t nxRemoteDevSendToServer(NxRemoteDev* dev, const void* bytes, size_t n) {
    return nxRemoteDevSendData(dev, NX_REMOTE_DEV_MSG_DATA, bytes, n);
}

int nxRemoteDevRx(NxRemoteDev* dev) {
    NxIStream* in = nxInStreamCurrent();
    while (nxInBytesLeft() > 0) {
        // A message cut short is dropped whole: its owner would otherwise get a payload length
        // that runs past the bytes received, or a state change from half a message.
        if (nxInBytesLeft() < NX_REMOTE_DEV_HEADER) {
            in->overflow = 1;
            return 0;
        }
        const uint8_t command = nxInU8();
        const uint8_t n = nxInU8();
        if (nxRemoteDevCutShort(command, n, nxInBytesLeft())) {
            in->overflow = 1;
            return 0;
        }
        const uint8_t* payload = nxInPtr();

        // State moves only with messages of the far end's role: a client cannot open a server
        // by sending "opened", nor close one under its owner, and a server cannot put a
        // client into the opening state.
        switch (command) {
        case NX_REMOTE_DEV_MSG_OPEN:
            if (dev->role == NX_REMOTE_DEV_SERVER) {
                if (dev->state != NX_REMOTE_DEV_STATE_CLOSED) {
                    if (dev->txBegin(dev)) {
                        nxRemoteDevWriteRefused(NX_REMOTE_DEV_REFUSED_BUSY);
                        dev->txEnd(dev);
                    }
                    return 1;
                }
                dev->state = NX_REMOTE_DEV_STATE_OPENING;
            }
            break;
        case NX_REMOTE_DEV_MSG_OPENED:
            if (dev->role == NX_REMOTE_DEV_CLIENT) {
                dev->state = NX_REMOTE_DEV_STATE_OPEN;
            }
            break;
        case NX_REMOTE_DEV_MSG_CLOSED:
            if (dev->role == NX_REMOTE_DEV_CLIENT) {
                dev->state = NX_REMOTE_DEV_STATE_CLOSED;
            }
            break;
        default:
            break;
        }

        NxVariant value{};
        if (command == NX_REMOTE_DEV_MSG_REFUSED) {
            nxVariantUn16(&value, nxGetU16Le(payload));
        } else {
            nxVariantBuf(&value, payload, n);
        }
        nxInSkip(n);
        if (dev->rxFn) {
            dev->rxFn(dev, command, &value, payload, n);
            nxInStreamSelect(in);
        }
    }
    return 1;
}

void nxRemoteDevConnect(NxRemoteDev* a, NxRemoteDev* b) {
    a->state = NX_REMOTE_DEV_STATE_PAIRED;
    b->state = NX_REMOTE_DEV_STATE_PAIRED;
    a->role |= NX_REMOTE_DEV_PAIRED;
    b->role |= NX_REMOTE_DEV_PAIRED;
    nxRemoteDevSetRxCallback(a, nxRemoteDevForward, b);
    nxRemoteDevSetRxCallback(b, nxRemoteDevForward, a);
}

void nxRemoteDevForward(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
                        uint8_t n) {
    auto* other = static_cast<NxRemoteDev*>(dev->ctx);
    if (!other->txBegin(other)) {
        return;
    }
    nxRemoteDevWriteMsg(command, payload, n);
    other->txEnd(other);
}

// ---- item carrier ----

void nxRemoteDevItemInit(NxRemoteDev* dev, NxItem* item, uint8_t role) {
    nxRemoteDevInit(dev, nxRemoteDevItemTxBegin, nxRemoteDevItemTxEnd, role);
    dev->item = item;
    if (role & NX_REMOTE_DEV_CLIENT) {
        NX_ASSERT(item->changed == nullptr);
        *nxItemCtxPtr(item) = dev;
        nxItemSetChangedCallback(item, nxRemoteDevItemChanged);
    } else {
        nxItemSetSetValueCallback(item, itemSetValueCb, dev);
    }
    nxRemoteDevItemEmpty(item);
}

int nxRemoteDevItemTxBegin(NxRemoteDev* dev) {
    NX_ASSERT(dev->out.buffer == nullptr);
    NxVariant buffer{};
    nxVariantHeap(&buffer, NX_REMOTE_DEV_ITEM_BUFFER);
    if (buffer.value.Ptr == nullptr) {
        return 0;
    }
    nxOutStreamInit(&dev->out, static_cast<uint8_t*>(buffer.value.Ptr), NX_REMOTE_DEV_ITEM_BUFFER);
    return 1;
}

int nxRemoteDevItemTxEnd(NxRemoteDev* dev) {
    NxOStream& out = dev->out;
    NxVariant message{};
    message.type.tp = NX_HEAP;
    message.type.len = static_cast<uint8_t>(out.index);
    message.value.Ptr = out.buffer;
    const bool fits = !out.overflow;
    // A zero-length stream: a stray write after the end of the message overflows harmlessly.
    out = NxOStream{};
    if (!fits) {
        // Cut off at the buffer's end, the message would reach the far end with a wrong
        // length; it does not go out at all.
        nxVariantFree(&message);
        return 0;
    }
    int sent = 1;
    if (dev->role & NX_REMOTE_DEV_CLIENT) {
        sent = nxItemSetValue(dev->item, &message);
        if (!sent) {
            nxVariantFree(&message);
        }
    } else {
        nxItemSetLocal(dev->item, &message);
    }
    nxRemoteDevItemEmpty(dev->item);
    return sent;
}

void nxRemoteDevItemChanged(NxItem* item) {
    auto* dev = static_cast<NxRemoteDev*>(*nxItemCtxPtr(item));
    NxVariant value{};
    nxItemPeekValue(item, &value);
    if (!nxVariantIsBuffer(&value) || value.value.Ptr == nullptr) {
        return;
    }
    // Parse a copy and empty the item first: a reply the owner sends from its receive callback
    // replaces the item's value, and an equal next message must again be a change.
    uint8_t bytes[NX_REMOTE_DEV_ITEM_BUFFER];
    const size_t n = value.type.len;
    std::memcpy(bytes, value.value.Ptr, n);
    nxRemoteDevItemEmpty(item);
    nxRemoteDevRxBytes(dev, bytes, n);
}

int itemSetValueCb(NxItem*, void* setCtx, const NxVariant* value) {
    auto* dev = static_cast<NxRemoteDev*>(setCtx);
    if (value->type.tp != NX_HEAP || value->value.Ptr == nullptr) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(value->value.Ptr);
    const size_t n = value->type.len;
    if (!nxRemoteDevWellFormed(bytes, n)) {
        return 0;
    }

    // Only the client that opened the tunnel may talk to it while it is opening or open.
    // Anyone may still ask to open: the parser answers that request with "busy".
    const char* sender = nxRemoteDevSender();
    const bool tracked = dev->role == NX_REMOTE_DEV_SERVER;
    if (tracked && sender && dev->state != NX_REMOTE_DEV_STATE_CLOSED &&
        bytes[0] != NX_REMOTE_DEV_MSG_OPEN && std::strcmp(sender, dev->opener) != 0) {
        return 0;
    }

    const uint32_t before = dev->state;
    nxRemoteDevRxBytes(dev, bytes, n);
    if (tracked && before == NX_REMOTE_DEV_STATE_CLOSED &&
        dev->state != NX_REMOTE_DEV_STATE_CLOSED) {
        const char* opener = sender ? sender : "";
        std::strncpy(dev->opener, opener, sizeof dev->opener - 1);
        dev->opener[sizeof dev->opener - 1] = '\0';
    }

    // Accepted: the value is ours to free.
    NxVariant owned = *value;
    nxVariantFree(&owned);
    return 1;
}

void nxRemoteDevItemSetSenderFn(NxRemoteDevSenderFn fn) {
    nxRemoteDevSender = fn ? fn : nxDbusCurrentSender;
}
