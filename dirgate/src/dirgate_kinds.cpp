// The device kinds and the generic one for every other product.
#include "dirgate_service.hpp"

namespace {

int anyProduct(uint32_t) {
    return 1;
}

// All slots are null: an unknown product gets no kind-specific behaviour.
constexpr DeviceKindOps kGenericOps = {};

// Searched in order, so the generic kind must stay last: its probe accepts any product and would
// hide the kinds after it.
constexpr const DgKind* kKinds[] = {&dgBatteryKind, &dgSolarKind, &dgInverterKind, &dgGenericKind};

} // namespace

const DgKind dgGenericKind = {
    .name = "unknown",
    .probe = anyProduct,
    .family = NXTI_FAMILY_NONE,
    .prefix = "com.rizovovodivaz.unknown",
    .module = "unknown",
    .ops = &kGenericOps,
};

int dgKindHexAlways(uint32_t) {
    return 1;
}

const DgKind* dgKindFor(uint32_t productId) {
    for (const DgKind* k : kKinds) {
        if (k->probe(productId) != 0) {
            return k;
        }
    }
    return &dgGenericKind;
}
