// The NX.Bus system module of the bridge: an inverter/charger system behind a CAN interface
// device, its AC-input companion, its polls and writes, and the tunnel item that lends the
// system to a configurator through NX.Can register 0x0030.
#include "cangate_nxbus_module.hpp"
#include "cangate_bridge.hpp"
#include "cangate_modules.hpp"
#include "cangate_nxbus.hpp"

#include "J1939/J1939.hpp"
#include "io/nx_remote_dev.hpp"
#include "io/nx_stream.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "nxcan/nxcan_tunnel.hpp"
#include "types/nx_dbus_item.hpp"

#include <cstring>
#include <new>

namespace {

// Who holds the tunnel. Both ends of the pair relay without a state of their own, so the
// lending is followed here from the messages that pass: an open request of a caller, the
// system's answer to it, its close confirmation.
enum class NxbusLent : uint8_t { Closed, Opening, Open };

// A lent tunnel that passes nothing for this long (10 s) is taken as closed: the configurator
// may have gone without closing; the system has its own idle rule and refuses a new open
// request while it still holds the tunnel.
constexpr uint16_t NXBUS_TUNNEL_IDLE_TICKS = 200;

struct NxbusData {
    NxCanNxbus m;
    NxCanService* service;
    NxCanTunnel tunnel;  // the CAN end, bound to the system device
    NxRemoteDev itemEnd; // the tunnel item's end
    NxbusLent lent;
    uint16_t idle;
    char opener[256]; // unique bus name of the caller that opened; empty for a local set
};

NxbusData* nxTunnelOwner = nullptr; // the system created last holds the program's CAN tunnel

void nxbusFrame(void* ctx, NxCanBridgeDevice*) {
    if (const J1939Msg* msg = j1939RxMsg()) {
        nxbusCanRxSystem(&static_cast<NxbusData*>(ctx)->m, j1939IdPgn(msg->msgId));
    }
}

void nxbusCompanionFrame(void* ctx, NxCanBridgeDevice*) {
    if (const J1939Msg* msg = j1939RxMsg()) {
        nxbusCanRxCompanion(&static_cast<NxbusData*>(ctx)->m, j1939IdPgn(msg->msgId));
    }
}

void nxbusReg(void* ctx, NxCanBridgeDevice*, NxCanRegKind kind, uint16_t reg) {
    if (kind == NXCAN_REG_VALUE) {
        nxbusCanRegValue(&static_cast<NxbusData*>(ctx)->m, reg);
    }
}

void nxbusTick(NxCanService* s, int) {
    auto* d = static_cast<NxbusData*>(s->moduleData);
    if (d->lent != NxbusLent::Closed && d->idle != 0 && --d->idle == 0) {
        d->lent = NxbusLent::Closed;
    }
    NxCanNxbus* m = &d->m;
    if (m->pollCountdown == 0 || --m->pollCountdown == 0) {
        m->request0100 = m->request0102 = m->requestEeff = m->request127506 = 1;
        m->pollCountdown = NXBUS_CAN_POLL_TICKS;
    }
}

void nxbusUpdate(NxCanService* s) {
    NxCanNxbus* m = &static_cast<NxbusData*>(s->moduleData)->m;
    const NxCanDevice* dev = &s->device->dev;
    if (m->phaseCount != 1 && (dev->flags & J1939_NMT_F_LOST)) {
        nxbusCanSystemLost(m);
    }
    if (m->write0202 && nxCanRegTxStartDev(dev, 0x0202)) {
        nxOutU32Le(m->wanted0202);
        j1939SfTxEnd();
        m->write0202 = 0;
    }
    if (m->request0200 && nxCanRegRequestDevMask(dev, 0x0200, 0xFF00)) {
        m->request0200 = 0;
    }
    if (m->request0100 && nxCanRegRequestDev(dev, 0x0100)) {
        m->request0100 = 0;
    }
    if (m->request0102 && nxCanRegRequestDev(dev, 0x0102)) {
        m->request0102 = 0;
    }
    if (m->requestEeff && nxCanRegRequestDev(dev, 0xEEFF)) {
        m->requestEeff = 0;
    }
    // DC detailed status (127506 = 0x1F212) for the state of charge.
    if (m->request127506 && j1939SendRequest(dev->nad, 1, 0xF212)) {
        m->request127506 = 0;
    }
}

// A register value message with a 16-bit value and a 16-bit zero; 0 when no frame is free.
int nxbusWrite16(const NxCanDevice* dev, uint16_t reg, uint16_t value) {
    if (!nxCanRegTxStartDev(dev, reg)) {
        return 0;
    }
    nxOutU16Le(value);
    nxOutU16Le(0);
    j1939SfTxEnd();
    return 1;
}

int nxbusSet(NxItem* item, void* ctx, const NxVariant* value) {
    auto* d = static_cast<NxbusData*>(ctx);
    const NxCanDevice* dev = &d->service->device->dev;
    if (item == &d->m.mode) {
        NxVariant v = *value;
        if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
            return 0;
        }
        nxVariantToN32(&v, 1);
        nxVariantFromN32(&v, NX_UN8);
        if (!nxCanRegTxStartDev(dev, 0x0200)) {
            return 0;
        }
        const uint8_t bytes[4] = {v.value.Un8, 0, 0, 0};
        nxOutBuf(bytes, sizeof bytes);
        j1939SfTxEnd();
        return 1;
    }
    uint16_t raw;
    if (!nxbusCanTenthsRaw(value, &raw)) {
        return 0;
    }
    if (item == &d->m.currentLimit) {
        uint16_t reg;
        return nxbusCanCurrentLimitRegister(&d->m, &reg) && nxbusWrite16(dev, reg, raw);
    }
    return nxbusWrite16(dev, 0xEEFE, raw);
}

