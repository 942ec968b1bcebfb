// The update sequencer and the device finder in this process against the simulated device:
// the states and percentages a caller sees, the nonce block, the restarts of a verification that
// keeps finding the bootloader, and a port that cannot be opened again after the probe.
#include "sfu/src/device_finder.hpp"
#include "sfu/src/kwb_serial.hpp"
#include "sfu/src/updater.hpp"

#include "sim/nxdirect/nxd_sim.hpp"
#include "sim/nxdirect/nxd_sim_boot.hpp"
#include "sim/nxdirect/nxd_sim_device.hpp"
#include "tests/support/sfu_firmware_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

using namespace nxdirect;
using namespace std::chrono_literals;

namespace {

// Drives Updater and DeviceFinder against a fresh simulated device per test and checks their
// return codes together with what the device recorded. SetUp starts the simulator and gives its
// bootloader kImage as image version; file() puts the same number in the firmware id, and tree()
// turns that layout into the parsed form the update calls take. Updater tests call openLink first,
// while the finder opens the port itself. boot() then shows how far the device was taken.
constexpr uint16_t kImage = 0x4160;

class SfuUpdater : public ::testing::Test {
  protected:
    void SetUp() override {
        NxdSimOptions options;
        options.profile = NxdSimProfile::SolarCharger;
        options.textPeriod = 60000ms;
        options.linkPath = "/tmp/sfu_updater_test_" + std::to_string(::getpid());
        sim = NxdSim::start(options);
        ASSERT_TRUE(sim);
        sim->withDevice([](NxdSimDevice& d) { d.boot.config.imageVersion = kImage; });
    }
    void TearDown() override {
        if (link) {
            link->close();
        }
    }
    void openLink() {
        link = std::make_unique<KwbSerial>(sim->ptyPath());
        link->open();
    }
    // The layout is written as XML and read back by firmwareParse, so a test goes through the same
    // parser as a file.
    static FirmwareTree tree(const nxtest::SfuFirmwareLayout& layout) {
        FirmwareTree t;
        firmwareParse(nxtest::sfuFirmwareXml(layout), t);
        return t;
    }
    static nxtest::SfuFirmwareLayout file(size_t blocks) {
        nxtest::SfuFirmwareLayout layout;
        layout.id = std::to_string(kImage);
        layout.app = nxtest::sfuImageBlocks(blocks, 4);
        return layout;
    }
    NxdSimBootState boot() {
        NxdSimBootState state;
        // The state is copied inside the callback, so later assertions read a snapshot and not the
        // running device.
        sim->withDevice([&](NxdSimDevice& d) { state = d.boot; });
        return state;
    }

    // Declared before the link, so that it is destroyed after it and the pty outlives the
    // connection.
    std::unique_ptr<NxdSim> sim;
    std::unique_ptr<KwbSerial> link;
};

using Emission = std::pair<UpdateState, uint32_t>;

} // namespace

TEST_F(SfuUpdater, StatesAndPercentagesOfANoncePathUpdate) {
    openLink();
    Updater updater(link.get(), true, false, true, false, false, false);
    std::vector<Emission> seen;
    // The observer is connected before the update starts, or the first state, EnteringBootmode,
    // would be missed.
    updater.connect([&](UpdateState s, uint32_t p) { seen.emplace_back(s, p); });
    uint16_t version = 0;
    ASSERT_EQ(updater.updateDevice(tree(file(300)), version, 4), 0);
    EXPECT_EQ(version, kImage);
    EXPECT_EQ(updater.state(), UpdateState::NotUpdating);

    std::vector<UpdateState> states;
    std::vector<uint32_t> percentages;
    for (const auto& [s, p] : seen) {
        // A change of state comes with kNoPercentage; progress comes as a further call with the
        // state unchanged.
        if (p == kNoPercentage) {
            states.push_back(s);
        } else {
            EXPECT_EQ(s, UpdateState::Programming);
            percentages.push_back(p);
        }
    }
    EXPECT_EQ(states, (std::vector<UpdateState>{
                          UpdateState::EnteringBootmode, UpdateState::ErasingDevice,
                          UpdateState::Programming, UpdateState::StartingNewFirmware,
                          UpdateState::VerifyingNewVersion, UpdateState::UpdateSuccessful}));
    // 300 blocks: block 1 is 0.33 % and rounds to 0; every whole percentage once, 100 last.
    ASSERT_EQ(percentages.size(), 101u);
    // 300 blocks give only 101 reports, so a block whose rounded percentage equals the last one
    // reports nothing.
    EXPECT_EQ(percentages.front(), 0u);
    EXPECT_EQ(percentages.back(), 100u);
    EXPECT_EQ(boot().blocks.size(), 300u);
}

