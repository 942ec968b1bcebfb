/*
 * Sending is split in two: ticks, triggers, requests and commands set flags in a row's state, and
 * n2kPgnUpdate later turns the due rows of the current node into messages. n2kGfRx rewinds the
 * received message and dispatches on its function code; the handlers read on from the current
 * input stream and write answers to the current output message. They pick rows by stepping
 * n2kPgnFindRow and comparing the message's field and value pairs with the row's data. The tick
 * covers the rows of all devices, the update and the group functions those of the current node.
 */
#include "nmea2k/n2k_pgn.hpp"

#include "J1939/J1939.hpp"
#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "nmea2k/n2k_gf.hpp"
#include "plt/plt.hpp"

#include <cstring>
#include <vector>

namespace {

// One window serves all rows and does not start at a row's trigger. A row triggered at count 19
// and once more right after goes out again one tick later, when the window wraps.
uint8_t n2kPgnWindow = 0; // ticks into the current window

// Where the selection pairs start (data bytes): after the interval (4-7), its offset (8-9) and
// the pair count (10) of a request; after the unique id (4), the pair count (5) and the
// parameter count (6) of a read-fields request.
constexpr uint32_t GF_REQUEST_FIRST_PAIR = 11;
constexpr uint32_t GF_READ_FIRST_PAIR = 7;

bool isBitsTp(uint32_t tp) {
    return tp >= NX_BIT1 && tp <= NX_BIT32;
}

// The type code carries the length as tp - 95: 96 is a text of 1 byte, 127 one of 32 bytes.
bool isFixedTextTp(uint32_t tp) {
    return tp >= 96 && tp <= 127;
}

bool isIntegerTp(uint32_t tp) {
    return tp >= NX_UN8 && tp <= NX_SN32;
}

// Needs a current received message; n2kGfRx returns before it calls a handler when there is none.
uint8_t requester() {
    return j1939IdSa(j1939RxMsg()->msgId);
}

bool sentToAll() {
    return j1939IdPs(j1939RxMsg()->msgId) == J1939_ADDR_GLOBAL;
}

// An acknowledge (function code 2) with its error byte and 4-bit parameter codes; replied, so
// that a group function sent to every node gets none.
void n2kGfSendAckCodes(uint8_t pgnHigh, uint16_t pgnLow16, uint8_t errorByte,
                       const std::vector<uint8_t>& codes) {
    if (!n2kGfStart(requester(), pgnHigh, pgnLow16, N2K_GF_ACK))
        return;
    nxOutU8(errorByte);
    // The count fits its byte: both handlers that collect codes take 255 pairs as none, so there
    // are at most 254.
    nxOutU8(static_cast<uint8_t>(codes.size()));
    for (uint8_t code : codes)
        nxOutBits8(code, 4);
    n2kGfReply();
}

// The first row of the current node for the PGN; without one the group function is answered
// "PGN not supported".
bool n2kGfFirstRow(uint8_t pgnHigh, uint16_t pgnLow16, int16_t* row) {
    int16_t last = 0;
    // Puts the search at the node's first row. On success *row is the first match, from which the
    // callers go on.
    n2kPgnCurrentRows(row, &last);
    if (n2kPgnFindRow(pgnHigh, pgnLow16, row))
        return true;
    n2kGfSendAckCodes(pgnHigh, pgnLow16, N2K_GF_PGN_NOT_SUPPORTED, {});
    return false;
}

// The value of a field in its type, read from the current input stream; false when the message
// ended first. A partly read byte is given up, as the senders complete it.
bool readFieldValue(const N2kField* field, NxVariant* v) {
    *v = NxVariant{};
    v->type.tp = field->type;
    nxInVariantLe(v);
    NxIStream* in = nxInStreamCurrent();
    // A 4-bit value leaves the stream in the middle of a byte. Skipping the rest puts the next
    // field number at the start of the following byte.
    if (in->bitIndex != 0 && !in->overflow) {
        in->bitIndex = 0;
        in->index++;
    }
    return !in->overflow;
}

// Request (code 0): the requested rows are the answer; an acknowledge only for what cannot be
// done.
void n2kGfRequest(uint8_t pgnHigh, uint16_t pgnLow16) {
    const uint32_t interval = nxInU32Le();
    nxInU16Le(); // interval offset
    const uint8_t pairs = nxInU8();
    if (nxInStreamCurrent()->overflow)
        return;
    int16_t row = 0;
    if (!n2kGfFirstRow(pgnHigh, pgnLow16, &row))
        return;
    // An interval other than "no change" is refused, but the matching rows are still sent; the
    // acknowledge then goes out in addition to them.
    const uint8_t errorByte = interval == 0xFFFFFFFF ? 0 : N2K_GF_INTERVAL_NOT_SUPPORTED;
    bool requested = false;
    std::vector<uint8_t> codes;
    for (; n2kPgnFindRow(pgnHigh, pgnLow16, &row); ++row) {
        // The codes start afresh for each row, so an acknowledge at the end describes the last row
        // tried, not all of them.
        codes.clear();
        bool match = true;
        if (pairs != 255) {
            // Comparing the previous row has moved the stream, and each row must be held against
            // the same pairs.
            nxInSeek(GF_REQUEST_FIRST_PAIR);
            const N2kField* fields = n2kPgnRowFields(row);
            for (unsigned k = 0; k < pairs; ++k) {
                const uint8_t code = n2kPgnFieldCompare(row, fields);
                codes.push_back(code);
                // The first mismatch ends the row. With three pairs of which the second differs in
                // value, the codes are 0 and 3, and the third pair gets none.
                if (code != N2K_PARAM_OK) {
                    match = false;
                    break;
                }
            }
        }
        if (match) {
            n2kPgnRowRequested(row);
            requested = true;
        }
    }
    // The requested message itself is the answer.
    if (requested && errorByte == 0)
        return;
    n2kGfSendAckCodes(pgnHigh, pgnLow16, errorByte, codes);
}

// Command (code 1): sets fields of the first matching row.
void n2kGfCommand(uint8_t pgnHigh, uint16_t pgnLow16) {
    // A command to every node is dropped whole, not merely left unanswered: no field changes.
    if (sentToAll())
        return;
    int16_t row = 0;
    if (!n2kGfFirstRow(pgnHigh, pgnLow16, &row))
        return;
    n2kPgnCommandHook(row);
    const uint8_t priority = nxInU8();
    uint8_t pairs = nxInU8();
    if (nxInStreamCurrent()->overflow)
        return;
    // Another priority setting is reported as an error, yet the pairs after it are still applied.
    const uint8_t errorByte = (priority & 0x0F) == 8 ? 0 : N2K_GF_INTERVAL_NOT_SUPPORTED;
    if (pairs == 255)
        pairs = 0;
    const N2kPgnRow* r = n2kPgnRow(row);
    N2kField* fields = n2kPgnRowFields(row);
    bool stored = false;
    std::vector<uint8_t> codes;
    for (unsigned k = 0; k < pairs; ++k) {
        const uint8_t number = nxInU8();
        NxVariant v{};
        // Field numbers count from 1. The order of the tests matters: the number is checked before
        // it indexes the fields.
        if (nxInStreamCurrent()->overflow || number == 0 || number > r->fieldCount ||
            !readFieldValue(&fields[number - 1], &v)) {
            // Without the field its value has no known length: the pairs after it cannot be
            // found.
            codes.push_back(N2K_PARAM_INVALID_FIELD);
            break;
        }
        N2kField* field = &fields[number - 1];
        uint8_t code = N2K_PARAM_OK;
        // The value was read before this test, so the stream already stands at the next pair even
        // when the field ignores commands.
        if (!(field->flags & N2K_FIELD_IGNORED)) {
            code = n2kPgnFieldCheckSet(field, &v);
            if (code == N2K_PARAM_OK) {
                stored = true;
                n2kPgnRowRequested(row);
            }
        }
        codes.push_back(code);
    }
    // Called once after the loop, however many fields were stored.
    if (stored)
        n2kPgnFieldsChanged();
    n2kGfSendAckCodes(pgnHigh, pgnLow16, errorByte, codes);
}

// Read fields (code 5): the reply (code 6) repeats the request up to its selection pairs and
// lists the requested fields with their values. Reading changes nothing.
void n2kGfReadFields(uint8_t pgnHigh, uint16_t pgnLow16) {
    nxInU8(); // unique id of the request
    const uint8_t pairs = nxInU8();
    const uint8_t params = nxInU8();
    if (nxInStreamCurrent()->overflow)
        return;
    int16_t row = 0;
    int16_t last = 0;
    n2kPgnCurrentRows(&row, &last);
    bool taken = false;
    // Only the first matching row is read. A successful comparison leaves the stream behind the
    // last pair, where the list of requested field numbers begins.
    for (; n2kPgnFindRow(pgnHigh, pgnLow16, &row); ++row) {
        nxInSeek(GF_READ_FIRST_PAIR);
        const N2kField* fields = n2kPgnRowFields(row);
        bool match = true;
        for (unsigned k = 0; k < pairs && match; ++k)
            match = n2kPgnFieldCompare(row, fields) == N2K_PARAM_OK;
        if (match) {
            taken = true;
            break;
        }
    }
    if (!taken) {
        if (!sentToAll())
            n2kGfReplyEmpty();
        return;
    }
    NxIStream* in = nxInStreamCurrent();
    // Two pairs on 1-byte fields take 2 * (1 + 1) bytes, so the pairs end at 7 + 4 = 11 and bytes
    // 4-10 are copied into the reply.
    const uint16_t pairsEnd = pairs == 0 ? GF_READ_FIRST_PAIR : in->index;
    if (!n2kGfStart(requester(), pgnHigh, pgnLow16, N2K_GF_READ_FIELDS_REPLY))
        return;
    nxOutBuf(in->buffer + 4, pairsEnd - 4u);
    NxOStream* out = nxOutStreamCurrent();
    // The copied count is the number of fields asked for. It restarts at 0 and follows the fields
    // really written: a request for fields 1, 2 and an unknown 99 gets a count of 2.
    out->buffer[6] = 0;
    const N2kPgnRow* r = n2kPgnRow(row);
    const N2kField* fields = n2kPgnRowFields(row);
    uint8_t count = 0;
    for (unsigned k = 0; k < params; ++k) {
        const uint8_t number = nxInU8();
        if (in->overflow || number == 0 || number > r->fieldCount)
            break;
        nxOutU8(number);
        n2kPgnOutField(&fields[number - 1]);
        if (out->bitIndex != 0)
            nxOutBits8(0, 8u - out->bitIndex);
        out->buffer[6] = ++count;
    }
    // Sent without n2kGfReply, so a read addressed to every node is answered too when a row
    // matches.
    n2kGfSend();
}

} // namespace

