/*
 * Drives the interface box from start to steady polling as a chain of completion callbacks: a
 * request names the step that runs when its answer arrives. Detection checks product and firmware,
 * discovery lists the devices, and then a table of periodic requests repeats, with control writes
 * and device actions slipped in between by queueNextAction. The global task holds the position in
 * all this, and the flags there say which message is on the link. taskInit must run first; after
 * it taskTick runs the countdowns for delays, retries and restarts, and a missing reply goes
 * through taskNoReply back to detection.
 */
#include "busgate_task.hpp"

#include "busgate_options.hpp"
#include "busgate_profile.hpp"
#include "busgate_service.hpp"
#include "busgate_settings.hpp"
#include "nxbus_device_init_small.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql2_update.hpp"
#include "nxbusupd/ql3_fw_upgrade.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/nxbus_items.hpp"
#include "ql2/nxbus_nll.hpp"
#include "ql2/nxbus_panel.hpp"
#include "ql2/nxbus_power.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_actions.hpp"
#include "ql2/ql2_host_io.hpp"
#include "ql2/ql2_remote_device.hpp"
#include "ql2/ql2_trace.hpp"

#include <array>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

Task task;

namespace {

constexpr const char* kSeparator = "=========================================================";

// The box takes this long after the 'S' that starts it before its LED answer means anything.
constexpr uint8_t kInitWaitTicks = 21;

constexpr int kModeOn = SETTINGS_MODE_ON;
constexpr int kModeOff = SETTINGS_MODE_OFF;

// Set while ql2ActUpdate runs. A completion that arrives inside that call is then only noted in
// actCompletedAtOnce, so the scheduler is not entered a second time from within itself.
bool inActUpdate = false;
bool actCompletedAtOnce = false;

void startDetection();
void startPeriodic(int action);

// There is one slot: a second call before the countdown ends replaces the waiting step. taskTick
// runs the step when the count reaches 0.
void delay(uint8_t ticks, TaskStep step) {
    task.delayedStep = step;
    task.delayCountdown = ticks;
}

// A request that found the transmit pool empty is tried again at the next tick: the cycle and
// the discovery must never wait for a completion that will not come.
void retryNextTick(TaskStep step) {
    nxLogWarning("task", "no tx message free, retrying");
    delay(1, step);
}

void retryUnlessSent(bool sent, TaskStep step) {
    if (!sent)
        retryNextTick(step);
}

// Only arms the countdown. taskTick does the work: a reset of the state at the full count, release
// of the box's reset line at 5, and startDetection at 0.
void restartDetection() {
    task.restartCountdown = TASK_RESTART_TICKS;
}

// Both interface updates end here: the box is restarted into its new firmware.
void updateFinished() {
    restartDetection();
    pltHostIoQl3Reset(1);
    pltHostIoBusPower(0);
}

void ql2UpdateDone(int) {
    updateFinished();
}

void ql3UpdateDone(int) {
    // Must be cleared, because taskTick returns early while it is set and the restart countdown
    // armed below would never move.
    task.ql3UpdateRunning = 0;
    updateFinished();
}

void startQl3Update() {
    task.ql3UpdateRunning = 1;
    ql3FirmwareUpgrade(ql3UpdateDone);
}

// ---- Reset -----------------------------------------------------------------------------------

void taskReset() {
    // Drops a step still waiting from before the reset, so that it cannot run into the new
    // detection.
    task.delayCountdown = 0;
    task.delayedStep = nullptr;
    nxbusStackReset(settings.bmsId, settings.rqtId);
    nxbusItemsReset();
    // With no address known, shortIdsDone builds the device list afresh; a bit left set here would
    // make it skip that device.
    task.knownIds = 0;
    task.discoverDevice = nullptr;
    serviceInvalidate();
    task.takenOver = 0;
    task.chargeVoltageRaw = TASK_CHARGE_VOLTAGE_UNKNOWN;
    task.panelFrameState = TaskSend::Idle;
    // A state-of-charge write that was on the link went with the frame handler's queue; its
    // completion will never come, and a stale "on the link" would trip the scheduler's check
    // at the first completion after the next discovery.
    task.socSendState = TaskSend::Idle;
    // The discovery's last request is the first periodic one of the cycle.
    task.periodicInFlight = 1;
}

// ---- Detection: the box's version and firmware -----------------------------------------------

void discoverStart();

// Ends in one of four ways: exit code 20 for the wrong kind of box, a firmware update that leads
// back to detection, the answer to a waiting take-over, or discovery. The firmware must match
// exactly, so a newer one is replaced too.
void versionDone() {
    const uint32_t product = ql2ProductOf(ql2.version);
    const uint32_t firmware = ql2FirmwareOf(ql2.version);
    if (ql2IsQl2Product(product)) {
        if (task.interfaceType != BUSGATE_QL2) {
            nxLogError("ql2", "Found QL2 expected type %d ", task.interfaceType);
            pltExit(20);
        }
        if (firmware != QL2_FW_IMAGE_VERSION) {
            nxLogInfo("task", "wrong QL2 version %u, starting update to %u", firmware,
                      QL2_FW_IMAGE_VERSION);
            ql2FirmwareUpgrade(ql2UpdateDone);
            return;
        }
    } else if (product == QL3_PRODUCT) {
        if (task.interfaceType != BUSGATE_QL3) {
            nxLogError("ql2", "Found QL3 expected type %d ", task.interfaceType);
            pltExit(20);
        }
        if (firmware != QL3_FW_VERSION) {
            nxLogInfo("task", "wrong QL3 firmware version %u, starting update to version %u",
                      firmware, QL3_FW_VERSION);
            startQl3Update();
            return;
        }
    } else {
        // An unknown product is only logged; detection goes on with it as with a known one.
        nxLogError("task", "Unknown product ID %u (/1000)", product / 1000);
    }

    // The box is the right one with the right firmware.
    if (task.takeOverCb != nullptr) {
        // Copied and cleared before the call, so that a new request made from inside the callback
        // is refused with 0x8202 as taken over and not with 0x8201 as still pending.
        const Ql2OpenDoneFn cb = task.takeOverCb;
        task.takeOverCb = nullptr;
        task.takenOver = 1;
        cb(0);
        // No discovery follows: the box now belongs to whoever asked for it.
        return;
    }
    // Here the service is announced before discovery, so it is present even if discovery never
    // gets as far as a device; otherwise shortIdsDone announces it.
    if (settings.mode != kModeOn || !nxbusNoAuxDevices()) {
        nxLogInfo("task", "announcing device, since it is not on or out of our control");
        serviceAnnounce(true);
    }
    discoverStart();
}

void startDetection() {
    // Zero means "no answer yet": taskNoReply and taskTakeOverRequest both test for it, so it has
    // to be cleared before the request goes out.
    ql2.version = 0;
    nxbusPanelSetMode(settings.mode);
    retryUnlessSent(ql2GetVersion(&ql2.version, versionDone) != nullptr, startDetection);
}

// ---- Discovery: bus start, auxiliary devices, devices, master, assistants --------------------

void waitInitDone();
void ledsWhileInit();
void auxRqtDone();
void auxBmsDone();
void panelFrameBeforeIds();
void askShortIds();
void shortIdsDone();
void versionOfNextDevice();
void queryMaster();
void assistantsStep();
void nllProbeDone(int result);
void initDone();

// A step made for retrying: it sets the same bits again and resends, so running it twice does no
// harm.
void sendInitialState() {
    ql2.state.flags |= QL2_STATE_NO_STATE | QL2_STATE_FLAG_40;
    ql2.state.option = 0;
    retryUnlessSent(ql2SetState(&ql2.state, waitInitDone) != nullptr, sendInitialState);
}

// A QL3 gets its panel and standby setting first, and its completion leads to sendInitialState; a
// QL2 goes there directly.
void discoverStart() {
    if (task.interfaceType == BUSGATE_QL3) {
        retryUnlessSent(
            ql3SetPanelDetectStandby(sendInitialState, pltUseHostIoLines() ? 1 : 0, 0) != nullptr,
            discoverStart);
        return;
    }
    sendInitialState();
}

void askLeds() {
    retryUnlessSent(ql2GetLeds(&nxbusSystem.leds, ledsWhileInit) != nullptr, askLeds);
}

void waitInitDone() {
    nxLogInfo("task", "wait for ql2 init done (wait for L frame)");
    delay(kInitWaitTicks, askLeds);
}

void ledsWhileInit() {
    // While the bus is being set up, each LED answer asks for the next one at once, so the wait
    // lasts as long as the box reports this bit. Only the first request is delayed, by
    // kInitWaitTicks.
    if (nxbusSystem.leds.config & QL2_LED_CONFIG_BUS_INIT) {
        serviceSetState(SERVICE_STATE_INITIALISING);
        askLeds();
        return;
    }
    // An identifier already known, for example from the settings, skips the search; the step is
    // then called directly so that the chain continues the same way.
    if (nxbusSystem.rqtId == 0)
        nxbusAuxCheckRqt(auxRqtDone);
    else
        auxRqtDone();
}

void auxRqtDone() {
    nxLogInfo("done", "done");
    // The file is written only for a new, nonzero identifier. Finding nothing leaves the stored
    // one alone.
    if (nxbusSystem.rqtId != 0 && nxbusSystem.rqtId != settings.rqtId) {
        settings.rqtId = nxbusSystem.rqtId;
        settingsSave();
    }
    if (nxbusSystem.bmsId == 0)
        nxbusAuxCheckBms(auxBmsDone);
    else
        auxBmsDone();
}

void auxBmsDone() {
    if (nxbusSystem.bmsId != 0 && nxbusSystem.bmsId != settings.bmsId) {
        settings.bmsId = nxbusSystem.bmsId;
        settingsSave();
    }
    nxbusPanelInit();
    // The wait gives a panel frame request time to arrive; panelFrameBeforeIds sends the frame if
    // one has.
    delay(kInitWaitTicks, panelFrameBeforeIds);
}

void panelFrameSentBeforeIds() {
    task.panelFrameState = TaskSend::Idle;
    askShortIds();
}

// During discovery the frame stays Requested until its own completion makes it Idle. It never
// becomes OnTheLink, and its completion goes to askShortIds and not to the scheduler, which is not
// running yet.
void panelFrameBeforeIds() {
    if (task.panelFrameState == TaskSend::Requested) {
        nxLogInfo("task", "sending panel frame");
        retryUnlessSent(nxbusSendPanelFrame(panelFrameSentBeforeIds), panelFrameBeforeIds);
        return;
    }
    askShortIds();
}

void askShortIds() {
    retryUnlessSent(nxbusGetShortIds(shortIdsDone), askShortIds);
}

void shortIdsDone() {
    const uint32_t ids = nxbusSystem.shortIds;
    nxLogInfo("task", "short ids flags %X", ids);
    // Each set bit is an address: 0x5 means devices 0 and 2. New devices go to the head of the
    // list, so here it ends up as 2, 0. Address 0 becomes the master.
    for (uint8_t a = 0; a < 32; ++a) {
        if (!(ids & (1u << a)))
            continue;
        nxLogInfo("task", "device ids %d", a);
        // A device listed earlier keeps its entry; adding it again would put the same address in
        // the list twice.
        if (task.knownIds & (1u << a))
            continue;
        NxbusDevice* d = nxbusDeviceAlloc();
        if (d == nullptr) {
            nxLogWarning("task", "device alloc failed %d", a);
            // The scan stops with the devices it has. As addresses rise from 0, the master is the
            // first to get an entry.
            break;
        }
        d->shortAddress = a;
        d->next = nxbusSystem.devices;
        nxbusSystem.devices = d;
        task.knownIds |= 1u << a;
        nxLogInfo("task", "found new device %d", a);
        if (a == 0)
            nxbusSystem.master = d;
    }
    // The test is for a master, not for an empty list: a first scan that finds only address 3
    // restarts as well, since the later steps need the master.
    if (nxbusSystem.master == nullptr) {
        nxLogInfo("ql2", "no devices found, restarting");
        restartDetection();
        pltHostIoQl3Reset(1);
        return;
    }
    serviceAnnounce(false);
    servicePublishDevices();
    // From here discoverDevice is a cursor: version, then configuration, then the next device,
    // until it is null and the LEDs and the master are asked.
    task.discoverDevice = nxbusSystem.devices;
    versionOfNextDevice();
}

void configDone() {
    task.discoverDevice = task.discoverDevice->next;
    versionOfNextDevice();
}

void askConfig() {
    retryUnlessSent(nxbusGetConfig(task.discoverDevice, configDone), askConfig);
}

void targetVersionDone() {
    NxbusDevice* d = task.discoverDevice;
    nxLogInfo("task", "addr %hhu got version %u", d->shortAddress, d->versionNumber);
    askConfig();
}

void askLedsAfterDevices() {
    retryUnlessSent(ql2GetLeds(&nxbusSystem.leds, queryMaster) != nullptr, askLedsAfterDevices);
}

void versionOfNextDevice() {
    NxbusDevice* d = task.discoverDevice;
    if (d == nullptr) {
        askLedsAfterDevices();
        return;
    }
    retryUnlessSent(nxbusGetTargetVersion(d, targetVersionDone, d), versionOfNextDevice);
}

void masterQueried() {
    NxbusDevice* master = nxbusSystem.master;
    // These items are registered only if the master's firmware can take the frame or deliver the
    // value behind them.
    if (nxbusFwSupportsBatteryFrames(master))
        serviceRegisterExtraBatteryCurrent();
    if (nxbusFwSupportsChargeState(master))
        serviceRegisterChargeState();
    assistantsStep();
}

void queryMaster() {
    nxbusQueryMaster(nxbusSystem.master, masterQueried);
}

void probeNll() {
    nxbusSystem.nllBlockCount = 0;
    // Without support the probe is reported as successful with 0 blocks, so both cases share one
    // way to initDone.
    if (!nxbusNllSupported(nxbusSystem.master)) {
        nllProbeDone(1);
        return;
    }
    retryUnlessSent(nxbusNllProbe(nxbusSystem.master, nllProbeDone, &nxbusSystem.nllBlockCount),
                    probeNll);
}

void assistantsStep() {
    // Passes itself as the completion: while the poll has something to ask, its answer comes back
    // here, and the first false means the assistants are done.
    if (!nxbusAssistantsPoll(assistantsStep))
        probeNll();
}

void nllProbeDone(int result) {
    // 1 is success. A failed probe costs only the block count; discovery is completed all the
    // same.
    if (result != 1) {
        nxbusSystem.nllBlockCount = 0;
        nxLogError("nllProbe", "NLL Probe number of blocks failed with code %d", result);
    }
    nxLogInfo("task", "Found %d NLL blocks", nxbusSystem.nllBlockCount);
    initDone();
}

void initDone() {
    nxLogInfo("ql2", "init is done\n%s", kSeparator);
    servicePublishDiscovery();
    nxLogInfo("task", "getting ac config");
    // The scheduler checks a completion against nextAction while periodicInFlight is set, so both
    // must be in place before the first request.
    task.nextAction = QL2_ACT_GET_AC_IN_CONFIG;
    task.periodicInFlight = 1;
    // This only queues the reads, for settings with a nonzero scale. queueNextAction later sends
    // them one by one between the periodic requests.
    for (NxbusDevice* d = nxbusSystem.devices; d != nullptr; d = d->next)
        for (uint16_t i = 0; i < NXBUS_SMALL_SETTING_COUNT; ++i)
            if (nxbusScale.settings[i].scale != 0)
                ql2ActGetSetting(d, i);
    startPeriodic(QL2_ACT_GET_AC_IN_CONFIG);
}

// ---- The poll cycle --------------------------------------------------------------------------

// What starting a periodic request came to.
enum class PollStart : uint8_t {
    Sent,        // on its way; its completion enters the scheduler
    NoTxMessage, // the transmit pool was empty: the same action is tried at the next tick
    NothingToDo, // the action hands on to `whenIdle` at once
};

// One periodic action of the cycle: the request that starts it, what its completion keeps,
// and the action after it.
struct PollStep {
    int action = 0;
    PollStart (*start)(Ql2DoneCb done) = nullptr;
    // Runs when the request completed, before the scheduler goes on; false when the action
    // sent a further request of its own (the phase round) and is not finished yet.
    bool (*completed)() = nullptr;
    int whenIdle = 0;          // started instead when `start` has nothing to do
    int next = 0;              // the action after this one ...
    int (*choose)() = nullptr; // ... unless this chooses it
};

const PollStep* pollStep(int action);

// The completion of every periodic request names its action, so that a completion arriving out
// of turn trips the scheduler's check.
template <int Action> void pollDone() {
    const PollStep* step = pollStep(Action);
    // False means a further request of the same action is out or will be retried, so the scheduler
    // must not move on yet.
    if (step->completed != nullptr && !step->completed())
        return;
    queueNextAction(Action);
}

// The two helpers read the same false differently. Here it means no free message, so the action is
// retried; in idleUnless it means nothing to ask, so the cycle passes on.
PollStart sentIf(bool sent) {
    return sent ? PollStart::Sent : PollStart::NoTxMessage;
}

PollStart idleUnless(bool sent) {
    return sent ? PollStart::Sent : PollStart::NothingToDo;
}

// Clears the due flag and starts the pause; taskTick sets the flag again when the countdown ends.
void kwhRoundOver() {
    task.kwhDue = 0;
    task.kwhCountdown = TASK_KWH_TICKS;
}

// The phases after phase 0, one request each, while the system has them.
bool phaseRoundDone() {
    // With a phaseCount of 3, the completions of phases 0 and 1 send phases 1 and 2, and that of
    // phase 2 returns true. The count comes from the answer of phase 0, and the limit of 3 keeps
    // the index in range.
    if (task.phaseIndex + 1 < nxbusSystem.phases[0].phaseCount && task.phaseIndex + 1 < 3) {
        ++task.phaseIndex;
        if (!nxbusGetAcPhase(task.phaseIndex, &nxbusSystem.phases[task.phaseIndex],
                             pollDone<QL2_ACT_GET_AC_PHASES>)) {
            // The index steps back because the retry enters through pollDone again and counts up
            // once more; otherwise a phase would be skipped.
            --task.phaseIndex;
            retryNextTick(pollDone<QL2_ACT_GET_AC_PHASES>);
        }
        return false;
    }
    return true;
}

// One broadcast slot serves two values: taskSetExtraBatteryCurrent selects the battery current,
// taskRequestSoc the state of charge, and the choice holds until the other is called.
PollStart startBroadcast(Ql2DoneCb done) {
    if (task.extraBatteryCurrentFlag) {
        nxLogInfo("task", "broadcast I bat extra %d", task.extraBatteryCurrent);
        return sentIf(nxbusFrSendBatteryCurrent(done, task.extraBatteryCurrent) != nullptr);
    }
    nxLogInfo("task", "broadcast SOC raw %d", task.socRaw);
    return sentIf(nxbusFrSendSoc(done, task.socRaw) != nullptr);
}

// The order is AC input, LEDs, device state, DC, power, AC phases, energy counters when due,
// current sensors, charge voltage, state of charge and broadcast, then the start again. A row's
// position does not matter, since rows are found by action and linked by next, choose and
// whenIdle.
constexpr PollStep kPollCycle[] = {
    {.action = QL2_ACT_GET_AC_IN_CONFIG,
     .start = [](Ql2DoneCb done) { return sentIf(nxbusGetAcInConfig(&nxbusSystem.acIn, done)); },
     .next = QL2_ACT_GET_LEDS},
    {.action = QL2_ACT_GET_LEDS,
     .start = [](Ql2DoneCb done) { return sentIf(ql2GetLeds(&nxbusSystem.leds, done) != nullptr); },
     .next = QL2_ACT_GET_DEVICE_STATE},
    {.action = QL2_ACT_GET_DEVICE_STATE,
     .start =
         [](Ql2DoneCb done) {
             return sentIf(nxbusGetDeviceState(nxbusSystem.master, done, &nxbusSystem.deviceState));
         },
     .next = QL2_ACT_GET_DC},
    {.action = QL2_ACT_GET_DC,
     .start = [](Ql2DoneCb done) { return sentIf(nxbusGetDcValues(&nxbusSystem.dc, done)); },
     .next = TASK_ACT_POWER},
    {.action = TASK_ACT_POWER,
     .start = [](Ql2DoneCb done) { return idleUnless(nxbusGetPower(done)); },
     .whenIdle = QL2_ACT_GET_AC_PHASES,
     .next = QL2_ACT_GET_AC_PHASES},
    {.action = QL2_ACT_GET_AC_PHASES,
     .start =
         [](Ql2DoneCb done) {
             task.phaseIndex = 0;
             return sentIf(nxbusGetAcPhase(0, &nxbusSystem.phases[0], done));
         },
     .completed = phaseRoundDone,
     .choose = []() -> int { return task.kwhDue ? QL2_ACT_KWH : QL2_ACT_CURRENT_SENSORS; }},
    {.action = QL2_ACT_KWH,
     .start =
         [](Ql2DoneCb done) {
             if (nxbusKwhUpdate(done))
                 return PollStart::Sent;
             // Nothing (more) to ask: the round is over until the countdown says so again.
             kwhRoundOver();
             return PollStart::NothingToDo;
         },
     .whenIdle = QL2_ACT_CURRENT_SENSORS,
     .choose = []() -> int {
         // Choosing the same action again makes it ask for the next counter; the round ends here
         // or when its start finds nothing left.
         if (nxbusKwhUpdated())
             return QL2_ACT_KWH;
         kwhRoundOver();
         return QL2_ACT_CURRENT_SENSORS;
     }},
    // Without current sensors the charge voltage is read in every round, whether or not the
    // assistant scan found its variable. With sensors every round reads them all: the first
    // call of a round may only close the previous round's pass (the index wraps to the first
    // sensor), and is then asked again.
    {.action = QL2_ACT_CURRENT_SENSORS,
     .start =
         [](Ql2DoneCb done) {
             // Read before the first call, because that call can itself change whether sensors are
             // pending.
             const bool passOver = nxbusSystem.sensorCount != 0 && !nxbusCurrentSensorsPending();
             if (nxbusGetCurrentSensors(done))
                 return PollStart::Sent;
             return idleUnless(passOver && nxbusGetCurrentSensors(done));
         },
     .whenIdle = TASK_ACT_CHARGE_VOLTAGE,
     .choose = []() -> int {
         // Each sensor request is a separate pass through the scheduler, so control writes and
         // device actions still get their turn between two sensors.
         if (nxbusCurrentSensorsPending())
             return QL2_ACT_CURRENT_SENSORS;
         return nxbusSystem.kind2Position != 0 ? TASK_ACT_CHARGE_VOLTAGE : TASK_ACT_SOC;
     }},
    {.action = TASK_ACT_CHARGE_VOLTAGE,
     .start =
         [](Ql2DoneCb done) {
             // Preset to unknown, so an earlier reading left in the shared readRaw cannot be taken
             // for a new charge voltage.
             task.readRaw = TASK_CHARGE_VOLTAGE_UNKNOWN;
             return sentIf(nxbusGetRamVar(nxbusSystem.master, nxbusSystem.assistantVarId, done,
                                          &task.readRaw));
         },
     .completed =
         [] {
             task.chargeVoltageRaw = task.readRaw;
             return true;
         },
     .next = TASK_ACT_SOC},
    {.action = TASK_ACT_SOC,
     .start =
         [](Ql2DoneCb done) {
             return sentIf(
                 nxbusGetRamVar(nxbusSystem.master, NXBUS_RAMVAR_SOC, done, &task.readRaw));
         },
     .completed =
         [] {
             // Stored before publishing, so the service finds the new value in the device.
             nxbusSystem.master->values[NXBUS_RAMVAR_SOC] = task.readRaw;
             serviceRamVarObtained(nxbusSystem.master, NXBUS_RAMVAR_SOC);
             nxLogInfo("task", "got SOC");
             return true;
         },
     .next = TASK_ACT_BROADCAST},
    {.action = TASK_ACT_BROADCAST, .start = startBroadcast, .next = QL2_ACT_GET_AC_IN_CONFIG},
};

// The done callback of each row, by the row's action.
template <size_t... I> constexpr auto pollDoneTable(std::index_sequence<I...>) {
    // Built from the table at compile time, so entry i is the completion for row i and the two
    // cannot drift apart when a row is added or moved.
    return std::array<Ql2DoneCb, sizeof...(I)>{pollDone<kPollCycle[I].action>...};
}
constexpr auto kPollDone = pollDoneTable(std::make_index_sequence<std::size(kPollCycle)>());

size_t pollIndex(int action) {
    for (size_t i = 0; i < std::size(kPollCycle); ++i)
        if (kPollCycle[i].action == action)
            return i;
    NX_ASSERT(false, "0"); // an action outside the cycle
    return 0;
}

const PollStep* pollStep(int action) {
    return &kPollCycle[pollIndex(action)];
}

int nextActionAfter(int done) {
    const PollStep* step = pollStep(done);
    // A row with choose ignores its next. After the phases, for instance, kwhDue decides between
    // the energy counters and the sensors.
    return step->choose != nullptr ? step->choose() : step->next;
}

void retryPeriodic() {
    startPeriodic(task.nextAction);
}

// Starts the request of a periodic action; an action with nothing to do hands on at once.
void startPeriodic(int action) {
    // Loops only through rows with nothing to do. If there are neither counters nor sensors to
    // ask, QL2_ACT_KWH passes to the sensors and those to the charge voltage within this one call.
    for (;;) {
        // Set before the request starts, since its completion is checked against this value and
        // retryPeriodic reads the action from it.
        task.nextAction = action;
        const size_t i = pollIndex(action);
        switch (kPollCycle[i].start(kPollDone[i])) {
        case PollStart::Sent:
            return;
        case PollStart::NoTxMessage:
            retryNextTick(retryPeriodic);
            return;
        case PollStart::NothingToDo:
            action = kPollCycle[i].whenIdle;
            break;
        }
    }
}

void socWriteDone() {
    queueNextAction(TASK_DONE_SOC_WRITE);
}

void panelFrameDone() {
    queueNextAction(QL2_ACT_SET_PANEL_STATE);
}

// Runs the device's pending actions until one is on the link. An action that completes inside
// the call (a setting write the stack refuses, a request with nothing to send) has come back
// through the hooks already; the device's next pending action is tried then.
bool startDeviceAction(NxbusDevice* device) {
    for (;;) {
        actCompletedAtOnce = false;
        inActUpdate = true;
        const int result = ql2ActUpdate(device);
        inActUpdate = false;
        if (result != 0)
            return false;
        // Something is running, so its completion will enter the scheduler later. With nothing
        // running, the flag tells an action that already finished, after which the loop tries the
        // next, from one that never began.
        if (nxbusSystem.act.running != -1)
            return true;
        if (!actCompletedAtOnce)
            return false; // refused, or nothing could be queued: leave it for the next round
    }
}

} // namespace

