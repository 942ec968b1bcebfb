#include "plt/nx_time.hpp"

#include <gtest/gtest.h>

namespace {

int64_t fakeUs = 0;
int64_t fakeClock() {
    return fakeUs;
}

class NxTimeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fakeUs = 5'000'000'000; // the monotonic clock does not start at zero
        nxTimeSetClockSource(fakeClock);
        nxTimeInit();
        nxTimeSetNow(0, 0);
    }
    void TearDown() override { nxTimeSetClockSource(nullptr); }
};

TEST_F(NxTimeTest, ElapsedNowAndOffset) {
    fakeUs += 4'000'250'000; // 4000.25 s, past the 32-bit microsecond range
    NxTime t;
    nxTimeElapsed(&t);
    EXPECT_EQ(t, 4'000'250'000);
    NxTime rest;
    EXPECT_EQ(nxTimeNowSplit1000s(&rest), 4);
    EXPECT_EQ(rest, 250'000);

    nxTimeSetNow(3, 10'000'000); // now reads 10 s from here on
    fakeUs += 1500;
    nxTimeNow(&t);
    EXPECT_EQ(t, 10'001'500);
    nxTimeElapsed(&t);
    EXPECT_EQ(t, 4'000'251'500); // elapsed ignores the offset

    NxTime b = 700;
    nxTimeSub(200, &b);
    EXPECT_EQ(b, 500);
    nxTimeDiff(200, 700, &b);
    EXPECT_EQ(b, -500);
}

TEST_F(NxTimeTest, Split1000s) {
    struct Row {
        NxTime t;
        int64_t whole;
        NxTime rest;
    } rows[] = {
        {0, 0, 0},
        {999'999'999, 0, 999'999'999},
        {1'000'000'000, 1, 0},
        {1'003'500'000, 1, 3'500'000},
        {72LL * 60 * 1'000'000 + 7, 4, 320'000'007},
        {-1, -1, 999'999'999}, // a time set before the start still gives a stamp in range
    };
    for (const Row& r : rows) {
        NxTime rest;
        EXPECT_EQ(nxTimeSplit1000s(r.t, &rest), r.whole) << r.t;
        EXPECT_EQ(rest, r.rest) << r.t;
    }
}

TEST_F(NxTimeTest, MillisecondClockWraps) {
    fakeUs = 65'535'000; // the 16-bit clock reads 65535
    EXPECT_EQ(nxClockMs16(), 65535);
    const uint16_t stamp = nxClockMs16();
    fakeUs += 3'000;
    EXPECT_EQ(nxClockMs16(), 2);
    EXPECT_EQ(nxClockMsSince(stamp), 3);
    fakeUs = 65'535'000 + 70'000'000;
    EXPECT_EQ(nxClockMsSince(stamp), 4464); // wrapped once: only the remainder is seen
    fakeUs = 65'535'000 - 5'000;
    EXPECT_EQ(nxClockMsSince(stamp), 4); // 5 ms in the future reads as a small value

    uint16_t s = nxClockMs16();
    fakeUs += 99'000;
    EXPECT_EQ(nxClockMsPassed(&s, 100), 0);
    EXPECT_EQ(s, static_cast<uint16_t>(65'530));
    fakeUs += 1'000; // across the wrap
    EXPECT_EQ(nxClockMsPassed(&s, 100), 1);
    EXPECT_EQ(s, nxClockMs16());
}

TEST_F(NxTimeTest, RandomByteStaysBelow255) {
    for (int i = 0; i < 2000; ++i) {
        fakeUs += 1'000;
        EXPECT_LT(nxRandomByte(), 255);
    }
}

TEST(NxTimeMonotonic, SystemClockAdvances) {
    nxTimeInit();
    NxTime a, b;
    nxTimeElapsed(&a);
    nxSleepUs(2000);
    nxTimeElapsed(&b);
    EXPECT_GE(b - a, 2000);
}

} // namespace
