// NX.Direct link: the byte router, the TEXT block parser with its field table, product
// identification, and the link tick. The HEX side is in nd_hex.cpp.
#include "nd_link.hpp"

#include "nd_hex.hpp"
#include "plt/nx_log.hpp"
#include "types/nx_variant.hpp"

#include <cstring>

namespace {

constexpr const char* kModDirect = "NX.Direct";
constexpr const char* kModText = "NX.Text";

// The kind steers storeField: Text, Alarm and OnOff are finished in branches of their own, while
// the others pass through a parser, a conversion and the range check of fitType.
enum class NdFieldKind : uint8_t {
    Number,      // (v ± rounding) × factor / divisor
    Text,        // copied into a text buffer
    Alarm,       // "ON"/"OFF": bit 15 of the alarm reason
    Reason,      // alarm and warning reasons: non-zero values get bit 15
    OnOff,       // "ON" 1, "OFF" 0
    TimeToGo,    // minutes; 0 or less means not available
    Version,     // "major.minor" into the firmware slot
    Temperature, // °C into 0.01 K
};

// One row ties a label to the register and variant type handed to the value callback. The type
// also fixes the accepted range and the not-available value, so changing it changes both.
struct NdTextField {
    const char* label;
    uint16_t reg;
    uint32_t type;
    int32_t divisor;
    int32_t factor;
    int32_t rounding; // text fields: the buffer size
    // Index into slots and pending. It is independent of the row's position, so rows can be moved
    // to keep the sort order without renumbering. Two rows may name the same slot, as FW and VER#
    // do.
    uint8_t slot;
    NdFieldKind kind;
    uint8_t hex; // the value is hexadecimal
};

// Slots the code refers to by name. The table rows use the same constants, so a renumbered slot
// stays in step with the switches in textBuffer and identify.
constexpr uint8_t kSlotKwb = 1;
constexpr uint8_t kSlotCe = 2;
constexpr uint8_t kSlotVs = 27;
constexpr uint8_t kSlotProd = 43;
constexpr uint8_t kSlotAr = 47;
constexpr uint8_t kSlotFw = 49;
constexpr uint8_t kSlotPid = 50;
constexpr uint8_t kSlotSerial = 51;

// The result is (value ± rounding) × factor / divisor. A rounding of half the divisor rounds to
// nearest, as for V with 10 and 5; a rounding of 0 cuts the remainder off, as for H1.
constexpr NdTextField num(const char* label, uint16_t reg, uint32_t type, int32_t divisor,
                          int32_t factor, int32_t rounding, uint8_t slot, uint8_t hex = 0) {
    return {.label = label,
            .reg = reg,
            .type = type,
            .divisor = divisor,
            .factor = factor,
            .rounding = rounding,
            .slot = slot,
            .kind = NdFieldKind::Number,
            .hex = hex};
}
// Builds a row whose conversion is written out in storeField. The divisor is 1 because
// fieldsSorted refuses 0, and size travels in the rounding member, where it documents the buffer
// of a text field.
constexpr NdTextField special(const char* label, uint16_t reg, uint32_t type, uint8_t slot,
                              NdFieldKind kind, int32_t size = 0, uint8_t hex = 0) {
    return {.label = label,
            .reg = reg,
            .type = type,
            .divisor = 1,
            .factor = 1,
            .rounding = size,
            .slot = slot,
            .kind = kind,
            .hex = hex};
}

// Sorted by label (the binary search relies on it; checked below). Devices send the labels in
// their own order; the table order is the order in which a block's values are handed on.
constexpr NdTextField kFields[] = {
    num("AC_OUT_I", 0x2201, NX_SN16, 1, 1, 0, 39),
    num("AC_OUT_V", 0x2200, NX_UN16, 1, 1, 0, 40),
    special("ALARM", 0x031D, NX_UN8, 0, NdFieldKind::Alarm),
    special("AR", 0x031E, NX_UN16, kSlotAr, NdFieldKind::Reason),
    num("CE", 0xEEFF, NX_SN32, 100, 1, 50, kSlotCe),
    num("CS", 0x0201, NX_UN8, 1, 1, 0, 48),
    num("DM", 0x0383, NX_SN16, 1, 1, 0, 3),
    num("ERR", 0xEDDA, NX_UN8, 1, 1, 0, 28),
    num("FW", 0x0102, NX_UN16, 1, 1, 0, kSlotFw, 1),
    num("H1", 0x0300, NX_SN32, 100, 1, 0, 4),
    num("H10", 0x0309, NX_UN32, 1, 1, 0, 13),
    num("H11", 0x030A, NX_UN32, 1, 1, 0, 14),
    num("H12", 0x030B, NX_UN32, 1, 1, 0, 15),
    num("H13", 0x030C, NX_UN32, 1, 1, 0, 16),
    num("H14", 0x030D, NX_UN32, 1, 1, 0, 17),
    num("H15", 0x030E, NX_SN32, 10, 1, 0, 18),
    num("H16", 0x030F, NX_SN32, 10, 1, 0, 19),
    num("H17", 0x0310, NX_UN32, 1, 1, 0, 20),
    num("H18", 0x0311, NX_UN32, 1, 1, 0, 21),
    num("H19", 0xEDDC, NX_UN32, 1, 1, 0, 29),
    num("H2", 0x0301, NX_SN32, 100, 1, 0, 5),
    num("H20", 0xEDD3, NX_UN32, 1, 1, 0, 30),
    num("H21", 0xEDD2, NX_UN32, 1, 1, 0, 31),
    num("H22", 0xEDD1, NX_UN32, 1, 1, 0, 32),
    num("H23", 0xEDD0, NX_UN32, 1, 1, 0, 33),
    num("H3", 0x0302, NX_SN32, 100, 1, 0, 6),
    num("H4", 0x0303, NX_UN32, 1, 1, 0, 7),
    num("H5", 0x0304, NX_UN32, 1, 1, 0, 8),
    num("H6", 0x0305, NX_SN32, 100, 1, 0, 9),
    num("H7", 0x0306, NX_UN32, 10, 1, 0, 10),
    num("H8", 0x0307, NX_UN32, 10, 1, 0, 11),
    num("H9", 0x0308, NX_UN32, 1, 1, 0, 12),
    num("HSDS", 0xEC01, NX_UN16, 1, 1, 0, 34),
    num("I", 0xED8F, NX_SN16, 100, 1, 50, 45),
    num("IL", 0xEDAD, NX_UN16, 100, 1, 50, 35),
    special("KWB", 0xEC04, NX_STR, kSlotKwb, NdFieldKind::Text, ND_TEXT_KWB_SIZE),
    special("LOAD", 0xEDA8, NX_UN8, 36, NdFieldKind::OnOff),
    num("MODE", 0x0200, NX_UN8, 1, 1, 0, 41),
    num("P", 0xED8E, NX_SN16, 1, 1, 0, 22),
    num("PID", 0x0100, NX_UN16, 1, 1, 0, kSlotPid, 1),
    num("PPV", 0xEDBC, NX_UN32, 1, 100, 0, 37),
    special("PROD", 0xEC03, NX_STR, kSlotProd, NdFieldKind::Text, ND_TEXT_PROD_SIZE),
    special("RELAY", 0x034E, NX_UN8, 46, NdFieldKind::OnOff),
    special("SER#", 0x010A, NX_STR, kSlotSerial, NdFieldKind::Text, ND_TEXT_SERIAL_SIZE),
    num("SOC", 0x0FFF, NX_UN16, 1, 10, 0, 23),
    special("T", 0xEDEC, NX_UN16, 24, NdFieldKind::Temperature),
    special("TTG", 0x0FFE, NX_UN16, 25, NdFieldKind::TimeToGo),
    num("V", 0xED8D, NX_UN16, 10, 1, 5, 52),
    // The version field writes the firmware slot.
    special("VER#", 0xEC02, NX_UN16, kSlotFw, NdFieldKind::Version, 0, 1),
    num("VM", 0x0382, NX_UN16, 10, 1, 5, 26),
    num("VPV", 0xEDBB, NX_UN16, 10, 1, 5, 38),
    num("VS", 0xED7D, NX_UN16, 10, 1, 5, kSlotVs),
    // The alarm reason's sibling: 16 bits as well, since non-zero reasons carry bit 15.
    special("WARN", 0x031C, NX_UN16, 42, NdFieldKind::Reason),
};
constexpr size_t kFieldCount = sizeof(kFields) / sizeof(kFields[0]);
// Ties the row count to the size of the slot arrays, so adding a row also means raising
// ND_TEXT_SLOTS in the header.
static_assert(kFieldCount == ND_TEXT_SLOTS);

// Orders like strcmp, but is constexpr so that the compile-time check and the run-time search
// share one ordering. A prefix sorts first and digits compare as characters, so H1 comes before
// H10 and H10 before H2.
constexpr int labelCompare(const char* a, const char* b) {
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return static_cast<unsigned char>(*a) - static_cast<unsigned char>(*b);
}
constexpr bool fieldsSorted() {
    for (size_t i = 0; i + 1 < kFieldCount; ++i) {
        // Equal neighbours fail as well, so a label can appear only once in the table.
        if (labelCompare(kFields[i].label, kFields[i + 1].label) >= 0) {
            return false;
        }
    }
    for (const auto& f : kFields) {
        // Slots index arrays and divisors divide without any check at run time, so a bad row has
        // to stop the build here.
        if (f.slot >= ND_TEXT_SLOTS || f.divisor == 0) {
            return false;
        }
    }
    return true;
}
static_assert(fieldsSorted(), "TEXT field table must be sorted by label, slots in range");

// The text buffer of a text slot.
char* textBuffer(NdTextBuffers* b, uint8_t slot, size_t* size) {
    // The null result for other slots is also how commitPending tells a text slot from a numeric
    // one. The caller picks committed or pending texts by the struct it passes.
    switch (slot) {
    case kSlotKwb:
        *size = sizeof(b->kwb);
        return b->kwb;
    case kSlotProd:
        *size = sizeof(b->prod);
        return b->prod;
    case kSlotSerial:
        *size = sizeof(b->serial);
        return b->serial;
    default:
        *size = 0;
        return nullptr;
    }
}

// Binary search over the half-open range lo to hi; with 53 rows it needs at most six comparisons.
// The match is exact and the table is in upper case, so it depends on ndLinkRxChar having
// upper-cased the label.
const NdTextField* findField(const char* label) {
    size_t lo = 0;
    size_t hi = kFieldCount;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        const int c = labelCompare(label, kFields[mid].label);
        if (c == 0) {
            return &kFields[mid];
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return nullptr;
}

int64_t typeMin(uint32_t type) {
    switch (type) {
    case NX_SN8:
        return INT8_MIN;
    case NX_SN16:
        return INT16_MIN;
    case NX_SN32:
        return INT32_MIN;
    default:
        return 0;
    }
}
int64_t typeMax(uint32_t type) {
    switch (type) {
    case NX_UN8:
        return UINT8_MAX;
    case NX_SN8:
        return INT8_MAX;
    case NX_UN16:
        return UINT16_MAX;
    case NX_SN16:
        return INT16_MAX;
    case NX_UN32:
        return UINT32_MAX;
    case NX_SN32:
        return INT32_MAX;
    default:
        return 0;
    }
}
// The not-available value of a type, as the devices send it.
int32_t notAvailable(uint32_t type) {
    // The unsigned 32-bit maximum does not fit an int32_t, so it is given as -1, which has the
    // same bits. The other numeric types use their largest value: 255, 65535, 32767 and so on.
    return type == NX_UN32 ? -1 : static_cast<int32_t>(typeMax(type));
}
// A result outside its type cannot be told from a wrapped-around one, so it is published as
// not available rather than cut to the type's width.
int32_t fitType(int64_t v, uint32_t type) {
    if (v < typeMin(type) || v > typeMax(type)) {
        return notAvailable(type);
    }
    // Going through uint32_t keeps the bit pattern: an unsigned 3000000000 is stored as a negative
    // int32_t, and a reader that knows the type gets the same number back.
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// A whole-text number: decimal with an optional sign, or hexadecimal with an optional "0X".
// Values beyond 32 bits are refused.
bool parseNumber(const char* s, bool hex, int64_t* out) {
    int64_t v = 0;
    bool negative = false;
    if (hex) {
        // Only the upper-case prefix is tested, since received characters are already upper-cased.
        if (s[0] == '0' && s[1] == 'X') {
            s += 2;
        }
    } else if (*s == '-' || *s == '+') {
        negative = *s == '-';
        ++s;
    }
    // Refuses empty text, and also a lone sign or a lone prefix, because both have been stepped
    // over by now.
    if (*s == 0) {
        return false;
    }
    for (; *s != 0; ++s) {
        const int d = hex ? ndHexDigit(*s) : (*s >= '0' && *s <= '9' ? *s - '0' : -1);
        if (d < 0) {
            return false;
        }
        v = v * (hex ? 16 : 10) + d;
        // Checked after every digit, so v can never grow far enough to overflow 64 bits, however
        // long the text is. The limit applies to the magnitude; the sign is put on afterwards and
        // fitType judges the final range.
        if (v > static_cast<int64_t>(UINT32_MAX)) {
            return false;
        }
    }
    *out = negative ? -v : v;
    return true;
}

// "major.minor" in hexadecimal digits, each part one byte.
bool parseVersion(const char* s, int64_t* out) {
    const char* dot = std::strchr(s, '.');
    // One or two digits are required on both sides of the dot. This also keeps the copy below
    // within major, with its third byte left as the terminator.
    if (dot == nullptr || dot == s || dot - s > 2 || std::strlen(dot + 1) == 0 ||
        std::strlen(dot + 1) > 2) {
        return false;
    }
    char major[3] = {};
    std::memcpy(major, s, static_cast<size_t>(dot - s));
    int64_t hi = 0;
    int64_t lo = 0;
    // Both parts are read as hexadecimal digits, so "1.16" gives 1 × 256 + 0x16 = 278, which is
    // 0x0116.
    if (!parseNumber(major, true, &hi) || !parseNumber(dot + 1, true, &lo)) {
        return false;
    }
    *out = hi * 256 + lo;
    return true;
}

// If two fields of a block write the same slot, the later one wins.
void setPending(NdLink* link, uint8_t slot, int32_t value) {
    link->pending[slot].value = value;
    link->pending[slot].flags |= ND_SLOT_PENDING;
}

// The alarm reason as it stands within the block being received.
int32_t currentReason(const NdLink* link) {
    // The pending value comes first so that ALARM builds on an AR received earlier in the same
    // block. An AR that follows ALARM simply replaces what ALARM wrote.
    if ((link->pending[kSlotAr].flags & ND_SLOT_PENDING) != 0) {
        return link->pending[kSlotAr].value;
    }
    if ((link->slots[kSlotAr].flags & ND_SLOT_VALID) != 0) {
        return link->slots[kSlotAr].value;
    }
    return 0;
}

// Stores one field of the block into the pending slots; nothing becomes visible before the
// block's checksum has been checked.
void storeField(NdLink* link, const char* label, const char* value) {
    // An unknown label is logged and dropped; the rest of its block is still used.
    const NdTextField* f = findField(label);
    if (f == nullptr) {
        nxLogError(kModText, "Tag not found: %s=%s", label, value);
        return;
    }
    nxLogInfo(kModText, "%s=%s", label, value);

    if (f->kind == NdFieldKind::Text) {
        size_t size = 0;
        char* buf = textBuffer(&link->pendingTexts, f->slot, &size);
        // Longer text is cut to the buffer size less one, and the next line ends it. The pending
        // buffer is written, so the committed text keeps its old content until the checksum is
        // right.
        std::strncpy(buf, value, size - 1);
        buf[size - 1] = 0;
        link->pending[f->slot].flags |= ND_SLOT_PENDING;
        return;
    }
    if (f->kind == NdFieldKind::Alarm) {
        const int32_t reason = currentReason(link);
        // With a reason of 5, ON gives 0x8005 and OFF gives 0x0005. Any other word leaves the
        // reason untouched.
        if (std::strcmp(value, "ON") == 0) {
            setPending(link, kSlotAr, reason | 0x8000);
        } else if (std::strcmp(value, "OFF") == 0) {
            setPending(link, kSlotAr, reason & ~0x8000);
        }
        return;
    }
    // Dashes stand for a value the device does not have. This is tested after the text and alarm
    // branches, so a text field keeps the dashes as its text and ALARM ignores them.
    if (std::strcmp(value, "---") == 0) {
        setPending(link, f->slot, notAvailable(f->type));
        return;
    }
    if (f->kind == NdFieldKind::OnOff) {
        const bool on = std::strcmp(value, "ON") == 0;
        const bool off = std::strcmp(value, "OFF") == 0;
        // A word other than ON or OFF becomes not available, 255 for these 8-bit fields, rather
        // than passing as off.
        setPending(link, f->slot, on ? 1 : off ? 0 : notAvailable(f->type));
        return;
    }

    int64_t v = 0;
    const bool ok =
        f->kind == NdFieldKind::Version ? parseVersion(value, &v) : parseNumber(value, f->hex, &v);
    // A value that does not parse leaves the slot as it was, so the last committed value stays in
    // force.
    if (!ok) {
        nxLogError(kModText, "Bad value: %s=%s", label, value);
        return;
    }
    switch (f->kind) {
    case NdFieldKind::Reason:
        // The range is checked before bit 15 is set, so that an oversized or negative number
        // becomes 65535 instead of a made-up reason. A plain 5 becomes 0x8005, and 0 stays 0.
        if (v < 0 || v > 0xFFFF) {
            v = notAvailable(f->type);
        } else if (v != 0) {
            v |= 0x8000;
        }
        break;
    case NdFieldKind::TimeToGo:
        if (v <= 0) {
            v = notAvailable(f->type);
        }
        break;
    case NdFieldKind::Temperature:
        // 25 °C becomes 25 × 100 + 27315 = 29815.
        v = v * 100 + 27315;
        break;
    // For field I, with divisor 100 and rounding 50, 1250 gives 1300 / 100 = 13 and -1250 gives
    // -1300 / 100 = -13. The sum is done in 64 bits, so a 32-bit input cannot overflow it before
    // fitType looks at the result.
    case NdFieldKind::Number:
        // Integer division truncates toward zero, so the rounding addend goes away from zero.
        v = (v >= 0 ? v + f->rounding : v - f->rounding) * f->factor / f->divisor;
        break;
    default:
        break;
    }
    setPending(link, f->slot, fitType(v, f->type));
}

// Clearing the flags is enough: old values and texts stay in memory, but they are read only where
// the pending flag is set.
void clearPending(NdLink* link) {
    for (auto& s : link->pending) {
        s.flags = 0;
    }
}

// Takes over the fields of a block whose checksum was right; a slot whose valid value is
// unchanged stays as it is.
void commitPending(NdLink* link) {
    for (uint8_t slot = 0; slot < ND_TEXT_SLOTS; ++slot) {
        NdTextSlot& p = link->pending[slot];
        if ((p.flags & ND_SLOT_PENDING) == 0) {
            continue;
        }
        NdTextSlot& s = link->slots[slot];
        // A slot without the valid flag is taken over even if the value matches, so a first
        // reading of 0 still counts as a change after a reset.
        const bool valid = (s.flags & ND_SLOT_VALID) != 0;
        size_t size = 0;
        char* text = textBuffer(&link->texts, slot, &size);
        if (text != nullptr) {
            size_t pendingSize = 0;
            const char* incoming = textBuffer(&link->pendingTexts, slot, &pendingSize);
            if (!valid || std::strcmp(text, incoming) != 0) {
                std::memcpy(text, incoming, size);
                s.flags |= ND_SLOT_VALID | ND_SLOT_CHANGED;
            }
        } else if (!valid || s.value != p.value) {
            s.value = p.value;
            s.flags |= ND_SLOT_VALID | ND_SLOT_CHANGED;
        }
    }
    clearPending(link);
}

// The state is stored before the callback runs, and the callback runs even when the state is the
// same as before. A changed product id therefore announces ND_LINK_IDENTIFIED again.
void setState(NdLink* link, uint8_t state) {
    link->state = state;
    if (link->stateFn != nullptr) {
        link->stateFn(state, link->owner);
    }
}

// Older solar chargers say who they are only by their model name.
struct NdModel {
    const char* name;
    uint16_t productId;
};
constexpr NdModel kSolarModels[] = {
    {"HELIORA 70/15", 0x0300},
    {"HELIORA 75/15", 0xA042},
    {"HELIORA 75/10", 0xA043},
    {"HELIORA 75/50", 0xA040},
};
// Early battery monitors only give their model suffix.
constexpr NdModel kMonitorModels[] = {
    {"600S", 0x0200}, {"602S", 0x0201}, {"600HS", 0x0202},
    {"700", 0x0203},  {"702", 0x0204},  {"700H", 0x0205},
};

// The whole name has to match, and the names are in upper case because received text is. An
// unknown name gives null and leaves the identification level alone.
template <size_t N> const NdModel* findModel(const NdModel (&models)[N], const char* name) {
    for (const auto& m : models) {
        if (std::strcmp(m.name, name) == 0) {
            return &m;
        }
    }
    return nullptr;
}

// These texts serve identification only: deliverBlock clears their changed flag before the value
// callback gets its turn.
bool isModelName(uint8_t slot) {
    return slot == kSlotProd || slot == kSlotKwb;
}

// Offers one changed slot to the identification. Levels only rise: the later (higher) rule
// wins, and PID, the device's own statement, always does.
void identify(NdLink* link, const NdTextField& f) {
    const NdTextSlot& s = link->slots[f.slot];
    if (f.kind == NdFieldKind::Text) {
        size_t size = 0;
        nxLogInfo(kModDirect, "RegId=%4.4X Value=%s", f.reg,
                  textBuffer(&link->texts, f.slot, &size));
    } else {
        nxLogInfo(kModDirect, "RegId=%4.4X Value=%8.8X", f.reg, static_cast<uint32_t>(s.value));
    }
    // Each rule checks that no stronger one has already spoken, so the outcome does not depend on
    // the table order. A block with CE and KWB "702" goes to level 2 and then 4 and ends as
    // 0x0204; a PROD or VS looked at later is ignored.
    switch (f.slot) {
    case kSlotVs:
        if (link->level == 0) {
            link->level = 1;
            link->productId = 0x0201;
        }
        break;
    case kSlotCe:
        if (link->level <= 1) {
            link->level = 2;
            link->productId = 0x0200;
        }
        break;
    case kSlotProd:
        if (link->level <= 2) {
            if (const NdModel* m = findModel(kSolarModels, link->texts.prod)) {
                link->level = 3;
                link->productId = m->productId;
            } else {
                nxLogError(kModDirect, "found unknown Heliora Charger");
            }
        }
        break;
    case kSlotKwb:
        if (link->level <= 3) {
            if (const NdModel* m = findModel(kMonitorModels, link->texts.kwb)) {
                link->level = 4;
                link->productId = m->productId;
            } else {
                nxLogError(kModDirect, "found unknown KWB");
            }
        }
        break;
    case kSlotPid:
        link->level = 5;
        link->productId = static_cast<uint16_t>(s.value);
        break;
    case kSlotFw:
        link->firmware = static_cast<uint16_t>(s.value);
        break;
    default:
        break;
    }
}

// The fields that own their slot (the alarm and version fields write the slots of others).
bool ownsSlot(const NdTextField& f) {
    // ALARM sorts before AR and the changed flag is cleared on hand-over, so without this test a
    // row that does not own the slot could report it under the wrong register, or a slot could be
    // weighed twice.
    return f.kind != NdFieldKind::Alarm && f.kind != NdFieldKind::Version;
}

// A block that passed its checksum. All identifying fields of the block are weighed before
// the identity is announced, so a block carrying both CE and PID identifies its device once,
// by the PID, instead of first as a generic battery monitor and then as another product.
void deliverBlock(NdLink* link) {
    // Only a block with the right checksum refills the watchdog, so a stream of damaged blocks
    // ends in ND_LINK_LOST. A block that merely restores synchronisation counts too.
    link->watchdog = ND_WATCHDOG_TICKS;
    if (link->state == ND_LINK_IDLE || link->state == ND_LINK_LOST) {
        setState(link, ND_LINK_RECEIVING);
    }
    if (link->textBlockFn != nullptr) {
        link->textBlockFn(1, link->owner);
    }

    const int32_t before = link->productId;
    for (const auto& f : kFields) {
        NdTextSlot& s = link->slots[f.slot];
        if (!ownsSlot(f) || (s.flags & ND_SLOT_CHANGED) == 0) {
            continue;
        }
        identify(link, f);
        if (isModelName(f.slot)) {
            s.flags &= ~ND_SLOT_CHANGED;
        }
    }
    // The state callback runs before any value of the block is handed on, so the owner knows the
    // product first.
    if (link->productId != before) {
        setState(link, ND_LINK_IDENTIFIED);
    }
    // Values that arrive before the device is known wait, still marked changed.
    if (link->state != ND_LINK_IDENTIFIED) {
        return;
    }
    for (const auto& f : kFields) {
        NdTextSlot& s = link->slots[f.slot];
        if (!ownsSlot(f) || (s.flags & ND_SLOT_CHANGED) == 0) {
            continue;
        }
        // The flag is cleared even when no callback is set, so such a change is not kept for a
        // callback installed later.
        s.flags &= ~ND_SLOT_CHANGED;
        if (link->textValueFn == nullptr) {
            continue;
        }
        if (f.kind == NdFieldKind::Text) {
            size_t size = 0;
            link->textValueFn(f.reg, textBuffer(&link->texts, f.slot, &size), NX_STR, link->owner);
        } else {
            // The callback gets a pointer to this local copy, which is gone after the call, so it
            // has to read the value before it returns.
            const int32_t value = s.value;
            link->textValueFn(f.reg, &value, f.type, link->owner);
        }
    }
}

// Returns the TEXT data to its starting state, dropping a partly received block too. With the
// valid flags gone, the next committed block marks every field it carries as changed, so the owner
// is sent them anew.
void resetText(NdLink* link) {
    std::memset(link->slots, 0, sizeof(link->slots));
    std::memset(&link->texts, 0, sizeof(link->texts));
    clearPending(link);
    for (const auto& f : kFields) {
        if (f.hex != 0) {
            link->slots[f.slot].flags |= ND_SLOT_HEX;
        }
    }
    link->slots[kSlotPid].value = -1;
}

// Called when the line feed that opens the next field arrives, so the last data field is closed by
// the one in front of CHECKSUM. Overlong fields and blocks received out of synchronisation are
// dropped here.
void endField(NdLink* link) {
    NdTextParser& t = link->text;
    if (t.valueOverflow == 0 && t.skipBlock == 0) {
        t.value[t.valueLen] = 0;
        storeField(link, t.label, t.value);
    }
}

} // namespace

void ndLinkInit(NdLink* link, void* owner) {
    // This also clears the callbacks, so they have to be set after this call, and the state
    // callback does not see the initial idle state.
    std::memset(link, 0, sizeof(*link));
    link->owner = owner;
    link->watchdog = ND_WATCHDOG_TICKS;
    link->productId = -1;
    // Reception may begin in the middle of a block, so fields are ignored until one block has
    // ended with the right checksum.
    link->text.skipBlock = 1;
    resetText(link);
    ndHexReset(link);
    setState(link, ND_LINK_IDLE);
}

// The overload is picked by the function pointer's type. A bare nullptr fits all of them and does
// not compile, so removing a callback needs a cast.
void ndLinkSetCallback(NdLink* link, NdStateFn fn) {
    link->stateFn = fn;
}
void ndLinkSetCallback(NdLink* link, NdTextBlockFn fn) {
    link->textBlockFn = fn;
}
void ndLinkSetCallback(NdLink* link, NdTextValueFn fn) {
    link->textValueFn = fn;
}
void ndLinkSetCallback(NdLink* link, NdSendFn fn) {
    link->sendFn = fn;
}
void ndLinkSetCallback(NdLink* link, NdHexEventFn fn) {
    link->hexEventFn = fn;
}
void ndLinkSetCallback(NdLink* link, NdDeviceRequestFn fn) {
    link->deviceRequestFn = fn;
}
void ndLinkSetCallback(NdLink* link, NdHexReplyFn fn) {
    link->hexReplyFn = fn;
}

// A state machine fed one byte at a time: label, tab, value, then the next field's line feed,
// until CHECKSUM ends the block. State 0 is met only between blocks or after a HEX frame, because
// state 4 consumes the line ends inside a block.
void ndLinkRxChar(NdLink* link, uint8_t byte) {
    NdTextParser& t = link->text;
    // The raw byte is added before upper-casing and in every state, since the device's sum covers
    // the bytes as sent, line ends and tabs included.
    t.checksum = static_cast<uint8_t>(t.checksum + byte);
    const char c = (byte >= 'a' && byte <= 'z') ? static_cast<char>(byte - 'a' + 'A')
                                                : static_cast<char>(byte);
    switch (t.state) {
    case 0:
        if (c == '\r') {
            // A block's sum starts with the carriage return of its first field.
            t.checksum = byte;
            clearPending(link);
        } else if (c == '\n') {
            t.state = 1;
        } else if (c == ':') {
            ndHexReset(link);
            t.state = 2;
        }
        break;
    case 1:
        t.labelLen = 0;
        t.labelOverflow = 0;
        // A colon in place of a label starts a HEX frame. The parser then returns to state 0, so
        // the TEXT block it interrupted is not resumed.
        if (c == ':') {
            ndHexReset(link);
            t.state = 2;
        } else {
            t.label[t.labelLen++] = c;
            t.state = 3;
        }
        break;
    case 2:
        if (ndHexRxChar(link, c) != 0) {
            t.state = 0;
        }
        break;
    case 3:
        if (c == '\t') {
            t.label[t.labelLen] = 0;
            t.valueLen = 0;
            t.valueOverflow = 0;
            if (t.labelOverflow != 0) {
                t.valueOverflow = 1; // an overlong label drops its field
                t.state = 4;
            } else {
                // The label is "CHECKSUM" after upper-casing and exactly fills ND_TEXT_LABEL_MAX,
                // so that limit cannot be lowered. The next byte is binary and must not be read as
                // text, hence the separate state.
                t.state = std::strcmp(t.label, "CHECKSUM") == 0 ? 5 : 4;
            }
        } else if (c == ':') {
            ndHexReset(link);
            t.state = 2;
        } else if (t.labelLen < ND_TEXT_LABEL_MAX) {
            t.label[t.labelLen++] = c;
        } else {
            t.labelOverflow = 1;
        }
        break;
    case 4:
        if (c == '\r') {
            break;
        }
        // A colon also ends a value: the field is given up without being stored, and the bytes
        // that follow go to the HEX side.
        if (c == ':') {
            ndHexReset(link);
            t.state = 2;
        } else if (c == '\n') {
            endField(link);
            t.state = 1;
        } else if (t.valueLen < ND_TEXT_VALUE_MAX) {
            t.value[t.valueLen++] = c;
        } else {
            t.valueOverflow = 1;
        }
        break;
    case 5:
        // The checksum byte has just been added, whatever its value: if the rest of the block sums
        // to 0xE3, the byte is 0x1D and the total wraps to 0.
        if (t.checksum != 0) {
            t.checksum = 0;
            // After a damaged block the next one with a right sum only restores synchronisation.
            // Its fields are not stored, and values flow again from the block after it.
            t.skipBlock = 1;
            clearPending(link);
        } else {
            const bool sync = t.skipBlock != 0;
            t.skipBlock = 0;
            if (!sync) {
                commitPending(link);
            }
            deliverBlock(link);
        }
        t.state = 0;
        break;
    default:
        t.state = 0;
        break;
    }
}

void ndLinkRxBytes(NdLink* link, const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        ndLinkRxChar(link, bytes[i]);
    }
}

void ndLinkTick(NdLink* link) {
    // Refilled to 50 by deliverBlock; at 100 ms a tick, the link counts as lost after 5 seconds
    // without a good block.
    if (link->watchdog > 0) {
        --link->watchdog;
    }
    // The state test makes the loss happen once: in ND_LINK_LOST the counter stays at 0 without
    // announcing it again, and a link that was never up stays idle.
    if (link->watchdog == 0 &&
        (link->state == ND_LINK_RECEIVING || link->state == ND_LINK_IDENTIFIED)) {
        resetText(link);
        ndHexReset(link);
        // Without this, a device connected later would be judged against the old level and its
        // weaker hints ignored. The product id goes back to -1 so that even the same device is
        // announced again.
        link->level = 0;
        link->productId = -1;
        // Dropping the request here keeps the reply check below from raising a timeout for a link
        // already reported as lost.
        link->requestOutstanding = 0;
        setState(link, ND_LINK_LOST);
    }
    if (link->replyCountdown > 0) {
        --link->replyCountdown;
    }
    if (link->replyCountdown == 0 && link->requestOutstanding != 0) {
        // Cleared before the event is raised, so the timeout comes once per request and its
        // handler finds no request outstanding.
        link->requestOutstanding = 0;
        ndHexRaise(link, NdHexTimeout);
    }
}
