// busconf's task stepped tick by tick against the box model: list, read into the settings file,
// write back (only what differs resets), the exits of a silent box, an old box, an empty bus, a
// failed configuration check and a run without progress, the address-conflict fix, and the file
// name.
#include "busconf_task_kit.hpp"

#include "busconf/src/busconf_configure.hpp"
#include "busconf/src/busconf_dbus_serial.hpp"
#include "busconf/src/busconf_nll.hpp"
#include "busconf/src/busconf_syc_file.hpp"
#include "busconf/src/busconf_task.hpp"

#include "ql2/nxbus_system.hpp"
#include "ql2/ql2_hooks.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>

using namespace bctest;
using ql2sim::match::info;
using ql2sim::match::monx;
using ql2sim::match::raw;

namespace {

class Busconf : public BusconfTaskTest {};

constexpr uint32_t kUnique0 = 0x4A000100; // the simulator's first default device

int ignoreBit(const ql2sim::Device& d) {
    return d.config[7] & 0x10;
}

std::string fileName(uint32_t unique, const char* ext) {
    // The unique number goes in as decimal, as in the names the task builds: 0x4A000100 with .rsyx
    // is 1241514240.rsyx.
    return std::to_string(unique) + ext;
}

// The data section of a device from a settings file.
std::unique_ptr<SycDataRecord> readData(const std::string& path, uint32_t unique, int* result) {
    // A relative path is taken from the working folder, which the kit sets to the test's folder.
    // The record comes back even when opening or reading failed, so the caller has to look at
    // *result before using it.
    SycFile f;
    auto d = std::make_unique<SycDataRecord>();
    *result = sycFileOpen(&f, path.c_str(), 'r');
    if (*result == SYC_OK)
        *result = sycReadData(&f, d.get(), unique);
    sycFileClose(&f);
    return d;
}

TEST_F(Busconf, ListPrintsEveryDeviceAndWritesNoFile) {
    // The capture must be running before start, because the list may be printed as soon as the
    // task steps. It is taken back before the checks, so that their failure output reaches the
    // console.
    testing::internal::CaptureStdout();
    start(ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2), BUSCONF_LIST);
    const int code = runToExit(2000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "Connected products:   Short address = 0, Unique number = 0x4A000100\n"
                   "  Short address = 1, Unique number = 0x4A000101\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir()));
    // The discovery ended at its second ident timeout: 2 x 20 ticks after the last answer.
    EXPECT_EQ(box().count(raw(0x21, 0x00)), 4u);
    EXPECT_EQ(states(), std::vector<int>{BUSCONF_STATE_CONNECTING});
}

TEST_F(Busconf, ReadWritesEveryDeviceIntoTheFile) {
    ql2sim::System sys = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2);
    giveCode(sys.devices[0], 3);
    sys.devices[0].settings[7].value = 0x1234;
    start(sys, BUSCONF_READ);
    ASSERT_EQ(runToExit(), 0);
    EXPECT_NE(log().find("INF.sycFile: Close syc file"), std::string::npos);

    const std::string path = fileName(kUnique0, ".rsyx");
    ASSERT_TRUE(std::filesystem::exists(dir() / path));
    EXPECT_FALSE(std::filesystem::exists(dir() / (path + ".tmp")));
    int result = -1;
    auto d = readData(path, kUnique0, &result);
    ASSERT_EQ(result, SYC_OK);
    EXPECT_EQ(d->settingData[7], 0x1234);
    // The master reports the bitmap of the addresses present in configuration bytes 2-5.
    const uint8_t reported[9] = {0x01, 0, 0x03, 0, 0, 0, 0, 0, 0};
    // Addresses 0 and 1 are present, so bits 0 and 1 are set and byte 2 is 0x03.
    EXPECT_EQ(std::memcmp(d->nxbusSetting, reported, 9), 0);
    // Three valid blocks, then the first invalid one ended the read: one literal record.
    ASSERT_EQ(d->nllCodeSize, 2u + 192 + 3);
    auto code = std::make_unique<uint8_t[]>(NLL_MAX_CODE);
    // Unpacked, the code has 3 x 64 = 192 bytes. The comparison below starts at 64 and so looks at
    // the second block, whose bytes begin with 1 instead of 0.
    ASSERT_EQ(nllUnpack(d->nllCode, d->nllCodeSize, code.get()), 192);
    EXPECT_EQ(std::memcmp(code.get() + 64, sys.devices[0].extra.nll.blocks[1].data(), 64), 0);
    // The second device of the same firmware adds only its data section.
    SycFile f;
    ASSERT_EQ(sycFileOpen(&f, path.c_str(), 'r'), SYC_OK);
    EXPECT_EQ(f.infoCount, 1u);
    EXPECT_EQ(f.dataCount, 2u);
    sycFileClose(&f);

