/*
 * Runs a whole read, write or list job on an NX.Bus system as a chain of callbacks driven by
 * taskUpdate and taskTick. taskInit starts the QL2; ql2InitDone leads through the bus
 * configuration check to a table of steps worked through for each device in turn, and runEnd
 * closes the file or resets the devices. The global task holds the state these steps share,
 * including one slot for a delayed step. Calls that return false are repeated a tick later, and a
 * watchdog ends a run that reports no progress. Errors leave through taskExit, which other code
 * relies on not to return.
 */
#include "busconf_task.hpp"

#include "busconf_configure.hpp"
#include "busconf_dbus_serial.hpp"
#include "busconf_nll.hpp"
#include "busconf_profile.hpp"
#include "busconf_scale.hpp"
#include "busconf_service.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/frame_handler.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/nxbus_nll.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_actions.hpp"
#include "ql2/ql2_profile.hpp"
#include "ql2/ql2_trace.hpp"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>

BusconfTask task;
// resetReopen opens the port through this pointer, so another opener can be put in its place.
int (*busconfPortOpen)(const char* path) = busconfSerialOpen;
// Called by taskExit after the cleanup and before pltExit; null means no hook.
void (*busconfExitHook)(int code) = nullptr;

namespace {

constexpr const char* LOG = "task_busconf";

// A reset needs these pauses: the reset frame must reach every device before the port goes,
// and the devices take about five seconds to come back.
constexpr uint8_t kResetTicks = 100;
// Used after a lost reply: taskTick counts these ticks first and then kStartTicks before it starts
// the QL2 again.
constexpr uint8_t kRestartTicks = 30;
constexpr uint8_t kStartTicks = 60;
constexpr uint8_t kFinalResetTicks = 60;
constexpr uint8_t kActionWaitTicks = 2;
// Time between sending the bus settings and reading them back for the check.
constexpr uint8_t kVerifyTicks = 5;
// Retries after the first attempt, so a bus setting is sent at most three times before the run
// gives up.
constexpr uint8_t kMaxRetries = 2;
// Access passwords are taken from a file only while they are this fresh (seconds).
constexpr int64_t kPasswordWindow = 86400;
// Flag settings whose extra access words are read, in this order.
constexpr uint16_t kFlagSettings[4] = {0, 1, 60, 61};
// A device that has setting 128 has the full 254.
constexpr uint16_t kSettingProbe = 128;
// Bit 4 of bus configuration byte 7: the device ignores its assistant code.
constexpr uint8_t kIgnoreNllByte = 7;
constexpr uint8_t kIgnoreNllBit = 0x10;

// Answers for the current device only; queryDevice clears them. Byte 0 is 1 in a valid answer and
// the 16 bytes that are stored start at byte 2.
NxbusExtraFlagAccess flagAccess[4];
int flagIndex = 0;
NxbusSerialNumber serialNumber;

// Null once current has passed the last device, which is how taskUpdate stops driving actions at
// the end of the run.
NxbusDevice* currentDevice() {
    return task.current < task.deviceCount ? task.devices[task.current] : nullptr;
}

int64_t now() {
    return int64_t(std::time(nullptr));
}

uint8_t ignoreBitOf(const uint8_t* config) {
    return config[kIgnoreNllByte] & kIgnoreNllBit;
}

// Changes this one bit and keeps the rest of the byte: 0x25 becomes 0x35 when switched on and goes
// back to 0x25 when switched off.
void setIgnoreBit(uint8_t* config, bool on) {
    config[kIgnoreNllByte] = uint8_t(on ? config[kIgnoreNllByte] | kIgnoreNllBit
                                        : config[kIgnoreNllByte] & ~kIgnoreNllBit);
}

void emptyDeviceTable() {
    task.deviceCount = 0;
    task.current = 0;
    busconfScaleReset();
}

// ---- Reset sequence --------------------------------------------------------------------------

void startCommonTask();
void configStepDone(int result);

// The old table is emptied first because ql2InitDone judges by deviceCount whether a product was
// found. From there the configuration check runs once more.
void resetRediscover() {
    emptyDeviceTable();
    ql2Start(ql2InitDone);
}

void resetReopen() {
    nxLogInfo(LOG, "re-opening port %s", pltSerialPort());
    if (!busconfPortOpen(pltSerialPort())) {
        nxLogError(LOG, "cannot re-open '%s'", pltSerialPort());
        taskExit(30);
    }
    nxLogInfo(LOG, "Allow 5 seconds for all devices to be rebooted");
    taskDelay(kResetTicks, resetRediscover);
}

void resetClose() {
    nxLogInfo(LOG, "Closing port");
    busconfSerialClose();
    taskDelay(kResetTicks, resetReopen);
}

void resetSent() {
    nxLogInfo(LOG, "Reset devices done");
    taskDelay(kResetTicks, resetClose);
}

// Runs in stages linked by delays: reset frame sent, port closed, port opened again, devices
// searched for. With 100 ticks before each of the last three this takes at least 300 ticks.
void resetSequence() {
    taskSetState(BUSCONF_STATE_RESETTING);
    if (!nxbusResetDevices(resetSent))
        taskDelay(1, resetSequence);
}

// ---- Start and the bus configuration ---------------------------------------------------------

void fwCheck(int tooOld) {
    if (tooOld) {
        nxLogError(LOG, "Incompatible QL2 firmware version");
        taskExit(32);
    }
}

// Allocates only what is missing, so it can be called again after a reset has led back to the
// configuration check. The two file records are needed only for writing.
bool allocRecords(bool withFile) {
    if (!task.info)
        task.info.reset(new (std::nothrow) SycInfoRecord{});
    if (!task.data)
        task.data.reset(new (std::nothrow) SycDataRecord{});
    if (withFile) {
        if (!task.fileInfo)
            task.fileInfo.reset(new (std::nothrow) SycInfoRecord{});
        if (!task.fileData)
            task.fileData.reset(new (std::nothrow) SycDataRecord{});
    }
    const bool ok = task.info && task.data && (!withFile || (task.fileInfo && task.fileData));
    if (!ok)
        nxLogError("busconf", "malloc failed");
    return ok;
}

void configCheckDone(int result) {
    if (result == 0) {
        // From here on a lost reply no longer counts as a failed configuration check in
        // taskNoReply.
        task.verify = 0;
        nxLogInfo(LOG, "NX.Bus config check done");
        if (task.mode == BUSCONF_READ) {
            nxbusConfigFixAddressConflicts(configStepDone);
            return;
        }
        if (!allocRecords(true))
            taskExit(40);
        // The file may still be open from the pass before a reset sequence, and is then used as it
        // is.
        if (!sycFileIsOpen(&task.file)) {
            char name[BUSCONF_NAME_SIZE + 8];
            taskBuildFileName(name, sizeof name);
            if (const int r = sycFileOpen(&task.file, name, 'r'); r != SYC_OK)
                taskExit(r);
        }
        nxbusConfigWriteAll(configStepDone);
        return;
    }
    if (result == 61) {
        task.verify = 0;
        nxLogError(LOG, "NX.Bus config check failed. Reset required.");
        // One reset is allowed, in write mode only. The counter is shared with taskNoReply, so a
        // timeout that already caused a reset uses up this chance too.
        if (task.mode == BUSCONF_WRITE && task.resets == 0) {
            ++task.resets;
            resetSequence();
            return;
        }
        taskExit(61);
    }
    taskExit(result);
}

void configStepDone(int result) {
    taskProgress();
    if (result != 0)
        taskExit(result);
    // The flag is cleared before the reset, as the sequence ends up here again and would otherwise
    // repeat without end.
    if (task.resetRequired) {
        task.resetRequired = 0;
        resetSequence();
        return;
    }
    ql2InitLongMonxFrSupp(startCommonTask);
}

// ---- Per-device work -------------------------------------------------------------------------

void queryDevice();
void askFlags();
void askSerial();
void askConfig();
void settingsReadStart();
void settingsWriteStart();
void nllStart();
void deviceDone();
void settingNext();
void serialDone();
void configDone();
void ignoreReset();

bool reading() {
    return task.mode == BUSCONF_READ;
}
bool writing() {
    return task.mode == BUSCONF_WRITE;
}

// One step of the work on a device: the progress it shows when it starts (0: State stays), the
// mode it belongs to (none: both), and how it starts. Every step ends in deviceStepDone(),
// which starts the next; the assistant-code steps may end the device's work early with
// deviceFinish().
struct DeviceStep {
    // Zero keeps the previous State; deviceRun publishes only other values.
    int32_t state = 0;
    bool (*applies)() = nullptr;
    void (*start)() = nullptr;
};

constexpr DeviceStep kDeviceSteps[] = {
    {.state = BUSCONF_STATE_QUERYING, .start = queryDevice},
    {.start = askFlags},
    {.start = askSerial},
    {.state = BUSCONF_STATE_READ_CONFIG, .start = askConfig},
    {.state = BUSCONF_STATE_READ_SETTINGS, .applies = reading, .start = settingsReadStart},
    {.applies = writing, .start = settingsWriteStart}, // passwords, then the settings (31)
    {.start = nllStart},
    {.start = deviceDone},
};
constexpr uint8_t kStepCount = sizeof kDeviceSteps / sizeof kDeviceSteps[0];
constexpr uint8_t kStepDone = kStepCount - 1;
static_assert(kDeviceSteps[kStepDone].start == deviceDone && !kDeviceSteps[kStepDone].applies,
              "every device ends in its last step");

uint8_t deviceStep = 0;

// Skips steps of the other mode. After the configuration step (3), reading goes on with 4, then
// passes over 5 to the assistant code (6); writing passes over 4 and starts 5.
void deviceRun(uint8_t index) {
    while (index < kStepCount && kDeviceSteps[index].applies && !kDeviceSteps[index].applies())
        ++index;
    NX_ASSERT(index < kStepCount);
    // Stored before the step starts, because a step may finish inside its own start call and
    // deviceStepDone then counts on from this index.
    deviceStep = index;
    const DeviceStep& step = kDeviceSteps[index];
    if (step.state != 0)
        taskSetState(step.state);
    step.start();
}

void deviceStepDone() {
    taskProgress();
    deviceRun(uint8_t(deviceStep + 1));
}

// Jumps straight to the last step, so deviceDone still runs for a device without assistant code.
void deviceFinish() {
    taskProgress();
    deviceRun(kStepDone);
}

void startCommonTask() {
    nxLogInfo(LOG, "start common task");
    task.current = 0;
    if (!allocRecords(task.mode == BUSCONF_WRITE))
        taskExit(40);
    deviceRun(0);
}

void queryDevice() {
    *task.info = SycInfoRecord{};
    *task.data = SycDataRecord{};
    // An answer left from the previous device would otherwise look valid for this one.
    std::memset(flagAccess, 0, sizeof flagAccess);
    flagIndex = 0;
    busconfQueryDevice(currentDevice(), deviceStepDone);
}

// The extra flag access words of the four flag settings, stopping at the first that brings no
// valid answer.
void askFlags() {
    // Ends after four answers, or as soon as the previous answer is not valid. If the second
    // fails, the last two are not asked for and stay zero.
    if (flagIndex >= 4 || (flagIndex > 0 && flagAccess[flagIndex - 1].bytes[0] != 1)) {
        deviceStepDone();
        return;
    }
    // The index moves on only in the callback, so a request that was not accepted is repeated for
    // the same setting.
    if (!nxbusGetExtraFlagAccessInfo(
            currentDevice(), kFlagSettings[flagIndex],
            [] {
                taskProgress();
                ++flagIndex;
                askFlags();
            },
            &flagAccess[flagIndex]))
        taskDelay(1, askFlags);
}

void askSerial() {
    // Cleared first, so that a device that supplies no number leaves zeros, which fillRecords
    // stores as length 0.
    serialNumber = NxbusSerialNumber{};
    if (!nxbusGetSerialNumber(currentDevice(), serialDone, &serialNumber))
        taskDelay(1, askSerial);
}

// The device's identity and scale information into the records.
void fillRecords() {
    NxbusDevice* dev = currentDevice();
    const BusconfScale* s = busconfScaleOf(dev);
    SycInfoRecord& info = *task.info;
    SycDataRecord& data = *task.data;
    info.firmwareVersionNumber = dev->versionNumber;
    info.type = dev->type;
    // The scale table covers all 254 ids, even when only 128 settings will be read.
    info.count = SYC_SETTINGS;
    for (size_t i = 0; i < SYC_SETTINGS; ++i) {
        const NxbusSettingInfo& si = s->settings[i];
        info.settingInfo[i] = {si.scale, si.offset, si.def, si.minimum, si.maximum};
        info.settingsAccessArray[i] = si.access;
    }
    info.settingsAccessLength = SYC_SETTINGS;
    // The array is stored whole or not at all: four answers of 16 bytes make the 64 of
    // SYC_FLAG_ACCESS, and one invalid answer gives length 0.
    bool allFlags = true;
    for (const NxbusExtraFlagAccess& f : flagAccess)
        allFlags = allFlags && f.bytes[0] == 1;
    info.flagAccessLength = allFlags ? SYC_FLAG_ACCESS : 0;
    if (allFlags)
        for (int k = 0; k < 4; ++k)
            std::memcpy(info.flagAccessArray + 16 * k, flagAccess[k].bytes + 2, 16);

    data.firmwareVersionNumber = dev->versionNumber;
    // A length beyond the record's room is stored as 0; the copy below still takes 15 bytes, but
    // the length says that none of them count.
    data.versionFrameRemainderLength =
        dev->remainderLength <= SYC_REMAINDER ? dev->remainderLength : 0;
    std::memcpy(data.versionFrameRemainder, dev->remainder, SYC_REMAINDER);
    // The parts are joined low byte first into 4 + 4 + 2 + 1 = 11 bytes. A part1 of 0x11223344
    // becomes 44 33 22 11.
    uint8_t sn[SYC_SERIAL];
    for (int k = 0; k < 4; ++k) {
        sn[k] = uint8_t(serialNumber.part1 >> (8 * k));
        sn[4 + k] = uint8_t(serialNumber.part2 >> (8 * k));
    }
    sn[8] = uint8_t(serialNumber.part3);
    sn[9] = uint8_t(serialNumber.part3 >> 8);
    sn[10] = serialNumber.part4;
    bool any = false;
    for (uint8_t b : sn)
        any = any || b != 0;
    data.serialNumberLength = any ? SYC_SERIAL : 0;
    std::memcpy(data.serialNumber, sn, sizeof sn);
}

void serialDone() {
    fillRecords();
    deviceStepDone();
}

void askConfig() {
    if (!nxbusGetConfig(currentDevice(), configDone))
        taskDelay(1, askConfig);
}

void configDone() {
    taskProgress();
    NxbusDevice* d = currentDevice();
    nxLogInfo("gotNxBusConfig", "uniqueNumber = 0x%x", d->uniqueNumber);
    nxLogInfo("gotNxBusConfig", "type = %d", d->type);
    for (int k = 0; k < 9; ++k)
        nxLogInfo("gotNxBusConfig", "setting[%d] = 0x%x", k, d->config[k]);
    // The key of the data section: deviceDone searches for it in the directory and
    // settingsWriteStart looks a device up by it.
    task.data->uniqueTargetNumber = d->uniqueNumber;
    task.data->type = d->type;
    std::memcpy(task.data->nxbusSetting, d->config, sizeof d->config);
    // Bounds the loop in settingNext to ids 0 to 253, or 0 to 127 without the probed setting.
    task.settingCount = nxbusSettingSupported(d, kSettingProbe) ? SYC_SETTINGS : 128;
    deviceStepDone();
}

// ---- Settings --------------------------------------------------------------------------------

// The settings read first in write mode: they are written only when they differ, and a change
// asks for a reset.
bool readBeforeWrite(const NxbusDevice* d, uint16_t id) {
    // For setting 65 the last three digits of the version number decide: 1159 gives 159 and is
    // read first, 1200 gives 200 and is written directly.
    return id == 50 || id == 51 || id == 64 || (id == 65 && d->versionNumber % 1000 < 200);
}

// The action itself is carried out by ql2ActUpdate from taskUpdate, so an update is asked for.
void actionsScheduled() {
    pltScheduleUpdate();
}

void settingsReadStart() {
    // Opened for the first device only; the sections of later ones are appended to the same file.
    if (!sycFileIsOpen(&task.file)) {
        char name[BUSCONF_NAME_SIZE + 8];
        taskBuildFileName(name, sizeof name);
        if (const int r = sycFileOpen(&task.file, name, 'w'); r != SYC_OK)
            taskExit(r);
    }
    task.settingId = 0;
    // With -1 a device that gives no setting at all ends with a count of 0.
    task.highestRead = -1;
    settingNext();
}

void settingsDone() {
    if (task.mode == BUSCONF_READ) {
        // The count follows from the highest id: if 130 was the last one read, 131 values are
        // stored, and skipped ids in between keep the 0 from queryDevice.
        task.data->count = uint16_t(task.highestRead + 1);
        deviceStepDone();
        return;
    }
    // The file wants the code ignored, so writing it is pointless; ignoreReset copies the file's
    // bit to the device and finishes it.
    if (ignoreBitOf(task.fileData->nxbusSetting)) {
        nxLogInfo(LOG, "NLL code not used, skip write");
        task.retries = 0;
        ignoreReset();
        return;
    }
    deviceStepDone();
}

// The next supported setting id is read or marked for writing; the hooks go on from there.
void settingNext() {
    NxbusDevice* d = currentDevice();
    // Starts at most one action and returns. The hook that gets the answer raises settingId and
    // calls this again, while ids that need no action are passed over in the loop.
    for (; task.settingId < task.settingCount; ++task.settingId) {
        const uint16_t id = task.settingId;
        if (!nxbusSettingSupported(d, id)) {
            nxLogInfo("settings", "setting id = %d not supported", id);
            continue;
        }
        if (task.mode == BUSCONF_READ) {
            nxLogInfo(LOG, "Get Raw setting id = %d", id);
            ql2ActGetSetting(d, id);
            actionsScheduled();
            return;
        }
        // The file's table may be shorter than the device's; ids beyond it are left as they are on
        // the device.
        if (id >= task.fileData->count) {
            nxLogInfo(LOG, "setting id = %d not in the file", id);
            continue;
        }
        nxLogInfo(LOG, "Set Raw setting id = %d", id);
        if (readBeforeWrite(d, id))
            ql2ActGetSetting(d, id);
        else
            ql2ActSetSetting(d, id);
        actionsScheduled();
        return;
    }
    settingsDone();
}

// Serves both modes: a read stores the value and moves on, a write compares it with the file
// first.
void hookSettingObtained(NxbusDevice* d, uint16_t id, uint16_t raw) {
    taskProgress();
    if (id < sizeof d->settings / sizeof d->settings[0])
        d->settings[id] = raw;
    if (task.mode == BUSCONF_READ) {
        char value[64];
        nxbusFormatValue(nxbusIdUnit(nxbusMakeId(NXBUS_ID_SETTING, id), raw),
                         nxbusScaleSetting(raw, d, id, 1), value, sizeof value);
        nxLogInfo("settings", "obtained setting %d, %s, %s", id, nxbusSettingName(id), value);
        if (id < SYC_SETTINGS)
            task.data->settingData[id] = raw;
        if (int(id) > task.highestRead)
            task.highestRead = id;
        ++task.settingId;
        settingNext();
        return;
    }
    // settingNext has asked only for ids below the file's count, so this index is within the
    // stored values.
    if (raw == task.fileData->settingData[id]) {
        ++task.settingId;
        settingNext();
        return;
    }
    // Set here because the value differs, so the run will end with a reset. settingId stays until
    // hookSettingWritten confirms the write.
    task.resetRequired = 1;
    task.anyWrite = 1;
    ql2ActSetSetting(d, id);
    actionsScheduled();
}

uint16_t hookSettingToWrite(NxbusDevice*, uint16_t id) {
    return task.fileData && id < task.fileData->count ? task.fileData->settingData[id] : 0;
}

// A refused setting ends the run; otherwise this is the only place that moves on after a write.
void hookSettingWritten(NxbusDevice* d, uint16_t) {
    taskProgress();
    if (d->writeStatus != 0) {
        nxLogError(LOG, "setting write failed, status %d", d->writeStatus);
        taskExit(36);
    }
    ++task.settingId;
    settingNext();
}

// ---- Write mode: the file's records and the access passwords ---------------------------------

void sendPassword();

void settingsWriteStart() {
    NxbusDevice* d = currentDevice();
    // Both lookups must succeed: the file needs a section for this exact firmware version and one
    // for this unique number.
    if (const int r = sycReadInfo(&task.file, task.fileInfo.get(), d->versionNumber); r != SYC_OK)
        taskExit(r);
    if (const int r = sycReadData(&task.file, task.fileData.get(), d->uniqueNumber); r != SYC_OK)
        taskExit(r);
    // The unique number matched, but the short address must be the same too, or the stored
    // configuration belongs to another arrangement of the system.
    if (d->config[8] != task.fileData->nxbusSetting[8]) {
        nxLogError(LOG, "Incompatible short ID, uniqueTargetNumber combination");
        taskExit(61);
    }
    const SycDataRecord& f = *task.fileData;
    if (f.nPasswords > 0) {
        // Passwords are taken only from a file made within the last day and valid now.
        const int64_t t = now();
        // A file made 3600 seconds ago passes and one of 90000 seconds does not; an age below 0
        // means a settings time in the future. The valid time may lie up to 86400 seconds to
        // either side of now, so a valid time of 0 is refused.
        const int64_t age = t - f.settingsTime;
        const int64_t validity = f.validTime - t;
        if (f.settingsTime < 0 || age < 0 || age > kPasswordWindow || validity < -kPasswordWindow ||
            validity > kPasswordWindow) {
            nxLogError(LOG, "access passwords outside their validity time");
            taskExit(58);
        }
    }
    task.passwordIndex = 0;
    sendPassword();
}

void passwordAnswered() {
    taskProgress();
    if (currentDevice()->writeStatus != 0) {
        nxLogError(LOG, "access password refused");
        taskExit(36);
    }
    // Moves on only after the device accepted the password; a refusal ends the run before a
    // setting is written to this device.
    ++task.passwordIndex;
    sendPassword();
}

void sendPassword() {
    const SycDataRecord& f = *task.fileData;
    // Only passwords of 8 bytes are sent.
    while (task.passwordIndex < f.nPasswords &&
           f.passwords[task.passwordIndex].length != SYC_PASSWORD)
        ++task.passwordIndex;
    // Also reached at once when the file holds no passwords, so this is where writing settings
    // begins in either case.
    if (task.passwordIndex >= f.nPasswords) {
        task.settingId = 0;
        taskSetState(BUSCONF_STATE_WRITE_SETTINGS);
        settingNext();
        return;
    }
    const SycPassword& p = f.passwords[task.passwordIndex];
    if (!nxbusSendAccessPasswords(currentDevice(), p.bytes, p.length, passwordAnswered))
        taskDelay(1, sendPassword);
}

// ---- Assistant code --------------------------------------------------------------------------

void nllReadDone(uint8_t*, size_t length, int failed);
void nllCompare();
void ignoreSet();
void ignoreSetCheck();
void nllWritten(int result);

void nllStart() {
    NxbusDevice* d = currentDevice();
    if (!nxbusNllSupported(d)) {
        nxLogInfo(LOG, "Nll code not supported");
        deviceFinish();
        return;
    }
    taskSetState(BUSCONF_STATE_READ_NLL);
    // The code is read in write mode as well, since nllCompare needs it to tell whether writing is
    // necessary.
    nllRead(d, task.data->nllCode, SYC_NLL_CODE, nllReadDone, ignoreBitOf(d->config));
}

void nllReadDone(uint8_t*, size_t length, int failed) {
    taskProgress();
    nxLogInfo(LOG, "nllReadDoneCb. size = %d", int(length));
    task.data->nllCodeSize = uint32_t(length);
    if (failed) {
        nxLogInfo(LOG, "nll code read failed");
        taskExit(71);
    }
    if (task.mode == BUSCONF_READ) {
        deviceFinish();
        return;
    }
    nllCompare();
}

void nllCompare() {
    const SycDataRecord& f = *task.fileData;
    // Equal code leaves the device untouched here, which saves the write and the reset it would
    // bring.
    if (nllSame(f.nllCode, f.nllCodeSize, task.data->nllCode, task.data->nllCodeSize)) {
        nxLogInfo(LOG, "NLL code not changed, skip write");
        deviceFinish();
        return;
    }
    // A file code that cannot be written is refused before the device is told to ignore its
    // code, which would otherwise stay set.
    {
        // Only a trial: the unpacked code is thrown away and just the sign of the result is used.
        auto probe = std::make_unique<uint8_t[]>(NLL_MAX_CODE);
        if (nllUnpack(f.nllCode, f.nllCodeSize, probe.get()) < 0) {
            nxLogError(LOG, "Write NLL code failed");
            taskExit(70);
        }
    }
    task.retries = 0;
    ignoreSet();
}

// Sends the whole bus configuration with only the ignore bit changed. The result is then read back
// into task.compare, so the check sees what the device holds and not the local copy.
void ignoreSet() {
    NxbusDevice* d = currentDevice();
    setIgnoreBit(d->config, true);
    nxbusFrSetNxBusSettings(d, [] { taskDelay(kVerifyTicks, ignoreSetCheck); });
}

void ignoreSetCheck() {
    nxbusFrGetNxBusSettings(currentDevice(), &task.compare, [] {
        taskProgress();
        if (ignoreBitOf(task.compare.config)) {
            nxLogInfo(LOG, "nllIgnoreNllCode set");
            // The device's configuration has now been changed, so the run must end with the reset
            // even if the code were the only difference.
            task.resetRequired = 1;
            task.anyWrite = 1;
            taskSetState(BUSCONF_STATE_WRITE_NLL);
            // Counts afresh for ignoreReset, which follows the write and uses the same counter.
            task.retries = 0;
            nllWrite(currentDevice(), task.fileData->nllCode, task.fileData->nllCodeSize,
                     nllWritten);
            return;
        }
        if (task.retries < kMaxRetries) {
            nxLogInfo(LOG, "Retry set ignore NLL code bit");
            ++task.retries;
            ignoreSet();
            return;
        }
        nxLogError(LOG, "Ignore NLL code bit set failed");
        taskExit(60);
    });
}

void ignoreResetCheck();

// Brings the bit to the file's value, which may be set or clear. It comes after a written code and
// also directly from settingsDone when the code is skipped.
void ignoreReset() {
    NxbusDevice* d = currentDevice();
    setIgnoreBit(d->config, ignoreBitOf(task.fileData->nxbusSetting) != 0);
    nxbusFrSetNxBusSettings(d, [] { taskDelay(kVerifyTicks, ignoreResetCheck); });
}

void ignoreResetCheck() {
    nxbusFrGetNxBusSettings(currentDevice(), &task.compare, [] {
        taskProgress();
        // Only the ignore bit is compared; other differences in the configuration do not cause a
        // retry.
        if (ignoreBitOf(task.compare.config) == ignoreBitOf(task.fileData->nxbusSetting)) {
            nxLogInfo(LOG, "nllIgnoreNllCode reset");
            deviceFinish();
            return;
        }
        if (task.retries < kMaxRetries) {
            nxLogInfo(LOG, "Retry reset ignore NLL code bit");
            ++task.retries;
            ignoreReset();
            return;
        }
        nxLogError(LOG, "Reset NLL code bit set failed");
        taskExit(60);
    });
}

void nllWritten(int result) {
    taskProgress();
    if (result != 0) {
        nxLogError(LOG, "Write NLL code failed");
        taskExit(70);
    }
    // The bit is restored only now, so the device ignores its code for as long as it is being
    // replaced.
    ignoreReset();
}

// ---- Next device and the end of the run ------------------------------------------------------

void nextDevice();

void finalResetDone() {
    taskSetState(BUSCONF_STATE_FINISHED);
    taskExit(0);
}

// The reset is sent a second time before the final pause and the normal exit.
void finalResetSecond() {
    if (!nxbusResetDevices([] { taskDelay(kFinalResetTicks, finalResetDone); }))
        taskDelay(1, finalResetSecond);
}

void finalReset() {
    taskSetState(BUSCONF_STATE_RESETTING);
    if (!nxbusResetDevices(finalResetSecond))
        taskDelay(1, finalReset);
}

void runEnd() {
    if (task.mode == BUSCONF_READ) {
        // Must come before taskExit, whose cleanup discards a file that is still open. Only this
        // call gives the file its real name.
        if (const int r = sycFileClose(&task.file); r != SYC_OK)
            taskExit(r);
        taskExit(0);
    }
    // Without a change to a device there is no reason to restart the system.
    if (!task.anyWrite)
        taskExit(0);
    finalReset();
}

// Waits until the stack has nothing left to do for the finished device.
void nextDevice() {
    // The current index may move only after this, because taskUpdate drives the actions of the
    // current device alone.
    if (ql2ActUpdate(currentDevice()) == 0) {
        taskDelay(kActionWaitTicks, nextDevice);
        return;
    }
    ++task.current;
    if (task.current >= task.deviceCount) {
        runEnd();
        return;
    }
    deviceRun(0);
}

void deviceDone() {
    NxbusDevice* d = currentDevice();
    if (task.mode == BUSCONF_WRITE) {
        nxLogInfo(LOG, "Write NLL code done");
        // A write acknowledged by the device asks for the closing reset, even if no read-first
        // setting differed.
        if (d->writeAck) {
            task.resetRequired = 1;
            task.anyWrite = 1;
        }
    } else {
        // Devices with the same firmware version share one information section, so it is written
        // for the first of them only. The index is not needed, hence the null.
        if (!sycFindInfo(&task.file, task.info->firmwareVersionNumber, nullptr))
            if (const int r = sycWriteInfo(&task.file, task.info.get()); r != SYC_OK)
                taskExit(r);
        // The same unique number is not written twice.
        if (!sycFindData(&task.file, task.data->uniqueTargetNumber, nullptr))
            if (const int r = sycWriteData(&task.file, task.data.get(), now()); r != SYC_OK)
                taskExit(r);
    }
    nextDevice();
}

// ---- Hooks -----------------------------------------------------------------------------------

void hookRxFrameTrace(const Ql2RxMsg* frame) {
    ql2FrameTrace("<", frame);
}

void hookRamVarObtained(NxbusDevice* d, uint16_t id, uint16_t raw) {
    char value[64];
    nxbusFormatValue(nxbusIdUnit(nxbusMakeId(NXBUS_ID_RAMVAR, id), raw),
                     ql2ScaleRamFloat(raw, d, id), value, sizeof value);
    nxLogInfo("values", "obtained value %d, %s, %s", id, nxbusRamVarName(id), value);
}

// After a successful read the file is already closed and the discard does nothing; on an error it
// removes the unfinished one.
void exitCleanup(int code) {
    if (code != 0)
        nxLogInfo("busconf", "Exit code = %d", code);
    nxLogInfo("busconf", "Done");
    // A file that was being written is complete only after a successful read of the system.
    sycFileDiscard(&task.file);
    task.info.reset();
    task.data.reset();
    task.fileInfo.reset();
    task.fileData.reset();
    busconfSerialClose();
}

} // namespace

