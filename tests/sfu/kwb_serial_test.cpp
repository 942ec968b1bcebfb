// The link over a pty against the simulated device: the I/O thread, exchanges with their
// attempts, timeouts and reception errors, waits, baud rates and divisors.
#include "hex_msg.hpp"
#include "kwb_serial.hpp"
#include "sfu_capture.hpp"
#include "sfu_sim_link.hpp"

#include "tests/support/wait.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <atomic>
#include <sstream>
#include <thread>

using namespace nxdirect;
using namespace std::chrono_literals;
using sfutest::captureStdout;

namespace {

// Tests KwbSerial with requests sent from the test thread while the link's I/O thread delivers
// frames and text fields through signals. transact() sends a request up to the given number of
// times, each with its own timeout, and returns 0 with the reply or a code that tells silence from
// bad reception. Frames are kept for a caller only while it waits in transact() or waitFor(); at
// other times just the signal's listeners get them. Handlers run on the I/O thread, so the tests
// share data with them through atomics or a mutex and poll with waitUntil().
HexMsg request(std::initializer_list<int> bytes) {
    HexMsg m;
    for (const int b : bytes) {
        m.writeU8(b);
    }
    return m;
}

class KwbSerialTest : public sfutest::SimLinkTest {};

} // namespace

TEST_F(KwbSerialTest, ExchangeFindsTheListedReply) {
    // The command codes that end the exchange; their number is passed separately.
    const int replies[] = {5};
    HexMsg reply;
    EXPECT_EQ(link->transact(request({0x01}), replies, 1, reply, 3, 1s), 0);
    uint8_t command = 0;
    uint16_t version = 0;
    // Reading starts at the command byte, as transact() consumes nothing of the reply.
    reply.readU8(command).readU16(version);
    EXPECT_EQ(command, 5);
    // The top two bits tell who answers: 0x4000 here, while the bootloader's 0x0150 would give 0.
    EXPECT_EQ(version & 0xC000, 0x4000); // the application answers
    EXPECT_EQ(lines(), (std::vector<std::string>{":154"}));
    // A reply not in the list is skipped until the attempts are used up.
    const int other[] = {7};
    EXPECT_EQ(link->transact(request({0x01}), other, 1, reply, 2, 200ms), kKwbNoReply);
    // One line from the first exchange and two from this one, since each attempt waited out its
    // 200 ms.
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(KwbSerialTest, ReceptionErrorsSendTheRequestAgainUntilTheAttemptsRunOut) {
    // More errors than attempts, so no request can succeed.
    boot([](NxdSimBootState& b) { b.frameErrors = 100; });
    const int replies[] = {5};
    HexMsg reply;
    int result = 0;
    const std::string out =
        captureStdout([&] { result = link->transact(request({0x01}), replies, 1, reply, 3, 1s); });
    EXPECT_EQ(result, kKwbReceptionError);
    EXPECT_EQ(lines().size(), 3u);
    // The count is printed after the attempt is taken off, so three attempts print 2, 1 and 0.
    EXPECT_EQ(out, "Reception error received! attempts left: 2\r\n"
                   "Reception error received! attempts left: 1\r\n"
                   "Reception error received! attempts left: 0\r\n");
    // No attempts: nothing is sent.
    EXPECT_EQ(link->transact(request({0x01}), replies, 1, reply, 0, 1s), kKwbReceptionError);
    // With zero attempts the code is kKwbReceptionError although no frame came, so that code alone
    // does not prove there was traffic.
    EXPECT_EQ(lines().size(), 3u);
}

TEST_F(KwbSerialTest, SilentDeviceCostsEveryAttempt) {
    sim->setSilent(true);
    const int replies[] = {5};
    HexMsg reply;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(link->transact(request({0x01}), replies, 1, reply, 3, 300ms), kKwbNoReply);
    const auto took = std::chrono::steady_clock::now() - t0;
    // Each attempt waits its full timeout: 3 * 300 ms = 900 ms.
    EXPECT_GE(took, 900ms);
    EXPECT_TRUE(nxtest::waitUntil([&] { return lines().size() == 3; }, 2s));
}

TEST_F(KwbSerialTest, LateReplyAnswersTheNextAttempt) {
    // The delay is longer than one timeout. The first request goes out at 0 ms and times out at
    // 300, the second goes out, and the reply to the first arrives at about 400 and is accepted.
    // Replies are thus matched by command code, not by attempt.
    boot([](NxdSimBootState& b) { b.replyDelay = 400ms; });
    const int replies[] = {5};
    HexMsg reply;
    EXPECT_EQ(link->transact(request({0x01}), replies, 1, reply, 3, 300ms), 0);
    EXPECT_EQ(lines().size(), 2u);
}

TEST_F(KwbSerialTest, FrameOutsideAnExchangeReachesNoQueue) {
    std::atomic<int> heard{0};
    const boost::signals2::scoped_connection c =
        link->hexRx.connect([&](const HexMsg&) { heard++; });
    // A ping reply the device sends on its own, while nobody waits.
    ASSERT_TRUE(sim->sendRaw(":5FFFF52\n"));
    // The frame must be through the I/O thread before the exchange starts, or it could arrive
    // during it and pass for the reply.
    ASSERT_TRUE(nxtest::waitUntil([&] { return heard.load() == 1; }, 2s));
    // With the device silent, only a frame kept from before could answer the request.
    sim->setSilent(true);
    const int replies[] = {5};
    HexMsg reply;
    EXPECT_EQ(link->transact(request({0x01}), replies, 1, reply, 1, 300ms), kKwbNoReply);
}

TEST_F(KwbSerialTest, WaitForTakesTheListedFrameOrDropsUntilTheDeadline) {
    // The device keeps sending a ping request and an asynchronous register value on its own;
    // what came before the wait started reaches no queue.
    std::atomic<bool> stop{false};
    std::thread device([&] {
        while (!stop.load()) {
            sim->sendRaw(":154\n:A000100004A\n");
            std::this_thread::sleep_for(20ms);
        }
    });
    const int codes[] = {0x0A};
    HexMsg frame;
    // The deadline is a point in time, not a duration, so dropped frames do not extend the wait.
    const int found = link->waitFor(codes, 1, frame, KwbClock::now() + 2s);
    HexMsg got;
    got = frame; // with its read position
    HexMsg rest;
    // An empty list matches nothing, so every frame is dropped until the deadline, yet the
    // caller's message still holds a dropped one.
    const int dropped = link->waitFor(nullptr, 0, rest, KwbClock::now() + 300ms);
    // Stopped and joined before the first ASSERT: a failing ASSERT returns at once, and destroying
    // a joinable std::thread ends the program.
    stop.store(true);
    device.join();
    ASSERT_EQ(found, 0);
    EXPECT_EQ(got.readPosition(), 0u);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.bytes()[0], 0x0A);
    EXPECT_EQ(dropped, kKwbNoReply);
    EXPECT_FALSE(rest.empty()); // frames came and were dropped
}