// ---- Scheduler -------------------------------------------------------------------------------

void queueNextAction(int done) {
    // The scheduler first books what has finished and then puts one message on the link. A
    // requested state-of-charge write comes first, then a panel frame, then a pending device
    // action, and last the next periodic action. Completions of these messages end up here;
    // without that call nothing further would be sent.
    if (inActUpdate) {
        // A device action completed within ql2ActUpdate: the caller goes on from there.
        nxLogInfo("task", "other message is done %d\n%s", done, kSeparator);
        actCompletedAtOnce = true;
        return;
    }
    // The two control sends are tested before the periodic one because periodicInFlight stays set
    // while they are out. Tested the other way round, their completion would be taken for the
    // periodic action's and trip its check.
    if (task.socSendState == TaskSend::OnTheLink) {
        NX_ASSERT(done == TASK_DONE_SOC_WRITE, "done == 97");
        task.socSendState = TaskSend::Idle;
    } else if (task.panelFrameState == TaskSend::OnTheLink) {
        NX_ASSERT(done == QL2_ACT_SET_PANEL_STATE);
        task.panelFrameState = TaskSend::Idle;
    } else if (task.periodicInFlight) {
        NX_ASSERT(task.nextAction == done, "nxbusSystem.nextAction == done");
        nxLogInfo("task", "periodic msg is done %d\n%s", done, kSeparator);
        // Chosen now but started at the end, so whatever is sent in between leaves the cycle's
        // place unchanged.
        task.nextAction = nextActionAfter(done);
        servicePublishAction(done);
        nxLogInfo("task", "next action %d", task.nextAction);
    } else {
        nxLogInfo("task", "other message is done %d\n%s", done, kSeparator);
    }

    NxbusDevice* master = nxbusSystem.master;
    if (task.socSendState == TaskSend::Requested) {
        bool sent;
        // Firmware that knows battery frames gets a broadcast; other firmware has the master's RAM
        // variable written.
        if (nxbusFwSupportsBatteryFrames(master)) {
            nxLogInfo("task", "broadcast SOC raw %d", task.socRaw);
            sent = nxbusFrSendSoc(socWriteDone, task.socRaw) != nullptr;
        } else {
            nxLogInfo("task", "sending SOC raw %d", task.socRaw);
            sent = nxbusSetRamVar(master, NXBUS_RAMVAR_SOC, socWriteDone, task.socRaw);
        }
        // If nothing could be sent, the state stays Requested and the write is tried again on the
        // next pass, while this pass goes on with other work.
        if (sent) {
            task.socSendState = TaskSend::OnTheLink;
            return;
        }
    }
    if (task.panelFrameState == TaskSend::Requested) {
        nxLogInfo("task", "sending panel frame");
        // Set before sending, so that a completion arriving inside the call would already find it;
        // a failed send puts the request back.
        task.panelFrameState = TaskSend::OnTheLink;
        if (nxbusSendPanelFrame(panelFrameDone))
            return;
        task.panelFrameState = TaskSend::Requested;
    }
    // Device actions are allowed only after a periodic one. Starting one clears the flag, so its
    // completion skips this block and the next periodic action follows: even a long queue of
    // settings gets at most every second turn.
    if (task.periodicInFlight) {
        bool started = false;
        // The device the action module is working on goes first; if it has nothing to send, the
        // whole list is searched from its head.
        if (nxbusSystem.act.device != nullptr)
            started = startDeviceAction(nxbusSystem.act.device);
        if (!started) {
            nxLogInfo("task", "device was done, checking other devices");
            for (NxbusDevice* d = nxbusSystem.devices; d != nullptr && !started; d = d->next)
                started = startDeviceAction(d);
        }
        if (started) {
            task.periodicInFlight = 0;
            nxLogInfo("task", "allow other message");
            return;
        }
        nxLogInfo("task", "nothing other to do");
    }
    nxLogInfo("task", "do next action %d", task.nextAction);
    task.periodicInFlight = 1;
    startPeriodic(task.nextAction);
}

