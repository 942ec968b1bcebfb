/*
 * Checks the register store: which family a product id belongs to, which type a register has in
 * each family, who is told of a change, and when a fetch goes to the device. The fixture sets up a
 * solar charger store and three numbered subscribers that write into one shared list of notices.
 * Tests clear that list between steps, so each expectation covers only the call just made.
 */
#include "nxti_items.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Notice {
    int subscriber;
    uint16_t id;
    uint32_t value;
    int valid;
};

struct Subscriber {
    int number;
    std::vector<Notice>* log;
};

// Reads four bytes whatever the register's type, so the store must pass a 32-bit value even for
// 8-bit and 16-bit registers.
void record(void* ctx, uint16_t id, const void* value, int valid) {
    auto* s = static_cast<Subscriber*>(ctx);
    s->log->push_back({s->number, id, *static_cast<const uint32_t*>(value), valid});
}

class NxtiStoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This family gives 0xEDF0 the type NXTI_UN16, which the tests on this fixture build on;
        // for a battery monitor the same id is unknown.
        nxtiItemInit(&store, NXTI_FAMILY_SOLAR_CHARGER);
        for (int n = 0; n < 3; ++n) {
            subs[n] = {n, &notices};
        }
    }
    NxtiStore store{};
    std::vector<Notice> notices;
    Subscriber subs[3];
    std::vector<uint16_t> fetched;
};

// Rows sit on both sides of a range's end: 0x0205 is still a battery monitor and 0x0206 is not,
// and likewise 0xA38F and 0xA390, or 0xA07F and 0xA080.
TEST(NxtiFamily, ProductRanges) {
    const struct {
        uint32_t id;
        uint8_t family;
    } cases[] = {
        {0x0200, NXTI_FAMILY_BATTERY_MONITOR},
        {0x0205, NXTI_FAMILY_BATTERY_MONITOR},
        {0x0206, NXTI_FAMILY_NONE},
        {0xA380, NXTI_FAMILY_BATTERY_MONITOR},
        {0xA38F, NXTI_FAMILY_BATTERY_MONITOR},
        {0xA390, NXTI_FAMILY_NONE},
        {0x0300, NXTI_FAMILY_SOLAR_CHARGER},
        {0xA040, NXTI_FAMILY_SOLAR_CHARGER},
        {0xA07F, NXTI_FAMILY_SOLAR_CHARGER},
        {0xA080, NXTI_FAMILY_NONE},
        {0xA200, NXTI_FAMILY_INVERTER},
        {0xA2FF, NXTI_FAMILY_INVERTER},
        {0xFFFF, NXTI_FAMILY_NONE},
        {0xFFFFFFFF, NXTI_FAMILY_NONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(nxtiFamily(c.id), c.family) << std::hex << c.id;
    }
}

TEST(NxtiItemInit, TypesFollowTheFamily) {
    const struct {
        uint8_t family;
        uint16_t id;
        uint8_t type;
    } cases[] = {
        {NXTI_FAMILY_BATTERY_MONITOR, 0xEEFF, NXTI_SN32},
        {NXTI_FAMILY_BATTERY_MONITOR, 0x0303, NXTI_UN32},
        {NXTI_FAMILY_BATTERY_MONITOR, 0xED7D, NXTI_UN16},
        {NXTI_FAMILY_BATTERY_MONITOR, 0xEDF0, NXTI_UNKNOWN},
        {NXTI_FAMILY_SOLAR_CHARGER, 0xEDF0, NXTI_UN16},
        {NXTI_FAMILY_SOLAR_CHARGER, 0xEDD7, NXTI_SN16},
        {NXTI_FAMILY_SOLAR_CHARGER, 0x2014, NXTI_UN8},
        {NXTI_FAMILY_SOLAR_CHARGER, 0xEDDC, NXTI_UN32},
        {NXTI_FAMILY_SOLAR_CHARGER, 0xEEFF, NXTI_UNKNOWN},
        {NXTI_FAMILY_INVERTER, 0x2201, NXTI_SN16},
        {NXTI_FAMILY_INVERTER, 0x0FFF, NXTI_UNKNOWN},
        {NXTI_FAMILY_NONE, 0x0100, NXTI_UN16},
        {NXTI_FAMILY_NONE, 0x0140, NXTI_UN32},
        {NXTI_FAMILY_NONE, 0x0201, NXTI_UN8},
        {NXTI_FAMILY_NONE, 0x010A, NXTI_PTR},
        {NXTI_FAMILY_NONE, 0x104F, NXTI_PTR},
        {NXTI_FAMILY_NONE, 0x106E, NXTI_PTR},
        {NXTI_FAMILY_NONE, 0xEC01, NXTI_UNKNOWN},
        {NXTI_FAMILY_NONE, 0x106F, NXTI_PTR}, // outside the index
    };
    NxtiStore store{};
    for (const auto& c : cases) {
        // The same store is set up anew for each row, so types of the previous family must not
        // linger: 0xEDF0 goes from unknown to NXTI_UN16 between two neighbouring rows.
        nxtiItemInit(&store, c.family);
        EXPECT_EQ(nxtiType(&store, c.id), c.type) << std::hex << c.id;
    }
    size_t size = 0;
    // The store still has the family of the last row, NXTI_FAMILY_NONE. Index 30 is 0x106E -
    // 0x1050.
    EXPECT_EQ(nxtiBuffer(&store, 0x106E, &size), store.historyDays[30]);
    EXPECT_EQ(size, NXTI_HISTORY_DAY_SIZE);
    EXPECT_EQ(nxtiBuffer(&store, 0xEDF0, &size), nullptr);
}

TEST_F(NxtiStoreTest, ChangesReachTheOtherFollowersOnly) {
    EXPECT_EQ(nxtiFreeSubscriber(&store), 0);
    for (uint8_t n = 0; n < 3; ++n) {
        ASSERT_EQ(nxtiSubscribe(&store, n, record, &subs[n]), 1);
    }
    EXPECT_EQ(nxtiFreeSubscriber(&store), NXTI_NO_SUBSCRIBER);
    // Only slots 0 to 2 exist, so number 3 is refused.
    EXPECT_EQ(nxtiSubscribe(&store, 3, record, &subs[0]), 0);
    nxtiSubscribeAll(&store, 0);
    nxtiSubscribeAll(&store, 1);
    nxtiSubscribeId(&store, 2, 0xEDF0);

    // Subscriber 0 follows everything but is named as the writer, so it gets no notice of its own
    // change; 1 and 2 hear it in slot order.
    EXPECT_EQ(nxtiSet(&store, 0, 0xEDF0, 0x12345), 1);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].subscriber, 1);
    EXPECT_EQ(notices[0].value, 0x2345u) << "cut to the register's 16 bits";
    EXPECT_EQ(notices[1].subscriber, 2);
    notices.clear();

    nxtiSet(&store, 1, 0xEDBB, 5);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].subscriber, 0) << "2 follows 0xEDF0 alone";
    notices.clear();

    nxtiUnsubscribeId(&store, 2, 0xEDF0);
    nxtiUnsubscribe(&store, 1);
    // Nobody is left to tell: 0 is the originator, 1 has unsubscribed and 2 no longer follows this
    // register.
    nxtiInvalidate(&store, 0, 0xEDF0);
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(nxtiIsValid(&store, 0xEDF0), 0);

    EXPECT_EQ(nxtiSet(&store, 0, 0x106F, 1), 0);
    EXPECT_EQ(nxtiSet(&store, 0, 0x104F, 1), 0) << "pointer slots are written in place";
}

