/*
 * Keeps a device's entry in the network table up to date from the register values it broadcasts.
 * nxDevUdfRegRx finds the entry by the sender's address and stores the value in the entry itself
 * or, per instance, in a unit of its linked list. A unit is created when its instance is first
 * reported, and the valid and udfFlags bits tell a received zero from a value not yet seen.
 * nxDevUdfUpdate is the sending side, asking the device for those registers.
 */
#include "nxcan/dev_udf.hpp"

#include "J1939/J1939.hpp"
#include "plt/nx_assert.hpp"

#include <new>

NxDevCfu* nxDevCfuAlloc(void) {
    return new (std::nothrow) NxDevCfu{};
}

void nxDevCfuFree(NxDevCfu* unit) {
    delete unit;
}

NxDevCfu* nxDevUdfFindCfu(const NxCanDevice* entry, uint8_t instance) {
    for (NxDevCfu* unit = entry->units; unit != nullptr; unit = unit->next) {
        if (unit->instance == instance)
            return unit;
    }
    return nullptr;
}

void nxDevUdfAddCfu(NxCanDevice* entry, NxDevCfu* unit) {
    // The last unit of a list also has a null next, so the head is tested too: a lone unit added
    // twice would point to itself and a search could loop forever.
    NX_ASSERT(unit->next == nullptr && unit != entry->units, "unit->next == ((void *)0)");
    unit->next = entry->units;
    entry->units = unit;
}

NxDevCfu* nxDevUdfGetCfu(NxCanDevice* entry, uint8_t instance) {
    if (NxDevCfu* unit = nxDevUdfFindCfu(entry, instance))
        return unit;
    NxDevCfu* unit = nxDevCfuAlloc();
    if (unit == nullptr)
        return nullptr;
    unit->instance = instance;
    nxDevUdfAddCfu(entry, unit);
    return unit;
}

void nxDevUdfFreeUnits(NxCanDevice* entry) {
    while (NxDevCfu* unit = entry->units) {
        // The head moves on before its unit is freed, so the list ends empty.
        entry->units = unit->next;
        nxDevCfuFree(unit);
    }
}

void nxDevUdfRegRx(NxCanRegKind kind) {
    if (kind != NXCAN_REG_VALUE)
        return;
    const J1939Msg* msg = j1939RxMsg();
    NxCanDevice* entry = msg != nullptr ? j1939NmtFindByAddress(j1939IdSa(msg->msgId)) : nullptr;
    if (entry == nullptr)
        return;
    // Every field is read before anything is stored: a message cut short stores nothing.
    switch (nxCanRegId()) {
    case NXCAN_REG_PRODUCT: {
        const uint8_t instance = nxInU8();
        const uint16_t productId = nxInU16Le();
        const uint8_t flags = nxInU8();
        if (nxInStreamCurrent()->overflow)
            return;
        if (NxDevCfu* unit = nxDevUdfGetCfu(entry, instance)) {
            unit->productId = productId;
            unit->unitFlags = flags;
            unit->valid |= NXCAN_CFU_PRODUCT;
        }
        return;
    }
    case NXCAN_REG_APP_VERSION:
    case NXCAN_REG_MIN_VERSION: {
        const uint8_t instance = nxInU8();
        const uint32_t version = nxInU24Le();
        if (nxInStreamCurrent()->overflow)
            return;
        if (NxDevCfu* unit = nxDevUdfGetCfu(entry, instance)) {
            // Both versions share one layout: bytes 05 12 01 after the instance give 0x011205.
            if (nxCanRegId() == NXCAN_REG_APP_VERSION) {
                unit->appVersion = version;
                unit->valid |= NXCAN_CFU_APP;
            } else {
                unit->minVersion = version;
                unit->valid |= NXCAN_CFU_MIN;
            }
        }
        return;
    }
    case NXCAN_REG_DEVICE_KIND: {
        const uint8_t deviceKind = nxInU8();
        if (nxInStreamCurrent()->overflow)
            return;
        entry->deviceKind = deviceKind;
        entry->udfFlags |= NXCAN_UDF_KIND;
        return;
    }
    case NXCAN_REG_BOOT: {
        const uint32_t bootVersion = nxInU24Le();
        const uint8_t bootMode = nxInU8();
        if (nxInStreamCurrent()->overflow)
            return;
        entry->bootVersion = bootVersion;
        entry->bootMode = bootMode;
        entry->udfFlags |= NXCAN_UDF_BOOT;
        return;
    }
    default:
        return;
    }
}

void nxDevUdfUpdate(NxCanDevice* entry) {
    if (entry == nullptr || !(entry->udfFlags & NXCAN_UDF_REQUEST))
        return;
    // Mask 0xFF00 matches 0x0100 to 0x01FF with one frame. When nothing could be queued, the flag
    // stays set for the next call.
    if (nxCanRegRequestDevMask(entry, NXCAN_REG_PRODUCT, 0xFF00))
        entry->udfFlags &= static_cast<uint8_t>(~NXCAN_UDF_REQUEST);
}
