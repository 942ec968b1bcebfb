// Item tree: the named values a gateway publishes, addressed by slash-separated paths such as
// "Dc/0/Voltage". The tree knows nothing of D-Bus; the export and the proxies of other services
// attach through the callbacks every item carries. Two timing rules live here: an item can time
// out (its value turns invalid when nobody refreshes it), and change notifications can be
// throttled to a minimum interval. Both are driven by nxItemTick from the 50 ms tick.
#pragma once

#include "types/nx_variant.hpp"

#include <cstddef>
#include <cstdint>

struct NxItem;
struct NxDbus;

// Formats a value into text; returns the length the text needs (as snprintf counts).
using NxItemFmtFn = size_t (*)(const NxVariant* value, const void* ctx, char* buffer, size_t size);
using NxItemCallback = void (*)(NxItem* item);
// Called before every read of the value so that the owner can refresh it.
using NxItemGetterFn = void (*)(NxItem* item, NxVariant* out);
// A set request from outside; non-zero when accepted. An accepting callback takes over the
// heap storage of the value, a refusing one leaves it to the caller.
using NxItemSetValueFn = int (*)(NxItem* item, void* setCtx, const NxVariant* value);
using NxItemDescriptionFn = size_t (*)(NxItem* item, char* buffer, size_t size);
using NxItemForeachFn = void (*)(NxItem* item, void* context);

inline constexpr uint8_t NX_ITEM_HEAP = 0x01;           // record from nxItemCreateChild
inline constexpr uint8_t NX_ITEM_HEAP_ID = 0x02;        // the id is owned
inline constexpr uint8_t NX_ITEM_CHANGE_PENDING = 0x04; // a throttled notification is due

struct NxItem {
    const char* id;
    NxItem* firstChild;
    NxItem* lastChild;
    NxItem* next;
    NxItem* prev;
    NxVariant value; // owns its heap storage
    NxVariant min;
    NxVariant max;
    NxVariant defaultValue;
    NxItemFmtFn fmtFn;
    NxItem* parent;
    uint8_t timeout;         // seconds, 0 = none
    uint8_t timeoutCount;    // seconds left before the value is invalidated
    uint16_t changeInterval; // steps of 250 ms, 0 = no throttling
    uint16_t changeCount;
    const void* fmtCtx;
    NxItemCallback changed;
    NxItemCallback minChanged;
    NxItemCallback maxChanged;
    NxItemCallback defaultChanged;
    NxItemCallback childAdded; // on the parent, with the new child
    NxItemCallback remove;
    void* ctx; // free for the item's owner
    NxItemGetterFn getterFn;
    NxItemSetValueFn setValueFn;
    NxItemDescriptionFn descriptionFn;
    void* setCtx;
    NxDbus* dbus; // the connection the item is exported on
    uint8_t flags;
};

// Tree building.
void nxItemAddChild(NxItem* parent, NxItem* child);
void nxItemAttach(NxItem* item, const char* id, NxItem* parent);
NxItem* nxItemCreateChild(NxItem* parent, const char* id);
NxItem* nxItemFindChild(NxItem* parent, const char* id);
NxItem* nxItemGetOrCreateChild(NxItem* parent, const char* id);
NxItem* nxItemGetOrCreate(NxItem* item, const char* path);
NxItem* nxItemAddByPath(NxItem* root, const char* path, NxItem* item);
NxItem* nxItemByPath(NxItem* item, const char* path);
size_t nxItemRelativePath(const NxItem* ancestor, const NxItem* item, char* buffer, size_t size);
size_t nxItemPath(const NxItem* item, char* buffer, size_t size);
NxItem* nxItemTopmost(NxItem* item);
const char* nxItemId(const NxItem* item);
void nxItemSetId(NxItem* item, const char* id);
NxItem* nxItemParent(const NxItem* item);
NxItem* nxItemFirstChild(const NxItem* item);
NxItem* nxItemNextSibling(const NxItem* item);
void** nxItemCtxPtr(NxItem* item);
NxDbus* nxItemDbus(const NxItem* item);
void nxItemSetDbus(NxItem* item, NxDbus* dbus);

