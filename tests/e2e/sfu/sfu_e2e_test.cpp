// sfu as a process against a simulated NX.Direct device on a pseudo-terminal: listing, reset,
// complete updates on both paths with their baud changes and the settings carried across, and
// the exit codes of what can go wrong on the way.
#include "sim/nxdirect/nxd_sim.hpp"
#include "sim/nxdirect/nxd_sim_boot.hpp"
#include "sim/nxdirect/nxd_sim_device.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sfu_firmware_writer.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <map>

using namespace std::chrono_literals;
using nxtest::SfuFirmwareLayout;

namespace {

constexpr uint16_t kSolarApp = 0x4159;   // the simulated solar charger runs 1.59
// The low three hex digits are the version as sfu prints it: 0x4160 shows up as "v1.60" in the
// expected texts. A firmware file carries the same number in decimal, here 16736, and ExitCodes
// expects an id written as "0x4160" to be refused with 255.
constexpr uint16_t kSolarImage = 0x4160; // the image brings 1.60
// Printed as "application v3.09" after the update. The leading 4 goes with an application; the
// loader test uses 0x0160, without it, and sfu calls that a bootloader.
constexpr uint16_t kBatteryImage = 0x4309;

// Settings of the solar charger that the built-in descriptions read (with capabilities
// 0x0003C001: the charge settings and the load output).
const std::map<uint16_t, std::pair<NxdSimType, uint32_t>> kSolarSettings = {
    {0xEDFC, {NxdSimType::Un16, 360}},    {0xEDFB, {NxdSimType::Un16, 120}},
    {0xEDF7, {NxdSimType::Un16, 1440}},   {0xEDF6, {NxdSimType::Un16, 1380}},
    {0xEDF2, {NxdSimType::Sn16, 0xFFE8}}, {0xEDF1, {NxdSimType::Un8, 3}},
    {0xEDEF, {NxdSimType::Un8, 24}},      {0xEDEA, {NxdSimType::Un8, 24}},
    {0xEDAB, {NxdSimType::Un8, 4}},       {0xEDAC, {NxdSimType::Un16, 30}},
    {0xEDF0, {NxdSimType::Un16, 250}},
};

// Makes a repeatable run of n hex digits. Steps of 7 modulo 16 visit each digit once before
// repeating, so the text has a period of 16 digits, or 8 bytes: 3A 18 F6 D4 B2 90 7E 5C. An even n
// is needed if the result is to be read as whole bytes.
std::string digits(size_t n) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += hex[(i * 7 + 3) % 16];
    }
    return out;
}

// Result of one finished sfu process: its exit code and the output collected from it. The -1
// stands until sfu() stores the real code.
struct SfuRun {
    int code = -1;
    std::string out;
};

