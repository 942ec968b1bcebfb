// The simulator on the wire: hand-made request bytes in, answer bytes checked byte for byte.
// The expected bytes are written out from the frame descriptions (length byte, payload,
// checksum that makes the sum 0; raw NX.Bus frames with their own checksum), so these rows
// are also the known-bytes fixtures of the framing.
#include "sim/ql2/ql2_sim.hpp"
#include "test_port.hpp"

#include <gtest/gtest.h>

#include <memory>

using namespace ql2sim;
using namespace ql2simtest;

namespace {

// Each test boots its own simulator and talks to it through a pseudo-terminal. The port is
// declared after the simulator, so it is destroyed first and the host side closes before the
// simulator goes.
class SimWire : public ::testing::Test {
  protected:
    // Returns void because the ASSERT macros leave the function they stand in. The simulator must
    // have started before its slave path is opened. A second call in one test replaces both
    // objects.
    void boot(System system = defaultSystem(BoxType::Ql2, 2)) {
        sim = std::make_unique<Sim>(std::move(system));
        std::string error;
        ASSERT_TRUE(sim->start(&error)) << error;
        port = std::make_unique<TestPort>(sim->slavePath());
        ASSERT_TRUE(port->ok());
    }

    // Sends the request, then a version request; the first frame back must be the version
    // answer, so the request itself went unanswered.
    void expectNoAnswer(const Bytes& request) {
        // The expected answer is built from the current state, so the check also works for a QL3
        // and after another address was selected. The version goes out low byte first, followed by
        // the selected address.
        const System s = sim->system();
        const uint32_t v = s.boxVersion;
        const Bytes answer = frame({0xFF, 'V', static_cast<uint8_t>(v),
                                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                    static_cast<uint8_t>(v >> 24), s.selectedAddress});
        // Both requests go out back to back. An answer to the first would be read in place of the
        // version answer and fail the comparison, so silence is proved without waiting for a
        // timeout.
        port->write(request);
        EXPECT_EQ(hex(port->xfer(hex("02 FF 56 A9"))), hex(answer)) << hex(request);
    }

