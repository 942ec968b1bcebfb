// GPIO lines through sysfs, with the sysfs folder pointed at a folder of the test.
#include "ql2/ql2_host_io.hpp"
#include "ql2_gpio_dir.hpp"
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

namespace {

using namespace ql2test;
namespace fs = std::filesystem;

class HostIoTest : public StackTest {
  protected:
    std::unique_ptr<GpioDir> gpio;
    fs::path dir;
    void SetUp() override {
        StackTest::SetUp();
        gpio = std::make_unique<GpioDir>("ql2_host_io_test");
        dir = gpio->path();
    }
    void TearDown() override {
        gpio.reset();
        StackTest::TearDown();
    }
    std::string level(const char* line) { return gpio->level(line); }
    int writes(const char* text) {
        int n = 0;
        for (size_t at = logText.find(text); at != std::string::npos;
             at = logText.find(text, at + 1))
            ++n;
        return n;
    }
};

TEST_F(HostIoTest, WritesTheLevelsOfBothLines) {
    pltHostIoSetEnabled(1);
    pltHostIoInit();
    // The standby line starts at 0 as last written: releasing it again writes nothing.
    EXPECT_EQ(level("gpio74"), "x");
    pltHostIoBusPower(1);
    EXPECT_EQ(level("gpio74"), "1");
    pltHostIoBusPower(1);
    EXPECT_EQ(writes("turn nxbus power on"), 1);
    pltHostIoBusPower(0);
    EXPECT_EQ(level("gpio74"), "0");
    EXPECT_EQ(writes("no longer forcing nxbus power to be on"), 1);

    pltHostIoQl3Reset(1);
    EXPECT_EQ(level("gpio76"), "1");
    pltHostIoQl3Reset(0);
    EXPECT_EQ(level("gpio76"), "0");
    EXPECT_EQ(writes("turn ql3 off"), 1);
    EXPECT_EQ(writes("turn ql3 on"), 1);
}

TEST_F(HostIoTest, ForcingPowerIsRefusedWithAnAuxiliaryDevice) {
    pltHostIoSetEnabled(1);
    pltHostIoInit();
    nxbusSystem.rqtId = 0x11223344;
    pltHostIoBusPower(1);
    EXPECT_EQ(level("gpio74"), "x");
    EXPECT_NE(logText.find("trying to control Nx.Bus power when BMS/RKP is present"),
              std::string::npos);
}

TEST_F(HostIoTest, WithoutTheOptionNothingIsTouched) {
    pltHostIoSetEnabled(0);
    fs::remove_all(dir); // would end the program if it were opened
    pltHostIoInit();
    pltHostIoBusPower(1);
    pltHostIoQl3Reset(1);
    EXPECT_FALSE(fs::exists(dir));
    // The default follows --use-hw-io-lines, which this test binary was not given.
    pltHostIoSetEnabled(-1);
    EXPECT_FALSE(pltHostIoEnabled());
    EXPECT_STREQ((pltHostIoSetRoot(nullptr), pltHostIoRoot()), "/sys/class/gpio");
}

// A threadsafe death test's child runs the test again from its start, with a folder of its own
// (named by its pid), and ends in exit() before any teardown: it removes that folder on its way
// out.
void removeAtExit(const fs::path& folder) {
    static fs::path path;
    path = folder;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    });
}

TEST_F(HostIoTest, MissingLinesEndTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    pltHostIoSetEnabled(1);
    fs::remove_all(dir / "gpio76");
    // The message goes to standard output; the death test reads standard error.
    EXPECT_EXIT((removeAtExit(dir), dup2(2, 1), pltHostIoInit()), ::testing::ExitedWithCode(1),
                "Cannot open ql3 reset line\\.");
    fs::create_directories(dir / "gpio76");
    std::ofstream(dir / "gpio76/value") << "x";
    fs::remove_all(dir / "gpio74");
    EXPECT_EXIT((removeAtExit(dir), dup2(2, 1), pltHostIoInit()), ::testing::ExitedWithCode(1),
                "Cannot open nxbus standby line\\.");
}

} // namespace