// ---- The stack's hooks -----------------------------------------------------------------------

const Ql2Hooks busconfHooks = {
    .ql2FhRxFrameTrace = hookRxFrameTrace,
    .ql2FhTxFrameHook = nullptr,
    .ql2FhRxFrameHook = nullptr,
    .ql2FhNoReply = taskNoReply,
    .ql2TakeOverRequest = nullptr,
    .ql2ActDoneCb = nullptr,
    .ql2ActRamVarObtained = hookRamVarObtained,
    .ql2ActSettingObtained = hookSettingObtained,
    .ql2ActSettingToWrite = hookSettingToWrite,
    .ql2ActSettingWritten = hookSettingWritten,
    .ql2ActVarToWrite = nullptr,
    .ql2ActVarWritten = nullptr,
    .ql2ActAssistantsObtained = nullptr,
    .nxbusAssistantFound = nullptr,
    .nxbusAcInLimitChanged = nullptr,
    .nxbusModeChanged = nullptr,
    .nxbusPanelFrameRequest = nullptr,
    .nxbusPanelCurrentLimit = nullptr,
    .nxbusDevSettingInfo = busconfDevSettingInfo,
    .nxbusDevRamInfo = busconfDevRamInfo,
    .nxbusItemKindSupported = busconfItemKindSupported,
    .nxbusBatteryCells = busconfBatteryCells,
};

