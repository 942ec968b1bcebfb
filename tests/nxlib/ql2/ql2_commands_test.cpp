// Interface commands, Monx framing and raw NX.Bus frames: the bytes on the wire and what the
// box's answers do.
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using namespace ql2test;

class Ql2Commands : public StackTest {};

// Shared by the tests through countDone, which has no state of its own, so a test sets it to 0
// before counting.
int doneCount = 0;
void countDone() {
    ++doneCount;
}

TEST_F(Ql2Commands, KnownFrames) {
    Ql2PanelState on{.mode = 3, .currentLimit = 160, .flags = 0, .option = 5};
    Ql2PanelState none{.mode = 3, .currentLimit = 0xFFFF, .flags = QL2_STATE_NO_STATE, .option = 0};
    Ql2Leds leds{};
    uint32_t version = 0;
    Ql3BootInfo ids{};
    Ql3BootVersion boot{};
    struct Case {
        const char* what;
        std::function<void()> build;
        const char* bytes;
    };
    // The first byte counts those between itself and the checksum. In the frames that begin with
    // FF, all bytes add up to a multiple of 256: 04+FF+41+01+03+B8 is 0x200. The raw bus frames
    // use another rule, checked in the next test. Numbers go low byte first, so the limit 160 is
    // A0 00, and the battery current -15 is F1 FF FF in 24-bit two's complement.
    const Case cases[] = {
        {"A", [] { ql2SetAddress(3, nullptr); }, "04 FF 41 01 03 B8"},
        {"S", [&] { ql2SetState(&on, nullptr); }, "09 FF 53 03 A0 00 01 80 00 05 7C"},
        {"S no state", [&] { ql2SetState(&none, nullptr); }, "09 FF 53 03 FF FF 01 90 00 00 13"},
        {"L", [&] { ql2GetLeds(&leds, nullptr); }, "02 FF 4C B3"},
        {"V", [&] { ql2GetVersion(&version, nullptr); }, "02 FF 56 A9"},
        {"R", [] { ql2Reset(nullptr); }, "02 FF 52 AD"},
        {"QL3 H", [] { ql3SetPanelDetectStandby(nullptr, 1, 1); }, "03 FF 48 03 B3"},
        {"QL3 B 2", [&] { ql3GetIds(&ids, nullptr, 3); }, "03 FF 42 02 BA"},
        {"QL3 B 3", [&] { ql3GetBootloaderVersion(&boot, nullptr); }, "03 FF 42 03 B9"},
        {"QL3 B 1", [] { ql3StartReprogram(); }, "03 FF 42 01 BB"},
        {"ident request", [] { nxbusFrIdentRequest(nullptr); }, "06 21 00 00 00 00 00 C7"},
        {"ident off", [] { nxbusFrSetIdentBehaviour(0x12345678, 0, nullptr); },
         "07 21 78 56 34 12 01 01 2A"},
        {"block", [] { nxbusFrBlockBusActivity(nullptr, 5); }, "08 21 00 00 00 00 90 03 05 2D"},
        {"soc", [] { nxbusFrSendSoc(nullptr, 150); }, "05 38 04 96 00 00 3D"},
        {"battery current", [] { nxbusFrSendBatteryCurrent(nullptr, -15); },
         "05 38 05 F1 FF FF 2E"},
    };
    for (const auto& c : cases) {
        // Drops the previous case's request, which may still wait for an answer, so that each case
        // starts with an idle transmitter.
        ql2FhReset();
        fakePort.writes.clear();
        c.build();
        // Ticks only when nothing is under way; a frame that build() has already put on the wire
        // gets no further tick before the check.
        if (ql2.fh.txState == QL2_TX_IDLE)
            ql2FhTick();
        EXPECT_EQ(hex(lastWrite()), c.bytes) << c.what;
    }
}

TEST_F(Ql2Commands, RawChecksumFollowsTheBusRule) {
    // Worked example: the ident request payload gives 0xC7; the two probes 0x4D and 0x4A.
    const uint8_t ident[] = {0x21, 0, 0, 0, 0, 0};
    const uint8_t rqt[] = {0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0x80};
    const uint8_t bms[] = {0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0x83};
    EXPECT_EQ(nxbusFrChecksum(ident, 6), 0xC7);
    // The length byte is not passed in. The two probes differ by 3 in their last byte, and their
    // checksums by 3 the other way.
    EXPECT_EQ(nxbusFrChecksum(rqt, 6), 0x4D);
    EXPECT_EQ(nxbusFrChecksum(bms, 6), 0x4A);
}

