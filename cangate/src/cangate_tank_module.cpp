// The tank and generator modules of the bridge: services over the decoders of cangate_tank and
// cangate_genset, the writes that command the devices, and the generator's request timers.
#include "cangate_bridge.hpp"
#include "cangate_genset.hpp"
#include "cangate_modules.hpp"
#include "cangate_tank.hpp"

#include "J1939/J1939.hpp"
#include "nmea2k/n2k_gf.hpp"
#include "plt/nx_product.hpp"

#include <cstddef>
#include <iterator>
#include <new>

namespace {

constexpr uint8_t kTimeout = 8;
constexpr uint8_t kTankPgnHigh = 1; // 127505 = 0x1F211
constexpr uint16_t kTankPgnLow16 = 0xF211;

// ---- Tank -----------------------------------------------------------------------------------

struct TankData {
    // kTankRows addresses the items in here by byte offset, so the struct must stay a layout on
    // which offsetof works.
    NxCanTank tank;
    // Back pointer to the service, through which a write finds the device to command.
    NxCanService* service;
    uint8_t productSet; // the identity items exist only after the create operation
};

// The row's offset counts from the start of TankData, the block tankCreate stores as moduleData,
// so the position of the member tank is added to an offset within NxCanTank.
constexpr NxCanItemRow tankRow(const char* path, NxVariantFmt fmt, size_t offset) {
    return {.path = path,
            .fmt = fmt,
            .offset = static_cast<uint32_t>(offsetof(TankData, tank) + offset),
            .timeout = kTimeout,
            .reserved = 0,
            .rateMs = 0};
}

const NxCanItemRow kTankRows[] = {
    tankRow("Level", {1, "%"}, offsetof(NxCanTank, level)),
    tankRow("FluidType", {0, nullptr}, offsetof(NxCanTank, fluidType)),
    tankRow("Capacity", {4, "m3"}, offsetof(NxCanTank, capacity)),
    tankRow("Remaining", {4, "m3"}, offsetof(NxCanTank, remaining)),
};

// The listener passes on other PGNs too, so the PGN is checked before the decoder, which reads the
// payload from the current input stream, touches the items.
void tankFrame(void* ctx, NxCanBridgeDevice*) {
    const J1939Msg* msg = j1939RxMsg();
    if (msg != nullptr && j1939IdPgn(msg->msgId) == TANK_PGN_FLUID_LEVEL) {
        tankRxFluidLevel(&static_cast<TankData*>(ctx)->tank);
    }
}

// A command group function for the fluid level with two parameters: the tank instance and one
// field.
int tankCommand(TankData* d, uint8_t field, const NxVariant* value) {
    NxCanBridgeDevice* device = d->service->device;
    // Without a device, or when the command cannot be started, 0 is returned before any parameter
    // is added. The PGN goes in as two parts: 1 and 0xF211 make 0x1F211, which is 127505.
    if (device == nullptr || !n2kGfCommandStart(device->dev.nad, kTankPgnHigh, kTankPgnLow16)) {
        return 0;
    }
    NxVariant instance;
    // Parameter 1 tells the sender which tank is meant; the second parameter carries the new value
    // under its field number, 2 for the fluid type or 4 for the capacity.
    n2kGfAddParam(1, nxVariantUn8(&instance, d->tank.instance));
    n2kGfAddParam(field, value);
    n2kGfSend();
    return 1;
}

// One callback serves both writable items and tells them apart by address: the fluid type is
// matched first, anything else is taken as the capacity. The written value is only sent, not
// stored here; tankRxFluidLevel updates the item when the sender reports its fluid level.
int tankSet(NxItem* item, void* ctx, const NxVariant* value) {
    auto* d = static_cast<TankData*>(ctx);
    NxVariant out;
    if (item == &d->tank.fluidType) {
        uint8_t type;
        // The && keeps type from being read unset: a refused value, such as 6, returns 0 before a
        // command is started.
        return tankFluidTypeValue(value, &type) && tankCommand(d, 2, nxVariantUn8(&out, type));
    }
    uint32_t raw;
    if (!tankCapacityRaw(value, &raw)) {
        return 0;
    }
    const NxCanDevice* dev = d->service->device != nullptr ? &d->service->device->dev : nullptr;
    // A missing device gives 0 here only so that the code can go on; tankCommand then refuses the
    // write.
    const int reversed =
        dev != nullptr ? tankCapacityReversed(dev->productCode, dev->softwareVersion) : 0;
    // The sender is the affected product but its firmware version is unreadable, so the byte order
    // is unknown. The write is refused, as a wrong guess would set a quite different capacity.
    if (reversed < 0) {
        return 0;
    }
    // Example: 0.5 m3 is 5000 counts, 0x00001388. A sender that needs the reversed order gets
    // 0x88130000, any other gets 0x00001388.
    return tankCommand(d, 4, nxVariantUn32(&out, reversed ? tankReverseBytes(raw) : raw));
}

// Installed as freeModuleData, so it gets the block as void* and must cast it to the type
// tankCreate allocated, or the wrong destructor would run.
void tankFree(void* data) {
    delete static_cast<TankData*>(data);
}

void setProduct(NxCanService* s, uint16_t productId) {
    NxVariant v;
    nxItemSetLocal(&s->productId, nxVariantUn16(&v, productId));
    nxItemSetLocal(&s->productName, nxVariantStr(&v, nxProductName(productId)));
}

// Neither senders of other makers nor the generators report an NX.Can product id: the service
// shows the one that stands for them, set once its identity items exist.
void setProductOnce(NxCanService* s, uint8_t* done, uint16_t productId) {
    // The flag belongs to the module's data, so each service sets its identity once although the
    // callers come here on every update or tick.
    if (!*done) {
        setProduct(s, productId);
        *done = 1;
    }
}

void tankUpdate(NxCanService* s) {
    setProductOnce(s, &static_cast<TankData*>(s->moduleData)->productSet, TANK_PRODUCT_ID);
}

// Running out of memory returns 0 with the service still untouched. The braces zero the block, so
// productSet starts at 0.
int tankCreate(NxCanService* s) {
    auto* d = new (std::nothrow) TankData{};
    if (d == nullptr) {
        return 0;
    }
    d->service = s;
    // A reported instance has four bits, 0 to 15, so 255 cannot be mistaken for one.
    d->tank.instance = 255;
    s->moduleData = d;
    s->freeModuleData = tankFree;
    // The rows hold offsets only and the call gets no base pointer besides the service, so
    // moduleData must be set before it.
    bridgeAddItemRows(kTankRows, std::size(kTankRows), s);
    NxVariant v;
    nxItemSetMin(&d->tank.capacity, nxVariantFloat(&v, 0));
    // The largest whole number of m3 that fits the field: 429496 gives 4294960000 counts, while
    // 429497 would give 4294970000, more than 32 bits hold.
    nxItemSetMax(&d->tank.capacity, nxVariantFloat(&v, 429496));
    nxItemSetDefault(&d->tank.capacity, nxVariantFloat(&v, 0));
    // Only the capacity and the fluid type get a set callback; level and remaining come from the
    // sender alone.
    nxItemSetSetValueCallback(&d->tank.capacity, tankSet, d);
    nxItemSetSetValueCallback(&d->tank.fluidType, tankSet, d);
    s->update = tankUpdate;
    // Last step, since d is handed to tankFrame as its context and has to be complete when a frame
    // arrives.
    bridgeRxListen(&s->device->rx, s->device, tankFrame, nullptr, d);
    return 1;
}

// ---- Generator ------------------------------------------------------------------------------

struct GensetData {
    NxCanGenset genset;
    NxCanService* service;
    uint8_t productSet;
};

// Like tankRow, with offsets from the start of GensetData, but timeout and rate are parameters
// because the generator's rows differ in both.
constexpr NxCanItemRow gensetRow(const char* path, NxVariantFmt fmt, size_t offset, uint8_t timeout,
                                 uint16_t rateMs) {
    return {.path = path,
            .fmt = fmt,
            .offset = static_cast<uint32_t>(offsetof(GensetData, genset) + offset),
            .timeout = timeout,
            .reserved = 0,
            .rateMs = rateMs};
}

// The argument must be a plain digit, as it is both pasted into the path and used as a number.
// GENSET_PHASE_ROWS(2) makes "Ac/L2/Voltage" and the rest, with offsets one NxCanGensetPhase past
// the start of the phase array. The last row has no comma, so the table adds it.
#define GENSET_PHASE_ROWS(n)                                                                       \
    gensetRow("Ac/L" #n "/Voltage", {0, "V"},                                                      \
              offsetof(NxCanGenset, phase) + (n - 1) * sizeof(NxCanGensetPhase) +                  \
                  offsetof(NxCanGensetPhase, voltage),                                             \
              kTimeout, 1000),                                                                     \
        gensetRow("Ac/L" #n "/Current", {1, "A"},                                                  \
                  offsetof(NxCanGenset, phase) + (n - 1) * sizeof(NxCanGensetPhase) +              \
                      offsetof(NxCanGensetPhase, current),                                         \
                  kTimeout, 1000),                                                                 \
        gensetRow("Ac/L" #n "/Power", {0, "W"},                                                    \
                  offsetof(NxCanGenset, phase) + (n - 1) * sizeof(NxCanGensetPhase) +              \
                      offsetof(NxCanGensetPhase, power),                                           \
                  kTimeout, 1000),                                                                 \
        gensetRow("Ac/L" #n "/Frequency", {0, "Hz"},                                               \
                  offsetof(NxCanGenset, phase) + (n - 1) * sizeof(NxCanGensetPhase) +              \
                      offsetof(NxCanGensetPhase, frequency),                                       \
                  kTimeout, 1000)

// Rows for all three phases are always present, whatever NrOfPhases says.
const NxCanItemRow kGensetRows[] = {
    gensetRow("Start", {0, nullptr}, offsetof(NxCanGenset, start), 0, 0),
    gensetRow("StatusCode", {0, nullptr}, offsetof(NxCanGenset, statusCode), kTimeout, 0),
    gensetRow("ErrorCode", {0, nullptr}, offsetof(NxCanGenset, errorCode), kTimeout, 0),
    gensetRow("ModuleId", {0, nullptr}, offsetof(NxCanGenset, moduleId), 0, 0),
    gensetRow("AutoStart", {0, nullptr}, offsetof(NxCanGenset, autoStart), kTimeout, 0),
    gensetRow("Engine/Load", {0, "%"}, offsetof(NxCanGenset, engineLoad), kTimeout, 1000),
    gensetRow("Engine/Speed", {0, "rpm"}, offsetof(NxCanGenset, engineSpeed), kTimeout, 1000),
    gensetRow("Engine/OperatingHours", {0, "s"}, offsetof(NxCanGenset, engineOperatingHours),
              kTimeout, 0),
    gensetRow("Engine/CoolantTemperature", {0, "degrees"},
              offsetof(NxCanGenset, engineCoolantTemperature), kTimeout, 1000),
    gensetRow("Engine/WindingTemperature", {0, "degrees"},
              offsetof(NxCanGenset, engineWindingTemperature), kTimeout, 1000),
    gensetRow("Engine/ExaustTemperature", {0, "degrees"},
              offsetof(NxCanGenset, engineExaustTemperature), kTimeout, 1000),
    gensetRow("StarterVoltage", {1, "V"}, offsetof(NxCanGenset, starterVoltage), kTimeout, 1000),
    gensetRow("NrOfPhases", {0, nullptr}, offsetof(NxCanGenset, nrOfPhases), 0, 0),
    GENSET_PHASE_ROWS(1),
    GENSET_PHASE_ROWS(2),
    GENSET_PHASE_ROWS(3),
};
#undef GENSET_PHASE_ROWS

// The maker's proprietary command: four big-endian words, PGN 61184 with priority 6, to the
// generator. Sent only while the generator is ready and a frame is free.
int gensetSend(GensetData* d, const uint16_t words[4]) {
    NxCanBridgeDevice* device = d->service->device;
    // j1939SfTxStart stands last because it opens a frame: the earlier tests must fail first, or a
    // frame would be opened and never ended.
    if (device == nullptr || !j1939NmtDevReady(&device->dev) || !j1939SfTxStart()) {
        return 0;
    }
    J1939Msg* msg = j1939TxMsg();
    // The destination address goes into bits 8 to 15 and the address of the current node into the
    // low byte. From 0x10 to a generator at 0x22 the identifier is 0x18EF2210.
    msg->msgId = 0x18EF0000u | static_cast<uint32_t>(device->dev.nad) << 8 | j1939Device->nad;
    uint8_t bytes[8];
    gensetEncodeWords(words, bytes);
    nxOutBuf(bytes, sizeof bytes);
    j1939SfTxEnd();
    return 1;
}

// Frames of data page 1 are dropped, so the decoder only sees PGNs below 0x10000.
void gensetFrame(void* ctx, NxCanBridgeDevice*) {
    const J1939Msg* msg = j1939RxMsg();
    if (msg != nullptr && j1939IdDp(msg->msgId) == 0) {
        gensetRxFrame(&static_cast<GensetData*>(ctx)->genset, j1939IdPgn(msg->msgId));
    }
}

// Sends one request when its timer is due. The outcome of the send goes to gensetTimerDone with
// the retry time, so a request that found no free frame is reported to the timer as well.
void gensetRequest(GensetData* d, uint16_t* timer, uint16_t code, uint16_t retryTicks) {
    if (!gensetTimerDue(timer)) {
        return;
    }
    const uint16_t address = d->service->device != nullptr ? d->service->device->dev.nad : 0;
    // The start state is asked for with 0 in the second word, the other codes with the generator's
    // own address there.
    const uint16_t words[4] = {code, code == GENSET_CODE_START_STATE ? uint16_t{0} : address, 0, 0};
    gensetTimerDone(timer, gensetSend(d, words), retryTicks);
}

// Each request has its own timer, so one that fails does not hold up the others.
void gensetTick(NxCanService* s, int) {
    auto* d = static_cast<GensetData*>(s->moduleData);
    setProductOnce(s, &d->productSet, GENSET_PRODUCT_ID);
    gensetRequest(d, &d->genset.startStateTimer, GENSET_CODE_START_STATE,
                  GENSET_START_STATE_RETRY_TICKS);
    gensetRequest(d, &d->genset.firmwareTimer, GENSET_CODE_FIRMWARE, GENSET_FIRMWARE_RETRY_TICKS);
    gensetRequest(d, &d->genset.serialTimer, GENSET_CODE_SERIAL, GENSET_SERIAL_RETRY_TICKS);
}

// Works on a copy, because the conversion changes the variant in place and the caller's value is
// const.
int gensetSet(NxItem*, void* ctx, const NxVariant* value) {
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
        return 0;
    }
    nxVariantToN32(&v, 1);
    // The command code is combined with the code gensetRequest uses to ask for the start state.
    // Only the lowest bit of the value is sent: 1 starts with words {code, 1, 0, 0}, 0 sends
    // {code, 0, 0, 0}.
    const uint16_t words[4] = {GENSET_CODE_COMMAND | GENSET_CODE_START_STATE,
                               static_cast<uint16_t>(v.value.Un32 & 1u), 0, 0};
    return gensetSend(static_cast<GensetData*>(ctx), words);
}