    // After 10 the four states 11, 23, 21, 22 come once for each device. The kit drops only
    // immediate repeats, so the second round shows in full.
    const std::vector<int> expected{10, 11, 23, 21, 22, 11, 23, 21, 22};
    EXPECT_EQ(states(), expected);
}

TEST_F(Busconf, ReadWithoutProgressIsEndedByTheWatchdog) {
    // Requests that vanish without the give-up: the link stays "alive", nothing completes.
    static Ql2Hooks hooks = busconfHooks;
    hooks.ql2FhNoReply = nullptr;
    box().silent = true;
    start(ql2sim::defaultSystem(), BUSCONF_READ);
    ql2HooksSet(&hooks);
    // The limit of 7000 lies above the 6000 ticks of the watchdog, so a run it fails to stop
    // returns kNoExit here instead of 35.
    EXPECT_EQ(runToExit(7000), 35);
    EXPECT_GE(ticks(), 6000);
    EXPECT_LE(ticks(), 6001);
}

TEST_F(Busconf, WriteRestoresWhatChangedAndResets) {
    ql2sim::System sys = ql2sim::defaultSystem();
    giveCode(sys.devices[0], 4);
    start(sys, BUSCONF_READ, "saved");
    ASSERT_EQ(runToExit(), 0);
    ASSERT_TRUE(std::filesystem::exists(dir() / "saved.rsyc"));

    // The system drifts: a setting, a bus configuration byte and the assistant code.
    ql2sim::Device& dev = box().system.devices[0];
    // dev refers to the box's own system, the copy start made of sys. restart does not replace it,
    // so the changes are still there when the write run connects.
    const uint16_t setting7 = dev.settings[7].value;
    dev.settings[7].value = uint16_t(setting7 + 5);
    const uint8_t config1 = dev.config[1];
    dev.config[1] ^= 0x40;
    // Two blocks with other bytes in place of the saved four: both the number of blocks and their
    // contents have to come back.
    giveCode(dev, 2, 0x55);
    // restart does not clear the received frames, so without this the counts below would include
    // the read run.
    box().received.clear();

    restart(BUSCONF_WRITE, "saved.rsyc");
    ASSERT_EQ(runToExit(), 0);
    const ql2sim::Device& now = box().system.devices[0];
    EXPECT_EQ(now.settings.at(7).value, setting7);
    EXPECT_EQ(now.config[1], config1);
    ASSERT_EQ(now.extra.nll.blocks.size(), 4u);
    for (uint8_t b = 0; b < 4; ++b)
        EXPECT_EQ(now.extra.nll.blocks[b][10], uint8_t(b + 10)) << int(b);
    // The changed configuration was written and verified, the system reset and discovered
    // again; the code written with the ignore bit set and cleared again; two final resets.
    EXPECT_NE(log().find("INF.nxbus_configure: Write Nxbus config\n"), std::string::npos);
    EXPECT_NE(log().find("INF.task_busconf: nllIgnoreNllCode set"), std::string::npos);
    EXPECT_NE(log().find("INF.task_busconf: nllIgnoreNllCode reset"), std::string::npos);
    EXPECT_EQ(box().count(info(8)), 3u);
    EXPECT_EQ(ignoreBit(now), 0);
    EXPECT_EQ(states().back(), BUSCONF_STATE_FINISHED);
    const std::vector<int> head{10, 33, 40};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), states().begin()));
}

