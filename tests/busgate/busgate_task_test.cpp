// busgate's task driven tick by tick against the box model: detection, firmware checks,
// discovery, the poll cycle, silence and the take-over of the box through the tunnel.
#include "busgate_task_kit.hpp"

#include "busgate/src/busgate_service.hpp"
#include "busgate/src/busgate_task.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql2_update.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_actions.hpp"
#include "types/nx_item.hpp"

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

using namespace bgtest;
namespace m = ql2sim::match;

namespace {

// The periodic actions in the order the log reports them done.
std::vector<int> actionsDone(const std::string& log) {
    std::vector<int> out;
    static const std::regex re("periodic msg is done (-?[0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

std::vector<uint16_t> takeOverResults;
void takeOverDone(uint16_t code) {
    takeOverResults.push_back(code);
}

class BusgateTask : public TaskTest {
  protected:
    void SetUp() override {
        TaskTest::SetUp();
        takeOverResults.clear();
    }
};

TEST_F(BusgateTask, DetectsDiscoversAndPollsInTheCycleOrder) {
    ql2sim::System sys = oneDevice();
    sys.dc.voltage = 2675; // hundredths of volts
    start(sys);
    // The version request is the first thing on the line.
    ASSERT_FALSE(box().received.empty());
    EXPECT_EQ(box().received.front().letter, 'V') << box().describe();
    ASSERT_TRUE(discover()) << "no end of discovery after " << ticks() << " ticks";
    EXPECT_NE(nxbusSystem.master, nullptr);
    EXPECT_GE(box().count(m::box('S')), 1u);

    // The first round reads the energy counters; the next one only after 600 ticks. Without
    // current sensors the charge voltage is read in every round.
    ASSERT_TRUE(tickUntil([&] { return actionsDone(log()).size() >= 19; }, 400));
    const std::vector<int> twoRounds = {QL2_ACT_GET_AC_IN_CONFIG,
                                        QL2_ACT_GET_LEDS,
                                        QL2_ACT_GET_DEVICE_STATE,
                                        QL2_ACT_GET_DC,
                                        TASK_ACT_POWER,
                                        QL2_ACT_GET_AC_PHASES,
                                        QL2_ACT_KWH,
                                        TASK_ACT_CHARGE_VOLTAGE,
                                        TASK_ACT_SOC,
                                        TASK_ACT_BROADCAST,
                                        QL2_ACT_GET_AC_IN_CONFIG,
                                        QL2_ACT_GET_LEDS,
                                        QL2_ACT_GET_DEVICE_STATE,
                                        QL2_ACT_GET_DC,
                                        TASK_ACT_POWER,
                                        QL2_ACT_GET_AC_PHASES,
                                        TASK_ACT_CHARGE_VOLTAGE,
                                        TASK_ACT_SOC,
                                        TASK_ACT_BROADCAST};
    std::vector<int> done = actionsDone(log());
    done.resize(twoRounds.size());
    EXPECT_EQ(done, twoRounds);
    // Between two periodic requests the device actions (the settings marked at the end of
    // discovery) take their turn.
    EXPECT_GE(box().count(m::monx(0x31)), 1u) << box().describe();
    EXPECT_NEAR(number("Dc/0/Voltage"), 26.75, 0.001);
}

// Devices found by their short ids go to the head of the list, and discovery asks each its
// version and configuration in list order before it queries the master.
TEST_F(BusgateTask, DiscoveryWalksTheDevicesNewestFirst) {
    start(ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 3));
    ASSERT_TRUE(discover());
    std::vector<int> list;
    for (NxbusDevice* d = nxbusSystem.devices; d != nullptr; d = d->next)
        list.push_back(d->shortAddress);
    EXPECT_EQ(list, (std::vector<int>{2, 1, 0}));
    ASSERT_NE(nxbusSystem.master, nullptr);
    EXPECT_EQ(nxbusSystem.master->shortAddress, 0);
    std::vector<int> asked; // the selected address of every target-version request
    for (const ql2sim::RxFrame& f : box().received)
        if (m::monx(0x05)(f))
            asked.push_back(f.address);
    ASSERT_GE(asked.size(), 3u) << box().describe();
    asked.resize(3);
    EXPECT_EQ(asked, (std::vector<int>{2, 1, 0}));
}

// The box's product and firmware decide between polling and an update.
enum class Then { Discovered, Updating, DetectedAgain };
struct FirmwareCase {
    ql2sim::BoxType box;
    uint32_t version;
    const char* logged; // expected in the log, or empty
    Then then;
};

class BusgateFirmware : public BusgateTask, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(BusgateFirmware, IsCheckedBeforeDiscovery) {
    const FirmwareCase& c = GetParam();
    ql2sim::System sys = oneDevice(c.box);
    sys.boxVersion = c.version;
    start(sys);
    if (*c.logged != 0) {
        EXPECT_TRUE(tickUntil([&] { return log().find(c.logged) != std::string::npos; }, 100));
    }
    switch (c.then) {
    case Then::Discovered:
        EXPECT_TRUE(discover());
        break;
    case Then::Updating:
        // The update owns the box: the tunnel is refused meanwhile, and no discovery starts.
        taskTakeOverRequest(takeOverDone);
        EXPECT_EQ(takeOverResults, std::vector<uint16_t>{0x8204});
        EXPECT_EQ(box().count(m::box('S')), 0u) << box().describe();
        // The box model has no loader: the update gives up and detection starts again; a box
        // that answers with the required firmware then is discovered.
        EXPECT_TRUE(tickUntil([] { return !ql2FirmwareUpdateBusy(); }, 5000)) << ticks();
        box().system.boxVersion = 1131000 + QL2_FW_IMAGE_VERSION;
        EXPECT_TRUE(discover());
        break;
    case Then::DetectedAgain:
        // An update that cannot even start restarts detection, which finds the old firmware and
        // tries again.
        EXPECT_TRUE(tickUntil([&] { return box().count(m::box('V')) == 2; }, TASK_RESTART_TICKS));
        EXPECT_EQ(box().count(m::box('S')), 0u) << box().describe();
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boxes, BusgateFirmware,
    ::testing::Values(FirmwareCase{ql2sim::BoxType::Ql2, 1130000 + QL2_FW_IMAGE_VERSION, "",
                                   Then::Discovered},
                      FirmwareCase{ql2sim::BoxType::Ql2, 1131000 + QL2_FW_IMAGE_VERSION - 1,
                                   "wrong QL2 version 135, starting update to 136", Then::Updating},
                      // No firmware file beside the test binary.
                      FirmwareCase{ql2sim::BoxType::Ql3, 1170000 + QL3_FW_VERSION - 1,
                                   "wrong QL3 firmware version 201, starting update to version 202",
                                   Then::DetectedAgain},
                      FirmwareCase{ql2sim::BoxType::Ql2, 1234567, "Unknown product ID 1234 (/1000)",
                                   Then::Discovered}));

TEST_F(BusgateTask, TakeOverIsAnsweredOnlyAfterTheBoxAnsweredItsVersionAgain) {
    start(oneDevice());
    ASSERT_TRUE(discover());
    const size_t before = box().received.size();
    taskTakeOverRequest(takeOverDone);
    EXPECT_TRUE(takeOverResults.empty());
    // A second request while the first is pending is refused at once.
    taskTakeOverRequest(takeOverDone);
    ASSERT_EQ(takeOverResults, std::vector<uint16_t>{0x8201});
    // The restart takes 20 ticks; then the version request goes out and its answer accepts.
    for (int i = 0; i < TASK_RESTART_TICKS - 1; ++i)
        tick();
    EXPECT_EQ(box().count(m::box('V')), 1u) << box().describe(before);
    EXPECT_EQ(takeOverResults.size(), 1u);
    tick();
    ASSERT_EQ(takeOverResults, (std::vector<uint16_t>{0x8201, 0}));
    EXPECT_EQ(task.takenOver, 1);
    // The box is lent: nothing polls it, and another request is refused.
    const size_t lent = box().received.size();
    for (int i = 0; i < 50; ++i)
        tick();
    EXPECT_EQ(box().received.size(), lent) << box().describe(lent);
    taskTakeOverRequest(takeOverDone);
    EXPECT_EQ(takeOverResults.back(), 0x8202);
    // The tunnel's end comes as a silence: detection and discovery start again.
    taskNoReply();
    EXPECT_EQ(task.takenOver, 0);
    EXPECT_TRUE(discover());
}

TEST_F(BusgateTask, TakeOverIsRefusedWhileNoBoxIsKnown) {
    box().silent = true;
    start(oneDevice());
    box().silent = true;
    taskTakeOverRequest(takeOverDone);
    EXPECT_EQ(takeOverResults, std::vector<uint16_t>{0x8600});
}

TEST_F(BusgateTask, SilenceInTheCycleResetsAndDiscoversAgain) {
    start(oneDevice());
    ASSERT_TRUE(discover());
    // An assistant-list read is under way when the box falls silent: its block buffer stays
    // with the action layer for the next read.
    ql2ActGetAssistants(nxbusSystem.master);
    ASSERT_TRUE(tickUntil([] { return nxbusSystem.act.block != nullptr; }, 200));
    NllBlock* block = nxbusSystem.act.block;
    box().silent = true;
    ASSERT_TRUE(
        tickUntil([&] { return log().find("INF.ql2: timeout") != std::string::npos; }, 400));
    EXPECT_EQ(nxbusSystem.devices, nullptr);
    EXPECT_EQ(nxbusSystem.act.block, block);
    EXPECT_EQ(item("Connected")->value.value.Un8, 0);
    EXPECT_TRUE(std::isnan(number("Dc/0/Voltage")));
    box().silent = false;
    EXPECT_TRUE(discover());
    EXPECT_NE(nxbusSystem.master, nullptr);
}

TEST_F(BusgateTask, SilentBoxWithTheModeOffIsAnnouncedAnyway) {
    box().silent = true;
    start(oneDevice(), 4);
    box().silent = true;
    ASSERT_TRUE(tickUntil(
        [&] {
            return log().find("announcing off device since ql2 did not respond to version") !=
                   std::string::npos;
        },
        400));
    EXPECT_EQ(serviceAnnounced(), 1);
}

TEST_F(BusgateTask, StateOfChargeWriteGoesBeforeTheNextPeriodicRequest) {
    start(oneDevice());
    ASSERT_TRUE(discover());
    ASSERT_TRUE(tickUntil([] { return task.nextAction == QL2_ACT_GET_LEDS; }, 100));
    taskRequestSoc(150); // half percent: 75 %
    // A second request while the first is pending is dropped.
    taskRequestSoc(20);
    const size_t before = box().received.size();
    ASSERT_TRUE(tickUntil([] { return task.socSendState == TaskSend::Idle; }, 100));
    // The master takes battery frames: the value goes out as a broadcast, ahead of the LEDs.
    const std::string after = box().describe(before);
    const size_t soc = after.find("raw SOC broadcast");
    ASSERT_NE(soc, std::string::npos) << after;
    EXPECT_LT(soc, after.find("'L' get leds")) << after;
    EXPECT_EQ(box().system.socBroadcasts, std::vector<uint32_t>{150});
    // The cycle goes on where it was.
    EXPECT_TRUE(tickUntil([] { return task.nextAction == QL2_ACT_GET_DC; }, 100));
}

// With a current sensor on the bus, the round reads the charge voltage only when the assistant
// scan found the charge-voltage assistant; its variable then shows as Tier/ChargeVoltage.
class BusgateSensors : public BusgateTask, public ::testing::WithParamInterface<bool> {};

TEST_P(BusgateSensors, ChargeVoltageIsReadOnlyWithItsAssistant) {
    const bool withAssistant = GetParam();
    ql2sim::System sys = oneDevice();
    ql2sim::Device& master = sys.devices[0];
    // Location 1, phase 1: its id word at 0x80 and its four variables after it.
    ql2sim::addCurrentSensor(master, 0x80, 0x21, 1234, 64000, 0);
    if (withAssistant) {
        // The charge-voltage assistant (kind 2, one variable) right behind the sensor.
        master.ram[0x85] = {.value = 0x0021, .scale = 1, .offset = 0};
        master.ram[0x86] = {.value = 5600, .scale = 1, .offset = 0}; // 56.00 V
    }
    start(sys);
    ASSERT_TRUE(discover());
    ASSERT_EQ(nxbusSystem.sensorCount, 1);

    auto count = [](int action) {
        const std::vector<int> done = actionsDone(log());
        return std::count(done.begin(), done.end(), action);
    };
    ASSERT_TRUE(tickUntil([&] { return count(TASK_ACT_BROADCAST) >= 2; }, 1000));
    EXPECT_GE(count(QL2_ACT_CURRENT_SENSORS), 2);
    EXPECT_EQ(count(TASK_ACT_SOC), 2);
    EXPECT_EQ(count(TASK_ACT_CHARGE_VOLTAGE), withAssistant ? 2 : 0);
    if (withAssistant)
        EXPECT_NEAR(number("Tier/ChargeVoltage"), 56.0, 0.001);
    else
        EXPECT_EQ(nxItemByPath(serviceRoot(), "Tier/ChargeVoltage"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(ChargeVoltageAssistant, BusgateSensors, ::testing::Bool());

// A storage assistant found again with another kind takes away the items the old one had;
// each takes its binding with it (a leak the sanitizer build finds).
TEST_F(BusgateTask, StorageAssistantOfAnotherKindRemovesItsItems) {
    start(oneDevice());
    ASSERT_TRUE(discover());
    serviceAssistantFound(nxbusSystem.master, NXBUS_ASSISTANT_TIER4, 0x80, 4);
    EXPECT_NE(nxItemByPath(serviceRoot(), "Tier4/LowSoc"), nullptr);
    serviceAssistantFound(nxbusSystem.master, NXBUS_ASSISTANT_ORB, 0x80, 4);
    EXPECT_EQ(nxItemByPath(serviceRoot(), "Tier4/LowSoc"), nullptr);
    EXPECT_NE(log().find("Deleting incompatible tier4/lowSoc item!"), std::string::npos);
    // The phase items of the master are under L1, each under its own name.
    for (const char* path :
         {"Tier4/L1/AcPowerSetpoint", "Tier4/L1/DisableCharge", "Tier4/L1/DisableFeedback",
          "Tier4/L1/DoNotFeedInOvervoltage", "Tier4/L1/CurrentLimitedDueToHighTemp"})
        EXPECT_NE(nxItemByPath(serviceRoot(), path), nullptr) << path;
}

} // namespace
