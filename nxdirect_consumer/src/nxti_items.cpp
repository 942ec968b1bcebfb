// The register store.
#include "nxti_items.hpp"

#include "plt/nx_log.hpp"
#include "types/nx_variant.hpp"

#include <cstring>

namespace {

// Keeps the last known value of each register in a fixed slot and passes changes between
// subscribers. An id becomes a slot position through a search of kItemIndex, and the slot's one
// flags byte holds type, validity, refetch mark and followers together. nxtiItemInit has to run
// before values are stored, since it gives the slots their types and buffers; it also wipes
// earlier per-register follows. nxtiSet, nxtiNotify and nxtiInvalidate change a slot and call the
// other followers directly, while nxtiFetch answers from a valid slot or hands the id to the fetch
// callback.
constexpr const char* kMod = "NXTI.Items";

// Every register the store knows, ascending (searched by halving); the slot of a register is
// its position here, so no two registers share a slot.
constexpr uint16_t kItemIndex[] = {
    0x0004, 0x0100, 0x0102, 0x010A, 0x0140, 0x0200, 0x0201, 0x0300, 0x0301, 0x0302, 0x0303, 0x0304,
    0x0305, 0x0306, 0x0307, 0x0308, 0x0309, 0x030A, 0x030B, 0x030C, 0x030D, 0x030E, 0x030F, 0x0310,
    0x0311, 0x031C, 0x031E, 0x034E, 0x0382, 0x0383, 0x0FFE, 0x0FFF, 0x1030, 0x104F, 0x1050, 0x1051,
    0x1052, 0x1053, 0x1054, 0x1055, 0x1056, 0x1057, 0x1058, 0x1059, 0x105A, 0x105B, 0x105C, 0x105D,
    0x105E, 0x105F, 0x1060, 0x1061, 0x1062, 0x1063, 0x1064, 0x1065, 0x1066, 0x1067, 0x1068, 0x1069,
    0x106A, 0x106B, 0x106C, 0x106D, 0x106E, 0x2001, 0x200E, 0x200F, 0x2014, 0x2015, 0x2200, 0x2201,
    0xEC01, 0xED7D, 0xED8D, 0xED8E, 0xED8F, 0xED9C, 0xED9D, 0xEDA8, 0xEDA9, 0xEDAA, 0xEDAB, 0xEDAD,
    0xEDBB, 0xEDBC, 0xEDBD, 0xEDCC, 0xEDCD, 0xEDCE, 0xEDD0, 0xEDD1, 0xEDD2, 0xEDD3, 0xEDD5, 0xEDD6,
    0xEDD7, 0xEDDA, 0xEDDC, 0xEDDF, 0xEDE8, 0xEDEA, 0xEDEC, 0xEDEF, 0xEDF0, 0xEDF1, 0xEDF2, 0xEDF6,
    0xEDF7, 0xEDFB, 0xEDFC, 0xEEFF,
};
// The array takes its length from its initialiser, so a register added above needs NXTI_SLOTS
// raised as well, or the build stops here.
static_assert(sizeof(kItemIndex) / sizeof(kItemIndex[0]) == NXTI_SLOTS);

constexpr bool indexAscends() {
    for (size_t i = 0; i + 1 < NXTI_SLOTS; ++i) {
        // Strictly less, so that a duplicate id fails as well as a misplaced one; indexOf relies
        // on this order.
        if (!(kItemIndex[i] < kItemIndex[i + 1])) {
            return false;
        }
    }
    return true;
}
static_assert(indexAscends(), "itemIndex[i].id < itemIndex[i+1].id");

struct NxtiTypeRow {
    uint8_t family; // NXTI_FAMILY_NONE: every family
    uint8_t type;
    const uint16_t* ids;
    size_t count;
};

// N is deduced from the array, so the count cannot drift from the list it describes.
template <size_t N>
constexpr NxtiTypeRow row(uint8_t family, uint8_t type, const uint16_t (&ids)[N]) {
    return {.family = family, .type = type, .ids = ids, .count = N};
}

constexpr uint16_t kAllUn16[] = {0x0100, 0x0102, 0x034E, 0xED8D, 0xEDEC,
                                 0x0382, 0x2200, 0x031E, 0x031C};
constexpr uint16_t kAllUn8[] = {0x0004, 0x1030, 0x0200, 0x0201};
constexpr uint16_t kAllUn32[] = {0x0140};
constexpr uint16_t kAllSn16[] = {0xED8F, 0xED8E, 0x0383, 0x2201};
constexpr uint16_t kMonitorSn32[] = {0xEEFF, 0x0300, 0x0301, 0x0302, 0x0305,
                                     0x0306, 0x0307, 0x030E, 0x030F};
constexpr uint16_t kMonitorUn32[] = {0x0303, 0x0304, 0x0308, 0x0309, 0x030A,
                                     0x030B, 0x030C, 0x030D, 0x0310, 0x0311};
constexpr uint16_t kMonitorUn16[] = {0x0FFF, 0x0FFE, 0xED7D};
constexpr uint16_t kSolarUn32[] = {0xEDBC, 0xEDDC, 0xEDD3, 0xEDD2, 0xEDD1, 0xEDD0};
constexpr uint16_t kSolarUn16[] = {0xEDBB, 0xEDBD, 0xEDD5, 0xEDD6, 0xEDA9, 0xEDAD, 0xEDAA,
                                   0xEDFC, 0xEDFB, 0xEDF7, 0xEDF6, 0xEDF2, 0xEDF0, 0xED9D,
                                   0xED9C, 0xEDDF, 0xEDCE, 0x2001, 0x2015};
constexpr uint16_t kSolarSn16[] = {0xEDD7};
constexpr uint16_t kSolarUn8[] = {0xEDDA, 0xEDA8, 0xEDF1, 0xEDEF, 0xEDEA, 0xEDE8,
                                  0xEDAB, 0xEDCD, 0xEDCC, 0x200E, 0x200F, 0x2014};

// A register in no row for the device's family stays NXTI_UNKNOWN: on a battery monitor that is
// the case for 0xEDBC, listed only for solar chargers. The inverter family has no rows of its own
// and gets just the common ones.
constexpr NxtiTypeRow kTypes[] = {
    row(NXTI_FAMILY_NONE, NXTI_UN16, kAllUn16),
    row(NXTI_FAMILY_NONE, NXTI_UN8, kAllUn8),
    row(NXTI_FAMILY_NONE, NXTI_UN32, kAllUn32),
    row(NXTI_FAMILY_NONE, NXTI_SN16, kAllSn16),
    row(NXTI_FAMILY_BATTERY_MONITOR, NXTI_SN32, kMonitorSn32),
    row(NXTI_FAMILY_BATTERY_MONITOR, NXTI_UN32, kMonitorUn32),
    row(NXTI_FAMILY_BATTERY_MONITOR, NXTI_UN16, kMonitorUn16),
    row(NXTI_FAMILY_SOLAR_CHARGER, NXTI_UN32, kSolarUn32),
    row(NXTI_FAMILY_SOLAR_CHARGER, NXTI_UN16, kSolarUn16),
    row(NXTI_FAMILY_SOLAR_CHARGER, NXTI_SN16, kSolarSn16),
    row(NXTI_FAMILY_SOLAR_CHARGER, NXTI_UN8, kSolarUn8),
};

// Halves the range from lo up to, but not including, hi until it is empty. For 0x0100 it probes
// positions 56, 28, 14, 7, 3 and 1, and returns 1. It is constexpr so that typeRowsKnown can run
// it at compile time.
constexpr int indexOf(uint16_t id) {
    size_t lo = 0;
    size_t hi = NXTI_SLOTS;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (kItemIndex[mid] == id) {
            return static_cast<int>(mid);
        }
        if (kItemIndex[mid] < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return -1;
}

// Lets nxtiItemInit use the slots of these rows without a null check. The pointer registers are
// not in kTypes and so are not covered.
constexpr bool typeRowsKnown() {
    for (const auto& r : kTypes) {
        for (size_t i = 0; i < r.count; ++i) {
            if (indexOf(r.ids[i]) < 0) {
                return false;
            }
        }
    }
    return true;
}
static_assert(typeRowsKnown(), "every typed register is in the index");

NxtiSlot* slotOf(NxtiStore* store, uint16_t id) {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &store->slots[i];
}
const NxtiSlot* slotOf(const NxtiStore* store, uint16_t id) {
    const int i = indexOf(id);
    return i < 0 ? nullptr : &store->slots[i];
}

uint8_t typeOf(const NxtiSlot* s) {
    return s->flags & NXTI_FLAG_TYPE;
}

// Signed values are cut, not sign-extended: -2 stored as NXTI_SN16 becomes 0x0000FFFE, so the
// reader has to extend the sign. Slots without a type keep all 32 bits.
uint32_t cutToWidth(uint32_t value, uint8_t type) {
    switch (type) {
    case NXTI_SN8:
    case NXTI_UN8:
        return value & 0xFF;
    case NXTI_SN16:
    case NXTI_UN16:
        return value & 0xFFFF;
    default:
        return value;
    }
}

bool registered(const NxtiStore* store, uint8_t number) {
    // The range test must come first: number 3 would give the bit 0x10, which is the refetch flag,
    // and 255 would be an undefined shift.
    return number < NXTI_SUBSCRIBERS && (store->subscribers & nxtiSubscriberBit(number)) != 0;
}

const void* valuePointer(const NxtiSlot* s) {
    return typeOf(s) == NXTI_PTR ? static_cast<const void*>(s->ptr)
                                 : static_cast<const void*>(&s->value);
}

// Runs the callbacks synchronously, before the changing call returns. The sender is skipped by
// number, so a from outside the range, such as NXTI_NO_SUBSCRIBER, leaves nobody out.
void tellOthers(NxtiStore* store, uint8_t from, uint16_t id, const NxtiSlot* s) {
    const int valid = (s->flags & NXTI_FLAG_VALID) != 0;
    for (uint8_t n = 0; n < NXTI_SUBSCRIBERS; ++n) {
        const uint8_t bit = nxtiSubscriberBit(n);
        if (n == from || !registered(store, n) || store->change[n] == nullptr) {
            continue;
        }
        // A subscriber that follows both this register and all registers still gets a single call.
        if ((s->flags & bit) != 0 || (store->followAll & bit) != 0) {
            store->change[n](store->changeCtx[n], id, valuePointer(s), valid);
        }
    }
}

} // namespace

// The ranges include both ends and do not overlap: 0xA38F is a battery monitor, while 0xA390 falls
// through to NXTI_FAMILY_NONE.
uint8_t nxtiFamily(uint32_t productId) {
    if ((productId >= 0x0200 && productId <= 0x0205) ||
        (productId >= 0xA380 && productId <= 0xA38F)) {
        return NXTI_FAMILY_BATTERY_MONITOR;
    }
    if (productId == 0x0300 || (productId >= 0xA040 && productId <= 0xA07F)) {
        return NXTI_FAMILY_SOLAR_CHARGER;
    }
    if (productId >= 0xA200 && productId <= 0xA2FF) {
        return NXTI_FAMILY_INVERTER;
    }
    return NXTI_FAMILY_NONE;
}

void nxtiItemInit(NxtiStore* store, uint8_t family) {
    // Clearing the flags drops validity, refetch marks and per-register follows, so those must be
    // set again afterwards. The registered callbacks, followAll and the fetch callback stay.
    std::memset(store->slots, 0, sizeof(store->slots));
    std::memset(store->serial, 0, sizeof(store->serial));
    std::memset(store->historyTotal, 0, sizeof(store->historyTotal));
    std::memset(store->historyDays, 0, sizeof(store->historyDays));
    NxtiSlot* serial = slotOf(store, NXTI_REG_SERIAL);
    serial->flags = NXTI_PTR;
    // The pointer slots lead into the store's own buffers, so a byte copy of the store would still
    // point at the original's.
    serial->ptr = store->serial;
    NxtiSlot* total = slotOf(store, NXTI_REG_HISTORY_TOTAL);
    total->flags = NXTI_PTR;
    total->ptr = store->historyTotal;
    for (uint8_t day = 0; day < NXTI_HISTORY_DAYS; ++day) {
        // Days 0 to 30 map to 0x1050 to 0x106E. All of these must stay in kItemIndex, because the
        // result is used unchecked.
        NxtiSlot* s = slotOf(store, static_cast<uint16_t>(NXTI_REG_HISTORY_DAY0 + day));
        s->flags = NXTI_PTR;
        s->ptr = store->historyDays[day];
    }
    for (const auto& r : kTypes) {
        if (r.family != NXTI_FAMILY_NONE && r.family != family) {
            continue;
        }
        for (size_t i = 0; i < r.count; ++i) {
            // A plain assignment: a register listed in two matching rows takes the later type, and
            // a pointer register listed in a row would lose its NXTI_PTR.
            slotOf(store, r.ids[i])->flags = r.type;
        }
    }
}

// Gives the lowest unregistered number without reserving it; it counts as taken only after
// nxtiSubscribe.
uint8_t nxtiFreeSubscriber(const NxtiStore* store) {
    for (uint8_t n = 0; n < NXTI_SUBSCRIBERS; ++n) {
        if (!registered(store, n)) {
            return n;
        }
    }
    return NXTI_NO_SUBSCRIBER;
}

int nxtiSubscribe(NxtiStore* store, uint8_t number, NxtiChangeFn fn, void* ctx) {
    if (number >= NXTI_SUBSCRIBERS) {
        return 0;
    }
    // Subscribing a number again replaces its callback and context. No register is followed yet;
    // that takes nxtiSubscribeId or nxtiSubscribeAll.
    store->subscribers |= nxtiSubscriberBit(number);
    store->change[number] = fn;
    store->changeCtx[number] = ctx;
    return 1;
}

int nxtiSubscribeAll(NxtiStore* store, uint8_t number) {
    if (number >= NXTI_SUBSCRIBERS) {
        return 0;
    }
    store->followAll |= nxtiSubscriberBit(number);
    return 1;
}

int nxtiSubscribeId(NxtiStore* store, uint8_t number, uint16_t id) {
    NxtiSlot* s = slotOf(store, id);
    if (s == nullptr || number >= NXTI_SUBSCRIBERS) {
        return 0;
    }
    s->flags |= nxtiSubscriberBit(number);
    return 1;
}

int nxtiUnsubscribeId(NxtiStore* store, uint8_t number, uint16_t id) {
    NxtiSlot* s = slotOf(store, id);
    if (s == nullptr || number >= NXTI_SUBSCRIBERS) {
        return 0;
    }
    s->flags &= static_cast<uint8_t>(~nxtiSubscriberBit(number));
    return 1;
}

// The number stays registered with its callback, so nxtiFreeSubscriber does not give it out again
// and nxtiFetch can still answer it.
void nxtiUnsubscribe(NxtiStore* store, uint8_t number) {
    if (number >= NXTI_SUBSCRIBERS) {
        return;
    }
    const auto keep = static_cast<uint8_t>(~nxtiSubscriberBit(number));
    for (auto& s : store->slots) {
        s.flags &= keep;
    }
    store->followAll &= keep;
}

void nxtiSetFetchCallback(NxtiStore* store, NxtiFetchFn fn, void* ctx) {
    store->fetch = fn;
    store->fetchCtx = ctx;
}

int nxtiSet(NxtiStore* store, uint8_t from, uint16_t id, uint32_t value) {
    NxtiSlot* s = slotOf(store, id);
    if (s == nullptr || typeOf(s) == NXTI_PTR) {
        return 0;
    }
    s->value = cutToWidth(value, typeOf(s));
    s->flags |= NXTI_FLAG_VALID;
    // Followers are told on each store, even when the value is the same as before.
    tellOthers(store, from, id, s);
    return 1;
}

int nxtiNotify(NxtiStore* store, uint8_t from, uint16_t id) {
    NxtiSlot* s = slotOf(store, id);
    if (s == nullptr) {
        return 0;
    }
    // The flag is set before the call so that followers see valid as 1; the buffer must be
    // completely written by then.
    s->flags |= NXTI_FLAG_VALID;
    tellOthers(store, from, id, s);
    return 1;
}

int nxtiInvalidate(NxtiStore* store, uint8_t from, uint16_t id) {
    NxtiSlot* s = slotOf(store, id);
    if (s == nullptr) {
        return 0;
    }
    // The value itself stays in the slot, so followers get a pointer to the old data together with
    // valid 0.
    s->flags &= static_cast<uint8_t>(~NXTI_FLAG_VALID);
    tellOthers(store, from, id, s);
    return 1;
}

int nxtiFetch(NxtiStore* store, uint8_t subscriber, uint16_t id) {
    NxtiSlot* s = slotOf(store, id);
    if (s == nullptr) {
        nxLogError(kMod, "Fetch of unknown register %04X", id);
        return 0;
    }
    if ((s->flags & NXTI_FLAG_REFETCH) != 0) {
        // Dropping validity forces the path to the fetch callback; until the register is stored
        // again, nxtiGet fails for it too.
        s->flags &= static_cast<uint8_t>(~NXTI_FLAG_VALID);
    }
    if ((s->flags & NXTI_FLAG_VALID) != 0) {
        // Only the asking subscriber is answered, whether or not it follows the register.
        if (registered(store, subscriber) && store->change[subscriber] != nullptr) {
            store->change[subscriber](store->changeCtx[subscriber], id, valuePointer(s), 1);
        }
        return 1;
    }
    if (store->fetch != nullptr) {
        store->fetch(store->fetchCtx, id);
    }
    // 1 means that the register is known, not that a value has arrived; it is returned even with
    // no fetch callback set.
    return 1;
}

int nxtiSetRefetch(NxtiStore* store, uint16_t id) {
    NxtiSlot* s = slotOf(store, id);
    if (s == nullptr) {
        return 0;
    }
    s->flags |= NXTI_FLAG_REFETCH;
    return 1;
}

// On 0 the caller's value is left untouched.
int nxtiGet(const NxtiStore* store, uint16_t id, uint32_t* value) {
    const NxtiSlot* s = slotOf(store, id);
    if (s == nullptr || (s->flags & NXTI_FLAG_VALID) == 0) {
        return 0;
    }
    *value = s->value;
    return 1;
}

int nxtiIsValid(const NxtiStore* store, uint16_t id) {
    const NxtiSlot* s = slotOf(store, id);
    return s != nullptr && (s->flags & NXTI_FLAG_VALID) != 0;
}

uint8_t nxtiType(const NxtiStore* store, uint16_t id) {
    const NxtiSlot* s = slotOf(store, id);
    return s == nullptr ? static_cast<uint8_t>(NXTI_PTR) : typeOf(s);
}

uint8_t* nxtiBuffer(NxtiStore* store, uint16_t id, size_t* size) {
    NxtiSlot* s = slotOf(store, id);
    *size = 0;
    if (s == nullptr || typeOf(s) != NXTI_PTR || s->ptr == nullptr) {
        return nullptr;
    }
    // The size is chosen by id, with the history days as the remaining case; a new pointer
    // register of another size needs its own branch.
    if (id == NXTI_REG_SERIAL) {
        *size = NXTI_SERIAL_SIZE;
    } else if (id == NXTI_REG_HISTORY_TOTAL) {
        *size = NXTI_HISTORY_TOTAL_SIZE;
    } else {
        *size = NXTI_HISTORY_DAY_SIZE;
    }
    return s->ptr;
}

int nxtiSlotIndex(uint16_t id) {
    return indexOf(id);
}

uint32_t nxtiVariantType(uint8_t type) {
    switch (type) {
    case NXTI_SN8:
        return NX_SN8;
    case NXTI_UN8:
        return NX_UN8;
    case NXTI_SN16:
        return NX_SN16;
    case NXTI_UN16:
        return NX_UN16;
    case NXTI_SN32:
        return NX_SN32;
    case NXTI_UN32:
        return NX_UN32;
    default:
        return NX_UNKNOWN;
    }
}

// Signed types use their highest positive value, unsigned ones all bits set, in the same
// unextended form that cutToWidth stores, so both can be compared directly.
uint32_t nxtiNotAvailable(uint8_t type) {
    switch (type) {
    case NXTI_SN8:
        return 0x7F;
    case NXTI_UN8:
        return 0xFF;
    case NXTI_SN16:
        return 0x7FFF;
    case NXTI_UN16:
        return 0xFFFF;
    case NXTI_SN32:
        return 0x7FFFFFFF;
    default:
        return 0xFFFFFFFF;
    }
}
