/*
 * Checks how a serial port hands received bytes to its callback, from a reader thread or from the
 * event loop, and how read failures are reported. The fixture tests write to the master of a
 * pseudo-terminal, and onRx records the data, the lock state and the thread in the Received object
 * that a global pointer names. That pointer has to be set before a callback can run, since plain
 * function callbacks have no other way to the test's data. The SerialDeliver tests skip the device
 * and call nxSerialRxDeliverLocked directly on a port that is never opened.
 */
#include "plt/nx_serial_thread.hpp"

#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "plt/plt_lock.hpp"
#include "tests/support/pty.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <event2/event.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// What the receive callback saw, from whichever thread it ran on.
struct Received {
    // Guards chunks, held and threads, which onRx fills on a reader thread while the test thread
    // waits or checks.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> chunks;
    // The result of pltLockHeld inside the callback; entry i belongs to the same call as chunks[i]
    // and threads[i].
    std::vector<int> held;
    std::vector<std::thread::id> threads;
    std::string errors;

    // Takes no lock itself, as waitBytes calls it with m already held. The direct mode test may
    // call it bare because delivery runs on its own thread.
    size_t bytes() {
        size_t n = 0;
        for (const auto& c : chunks) {
            n += c.size();
        }
        return n;
    }
    // The condition is tested before sleeping, so bytes that arrived earlier count as well.
    // Returns false when fewer than n bytes have come after five seconds.
    bool waitBytes(size_t n) {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return bytes() >= n; });
    }
};
Received* received = nullptr;

void onRx(NxSerialPort*, const uint8_t* bytes, int count) {
    std::lock_guard<std::mutex> l(received->m);
    received->chunks.emplace_back(reinterpret_cast<const char*>(bytes), count);
    received->held.push_back(pltLockHeld());
    received->threads.push_back(std::this_thread::get_id());
    received->cv.notify_all();
}

void onError(NxSerialPort*, int, const char* message) {
    received->errors += message;
    received->errors += '\n';
}

class SerialThreadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // pltLockInit leaves the lock held by this thread until pltInitDone, so a reader thread
        // can deliver once both have run. The recorder is in place before that.
        received = &rx;
        ASSERT_TRUE(pty.ok());
        nxSerialThreadSupport();
        pltLockInit();
        pltInitDone();
    }
    void TearDown() override {
        // The port is destroyed while received still points to rx. For tests that open it in a
        // child process, port stays null here in the parent.
        if (port != nullptr) {
            nxSerialDestroy(port);
        }
        nxLogReset();
        received = nullptr;
    }
    // Mode 0 delivers on the event loop, 1 hands over single bytes and 2 whole reads from a reader
    // thread. The mode and callbacks are set before opening, as a reader may deliver straight
    // away. On failure port keeps its value, so TearDown still destroys it.
    NxSerialPort* open(uint8_t mode) {
        port = nxSerialCreate(pty.slavePath().c_str());
        nxSerialSetThreaded(port, mode);
        nxSerialSetRxCallbackLocked(port, onRx);
        nxSerialSetErrorCallbackLocked(port, onError);
        return nxSerialOpen(port, 0) != 0 ? port : nullptr;
    }

    Received rx;
    nxtest::PtyPair pty;
    NxSerialPort* port = nullptr;
};

// A reader thread ends the whole program when its port goes, so every threaded port lives in
// a child process of its own; the child answers with its exit code and a text on failure.
#define EXPECT_IN_CHILD(body)                                                                      \
    EXPECT_EXIT(                                                                                   \
        {                                                                                          \
            const std::string failure = (body)();                                                  \
            if (!failure.empty()) {                                                                \
                std::fprintf(stderr, "%s\n", failure.c_str());                                     \
                std::_Exit(1);                                                                     \
            }                                                                                      \
            std::_Exit(0);                                                                         \
        },                                                                                         \
        ::testing::ExitedWithCode(0), "")

TEST_F(SerialThreadTest, ByteModeDeliversEachByteAloneUnderTheLock) {
    // In this style gtest starts the test program anew for the child, so SetUp runs there too and
    // the child gets its own pseudo-terminal, with no threads inherited from the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_IN_CHILD([&]() -> std::string {
        if (open(1) == nullptr || !pty.write("abcdef") || !rx.waitBytes(6)) {
            return "no delivery";
        }
        std::lock_guard<std::mutex> l(rx.m);
        if (rx.chunks.size() != 6) {
            return "chunks: " + std::to_string(rx.chunks.size());
        }
        for (size_t i = 0; i < 6; ++i) {
            // For i = 2 this demands the chunk "c", the lock held during the call, and a thread
            // other than this one.
            if (rx.chunks[i] != std::string(1, static_cast<char>('a' + i)) || rx.held[i] != 1 ||
                rx.threads[i] == std::this_thread::get_id()) {
                return "byte " + std::to_string(i);
            }
        }
        return "";
    });
}