    // 1131136 is 0x114280, sent low byte first as 80 42 11 00. The bytes before the checksum add
    // up to 0x22F, and 0x2F + 0xD1 = 0x100.
    Bytes versionAnswer = hex("07 FF 56 80 42 11 00 00 D1"); // 1131136, address 0
    std::unique_ptr<Sim> sim;
    std::unique_ptr<TestPort> port;
};

// An empty answers list means that the request must stay unanswered; several entries are frames
// expected in that order.
struct WireRow {
    const char* what;
    const char* request;
    std::vector<const char*> answers;
};

TEST_F(SimWire, KnownBytesOfBoxCommandsInfoFramesMonxAndRawFrames) {
    // All rows run against this one simulator, so state carries from row to row. The row selecting
    // address 1 stands last because the monx rows before it expect the answers of address 0.
    boot();
    // Two default devices; the box starts with address 0 selected and old scale frames.
    const WireRow rows[] = {
        {"'V' version of a QL2 1131136", "02 FF 56 A9", {"07 FF 56 80 42 11 00 00 D1"}},
        {"'L' leds: mains on", "02 FF 4C B3", {"08 FF 4C 01 00 00 00 00 00 AC"}},
        {"'F' 0 dc: 13.20 V, currents 0/125, period 200",
         "03 FF 46 00 B8",
         {"0F 20 00 01 00 4A 0C 28 05 00 00 00 7D 00 00 C8 08"}},
        {"'F' 1 phase 0 of a single-phase system (type 8)",
         "03 FF 46 01 B7",
         {"0F 20 01 01 00 00 08 D8 59 34 00 D8 59 28 00 C8 41"}},
        {"'F' 2 phase 1 does not exist", "03 FF 46 02 B6", {}},
        {"'F' 5 ac input: config 4, 2.0..50.0 A, 16.0 A",
         "03 FF 46 05 B3",
         {"0C 41 00 01 00 4A 04 14 00 F4 01 A0 00 BB"}},
        {"'F' 7 config info of address 1",
         "04 FF 46 07 01 AF",
         {"0F 20 01 01 00 4A 02 01 00 00 00 00 00 00 00 01 81"}},
        {"'F' 7 of the master carries the address bitmap in bytes 9-12",
         "04 FF 46 07 00 B0",
         {"0F 20 00 01 00 4A 02 01 00 03 00 00 00 00 00 00 80"}},
        {"raw ident request (checksum C7)",
         "06 21 00 00 00 00 00 C7",
         {"0B 20 00 01 00 4A 01 00 02 00 00 00 87"}},
        {"monx 'X' 0x05 target version, long answer",
         "03 FF 58 05 A1",
         {"07 FF 58 82 B7 07 28 00 3A"}},
        {"monx 'Y' 0x06 version upper half", "03 FF 59 06 9F", {"05 FF 59 83 28 00 F8"}},
        {"monx 'Z' '5' setting 2 info in old parts, two per frame",
         "05 FF 5A 35 02 00 6B",
         {"08 FF 5A 89 9C FF 8A 00 00 F1", "08 FF 5A 8B A0 05 8C 84 03 5C",
          "05 FF 5A 8D A4 06 6B"}},
        {"monx 'X' '6' ram 4 info, old scale and offset in one frame",
         "05 FF 58 36 04 00 6A",
         {"08 FF 58 8E 9C 7F 8F 00 00 69"}},
        {"'A' select address 1", "04 FF 41 01 01 BA", {"04 FF 41 01 01 BA"}},
    };
    for (const WireRow& row : rows) {
        SCOPED_TRACE(row.what);
        // Silence needs the version request as a marker; reading for a frame that never comes
        // would only run into the deadline.
        if (row.answers.empty()) {
            expectNoAnswer(hex(row.request));
            continue;
        }
        port->write(hex(row.request));
        // The inner call parses the literal and the outer one prints it again, so both sides have
        // the same spacing and upper case. An unexpected extra frame would surface in the next
        // row.
        for (const char* answer : row.answers)
            EXPECT_EQ(hex(port->readFrame()), hex(hex(answer)));
    }
}

// No simulator is booted here. The checksum covers the payload without the length byte, and the
// two probes show its direction: a last byte higher by 3 gives a checksum lower by 3.
TEST_F(SimWire, RawFrameChecksumsAreTheBusChecksum) {
    struct Row {
        Bytes payload;
        uint8_t checksum;
    };
    const Row rows[] = {
        {{0x21, 0x00, 0x00, 0x00, 0x00, 0x00}, 0xC7}, // ident request
        {{0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0x80}, 0x4D}, // RQT probe
        {{0x21, 0xFF, 0xFF, 0xFF, 0xFF, 0x83}, 0x4A}, // BMS probe
    };
    for (const Row& r : rows)
        EXPECT_EQ(rawChecksum(r.payload.data(), r.payload.size()), r.checksum);
}

TEST_F(SimWire, AuxiliaryProbesAnswerOnlyWithTheirDeviceAndTheBusChecksum) {
    System s = defaultSystem(BoxType::Ql2, 1);
    // Only the RQT id is set. It appears low byte first, as 44 33 22 11, twice in the answer.
    s.rqtId = 0x11223344;
    boot(s);
    // The request carries the bus checksum, but the answer is an ordinary box frame: 0x0A + 0x20 +
    // 0xAA + 0x80 + 0xAA = 0x1FE, which leaves 02 as its checksum.
    EXPECT_EQ(hex(port->xfer(hex("06 21 FF FF FF FF 80 4D"))),
              "0A 20 44 33 22 11 80 44 33 22 11 02");
    expectNoAnswer(hex("06 21 FF FF FF FF 83 4A")); // no BMS on this bus
    // An ident request with the QL2 checksum instead of the bus checksum is not passed on.
    expectNoAnswer(hex("06 21 00 00 00 00 00 D9"));
    // Silence alone does not tell why the request was dropped; the recorded reason does.
    auto bad = sim->waitFor(match::bad(), 1s);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->text, "invalid raw checksum");
}

