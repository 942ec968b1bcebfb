// Every command of the device and bootloader set against the simulated device: the request
// lines, the accepted replies, the attempts and the results.
#include "hex_proto.hpp"
#include "sfu_capture.hpp"
#include "sfu_sim_link.hpp"

#include "tests/support/wait.hpp"

#include <boost/exception/get_error_info.hpp>

using namespace nxdirect;
using namespace std::chrono_literals;

namespace {

// Calls HexProto over a link to the simulator and compares the result, the request lines the
// simulator recorded and the state it ended up in. proto() builds a new HexProto for each call, so
// whatever has to last between calls lives in the link or the simulator. A test first shapes the
// simulator through boot() or sim, then sends commands, then reads lines() or bootState(). Tests
// of erase, program, the nonce, the unique id and baud changes call toBootloader() before the
// command.
class HexProtoTest : public sfutest::SimLinkTest {
  protected:
    HexProto proto() { return HexProto(*link); }
    void toBootloader() {
        boot([](NxdSimBootState& b) { b.inBoot = true; });
    }
};

} // namespace

TEST_F(HexProtoTest, PingReadsTheVersionWord) {
    uint16_t version = 0;
    ASSERT_TRUE(proto().ping(version, 3, 1s));
    uint16_t expected = 0;
    sim->withDevice([&](NxdSimDevice& d) { expected = nxdSimVersionWord(d); });
    EXPECT_EQ(version, expected);
    // A ping reply without its version word.
    boot([](NxdSimBootState& b) { b.shortReplies = 1; });
    // A marker value: a failed ping has to leave the caller's variable as it was, which a zero
    // could not show.
    version = 0x1234;
    EXPECT_FALSE(proto().ping(version, 3, 1s));
    EXPECT_EQ(version, 0x1234);
}

TEST_F(HexProtoTest, PingOfASilentDeviceThrowsNoResponse) {
    sim->setSilent(true);
    uint16_t version = 0;
    // Caught by hand because EXPECT_THROW could not look at the text attached to the exception.
    try {
        proto().ping(version, 10, 100ms);
        FAIL() << "no exception";
    } catch (const no_response& e) {
        // boost returns a pointer to the stored const char*, hence the double pointer, and null
        // when the tag was never attached.
        const char* const* what = boost::get_error_info<tag_what>(e);
        ASSERT_NE(what, nullptr);
        EXPECT_STREQ(*what, "no response");
    }
    EXPECT_EQ(lines(), std::vector<std::string>(10, ":154"));
}

TEST_F(HexProtoTest, RegisterRead) {
    HexMsg reply;
    ASSERT_EQ(proto().getRegister(0x0100, reply), 0);
    // The register goes out low byte first, and the last byte brings the sum to 0x55: 07 + 00 + 01
    // + 4D = 55.
    EXPECT_EQ(lines().back(), ":700014D");
    uint16_t pid = 0;
    // The reply comes back positioned at the value, so command, register and flags need no
    // skipping here.
    reply.readU16(pid);
    EXPECT_EQ(pid, 0xA053);
    // A text register as text.
    sim->defineRegister({.id = 0x010B,
                         .type = NxdSimType::Bytes,
                         .bytes = {'M', 'P', 'P', 'T', 0, 0},
                         .writable = false});
    ASSERT_EQ(proto().getRegister(0x010B, reply), 0);
    // The two zero bytes at the end of the register are not part of the text.
    EXPECT_EQ(reply.payloadText(), "MPPT");
    // Unknown register (flags), a reply for another register, the bootloader's "not known".
    EXPECT_EQ(proto().getRegister(0x7777, reply), kKwbNoReply);
    boot([](NxdSimBootState& b) { b.wrongReplies = 1; });
    EXPECT_EQ(proto().getRegister(0x0100, reply), kKwbNoReply);
    toBootloader();
    EXPECT_EQ(proto().getRegister(0x0100, reply), kKwbNoReply);
}

TEST_F(HexProtoTest, RegisterReadOfASilentDeviceReturnsInsteadOfThrowing) {
    sim->setSilent(true);
    HexMsg reply;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(proto().getRegister(0x0100, reply), kKwbNoReply);
    // Three attempts of about a second each. Unlike ping(), the call reports silence through its
    // return code, so callers have to test it.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(lines().size(), 3u);
    sim->setSilent(false);
    // One frame error for each of the three attempts, so the result tells bad reception from
    // silence.
    boot([](NxdSimBootState& b) { b.frameErrors = 3; });
    int result = 0;
    sfutest::captureStdout([&] { result = proto().getRegister(0x0100, reply); });
    EXPECT_EQ(result, kKwbReceptionError);
}