TEST_F(SfuUpdater, ContentTwoLeadsTheNonceWithARandomByte) {
    openLink();
    nxtest::SfuFirmwareLayout layout = file(2);
    layout.content = "2";
    layout.nonce = "010203045"; // an odd count leaves the last low digit 0
    Updater updater(link.get(), true, false, true, false, false, false);
    uint16_t version = 0;
    ASSERT_EQ(updater.updateDevice(tree(layout), version, 4), 0);
    const std::vector<uint8_t> nonce = boot().nonce;
    ASSERT_EQ(nonce.size(), 41u);
    EXPECT_NE(nonce[0], 0);
    // Nine digits fill five bytes behind the random one: 01 02 03 04, then the lone 5 as the high
    // digit of 0x50.
    EXPECT_EQ(std::vector<uint8_t>(nonce.begin() + 1, nonce.begin() + 6),
              (std::vector<uint8_t>{0x01, 0x02, 0x03, 0x04, 0x50}));
    EXPECT_EQ(std::count(nonce.begin() + 6, nonce.end(), 0), 35);
}

TEST_F(SfuUpdater, VerificationThatKeepsFindingTheBootloader) {
    openLink();
    nxtest::SfuFirmwareLayout layout =
        file(0); // nothing programmed: the bootloader restarts itself
    Updater updater(link.get(), true, false, true, false, false, false);
    std::vector<Emission> seen;
    updater.connect([&](UpdateState s, uint32_t p) { seen.emplace_back(s, p); });
    uint16_t version = 0;
    EXPECT_EQ(updater.updateDevice(tree(layout), version, 4), 93);
    // Each attempt reports VerifyingNewVersion once and restarts the bootloader once; after five
    // the update gives up with 93.
    EXPECT_EQ(boot().restarts, 5u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(),
                         Emission{UpdateState::VerifyingNewVersion, kNoPercentage}),
              5);
}

TEST_F(SfuUpdater, DamagedFileLeavesTheDeviceRunning) {
    openLink();
    nxtest::SfuFirmwareLayout layout = file(4);
    // The bad block comes last, behind four good ones, so a -1 with no boot entry shows that the
    // blocks are decoded before the device is touched.
    layout.app->push_back(nxtest::sfuBlockText("not base64!"));
    Updater updater(link.get(), true, false, true, false, false, false);
    uint16_t version = 0;
    EXPECT_EQ(updater.updateDevice(tree(layout), version, 4), -1);
    // A new layout drops the bad block from app; only the legacy copy is damaged now, by a line
    // break inside the text.
    layout = file(4);
    layout.legacy = layout.app;
    layout.legacy->push_back(nxtest::sfuBlockText("AB\nCD"));
    EXPECT_THROW(updater.updateLegacy(tree(layout), version, 4, "charger"), firmware_error);
    const NxdSimBootState state = boot();
    EXPECT_EQ(state.enterBoots, 0u);
    EXPECT_EQ(state.erases, 0u);
    EXPECT_FALSE(state.inBoot);
}

TEST_F(SfuUpdater, PortThatCannotBeOpenedAgainIsNoSuccess) {
    DeviceFinder finder;
    ASSERT_EQ(finder.checkPort(sim->portPath(), false), 1);
    ASSERT_EQ(finder.devices().front()->kind, DeviceKind::SolarCharger);
    // The probe has to succeed first: updateAll and resetAll work on the devices it found and must
    // open the port again.
    std::filesystem::remove(sim->portPath()); // the device is gone from its port
    EXPECT_EQ(finder.updateAll(tree(file(2)), true, false, true, 0, false, false), 26);
    EXPECT_EQ(finder.resetAll(), 26);
    EXPECT_EQ(boot().enterBoots, 0u);
}

TEST(SfuFinderText, CleanTextLastTokenAndTableRow) {
    EXPECT_EQ(cleanDeviceText("MPPT 75/15 \r\n\t"), "MPPT 75/15");
    // The length covers both 0xFF bytes and the text behind them; the result ends before the first
    // 0xFF.
    EXPECT_EQ(cleanDeviceText(std::string("HQ12\xFF\xFF junk", 11)), "HQ12");
    EXPECT_EQ(lastToken("hq1234, abc12"), "abc12");
    EXPECT_EQ(lastToken(" , \r\n"), "");
    EXPECT_EQ(lastToken("one"), "one");
    EXPECT_EQ(lastToken("a,,b  c\t"), "c");

    DeviceRecord r("/dev/ttyUSB0");
    r.serialNumber = "HQ1";
    r.mode = 0;
    r.bootKind = 1;
    r.productId = 0xA053;
    r.description = "charger";
    r.versionText = "1.59";
    EXPECT_EQ(r.tableRow(), "| /dev/ttyUSB0 |                     HQ1 | KEY  | A053 |"
                            "                          charger |     1.59 |");
}