void n2kPgnTick(void) {
    const int16_t count = n2kPgnRowCount();
    if (++n2kPgnWindow >= N2K_PGN_WINDOW) {
        n2kPgnWindow = 0;
        for (int16_t row = 0; row < count; ++row) {
            N2kPgnRowState* st = n2kPgnRowState(row);
            st->rowFlags &= static_cast<uint8_t>(~N2K_ROW_SENT_IN_WINDOW);
            // A held-back trigger is released by the new window and uses up that window's one
            // send, so further triggers wait for the next one.
            if (st->rowFlags & N2K_ROW_DEFERRED) {
                st->rowFlags &= static_cast<uint8_t>(~N2K_ROW_DEFERRED);
                st->rowFlags |= N2K_ROW_DUE | N2K_ROW_SENT_IN_WINDOW;
            }
        }
    }
    for (int16_t row = 0; row < count; ++row) {
        N2kPgnRowState* st = n2kPgnRowState(row);
        const N2kPgnRowConfig* cfg = n2kPgnRowConfig(row);
        // With interval 3 and countdown 0 the row is due on the next tick and then every third
        // one: the countdown is reloaded with 3 and runs 2, 1, 0. With interval 0 a countdown that
        // is still running makes the row due once and then rests.
        if (st->countdown == 0 && cfg->interval == 0)
            continue;
        if (st->countdown > 0)
            st->countdown--;
        if (st->countdown == 0) {
            st->countdown = cfg->interval;
            // The countdown of a disabled row keeps running, so only its periodic sends are
            // suppressed.
            if (!(st->rowFlags & N2K_ROW_DISABLED))
                st->rowFlags |= N2K_ROW_DUE;
        }
    }
}

