/*
 * Holds the system model and a fixed device pool, and fills the model from the bus. A request
 * function queues a message with a handler; the handler checks the answer, copies its fields into
 * the record given with the request, and the done callback then carries the caller's sequence on.
 * The assistant scan and the scale query are longer chains of argument-free callbacks, so their
 * progress lives in nxbusSystem.scan and nxbusSystem.init, and only one of each can run at a time.
 * nxbusStackInit builds the free list and so has to come before the first device allocation.
 */
#include "ql2/nxbus_system.hpp"
#include "ql2/nxbus_cache.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "ql2/ql2_hooks.hpp"
#include "ql2/ql2_profile.hpp"

#include <cstring>

NxbusSystem nxbusSystem;

namespace {

// A device sits either on the free list or on the system's device list. Both are linked through
// its one `next` field, so it must be off the device list before it is freed.
NxbusDevice devicePool[NXBUS_DEVICE_POOL];
NxbusDevice* deviceFree;

// Info-frame answers: 0x20 (0x41 for the AC-input configuration) in byte 1, a 32-bit value in
// bytes 2-5 and a frame type in byte 6.
bool isInfoAnswer(const Ql2RxMsg* frame, uint8_t minLength, uint8_t marker) {
    // The minimum length has to cover the highest byte the handler reads afterwards: 14 for a
    // 16-bit value at 13, 12 for one at 11.
    return frame->length >= minLength && frame->at(1) == marker;
}

// DC and phase answers are taken from length 14 on, as boxes send them; the period byte 15 is
// read only when the frame carries it, else it reads as 0 (no frequency), so a short answer is
// neither read past its end nor retried until the box is restarted.
uint8_t periodByte(const Ql2RxMsg* frame) {
    return frame->length >= 15 ? frame->at(15) : 0;
}

// Returns 0 once the answer is taken and 1 for anything else. The record is written only after all
// checks have passed, so a foreign or short frame leaves the old values in place.
int dcHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isInfoAnswer(frame, 14, 0x20) || frame->at(6) != 0x0C)
        return 1;
    auto* dc = ql2InFlightCtx<NxbusDc>();
    dc->voltage = frame->u16(7);
    dc->current1 = frame->u24(9);
    dc->current2 = frame->u24(12);
    dc->period = periodByte(frame);
    nxLogInfo("nxbus_system", "++++ got dc ++++");
    return 0;
}

int acPhaseHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isInfoAnswer(frame, 14, 0x20))
        return 1;
    Ql2Msg* msg = ql2InFlight();
    // The phase number travels in param1 because the later phases' answers are recognised by a
    // frame type that depends on it.
    const uint8_t phase = static_cast<uint8_t>(msg->param1);
    const uint8_t type = frame->at(6);
    auto* record = static_cast<NxbusPhase*>(msg->ctx);
    if (phase == 0) {
        // The first phase's frame type also tells the number of phases.
        if (type < 7 || type > 10)
            return 1;
        // Type 10 gives 3 phases, type 8 gives 1. Only the record of phase 0 gets this count.
        record->phaseCount = static_cast<uint8_t>(type - 7);
    } else if (type != 8 - phase) {
        // Phase 1 has to answer with type 7 and phase 2 with type 6, so an answer for another
        // phase is not stored in this record.
        return 1;
    }
    record->factor1 = frame->at(2);
    record->factor2 = frame->at(3);
    record->mainsVoltage = frame->u16(7);
    record->mainsCurrent = frame->u16(9);
    record->inverterVoltage = frame->u16(11);
    record->inverterCurrent = frame->u16(13);
    record->mainsPeriod = periodByte(frame);
    nxLogInfo("nxbus_system", "got phase %d", phase);
    return 0;
}

int acInConfigHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isInfoAnswer(frame, 12, 0x41))
        return 1;
    auto* acIn = ql2InFlightCtx<NxbusAcIn>();
    acIn->config = frame->at(6);
    acIn->minLimit = frame->u16(7);
    acIn->maxLimit = frame->u16(9);
    uint16_t limit = frame->u16(11);
    // Under panel control without a limit of our own the box reports its minimum; it stands
    // for "no limit set".
    if (nxbusSystem.panel.state == 4 && nxbusPanelCurrentLimit() == 0 && limit == acIn->minLimit)
        limit = 0;
    // The comparison uses the limit after the substitution above and must come before the store
    // below. With a minimum of 60 and a reported 60 under panel control without a limit, the value
    // becomes 0; if the record already holds 0, no change is reported.
    if (limit != acIn->limit)
        nxbusAcInLimitChanged(acIn->config, limit);
    acIn->limit = limit;
    nxLogInfo("nxbus_system", "++++ got ac in config ++++");
    nxLogInfo("ac-in-config", "active input: %d", nxbusActiveAcIn(acIn));
    nxLogInfo("ac-in-config", "current limit %d", acIn->limit);
    nxLogInfo("ac-in-config", "current range %d - %d", acIn->minLimit, acIn->maxLimit);
    return 0;
}

int shortIdsHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || frame->length <= 14 || frame->at(1) != 0x20 ||
        !nxbusIsConfigType(frame->at(6)))
        return 1;
    nxbusSystem.shortIds = frame->u32(9);
    nxLogInfo("nxbus_system", "++++ got nxbus setting info (for shortIds) ++++");
    return 0;
}

// The auxiliary-device probes; param1 holds the sub-code the device answers with.
int auxHandler(int event, Ql2RxMsg* frame) {
    Ql2Msg* msg = ql2InFlight();
    const bool rqt = msg->param1 == 0x80;
    if (event == QL2_TIMEOUT) {
        nxLogInfo("aux_devices", rqt ? "no RQT found" : "no BMS found");
        // Silence counts as a completed probe. The stored id is left as it was, so an id handed to
        // nxbusStackReset survives a probe that gets no answer.
        return 0;
    }
    if (event != QL2_FRAME || frame->length < 10 || frame->at(1) != 0x20 ||
        frame->at(6) != msg->param1)
        return 1;
    (rqt ? nxbusSystem.rqtId : nxbusSystem.bmsId) = frame->u32(7);
    nxLogInfo("aux_devices", rqt ? "RQT found" : "BMS found");
    return 0;
}

void auxCheck(uint8_t subCode, const char* text, Ql2DoneCb done) {
    nxLogInfo("aux", "%s", text);
    const uint8_t payload[] = {0x21, 0xFF, 0xFF, 0xFF, 0xFF, subCode};
    Ql2Msg* msg = nxbusFrAlloc(payload, sizeof payload);
    if (!msg) {
        // Skipped: the caller's sequence goes on as after a probe that found nothing.
        if (done)
            done();
        return;
    }
    msg->retries = 2;
    ql2QueueRequest(msg, auxHandler, done, nullptr, subCode);
}

// ---- Assistant scan --------------------------------------------------------------------------

void scanProbe();

// scan.device stays set here; the next nxbusAssistantsPoll call needs it to step to the following
// device.
void scanDeviceDone() {
    nxbusSystem.scan.done();
}

// Continues at the next assistant, unless that lies beyond the assistant area.
void scanContinue(int next) {
    auto& scan = nxbusSystem.scan;
    if (next > NXBUS_ASSISTANT_LAST) {
        nxLogInfo("vas", "assistant area of %d ends at %X", scan.device->shortAddress, next);
        scanDeviceDone();
        return;
    }
    // The check above limits next to 0xFE, so the cast loses nothing.
    scan.position = static_cast<uint8_t>(next);
    scanProbe();
}

uint8_t scanNext; // position after the sensor being recorded

// Last step of recording a sensor. The slot at sensorCount is filled while still uncounted and
// becomes part of the list only here, so a sensor whose reads could not be queued is left out and
// its slot is used again. The counter just read is the starting point for later steps; the total
// begins at 0.
void sensorCounterRead() {
    NxbusSensor& sensor = nxbusSystem.sensors[nxbusSystem.sensorCount];
    nxLogInfo("vas", "got initial Joules %d, sensor %d init done", sensor.lastCounter,
              nxbusSystem.sensorCount);
    ++nxbusSystem.sensorCount;
    scanContinue(scanNext);
}

void sensorFlagsRead() {
    NxbusSensor& sensor = nxbusSystem.sensors[nxbusSystem.sensorCount];
    nxLogInfo("vas", "got AC sensors flags %X", sensor.flags);
    nxLogInfo("vas", "get initial VA's counter");
    if (!nxbusGetRamVar(sensor.device, sensor.baseId + 4u, sensorCounterRead, &sensor.lastCounter))
        scanContinue(scanNext);
}

