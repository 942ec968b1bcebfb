#pragma once
// The HEX bridge between an NdLink and an NxtiStore: writes of the application become HEX
// SETs, reads of registers the store does not hold become HEX GETs, one at a time from a ring
// of actions; TEXT values and HEX replies of the device are written into the store. A SET is
// always followed by a GET of the same register, so the store holds what the device took,
// not what was asked for.
#include "nd_link.hpp"
#include "nxti_items.hpp"

#include <cstdint>

inline constexpr size_t ND_NXTI_ACTIONS = 256;

enum NdNxtiActionKind : uint8_t {
    ND_NXTI_GET = 0,
    ND_NXTI_SET = 1,
};

struct NdNxtiAction {
    uint16_t id;
    uint8_t kind; // NdNxtiActionKind
    uint32_t value;
};

// Errors reported to the owner, which cannot go on after them.
enum NdNxtiError : int {
    ND_NXTI_ACTION_LIST_FULL = 1,
};

using NdNxtiErrorFn = void (*)(int error, void* owner);

struct NdNxti {
    void* owner;
    NdLink* link;
    NxtiStore* store;
    uint8_t subscriber;
    NdNxtiAction actions[ND_NXTI_ACTIONS];
    uint8_t head; // wraps at 256
    uint16_t count;
    NdNxtiErrorFn errorFn;
};

// Binds the bridge to link and store and subscribes it to every register; 0 when the store
// has no free subscriber.
int nd2nxtiInit(NdNxti* bridge, void* owner, NdLink* link, NxtiStore* store);
void nd2nxtiSetErrorCallback(NdNxti* bridge, NdNxtiErrorFn fn);

// The bridge's part of the link callbacks; the owner calls them from its own callbacks.
void nd2nxtiTextValue(NdNxti* bridge, uint16_t id, const void* value, uint32_t type);
void nd2nxtiHexReply(NdNxti* bridge, uint16_t id, const uint8_t* data, uint8_t length,
                     uint8_t flags, int async);
void nd2nxtiStateChange(NdNxti* bridge, uint8_t state);
void nd2nxtiHexEvent(NdNxti* bridge, NdHexEvent event);