// The first command of a tunnel value whose messages are whole, or -1.
int nxbusTunnelFirst(const NxVariant* value) {
    if (value->type.tp != NX_HEAP || value->value.Ptr == nullptr || value->type.len < 2) {
        return -1;
    }
    return static_cast<const uint8_t*>(value->value.Ptr)[0];
}

bool nxbusTunnelHas(const NxVariant* value, uint8_t command) {
    const auto* bytes = static_cast<const uint8_t*>(value->value.Ptr);
    const size_t n = value->type.len;
    for (size_t at = 0; at + 2 <= n; at += 2 + bytes[at + 1]) {
        if (bytes[at] == command) {
            return true;
        }
    }
    return false;
}

// A caller's SetValue of the tunnel item. While the tunnel is lent only its opener may talk
// through it; another caller's open request is answered busy here, as a server that is not
// closed answers it, and anything else of it is refused.
int nxbusTunnelSet(NxItem* item, void* ctx, const NxVariant* value) {
    auto* d = static_cast<NxbusData*>(ctx);
    const int first = nxbusTunnelFirst(value);
    if (first < 0) {
        return itemSetValueCb(item, &d->itemEnd, value); // refuses it
    }
    const char* sender = nxDbusCurrentSender();
    const char* caller = sender ? sender : "";
    if (d->lent != NxbusLent::Closed && std::strcmp(caller, d->opener) != 0) {
        if (first != NX_REMOTE_DEV_MSG_OPEN) {
            return 0;
        }
        if (d->itemEnd.txBegin(&d->itemEnd)) {
            const uint8_t busy[2] = {NX_REMOTE_DEV_REFUSED_BUSY & 0xFF,
                                     NX_REMOTE_DEV_REFUSED_BUSY >> 8};
            nxRemoteDevWriteMsg(NX_REMOTE_DEV_MSG_REFUSED, busy, sizeof busy);
            d->itemEnd.txEnd(&d->itemEnd);
        }
        NxVariant owned = *value;
        nxVariantFree(&owned);
        return 1;
    }
    const bool opens =
        d->lent == NxbusLent::Closed && nxbusTunnelHas(value, NX_REMOTE_DEV_MSG_OPEN);
    if (!itemSetValueCb(item, &d->itemEnd, value)) {
        return 0;
    }
    if (opens) {
        d->lent = NxbusLent::Opening;
        std::strncpy(d->opener, caller, sizeof d->opener - 1);
        d->opener[sizeof d->opener - 1] = '\0';
    }
    d->idle = NXBUS_TUNNEL_IDLE_TICKS;
    return 1;
}

