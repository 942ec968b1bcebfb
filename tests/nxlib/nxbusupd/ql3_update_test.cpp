/*
 * Runs the QL3 updater against the fake box and compares the requests the box recorded, in order
 * and byte by byte, with what the file and the box's own data should give. The fixture parses a
 * generated KFF file into lines, sets up the box and starts ql3FirmwareUpdate in mode 1 (from the
 * application) or 0 (from the bootloader). Ticks then run until done() stores a result. The box
 * reads its config at the first tick, so a test changes config before that and goes through
 * loaders->configure afterwards. The last test checks the EEPROM merge alone, without a box.
 */
#include "nxbusupd/ql3_update.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "ql3_fake_box.hpp"
#include "tests/support/kff_writer.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using updtest::Bytes;
using updtest::FakeQl3;

std::vector<int> results;
void done(int result) {
    results.push_back(result);
}

// Lowest byte first, the order in which the key word stands in the requests: 0x01020304 gives 04
// 03 02 01.
Bytes u32le(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// Bits of a calibration map (one bit per EEPROM address, bit 0 of byte 0 is address 0).
Bytes mapOf(std::initializer_list<int> addresses, size_t size = 32) {
    // The default of 32 bytes has one bit for each of 256 addresses. Address 33 is bit 1 of byte 4
    // and sets 0x02 there; 230 is bit 6 of byte 28. An address must be below size * 8, as nothing
    // checks it.
    Bytes m(size, 0);
    for (int a : addresses)
        m[a / 8] = static_cast<uint8_t>(m[a / 8] | 1 << (a % 8));
    return m;
}

// Device EEPROM values unlike the file's, with the zeros and 0x80s the framing escapes.
Bytes deviceEeprom() {
    Bytes e(256);
    // The test for 5 comes first, so address 35, a multiple of both 5 and 7, holds 0x00 and not
    // 0x80.
    for (size_t i = 0; i < e.size(); ++i)
        e[i] = i % 5 == 0 ? 0x00 : i % 7 == 0 ? 0x80 : static_cast<uint8_t>(0xD0 ^ i);
    return e;
}

class Ql3UpdateTest : public updtest::Ql3BoxTest {
  protected:
    void SetUp() override {
        Ql3BoxTest::SetUp();
        updateTick = ql3FirmwareUpdateTick;
        results.clear();
        // These values take effect because the box has not looked at the line yet; its loaders are
        // built from config at the first tick.
        box.config.eeprom = deviceEeprom();
        box.config.calibrationMap = mapOf({5, 33, 230});
        load({});
    }
    void TearDown() override {
        // An update that a failed assertion left running must not leak into the next test.
        for (int i = 0; i < 5000 && ql3FirmwareUpdateBusy(); ++i)
            ql3FirmwareUpdateTick();
        // The update was given a pointer to lines, so the buffer may go only once the loop above
        // has let it end.
        kffLineBufferFree(&lines);
        Ql3BoxTest::TearDown();
    }
    // Replaces the parsed file, so it must not be called while an update is using lines. A failed
    // ASSERT leaves only this function, and the calling test carries on.
    void load(const nxtest::KffQl3Options& options) {
        if (lines.buffer)
            kffLineBufferFree(&lines);
        // The bytes are kept in a member because kffFileOpenMemory gets a pointer to them and no
        // copy is made here.
        file = nxtest::kffBuild({nxtest::kffQl3MainPart(options)}).bytes;
        KffFile f;
        kffFileOpenMemory(&f, file.data(), file.size());
        ASSERT_EQ(kffLineBufferInit(&lines, file.size()), 0);
        ASSERT_EQ(kffFileParse(&f, &lines), 0);
    }
    // Ticks until the update ends; the ticks it took.
    int run(int limit = 4000) {
        return runUntil([] { return !results.empty(); }, limit);
    }
    // The EEPROM image the box is given: the file's, with the kept addresses from the box.
    Bytes mergedImage(std::initializer_list<int> kept) const {
        // Reads the kept values from box.config, so the test must leave config.eeprom as the box
        // got it until the comparison is done.
        Bytes image = nxtest::kffQl3EepromImage();
        for (int a : kept)
            image[a] = box.config.eeprom[a];
        return image;
    }
    // Checks everything written to the box. An EEPROM write is 71 bytes: the code 2, two address
    // bytes, four key bytes and 64 data bytes, and four of them cover all 256 addresses. The key
    // word is expected to be the box's own, whatever the file carries. A code write is the code 1
    // followed by the file's line unchanged. The size checks are ASSERTs because the indexing
    // after them relies on them.
    void expectProgrammed(const Bytes& image, int codeLines = 3) {
        const auto eeprom = box.requestsOf(2);
        ASSERT_EQ(eeprom.size(), 4u);
        for (size_t i = 0; i < 4; ++i) {
            SCOPED_TRACE("EEPROM line " + std::to_string(i));
            ASSERT_EQ(eeprom[i].size(), 1u + 70u);
            EXPECT_EQ(eeprom[i][1], i * 64);
            EXPECT_EQ(Bytes(eeprom[i].begin() + 3, eeprom[i].begin() + 7),
                      u32le(box.config.keyWord));
            EXPECT_EQ(Bytes(eeprom[i].begin() + 7, eeprom[i].end()),
                      Bytes(image.begin() + i * 64, image.begin() + i * 64 + 64));
        }
        const auto code = box.requestsOf(1);
        ASSERT_EQ(code.size(), static_cast<size_t>(codeLines));
        for (int i = 0; i < codeLines; ++i) {
            Bytes expected = {1};
            const Bytes l = nxtest::kffQl3CodeLine(i, 40);
            expected.insert(expected.end(), l.begin(), l.end());
            EXPECT_EQ(code[i], expected) << "code line " << i;
        }
        EXPECT_EQ(box.record().starts, 1u);
    }

    Bytes file;
    KffLines lines{};
};

TEST_F(Ql3UpdateTest, FromTheApplication) {
    ql3FirmwareUpdate(1, &lines, 0, done);
    EXPECT_TRUE(ql3FirmwareUpdateBusy());
    run();
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_OK}) << ql2test::logText;
    EXPECT_FALSE(ql3FirmwareUpdateBusy());

    ASSERT_EQ(box.record().appCommands.size(), 2u);
    // 0x02 is the identifier request, the same one that the bootloader test below counts on the
    // line.
    EXPECT_EQ(box.record().appCommands[0][2], 0x02);
    EXPECT_EQ(box.record().appCommands[1][2], 0x01);
    // Key setup (0), version (5), baud rate change (9), four EEPROM reads (8), calibration map
    // (4), four EEPROM writes (2), three code writes (1) and the start (7). All reading comes
    // before the first write, as the merge needs the box's values and its map.
    EXPECT_EQ(box.codes(), (std::vector<uint8_t>{0, 5, 9, 8, 8, 8, 8, 4, 2, 2, 2, 2, 1, 1, 1, 7}));
    // Key setup: two zero bytes, the application's key word, key type 17 for UsedKey=1, nonce.
    Bytes setup = {0, 0, 0};
    const Bytes key = u32le(box.config.keyWord);
    setup.insert(setup.end(), key.begin(), key.end());
    setup.insert(setup.end(), {17, 0x00, 0x11, 0xA5, 0xFF});
    EXPECT_EQ(box.record().requests[0].payload, setup);
    // At 2400 baud until the bootloader has measured the new rate on the autobaud string.
    for (size_t i = 0; i < box.record().requests.size(); ++i)
        EXPECT_EQ(box.record().requests[i].baud, i < 3 ? 2400u : 115200u) << "request " << i;
    EXPECT_EQ(box.record().autobauds, 1);
    EXPECT_EQ(box.record().autobaudBaud, 115200);
    const auto reads = box.requestsOf(8);
    for (size_t i = 0; i < reads.size(); ++i)
        EXPECT_EQ(reads[i], (Bytes{8, static_cast<uint8_t>(i * 64), 0}));
    // The file keeps addresses 32 and up; the box calibrated 5, 33 and 230.
    expectProgrammed(mergedImage({33, 230}));
    EXPECT_TRUE(logged("INF.ql3_upd: firmwareVersionBeforeUpdate = 201"));
    // Address 0x21 is 33, which is a multiple of neither 5 nor 7, so deviceEeprom() gave it 0xD0 ^
    // 0x21 = 0xF1.
    EXPECT_TRUE(logged("INF.ql3_upd: Keep device EEPROM data: addr = 0x21, data = 0xf1"));
    // The acknowledgement of the baud-rate change is nobody's answer.
    EXPECT_TRUE(logged("WRN.ql3_upd: unexpected frame in state 9 ignored"));
    EXPECT_TRUE(logged("INF.ql3_upd: Program start done"));
    EXPECT_EQ(baud(), 2400);
    // An ordinary frame after the end shows that received bytes go to the frame handler again and
    // no longer to the updater.
    deliver(ql2test::frameOf({0xFF, 'V', 1, 2, 3, 4, 0}));
    EXPECT_EQ(ql2.fh.rxFrames, 2u); // the identifier answer and this one
}

