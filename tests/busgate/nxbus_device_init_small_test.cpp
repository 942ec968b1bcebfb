/*
 * Checks which scale tables and item kinds the small helpers report, depending on the global
 * `nxbusScale`. Until its `obtained` flag is set they give no table and support no kind;
 * afterwards master and slave share one set, and the scales of settings 6 and 49 decide the kinds.
 * The last test takes the whole path: tables written to a cache, a query of the master, its
 * version answer, then the callback with the tables in place.
 */
#include "busgate/src/nxbus_device_init_small.hpp"
#include "ql2/nxbus_cache.hpp"

#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

namespace {

class ScaleTables : public ql2test::StackTest {
  protected:
    void SetUp() override {
        StackTest::SetUp();
        // The tables are global and outlive a test, so scales or `obtained` left by one would
        // decide the next.
        nxbusScale = NxbusScaleTables{};
    }
    NxbusDevice master{};
    NxbusDevice slave{};
};

TEST_F(ScaleTables, NoTablesBeforeTheFirstQuery) {
    // With these scales kinds 0 to 2 would count as supported, so the refusals below come from
    // `obtained` still being 0.
    nxbusScale.settings[6].scale = 1;
    nxbusScale.settings[49].scale = 1;
    nxbusScale.ram[13].scale = 0x7FF6;
    EXPECT_EQ(nxbusSmallSettingInfo(&master), nullptr);
    EXPECT_EQ(nxbusSmallRamInfo(&master), nullptr);
    for (int kind = 0; kind < 4; ++kind)
        EXPECT_FALSE(nxbusSmallItemKindSupported(&master, kind)) << kind;
}

TEST_F(ScaleTables, EveryDeviceIsScaledWithTheMastersTables) {
    nxbusScale.obtained = 1;
    EXPECT_EQ(nxbusSmallSettingInfo(&master), nxbusScale.settings);
    EXPECT_EQ(nxbusSmallSettingInfo(&slave), nxbusScale.settings);
    EXPECT_EQ(nxbusSmallRamInfo(&slave), nxbusScale.ram);
    EXPECT_EQ(nxbusSmallBatteryCells(&slave), 12);
}

TEST_F(ScaleTables, ItemKindsFollowTheCurrentLimitSettings) {
    nxbusScale.obtained = 1;
    struct Case {
        int16_t scale6, scale49;
        bool kind0, kind1, kind2;
    };
    // Kinds 0 and 1 follow setting 6, kind 2 follows setting 49. A negative scale such as -10
    // counts as supported; only 0 and -0x8000 do not.
    const Case cases[] = {
        {0, 0, false, false, false},
        {1, 0, true, true, false},
        {0, -10, false, false, true},
        {100, 100, true, true, true},
        // -0x8000 has no divisor: the stack treats it as "not supported".
        {-0x8000, -0x8000, false, false, false},
    };
    for (const Case& c : cases) {
        nxbusScale.settings[6].scale = c.scale6;
        nxbusScale.settings[49].scale = c.scale49;
        SCOPED_TRACE(testing::Message() << c.scale6 << " " << c.scale49);
        EXPECT_EQ(nxbusSmallItemKindSupported(&master, 0), c.kind0);
        EXPECT_EQ(nxbusSmallItemKindSupported(&master, 1), c.kind1);
        EXPECT_EQ(nxbusSmallItemKindSupported(&master, 2), c.kind2);
        EXPECT_FALSE(nxbusSmallItemKindSupported(&master, 3));
    }
}

int queryDoneCount = 0;
void countQueryDone() {
    ++queryDoneCount;
}

TEST_F(ScaleTables, QueryFromTheCacheHandsTheTablesOverWhenComplete) {
    ql2test::TempCacheDir cache(busgateProfile);
    NxbusRamInfo ram[NXBUS_SMALL_RAM_COUNT]{};
    NxbusSettingInfo set[NXBUS_SMALL_SETTING_COUNT]{};
    ram[13] = {.scale = 0x7FF6, .offset = 0};
    set[6].scale = 1;
    ASSERT_TRUE(nxbusCacheWriteRam(1234567, ram, NXBUS_SMALL_RAM_COUNT));
    ASSERT_TRUE(nxbusCacheWriteSet(1234567, set, NXBUS_SMALL_SETTING_COUNT));

    master.shortAddress = 0;
    ql2.requestedAddress = 0; // the box has the master selected: no 'A' first
    queryDoneCount = 0;
    nxbusQueryMaster(&master, countQueryDone);
    EXPECT_EQ(nxbusSmallRamInfo(&master), nullptr) << "no tables while the query runs";
    ql2test::ticks(1);
    // The version arrives low byte first, 0x0012D687, and must equal the number the cache was
    // written under, or the query would not find its tables.
    ql2test::receive(ql2test::monxAnswer(0x82, {0x87, 0xD6, 0x12, 0x00})); // 1234567
    EXPECT_EQ(queryDoneCount, 1);
    ASSERT_NE(nxbusSmallRamInfo(&slave), nullptr);
    EXPECT_EQ(nxbusSmallRamInfo(&slave)[13].scale, 0x7FF6);
    EXPECT_TRUE(nxbusSmallItemKindSupported(&slave, 0));
    ql2test::ticks(40);
    // A table missing from the cache would have to be read over the bus and show up as further
    // writes within these ticks.
    EXPECT_EQ(ql2test::fakePort.writes.size(), 1u) << "the version request only";
    EXPECT_EQ(queryDoneCount, 1);
}

} // namespace
