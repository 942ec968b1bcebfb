// Serial ports on pseudo-terminals, driven through the skeleton's loop in-process.
#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "plt/plt.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/wait.hpp"
#include "types/nx_variant.hpp"

#include <event2/event.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string& logText = nxtest::capturedLog();

// What the port's callbacks delivered. They receive no user pointer, so the record has to be a
// global, and SetUp replaces it before each test.
struct Recorder {
    std::string rx;
    std::vector<int> chunks;
    std::vector<std::string> errors;
};
Recorder rec;

void onRx(NxSerialPort*, const uint8_t* bytes, int n) {
    rec.rx.append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
    rec.chunks.push_back(n);
}
// The code is expected to be 0 in every report; only the text tells the errors apart.
void onError(NxSerialPort*, int code, const char* message) {
    EXPECT_EQ(code, 0);
    rec.errors.emplace_back(message);
}

// Runs the event loop pass by pass until pred holds or the time is up. pred is tested before a
// pass, since a pass may block although the bytes are already there, and again after it. The poll
// interval is 0 because the pass itself does the waiting.
template <class Pred> bool runLoopUntil(Pred pred, std::chrono::milliseconds timeout) {
    return nxtest::waitUntil(
        [&] {
            if (pred())
                return true;
            event_base_loop(pltEventBase(), EVLOOP_ONCE); // the 50 ms tick bounds each wait
            return pred();
        },
        timeout, std::chrono::milliseconds(0));
}

// The search resumes one character further on, so overlapping matches count too: "aa" is found
// twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The port opens the slave side of a fresh pseudo-terminal, and the test plays the device on the
// other side.
class NxSerial : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(pltCreateLoop(), 0); }
    void SetUp() override {
        ASSERT_TRUE(pty.ok());
        rec = Recorder{};
        nxtest::captureLog();
        port = nxSerialCreate(pty.slavePath().c_str());
        ASSERT_NE(port, nullptr);
        nxSerialSetRxCallback(port, onRx);
        nxSerialSetErrorCallback(port, onError);
    }
    void TearDown() override {
        // TearDown runs before the members are destroyed, so the port goes before the terminal
        // pair does.
        nxSerialDestroy(port);
        nxLogReset();
    }
    // Line settings belong to the terminal and not to a descriptor, so what the port sets through
    // its own descriptor can be read back through the test's.
    speed_t lineSpeed() {
        termios tio{};
        tcgetattr(pty.slave(), &tio);
        return cfgetospeed(&tio);
    }
    nxtest::PtyPair pty;
    NxSerialPort* port = nullptr;
};

// The number is a base for the name plus the digits after it: 256 for ttyO, 272 for ttyS, 288 for
// ttyUSB, so ttyUSB3 gives 288 + 3 = 291. Letter case is ignored. Digits may be hexadecimal, as in
// 0x10 giving 272 + 16 = 288, and reading stops at the first other character, so 12abc gives 284.
// The sum must fit 16 bits: 288 + 65247 = 65535 is the last one accepted.
TEST(NxSerialInstance, Numbering) {
    struct Row {
        const char* path;
        int instance; // -1: none
    } rows[] = {
        {"/dev/ttyUSB3", 291},
        {"/dev/ttyO1", 257},
        {"/dev/ttys4", 276},
        {"/dev/TTYusb0", 288},
        {"/dev/ttyS0", 272},
        {"/dev/ttyS0x10", 288},
        {"/dev/ttyS12abc", 284},
        {"/dev/ttyUSB65247", 0xFFFF},
        {"/dev/ttyUSB65248", -1},
        {"/dev/ttyS99999999999", -1},
        {"/dev/ttyACM0", -1},
        {"/dev/ttyS", -1},
        {"/dev/ttySx", -1},
        {"ttyS1", -1},
        {"", -1},
    };
    for (const Row& r : rows) {
        uint16_t instance = 0;
        const int found = nxSerialInstanceOf(r.path, &instance);
        EXPECT_EQ(found, r.instance >= 0 ? 1 : 0) << r.path;
        if (found) {
            EXPECT_EQ(instance, r.instance) << r.path;
        }
    }
}