// Each test gets its own folder and, where it needs one, a simulated device. The usual order is to
// start the device, change it through config() or withDevice(), write the firmware file, run sfu()
// to its end, and then look at boot() and the registers. The device outlives the sfu process, so
// its state can be read after the run.
class SfuE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test name together keep tests apart that run at the same time in
        // several processes, since the files inside have fixed names such as fw.sfu.
        dir = std::filesystem::temp_directory_path() /
              ("sfu_e2e_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override {
        sim.reset();
        std::error_code ec;
        // The overload with an error code does not throw, so a folder that cannot be removed does
        // not turn a finished test into a failure.
        std::filesystem::remove_all(dir, ec);
    }

    void startSim(NxdSimProfile profile) {
        // Ends the previous simulator before the next one starts. With the assignment below alone,
        // the old one would live on until the new one had been created, and the table tests start
        // a new device for each row.
        sim.reset();
        NxdSimOptions options;
        options.profile = profile;
        options.textPeriod = 200ms;
        std::string error;
        sim = NxdSim::start(options, &error);
        ASSERT_TRUE(sim) << error;
    }

    // The solar charger with its settings; the new image starts with other values.
    void startSolar() {
        // Every setting in kSolarSettings differs from 1, and the new image is told to start each
        // of them at 1. A value read after an update therefore shows where it came from: 0xEDF7 is
        // 1440 if sfu carried it across and 1 if the image's default stayed.
        startSim(NxdSimProfile::SolarCharger);
        std::vector<std::pair<uint16_t, uint32_t>> defaults;
        for (const auto& [id, tv] : kSolarSettings) {
            sim->defineRegister(nxdSimSetting(id, tv.first, tv.second));
            defaults.emplace_back(id, 1);
        }
        config([&](NxdSimBootConfig& c) {
            c.imageVersion = kSolarImage;
            c.imageDefaults = defaults;
        });
    }

    void startBattery() {
        startSim(NxdSimProfile::BatteryMonitor);
        // 873 before the update against 0 from the new image, so finding 873 afterwards means that
        // sfu wrote it back.
        sim->defineRegister(nxdSimSetting(0x0FFF, NxdSimType::Un16, 873));
        config([](NxdSimBootConfig& c) {
            c.imageVersion = kBatteryImage;
            c.imageDefaults = {{0x0FFF, 0}};
        });
    }

    // Changes how the simulated bootloader behaves. It has to come after startSim(), which
    // replaces the device and its configuration, and before the sfu run that should see the
    // change.
    void config(const std::function<void(NxdSimBootConfig&)>& fn) {
        sim->withDevice([&](NxdSimDevice& d) { fn(d.boot.config); });
    }
    // Returns a copy taken at the moment of the call. It does not follow the device, so code that
    // waits for a change has to call boot() again on each try.
    NxdSimBootState boot() {
        NxdSimBootState state;
        sim->withDevice([&](NxdSimDevice& d) { state = d.boot; });
        return state;
    }

    // File for the nonce path, for product identifiers from 0xA040 to 0xA07F; the simulated
    // charger reports 0xA053 and is inside. The 80 digits of the nonce are 40 bytes. Tests change
    // single fields of the returned layout before writing it.
    static SfuFirmwareLayout nonceFile(size_t blocks = 40) {
        SfuFirmwareLayout layout;
        layout.content = "1";
        layout.id = std::to_string(kSolarImage);
        layout.nonce = digits(80);
        layout.modelId = "0xA040:0xA07F";
        layout.app = nxtest::sfuImageBlocks(blocks);
        return layout;
    }
    // File for the legacy path: it has no content field, no nonce and no app blocks, and carries
    // its image in `legacy` instead. The range 0x0200 to 0x02FF includes the simulated monitor's
    // 0x0203.
    static SfuFirmwareLayout legacyFile(size_t blocks = 24) {
        SfuFirmwareLayout layout;
        layout.content = std::nullopt;
        layout.nonce = std::nullopt;
        layout.id = std::to_string(kBatteryImage);
        layout.modelId = "0x0200:0x02FF";
        layout.modelDescription = "Battery monitors";
        layout.app = std::nullopt;
        layout.legacy = nxtest::sfuImageBlocks(blocks, 48, 9);
        return layout;
    }

    // A fresh battery monitor or solar charger with a variant of the device applied, and the
    // path of the firmware file of a row: the small nonce file, changed by `edit`.
    std::string prepare(bool battery, const std::function<void(NxdSimDevice&)>& device,
                        const std::function<void(SfuFirmwareLayout&)>& edit) {
        if (battery) {
            startBattery();
        } else {
            startSolar();
        }
        if (device) {
            // Applied after the start functions so that a row can override what they set, for
            // example the image version 0x4161 in place of kSolarImage. It also runs before sfu is
            // started, so the whole run sees the variant.
            sim->withDevice(device);
        }
        SfuFirmwareLayout layout = nonceFile(8);
        if (edit) {
            // The edit may change one field or assign a whole new layout, as the legacy rows do
            // with legacyFile(). In that case nothing of the small nonce file is left.
            edit(layout);
        }
        return file(layout);
    }

    std::string file(const SfuFirmwareLayout& layout, const std::string& name = "fw.sfu") {
        return text(nxtest::sfuFirmwareXml(layout), name);
    }
    // Writes the content into the test's folder and returns the full path. A failed write is
    // recorded as a test failure, but the path is still returned and the test goes on.
    std::string text(const std::string& content, const std::string& name) {
        const std::string path = (dir / name).string();
        EXPECT_TRUE(nxtest::sfuWriteFile(path, content));
        return path;
    }

    // Runs sfu to its end and returns code and output together. The output is taken after
    // exitCode() has waited, for up to 60 s, so it includes the last lines. The loader test passes
    // a working folder because sfu looks for boot.new.sfu there.
    SfuRun sfu(std::vector<std::string> args, const std::string& cwd = "") {
        nxtest::ProcessOptions options;
        options.cwd = cwd;
        nxtest::Process p(nxtest::binPath("sfu"), std::move(args), options);
        SfuRun run;
        run.code = p.exitCode(60000ms);
        run.out = p.out();
        return run;
    }

    std::filesystem::path dir;
    std::unique_ptr<NxdSim> sim;
};