TEST_F(Busconf, WriteToAnUnchangedSystemResetsNothing) {
    ql2sim::System sys = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2);
    giveCode(sys.devices[1], 2);
    start(sys, BUSCONF_READ);
    ASSERT_EQ(runToExit(), 0);
    box().received.clear();
    restart(BUSCONF_WRITE, fileName(kUnique0, ".rsyx"));
    ASSERT_EQ(runToExit(), 0);
    EXPECT_EQ(box().count(info(8)), 0u);
    EXPECT_EQ(box().count(raw(0x21, 0x04)), 0u) << "no bus configuration written";
    size_t skips = 0;
    for (size_t at = log().find("Nxbus config not changed, skip write"); at != std::string::npos;
         at = log().find("Nxbus config not changed, skip write", at + 1))
        ++skips;
    EXPECT_EQ(skips, 2u);
    EXPECT_NE(log().find("NLL code not changed, skip write"), std::string::npos);
    EXPECT_EQ(states().back(), BUSCONF_STATE_READ_NLL) << "the last device's code compared";
}

TEST_F(Busconf, Setting65IsReadFirstOnlyBeforeFirmware200) {
    for (uint32_t firmware : {198u, 205u}) {
        SCOPED_TRACE(firmware);
        ql2sim::System sys = ql2sim::defaultSystem();
        sys.devices[0].versionNumber = ql2sim::deviceVersion(2623, firmware);
        sys.devices[0].settings[65] = ql2sim::Setting{.value = 3, .max = 100};
        start(sys, BUSCONF_READ, "s" + std::to_string(firmware));
        ASSERT_EQ(runToExit(), 0);
        box().received.clear();
        restart(BUSCONF_WRITE, "s" + std::to_string(firmware) + ".rsyc");
        ASSERT_EQ(runToExit(), 0);
        // The count covers the write run alone, since the frames of the read run were cleared: one
        // for firmware 198, none for 205.
        EXPECT_EQ(box().count(monx('1', 65)), firmware < 200 ? 1u : 0u);
        EXPECT_EQ(box().count(monx('1', 64)), box().system.devices[0].settings.count(64));
    }
}

// Rewrites the last data section of a settings file: `change` gets the section without its
// checksum; the next offset and the checksum are made right again.
void rewriteData(const std::string& path, const std::function<void(Bytes&)>& change) {
    SycFile f;
    ASSERT_EQ(sycFileOpen(&f, path.c_str(), 'r'), SYC_OK);
    ASSERT_EQ(f.dataCount, 1u);
    const SycDirEntry e = f.data[0];
    sycFileClose(&f);
    std::ifstream in(path, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), {});
    // With nothing behind the section, it can grow or shrink without moving another section or
    // mending other end offsets.
    ASSERT_EQ(e.end, file.size()) << "the data section is the last one";
    Bytes sec(file.begin() + e.start, file.end() - 4);
    change(sec);
    // sec has no checksum yet, hence the 4. The result goes to position 17, behind two bytes of id
    // length and 15 of id. If change adds one byte, the stored end grows by one.
    const uint32_t next = uint32_t(e.start + sec.size() + 4);
    for (int i = 0; i < 4; ++i)
        sec[17 + size_t(i)] = uint8_t(next >> (8 * i));
    // Has to come after the new end offset is in place, because the sum covers it.
    const uint32_t sum = sycChecksum(sec.data(), sec.size());
    for (int i = 0; i < 4; ++i)
        sec.push_back(uint8_t(sum >> (8 * i)));
    file.resize(e.start);
    file.insert(file.end(), sec.begin(), sec.end());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// The data section with access passwords and time stamps, as a file made by another tool
