#pragma once
// What the set-callback fuzz targets write: the items of a tree that take writes, and a value of
// any type and content, as a D-Bus client's SetValue may hand an item (numbers of every width,
// a float from any bits, a text, bytes, an invalid value).
#include "types/nx_item.hpp"
#include "types/nx_variant.hpp"

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<NxItem*> nxFuzzWritableItems(NxItem* root) {
    std::vector<NxItem*> writable;
    nxItemForeach(
        root,
        [](NxItem* item, void* out) {
            if (item->setValueFn != nullptr)
                static_cast<std::vector<NxItem*>*>(out)->push_back(item);
        },
        &writable);
    return writable;
}

inline NxVariant nxFuzzValue(uint8_t kind, uint64_t bits) {
    NxVariant v{};
    switch (kind % 9) {
    case 0:
        nxVariantFloat(&v, std::bit_cast<float>(static_cast<uint32_t>(bits)));
        break;
    case 1:
        nxVariantSn32(&v, static_cast<int32_t>(bits));
        break;
    case 2:
        nxVariantUn32(&v, static_cast<uint32_t>(bits));
        break;
    case 3:
        nxVariantUn8(&v, static_cast<uint8_t>(bits));
        break;
    case 4:
        nxVariantSn16(&v, static_cast<int16_t>(bits));
        break;
    case 5:
        nxVariantUn16(&v, static_cast<uint16_t>(bits));
        break;
    case 6:
        nxVariantHeapStr(&v, std::to_string(bits).c_str());
        break;
    case 7:
        nxVariantHeapCopy(&v, &bits, sizeof bits);
        break;
    default:
        nxVariantInvalidOfTp(&v, NX_FLOAT);
        break;
    }
    return v;
}

// Writes the value to the item as the item export does: a refused value is freed again.
inline void nxFuzzWrite(NxItem* item, uint8_t kind, uint64_t bits) {
    NxVariant v = nxFuzzValue(kind, bits);
    if (!nxItemSetValue(item, &v))
        nxVariantFree(&v);
}
