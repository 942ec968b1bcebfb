// Device actions: the order in which pending work goes on the bus, one request at a time, the
// completion hooks, refused writes, and busconf's numbering.
#include "busconf/src/busconf_profile.hpp"
#include "ql2/nxbus_nll.hpp"
#include "ql2/ql2_actions.hpp"
#include "ql2/ql2_profile.hpp"
#include "ql2_stack2_kit.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using namespace ql2test;

// Plays the far end of the bus. The map is the device's side of the settings, kept apart from
// a->settings, the program's own copy, so a test can tell a value that was written from one that
// was only changed locally.
class ActionsTest : public StackTest {
  protected:
    NxbusDevice* a = nullptr;
    NxbusDevice* b = nullptr;
    std::map<int, uint16_t> settings; // what device a holds
    void SetUp() override {
        StackTest::SetUp();
        ql2ActInit();
        hookAnswers.haveScaleInfo = true;
        // Every setting accepts 0 to 100. The refused-write test depends on this: 150 must fall
        // outside the range, while 9 and 90 pass.
        for (auto& s : hookAnswers.settingInfo)
            s = {.scale = 1,
                 .offset = 0,
                 .def = 0,
                 .minimum = 0,
                 .maximum = 100,
                 .access = 0,
                 .reserved = 0};
        a = addDevice(0);
        b = addDevice(1);
        // Device 0 counts as already selected, so the first request to a needs no 'A' frame in
        // front of it.
        ql2.requestedAddress = 0;
        settings = {{3, 40}, {7, 70}, {20, 5}};
    }

    // Answers the request on the wire as device a would, or as the box for its own commands.
    // Returns a short text of the request.
    std::string answer() {
        const Bytes req = nextRequest();
        if (req.empty())
            return "";
        if (req[1] == 0xFF && req[2] == 'L') {
            receive(frameOf({0xFF, 'L', 1, 2, 3, 4, 0}));
            return "L";
        }
        if (req[1] == 0xFF && req[2] == 'F') {
            const uint8_t n = req[3];
            // Request 1 gets type 10, which carries the phase count; requests 2, 3 and 4 get 7, 6
            // and 5.
            const uint8_t type = n == 0 ? 0x0C : n == 1 ? 10 : static_cast<uint8_t>(8 - (n - 1));
            Bytes p{0x20, 1, 1, 0, 0, type};
            p.resize(16, 0);
            receive(frameOf(p));
            return "F" + std::to_string(n);
        }
        const std::string m = monxOf(req);
        // Low byte first. For a '7' request the same two bytes are the kind and the index, so this
        // number has meaning only for reads.
        const uint16_t arg = static_cast<uint16_t>(req[4] | req[5] << 8);
        switch (req[3]) {
        case '0':
            // The value is the id plus 1000, so each reported value shows which request it
            // answers: id 129 gives 1129.
            receive(monxAnswer(0x85, le16(arg + 1000)));
            break;
        case '1':
            // A setting that is not in the map is created here with the value 0, so such a read is
            // still answered.
            receive(monxAnswer(0x86, le16(settings[arg])));
            break;
        case '7':
            // The kind in req[4] only picks the reply code. A write to assistant variable 0x90
            // therefore lands in settings[144] as well.
            settings[req[5]] = static_cast<uint16_t>(req[6] | req[7] << 8);
            receive(monxAnswer(req[4] ? 0x88 : 0x87));
            return "7 " + std::to_string(req[4]) + " " + std::to_string(req[5]);
        default:
            break;
        }
        return m;
    }
    // ql2ActUpdate until it has nothing left, answering every request; the requests in order.
    std::vector<std::string> runAll(NxbusDevice* d) {
        std::vector<std::string> order;
        // The bound keeps an action that never completes from hanging the test; the order it
        // returns is then wrong and the comparison fails.
        for (int guard = 0; guard < 200; ++guard) {
            if (ql2ActUpdate(d) == 1)
                break;
            const std::string r = answer();
            // An update can return 0 without putting a request on the wire, when an action
            // completes inside the call. The empty text is then left out of the order.
            if (!r.empty())
                order.push_back(r);
        }
        return order;
    }
};

