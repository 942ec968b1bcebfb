// The solar charger and charger modules of the bridge: one service per system of chargers of
// one device kind and instance, following its master, over the decoders of cangate_charger.
#include "cangate_charger_module.hpp"
#include "cangate_bridge.hpp"
#include "cangate_charger.hpp"
#include "cangate_modules.hpp"

#include "J1939/J1939.hpp"
#include "io/nx_stream.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "plt/nx_log.hpp"

#include <cstddef>
#include <iterator>
#include <new>

namespace {

constexpr const char* kModule = "nxcan";
constexpr uint8_t kTimeout = 8;

// One allocation per system. The service holds it as moduleData and chargerFree releases it. The
// handlers carry its address as their context and the item rows address its items by offset, so it
// must not move while the service lives.
struct ChargerData {
    NxCanCharger c;
    NxCanService* service;
    NxCanRxHandler moduleRx; // the variant's frames of the master
};

// The offsets passed in count from NxCanCharger. Adding offsetof(ChargerData, c) makes them count
// from the module data, so a field placed before c shifts the rows correctly.
constexpr NxCanItemRow row(const char* path, NxVariantFmt fmt, size_t offset,
                           uint8_t timeout = kTimeout) {
    return {.path = path,
            .fmt = fmt,
            .offset = static_cast<uint32_t>(offsetof(ChargerData, c) + offset),
            .timeout = timeout,
            .reserved = 0,
            .rateMs = 0};
}
#define CH(member) offsetof(NxCanCharger, member)
// Item n of an array member: CH_AT(dcVoltage, 2) is the offset of dcVoltage plus two NxItem sizes.
#define CH_AT(member, n) (offsetof(NxCanCharger, member) + (n) * sizeof(NxItem))

const NxCanItemRow kCommonRows[] = {
    row("State", {0, nullptr}, CH(state)),
    row("Mode", {0, nullptr}, CH(mode)),
    row("ErrorCode", {0, nullptr}, CH(errorCode)),
    row("Relay/0/State", {0, nullptr}, CH(relayState)),
    row("Alarms/LowVoltage", {0, nullptr}, CH(alarmLowVoltage)),
    row("Alarms/HighVoltage", {0, nullptr}, CH(alarmHighVoltage)),
    row("NrOfOutputs", {0, nullptr}, CH(nrOfOutputs), 0),
};

const NxCanItemRow kSolarRows[] = {
    row("Dc/0/Voltage", {2, "V"}, CH_AT(dcVoltage, 0)),
    row("Dc/0/Current", {1, "A"}, CH_AT(dcCurrent, 0)),
    row("Dc/0/Temperature", {0, " degrees"}, CH(dcTemperature)),
    row("Pv/V", {2, "V"}, CH(pvVoltage)),
    row("Pv/I", {1, "A"}, CH(pvCurrent)),
    row("Yield/System", {2, "kWh"}, CH(yieldSystem), 0),
    row("Yield/User", {2, "kWh"}, CH(yieldUser), 0),
    row("Yield/Power", {0, "W"}, CH(yieldPower), 0),
    row("History/Daily/0/Yield", {2, "kWh"}, CH_AT(historyYield, 0)),
    row("History/Daily/0/MaxPower", {0, "W"}, CH_AT(historyMaxPower, 0)),
    row("History/Daily/1/Yield", {2, "kWh"}, CH_AT(historyYield, 1)),
    row("History/Daily/1/MaxPower", {0, "W"}, CH_AT(historyMaxPower, 1)),
};

// Of these items only Ac/In/CurrentLimit gets a write callback, and chargerCreate attaches it for
// this variant alone.
const NxCanItemRow kAcRows[] = {
    row("Dc/0/Voltage", {2, "V"}, CH_AT(dcVoltage, 0)),
    row("Dc/0/Current", {1, "A"}, CH_AT(dcCurrent, 0)),
    row("Dc/0/Temperature", {0, " degrees"}, CH(dcTemperature)),
    row("Dc/1/Voltage", {2, "V"}, CH_AT(dcVoltage, 1)),
    row("Dc/1/Current", {1, "A"}, CH_AT(dcCurrent, 1)),
    row("Dc/2/Voltage", {2, "V"}, CH_AT(dcVoltage, 2)),
    row("Dc/2/Current", {1, "A"}, CH_AT(dcCurrent, 2)),
    row("Ac/In/L1/I", {1, "A"}, CH(acInCurrent)),
    row("Ac/In/L1/P", {0, "W"}, CH(acInPower)),
    row("Ac/In/CurrentLimit", {1, "A"}, CH(acInCurrentLimit)),
};
#undef CH
#undef CH_AT

uint8_t instanceOf(const NxCanDevice* dev) {
    // The low byte of the NAME's high word joins the 3-bit lower and the 5-bit upper instance
    // field. A byte of 0x0D gives instance 13, from lower part 5 and upper part 1.
    return static_cast<uint8_t>(dev->name.high.w & 0xFF);
}

// Ready members: devices of the master's kind at the system's instance; active ones also sent
// converter status lately.
void countMembers(const NxCanService* s, unsigned* ready, unsigned* active) {
    *ready = *active = 0;
    // The kind is read from the present master, while the instance is the one stored at creation.
    // A master that changes its own instance therefore stops counting as a member of its system.
    const uint8_t kind = s->device->dev.deviceKind;
    for (NxCanDevice* d = j1939NmtFirst(); d != nullptr; d = d->next) {
        if (d->name.high.fields.function != CANGATE_FN_CHARGER || !j1939NmtDevReady(d) ||
            d->deviceKind != kind || instanceOf(d) != s->systemInstance) {
            continue;
        }
        ++*ready;
        // Active is counted inside ready, so it can't exceed it. A member that is ready but sent
        // no converter status lately raises the first count only.
        if (bridgeDevice(d)->converterStatusCount != 0) {
            ++*active;
        }
    }
}

void chargerFrameCommon(void* ctx, NxCanBridgeDevice*) {
    const J1939Msg* msg = j1939RxMsg();
    // The decoder gets the PGN without the data page, so the page has to be tested here. Otherwise
    // a page 0 frame with the same number would be decoded as one of page 1.
    if (msg != nullptr && j1939IdDp(msg->msgId) == 1) {
        chargerRxCommon(&static_cast<ChargerData*>(ctx)->c, j1939IdPgn(msg->msgId));
    }
}

void chargerFrameVariant(void* ctx, NxCanBridgeDevice*) {
    const J1939Msg* msg = j1939RxMsg();
    if (msg != nullptr && j1939IdDp(msg->msgId) == 1) {
        chargerRxVariant(&static_cast<ChargerData*>(ctx)->c, j1939IdPgn(msg->msgId));
    }
}

void chargerReg(void* ctx, NxCanBridgeDevice*, NxCanRegKind kind, uint16_t reg) {
    // Register events of another kind carry no value for the decoder to read from the stream, so
    // they stop here.
    if (kind == NXCAN_REG_VALUE) {
        chargerRegValue(&static_cast<ChargerData*>(ctx)->c, reg);
    }
}

void chargerTickService(NxCanService* s, int) {
    auto* d = static_cast<ChargerData*>(s->moduleData);
    unsigned ready;
    unsigned active;
    countMembers(s, &ready, &active);
    // The pointer is fetched again on each tick because a c_str() result goes stale once the
    // string is changed.
    d->c.name = s->name.c_str();
    chargerTick(&d->c, active);
}

// One flag: its request or write; the flag is cleared when the message could be queued.
bool chargerRequest(ChargerData* d, uint16_t flag) {
    // The target is whichever device is master when the request goes out. A flag raised before a
    // change of master is thus served by the new one.
    const NxCanDevice* dev = &d->service->device->dev;
    switch (flag) {
    case CHARGER_REQ_HISTORY:
        // The mask leaves the two low bits open, so one request covers registers 0xEDD0 to 0xEDD3.
        return nxCanRegRequestDevMask(dev, 0xEDD0, 0xFFFC);
    case CHARGER_REQ_USER_YIELD:
        return nxCanRegRequestDevMask(dev, 0xEDDC, 0xFFFE);
    case CHARGER_REQ_ERROR_CODE:
        return nxCanRegRequestDev(dev, 0xEDDA);
    case CHARGER_REQ_MEMBER_COUNT: {
        unsigned ready;
        unsigned active;
        countMembers(d->service, &ready, &active);
        // Nothing is sent for this flag. The count of ready members is taken on the spot, and the
        // flag is done at once.
        d->c.singleMember = ready == 1;
        return true;
    }
    case CHARGER_REQ_WRITE_0202:
        // The payload may be written only after the start succeeded. On failure the flag stays set
        // and the next update pass tries again.
        if (!nxCanRegTxStartDev(dev, 0x0202)) {
            return false;
        }
        nxOutU32Le(d->c.wanted0202);
        j1939SfTxEnd();
        return true;
    case CHARGER_REQ_AC_LIMIT:
        // Three open bits cover 0x0210 to 0x0217, which includes 0x0214, the register that
        // chargerSet writes.
        return nxCanRegRequestDevMask(dev, 0x0210, 0xFFF8);
    case CHARGER_REQ_YIELD_POWER:
        return nxCanRegRequestDev(dev, 0xEDBC);
    case CHARGER_REQ_OUTPUTS:
        return nxCanRegRequestDev(dev, 0xEDDE);
    default:
        return true;
    }
}

void chargerUpdateService(NxCanService* s) {
    auto* d = static_cast<ChargerData*>(s->moduleData);
    // Walks the flags from bit 0 to bit 7. CHARGER_CONFIG_ERROR in bit 15 lies beyond the end and
    // is left alone, as it is a state and not a request. One flag that can't be served does not
    // hold up the later ones.
    for (uint16_t flag = 1; flag <= CHARGER_REQ_OUTPUTS; flag = static_cast<uint16_t>(flag << 1)) {
        if ((d->c.requestFlags & flag) && chargerRequest(d, flag)) {
            d->c.requestFlags &= static_cast<uint16_t>(~flag);
        }
    }
}

// Serves two items: mode is recognised by its address and anything else is taken for the AC input
// current limit. Attaching this callback to a third item needs a branch of its own. The item
// itself is not changed here; 0 tells that nothing was sent.
int chargerSet(NxItem* item, void* ctx, const NxVariant* value) {
    auto* d = static_cast<ChargerData*>(ctx);
    const NxCanDevice* dev = &d->service->device->dev;
    if (item == &d->c.mode) {
        uint8_t bytes[4];
        // The value is converted before the transmission starts, so a value that is no number
        // can't leave a message begun but not ended.
        if (!chargerModeBytes(value, bytes) || !nxCanRegTxStartDev(dev, 0x0200)) {
            return 0;
        }
        nxOutBuf(bytes, sizeof bytes);
        j1939SfTxEnd();
        return 1;
    }
    uint16_t raw;
    if (!chargerCurrentLimitRaw(value, &raw) || !nxCanRegTxStartDev(dev, 0x0214)) {
        return 0;
    }
    // The limit fills the low half of a four-byte value and zeros fill the rest: 16 A is raw 160
    // and goes out as A0 00 00 00.
    nxOutU16Le(raw);
    nxOutU16Le(0);
    j1939SfTxEnd();
    return 1;
}

// Points both handlers at the given master: the device's own one takes the common frames and
// registers, moduleRx the frames of the variant. The handler of a former master is not touched
// here, so chargerTakeOver unlinks that one itself.
void linkMaster(ChargerData* d, NxCanBridgeDevice* master) {
    NxCanRxHandler* rx = &master->rx;
    bridgeRxListen(rx, master, chargerFrameCommon, chargerReg, d);
    // The handler must be out of the list before its filter changes and it is added again; adding
    // it while linked would enter it twice.
    if (d->moduleRx.linked) {
        bridgeRxHandlerRemove(&d->moduleRx);
    }
    d->moduleRx.filter = master;
    // A plain charger has no variant decoder, so its moduleRx is never linked.
    if (d->moduleRx.frame != nullptr) {
        bridgeRxHandlerAdd(&d->moduleRx);
    }
}

void chargerFree(void* data) {
    auto* d = static_cast<ChargerData*>(data);
    // The handler is part of the memory about to be freed, so it has to leave the list first.
    if (d->moduleRx.linked) {
        bridgeRxHandlerRemove(&d->moduleRx);
    }
    delete d;
}

int chargerCreate(NxCanService* s, ChargerVariant variant) {
    // The braces zero the items, which chargerReset leaves as they are. Without memory the service
    // is still untouched when 0 is returned.
    auto* d = new (std::nothrow) ChargerData{};
    if (d == nullptr) {
        return 0;
    }
    d->service = s;
    chargerReset(&d->c, variant);
    // Has to be set before bridgeAddItemRows, which gets only the service and offsets into this
    // data.
    s->moduleData = d;
    s->freeModuleData = chargerFree;
    // Fixed for the life of the system; membership is later judged against this number and not
    // against the master's current NAME.
    s->systemInstance = instanceOf(&s->device->dev);
    bridgeAddItemRows(kCommonRows, std::size(kCommonRows), s);
    if (variant == ChargerVariant::Solar) {
        bridgeAddItemRows(kSolarRows, std::size(kSolarRows), s);
    } else if (variant == ChargerVariant::AcInput) {
        bridgeAddItemRows(kAcRows, std::size(kAcRows), s);
        nxItemSetSetValueCallback(&d->c.acInCurrentLimit, chargerSet, d);
    }
    nxItemSetSetValueCallback(&d->c.mode, chargerSet, d);
    s->tick = chargerTickService;
    s->update = chargerUpdateService;
    // Filled in completely before linkMaster, which reads linked and frame to decide what to
    // remove and add.
    d->moduleRx =
        NxCanRxHandler{.next = nullptr,
                       .frame = variant == ChargerVariant::Plain ? nullptr : chargerFrameVariant,
                       .reg = nullptr,
                       .ctx = d,
                       .filter = s->device,
                       .linked = 0};
    linkMaster(d, s->device);
    return 1;
}

int solarCreate(NxCanService* s) {
    return chargerCreate(s, ChargerVariant::Solar);
}
int acChargerCreate(NxCanService* s) {
    return chargerCreate(s, ChargerVariant::AcInput);
}
int plainChargerCreate(NxCanService* s) {
    return chargerCreate(s, ChargerVariant::Plain);
}

// Does not return, so callers need no code for a system that is gone. Both handlers are unlinked
// before the service is removed.
[[noreturn]] void chargerRemoveSystem(NxCanService* s) {
    auto* d = static_cast<ChargerData*>(s->moduleData);
    if (d->moduleRx.linked) {
        bridgeRxHandlerRemove(&d->moduleRx);
    }
    if (s->device->rx.linked) {
        bridgeRxHandlerRemove(&s->device->rx);
    }
    bridgeServiceRemove(s);
}

// Device D offered to system S with at most one active member: 1 when D became its master.
int chargerTakeOver(NxCanService* s, NxCanBridgeDevice* dev) {
    auto* d = static_cast<ChargerData*>(s->moduleData);
    NxCanBridgeDevice* master = s->device;
    if (dev->dev.deviceKind != master->dev.deviceKind) {
        return 0;
    }
    // The device may already belong to a system, this one or another. If that system has no ready
    // member left, its removal ends the program and nothing below runs.
    if (NxCanService* t = dev->service; t != nullptr) {
        unsigned ready;
        unsigned active;
        countMembers(t, &ready, &active);
        if (ready == 0) {
            nxLogInfo(kModule, "%s: switching master: %u -> ?", s->name.c_str(), dev->dev.nad);
            chargerRemoveSystem(t);
        }
        // A device of this system that moved to another instance is detached: its handler is
        // unlinked and its context cleared, and 0 lets the typing go on.
        if (t == s && instanceOf(&dev->dev) != s->systemInstance) {
            if (dev->rx.linked) {
                bridgeRxHandlerRemove(&dev->rx);
            }
            dev->rx.ctx = nullptr;
            return 0;
        }
    }
    if (instanceOf(&dev->dev) != s->systemInstance) {
        return 0;
    }
    // The present master offered again needs no relinking, and its values are not requested anew.
    if (dev == master) {
        return 1;
    }
    nxLogInfo(kModule, "%s: switching master: %u -> %u", s->name.c_str(), master->dev.nad,
              dev->dev.nad);
    // Without this the old master's common frames would go on filling the same items beside those
    // of the new one.
    if (instanceOf(&master->dev) == s->systemInstance && master->rx.linked) {
        bridgeRxHandlerRemove(&master->rx);
    }
    dev->service = s;
    s->device = dev;
    linkMaster(d, dev);
    dev->dev.udfFlags |= NXCAN_UDF_REQUEST;
    dev->dev.requestFlags |= 1;
    // The new master's registers have not been read yet, so those of its kind are requested. The
    // flags are only set here; chargerUpdateService sends the requests, by then to the new device.
    if (dev->dev.deviceKind == CHARGER_KIND_AC_INPUT) {
        d->c.requestFlags |= CHARGER_REQ_AC_LIMIT;
    } else if (dev->dev.deviceKind == CHARGER_KIND_SOLAR) {
        d->c.requestFlags |= CHARGER_REQ_HISTORY | CHARGER_REQ_USER_YIELD | CHARGER_REQ_YIELD_POWER;
    }
    d->c.requestFlags |= CHARGER_REQ_OUTPUTS;
    return 1;
}

} // namespace

// Checks in a fixed order: an empty system is removed first, then a system with several active
// members keeps its master, and only with none or one active is the device considered as master.
int chargerOffer(NxCanService* s, NxCanBridgeDevice* device) {
    unsigned ready;
    unsigned active;
    countMembers(s, &ready, &active);
    if (ready == 0) {
        nxLogInfo(kModule, "%s: switching master: %u -> ?", s->name.c_str(), s->device->dev.nad);
        nxLogInfo(kModule, "%s: empty system", s->name.c_str());
        chargerRemoveSystem(s);
    }
    if (active > 1) {
        return 1;
    }
    return chargerTakeOver(s, device);
}

// The three modules differ only in the variant their create function passes on, which selects the
// item rows, the frame decoder and the writable items.
const NxCanModule cangateSolarChargerModule = {.name = "solar charger", .create = solarCreate};
const NxCanModule cangateAcChargerModule = {.name = "charger with AC input",
                                            .create = acChargerCreate};
const NxCanModule cangateChargerModule = {.name = "charger", .create = plainChargerCreate};