TEST_F(KwbSerialTest, TextBlocksArriveAsFieldsAndBadOnesAreCounted) {
    start(NxdSimProfile::BatteryMonitor, 30ms);
    std::mutex m;
    std::vector<std::string> labels;
    const boost::signals2::scoped_connection c =
        link->textField.connect([&](const std::string& label, const std::string&) {
            // The handler runs on the I/O thread while the test thread counts the labels.
            std::lock_guard<std::mutex> lock(m);
            labels.push_back(label);
        });
    ASSERT_TRUE(nxtest::waitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(m);
            return std::count(labels.begin(), labels.end(), "PID") > 0;
        },
        3s));
    EXPECT_EQ(link->textErrors(), 0);
    sim->corruptNextBlock();
    ASSERT_TRUE(nxtest::waitUntil([&] { return link->textErrors() >= 1; }, 3s));
}

TEST_F(KwbSerialTest, OpenTwiceAndCloseJoinsTheThread) {
    // The one-hour period keeps text blocks out of the test, and INFO level is needed for the
    // "thread stopped" line.
    start(NxdSimProfile::SolarCharger, std::chrono::hours(1), NX_LOG_INFO);
    // A first start returns 1 as well, so only the error line shows that the second start was
    // refused.
    std::string out = captureStdout([&] { EXPECT_EQ(link->open(), 1); });
    EXPECT_NE(out.find("ERR.serial: thread not available\n"), std::string::npos);
    EXPECT_TRUE(link->running());
    // close() returns after the thread has ended, so the capture holds the thread's last lines.
    out = captureStdout([&] { link->close(); });
    EXPECT_FALSE(link->running());
    // The cancelled read ends the thread with its warning, then the thread's last line.
    const size_t warn = out.find("WRN.serial: serial port error [");
    const size_t stop = out.find("INF.serial: thread stopped\n");
    ASSERT_NE(warn, std::string::npos) << out;
    ASSERT_NE(stop, std::string::npos) << out;
    EXPECT_LT(warn, stop);
    link.reset();
}