TEST_F(SimWire, ScaleInformationComesInLongFormOnceTheHostClearsOptionBitZero) {
    boot();
    // 'S': mode 3, limit 10.0 A, flags 0x80, option 0.
    EXPECT_EQ(hex(port->xfer(hex("09 FF 53 03 64 00 01 80 00 00 BD"))), "02 FF 53 AC");
    const PanelState ps = sim->system().panel;
    EXPECT_TRUE(ps.received);
    EXPECT_EQ(ps.mode, 3);
    EXPECT_EQ(ps.currentLimit, 100);
    EXPECT_EQ(ps.flags, 0x80);
    EXPECT_EQ(ps.option, 0);
    // The same request came back in three frames of old parts before. Now the values follow one
    // another behind 89, without the tags 8A to 8D that marked the single parts.
    EXPECT_EQ(hex(port->xfer(hex("05 FF 5A 35 02 00 6B"))),
              "0E FF 5A 89 9C FF 00 00 A0 05 84 03 A4 06 00 9F");
    EXPECT_EQ(hex(port->xfer(hex("05 FF 58 36 04 00 6A"))), "07 FF 58 8E 9C 7F 00 00 F9");
    // The panel's current limit is now the system's: 'F' 5 reports 10.0 A.
    EXPECT_EQ(hex(port->xfer(hex("03 FF 46 05 B3"))), "0C 41 00 01 00 4A 04 14 00 F4 01 64 00 F7");
    // With "no state" (0x10) the box does not act as a panel: the limit stays.
    EXPECT_EQ(hex(port->xfer(hex("09 FF 53 03 2C 01 01 90 00 00 E4"))), "02 FF 53 AC");
    EXPECT_EQ(sim->system().acIn.limit, 100);
}

TEST_F(SimWire, OldDevicesAnswerTheTargetVersionInTwoHalvesAndRefuseLongWrites) {
    System s = defaultSystem(BoxType::Ql2, 1);
    // The flag belongs to the device, so it decides the frame form whatever option the host sends.
    s.devices[0].longFrames = false;
    boot(s);
    // 'X' brings the lower half B7 07 and 'Y' the upper half 28 00, together 0x002807B7 = 2623415.
    // A device with long frames sends all four bytes in the first answer.
    EXPECT_EQ(hex(port->xfer(hex("03 FF 58 05 A1"))), "05 FF 58 82 B7 07 64");
    EXPECT_EQ(hex(port->xfer(hex("03 FF 59 06 9F"))), "05 FF 59 83 28 00 F8");
    // Even with option bit 0 cleared its scale information stays in old parts.
    port->xfer(hex("09 FF 53 03 64 00 01 80 00 00 BD"));
    EXPECT_EQ(hex(port->xfer(hex("05 FF 58 36 04 00 6A"))), "08 FF 58 8E 9C 7F 8F 00 00 69");
    // The long write of 1500 (DC 05) is answered with 0x80, the same code as for an unknown
    // request, and the setting keeps 1440.
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'Z', '7', 0x01, 0x02, 0xDC, 0x05}))),
              hex(frame({0xFF, 'Z', 0x80})));
    EXPECT_EQ(sim->setting(0, 2), 1440);
}

