/*
 * Polls a system's energy counters, assistant current sensors and power, each as a chain of queued
 * requests whose done functions start the next step. An energy or sensor call handles one device
 * or sensor and is repeated until it returns false at the end of the round. A power call runs
 * through the devices by itself, sums per phase in acc and copies the sums to nxbusSystem only
 * when the measurement is complete. Power comes from snapshots until a device refuses one, and
 * from reading RAM variables device by device after that.
 */
#include "ql2/nxbus_power.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_hooks.hpp"

#include <cstring>

namespace {

constexpr uint8_t KWH_ANSWER_MIN_LENGTH = 3 + NXBUS_KWH_COUNTERS; // counters at bytes 4..13

// A device that keeps answering the snapshot short is asked again this often before the
// measurement ends without a result, so the poll cycle goes on.
constexpr int MAX_SNAPSHOT_RETRIGGERS = 3;

NxbusKwh& kwh = nxbusSystem.kwh;
NxbusPowerAcc& acc = nxbusSystem.powerAcc;

// Addresses 0, 1 and 2 give phases 0, 1 and 2, and higher addresses repeat the pattern: address 4
// is on phase 1.
uint8_t phaseOf(const NxbusDevice* device) {
    return device->shortAddress % 3;
}

// ---- Energy counters -------------------------------------------------------------------------

int kwhHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    // One refusal ends energy counting for the whole system, since nxbusKwhUpdate returns false
    // from then on.
    if (ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED)) {
        nxLogInfo("ql2", "kWh counters not supported");
        kwh.state = NX_KWH_UNSUPPORTED;
        return 0;
    }
    if (!ql2IsXYZMinLength(frame, NXBUS_ANS_KWH, KWH_ANSWER_MIN_LENGTH))
        return 1;
    nxLogInfo("ql2", "got kWh counters");
    uint8_t counters[NXBUS_KWH_COUNTERS];
    for (int i = 0; i < NXBUS_KWH_COUNTERS; ++i)
        counters[i] = frame->at(4u + i);
    // The address was stored when the request was queued. It still fits this answer because no new
    // update may start in the busy state.
    nxbusKwhAddCounters(&kwh, kwh.kwhLastAddress, counters);
    kwh.state = NX_KWH_ANSWERED;
    return 0;
}

// ---- Current sensors -------------------------------------------------------------------------

NxbusSensor& currentSensor() {
    return nxbusSystem.sensors[nxbusSystem.sensorIndex];
}

void sensorDone() {
    // Advanced before the callback runs, so the callback can ask for the next sensor straight
    // away.
    ++nxbusSystem.sensorIndex;
    Ql2DoneCb done = nxbusSystem.sensorDone;
    if (done)
        done();
}

// A read that cannot be queued ends this sensor's turn, so the cycle never waits on it.
void sensorRead(uint16_t id, Ql2DoneCb next, uint16_t* into) {
    if (!nxbusGetRamVar(currentSensor().device, id, next, into)) {
        nxLogError("vas", "sensor %d read skipped: no transmit message free",
                   nxbusSystem.sensorIndex);
        sensorDone();
    }
}

// Last step of a sensor's turn, after current and voltage. The counter goes through a scratch
// variable because the total needs its difference from the previous reading.
void sensorCounterRead() {
    NxbusSensor& s = currentSensor();
    nxLogInfo("vas", "got assistant Joules %d", nxbusSystem.sensorScratch);
    nxbusSensorAddCounter(&s.lastCounter, &s.total, nxbusSystem.sensorScratch);
    nxLogInfo("vas", "total kWh %u 2^16 J", s.total);
    sensorDone();
}

void sensorVoltageRead() {
    NxbusSensor& s = currentSensor();
    nxLogInfo("vas", "got assistant voltage %d", s.voltage);
    nxLogInfo("vas", "get assistant VA's counter");
    sensorRead(s.baseId + 4u, sensorCounterRead, &nxbusSystem.sensorScratch);
}

void sensorCurrentRead() {
    NxbusSensor& s = currentSensor();
    nxLogInfo("vas", "got assistant current (%d)", s.current);
    // The voltage is read from variable 2 when any of the low five flag bits is set, otherwise
    // from variable 0.
    const uint16_t id = (s.flags & 0x1F) ? 2 : 0;
    nxLogInfo("vas", "get assistant voltage (id = %d)", id);
    sensorRead(id, sensorVoltageRead, &s.voltage);
}

// ---- Power -----------------------------------------------------------------------------------