// ---- Task ------------------------------------------------------------------------------------

void taskDelay(uint8_t ticks, BusconfStep step) {
    // There is one slot only: a second call replaces a step still waiting. Ticks must be at least
    // 1, as taskTick does not fire a countdown that starts at 0.
    task.delayedStep = step;
    task.delayCountdown = ticks;
}

void taskSetState(int32_t state) {
    busconfServiceSetState(state);
}

// Only sets a flag; taskTick turns it into a full watchdog count, so calling it often costs
// nothing.
void taskProgress() {
    task.progress = 1;
}

// Callers go on without a return behind this call, so pltExit must not come back.
void taskExit(int code) {
    exitCleanup(code);
    if (busconfExitHook)
        busconfExitHook(code);
    pltExit(code);
}

void taskBuildFileName(char* out, size_t size) {
    // Without a given name the unique number of the first device is used in decimal, so the
    // devices must have been found before.
    if (task.name[0] == 0) {
        const uint32_t unique = task.deviceCount > 0 ? task.devices[0]->uniqueNumber : 0;
        std::snprintf(out, size, "%u", unique);
    } else {
        std::snprintf(out, size, "%s", task.name);
    }
    // A name that contains a dot is taken as it stands, and one longer than 251 characters gets no
    // extension.
    if (std::strlen(out) > 251 || std::strchr(out, '.') != nullptr)
        return;
    // The limit is the room left less the terminating zero, as strncat adds that itself.
    std::strncat(out, task.deviceCount == 1 ? ".rsyc" : ".rsyx", size - std::strlen(out) - 1);
}