void n2kPgnUpdate(void) {
    int16_t first = 0;
    int16_t last = -1;
    n2kPgnCurrentRows(&first, &last);
    for (int16_t row = first; row <= last; ++row) {
        N2kPgnRowState* st = n2kPgnRowState(row);
        // The flags are cleared only when the row counts as sent. After a failed allocation it
        // stays due and the next update tries again.
        if ((st->rowFlags & N2K_ROW_DUE) && n2kPgnSendRow(row))
            st->rowFlags &= static_cast<uint8_t>(~(N2K_ROW_DUE | N2K_ROW_REQUESTED));
    }
}

int n2kPgnSendRow(int16_t row) {
    if (!n2kPgnTxEnabled())
        return 1;
    const N2kPgnRow* r = n2kPgnRow(row);
    J1939Msg* msg = j1939TxAlloc(r->kind);
    if (msg == nullptr)
        return 0;
    N2kPgnRowState* st = n2kPgnRowState(row);
    const uint8_t priority = n2kPgnRowConfig(row)->priority & 7;
    const uint8_t pf = static_cast<uint8_t>(r->pgn >> 8);
    const uint8_t ps = pf >= J1939_PDU2_FIRST ? static_cast<uint8_t>(r->pgn) : J1939_ADDR_GLOBAL;
    // Priority 6 and PGN 0x1F014 give (1 | 6 << 2) = 0x19 and the identifier 0x19F01400; the
    // source address byte is left 0 here. A PGN with a destination goes to the global address.
    msg->msgId = static_cast<uint32_t>(r->idByte3 | priority << 2) << 24 |
                 static_cast<uint32_t>(pf) << 16 | static_cast<uint32_t>(ps) << 8;
    if (st->rowFlags & N2K_ROW_LOOPBACK) {
        msg->flags |= J1939_MSG_F_LOOPBACK;
        // Only the answer to the looped request goes back; the periodic sends do not.
        st->rowFlags &= static_cast<uint8_t>(~N2K_ROW_LOOPBACK);
    }
    j1939MsgOutBind(msg);
    const N2kField* fields = n2kPgnRowFields(row);
    for (unsigned k = 0; k < r->fieldCount; ++k)
        n2kPgnOutField(&fields[k]);
    if (r->kind == J1939_MSG_SF) {
        j1939SfTxEnd();
    } else if (uint8_t* sequence = n2kPgnRowSequence(row)) {
        n2kFpTxEnd(sequence);
    } else {
        // Without a sequence counter the message cannot be finished as a fast packet. It is
        // released, and the row still counts as sent, so it is not retried on every update.
        j1939TxFree(msg);
    }
    return 1;
}