void powerPublish() {
    // Called for complete measurements only, so after a dropped one the previous figures stay in
    // place.
    std::memcpy(nxbusSystem.powerInput, acc.input, sizeof acc.input);
    std::memcpy(nxbusSystem.powerInverter, acc.inverter, sizeof acc.inverter);
    std::memcpy(nxbusSystem.powerOutput, acc.output, sizeof acc.output);
    nxbusSystem.powerFlags = static_cast<uint8_t>(acc.flags);
    nxbusSystem.powerSource = acc.source;
}

// Ends a measurement with or without a result. The callback is cleared first because it may call
// nxbusGetPower, which stores a new one.
void powerEnd() {
    Ql2DoneCb done = acc.done;
    acc.done = nullptr;
    if (done)
        done();
}

// Drops the sums but keeps the caller's callback, which is still owed its call after a re-trigger.
void powerClear() {
    const Ql2DoneCb done = acc.done;
    acc = NxbusPowerAcc{};
    acc.done = done;
}

struct {
    NxbusDevice* device;  // being asked
    uint16_t raw;         // the device loop's RAM variable
    int retriggers;       // snapshot re-triggers after short answers
    bool retriggerNeeded; // set by the snapshot handler
    bool noSnapshot;      // the device refused the snapshot
} power;

void snapshotTriggered();

// Decides both how many variables the snapshot is created with and how long its answers must be,
// so the two agree.
bool snapshotNeedsInput() {
    return nxbusItemKindSupported(nxbusSystem.master, 1);
}

int snapshotHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    NxbusDevice* device = power.device;
    if (ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED)) {
        // This system cannot take snapshots: from now on the device loop.
        nxbusSystem.powerFlags |= NXBUS_POWER_NO_SNAPSHOT;
        power.noSnapshot = true;
        return 0;
    }
    if (!ql2IsMonxReply3(frame, NXBUS_ANS_POWER_SNAPSHOT))
        return 1;
    const bool withInput = snapshotNeedsInput();
    // The answer holds 16-bit values from byte 4 on: two of them end at byte 7, three at byte 9. A
    // short answer still completes the exchange, and snapshotAnswered then triggers anew.
    if (frame->length < (withInput ? 9 : 7)) {
        power.retriggerNeeded = true;
        return 0;
    }
    const uint8_t p = phaseOf(device);
    nxLogInfo("snap-power", "++++ got power snapshot for %hhu ++++", device->shortAddress);
    const int16_t inverter = static_cast<int16_t>(frame->u16(4));
    nxLogInfo("snap-power", "pinverter: %hdW", inverter);
    acc.inverter[p] += nxbusUnpackRamPowerWorkaround(device, static_cast<uint16_t>(inverter),
                                                     NX_VAR_PINVERTER_RAMVAR, 1);
    const int16_t input = withInput ? static_cast<int16_t>(frame->u16(8)) : int16_t(0);
    nxLogInfo("snap-power", "pinput: %hdW", input);
    // Input is summed with its sign reversed: a reading of 500 W changes the sum by -500.
    acc.input[p] -= nxbusUnpackRamPowerWorkaround(device, static_cast<uint16_t>(input),
                                                  NX_VAR_PINPUT_RAMVAR, 1);
    if (nxbusSystem.oldSlaveFirmware) {
        // Here the output is derived instead of read. Both operands are already sums over the
        // phase, so the result is assigned, not added: an input sum of -500 and an inverter sum of
        // 200 give -700.
        acc.output[p] = acc.input[p] - acc.inverter[p];
        nxLogInfo("snap-power", "workaround, poutput: %hdW", static_cast<int16_t>(acc.output[p]));
        acc.source = NXBUS_POWER_SNAPSHOT_WORKAROUND;
    } else {
        const int16_t output = static_cast<int16_t>(frame->u16(6));
        nxLogInfo("snap-power", "poutput: %hdW", output);
        acc.output[p] +=
            nxbusScaleRamInt(device, static_cast<uint16_t>(output), NX_VAR_POUTPUT_RAMVAR, 1);
        acc.source = NXBUS_POWER_SNAPSHOT;
    }
    return 0;
}

bool snapshotRead(NxbusDevice* device);

void snapshotAnswered() {
    // No figures are published in this case. The flag set by the handler makes the next
    // nxbusGetPower use the device loop.
    if (power.noSnapshot) {
        powerEnd();
        return;
    }
    if (power.retriggerNeeded) {
        power.retriggerNeeded = false;
        // The count covers the whole measurement, not one device: three short answers cause a new
        // snapshot and the fourth ends it.
        if (++power.retriggers > MAX_SNAPSHOT_RETRIGGERS) {
            nxLogError("snap-power", "power snapshot answers stay short, measurement dropped");
            powerEnd();
            return;
        }
        // All devices are asked again from the first: what was summed so far would count
        // twice.
        powerClear();
        if (!nxbusCreatePowerSnapshot(snapshotTriggered))
            powerEnd();
        return;
    }
    if (power.device->next) {
        if (!snapshotRead(power.device->next))
            powerEnd();
        return;
    }
    acc.flags = NXBUS_POWER_VALID;
    powerPublish();
    powerEnd();
}