// ---- Silence and take-over -------------------------------------------------------------------

void taskNoReply() {
    // The reset comes first, so whichever branch follows starts from a clean state and no old
    // delayed step is left.
    taskReset();
    nxLogInfo("ql2", "timeout");
    if (pltExitOnNoConnection())
        pltExit(0);
    // With the mode off, silence is no fault: the service is announced as off and detection is
    // tried again, without cutting the bus power.
    if (settings.mode == kModeOff) {
        restartDetection();
        if (task.interfaceType == BUSGATE_QL2)
            pltHostIoQl3Reset(1);
        nxLogInfo("task", "announcing off device since ql2 did not respond to version");
        serviceAnnounce(true);
        return;
    }
    if (ql2.version == 0 && task.interfaceType == BUSGATE_QL3) {
        // A QL3 that answers nothing may be waiting in its bootloader.
        startQl3Update();
        return;
    }
    // Otherwise the box is held in reset with the bus power cut; taskTick later undoes both and
    // starts detection again.
    restartDetection();
    pltHostIoQl3Reset(1);
    pltHostIoBusPower(0);
}

void taskTakeOverRequest(Ql2OpenDoneFn cb) {
    NX_ASSERT(cb);
    uint16_t code = 0;
    // The first matching reason wins, and the refusal is reported at once through the callback. A
    // take-over therefore needs a box that has given its version, has finished the bus setup and
    // is not being updated.
    if (task.takeOverCb != nullptr)
        code = 0x8201;
    else if (task.takenOver)
        code = 0x8202;
    else if (nxbusSystem.leds.config & QL2_LED_CONFIG_BUS_INIT)
        code = 0x8203;
    else if (nxbusUpdateRunning() || task.ql3UpdateRunning)
        code = 0x8204; // either update owns the box; a take-over would reset it midway
    else if (ql2.version == 0)
        code = 0x8600;
    if (code != 0) {
        cb(code);
        return;
    }
    // Kept through the reset below, which does not clear it. versionDone calls it with 0 once the
    // restarted box has answered.
    task.takeOverCb = cb;
    taskReset();
    restartDetection();
    if (task.interfaceType == BUSGATE_QL2)
        pltHostIoQl3Reset(1);
    pltHostIoBusPower(0);
}

