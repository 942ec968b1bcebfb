/*
 * Decodes a generator's J1939 frames into items and does the countdown arithmetic of its request
 * timers. gensetRxFrame picks a decoder by PGN, and the decoder reads its fields in wire order
 * from the shared input stream, so a field that is not published must still be read to reach the
 * next. Measured values that are marked not available or cut off by a short frame make their item
 * invalid. Proprietary frames start with a code word that selects the payload, and one code arms
 * the start-state timer. gensetTimerDue steps a timer, and gensetTimerDone must follow once it
 * reports a due request.
 */
#include "cangate_genset.hpp"

#include "cangate_units.hpp"

#include "io/nx_stream.hpp"
#include "io/nx_stream_be.hpp"
#include "nmea2k/n2k_field.hpp"

#include <cstdio>

namespace {

// J1939 offsets: load and temperatures are sent with an offset so that the byte is unsigned.
constexpr int GENSET_LOAD_OFFSET = 125;
constexpr int GENSET_TEMPERATURE_OFFSET = 40;
constexpr uint32_t GENSET_SECONDS_PER_HOURS_RAW = 180; // 0.05 h

void gensetSetFloat(NxItem* item, float value) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantFloat(&v, value));
}

void gensetSetUn32(NxItem* item, uint32_t value) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantUn32(&v, value));
}

bool gensetInOk() {
    // Means something only after a read: the stream sets overflow when a read runs past the end of
    // the message.
    return !nxInStreamCurrent()->overflow;
}

// An 8-bit value with an offset; 0xFF (not available) and a short message give invalid.
void gensetInU8Offset(NxItem* item, int offset) {
    const uint8_t raw = nxInU8();
    if (!gensetInOk() || raw == 0xFF) {
        nxItemInvalidate(item);
    } else {
        // The subtraction is done on signed integers so that it can go below zero: raw 25 with
        // offset 40 gives -15.
        gensetSetFloat(item, static_cast<float>(static_cast<int>(raw) - offset));
    }
}

// Power of one phase or of the total: 32 bits with an offset of 2,000,000,000.
void gensetInPower(NxItem* item) {
    const uint32_t raw = nxInU32Le();
    if (!gensetInOk() || raw == 0xFFFFFFFFu) {
        nxItemInvalidate(item);
    } else {
        gensetSetFloat(item, cangatePowerW(raw));
    }
}

// Unsigned 16 bits; 0xFFFF and a short message give invalid.
bool gensetInU16(uint16_t* out) {
    *out = nxInU16Le();
    // The output is written even when the result is false, so callers may use it only after true.
    return gensetInOk() && *out != 0xFFFF;
}

void gensetRxPhaseBasic(NxCanGenset* genset, NxCanGensetPhase* phase, bool third) {
    // Read to move the stream on by two bytes; without it the voltage below would take this
    // field's value.
    nxInU16Le(); // line-to-line voltage, not published
    uint16_t raw;
    if (gensetInU16(&raw)) {
        gensetSetFloat(&phase->voltage, raw);
        if (third) {
            // Only a valid voltage on the third phase proves three phases. A later invalid one
            // does not take the number back.
            gensetSetUn32(&genset->nrOfPhases, 3);
        }
    } else {
        nxItemInvalidate(&phase->voltage);
    }
    if (gensetInU16(&raw)) {
        gensetSetFloat(&phase->frequency, cangateFrequencyHz(raw));
    } else {
        nxItemInvalidate(&phase->frequency);
    }
    if (gensetInU16(&raw)) {
        gensetSetFloat(&phase->current, raw);
    } else {
        nxItemInvalidate(&phase->current);
    }
}

void gensetRxEngineSpeed(NxCanGenset* genset) {
    // Skips the two bytes ahead of the load. A load byte of 200 then gives 200 - 125 = 75.
    nxInU16Le();
    gensetInU8Offset(&genset->engineLoad, GENSET_LOAD_OFFSET);
    uint16_t raw;
    // J1939 marks 0xFExx as an error and 0xFFxx as not available.
    if (gensetInU16(&raw) && raw < 0xFE00) {
        // One step is 0.125 rpm: raw 12000 gives 1500.
        gensetSetFloat(&genset->engineSpeed, static_cast<float>(raw) * 0.125f);
    } else {
        nxItemInvalidate(&genset->engineSpeed);
    }
}

void gensetRxHours(NxCanGenset* genset) {
    uint32_t raw = nxInU32Le();
    if (!gensetInOk() || raw == 0xFFFFFFFFu) {
        nxItemInvalidate(&genset->engineOperatingHours);
        return;
    }
    // Keeps the product within 32 bits: 23860920 * 180 = 4294965600, just below the limit of
    // 4294967295. A larger count stays at that value instead of wrapping to a small one.
    if (raw > GENSET_HOURS_RAW_MAX) {
        raw = GENSET_HOURS_RAW_MAX;
    }
    gensetSetUn32(&genset->engineOperatingHours, raw * GENSET_SECONDS_PER_HOURS_RAW);
}

void gensetRxStatus(NxCanGenset* genset) {
    uint16_t raw;
    if (gensetInU16(&raw)) {
        // Tenths of a volt: raw 125 gives 12.5.
        gensetSetFloat(&genset->starterVoltage, static_cast<float>(raw) / 10.0f);
    } else {
        nxItemInvalidate(&genset->starterVoltage);
    }
    NxVariant v;
    nxInItem(&genset->statusCode, NX_UN8, 0);
    nxInItem(&genset->errorCode, NX_UN8, 0);
    // This read and the next skip three bytes, so that the flags come from the right place.
    nxInU8();
    nxInU16Le();
    const uint8_t flags = nxInU8();
    if (gensetInOk()) {
        nxItemSetLocal(&genset->autoStart, nxVariantUn8(&v, flags & 1u));
    } else {
        nxItemInvalidate(&genset->autoStart);
    }
}