void n2kPgnOutField(const N2kField* field) {
    NxVariant v{};
    v.type.tp = field->type;
    // A buffer type does not tell its length, so it is taken from the field.
    if (field->type == NX_BUF)
        v.type.len = field->len;
    if (field->getter) {
        n2kPgnFieldGet(field, &v);
    } else if (isBitsTp(field->type)) {
        nxVariantFromBits(&v, static_cast<const uint8_t*>(field->data), field->len);
    } else {
        nxVariantFromPtr(&v, field->data);
    }
    nxOutVariantLe(&v);
}

// *row is both the start and the result, and stays unchanged when nothing matches. To walk all
// rows of a PGN, callers add 1 after each hit; a start below the node's range is moved up to its
// first row.
int n2kPgnFindRow(uint8_t dataPage, uint16_t pgn, int16_t* row) {
    int16_t first = 0;
    int16_t last = -1;
    n2kPgnCurrentRows(&first, &last);
    for (int16_t r = *row < first ? first : *row; r <= last; ++r) {
        const N2kPgnRow* p = n2kPgnRow(r);
        if (p->idByte3 == dataPage && p->pgn == pgn) {
            *row = r;
            return 1;
        }
    }
    return 0;
}

void n2kPgnRowRequested(int16_t row) {
    pltScheduleUpdate();
    const N2kPgnRow* r = n2kPgnRow(row);
    if (r->idByte3 == 0 && r->pgn == 0xEE00) {
        // The address claim is the claim machine's to send.
        j1939AclEvent(J1939_ACL_EV_REQUEST);
        return;
    }
    // Neither the window nor the disabled flag is looked at, so a disabled row still answers
    // requests.
    n2kPgnRowState(row)->rowFlags |= N2K_ROW_DUE | N2K_ROW_REQUESTED;
}