TEST(NxSerialInstance, DeviceIdVariant) {
    NxSerialPort* p = nxSerialCreate("/dev/ttyUSB3");
    NxVariant v;
    EXPECT_EQ(nxSerialDeviceId(p, &v), 0); // not opened: no operation yet
    EXPECT_EQ(v.type.tp, NX_UNKNOWN);
    EXPECT_EQ(posixSerialOpen(p), 0); // no such device, but the operations are in place
    ASSERT_EQ(nxSerialDeviceId(p, &v), 1);
    EXPECT_EQ(v.type.tp, NX_UN16);
    EXPECT_EQ(v.value.Un16, 291);
    nxSerialDestroy(p);
}

TEST_F(NxSerial, OpensRaw8N1) {
    ASSERT_EQ(nxSerialOpen(port, 7), 1);
    EXPECT_EQ(port->open, 1);
    // The 7 is an arbitrary value that must be found again in openArg.
    EXPECT_EQ(port->openArg, 7);
    EXPECT_EQ(fcntl(port->fd.get(), F_GETFL) & O_NONBLOCK, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_NE(tio.c_cflag & CREAD, 0u);
    EXPECT_NE(tio.c_cflag & CLOCAL, 0u);
    EXPECT_EQ(tio.c_iflag, 0u);
    EXPECT_EQ(tio.c_oflag, 0u);
    EXPECT_EQ(tio.c_lflag, 0u);
    // VMIN 1 with VTIME 0 lets a read return as soon as one byte is there, with no timer involved.
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);

    EXPECT_EQ(nxSerialSetLineMode(port, '\n'), 1);
    ASSERT_EQ(tcgetattr(pty.slave(), &tio), 0);
    // Line mode adds canonical input and nothing else: no echo and no signal characters.
    EXPECT_EQ(tio.c_lflag, static_cast<tcflag_t>(ICANON));
    EXPECT_EQ(tio.c_cc[VEOL], '\n');
    EXPECT_EQ(nxSerialSetLineMode(port, -1), 0);

    EXPECT_EQ(nxSerialSetThreaded(port, 1), 0); // only while closed
    EXPECT_EQ(nxSerialClose(port), 1);
    EXPECT_EQ(port->open, 0);
    // The watch must go with the descriptor, whose number the system may hand out again.
    EXPECT_EQ(port->readEvent, nullptr);
}

TEST_F(NxSerial, BaudRates) {
    ASSERT_EQ(nxSerialOpen(port, 0), 1);
    EXPECT_EQ(nxSerialSetBaud(port, 2400), 1);
    EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B2400));
    EXPECT_EQ(nxSerialSetBaud(port, 115200), 1);
    EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B115200));
    EXPECT_EQ(port->baud, 115200);
    // The log is empty up to here, so the error found below comes from the refused rate.
    EXPECT_EQ(logText, "");
    // A refused rate must leave both the line and the stored rate at 115200.
    EXPECT_EQ(nxSerialSetBaud(port, 250000), 0);
    EXPECT_NE(logText.find("ERR.serial: baud rate supported\n"), std::string::npos) << logText;
    EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B115200));
    EXPECT_EQ(port->baud, 115200);
}

TEST_F(NxSerial, RateOfAClosedPortIsUsedAtOpening) {
    // A closed port has no line to apply the rate to, so the refusal comes at opening, which must
    // also give the descriptor back. The same port then opens with a usable rate.
    EXPECT_EQ(nxSerialSetBaud(port, 250000), 1); // only stored
    EXPECT_EQ(nxSerialOpen(port, 0), 0);
    EXPECT_NE(logText.find("baud rate supported"), std::string::npos);
    EXPECT_EQ(port->open, 0);
    EXPECT_FALSE(port->fd.valid());
    EXPECT_EQ(nxSerialSetBaud(port, 9600), 1);
    ASSERT_EQ(nxSerialOpen(port, 0), 1);
    EXPECT_EQ(lineSpeed(), static_cast<speed_t>(B9600));
}