bool snapshotRead(NxbusDevice* device) {
    power.device = device;
    return nxbusGetPowerSnapshot(device, snapshotAnswered);
}

// Runs after the first trigger and after each re-trigger, and starts with the first device both
// times.
void snapshotTriggered() {
    if (!snapshotRead(nxbusSystem.devices))
        powerEnd();
}

// The device loop: RAM variables 14 and 15 of every device that has them.
bool loopStart(NxbusDevice* device);

// Returns the given device itself if it has the variable, and null at the end of the list, which
// ends the loop.
NxbusDevice* loopNextDevice(NxbusDevice* device) {
    while (device && !nxbusRamVarSupported(device, NX_VAR_PINVERTER_RAMVAR))
        device = device->next;
    return device;
}

void loopFinish() {
    // The existing flags are merged in because publishing overwrites them; without this the
    // no-snapshot mark would be lost and the next measurement would try a snapshot again.
    acc.flags = nxbusSystem.powerFlags | NXBUS_POWER_VALID;
    acc.source = nxbusSystem.oldSlaveFirmware ? NXBUS_POWER_LOOP_WORKAROUND : NXBUS_POWER_LOOP;
    powerPublish();
    powerEnd();
}

void loopContinue() {
    NxbusDevice* next = loopNextDevice(power.device->next);
    if (!next) {
        loopFinish();
        return;
    }
    if (!loopStart(next)) {
        nxLogError("power", "power loop stopped: no transmit message free");
        powerEnd();
    }
}

void loopInputRead() {
    NxbusDevice* device = power.device;
    const uint8_t p = phaseOf(device);
    acc.input[p] -= nxbusUnpackRamPowerWorkaround(device, power.raw, NX_VAR_PINPUT_RAMVAR, 1);
    nxLogInfo("power", "received %hhu, phase %hhu: INPUT POWER %dW", device->shortAddress, p,
              -acc.input[p]);
    // The loop does not read the output. It recomputes it from the phase sums after each device,
    // so the value is right once the last device is in.
    acc.output[p] = acc.input[p] - acc.inverter[p];
    nxLogInfo("power", "added %hhu, phase %hhu: in %dW, inverter %dW, out %dW",
              device->shortAddress, p, acc.input[p], acc.inverter[p], acc.output[p]);
    loopContinue();
}

void loopInverterRead() {
    NxbusDevice* device = power.device;
    const uint8_t p = phaseOf(device);
    // The raw value must be added before the next read is queued, because the input power arrives
    // in the same variable.
    acc.inverter[p] += nxbusUnpackRamPowerWorkaround(device, power.raw, NX_VAR_PINVERTER_RAMVAR, 1);
    nxLogInfo("power", "received %hhu, phase %hhu: INVERTER POWER %dW", device->shortAddress, p,
              acc.inverter[p]);
    if (!nxbusGetRamVar(device, NX_VAR_PINPUT_RAMVAR, loopInputRead, &power.raw)) {
        nxLogError("power", "power loop stopped: no transmit message free");
        powerEnd();
    }
}

bool loopStart(NxbusDevice* device) {
    power.device = device;
    return nxbusGetRamVar(device, NX_VAR_PINVERTER_RAMVAR, loopInverterRead, &power.raw);
}

bool isOldFirmware(uint32_t versionNumber) {
    // The last three digits are the firmware number, so 300158 counts as old and 300159 does not.
    const uint32_t fw = versionNumber % 1000;
    return (fw >= 100 && fw <= 158) || (fw >= 200 && fw <= 208) || (fw >= 300 && fw <= 305);
}

} // namespace

// ---- Energy counters -------------------------------------------------------------------------