// The requests are made in the reverse of the expected order. The LEDs, done number 3, still come
// before DC, number 5, and the setting comes last, so the call order plays no part.
TEST_F(ActionsTest, SystemActionsGoFirstInBitOrder) {
    ql2ActGetSetting(a, 7);
    ql2ActRequest(QL2_ACT_GET_DC);
    ql2ActRequest(QL2_ACT_GET_LEDS);
    EXPECT_EQ(runAll(a), (std::vector<std::string>{"L", "F0", "1 7"}));
    const std::vector<std::string> hooks = hookLog.calls;
    EXPECT_EQ(hooks,
              (std::vector<std::string>{"actDone 0 3", "actDone 0 5", "settingObtained 0 7 70"}));
    EXPECT_EQ(nxbusSystem.act.device, nullptr) << "released once nothing is left";
}

TEST_F(ActionsTest, DeviceActionsWritesBeforeReadsInIndexOrder) {
    // The hook supplies the value to write; 9 is within the range, so setting 7 is really sent.
    hookAnswers.settingToWrite = 9;
    ql2ActGetRamVar(a, 13);
    ql2ActGetRamVar(a, 4);
    ql2ActGetSetting(a, 20);
    ql2ActGetSetting(a, 3);
    ql2ActSetSetting(a, 7);
    ql2ActGetAssistantVar(a, 0x85);
    ql2ActGetAssistantVar(a, 0x81);
    ql2ActSetAssistantVar(a, 0x90);
    a->capabilities = NXBUS_CAP_LONG_FRAMES;
    ql2.state.option = 0; // long frames: one '7' per write
    // In decimal, 0x90 is 144, 0x81 is 129 and 0x85 is 133. Assistant variables are read with the
    // same '0' request as RAM variables and reported through the same hook, but go before them.
    EXPECT_EQ(runAll(a), (std::vector<std::string>{"7 0 144", "7 1 7", "0 129", "0 133", "0 4",
                                                   "0 13", "1 3", "1 20"}));
    EXPECT_EQ(hookLog.count("varWritten 0 144"), 1);
    EXPECT_EQ(hookLog.count("settingWritten 0 7"), 1);
    EXPECT_EQ(hookLog.count("ramVarObtained 0 129 1129"), 1);
    EXPECT_EQ(hookLog.count("ramVarObtained 0 13 1013"), 1);
    EXPECT_EQ(hookLog.count("settingObtained 0 20 5"), 1);
    EXPECT_NE(logText.find("all ramvars obtained"), std::string::npos);
    EXPECT_NE(logText.find("all assistant vars obtained"), std::string::npos);
    EXPECT_NE(logText.find("all settings obtained"), std::string::npos);
    EXPECT_FALSE(ql2ActPending(a));
}

TEST_F(ActionsTest, TenRamVariablesTenReads) {
    for (uint16_t id = 0; id < 10; ++id)
        ql2ActGetRamVar(a, id);
    const auto order = runAll(a);
    ASSERT_EQ(order.size(), 10u);
    EXPECT_EQ(order.back(), "0 9");
    EXPECT_EQ(hookLog.count("ramVarObtained"), 10);
    const size_t last = logText.rfind("var: 9 1009");
    ASSERT_NE(last, std::string::npos);
    // The first occurrence in the whole log equals the first one after variable 9, so the message
    // cannot have been logged while reads were still outstanding.
    EXPECT_EQ(logText.find("all ramvars obtained"), logText.find("all ramvars obtained", last));
}

TEST_F(ActionsTest, OneDeviceAtATime) {
    ql2ActGetSetting(a, 3);
    ql2ActGetSetting(b, 3);
    EXPECT_EQ(ql2ActUpdate(a), 0);
    // The 0 returned for b means that work remains, not that anything of b was started.
    EXPECT_EQ(ql2ActUpdate(b), 0) << "a request of a is running";
    answer();
    EXPECT_EQ(ql2ActUpdate(b), 0) << "a is still the current device";
    EXPECT_EQ(sendQueued(), Bytes{});
    EXPECT_NE(logText.find("no valid device..."), std::string::npos);
    // The answer alone does not release a. This further update finds nothing left for a and gives
    // up the device, and only then can b take over.
    EXPECT_EQ(ql2ActUpdate(a), 1);
    EXPECT_EQ(ql2ActUpdate(b), 0);
    EXPECT_EQ(nxbusSystem.act.device, b);
}

