// The stack on a real event loop in this process, over a pseudo-terminal, against the simulated
// interface box with NX.Bus devices behind it.
#include "ql2/nxbus_ids.hpp"
#include "ql2_simkit.hpp"
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace ql2test;
using namespace std::chrono_literals;
using ql2sim::match::monx;

using SimStack = SimStackTest;

TEST_F(SimStack, DiscoversDevicesWithVersionsAndConfigs) {
    start(threeDeviceSystem());
    ASSERT_TRUE(discover(true));
    EXPECT_NE(logText.find("no RQT found"), std::string::npos);
    EXPECT_NE(logText.find("no BMS found"), std::string::npos);
    EXPECT_EQ(ql2.version, ql2sim::kQl2ProductId + 136);
    EXPECT_EQ(nxbusSystem.shortIds, 0x7u);
    ASSERT_NE(nxbusSystem.master, nullptr);
    EXPECT_EQ(nxbusSystem.master->shortAddress, 0);
    for (const ql2sim::Device& simDevice : sim->system().devices) {
        NxbusDevice* d = device(simDevice.shortAddress);
        ASSERT_NE(d, nullptr) << int(simDevice.shortAddress);
        EXPECT_EQ(d->versionNumber, simDevice.versionNumber);
        EXPECT_EQ(d->capabilities & NXBUS_CAP_LONG_FRAMES, simDevice.longFrames ? 1 : 0);
        EXPECT_EQ(d->uniqueNumber, simDevice.uniqueNumber);
        EXPECT_EQ(d->type, simDevice.type);
        EXPECT_EQ(d->config[0], simDevice.config[0]);
        EXPECT_EQ(d->config[8], simDevice.shortAddress);
    }
    // The master's configuration carries the bitmap of the addresses on the bus.
    EXPECT_EQ(nxbusSystem.master->config[2], 0x07);
    // The scale information came from the cache: no scale request went out.
    EXPECT_EQ(sim->count(monx('5')) + sim->count(monx('6')), 0u);
    EXPECT_EQ(hookAnswers.settingInfo[2].scale, -100);
    EXPECT_EQ(hookAnswers.ramInfo[13].scale, 0x7F38);
    // Everything went at the box's 2400 baud.
    for (const auto& f : sim->received())
        EXPECT_EQ(f.baud, 2400u) << f.text;
    EXPECT_EQ(hookLog.count("noReply"), 0);
}

TEST_F(SimStack, SettingsAndRamVariablesReadAndWrittenWithScaling) {
    start(threeDeviceSystem());
    ASSERT_TRUE(discover());
    ql2.state.option = 0;                              // long frames for the devices that have them
    for (uint8_t address : {uint8_t(0), uint8_t(2)}) { // device 2 speaks old frames only
        SCOPED_TRACE(testing::Message() << "device " << int(address));
        NxbusDevice* d = device(address);
        ASSERT_NE(d, nullptr);
        uint16_t raw = 0;
        ASSERT_TRUE(request([&](Ql2DoneCb done) { return nxbusGetSetting(d, 2, done, &raw); }));
        EXPECT_EQ(raw, 1440);
        EXPECT_FLOAT_EQ(nxbusScaleSetting(raw, d, 2, 1), 14.4f);
        // 14.57 V: 1456.99... steps of 0.01 V, rounded to the nearest step.
        const uint16_t toWrite = nxbusUnscaleSetting(d, 2, 1, 14.57f);
        EXPECT_EQ(toWrite, 1457);
        ASSERT_TRUE(request([&](Ql2DoneCb done) { return nxbusSetSetting(d, 2, done, toWrite); }));
        EXPECT_EQ(sim->setting(address, 2), 1457);
        ASSERT_TRUE(request([&](Ql2DoneCb done) { return nxbusGetSetting(d, 2, done, &raw); }));
        EXPECT_EQ(raw, 1457);
        // Out of range: refused before anything is sent.
        EXPECT_FALSE(nxbusSetSetting(
            d, 2, [] {}, 1701));

        ASSERT_TRUE(
            request([&](Ql2DoneCb done) { return nxbusGetRamVar(d, 4, done, &d->values[4]); }));
        EXPECT_FLOAT_EQ(ql2ScaleRamFloat(d->values[4], d, 4), 13.2f);
        ASSERT_TRUE(
            request([&](Ql2DoneCb done) { return nxbusGetRamVar(d, 5, done, &d->values[5]); }));
        EXPECT_FLOAT_EQ(ql2ScaleRamFloat(d->values[5], d, 5), -12.5f);
        ASSERT_TRUE(request([&](Ql2DoneCb done) { return nxbusSetRamVar(d, 10, done, 1); }));
        EXPECT_EQ(sim->ram(address, 10), 1);
        ASSERT_TRUE(
            request([&](Ql2DoneCb done) { return nxbusGetRamVar(d, 10, done, &d->values[10]); }));
        EXPECT_EQ(ql2ScaleRamFloat(d->values[10], d, 10), 1.0f); // a one-bit variable
    }
    EXPECT_GT(sim->count(monx('7')), 0u); // long writes to device 0
    EXPECT_GT(sim->count(monx('3')), 0u); // old pairs to device 2
    EXPECT_GT(sim->count(monx('4')), 0u);
}