// The texts in this order, each after the one before.
::testing::AssertionResult inOrder(const std::string& out, const std::vector<std::string>& texts) {
    // Offset from which the next text is searched. Other output may lie between two texts; only
    // their order counts.
    size_t at = 0;
    for (const std::string& t : texts) {
        const size_t found = out.find(t, at);
        if (found == std::string::npos) {
            return ::testing::AssertionFailure()
                   << "\"" << t << "\" missing after offset " << at << " in:\n"
                   << out;
        }
        // Continues behind the match, so a text listed twice has to occur twice. The loader test
        // relies on this with its two "Found: bootloader v1.60" entries.
        at = found + t.size();
    }
    return ::testing::AssertionSuccess();
}

} // namespace

// The console form and the XML form must report the same device: serial number, product A053 and
// version 1.59. A listing ends with 0 and needs no firmware file.
TEST_F(SfuE2e, ListsTheDeviceInBothForms) {
    startSim(NxdSimProfile::SolarCharger);
    const SfuRun console = sfu({"-s", sim->ptyPath()});
    EXPECT_EQ(console.code, 0) << console.out;
    EXPECT_TRUE(inOrder(console.out, {"NX.Direct Updater", "| port ", "| " + sim->ptyPath(),
                                      "HQ1328A1B2C", "| APP ", "| A053", "1.59",
                                      "sfu -s " + sim->ptyPath() + " -f new_firmware.sfu"}));

    const SfuRun xml = sfu({"-s", sim->ptyPath(), "-x"});
    EXPECT_EQ(xml.code, 0) << xml.out;
    EXPECT_TRUE(inOrder(
        xml.out, {"<sfurun version=\"1.0.13\">", "<discovered>",
                  "<device port=\"" + sim->ptyPath() + "\" serial=\"HQ1328A1B2C\" mode=\"app\"",
                  "id=\"A053\" version=\"1.59\" updatable=\"True\" "
                  "settingsMigration=\"True\"></device>",
                  "</discovered>", "</sfurun>"}));
}