// ---- Control items ---------------------------------------------------------------------------

void taskRequestSoc(uint16_t raw) {
    // A request made while an earlier one is waiting or on the link is dropped, so socRaw does not
    // change under a write in progress.
    if (task.socSendState != TaskSend::Idle)
        return;
    task.socRaw = raw;
    // Also switches the cycle's regular broadcast from the battery current to this state of
    // charge.
    task.extraBatteryCurrentFlag = 0;
    task.socSendState = TaskSend::Requested;
}

void taskSetExtraBatteryCurrent(int32_t raw) {
    // Nothing is sent from here; the next TASK_ACT_BROADCAST of the cycle picks the value up.
    task.extraBatteryCurrent = raw;
    task.extraBatteryCurrentFlag = 1;
}

NxbusDevice* taskMaster() {
    return nxbusSystem.master;
}

void taskResetState() {
    task = Task{};
    task.interfaceType = BUSGATE_QL2;
    // Due at once, so the first round already reads the energy counters and does not wait for the
    // countdown.
    task.kwhDue = 1;
    task.periodicInFlight = 1;
    task.extraBatteryCurrentFlag = 1;
    task.chargeVoltageRaw = TASK_CHARGE_VOLTAGE_UNKNOWN;
}

// ---- Hooks -----------------------------------------------------------------------------------