TEST_F(NxtiStoreTest, FetchAnswersFromTheStoreOrAsksTheDevice) {
    nxtiSubscribe(&store, 0, record, &subs[0]);
    nxtiSubscribe(&store, 1, record, &subs[1]);
    // Subscriber 0 follows nothing and only fetches, while 1 follows everything; this separates an
    // answer to the asker from a broadcast.
    nxtiSubscribeAll(&store, 1);
    nxtiSetFetchCallback(
        &store,
        [](void* ctx, uint16_t id) { static_cast<std::vector<uint16_t>*>(ctx)->push_back(id); },
        &fetched);

    // Nothing is stored yet, so the request goes to the fetch callback and no notice is sent.
    nxtiFetch(&store, 0, 0xEDF0);
    EXPECT_EQ(fetched, (std::vector<uint16_t>{0xEDF0}));
    EXPECT_TRUE(notices.empty());

    // Stores a value as if 2 had written it. Subscriber 1 follows all registers, so the list is
    // cleared before the fetch is judged.
    nxtiSet(&store, 2, 0xEDF0, 150);
    notices.clear();
    nxtiFetch(&store, 0, 0xEDF0);
    EXPECT_EQ(fetched.size(), 1u);
    ASSERT_EQ(notices.size(), 1u) << "only the asking subscriber hears a stored value";
    EXPECT_EQ(notices[0].subscriber, 0);
    EXPECT_EQ(notices[0].value, 150u);

    // Marked while 150 is still stored, to show that the mark outweighs a value that was valid:
    // the fetch goes out again and nxtiGet returns 0 afterwards.
    nxtiSetRefetch(&store, 0xEDF0);
    notices.clear();
    nxtiFetch(&store, 0, 0xEDF0);
    EXPECT_EQ(fetched.size(), 2u) << "a refetch register always asks the device";
    EXPECT_TRUE(notices.empty());
    EXPECT_EQ(nxtiIsValid(&store, 0xEDF0), 0);
    uint32_t v = 0;
    EXPECT_EQ(nxtiGet(&store, 0xEDF0, &v), 0);
}

} // namespace
