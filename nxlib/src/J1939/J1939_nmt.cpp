/*
 * Tracks the other nodes of the bus in one linked table and moves each entry between ready, being
 * verified and lost. Address claims come in through j1939NmtData, which refreshes, re-addresses or
 * adds entries. Between ticks, j1939NmtMarkSeen records the source addresses heard; j1939NmtTick
 * turns these marks into timer reloads, counts down, sends the requests and then clears the marks.
 * An entry keeps its place in the list when its device goes silent, so pointers to it stay usable
 * until j1939NmtReset drops the table.
 */
#include "J1939/J1939_nmt.hpp"

#include "J1939/J1939_hooks.hpp"
#include "J1939/J1939_sf.hpp"
#include "plt/nx_log.hpp"

#include <cstring>

namespace {
struct J1939Nmt {
    NxCanDevice* first = nullptr; // newest first; entries are never removed
    unsigned count = 0;
    bool fullLogged = false;
    bool claimsRequested = false;
    uint32_t seen[256 / 32] = {}; // one bit per source address, cleared every tick
};
J1939Nmt j1939Nmt;

constexpr uint8_t J1939_NMT_LOW_NIBBLE = 0x0F;

bool j1939NmtSeen(uint8_t address) {
    // Word address / 32, bit address % 32: address 35 is bit 3 of word 1.
    return j1939Nmt.seen[address / 32] & (1u << (address % 32));
}

int j1939NmtRequestClaimFrom(uint8_t address) {
    return j1939SendRequest(address, 0, static_cast<uint16_t>(J1939_PGN_CLAIM));
}

NxCanDevice* j1939NmtAdd(const J1939Name* name, uint8_t address) {
    if (j1939Nmt.count >= J1939_NMT_MAX_DEVICES) {
        // A full table meets each further new NAME again with every claim, so the error is logged
        // once until j1939NmtReset.
        if (!j1939Nmt.fullLogged) {
            j1939Nmt.fullLogged = true;
            nxLogError("j1939", "device table full (%u devices), ignoring new NAMEs",
                       J1939_NMT_MAX_DEVICES);
        }
        return nullptr;
    }
    NxCanDevice* entry = j1939NmtDevAlloc(name);
    if (entry == nullptr) {
        return nullptr;
    }
    entry->timeout = J1939_NMT_TIMEOUT;
    entry->name = *name;
    entry->flags = 0;
    entry->nad = address;
    // A new entry is not ready at once: j1939NmtDevReady holds it back for 7 ticks, 350 ms.
    entry->settle = J1939_NMT_SETTLE;
    entry->next = j1939Nmt.first;
    j1939Nmt.first = entry;
    j1939Nmt.count++;
    j1939NmtDevAdded(entry);
    return entry;
}
} // namespace

void j1939NmtData(void) {
    const J1939Msg* msg = j1939RxMsg();
    if (msg == nullptr) {
        return;
    }
    const uint8_t address = j1939IdSa(msg->msgId);
    J1939Name name;
    j1939InName(&name);
    // The stream reports a short message only after the read, so name must not be used before this
    // test.
    if (nxInStreamCurrent()->overflow) {
        return; // shorter than a NAME
    }
    NxCanDevice* holder = j1939NmtFindByAddress(address);
    if (holder != nullptr) {
        // The low word must match completely, the high word only in the bits of the mask. A device
        // that merely changed its instance is therefore not taken for a rival for its own address.
        const bool same = holder->name.low.w == name.low.w &&
                          (holder->name.high.w & J1939_NMT_SAME_DEVICE_MASK) ==
                              (name.high.w & J1939_NMT_SAME_DEVICE_MASK);
        if (same) {
            if ((holder->name.high.w & 0xFF) != (name.high.w & 0xFF)) {
                holder->name.high.w = name.high.w;
                holder->flags |= J1939_NMT_F_INSTANCE;
            }
            // Must come before the low nibble is cleared, as that wipes both flags: a device
            // coming back has to settle again, a routine claim does not interrupt readiness.
            if (holder->flags & (J1939_NMT_F_LOST | J1939_NMT_F_VERIFY)) {
                holder->settle = J1939_NMT_SETTLE;
            }
            // The low nibble holds the request count, LOST and VERIFY; INSTANCE and RETRY lie
            // above it and survive.
            holder->flags &= static_cast<uint8_t>(~J1939_NMT_LOW_NIBBLE);
            return;
        }
        // A contest for the address: the lower NAME keeps it.
        if (j1939NameCompare(&holder->name, &name) > 0) {
            return;
        }
        // The loser holds no valid address until it claims again (252 is none; 0 would be
        // a real node's address).
        holder->nad = J1939_ADDR_NONE;
        holder->flags |= J1939_NMT_F_VERIFY;
        holder->timeout = J1939_NMT_TIMEOUT;
    }
    // The NAME is known under another address, or under none after a lost contest: the entry moves
    // instead of being added twice.
    NxCanDevice* moved = j1939NmtFindByName(&name);
    if (moved != nullptr) {
        moved->flags &= static_cast<uint8_t>(~J1939_NMT_LOW_NIBBLE);
        moved->timeout = J1939_NMT_TIMEOUT;
        moved->nad = address;
        moved->settle = J1939_NMT_SETTLE;
        return;
    }
    j1939NmtAdd(&name, address);
}