void taskResetState() {
    // Done before the fields are cleared, so that an unfinished file is still removed. Mode and
    // name are the job's inputs and are kept.
    sycFileDiscard(&task.file);
    const uint8_t mode = task.mode;
    char name[sizeof task.name];
    std::memcpy(name, task.name, sizeof name);
    task.info.reset();
    task.data.reset();
    task.fileInfo.reset();
    task.fileData.reset();
    task.resetRequired = task.anyWrite = 0;
    task.deviceCount = task.current = 0;
    task.taskDoneCb = nullptr;
    task.position = 0;
    task.retries = task.verify = task.failures = task.resets = 0;
    task.restartCountdown = task.startCountdown = task.delayCountdown = 0;
    task.delayedStep = nullptr;
    // Must not be 0, which taskTick takes as run out.
    task.watchdog = BUSCONF_WATCHDOG_TICKS;
    task.progress = 0;
    task.settingCount = task.settingId = 0;
    task.highestRead = -1;
    task.passwordIndex = 0;
    task.compare = {};
    task.mode = mode;
    std::memcpy(task.name, name, sizeof name);
    ql2StartReset();
    nllReset();
    busconfScaleReset();
}

// Reached after the first start, after a reset and after a restart alike; each time the
// configuration is checked again and the devices are worked through from the first.
void ql2InitDone() {
    nxLogInfo(LOG, "ql2InitDone");
    taskProgress();
    if (task.deviceCount == 0) {
        nxLogError(LOG, "No NXBus product was found");
        taskExit(33);
    }
    if (task.mode == BUSCONF_LIST) {
        std::printf("Connected products: ");
        for (int i = 0; i < task.deviceCount; ++i) {
            std::printf("  Short address = %d, ", task.devices[i]->shortAddress);
            std::printf("Unique number = 0x%08X\n", task.devices[i]->uniqueNumber);
        }
        std::fflush(stdout);
        taskExit(0);
    }
    // Set before the check starts, so that taskNoReply can tell a timeout of this check from one
    // elsewhere.
    task.verify = 1;
    nxbusConfigCheck(configCheckDone);
}