TEST_F(ActionsTest, StartingOverReleasesTheCurrentDevice) {
    // A request of a that is never answered is given up with its done step; the program
    // starts over with the box and then works on b.
    ql2ActGetSetting(a, 3);
    ASSERT_EQ(ql2ActUpdate(a), 0);
    ASSERT_FALSE(nextRequest().empty());
    ql2FhReset();
    ql2ActInit();
    ql2ActGetSetting(b, 3);
    EXPECT_EQ(runAll(b), (std::vector<std::string>{"1 3"}));
    // This is the message that OneDeviceAtATime gets when b is updated while a is still current.
    EXPECT_EQ(logText.find("no valid device..."), std::string::npos);
}

TEST_F(ActionsTest, AnswerToARequestFromBeforeTheStartOverIsIgnored) {
    ql2ActGetSetting(a, 3);
    ql2ActRequest(QL2_ACT_GET_LEDS);
    ASSERT_EQ(ql2ActUpdate(a), 0);
    // Only the actions start over here, without ql2FhReset, so the late answer still arrives for a
    // frame sent earlier. It must neither run a hook nor clear the pending LED action.
    ql2ActInit();
    receive(frameOf({0xFF, 'L', 1, 2, 3, 4, 0})); // the answer to the request on the wire
    EXPECT_EQ(hookLog.calls, std::vector<std::string>{});
    EXPECT_TRUE(ql2ActSystemPending(QL2_ACT_GET_LEDS)) << "asked again once work resumes";
    EXPECT_EQ(runAll(a), (std::vector<std::string>{"L", "1 3"}));
}

TEST_F(ActionsTest, OutOfRangeWriteIsNotReportedWithTheUnwrittenValue) {
    // The program asks for 150 where the device takes 0..100: nothing is written, the
    // device's own value is read back into the program's copy before the write is reported.
    a->settings[3] = 150;
    hookAnswers.settingToWrite = 150;
    ql2ActSetSetting(a, 3);
    // The read-back is the only request; a '7' here would mean that 150 had reached the device.
    EXPECT_EQ(runAll(a), (std::vector<std::string>{"1 3"}));
    EXPECT_NE(logText.find("attempted to write wrong settings 3 150"), std::string::npos);
    EXPECT_EQ(hookLog.calls, (std::vector<std::string>{"settingWritten 0 3"}));
    EXPECT_EQ(a->settings[3], 40);
    EXPECT_EQ(settings[3], 40);
    EXPECT_FALSE(ql2ActIsPending(a, QL2_ACT_SET_SETTINGS));
}

TEST_F(ActionsTest, WriteRefusedByTheDeviceIsReadBack) {
    a->capabilities = NXBUS_CAP_LONG_FRAMES;
    ql2.state.option = 0;
    a->settings[7] = 90;
    hookAnswers.settingToWrite = 90;
    ql2ActSetSetting(a, 7);
    ASSERT_EQ(ql2ActUpdate(a), 0);
    const Bytes req = nextRequest();
    // Index 7 in the high byte and kind 1 in the low byte give 7 * 256 + 1 = 1793. The write is
    // answered by hand because answer() would accept it.
    ASSERT_EQ(monxOf(req), "7 1793"); // kind 1, index 7
    receive(monxAnswer(0x9B, {3}));   // status: refused
    EXPECT_EQ(hookLog.count("settingWritten"), 0);
    // No ql2ActUpdate comes between the refusal and this request: the refused write queues its own
    // read-back, and the write is reported only after that read is answered.
    EXPECT_EQ(answer(), "1 7");
    EXPECT_EQ(hookLog.calls, (std::vector<std::string>{"settingWritten 0 7"}));
    EXPECT_EQ(a->settings[7], 70);
}

TEST_F(ActionsTest, PhasesReadUpToThePhaseCount) {
    ql2ActRequest(QL2_ACT_GET_AC_PHASES);
    // The test box answers phase 0 with type 10: three phases.
    EXPECT_EQ(runAll(a), (std::vector<std::string>{"F1", "F2", "F3"}));
    // The count is known only from the first answer, so the requests for phases 2 and 3 depend on
    // it.
    EXPECT_EQ(nxbusSystem.phases[0].phaseCount, 3);
    EXPECT_EQ(hookLog.calls, (std::vector<std::string>{"actDone 0 6"}));
}

