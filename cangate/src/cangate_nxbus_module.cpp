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

struct NxbusData {
    NxCanNxbus m;
    NxCanService* service;
    NxCanTunnel tunnel;  // the CAN end, bound to the system device
    NxRemoteDev itemEnd; // the tunnel item's end
    NxCanNxbusLend lend;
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
    nxbusCanLendTick(&d->lend);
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

// A caller's SetValue of the tunnel item: relayed unless the tunnel is lent to another caller,
// whose open request is answered busy here, and whose anything else is refused.
int nxbusTunnelSet(NxItem* item, void* ctx, const NxVariant* value) {
    auto* d = static_cast<NxbusData*>(ctx);
    if (value->type.tp != NX_HEAP || value->value.Ptr == nullptr) {
        return 0;
    }
    const auto* bytes = static_cast<const uint8_t*>(value->value.Ptr);
    const size_t n = value->type.len;
    const char* sender = nxDbusCurrentSender();
    const char* caller = sender ? sender : "";
    switch (nxbusCanLendCheck(&d->lend, caller, bytes, n)) {
    case NxbusLendVerdict::Refuse:
        return 0;
    case NxbusLendVerdict::Busy: {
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
    case NxbusLendVerdict::Relay:
        break;
    }
    // The item end parses (and on success frees) the value; read what lends it first.
    uint8_t copy[NX_REMOTE_DEV_ITEM_BUFFER];
    const size_t kept = n < sizeof copy ? n : sizeof copy;
    std::memcpy(copy, bytes, kept);
    if (!itemSetValueCb(item, &d->itemEnd, value)) {
        return 0;
    }
    nxbusCanLendRelayed(&d->lend, caller, copy, kept);
    return 1;
}

// A message of the system on its way to the item: it decides whether the tunnel is lent.
void nxbusTunnelFromSystem(NxRemoteDev* dev, uint8_t command, const NxVariant* value,
                           const uint8_t* payload, uint8_t n) {
    NxbusData* d = nxTunnelOwner;
    if (d != nullptr && dev == &d->tunnel.dev) {
        nxbusCanLendFromSystem(&d->lend, command);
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
    bridgeRxListen(&s->device->rx, s->device, nxbusFrame, nxbusReg, d);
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
        bridgeRxListen(&companion->rx, companion, nxbusCompanionFrame, nullptr, d);
        return;
    }
}

const NxCanModule cangateNxbusModule = {.name = "nxbus system", .create = nxbusCreate};