// With -q the identity comes from the text fields, as the verbose line with PID=0x0203 shows. The
// expected listing therefore has the form "203" and "03.08".
TEST_F(SfuE2e, QuietSearchTakesTheTextFields) {
    startSim(NxdSimProfile::BatteryMonitor);
    const SfuRun run = sfu({"-s", sim->ptyPath(), "-q", "-x", "-v"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(inOrder(run.out, {"dictionary entries=", "found KWB (PID=0x0203)", "mode=\"app\"",
                                  "id=\"203\" version=\"03.08\""}));
}

// Both cases end with 3, so the texts have to tell them apart: without -s there is no port to try,
// while with -s the port exists but the ping gets no reply.
TEST_F(SfuE2e, NoDevice) {
    const SfuRun none = sfu({});
    EXPECT_EQ(none.code, 3);
    EXPECT_TRUE(inOrder(none.out, {"Querying devices", "no enumeration method implemented",
                                   "No devices were found."}));
    startSim(NxdSimProfile::SolarCharger);
    sim->setSilent(true);
    const SfuRun silent = sfu({"-s", sim->ptyPath()});
    EXPECT_EQ(silent.code, 3);
    EXPECT_TRUE(inOrder(silent.out, {"No NX.Direct ping reply.", "No devices were found."}));
}

TEST_F(SfuE2e, ResetToFactoryDefaults) {
    startSim(NxdSimProfile::SolarCharger);
    // The setting starts at a value other than 0, so that the 0 read after the run proves that the
    // reset reached the device.
    sim->defineRegister(nxdSimSetting(0x0004, NxdSimType::Un16, 7));
    const SfuRun run = sfu({"-s", sim->ptyPath(), "-r"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(inOrder(
        run.out, {"Resetting device on " + sim->ptyPath(), "Reset settings to factory defaults"}));
    EXPECT_EQ(sim->registerValue(0x0004), 0u);

    // A device that refuses the reset was not reset.
    sim->removeRegister(0x0004);
    const SfuRun refused = sfu({"-s", sim->ptyPath(), "-r"});
    EXPECT_EQ(refused.code, 95) << refused.out;
    EXPECT_TRUE(inOrder(refused.out, {"Resetting settings to factory defaults failed"}));

    // Register 0x0004 is still removed here and a refused reset gives 95 as well. The text is what
    // shows that sfu stopped because the application was not running.
    sim->withDevice([](NxdSimDevice& d) { d.boot.inBoot = true; });
    const SfuRun inBoot = sfu({"-s", sim->ptyPath(), "-r"});
    EXPECT_EQ(inBoot.code, 95) << inBoot.out;
    EXPECT_TRUE(
        inOrder(inBoot.out, {"Application required to reset to factory defaults... Skipping"}));
}

TEST_F(SfuE2e, NoncePathUpdateAtHigherBaudCarriesTheSettings) {
    startSolar();
    SfuFirmwareLayout layout = nonceFile();
    // The updater calls itself 1.0.13 in the XML listing. Compared as text, "1.0.9" would be the
    // greater one and the update would be refused; compared number by number, 9 is less than 13
    // and the update may go on.
    layout.minver = "1.0.9";
    // Puts a comment between the third and the fourth block. The block check below still expects
    // 40 blocks with unchanged contents, so sfu has to read past the comment without ending the
    // image or sending anything for it.
    layout.app->insert(layout.app->begin() + 3, nxtest::sfuComment(" second page "));
    const SfuRun run = sfu({"-s", sim->ptyPath(), "-f", file(layout), "-b", "115200"});
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(
        inOrder(run.out, {"Updating device on", "Locating device", "Retrieving settings",
                          "Found application v1.59", "Entering bootmode", "Found bootloader v1.50",
                          "Changing baudrate", "Erasing device", "Programming", "3%", "100%",
                          "Restoring baudrate", "Starting new firmware", "Verifying new version",
                          "Found application v1.60", "Update successful", "Restoring settings"}));
    const NxdSimBootState state = boot();
    // One change up for the programming and one back to 19200 before the new firmware starts. A
    // second entry that was absent would mean the device was left at the higher rate.
    EXPECT_EQ(state.rateChanges, (std::vector<uint32_t>{115200, 19200}));
    const auto expected = nxtest::sfuImageBlockBytes(40);
    // The sizes have to agree before the loop, which indexes both lists with the same counter.
    ASSERT_EQ(state.blocks.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        // The first two bytes of an expected block are its address, low byte first: 00 20 would be
        // 0x2000. The remaining bytes are the data, which is why the comparison below starts at
        // offset 2.
        EXPECT_EQ(state.blocks[i].address, expected[i][0] | expected[i][1] << 8);
        EXPECT_EQ(state.blocks[i].data,
                  std::vector<uint8_t>(expected[i].begin() + 2, expected[i].end()));
    }
    ASSERT_EQ(state.nonce.size(), 41u);
    EXPECT_EQ(state.nonce[0], 0); // content 1: no lead byte
    // The nonce is one byte followed by the 40 bytes from digits(80). Those repeat every 8 bytes,
    // so index 1 holds the first byte of the pattern, 3A, and index 40 the last byte of its fifth
    // round, 5C. Checking both ends catches a shifted or shortened nonce.
    EXPECT_EQ(state.nonce[1], 0x3A);
    EXPECT_EQ(state.nonce[40], 0x5C);
    EXPECT_EQ(state.appVersionOverride, kSolarImage);
    // Every setting has its old value again, not the new image's default; 0xEDEA is only read
    // (its value goes to 0xEDEF).
    for (const auto& [id, tv] : kSolarSettings) {
        // 0xEDEA keeps the 1 of the new image. The values are compared raw, so 0xEDF2 has to read
        // 0xFFE8 again, which is -24 as a signed 16-bit number.
        EXPECT_EQ(sim->registerValue(id), id == 0xEDEA ? 1 : tv.second) << std::hex << id;
    }
}

// The same guarantees as on the nonce path, with the legacy file, another baud rate and XML
// output: the rate goes up and back, 24 blocks arrive, no nonce is sent, and the state of charge
// returns to 873 instead of the image's 0.
TEST_F(SfuE2e, LegacyPathUpdateCarriesTheStateOfCharge) {
    startBattery();
    const SfuRun run = sfu({"-s", sim->ptyPath(), "-f", file(legacyFile()), "-b", "57600", "-x"});
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(inOrder(run.out, {"Retrieving settings", "Locating device", "Found",
                                  "Entering bootmode", "Changing baudrate", "Erasing device",
                                  "<progress level=\"4\"/>", "<progress level=\"100\"/>",
                                  "Restoring baudrate", "Found: application v3.09",
                                  "Update successful", "Restoring settings", "</sfurun>"}));
    const NxdSimBootState state = boot();
    EXPECT_EQ(state.rateChanges, (std::vector<uint32_t>{57600, 19200}));
    EXPECT_EQ(state.blocks.size(), 24u);
    EXPECT_TRUE(state.nonce.empty());
    EXPECT_EQ(sim->registerValue(0x0FFF), 873u);
}

TEST_F(SfuE2e, MinimumUpdaterVersion) {
    startSolar();
    SfuFirmwareLayout layout = nonceFile();
    // Higher than the updater's own 1.0.13, so sfu has to give up with 97. The counter below shows
    // that it did so before asking the device to leave its application.
    layout.minver = "1.0.20";
    const SfuRun run = sfu({"-s", sim->ptyPath(), "-f", file(layout)});
    EXPECT_EQ(run.code, 97);
    EXPECT_TRUE(inOrder(run.out, {"Please upgrade the updater (at least 1.0.20 is required)"}));
    EXPECT_EQ(boot().enterBoots, 0u);
}

// One row per way an update can end; the device is fresh for each.
TEST_F(SfuE2e, ExitCodes) {
    // A row changes the file, the device or the options and names the code and text expected. An
    // empty text is not checked. `battery` comes last with a default, so rows for the solar
    // charger can leave it out.
    struct Row {
        const char* name;
        std::function<void(SfuFirmwareLayout&)> file;
        std::function<void(NxdSimDevice&)> device;
        // Extra options for sfu. A first entry beginning with '@' is a marker for the loop below
        // and is not passed on.
        std::vector<std::string> args;
        int code;
        std::string text;
        // Separates failures that leave the old firmware in place from those after the point of no
        // return. The damaged block, for instance, is the last one of the file and still has to be
        // found before anything is erased.
        bool erased; // the device was erased on the way
        bool battery = false;
    };
    const Row rows[] = {
        {"not xml", [](SfuFirmwareLayout&) {}, {}, {"@notxml"}, 29, "", false},
        {"no file",
         [](SfuFirmwareLayout&) {},
         {},
         {"@missing"},
         33,
         "Firmware file does not exist",
         false},
        {"damaged block",
         [](SfuFirmwareLayout& s) { s.app->push_back(nxtest::sfuBlockText("A*B")); },
         {},
         {},
         255,
         "invalid base64",
         false},
        {"id in hex", [](SfuFirmwareLayout& s) { s.id = "0x4160"; }, {}, {}, 255, "", false},
        {"content refused", [](SfuFirmwareLayout& s) { s.content = "7"; }, {}, {}, 20, "", false},
        {"wrong product",
         [](SfuFirmwareLayout& s) { s.modelId = "0x0300"; },
         {},
         {},
         90,
         "Firmware not for this device. Aborting.",
         false},
        {"keyloader",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) {
             // This device is in boot mode, which without -i ends with 100 as in the next row.
             // With -i sfu gets past the settings and reaches the check of the bootloader, which
             // is what the row is about.
             d.boot.config.bootVersion = 0x1150;
             d.boot.inBoot = true;
         },
         {"-i"},
         32,
         "Application bootloader required",
         false},
        {"application not running",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) { d.boot.inBoot = true; },
         {},
         100,
         "Application not active: Settings cannot be migrated!",
         false},
        {"random value",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) {
             auto& c = d.boot.config;
             c.answersRandom = true;
         },
         {},
         32,
         "Bootloader required",
         false},
        {"nonce refused",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) {
             auto& c = d.boot.config;
             c.acceptsNonce = false;
         },
         {},
         32,
         "Bootloader required",
         false},
        {"no boot mode",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) {
             // This row shares code 32 with the bootloader rows above, so its text is what
             // distinguishes a device that does not enter boot mode from an unsuitable bootloader.
             auto& c = d.boot.config;
             c.ignoreEnterBoot = kNxdSimNever;
         },
         {},
         32,
         "Entering boot mode failed",
         false},
        {"no product id",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) { d.regs.erase(0x0100); },
         {},
         91,
         "Unknown product found",
         false},
        {"silent bootloader",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) { d.boot.config.silent = true; },
         {},
         26,
         "No response received (check connection / power supply)",
         false},
        // The file's entry wins over the charger's own table; the bootloader does not know
        // those divisors and leaves the request unanswered.
        {"divisors of the file refused",
         [](SfuFirmwareLayout& s) { s.rates = {{.baud = "57600", .br0 = "0x48", .mctl = "0x44"}}; },
         {},
         {"-b", "57600"},
         26,
         "No response received (check connection / power supply)",
         false},
        {"block refused",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) { d.boot.config.refuseBlock = 5; },
         {},
         31,
         "Programming failed",
         true},
        {"legacy block refused",
         [](SfuFirmwareLayout& s) { s = legacyFile(); },
         [](NxdSimDevice& d) { d.boot.config.refuseBlock = 2; },
         {},
         31,
         "Programming failed",
         true,
         true},
        {"wrong version",
         [](SfuFirmwareLayout&) {},
         [](NxdSimDevice& d) {
             auto& c = d.boot.config;
             c.imageVersion = 0x4161;
         },
         {},
         96,
         "Firmware version is not as expected",
         true},
        {"bootloader stays",
         [](SfuFirmwareLayout& s) { s.app = std::vector<std::string>{}; },
         {},
         {},
         93,
         "Device not responding after update",
         true},
        {"settings unreadable",
         [](SfuFirmwareLayout& s) { s.vregs = R"(<vreg label="broken" get="0xEEEE"/>)"; },
         {},
         {},
         94,
         "Retrieving settings failed: Aborting.",
         false},
        {"settings not written",
         [](SfuFirmwareLayout& s) { s.vregs = R"(<vreg label="ro" get="0x0140"/>)"; },
         {},
         {},
         95,
         "Restoring settings failed: SETTINGS MIGHT BE LOST!!",
         true},
        {"legacy wrong version",
         [](SfuFirmwareLayout& s) { s = legacyFile(); },
         [](NxdSimDevice& d) { d.boot.config.imageVersion = 0x4310; },
         {},
         96,
         "Firmware version is not as expected",
         true,
         true},
        {"legacy wrong product",
         [](SfuFirmwareLayout& s) {
             // legacyFile() replaces the whole layout, so the narrower range has to be set after
             // it. 0x0200 to 0x0202 ends just below the monitor's 0x0203.
             s = legacyFile();
             s.modelId = "0x0200:0x0202";
         },
         {},
         {},
         90,
         "Firmware for Battery monitors",
         false,
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string fw = prepare(row.battery, row.device, row.file);
        std::vector<std::string> args = {"-s", sim->ptyPath(), "-f"};
        if (!row.args.empty() && row.args[0] == "@notxml") {
            // Both elements stay open, so this is not well-formed XML.
            args.push_back(text("<kwb><firmware>", "bad.sfu"));
        } else if (!row.args.empty() && row.args[0] == "@missing") {
            args.push_back((dir / "nothing.sfu").string());
        } else {
            // For the two marker rows the file from prepare() is written but not used; the other
            // rows pass it, followed by their own options.
            args.push_back(fw);
            args.insert(args.end(), row.args.begin(), row.args.end());
        }
        // Taken after prepare() and before sfu starts, so a difference later on can come from this
        // run.
        const uint64_t framesBefore = sim->lastSeq();
        const SfuRun run = sfu(args);
        EXPECT_EQ(run.code, row.code) << run.out;
        if (!row.text.empty()) {
            EXPECT_NE(run.out.find(row.text), std::string::npos) << run.out;
        }
        const NxdSimBootState state = boot();
        // Either sign counts as erased. The row "bootloader stays" has an image without blocks, so
        // there the erase flag alone has to show it.
        EXPECT_EQ(state.erased || !state.blocks.empty(), row.erased) << run.out;
        if (row.code == 33) {
            EXPECT_EQ(sim->lastSeq(), framesBefore); // the port was not touched
        }
        if (row.battery) {
            // The legacy path sends the device one restart after every failure (after the
            // one that found the wrong version, for 96). Nothing answers it, so sfu may have
            // ended before the simulator has read it.
            const unsigned restarts = row.code == 96 ? 2u : 1u;
            // Each try takes a new copy of the state, for up to 2 s, because one early look could
            // miss a restart that is still on its way through the terminal.
            EXPECT_TRUE(nxtest::waitUntil([&] { return boot().restarts == restarts; }, 2000ms))
                << boot().restarts;
        }
    }
}