void taskNoReply() {
    nxLogError("ql2", "communication failure");
    // The second lost reply ends the run, whatever was going on; going on after the first does not
    // set the counter back.
    if (++task.failures >= 2)
        taskExit(30);
    // While the configuration check is running in write mode, silence is answered with a reset of
    // the devices, but only if none has been tried yet.
    if (task.verify && task.mode == BUSCONF_WRITE) {
        task.verify = 0;
        nxLogError(LOG, "Timeout while checking NX.Bus configuration");
        if (task.resets > 0)
            taskExit(61);
        ++task.resets;
        task.taskDoneCb = nullptr;
        ql2StartReset();
        resetSequence();
        return;
    }
    nxLogError(LOG, "restart the QL2");
    emptyDeviceTable();
    task.taskDoneCb = nullptr;
    // A waiting step belongs to the work being abandoned and would act on an emptied device table.
    task.delayCountdown = 0;
    task.delayedStep = nullptr;
    ql2StartReset();
    nllReset();
    nxbusStackReset(0, 0);
    task.restartCountdown = kRestartTicks;
}

// ---- Platform hooks --------------------------------------------------------------------------

void taskInit() {
    taskResetState();
    ql2ProfileSet(busconfProfile);
    ql2HooksSet(&busconfHooks);
    // Lets the assistant-code transfer report progress itself, so that a long one does not run
    // into the watchdog.
    nllProgress = taskProgress;
    ql2FhInit();
    ql2Init();
    if (!busconfServiceCreate()) {
        nxLogError("dbus", "connection error, giving up");
        taskExit(10);
    }
    taskSetState(BUSCONF_STATE_CONNECTING);
    ql2ActInit();
    nxbusSystemInit();
    nxbusDevicesInit();
    // Returns before the start is complete; the work goes on in ql2InitDone.
    ql2StartWithFwCheck(ql2InitDone, fwCheck);
    taskProgress();
}