// A box without a working application: the identifier request goes unanswered three times, the
// update retries from the bootloader, whose access pattern is answered on the 37th attempt.
TEST_F(Ql3UpdateTest, FromTheBootloaderAfterTheApplicationFailed) {
    box.config.application = false;
    box.config.accessAnswerOn = 37;
    box.config.firmwareBefore = 0xFFFFFFFF;
    ql3FirmwareUpdate(1, &lines, 0, done);
    run();
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_OK});
    int idRequests = 0;
    // Counted on the line and not in the box's record, by comparing whole writes; each match adds
    // 1.
    for (const auto& e : updtest::line)
        idRequests += e.what == "write" && e.bytes == ql2test::frameOf({0xFF, 'B', 0x02});
    EXPECT_EQ(idRequests, 3);
    EXPECT_TRUE(logged("INF.ql3_upd: Start update from application failed"));
    EXPECT_TRUE(logged("INF.ql3_upd: Update from application failed, retry from bootloader"));
    EXPECT_EQ(box.record().accessPatterns, 37);
    EXPECT_TRUE(logged("INF.ql3_upd: Access successful"));
    // Key codes come from the bootloader, and the key setup follows them.
    EXPECT_EQ(box.codes(), (std::vector<uint8_t>{9, 3, 0, 8, 8, 8, 8, 4, 2, 2, 2, 2, 1, 1, 1, 7}));
    const Bytes setup = box.record().requests.at(2).payload;
    EXPECT_EQ(Bytes(setup.begin() + 3, setup.begin() + 7), u32le(box.config.keyWord));
    // No firmware before: only the box's own calibration at 226 to 235 survives.
    EXPECT_TRUE(logged("No firmware found. Complete calibration map needs to be programmed"));
    // Address 33, which the file's mask kept in the run from the application, now takes the file's
    // value: it lies outside 226 to 235.
    expectProgrammed(mergedImage({230}));
}

