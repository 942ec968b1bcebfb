#include "busgate_task_kit.hpp"

#include "busgate/src/busgate_options.hpp"
#include "busgate/src/busgate_service.hpp"
#include "busgate/src/busgate_settings.hpp"
#include "busgate/src/busgate_task.hpp"

#include "nxbusupd/ql2_update.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_items.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2_profile.hpp"
#include "types/nx_item.hpp"

#include <cmath>
#include <string>

namespace bgtest {

namespace {

// Once per process: the program's own command line (the port's name gives the service name),
// the settings file in the kit's folder, the D-Bus daemon as the default bus.
bool prepared = false;
bool started = false;
std::string cacheDir;
Ql2Profile profile;

void prepare() {
    if (prepared)
        return;
    prepared = true;
    ql2test::ProgramTest::busAddress();
    cacheDir = ql2test::ProgramTest::folder().string() + "/";
    profile = busgateProfile;
    profile.cacheDir = cacheDir.c_str();
    settingsSetPath((ql2test::ProgramTest::folder() / "settings.bin").c_str());
    static char arg0[] = "busgate", arg1[] = "-s", arg2[] = "/dev/ttyBG0";
    static char* argv[] = {arg0, arg1, arg2, nullptr};
    pltParseCommandLine(3, argv);
    nxLogSetLevel(3); // the parsing set the level of a command line without -v
}

} // namespace

void TaskTest::start(const ql2sim::System& system, int mode) {
    prepare();
    box().system = system;
    settingsDefaults(&settings);
    settings.mode = static_cast<uint8_t>(mode);
    ASSERT_EQ(settingsSave(), 1);
    busgateOptions.interfaceType = system.box == ql2sim::BoxType::Ql3 ? BUSGATE_QL3 : BUSGATE_QL2;
    bindPort();
    if (started) {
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
    started = true;
    taskInit();
    // The program's profile with the scale cache in the kit's folder.
    ql2ProfileSet(profile);
    deliver();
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
