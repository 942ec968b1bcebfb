// The slow end-to-end case: the link's watchdog needs 5 s of silence.
#include "dirgate_fixture.hpp"

using namespace std::chrono_literals;
using namespace dgtest;
using nxtest::DbusValue;

namespace {

// The link is lost 5 s after the device falls silent: the service says so, then the program
// ends for its supervisor to start it again.
TEST_F(DirgateTest, LostDeviceEndsWith130) {
    publish(NxdSimProfile::Generic, "com.rizovovodivaz.unknown.instance7");
    ASSERT_TRUE(waitText("/Connected", "1"));
    sim->setSilent(true);
    auto changed = client.waitPropertiesChanged("/Connected", 10s);
    ASSERT_TRUE(changed) << exitReport();
    EXPECT_EQ(changed->change("Value"), DbusValue::int32(0));
    EXPECT_EQ(gate->exitCode(kDeadline), 130) << exitReport();
    EXPECT_NE(gate->out().find("ERR.service: connection lost"), std::string::npos);
}

} // namespace