TEST_F(Ql2Commands, StateOfChargeAbove200IsClamped) {
    nxbusFrSendSoc(nullptr, 250);
    ql2FhTick();
    // 200 is 0xC8, and the checksum is computed over the clamped value, not over 250.
    EXPECT_EQ(hex(lastWrite()), "05 38 04 C8 00 00 E8");
    EXPECT_NE(logText.find("WRN.nxbusfr: Clamping soc 250 to 200 to prevent overflow"),
              std::string::npos);
}

TEST_F(Ql2Commands, RawFrameEndsWhenWritten) {
    doneCount = 0;
    nxbusFrSendSoc(countDone, 50);
    ql2FhTick();
    // A raw frame has no answer to wait for, so the tick that writes it also runs the callback and
    // returns the buffer, leaving the pool of four full.
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(ql2FhTxFreeCount(), 4);
}

TEST_F(Ql2Commands, VersionAnswerStoresNumberAndAddress) {
    uint32_t version = 0;
    ql2.address = 0;
    ql2GetVersion(&version, nullptr);
    receive(frameOf({0xFF, 'V', 0x88, 0x41, 0x11, 0x00, 0x05}));
    // The four bytes after 'V' go low byte first: 88 41 11 00 is 0x00114188. The byte after them
    // is the address.
    EXPECT_EQ(version, 0x114188u);
    EXPECT_EQ(ql2.address, 5);
    EXPECT_NE(logText.find("INF.ql2: reset?"), std::string::npos);
}

TEST_F(Ql2Commands, ShortAnswersAreNotTaken) {
    uint32_t version = 0;
    ql2GetVersion(&version, nullptr);
    receive(frameOf({0xFF, 'V', 0x88, 0x41, 0x11, 0x00})); // length 6: no address byte
    EXPECT_EQ(version, 0u);
    // A rejected answer does not end the request. It keeps waiting, which is why the complete 'L'
    // answer below is still accepted after the short one.
    EXPECT_EQ(ql2.fh.txState, QL2_TX_WAITING);
    ql2FhReset();
    Ql2Leds leds{};
    ql2GetLeds(&leds, nullptr);
    receive(frameOf({0xFF, 'L', 1, 2, 3})); // length 5
    EXPECT_EQ(leds.ledOn, 0);
    receive(frameOf({0xFF, 'L', 0x11, 0x22, 0x33, 0xE5}));
    EXPECT_EQ(leds.ledOn, 0x11);
    EXPECT_EQ(leds.ledBlink, 0x22);
    EXPECT_EQ(leds.alarmBits, 0x33);
    // The one byte 0xE5 holds both fields: 0x05 is the error and 0xE0 the configuration.
    EXPECT_EQ(leds.error, 0x05);
    EXPECT_EQ(leds.config, 0xE0);
    // This answer stops before the byte for extra, so the field stays 0.
    EXPECT_EQ(leds.extra, 0);
}

TEST_F(Ql2Commands, AddressAnswerConfirmsTheDevice) {
    ql2SetAddress(4, nullptr);
    receive(frameOf({0xFF, 'A', 0x01, 0x04}));
    EXPECT_EQ(ql2.address, 4);
    EXPECT_EQ(ql2FhTxFreeCount(), 4);
}

TEST_F(Ql2Commands, MonxSelectsTheDeviceOnlyWhenItChanges) {
    // After ql2Init the first request always selects.
    Ql2Msg* a = ql2MonxAlloc(0, '1');
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(ql2.fh.msgOut->at(2), 'A');
    // Clears the queued frames but not the remembered address, so the next request to device 0
    // needs no selection.
    ql2FhReset();
    ql2MonxAlloc(0, '1');
    EXPECT_EQ(ql2.fh.msgOut, nullptr) << "same device: no 'A' frame";
    ql2FhReset();
    ql2MonxAlloc(2, '1');
    ASSERT_NE(ql2.fh.msgOut, nullptr);
    // Index 0 is the length byte, so the address of an 'A' frame is at index 4, after FF, 'A' and
    // 01.
    EXPECT_EQ(ql2.fh.msgOut->at(4), 2);
    EXPECT_EQ(ql2.requestedAddress, 2);
}

TEST_F(Ql2Commands, MonxLettersRotate) {
    std::string letters;
    for (int i = 0; i < 4; ++i) {
        Ql2Msg* m = ql2MonxAlloc(0, '0');
        ASSERT_NE(m, nullptr);
        letters += char(m->at(2));
        // Gives the buffers back so that each pass finds a full pool; the letter carries on across
        // the reset.
        ql2FhReset();
    }
    EXPECT_EQ(letters, "XYZX");
}

