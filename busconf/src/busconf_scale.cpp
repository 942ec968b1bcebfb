/*
 * Keeps scale tables per device in a fixed set of slots and answers the stack's scaling questions
 * from them. A query fills the slot of one device and marks it obtained on completion; the pending
 * callback and device are single variables, so queries must run one after another.
 */
#include "busconf_scale.hpp"

#include "ql2/nxbus_system.hpp"

#include <array>

namespace {

// The second AC input's current limit: its scale tells whether the system has that input.
constexpr uint16_t kSettingSecondInputLimit = 49;
// The absorption voltage tells the battery's cell count.
constexpr uint16_t kSettingAbsorptionVoltage = 2;

std::array<BusconfScale, 32> slots{};

Ql2DoneCb queryCb = nullptr;
NxbusDevice* queried = nullptr;

void queryDone() {
    if (BusconfScale* s = busconfScaleOf(queried))
        s->obtained = 1;
    const Ql2DoneCb done = queryCb;
    // Cleared before the call, so the callback may start the next device's query.
    queryCb = nullptr;
    if (done)
        done();
}

} // namespace

BusconfScale* busconfScaleOf(NxbusDevice* device) {
    if (!device)
        return nullptr;
    // The free slot is only remembered until all slots are searched, since the device may already
    // own a later one.
    BusconfScale* free = nullptr;
    for (BusconfScale& s : slots) {
        if (s.device == device)
            return &s;
        if (!s.device && !free)
            free = &s;
    }
    // The slot is wiped on taking because a reset clears only the device pointer and leaves old
    // tables behind.
    if (free) {
        *free = BusconfScale{};
        free->device = device;
    }
    return free;
}

void busconfScaleReset() {
    for (BusconfScale& s : slots)
        s.device = nullptr;
    queryCb = nullptr;
    queried = nullptr;
}

void busconfQueryDevice(NxbusDevice* device, Ql2DoneCb done) {
    BusconfScale* s = busconfScaleOf(device);
    queryCb = done;
    queried = device;
    s->obtained = 0;
    nxbusQueryDevice(device, 1, s->ram, s->settings, queryDone);
}

NxbusSettingInfo* busconfDevSettingInfo(NxbusDevice* device) {
    BusconfScale* s = busconfScaleOf(device);
    return s ? s->settings : nullptr;
}

NxbusRamInfo* busconfDevRamInfo(NxbusDevice* device) {
    BusconfScale* s = busconfScaleOf(device);
    return s ? s->ram : nullptr;
}

bool busconfItemKindSupported(NxbusDevice*, int kind) {
    switch (kind) {
    case 0:
    case 1:
        return true;
    case 2: {
        // The answer comes from the system's first device, whichever device was asked about, and
        // is false until its query completed.
        NxbusDevice* first = nxbusSystem.devices;
        const BusconfScale* s = first ? busconfScaleOf(first) : nullptr;
        return s && s->obtained && nxbusScaleUsable(s->settings[kSettingSecondInputLimit].scale);
    }
    default:
        return false;
    }
}

int busconfBatteryCells(NxbusDevice* device) {
    const float v = nxbusScaleSetting(device->settings[kSettingAbsorptionVoltage], device,
                                      kSettingAbsorptionVoltage, 1);
    // An absorption voltage of 14.4 gives 6 cells, 28.8 gives 12 and 57.6 gives 24.
    return v > 40 ? 24 : v > 20 ? 12 : 6;
}