TEST_F(SerialThreadTest, BufferModeDeliversWholeReadsUnderTheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_IN_CHILD([&]() -> std::string {
        if (open(2) == nullptr || !pty.write("0123456789") || !rx.waitBytes(10)) {
            return "no delivery";
        }
        std::lock_guard<std::mutex> l(rx.m);
        std::string all;
        for (size_t i = 0; i < rx.chunks.size(); ++i) {
            all += rx.chunks[i];
            if (rx.held[i] != 1 || rx.threads[i] == std::this_thread::get_id()) {
                return "chunk " + std::to_string(i);
            }
        }
        // The terminal may split the ten bytes over several reads, so the number of chunks is not
        // fixed. Fewer than ten is enough to tell this mode from byte mode.
        if (all != "0123456789" || rx.chunks.size() >= 10) {
            return "got " + all + " in " + std::to_string(rx.chunks.size());
        }
        return "";
    });
}

TEST_F(SerialThreadTest, DirectModeStartsNoThreadAndDeliversOnTheLoop) {
    // Mode 0 needs the event base before the port is opened, since the loop does the reading.
    ASSERT_EQ(pltCreateLoop(), 0);
    ASSERT_NE(open(0), nullptr);
    ASSERT_TRUE(pty.write("xyz"));
    nxtest::waitUntil(
        [&] {
            // EVLOOP_ONCE itself blocks until an event has run, which is why the wait around it
            // needs no pause.
            event_base_loop(pltEventBase(), EVLOOP_ONCE);
            return rx.bytes() >= 3;
        },
        5s, 0ms);
    ASSERT_EQ(rx.bytes(), 3u);
    for (size_t i = 0; i < rx.chunks.size(); ++i) {
        EXPECT_EQ(rx.threads[i], std::this_thread::get_id());
        EXPECT_EQ(rx.held[i], 0);
    }
}

// EXPECT_EXIT matches its pattern against stderr, so the log is sent there. Code 99 keeps a port
// that failed to open apart from the expected 4, and the pattern accepts several messages because
// a hang-up can show as an empty read or as an error.
TEST_F(SerialThreadTest, RemovedDeviceReportsThenEndsTheProgramWithCode4) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            nxLogSetLevel(1);
            nxLogSetSink([](const char* text, size_t len) { fwrite(text, 1, len, stderr); });
            if (open(1) == nullptr) {
                std::exit(99);
            }
            pty.closeMaster();
            pty.closeSlave();
            // The reader thread ends the process; this thread only waits for it.
            for (;;) {
                std::this_thread::sleep_for(1s);
            }
        },
        ::testing::ExitedWithCode(4),
        "(Device removed\\?|serial read failure|Error on serial port)(.|\n)*brutally exiting the "
        "whole application!");
}

TEST(SerialDeliver, FailedAndEmptyReadsStop) {
    Received r;
    received = &r;
    NxSerialPort* port = nxSerialCreate("/dev/null");
    nxSerialSetErrorCallback(port, onError);
    nxSerialSetRxCallback(port, onRx);
    // Setting the field by hand selects byte mode without starting a thread.
    port->threaded = 1;
    // -1 stands for a failed read and 0 for an empty one. Both report through onError and return
    // 0, and onRx is not called.
    EXPECT_EQ(nxSerialRxDeliverLocked(port, nullptr, -1), 0);
    EXPECT_EQ(nxSerialRxDeliverLocked(port, nullptr, 0), 0);
    EXPECT_EQ(r.errors,
              "serial read failure\nReady for reading but read 0 bytes. Device removed?\n");
    EXPECT_TRUE(r.chunks.empty());
    nxSerialDestroy(port);
    nxLogReset();
    received = nullptr;
}

// The callback may be withdrawn while a read is being delivered (by the callback itself or by
// another thread under the lock): the bytes after that point reach nobody.
TEST(SerialDeliver, ByteModeStopsAtAWithdrawnCallback) {
    Received r;
    received = &r;
    pltLockInit();
    pltInitDone();
    NxSerialPort* port = nxSerialCreate("/dev/null");
    // A lambda that captures nothing is needed to convert to the plain callback pointer, so the
    // port reaches it through a static.
    static NxSerialPort* current = nullptr;
    current = port;
    nxSerialSetRxCallback(port, [](NxSerialPort* p, const uint8_t* bytes, int count) {
        onRx(p, bytes, count);
        // The callback runs with the lock held, hence the Locked variant.
        nxSerialSetRxCallbackLocked(current, nullptr);
    });
    port->threaded = 1;
    const uint8_t data[] = {'a', 'b', 'c'};
    // Delivery returns 1 although just the first of three bytes was handed over: withdrawing the
    // callback is not a read failure. The lock must be free again afterwards.
    EXPECT_EQ(nxSerialRxDeliverLocked(port, data, 3), 1);
    ASSERT_EQ(r.chunks.size(), 1u);
    EXPECT_EQ(r.chunks[0], "a");
    EXPECT_EQ(r.held[0], 1);
    EXPECT_EQ(pltLockHeld(), 0);
    nxSerialDestroy(port);
    nxLogReset();
    received = nullptr;
}

} // namespace
