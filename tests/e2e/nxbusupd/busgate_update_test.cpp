// busgate brings the interface box up to date: it finds a QL2 or a QL3 with old firmware behind
// its port, updates it (the QL3 from the kff file beside the program), starts over and
// discovers the system behind the updated box. While an update runs, the box is not lent
// through the tunnel.
#include "busgate_fixture.hpp"

#include "nxlib/src/nxbusupd/nxbusupd_constants.hpp"
#include "sim/ql2/ql2_sim_loader.hpp"
#include "tests/support/kff_writer.hpp"

namespace {

using namespace bgtest;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr const char* kTunnel = "/Interfaces/Ql2/Tunnel";

class BusgateUpdateTest : public BusgateTest {
  protected:
    // The simulated box with its loaders; the scale cache is seeded so that the discovery after
    // the update asks the devices nothing about scales.
    void startBox(ql2sim::BoxType type, uint32_t version, ql2sim::Ql3LoaderConfig ql3 = {}) {
        ql2sim::System s = ql2sim::defaultSystem(type, 1);
        s.boxVersion = version;
        seedCache(dir / "cache", s);
        startSim(s);
        loaders = ql2sim::installLoaders(*sim, {}, std::move(ql3));
    }
    void writeKff(const fs::path& folder, const Bytes& bytes) {
        fs::create_directories(folder);
        ASSERT_TRUE(nxtest::kffWriteFile((folder / QL3_FW_FILE_NAME).string(), bytes));
    }
    // busgate copied into a folder of its own, run in the working folder.
    void startInstalled(const fs::path& folder, const std::vector<std::string>& extra) {
        fs::create_directories(folder);
        const fs::path exe = folder / "busgate";
        fs::copy_file(nxtest::binPath("busgate"), exe);
        std::string cmd = "cd '" + dir.string() + "' && exec '" + exe.string() + "' -s '" +
                          sim->slavePath() + "' --dbus '" + bus.address() +
                          "' -S settings.bin -v -v";
        for (const std::string& a : extra)
            cmd += " " + a;
        busgate = std::make_unique<nxtest::Process>("/bin/sh", std::vector<std::string>{"-c", cmd});
        ASSERT_TRUE(busgate->started()) << busgate->startError();
    }
    // Asks busgate to lend the box and returns its answer on the tunnel item.
    std::vector<uint8_t> openTunnel() {
        std::string owner;
        waitUntil(
            [&] {
                for (const std::string& n : client.listNames())
                    if (n.rfind(":", 0) == 0 && n != client.uniqueName())
                        owner = n;
                return !owner.empty();
            },
            5s);
        EXPECT_FALSE(owner.empty());
        EXPECT_TRUE(client.watchPropertiesChanged());
        EXPECT_EQ(client.setValue(owner, kTunnel, DbusValue::bytes({0x00, 0x00})).retval(), 0);
        auto s = client.waitSignal(
            [](const nxtest::DbusSignal& s) {
                return s.path == kTunnel && !s.change("Value").byteArray().empty();
            },
            10s);
        return s ? s->change("Value").byteArray() : std::vector<uint8_t>{};
    }

