/*
 * Runs the QL3 upgrade from a firmware file on disk: finding the file, reading it, choosing an
 * updater and reporting the result. The fixture writes generated KFF files into a temporary folder
 * and starts ql3FirmwareUpgradeFrom on them. The fake box then answers tick by tick until done()
 * has stored a result. Errors in the file or in the choice of updater arrive during the start call
 * itself, while an updater's own result needs ticks. One test calls the dispatcher directly to see
 * its mode, device kind and return value.
 */
#include "nxbusupd/ql3_fw_upgrade.hpp"

#include "nxbusupd/nxbus_update.hpp"
#include "nxbusupd/nxbusupd_constants.hpp"
#include "nxbusupd/ql2_update.hpp"
#include "nxbusupd/ql3_update.hpp"
#include "ql3_fake_box.hpp"
#include "tests/support/kff_writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using updtest::Bytes;

namespace {

std::vector<int> results;
void done(int result) {
    results.push_back(result);
}

class Ql3UpgradeTest : public updtest::Ql3BoxTest {
  protected:
    void SetUp() override {
        Ql3BoxTest::SetUp();
        updateTick = ql3FirmwareUpgradeTick;
        results.clear();
        // The process id keeps test programs that run at the same time out of each other's folder,
        // which TearDown deletes.
        dir = fs::temp_directory_path() / ("ql3upg_" + std::to_string(getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override {
        // A test that stopped halfway leaves the upgrade running. It is ticked to its end before
        // the folder goes and the base fixture is torn down.
        for (int i = 0; i < 5000 && ql3FirmwareUpgradeRunning(); ++i)
            ql3FirmwareUpgradeTick();
        fs::remove_all(dir);
        Ql3BoxTest::TearDown();
    }
    std::string write(const Bytes& bytes) {
        const std::string path = (dir / QL3_FW_FILE_NAME).string();
        EXPECT_TRUE(nxtest::kffWriteFile(path, bytes));
        return path;
    }
    std::string writeMain(const nxtest::KffQl3Options& options = {}) {
        return write(nxtest::kffBuild({nxtest::kffQl3MainPart(options)}).bytes);
    }
    // Needs results to be empty at the start: a result left from an earlier case would end the
    // wait after one tick.
    int run() {
        return runUntil([] { return !results.empty(); });
    }
    fs::path dir;
};

TEST_F(Ql3UpgradeTest, FileIsLookedUpBesideTheProgram) {
    char path[300];
    ASSERT_EQ(ql3FirmwareFilePath(path, sizeof path), 0);
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(fs::path(path), exe.parent_path() / "1170202.kff");
    // Not the working folder, which ctest sets to the build folder above the test binaries.
    EXPECT_NE(fs::path(path).parent_path(), fs::current_path());
    // Ten bytes cannot hold the absolute path, and the function has to say so with code 40 instead
    // of returning 0 with a shortened path.
    char small[10];
    EXPECT_EQ(ql3FirmwareFilePath(small, sizeof small), 40);
}

TEST_F(Ql3UpgradeTest, WholeUpdateThroughTheDispatcher) {
    const std::string path = writeMain();
    ql3FirmwareUpgradeFrom(path.c_str(), done);
    EXPECT_TRUE(ql3FirmwareUpgradeRunning());
    EXPECT_TRUE(nxbusUpdateRunning());
    run();
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_FALSE(nxbusUpdateRunning());
    EXPECT_EQ(box.record().starts, 1u);
    for (const char* text :
         {"INF.ql3FirmwareUpgrade: Firmware file = ", "INF.kffFile: Open ",
          "INF.ql3FirmwareUpgrade: Malloc kff line buffer with size ",
          "INF.nbsfu: Start QL3 firmware update", "INF.nbsfu: Update Done. Result = 0",
          "INF.ql3FirmwareUpgrade: Update done", "INF.ql3FirmwareUpgrade: Done"})
        EXPECT_TRUE(logged(text)) << text;
    // The exit code line belongs to failed updates; the tests with a result other than 0 expect
    // it.
    EXPECT_FALSE(logged("Exit code"));
}

// The updater's result is what the update ends with, not a success for every update that ran.
TEST_F(Ql3UpgradeTest, TheUpdatersResultIsReported) {
    nxtest::KffQl3Options options;
    options.nonce = "";
    const std::string path = writeMain(options);
    // This file gets past the dispatcher and fails only in the updater, so the result comes
    // through run() and not from the start call.
    ql3FirmwareUpgradeFrom(path.c_str(), done);
    run();
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_FILE});
    EXPECT_TRUE(logged("INF.nbsfu: Update Done. Result = 6"));
    EXPECT_TRUE(logged("INF.ql3FirmwareUpgrade: Exit code = 6"));
    EXPECT_FALSE(ql3FirmwareUpgradeRunning());
}

// A file that cannot be read or that the dispatcher cannot start ends the update at once with
// its code; the box is not touched.
TEST_F(Ql3UpgradeTest, FileErrorsEndTheUpdateAtOnce) {
    nxtest::KffQl3Options panel;
    panel.connectInfo = "aNxPanel";
    nxtest::KffQl3Options old;
    old.connectInfo = "pOldFashioned";
    struct Case {
        std::string what;
        Bytes bytes; // empty: no file
        int result;
        std::string message;
    };
    std::vector<Case> cases = {
        {"no file", {}, 50, "ERR.kffFile: File open failed"},
        {"panel firmware", nxtest::kffBuild({nxtest::kffQl3MainPart(panel)}).bytes, 6,
         "ERR.nbsfu: Nxbus device update failed, device type 4 not supported"},
        {"old-fashioned device", nxtest::kffBuild({nxtest::kffQl3MainPart(old)}).bytes, 6,
         "ERR.nbsfu: Nxbus device update failed, device type 5 not supported"},
    };
    // Each damaged file brings its own expected code and message, so a new one in
    // kffDamagedFiles() is tested here without a change to this table.
    for (const nxtest::KffDamagedFile& f : nxtest::kffDamagedFiles())
        cases.push_back({f.what, f.bytes, f.result, f.message});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        results.clear();
        ql2test::logText.clear();
        updtest::line.clear();
        // Empty bytes mean that no file is written, so the one from the case before must be gone
        // or it would be opened instead.
        fs::remove(dir / QL3_FW_FILE_NAME);
        const std::string path =
            c.bytes.empty() ? (dir / QL3_FW_FILE_NAME).string() : write(c.bytes);
        ql3FirmwareUpgradeFrom(path.c_str(), done);
        // No tick lies between the start and this check: done() has to be called from within
        // ql3FirmwareUpgradeFrom.
        EXPECT_EQ(results, std::vector<int>{c.result});
        EXPECT_FALSE(ql3FirmwareUpgradeRunning());
        EXPECT_TRUE(logged(c.message)) << ql2test::logText;
        EXPECT_TRUE(logged("INF.ql3FirmwareUpgrade: Exit code = " + std::to_string(c.result)));
        EXPECT_TRUE(logged("INF.ql3FirmwareUpgrade: Done"));
        EXPECT_TRUE(writesFrom(0).empty());
    }
}

// The dispatcher reads the connect mode and the device kind, and starts only the QL3 updater;
// the kinds it does nothing for end the update with 0 at the next tick.
TEST_F(Ql3UpgradeTest, ConnectInfoChoosesTheUpdater) {
    // The first character gives the mode: 'a' is 1, 'p' is 2, anything else 0. The rest must match
    // a device name exactly, so "aQL3 " with its trailing space names no kind, and "QL3" loses its
    // Q to the mode and leaves "L3". A start value of 1 does not mean that work is under way; runs
    // is true only for QL3.
    struct Case {
        const char* info; // none: no ConnectInfo
        int mode;
        int kind;
        int started;
        bool runs;
    } cases[] = {
        {"aQL2", 1, NXBUS_UPD_KIND_QL2, 1, false},
        {"pQL3", 2, NXBUS_UPD_KIND_QL3, 1, true},
        {"xQL3", 0, NXBUS_UPD_KIND_QL3, 1, true},
        {"aNxRelay", 1, NXBUS_UPD_KIND_RELAY, 1, false},
        {"aNxPanel", 1, NXBUS_UPD_KIND_PANEL, 0, false},
        {"aOldFashioned", 1, NXBUS_UPD_KIND_OLD_FASHIONED, 0, false},
        {"aQL3 ", 1, NXBUS_UPD_KIND_NONE, 1, false},
        {"QL3", 0, NXBUS_UPD_KIND_NONE, 1, false},
        {nullptr, 0, NXBUS_UPD_KIND_NONE, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.info ? c.info : "none");
        // For a null info the whole ConnectInfo entry is left out, which is not the same input as
        // an entry with an empty value.
        nxtest::KffPartSpec part = nxtest::kffQl3MainPart();
        part.params = nxtest::kffCountParams(part, "Main",
                                             std::string(c.info ? ",ConnectInfo=" : "") +
                                                 (c.info ? c.info : "") + ",Nonce=00,MinBFV=2");
        const Bytes file = nxtest::kffBuild({part}).bytes;
        KffFile f;
        kffFileOpenMemory(&f, file.data(), file.size());
        KffLines lines;
        ASSERT_EQ(kffLineBufferInit(&lines, file.size()), 0);
        ASSERT_EQ(kffFileParse(&f, &lines), 0);
        NxbusUpdate update{};
        update.lines = &lines;
        EXPECT_EQ(nxbusUpdateStart(&update), c.started);
        EXPECT_EQ(update.connectMode, c.mode);
        EXPECT_EQ(update.deviceKind, c.kind);
        EXPECT_EQ(nxbusUpdateBusy(&update) != 0, c.runs);
        // Nothing answers: let a started QL3 update run out before the next case.
        for (int i = 0; i < 5000 && nxbusUpdateBusy(&update); ++i) {
            // The update is ticked directly because the fixture's tick() would drive
            // ql3FirmwareUpgradeTick and let the box answer.
            ql2FhTick();
            nxbusUpdateTick(&update);
        }
        // update.lines points at this buffer, so it is freed only after the loop has let the
        // update finish.
        kffLineBufferFree(&lines);
        ql2test::stackInitAll();
    }

    nxtest::KffQl3Options ql2;
    ql2.connectInfo = "aQL2";
    const std::string path = writeMain(ql2);
    // The QL3 cases above have written to the line, and the last check counts writes from its
    // beginning.
    updtest::line.clear();
    ql3FirmwareUpgradeFrom(path.c_str(), done);
    EXPECT_TRUE(ql3FirmwareUpgradeRunning());
    EXPECT_TRUE(results.empty());
    tick();
    EXPECT_EQ(results, std::vector<int>{0});
    EXPECT_TRUE(writesFrom(0).empty());
}

// Either update owns the box while it runs: the gateway refuses a take-over then.
TEST_F(Ql3UpgradeTest, UpdateRunningCoversBothUpdates) {
    EXPECT_FALSE(nxbusUpdateRunning());
    // The callback drops its result so that results is still empty when run() waits for the QL3
    // update below.
    ql2FirmwareUpgrade([](int) {});
    EXPECT_TRUE(nxbusUpdateRunning());
    // With no answer the QL2 update gives up after 9 ticks to the version query and 101 more, 110
    // in all, so 200 are enough.
    for (int i = 0; i < 200 && ql2FirmwareUpdateBusy(); ++i)
        ql2FirmwareUpdateTick();
    EXPECT_FALSE(nxbusUpdateRunning());
    ql3FirmwareUpgradeFrom(writeMain().c_str(), done);
    EXPECT_TRUE(nxbusUpdateRunning());
    run();
    EXPECT_FALSE(nxbusUpdateRunning());
}

} // namespace
