#include "busgate_task_kit.hpp"

#include "busgate/src/busgate_options.hpp"
#include "busgate/src/busgate_service.hpp"
#include "busgate/src/busgate_settings.hpp"
#include "busgate/src/busgate_task.hpp"
#include "ql2_testkit.hpp"
#include "sim/ql2/ql2_sim_box.hpp"
#include "tests/support/dbus_daemon.hpp"

#include "nxbusupd/ql2_update.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_items.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_profile.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace bgtest {

namespace {

Box theBox;
std::string logLines;

// What lives as long as the process: the D-Bus daemon, the folder of the settings file and the
// scale cache, the fake port, and the service (taskInit creates it on the first start only).
struct Process {
    nxtest::DbusDaemon bus;
    std::filesystem::path dir;
    std::string cacheDir;
    Ql2Profile profile = busgateProfile;
    NxSerialPort* port = nullptr;
    bool started = false;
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
    char tmpl[] = "/tmp/bgtaskXXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        ADD_FAILURE() << "no temporary folder";
    proc->dir = tmpl;
    proc->cacheDir = proc->dir.string() + "/";
    proc->profile.cacheDir = proc->cacheDir.c_str();
    settingsSetPath((proc->dir / "settings.bin").c_str());
    // The program's own command line, parsed once: the port's name gives the service name.
    static char arg0[] = "busgate", arg1[] = "-s", arg2[] = "/dev/ttyBG0";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    pltParseCommandLine(3, argv);
    proc->port = nxSerialCreate("fake");
    proc->port->write = portWrite;
    proc->port->close = portClose;
    return *proc;
}

void deliver() {
    // Everything the box wrote goes to the program as one read event would bring it; the
    // program's answers to that are read again, until the line is quiet.
    for (int round = 0; round < 64 && !theBox.answers.empty(); ++round) {
        while (!theBox.answers.empty()) {
            const Bytes b = std::move(theBox.answers.front());
            theBox.answers.pop_front();
            ql2SerialRx(b.data(), b.size());
        }
        taskUpdate();
    }
}

} // namespace

Box& TaskTest::box() {
    return theBox;
}

const std::string& TaskTest::log() const {
    return logLines;
}

void TaskTest::SetUp() {
    Process& p = process();
    nxLogReset();
    logLines.clear();
    nxLogSetSink(captureLog);
    nxLogSetLevel(3);
    theBox = Box{};
    ql2ProfileSet(p.profile);
    std::filesystem::remove(settingsPath());
    for (const auto& entry : std::filesystem::directory_iterator(p.dir))
        std::filesystem::remove_all(entry.path());
    ticks_ = 0;
}

void TaskTest::TearDown() {
    if (HasFailure())
        std::fprintf(stderr, "---- frames the box received ----\n%s---- log ----\n%s\n",
                     theBox.describe().c_str(), logLines.c_str());
    nxLogReset();
}

void TaskTest::start(const ql2sim::System& system, int mode) {
    Process& p = process();
    theBox.system = system;
    settingsDefaults(&settings);
    settings.mode = static_cast<uint8_t>(mode);
    ASSERT_EQ(settingsSave(), 1);
    busgateOptions.interfaceType = system.box == ql2sim::BoxType::Ql3 ? BUSGATE_QL3 : BUSGATE_QL2;
    ql2SerialUsePort(p.port);
    if (p.started) {
        // A box update has no way back but its own end: its cases need a process each (as
        // ctest runs every case).
        ASSERT_FALSE(ql2FirmwareUpdateBusy() || task.ql3UpdateRunning)
            << "an earlier case of this process left a box update running";
        // The service of the first start stays; the stack and the task start afresh.
        nxbusStackReset(0, 0);
        nxbusItemsReset();
        serviceInvalidate();
        taskResetState();
    }
    p.started = true;
    taskInit();
    // The program's profile with the scale cache in the test's folder.
    ql2ProfileSet(p.profile);
    deliver();
}

void TaskTest::tick() {
    ++ticks_;
    taskTick();
    taskUpdate();
    deliver();
}

bool TaskTest::tickUntil(const std::function<bool()>& condition, int limit) {
    for (int i = 0; i < limit; ++i) {
        if (condition())
            return true;
        tick();
    }
    return condition();
}

bool TaskTest::discover(int limit) {
    NxItem* connected = item("Connected");
    return connected != nullptr &&
           tickUntil([&] { return connected->value.value.Un8 == 1; }, limit);
}

NxItem* TaskTest::item(const char* path) {
    NxItem* it = nxItemByPath(serviceRoot(), path);
    EXPECT_NE(it, nullptr) << path;
    return it;
}

double TaskTest::number(const char* path) {
    NxItem* it = item(path);
    if (it == nullptr || !nxVariantIsValid(&it->value) || !nxVariantIsNumeric(&it->value))
        return std::nan("");
    NxVariant v = it->value;
    nxVariantToFloat(&v);
    return v.value.Float;
}

ql2sim::System oneDevice(ql2sim::BoxType type) {
    return ql2sim::defaultSystem(type, 1);
}

} // namespace bgtest
