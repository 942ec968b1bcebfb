/*
 * Keeps values in trees of items linked to parent, siblings and children, and tells observers
 * about changes through callbacks held by each item. A write enters through nxItemSetValue, which
 * hands it to the item's set callback if there is one and otherwise to nxItemSetLocal, where the
 * value is stored and its change reported or held back. A read runs the getter callback first and
 * then copies the stored value. Time comes in only through nxItemTick: without regular calls
 * values do not expire and held-back changes are not reported.
 */
#include "types/nx_item.hpp"

#include "plt/nx_assert.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

namespace {

// Starting point for the nxItemRoot functions. It lies in static storage and carries no
// NX_ITEM_HEAP flag, so removing it would not free it.
NxItem programRoot;

// Shared by every tree of the process (see nxItemTick).
uint8_t secondCounter;
// Both counters advance once per nxItemTick call, whichever root is passed, not once per tree.
uint8_t throttleCounter;

// 20 x 50 ms is one second and 5 x 50 ms is 250 ms. nxItemSetChangeInterval divides by the same
// 250, so the throttle step and that function have to change together.
constexpr uint8_t kTicksPerSecond = 20;  // 50 ms ticks
constexpr uint8_t kTicksPerThrottle = 5; // 250 ms throttle steps

// The view need not end in a zero, so the length decides and the terminator is added here. The
// caller owns the copy and releases it with free; null when out of memory.
char* copyText(std::string_view text) {
    auto* p = static_cast<char*>(std::malloc(text.size() + 1));
    if (p) {
        std::memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
    }
    return p;
}

// Only ids copied here carry NX_ITEM_HEAP_ID; an id given to nxItemAttach belongs to the caller
// and is merely forgotten. The id is null afterwards, so a second call does nothing.
void freeOwnedId(NxItem* item) {
    if (item->flags & NX_ITEM_HEAP_ID) {
        std::free(const_cast<char*>(item->id));
        item->flags &= ~NX_ITEM_HEAP_ID;
    }
    item->id = nullptr;
}

// The next non-empty component of a slash-separated path; empty components ("Dc//0", a
// trailing "/") are skipped, so no item ever gets an empty id (an object path of "//" is not a
// valid D-Bus path).
bool nextComponent(const char*& path, std::string_view* out) {
    while (*path == '/') {
        ++path;
    }
    if (*path == '\0') {
        return false;
    }
    const char* end = std::strchr(path, '/');
    const size_t n = end ? static_cast<size_t>(end - path) : std::strlen(path);
    *out = std::string_view(path, n);
    // Leaves path at the slash or the end, ready for the next call. "Dc//0" gives "Dc", then "0"
    // after skipping both slashes, then false.
    path += n;
    return true;
}

// Searches from the newest child back, so of two children with the same id the one added last is
// found. Children without an id are passed over.
NxItem* findChild(const NxItem* parent, std::string_view id) {
    for (NxItem* c = parent->lastChild; c; c = c->prev) {
        if (c->id && std::string_view(c->id) == id) {
            return c;
        }
    }
    return nullptr;
}

// Starts from zeroed memory, so a new item has no links and no callbacks. The id is set before
// linking because the parent's childAdded callback runs inside nxItemAddChild and may read it.
// Without a parent the item stays detached and the caller must keep the pointer.
NxItem* createChild(NxItem* parent, std::string_view id) {
    auto* item = static_cast<NxItem*>(std::calloc(1, sizeof(NxItem)));
    char* ownId = item ? copyText(id) : nullptr;
    if (!ownId) {
        // Reached when either allocation failed; free accepts the null item of the first case.
        std::free(item);
        return nullptr;
    }
    item->id = ownId;
    item->flags = NX_ITEM_HEAP | NX_ITEM_HEAP_ID;
    if (parent) {
        nxItemAddChild(parent, item);
    }
    return item;
}

NxItem* getOrCreateChild(NxItem* parent, std::string_view id) {
    NxItem* c = findChild(parent, id);
    return c ? c : createChild(parent, id);
}

// A value that carries a pointer (text, buffer, array, owned storage) rather than a number.
bool carriesPointer(const NxVariant* v) {
    return v->type.tp != NX_UNKNOWN && !nxVariantIsNumeric(v);
}

// Stores a new value; the old heap storage is freed unless the new value points at the very
// same storage (an owner setting the item to a copy of its own value), which must stay alive.
void storeValue(NxItem* item, const NxVariant* value) {
    const NxVariant nv = *value;
    if (!(carriesPointer(&nv) && nv.value.Ptr == item->value.value.Ptr)) {
        nxVariantFree(&item->value);
    }
    item->value = nv;
    // Storing an equal value restarts the countdown too, so a source that keeps repeating the same
    // reading keeps it valid.
    item->timeoutCount = item->timeout;
}

// One observer per slot: a second one is refused with 0, even if it is the same function. Null is
// accepted at any time and clears the slot for another.
int setObserver(NxItemCallback* slot, NxItemCallback fn) {
    if (*slot && fn) {
        return 0;
    }
    *slot = fn;
    return 1;
}

// Compares before overwriting and calls back afterwards, so the callback reads the new limit and
// an unchanged one is not announced.
void setLimit(NxItem* item, NxVariant* slot, const NxVariant* value, NxItemCallback changed) {
    const bool equal = nxVariantEqual(slot, value);
    *slot = *value;
    if (!equal && changed) {
        changed(item);
    }
}

// Pre-order walk without recursion: each parent before its children, children from the last to
// the first. fn must not remove the item it is given.
template <typename Fn> void walkPreOrder(NxItem* start, Fn&& fn) {
    NxItem* n = start;
    for (;;) {
        // Runs before the links of n are read, so children that fn adds to n are still visited.
        fn(n);
        if (n->lastChild) {
            n = n->lastChild;
            continue;
        }
        for (;;) {
            // Ends the walk for a start without children; otherwise it would go on into the
            // siblings of start.
            if (n == start) {
                return;
            }
            if (n->prev) {
                n = n->prev;
                break;
            }
            n = n->parent;
            if (n == nullptr || n == start) {
                return;
            }
        }
    }
}

// A count of 0 means nothing is running. With a timeout of 3 the value expires on the third second
// step after its last store, which is between 2 and 3 seconds because the steps do not start with
// the store. The invalidation is itself a store and so reloads the count.
void timeoutStep(NxItem* item) {
    if (item->timeoutCount != 0 && --item->timeoutCount == 0) {
        nxItemInvalidate(item);
    }
}

// Ends a quiet period. If changes were held back, one callback reports the latest value and a new
// period begins; if not, the count stays 0 and the next change is reported at once.
void throttleStep(NxItem* item) {
    if (item->changeCount != 0 && --item->changeCount == 0 &&
        (item->flags & NX_ITEM_CHANGE_PENDING)) {
        // Flag and count are renewed before the callback, so a set made inside it is held back
        // like any other and its pending flag is not lost.
        item->flags &= ~NX_ITEM_CHANGE_PENDING;
        item->changeCount = item->changeInterval;
        if (item->changed) {
            item->changed(item);
        }
    }
}

// Writes the ids from below `ancestor` down to `item`, joined by "/", after `prefix`; counts
// like snprintf and cuts what does not fit. Built backwards from the item, so no depth limit.
size_t writePath(const NxItem* ancestor, const NxItem* item, std::string_view prefix, char* buffer,
                 size_t size) {
    // First pass: the length only. For Dc/0/Voltage with prefix "/" that is 1 + 2 + 1 + 1 + 1 + 7
    // = 13. The loop stops at an item without a parent, so the id of the topmost item is never
    // part of a path.
    size_t total = prefix.size();
    for (const NxItem* n = item; n && n != ancestor && n->parent; n = n->parent) {
        total += (n->id ? std::strlen(n->id) : 0) + (n != item ? 1 : 0);
    }
    if (!buffer || size == 0) {
        // A null buffer or size 0 only asks for the length, as nxItemPrintPath does.
        return total;
    }
    const size_t room = size - 1; // characters that fit before the terminating zero
    // Drops text that starts beyond the room and cuts text that crosses its end. The test also
    // keeps room - pos from wrapping around.
    auto put = [&](size_t pos, std::string_view text) {
        if (pos < room) {
            std::memcpy(buffer + pos, text.data(), std::min(text.size(), room - pos));
        }
    };
    // Second pass, from the end to the front: "Voltage" goes to 6, "/" to 5, "0" to 4, "/" to 3,
    // "Dc" to 1 and the prefix to 0. With a size of 8 the buffer gets "/Dc/0/V" and the result is
    // still 13.
    size_t pos = total;
    for (const NxItem* n = item; n && n != ancestor && n->parent; n = n->parent) {
        if (n != item) {
            put(--pos, "/");
        }
        const std::string_view id = n->id ? n->id : "";
        pos -= id.size();
        put(pos, id);
    }
    put(0, prefix);
    buffer[std::min(total, room)] = '\0';
    return total;
}

// Returns the full length of the text even when the buffer cuts it, as writePath does.
size_t copyOut(const char* text, char* buffer, size_t size) {
    const int n = std::snprintf(buffer, size, "%s", text);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

} // namespace

// Appends the child at the end without looking for another of the same id. It must not be in a
// tree already, or its old neighbours would keep pointing at it. The callback comes last, when the
// path of the child is complete, and only the direct parent's is run.
void nxItemAddChild(NxItem* parent, NxItem* child) {
    NX_ASSERT(child->parent == nullptr, "child->parent == ((void *)0)");
    child->prev = parent->lastChild;
    child->next = nullptr;
    if (parent->lastChild) {
        parent->lastChild->next = child;
    } else {
        parent->firstChild = child;
    }
    parent->lastChild = child;
    child->parent = parent;
    if (parent->childAdded) {
        parent->childAdded(child);
    }
}

// Keeps the pointer to the id without copying it, so the string must live as long as the item uses
// it.
void nxItemAttach(NxItem* item, const char* id, NxItem* parent) {
    freeOwnedId(item);
    item->id = id;
    if (parent) {
        nxItemAddChild(parent, item);
    }
}

// Always makes a new child, even if one with this id exists; nxItemGetOrCreateChild looks first.
NxItem* nxItemCreateChild(NxItem* parent, const char* id) {
    return createChild(parent, id ? id : "");
}

NxItem* nxItemFindChild(NxItem* parent, const char* id) {
    return id ? findChild(parent, id) : nullptr;
}

NxItem* nxItemGetOrCreateChild(NxItem* parent, const char* id) {
    return getOrCreateChild(parent, id ? id : "");
}

// Starts at the given item even when the path begins with a slash, unlike nxItemByPath. A path
// without components returns the item itself. On null, the items created up to then remain in the
// tree.
NxItem* nxItemGetOrCreate(NxItem* item, const char* path) {
    std::string_view c;
    while (item && nextComponent(path, &c)) {
        item = getOrCreateChild(item, c);
    }
    return item;
}

// Returns the parent the item was put under, not the item.
NxItem* nxItemAddByPath(NxItem* root, const char* path, NxItem* item) {
    NxItem* parent = root;
    std::string_view last;
    bool haveLast = false;
    std::string_view c;
    // Runs one component behind, since the last one names the item and not a parent. For
    // "Dc/0/Voltage" the first round only remembers "Dc", the second gets or creates it, the third
    // does so for "0" below it, and "Voltage" is left over as the id.
    while (nextComponent(path, &c)) {
        if (haveLast && !(parent = getOrCreateChild(parent, last))) {
            return nullptr;
        }
        last = c;
        haveLast = true;
    }
    // An item that already has an id keeps it, and the last component is then ignored.
    if (!item->id) {
        char* id = haveLast ? copyText(last) : nullptr;
        if (!id) {
            return nullptr;
        }
        item->id = id;
        item->flags |= NX_ITEM_HEAP_ID;
    }
    nxItemAddChild(parent, item);
    return parent;
}

// Only searches and never creates. A leading slash starts at the topmost item, anything else at
// the given one; an empty path finds the item itself.
NxItem* nxItemByPath(NxItem* item, const char* path) {
    if (!item || !path) {
        return nullptr;
    }
    if (*path == '/') {
        item = nxItemTopmost(item);
    }
    std::string_view c;
    while (item && nextComponent(path, &c)) {
        item = findChild(item, c);
    }
    return item;
}

// No leading slash: from Settings down to Settings/Nxcan/can0 it gives "Nxcan/can0". If ancestor
// is not above the item, the path runs from the topmost item.
size_t nxItemRelativePath(const NxItem* ancestor, const NxItem* item, char* buffer, size_t size) {
    return writePath(ancestor, item, "", buffer, size);
}

size_t nxItemPath(const NxItem* item, char* buffer, size_t size) {
    return writePath(nullptr, item, "/", buffer, size);
}

NxItem* nxItemTopmost(NxItem* item) {
    while (item->parent) {
        item = item->parent;
    }
    return item;
}

const char* nxItemId(const NxItem* item) {
    return item->id;
}

// Copies before freeing, so the item's own current id may be passed in. Null removes the id.
void nxItemSetId(NxItem* item, const char* id) {
    char* copy = id ? copyText(id) : nullptr;
    if (id && !copy) {
        return; // out of memory: the old id stays
    }
    freeOwnedId(item);
    item->id = copy;
    if (copy) {
        item->flags |= NX_ITEM_HEAP_ID;
    }
}

NxItem* nxItemParent(const NxItem* item) {
    return item->parent;
}
NxItem* nxItemFirstChild(const NxItem* item) {
    return item->firstChild;
}
NxItem* nxItemNextSibling(const NxItem* item) {
    return item->next;
}
// Gives the address, so the caller can both read and replace the context; removing the item does
// not free it.
void** nxItemCtxPtr(NxItem* item) {
    return &item->ctx;
}
NxDbus* nxItemDbus(const NxItem* item) {
    return item->dbus;
}
void nxItemSetDbus(NxItem* item, NxDbus* dbus) {
    item->dbus = dbus;
}

// Stores without asking the set callback, which is how such a callback or a getter can deliver a
// value. It must compare first, since storing replaces the old value; an equal value is stored but
// not reported.
int nxItemSetLocal(NxItem* item, const NxVariant* value) {
    const bool equal = nxVariantEqual(&item->value, value);
    storeValue(item, value);
    if (equal) {
        return 1;
    }
    // With an interval of 4 steps (1000 ms) the first change is reported at once and the count
    // becomes 5. Later changes only raise the flag, and the fifth throttle step, 1000 to 1250 ms
    // after the first report, reports the last value.
    if (item->changeCount != 0 && item->changeInterval != 0) {
        item->flags |= NX_ITEM_CHANGE_PENDING;
        return 1;
    }
    // One more than the interval: the next throttle step may come at once, and the
    // countdown must still cover a whole interval.
    item->changeCount = static_cast<uint16_t>(item->changeInterval + 1);
    // The value and the count are already in place, so a callback that sets the item again is
    // throttled if an interval is set. Without one it is called again for each different value.
    if (item->changed) {
        item->changed(item);
    }
    return 1;
}

// Neither reports the change nor marks it pending, but still restarts the timeout.
void nxItemSetSilent(NxItem* item, const NxVariant* value) {
    storeValue(item, value);
}

// A set callback takes over completely: nothing is stored here unless it does so itself, and its
// result is passed on.
int nxItemSetValue(NxItem* item, const NxVariant* value) {
    if (item->setValueFn) {
        return item->setValueFn(item, item->setCtx, value);
    }
    return nxItemSetLocal(item, value);
}

// What the getter writes to out is overwritten by the stored value, so a getter takes effect only
// by storing into the item. One that merely starts a request leaves the value known so far. A
// pointer in the result is shared with the item and may be freed by the next store.
void nxItemGetValue(NxItem* item, NxVariant* out) {
    if (item->getterFn) {
        item->getterFn(item, out);
    }
    *out = item->value;
}

// Does not run the getter, so reading a proxy this way sends no request.
void nxItemPeekValue(const NxItem* item, NxVariant* out) {
    *out = item->value;
}

size_t nxItemGetText(NxItem* item, char* buffer, size_t size) {
    NxVariant v;
    nxItemGetValue(item, &v);
    if (!item->fmtFn) {
        return copyOut("", buffer, size);
    }
    return item->fmtFn(&v, item->fmtCtx, buffer, size);
}

// -1 stands for an unknown path and for a value that is not a number, but can also be a real
// reading; an unsigned 4294967295 comes out as -1 too.
int32_t nxItemByPathN32(NxItem* item, const char* path) {
    NxItem* found = nxItemByPath(item, path);
    if (!found) {
        return -1;
    }
    NxVariant v;
    nxItemGetValue(found, &v);
    nxVariantToN32Checked(&v);
    if (v.type.tp != NX_UN32 && v.type.tp != NX_SN32) {
        return -1; // not a number: never hand out the bits of a pointer
    }
    return v.value.Sn32;
}

// Minimum, maximum and default are kept and announced only; nxItemSetLocal does not hold values
// against them.
void nxItemSetMin(NxItem* item, const NxVariant* value) {
    setLimit(item, &item->min, value, item->minChanged);
}
void nxItemSetMax(NxItem* item, const NxVariant* value) {
    setLimit(item, &item->max, value, item->maxChanged);
}
void nxItemSetDefault(NxItem* item, const NxVariant* value) {
    setLimit(item, &item->defaultValue, value, item->defaultChanged);
}
void nxItemGetMin(const NxItem* item, NxVariant* out) {
    *out = item->min;
}
void nxItemGetMax(const NxItem* item, NxVariant* out) {
    *out = item->max;
}
void nxItemGetDefault(const NxItem* item, NxVariant* out) {
    *out = item->defaultValue;
}

// Keeps the type and drops the value. Going through nxItemSetLocal, it reports the change under
// the usual throttling and does not run the set callback.
void nxItemInvalidate(NxItem* item) {
    NxVariant v;
    nxVariantInvalidOfType(&v, item->value.type);
    nxItemSetLocal(item, &v);
}

int nxItemIsValid(const NxItem* item) {
    // With a timeout set, a count of 0 means nothing was stored since, so an older value does not
    // count as valid until the next store.
    if (item->timeout != 0 && item->timeoutCount == 0) {
        return 0;
    }
    return nxVariantIsValid(&item->value);
}

// Takes effect with the next store; a countdown already running is left as it is.
void nxItemSetTimeout(NxItem* item, uint8_t seconds) {
    item->timeout = seconds;
}

void nxItemSetChangeInterval(NxItem* item, uint32_t milliseconds) {
    // Rounds up to whole throttle steps: 1 and 250 ms give 1, 251 ms gives 2. The 64-bit sum
    // cannot overflow near the top of the range, and the cap of 65535 steps is about 4.5 hours.
    const uint64_t steps = (uint64_t{milliseconds} + 249) / 250;
    item->changeInterval = static_cast<uint16_t>(steps > 0xFFFF ? 0xFFFF : steps);
}

// The format context is kept as a pointer and read at each nxItemGetText, so it must outlive its
// use by the item.
void nxItemSetFormat(NxItem* item, NxItemFmtFn fmtFn, const void* fmtCtx) {
    item->fmtFn = fmtFn;
    item->fmtCtx = fmtCtx;
}
void nxItemSetSetValueCallback(NxItem* item, NxItemSetValueFn fn, void* setCtx) {
    item->setValueFn = fn;
    item->setCtx = setCtx;
}
void nxItemSetGetterCallback(NxItem* item, NxItemGetterFn fn) {
    item->getterFn = fn;
}
void nxItemSetDescriptionCallback(NxItem* item, NxItemDescriptionFn fn) {
    item->descriptionFn = fn;
}
int nxItemSetChangedCallback(NxItem* item, NxItemCallback fn) {
    return setObserver(&item->changed, fn);
}
int nxItemSetMinChangedCallback(NxItem* item, NxItemCallback fn) {
    return setObserver(&item->minChanged, fn);
}
int nxItemSetMaxChangedCallback(NxItem* item, NxItemCallback fn) {
    return setObserver(&item->maxChanged, fn);
}
int nxItemSetDefaultChangedCallback(NxItem* item, NxItemCallback fn) {
    return setObserver(&item->defaultChanged, fn);
}
int nxItemSetChildAddedCallback(NxItem* item, NxItemCallback fn) {
    return setObserver(&item->childAdded, fn);
}
int nxItemSetRemoveCallback(NxItem* item, NxItemCallback fn) {
    return setObserver(&item->remove, fn);
}

size_t nxItemGetDescription(NxItem* item, char* buffer, size_t size) {
    if (item->descriptionFn) {
        return item->descriptionFn(item, buffer, size);
    }
    return copyOut("no description", buffer, size);
}

// Invalidates and runs the remove callback while the item is still linked, so observers can still
// build its path. Children are not touched: remove them first, as nxItemRemoveTree does, or they
// keep pointing at a parent that may be freed.
void nxItemRemove(NxItem* item) {
    nxItemInvalidate(item);
    if (item->remove) {
        item->remove(item);
    }
    if (NxItem* parent = item->parent) {
        (item->prev ? item->prev->next : parent->firstChild) = item->next;
        (item->next ? item->next->prev : parent->lastChild) = item->prev;
    }
    // Matters for items the caller owns: with links and id cleared they can be added again, and
    // nxItemAddByPath gives them a new id.
    item->parent = nullptr;
    item->next = nullptr;
    item->prev = nullptr;
    freeOwnedId(item);
    if (item->flags & NX_ITEM_HEAP) {
        std::free(item);
    }
}

// Children must go before their parent, since unlinking a child writes to the parent. The given
// item goes last.
void nxItemRemoveTree(NxItem* item) {
    nxItemForeachPostOrder(
        item, [](NxItem* n, void*) { nxItemRemove(n); }, nullptr);
}

void nxItemForeach(NxItem* item, NxItemForeachFn fn, void* context) {
    walkPreOrder(item, [&](NxItem* n) { fn(n, context); });
}

// Visits children from first to last and each parent after them: a root with A (child A1) and B
// gives A1, A, B, root. fn may remove the item it is given, but not that item's parent or next
// sibling.
void nxItemForeachPostOrder(NxItem* item, NxItemForeachFn fn, void* context) {
    NxItem* n = item;
    while (n->firstChild) {
        n = n->firstChild;
    }
    for (;;) {
        // Returns without touching n again, as fn may have freed it; siblings of the start are not
        // visited.
        if (n == item) {
            fn(n, context);
            return;
        }
        // Taken before fn runs: fn may unlink and free n.
        NxItem* parent = n->parent;
        NxItem* next = n->next;
        fn(n, context);
        if (next) {
            n = next;
            while (n->firstChild) {
                n = n->firstChild;
            }
        } else {
            n = parent;
        }
    }
}

void nxItemPrintPath(const NxItem* item) {
    std::string path(nxItemPath(item, nullptr, 0), '\0');
    // The size includes the terminating zero, which lands on the string's own terminator.
    nxItemPath(item, path.data(), path.size() + 1);
    std::printf("%s\n", path.c_str());
}

void nxItemPrintTree(NxItem* item) {
    nxItemForeach(
        item,
        [](NxItem* n, void*) {
            // Longer paths are printed cut to 99 characters.
            char path[100];
            nxItemPath(n, path, sizeof path);
            std::printf("%s\n", path);
        },
        nullptr);
}

// Expects a call every 50 ms. Changed callbacks run inside the walk, so they must not remove the
// item they are called for.
void nxItemTick(NxItem* root) {
    bool second = false;
    bool throttle = false;
    if (++secondCounter >= kTicksPerSecond) {
        secondCounter = 0;
        second = true;
    }
    if (++throttleCounter >= kTicksPerThrottle) {
        throttleCounter = 0;
        throttle = true;
    }
    // The counters have advanced by now, so calls without a root keep the time running.
    if (!root) {
        return;
    }
    // One walk serves both steps; each item still sees its timeout step before its throttle
    // step, so an invalidation by the timeout is throttled like any other change.
    if (second && throttle) {
        walkPreOrder(root, [](NxItem* n) {
            timeoutStep(n);
            throttleStep(n);
        });
    } else if (second) {
        walkPreOrder(root, timeoutStep);
    } else if (throttle) {
        walkPreOrder(root, throttleStep);
    }
}

NxItem* nxItemGetRoot() {
    return &programRoot;
}

int32_t nxItemRootGetN32(const char* path) {
    return nxItemByPathN32(&programRoot, path);
}

// 0 says only that the path was found; whether a set callback took the value is not passed on.
static int rootSet(const char* path, const NxVariant* value) {
    NxItem* item = nxItemByPath(&programRoot, path);
    if (!item) {
        return -1;
    }
    nxItemSetValue(item, value);
    return 0;
}

int nxItemRootSetN32(const char* path, int32_t n) {
    NxVariant v;
    return rootSet(path, nxVariantSn32(&v, n));
}

int nxItemRootSetFloat(const char* path, float x) {
    NxVariant v;
    return rootSet(path, nxVariantFloat(&v, x));
}

size_t nxItemRootGetText(const char* path, char* buffer, size_t size) {
    NxItem* item = nxItemByPath(&programRoot, path);
    if (!item) {
        return copyOut("unknown id", buffer, size);
    }
    return nxItemGetText(item, buffer, size);
}

// The item must be zeroed or already in use, since nxItemSetLocal compares with its old value and
// frees it. Value and format are set before linking, so a childAdded callback finds them in place.
// Returns the parent, like nxItemAddByPath.
NxItem* nxItemAddFmt(NxItem* root, const char* path, NxItem* item, const NxVariantFmt* fmt) {
    const NxVariant empty{};
    nxItemSetLocal(item, &empty);
    nxItemSetFormat(item, nxVariantFormatUnit, fmt);
    return nxItemAddByPath(root, path, item);
}

NxItem* nxItemAdd(NxItem* root, const char* path, NxItem* item) {
    return nxItemAddFmt(root, path, item, &nxVariantFmtPlain);
}

// Reuses an item already at the path and replaces its format and value. For a new one childAdded
// has run before either is set, the reverse of nxItemAddFmt. Returns the item itself.
NxItem* nxItemCreateFmt(NxItem* root, const char* path, const NxVariant* value,
                        const NxVariantFmt* fmt) {
    NxItem* item = nxItemGetOrCreate(root, path);
    if (item) {
        nxItemSetFormat(item, nxVariantFormatUnit, fmt);
        nxItemSetLocal(item, value);
    }
    return item;
}

NxItem* nxItemCreate(NxItem* root, const char* path, const NxVariant* value) {
    return nxItemCreateFmt(root, path, value, &nxVariantFmtPlain);
}

NxItem* nxItemCreateProductId(NxItem* root, uint32_t id) {
    NxItem* item = nxItemGetOrCreateChild(root, "ProductId");
    if (item) {
        NxVariant v;
        nxItemSetFormat(item, nxFmtHex, nullptr);
        nxItemSetLocal(item, nxVariantUn32(&v, id));
    }
    return item;
}

// A valid number as a 32-bit integer, for the formatters below.
static bool validN32(const NxVariant* value, NxVariant* out) {
    if (!nxVariantIsValid(value) || !nxVariantIsNumeric(value)) {
        return false;
    }
    *out = *value;
    nxVariantToN32(out, 0);
    return true;
}

size_t nxFmtHex(const NxVariant* value, const void*, char* buffer, size_t size) {
    NxVariant v;
    if (!validN32(value, &v)) {
        return copyOut("", buffer, size);
    }
    // Capital digits without prefix or padding: 255 gives "FF".
    const int n = std::snprintf(buffer, size, "%X", v.value.Un32);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t nxFmtAlarm(const NxVariant* value, const void*, char* buffer, size_t size) {
    static constexpr const char* kTexts[] = {"ok", "warning", "alarm"};
    NxVariant v;
    // v is filled only if validN32 succeeds, so that test must come first. Read as unsigned, a
    // negative number is far beyond the table and gives an empty text, as 3 does.
    const bool known = validN32(value, &v) && v.value.Un32 < std::size(kTexts);
    return copyOut(known ? kTexts[v.value.Un32] : "", buffer, size);
}

void nxItemSetProduct(NxItem* a, NxItem* b, NxItem* c) {
    NxVariant va;
    NxVariant vb;
    nxItemGetValue(a, &va);
    nxItemGetValue(b, &vb);
    // Validity is checked after the reads because a getter may store a new value. Text and other
    // non-numbers invalidate the result as well.
    if (!nxItemIsValid(a) || !nxItemIsValid(b) || !nxVariantIsNumeric(&va) ||
        !nxVariantIsNumeric(&vb)) {
        nxItemInvalidate(c);
        return;
    }
    nxVariantToFloat(&va);
    nxVariantToFloat(&vb);
    NxVariant product;
    nxVariantFloat(&product, va.value.Float * vb.value.Float);
    // The result is stored as a whole number: 12.5 and 2 give 25. The conversions work on copies,
    // so a and b keep their types.
    nxVariantFromFloat(&product, NX_SN32);
    nxItemSetLocal(c, &product);
}
