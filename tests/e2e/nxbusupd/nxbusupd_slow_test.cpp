// The interface updates end to end, the cases that take their time by nature: a QL3 update waits
// its prescribed delays, a QL2 gets 106 chunks one tick apart, a silent loader is given 101
// ticks, and a QL3 without a working application is first asked for its version and identifiers
// until the requests give up.
#include "upd_e2e_fixture.hpp"

#include "nxlib/src/nxbusupd/nxbusupd_constants.hpp"

namespace upde2e {
namespace {

using nxtest::Ms;
using ql2sim::BoxType;
using ql2sim::kQl2ProductId;
using ql2sim::kQl3ProductId;

// The program is started through a link in another folder whose kff file is unusable: the file
// it must take is the one beside the program itself.
TEST_F(UpdE2eTest, Ql3WithOldFirmwareIsUpdatedFromTheFileBesideTheProgram) {
    Box& box = addBox(BoxType::Ql3, kQl3ProductId + 201, {}, calibratedBox());
    const fs::path home = dir / "opt";
    const std::string program = installDriver(home);
    writeKff(home, nxtest::kffBuild({nxtest::kffQl3MainPart()}).bytes);
    const fs::path elsewhere = dir / "bin";
    fs::create_directories(elsewhere);
    fs::create_symlink(program, elsewhere / "nxbusupd_driver");
    nxtest::KffPartSpec v4 = nxtest::kffQl3MainPart();
    v4.version = 4;
    writeKff(elsewhere, nxtest::kffBuild({v4}).bytes);

    auto p = run((elsewhere / "nxbusupd_driver").string(), box, "ql3", false);
    EXPECT_EQ(p->exitCode(Ms(30000)), 0) << p->out();
    const std::string out = p->out();
    EXPECT_NE(out.find("Firmware file = " + (home / QL3_FW_FILE_NAME).string()), std::string::npos)
        << out;
    EXPECT_NE(out.find("INF.driver: update ended 0"), std::string::npos);
    EXPECT_NE(out.find("INF.driver: box version 1170202"), std::string::npos);
    EXPECT_NE(out.find("INF.driver: box up to date"), std::string::npos);

    const ql2sim::LoaderRecord r = box.loaders->record();
    EXPECT_EQ(r.starts, 1u);
    EXPECT_EQ(box.sim->system().boxVersion, kQl3ProductId + 202);
    ASSERT_EQ(r.appCommands.size(), 2u);
    EXPECT_EQ(r.keyType, 17);
    EXPECT_EQ(r.nonce, (Bytes{0x00, 0x11, 0xA5, 0xFF}));
    EXPECT_EQ(r.autobaudBaud, 115200u);
    // The file keeps addresses 32 and up; the box calibrated 5, 33 and 230.
    EXPECT_EQ(r.eeprom, mergedEeprom({33, 230}));
    ASSERT_EQ(r.codeLines.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(r.codeLines[i], nxtest::kffQl3CodeLine(i, 40));
    // Every request came at the rate the bootloader listened at.
    EXPECT_EQ(r.noise, 0u);
}

TEST_F(UpdE2eTest, Ql2WithOldFirmwareIsUpdated) {
    Box& box = addBox(BoxType::Ql2, kQl2ProductId + 135);
    auto p = run(installDriver(dir), box, "ql2", false);
    EXPECT_EQ(p->exitCode(Ms(30000)), 0) << p->out();
    const std::string out = p->out();
    EXPECT_NE(out.find("INF.driver: box version 1131135"), std::string::npos);
    EXPECT_NE(out.find("INF.ql2_upd: update succesfull (needs reset though)"), std::string::npos);
    EXPECT_NE(out.find("INF.driver: update ended 0"), std::string::npos);
    EXPECT_NE(out.find("INF.driver: box version 1131136"), std::string::npos);

    const ql2sim::LoaderRecord r = box.loaders->record();
    EXPECT_EQ(r.ql2Entries, 1u);
    EXPECT_EQ(r.ql2Images, 1u);
    EXPECT_EQ(r.ql2QueryBaud, 19200u);
    EXPECT_EQ(r.ql2ChunkBauds, std::set<unsigned>{19200});
    EXPECT_EQ(r.ql2Image, Bytes(ql2FirmwareImage.begin(), ql2FirmwareImage.end()));
    EXPECT_EQ(r.noise, 0u);
}

TEST_F(UpdE2eTest, Ql2LoaderThatNeverAnswers) {
    ql2sim::Ql2LoaderConfig silent;
    silent.answerVersion = false;
    Box& box = addBox(BoxType::Ql2, kQl2ProductId + 135, silent);
    auto p = run(installDriver(dir), box, "ql2", true);
    EXPECT_EQ(p->exitCode(Ms(30000)), 1) << p->out();
    EXPECT_NE(p->out().find("INF.update: error"), std::string::npos);
    EXPECT_TRUE(box.loaders->record().ql2Image.empty());
}

// A QL3 that answers nothing waits in its bootloader: its silence starts the update, the
// identifier request goes unanswered, and the access pattern (answered on the third attempt)
// brings the update in.
TEST_F(UpdE2eTest, Ql3WaitingInItsBootloaderIsUpdated) {
    ql2sim::Ql3LoaderConfig noApplication;
    noApplication.application = false;
    noApplication.accessAnswerOn = 3;
    noApplication.firmwareBefore = 0xFFFFFFFF;
    noApplication.eeprom = deviceEeprom();
    noApplication.calibrationMap = deviceCalibrationMap();
    Box& box = addBox(BoxType::Ql3, kQl3ProductId + 201, {}, noApplication);
    const fs::path home = dir / "opt";
    const std::string program = installDriver(home);
    writeKff(home, nxtest::kffBuild({nxtest::kffQl3MainPart()}).bytes);
    auto p = run(program, box, "ql3", false);
    EXPECT_EQ(p->exitCode(Ms(40000)), 0) << p->out();
    const std::string out = p->out();
    EXPECT_NE(out.find("INF.ql3_upd: Start update from application failed"), std::string::npos);
    EXPECT_NE(out.find("INF.ql3_upd: Access successful"), std::string::npos);
    EXPECT_NE(out.find("INF.driver: box version 1170202"), std::string::npos);
    const ql2sim::LoaderRecord r = box.loaders->record();
    // Answered on the third; at 2400 baud the host may send one more before the answer is in.
    EXPECT_GE(r.accessPatterns, 3u);
    EXPECT_LE(r.accessPatterns, 4u);
    EXPECT_EQ(r.starts, 1u);
    // No firmware before: only the box's own calibration at 226 to 235 survives.
    EXPECT_EQ(r.eeprom, mergedEeprom({230}));
}

} // namespace
} // namespace upde2e
