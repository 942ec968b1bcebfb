/*
 * Runs the QL2 start, the device discovery and the reading, checking, repairing and writing of
 * NX.Bus configurations as chains of callbacks. A step queues a request, names the function that
 * continues and returns; when the request cannot be queued, the step is called again one tick
 * later through taskDelay. Progress lives in file-level structs and in the shared `task`, so one
 * job of a kind can run at a time. Discovery fills the device table, which the configuration steps
 * then walk through, reporting their result through the single callback in `task`.
 */
#include "busconf_configure.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"

#include <cstring>

namespace {

constexpr const char* LOG_INIT = "ql2_init";
constexpr const char* LOG_DISC = "nxbusfr_address_discovery";
constexpr const char* LOG_SET = "nxbusfr_set";
constexpr const char* LOG_CONF = "nxbus_configure";

// The box's firmware must be 134 or newer (version number mod 1000).
constexpr uint32_t kMinBoxFirmware = 134;
constexpr uint8_t kStartOption = 0x50;
constexpr uint8_t kStartFlags = 0x01;
// Bit of the panel state's flags that the bus-configuration frames need set.
constexpr uint8_t kFlagBusConfig = 0x04;
constexpr uint8_t kRawFirst = 0x21;
constexpr uint8_t kSubIdentAnswer = 0x01;
constexpr uint8_t kSubIdentAnswerAlt = 0x11;
constexpr uint8_t kSubSetConfig = 0x04;
constexpr uint8_t kSubGetConfig = 0x05;
constexpr uint8_t kNoDeviceAddress = 255;
// Ticks between writing a configuration and reading it back.
constexpr uint8_t kVerifyTicks = 5;
constexpr uint8_t kMaxRetries = 2;

// getHandler does not accept a reply as a configuration when its type is outside 2 to 4 and 32 to
// 47.
bool isConfigType(uint8_t t) {
    return (t >= 2 && t <= 4) || (t >= 32 && t <= 47);
}

// ---- QL2 start -------------------------------------------------------------------------------

struct {
    Ql2DoneCb done;
    void (*fwCheck)(int);
} start;

void discoverDone();

void startAskVersion();

// First link of the checked start: state, then version, then discovery. The option and flags are
// written to the shared ql2.state, so later ql2SetState calls carry them on until they are
// changed.
void startSendState() {
    ql2.state.option = kStartOption;
    ql2.state.flags = kStartFlags;
    if (!ql2SetState(&ql2.state, startAskVersion))
        taskDelay(1, startSendState);
}

void startVersionDone() {
    // The last three digits decide: 2134 gives 134 and passes, 2133 is refused. A refusal goes to
    // fwCheck, and `done` is not called.
    if (ql2.version % 1000 >= kMinBoxFirmware) {
        nxbusDiscover(discoverDone);
        return;
    }
    nxLogError(LOG_INIT, "ql2 firmware is too old, upgrade to at least 134");
    // Copied out first, since clearing `start` lets the callback begin a new start.
    void (*fwCheck)(int) = start.fwCheck;
    start = {};
    if (fwCheck)
        fwCheck(1);
}

void startAskVersion() {
    if (!ql2GetVersion(&ql2.version, startVersionDone))
        taskDelay(1, startAskVersion);
}

void discoverDone() {
    nxLogInfo(LOG_INIT, "ql2NxbusDiscoverDoneCb");
    nxbusSystem.shortIds = 0;
    // The discovery puts every device at the head of the list: the table takes them back in
    // the order they answered.
    NxbusDevice* found[BUSCONF_MAX_DEVICES];
    int n = 0;
    for (NxbusDevice* d = nxbusSystem.devices; d && n < BUSCONF_MAX_DEVICES; d = d->next)
        found[n++] = d;
    task.deviceCount = 0;
    // Backwards: devices A, B, C answering in that order are listed as C, B, A and land in the
    // table as A, B, C. The first to answer thus becomes the master.
    for (int i = n - 1; i >= 0; --i) {
        NxbusDevice* d = found[i];
        // Bit n stands for short address n; addresses from 32 up have no bit.
        if (d->shortAddress < 32)
            nxbusSystem.shortIds |= 1u << d->shortAddress;
        task.devices[task.deviceCount++] = d;
        nxLogInfo("task_ql2rsyc", "new device found");
    }
    nxbusSystem.master = task.deviceCount > 0 ? task.devices[0] : nullptr;
    const Ql2DoneCb done = start.done;
    // Cleared before the call, or a new start from within `done` would trip the assertion on
    // start.done.
    start = {};
    if (done)
        done();
}

// ---- Long Monx frame support -----------------------------------------------------------------

struct {
    Ql2DoneCb done;
    // Set when the old frame type is chosen; it makes the second lmfSendState end in lmfFinish
    // instead of asking for the version again.
    uint8_t again;
} lmf;

void lmfFinish() {
    const Ql2DoneCb done = lmf.done;
    lmf.done = nullptr;
    if (done)
        done();
}

void lmfSendState();

void lmfVersion() {
    // The choice between the frame types rests on the first device of the table alone.
    NxbusDevice* first = task.deviceCount > 0 ? task.devices[0] : nullptr;
    if (first && (first->capabilities & NXBUS_CAP_LONG_FRAMES)) {
        nxLogInfo(LOG_INIT, "Using new type long Monx frames");
        lmfFinish();
        return;
    }
    nxLogInfo(LOG_INIT, "Using old type Monx frames");
    lmf.again = 1;
    lmfSendState();
}

void lmfAskVersion() {
    NxbusDevice* first = task.deviceCount > 0 ? task.devices[0] : nullptr;
    // Without a device there is no version to ask for, so the chain ends here and `done` still
    // runs.
    if (!first) {
        lmfFinish();
        return;
    }
    if (!nxbusGetTargetVersion(first, lmfVersion, first))
        taskDelay(1, lmfAskVersion);
}

void lmfSendState() {
    ql2.state.flags = 0;
    if (!ql2SetState(&ql2.state, lmf.again ? lmfFinish : lmfAskVersion))
        taskDelay(1, lmfSendState);
}

// ---- Discovery -------------------------------------------------------------------------------

struct {
    uint8_t running;
    uint8_t retries; // timeouts of the ident request; answers do not clear it
    uint8_t allOnSent;
    uint8_t answered;
    uint32_t unique;
    uint8_t shortAddress;
    Ql2DoneCb done;
} disc;

void sendIdent();

void identAllOnSent();

// Unique number 0 addresses all devices, which are told to answer ident requests. silenceFound
// takes this back for one device at a time.
void identAllOn() {
    Ql2Msg* m = nxbusFrSetIdentBehaviour(0, 1, nxbusFrSentHandler);
    if (!m) {
        taskDelay(1, identAllOn);
        return;
    }
    m->done = identAllOnSent;
}

// Sent twice: a device that missed the first still answers.
void identAllOnSent() {
    if (++disc.allOnSent < 2) {
        identAllOn();
        return;
    }
    disc.retries = 0;
    sendIdent();
}

// Returns 0 for a timeout and for the ident answer, 1 for other events and frames. A timeout
// leaves disc.answered at 0, by which identDone tells the two apart.
int identHandler(int event, Ql2RxMsg* frame) {
    if (event == QL2_TIMEOUT) {
        nxLogInfo(LOG_DISC, "++++ got address discovery read reply timeout ++++");
        return 0;
    }
    if (event != QL2_FRAME || frame->length <= 10 || frame->at(1) != 0x20 ||
        (frame->at(6) != kSubIdentAnswer && frame->at(6) != kSubIdentAnswerAlt))
        return 1;
    nxLogInfo(LOG_DISC, "++++ got address discovery read reply ++++");
    disc.answered = 1;
    disc.unique = frame->u32(2);
    disc.shortAddress = frame->at(7);
    return 0;
}

// The device just found is switched off before the next request, so that another one can be heard.
void silenceFound() {
    Ql2Msg* m = nxbusFrSetIdentBehaviour(disc.unique, 0, nxbusFrSentHandler);
    if (!m) {
        taskDelay(1, silenceFound);
        return;
    }
    m->done = sendIdent;
}

void identDone() {
    taskProgress();
    if (!disc.answered) {
        // Two unanswered requests in the whole run end the discovery, wherever they fall: silence,
        // a device, silence is enough.
        if (++disc.retries < 2) {
            sendIdent();
            return;
        }
        // Cleared before `done` runs, because nxbusDiscover returns at once while it is set.
        disc.running = 0;
        const Ql2DoneCb done = disc.done;
        disc.done = nullptr;
        if (done)
            done();
        return;
    }
    nxLogInfo(LOG_DISC, "Found device: 0x%08X", disc.unique);
    bool known = false;
    // A device that answers again, for instance because it missed being silenced, is not added
    // twice but is silenced once more. One for which no record can be allocated is silenced too,
    // yet not listed.
    for (NxbusDevice* d = nxbusSystem.devices; d; d = d->next)
        known = known || d->uniqueNumber == disc.unique;
    if (!known) {
        if (NxbusDevice* d = nxbusDeviceAlloc()) {
            d->uniqueNumber = disc.unique;
            d->shortAddress = disc.shortAddress;
            d->next = nxbusSystem.devices;
            nxbusSystem.devices = d;
            nxLogInfo(LOG_DISC, "Added device: 0x%08X, shortAddr = %d", disc.unique,
                      disc.shortAddress);
        }
    }
    silenceFound();
}

void sendIdent() {
    disc.answered = 0;
    Ql2Msg* m = nxbusFrIdentRequest(identHandler);
    if (!m) {
        taskDelay(1, sendIdent);
        return;
    }
    m->done = identDone;
}

// ---- Bus configuration of one device ---------------------------------------------------------

struct {
    NxbusDevice* device;
    BusconfBusConfig* into;
    Ql2DoneCb done;
    // The flags as found, put back after the answer when the bus-configuration bit had to be
    // added.
    uint8_t savedFlags;
} get;

int getHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || frame->length < 15)
        return 1;
    // A frame without 0x20 in byte 1 still passes when it is exactly 15 long.
    if ((frame->at(1) != 0x20 && frame->length != 15) || !isConfigType(frame->at(6)))
        return 1;
    nxLogInfo(LOG_SET, "++++ got nxbus config settings read reply ++++");
    BusconfBusConfig* into = get.into;
    into->uniqueNumber = frame->u32(2);
    into->type = frame->at(6);
    for (unsigned i = 0; i < sizeof into->config; ++i)
        into->config[i] = frame->at(7 + i);
    return 0;
}