TEST_F(SimWire, WritesAreKeptPerDeviceInBothFrameForms) {
    System s = defaultSystem(BoxType::Ql2, 2);
    // Marked on device 1 only, so that the answer to its long write shows the reset byte 0x01.
    s.devices[1].settings[6].resetOnWrite = true;
    boot(s);
    // Old form: '3' names setting 2 (no answer), the data frame '4' carries 1500.
    port->write(frame({0xFF, 'X', '3', 0x02, 0x00}));
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'Y', '4', 0xDC, 0x05}))), hex(frame({0xFF, 'Y', 0x88})));
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'Z', '1', 0x02, 0x00}))),
              hex(frame({0xFF, 'Z', 0x86, 0xDC, 0x05})));
    // Old RAM write to variable 13.
    port->write(frame({0xFF, 'X', '2', 0x0D, 0x00}));
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'Y', '4', 0x64, 0x00}))), hex(frame({0xFF, 'Y', 0x87})));
    EXPECT_EQ(sim->ram(0, 13), 100);
    // A data frame without an announced variable is not understood.
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'Z', '4', 0x64, 0x00}))), hex(frame({0xFF, 'Z', 0x80})));

    // Long form on device 1; device 0 keeps its values.
    port->xfer(hex("04 FF 41 01 01 BA"));
    struct Row {
        const char* what;
        Bytes request;
        Bytes answer;
    };
    // After '7' come the kind (1 for a setting, 0 for RAM), the index and the value, low byte
    // first. 0x88 and 0x87 accept, with 0x01 behind 0x88 when a reset is needed. 0x9B refuses:
    // 0x01 for a value out of range, 0x02 for a setting that does not exist. FF 0F is 4095, beyond
    // the 1700 that ends the setting's info frame.
    const Row rows[] = {
        {"setting 2 := 1500", {0xFF, 'X', '7', 1, 2, 0xDC, 0x05}, {0xFF, 'X', 0x88, 0x00}},
        {"setting 6 asks for a reset", {0xFF, 'Y', '7', 1, 6, 0x64, 0x00}, {0xFF, 'Y', 0x88, 0x01}},
        {"setting 2 above its maximum",
         {0xFF, 'Z', '7', 1, 2, 0xFF, 0x0F},
         {0xFF, 'Z', 0x9B, 0x01}},
        {"setting 70 does not exist", {0xFF, 'X', '7', 1, 70, 0x01, 0x00}, {0xFF, 'X', 0x9B, 0x02}},
        {"ram 13 := 50", {0xFF, 'Y', '7', 0, 13, 0x32, 0x00}, {0xFF, 'Y', 0x87, 0x00}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(hex(port->xfer(frame(r.request))), hex(frame(r.answer)));
    }
    EXPECT_EQ(sim->setting(1, 2), 1500);
    EXPECT_EQ(sim->setting(1, 6), 100);
    EXPECT_EQ(sim->ram(1, 13), 50);
    EXPECT_EQ(sim->ram(0, 13), 100);
    EXPECT_EQ(sim->setting(0, 6), 160);
    // Copied by value, so the list does not depend on how long the system it came from lives.
    const auto writes = sim->system().device(1)->writes;
    // Refused writes are recorded too, one entry for each row. The old-form writes went to device
    // 0 and are not in this list.
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_FALSE(writes[2].accepted);
    // A refused write keeps the value that was asked for, not the one still in force.
    EXPECT_EQ(writes[2].value, 0x0FFF);
}

TEST_F(SimWire, NobodyAnswersMonxAtAnAddressWithoutDevice) {
    boot();
    // The box itself echoes the selection, even though no device has address 5.
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'A', 0x01, 0x05}))), hex(frame({0xFF, 'A', 0x01, 0x05})));
    expectNoAnswer(frame({0xFF, 'X', '1', 0x02, 0x00}));
    // The request did reach the simulator and was recorded for address 5, so the silence comes
    // from the empty address and not from a lost frame.
    auto f = sim->waitFor(match::monx('1'), 1s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->address, 5);
}

// An ident request brings one answer even with two devices on the bus. Telling the found device to
// keep quiet lets the next one answer, until nobody is left.
TEST_F(SimWire, IdentDiscoveryFindsEachDeviceOnceThenFallsSilent) {
    boot();
    // An empty payload gives the two bytes 00 00: length 0, and a checksum of 0x100 that is cut to
    // 0.
    port->write(frame({})); // nothing: a zero length byte is a stray byte
    // Id 0 addresses all devices. The byte after command 0x01 is 0 to answer idents and 1 to keep
    // quiet.
    port->write(encodeRawFrame({0x21, 0, 0, 0, 0, 0x01, 0x00})); // all devices answer idents
    Bytes id0 = port->xfer(hex("06 21 00 00 00 00 00 C7"));
    EXPECT_EQ(hex(id0), "0B 20 00 01 00 4A 01 00 02 00 00 00 87");
    // Ids go low byte first: 00 01 00 4A is 0x4A000100.
    port->write(encodeRawFrame({0x21, 0x00, 0x01, 0x00, 0x4A, 0x01, 0x01})); // 0x4A000100 quiet
    EXPECT_EQ(hex(port->xfer(hex("06 21 00 00 00 00 00 C7"))),
              hex(frame({0x20, 0x01, 0x01, 0x00, 0x4A, 0x01, 0x01, 0x02, 0, 0, 0})));
    port->write(encodeRawFrame({0x21, 0x01, 0x01, 0x00, 0x4A, 0x01, 0x01}));
    expectNoAnswer(hex("06 21 00 00 00 00 00 C7"));
}

