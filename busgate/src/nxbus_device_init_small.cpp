#include "nxbus_device_init_small.hpp"

#include "ql2/nxbus_ids.hpp"
#include "ql2/nxbus_system.hpp"

NxbusScaleTables nxbusScale;

namespace {

void queryDone() {
    nxbusScale.obtained = 1;
    const Ql2DoneCb done = nxbusScale.done;
    nxbusScale.done = nullptr;
    if (done != nullptr)
        done();
}

} // namespace

void nxbusQueryMaster(NxbusDevice* device, Ql2DoneCb done) {
    nxbusScale.done = done;
    nxbusQueryDevice(device, 1, nxbusScale.ram, nxbusScale.settings, queryDone);
}

NxbusSettingInfo* nxbusSmallSettingInfo(NxbusDevice*) {
    return nxbusScale.obtained ? nxbusScale.settings : nullptr;
}

NxbusRamInfo* nxbusSmallRamInfo(NxbusDevice*) {
    return nxbusScale.obtained ? nxbusScale.ram : nullptr;
}

// The scale of a setting tells which item kinds the system has: the AC current limit stands for
// the input values (kinds 0 and 1), the second input's limit for a second AC input.
bool nxbusSmallItemKindSupported(NxbusDevice* device, int kind) {
    const NxbusSettingInfo* table = nxbusSmallSettingInfo(device);
    if (table == nullptr)
        return false;
    switch (kind) {
    case 0:
    case 1:
        return nxbusScaleUsable(table[NXBUS_SETTING_AC_CURRENT_LIMIT].scale);
    case 2:
        return nxbusScaleUsable(table[NXBUS_SETTING_SECOND_INPUT_LIMIT].scale);
    default:
        return false;
    }
}

int nxbusSmallBatteryCells(NxbusDevice*) {
    return 12;
}