void getFinish() {
    const Ql2DoneCb done = get.done;
    get.done = nullptr;
    if (done)
        done();
}

// The caller's continuation waits until the old flags are set again, so it meets the state as it
// was before the read.
void getRestoreState() {
    if (!ql2SetState(&ql2.state, getFinish))
        taskDelay(1, getRestoreState);
}

void getAnswered() {
    if (ql2.state.flags != get.savedFlags) {
        ql2.state.flags = get.savedFlags;
        getRestoreState();
        return;
    }
    getFinish();
}

void getSendRequest() {
    nxLogInfo(LOG_SET, "---- get nxbus config settings ----");
    // Lead byte, four bytes of unique number, sub-command. The device is picked by its unique
    // number, so two devices on one short address can still be told apart.
    uint8_t p[6] = {kRawFirst, 0, 0, 0, 0, kSubGetConfig};
    nxbusFrPutU32(p + 1, get.device->uniqueNumber);
    if (!ql2QueueRequest(nxbusFrAlloc(p, sizeof p), getHandler, getAnswered, get.into))
        taskDelay(1, getSendRequest);
}

void getSendState() {
    if (!ql2SetState(&ql2.state, getSendRequest))
        taskDelay(1, getSendState);
}

struct {
    NxbusDevice* device;
    Ql2DoneCb done;
} set;