TEST_F(SimWire, BusConfigurationWriteMovesADevice) {
    boot();
    // Device 0x4A000101 gets configuration bytes ending in short address 7.
    port->write(
        encodeRawFrame({0x21, 0x01, 0x01, 0x00, 0x4A, 0x04, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 7}));
    EXPECT_EQ(hex(port->xfer(encodeRawFrame({0x21, 0x01, 0x01, 0x00, 0x4A, 0x05}))),
              hex(frame({0x20, 0x01, 0x01, 0x00, 0x4A, 0x02, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 7})));
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'F', 7, 7}))),
              hex(frame({0x20, 0x01, 0x01, 0x00, 0x4A, 0x02, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 7})));
    // The old address must be free: a device answering at both 1 and 7 would mean that it was
    // copied rather than moved.
    expectNoAnswer(frame({0xFF, 'F', 7, 1}));
    // The master's bitmap follows: addresses 0 and 7.
    EXPECT_EQ(hex(port->xfer(frame({0xFF, 'F', 7, 0}))),
              hex(frame({0x20, 0x00, 0x01, 0x00, 0x4A, 0x02, 0x01, 0x00, 0x81, 0, 0, 0, 0, 0, 0})));
}

TEST_F(SimWire, StatusFramesCarryTwoBytesBehindBitSevenOfTheLength) {
    System s = defaultSystem(BoxType::Ql2, 1);
    s.busAnswersWithStatus = true;
    s.statusBytes = {0x11, 0x22};
    boot(s);
    // The length counts payload and status bytes together: 2 + 2 = 4, with bit 7 set gives 0x84.
    // The sum 0x84 + 0x40 + 0x0A + 0x11 + 0x22 is 0x101, so the checksum is FF.
    sim->sendStatusFrame({0x40, 0x0A}, {0x11, 0x22});
    EXPECT_EQ(hex(port->readFrame()), "84 40 0A 11 22 FF");
    sim->sendStatusFrame({0x01, 0x02, 0x03}, {0x04, 0x05});
    EXPECT_EQ(hex(port->readFrame()), "85 01 02 03 04 05 6C"); // sum over all 7 bytes is 0
    // Info-frame answers come from the bus and so carry the status bytes; box answers do not.
    EXPECT_EQ(hex(port->xfer(hex("03 FF 46 00 B8"))),
              "91 20 00 01 00 4A 0C 28 05 00 00 00 7D 00 00 C8 11 22 53");
    EXPECT_EQ(hex(port->xfer(hex("02 FF 56 A9"))), hex(versionAnswer));
}

TEST_F(SimWire, UnaskedStatusFramesRepeatAtTheirInterval) {
    System s = defaultSystem(BoxType::Ql2, 1);
    s.statusIntervalMs = 20;
    s.statusPayload = {0x40, 0x02, 0x00, 0x00};
    s.statusBytes = {0x00, 0x01};
    boot(s);
    const Bytes expected = encodeStatusFrame({0x40, 0x02, 0x00, 0x00}, {0x00, 0x01});
    // Ties the encoder to known bytes first, so that the comparisons below do not merely check the
    // encoder against itself.
    EXPECT_EQ(hex(expected), "86 40 02 00 00 00 01 37");
    EXPECT_EQ(hex(port->readFrame()), hex(expected));
    // The second frame, equally unasked, shows the repetition; one alone could be a single frame
    // at start.
    EXPECT_EQ(hex(port->readFrame()), hex(expected));
    sim->modify([](System& sys) { sys.statusIntervalMs = 0; });
    const auto sent = sim->sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_TRUE(sent[0].unsolicited);
}