TEST_F(KwbSerialTest, BaudRateOfThePortAndTheDivisorTables) {
    EXPECT_EQ(link->getBaudrate(), 19200u);
    link->setBaudrate(115200);
    EXPECT_EQ(link->getBaudrate(), 115200u);
    EXPECT_EQ(sim->lineRate(), 115200u);

    RateSetting r;
    // The second argument selects the table: 57600 is found for 3 but not for 2 below.
    EXPECT_TRUE(link->baudDivisor(57600, 3, r));
    EXPECT_EQ(r.br0, 0x48);
    EXPECT_EQ(r.mctl, 0x44);
    EXPECT_EQ(r.baud, 57600u);
    EXPECT_TRUE(link->baudDivisor(115200, 4, r));
    EXPECT_EQ(r.br0, 0x0B);
    EXPECT_EQ(r.mctl, 0x00);
    EXPECT_FALSE(link->baudDivisor(460800, 4, r));
    EXPECT_FALSE(link->baudDivisor(57600, 2, r));

    // Values may be hexadecimal or decimal: 0x1C200 is 115200 and br0 "12" is twelve. The second
    // entry has no mctl, and 460800 appears twice to show which entry wins.
    std::istringstream xml("<kwb><updater minver=\"1.0.0\">"
                           "<rate baud=\"460800\" br0=\"0x05\" mctl=\"0x1FF\"/>"
                           "<rate baud=\"0x1C200\" br0=\"12\"/>"
                           "<rate baud=\"460800\" br0=\"0x77\" mctl=\"0x77\"/>"
                           "</updater></kwb>");
    boost::property_tree::ptree tree;
    boost::property_tree::read_xml(xml, tree);
    kwbLoadRates(*link, tree);
    ASSERT_TRUE(link->baudDivisor(460800, 4, r)); // for every kind, the first entry wins
    EXPECT_EQ(r.br0, 0x05);
    // Only the low byte of 0x1FF is kept.
    EXPECT_EQ(r.mctl, 0xFF);
    ASSERT_TRUE(link->baudDivisor(115200, 3, r)); // the file's entry before the built-in one
    EXPECT_EQ(r.br0, 12);
    // A missing mctl reads as 0.
    EXPECT_EQ(r.mctl, 0);

    std::istringstream bare("<kwb><updater><rate/></updater></kwb>");
    boost::property_tree::ptree broken;
    boost::property_tree::read_xml(bare, broken);
    // A rate entry without its attributes is an error, while a tree with no updater section at all
    // is accepted below.
    EXPECT_THROW(kwbLoadRates(*link, broken), boost::property_tree::ptree_bad_path);
    boost::property_tree::ptree none;
    EXPECT_NO_THROW(kwbLoadRates(*link, none));
}

