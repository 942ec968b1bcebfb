/*
 * Turns the frames of one BMS on the CAN bus into two D-Bus services. taskInit blocks until a
 * first 0xC0 frame arrives, then connects, registers the names and builds both item trees. After
 * that taskUpdate feeds received frames to valenceDecode, which writes into the shared `state`,
 * and valencePublishDue copies that state to the items at a slower pace. The pointers in
 * state.items are filled while the trees are built, so the publish functions must run after that.
 * taskTick ends the program when the heartbeat stays away.
 */
#include "bridges/valgate/valgate_task.hpp"

#include "bridges/bridge_items.hpp"
#include "canhw/canhw.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <cstdio>
#include <new>

namespace {

constexpr const char* kBmsService = "com.rizovovodivaz.bms.valence0";
constexpr const char* kBatteryService = "com.rizovovodivaz.battery.valence0";
constexpr const char* kModuleTypePath = "Settings/Valence/ModuleType";
constexpr const char* kProcessName = "valgate";
constexpr const char* kProcessVersion = "1.10";
constexpr int kPublishIntervalMs = 1000;
// 100 ms between two looks at the CAN queue in valenceWait.
constexpr uint32_t kWaitPauseUs = 100000;

enum : uint32_t {
    VALENCE_ID_STATUS = 0xC0,
    VALENCE_ID_POWER = 0xC1,
    VALENCE_ID_CELLS = 0xC4,
    VALENCE_ID_FIRMWARE = 0x180,
};

// Status bits of 0xC0 that are no fault: bits 6, 8 and 9 of d2-d3; in d7 these are faults.
constexpr uint16_t kStatusOkBits = 0x0340;
// Bits 2 to 5 and bit 7; bits 0, 1 and 6 of d7 do not set the error.
constexpr uint8_t kStatusFaultBits7 = 0xBC;

constexpr NxVariantFmt kFmtVolts0{.decimals = 0, .unit = "V"};
constexpr NxVariantFmt kFmtAmps0{.decimals = 0, .unit = "A"};
constexpr NxVariantFmt kFmtAh0{.decimals = 0, .unit = "Ah"};
constexpr NxVariantFmt kFmtCelsius0{.decimals = 0, .unit = "C"};

ValenceState state;

NxItem* valenceItem(NxItem* root, const char* path, const NxVariant& value,
                    const NxVariantFmt* fmt = &nxVariantFmtPlain) {
    return nxItemCreateFmt(root, path, &value, fmt);
}

// Creates the paths both services have in common. The firmware comes in as a ready variant because
// its type differs: 8 bits for the BMS, 32 bits for the battery.
void valenceIdentity(NxItem* root, const char* productName, uint32_t productId,
                     const NxVariant& firmware, uint32_t uniqueNumber) {
    // Separate from the caller's variant, to which `firmware` still refers; reusing that one would
    // overwrite the firmware value before its item is created.
    NxVariant v;
    valenceItem(root, "ProductName", *nxVariantStr(&v, productName));
    valenceItem(root, "ProductId", *nxVariantUn32(&v, productId));
    valenceItem(root, "FirmwareVersion", firmware);
    valenceItem(root, "HardwareVersion", *nxVariantStr(&v, ""));
    valenceItem(root, "Serial", *nxVariantStr(&v, ""));
    valenceItem(root, "DeviceInstance", *nxVariantUn8(&v, 0));
    valenceItem(root, "N2KUniqueNumber", *nxVariantUn32(&v, uniqueNumber));
    valenceItem(root, "Connected", *nxVariantUn8(&v, 1));
    valenceItem(root, "Mgmt/ProcessName", *nxVariantStr(&v, kProcessName));
    valenceItem(root, "Mgmt/ProcessVersion", *nxVariantStr(&v, kProcessVersion));
    valenceItem(root, "Mgmt/Connection", *nxVariantStr(&v, "NX.Can"));
}

void setUn8(NxItem* item, uint8_t x) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantUn8(&v, x));
}

void setFloat(NxItem* item, float x) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantFloat(&v, x));
}

// The integer division drops an incomplete string: 11 modules count as 2 strings, 276 Ah for U27
// or 220 Ah for U24, and fewer than 4 modules give 0.
float valenceCapacity(uint8_t modules) {
    return static_cast<float>(modules / 4) *
           (state.moduleType == VALENCE_U27 ? VALENCE_AH_U27 : VALENCE_AH_U24);
}

} // namespace

ValenceState& valence() {
    return state;
}

