// The device scale query over a pseudo-terminal against the simulated box: every scale request
// of a start-up without cache goes out at its own tick, so these take seconds.
#include "ql2/nxbus_cache.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2_simkit.hpp"
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using namespace ql2test;
using namespace std::chrono_literals;
using ql2sim::match::monx;

using SimStack = SimStackTest;

TEST_F(SimStack, ScaleInformationReadFromTheMasterCachedAndReused) {
    start(threeDeviceSystem(), false);
    ASSERT_TRUE(discover());
    const ql2sim::System seen = sim->system();
    // The master's scale information, as the simulated device describes its variables.
    const ql2sim::Device& master = seen.devices[0];
    for (uint8_t id = 0; id < 20; ++id) {
        EXPECT_EQ(hookAnswers.ramInfo[id].scale, master.ram.at(id).scale) << int(id);
        EXPECT_EQ(hookAnswers.ramInfo[id].offset, master.ram.at(id).offset) << int(id);
    }
    for (uint8_t i = 0; i < 71; ++i) {
        const auto it = master.settings.find(i);
        const NxbusSettingInfo& info = hookAnswers.settingInfo[i];
        if (it == master.settings.end()) {
            EXPECT_EQ(info.scale, 0) << int(i);
            continue;
        }
        EXPECT_EQ(info.scale, it->second.scale) << int(i);
        EXPECT_EQ(info.minimum, it->second.min) << int(i);
        EXPECT_EQ(info.maximum, it->second.max) << int(i);
        EXPECT_EQ(info.def, it->second.def) << int(i);
    }
    // Cached under the master's version, complete, with no temporary file left.
    const auto ramFile = harness.cache->dir / (std::to_string(master.versionNumber) + ".ram");
    const auto setFile = harness.cache->dir / (std::to_string(master.versionNumber) + ".set");
    ASSERT_TRUE(std::filesystem::exists(ramFile));
    EXPECT_EQ(std::filesystem::file_size(ramFile), 20u * NXBUS_RAM_RECORD_SIZE);
    EXPECT_EQ(std::filesystem::file_size(setFile), 71u * NXBUS_SET_RECORD_SIZE);
    for (const auto& e : std::filesystem::directory_iterator(harness.cache->dir))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
    // Only the master was asked, each variable and setting once.
    EXPECT_EQ(sim->count(monx('6')), 20u);
    EXPECT_EQ(sim->count(monx('5')), 71u);
    for (const auto& f : sim->received()) {
        if (f.kind == ql2sim::FrameKind::Monx && (f.code == '5' || f.code == '6')) {
            EXPECT_EQ(f.address, 0) << f.text;
        }
    }
    EXPECT_EQ(hookLog.count("noReply"), 0);

    // A second start finds the device's version in the cache and asks nothing.
    const NxbusSettingInfo first = hookAnswers.settingInfo[2];
    stackInitAll();
    sim->clearRecord();
    hookAnswers.settingInfo.assign(254, NxbusSettingInfo{});
    ASSERT_TRUE(discover());
    EXPECT_EQ(sim->count(monx('5')) + sim->count(monx('6')), 0u);
    EXPECT_EQ(hookAnswers.settingInfo[2].scale, first.scale);
    EXPECT_EQ(hookAnswers.settingInfo[2].maximum, first.maximum);
}

} // namespace