void nxbusKwhAddCounters(NxbusKwh* k, uint8_t address, const uint8_t* counters) {
    NX_ASSERT(address < NXBUS_KWH_ADDRESSES);
    uint8_t* prev = k->kwhPrev[address];
    for (int i = 0; i < NXBUS_KWH_COUNTERS; ++i) {
        const uint8_t c = counters[i];
        // During the first round the counters are only recorded, as there is no earlier value to
        // take a difference from.
        if (k->kwhInitialised) {
            // The 8-bit subtraction survives a wrap: from 250 to 4 gives 10. It holds as long as a
            // counter advances by less than 256 between two readings.
            const uint8_t delta = static_cast<uint8_t>(c - prev[i]);
            k->kwhFine[i] = static_cast<uint16_t>(k->kwhFine[i] + delta);
            // Moves a fixed amount from the fine to the coarse counter, which keeps the 16-bit
            // fine value from overflowing.
            if (k->kwhFine[i] > NXBUS_KWH_FINE_LIMIT) {
                k->kwhFine[i] = static_cast<uint16_t>(k->kwhFine[i] - NXBUS_KWH_FINE_STEP);
                k->kwhCoarse[i] += NXBUS_KWH_COARSE_STEP;
            }
            if (delta != 0)
                nxLogInfo("kwh", "from %d, %d changed with %d, now at %d %d\n", ql2.address, i,
                          delta, k->kwhCoarse[i], k->kwhFine[i]);
        } else {
            nxLogInfo("kwh", "[%d] init to %d", i, c);
        }
        prev[i] = c;
    }
}

double nxbusKwhTotal(const NxbusKwh* k, int i) {
    NX_ASSERT(i >= 0 && i < NXBUS_KWH_COUNTERS);
    // The fine part counts units of 65536 J, the coarse part hundredths of a kWh.
    return nxbusJoules16ToKwh(k->kwhFine[i]) + double(k->kwhCoarse[i]) / 100.0;
}

// Queues the request for one device; done runs after its answer. False means nothing was queued,
// be it at the end of a round, without support or without a free message.
bool nxbusKwhUpdate(Ql2DoneCb done) {
    NX_ASSERT(nxbusSystem.kwh.state != NX_KWH_BUSY);
    if (kwh.state == NX_KWH_UNSUPPORTED)
        return false;
    if (!kwh.kwhInitialised) {
        nxbusCheckOldSlaveFirmware();
        if (nxbusSystem.oldSlaveFirmware) {
            // Old slaves count the energy of their phase twice; such systems get none.
            kwh.state = NX_KWH_UNSUPPORTED;
            kwh.kwhInitialised = 1;
            return false;
        }
    }
    // Resumes after the last address asked. With bits 0 and 2 set in shortIds, the calls of one
    // round ask address 0, then 2, and the third returns false.
    const unsigned start = kwh.state == NX_KWH_IDLE ? 0u : kwh.kwhLastAddress + 1u;
    for (unsigned n = start; n < NXBUS_KWH_ADDRESSES; ++n) {
        if (!(nxbusSystem.shortIds & (1u << n)))
            continue;
        Ql2Msg* msg = ql2MonxAlloc(static_cast<uint8_t>(n), NXBUS_MONX_KWH);
        // State and last address are still unchanged here, so the next call tries the same device
        // again.
        if (!msg)
            return false;
        kwh.kwhLastAddress = static_cast<uint8_t>(n);
        nxLogInfo("ql2", "get kWh counters of addr=%d", n);
        kwh.state = NX_KWH_BUSY;
        return ql2QueueRequest(msg, kwhHandler, done, kwh.kwhPrev[n]) != nullptr;
    }
    // The round is complete: the next call starts at address 0, and from now on counter
    // differences are added up.
    kwh.state = NX_KWH_IDLE;
    kwh.kwhInitialised = 1;
    return false;
}

bool nxbusKwhUpdated() {
    return kwh.state == NX_KWH_ANSWERED;
}

// ---- Current sensors -------------------------------------------------------------------------

void nxbusSensorAddCounter(uint16_t* lastCounter, uint32_t* total, uint16_t counter) {
    *total += static_cast<uint16_t>(counter - *lastCounter);
    *lastCounter = counter;
}

// One unit is 65536 J, so a total of 1000 is 65,536,000 J or about 18.2 kWh.
double nxbusJoules16ToKwh(uint64_t total) {
    // In 64 bits: a sensor's total passes 2^32 J (1193 kWh) within months.
    return double(total * 65536u) / 3600.0 / 1000.0;
}

bool nxbusGetCurrentSensors(Ql2DoneCb done) {
    NX_ASSERT(done != nullptr, "callback != ((void *)0)");
    // Past the last sensor, or with none at all, the index is reset so that the next call starts a
    // new round.
    if (nxbusSystem.sensorIndex >= nxbusSystem.sensorCount) {
        nxbusSystem.sensorIndex = 0;
        return false;
    }
    nxbusSystem.sensorDone = done;
    NxbusSensor& s = currentSensor();
    nxLogInfo("vas", "get assistant current (%d) on device %d", nxbusSystem.sensorIndex,
              s.device->shortAddress);
    return nxbusGetRamVar(s.device, s.baseId + 2u, sensorCurrentRead, &s.current);
}