void valenceAddBmsItems() {
    NxItem* root = &state.bmsRoot;
    ValenceItems& it = state.items;
    NxVariant v;
    valenceIdentity(root, "Valence BMS", 0xB001, *nxVariantUn8(&v, 0), 10);
    // valenceIdentity has created this item without handing back its pointer, so it is looked up
    // for valencePublishBms.
    it.firmware = nxItemByPath(root, "FirmwareVersion");
    valenceItem(root, "State", *nxVariantUn32(&v, 9));
    it.nrOfBatteries = valenceItem(root, "System/NrOfBatteries", *nxVariantUn8(&v, 0));
    it.batteriesParallel = valenceItem(root, "System/BatteriesParallel", *nxVariantUn8(&v, 0));
    it.batteriesSeries = valenceItem(root, "System/BatteriesSeries", *nxVariantUn8(&v, 4));
    it.cellsPerBattery = valenceItem(root, "System/NrOfCellsPerBattery", *nxVariantUn8(&v, 4));
    it.minCellVoltage =
        valenceItem(root, "System/MinCellVoltage", *nxVariantFloat(&v, 0), &nxVariantFmtVolts2);
    it.maxCellVoltage =
        valenceItem(root, "System/MaxCellVoltage", *nxVariantFloat(&v, 0), &nxVariantFmtVolts2);
    it.balancing = valenceItem(root, "Balancing", *nxVariantUn8(&v, 0));
    it.allowToCharge = valenceItem(root, "Io/AllowToCharge", *nxVariantUn8(&v, 0));
    it.allowToDischarge = valenceItem(root, "Io/AllowToDischarge", *nxVariantUn8(&v, 0));
}

void valenceAddBatteryItems() {
    NxItem* root = &state.batteryRoot;
    ValenceItems& it = state.items;
    NxVariant v;
    valenceIdentity(root, "Valence Battery", 0xB000, *nxVariantUn32(&v, 0), 11);
    it.voltage = valenceItem(root, "Dc/0/Voltage", *nxVariantFloat(&v, 0), &kFmtVolts0);
    it.current = valenceItem(root, "Dc/0/Current", *nxVariantFloat(&v, 0), &kFmtAmps0);
    it.power = valenceItem(root, "Dc/0/Power", *nxVariantFloat(&v, 0), &nxVariantFmtWatts0);
    it.temperature = valenceItem(root, "Dc/0/Temperature", *nxVariantFloat(&v, 0), &kFmtCelsius0);
    it.consumedAmphours = valenceItem(root, "ConsumedAmphours", *nxVariantFloat(&v, 0), &kFmtAh0);
    it.soc = valenceItem(root, "Soc", *nxVariantFloat(&v, 0), &nxVariantFmtPercent0);
    it.timeToGo = valenceItem(root, "TimeToGo", *nxVariantFloat(&v, 0));
}

// The connections go before the trees they export, and the children before the state is rebuilt,
// because the fresh roots no longer lead to them. The rebuild happens in place, so `valence()`
// keeps returning the same address.
void valenceReset() {
    for (NxDbus* d : {state.bmsDbus, state.batteryDbus})
        if (d != nullptr)
            nxDbusDisconnect(d);
    bridgeRemoveChildren(&state.bmsRoot);
    bridgeRemoveChildren(&state.batteryRoot);
    bridgeRemoveChildren(&state.settingsRoot);
    state.~ValenceState();
    new (&state) ValenceState();
    valenceAddBmsItems();
    valenceAddBatteryItems();
}