// Decides by the id word just read. The high nibble is the kind and the low nibble the number of
// variables that follow, so an id of 0x14 at 0x80 is a current sensor with variables 0x81 to 0x84,
// and the next id word is at 0x85. An id of 0 ends the device's scan.
void scanIdRead() {
    auto& scan = nxbusSystem.scan;
    nxLogInfo("vas", "assistant id %X", scan.id);
    if (scan.id == 0) {
        nxLogInfo("vas", "no assistant on %d", scan.device->shortAddress);
        scanDeviceDone();
        return;
    }
    const unsigned kind = scan.id >> 4;
    const unsigned count = scan.id & 0xF;
    const uint8_t position = scan.position;
    const int next = position + int(count) + 1;
    if (kind == NXBUS_ASSISTANT_CHARGE_VOLTAGE) {
        nxbusSystem.kind2Position = position;
        nxbusSystem.assistantVarId = static_cast<uint8_t>(position + 1);
    } else if (kind == NXBUS_ASSISTANT_ORB && count > 2) {
        // The count check keeps position + 3 within the variables this assistant owns.
        nxbusSystem.assistantVarId = static_cast<uint8_t>(position + 3);
    } else if (kind == NXBUS_ASSISTANT_CURRENT_SENSOR) {
        // A current sensor keeps its flags one and its energy counter four variables on; a
        // sensor whose variables would lie beyond the assistant area is not recorded.
        if (nxbusSystem.sensorCount < NXBUS_MAX_SENSORS && position + 4 <= NXBUS_ASSISTANT_LAST) {
            nxLogInfo("vas", "current sensor assistant found");
            NxbusSensor& sensor = nxbusSystem.sensors[nxbusSystem.sensorCount];
            sensor = NxbusSensor{};
            sensor.device = scan.device;
            sensor.baseId = position;
            // Limited to 0xFF, which still lies beyond the assistant area and so ends the scan.
            // Position 0xFA with count 15 gives 0x10A; a plain cast would turn that into 0x0A and
            // send the scan back to low variables.
            scanNext = next > 0xFF ? 0xFF : static_cast<uint8_t>(next);
            if (!nxbusGetRamVar(scan.device, position + 1u, sensorFlagsRead, &sensor.flags))
                scanContinue(next);
            // The scan goes on from sensorCounterRead or sensorFlagsRead. Falling through would
            // start a second probe while the sensor is still being read.
            return;
        }
        if (nxbusSystem.sensorCount >= NXBUS_MAX_SENSORS)
            nxLogWarning("vas", "max current sensors reached!");
    }
    nxbusAssistantFound(scan.device, static_cast<uint8_t>(kind), position,
                        static_cast<uint8_t>(count));
    scanContinue(next);
}

void scanProbe() {
    auto& scan = nxbusSystem.scan;
    nxLogInfo("vas", "checking assistant presence at %X", scan.position);
    if (!nxbusGetRamVar(scan.device, scan.position, scanIdRead, &scan.id)) {
        nxLogError("vas", "assistant scan of %d stopped: no transmit message free",
                   scan.device->shortAddress);
        // Ends this device only. The done callback still runs, so the caller can poll the next
        // device.
        scanDeviceDone();
    }
}

// ---- Scale query -----------------------------------------------------------------------------

void queryFinish() {
    auto& init = nxbusSystem.init;
    nxLogInfo("nxbus_startup", "settings scale obtained");
    Ql2DoneCb cb = init.cb;
    // Cleared before the call because nxbusQueryDevice asserts that no callback is set; this lets
    // the callback start the next device's query at once.
    init.cb = nullptr;
    if (cb)
        cb();
}

void queryStalled() {
    nxLogError("nxbus_startup", "scale query stopped: no transmit message free");
}

// Runs once per record, being its own done callback. The index is advanced before the request is
// queued, so the next run asks for the following record; with a count of 3 it requests 0, 1 and 2,
// and the fourth run writes the cache.
void querySettingNext() {
    auto& init = nxbusSystem.init;
    const uint16_t count = ql2Profile().settingInfoCount;
    if (init.index < count) {
        const uint16_t index = init.index++;
        if (!nxbusGetSettingInfo(init.device, index, querySettingNext, &init.settings[index]))
            queryStalled();
        return;
    }
    // Written only after the last record has arrived, so a query that stops midway does not store
    // a partial table under this version.
    nxbusCacheWriteSet(init.device->versionNumber, init.settings, count);
    queryFinish();
}