    std::shared_ptr<ql2sim::Loaders> loaders;
};

// Refusal 0x8204 on the tunnel item: the box's firmware is being updated.
const std::vector<uint8_t> kRefusedForUpdate = {0x03, 0x02, 0x04, 0x82};

TEST_F(BusgateUpdateTest, Ql2WithOldFirmwareIsUpdatedAndDiscovered) {
    startBox(ql2sim::BoxType::Ql2, ql2sim::kQl2ProductId + 135);
    startBusgate();
    ASSERT_TRUE(waitLog("wrong QL2 version 135, starting update to 136")) << log();
    ASSERT_TRUE(waitLog("got version, sending firmware")) << log();
    EXPECT_EQ(openTunnel(), kRefusedForUpdate) << log();
    ASSERT_TRUE(waitLog("update succesfull (needs reset though)", 20s)) << log();
    ASSERT_TRUE(client.waitForName(kService, 20s)) << log();
    ASSERT_TRUE(waitLog("init is done", 20s)) << log();
    EXPECT_EQ(value("/Interfaces/Ql2/Version"), DbusValue::uint32(ql2sim::kQl2ProductId + 136));
    const ql2sim::LoaderRecord r = loaders->record();
    EXPECT_EQ(r.ql2Images, 1u);
    EXPECT_EQ(r.ql2Image, Bytes(ql2FirmwareImage.begin(), ql2FirmwareImage.end()));
    EXPECT_EQ(logCount("starting update to"), 1u);
}

TEST_F(BusgateUpdateTest, Ql3WithOldFirmwareIsUpdatedFromTheFileBesideTheProgram) {
    startBox(ql2sim::BoxType::Ql3, ql2sim::kQl3ProductId + 201);
    const fs::path home = dir / "opt";
    writeKff(home, nxtest::kffBuild({nxtest::kffQl3MainPart()}).bytes);
    startInstalled(home, {"-t", "ql3"});
    ASSERT_TRUE(waitLog("wrong QL3 firmware version 201, starting update to version 202")) << log();
    ASSERT_TRUE(waitLog("Firmware file = " + (home / QL3_FW_FILE_NAME).string())) << log();
    ASSERT_TRUE(waitLog("Setup key and response type done")) << log();
    EXPECT_EQ(openTunnel(), kRefusedForUpdate) << log();
    ASSERT_TRUE(waitLog("Update Done. Result = 0", 20s)) << log();
    ASSERT_TRUE(client.waitForName(kService, 20s)) << log();
    ASSERT_TRUE(waitLog("init is done", 20s)) << log();
    EXPECT_EQ(value("/Interfaces/Ql2/Version"), DbusValue::uint32(ql2sim::kQl3ProductId + 202));
    const ql2sim::LoaderRecord r = loaders->record();
    EXPECT_EQ(r.starts, 1u);
    EXPECT_EQ(r.codeLines.size(), 3u);
    EXPECT_EQ(r.noise, 0u);
}

// A file the update cannot use ends the update with the reader's code before the box is
// touched; the box still has its old firmware, so the next detection tries again.
TEST_F(BusgateUpdateTest, Ql3WithAnUnusableFileIsTriedAgain) {
    startBox(ql2sim::BoxType::Ql3, ql2sim::kQl3ProductId + 201);
    const fs::path home = dir / "opt";
    nxtest::KffPartSpec v4 = nxtest::kffQl3MainPart();
    v4.version = 4;
    writeKff(home, nxtest::kffBuild({v4}).bytes);
    startInstalled(home, {"-t", "ql3"});
    ASSERT_TRUE(waitLogCount("Exit code = 54", 2, 20s)) << log();
    EXPECT_NE(log().find("File version mismatch. file = 4, expected = 5"), std::string::npos);
    const ql2sim::LoaderRecord r = loaders->record();
    EXPECT_TRUE(r.appCommands.empty() && r.requests.empty());
}

// A QL3 without a working application waits in its bootloader and answers nothing: the silence
// starts the update, which reaches the bootloader through its access pattern.
TEST_F(BusgateUpdateTest, SilentQl3IsUpdatedThroughItsBootloader) {
    ql2sim::Ql3LoaderConfig noApplication;
    noApplication.application = false;
    startBox(ql2sim::BoxType::Ql3, ql2sim::kQl3ProductId + 201, noApplication);
    const fs::path home = dir / "opt";
    writeKff(home, nxtest::kffBuild({nxtest::kffQl3MainPart()}).bytes);
    startInstalled(home, {"-t", "ql3"});
    ASSERT_TRUE(waitLog("Start QL3 firmware update", 20s)) << log();
    ASSERT_TRUE(waitLog("Access successful", 20s)) << log();
    ASSERT_TRUE(waitLog("Update Done. Result = 0", 20s)) << log();
    ASSERT_TRUE(waitLog("init is done", 20s)) << log();
    EXPECT_EQ(value("/Interfaces/Ql2/Version"), DbusValue::uint32(ql2sim::kQl3ProductId + 202));
}

} // namespace
