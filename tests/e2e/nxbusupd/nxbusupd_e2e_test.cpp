// The interface updates end to end, the cases that end within a few seconds: the failures that
// end an update early.
#include "upd_e2e_fixture.hpp"

#include "nxlib/src/nxbusupd/nxbusupd_constants.hpp"

namespace upde2e {
namespace {

using nxtest::Ms;
using ql2sim::BoxType;
using ql2sim::kQl2ProductId;
using ql2sim::kQl3ProductId;

// Failures that end an update: each driver ends with the update's result (--once). They run side
// by side, each with its own box.
TEST_F(UpdE2eTest, FailuresEndWithTheirResult) {
    // The cases that must fail at the loader need a usable file, because an unusable one would end
    // the update before the box is asked anything.
    const Bytes good = nxtest::kffBuild({nxtest::kffQl3MainPart()}).bytes;
    ql2sim::Ql3LoaderConfig silentVersion = calibratedBox();
    silentVersion.answerWith[5] = {};
    ql2sim::Ql3LoaderConfig type17 = calibratedBox();
    // The type sits above the low four bits: 17 << 4 is 0x110, which the driver reports as type
    // 0x11.
    type17.bootblock = 17 << 4;
    ql2sim::Ql3LoaderConfig refusesCode = calibratedBox();
    refusesCode.answerWith[1] = {'E'};
    ql2sim::Ql2LoaderConfig wrongVersion;
    wrongVersion.version = {3, 'V', 0x01, 0x02, 0x03};
    ql2sim::Ql2LoaderConfig badAck;
    badAck.badAckAt = 2;

    struct Case {
        std::string what;
        BoxType type;
        ql2sim::Ql2LoaderConfig ql2;
        ql2sim::Ql3LoaderConfig ql3;
        Bytes kff; // empty: none beside the program
        int result;
        std::string message;
    };
    // Results 1 to 3 occur for both box types with different causes, so each case also names the
    // log message that tells them apart.
    std::vector<Case> cases = {
        {"QL3 version unanswered", BoxType::Ql3, {}, silentVersion, good, 1, "INF.ql3_upd: error"},
        {"QL3 bootblock of type 17",
         BoxType::Ql3,
         {},
         type17,
         good,
         2,
         "Incompatible bootblock. Bootblock type = 0x11"},
        {"QL3 code line refused",
         BoxType::Ql3,
         {},
         refusesCode,
         good,
         3,
         "ERR.ql3_upd: Code write response error"},
        {"QL2 wrong version answer",
         BoxType::Ql2,
         wrongVersion,
         {},
         {},
         2,
         "WRN.ql2_upd: invalid version received"},
        {"QL2 bad acknowledgement",
         BoxType::Ql2,
         badAck,
         {},
         {},
         3,
         "ERR.ql2_upd: invalid programming response"},
        {"no kff file", BoxType::Ql3, {}, calibratedBox(), {}, 50, "ERR.kffFile: File open failed"},
    };
    // These boxes have a loader without faults, so only the file can end the update.
    for (const nxtest::KffDamagedFile& f : nxtest::kffDamagedFiles())
        cases.push_back({f.what, BoxType::Ql3, {}, calibratedBox(), f.bytes, f.result, f.message});
    // All drivers are started before the first is waited for; waiting inside the first loop would
    // run them one after another.
    std::vector<std::unique_ptr<nxtest::Process>> runs;
    std::vector<Box*> used;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // One version below the required one (201 against 202, 135 against 136), since a current
        // box would make the driver exit 0 without an update.
        const uint32_t old = c.type == BoxType::Ql3 ? kQl3ProductId + 201 : kQl2ProductId + 135;
        Box& box = addBox(c.type, old, c.ql2, c.ql3);
        // The driver takes the kff file from its own folder, so a shared folder would let one case
        // read another's file.
        const fs::path home = dir / std::to_string(i);
        const std::string program = installDriver(home);
        if (!c.kff.empty())
            writeKff(home, c.kff);
        runs.push_back(run(program, box, c.type == BoxType::Ql3 ? "ql3" : "ql2", true));
        used.push_back(&box);
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        EXPECT_EQ(runs[i]->exitCode(Ms(20000)), c.result);
        const std::string out = runs[i]->out();
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The driver also uses exit codes 2 and 3 for its own endings, so this line proves that
        // the code is the update's result.
        EXPECT_NE(out.find("INF.driver: update ended " + std::to_string(c.result)),
                  std::string::npos);
        const ql2sim::LoaderRecord r = used[i]->loaders->record();
        // These results come from reading the file, which happens before any command or request
        // goes to the box.
        if (c.result >= 40 || c.result == 6) {
            EXPECT_TRUE(r.appCommands.empty() && r.requests.empty()) << "the box was touched";
        }
        EXPECT_EQ(r.starts, 0u);
        EXPECT_EQ(r.ql2Images, 0u);
    }
}

} // namespace
} // namespace upde2e
