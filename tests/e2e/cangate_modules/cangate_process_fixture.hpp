#pragma once
// cangate as a process on a private virtual bus, with the settings stand-in and a private
// dbus-daemon, read as another process on the controller would.
#include "tests/support/can_process_fixture.hpp"

namespace cgtest {

class CangateProcessTest : public nxtest::CanProcessTest {
  protected:
    static constexpr nxtest::Ms kWait{15000};
    static constexpr const char* kSettings = kSettingsService;

    CangateProcessTest() { wait = kWait; }

    void SetUp() override {
        nxtest::CanProcessTest::SetUp();
        startSettings();
        // Twice verbose: the info lines (found, switching master) are looked for too.
        ASSERT_TRUE(startProgram("cangate", {"-v", "-v"}).started());
    }
};

} // namespace cgtest