void querySettings() {
    auto& init = nxbusSystem.init;
    if (nxbusCacheReadSet(init.device->versionNumber, init.settings,
                          ql2Profile().settingInfoCount)) {
        nxLogInfo("nxbus_startup", "using stored settings scale info");
        queryFinish();
        return;
    }
    // The index is shared with the RAM table and still holds that table's count if it was read
    // from the device.
    init.index = 0;
    querySettingNext();
}

void queryRamNext() {
    auto& init = nxbusSystem.init;
    const uint16_t count = ql2Profile().ramInfoCount;
    if (init.index < count) {
        const uint16_t index = init.index++;
        if (!nxbusGetRamInfo(init.device, index, queryRamNext, &init.ram[index]))
            queryStalled();
        return;
    }
    nxbusCacheWriteRam(init.device->versionNumber, init.ram, count);
    querySettings();
}

// The version number has to be known first, as it is the key for both cached tables. A cached RAM
// table skips only the RAM reads; the settings are looked up separately.
void queryVersionRead() {
    auto& init = nxbusSystem.init;
    if (nxbusCacheReadRam(init.device->versionNumber, init.ram, ql2Profile().ramInfoCount)) {
        nxLogInfo("nxbus_startup", "using stored ram scale info");
        querySettings();
        return;
    }
    init.index = 0;
    queryRamNext();
}

} // namespace

// ---- Device pool -----------------------------------------------------------------------------

void nxbusDevicesInit() {
    deviceFree = nullptr;
    // Pushed from last to first, so allocation hands out devicePool[0] first.
    for (int i = NXBUS_DEVICE_POOL - 1; i >= 0; --i) {
        devicePool[i].next = deviceFree;
        deviceFree = &devicePool[i];
    }
}

NxbusDevice* nxbusDeviceAlloc() {
    NxbusDevice* device = deviceFree;
    if (!device)
        return nullptr;
    // The free list must move on before the device is zeroed, as zeroing clears the link to the
    // next free one.
    deviceFree = device->next;
    *device = NxbusDevice{};
    return device;
}

void nxbusDeviceFree(NxbusDevice* device) {
    NX_ASSERT(device >= devicePool && device < devicePool + NXBUS_DEVICE_POOL);
    device->next = deviceFree;
    deviceFree = device;
}

void nxbusSystemInit() {
    nxbusSystem.panel.state = 0;
    nxbusSystem.panel.timer = 80;
    ql2.state.mode = 0;
    ql2.state.currentLimit = 0xFFFF;
    nxbusSystem.kwh.state = 0;
    nxbusSystem.powerFlags = 0;
}

// nxbusSystemInit also sets fields of the ql2 state, so it follows ql2Init.
void nxbusStackInit() {
    ql2FhInit();
    ql2Init();
    ql2ActInit();
    nxbusSystemInit();
    nxbusDevicesInit();
}

// The wipe also drops the device list head, a scan in progress and the callback of a running scale
// query.
void nxbusSystemClearModel() {
    const Ql2Leds leds = nxbusSystem.leds;
    const uint32_t shortIds = nxbusSystem.shortIds;
    NllBlock* block = nxbusSystem.act.block;
    nxbusSystem = NxbusSystem{};
    nxbusSystem.leds = leds;
    nxbusSystem.shortIds = shortIds;
    nxbusSystem.act.block = block;
}

void nxbusStackReset(uint32_t bmsId, uint32_t rqtId) {
    for (NxbusDevice* d = nxbusSystem.devices; d != nullptr;) {
        // Read before the free, which points `next` into the free list.
        NxbusDevice* next = d->next;
        nxbusDeviceFree(d);
        d = next;
    }
    nxbusSystemClearModel();
    // Set after the clear, which would zero them, and before panel control starts, which depends
    // on them.
    nxbusSystem.bmsId = bmsId;
    nxbusSystem.rqtId = rqtId;
    ql2Init();
    ql2ActInit();
    ql2FhReset();
    nxbusPanelInit();
}

// ---- Info frames and probes ------------------------------------------------------------------

bool nxbusGetDcValues(NxbusDc* record, Ql2DoneCb done) {
    nxLogInfo("nxbus_system", "---- get dc ----");
    return ql2QueueRequest(reqInfoFrameMsg(0, nullptr, 0), dcHandler, done, record) != nullptr;
}