int n2kPgnRequest(uint8_t dataPage, uint16_t pgn) {
    int16_t row = 0;
    int16_t last = 0;
    n2kPgnCurrentRows(&row, &last);
    const J1939Msg* msg = j1939RxMsg();
    // A request that came from the program itself marks its rows, so that n2kPgnSendRow loops the
    // answer back. The message may be none here, which counts as not looped.
    const bool looped = msg != nullptr && (msg->flags & J1939_MSG_F_LOOPED);
    int matched = 0;
    for (; n2kPgnFindRow(dataPage, pgn, &row); ++row) {
        n2kPgnRowRequested(row);
        if (looped)
            n2kPgnRowState(row)->rowFlags |= N2K_ROW_LOOPBACK;
        matched = 1;
    }
    return matched;
}

// The first trigger in a window makes the row due at once. Later ones set a single deferred flag,
// so five triggers in one window give two sends: one now, one when the next window starts.
void n2kPgnRowTrigger(int16_t row) {
    N2kPgnRowState* st = n2kPgnRowState(row);
    if (st->rowFlags & N2K_ROW_SENT_IN_WINDOW) {
        st->rowFlags |= N2K_ROW_DEFERRED;
        return;
    }
    st->rowFlags |= N2K_ROW_DUE | N2K_ROW_SENT_IN_WINDOW;
    pltScheduleUpdate();
}

void n2kPgnRowEnable(int16_t row, int on) {
    N2kPgnRowState* st = n2kPgnRowState(row);
    if (!on) {
        st->rowFlags |= N2K_ROW_DISABLED;
        return;
    }
    // Only the change from disabled to enabled triggers a send; enabling an enabled row does
    // nothing.
    if (st->rowFlags & N2K_ROW_DISABLED) {
        n2kPgnRowTrigger(row);
        st->rowFlags &= static_cast<uint8_t>(~N2K_ROW_DISABLED);
    }
}

// A countdown of 0 makes each row with an interval due on the next tick, unless it is disabled;
// rows without an interval just lose a running countdown.
void n2kPgnRestart(void) {
    const int16_t count = n2kPgnRowCount();
    for (int16_t row = 0; row < count; ++row)
        n2kPgnRowState(row)->countdown = 0;
}

void n2kGfRx(void) {
    if (j1939RxMsg() == nullptr)
        return;
    j1939RxRewind();
    const uint8_t code = nxInU8();
    uint32_t pgn = 0;
    n2kInPgn(&pgn);
    if (nxInStreamCurrent()->overflow)
        return;
    const uint8_t pgnHigh = static_cast<uint8_t>(pgn >> 16);
    const uint16_t pgnLow16 = static_cast<uint16_t>(pgn);
    switch (code) {
    case N2K_GF_REQUEST:
        n2kGfRequest(pgnHigh, pgnLow16);
        break;
    case N2K_GF_COMMAND:
        n2kGfCommand(pgnHigh, pgnLow16);
        break;
    case N2K_GF_READ_FIELDS:
        n2kGfReadFields(pgnHigh, pgnLow16);
        break;
    // An acknowledge gets no answer, or two nodes could acknowledge each other without end.
    case N2K_GF_ACK:
        break;
    default:
        if (!sentToAll())
            n2kGfSendAck(requester(), pgnHigh, pgnLow16);
        break;
    }
}

// Reads one pair, the field number and then its value, from the current input stream. Only after
// N2K_PARAM_OK is the stream sure to stand at the next pair; the callers stop at any other code.
uint8_t n2kPgnFieldCompare(int16_t row, const N2kField* fields) {
    const uint8_t number = nxInU8();
    if (nxInStreamCurrent()->overflow || number == 0 || number > n2kPgnRow(row)->fieldCount)
        return N2K_PARAM_INVALID_FIELD;
    const N2kField* field = &fields[number - 1];
    NxVariant v{};
    if (!readFieldValue(field, &v))
        return N2K_PARAM_INVALID_FIELD;
    if (field->getter)
        return N2K_PARAM_NOT_SUPPORTED;
    if (isBitsTp(field->type)) {
        NxVariant mine{};
        mine.type.tp = field->type;
        // For a bit field len is a bit offset, not a size, so the own value is unpacked before the
        // comparison instead of comparing bytes.
        nxVariantFromBits(&mine, static_cast<const uint8_t*>(field->data), field->len);
        return mine.value.Un32 == v.value.Un32 ? N2K_PARAM_OK : N2K_PARAM_OUT_OF_RANGE;
    }
    if (field->type < NX_UN8 || field->type > NX_SN32)
        return N2K_PARAM_NOT_SUPPORTED;
    const size_t n = field->len < sizeof v.value ? field->len : sizeof v.value;
    return std::memcmp(&v.value, field->data, n) == 0 ? N2K_PARAM_OK : N2K_PARAM_OUT_OF_RANGE;
}