TEST_F(NxSerial, OpenFailures) {
    NxSerialPort* missing = nxSerialCreate("/nonexistent/tty");
    EXPECT_EQ(nxSerialOpen(missing, 0), 0);
    EXPECT_FALSE(missing->fd.valid());
    nxSerialDestroy(missing);
    EXPECT_NE(logText.find("ERR.serial: could not open com-port"), std::string::npos);

    logText.clear();
    // /dev/null can be opened like a file but has no terminal settings, which must count as a
    // failed opening too.
    NxSerialPort* notATty = nxSerialCreate("/dev/null");
    EXPECT_EQ(nxSerialOpen(notATty, 0), 0);
    nxSerialDestroy(notATty);
    EXPECT_NE(logText.find("ERR.serial: could not open com-port"), std::string::npos);

    // This path is good; the threaded flag alone makes the opening fail.
    nxSerialSetThreaded(port, 1);
    EXPECT_EQ(nxSerialOpen(port, 0), 0);
    EXPECT_NE(logText.find("ERR.serial: not compiled with thread support!"), std::string::npos);
}

TEST_F(NxSerial, BytesArriveThroughTheLoop) {
    ASSERT_EQ(nxSerialOpen(port, 0), 1);
    ASSERT_TRUE(pty.write("hello"));
    ASSERT_TRUE(runLoopUntil([] { return rec.rx.size() >= 5; }, 2s));
    EXPECT_EQ(rec.rx, "hello");

    // 7 is odd, so i * 7 runs through all 256 byte values, including control characters that a
    // line not in raw mode would change or swallow.
    std::string big;
    for (int i = 0; i < 6000; ++i)
        big.push_back(static_cast<char>(i * 7));
    rec = Recorder{};
    ASSERT_TRUE(pty.write(big));
    ASSERT_TRUE(runLoopUntil([&] { return rec.rx.size() >= big.size(); }, 2s));
    EXPECT_EQ(rec.rx, big);
    // With at most 2048 bytes a delivery, the 6000 bytes need at least three callbacks.
    for (int n : rec.chunks)
        EXPECT_LE(n, 2048);
    EXPECT_TRUE(rec.errors.empty());
}

TEST_F(NxSerial, RemovedDeviceIsReportedOnce) {
    ASSERT_EQ(nxSerialOpen(port, 0), 1);
    // With the master closed the terminal hangs up, much like an unplugged adapter, while the port
    // still holds its descriptor.
    pty.closeSlave();
    pty.closeMaster();
    ASSERT_TRUE(runLoopUntil([] { return !rec.errors.empty(); }, 2s));
    // A watch left in place would be ready again at once in every further pass.
    for (int i = 0; i < 20; ++i)
        event_base_loop(pltEventBase(), EVLOOP_ONCE | EVLOOP_NONBLOCK);
    ASSERT_EQ(rec.errors.size(), 1u);
    // Reading from a terminal that hung up may fail or return 0 bytes, so either text will do.
    EXPECT_TRUE(rec.errors[0] == "serial read failure" ||
                rec.errors[0] == "Ready for reading but read 0 bytes. Device removed?")
        << rec.errors[0];
    EXPECT_EQ(count(logText, "ERR.serial: "), 1u) << logText;
    // The error takes the watch out of the loop but does not close the port; that is still up to
    // the caller.
    EXPECT_EQ(event_pending(port->readEvent, EV_READ, nullptr), 0);
    EXPECT_EQ(nxSerialClose(port), 1);
}