void taskUpdate() {
    busconfServicePoll();
    ql2FhUpdate();
    // The records exist only once the configuration check has got through, so no setting action is
    // driven before that.
    if (NxbusDevice* d = currentDevice(); d && task.info)
        ql2ActUpdate(d);
}

void taskTick() {
    ql2FhTick();
    // The second countdown is already decremented in the tick that sets it, so 30 and 60 make the
    // start fall on the 89th tick.
    if (task.restartCountdown != 0 && --task.restartCountdown == 0)
        task.startCountdown = kStartTicks;
    if (task.startCountdown != 0 && --task.startCountdown == 0)
        ql2StartWithFwCheck(ql2InitDone, fwCheck);
    if (task.delayCountdown != 0 && --task.delayCountdown == 0) {
        // Copied and cleared before the call, because the step may set the next delay; clearing
        // afterwards would wipe it out.
        const BusconfStep step = task.delayedStep;
        task.delayedStep = nullptr;
        if (step)
            step();
    }
    // The test for 0 comes first so that the decrement cannot wrap.
    if (task.watchdog == 0 || --task.watchdog == 0) {
        nxLogError(LOG, "no progress for 5 minutes");
        taskExit(35);
    }
    if (task.progress) {
        task.progress = 0;
        task.watchdog = BUSCONF_WATCHDOG_TICKS;
    }
}