// carries them.
void addPasswords(const std::string& path, const std::vector<Bytes>& passwords, int64_t validTime,
                  int64_t settingsTime) {
    rewriteData(path, [&](Bytes& sec) {
        auto le16 = [&](size_t at) { return size_t(sec[at] | sec[at + 1] << 8); };
        // Walks to the password count by the lengths stored in the section. A remainder of 2 bytes
        // and a serial number of 3 lead from 38 to 42, 52 and 57.
        size_t at = 25 + 13; // section head, then unique, firmware, 1, firmware
        at += 2 + le16(at);  // version frame remainder
        at += 1 + 9;         // type, bus configuration
        at += 2 + le16(at);  // serial number
        Bytes pw{uint8_t(passwords.size()), 0};
        for (const Bytes& p : passwords) {
            pw.push_back(uint8_t(p.size()));
            pw.push_back(0);
            pw.insert(pw.end(), p.begin(), p.end());
        }
        // The valid time goes first and the settings time second, each low byte first; swapping
        // them would swap the meaning of the cases that use them.
        for (int64_t t : {validTime, settingsTime})
            for (int i = 0; i < 8; ++i)
                pw.push_back(uint8_t(uint64_t(t) >> (8 * i)));
        // No passwords and two times were there.
        sec.erase(sec.begin() + long(at), sec.begin() + long(at + 2 + 16));
        // The 18 bytes just removed are replaced at the same place. Passwords of 8 and 7 bytes
        // make 2 + 10 + 9 + 16 = 37 bytes, so the section grows by 19.
        sec.insert(sec.begin() + long(at), pw.begin(), pw.end());
    });
}