// Every failure after access, each with its result as the updater reports it and its message.
TEST_F(Ql3UpdateTest, FailuresEndWithTheirResult) {
    struct Case {
        const char* what;
        // Changes the box, the file or both. It runs before load() and before the first tick,
        // since each of them reads its settings only once.
        std::function<void(FakeQl3&, nxtest::KffQl3Options&)> setup;
        int result;
        const char* message;
        int lastRequest = -1; // the code of the last request sent, when it matters
    };
    const Bytes block(64, 0x11);
    // As long as a good answer, 65 bytes, so only the wrong first byte can be the reason for the
    // error. The short answer in the table is the reverse: the right code 'O' but 64 bytes in all.
    Bytes eepromWrongCode = {'X'};
    eepromWrongCode.insert(eepromWrongCode.end(), block.begin(), block.end());
    // In answerWith an empty entry means that the box stays silent on that request code, and other
    // bytes replace its answer. badChecksum names the codes whose answers get a wrong checksum.
    // For the bootblock case 17 is shifted above the low four bits, and the message has to show it
    // as 0x11.
    const Case cases[] = {
        {"no version answer", [](FakeQl3& b, auto&) { b.config.answerWith[5] = {}; },
         QL3_UPD_NO_VERSION, "INF.ql3_upd: error"},
        {"version of another code",
         [](FakeQl3& b, auto&) {
             // The bytes of a valid version answer except for the first, so the code alone is at
             // fault.
             b.config.answerWith[5] = {'X', 0, 3, 0, 1};
         },
         QL3_UPD_BAD_VERSION, "ERR.ql3_upd: No version frame received"},
        {"short version",
         [](FakeQl3& b, auto&) {
             // The right code, but three bytes where the full answer has five.
             b.config.answerWith[5] = {'V', 0, 3};
         },
         QL3_UPD_BAD_VERSION, "ERR.ql3_upd: No version frame received"},
        {"bootblock type 17", [](FakeQl3& b, auto&) { b.config.bootblock = 17 << 4; },
         QL3_UPD_BAD_VERSION, "INF.ql3_upd: Incompatible bootblock. Bootblock type = 0x11"},
        {"bootblock too old", [](FakeQl3& b, auto&) { b.config.functionVersion = 1; },
         QL3_UPD_BAD_VERSION,
         "ERR.ql3_upd: Bootblock function version (1) too old, expected version = (2)"},
        {"version checksum", [](FakeQl3& b, auto&) { b.config.badChecksum = {5}; },
         QL3_UPD_RESPONSE, "ERR.ql3_upd: RX data checksum error"},
        {"EEPROM answer of another code",
         [&](FakeQl3& b, auto&) { b.config.answerWith[8] = eepromWrongCode; }, QL3_UPD_RESPONSE,
         "ERR.ql3_upd: Get EEPROM values response error"},
        {"short EEPROM answer", [](FakeQl3& b, auto&) { b.config.answerWith[8] = Bytes(64, 'O'); },
         QL3_UPD_RESPONSE, "ERR.ql3_upd: Get EEPROM values response error"},
        {"calibration map too large",
         [](FakeQl3& b, auto&) { b.config.calibrationMap = Bytes(33, 0); }, QL3_UPD_CALIBRATION,
         "ERR.ql3_upd: Device calibration data size bigger than expected"},
        {"file's calibration map too large", [](auto&, auto& o) { o.keep = Bytes(33, 0); },
         QL3_UPD_RESPONSE,
         "ERR.ql3_upd: Calibration map in file exceeds device calibration map size (33 vs 32)"},
        {"EEPROM write refused", [](FakeQl3& b, auto&) { b.config.answerWith[2] = {'X'}; },
         QL3_UPD_RESPONSE, "ERR.ql3_upd: EEPROM write response error"},
        {"code write checksum", [](FakeQl3& b, auto&) { b.config.badChecksum = {1}; },
         QL3_UPD_RESPONSE, "ERR.ql3_upd: Code write response error"},
        {"start answered", [](FakeQl3& b, auto&) { b.config.answerWith[7] = {'N'}; },
         QL3_UPD_RESPONSE, "ERR.ql3_upd: Program start failed"},
        {"start answered with a bad frame",
         [](FakeQl3& b, auto&) {
             // A start that works is not answered, so even a well-formed answer is a failure. The
             // wrong checksum changes only the message, not the result.
             b.config.answerWith[7] = {'N'};
             b.config.badChecksum = {7};
         },
         QL3_UPD_RESPONSE, "ERR.ql3_upd: Run program response error"},
        {"key setup unanswered", [](FakeQl3& b, auto&) { b.config.answerWith[0] = {}; },
         QL3_UPD_TIMEOUT, "ERR.ql3_upd: Setup key and response type timed out"},
        {"EEPROM read unanswered", [](FakeQl3& b, auto&) { b.config.answerWith[8] = {}; },
         QL3_UPD_TIMEOUT, "ERR.ql3_upd: Get EEPROM values timed out"},
        {"calibration map unanswered", [](FakeQl3& b, auto&) { b.config.answerWith[4] = {}; },
         QL3_UPD_TIMEOUT, "ERR.ql3_upd: Get calibration map timed out"},
        {"EEPROM write unanswered", [](FakeQl3& b, auto&) { b.config.answerWith[2] = {}; },
         QL3_UPD_TIMEOUT, "ERR.ql3_upd: EEPROM programming timed out"},
        {"code write unanswered", [](FakeQl3& b, auto&) { b.config.answerWith[1] = {}; },
         QL3_UPD_TIMEOUT, "ERR.ql3_upd: Code programming timed out"},
        {"no nonce", [](auto&, auto& o) { o.nonce = ""; }, QL3_UPD_FILE,
         "ERR.ql3_upd: no Nonce found in KFF file", 0xFF},
        {"three EEPROM lines", [](auto&, auto& o) { o.eepromLines = 3; }, QL3_UPD_FILE,
         "ERR.ql3_upd: Kff file contains too many EEPROM lines (nFile = 3, nExpected = 4)", 4},
        {"EEPROM line without its data", [](auto&, auto& o) { o.eepromData = 60; }, QL3_UPD_FILE,
         "ERR.ql3_upd: EEPROM line 0 of the KFF file has a wrong length", 4},
        {"code line too long for a frame", [](auto&, auto& o) { o.codeLength = 127; }, QL3_UPD_FILE,
         "ERR.ql3_upd: Code line 0 of the KFF file is missing or too long", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new box goes together with the cleared line below: the old one's read position would
        // lie beyond the new writes, and its loaders would keep the settings of the case before.
        box = FakeQl3{};
        box.config.eeprom = deviceEeprom();
        nxtest::KffQl3Options options;
        c.setup(box, options);
        load(options);
        updtest::line.clear();
        results.clear();
        ql2test::logText.clear();
        // Resets the stack so that no half-received frame or port setting of the failed update
        // before reaches this case.
        ql2test::stackInitAll();
        ql3FirmwareUpdate(1, &lines, 0, done);
        run();
        EXPECT_EQ(results, std::vector<int>{c.result});
        EXPECT_TRUE(logged(c.message)) << ql2test::logText;
        EXPECT_FALSE(ql3FirmwareUpdateBusy());
        // Every failure has to put the line back to 2400 baud, also those that come after the
        // change to 115200.
        EXPECT_EQ(baud(), 2400);
        // 0xFF is no request code here but marks a case that must end before any request is sent;
        // -1 leaves the last request unchecked.
        if (c.lastRequest == 0xFF) {
            EXPECT_TRUE(box.record().requests.empty());
        } else if (c.lastRequest >= 0) {
            ASSERT_FALSE(box.record().requests.empty());
            EXPECT_EQ(box.codes().back(), c.lastRequest);
        }
        if (c.result == QL3_UPD_FILE) {
            // The file's lines are checked after the calibration map is read and before the first
            // write, so a faulty code line also leaves the EEPROM as it was.
            EXPECT_TRUE(box.requestsOf(2).empty()) << "nothing written to a box for a bad file";
        }
    }
}

TEST_F(Ql3UpdateTest, KeyCodesFromTheBootloader) {
    // A good answer is 'I' and eight bytes. Each case breaks one thing only: the first byte, the
    // length or the checksum.
    struct Case {
        const char* what;
        Bytes answer; // to the key code request; empty: none
        bool badChecksum;
        int result;
        const char* message;
    } cases[] = {
        {"no answer", {}, false, QL3_UPD_TIMEOUT, "ERR.ql3_upd: Get key code timed out"},
        {"another code",
         {'O', 1, 2, 3, 4, 5, 6, 7, 8},
         false,
         QL3_UPD_RESPONSE,
         "ERR.ql3_upd: No Key codes received"},
        {"too short",
         {'I', 1, 2, 3, 4},
         false,
         QL3_UPD_RESPONSE,
         "ERR.ql3_upd: No Key codes received"},
        {"bad checksum",
         {'I', 1, 2, 3, 4, 5, 6, 7, 8},
         true,
         QL3_UPD_RESPONSE,
         "ERR.ql3_upd: No Key codes received"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        box = FakeQl3{};
        box.config.application = false;
        box.config.answerWith[3] = c.answer;
        if (c.badChecksum)
            box.config.badChecksum = {3};
        updtest::line.clear();
        results.clear();
        ql2test::logText.clear();
        // Mode 0, because an update that starts from the application already has the key word and
        // never sends request 3.
        ql3FirmwareUpdate(0, &lines, 0, done);
        run();
        EXPECT_EQ(results, std::vector<int>{c.result});
        EXPECT_TRUE(logged(c.message)) << ql2test::logText;
        // The key code request stays the last one: without key codes no key setup may follow.
        EXPECT_EQ(box.codes().back(), 3);
    }
}

// No access at all: the retry from the access pattern and the one after the reset request run
// from whatever state gave up, and only then the update ends with 7.
TEST_F(Ql3UpdateTest, NoAccessIsRetriedTwiceThenReported) {
    box.config.application = false;
    // With 0 the box answers no access pattern at all.
    box.config.accessAnswerOn = 0;
    ql3FirmwareUpdate(1, &lines, 0, done);
    run(2000);
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_NO_ACCESS});
    // Two rounds of 101 patterns each, one for the retry from the bootloader and one after the
    // reset request, 202 in all.
    EXPECT_EQ(box.record().accessPatterns, 2 * 101);
    size_t retries = 0;
    for (size_t at = 0;
         (at = ql2test::logText.find("retry from bootloader", at)) != std::string::npos; ++at)
        ++retries;
    EXPECT_EQ(retries, 2u);
    EXPECT_TRUE(logged("INF.ql3_upd: Please reset QL3"));
    EXPECT_TRUE(logged("INF.ql3_upd: Release QL3 reset"));
    EXPECT_FALSE(ql3FirmwareUpdateBusy());
}