TEST_F(SimWire, LedsReportTheBusInitialisingAfterStartAndAfterReset) {
    System s = defaultSystem(BoxType::Ql2, 1);
    // Counts LED answers, not time: the first two carry 0x80 in the fourth byte after 'L', the
    // third carries 0.
    s.initLedAnswers = 2;
    boot(s);
    EXPECT_EQ(hex(port->xfer(hex("02 FF 4C B3"))), "08 FF 4C 01 00 00 80 00 00 2C");
    EXPECT_EQ(hex(port->xfer(hex("02 FF 4C B3"))), "08 FF 4C 01 00 00 80 00 00 2C");
    EXPECT_EQ(hex(port->xfer(hex("02 FF 4C B3"))), "08 FF 4C 01 00 00 00 00 00 AC");
    // 'R' answers with the version frame and starts the box over.
    port->xfer(hex("04 FF 41 01 01 BA"));
    // Address 1 was selected just before, yet the version frame ends in address 0, so the reset
    // has already put the selection back.
    EXPECT_EQ(hex(port->xfer(hex("02 FF 52 AD"))), hex(versionAnswer));
    // The reset also starts the count of initialising answers again, so 0x80 is back.
    EXPECT_EQ(hex(port->xfer(hex("02 FF 4C B3"))), "08 FF 4C 01 00 00 80 00 00 2C");
    EXPECT_EQ(sim->system().boxResets, 1u);
}

TEST_F(SimWire, Ql3AnswersItsOwnCommandsAndQl2IgnoresThem) {
    boot(defaultSystem(BoxType::Ql3, 1));
    EXPECT_EQ(hex(port->xfer(hex("02 FF 56 A9"))), "07 FF 56 1A DB 11 00 00 9E"); // 1170202
    EXPECT_EQ(hex(port->xfer(hex("03 FF 48 03 B3"))), "03 FF 48 03 B3");
    // The argument 03 of 'H' has two bits set, and both flags come out as 1.
    EXPECT_EQ(sim->system().panelDetect, 1);
    EXPECT_EQ(sim->system().standby, 1);
    EXPECT_EQ(hex(port->xfer(hex("02 FF 54 AB"))), "04 FF 54 00 00 A9");

    // Replaces the QL3 and its port, so the same two requests meet a QL2 that must stay silent.
    boot(defaultSystem(BoxType::Ql2, 1));
    expectNoAnswer(hex("03 FF 48 03 B3"));
    expectNoAnswer(hex("02 FF 54 AB"));
}