TEST_F(KwbSerialTest, DumpCopiesBothDirections) {
    std::ostringstream out;
    KwbSerialDump dump(*link, out);
    dump.connect();
    const int replies[] = {5};
    HexMsg reply;
    ASSERT_EQ(link->transact(request({0x01}), replies, 1, reply, 3, 1s), 0);
    // Disconnected before the text is read, because the I/O thread writes to the same stream.
    dump.disconnect();
    // The request, then the device's answer as it came.
    const std::string text = out.str();
    // The request line is five characters long, so the search for the answer starts right behind
    // it.
    const size_t sent = text.find(":154\n");
    ASSERT_NE(sent, std::string::npos) << text;
    EXPECT_NE(text.find(":5", sent + 5), std::string::npos) << text;
}

TEST_F(KwbSerialTest, DumpWritesNothingAfterItsDisconnectOrItsEnd) {
    // Blocks every millisecond keep the I/O thread writing to the dump when it is let go.
    sim->setTextPeriod(1ms);
    std::atomic<int> fields{0};
    const boost::signals2::scoped_connection c =
        link->textField.connect([&](const std::string&, const std::string&) { fields++; });
    for (int round = 0; round < 20; ++round) {
        // On the heap, so that the stream can be destroyed while the link keeps delivering.
        auto out = std::make_unique<std::ostringstream>();
        {
            KwbSerialDump dump(*link, *out);
            dump.connect();
            const int before = fields.load();
            ASSERT_TRUE(nxtest::waitUntil([&] { return fields.load() > before + 10; }, 2s))
                << round;
            // Even rounds disconnect by hand; odd rounds leave it to the dump's destructor.
            if (round % 2 == 0) {
                dump.disconnect();
                const auto size = out->tellp();
                EXPECT_GT(size, 0) << round;
                const int seen = fields.load();
                // A field delivered after the disconnect would have made the stream grow if the
                // dump were still listening.
                ASSERT_TRUE(nxtest::waitUntil([&] { return fields.load() > seen; }, 2s));
                EXPECT_EQ(out->tellp(), size) << round;
            }
        } // the other rounds end the dump while it is connected
        // From here a late write would hit a destroyed stream. The wait below gives the I/O thread
        // time for one.
        out.reset();
        const int seen = fields.load();
        ASSERT_TRUE(nxtest::waitUntil([&] { return fields.load() > seen; }, 2s)) << round;
    }
}

TEST(KwbSerialOpen, MissingDeviceThrowsTheOpenError) {
    try {
        // The constructor itself opens the port, so the error comes before any call to open().
        KwbSerial link("/nonexistent/ttyNXD9");
        FAIL() << "opened";
    } catch (const boost::system::system_error& e) {
        EXPECT_NE(std::string(e.what()).find("open"), std::string::npos) << e.what();
    }
}

TEST_F(KwbSerialTest, ClosingWhileTheDeviceTalksJoinsTheThread) {
    // Blocks every millisecond keep the I/O thread busy delivering while the main thread closes.
    sim->setTextPeriod(1ms);
    for (int round = 0; round < 20; ++round) {
        // The new link is constructed before the assignment destroys the old one, so the old
        // thread has to be stopped first.
        link->close();
        link = std::make_unique<KwbSerial>(sim->portPath());
        std::atomic<int> fields{0};
        const boost::signals2::scoped_connection c =
            link->textField.connect([&](const std::string&, const std::string&) { fields++; });
        ASSERT_EQ(link->open(), 1);
        // Waits for a delivered field, so that close() meets a thread that is really at work. The
        // rounds repeat this because the timing differs each time.
        ASSERT_TRUE(nxtest::waitUntil([&] { return fields.load() > 0; }, 2s)) << round;
        link->close();
        EXPECT_FALSE(link->running());
    }
}