TEST_F(Busconf, AccessPasswordsOfAFreshFileAreSentBeforeTheSettings) {
    start(ql2sim::defaultSystem(), BUSCONF_READ, "pw");
    ASSERT_EQ(runToExit(), 0);
    const int64_t now = int64_t(std::time(nullptr));
    struct Case {
        const char* name;
        int64_t validTime, settingsTime;
        bool accepted;
        int code;
        size_t sent;
    };
    // The first two cases have the same times and differ in the device's answer, which decides
    // between 0 and 36. In the others one time is out of bounds: a settings time two days old, a
    // valid time two days ahead, a settings time in the future. Each of these ends with 58 before
    // a password is sent.
    const Case cases[] = {
        {"fresh", now + 3600, now - 3600, true, 0, 1},
        {"refused", now + 3600, now - 3600, false, 36, 1},
        {"made two days ago", now + 3600, now - 2 * 86400, true, 58, 0},
        {"valid in two days", now + 2 * 86400, now - 60, true, 58, 0},
        {"made in the future", now, now + 600, true, 58, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case makes the file again, because addPasswords expects a section without
        // passwords.
        start(ql2sim::defaultSystem(), BUSCONF_READ, "pw");
        ASSERT_EQ(runToExit(), 0);
        // Passwords of another length than 8 are not sent.
        addPasswords((dir() / "pw.rsyc").string(), {Bytes{1, 2, 3, 4, 5, 6, 7, 8}, Bytes(7, 9)},
                     c.validTime, c.settingsTime);
        // Must follow start, which replaces the whole system of the box and would undo it.
        box().system.devices[0].passwordsAccepted = c.accepted;
        restart(BUSCONF_WRITE, "pw.rsyc");
        EXPECT_EQ(runToExit(), c.code);
        ASSERT_EQ(box().system.devices[0].passwords.size(), c.sent);
        if (c.sent) {
            EXPECT_EQ(box().system.devices[0].passwords[0], (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        }
        // Nothing of the passwords in the log's frame traces.
        EXPECT_EQ(log().find("01 02 03 04 05 06 07 08"), std::string::npos);
        box().system.devices[0].passwords.clear();
    }
}

TEST_F(Busconf, Exits) {
    struct Case {
        const char* name;
        std::function<void(ql2sim::System&)> change;
        uint8_t mode;
        std::string file;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"old box", [](ql2sim::System& s) { s.boxVersion = ql2sim::kQl2ProductId + 133; },
         BUSCONF_READ, "", 32, "ERR.task_busconf: Incompatible QL2 firmware version"},
        {"empty bus", [](ql2sim::System& s) { s.devices.clear(); }, BUSCONF_READ, "", 33,
         "ERR.task_busconf: No NXBus product was found"},
        {"no file", [](ql2sim::System&) {}, BUSCONF_WRITE, "missing.rsyc", 50,
         "ERR.sycFile: File open failed"},
        {"shared address, read",
         [](ql2sim::System& s) { s.devices[1].shortAddress = s.devices[1].config[8] = 0; },
         BUSCONF_READ, "", 61, "ERR.task_busconf: NX.Bus config check failed. Reset required."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh system of two devices for each case; the shared address case changes the second
        // device, so one would not do.
        ql2sim::System sys = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2);
        c.change(sys);
        start(sys, c.mode, c.file);
        EXPECT_EQ(runToExit(5000), c.code);
        EXPECT_NE(log().find(c.message), std::string::npos);
        EXPECT_NE(log().find("INF.busconf: Exit code = " + std::to_string(c.code)),
                  std::string::npos);
    }
}

TEST_F(Busconf, SilentBoxIsStartedAgainOnceThenGivenUp) {
    box().silent = true;
    start(ql2sim::defaultSystem(), BUSCONF_READ);
    EXPECT_EQ(runToExit(1000), 30);
    // The first 'S' is given up after 100 ticks; the restart waits 30 + 60 ticks; the second
    // start's 'S' is given up 100 ticks later.
    EXPECT_EQ(box().count(ql2sim::match::box('S')), 10u);
    EXPECT_NEAR(ticks(), 100 + 90 + 100, 3);
    EXPECT_NE(log().find("ERR.task_busconf: restart the QL2"), std::string::npos);
}

TEST_F(Busconf, FailedCheckInWriteModeResetsOnceThenGivesUp) {
    ql2sim::System sys = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2);
    start(sys, BUSCONF_READ);
    ASSERT_EQ(runToExit(), 0);
    // Changed after the file was made, so the file holds two distinct addresses while both devices
    // now have 0. The address and its copy in configuration byte 8 are changed together.
    box().system.devices[1].shortAddress = 0;
    box().system.devices[1].config[8] = 0;
    restart(BUSCONF_WRITE, fileName(kUnique0, ".rsyx"));
    EXPECT_EQ(runToExit(), 61);
    EXPECT_EQ(box().count(info(8)), 1u);
    EXPECT_NE(log().find("INF.task_busconf: Closing port"), std::string::npos);
    EXPECT_NE(log().find("INF.task_busconf: re-opening port /dev/ttyBC0"), std::string::npos);

    // A port that cannot be opened again ends the reset sequence with 30.
    restart(BUSCONF_WRITE, fileName(kUnique0, ".rsyx"));
    // Reaches only the hook that opens the port by its name. restart binds the fake port itself,
    // so the run begins normally and fails when the reset sequence wants the port back. SetUp
    // takes the setting back for the next test.
    failReopen(true);
    EXPECT_EQ(runToExit(), 30);
    EXPECT_NE(log().find("ERR.task_busconf: cannot re-open '/dev/ttyBC0'"), std::string::npos);
}

TEST_F(Busconf, SilenceWhileCheckingInWriteModeResetsThenTheSecondEndsTheRun) {
    // The file is made before the silence is set, since a read run needs these answers itself.
    start(ql2sim::defaultSystem(), BUSCONF_READ);
    ASSERT_EQ(runToExit(), 0);
    // The device stops answering bus-configuration reads.
    box().silenceFor = raw(0x21, 0x05);
    box().silenceCount = -1;
    restart(BUSCONF_WRITE, fileName(kUnique0, ".rsyc"));
    EXPECT_EQ(runToExit(), 30);
    EXPECT_NE(log().find("ERR.task_busconf: Timeout while checking NX.Bus configuration"),
              std::string::npos);
    EXPECT_EQ(box().count(info(8)), 1u) << "one reset sequence";
    EXPECT_NE(log().find("INF.task_busconf: Allow 5 seconds for all devices to be rebooted"),
              std::string::npos);
}

TEST_F(Busconf, UnconfirmedWritesAndUnusableCodeEndTheRun) {
    // A bus configuration the device does not take: set twice more, then 60.
    ql2sim::System sys = ql2sim::defaultSystem();
    giveCode(sys.devices[0], 2);
    start(sys, BUSCONF_READ, "c");
    ASSERT_EQ(runToExit(), 0);
    // The device now differs from the file, so the configuration has to be written, and the
    // silence below keeps that write from being answered.
    box().system.devices[0].config[1] ^= 0x20;
    box().silenceFor = raw(0x21, 0x04);
    box().silenceCount = -1;
    restart(BUSCONF_WRITE, "c.rsyc");
    EXPECT_EQ(runToExit(), 60);
    EXPECT_EQ(box().count(raw(0x21, 0x04)), 3u);
    EXPECT_NE(log().find("ERR.nxbus_configure: NXBus setting write failed"), std::string::npos);

    // A file whose code cannot be unpacked is refused before the device ignores its code.
    box().silenceFor = nullptr;
    // The second flip of the same bit takes the configuration back to what the file holds. No
    // configuration write is due for that, so the zero count below shows that the ignore bit was
    // not written either.
    box().system.devices[0].config[1] ^= 0x20;
    // Code that differs from the two blocks in the file, so that the write is not skipped as
    // unchanged.
    giveCode(box().system.devices[0], 1, 7);
    // The code has no length field and runs to the checksum, so one more byte at the end of the
    // section belongs to it. The checksum is made right again, which leaves the unpacking as the
    // step that fails.
    rewriteData((dir() / "c.rsyc").string(), [](Bytes& sec) { sec.push_back(0x05); });
    box().received.clear();
    restart(BUSCONF_WRITE, "c.rsyc");
    EXPECT_EQ(runToExit(), 70);
    EXPECT_EQ(box().count(raw(0x21, 0x04)), 0u);
    EXPECT_EQ(ignoreBit(box().system.devices[0]), 0);
    EXPECT_NE(log().find("ERR.task_busconf: Write NLL code failed"), std::string::npos);
}

TEST_F(Busconf, AddressConflictsGetTheHighestFreeAddresses) {
    ql2sim::System sys = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 3);
    for (ql2sim::Device& d : sys.devices)
        d.shortAddress = d.config[8] = 2;
    start(sys, BUSCONF_READ);
    ASSERT_EQ(runToExit(5000), 61) << "the check sees the shared address first";
    ASSERT_EQ(task.deviceCount, 3);
    int result = -1;
    // A lambda without captures can reach a static variable but not result itself, so the callback
    // writes through this pointer.
    static int* out;
    out = &result;
    // The check read the second device's record through the shared address: its own numbers
    // back, as the discovery found them.
    for (int i = 0; i < 3; ++i)
        task.devices[i]->uniqueNumber = box().system.devices[size_t(i)].uniqueNumber;
    // Also sets the exit code back to kNoExit; with 61 still in place tickUntil would not tick at
    // all.
    rebindPort();
    nxbusConfigFixAddressConflicts([](int r) { *out = r; });
    // result starts at -1, so the first value the callback delivers, 0 or above, ends the wait.
    EXPECT_TRUE(tickUntil([&] { return result >= 0; }, 500));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(task.resetRequired, 1);
    EXPECT_EQ(box().system.devices[0].shortAddress, 2);
    EXPECT_EQ(box().system.devices[1].shortAddress, 31);
    EXPECT_EQ(box().system.devices[2].shortAddress, 30);
    EXPECT_NE(log().find("INF.nxbus_configure: Fix NXBus address conflict done"),
              std::string::npos);
}

