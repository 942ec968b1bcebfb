// The scale cache files as busgate (or busconf) finds them in its cache folder after a crash, a
// full disk or another version of the program: any contents and length, read as the RAM-variable
// or setting records of a device version. What was read must encode back to the same bytes, and
// the device's values are then scaled and unscaled with those records, every record and raw
// value from the input, as the stack does with them.
//   byte 0: bit 0 the ".set" file (else ".ram"), bit 1 busconf's table sizes, bits 2-3 the mode
//   bytes 1-2: a raw value to scale, bytes 3-6: a float to unscale; the rest is the file
#include "busconf/src/busconf_profile.hpp"
#include "busgate/src/busgate_profile.hpp"
#include "ql2/nxbus_cache.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2_profile.hpp"
#include "ql2_testkit.hpp"
#include "tests/fuzz/fuzz_quiet.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kVersion = 2623415;

void check(bool ok) {
    if (!ok)
        std::abort();
}

// One folder per process, removed at its exit (kept alive until then: the exit handler needs it).
const std::string& cacheFolder() {
    static const std::string* dir = [] {
        char tmpl[] = "/tmp/nxbus-cache-fuzz-XXXXXX";
        check(mkdtemp(tmpl) != nullptr);
        auto* made = new std::string(std::string(tmpl) + "/");
        std::atexit([] { std::filesystem::remove_all(cacheFolder()); });
        return made;
    }();
    return *dir;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nxFuzzQuiet();
    if (size < 7)
        return 0;
    ql2test::prepareStack(false, 0);
    Ql2Profile profile = data[0] & 2 ? busconfProfile : busgateProfile;
    profile.cacheDir = cacheFolder().c_str();
    ql2ProfileSet(profile);
    const bool settings = data[0] & 1;
    const int mode = (data[0] >> 2) & 3;
    uint16_t raw;
    float value;
    std::memcpy(&raw, data + 1, sizeof raw);
    std::memcpy(&value, data + 3, sizeof value);
    const std::string path =
        cacheFolder() + std::to_string(kVersion) + (settings ? ".set" : ".ram");
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data + 7), static_cast<std::streamsize>(size - 7));

    ql2test::HookAnswers& tables = ql2test::hookAnswers;
    const size_t n = settings ? profile.settingInfoCount : profile.ramInfoCount;
    const bool read = settings ? nxbusCacheReadSet(kVersion, tables.settingInfo.data(), n)
                               : nxbusCacheReadRam(kVersion, tables.ramInfo.data(), n);
    const size_t recordSize = settings ? NXBUS_SET_RECORD_SIZE : NXBUS_RAM_RECORD_SIZE;
    // Only a file of exactly n records is taken.
    check(read == (size - 7 == n * recordSize));
    if (read) {
        // The records are the file's bytes in their layout: encoded again, they are the file.
        std::vector<uint8_t> again(n * recordSize);
        for (size_t i = 0; i < n; ++i) {
            if (settings)
                nxbusSettingInfoEncode(tables.settingInfo[i], again.data() + i * recordSize);
            else
                nxbusRamInfoEncode(tables.ramInfo[i], again.data() + i * recordSize);
        }
        check(std::memcmp(again.data(), data + 7, again.size()) == 0);

        tables.haveScaleInfo = true;
        NxbusDevice* dev = nxbusDeviceAlloc();
        check(dev != nullptr);
        for (uint16_t i = 0; i < n; ++i) {
            if (settings) {
                const float scaled = nxbusScaleSetting(raw, dev, i, mode);
                (void)nxbusUnscaleSetting(dev, i, mode, scaled);
                (void)nxbusUnscaleSetting(dev, i, mode, value);
                (void)nxbusSettingValueValid(dev, i, raw);
                (void)nxbusSettingMinFloat(dev, i, mode);
                (void)nxbusSettingMaxFloat(dev, i, mode);
                (void)nxbusSettingScaleFactor(dev, i, mode);
                (void)nxbusSetSettingFloat(dev, i, value);
            } else {
                (void)ql2ScaleRamFloat(raw, dev, i);
                (void)nxbusScaleRamInt(dev, raw, i, mode + 1);
                (void)nxbusRamVarSupported(dev, i);
            }
        }
    }
    check(nxbusCacheClear());
    return 0;
}