// Frames change the state only; the items follow at the next publication. The 0xC1 values build on
// the charge, mode and capacity left by the last 0xC0 frame, so until one is decoded they are
// worked out with a capacity of 0.
void valenceDecode(const J1939Msg* msg) {
    if (msg->length != 8)
        return;
    const uint8_t* d = j1939MsgDataConst(msg);
    switch (msg->msgId) {
    case VALENCE_ID_STATUS: {
        state.soc = d[0];
        state.mode = d[1] & 3;
        state.balancing = d[6] != 0;
        const uint16_t status = static_cast<uint16_t>(d[2] | d[3] << 8);
        // d2 = 0x40 and d3 = 0x03 give 0x0340, which the mask clears completely: no fault. d2 =
        // 0x41 leaves bit 0 and sets the error.
        state.error = (status & ~kStatusOkBits) != 0 || (d[7] & kStatusFaultBits7) != 0;
        state.modules = d[5];
        state.batteriesParallel = d[5] / 4;
        state.cellsPerBattery = 4;
        state.batteriesSeries = 4;
        state.capacity = valenceCapacity(d[5]);
        // Of the four identifiers this one alone rearms the countdown in taskTick.
        state.silence = VALENCE_SILENCE_TICKS;
        break;
    }
    case VALENCE_ID_POWER: {
        // 2 V per count: 26 gives 52 V.
        state.voltage = 2.0f * d[0];
        // Sent with an offset of 32768 so that it can be negative: raw 32668 is -100 A, a
        // discharge.
        state.current = static_cast<float>(static_cast<int>(d[1] | d[2] << 8) - 32768);
        state.power = state.voltage * state.current;
        const float left = state.capacity * state.soc / 100;
        // Zero when full, negative below that. With 276 Ah at 75 %, 207 Ah are left and this is
        // -69 Ah; at -69 A timeToGo becomes 207 / 69 * 3600 = 10800 s.
        state.consumedAmphours = left - state.capacity;
        // The test for a negative current also keeps a zero current out of the division.
        state.timeToGo = state.current < 0 ? left / -state.current * 3600 : 0;
        // Outside mode 2 both limits drop to 0, so the two Io items read 0 from the next
        // publication on.
        if (state.mode == 2) {
            state.allowToDischarge = static_cast<uint32_t>(d[3] | d[4] << 8);
            state.allowToCharge = static_cast<uint32_t>(d[5] | d[7] << 8);
        } else {
            state.allowToDischarge = 0;
            state.allowToCharge = 0;
        }
        break;
    }
    case VALENCE_ID_CELLS:
        // Offset of 40: raw 65 is 25 degrees.
        state.temperature = static_cast<float>(d[0]) - 40;
        // Low byte first, in millivolts: 0xE4, 0x0C is 3300, so 3.3 V.
        state.maxCellVoltage = static_cast<float>(d[4] | d[5] << 8) / 1000;
        state.minCellVoltage = static_cast<float>(d[6] | d[7] << 8) / 1000;
        break;
    case VALENCE_ID_FIRMWARE:
        state.firmware = d[0];
        break;
    default:
        break;
    }
}

void valencePublishBms() {
    const ValenceItems& it = state.items;
    // The decoded limits are reduced to 0 or 1 here; their size is not published.
    setUn8(it.allowToCharge, state.allowToCharge != 0);
    setUn8(it.allowToDischarge, state.allowToDischarge != 0);
    setUn8(it.firmware, state.firmware);
    setUn8(it.balancing, state.balancing);
    setUn8(it.nrOfBatteries, state.modules);
    setUn8(it.batteriesParallel, state.batteriesParallel);
    setUn8(it.batteriesSeries, state.batteriesSeries);
    setUn8(it.cellsPerBattery, state.cellsPerBattery);
    setFloat(it.minCellVoltage, state.minCellVoltage);
    setFloat(it.maxCellVoltage, state.maxCellVoltage);
}

void valencePublishBattery() {
    const ValenceItems& it = state.items;
    setFloat(it.voltage, state.voltage);
    setFloat(it.current, state.current);
    setFloat(it.power, state.power);
    setFloat(it.soc, state.soc);
    setFloat(it.consumedAmphours, state.consumedAmphours);
    setFloat(it.timeToGo, state.timeToGo);
    setFloat(it.temperature, state.temperature);
}

void valencePublishDue() {
    // One stamp serves both services, so they are published together.
    if (!nxClockMsPassed(&state.publishStamp, kPublishIntervalMs))
        return;
    valencePublishBms();
    valencePublishBattery();
}

// Runs once from valenceInit and then as the changed callback of the setting. The capacity depends
// on the module type, so it is recomputed at once instead of waiting for the next 0xC0 frame.
void valenceModuleType(NxItem* item) {
    NxVariant v;
    nxItemPeekValue(item, &v);
    unsigned t = 0;
    // Until the settings service has answered the value reads as 0.
    if (nxVariantIsValid(&v) && nxVariantIsNumeric(&v)) {
        nxVariantToN32(&v, 0);
        // Just the low byte counts: 257 is taken as 1, while 2 falls to the default below.
        t = v.value.Un32 & 0xFF;
    }
    if (t > 1) {
        std::printf("Warning! Unknown battery type %u. Defaulting to type U27.\n", t);
        t = VALENCE_U27;
    }
    std::printf("Battery's module type is now %s.\n", t == VALENCE_U27 ? "U27" : "U24");
    state.cellsPerBattery = 4;
    state.batteriesSeries = 4;
    state.batteriesParallel = state.modules / 4;
    state.moduleType = static_cast<uint8_t>(t);
    state.capacity = valenceCapacity(state.modules);
}