TEST(BusconfPlan, ConflictsTakeFreeAddressesFromTheTop) {
    struct Case {
        std::vector<uint8_t> addresses;
        int count;
        std::vector<int> index;
        std::vector<uint8_t> newAddress;
    };
    // 32 devices on address 0: one keeps it, and the 31 others get 31 down to 1, which uses up the
    // range. The lists of this case stay empty, so its two ends are checked on their own below.
    std::vector<uint8_t> full(32, 0);
    // In the case with 31, 31 and 5 the shared address is itself the highest, so the first free
    // one from the top is 30.
    const Case cases[] = {
        {{0, 1, 2}, 0, {}, {}},      {{2, 2, 2}, 2, {1, 2}, {31, 30}},
        {{31, 31, 5}, 1, {1}, {30}}, {{40, 40, 3}, 0, {}, {}}, // 32 and above take part in nothing
        {full, 31, {}, {}},
    };
    for (const Case& c : cases) {
        // Sized once before the loop, because table keeps pointers into it that a later growth
        // would invalidate.
        std::vector<NxbusDevice> devs(c.addresses.size());
        std::vector<NxbusDevice*> table;
        for (size_t i = 0; i < devs.size(); ++i) {
            devs[i].shortAddress = c.addresses[i];
            table.push_back(&devs[i]);
        }
        int index[32];
        uint8_t address[32];
        const int n = nxbusConfigPlanConflicts(table.data(), int(table.size()), index, address);
        ASSERT_EQ(n, c.count);
        for (size_t k = 0; k < c.index.size(); ++k) {
            EXPECT_EQ(index[k], c.index[k]);
            EXPECT_EQ(address[k], c.newAddress[k]);
        }
        if (c.addresses == full) {
            EXPECT_EQ(address[0], 31);
            EXPECT_EQ(address[30], 1);
        }
    }
}