bool nxbusCurrentSensorsPending() {
    return nxbusSystem.sensorIndex < nxbusSystem.sensorCount;
}

// ---- Power -----------------------------------------------------------------------------------

void nxbusCheckOldSlaveFirmware() {
    // Worked out afresh on each call. Only addresses from 3 up are looked at, so old firmware in
    // devices 0 to 2 does not set the flag.
    nxbusSystem.oldSlaveFirmware = 0;
    for (NxbusDevice* d = nxbusSystem.devices; d; d = d->next)
        if (d->shortAddress >= 3 && isOldFirmware(d->versionNumber))
            nxbusSystem.oldSlaveFirmware = 1;
}

int nxbusUnpackRamPowerWorkaround(NxbusDevice* device, uint16_t raw, uint16_t id, int gain) {
    NX_ASSERT(id != NX_VAR_POUTPUT_RAMVAR);
    const int value = nxbusScaleRamInt(device, raw, id, gain);
    if (!nxbusSystem.oldSlaveFirmware ||
        (id != NX_VAR_PINVERTER_RAMVAR && id != NX_VAR_PINPUT_RAMVAR))
        return value;
    const uint8_t address = device->shortAddress;
    const uint8_t p = phaseOf(device);
    // With old slave firmware the slaves' own readings are not used. They count as 0, and the
    // device with address 0 to 2 stands in for its whole phase.
    if (address > 2) {
        nxLogInfo("power", "workaround for slave, addr = %hhu, phase = %hhu", address, p);
        return 0;
    }
    if (id == NX_VAR_PINPUT_RAMVAR) {
        // Input power is scaled by the phase's stored factor, inverter power by the number of
        // devices counted below.
        const uint8_t factor = nxbusSystem.phases[p].factor1;
        nxLogInfo("power",
                  "workaround for master PINPUT_RAMVAR, addr=%hhu, phase = %hhu, count %hhu",
                  address, p, factor);
        return value * factor;
    }
    // The count includes the master itself: with addresses 0, 3 and 6 on phase 0 it is 3, so a
    // master reading of 400 W becomes 1200 W.
    uint8_t count = 0;
    for (NxbusDevice* d = nxbusSystem.devices; d; d = d->next)
        count += phaseOf(d) == p;
    nxLogInfo("power", "workaround for master PINVERTER_RAMVAR, addr=%hhu, phase = %hhu count=%hhu",
              address, p, count);
    return value * count;
}

bool nxbusCreatePowerSnapshot(Ql2DoneCb done) {
    nxLogInfo("snap-power", "Create power snapshot");
    // This order fixes the answer layout read in snapshotHandler: inverter at byte 4, output at 6,
    // input at 8. Input comes last so that it can be left off without moving the others.
    const uint8_t vars[] = {NX_VAR_PINVERTER_RAMVAR, NX_VAR_POUTPUT_RAMVAR, NX_VAR_PINPUT_RAMVAR};
    const uint8_t n = snapshotNeedsInput() ? 3 : 2;
    return ql2QueueRequest(reqInfoFrameMsg(6, vars, n), nxbusFrSentHandler, done, nullptr) !=
           nullptr;
}

bool nxbusGetPowerSnapshot(NxbusDevice* device, Ql2DoneCb done) {
    nxLogInfo("snap-power", "Get power snapshot results from %d", device->shortAddress);
    return ql2QueueRequest(ql2MonxAlloc(device->shortAddress, NXBUS_MONX_POWER_SNAPSHOT),
                           snapshotHandler, done, nullptr) != nullptr;
}

// After true, done runs once the measurement ends, whether or not new figures were published.
bool nxbusGetPower(Ql2DoneCb done) {
    NX_ASSERT(nxbusSystem.devices != nullptr, "nxbusSystem.devices != ((void *)0)");
    acc = NxbusPowerAcc{};
    acc.done = done;
    power.retriggers = 0;
    power.retriggerNeeded = false;
    power.noSnapshot = false;
    if (!(nxbusSystem.powerFlags & NXBUS_POWER_NO_SNAPSHOT)) {
        nxLogInfo("power", "POWER SNAPSHOT");
        return nxbusCreatePowerSnapshot(snapshotTriggered);
    }
    NxbusDevice* first = nxbusSystem.devices;
    // The loop starts only if the first device has the variable; devices after it that lack it are
    // skipped.
    if (!nxbusRamVarSupported(first, NX_VAR_PINVERTER_RAMVAR))
        return false;
    nxLogInfo("power", "POWER LOOPING DEVICES");
    return loopStart(first);
}
