// The HEX bridge.
#include "nd2nxti.hpp"

#include "plt/nx_log.hpp"
#include "types/nx_variant.hpp"

#include <cstring>

namespace {

// Store callbacks queue register writes and fetches as actions in a ring whose head is the one
// being worked on: addAction sends it when the ring was empty, matching replies retire it and
// start the next, and a timeout sends it again. In the other direction, replies and text values
// are written into the store under the bridge's own subscriber number. nd2nxtiInit must run first,
// since it clears the struct and registers the callbacks. A link state other than identified drops
// what is queued.
constexpr const char* kMod = "nd2nxti";

const char* kindName(uint8_t kind) {
    return kind == ND_NXTI_SET ? "set" : "get";
}

const char* typeName(uint8_t type) {
    switch (type) {
    case NXTI_SN8:
    case NXTI_UN8:
        return "NXTI_SN8/UN8";
    case NXTI_SN16:
    case NXTI_UN16:
        return "NXTI_SN16/UN16";
    case NXTI_SN32:
    case NXTI_UN32:
        return "NXTI_SN32/UN32";
    case NXTI_PTR:
        return "NXTI_PTR";
    default:
        return "NXTI_UNKNOWN";
    }
}

// A size of 0 marks types that are not handled as plain numbers, NXTI_PTR and unknown ones;
// callers test for it before using a value.
size_t typeSize(uint8_t type) {
    switch (type) {
    case NXTI_SN8:
    case NXTI_UN8:
        return 1;
    case NXTI_SN16:
    case NXTI_UN16:
        return 2;
    case NXTI_SN32:
    case NXTI_UN32:
        return 4;
    default:
        return 0;
    }
}

// Assembles a little-endian number from the last byte down: for 34 12 with n = 2, v becomes 0x12
// and then 0x1234. Above n = 4 the high bytes would be shifted out.
uint32_t readLe(const uint8_t* data, size_t n) {
    uint32_t v = 0;
    for (size_t i = n; i > 0; --i) {
        v = v << 8 | data[i - 1];
    }
    return v;
}

void logValue(const char* prefix, uint16_t id, uint8_t type, const uint8_t* data, uint8_t length) {
    const size_t size = typeSize(type);
    if (size == 0 || length < size) {
        nxLogInfo(kMod, "%s %04X of type %s", prefix, id, typeName(type));
        return;
    }
    nxLogInfo(kMod, "%s %04X of type %s with value %0*X", prefix, id, typeName(type),
              static_cast<int>(2 * size), readLe(data, size));
}

NdNxtiAction& headAction(NdNxti* b) {
    return b->actions[b->head];
}

// Sends the head action but leaves it in the ring, so that a timeout can send it again;
// nd2nxtiHexReply is what removes it. The ring must not be empty.
void perform(NdNxti* b) {
    const NdNxtiAction& a = headAction(b);
    nxLogInfo(kMod, "Performing action: %s %04X", kindName(a.kind), a.id);
    if (a.kind == ND_NXTI_GET) {
        ndHexGet(b->link, a.id);
    } else {
        Publish(b->link, a.id, a.value, nxtiVariantType(nxtiType(b->store, a.id)));
    }
}

void addAction(NdNxti* b, uint16_t id, uint8_t kind, uint32_t value) {
    if (b->count >= ND_NXTI_ACTIONS) {
        const NdNxtiAction& h = headAction(b);
        nxLogError(kMod, "Trying to add a %s for %04X, but the action list is full: %d %s %04X",
                   kindName(kind), id, b->count, kindName(h.kind), h.id);
        if (b->errorFn != nullptr) {
            b->errorFn(ND_NXTI_ACTION_LIST_FULL, b->owner);
        }
        return;
    }
    nxLogInfo(kMod, "Adding %s for %04X to actionList: %d %d",
              kind == ND_NXTI_SET ? "NdNxtiSet" : "NdNxtiGet", id, b->head, b->count);
    // The cast wraps the index at 256, the size of the ring: with head 250 and count 10 the slot
    // is 260 - 256 = 4. Another ND_NXTI_ACTIONS would need another way to wrap, here and for head.
    NdNxtiAction& a = b->actions[static_cast<uint8_t>(b->head + b->count)];
    a = {.id = id, .kind = kind, .value = value};
    ++b->count;
    // Only an action that finds the ring empty is sent at once; with others ahead it waits until
    // nd2nxtiHexReply has retired them.
    if (b->count == 1) {
        perform(b);
    }
}

// The store's change callback: a write by the application.
void onStoreChange(void* ctx, uint16_t id, const void* value, int valid) {
    auto* b = static_cast<NdNxti*>(ctx);
    const uint8_t type = nxtiType(b->store, id);
    const uint32_t v = type == NXTI_PTR ? 0 : *static_cast<const uint32_t*>(value);
    nxLogInfo(kMod, "Item changed %04X %X %d", id, v, valid);
    // A change that marks the item invalid is logged but does not become a SET.
    if (valid == 0) {
        return;
    }
    addAction(b, id, ND_NXTI_SET, v);
}

void onStoreFetch(void* ctx, uint16_t id) {
    addAction(static_cast<NdNxti*>(ctx), id, ND_NXTI_GET, 0);
}

void put16(uint8_t* p, const uint8_t* d) {
    p[0] = d[0];
    p[1] = d[1];
}
void put32(uint8_t* p, const uint8_t* d) {
    std::memcpy(p, d, 4);
}

// The overall history: version 0 ends after the day count (19 bytes); later versions add the
// minimum battery voltage and must carry it.
bool storeHistoryTotal(uint8_t* r, const uint8_t* d, uint8_t length) {
    const uint8_t version = length > 0 ? d[0] : 0;
    const uint8_t needed = version == 0 ? 19 : 21;
    if (length < needed) {
        return false;
    }
    r[0] = version;
    if (d[1] == 0) {
        std::memcpy(r + 4, d + 2, 4);
    }
    put32(r + 8, d + 6);
    put32(r + 12, d + 10);
    put16(r + 16, d + 14);
    put16(r + 18, d + 16);
    r[1] = d[18];
    if (version == 0) {
        // Version 0 has no voltage to copy, so the 16-bit field is filled with 0xFFFF.
        r[20] = 0xFF;
        r[21] = 0xFF;
    } else {
        r[20] = d[19];
        r[21] = d[20];
    }
    return true;
}

// Repacks one day record: the payload fields follow each other without padding from d[1] on and
// are copied to offsets that are multiples of their size, which leaves r[26] and r[27] untouched.
// The last byte read is d[33], hence the minimum of 34.
bool storeHistoryDay(uint8_t* r, const uint8_t* d, uint8_t length) {
    if (length < 34) {
        return false;
    }
    put32(r + 4, d + 1);
    put32(r + 8, d + 5);
    put16(r + 12, d + 9);
    put16(r + 14, d + 11);
    if (d[13] == 0) {
        std::memcpy(r + 16, d + 14, 4);
    }
    put16(r + 20, d + 18);
    put16(r + 22, d + 20);
    put16(r + 24, d + 22);
    put32(r + 28, d + 24);
    put16(r + 32, d + 28);
    put16(r + 34, d + 30);
    put16(r + 36, d + 32);
    return true;
}

bool isHistoryDay(uint16_t id) {
    return id >= NXTI_REG_HISTORY_DAY0 && id < NXTI_REG_HISTORY_DAY0 + NXTI_HISTORY_DAYS;
}

// Writes a reply into the store in one of two ways: serial and history registers are buffers,
// filled in place and then announced with nxtiNotify, while the others are numbers handed to
// nxtiSet. A payload that is too short, or a serial of any other length than expected, is logged
// and changes nothing.
void storeReply(NdNxti* b, uint16_t id, const uint8_t* data, uint8_t length) {
    if (nxtiSlotIndex(id) < 0) {
        nxLogError(kMod, "RegId %4.4X not found!", id);
        return;
    }
    size_t size = 0;
    if (id == NXTI_REG_SERIAL || id == NXTI_REG_HISTORY_TOTAL || isHistoryDay(id)) {
        uint8_t* buf = nxtiBuffer(b->store, id, &size);
        bool ok = buf != nullptr;
        if (ok && id == NXTI_REG_SERIAL) {
            ok = length == NXTI_SERIAL_SIZE - 1;
            if (ok) {
                std::memcpy(buf, data, length);
                buf[length] = 0;
            }
        } else if (ok && id == NXTI_REG_HISTORY_TOTAL) {
            ok = storeHistoryTotal(buf, data, length);
        } else if (ok) {
            ok = storeHistoryDay(buf, data, length);
        }
        if (!ok) {
            nxLogError(kMod, "Wrong length %d for hex item %04X, ignored", length, id);
            return;
        }
        nxtiNotify(b->store, b->subscriber, id);
        return;
    }
    const uint8_t type = nxtiType(b->store, id);
    if (type == NXTI_UNKNOWN) {
        nxLogError(kMod, "Received hex item %4.4X of type NXTI_UNKNOWN", id);
        return;
    }
    size = typeSize(type);
    if (size == 0 || length < size) {
        nxLogError(kMod, "Wrong length %d for hex item %04X of type %s, ignored", length, id,
                   typeName(type));
        return;
    }
    logValue("Received hex item", id, type, data, length);
    nxtiSet(b->store, b->subscriber, id, readLe(data, size));
}

void storeNotAvailable(NdNxti* b, uint16_t id) {
    const uint8_t type = nxtiType(b->store, id);
    if (typeSize(type) == 0) {
        nxtiInvalidate(b->store, b->subscriber, id);
    } else {
        nxtiSet(b->store, b->subscriber, id, nxtiNotAvailable(type));
    }
}

} // namespace