// Traffic alone brings a lost device back only as far as VERIFY, with the request count at 0.
// While VERIFY is set the timer is left running, so that a claim is still asked for.
void j1939NmtAlive(NxCanDevice* entry) {
    if (entry == nullptr) {
        return;
    }
    if (entry->flags & J1939_NMT_F_LOST) {
        entry->flags =
            static_cast<uint8_t>((entry->flags & ~J1939_NMT_LOW_NIBBLE) | J1939_NMT_F_VERIFY);
        entry->timeout = J1939_NMT_TIMEOUT;
    } else if (!(entry->flags & J1939_NMT_F_VERIFY)) {
        entry->timeout = J1939_NMT_TIMEOUT;
    }
}

// With no sign of life the first request goes out after 200 ticks, two more follow 20 ticks apart,
// and 20 ticks after the third the device is lost: 260 ticks, 13 s.
void j1939NmtTick(void) {
    for (NxCanDevice* e = j1939Nmt.first; e != nullptr; e = e->next) {
        if (j1939NmtSeen(e->nad)) {
            j1939NmtAlive(e);
        }
        if (e->flags & J1939_NMT_F_LOST) {
            continue;
        }
        if (e->settle != 0) {
            e->settle--;
        }
        // A timer at 0 is stopped; testing it first keeps the 8-bit counter from wrapping to 255.
        if (e->timeout != 0 && --e->timeout == 0) {
            e->flags |= J1939_NMT_F_VERIFY;
            const uint8_t sent = e->flags & J1939_NMT_F_REQUESTS;
            if (sent < J1939_NMT_MAX_REQUESTS) {
                if (j1939NmtRequestClaimFrom(e->nad)) {
                    e->flags &= static_cast<uint8_t>(~J1939_NMT_F_RETRY);
                } else {
                    e->flags |= J1939_NMT_F_RETRY;
                }
                // The attempt counts even when it was not queued. sent is at most 2 here, so the
                // sum fits the two count bits and cannot spill into LOST.
                e->flags = static_cast<uint8_t>((e->flags & ~J1939_NMT_F_REQUESTS) | (sent + 1));
                e->timeout = J1939_NMT_REQ_TIMEOUT;
            } else {
                e->flags |= J1939_NMT_F_LOST | J1939_NMT_F_VERIFY;
            }
        } else if ((e->flags & J1939_NMT_F_RETRY) && j1939NmtRequestClaimFrom(e->nad)) {
            // A late success restarts the wait for the answer without raising the request count.
            e->flags &= static_cast<uint8_t>(~J1939_NMT_F_RETRY);
            e->timeout = J1939_NMT_REQ_TIMEOUT;
        }
    }
    std::memset(j1939Nmt.seen, 0, sizeof j1939Nmt.seen);
}

void j1939NmtMarkSeen(uint8_t address) {
    j1939Nmt.seen[address / 32] |= 1u << (address % 32);
}

int j1939NmtDevReady(const NxCanDevice* entry) {
    return entry != nullptr && !(entry->flags & (J1939_NMT_F_LOST | J1939_NMT_F_VERIFY)) &&
           entry->settle == 0;
}

NxCanDevice* j1939NmtFindByName(const J1939Name* name) {
    for (NxCanDevice* e = j1939Nmt.first; e != nullptr; e = e->next) {
        if (j1939NameCompare(&e->name, name) == 0) {
            return e;
        }
    }
    return nullptr;
}

NxCanDevice* j1939NmtFindByAddress(uint8_t address) {
    for (NxCanDevice* e = j1939Nmt.first; e != nullptr; e = e->next) {
        if (e->nad == address) {
            return e;
        }
    }
    return nullptr;
}

NxCanDevice* j1939NmtFirst(void) {
    return j1939Nmt.first;
}

void j1939NmtRequestClaims(void) {
    if (j1939Nmt.claimsRequested) {
        return;
    }
    // The request fails while this node has no claimed address; the flag then stays clear and the
    // next call tries again.
    if (j1939NmtRequestClaimFrom(J1939_ADDR_GLOBAL)) {
        j1939Nmt.claimsRequested = true;
    }
}

void j1939NmtReset(void) {
    j1939Nmt = J1939Nmt{};
}
