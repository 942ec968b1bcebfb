#include "nxbusupd/ql2_update.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql3_fw_upgrade.hpp"
#include "upd_testkit.hpp"

#include <gtest/gtest.h>

namespace {

using updtest::Bytes;
using updtest::line;

std::vector<int> doneCalls;
void done(int failed) {
    doneCalls.push_back(failed);
}

// A version answer of the loader: 3, 'V' and three bytes that sum to `sum`.
Bytes versionAnswer(uint8_t sum = QL2_LOADER_CHECK_BYTE, uint8_t first = 3, uint8_t second = 'V') {
    return {first, second, 0x11, 0x22, static_cast<uint8_t>(sum - 0x33)};
}

class Ql2UpdateTest : public updtest::UpdTest {
  protected:
    void SetUp() override {
        UpdTest::SetUp();
        doneCalls.clear();
    }
    void TearDown() override {
        // A test that stops halfway leaves the next one an idle update.
        for (int i = 0; i < 1000 && ql2FirmwareUpdateBusy(); ++i)
            ql2FirmwareUpdateTick();
        UpdTest::TearDown();
    }
    static void ticks(int n) {
        for (int i = 0; i < n; ++i)
            ql2FirmwareUpdateTick();
    }
    // Start, wake the loader and ask it for its version: 3 + 2 + 4 ticks.
    static void startToVersionQuery() {
        ql2FirmwareUpgrade(done);
        ticks(3 + 2 + 4);
    }
    static Bytes chunk(int index) {
        return Bytes(ql2FirmwareImage.begin() + index * 76,
                     ql2FirmwareImage.begin() + index * 76 + 76);
    }
};

TEST_F(Ql2UpdateTest, OldBoxGetsTheWholeImage) {
    ql2FirmwareUpgrade(done);
    EXPECT_TRUE(ql2FirmwareUpdateBusy());
    EXPECT_TRUE(nxbusUpdateRunning());
    EXPECT_EQ(controls(), (std::vector<std::string>{"baud 115200", "break on", "reset 1"}));
    // The box's bytes no longer reach the frame handler.
    deliver(ql2test::frameOf({0xFF, 'V', 1, 2, 3, 4, 0}));
    EXPECT_EQ(ql2.fh.rxFrames, 0u);

    ticks(2);
    EXPECT_EQ(controls().size(), 3u);
    ticks(1);
    EXPECT_EQ(controls(), (std::vector<std::string>{"baud 115200", "break on", "reset 1", "reset 0",
                                                    "break off"}));
    ticks(1);
    EXPECT_TRUE(writesFrom(0).empty());
    ticks(1);
    auto writes = writesFrom(0);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(updtest::text(writes[0].bytes), "UUUUU");
    EXPECT_EQ(writes[0].baud, 115200);

    ticks(4);
    writes = writesFrom(0);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(updtest::text(writes[1].bytes), "P");
    EXPECT_EQ(writes[1].baud, 19200);

    const size_t mark = eventCount();
    deliver(versionAnswer());
    ticks(1);
    for (int i = 1; i <= 106; ++i) {
        writes = writesFrom(mark);
        ASSERT_EQ(writes.size(), static_cast<size_t>(i));
        ASSERT_EQ(writes.back().bytes, chunk(i - 1)) << "chunk " << i;
        ASSERT_EQ(writes.back().baud, 19200);
        EXPECT_TRUE(doneCalls.empty());
        deliver({'N'});
        ticks(1);
    }
    // The 106th acknowledgement ends it: no 107th write.
    EXPECT_EQ(writesFrom(mark).size(), 106u);
    EXPECT_EQ(doneCalls, std::vector<int>{0});
    EXPECT_EQ(ql2FirmwareUpdateResult(), QL2_UPD_OK);
    EXPECT_FALSE(ql2FirmwareUpdateBusy());
    EXPECT_FALSE(nxbusUpdateRunning());
    EXPECT_EQ(baud(), 2400);
    EXPECT_NE(ql2test::logText.find("INF.ql2_upd: update succesfull (needs reset though)"),
              std::string::npos);
    EXPECT_NE(ql2test::logText.find("INF.update: ok"), std::string::npos);
    deliver(ql2test::frameOf({0xFF, 'V', 1, 2, 3, 4, 0}));
    EXPECT_EQ(ql2.fh.rxFrames, 1u);
}

TEST_F(Ql2UpdateTest, WithoutResetLineTheBreakAloneResetsTheBox) {
    ql2FirmwareUpdateSetResetLine(nullptr);
    startToVersionQuery();
    EXPECT_EQ(controls(),
              (std::vector<std::string>{"baud 115200", "break on", "break off", "baud 19200"}));
}

// Every way an update fails, with the result it ends with and the tick it ends on.
TEST_F(Ql2UpdateTest, FailuresEndWithTheirResult) {
    struct Case {
        const char* what;
        Bytes answer;   // to 'P'; empty: none
        int goodAcks;   // acknowledgements before the last chunk's answer
        Bytes lastAck;  // empty: none
        int ticksToEnd; // after the answer (or the query) until the end
        int result;
        const char* message;
    } cases[] = {
        {"no version answer", {}, 0, {}, 101, QL2_UPD_NO_VERSION, "INF.update: error"},
        {"second byte not V",
         versionAnswer(QL2_LOADER_CHECK_BYTE, 3, 'v'),
         0,
         {},
         1,
         QL2_UPD_BAD_VERSION,
         "WRN.ql2_upd: invalid version received"},
        {"first byte not 3",
         versionAnswer(QL2_LOADER_CHECK_BYTE, 4),
         0,
         {},
         1,
         QL2_UPD_BAD_VERSION,
         "WRN.ql2_upd: invalid version received"},
        {"wrong check byte",
         versionAnswer(QL2_LOADER_CHECK_BYTE + 1),
         0,
         {},
         1,
         QL2_UPD_BAD_VERSION,
         "WRN.ql2_upd: invalid version received"},
        {"bad acknowledgement",
         versionAnswer(),
         4,
         {'n'},
         1,
         QL2_UPD_BAD_ACK,
         "ERR.ql2_upd: invalid programming response"},
        {"no acknowledgement",
         versionAnswer(),
         2,
         {},
         361,
         QL2_UPD_NO_ACK,
         "WRN.ql2_upd: programming timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        line.clear();
        doneCalls.clear();
        ql2test::logText.clear();
        startToVersionQuery();
        // The answer that decides is delivered last, and the end follows `ticksToEnd` later.
        const bool versionDecides = c.result == QL2_UPD_BAD_VERSION;
        if (!c.answer.empty()) {
            deliver(c.answer);
            if (!versionDecides)
                ticks(1);
        }
        for (int i = 0; i < c.goodAcks; ++i) {
            deliver({'N'});
            ticks(1);
        }
        if (!c.lastAck.empty())
            deliver(c.lastAck);
        ticks(c.ticksToEnd - 1);
        EXPECT_TRUE(doneCalls.empty());
        ticks(1);
        EXPECT_EQ(doneCalls, std::vector<int>{1});
        EXPECT_EQ(ql2FirmwareUpdateResult(), c.result);
        EXPECT_FALSE(ql2FirmwareUpdateBusy());
        EXPECT_EQ(baud(), 2400);
        EXPECT_NE(ql2test::logText.find(c.message), std::string::npos) << ql2test::logText;
        const size_t chunks = c.answer.empty() || versionDecides ? 0 : 1 + c.goodAcks;
        EXPECT_EQ(writesFrom(0).size(), 2 + chunks);
    }
}

// An answer that is complete when the tick of its timeout comes was in time and is taken; one
// that comes after the end belongs to nothing.
TEST_F(Ql2UpdateTest, AnswerAtTheTickOfTheTimeout) {
    startToVersionQuery();
    ticks(100);
    deliver(versionAnswer());
    ticks(1);
    EXPECT_TRUE(doneCalls.empty());
    EXPECT_EQ(writesFrom(0).back().bytes, chunk(0));
    ticks(361);
    EXPECT_EQ(doneCalls, std::vector<int>{1});
    EXPECT_EQ(ql2FirmwareUpdateResult(), QL2_UPD_NO_ACK);
    deliver({'N'});
    ticks(1);
    EXPECT_FALSE(ql2FirmwareUpdateBusy());
    EXPECT_EQ(doneCalls.size(), 1u);
}

// The receiver keeps at most what it waits for: bytes behind the version answer and bytes
// before anything is asked are dropped, so they cannot pass for acknowledgements.
TEST_F(Ql2UpdateTest, BytesNobodyWaitsForAreDropped) {
    ql2FirmwareUpgrade(done);
    deliver({'N', 'N'});
    ticks(3 + 2 + 4);
    Bytes answer = versionAnswer();
    answer.push_back('x');
    answer.push_back('N');
    deliver(answer);
    ticks(1);
    const size_t writes = writesFrom(0).size();
    ticks(5);
    EXPECT_EQ(writesFrom(0).size(), writes);
    deliver({'N'});
    ticks(1);
    EXPECT_EQ(writesFrom(0).back().bytes, chunk(1));
    EXPECT_TRUE(doneCalls.empty());
}

TEST(Ql2FirmwareImage, IsTheSizeTheLoaderTakes) {
    EXPECT_EQ(ql2FirmwareImage.size(), 106u * 76u);
    EXPECT_EQ(QL2_FW_IMAGE_VERSION, 136);
    // A stand-in with structure would hide a chunk sent twice or out of order.
    for (int i = 1; i < 106; ++i)
        EXPECT_FALSE(std::equal(ql2FirmwareImage.begin(), ql2FirmwareImage.begin() + 76,
                                ql2FirmwareImage.begin() + i * 76));
}

} // namespace