// Values. The setters take over the heap storage of the value they are given.
int nxItemSetLocal(NxItem* item, const NxVariant* value);
void nxItemSetSilent(NxItem* item, const NxVariant* value);
int nxItemSetValue(NxItem* item, const NxVariant* value);
// The copies do not own heap storage: it stays the item's.
void nxItemGetValue(NxItem* item, NxVariant* out);
void nxItemPeekValue(const NxItem* item, NxVariant* out);
size_t nxItemGetText(NxItem* item, char* buffer, size_t size);
int32_t nxItemByPathN32(NxItem* item, const char* path);
void nxItemSetMin(NxItem* item, const NxVariant* value);
void nxItemSetMax(NxItem* item, const NxVariant* value);
void nxItemSetDefault(NxItem* item, const NxVariant* value);
void nxItemGetMin(const NxItem* item, NxVariant* out);
void nxItemGetMax(const NxItem* item, NxVariant* out);
void nxItemGetDefault(const NxItem* item, NxVariant* out);
void nxItemInvalidate(NxItem* item);
int nxItemIsValid(const NxItem* item);
void nxItemSetTimeout(NxItem* item, uint8_t seconds);
void nxItemSetChangeInterval(NxItem* item, uint32_t milliseconds);

// Callbacks. The observer slots take one observer: setting a second one is refused (0);
// none always clears.
void nxItemSetFormat(NxItem* item, NxItemFmtFn fmtFn, const void* fmtCtx);
void nxItemSetSetValueCallback(NxItem* item, NxItemSetValueFn fn, void* setCtx);
void nxItemSetGetterCallback(NxItem* item, NxItemGetterFn fn);
void nxItemSetDescriptionCallback(NxItem* item, NxItemDescriptionFn fn);
int nxItemSetChangedCallback(NxItem* item, NxItemCallback fn);
int nxItemSetMinChangedCallback(NxItem* item, NxItemCallback fn);
int nxItemSetMaxChangedCallback(NxItem* item, NxItemCallback fn);
int nxItemSetDefaultChangedCallback(NxItem* item, NxItemCallback fn);
int nxItemSetChildAddedCallback(NxItem* item, NxItemCallback fn);
int nxItemSetRemoveCallback(NxItem* item, NxItemCallback fn);
size_t nxItemGetDescription(NxItem* item, char* buffer, size_t size);

// Removal and walks.
void nxItemRemove(NxItem* item);
void nxItemRemoveTree(NxItem* item);
// Each parent before its children, children from the last to the first.
void nxItemForeach(NxItem* item, NxItemForeachFn fn, void* context);
// Children first (first to last), the item last; fn may remove the item it is given.
void nxItemForeachPostOrder(NxItem* item, NxItemForeachFn fn, void* context);
void nxItemPrintPath(const NxItem* item);
void nxItemPrintTree(NxItem* item);

// Every 50 ms for each tree the program owns. The second and throttle counters are shared by
// all trees: a program that ticks two trees per 50 ms advances both twice as fast.
void nxItemTick(NxItem* root);

// The program-wide root.
NxItem* nxItemGetRoot();
int32_t nxItemRootGetN32(const char* path);
int nxItemRootSetN32(const char* path, int32_t n);
int nxItemRootSetFloat(const char* path, float x);
size_t nxItemRootGetText(const char* path, char* buffer, size_t size);

// Builders and formatters. The add/create builders return the parent (add) or the item
// (create), none when memory ran out.
NxItem* nxItemAddFmt(NxItem* root, const char* path, NxItem* item, const NxVariantFmt* fmt);
NxItem* nxItemAdd(NxItem* root, const char* path, NxItem* item);
NxItem* nxItemCreateFmt(NxItem* root, const char* path, const NxVariant* value,
                        const NxVariantFmt* fmt);
NxItem* nxItemCreate(NxItem* root, const char* path, const NxVariant* value);
NxItem* nxItemCreateProductId(NxItem* root, uint32_t id);
size_t nxFmtHex(const NxVariant* value, const void* ctx, char* buffer, size_t size);
size_t nxFmtAlarm(const NxVariant* value, const void* ctx, char* buffer, size_t size);
// c = a × b (power = voltage × current) as a truncated NX_SN32, invalid unless both are valid.
void nxItemSetProduct(NxItem* a, NxItem* b, NxItem* c);
