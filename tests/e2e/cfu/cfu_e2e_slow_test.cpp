// cfu against a device that falls silent at each stage of the update: every wait ends, each
// with its code. These run for the protocol's own timeouts (15 s a stage, 30 s for a restart).
#include "cfu_kit.hpp"

using namespace cfukit;

namespace {

// No device is started here, so nothing ever answers at 0x30, and the missing device is what ends
// the run with 1.
TEST_F(CfuTest, ADeviceThatIsNotThereIsNotFound) {
    auto p = cfu({"-n", "0x30", "-f", file("u.bin", "x")});
    EXPECT_EQ(p->exitCode(nxtest::Ms{15000}), 1) << p->out();
    EXPECT_NE(p->out().find("Error: Device not found\r\n"), std::string::npos) << p->out();
}

TEST_F(CfuTest, PanicModeAsksWithTheWildcardForAWhileAndGivesUp) {
    auto p = cfu({"--panic", "-n", "0x22", "-f", file("u.bin", "x")});
    EXPECT_EQ(p->exitCode(nxtest::Ms{15000}), 1) << p->out();
    EXPECT_NE(p->out().find("Error: No device answered the panic request\r\n"), std::string::npos)
        << p->out();
}

// One row of the table: where the simulated device goes quiet, and the exit code and output cfu
// must end with. dropAck is the number of the packet whose acknowledgement is held back, 0 in the
// rows that lose none.
struct Silence {
    const char* label;
    simcan::UpdSilence silence;
    unsigned dropAck;
    int exitCode;
    const char* text;
};

// GoogleTest finds this by the argument's type and prints the label in failure messages instead of
// the struct's raw bytes.
void PrintTo(const Silence& s, std::ostream* os) {
    *os << s.label;
}

class CfuSilence : public CfuTest, public ::testing::WithParamInterface<Silence> {};

TEST_P(CfuSilence, EndsWithItsCode) {
    const Silence& s = GetParam();
    auto c = deviceConfig(hub.socket());
    c.imageSize = 2000;
    c.silence = s.silence;
    c.silentAfterPackets = 3;
    c.dropAckOfPacket = s.dropAck;
    startDevice(c);
    auto p = cfu({"-n", "0x22", "-f", file("u.bin", std::string(2000, 'x'))});
    // The limit has to exceed the longest of cfu's own timeouts, the 30 s it gives a restart, or
    // the Restart row would fail before cfu reports its code 4.
    EXPECT_EQ(p->exitCode(nxtest::Ms{45000}), s.exitCode) << p->out();
    EXPECT_NE(p->out().find(s.text), std::string::npos) << p->out();
}

INSTANTIATE_TEST_SUITE_P(
    Stages, CfuSilence,
    ::testing::Values(Silence{"Begin", simcan::UpdSilence::AtBegin, 0, 2, "ERROR (FFFE)\r\n"},
                      Silence{"Identity", simcan::UpdSilence::AtIdentity, 0, 2, "ERROR (FFFE)\r\n"},
                      Silence{"Data", simcan::UpdSilence::AtData, 0, 2, "ERROR (FFFE)\r\n"},
                      Silence{"LostAck", simcan::UpdSilence::None, 2, 2, "ERROR (FFFE)\r\n"},
                      Silence{"Restart", simcan::UpdSilence::AtRestart, 0, 4,
                              "Error: Device did not restart after the update\r\n"}),
    [](const auto& info) { return std::string(info.param.label); });

} // namespace
