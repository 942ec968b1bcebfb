// The quiet search listens before it pings: 5 s on a silent port, 10 s when TEXT blocks arrive
// but every one is damaged; a port where nothing could be read is skipped without a ping.
#include "sim/nxdirect/nxd_sim.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <functional>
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

// A solar charger sending a TEXT block every 500 ms, with `fault` applied, heard out by a quiet
// search that skips the port without a ping; the run's output.
std::string listenAndSkip(const std::function<void(NxdSim&)>& fault) {
    NxdSimOptions options;
    options.profile = NxdSimProfile::SolarCharger;
    options.textPeriod = 500ms;
    auto sim = NxdSim::start(options);
    if (!sim) {
        ADD_FAILURE() << "simulator did not start";
        return {};
    }
    fault(*sim);
    const Listened l = listen(*sim);
    EXPECT_EQ(l.code, 3) << l.out;
    EXPECT_NE(l.out.find("nothing heard, skipping port"), std::string::npos) << l.out;
    EXPECT_EQ(sim->countRequests(NxdSimMatch{.command = 1, .validOnly = false}), 0u);
    return l.out;
}

} // namespace

TEST(SfuQuietSearch, SilentPortIsSkippedWithoutAPing) {
    const std::string out = listenAndSkip([](NxdSim& sim) { sim.setSilent(true); });
    EXPECT_NE(out.find("dictionary entries=0"), std::string::npos) << out;
}

TEST(SfuQuietSearch, DamagedBlocksDoubleTheListening) {
    const std::string out = listenAndSkip([](NxdSim& sim) { sim.corruptEveryBlock(true); });
    EXPECT_NE(out.find("invalid TEXT checksum received, ignoring"), std::string::npos);
    // The listening ends on whole seconds of the wall clock, so 10 s of it end after at least
    // 9 s of the program's clock, which stamps the line.
    const size_t at = out.find(" INF.devicefinder: dictionary entries=0");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_GE(at, 7u);
    EXPECT_GE(std::stod(out.substr(at - 7, 7)), 9.0) << out.substr(at - 7, 60);
}
