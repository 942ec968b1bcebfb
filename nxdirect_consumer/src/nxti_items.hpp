#pragma once
// NxtiStore: one typed slot per known NX.Direct register, shared by up to three subscribers.
// A change made by one subscriber is told to the others that follow the register; reads of
// registers that are not known yet go to the one fetch callback (the HEX bridge asks the
// device). The slots are typed when the device is identified, by its device family.
#include <cstddef>
#include <cstdint>

enum NxtiType : uint8_t {
    NXTI_UNKNOWN = 0,
    NXTI_SN8 = 1,
    NXTI_UN8 = 2,
    NXTI_SN16 = 3,
    NXTI_UN16 = 4,
    NXTI_SN32 = 5,
    NXTI_UN32 = 6,
    NXTI_PTR = 7,
};

// Device families, as nxtiFamily gives them for a product id.
enum NxtiFamily : uint8_t {
    NXTI_FAMILY_NONE = 0,
    NXTI_FAMILY_INVERTER = 1,
    NXTI_FAMILY_BATTERY_MONITOR = 2,
    NXTI_FAMILY_SOLAR_CHARGER = 4,
};

inline constexpr uint8_t NXTI_FLAG_TYPE = 0x07;
inline constexpr uint8_t NXTI_FLAG_VALID = 0x08;
inline constexpr uint8_t NXTI_FLAG_REFETCH = 0x10;
// Subscriber n follows the register: bit 7 - n.
constexpr uint8_t nxtiSubscriberBit(uint8_t n) {
    return static_cast<uint8_t>(0x80 >> n);
}

inline constexpr uint8_t NXTI_SUBSCRIBERS = 3;
inline constexpr uint8_t NXTI_NO_SUBSCRIBER = 255;
inline constexpr size_t NXTI_SLOTS = 112;

inline constexpr uint16_t NXTI_REG_SERIAL = 0x010A;
inline constexpr uint16_t NXTI_REG_CAPABILITIES = 0x0140;
inline constexpr uint16_t NXTI_REG_HISTORY_TOTAL = 0x104F;
inline constexpr uint16_t NXTI_REG_HISTORY_DAY0 = 0x1050;
inline constexpr uint8_t NXTI_HISTORY_DAYS = 31;
inline constexpr size_t NXTI_SERIAL_SIZE = 12; // 11 characters and the terminating zero
inline constexpr size_t NXTI_HISTORY_TOTAL_SIZE = 24;
inline constexpr size_t NXTI_HISTORY_DAY_SIZE = 40;

// `value` points at the slot's 32-bit value (cut to the slot's width), or at the buffer of a
// pointer slot.
using NxtiChangeFn = void (*)(void* ctx, uint16_t id, const void* value, int valid);
using NxtiFetchFn = void (*)(void* ctx, uint16_t id);

struct NxtiSlot {
    uint8_t flags; // type, valid, refetch, followers
    uint32_t value;
    uint8_t* ptr; // the buffer of a pointer slot
};

struct NxtiStore {
    uint8_t subscribers; // registered, by nxtiSubscriberBit
    uint8_t followAll;   // subscribers that follow every register
    NxtiChangeFn change[NXTI_SUBSCRIBERS];
    void* changeCtx[NXTI_SUBSCRIBERS];
    NxtiFetchFn fetch;
    void* fetchCtx;
    NxtiSlot slots[NXTI_SLOTS];
    uint8_t serial[NXTI_SERIAL_SIZE];
    uint8_t historyTotal[NXTI_HISTORY_TOTAL_SIZE];
    uint8_t historyDays[NXTI_HISTORY_DAYS][NXTI_HISTORY_DAY_SIZE];
};

uint8_t nxtiFamily(uint32_t productId);

// Types the slots for a device family (clearing every value), after checking the index.
void nxtiItemInit(NxtiStore* store, uint8_t family);

uint8_t nxtiFreeSubscriber(const NxtiStore* store);
int nxtiSubscribe(NxtiStore* store, uint8_t number, NxtiChangeFn fn, void* ctx);
int nxtiSubscribeAll(NxtiStore* store, uint8_t number);
int nxtiSubscribeId(NxtiStore* store, uint8_t number, uint16_t id);
int nxtiUnsubscribeId(NxtiStore* store, uint8_t number, uint16_t id);
// Withdraws the subscriber from every register (and from following all).
void nxtiUnsubscribe(NxtiStore* store, uint8_t number);
void nxtiSetFetchCallback(NxtiStore* store, NxtiFetchFn fn, void* ctx);

// Stores a number (valid) and tells the others; 0 for an unknown id or a pointer slot.
int nxtiSet(NxtiStore* store, uint8_t from, uint16_t id, uint32_t value);
// A pointer slot written in place becomes valid and the others are told.
int nxtiNotify(NxtiStore* store, uint8_t from, uint16_t id);
int nxtiInvalidate(NxtiStore* store, uint8_t from, uint16_t id);
// A read on behalf of a subscriber: a valid slot answers that subscriber at once; otherwise,
// and always for slots marked refetch, the fetch callback asks for it.
int nxtiFetch(NxtiStore* store, uint8_t subscriber, uint16_t id);
int nxtiSetRefetch(NxtiStore* store, uint16_t id);

int nxtiGet(const NxtiStore* store, uint16_t id, uint32_t* value);
int nxtiIsValid(const NxtiStore* store, uint16_t id);
uint8_t nxtiType(const NxtiStore* store, uint16_t id); // NXTI_PTR for an unknown id
// The buffer of a pointer slot and its size; none for other slots.
uint8_t* nxtiBuffer(NxtiStore* store, uint16_t id, size_t* size);
// The slot position of a register, -1 when the store has none.
int nxtiSlotIndex(uint16_t id);

// The variant type (NX_SN8 ... NX_UN32) of a store type, NX_UNKNOWN for the others.
uint32_t nxtiVariantType(uint8_t type);
// The device's not-available value of a store type.
uint32_t nxtiNotAvailable(uint8_t type);