void gensetRxProprietary(NxCanGenset* genset) {
    // Words in these frames are big-endian, unlike those of the other PGNs. The mask drops the top
    // bit, so 0x8093 and 0x0093 both select code 147.
    const uint16_t code = nxInU16Be() & 0x7FFF;
    if (!gensetInOk()) {
        return;
    }
    NxVariant v;
    switch (code) {
    case GENSET_CODE_FIRMWARE: {
        nxInU8();
        const uint8_t moduleId = nxInU8();
        if (!gensetInOk()) {
            return;
        }
        nxItemSetLocal(&genset->moduleId, nxVariantUn8(&v, moduleId));
        const uint16_t version = nxInU16Be();
        // The module number is stored before this test, so it is kept even when the service has no
        // firmware item.
        if (genset->firmwareVersion == nullptr) {
            return;
        }
        if (!gensetInOk() || version == 0xFFFF) {
            nxItemInvalidate(genset->firmwareVersion);
        } else {
            gensetSetUn32(genset->firmwareVersion, version);
        }
        break;
    }
    case GENSET_CODE_SERIAL: {
        nxInU16Be();
        const uint32_t n = nxInU32Be();
        if (genset->serial == nullptr) {
            return;
        }
        if (!gensetInOk() || n == 0xFFFFFFFFu) {
            nxItemInvalidate(genset->serial);
            return;
        }
        // Each half has at most five digits, so the text takes 11 characters and its end mark and
        // fits the 16 bytes: 0x0001000A gives 00001.00010.
        std::snprintf(genset->serialText, sizeof genset->serialText, "%05u.%05u", n >> 16,
                      n & 0xFFFFu);
        nxItemSetLocal(genset->serial, nxVariantStr(&v, genset->serialText));
        break;
    }
    case GENSET_CODE_START_STATE: {
        const uint16_t word = nxInU16Be();
        // A short message leaves the last known start state standing instead of making it invalid.
        if (gensetInOk()) {
            nxItemSetLocal(&genset->start, nxVariantUn8(&v, word & 1u));
        }
        break;
    }
    case GENSET_CODE_START_CHANGED:
        nxItemSetLocal(&genset->autoStart, nxVariantUn8(&v, 0));
        // Arms the timer with 40 ticks, stored as 40 * 2 + 1 = 81, and replaces a countdown
        // already running. gensetTimerDue then reports the request due on its 40th call.
        genset->startStateTimer =
            static_cast<uint16_t>(GENSET_START_STATE_DELAY_TICKS << 1 | GENSET_TIMER_PENDING);
        break;
    default:
        break;
    }
}

} // namespace

void gensetRxFrame(NxCanGenset* genset, uint32_t pgn) {
    switch (pgn) {
    case 61444:
        gensetRxEngineSpeed(genset);
        break;
    // The PGNs run against the phases: 65020 and 65021 belong to index 2, 65023 and 65024 to index
    // 1, 65026 and 65027 to index 0.
    case 65020:
        gensetInPower(&genset->phase[2].power);
        break;
    case 65023:
        gensetInPower(&genset->phase[1].power);
        break;
    case 65026:
        gensetInPower(&genset->phase[0].power);
        break;
    case 65021:
        gensetRxPhaseBasic(genset, &genset->phase[2], true);
        break;
    case 65024:
        gensetRxPhaseBasic(genset, &genset->phase[1], false);
        break;
    case GENSET_PGN_PHASE_A_BASIC:
        gensetRxPhaseBasic(genset, &genset->phase[0], false);
        break;
    case 65253:
        gensetRxHours(genset);
        break;
    case 65262:
        gensetInU8Offset(&genset->engineCoolantTemperature, GENSET_TEMPERATURE_OFFSET);
        break;
    case 65263:
        nxInItem(&genset->fluidLevel, NX_UN8, 0);
        break;
    case 65280:
        gensetRxProprietary(genset);
        break;
    case 65281:
        gensetRxStatus(genset);
        break;
    case 65285:
        gensetInU8Offset(&genset->engineWindingTemperature, GENSET_TEMPERATURE_OFFSET);
        gensetInU8Offset(&genset->engineExaustTemperature, GENSET_TEMPERATURE_OFFSET);
        break;
    default:
        break;
    }
}

void gensetEncodeWords(const uint16_t words[4], uint8_t out[8]) {
    for (int i = 0; i < 4; ++i) {
        // Shifting gives the high byte first whatever the byte order of the host: 0x8000 becomes
        // 80 00.
        out[2 * i] = static_cast<uint8_t>(words[i] >> 8);
        out[2 * i + 1] = static_cast<uint8_t>(words[i]);
    }
}

int gensetTimerDue(uint16_t* timer) {
    if ((*timer & GENSET_TIMER_PENDING) == 0) {
        return 0;
    }
    uint16_t count = static_cast<uint16_t>(*timer >> 1);
    if (count > 0) {
        --count;
        *timer = static_cast<uint16_t>(count << 1 | GENSET_TIMER_PENDING);
    }
    // Stays 1 on each further call while the timer is pending at zero, until gensetTimerDone is
    // called. A timer pending with count 0 is due at once.
    return count == 0;
}

// A retry after 20 ticks is stored as 41. After a sent request the count is stored without the
// pending bit, so it never runs. retryTicks must stay below 32768, or its top bit is lost in the
// shift.
void gensetTimerDone(uint16_t* timer, int sent, uint16_t retryTicks) {
    *timer = static_cast<uint16_t>(retryTicks << 1 | (sent ? 0 : GENSET_TIMER_PENDING));
}