// Frames that no state waits for are logged and dropped; the update goes on.
TEST_F(Ql3UpdateTest, UnexpectedFramesDoNotEndTheUpdate) {
    // Without this acknowledgement the frame delivered below is the one stray frame of the run.
    box.config.ackBaudChange = false;
    ql3FirmwareUpdate(1, &lines, 0, done);
    // The log line is the point of synchronisation: once it is there, the update is in the state
    // named in the warning.
    runUntilLogged("Send autobaud string");
    deliver(ql2sim::encodeBootloaderFrame({'N'}));
    tick();
    EXPECT_TRUE(logged("WRN.ql3_upd: unexpected frame in state 10 ignored"));
    run();
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_OK});

    // While it waits for a person to reset the box (the second retry), the bootloader's late
    // version answer to the last access pattern arrives.
    box = FakeQl3{};
    box.config.application = false;
    box.config.accessAnswerOn = 0;
    updtest::line.clear();
    results.clear();
    ql3FirmwareUpdate(1, &lines, 0, done);
    runUntilLogged("Please reset QL3");
    deliver(ql2sim::encodeBootloaderFrame({'V', 0, 3, 0x00, 0x01}));
    tick();
    EXPECT_TRUE(logged("WRN.ql3_upd: unexpected frame in state 2 ignored"));
    EXPECT_TRUE(ql3FirmwareUpdateBusy());
    // The next pattern the box receives is the first one after the reset. With the 101 of the
    // first round already counted, that is number 102.
    const unsigned next = box.record().accessPatterns + 1;
    box.loaders->configure([next](auto&, ql2sim::Ql3LoaderConfig& c) { c.accessAnswerOn = next; });
    run();
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_OK});
}

