// Item rows of the device kinds: adding them to the service root and setting them from
// register values.
#include "dirgate_service.hpp"

#include "plt/nx_log.hpp"
#include "plt/plt.hpp"

#include <cstring>

namespace {

constexpr const char* kMod = "items";

} // namespace

// Adds one item under the root and prepares it for its first value. A null path or a path already
// present is skipped silently, so the first item added at a path stays and the one passed in is
// not linked. When memory runs out, the error is logged and the item is left out.
void dgItemAddAt(NxItem* root, const char* path, NxItem* item, const NxVariantFmt* fmt,
                 float divisor, uint16_t rateMs, NxItemSetValueFn setFn, void* setCtx) {
    if (path == nullptr || nxItemByPath(root, path) != nullptr) {
        return;
    }
    if (nxItemAddFmt(root, path, item, fmt) == nullptr) {
        nxLogError(kMod, "out of memory adding item %s", path);
        return;
    }
    nxItemSetChangeInterval(item, rateMs);
    // Scaled items carry floats, so the item starts as an invalid float and has its type before a
    // value arrives.
    if (divisor != 0) {
        NxVariant v{};
        nxItemSetLocal(item, nxVariantInvalidOfTp(&v, NX_FLOAT));
    }
    if (setFn != nullptr) {
        nxItemSetSetValueCallback(item, setFn, setCtx);
    }
    nxLogInfo(kMod, "added item %s", path);
}

void dgItemAddRow(NxItem* root, const DgItemRow& row, NxItem* items, NxItemSetValueFn setFn,
                  void* setCtx) {
    // The item is chosen by the row's index field and not by the row's position, so rows may stand
    // in any order.
    dgItemAddAt(root, row.path, &items[row.item], &row.fmt, row.divisor, row.rateMs, setFn, setCtx);
}

void dgItemsAdd(NxItem* root, const DgItemRow* rows, size_t count, NxItem* items,
                NxItemSetValueFn setFn, void* setCtx, bool withOptional) {
    for (size_t i = 0; i < count; ++i) {
        if (withOptional || rows[i].optional == 0) {
            dgItemAddRow(root, rows[i], items, setFn, setCtx);
        }
    }
}

const DgItemRow* dgRowFind(const DgItemRow* rows, size_t count, uint16_t reg) {
    // 0 marks rows without a register; without this test, id 0 would match the first of them.
    if (reg == 0) {
        return nullptr;
    }
    for (size_t i = 0; i < count; ++i) {
        if (rows[i].reg == reg) {
            return &rows[i];
        }
    }
    return nullptr;
}

void dgItemSetFloat(NxItem* item, float value) {
    NxVariant v{};
    nxItemSetLocal(item, nxVariantFloat(&v, value));
}

void dgItemSetInt(NxItem* item, int32_t value) {
    NxVariant v{};
    nxItemSetLocal(item, nxVariantSn32(&v, value));
}

// Sets an item from a raw register value, applying the row's divisor if it has one.
void dgItemSetFromRegister(NxItem* item, const DgItemRow& row, const NxVariant* value) {
    if (!nxVariantIsValid(value)) {
        NxVariant v{};
        // An invalid value still gets a type: float for a scaled row, as its valid values have,
        // and otherwise the type of the incoming value.
        nxItemSetLocal(item,
                       nxVariantInvalidOfTp(&v, row.divisor != 0 ? NX_FLOAT : value->type.tp));
        return;
    }
    if (row.divisor == 0) {
        nxItemSetLocal(item, value);
        return;
    }
    // Works on a copy, as the conversion changes the variant in place. Raw 1285 with divisor 100
    // becomes 12.85.
    NxVariant v = *value;
    nxVariantToFloat(&v);
    const float x = v.value.Float / row.divisor;
    nxLogInfo(kMod, "Setting item %s to value %f", row.path != nullptr ? row.path : "-",
              static_cast<double>(x));
    dgItemSetFloat(item, x);
}

// Returns 1 if the table has a row for the register and its item was set, 0 if the register is not
// in the table.
int dgKindRowUpdate(const DgItemRow* rows, size_t count, NxItem* items, uint16_t id,
                    const NxVariant* value, uint8_t storeType) {
    const DgItemRow* row = dgRowFind(rows, count, id);
    if (row == nullptr) {
        return 0;
    }
    // Unknown and pointer types end the program, but only for registers with a row: the lookup
    // comes first, so others return 0 above whatever their type.
    if (storeType == NXTI_UNKNOWN) {
        nxLogError("service",
                   "Received NXTI_UKNOWN item update for %04X. We can not handle this in a "
                   "generic way. Exiting...",
                   id);
        pltExit(147);
    }
    if (storeType == NXTI_PTR) {
        nxLogError("service",
                   "Received NXTI_PTR item update for %04X. We can not handle this in a generic "
                   "way. Exiting...",
                   id);
        pltExit(146);
    }
    dgItemSetFromRegister(&items[row->item], *row, value);
    return 1;
}

// Reads a register from the store as a 32-bit variant, signed or unsigned after its store type. A
// missing value, a pointer or the type's not-available pattern gives an invalid variant of that
// same signedness.
NxVariant dgStoreValue(const NxtiStore* store, uint16_t id) {
    NxVariant v{};
    uint32_t raw = 0;
    const uint8_t type = nxtiType(store, id);
    const bool valid = nxtiGet(store, id, &raw) != 0;
    const bool isSigned = type == NXTI_SN8 || type == NXTI_SN16 || type == NXTI_SN32;
    if (!valid || type == NXTI_PTR || raw == nxtiNotAvailable(type)) {
        nxVariantInvalidOfTp(&v, isSigned ? NX_SN32 : NX_UN32);
        return v;
    }
    switch (type) {
    case NXTI_SN8:
        // The raw value is unsigned, so the narrow cast restores the sign: 0xFE becomes -2 and not
        // 254.
        nxVariantSn32(&v, static_cast<int8_t>(raw));
        break;
    case NXTI_SN16:
        nxVariantSn32(&v, static_cast<int16_t>(raw));
        break;
    case NXTI_SN32:
        nxVariantSn32(&v, static_cast<int32_t>(raw));
        break;
    default:
        nxVariantUn32(&v, raw);
        break;
    }
    return v;
}

// Logs under the caller's module name, so the line shows which kind took the device.
void dgKindFound(DgService* s, const char* module) {
    char name[128];
    nxItemGetText(&s->productName, name, sizeof(name));
    nxLogInfo(module, "found %s", name);
}