// Options and device variants of a successful update.
TEST_F(SfuE2e, UpdateVariants) {
    // Every row has to end with 0 and its text. `file`, `device` and `check` may be left empty:
    // prepare() skips the first two and the loop skips the last.
    struct Row {
        const char* name;
        bool battery;
        std::function<void(SfuFirmwareLayout&)> file;
        std::function<void(NxdSimDevice&)> device;
        std::vector<std::string> args;
        std::string text;
        // Gets the bootloader state copied after sfu has ended, and the simulator itself for
        // reading registers.
        std::function<void(const NxdSimBootState&, NxdSim&)> check;
    };
    const Row rows[] = {
        {"no version check",
         false,
         {},
         {},
         {"--no_version_check"},
         "Update successful",
         [](const NxdSimBootState& b, NxdSim&) { EXPECT_EQ(b.restarts, 5u); }},
        {"factory reset instead of the old settings",
         false,
         {},
         [](NxdSimDevice& d) { d.regs[0x0004] = nxdSimSetting(0x0004, NxdSimType::Un16, 7); },
         {"-r"},
         "Resetting settings to factory defaults",
         [](const NxdSimBootState&, NxdSim& sim) {
             // The device step set this register to 7, so 0 means the factory reset was carried
             // out.
             EXPECT_EQ(sim.registerValue(0x0004), 0u);
             EXPECT_EQ(sim.registerValue(0xEDF7), 1u); // the image's default stays
         }},
        // A warning on the nonce path, a plain message on the legacy path.
        {"bootloader without baud change",
         false,
         {},
         [](NxdSimDevice& d) { d.boot.config.bootVersion = 0x0100; },
         {"-b", "115200", "-x"},
         "<message type=\"warning\">Bootloader does not support baud rate change (-b "
         "ignored).</message>",
         [](const NxdSimBootState& b, NxdSim&) { EXPECT_TRUE(b.rateChanges.empty()); }},
        {"legacy bootloader without baud change",
         true,
         [](SfuFirmwareLayout& s) { s = legacyFile(); },
         [](NxdSimDevice& d) { d.boot.config.bootVersion = 0x0100; },
         {"-b", "57600", "-x"},
         "<message type=\"normal\">Bootloader does not support baud rate change (-b "
         "ignored).</message>",
         [](const NxdSimBootState& b, NxdSim&) { EXPECT_TRUE(b.rateChanges.empty()); }},
        {"baud rate not in the table",
         false,
         {},
         {},
         {"-b", "460800"},
         "Baud rate not supported, see -h for valid values",
         [](const NxdSimBootState& b, NxdSim&) { EXPECT_TRUE(b.rateChanges.empty()); }},
        {"settings errors ignored",
         false,
         [](SfuFirmwareLayout& s) {
             // The first entry asks for a register the device does not have, the second for one it
             // does. Without -i an unreadable entry ends the update with 94 before the erase, as
             // ExitCodes shows.
             s.vregs = R"(<vreg label="broken" get="0xEEEE"/><vreg label="mc" get="0xEDF0"/>)";
         },
         {},
         {"-i"},
         "Retrieving settings failed: Ignoring error.",
         [](const NxdSimBootState& b, NxdSim& sim) {
             EXPECT_EQ(b.appVersionOverride, kSolarImage);
             // 250 is the old value and the image would have left 1, so one unreadable setting
             // does not keep the others from being carried across.
             EXPECT_EQ(sim.registerValue(0xEDF0), 250u);
         }},
        {"tester board of the battery monitors",
         true,
         [](SfuFirmwareLayout& s) {
             // The whole range of the legacy file would include the tester's 0x0211. Narrowing it
             // to 0x0203, after the layout has been replaced, makes the product identifier differ
             // from the file, and the update still has to go through.
             s = legacyFile();
             s.modelId = "0x0203";
         },
         [](NxdSimDevice& d) { d.regs[0x0100].value = 0x0211; },
         {},
         "Tester, uploading new firmware",
         [](const NxdSimBootState& b, NxdSim&) { EXPECT_EQ(b.blocks.size(), 24u); }},
        {"legacy device without product id",
         true,
         [](SfuFirmwareLayout& s) { s = legacyFile(); },
         [](NxdSimDevice& d) { d.regs.erase(0x0100); },
         {},
         "No device id set, uploading anyway",
         {}},
        {"traffic dump",
         false,
         {},
         {},
         {"-d"},
         ":C00", // the set-nonce request as sent
         {}},
        {"tester image on an application",
         false,
         [](SfuFirmwareLayout& s) { s.id = std::to_string(0x8160); },
         {},
         {},
         "Update successful",
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string fw = prepare(row.battery, row.device, row.file);
        std::vector<std::string> args = {"-s", sim->ptyPath(), "-f", fw};
        args.insert(args.end(), row.args.begin(), row.args.end());
        const SfuRun run = sfu(args);
        // This also covers the row with the image 0x8160: the simulated device is set to bring up
        // 0x4160, and that difference must not end with 96 as another version does.
        EXPECT_EQ(run.code, 0) << run.out;
        EXPECT_NE(run.out.find(row.text), std::string::npos) << run.out;
        if (row.check) {
            row.check(boot(), *sim);
        }
    }
}

// The loader option brings the bootloader of boot.new.sfu (in the working folder) onto the
// device first; its file is read and checked before the device leaves its application.
TEST_F(SfuE2e, LegacyUpdateWithNewBootloaderFirst) {
    startBattery();
    // The first upload is to become bootloader 0x0160. The one after it falls back to
    // imageVersion, the application that startBattery() set.
    config([](NxdSimBootConfig& c) { c.imageSequence = {0x0160}; });
    SfuFirmwareLayout loader = legacyFile(6);
    // 352 in decimal. The block contents are replaced as well, so the loader image differs from
    // the application image in more than its number.
    loader.id = std::to_string(0x0160);
    loader.legacy = nxtest::sfuImageBlocks(6, 16, 77);
    const std::string fw = file(legacyFile());

    // Missing, then not a bootloader: the device is not touched.
    SfuRun run = sfu({"-s", sim->ptyPath(), "-f", fw, "-l"}, dir.string());
    EXPECT_EQ(run.code, 29) << run.out;
    SfuFirmwareLayout notLoader = loader;
    // 16736, the number of an application. The file is otherwise the valid loader, so the
    // identifier alone has to cause the refusal.
    notLoader.id = std::to_string(0x4160);
    file(notLoader, "boot.new.sfu");
    run = sfu({"-s", sim->ptyPath(), "-f", fw, "-l"}, dir.string());
    EXPECT_EQ(run.code, 29) << run.out;
    EXPECT_NE(run.out.find("boot.new.sfu is not a bootloader file"), std::string::npos) << run.out;
    // The same simulator has served both refused runs, so zero here covers both of them.
    EXPECT_EQ(boot().enterBoots, 0u);
    EXPECT_EQ(boot().restarts, 0u);

    // Replaces the refused file under the same name; the application file fw.sfu lies beside it
    // unchanged.
    file(loader, "boot.new.sfu");
    run = sfu({"-s", sim->ptyPath(), "-f", fw, "-l"}, dir.string());
    ASSERT_EQ(run.code, 0) << run.out;
    EXPECT_TRUE(inOrder(run.out, {"Retrieving settings", "Found bootloader v1.50",
                                  "Uploading: bootloader v1.60", "Erasing device", "Programming",
                                  "Found: bootloader v1.60", "Found: bootloader v1.60",
                                  "Erasing device", "Programming", "Found: application v3.09",
                                  "Update successful", "Restoring settings"}));
    const NxdSimBootState state = boot();
    // One erase for the loader and one for the application. The 24 blocks checked next are those
    // of the application alone; the 6 loader blocks are no longer in the list.
    EXPECT_EQ(state.erases, 2u);
    EXPECT_EQ(state.blocks.size(), 24u);
    EXPECT_EQ(state.config.bootVersion, 0x0160);
    EXPECT_EQ(state.appVersionOverride, kBatteryImage);
    // The value was read before the loader was uploaded and has to survive both uploads, since the
    // new application starts with 0.
    EXPECT_EQ(sim->registerValue(0x0FFF), 873u);
}