TEST_F(NxSerial, DeliveryOfReadResults) {
    const uint8_t bytes[] = {1, 2, 3};
    // Read results are fed in directly, without opening the port: a positive count reaches the
    // receive callback, while 0 and a negative count each give their own error and return 0.
    EXPECT_EQ(nxSerialRxDeliver(port, bytes, 3), 1);
    EXPECT_EQ(rec.rx, std::string("\1\2\3"));
    EXPECT_EQ(nxSerialRxDeliver(port, bytes, 0), 0);
    EXPECT_EQ(nxSerialRxDeliver(port, bytes, -1), 0);
    ASSERT_EQ(rec.errors.size(), 2u);
    EXPECT_EQ(rec.errors[0], "Ready for reading but read 0 bytes. Device removed?");
    EXPECT_EQ(rec.errors[1], "serial read failure");
    // With the threaded flag set the bytes are not passed on: rx stays at 3 bytes and the error
    // callback is called instead, though the result is 1.
    nxSerialSetThreaded(port, 1);
    EXPECT_EQ(nxSerialRxDeliver(port, bytes, 3), 1);
    EXPECT_EQ(rec.rx.size(), 3u);
    EXPECT_EQ(rec.errors.back(), "serial thread support is not compiled in");
    EXPECT_NE(logText.find("ERR.serial: serial read failure\n"), std::string::npos);
}

TEST_F(NxSerial, OperationsOfAnUnopenedPortReturnZero) {
    const uint8_t b = 0x55;
    EXPECT_EQ(nxSerialWrite(port, &b, 1), 0);
    EXPECT_EQ(nxSerialPutc(port, b), 0);
    EXPECT_EQ(nxSerialClose(port), 0);
    EXPECT_EQ(nxSerialBreakOn(port), 0);
    EXPECT_EQ(nxSerialSetLineMode(port, '\n'), 0);
}

TEST_F(NxSerial, WritesArriveWholeAndInOrder) {
    ASSERT_EQ(nxSerialOpen(port, 0), 1);
    // 300 bytes cover all 256 values and then 0 to 43 again, so a newline translated on output
    // would show.
    std::string frame;
    for (int i = 0; i < 300; ++i)
        frame.push_back(static_cast<char>(i));
    ASSERT_EQ(nxSerialWrite(port, reinterpret_cast<const uint8_t*>(frame.data()), frame.size()), 1);
    EXPECT_EQ(pty.read(300, 2s), frame);
    ASSERT_EQ(nxSerialPutc(port, 0xA5), 1);
    EXPECT_EQ(pty.read(1, 2s), "\xA5");

    // Far more than the line holds, on a descriptor that refuses when full: every byte once,
    // in order, however the driver splits the write.
    fcntl(port->fd.get(), F_SETFL, fcntl(port->fd.get(), F_GETFL) | O_NONBLOCK);
    // 251 is prime and does not divide the usual buffer sizes, so a lost or repeated block breaks
    // the pattern.
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big.push_back(static_cast<char>(i % 251));
    std::string got;
    // The reader has to run alongside, since the write can finish only while the other end is
    // being emptied.
    std::thread reader([&] { got = pty.read(big.size(), 10s); });
    EXPECT_EQ(nxSerialWrite(port, reinterpret_cast<const uint8_t*>(big.data()), big.size()), 1);
    reader.join();
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
}

TEST_F(NxSerial, DashOpensTheTerminalOfStandardInput) {
    // Standard input belongs to the whole process, so it is put back before the results are
    // checked.
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    ASSERT_EQ(dup2(pty.slave(), 0), 0);
    NxSerialPort* p = nxSerialCreate("-");
    const int opened = nxSerialOpen(p, 0);
    // Copied because the port is destroyed before the comparison; opening has replaced the dash
    // with the terminal's real path.
    const std::string path = p->path;
    nxSerialDestroy(p);
    dup2(savedStdin, 0);
    close(savedStdin);
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(path, pty.slavePath());
}

} // namespace