TEST_F(Ql2Commands, SelectionIsNotRememberedWhenItsFrameCannotBeQueued) {
    Ql2Msg* held[4];
    for (auto& m : held)
        m = ql2TxAlloc();
    EXPECT_EQ(ql2MonxAlloc(6, '0'), nullptr);
    // Had address 6 been remembered, the next request would go out without an 'A' frame and reach
    // whichever device was selected before.
    EXPECT_EQ(ql2.requestedAddress, QL2_NO_ADDRESS);
    EXPECT_EQ(ql2.monxLetter, 'X');
    ql2FhReset();
    ASSERT_NE(ql2MonxAlloc(6, '0'), nullptr);
    EXPECT_EQ(ql2.fh.msgOut->at(2), 'A');
    (void)held;
}

TEST_F(Ql2Commands, MonxReplyMatchesLetterCodeAndLength) {
    ql2.requestedAddress = 0; // device 0 already selected
    Ql2Msg* m = ql2MonxAllocU16(0, '1', 4);
    ASSERT_NE(m, nullptr);
    // With a handler set, the frame stays in use after it is written, waiting for its answer, so
    // its letter can be compared with the replies below.
    m->handler = [](int, Ql2RxMsg*) { return 1; };
    ql2FhQueueFrame(m);
    ql2FhTick();
    const uint8_t letter = m->at(2);
    Ql2RxMsg f{};
    auto set = [&](Bytes b) {
        f.length = static_cast<uint8_t>(b.size());
        memcpy(f.data, b.data(), b.size());
    };
    set({0xFF, letter, 0x86, 0x10});
    EXPECT_TRUE(ql2IsMonxReply4(&f, 0x86));
    EXPECT_FALSE(ql2IsMonxReply4(&f, 0x91));
    set({0xFF, static_cast<uint8_t>(letter + 1), 0x86, 0x10});
    // The right code under another letter belongs to another request and must not match.
    EXPECT_FALSE(ql2IsMonxReply4(&f, 0x86));
    set({0xFF, letter, 0x86});
    // Three bytes are too short for the check that needs a fourth, but enough for ql2IsMonxReply3
    // on the next line.
    EXPECT_FALSE(ql2IsMonxReply4(&f, 0x86));
    EXPECT_TRUE(ql2IsMonxReply3(&f, 0x86));
    set({0xFF, letter});
    EXPECT_FALSE(ql2IsMonxReply3(&f, 0x86));
}

TEST_F(Ql2Commands, Ql3IdsWithSilentBootloaderGiveUpAfterTheCount) {
    doneCount = 0;
    Ql3BootInfo info{};
    ql3GetIds(&info, countDone, 3);
    ticks(1);
    ticks(60);
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(info.noFirmware, 1);
    // The third argument is the number of tries. When they run out, the request completes normally
    // with noFirmware set instead of reporting through the no-reply hook.
    EXPECT_EQ(fakePort.writes.size(), 3u);
    EXPECT_EQ(hookLog.count("noReply"), 0);
    EXPECT_NE(logText.find("---- Get IDs timed out, no firmware? ----"), std::string::npos);
}

TEST_F(Ql2Commands, Ql3IdsAnswer) {
    Ql3BootInfo info{};
    ql3GetIds(&info, nullptr, 3);
    ticks(1);
    receive(frameOf({0xFF, 'B', 0x02, 0x44, 0x33, 0x22, 0x11, 0x02, 0x01, 0x04, 0x03}));
    // After the echoed 02 come id2 in four bytes, then id1 and id0 in two each, low byte first: 44
    // 33 22 11 is 0x11223344.
    EXPECT_EQ(info.id2, 0x11223344u);
    EXPECT_EQ(info.id1, 0x0102);
    EXPECT_EQ(info.id0, 0x0304);
    EXPECT_EQ(info.noFirmware, 0);
}

TEST_F(Ql2Commands, ReceivedBytesCanBeRoutedAway) {
    // Static because the sink lambda captures nothing; it is cleared first since it outlives the
    // test.
    static Bytes routed;
    routed.clear();
    ql2SerialSetRxSink([](const uint8_t* b, size_t n) { routed.insert(routed.end(), b, b + n); });
    const Bytes f = frameOf({0x20});
    fakePort.port->rxFn(fakePort.port, f.data(), int(f.size()));
    EXPECT_EQ(routed, f);
    // While a sink is set, the frame handler sees none of the bytes; a null sink restores the
    // normal path.
    EXPECT_EQ(ql2.fh.rxFrames, 0u);
    ql2SerialSetRxSink(nullptr);
    fakePort.port->rxFn(fakePort.port, f.data(), int(f.size()));
    EXPECT_EQ(ql2.fh.rxFrames, 1u);
}

} // namespace