bool nxbusGetAcPhase(uint8_t phase, NxbusPhase* record, Ql2DoneCb done) {
    NX_ASSERT(phase < 3);
    nxLogInfo("nxbus_system", "---- get phase %d ----", phase);
    // Selector 0 asks for the DC values, 1 to 3 for phases 0 to 2, and 5 for the AC-input
    // configuration.
    return ql2QueueRequest(reqInfoFrameMsg(static_cast<uint8_t>(phase + 1), nullptr, 0),
                           acPhaseHandler, done, record, phase) != nullptr;
}

bool nxbusGetAcInConfig(NxbusAcIn* record, Ql2DoneCb done) {
    nxLogInfo("nxbus_system", "---- get ac in config ----");
    return ql2QueueRequest(reqInfoFrameMsg(5, nullptr, 0), acInConfigHandler, done, record) !=
           nullptr;
}

bool nxbusGetShortIds(Ql2DoneCb done) {
    nxLogInfo("nxbus_system", "---- get nxbus setting info (for shortIds) ----");
    return ql2QueueRequest(nxbusGetConfigMsg(0), shortIdsHandler, done, nullptr) != nullptr;
}

void nxbusAuxCheckRqt(Ql2DoneCb done) {
    auxCheck(0x80, "check RQT presence", done);
}

void nxbusAuxCheckBms(Ql2DoneCb done) {
    auxCheck(0x83, "check BMS presence", done);
}

uint8_t nxbusActiveAcIn(const NxbusAcIn* acIn) {
    // A config of 0x06 gives input 2, with the adjustable bit set as well.
    return acIn->config & 3;
}

bool nxbusCurrentLimitAdjustable(const NxbusAcIn* acIn) {
    return nxbusNoAuxDevices() && (acIn->config & 4);
}

bool nxbusNoAuxDevices() {
    return nxbusSystem.bmsId == 0 && nxbusSystem.rqtId == 0;
}

// ---- Assistants ------------------------------------------------------------------------------

bool nxbusAssistantsPoll(Ql2DoneCb done) {
    NX_ASSERT(done);
    auto& scan = nxbusSystem.scan;
    scan.done = done;
    if (!scan.device) {
        NX_ASSERT(nxbusSystem.devices != nullptr, "nxbusSystem.devices != ((void *)0)");
        scan.device = nxbusSystem.devices;
        nxbusSystem.sensorCount = 0;
        nxbusSystem.kind2Position = 0;
    } else {
        scan.device = scan.device->next;
        if (!scan.device) {
            nxLogInfo("vas", "no devices left to poll...");
            return false;
        }
    }
    scan.position = NXBUS_ASSISTANT_FIRST;
    scanProbe();
    return true;
}

// Read from the end, the words 0xFFFF, 0x0002, 0x0203, 0x0100, 0x1234, 0x0005 are handled as
// filler, start, id, skipped, id and end, which stores 0x0203 and then 0x1234. Ids beyond
// NXBUS_MAX_ASSISTANTS are dropped, but reading goes on to find the end word.
bool nxbusParseAssistantList(NxbusDevice* device, const uint8_t* data, size_t size) {
    device->assistantCount = 0;
    bool started = false;
    // The list is stored backwards from the end of the block: filler words, a word of 0xFF or
    // less, the ids (words above 0x100), and another small word that ends it.
    for (size_t at = size & ~size_t(1); at >= 2; at -= 2) {
        const uint16_t word = static_cast<uint16_t>(data[at - 2] | data[at - 1] << 8);
        if (!started) {
            started = word <= 0xFF;
            continue;
        }
        if (word <= 0xFF)
            return true;
        if (word == 0x100)
            continue;
        if (device->assistantCount < NXBUS_MAX_ASSISTANTS)
            device->assistantIds[device->assistantCount++] = word;
    }
    // A block of nothing but filler holds an empty, complete list and gives true. A list that
    // started without reaching its end word gives false.
    return !started;
}

// ---- Device scale query ----------------------------------------------------------------------

void nxbusQueryDevice(NxbusDevice* device, int mode, NxbusRamInfo* ram, NxbusSettingInfo* settings,
                      Ql2DoneCb done) {
    auto& init = nxbusSystem.init;
    NX_ASSERT(nxbusSystem.init.cb == nullptr, "nxbusSystem.init.cb == ((void *)0)");
    init.cb = done;
    init.device = device;
    init.mode = mode;
    init.ram = ram;
    init.settings = settings;
    if (ql2Profile().queryClearsWriteAck)
        device->writeAck = 0;
    if (!nxbusGetTargetVersion(device, queryVersionRead, device))
        queryStalled();
}
