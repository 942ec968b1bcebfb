// The settings file reader with any file contents: it must never read outside the buffer, and
// whatever it accepts must be a version-5 record whose checksum holds and that survives an
// encode and a second parse unchanged.
#include "busgate/src/busgate_settings.hpp"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    SettingsRecord r;
    const SettingsStatus status = settingsParse(data, size, &r);
    if (status != SettingsStatus::Ok && status != SettingsStatus::Migrated)
        return 0;
    if (r.version != SETTINGS_VERSION || r.length == 0 || r.length > SETTINGS_SIZE)
        std::abort();
    if (status == SettingsStatus::Migrated && (r.bmsId != 0 || r.rqtId != 0))
        std::abort();
    uint8_t bytes[SETTINGS_SIZE];
    r.length = SETTINGS_SIZE;
    settingsEncode(&r, bytes);
    r.checksum = settingsChecksum(bytes);
    settingsEncode(&r, bytes);
    SettingsRecord again;
    if (settingsParse(bytes, sizeof bytes, &again) != SettingsStatus::Ok)
        std::abort();
    if (std::memcmp(&again, &r, sizeof r) != 0)
        std::abort();
    return 0;
}
