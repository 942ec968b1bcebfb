// The quiet search listens before it pings: 5 s on a silent port, 10 s when TEXT blocks arrive
// but every one is damaged; a port where nothing could be read is skipped without a ping.
#include "sim/nxdirect/nxd_sim.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;

namespace {

struct Listened {
    int code = -1;
    std::string out;
};

Listened listen(NxdSim& sim) {
    nxtest::Process sfu(nxtest::binPath("sfu"), {"-s", sim.ptyPath(), "-q", "-v"});
    Listened l;
    l.code = sfu.exitCode(30000ms);
    l.out = sfu.out();
    return l;
}

std::unique_ptr<NxdSim> startSim(std::chrono::milliseconds period) {
    NxdSimOptions options;
    options.profile = NxdSimProfile::SolarCharger;
    options.textPeriod = period;
    return NxdSim::start(options);
}

} // namespace

TEST(SfuQuietSearch, SilentPortIsSkippedWithoutAPing) {
    auto sim = startSim(500ms);
    ASSERT_TRUE(sim);
    sim->setSilent(true);
    const Listened l = listen(*sim);
    EXPECT_EQ(l.code, 3) << l.out;
    EXPECT_NE(l.out.find("dictionary entries=0"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("nothing heard, skipping port"), std::string::npos) << l.out;
    EXPECT_EQ(sim->countRequests(NxdSimMatch{.command = 1, .validOnly = false}), 0u);
}

TEST(SfuQuietSearch, DamagedBlocksDoubleTheListening) {
    auto sim = startSim(500ms);
    ASSERT_TRUE(sim);
    sim->corruptEveryBlock(true);
    const Listened l = listen(*sim);
    EXPECT_EQ(l.code, 3) << l.out;
    EXPECT_NE(l.out.find("invalid TEXT checksum received, ignoring"), std::string::npos);
    EXPECT_NE(l.out.find("nothing heard, skipping port"), std::string::npos) << l.out;
    // The listening ends on whole seconds of the wall clock, so 10 s of it end after at least
    // 9 s of the program's clock, which stamps the line.
    const size_t at = l.out.find(" INF.devicefinder: dictionary entries=0");
    ASSERT_NE(at, std::string::npos) << l.out;
    ASSERT_GE(at, 7u);
    EXPECT_GE(std::stod(l.out.substr(at - 7, 7)), 9.0) << l.out.substr(at - 7, 60);
    EXPECT_EQ(sim->countRequests(NxdSimMatch{.command = 1, .validOnly = false}), 0u);
}