int nd2nxtiInit(NdNxti* bridge, void* owner, NdLink* link, NxtiStore* store) {
    // This clears errorFn too, so nd2nxtiSetErrorCallback has to be called after nd2nxtiInit.
    std::memset(bridge, 0, sizeof(*bridge));
    bridge->owner = owner;
    bridge->link = link;
    bridge->store = store;
    bridge->subscriber = nxtiFreeSubscriber(store);
    if (nxtiSubscribe(store, bridge->subscriber, onStoreChange, bridge) == 0) {
        return 0;
    }
    nxtiSubscribeAll(store, bridge->subscriber);
    nxtiSetFetchCallback(store, onStoreFetch, bridge);
    return 1;
}

void nd2nxtiSetErrorCallback(NdNxti* bridge, NdNxtiErrorFn fn) {
    bridge->errorFn = fn;
}

void nd2nxtiTextValue(NdNxti* b, uint16_t id, const void* value, uint32_t type) {
    if (nxtiSlotIndex(id) < 0) {
        nxLogError(kMod, "RegId %4.4X not found!", id);
        return;
    }
    if (type == NX_STR) {
        size_t size = 0;
        uint8_t* buf = nxtiBuffer(b->store, id, &size);
        if (buf == nullptr) {
            nxLogError(kMod, "RegId %4.4X holds no text", id);
            return;
        }
        // Zero-padded, so that readers of the fixed-size field never see stale characters.
        std::memset(buf, 0, size);
        // Copying at most size - 1 characters keeps the last zero of the memset as terminator,
        // however long the text is.
        std::strncpy(reinterpret_cast<char*>(buf), static_cast<const char*>(value), size - 1);
        nxtiNotify(b->store, b->subscriber, id);
        return;
    }
    nxtiSet(b->store, b->subscriber, id,
            static_cast<uint32_t>(*static_cast<const int32_t*>(value)));
}

