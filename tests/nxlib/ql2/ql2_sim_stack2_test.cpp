// The upper stack over a pseudo-terminal against the box simulator: a poll cycle of actions
// fills the 147-item bus tree, whose values and texts are checked against the simulated
// system; power snapshots, NLL code, foreign panels and the tunnel's box traffic.
#include "io/nx_remote_dev.hpp"
#include "plt/nx_product.hpp"
#include "ql2/nxbus_items.hpp"
#include "ql2/nxbus_nll.hpp"
#include "ql2/nxbus_panel.hpp"
#include "ql2/ql2_actions.hpp"
#include "ql2/ql2_remote_device.hpp"
#include "ql2_simkit.hpp"
#include "types/nx_item.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>

namespace {

using namespace ql2test;
using namespace std::chrono_literals;
using ql2sim::match::monx;

// Null until a test has created its tree and again from TearDown on; the RAM variable hook then
// leaves the items alone.
NxItem* treeItems = nullptr; // the tree of the running test

// busgate's hook bodies that matter here: a RAM variable read lands in the device record and
// refreshes its items; every frame goes to panel control and to the tunnel.
Ql2Hooks hooks;
void installHooks() {
    // Starting from a copy of the recording hooks keeps the calls not replaced below landing in
    // hookLog, where the tests wait for them.
    hooks = *recordingHooks();
    hooks.ql2ActRamVarObtained = [](NxbusDevice* d, uint16_t id, uint16_t raw) {
        hookLog.calls.push_back("ramVarObtained " + std::to_string(id));
        // The id indexes a fixed array, so larger ones are not stored. The value goes in before
        // the refresh below, which is given only the device and the id, not the raw value.
        if (id < NXBUS_RAMVAR_SLOTS)
            d->values[id] = raw;
        if (treeItems)
            nxbusItemsRamVarObtained(treeItems, d, id);
    };
    hooks.ql2FhRxFrameHook = [](const Ql2RxMsg* f) {
        nxbusPanelFrameRx(QL2_FRAME, f);
        ql2RemoteDevForwardFrame(f);
    };
    // The stack goes on using this object after the call: the tunnel test sets ql2TakeOverRequest
    // in it later and relies on that taking effect.
    ql2HooksSet(&hooks);
}

// Counts whole entries only, so waiting for "actDone 0 1" is not satisfied by "actDone 0 12".
int exactly(const std::string& call) {
    int n = 0;
    for (const auto& c : hookLog.calls)
        n += c == call;
    return n;
}

// Adds the action layer and the bus item tree to the simulator fixture. A test calls startWith(),
// then discover(), creates the tree if it needs one, and runs actions whose end is seen through
// entries in hookLog.
class SimStack2 : public SimStackTest {
  protected:
    NxItem root{};
    NxItem items[NXBUS_ITEM_TREE_SIZE]{};

