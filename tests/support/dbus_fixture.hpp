#pragma once
// A GoogleTest fixture with a private dbus-daemon and a client connected to it, for the
// end-to-end tests of every program that publishes on D-Bus:
//
//   class BusgateE2eTest : public nxtest::DbusTest {};
//   TEST_F(BusgateE2eTest, PublishesTheSystem) {
//       nxtest::Process p(nxtest::binPath("busgate"), {"--dbus", bus.address(), ...});
//       ASSERT_TRUE(client.waitForName("com.rizovovodivaz.nxbus.ttyS0", 10s));
//       ...
//   }

#include "tests/support/dbus_client.hpp"
#include "tests/support/dbus_daemon.hpp"

#include <gtest/gtest.h>

namespace nxtest {

class DbusTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(bus.start()) << bus.error();
        ASSERT_TRUE(client.connect(bus.address())) << client.error();
    }

    DbusDaemon bus;
    DbusClient client;
};

} // namespace nxtest
