// Panel control as timelines of manual ticks: what the state machine asks for, reports and
// drives on the standby line at every tick, against a program that sends a panel frame as soon
// as one is requested and a box that answers it at once.
#include "ql2/nxbus_panel.hpp"
#include "ql2/ql2_host_io.hpp"
#include "ql2_gpio_dir.hpp"
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using namespace ql2test;

std::vector<std::string> results;
void onResult(int result) {
    results.push_back("result " + std::to_string(result));
}

enum class Act { None, Foreign, Control, ControlNoCb };

struct Row {
    int tick; // the row's action happens before this tick's nxbusPanelTick
    Act act;  // Foreign: arg is byte 2 of the other panel's frame; Control: the mode
    int arg;
    const char* out; // everything seen during this tick, in order; ticks without a row: nothing
};

class PanelTest : public StackTest {
  protected:
    std::unique_ptr<GpioDir> gpio;
    std::string lastLevel = "0";

    void SetUp() override {
        StackTest::SetUp();
        results.clear();
        gpio = std::make_unique<GpioDir>("nxbus_panel_test", "0");
        pltHostIoSetEnabled(1);
        pltHostIoInit();
        hookAnswers.panelCurrentLimit = 160;
        ql2.state.flags = 0x51;
    }
    void TearDown() override {
        gpio.reset();
        StackTest::TearDown();
    }

    std::string standby() { return gpio->level("gpio74"); }

    // Everything observable of one tick, as text.
    std::string runTick(const Row* row) {
        std::vector<std::string> out;
        const size_t calls = hookLog.calls.size();
        results.clear();
        const int stateBefore = nxbusSystem.panel.state;
        if (row && row->act == Act::Foreign) {
            Ql2RxMsg frame{};
            const Bytes b = frameOf({0x40, static_cast<uint8_t>(row->arg), 0x00, 0x00});
            frame.length = b[0];
            std::copy(b.begin() + 1, b.end(), frame.data);
            EXPECT_EQ(nxbusPanelFrameRx(QL2_FRAME, &frame), 1);
        } else if (row && row->act == Act::Control) {
            nxbusPanelControl(onResult, row->arg);
        } else if (row && row->act == Act::ControlNoCb) {
            nxbusPanelControl(nullptr, row->arg);
        }
        nxbusPanelTick();
        // The program answers a frame request with a panel frame, the box acknowledges it.
        for (size_t i = calls; i < hookLog.calls.size(); ++i) {
            const std::string c = hookLog.calls[i];
            if (c == "panelFrameRequest") {
                out.push_back("request");
                const size_t writes = fakePort.writes.size();
                EXPECT_TRUE(nxbusSendPanelFrame(nullptr));
                if (fakePort.writes.size() > writes) {
                    const Bytes s = lastWrite();
                    // length 9: FF 'S' mode limit(LE) 01 flags 00 option
                    EXPECT_EQ(s[7], 0xC0) << "flags: bit 7 set, bits 0 and 4 cleared";
                    out.push_back("S" + std::to_string(s[3]) + "/" +
                                  std::to_string(s[4] | s[5] << 8));
                    receive(frameOf({0xFF, 'S'}));
                }
            } else if (c.rfind("modeChanged", 0) == 0) {
                out.push_back("mode" + c.substr(11));
            }
        }
        for (const std::string& r : results)
            out.push_back(r);
        if (nxbusSystem.panel.state != stateBefore)
            out.push_back("state " + std::to_string(nxbusSystem.panel.state));
        const std::string level = standby();
        if (level != lastLevel)
            out.push_back("power " + level);
        lastLevel = level;
        std::string text;
        for (const std::string& s : out)
            text += (text.empty() ? "" : ", ") + s;
        return text;
    }

    void runTimeline(const std::vector<Row>& rows, int lastTick) {
        std::map<int, const Row*> byTick;
        for (const Row& r : rows)
            byTick[r.tick] = &r;
        for (int t = 1; t <= lastTick; ++t) {
            const auto it = byTick.find(t);
            const Row* row = it == byTick.end() ? nullptr : it->second;
            const std::string seen = runTick(row);
            EXPECT_EQ(seen, row ? row->out : "") << "tick " << t;
        }
        EXPECT_EQ(ql2FhTxFreeCount(), 4) << "every panel frame was answered";
    }
};

TEST_F(PanelTest, NoOtherPanelFramesStartAfterTheQuietPeriod) {
    ASSERT_EQ(nxbusPanelInit(), NXBUS_PANEL_IDLE);
    runTimeline(
        {
            {80, Act::None, 0, "request, S0/160, state 4"},
            {81, Act::None, 0, "request, S0/160"},
            {101, Act::None, 0, "request, S0/160"},
            {121, Act::None, 0, "request, S0/160"},
        },
        125);
}

TEST_F(PanelTest, TakeOverSucceedsWhenNoOtherPanelAnswers) {
    ASSERT_EQ(nxbusPanelInit(), NXBUS_PANEL_IDLE);
    runTimeline(
        {
            // The first frame caps the take-over countdown at 80; the last 40 ticks of it are
            // watched for other panels; control is reported with the first frame in control,
            // which is also the first to carry the program's current limit.
            {10, Act::Control, 3, "request, S0/65535, state 3, power 1"},
            {30, Act::None, 0, "request, S0/65535"},
            {50, Act::None, 0, "request, S0/65535"},
            {70, Act::None, 0, "request, S0/65535"},
            {90, Act::None, 0, "mode 3, request, S3/160, result 1, state 4"},
            {110, Act::None, 0, "request, S3/160"},
            // A new mode in control is sent with the next frame at once.
            {120, Act::Control, 1, "mode 1, request, S1/160, result 1"},
            {130, Act::None, 0, "request, S1/160"},
            {150, Act::None, 0, "request, S1/160"},
        },
        160);
}

