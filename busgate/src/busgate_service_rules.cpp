/*
 * Turns raw inputs into what the service publishes or accepts: a port path into a service name, a
 * state and sub-state into one State value, a written variant into a finite double, and a list of
 * ids into text. The functions keep no state and do not call each other, so their order is free.
 * The two that produce text write into the caller's buffer and return a length.
 */
#include "busgate_service_rules.hpp"

#include "ql2/nxbus_device.hpp"

#include "types/nx_variant.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kServiceBase = "com.rizovovodivaz.nxbus";
} // namespace

size_t serviceNameFor(const char* port, char* buffer, size_t size) {
    int n;
    if (port != nullptr && std::strncmp(port, "/dev/tty", 8) == 0)
        n = std::snprintf(buffer, size, "%s.%s", kServiceBase, port + 5);
    else
        n = std::snprintf(buffer, size, "%s", kServiceBase);
    // snprintf returns the length the full name needs, so a result of size or more means the name
    // was cut. For "/dev/ttyS1", port + 5 skips "/dev/" and the name ends in ".ttyS1".
    return n < 0 ? 0 : static_cast<size_t>(n);
}

uint8_t serviceStateOf(uint8_t state, uint8_t subState) {
    switch (state) {
    case NXBUS_STATE_DOWN:
        return SERVICE_STATE_FAULT;
    case NXBUS_STATE_STARTUP:
    case NXBUS_STATE_OFF:
        return SERVICE_STATE_OFF;
    case NXBUS_STATE_INVERT_FULL:
    case NXBUS_STATE_INVERT_HALF:
        return SERVICE_STATE_INVERTING;
    case NXBUS_STATE_INVERT_SEARCH:
        return SERVICE_STATE_LOW_POWER;
    case NXBUS_STATE_POWER_ASSIST:
        return SERVICE_STATE_ASSISTING;
    case NXBUS_STATE_BYPASS:
        return SERVICE_STATE_PASSTHRU;
    case NXBUS_STATE_CHARGE:
        break;
    default: // a slave reports no state of the system; above 9 nothing is known
        return SERVICE_STATE_UNAVAILABLE;
    }
    // Reached for NXBUS_STATE_CHARGE alone; the other states ignore the sub-state.
    switch (subState) {
    case NXBUS_SUBSTATE_BULK:
        return SERVICE_STATE_BULK;
    case NXBUS_SUBSTATE_ABSORPTION:
    case NXBUS_SUBSTATE_REPEATED_ABSORPTION:
    case NXBUS_SUBSTATE_FORCED_ABSORPTION:
        return SERVICE_STATE_ABSORPTION;
    case NXBUS_SUBSTATE_FLOAT:
        return SERVICE_STATE_FLOAT;
    case NXBUS_SUBSTATE_STORAGE:
        return SERVICE_STATE_STORAGE;
    case NXBUS_SUBSTATE_EQUALISE:
        return SERVICE_STATE_EQUALIZE;
    case NXBUS_SUBSTATE_INIT:
    case NXBUS_SUBSTATE_BULK_STOPPED:
        return SERVICE_STATE_PASSTHRU;
    default:
        return SERVICE_STATE_UNAVAILABLE;
    }
}

bool serviceNumber(const NxVariant* value, double* out) {
    if (!nxVariantIsNumeric(value) || !nxVariantIsValid(value))
        return false;
    // The conversion changes the variant, so it works on a copy and the caller's value keeps its
    // type.
    NxVariant v = *value;
    nxVariantToFloat(&v);
    *out = v.value.Float;
    return std::isfinite(*out);
}

size_t serviceAssistantsText(const uint8_t* bytes, size_t n, char* buffer, size_t size) {
    size_t len = 0;
    if (size > 0)
        buffer[0] = '\0';
    // An odd last byte has no partner and is ignored.
    for (size_t i = 0; 2 * i + 1 < n; ++i) {
        const uint16_t id = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
        if (id == 0)
            break;
        // Room for a comma, "0x", four digits and the terminator: 8 characters.
        char one[8];
        const int w = std::snprintf(one, sizeof one, "%s0x%04x", i == 0 ? "" : ",", id);
        // The + 1 is the terminator. With size 14, the first id takes 6 characters and the second
        // 7, which fits exactly; a third is left out whole.
        if (w < 0 || len + static_cast<size_t>(w) + 1 > size)
            break;
        std::memcpy(buffer + len, one, static_cast<size_t>(w) + 1);
        len += static_cast<size_t>(w);
    }
    return len;
}