namespace {

void hookRxFrameTrace(const Ql2RxMsg* frame) {
    ql2FrameTrace("<", frame);
}

void hookRxFrame(const Ql2RxMsg* frame) {
    nxbusPanelFrameRx(QL2_FRAME, frame);
    ql2RemoteDevForwardFrame(frame);
}

void hookActDone(NxbusDevice*, int done) {
    nxLogInfo("task", "ql2ActDoneCb");
    queueNextAction(done);
}

void hookRamVarObtained(NxbusDevice* device, uint16_t id, uint16_t raw) {
    // A variable beyond the slots is not stored, but it is still published, and the scheduler
    // still has to be told that the request is over.
    if (id < NXBUS_RAMVAR_SLOTS)
        device->values[id] = raw;
    serviceRamVarObtained(device, id);
    queueNextAction(QL2_ACT_GET_RAMVARS);
}

void hookSettingObtained(NxbusDevice* device, uint16_t index, uint16_t raw) {
    nxLogInfo("ql2", "got setting %d", index);
    if (index >= NXBUS_SMALL_SETTING_COUNT) {
        // An index outside the table is dropped, yet the scheduler must go on, or the cycle would
        // stop at this answer.
        queueNextAction(QL2_ACT_GET_SETTINGS);
        return;
    }
    // Compared before the new value is stored, so a repeated reading of the same setting is not
    // published again.
    const bool changed = device->settings[index] != raw;
    device->settings[index] = raw;
    if (changed)
        serviceSettingPublished(device, index);
    queueNextAction(QL2_ACT_GET_SETTINGS);
}

uint16_t hookSettingToWrite(NxbusDevice* device, uint16_t index) {
    // An index outside the table yields 0 in place of a read past the array.
    return index < NXBUS_SMALL_SETTING_COUNT ? device->settings[index] : 0;
}

void hookSettingWritten(NxbusDevice* device, uint16_t index) {
    // Published before the scheduler is told, so the item is up to date when the next request goes
    // out.
    serviceSettingPublished(device, index);
    hookActDone(device, QL2_ACT_SET_SETTINGS);
}

uint16_t hookVarToWrite(NxbusDevice* device, uint16_t id) {
    return id < NXBUS_RAMVAR_SLOTS ? device->values[id] : 0;
}

void hookVarWritten(NxbusDevice* device, uint16_t id) {
    serviceAssistantVarChanged(device, id);
    queueNextAction(QL2_ACT_NONE);
}

void hookPanelFrameRequest() {
    // Requests that come while a frame is already waiting or on the link are merged into that one.
    if (task.panelFrameState == TaskSend::Idle)
        task.panelFrameState = TaskSend::Requested;
}

uint16_t hookPanelCurrentLimit() {
    const uint8_t input = nxbusActiveAcIn(&nxbusSystem.acIn);
    // Limits are taken for inputs 0 and 1; any other value, such as no active input, gives 0xFFFF,
    // the same number as SETTINGS_NO_LIMIT.
    return input <= 1 ? settings.currentLimit[input] : 0xFFFF;
}

} // namespace