// Sends what stands in device->config, so callers must put the wanted bytes there first. The type
// is not part of the frame.
void setSend() {
    nxLogInfo(LOG_SET, "---- set nxbus config settings ----");
    uint8_t p[15] = {kRawFirst, 0, 0, 0, 0, kSubSetConfig};
    nxbusFrPutU32(p + 1, set.device->uniqueNumber);
    std::memcpy(p + 6, set.device->config, sizeof set.device->config);
    if (!ql2QueueRequest(nxbusFrAlloc(p, sizeof p), nxbusFrSentHandler, set.done, nullptr))
        taskDelay(1, setSend);
}

// ---- Steps over the device table -------------------------------------------------------------

void finish(int result) {
    const BusconfDoneFn done = task.taskDoneCb;
    task.taskDoneCb = nullptr;
    if (done)
        done(result);
}

// One step at a time: a second one started before `finish` would hit the assertion. The walk
// begins at the first device.
void storeDone(BusconfDoneFn done) {
    NX_ASSERT(task.taskDoneCb == nullptr, "ps->taskDoneCb == ((void *)0)");
    task.taskDoneCb = done;
    task.position = 0;
}

NxbusDevice* atPosition() {
    return task.devices[task.position];
}

bool sameConfig(const BusconfBusConfig& a, uint32_t unique, uint8_t type, const uint8_t* config) {
    return a.uniqueNumber == unique && a.type == type &&
           std::memcmp(a.config, config, sizeof a.config) == 0;
}