    // Called before discover(), so the hooks installed here already see the frames of the scan.
    void startWith(const ql2sim::System& s) {
        start(s);
        installHooks();
        ql2ActInit();
        nxbusItemsReset();
    }
    void TearDown() override {
        // Cleared first, so that a late RAM variable answer cannot refresh items that are being
        // destroyed.
        treeItems = nullptr;
        // The root has children only in a test that created the tree; the others have nothing to
        // take down.
        if (root.firstChild) {
            nxbusItemsDestroy(items);
            nxItemRemoveTree(&root);
        }
        SimStackTest::TearDown();
    }
    // Runs system action n on the master to its end and refreshes the tree.
    bool runAction(int n) {
        const std::string done = "actDone 0 " + std::to_string(n);
        // The log keeps the entries of earlier runs, so the wait is for one more than now. Without
        // this, a second QL2_ACT_KWH would look finished at once.
        const int before = exactly(done);
        ql2ActRequest(n);
        if (ql2ActUpdate(nxbusSystem.master) != 0)
            return false;
        const bool ok = SimHarness::runUntil([&] { return exactly(done) > before; }, 10s);
        // The items are refreshed after a timeout too; the return value alone tells whether the
        // action ended.
        nxbusItemsUpdate(items, nxbusSystem.master, ql2ActSystemKind(n));
        return ok;
    }
    // Runs the action at least once and repeats it while nxbusKwhUpdated() returns true. False
    // means that a single action failed to start or to end in time.
    bool runKwhCycle() {
        do {
            if (!runAction(QL2_ACT_KWH))
                return false;
        } while (nxbusKwhUpdated());
        return true;
    }
    // Same pattern as the energy cycle: the action is repeated for as long as sensors are still
    // pending.
    bool runSensorCycle() {
        do {
            if (!runAction(QL2_ACT_CURRENT_SENSORS))
                return false;
        } while (nxbusCurrentSensorsPending());
        return true;
    }
    std::string text(const char* path) {
        // A missing path gives "(none)" and not an empty text, because empty is what the poll test
        // expects of items that were not refreshed.
        NxItem* item = nxItemByPath(&root, path);
        if (!item)
            return "(none)";
        char buf[128];
        nxItemGetText(item, buf, sizeof buf);
        return buf;
    }
};

// These build the expected texts. The format rounds, so 2838.7 would become 2839; where the tree
// is expected to cut the fraction off, the caller applies int() first.
std::string f0(const char* unit, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.0f%s", v, unit);
    return b;
}
std::string f1(const char* unit, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.1f%s", v, unit);
    return b;
}
std::string f2(const char* unit, double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.2f%s", v, unit);
    return b;
}

// A three-phase system of three devices with values that tell the phases apart, energy
// counters and a current sensor that advance, and NLL code on the master.
ql2sim::System pollSystem() {
    ql2sim::System s = threeDeviceSystem();
    s.phases[1].mainsVoltage = 23100;
    s.phases[2].inverterVoltage = 22900;
    // Bits 0 and 2 are on and bit 1 only blinks, which the poll test expects as Mains and Bulk
    // "on" and Absorption "blink (anti)".
    s.leds = {.on = 0x05, .blink = 0x02, .alarm = 0x21, .error = 0, .config = 0, .extra = 1};
    // One row per device: inverter, input and output power, stored in RAM variables 14, 15 and 16.
    // All nine differ enough that the column sums, 930, 330 and 900, tell which variable a total
    // was made from.
    const uint16_t power[3][3] = {{300, 100, 290}, {310, 110, 300}, {320, 120, 310}};
    for (int d = 0; d < 3; ++d) {
        ql2sim::Device& dev = s.devices[d];
        dev.ram[14].value = power[d][0];
        dev.ram[15].value = power[d][1];
        dev.ram[16].value = power[d][2];
        dev.kwhSupported = true;
        for (int i = 0; i < 10; ++i) {
            // The counters start near the top of a byte, so one step takes each of them past 255:
            // 250 + 20 is 270, which a byte holds as 14. The largest step, 200, still fits in a
            // byte, so a difference modulo 256 stays unambiguous.
            dev.kwh[i] = static_cast<uint8_t>(250 - 7 * i + d);
            dev.extra.kwhStep[i] = static_cast<uint8_t>(20 * (i + 1));
        }
    }
    // Location 1, phase 1, 12.34 A, its counter at 64000 advancing by 1000 (it wraps).
    ql2sim::addCurrentSensor(s.devices[0], 0x80, 0x21, 1234, 64000, 1000);
    return s;
}

TEST_F(SimStack2, PollCycleFillsTheBusTree) {
    // The expectations below are computed from this local copy, which does not follow the counters
    // that advance in the simulator. Energy is therefore expected as a number of steps, not as a
    // counter value.
    const ql2sim::System s = pollSystem();
    startWith(s);
    ASSERT_TRUE(discover());
    ASSERT_EQ(nxbusSystem.sensorCount, 1);
    nxbusItemsCreate(&root, items);
    // Set only once the items exist; before that the RAM variable hook must not touch the array.
    treeItems = items;
    NxbusDevice* master = nxbusSystem.master;
    nxbusItemsUpdateVersions(items, nullptr, master);

    // The order matters. The DC action runs before the first power request, so Dc/0/Power is
    // voltage times current, and the AC phases are read after it, so their P rows show measured
    // power.
    for (int n :
         {QL2_ACT_GET_AC_IN_CONFIG, QL2_ACT_GET_LEDS, QL2_ACT_GET_DEVICE_STATE, QL2_ACT_GET_DC})
        ASSERT_TRUE(runAction(n)) << n;
    ASSERT_TRUE(request([](Ql2DoneCb done) { return nxbusGetPower(done); }));
    ASSERT_TRUE(runAction(QL2_ACT_GET_AC_PHASES));
    ASSERT_TRUE(runKwhCycle()); // the first cycle only records the bytes
    ASSERT_TRUE(runKwhCycle());
    ASSERT_TRUE(runSensorCycle());
    ASSERT_TRUE(runSensorCycle());
    // Exercises the path for a single variable: the answer reaches the Soc item through the
    // ramVarObtained hook, not through runAction's refresh. The wait for exactly one entry also
    // requires that nothing before it has reported variable 13.
    ql2ActGetRamVar(master, 13);
    ASSERT_EQ(ql2ActUpdate(master), 0);
    ASSERT_TRUE(SimHarness::runUntil([] { return exactly("ramVarObtained 13") == 1; }, 5s));

    // What the tree must show, from the simulated system.
    std::map<std::string, std::string> expect;
    // Giving each row an entry means that an item filled unexpectedly fails the comparison as
    // well.
    for (const NxbusItemRow& r : nxbusItemRows)
        expect[r.path] = ""; // not refreshed by this cycle, or invalid
    expect["Alarms/TemperatureSensor"] = "0";
    expect["Alarms/VoltageSensor"] = "0";
    for (const char* l : {"L1", "L2", "L3"})
        for (const char* a : {"LowBattery", "HighTemperature", "Overload", "Ripple"})
            expect[std::string("Alarms/") + l + "/" + a] = "ok";
    // The LED answer names L1: alarm bit 5 (low battery), warning bit 0 (temperature).
    expect["Alarms/L1/LowBattery"] = "alarm";
    expect["Alarms/L1/HighTemperature"] = "warning";
    expect["Interfaces/Ql2/Version"] = std::to_string(s.boxVersion);
    expect["Interfaces/Ql2/ProductId"] = "4401"; // 0x1131
    // An id without a known name gives null, and the tree then has to show the generic text.
    const char* box = nxProductName(0x1131);
    expect["Interfaces/Ql2/ProductName"] = box ? box : "NX.bus interface";
    expect["Devices/0/Version"] = std::to_string(s.devices[0].versionNumber);
    const char* product = nxProductName(0x2623);
    expect["ProductName"] = product ? product : "NX.bus device";
    for (const char* l : {"Mains", "Absorption", "Bulk", "Float", "Inverter", "Overload",
                          "LowBattery", "Temperature"})
        expect[std::string("Leds/") + l] = "off";
    expect["Leds/Mains"] = "on";
    expect["Leds/Bulk"] = "on";
    expect["Leds/Absorption"] = "blink (anti)";
    expect["NxbusError"] = "0";
    expect["ShortIds"] = "7";
    expect["Ac/NumberOfPhases"] = "3";
    expect["Ac/PowerMeasurementType"] = "4"; // snapshot
    expect["Quirks"] = "0";
    expect["Ac/ActiveIn/Connected"] = "yes"; // state 9
    expect["Ac/ActiveIn/ActiveInput"] = "0";
    expect["Ac/ActiveIn/CurrentLimitIsAdjustable"] = "1";
    int inS = 0, outS = 0;
    for (int p = 0; p < 3; ++p) {
        const ql2sim::Phase& ph = s.phases[p];
        const std::string in = "Ac/ActiveIn/L" + std::to_string(p + 1) + "/";
        const std::string out = "Ac/Out/L" + std::to_string(p + 1) + "/";
        // Voltages are in hundredths: 23100 is 231 V. The arithmetic stays in float because int(v
        // * i) below cuts the fraction off, and a double product could fall on the other side of a
        // whole number.
        const float v = float(ph.mainsVoltage) / 100;
        const float i = float(ph.factor1) * float(ph.mainsCurrent) / 10;
        const float vo = float(ph.inverterVoltage) / 100;
        const float io = float(ph.factor2) * float(ph.inverterCurrent) / 10;
        expect[in + "V"] = f0("V", v);
        expect[in + "I"] = f1("A", i);
        expect[in + "P"] = f0("W", -double(s.devices[p].ram.at(15).value)); // measured, negated
        // This equals 10000 / period, so a period of 200 gives 50.0 Hz.
        expect[in + "F"] = f1("Hz", 10 / (ph.mainsPeriod / 1000.0));
        expect[in + "S"] = f0("VA", int(v * i));
        expect[out + "V"] = f0("V", vo);
        expect[out + "I"] = f1("A", io);
        expect[out + "P"] = f0("W", s.devices[p].ram.at(16).value);
        // The output frequency comes from the period in the DC data, so the three phases share one
        // value.
        expect[out + "F"] = f1("Hz", 10 / (s.dc.period / 1000.0));
        expect[out + "S"] = f0("VA", int(vo * io));
        // The totals add up the phases after each has been cut to a whole number, so they match
        // the sum of the S rows shown and can be lower than the cut of the exact sum.
        inS += int(v * i);
        outS += int(vo * io);
    }
    // Input power is negated: -(100 + 110 + 120). The output total below is 290 + 300 + 310.
    expect["Ac/ActiveIn/P"] = "-330W";
    expect["Ac/ActiveIn/S"] = f0("VA", inS);
    expect["Ac/Out/P"] = "900W";
    expect["Ac/Out/S"] = f0("VA", outS);
    expect["Dc/0/Voltage"] = f2("V", s.dc.voltage / 100.0);
    expect["Dc/0/Current"] = f1("A", (double(s.dc.current2) - s.dc.current1) / 10);
    // The DC values came before this cycle's first power measurement: voltage x current.
    expect["Dc/0/Power"] = f0("W", int(13.2f * 12.5f));
    // Second cycle: each of the three devices moved every counter by 20 (i + 1).
    const char* energy[] = {"AcIn1ToInverter", "AcIn2ToInverter", "AcIn1ToAcOut", "AcIn2ToAcOut",
                            "InverterToAcIn1", "InverterToAcIn2", "AcOutToAcIn1", "AcOutToAcIn2",
                            "InverterToAcOut", "OutToInverter"};
    // One count stands for 65536 watt-seconds, and 3.6e6 of those make a kWh. For i = 0 the three
    // devices add 60 counts, 1.09 kWh; for i = 9 they add 600, 10.92 kWh.
    for (int i = 0; i < 10; ++i)
        expect[std::string("Energy/") + energy[i]] = f2("kWh", 3 * 20 * (i + 1) * 65536 / 3.6e6);
    expect["AcSensor/Count"] = "1";
    expect["AcSensor/0/Voltage"] = "230V"; // flags with a location: the output voltage
    expect["AcSensor/0/Current"] = "12.3A";
    // 230 V times 12.34 A is 2838.2, cut to 2838 W.
    expect["AcSensor/0/Power"] = f0("W", int(230.0f * (1234 / 100.0f)));
    // Read at the scan, then twice by the cycles, across the wrap at 65536.
    expect["AcSensor/0/Energy"] = f2("kWh", 2000 * 65536 / 3.6e6);
    expect["AcSensor/0/Location"] = "1";
    expect["AcSensor/0/Phase"] = "1";
    // The raw value counts half percents: 160 would read 80.0%.
    expect["Soc"] = f1("%", s.devices[0].ram.at(13).value / 200.0 * 100);
    expect["NxbusMainState"] = "charge";
    expect["NxbusSubstate"] = "bulk";
    expect["ModeIsAdjustable"] = "0"; // no panel control without the host-IO lines
    // Guards the expectations themselves: a mistyped path would add a key to the map and make it
    // larger than the tree, instead of going unchecked in the loop below.
    ASSERT_EQ(expect.size(), 147u);
    for (const NxbusItemRow& r : nxbusItemRows)
        EXPECT_EQ(text(r.path), expect[r.path]) << r.path;
    // The next cycle's DC values come with the measured power: the devices' inverter power.
    ASSERT_TRUE(runAction(QL2_ACT_GET_DC));
    // The sum of the three inverter values, 300 + 310 + 320, where the first DC action gave 13.2 V
    // x 12.5 A = 165 W.
    EXPECT_EQ(text("Dc/0/Power"), "930W");
    EXPECT_EQ(hookLog.count("noReply"), 0);
}

TEST_F(SimStack2, ShortSnapshotAnswerIsAskedAgainNotSummedTwice) {
    startWith(pollSystem());
    ASSERT_TRUE(discover());
    // With a count of 1 the fault spoils only the first answer to a '8' request, so the repeated
    // request gets a complete one.
    sim->addFault({.kind = ql2sim::FaultKind::Short, .match = monx('8'), .count = 1, .param = 2});
    ASSERT_TRUE(request([](Ql2DoneCb done) { return nxbusGetPower(done); }));
    // One trigger for the spoiled snapshot and one for its repeat: the device takes a new snapshot
    // when it is asked again.
    EXPECT_EQ(sim->system().snapshotTriggers, 2u);
    EXPECT_EQ(nxbusSystem.powerFlags, NXBUS_POWER_VALID);
    // These are the plain values of pollSystem(). Had the readings of both attempts been added up,
    // device 0 would show more than its 300 W.
    EXPECT_EQ(nxbusSystem.powerInverter[0], 300);
    EXPECT_EQ(nxbusSystem.powerInput[0], -100);
    EXPECT_EQ(nxbusSystem.powerOutput[2], 310);
    // A master without snapshots: the devices are asked one by one from then on.
    sim->modify([](ql2sim::System& sys) { sys.devices[0].extra.snapshotSupported = false; });
    ASSERT_TRUE(request([](Ql2DoneCb done) { return nxbusGetPower(done); }));
    EXPECT_EQ(nxbusSystem.powerFlags & NXBUS_POWER_NO_SNAPSHOT, NXBUS_POWER_NO_SNAPSHOT);
    // The request before this one discovers that snapshots are missing and leaves the flag; this
    // one starts with the flag set and has to take the loop.
    ASSERT_TRUE(request([](Ql2DoneCb done) { return nxbusGetPower(done); }));
    EXPECT_EQ(nxbusSystem.powerSource, NXBUS_POWER_LOOP);
    EXPECT_EQ(nxbusSystem.powerInverter[1], 310);
    // In the loop the output is not RAM variable 16, which holds 300 for this device, but input
    // minus inverter power: -110 - 310 = -420.
    EXPECT_EQ(nxbusSystem.powerOutput[1], -110 - 310);
}

// A block whose last words list two assistants.
std::array<uint8_t, 64> listBlock() {
    std::array<uint8_t, 64> b{};
    // Little-endian words, read from the end of the block backwards: 0x0002 is the number of
    // assistants, then come the ids 0x2201 and 0x1234.
    const uint8_t tail[] = {0x01, 0x00, 0x34, 0x12, 0x01, 0x22, 0x02, 0x00};
    std::copy(std::begin(tail), std::end(tail), b.begin() + 56);
    return b;
}

// -1 means that no result has arrived. It has to be put back before each probe, because the wait
// ends as soon as the value differs from it.
int probeResult = -1;
void onProbe(int r) {
    probeResult = r;
}

TEST_F(SimStack2, NllCodeCountedAndAssistantListRead) {
    ql2sim::System s = pollSystem();
    s.devices[0].extra.nll.supported = true;
    s.devices[0].extra.nll.blocks.assign(6, std::array<uint8_t, 64>{});
    // The list sits in the last of the six blocks, index 5; the others are zero. Finding it
    // therefore depends on the block count that the probe has just stored.
    s.devices[0].extra.nll.blocks[5] = listBlock();
    startWith(s);
    ASSERT_TRUE(discover());
    probeResult = -1;
    ASSERT_TRUE(nxbusNllProbe(nxbusSystem.master, onProbe, &nxbusSystem.nllBlockCount));
    ASSERT_TRUE(SimHarness::runUntil([] { return probeResult != -1; }, 10s));
    EXPECT_EQ(probeResult, NLL_PROBE_FOUND);
    EXPECT_EQ(nxbusSystem.nllBlockCount, 6);
    ql2ActGetAssistants(nxbusSystem.master);
    ASSERT_EQ(ql2ActUpdate(nxbusSystem.master), 0);
    // Reading the assistants is not a numbered system action, so its completion is logged with -1.
    ASSERT_TRUE(SimHarness::runUntil([] { return exactly("actDone 0 -1") == 1; }, 10s));
    NxbusDevice* m = nxbusSystem.master;
    ASSERT_EQ(m->assistantCount, 2);
    // The id nearest the end of the block comes first.
    EXPECT_EQ(m->assistantIds[0], 0x2201);
    EXPECT_EQ(m->assistantIds[1], 0x1234);

    // A device whose probe answer is neither "valid" nor "invalid" ends the probe at once.
    sim->modify([](ql2sim::System& sys) { sys.devices[0].extra.nll.oddAnswer = true; });
    probeResult = -1;
    ASSERT_TRUE(nxbusNllProbe(nxbusSystem.master, onProbe, &nxbusSystem.nllBlockCount));
    ASSERT_TRUE(SimHarness::runUntil([] { return probeResult != -1; }, 10s));
    EXPECT_EQ(probeResult, NLL_PROBE_FAILED);
    // The failed probe also resets the count, which was 6, so no old number of blocks stays
    // behind.
    EXPECT_EQ(nxbusSystem.nllBlockCount, 0);
}

// Counts both completions: 1 after the write, 2 after the read. It is a global because the
// callbacks are lambdas without captures.
int blockWritten = 0;
TEST_F(SimStack2, NllBlockWrittenAndReadBack) {
    ql2sim::System s = pollSystem();
    s.devices[0].extra.nll.supported = true;
    startWith(s);
    ASSERT_TRUE(discover());
    uint8_t data[64];
    // Values 0 to 189 in steps of 3, all different, so a byte that is shifted, swapped or lost
    // shows up in the comparison.
    for (int i = 0; i < 64; ++i)
        data[i] = static_cast<uint8_t>(i * 3);
    blockWritten = 0;
    ASSERT_TRUE(nxbusNllWriteBlock(
        nxbusSystem.master, [] { ++blockWritten; }, 0, data));
    ASSERT_TRUE(SimHarness::runUntil([] { return blockWritten == 1; }, 10s));
    const auto blocks = sim->system().devices[0].extra.nll.blocks;
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_TRUE(std::equal(blocks[0].begin(), blocks[0].end(), data));
    // Static because the block is filled after the call has returned; if an assertion ends the
    // test early, a late answer still has valid memory to write to.
    static NllBlock back;
    ASSERT_TRUE(nxbusNllReadBlock(
        nxbusSystem.master, [] { ++blockWritten; }, 0, &back));
    ASSERT_TRUE(SimHarness::runUntil([] { return blockWritten == 2; }, 10s));
    EXPECT_EQ(back.status, NLL_BLOCK_READ);
    EXPECT_TRUE(std::equal(std::begin(back.data), std::end(back.data), data));
}

TEST_F(SimStack2, ForeignPanelFrameOnTheBusIsFollowed) {
    startWith(pollSystem());
    ASSERT_TRUE(discover());
    // Set by hand so that there is an active panel to give way: the frame below reaches
    // nxbusPanelFrameRx through the frame hook and must move it to backoff.
    nxbusSystem.panel.state = NXBUS_PANEL_ACTIVE;
    sim->sendFrame({0x40, 0x0A, 0x00, 0x00});
    ASSERT_TRUE(
        SimHarness::runUntil([] { return nxbusSystem.panel.state == NXBUS_PANEL_BACKOFF; }, 5s));
    EXPECT_EQ(ql2.state.mode, 3);
    EXPECT_EQ(exactly("modeChanged 3"), 1);
}

Ql2OpenDoneFn tunnelOpen = nullptr;
std::vector<ql2test::Bytes> toClient;
void recordToClient(NxItem* item) {
    NxVariant v{};
    nxItemPeekValue(item, &v);
    if (v.value.Ptr) {
        // Copied at once, because the peeked value still belongs to the item and the next message
        // replaces it.
        const auto* p = static_cast<const uint8_t*>(v.value.Ptr);
        toClient.emplace_back(p, p + v.type.len);
    }
}

TEST_F(SimStack2, TunnelCarriesTheBoxTrafficOfItsOpener) {
    startWith(pollSystem());
    ASSERT_TRUE(discover());
    // Has to come after startWith(), since installHooks() overwrites the whole hooks object.
    hooks.ql2TakeOverRequest = [](Ql2OpenDoneFn done) { tunnelOpen = done; };
    // Static because the tunnel keeps using both after ql2RemoteDevInit. An assertion that fails
    // midway skips the release at the end, and locals would then leave it with dangling pointers.
    static NxItem tunnelItem;
    static NxRemoteDev dev;
    tunnelItem = NxItem{};
    dev = NxRemoteDev{};
    toClient.clear();
    tunnelOpen = nullptr;
    static const char* caller = ":1.5";
    nxRemoteDevItemSetSenderFn([] { return caller; });
    ASSERT_EQ(nxItemSetChangedCallback(&tunnelItem, recordToClient), 1);
    nxRemoteDevItemInit(&dev, &tunnelItem, NX_REMOTE_DEV_SERVER);
    ql2RemoteDevInit(&dev);
    auto send = [](const ql2test::Bytes& b) {
        NxVariant v{};
        nxVariantHeapCopy(&v, b.data(), b.size());
        // An accepted value passes to the item; a refused one still belongs to the caller, who has
        // to free its heap copy.
        const int ok = nxItemSetValue(&tunnelItem, &v);
        if (!ok)
            nxVariantFree(&v);
        return ok;
    };
    ASSERT_EQ(send({0x00, 0x00}), 1);
    ASSERT_NE(tunnelOpen, nullptr);
    tunnelOpen(0);
    // The client asks the box for its version with a frame of its own making.
    const ql2test::Bytes v = frameOf({0xFF, 'V'});
    ql2test::Bytes msg{0x01, static_cast<uint8_t>(v.size())};
    msg.insert(msg.end(), v.begin(), v.end());
    // Taken before sending, so that waitFor cannot be satisfied by a version request recorded
    // earlier.
    const uint64_t seq = sim->lastSeq();
    ASSERT_EQ(send(msg), 1);
    ASSERT_TRUE(sim->waitFor(ql2sim::match::box('V'), 2s, seq).has_value());
    ASSERT_TRUE(SimHarness::runUntil([] { return toClient.size() >= 2; }, 5s));
    EXPECT_EQ(toClient[0], (ql2test::Bytes{0x80, 0x00}));
    ASSERT_GE(toClient[1].size(), 4u);
    // A relayed message is 0x81, the frame's size and then the frame itself. The frame's own
    // length byte is thus at index 2 and its payload starts at index 3.
    EXPECT_EQ(toClient[1][0], 0x81);
    EXPECT_EQ(toClient[1][3], 0xFF);
    EXPECT_EQ(toClient[1][4], 'V');
    // Another caller's frame never reaches the box.
    caller = ":1.6";
    const uint32_t written = ql2.fh.txFrames;
    EXPECT_EQ(send(msg), 0);
    EXPECT_EQ(ql2.fh.txFrames, written); // a relayed frame would have been written at once
    EXPECT_EQ(ql2.fh.msgOut, nullptr);
    caller = ":1.5";
    ql2RemoteDevRelease();
    nxRemoteDevItemSetSenderFn(nullptr);
    NxVariant none{};
    nxItemSetSilent(&tunnelItem, &none);
}

} // namespace