// The stack calls back into the program through this table. Those hooks that report a finished
// action must lead to queueNextAction, since the cycle advances on completions alone.
const Ql2Hooks taskHooks = {
    .ql2FhRxFrameTrace = hookRxFrameTrace,
    .ql2FhTxFrameHook = nullptr,
    .ql2FhRxFrameHook = hookRxFrame,
    .ql2FhNoReply = taskNoReply,
    .ql2TakeOverRequest = taskTakeOverRequest,
    .ql2ActDoneCb = hookActDone,
    .ql2ActRamVarObtained = hookRamVarObtained,
    .ql2ActSettingObtained = hookSettingObtained,
    .ql2ActSettingToWrite = hookSettingToWrite,
    .ql2ActSettingWritten = hookSettingWritten,
    .ql2ActVarToWrite = hookVarToWrite,
    .ql2ActVarWritten = hookVarWritten,
    .ql2ActAssistantsObtained = serviceAssistantsObtained,
    .nxbusAssistantFound = serviceAssistantFound,
    .nxbusAcInLimitChanged = serviceAcInLimitChanged,
    .nxbusModeChanged = serviceModeChanged,
    .nxbusPanelFrameRequest = hookPanelFrameRequest,
    .nxbusPanelCurrentLimit = hookPanelCurrentLimit,
    .nxbusDevSettingInfo = nxbusSmallSettingInfo,
    .nxbusDevRamInfo = nxbusSmallRamInfo,
    .nxbusItemKindSupported = nxbusSmallItemKindSupported,
    .nxbusBatteryCells = nxbusSmallBatteryCells,
};