TEST_F(HexProtoTest, RegisterWrite) {
    // The charge voltage of the solar profile is writable.
    std::optional<uint16_t> id;
    sim->withDevice([&](NxdSimDevice& d) {
        for (const auto& [reg, r] : d.regs) {
            // The !id test keeps the first match, so later writable registers do not replace it.
            if (r.writable && r.type == NxdSimType::Un16 && !id) {
                id = reg;
            }
        }
    });
    ASSERT_TRUE(id);
    uint16_t value = 0;
    sim->withDevice([&](NxdSimDevice& d) {
        // Clamping keeps the value legal even when the range holds a single number: with min = max
        // = 5, min + 1 = 6 comes back to 5.
        value = static_cast<uint16_t>(
            std::clamp<int64_t>(d.regs[*id].min + 1, d.regs[*id].min, d.regs[*id].max));
    });
    EXPECT_TRUE(proto().setRegister(*id, value));
    EXPECT_EQ(sim->registerValue(*id), value);
    // Read-only and unknown registers come back with flags; a reply for another register does
    // not confirm the write.
    EXPECT_FALSE(proto().setRegister(0x0100, 0x1234));
    EXPECT_FALSE(proto().setRegister(0x7777, 1));
    boot([](NxdSimBootState& b) { b.wrongReplies = 1; });
    EXPECT_FALSE(proto().setRegister(*id, value));
    // Two reception errors, then the write goes through on the third attempt.
    boot([](NxdSimBootState& b) { b.frameErrors = 2; });
    sfutest::captureStdout([&] { EXPECT_TRUE(proto().setRegister(*id, value)); });
}

TEST_F(HexProtoTest, DeviceIdRestartAndUniqueId) {
    uint16_t pid = 0;
    ASSERT_TRUE(proto().getDeviceId(pid));
    EXPECT_EQ(pid, 0xA053);
    const size_t before = lines().size();
    EXPECT_TRUE(proto().restart());
    // Polled, because restart() may return before the simulator has recorded the line.
    EXPECT_TRUE(nxtest::waitUntil([&] { return lines().size() == before + 1; }, 2s));
    EXPECT_EQ(lines().back(), ":64F");
    toBootloader();
    uint8_t buf[16] = {};
    int count = 0;
    ASSERT_TRUE(proto().getUniqueId(buf, sizeof buf, count));
    EXPECT_EQ(count, 8);
    EXPECT_EQ(buf[0], 0x10);
    EXPECT_EQ(buf[7], 0xFE);
    // The count is limited to the capacity less two, up to the eight id bytes: 16 gives 8, 4 gives
    // 2 and 0 gives -2. The call still returns true, so callers must check the count before using
    // it as a length.
    ASSERT_TRUE(proto().getUniqueId(nullptr, 0, count));
    EXPECT_EQ(count, -2);
    ASSERT_TRUE(proto().getUniqueId(buf, 4, count));
    EXPECT_EQ(count, 2);
}

TEST_F(HexProtoTest, EnterBootUntilTheBootloaderAnswers) {
    boot([](NxdSimBootState& b) { b.config.ignoreEnterBoot = 1; });
    uint16_t version = 0;
    ASSERT_TRUE(proto().enterBoot(version, 10, 5, 200ms));
    // The first request is ignored and the second one works.
    EXPECT_EQ(lines(0x0).size(), 2u);
    // Command 0, five pairs A5 5A and the check byte: 5 * FF = 4FB, plus 5A is 555, low byte 55.
    EXPECT_EQ(lines(0x0).front(), ":0A55AA55AA55AA55AA55A5A");
    EXPECT_TRUE(bootState().inBoot);
    uint16_t pinged = 0;
    ASSERT_TRUE(proto().ping(pinged, 3, 1s));
    EXPECT_EQ(pinged, 0x0150);
}

TEST_F(HexProtoTest, EnterBootGivesUpWhenTheApplicationStays) {
    boot([](NxdSimBootState& b) { b.config.ignoreEnterBoot = kNxdSimNever; });
    uint16_t version = 0;
    EXPECT_FALSE(proto().enterBoot(version, 10, 5, 200ms));
    EXPECT_EQ(lines(0x0).size(), 10u);
    // The version is still the application's. A bootloader word such as 0x0150 lies below 0x4000.
    EXPECT_GE(version, 0x4000);
    // With zero attempts the call fails without sending another enter-boot line.
    EXPECT_FALSE(proto().enterBoot(version, 0, 5, 200ms));
    EXPECT_EQ(lines(0x0).size(), 10u);
}