// The receiver: bytes before a start are ignored, a length byte without bit 7 is skipped, a 0x00
// that is no escape starts the next frame, an over-long frame is dropped.
TEST_F(Ql3UpdateTest, ReceiverFindsItsFrames) {
    // Keeps the box silent on the version request, so the stream built below is the only thing
    // that can take the update further.
    box.config.answerWith[5] = {};
    ql3FirmwareUpdate(1, &lines, 0, done);
    runUntilLogged("Get version");
    const Bytes version = ql2sim::encodeBootloaderFrame({'V', 0, 3, 0x00, 0x01});
    // 0x33 comes before any start, 0x05 is a length byte without bit 7, and 0x83 with 'X' begins a
    // frame that is cut off by the last 0x00. That 0x00 is already the start of the version frame,
    // which is why the insert below leaves out the frame's own first byte.
    Bytes noise = {0x33, 0x00, 0x05, 0x83, 'X', 0x00};
    noise.insert(noise.end(), version.begin() + 1, version.end());
    deliver(noise);
    tick();
    EXPECT_TRUE(logged("INF.ql3_upd: got version, change baudrate to 115200"));
    // The loaders exist by now, so a change to box.config would no longer reach them.
    box.loaders->configure([](auto&, ql2sim::Ql3LoaderConfig& c) { c.answerWith[8] = {}; });
    runUntilLogged("Get eeprom values");

    // A frame announced with 0xFF and followed by 128 bytes is more than the receiver holds. The
    // good answer follows in the same delivery, so the receiver has to find the next start right
    // after the overflow.
    Bytes stream = {0x00, 0xFF};
    stream.insert(stream.end(), 128, 0x4F);
    Bytes block0 = {'O'};
    block0.insert(block0.end(), box.config.eeprom.begin(), box.config.eeprom.begin() + 64);
    const Bytes answer = ql2sim::encodeBootloaderFrame(block0);
    stream.insert(stream.end(), answer.begin(), answer.end());
    deliver(stream);
    // Checked before the next tick, so the overflow is noticed while the bytes come in.
    EXPECT_TRUE(logged("ERR.ql3_upd: input rxBuffer overflow"));
    // Erasing the entry gives the box its normal answer back for the remaining EEPROM blocks; an
    // empty entry would keep it silent.
    box.loaders->configure([](auto&, ql2sim::Ql3LoaderConfig& c) { c.answerWith.erase(8); });
    run();
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_OK});
}