// Setting a configuration and reading it back until it holds: two retries, then 60.
struct {
    NxbusDevice* device;
    // A plain function pointer without captures, so the check takes the configuration just read
    // from task.compare and the expected one from globals.
    bool (*holds)();
    const char* doneText;
    BusconfStep next;
} verify;

void verifySet();

void verifyRead() {
    nxbusFrGetNxBusSettings(verify.device, &task.compare, [] {
        nxLogInfo(LOG_CONF, "%s", verify.doneText);
        taskProgress();
        if (verify.holds()) {
            verify.next();
            return;
        }
        // With two retries this makes three writes at most; the third comparison that fails
        // finishes the step.
        if (task.retries < kMaxRetries) {
            nxLogInfo(LOG_CONF, "Retry write NXBus settings");
            ++task.retries;
            verifySet();
            return;
        }
        nxLogError(LOG_CONF, "NXBus setting write failed");
        finish(60);
    });
}

void verifySet() {
    nxbusFrSetNxBusSettings(verify.device, [] { taskDelay(kVerifyTicks, verifyRead); });
}

// Starts the retry count afresh, so a device gets its full number of attempts whatever happened to
// the one before.
void setAndVerify(NxbusDevice* device, bool (*holds)(), const char* doneText, BusconfStep next) {
    verify = {.device = device, .holds = holds, .doneText = doneText, .next = next};
    task.retries = 0;
    verifySet();
}

// Configuration check.
void checkNext();

void checkGotConfig() {
    taskProgress();
    NxbusDevice* d = atPosition();
    // task.compare holds the settings read by unique number; the device record is what it must
    // agree with after nxbusGetConfig. The first difference ends the check with 61, and later
    // devices are not looked at.
    if (!sameConfig(task.compare, d->uniqueNumber, d->type, d->config)) {
        finish(61);
        return;
    }
    ++task.position;
    checkNext();
}

void checkAskConfig() {
    if (!nxbusGetConfig(atPosition(), checkGotConfig))
        taskDelay(1, checkAskConfig);
}

void checkGotBus() {
    // nxbusGetConfig follows for this device, so its short address is selected first.
    ql2SetAddressIfChanged(atPosition()->shortAddress);
    checkAskConfig();
}

void checkNext() {
    if (task.position >= task.deviceCount) {
        finish(0);
        return;
    }
    nxbusFrGetNxBusSettings(atPosition(), &task.compare, checkGotBus);
}

// Address conflicts.
struct {
    // Positions in task.devices; address[k] is the new short address for the device at index[k].
    int index[BUSCONF_MAX_DEVICES];
    uint8_t address[BUSCONF_MAX_DEVICES];
    int count;
    int at;
} conflicts;

