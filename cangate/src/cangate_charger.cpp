/*
 * Decodes a charger's messages and register values from the current input stream into the items of
 * an NxCanCharger. After chargerReset has set up a variant, chargerRegValue takes registers,
 * chargerRxCommon and chargerRxVariant take messages by PGN, and chargerTick runs the countdowns.
 * They share requestFlags, which collects requests and whose CHARGER_CONFIG_ERROR bit shuts out
 * those three receivers, and errorHold, which delays a configuration error. The last two functions
 * turn written values into raw data.
 */
#include "cangate_charger.hpp"

#include "cangate_units.hpp"

#include "io/nx_stream.hpp"
#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_field.hpp"
#include "plt/nx_log.hpp"

namespace {

constexpr const char* kModule = "charger";
constexpr float CHARGER_KELVIN_OFFSET = 273.15f;

// Meaningful only after the reads it covers, so callers read first and store afterwards.
bool chargerInOk() {
    return !nxInStreamCurrent()->overflow;
}

void chargerSetUn8(NxItem* item, uint8_t value) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantUn8(&v, value));
}

// A switch-bank indicator where 1 (on) is published as 2 (alarm).
void chargerInAlarm(NxItem* item) {
    const uint8_t raw = nxInBits8(2);
    if (!chargerInOk()) {
        nxItemInvalidate(item);
        return;
    }
    chargerSetUn8(item, raw == 1 ? 2 : raw);
}

// Battery temperature in 0.01 K, published in degrees Celsius.
void chargerInTemperature(NxItem* item) {
    NxVariant v;
    // Raw 29815 is 298.15 K and is published as 25 degrees.
    if (nxInVariantScaled(&v, NX_UN16, 2, 1)) {
        NxVariant c;
        nxItemSetLocal(item, nxVariantFloat(&c, v.value.Float - CHARGER_KELVIN_OFFSET));
    } else {
        nxItemInvalidate(item);
    }
}

// While an error hold runs the message is dropped whole, so the relay state and both alarms keep
// their last values.
void chargerRxSwitchBank(NxCanCharger* c) {
    if (c->errorHold != 0) {
        return;
    }
    nxInU8(); // bank instance
    const uint8_t relay = nxInBits8(2);
    if (chargerInOk()) {
        chargerSetUn8(&c->relayState, relay);
    } else {
        nxItemInvalidate(&c->relayState);
    }
    // Has to be read although no item shows it: the two bits lie between relay and low-voltage
    // alarm, and without the read both alarms would be taken from the wrong bits.
    c->unusedIndicator = nxInBits8(2);
    chargerInAlarm(&c->alarmLowVoltage);
    chargerInAlarm(&c->alarmHighVoltage);
}

void chargerRxConverterStatus(NxCanCharger* c) {
    nxInU8(); // SID
    nxInU8(); // connection number
    NxVariant v;
    if (!nxInVariantDec(&v, NX_UN8, 0)) {
        nxItemSetLocal(&c->state, &v);
        return;
    }
    // A charger shows "fault" for a moment before its error code is known; without an error
    // there is no fault to show.
    NxVariant error;
    nxItemPeekValue(&c->errorCode, &error);
    // Widens the copy because the test below reads Un32, while the item may hold an Un8 code. An
    // invalid code does not count as zero, so the fault is still shown then.
    nxVariantToN32(&error, 1);
    if (v.value.Un8 == CHARGER_STATE_FAULT && nxVariantIsValid(&error) && error.value.Un32 == 0) {
        nxVariantUn8(&v, 0);
    }
    nxItemSetLocal(&c->state, &v);
}

// Battery status: voltage in 0.01 V and current in 0.1 A, both signed, then the temperature.
void chargerInDc(NxItem* voltage, NxItem* current, NxItem* temperature) {
    nxInItemSn16Dec2(voltage);
    nxInItemSn16Dec1(current);
    if (temperature != nullptr) {
        chargerInTemperature(temperature);
    }
}

