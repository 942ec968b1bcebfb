#include "busconf_task_kit.hpp"

#include "busconf/src/busconf_service.hpp"
#include "busconf/src/busconf_task.hpp"
#include "ql2_testkit.hpp"
#include "sim/ql2/ql2_sim_box.hpp"
#include "tests/support/dbus_daemon.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"

#include <chrono>
#include <unistd.h>

namespace bctest {

namespace {

Box theBox;
std::string logLines;
bool reopenFails = false;

struct ExitCalled {
    int code;
};

struct Process {
    nxtest::DbusDaemon bus;
    std::filesystem::path dir;
    NxSerialPort* port = nullptr;
};
Process* proc = nullptr;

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

// The reset sequence closes the port and opens it again by its name.
int reopen(const char*) {
    if (reopenFails)
        return 0;
    ql2SerialUsePort(proc->port);
    return 1;
}

[[noreturn]] void exitHook(int code) {
    throw ExitCalled{code};
}

Process& process() {
    if (proc != nullptr)
        return *proc;
    proc = new Process;
    ql2test::ensureLoop();
    if (!proc->bus.start())
        ADD_FAILURE() << "no D-Bus daemon: " << proc->bus.error();
    // The record lives as long as the process, but its daemon must not outlive it (a child that
    // exits leaves it to the parent).
    static const pid_t owner = getpid();
    std::atexit([] {
        if (proc != nullptr && getpid() == owner)
            proc->bus.stop();
    });
    nxDbusSetEventBase(pltEventBase());
    nxDbusSetDefaultAddress(proc->bus.address().c_str());
    char tmpl[] = "/tmp/bctaskXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        ADD_FAILURE() << "no temporary folder";
    proc->dir = tmpl;
    // The cache files and the settings file live in the working folder.
    std::filesystem::current_path(proc->dir);
    static char arg0[] = "busconf", arg1[] = "-s", arg2[] = "/dev/ttyBC0";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    pltParseCommandLine(3, argv);
    proc->port = nxSerialCreate("fake");
    proc->port->write = portWrite;
    proc->port->close = portClose;
    busconfPortOpen = reopen;
    busconfExitHook = exitHook;
    return *proc;
}

} // namespace

void giveCode(ql2sim::Device& device, unsigned blocks, uint8_t salt) {
    device.extra.nll.supported = true;
    device.extra.nll.blocks.resize(blocks);
    for (unsigned b = 0; b < blocks; ++b)
        for (unsigned i = 0; i < 64; ++i)
            device.extra.nll.blocks[b][i] = uint8_t(b + i + salt);
}

Box& BusconfTaskTest::box() {
    return theBox;
}

const std::string& BusconfTaskTest::log() const {
    return logLines;
}

std::filesystem::path BusconfTaskTest::dir() const {
    return proc->dir;
}

void BusconfTaskTest::failReopen(bool fail) {
    reopenFails = fail;
}

void BusconfTaskTest::SetUp() {
    process();
    nxLogReset();
    logLines.clear();
    nxLogSetSink(captureLog);
    nxLogSetLevel(3);
    theBox = Box{};
    reopenFails = false;
    for (const auto& entry : std::filesystem::directory_iterator(proc->dir))
        std::filesystem::remove_all(entry.path());
}

void BusconfTaskTest::TearDown() {
    if (HasFailure())
        std::fprintf(stderr, "---- frames the box received ----\n%s---- log ----\n%s\n",
                     theBox.describe().c_str(), logLines.c_str());
    nxLogReset();
}

void BusconfTaskTest::noteState() {
    NxItem* state = nxItemByPath(busconfServiceRoot(), "State");
    if (state == nullptr || !nxVariantIsValid(&state->value))
        return;
    const int v = state->value.value.Sn32;
    if (states_.empty() || states_.back() != v)
        states_.push_back(v);
}

void BusconfTaskTest::deliver() {
    for (int round = 0; round < 64 && !theBox.answers.empty(); ++round) {
        while (!theBox.answers.empty()) {
            const Bytes b = std::move(theBox.answers.front());
            theBox.answers.pop_front();
            ql2SerialRx(b.data(), b.size());
        }
        taskUpdate();
        noteState();
    }
}

void BusconfTaskTest::start(const ql2sim::System& system, uint8_t mode, const std::string& name) {
    theBox.system = system;
    restart(mode, name);
}

void BusconfTaskTest::restart(uint8_t mode, const std::string& name) {
    exitCode_ = kNoExit;
    states_.clear();
    theBox.answers.clear();
    ql2SerialUsePort(proc->port);
    taskResetState();
    nxbusStackReset(0, 0);
    task.mode = mode;
    std::snprintf(task.name, sizeof task.name, "%s", name.c_str());
    try {
        taskInit();
        noteState();
        deliver();
    } catch (const ExitCalled& e) {
        exitCode_ = e.code;
    }
}

void BusconfTaskTest::tick() {
    ++ticks_;
    taskTick();
    taskUpdate();
    noteState();
    deliver();
}

bool BusconfTaskTest::tickUntil(const std::function<bool()>& condition, int limit) {
    for (int i = 0; i < limit && exitCode_ == kNoExit; ++i) {
        if (condition())
            return true;
        try {
            tick();
        } catch (const ExitCalled& e) {
            exitCode_ = e.code;
            noteState();
        }
    }
    return condition();
}

void BusconfTaskTest::rebindPort() {
    exitCode_ = kNoExit;
    // The exit left the frame handler in the middle of its step.
    ql2FhReset();
    ql2SerialUsePort(proc->port);
}

int BusconfTaskTest::runToExit(int limit) {
    for (int i = 0; i < limit && exitCode_ == kNoExit; ++i) {
        try {
            tick();
        } catch (const ExitCalled& e) {
            exitCode_ = e.code;
            noteState();
        }
    }
    return exitCode_;
}

} // namespace bctest
