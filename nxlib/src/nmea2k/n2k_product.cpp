/*
 * Collects the product information of other nodes: a flag in a device's entry asks for one
 * request, and the answer fills the same entry. The received flag then keeps later answers from
 * overwriting it.
 */
#include "nmea2k/n2k_product.hpp"

#include "J1939/J1939_sf.hpp"

namespace {
constexpr unsigned N2K_PRODUCT_TEXT = 32;
} // namespace

void n2kProductInfoRequest(NxCanDevice* entry) {
    if (entry == nullptr || !(entry->requestFlags & N2K_PRODUCT_REQUEST) ||
        !j1939NmtDevReady(entry)) {
        return;
    }
    if (j1939SendRequest(entry->nad, 1, 0xF014)) { // 126996 = 0x1F014
        // Cleared only when the request was sent; otherwise a later call tries again.
        entry->requestFlags &= static_cast<uint8_t>(~N2K_PRODUCT_REQUEST);
    }
}

void n2kProductInfoRx(void) {
    const J1939Msg* msg = j1939RxMsg();
    if (msg == nullptr) {
        return;
    }
    NxCanDevice* entry = j1939NmtFindByAddress(j1939IdSa(msg->msgId));
    if (entry == nullptr || (entry->infoFlags & N2K_PRODUCT_RECEIVED)) {
        return;
    }
    entry->databaseVersion = nxInU16Le();
    entry->productCode = nxInU16Le();
    char* const texts[] = {entry->modelId, entry->softwareVersion, entry->modelVersion,
                           entry->serialCode};
    for (char* text : texts) {
        const uint8_t* field = nxInSkip(N2K_PRODUCT_TEXT);
        if (field == nullptr) {
            return; // a short message ends the decoding
        }
        n2kCopyString32(text, field);
    }
    entry->certificationLevel = nxInU8();
    entry->loadEquivalency = nxInU8();
    // A complete message has 4 + 4 * 32 + 2 = 134 bytes. After a shorter one the values read so
    // far stay, but a later answer is decoded again.
    if (!nxInStreamCurrent()->overflow) {
        entry->infoFlags |= N2K_PRODUCT_RECEIVED;
        entry->requestFlags &= static_cast<uint8_t>(~N2K_PRODUCT_REQUEST);
    }
}

// The buffer needs 33 bytes. Trailing spaces, control characters and 0xFF are cut down to the
// first character, which stays.
void n2kCopyString32(char* buffer, const uint8_t* text) {
    unsigned n = 0;
    while (n < N2K_PRODUCT_TEXT && text[n] != 0) {
        buffer[n] = static_cast<char>(text[n]);
        n++;
    }
    while (n > 1) {
        const uint8_t last = static_cast<uint8_t>(buffer[n - 1]);
        if (last >= '!' && last != 0xFF) {
            break;
        }
        n--;
    }
    buffer[n] = '\0';
}