// ---- Platform hooks --------------------------------------------------------------------------

void taskInit() {
    // Where the GPIO lines of the box live; a test points this at a folder of its own.
    if (const char* root = std::getenv("NX_GPIO_ROOT"))
        pltHostIoSetRoot(root);
    ql2ProfileSet(busgateProfile);
    // Must come before the interface type is set, because it puts the type back to BUSGATE_QL2.
    taskResetState();
    task.interfaceType = busgateOptions.interfaceType;
    // Loaded before the identifiers are copied and before the mode decides on bus power and
    // detection below.
    settingsLoad();
    ql2HooksSet(&taskHooks);
    nxbusSystem.leds.error = 0xFF;
    task.chargeVoltageRaw = TASK_CHARGE_VOLTAGE_UNKNOWN;
    nxbusSystem.chargeState = 0;
    // Handing over the stored identifiers lets discovery skip the search for devices it already
    // knows.
    nxbusSystem.bmsId = settings.bmsId;
    nxbusSystem.rqtId = settings.rqtId;
    serviceCreate();
    ql2SerialInit();
    pltHostIoInit();
    nxbusStackInit();
    ql2SerialBreakOff();
    if (pltUseHostIoLines())
        ql2FirmwareUpdateSetResetLine(pltHostIoQl3Reset);
    pltHostIoQl3Reset(0);
    // The bus is powered from here only if there are no auxiliary devices and the mode is not off;
    // taskTick uses the same condition on a restart.
    if (nxbusNoAuxDevices() && settings.mode != kModeOff)
        pltHostIoBusPower(1);
    startDetection();
}