TEST_F(PanelTest, TakeOverFailsOnAnotherPanelInItsLastTicks) {
    ASSERT_EQ(nxbusPanelInit(), NXBUS_PANEL_IDLE);
    runTimeline(
        {
            {10, Act::Control, 2, "request, S0/65535, state 3, power 1"},
            // Seen while more than 39 ticks are left: no effect on the countdown.
            {20, Act::Foreign, 0x0A, ""},
            {30, Act::None, 0, "request, S0/65535"},
            {50, Act::None, 0, "request, S0/65535"},
            // 80 - (62 - 10) = 28 ticks left: the take-over fails and backs off for 80 ticks.
            {62, Act::Foreign, 0x03, "result 0, state 2"},
            {142, Act::None, 0, "request, S0/160, state 4"},
            // The frame countdown stood still while backing off: 9 of its 20 ticks were left.
            {151, Act::None, 0, "request, S0/160"},
        },
        152);
    EXPECT_EQ(ql2.state.mode, 0) << "a panel seen during a take-over is not followed";
}

TEST_F(PanelTest, ForeignPanelMakesItBackOffAndFollow) {
    ASSERT_EQ(nxbusPanelInit(), NXBUS_PANEL_IDLE);
    struct Case {
        uint8_t byte2;
        uint8_t mode;
    };
    for (const Case c : {Case{0x0A, 3}, Case{0x02, 2}, Case{0x12, 2}, Case{0x0C, 1}}) {
        SCOPED_TRACE(int(c.byte2));
        nxbusSystem.panel.state = NXBUS_PANEL_ACTIVE;
        const Row row{0, Act::Foreign, c.byte2, nullptr};
        const std::string seen = runTick(&row);
        EXPECT_EQ(nxbusSystem.panel.state, NXBUS_PANEL_BACKOFF);
        EXPECT_EQ(ql2.state.mode, c.mode);
        // The back-off lasts 80 to 105 ticks (the tick that saw the frame counts one).
        const int left = nxbusSystem.panel.timer;
        EXPECT_GE(left + 1, 80);
        EXPECT_LE(left + 1, 105);
        for (int t = 0; t < left - 1; ++t)
            ASSERT_EQ(runTick(nullptr), "") << t;
        EXPECT_EQ(runTick(nullptr), "request, S" + std::to_string(c.mode) + "/160, state 4");
    }
}

TEST_F(PanelTest, HoldTimerReleasesTheBusPower) {
    ASSERT_EQ(nxbusPanelInit(), NXBUS_PANEL_IDLE);
    nxbusSystem.panel.state = NXBUS_PANEL_ACTIVE;
    nxbusSystem.panel.markTimer = 255; // keep frame requests out of this timeline
    runTimeline(
        {
            {1, Act::ControlNoCb, 0, "request, S0/160, power 1"},
            {200, Act::None, 0, "power 0"},
            {210, Act::ControlNoCb, 0, "request, S0/160, power 1"},
            // A foreign frame releases the line before the hold timer runs out.
            {250, Act::Foreign, 0x01, "mode 1, state 2, power 0"},
        },
        300);
}

TEST_F(PanelTest, OffStateRefusesAndSendsNothing) {
    pltHostIoSetEnabled(0);
    ASSERT_EQ(nxbusPanelInit(), NXBUS_PANEL_OFF);
    nxbusPanelControl(onResult, 3);
    EXPECT_EQ(results, std::vector<std::string>{"result 0"});
    int done = 0;
    static int* doneAt;
    doneAt = &done;
    for (int state : {NXBUS_PANEL_OFF, NXBUS_PANEL_IDLE, NXBUS_PANEL_BACKOFF}) {
        nxbusSystem.panel.state = state;
        EXPECT_TRUE(nxbusSendPanelFrame([] { ++*doneAt; }));
    }
    EXPECT_EQ(done, 3);
    EXPECT_TRUE(fakePort.writes.empty());
    // With a BMS on the bus the stack never takes the panel.
    pltHostIoSetEnabled(1);
    nxbusSystem.bmsId = 0x1234;
    EXPECT_EQ(nxbusPanelInit(), NXBUS_PANEL_OFF);
}

TEST_F(PanelTest, ModeZeroKeepsTheRequestedMode) {
    ASSERT_EQ(nxbusPanelInit(), NXBUS_PANEL_IDLE);
    nxbusPanelControl(nullptr, 2);
    nxbusPanelControl(nullptr, 0); // during the take-over: keeps 2
    EXPECT_EQ(nxbusSystem.panel.requestedMode, 2);
    nxbusSystem.panel.state = NXBUS_PANEL_BACKOFF;
    ql2.state.mode = 4;
    nxbusPanelControl(nullptr, 0); // otherwise: the current mode
    EXPECT_EQ(nxbusSystem.panel.requestedMode, 4);
}

} // namespace