TEST_F(SimStack, AcAndDcValuesPolled) {
    ql2sim::System s = threeDeviceSystem();
    s.dc = {.voltage = 2650, .current1 = 100, .current2 = 350, .period = 200};
    s.phases[1].mainsVoltage = 23100;
    s.phases[2].inverterCurrent = 77;
    s.acIn.limit = 100;
    s.leds = {.on = 0x11, .blink = 0x01, .alarm = 0x02, .error = 3, .config = 0, .extra = 1};
    start(s);
    ASSERT_TRUE(discover());
    NxbusDevice* master = nxbusSystem.master;
    ASSERT_TRUE(
        request([](Ql2DoneCb done) { return nxbusGetAcInConfig(&nxbusSystem.acIn, done); }));
    EXPECT_EQ(nxbusSystem.acIn.limit, 100);
    EXPECT_EQ(nxbusSystem.acIn.maxLimit, 500);
    EXPECT_EQ(hookLog.count("acInLimitChanged 4 100"), 1);
    EXPECT_TRUE(nxbusCurrentLimitAdjustable(&nxbusSystem.acIn));
    ASSERT_TRUE(
        request([](Ql2DoneCb done) { return ql2GetLeds(&nxbusSystem.leds, done) != nullptr; }));
    EXPECT_EQ(nxbusSystem.leds.ledOn, 0x11);
    EXPECT_EQ(nxbusSystem.leds.error, 3);
    EXPECT_EQ(nxbusSystem.leds.extra, 1);
    ASSERT_TRUE(request([&](Ql2DoneCb done) {
        return nxbusGetDeviceState(master, done, &nxbusSystem.deviceState);
    }));
    EXPECT_EQ(nxbusSystem.deviceState.state, 9);
    EXPECT_EQ(nxbusSystem.deviceState.subState, 1);
    ASSERT_TRUE(request([](Ql2DoneCb done) { return nxbusGetDcValues(&nxbusSystem.dc, done); }));
    EXPECT_FLOAT_EQ(ql2ScaleRamFloat(nxbusSystem.dc.voltage, master, 4), 26.5f);
    EXPECT_EQ(nxbusSystem.dc.current2 - nxbusSystem.dc.current1, 250u);
    for (uint8_t phase = 0; phase < 3; ++phase) {
        ASSERT_TRUE(request([&](Ql2DoneCb done) {
            return nxbusGetAcPhase(phase, &nxbusSystem.phases[phase], done);
        })) << int(phase);
    }
    EXPECT_EQ(nxbusSystem.phases[0].phaseCount, 3);
    EXPECT_FLOAT_EQ(ql2ScaleRamFloat(nxbusSystem.phases[1].mainsVoltage, master, 0), 231.0f);
    EXPECT_FLOAT_EQ(ql2ScaleRamFloat(nxbusSystem.phases[2].inverterCurrent, master, 3), 7.7f);
}

TEST_F(SimStack, StatusFramesAndSpoiledAnswersAreSurvived) {
    ql2sim::System s = threeDeviceSystem();
    s.busAnswersWithStatus = true; // info frames arrive with two status bytes
    s.statusBytes = {0x12, 0x34};
    start(s);
    // The first version answer has a bad checksum and the first config answer is cut short:
    // both requests are written again after the reply time.
    sim->addFault(
        {.kind = ql2sim::FaultKind::BadChecksum, .match = ql2sim::match::box('V'), .count = 1});
    sim->addFault(
        {.kind = ql2sim::FaultKind::Truncate, .match = ql2sim::match::info(7), .count = 1});
    ASSERT_TRUE(discover());
    EXPECT_EQ(sim->count(ql2sim::match::box('V')), 2u);
    EXPECT_GE(ql2.fh.rxChecksumErrors, 1u);
    EXPECT_GE(ql2.fh.rxTimeouts, 1u);
    EXPECT_EQ(nxbusSystem.shortIds, 0x7u);
    EXPECT_EQ(device(2)->uniqueNumber, sim->system().devices[2].uniqueNumber);
}

} // namespace