// 127506 tells which DC instance is which, and 127508 is routed by that. After instance 1 with
// type 3, a 127508 for instance 1 fills the panel items. Until then both stored instances are 255,
// which 127508 refuses, so values arriving earlier are dropped.
void chargerRxSolar(NxCanCharger* c, uint32_t pgn) {
    if (pgn == 127506) {
        nxInU8(); // SID
        const uint8_t instance = nxInU8();
        const uint8_t type = nxInU8();
        if (!chargerInOk()) {
            return;
        }
        if (type == 0) {
            c->batteryDcInstance = instance;
        } else if (type == 3) {
            c->pvDcInstance = instance;
        }
    } else if (pgn == 127508) {
        const uint8_t instance = nxInU8();
        if (!chargerInOk() || instance == 255) {
            return;
        }
        if (instance == c->batteryDcInstance) {
            chargerInDc(&c->dcVoltage[0], &c->dcCurrent[0], &c->dcTemperature);
        } else if (instance == c->pvDcInstance && c->singleMember) {
            // The panel side of one member is not the system's when there are several.
            chargerInDc(&c->pvVoltage, &c->pvCurrent, nullptr);
        }
    }
}

void chargerRxAcInput(NxCanCharger* c, uint32_t pgn) {
    if (pgn == 127508) {
        const uint8_t instance = nxInU8();
        // The instance indexes dcVoltage and dcCurrent directly, so this check keeps the index
        // within 0 to 2.
        if (!chargerInOk() || instance > 2) {
            return;
        }
        chargerInDc(&c->dcVoltage[instance], &c->dcCurrent[instance],
                    instance == 0 ? &c->dcTemperature : nullptr);
    } else if (pgn == 127744) {
        nxInU8(); // SID
        nxInU8(); // connection number
        nxInItem(&c->acInCurrent, NX_UN16, 1);
        nxInItem(&c->acInPower, NX_SN32, 0);
    }
}

// A newly reported CHARGER_ERROR_CONFIG starts the hold and is not published. Repeats equal
// lastErrorCode and leave the hold running, so the code appears with the first report after
// chargerTick has counted it down to 0. A different code, or an invalid one, ends the hold and is
// published at once; the waiting code is treated as 0 but does not end a hold.
void chargerRxErrorCode(NxCanCharger* c) {
    NxVariant code;
    nxInVariantDec(&code, NX_UN8, 0);
    if (nxVariantIsValid(&code) && code.value.Un8 == CHARGER_ERROR_WAITING) {
        nxVariantUn8(&code, 0);
    } else if (nxVariantIsValid(&code) && code.value.Un8 == CHARGER_ERROR_CONFIG) {
        if (!nxVariantEqual(&code, &c->lastErrorCode)) {
            c->errorHold = CHARGER_ERROR_HOLD_TICKS;
        }
    } else {
        c->errorHold = 0;
    }
    c->lastErrorCode = code;
    if (c->errorHold == 0) {
        nxItemSetLocal(&c->errorCode, &code);
    }
}

void chargerSetLimitRange(NxItem* item, bool maximum) {
    NxVariant v;
    if (!nxInVariantDec(&v, NX_UN16, 1)) {
        return;
    }
    if (maximum) {
        nxItemSetMax(item, &v);
    } else {
        nxItemSetMin(item, &v);
    }
}

} // namespace

void chargerReset(NxCanCharger* c, ChargerVariant variant) {
    c->variant = variant;
    c->pollCountdown = CHARGER_FIRST_POLL_TICKS;
    c->batteryDcInstance = 255;
    c->pvDcInstance = 255;
    // Assigned, not merged, so earlier requests are discarded; Solar ends up with 0xDF and AcInput
    // with 0xBC.
    c->requestFlags = 0x9C;
    c->wanted0202 = 0;
    if (variant == ChargerVariant::Solar) {
        c->requestFlags |= 0x43;
    } else if (variant == ChargerVariant::AcInput) {
        c->requestFlags |= 0x20;
        c->wanted0202 = 3;
    }
    // Starts out invalid so that the first configuration error counts as new and gets its hold.
    nxVariantInvalidOfTp(&c->lastErrorCode, NX_UN8);
    c->errorHold = 0;
    c->configErrorCountdown = CHARGER_CONFIG_ERROR_TICKS;
}