TEST_F(HexProtoTest, EraseProgramAndNonceInTheBootloader) {
    toBootloader();
    // The first two bytes are the address, low byte first, so 00 40 is 0x4000. The other four are
    // the data stored there.
    const std::vector<uint8_t> block = {0x00, 0x40, 0xDE, 0xAD, 0xBE, 0xEF};
    EXPECT_FALSE(proto().program(block)); // before the erase: reply 6
    ASSERT_TRUE(proto().erase(0));
    EXPECT_EQ(lines(0x2).back(), ":2000053");
    ASSERT_TRUE(proto().program(block));
    EXPECT_EQ(lines(0x5).back(), ":50040DEADBEEFD8");
    std::vector<uint8_t> nonce(41, 0xA5);
    nonce[0] = 0x01;
    ASSERT_TRUE(proto().setNonce(nonce));
    const NxdSimBootState b = bootState();
    // One block after two program() calls: the one refused before the erase left nothing behind.
    ASSERT_EQ(b.blocks.size(), 1u);
    EXPECT_EQ(b.blocks[0].address, 0x4000);
    EXPECT_EQ(b.blocks[0].data, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(b.nonce, nonce);
    // A refused block gives false, not an exception.
    boot([](NxdSimBootState& s) { s.config.refuseBlock = 1; });
    EXPECT_FALSE(proto().program(block));
}

TEST_F(HexProtoTest, EraseWithFrameErrorsEveryTimeThrows) {
    toBootloader();
    boot([](NxdSimBootState& b) { b.frameErrors = 3; });
    sfutest::captureStdout([&] { EXPECT_THROW(proto().erase(0), no_response); });
    // All three attempts were sent before the exception. Here reception errors throw, while
    // getRegister() returns a code for them.
    EXPECT_EQ(lines(0x2).size(), 3u);
}

TEST_F(HexProtoTest, RandomValueOnlyFromBootloadersThatHaveOne) {
    toBootloader();
    uint8_t buf[40] = {};
    int count = 0;
    EXPECT_FALSE(proto().getRandomValue(buf, sizeof buf, count)); // "not known"
    boot([](NxdSimBootState& b) { b.config.answersRandom = true; });
    EXPECT_TRUE(proto().getRandomValue(buf, sizeof buf, count));
    EXPECT_EQ(count, 8);
}

TEST_F(HexProtoTest, BaudChangeMovesBothEndsOfTheLine) {
    toBootloader();
    RateSetting r;
    ASSERT_TRUE(link->baudDivisor(115200, 4, r));
    ASSERT_TRUE(proto().changeBaudrate(r));
    // Command 9, then the br0 and mctl of the chosen setting (0B and 00), then the check byte: 09
    // + 0B + 00 + 41 = 55.
    EXPECT_EQ(lines(0x9).back(), ":90B0041");
    // Port, line and device must all agree, or the ping below would go unheard.
    EXPECT_EQ(link->getBaudrate(), 115200u);
    EXPECT_EQ(sim->lineRate(), 115200u);
    EXPECT_EQ(bootState().rate, 115200u);
    uint16_t version = 0;
    EXPECT_TRUE(proto().ping(version, 3, 1s)); // both at 115200
    // Back to 19200 the same way.
    ASSERT_TRUE(link->baudDivisor(19200, 4, r));
    ASSERT_TRUE(proto().changeBaudrate(r));
    EXPECT_EQ(link->getBaudrate(), 19200u);
    EXPECT_TRUE(proto().ping(version, 3, 1s));
}

TEST_F(HexProtoTest, DeviceAtAnotherRateHearsNoise) {
    toBootloader();
    RateSetting r;
    ASSERT_TRUE(link->baudDivisor(57600, 4, r));
    ASSERT_TRUE(proto().changeBaud(r)); // the device moves, the port does not
    uint16_t version = 0;
    EXPECT_THROW(proto().ping(version, 2, 200ms), no_response);
    const auto records = sim->requests();
    // The request did arrive and was recorded, which tells a rate mismatch from a device that is
    // silent.
    EXPECT_EQ(records.back().answer, NxdSimAnswer::WrongRate);
}

TEST_F(HexProtoTest, RefusedBaudChangeKeepsThePortSpeed) {
    toBootloader();
    boot([](NxdSimBootState& b) { b.frameErrors = 3; });
    RateSetting r;
    ASSERT_TRUE(link->baudDivisor(115200, 4, r));
    sfutest::captureStdout([&] { EXPECT_THROW(proto().changeBaudrate(r), no_response); });
    // The port may move only after the device has confirmed. Otherwise the two ends would run at
    // different rates and lose each other.
    EXPECT_EQ(link->getBaudrate(), 19200u);
    EXPECT_EQ(bootState().rate, 19200u);
}