void taskUpdate() {
    serviceUpdate();
    ql2FhUpdate();
}

void taskTick() {
    // While the box is being updated nothing else may tick: the countdowns stand still, so no
    // restart or delayed step can interfere.
    if (ql2FirmwareUpdateBusy()) {
        ql2FirmwareUpdateTick();
        return;
    }
    ql2FhTick();
    // A QL3 update still needs the frame handler, so that was ticked above; the rest waits as it
    // does for the other update.
    if (task.ql3UpdateRunning) {
        ql3FirmwareUpgradeTick();
        return;
    }
    nxbusPanelTick();
    // True for one tick per restart, because the count is lowered further down in the same tick.
    // taskReset leaves this countdown alone, so it goes on from there.
    if (task.restartCountdown == TASK_RESTART_TICKS) {
        taskReset();
        if (nxbusNoAuxDevices() && settings.mode != kModeOff)
            pltHostIoBusPower(1);
    }
    // The reset line is released while 5 ticks remain, which gives the box that time to start
    // before it is asked for its version.
    if (task.restartCountdown == 5)
        pltHostIoQl3Reset(0);
    if (task.restartCountdown != 0 && --task.restartCountdown == 0)
        startDetection();
    ql2RemoteDevTick();
    serviceTick();
    if (task.kwhCountdown != 0 && --task.kwhCountdown == 0)
        task.kwhDue = 1;
    if (task.delayCountdown != 0 && --task.delayCountdown == 0) {
        const TaskStep step = task.delayedStep;
        // Cleared before the step runs, because the step may call delay itself; clearing
        // afterwards would wipe out its new entry and the chain would stop.
        task.delayedStep = nullptr;
        if (step != nullptr)
            step();
    }
}