TEST_F(SimWire, DeviceRequestsAndBroadcasts) {
    System s = defaultSystem(BoxType::Ql2, 2);
    Device& d = s.devices[0];
    d.kwhSupported = true;
    d.kwh = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // Sixteen bytes do not fit one answer: they come back as 0x9E with the first eight and 0x9F
    // with the rest, each repeating the setting number 60.
    d.extraFlagAccess[60] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    s.devices[1].stateSupported = false;
    boot(s);
    struct Row {
        const char* what;
        Bytes request;
        std::vector<Bytes> answers;
    };
    // The order matters. The device state is read as 1 before the force to float makes it 3, and
    // the row selecting device 1 must come after those that use device 0. The refused state 4
    // leaves no trace in the requests checked at the end.
    const Row rows[] = {
        {"device state", {0xFF, 'X', 0x0E, 0}, {{0xFF, 'X', 0x94, 9, 1}}},
        {"force float", {0xFF, 'Y', 0x0E, 3}, {{0xFF, 'Y', 0x94, 9, 3}}},
        {"state 4 is not a charge state", {0xFF, 'Z', 0x0E, 4}, {{0xFF, 'Z', 0x80}}},
        {"kWh counters", {0xFF, 'X', 0x0F}, {{0xFF, 'X', 0x98, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}},
        {"read ram 4", {0xFF, 'Y', '0', 4, 0}, {{0xFF, 'Y', 0x85, 0x28, 0x05}}},
        {"read ram 20: not supported", {0xFF, 'Z', '0', 20, 0}, {{0xFF, 'Z', 0x90}}},
        {"read setting 68: not supported", {0xFF, 'X', '1', 68, 0}, {{0xFF, 'X', 0x91}}},
        {"setting 68 info, old form", {0xFF, 'Y', '5', 68, 0}, {{0xFF, 'Y', 0x89, 0, 0}}},
        {"serial number",
         {0xFF, 'Z', ';'},
         {{0xFF, 'Z', 0x9D, 0x78, 0x56, 0x34, 0x12, 0xF0, 0xDE, 0xBC, 0x9A, 0x57, 0x13, 0x42}}},
        {"passwords", {0xFF, 'X', ':', 1, 2, 3, 4, 5, 6, 7, 8}, {{0xFF, 'X', 0x9C}}},
        {"extra flag access of setting 60",
         {0xFF, 'Y', '<', 60, 0},
         {{0xFF, 'Y', 0x9E, 60, 1, 2, 3, 4, 5, 6, 7, 8},
          {0xFF, 'Y', 0x9F, 60, 9, 10, 11, 12, 13, 14, 15, 16}}},
        {"extra flag access of setting 0: none", {0xFF, 'Z', '<', 0, 0}, {{0xFF, 'Z', 0x80}}},
        {"unknown request", {0xFF, 'X', 0x77}, {{0xFF, 'X', 0x80}}},
        {"select device 1", {0xFF, 'A', 1, 1}, {{0xFF, 'A', 1, 1}}},
        {"device 1 has no device state", {0xFF, 'Y', 0x0E, 0}, {{0xFF, 'Y', 0x80}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        port->write(frame(r.request));
        for (const Bytes& a : r.answers)
            EXPECT_EQ(hex(port->readFrame()), hex(frame(a)));
    }
    // Frames that nobody answers: broadcasts, block request, snapshot trigger, device reset of
    // 0x4A000101 (its id goes as bits 16-23, 24-31, 0-7, 8-15).
    port->write(encodeRawFrame({0x38, 0x04, 0xC8, 0x00, 0x00}));
    // F6 FF FF is -10 as a signed little-endian number, so the sign must be kept; C8 00 00 in the
    // frame above is 200.
    port->write(encodeRawFrame({0x38, 0x05, 0xF6, 0xFF, 0xFF}));
    port->write(encodeRawFrame({0x21, 0, 0, 0, 0, 0x90, 0x03, 5}));
    port->write(frame({0xFF, 'F', 6, 0x0E, 0x10}));
    // The version answer read in here also marks that the four frames before it were handled
    // without an answer.
    expectNoAnswer(frame({0xFF, 'F', 8, 0x00, 0x4A, 0x01, 0x01}));
    // Taken after that answer, so the effects of the silent frames are already in this copy.
    const System now = sim->system();
    EXPECT_EQ(now.socBroadcasts, std::vector<uint32_t>{200});
    EXPECT_EQ(now.batteryCurrentBroadcasts, std::vector<int32_t>{-10});
    EXPECT_EQ(now.blockBusActivity, std::vector<uint8_t>{5});
    EXPECT_EQ(now.snapshotTriggers, 1u);
    EXPECT_EQ(now.devices[0].resets, 0u);
    EXPECT_EQ(now.devices[1].resets, 1u);
    EXPECT_EQ(now.devices[0].subState, 3);
    EXPECT_EQ(now.devices[0].chargeStateRequests, std::vector<uint8_t>{3});
    ASSERT_EQ(now.devices[0].passwords.size(), 1u);
    EXPECT_EQ(now.devices[0].passwords[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST_F(SimWire, PasswordsStayOutOfTheLog) {
    boot();
    // The simulator's thread goes on logging (status frames, timers) until the fixture stops
    // it, after this body's locals are gone: the sink owns what it writes to.
    struct Captured {
        std::mutex mu;
        // Written on the simulator's thread and read by the test, hence the mutex beside it.
        std::vector<std::string> lines;
    };
    auto captured = std::make_shared<Captured>();
    sim->setLog([captured](const std::string& l) {
        std::lock_guard<std::mutex> lock(captured->mu);
        captured->lines.push_back(l);
    });
    port->xfer(frame({0xFF, 'X', ':', 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
    port->xfer(hex("02 FF 56 A9")); // the log line of the first frame precedes this answer
    std::vector<std::string> lines;
    {
        // The lines are copied under the lock and checked without it, so a failing check does not
        // hold up the logging thread.
        std::lock_guard<std::mutex> lock(captured->mu);
        lines = captured->lines;
    }
    ASSERT_FALSE(lines.empty());
    // Length, command letter and request code stay readable; the eight password bytes are masked.
    EXPECT_NE(lines[0].find("0B FF 'X 3A ** ** ** ** ** ** ** **"), std::string::npos) << lines[0];
    // A1 is the first password byte and occurs in no other byte of the two exchanges, so finding
    // it would mean a leak.
    for (const std::string& l : lines)
        EXPECT_EQ(l.find("A1"), std::string::npos) << l;
}

} // namespace