void nd2nxtiStateChange(NdNxti* b, uint8_t state) {
    if (state == ND_LINK_IDENTIFIED) {
        const auto productId = static_cast<uint32_t>(b->link->productId);
        nxtiItemInit(b->store, nxtiFamily(productId));
        nxtiSet(b->store, b->subscriber, ND_REG_PRODUCT_ID, productId);
    } else {
        // A count of zero empties the ring; head may stay where it is, since new slots are counted
        // from it.
        b->count = 0;
    }
}

// Relies on the decoder clearing requestOutstanding before it passes on the awaited reply. The
// answer to a SET is not stored: it turns the head action into a GET, and the reply to that GET is
// what reaches the store and frees the slot.
void nd2nxtiHexReply(NdNxti* b, uint16_t id, const uint8_t* data, uint8_t length, uint8_t flags,
                     int) {
    // A frame that did not answer the outstanding request (an asynchronous value, say) leaves
    // the ring alone.
    if (b->link->requestOutstanding == 0 && b->count > 0 && headAction(b).id == id) {
        NdNxtiAction& a = headAction(b);
        if (a.kind == ND_NXTI_SET) {
            logValue("Received set hex item", id, nxtiType(b->store, id), data, length);
            nxLogInfo(kMod, "Turning set into get: %04X", id);
            // Changing the action in place keeps the register at the head, and a later timeout
            // repeats the GET, not the SET.
            a.kind = ND_NXTI_GET;
            perform(b);
            return;
        }
        nxLogInfo(kMod, "Action done: %s %04X", kindName(a.kind), a.id);
        ++b->head;
        --b->count;
        if (b->count > 0) {
            // The next request goes out before this reply is stored. Its frame is built in
            // link->tx, apart from the receive buffer that data points into.
            perform(b);
        }
    }
    switch (flags) {
    case 0:
        storeReply(b, id, data, length);
        break;
    case ND_HEX_FLAG_UNKNOWN_ID:
        nxtiInvalidate(b->store, b->subscriber, id);
        break;
    case ND_HEX_FLAG_READ_ONLY:
        storeNotAvailable(b, id);
        break;
    case ND_HEX_FLAG_PARAM_ERROR:
        nxLogError(kMod, "Unexpected param error on get of id %04X", id);
        storeNotAvailable(b, id);
        break;
    default:
        nxLogError(kMod, "Unknown flags %02X for id %04X", flags, id);
        storeNotAvailable(b, id);
        break;
    }
}

void nd2nxtiHexEvent(NdNxti* b, NdHexEvent event) {
    if (b->count == 0) {
        return;
    }
    if (event == NdHexTimeout) {
        nxLogInfo(kMod, "Received NdHexTimeout. Retrying.");
        // The head action is still in the ring, so it can be sent again. requestOutstanding must
        // be cleared before this event is raised, or request() refuses the retry as busy.
        perform(b);
        return;
    }
    const char* name = event == NdHexBusy                 ? "NdHexBusy"
                       : event == NdHexTxBufferOverflow   ? "NdHexTxBufferOverflow"
                       : event == NdHexSetTypeUnsupported ? "NdHexSetTypeUnsupported"
                                                          : nullptr;
    if (name != nullptr) {
        const NdNxtiAction& a = headAction(b);
        nxLogError(kMod, "Received a %s. actionHead: %d, actionCount: %d, actionType: %s, id: %04X",
                   name, b->head, b->count, kindName(a.kind), a.id);
    }
}