void chargerRegValue(NxCanCharger* c, uint16_t reg) {
    if (c->requestFlags & CHARGER_CONFIG_ERROR) {
        return;
    }
    switch (reg) {
    case 0x0200:
        nxInItem(&c->mode, NX_UN8, 0);
        break;
    case 0x0202: {
        const uint32_t bits = nxInU32Le();
        // Asks for a write when a wanted bit is missing: with wanted 3, a value of 1 triggers it
        // and 7 does not. With wanted 0 it never does.
        if (chargerInOk() && (bits & c->wanted0202) != c->wanted0202) {
            c->requestFlags |= CHARGER_REQ_WRITE_0202;
        }
        break;
    }
    case 0x0210:
        nxInItem(&c->acInCurrentLimit, NX_UN16, 1);
        break;
    case 0x0211:
        chargerSetLimitRange(&c->acInCurrentLimit, false);
        break;
    case 0x0212:
        chargerSetLimitRange(&c->acInCurrentLimit, true);
        break;
    case 0xEDBC:
        nxInItemUn32Dec2(&c->yieldPower);
        break;
    case 0xEDD0:
        nxInItemUn16(&c->historyMaxPower[1]);
        break;
    case 0xEDD1:
        nxInItemUn32Dec2(&c->historyYield[1]);
        break;
    case 0xEDD2:
        nxInItemUn16(&c->historyMaxPower[0]);
        break;
    case 0xEDD3:
        nxInItemUn32Dec2(&c->historyYield[0]);
        break;
    case 0xEDDA:
        chargerRxErrorCode(c);
        break;
    case 0xEDDC:
        nxInItemUn32Dec2(&c->yieldUser);
        break;
    case 0xEDDD:
        nxInItemUn32Dec2(&c->yieldSystem);
        break;
    case 0xEDDE:
        nxInItem(&c->nrOfOutputs, NX_UN8, 0);
        break;
    default:
        break;
    }
}

void chargerRxCommon(NxCanCharger* c, uint32_t pgn) {
    if (c->requestFlags & CHARGER_CONFIG_ERROR) {
        return;
    }
    if (pgn == 127501) {
        chargerRxSwitchBank(c);
    } else if (pgn == 127750) {
        chargerRxConverterStatus(c);
    }
}

// Handles none of the PGNs of chargerRxCommon, so when both get the same message at most one of
// them reads from the stream.
void chargerRxVariant(NxCanCharger* c, uint32_t pgn) {
    if (c->requestFlags & CHARGER_CONFIG_ERROR) {
        return;
    }
    if (c->variant == ChargerVariant::Solar) {
        chargerRxSolar(c, pgn);
    } else if (c->variant == ChargerVariant::AcInput) {
        chargerRxAcInput(c, pgn);
    }
}

int chargerTick(NxCanCharger* c, unsigned activeMembers) {
    // The test for 0 comes first so that the decrement cannot wrap.
    if (c->pollCountdown == 0 || --c->pollCountdown == 0) {
        c->requestFlags |= CHARGER_REQ_ERROR_CODE | CHARGER_REQ_MEMBER_COUNT;
        if (c->variant == ChargerVariant::Solar) {
            c->requestFlags |= CHARGER_REQ_HISTORY | CHARGER_REQ_USER_YIELD;
        }
        c->pollCountdown = CHARGER_POLL_TICKS;
    }
    if (c->errorHold != 0) {
        --c->errorHold;
    }
    int entered = 0;
    if (activeMembers < 2) {
        // Reloading here means that only an unbroken run of ticks with two or more members leads
        // to the error.
        c->configErrorCountdown = CHARGER_CONFIG_ERROR_TICKS;
        c->requestFlags &= static_cast<uint16_t>(~CHARGER_CONFIG_ERROR);
    } else if (c->configErrorCountdown != 0 && --c->configErrorCountdown == 0) {
        nxItemInvalidate(&c->yieldPower);
        nxItemInvalidate(&c->yieldUser);
        nxItemInvalidate(&c->yieldSystem);
        c->requestFlags |= CHARGER_CONFIG_ERROR;
        nxLogError(kModule, "%s: found multiple masters -> force configuration error",
                   c->name != nullptr ? c->name : "");
        entered = 1;
    }
    if (c->requestFlags & CHARGER_CONFIG_ERROR) {
        chargerSetUn8(&c->errorCode, CHARGER_ERROR_CONFIG);
    }
    return entered;
}

// Gives 0 and leaves out untouched for a value that is not numeric, not valid or does not convert
// to Un8. Otherwise the mode goes into the first byte: 4 becomes 4, 0, 0, 0.
int chargerModeBytes(const NxVariant* value, uint8_t out[4]) {
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v)) {
        return 0;
    }
    nxVariantToN32(&v, 1);
    nxVariantFromN32(&v, NX_UN8);
    if (v.type.tp != NX_UN8) {
        return 0;
    }
    out[0] = v.value.Un8;
    out[1] = out[2] = out[3] = 0;
    return 1;
}

int chargerCurrentLimitRaw(const NxVariant* value, uint16_t* out) {
    return cangateTenthsRaw(value, out);
}
