/*
 * Runs a program's platform hooks inside the test process against a simulated box. Bytes written
 * through the fake serial port go straight into theBox, and its queued answers return to the stack
 * through ql2SerialRx in deliver(), which each tick() ends with. The port, the folder and the
 * D-Bus daemon belong to one static Process shared by the tests, while SetUp replaces the box,
 * empties the folder and clears the log.
 */
#include "ql2_program_kit.hpp"

#include "ql2_testkit.hpp"
#include "tests/support/dbus_daemon.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "plt/plt.hpp"
#include "ql2/ql2.hpp"
#include "types/nx_dbus.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace ql2test {

namespace {

BoxPeer theBox;
std::string logLines;

int portWrite(NxSerialPort*, const uint8_t* bytes, size_t count) {
    theBox.write(bytes, count);
    return 1;
}

int portClose(NxSerialPort*) {
    return 1;
}

void captureLog(const char* text, size_t len) {
    logLines.append(text, len);
}

// What lives as long as the process, and goes with it: the daemon and the folder are removed
// at the exit (also one through pltExit), so no test leaves a daemon behind.
struct Process {
    std::unique_ptr<nxtest::DbusDaemon> bus;
    std::filesystem::path dir;
    NxSerialPort* port = nullptr;

    Process() {
        ensureLoop();
        // mkdtemp overwrites the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/ql2progXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            ADD_FAILURE() << "no temporary folder";
        dir = tmpl;
        port = nxSerialCreate("fake");
        port->write = portWrite;
        port->close = portClose;
    }
    ~Process() {
        bus.reset();
        // The error_code form reports failure without throwing; an exception leaving a destructor
        // would end the process.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Process& process() {
    static Process p;
    return p;
}

} // namespace

BoxPeer& ProgramTest::box() {
    return theBox;
}

const std::filesystem::path& ProgramTest::folder() {
    return process().dir;
}

const std::string& ProgramTest::busAddress() {
    Process& p = process();
    if (!p.bus) {
        p.bus = std::make_unique<nxtest::DbusDaemon>();
        if (!p.bus->start())
            ADD_FAILURE() << "no D-Bus daemon: " << p.bus->error();
        nxDbusSetEventBase(pltEventBase());
        nxDbusSetDefaultAddress(p.bus->address().c_str());
    }
    return p.bus->address();
}

const std::string& ProgramTest::log() {
    return logLines;
}

void ProgramTest::bindPort() {
    ql2SerialUsePort(process().port);
}

void ProgramTest::deliver() {
    // taskUpdate can write new frames, whose answers the next round picks up. The limit of 64
    // rounds ends an exchange that would otherwise never go quiet.
    for (int round = 0; round < 64 && !theBox.answers.empty(); ++round) {
        while (!theBox.answers.empty()) {
            // Taken off the queue before it is handed over, because handling it can write a frame
            // and so change the queue.
            const ql2sim::Bytes b = std::move(theBox.answers.front());
            theBox.answers.pop_front();
            ql2SerialRx(b.data(), b.size());
        }
        taskUpdate();
    }
}

void ProgramTest::SetUp() {
    Process& p = process();
    nxLogReset();
    logLines.clear();
    nxLogSetSink(captureLog);
    nxLogSetLevel(3);
    theBox = BoxPeer{};
    for (const auto& entry : std::filesystem::directory_iterator(p.dir))
        std::filesystem::remove_all(entry.path());
    ticks_ = 0;
}

void ProgramTest::TearDown() {
    if (HasFailure())
        std::fprintf(stderr, "---- frames the box received ----\n%s---- log ----\n%s\n",
                     theBox.describe().c_str(), logLines.c_str());
    nxLogReset();
}

void ProgramTest::tick() {
    ++ticks_;
    taskTick();
    taskUpdate();
    deliver();
}

bool ProgramTest::tickUntil(const std::function<bool()>& condition, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (condition())
            return true;
        tick();
    }
    // The condition gets a last look after the final tick, so a limit of 0 just tests it once.
    return condition();
}

} // namespace ql2test