void fixNext();

NxbusDevice* conflictDevice() {
    return task.devices[conflicts.index[conflicts.at]];
}

void fixGot() {
    NxbusDevice* d = conflictDevice();
    task.retries = 0;
    task.resetRequired = 1;
    taskSetState(BUSCONF_STATE_WRITE_CONFIG);
    nxLogInfo(LOG_CONF, "Fix NXBus address conflict for 0x%x", d->uniqueNumber);
    // The whole configuration just read is taken over and then only byte 8, the short address, is
    // replaced, so the device's other settings survive the write.
    d->uniqueNumber = task.compare.uniqueNumber;
    d->type = task.compare.type;
    std::memcpy(d->config, task.compare.config, sizeof d->config);
    d->config[8] = conflicts.address[conflicts.at];
    // Success is judged by the address byte alone, not by the full configuration as in writeHolds.
    setAndVerify(
        d, [] { return task.compare.config[8] == conflicts.address[conflicts.at]; },
        "Address confict fix, write Nxbus config done",
        [] {
            ++conflicts.at;
            fixNext();
        });
}

void fixNext() {
    if (conflicts.at >= conflicts.count) {
        nxLogInfo(LOG_CONF, "Fix NXBus address conflict done");
        finish(0);
        return;
    }
    nxbusFrGetNxBusSettings(conflictDevice(), &task.compare, fixGot);
}

// Writing the file's configuration.
void writeNext();

// Serves twice: before a write, to skip a device that already matches the file, and after it as
// the check of setAndVerify.
bool writeHolds() {
    const SycDataRecord& f = *task.fileData;
    return sameConfig(task.compare, f.uniqueTargetNumber, f.type, f.nxbusSetting);
}

void writeGot() {
    NxbusDevice* d = atPosition();
    task.retries = 0;
    if (writeHolds()) {
        nxLogInfo(LOG_CONF, "Nxbus config not changed, skip write");
        ++task.position;
        writeNext();
        return;
    }
    nxLogInfo(LOG_CONF, "Write Nxbus config");
    // Reached only when something is about to be written; devices that already match do not ask
    // for a reset.
    task.resetRequired = 1;
    taskSetState(BUSCONF_STATE_WRITE_CONFIG);
    const SycDataRecord& f = *task.fileData;
    // setSend takes its bytes from the device record, so the file's values go there before the
    // write.
    d->uniqueNumber = f.uniqueTargetNumber;
    d->type = f.type;
    std::memcpy(d->config, f.nxbusSetting, sizeof d->config);
    setAndVerify(d, writeHolds, "Write Nxbus config done", [] {
        ++task.position;
        writeNext();
    });
}

void writeNext() {
    if (task.position >= task.deviceCount) {
        finish(0);
        return;
    }
    NxbusDevice* d = atPosition();
    // The file record is looked up by unique number. A failure stops the run with the reader's
    // code, by which time devices earlier in the table have already been handled.
    if (const int r = sycReadData(&task.file, task.fileData.get(), d->uniqueNumber); r != SYC_OK) {
        finish(r);
        return;
    }
    nxbusFrGetNxBusSettings(d, &task.compare, writeGot);
}

} // namespace

// `done` runs after the discovery; with too old a box firmware fwCheck(1) runs in its place, if
// given.
void ql2StartWithFwCheck(Ql2DoneCb done, void (*fwCheck)(int)) {
    NX_ASSERT(start.done == nullptr, "nxbusSystem.init.cb == ((void *)0)");
    start.done = done;
    start.fwCheck = fwCheck;
    startSendState();
}

// Goes straight to the discovery, without setting the panel state or asking for the firmware
// version.
void ql2Start(Ql2DoneCb done) {
    NX_ASSERT(start.done == nullptr, "nxbusSystem.init.cb == ((void *)0)");
    start.done = done;
    start.fwCheck = nullptr;
    nxbusDiscover(discoverDone);
}