void valenceWait() {
    std::printf("valenceWait\n");
    for (;;) {
        bool found = false;
        J1939Sf f{};
        while (canRead(&f.msg)) {
            // The program's own frames say nothing about a BMS being there. The heartbeat found
            // here is not decoded: the first real values come from later frames through
            // taskUpdate.
            if (f.msg.msgId == VALENCE_ID_STATUS && !(f.msg.flags & J1939_MSG_F_OWN)) {
                std::printf("Valence BMS Instance 0 found\n");
                state.silence = VALENCE_SILENCE_TICKS;
                found = true;
            }
            f = J1939Sf{};
        }
        if (found)
            return;
        // Before the event loop runs: nothing else to serve while the BMS is not there.
        nxSleepUs(kWaitPauseUs);
    }
}

void valenceInit() {
    std::printf("valenceInit\n");
    state.settingsDbus = nxDbusConnectBus(NX_DBUS_SESSION);
    state.bmsDbus = nxDbusConnectBus(NX_DBUS_SESSION);
    state.batteryDbus = nxDbusConnectBus(NX_DBUS_SESSION);
    // Both connections are required; when just one came up it is closed before the exit. Code 10
    // stands for a missing connection, 11 and 12 for a name that could not be registered.
    if (state.bmsDbus == nullptr) {
        std::printf("dbus_service: no D-Bus connection for BMS\n");
        if (state.batteryDbus != nullptr)
            nxDbusDisconnect(state.batteryDbus);
        else
            std::printf("dbus_service: no D-Bus connection for battery\n");
        pltExit(10);
    }
    if (state.batteryDbus == nullptr) {
        nxDbusDisconnect(state.bmsDbus);
        std::printf("dbus_service: no D-Bus connection for battery\n");
        pltExit(10);
    }

    nxDbusItemInit(state.bmsDbus, &state.bmsRoot);
    if (!nxDbusRequestName(state.bmsDbus, kBmsService)) {
        std::printf("dbus_service: registering name for BMS failed\n");
        pltExit(11);
    }
    valenceAddBmsItems();
    valencePublishBms();

    nxDbusItemInit(state.batteryDbus, &state.batteryRoot);
    if (!nxDbusRequestName(state.batteryDbus, kBatteryService)) {
        std::printf("dbus_service: registering name for battery failed\n");
        pltExit(12);
    }
    valenceAddBatteryItems();
    valencePublishBattery();

    // The settings service is optional: without it the program carries on with U27.
    NxDbusRemoteService* settings = nullptr;
    if (state.settingsDbus != nullptr) {
        nxDbusSetListeningDbus(state.settingsDbus);
        settings = nxDbusAddRemoteService(NX_DBUS_SETTINGS_SERVICE, &state.settingsRoot, 1);
    }
    if (settings == nullptr) {
        std::printf("nxDbusAddRemoteService failed\n");
        std::printf("Could not get module type setting. Defaulting to U27.");
        std::fflush(stdout);
        state.moduleType = VALENCE_U27;
        return;
    }
    state.moduleTypeSetting = nxItemGetOrCreate(&state.settingsRoot, kModuleTypePath);
    // Set before the value is requested below, so the answer finds the callback in place. The
    // direct call that follows gives a definite type meanwhile: an unanswered setting reads as 0,
    // which is U24.
    nxItemSetChangedCallback(state.moduleTypeSetting, valenceModuleType);
    valenceModuleType(state.moduleTypeSetting);
    // Asks the service for the value; it arrives through the changed callback.
    NxVariant v;
    nxItemGetValue(state.moduleTypeSetting, &v);
}

// ---- Program hooks ---------------------------------------------------------------------------

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};

const PltProgram pltProgram = {
    .commonOptions = pltValgateOptions,
    .helpEntries = pltValgateHelp,
    .flags = PLT_THREADS | PLT_LOG_START,
    .dbusSetEventBase = nxDbusSetEventBase,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = pltOpenCanBus,
};

// Waiting first means that neither service name is requested before a BMS has been heard.
void taskInit() {
    state.settingsRoot.id = NX_DBUS_SETTINGS_SERVICE;
    valenceWait();
    valenceInit();
}

void taskUpdate() {
    J1939Sf f{};
    while (canRead(&f.msg)) {
        // Own frames are not decoded but still give the publication its chance. Publishing hangs
        // on traffic: with an empty queue this function publishes nothing.
        if (!(f.msg.flags & J1939_MSG_F_OWN))
            valenceDecode(&f.msg);
        valencePublishDue();
        f = J1939Sf{};
    }
}

void taskTick() {
    // 0 means not armed, and the first test keeps the counter from wrapping below it. Once set to
    // 100, it ends the program on the 100th tick without a new heartbeat.
    if (state.silence != 0 && --state.silence == 0) {
        std::printf("Valence BMS timed out\n");
        pltExit(129);
    }
}
