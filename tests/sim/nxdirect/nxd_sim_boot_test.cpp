// The simulated bootloader against lines written out by hand from the protocol: the hand-over
// with the guard word, the bootloader's answers, the line rate it checks, and the restart into
// the programmed image.
#include "pty_peer.hpp"
#include "sim/nxdirect/nxd_sim.hpp"
#include "sim/nxdirect/nxd_sim_device.hpp"

#include <gtest/gtest.h>

#include <termios.h>

using namespace std::chrono_literals;

namespace {

class NxdSimBootTest : public ::testing::Test {
  protected:
    void SetUp() override {
        NxdSimOptions o;
        o.profile = NxdSimProfile::SolarCharger;
        o.textPeriod = std::chrono::hours(1);
        sim = NxdSim::start(o);
        ASSERT_TRUE(sim);
        peer = std::make_unique<PtyPeer>(sim->ptyPath());
        ASSERT_TRUE(peer->ok());
        peer->nextBlock(); // the block sent at the start
    }

    // Sends a line and returns the HEX answer, or none.
    std::optional<std::string> ask(const std::string& line,
                                   std::chrono::milliseconds wait = 1000ms) {
        const uint64_t before = sim->lastSeq();
        EXPECT_TRUE(peer->write(line + "\n"));
        NxdSimMatch any;
        any.after = before;
        any.validOnly = false;
        EXPECT_TRUE(sim->waitForRequest(any, 2s)) << line;
        return peer->nextHex(wait);
    }

    void setRate(speed_t speed) {
        termios tio{};
        ASSERT_EQ(::tcgetattr(peer->fd(), &tio), 0);
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        ASSERT_EQ(::tcsetattr(peer->fd(), TCSANOW, &tio), 0);
    }

    NxdSimBootState state() {
        NxdSimBootState b;
        sim->withDevice([&](NxdSimDevice& d) { b = d.boot; });
        return b;
    }

    std::unique_ptr<NxdSim> sim;
    std::unique_ptr<PtyPeer> peer;
};

} // namespace

TEST_F(NxdSimBootTest, GuardWordHandsOverToTheBootloader) {
    const auto app = ask(":154");
    ASSERT_TRUE(app);
    ASSERT_EQ(app->substr(0, 2), ":5");
    // A wrong guard word is ignored; the right one is answered and hands over.
    EXPECT_FALSE(ask(":00000000000000000000055", 300ms));
    EXPECT_FALSE(state().inBoot);
    const auto done = ask(":0A55AA55AA55AA55AA55A5A");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->substr(0, 2), ":1");
    EXPECT_EQ(done->substr(2, 4), app->substr(2, 4)); // with the application's version word
    EXPECT_TRUE(state().inBoot);
    EXPECT_EQ(ask(":154"), ":55001FF"); // the bootloader's own word, 0x0150
    EXPECT_EQ(ask(":B4A"), ":352");     // no random value in this bootloader
    EXPECT_EQ(ask(":C01020343"), ":154");
    EXPECT_EQ(state().nonce, (std::vector<uint8_t>{1, 2, 3}));
    // The bootloader sends no TEXT.
    sim->setTextPeriod(20ms);
    EXPECT_FALSE(peer->nextBlock(300ms));
}

TEST_F(NxdSimBootTest, DivisorsChangeTheRateTheDeviceListensAt) {
    sim->withDevice([](NxdSimDevice& d) { d.boot.inBoot = true; });
    EXPECT_EQ(ask(":90B0041"), ":154"); // 115200 for a solar charger, answered at 19200
    EXPECT_EQ(state().rate, 115200u);
    EXPECT_FALSE(ask(":154", 300ms)); // the host still at 19200: noise to the device
    EXPECT_EQ(sim->requests().back().answer, NxdSimAnswer::WrongRate);
    setRate(B115200);
    EXPECT_EQ(sim->lineRate(), 115200u);
    EXPECT_EQ(ask(":154"), ":55001FF");
    EXPECT_EQ(ask(":941000B"), ":154"); // back to 19200
    setRate(B19200);
    EXPECT_EQ(ask(":154"), ":55001FF");
    EXPECT_EQ(state().rateChanges, (std::vector<uint32_t>{115200, 19200}));
    // A divisor pair of the battery monitor's table means nothing to a solar charger.
    EXPECT_EQ(ask(":9DAAAC8"), ":352");
}

TEST_F(NxdSimBootTest, EraseProgramAndRestartIntoTheNewImage) {
    sim->withDevice([](NxdSimDevice& d) {
        d.boot.inBoot = true;
        d.boot.config.imageVersion = 0x4160;
    });
    EXPECT_EQ(ask(":50040DEADBEEFD8"), ":64F"); // a block before the erase is refused
    EXPECT_EQ(ask(":2000053"), ":154");
    EXPECT_EQ(ask(":50040DEADBEEFD8"), ":154");
    EXPECT_FALSE(ask(":64F", 300ms)); // a restart is not answered
    const NxdSimBootState b = state();
    EXPECT_FALSE(b.inBoot);
    ASSERT_EQ(b.blocks.size(), 1u);
    EXPECT_EQ(b.blocks[0].address, 0x4000);
    EXPECT_EQ(b.blocks[0].data, (std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}));
    EXPECT_EQ(ask(":154"), ":56041AF"); // the image's version word
}

TEST_F(NxdSimBootTest, FaultsForTheNextFrames) {
    sim->withDevice([](NxdSimDevice& d) { d.boot.frameErrors = 1; });
    EXPECT_EQ(ask(":154"), ":4AAAAFD"); // reception error
    sim->withDevice([](NxdSimDevice& d) { d.boot.shortReplies = 1; });
    EXPECT_EQ(ask(":154"), ":550"); // the ping reply without its word
    EXPECT_EQ(ask(":154")->substr(0, 2), ":5");
    sim->withDevice([](NxdSimDevice& d) {
        d.boot.inBoot = true;
        d.boot.config.silent = true;
    });
    EXPECT_FALSE(ask(":154", 300ms));
}