TEST(BusconfFileName, ExtensionByTheNumberOfDevices) {
    NxbusDevice d{};
    d.uniqueNumber = 0x4A000100;
    // One device fills both slots; where no ending is given, the count alone decides between .rsyc
    // and .rsyx.
    task.devices[0] = task.devices[1] = &d;
    struct Case {
        const char* name;
        int devices;
        std::string expected;
    };
    // With an ending of 5 characters this name would have 257, above the 255 bytes a file name can
    // have, so it is expected back unchanged.
    const std::string long252(252, 'n');
    const Case cases[] = {
        {"", 1, "1241514240.rsyc"}, {"", 2, "1241514240.rsyx"},    {"sys", 1, "sys.rsyc"},
        {"sys.bin", 2, "sys.bin"},  {long252.c_str(), 1, long252},
    };
    for (const Case& c : cases) {
        std::snprintf(task.name, sizeof task.name, "%s", c.name);
        task.deviceCount = c.devices;
        char out[BUSCONF_NAME_SIZE + 8];
        taskBuildFileName(out, sizeof out);
        EXPECT_EQ(out, c.expected);
    }
    // The two slots still point to the local d; a count of 0 keeps them from being taken for
    // devices.
    task.deviceCount = 0;
}

} // namespace

namespace {

TEST(BusconfPort, TunnelNamesSplitIntoServiceAndItemPath) {
    struct Case {
        std::string name;
        bool ok;
        std::string service, path;
    };
    // The longest service and path that are accepted; one character more, 100, is refused for
    // either.
    const std::string s99(99, 's'), p99(99, 'p');
    const Case cases[] = {
        {"dbus://com.rizovovodivaz.nxbus.ttyO4/Interfaces/Ql2/Tunnel", true,
         "com.rizovovodivaz.nxbus.ttyO4", "Interfaces/Ql2/Tunnel"},
        {"dbus://" + s99 + "/" + p99, true, s99, p99},
        {"dbus://com.rizovovodivaz.nxbus.ttyO4", false, "", ""},  // no path
        {"dbus://com.rizovovodivaz.nxbus.ttyO4/", false, "", ""}, // empty path
        {"dbus:///Interfaces/Ql2/Tunnel", false, "", ""},         // no service
        {"dbus://" + s99 + "s/Tunnel", false, "", ""},            // service of 100
        {"dbus://a.b/" + p99 + "p", false, "", ""},               // path of 100
        {"dbus://a.b/Interfaces/Ql2 Tunnel", false, "", ""},      // a blank
        {"/dev/ttyO4", false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string service, path;
        // The slash after the service belongs to neither part: the path comes back without it.
        ASSERT_EQ(dbusSerialSplit(c.name.c_str(), &service, &path), c.ok);
        if (c.ok) {
            EXPECT_EQ(service, c.service);
            EXPECT_EQ(path, c.path);
        }
    }
}

} // namespace