TEST_F(ActionsTest, ActionsWithNothingToAskCompleteInTheCall) {
    nxbusSystem.shortIds = 0;
    ql2ActRequest(QL2_ACT_KWH);
    // Returns 0 although nothing is sent, because an action was carried out in this call. Only the
    // last update, with no action left, returns 1.
    EXPECT_EQ(ql2ActUpdate(a), 0);
    EXPECT_EQ(hookLog.calls, (std::vector<std::string>{"actDone 0 7"}));
    ql2ActRequest(QL2_ACT_CURRENT_SENSORS);
    EXPECT_EQ(ql2ActUpdate(a), 0);
    EXPECT_EQ(hookLog.count("actDone 0 8"), 1);
    EXPECT_EQ(ql2ActUpdate(a), 1);
    EXPECT_TRUE(fakePort.writes.empty());
}

TEST_F(ActionsTest, FullPoolKeepsTheWorkPending) {
    ql2ActGetSetting(a, 3);
    Ql2Msg* taken[4];
    for (auto& m : taken)
        m = ql2TxAlloc();
    // The result 1 also covers work that could not be started for lack of a buffer, so a caller
    // must not read it as proof that nothing is pending.
    EXPECT_EQ(ql2ActUpdate(a), 1);
    EXPECT_TRUE(ql2ActIsPending(a, QL2_ACT_GET_SETTINGS));
    EXPECT_EQ(nxbusSystem.act.running, QL2_ACT_NONE);
    for (Ql2Msg* m : taken) {
        // Without these writes the four buffers would stay taken, and runAll would stop at its
        // first update with an empty list.
        m->handler = nullptr;
        m->length = 2;
        m->at(1) = 0xFF;
        m->at(2) = 'Q';
        ql2FhQueueFrame(m); // written and freed without an answer
    }
    for (int i = 0; i < 4; ++i)
        sendQueued();
    EXPECT_EQ(runAll(a), (std::vector<std::string>{"1 3"}));
}

TEST_F(ActionsTest, AssistantListFromTheLastBlock) {
    nxbusSystem.nllBlockCount = 3;
    ql2ActGetAssistants(a);
    ASSERT_EQ(ql2ActUpdate(a), 0);
    // The last block's list, stored backwards: ... 0x0001 0x1234 0x2201 0x0002 at the end.
    uint8_t data[64] = {};
    const uint8_t tail[] = {0x01, 0x00, 0x34, 0x12, 0x01, 0x22, 0x02, 0x00};
    std::copy(std::begin(tail), std::end(tail), data + 56);
    for (int s = 0; s < 6; ++s) {
        const Bytes req = nextRequest();
        ASSERT_EQ(req[3], 0x5F);
        EXPECT_EQ(req[5], 2) << "block count - 1";
        // Six answers carry the 64 bytes: five of 11 make 55, and the last holds the remaining 9,
        // padded to 11.
        Bytes chunk(data + 11 * s, data + 11 * s + (s == 5 ? 9 : 11));
        chunk.resize(11, 0);
        receive(monxAnswer(0x96, chunk));
    }
    EXPECT_EQ(hookLog.calls, (std::vector<std::string>{"assistantsObtained 0", "actDone 0 -1"}));
    // Read from the end, the words are 0x0002, which matches the count, then 0x2201 and 0x1234.
    // The 0x0001 before them is not taken into the list.
    ASSERT_EQ(a->assistantCount, 2);
    EXPECT_EQ(a->assistantIds[0], 0x2201);
    EXPECT_EQ(a->assistantIds[1], 0x1234);
    EXPECT_EQ(a->assistantsKnown, 1);
    EXPECT_EQ(nxbusSystem.act.block, nullptr);
}

TEST_F(ActionsTest, BusconfNumbering) {
    Ql2Profile p = busconfProfile;
    ql2ProfileSet(p);
    ql2ActRequest(QL2_ACT_BC_GET_LEDS);
    ql2ActGetSetting(a, 200); // busconf's devices have 254 settings
    EXPECT_TRUE(ql2ActIsPending(a, QL2_ACT_BC_GET_SETTINGS));
    settings[200] = 17;
    EXPECT_EQ(runAll(a), (std::vector<std::string>{"L", "1 200"}));
    // The LED action reports done number 2 under this profile, where the first test gets 3, so
    // action numbers hold only for the profile that is set.
    EXPECT_EQ(hookLog.calls, (std::vector<std::string>{"actDone 0 2", "settingObtained 0 200 17"}));
    // Action bits it does not have run nothing.
    ql2ActRequest(QL2_ACT_KWH);
    ql2ActGetAssistants(a);
    EXPECT_EQ(ql2ActUpdate(a), 1);
}

} // namespace