uint8_t n2kPgnFieldCheckSet(N2kField* field, NxVariant* value) {
    if (!(field->flags & N2K_FIELD_WRITABLE))
        return N2K_PARAM_READ_ONLY;
    const uint32_t tp = field->type;
    if (isFixedTextTp(tp)) {
        const auto* text = static_cast<const uint8_t*>(value->value.Ptr);
        unsigned length = tp - 95;
        // Padding is cut, but one character always remains. The shorter length goes back into the
        // type code: type 105 is 10 bytes, and "AB" with 8 spaces becomes type 97. One byte of the
        // field is kept for the closing 0, hence the >=.
        while (length > 1 && (text[length - 1] == 0 || text[length - 1] == ' '))
            --length;
        if (length >= field->len)
            return N2K_PARAM_OUT_OF_RANGE;
        value->type.tp = length + 95;
    } else if (tp == NX_N2K_STRING_LAU) {
        const auto* text = static_cast<const uint8_t*>(value->value.Ptr);
        if (text[1] != 1)
            return N2K_PARAM_NOT_SUPPORTED;
        if (text[0] - 1 > field->len)
            return N2K_PARAM_OUT_OF_RANGE;
    } else if (isIntegerTp(tp) || isBitsTp(tp)) {
        const N2kPgnRange range = n2kPgnFieldRange();
        // Only a copy is converted for the range check; n2kPgnFieldSet gets the value in its own
        // type.
        NxVariant n = *value;
        nxVariantToN32(&n, 0);
        // An unsigned 32-bit value from 0x80000000 on would look negative in a signed comparison,
        // so both limits are taken as unsigned as well: a maximum of -1 then stands for
        // 0xFFFFFFFF.
        const bool outside = tp == NX_UN32
                                 ? (n.value.Un32 < static_cast<uint32_t>(range.minimum) ||
                                    n.value.Un32 > static_cast<uint32_t>(range.maximum))
                                 : (n.value.Sn32 < range.minimum || n.value.Sn32 > range.maximum);
        if (outside)
            return N2K_PARAM_OUT_OF_RANGE;
    }
    return n2kPgnFieldSet(field, value);
}

void n2kPgnFieldStore(N2kField* field, const NxVariant* value) {
    // Goes by the value's type, not the field's, because n2kPgnFieldCheckSet may have shortened a
    // text and noted that in the value's type code.
    const uint32_t tp = value->type.tp;
    auto* data = static_cast<uint8_t*>(field->data);
    if (isFixedTextTp(tp)) {
        const unsigned length = tp - 95;
        std::memcpy(data, value->value.Ptr, length);
        data[length] = 0;
    } else if (isBitsTp(tp)) {
        nxVariantToBits(value, data, field->len);
    } else if (tp == NX_N2K_STRING_LAU) {
        const auto* text = static_cast<const uint8_t*>(value->value.Ptr);
        const unsigned length = text[0] - 2u;
        std::memcpy(data, text + 2, length);
        data[length] = 0;
    } else {
        const size_t n = nxVariantBufSize(value);
        nxVariantToByteBuffer(value, data, n < field->len ? n : field->len);
    }
}

void n2kGfReplyEmpty(void) {
    const J1939Msg* request = j1939RxMsg();
    const uint8_t* d = j1939MsgDataConst(request);
    // Bytes 1 to 6 must exist: the PGN, the unique id and both counts. For the PGN bytes 14 F0 01
    // (hex), the low part is 0xF014 and the high part 1.
    if (request->length < GF_READ_FIRST_PAIR)
        return;
    if (!n2kGfStart(requester(), d[3], static_cast<uint16_t>(d[1] | d[2] << 8),
                    N2K_GF_READ_FIELDS_REPLY))
        return;
    nxOutU8(d[4]);
    nxOutU8(0);
    nxOutU8(0);
    n2kGfSend();
}