void ql2InitLongMonxFrSupp(Ql2DoneCb done) {
    nxLogInfo(LOG_INIT, "Init long Monx frame support");
    lmf = {.done = done, .again = 0};
    lmfSendState();
}

// `verify` and `conflicts` are left out: setAndVerify and nxbusConfigFixAddressConflicts fill them
// anew before use.
void ql2StartReset() {
    start = {};
    lmf = {};
    disc = {};
    get = {};
    set = {};
}

void nxbusDiscover(Ql2DoneCb done) {
    // A call during a running discovery is dropped, and its `done` is not called.
    if (disc.running)
        return;
    nxLogInfo(LOG_DISC, "Start nxbus discovery");
    ql2SetAddressIfChanged(kNoDeviceAddress);
    disc = {};
    disc.running = 1;
    disc.done = done;
    // The devices are freed while task.devices still points at them; the table may be used again
    // once discoverDone has refilled it.
    for (NxbusDevice* d = nxbusSystem.devices; d;) {
        NxbusDevice* next = d->next;
        nxbusDeviceFree(d);
        d = next;
    }
    nxbusSystem.devices = nullptr;
    nxbusSystem.master = nullptr;
    identAllOn();
}

void nxbusFrGetNxBusSettings(NxbusDevice* device, BusconfBusConfig* into, Ql2DoneCb done) {
    nxLogInfo(LOG_SET, "nxbusFrGetNxBusSettings");
    get = {.device = device, .into = into, .done = done, .savedFlags = ql2.state.flags};
    // The bit is added just when it is missing; if it is already set, the read needs no state
    // change before or after it.
    if (!(ql2.state.flags & kFlagBusConfig)) {
        ql2.state.flags |= kFlagBusConfig;
        getSendState();
        return;
    }
    getSendRequest();
}

void nxbusFrSetNxBusSettings(NxbusDevice* device, Ql2DoneCb done) {
    set = {.device = device, .done = done};
    setSend();
}

void nxbusConfigCheck(BusconfDoneFn done) {
    storeDone(done);
    nxLogInfo(LOG_CONF, "NX.Bus configuration check");
    checkNext();
}

// The first device on an address keeps it; later ones are listed in `index` and get free addresses
// from 31 downwards. Addresses 5, 5, 31 give index {1} and new address {30}. Addresses from 32 up
// are neither counted nor changed. Returns the number of conflicts, or -1 when the free addresses
// run out. Both arrays need room for `count` entries.
int nxbusConfigPlanConflicts(NxbusDevice* const* devices, int count, int* index,
                             uint8_t* newAddress) {
    uint32_t used = 0;
    int n = 0;
    for (int i = 0; i < count; ++i) {
        const uint8_t a = devices[i]->shortAddress;
        if (a >= 32)
            continue;
        if (used & (1u << a))
            index[n++] = i;
        else
            used |= 1u << a;
    }
    // Runs after all addresses in use are gathered, so a new one cannot collide with a device
    // further down the list.
    int scan = 31;
    for (int k = 0; k < n; ++k) {
        while (scan >= 0 && (used & (1u << scan)))
            --scan;
        if (scan < 0)
            return -1;
        newAddress[k] = uint8_t(scan);
        used |= 1u << scan;
    }
    return n;
}

void nxbusConfigFixAddressConflicts(BusconfDoneFn done) {
    storeDone(done);
    nxLogInfo(LOG_CONF, "Check and fix address conflicts");
    conflicts = {};
    conflicts.count = nxbusConfigPlanConflicts(task.devices, task.deviceCount, conflicts.index,
                                               conflicts.address);
    // 34 stands for more conflicts than free short addresses; no device has been written at this
    // point.
    if (conflicts.count < 0) {
        finish(34);
        return;
    }
    if (conflicts.count == 0) {
        nxLogInfo(LOG_CONF, "No address conflicts found");
        finish(0);
        return;
    }
    fixNext();
}

// Needs task.file and task.fileData ready beforehand, as writeNext reads a record for the first
// device right away.
void nxbusConfigWriteAll(BusconfDoneFn done) {
    storeDone(done);
    writeNext();
}