void gensetFree(void* data) {
    delete static_cast<GensetData*>(data);
}

int gensetCreate(NxCanService* s) {
    auto* d = new (std::nothrow) GensetData{};
    if (d == nullptr) {
        return 0;
    }
    d->service = s;
    // Version and serial number are items of the service, not of GensetData; the decoder reaches
    // them through these pointers, which must be set before frames are listened to.
    d->genset.firmwareVersion = &s->firmwareVersion;
    d->genset.serial = &s->serial;
    s->moduleData = d;
    s->freeModuleData = gensetFree;
    bridgeAddItemRows(kGensetRows, std::size(kGensetRows), s);
    NxVariant v;
    nxItemSetLocal(&d->genset.nrOfPhases, nxVariantUn32(&v, 1));
    // All three requests are outstanding from the start; gensetTick works them off.
    d->genset.firmwareTimer = GENSET_TIMER_PENDING;
    d->genset.serialTimer = GENSET_TIMER_PENDING;
    d->genset.startStateTimer = GENSET_TIMER_PENDING;
    // Start is the one generator item that accepts writes here.
    nxItemSetSetValueCallback(&d->genset.start, gensetSet, d);
    s->tick = gensetTick;
    bridgeRxListen(&s->device->rx, s->device, gensetFrame, nullptr, d);
    return 1;
}

} // namespace

// The only names visible outside the unnamed namespace; everything else is reached through the
// callbacks that the two create functions install.
const NxCanModule cangateTankModule = {.name = "tank", .create = tankCreate};
const NxCanModule cangateGensetModule = {.name = "genset", .create = gensetCreate};