// A message of the system on its way to the item: it decides whether the tunnel is lent.
void nxbusTunnelFromSystem(NxRemoteDev* dev, uint8_t command, const NxVariant* value,
                           const uint8_t* payload, uint8_t n) {
    NxbusData* d = nxTunnelOwner;
    if (d != nullptr && dev == &d->tunnel.dev) {
        if (command == NX_REMOTE_DEV_MSG_OPENED && d->lent == NxbusLent::Opening) {
            d->lent = NxbusLent::Open;
        } else if (command == NX_REMOTE_DEV_MSG_CLOSED || command == NX_REMOTE_DEV_MSG_REFUSED) {
            d->lent = NxbusLent::Closed;
        }
        d->idle = NXBUS_TUNNEL_IDLE_TICKS;
    }
    nxRemoteDevForward(dev, command, value, payload, n);
}

void nxbusFree(void* data) {
    auto* d = static_cast<NxbusData*>(data);
    if (nxTunnelOwner == d) {
        nxTunnelRelease(&d->tunnel);
        nxTunnelOwner = nullptr;
    }
    delete d;
}

int nxbusCreate(NxCanService* s) {
    auto* d = new (std::nothrow) NxbusData{};
    if (d == nullptr) {
        return 0;
    }
    d->service = s;
    s->moduleData = d;
    s->freeModuleData = nxbusFree;
    nxbusCanReset(&d->m);
    nxbusCanAddItems(&d->m, &s->root);
    nxItemSetSetValueCallback(&d->m.mode, nxbusSet, d);
    nxItemSetSetValueCallback(&d->m.currentLimit, nxbusSet, d);
    nxItemSetSetValueCallback(&d->m.maxChargeCurrent, nxbusSet, d);
    s->tick = nxbusTick;
    s->update = nxbusUpdate;
    s->device->rx = NxCanRxHandler{.next = nullptr,
                                   .frame = nxbusFrame,
                                   .reg = nxbusReg,
                                   .ctx = d,
                                   .filter = s->device,
                                   .linked = 0};
    bridgeRxHandlerAdd(&s->device->rx);
    nxbusAttachCompanion(s);

    // The item's end talks, unchanged, to register 0x0030 of the system; the system created
    // last owns the program's tunnel.
    nxTunnelInit(&d->tunnel, &s->device->dev.nad, 0, NX_REMOTE_DEV_CLIENT);
    NxVariant empty;
    nxVariantHeap(&empty, 0);
    d->m.tunnel.value = empty;
    nxItemAddByPath(&s->root, "Interfaces/Ql2/Tunnel", &d->m.tunnel);
    nxRemoteDevItemInit(&d->itemEnd, &d->m.tunnel, NX_REMOTE_DEV_SERVER);
    nxRemoteDevConnect(&d->tunnel.dev, &d->itemEnd);
    nxRemoteDevSetRxCallback(&d->tunnel.dev, nxbusTunnelFromSystem, &d->itemEnd);
    nxItemSetSetValueCallback(&d->m.tunnel, nxbusTunnelSet, d);
    nxTunnelOwner = d;
    return 1;
}

} // namespace

void nxbusAttachCompanion(NxCanService* s) {
    auto* d = static_cast<NxbusData*>(s->moduleData);
    if (d == nullptr || d->m.companion != nullptr) {
        return;
    }
    // The AC-input side claims with the next unique number of the same maker.
    const uint32_t wanted = s->device->dev.name.low.w + 1;
    for (NxCanDevice* dev = j1939NmtFirst(); dev != nullptr; dev = dev->next) {
        if (dev->name.low.w != wanted) {
            continue;
        }
        NxCanBridgeDevice* companion = bridgeDevice(dev);
        d->m.companion = dev;
        if (companion->rx.linked) {
            bridgeRxHandlerRemove(&companion->rx);
        }
        companion->rx = NxCanRxHandler{.next = nullptr,
                                       .frame = nxbusCompanionFrame,
                                       .reg = nullptr,
                                       .ctx = d,
                                       .filter = companion,
                                       .linked = 0};
        bridgeRxHandlerAdd(&companion->rx);
        return;
    }
}

const NxCanModule cangateNxbusModule = {.name = "nxbus system", .create = nxbusCreate};
