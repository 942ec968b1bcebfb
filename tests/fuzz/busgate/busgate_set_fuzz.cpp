// busgate's control items as D-Bus clients write them: a value of any type and content into any
// item that takes writes (mode, current limit, state of charge, the charge current, redetection
// and reset, the extra battery current, the charge state, and the items of a storage
// assistant, a PV inverter and a BMS assistant found on the master), through its set callback
// into the settings, the panel control and the device actions, with the task ticking between.
// No box is connected: what the stack sends goes nowhere; the service's D-Bus peer answers as a
// bus does and drops the signals. The program's files (settings, scale
// cache) go into a folder of the fuzzer's own.
//   records: [item pick, value kind, 8 value bytes]; a pick of 0xFF ticks the task instead
#include "busgate/src/busgate_service.hpp"
#include "busgate/src/busgate_settings.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2_profile.hpp"
#include "tests/fuzz/fuzz_dbus_peer.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"
#include "tests/fuzz/fuzz_values.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// Every accepted current limit and redetection saves the settings file, synced to the disk;
// the fuzzer skips the syncs, the disk is not what it tests.
extern "C" int fsync(int) {
    return 0;
}
extern "C" void sync() {}

namespace {

const std::string* workFolder;

// busgate as it runs after its start: the task initialised, one device on the bus with the
// assistants whose items take writes.
std::vector<NxItem*> startBusgate() {
    // In memory where the machine has it: the settings file is renamed into place at every save.
    std::string tmpl = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    tmpl += "/busgate-set-fuzz-XXXXXX";
    // The working folder stays where libFuzzer keeps its corpus: the files are named in full.
    if (mkdtemp(tmpl.data()) == nullptr)
        std::abort();
    workFolder = new std::string(tmpl);
    static const std::string settingsFile = tmpl + "/settings.bin";
    static const std::string cacheFolder = tmpl + "/cache/";
    if (settingsSetPath(settingsFile.c_str()) == 0)
        std::abort();
    std::atexit([] { std::filesystem::remove_all(*workFolder); });
    // The service's connection: a peer of the fuzzer's own, that answers as a bus does.
    static NxFuzzDbusPeer bus;
    if (pltCreateLoop() != 0 || !bus.start("nxfuzz-busgate"))
        std::abort();
    static const std::string address = bus.address();
    nxDbusSetDefaultAddress(address.c_str());
    taskInit();
    Ql2Profile profile = ql2Profile();
    profile.cacheDir = cacheFolder.c_str();
    ql2ProfileSet(profile);
    NxbusDevice* master = nxbusDeviceAlloc();
    if (master == nullptr)
        std::abort();
    nxbusSystem.devices = master;
    nxbusSystem.master = master;
    nxbusSystem.shortIds = 1;
    nxbusSystem.phases[0].phaseCount = 1;
    nxbusSystem.phases[0].factor2 = 1;
    serviceRegisterExtraBatteryCurrent();
    serviceRegisterChargeState();
    serviceAssistantFound(master, 2, 0x80, 2);
    serviceAssistantFound(master, 3, 0x82, 4);
    serviceAssistantFound(master, 6, 0x88, 6);
    serviceAssistantFound(master, 7, 0x90, 4);
    return nxFuzzWritableItems(serviceRoot());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    static const std::vector<NxItem*> writable = startBusgate();
    if (writable.empty())
        std::abort();
    size_t i = 0;
    int ticks = 0;
    while (i + 10 <= size) {
        const uint8_t pick = data[i];
        const uint8_t kind = data[i + 1];
        uint64_t bits;
        std::memcpy(&bits, data + i + 2, sizeof bits);
        i += 10;
        if (pick == 0xFF) {
            if (ticks++ < 20)
                taskTick();
            continue;
        }
        nxFuzzWrite(writable[pick % writable.size()], kind, bits);
    }
    return 0;
}