TEST_F(Ql3UpdateTest, OtherStartModesAndTheResetRequest) {
    // An unknown mode calls done() with 1 from within the call and leaves no update running.
    ql3FirmwareUpdate(7, &lines, 0, done);
    EXPECT_EQ(results, std::vector<int>{1});
    EXPECT_FALSE(ql3FirmwareUpdateBusy());
    results.clear();
    // Mode 0: straight to the access pattern, at 2400 baud, with the port on the bootloader.
    box.config.application = false;
    ql3FirmwareUpdate(0, &lines, 0, done);
    // The first access pattern is sent by the start call itself, before any tick. The ASSERT
    // protects back() from an empty line.
    ASSERT_FALSE(updtest::line.empty());
    EXPECT_EQ(updtest::line.back().bytes,
              Bytes(QL3_ACCESS_PATTERN.begin(), QL3_ACCESS_PATTERN.end()));
    EXPECT_EQ(updtest::line.back().baud, 2400);
    run();
    EXPECT_EQ(results, std::vector<int>{QL3_UPD_OK});
    EXPECT_TRUE(box.record().appCommands.empty());
}

// The device's value stays where the device's map has a bit and the file's mask agrees; a full
// merge uses addresses 226 to 235 in place of the mask. Mask bytes the file does not have count as
// keep, and addresses beyond the device's map count as not calibrated.
TEST(Ql3MergeEeprom, KeepsWhatBothMapsName) {
    struct Case {
        const char* what;
        // The mask starts at the second byte. In the first case four zero bytes give addresses 0
        // to 31 to the file, so 5 is lost while 33 and 230 stay. In the second, 0x20 has bit 5 set
        // and keeps address 5. The last case has 34 bytes, which is a mask of 33 and one more than
        // the 32 allowed.
        Bytes calibrationLine;
        bool full;
        std::vector<int> deviceMap;
        size_t deviceMapSize;
        std::vector<int> kept;
        bool ok = true;
    } cases[] = {
        {"file mask", {0x01, 0x00, 0x00, 0x00, 0x00, 0xFF}, false, {5, 33, 230}, 32, {33, 230}},
        {"file mask padded with keep", {0x01, 0x20}, false, {5, 33, 230}, 32, {5, 33, 230}},
        {"empty calibration line", {}, false, {0, 255}, 32, {0, 255}},
        {"device map shorter", {0x01}, false, {5, 33, 230}, 8, {5, 33}},
        {"full merge", {0x01, 0x00}, true, {5, 225, 226, 235, 236}, 32, {226, 235}},
        {"file map too large", Bytes(34, 0xFF), false, {5}, 32, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> file(4, Bytes(70));
        Bytes device(256);
        for (size_t i = 0; i < 256; ++i) {
            file[i / 64][6 + i % 64] = static_cast<uint8_t>(i);
            // The complement differs from the file's value at every address, so each byte shows
            // which side it came from: address 33 is 0x21 in the file and 0xDE in the device.
            device[i] = static_cast<uint8_t>(~i);
        }
        uint8_t* linePtrs[4] = {file[0].data(), file[1].data(), file[2].data(), file[3].data()};
        // The array always has 32 bytes, and only the size passed on is shorter. With size 8 the
        // bit for 230 is set but lies past the 64 addresses covered and must be ignored.
        Bytes map(32, 0);
        for (int a : c.deviceMap)
            map[a / 8] = static_cast<uint8_t>(map[a / 8] | 1 << (a % 8));
        const KffLine cal{c.calibrationLine.data(),
                          static_cast<uint16_t>(c.calibrationLine.size())};
        EXPECT_EQ(ql3MergeEeprom(linePtrs, cal, c.full, device.data(), map.data(), c.deviceMapSize),
                  c.ok);
        // After a refusal only the return value is checked, not what the lines hold.
        if (!c.ok)
            continue;
        // The merge changes the lines in place, so all 256 addresses are checked, those that must
        // keep the file's value as well.
        for (int a = 0; a < 256; ++a) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), a) != c.kept.end();
            ASSERT_EQ(file[a / 64][6 + a % 64], kept ? device[a] : a) << "address " << a;
        }
    }
}

} // namespace
