// Address claim (J1939-81): claim the preferred address after a random delay, wait 250 ms for
// a contest once the own claim came back through the loopback, and move on to the next address
// when a node with a lower NAME holds it.
#include "J1939/J1939_acl.hpp"

#include "J1939/J1939_sf.hpp"
#include "J1939/J1939_tx.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"

#include <event2/event.h>

J1939Device j1939DefaultDevice{};
J1939Device* j1939Device = &j1939DefaultDevice;

namespace {
constexpr uint32_t J1939_ID_CLAIM = 0x18EEFF00; // priority 6, PGN 60928, to 255

// A running claim timer is checked on each update, but the update event is not re-armed in a
// loop to do so: one timer event wakes the loop when the earliest node timer is due. With
// several nodes the earliest deadline wins; a later one is re-armed by the update it causes.
struct J1939AclWake {
    event_base* base = nullptr;
    event* ev = nullptr; // lives as long as the process, like the loop's other events
    NxTime deadline = 0; // program-start microseconds, valid while ev is pending
};
J1939AclWake j1939AclWake;

void j1939AclWakeCb(evutil_socket_t, short, void*) {
    pltScheduleUpdate();
}

void j1939AclWakeIn(unsigned ms) {
    event_base* base = pltEventBase();
    if (base == nullptr) {
        return;
    }
    J1939AclWake& w = j1939AclWake;
    if (w.base != base) {
        w.base = base;
        w.ev = evtimer_new(base, j1939AclWakeCb, nullptr);
    }
    if (w.ev == nullptr) {
        // The next tick's update checks the timer; the claim is late, never lost.
        return;
    }
    NxTime now;
    nxTimeElapsed(&now);
    const NxTime deadline = now + static_cast<NxTime>(ms) * 1000;
    if (evtimer_pending(w.ev, nullptr) && w.deadline <= deadline) {
        return;
    }
    const timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000) * 1000};
    if (evtimer_add(w.ev, &tv) == 0) {
        w.deadline = deadline;
    }
}

J1939Device& dev() {
    NX_ASSERT(j1939Device != nullptr, "j1939Device != ((void *)0)");
    return *j1939Device;
}

void j1939AclSetSendClaim() {
    dev().flags |= J1939_ACL_F_SEND_CLAIM;
    pltScheduleUpdate();
}

// The next address up, 251 wrapping to 0; 254 and CANNOT_CLAIM once every address was tried.
void j1939AclNextAddress() {
    J1939Device& d = dev();
    d.nad = d.nad >= J1939_ADDR_MAX_VALID ? 0 : static_cast<uint8_t>(d.nad + 1);
    if (d.nad == d.claimStart) {
        d.nad = J1939_ADDR_NULL;
        j1939AclRandomDelay();
        d.state = J1939_ACL_CANNOT_CLAIM;
        return;
    }
    d.flags |= J1939_ACL_F_SEND_CLAIM;
    d.timerMs = J1939_ACL_TIMER_STOPPED;
    d.state = J1939_ACL_CLAIM_SENT;
}
} // namespace

void j1939AclInit(void) {
    J1939Device& d = dev();
    d.flags = 0;
    d.state = J1939_ACL_OFF;
    d.timerMs = J1939_ACL_TIMER_STOPPED;
}

void j1939AclEnable(void) {
    J1939Device& d = dev();
    if (d.state != J1939_ACL_OFF) {
        return;
    }
    if (d.nad > J1939_ADDR_MAX_VALID) {
        d.nad = J1939_ADDR_MAX_VALID;
        d.flags |= J1939_ACL_F_CHANGED;
    }
    d.claimStart = d.nad;
    d.state = J1939_ACL_DELAY;
    j1939AclRandomDelay();
}

void j1939AclSetAddress(uint8_t address) {
    J1939Device& d = dev();
    if (address > J1939_ADDR_MAX_VALID) {
        return;
    }
    d.flags = J1939_ACL_F_SEND_CLAIM | (address != d.nad ? J1939_ACL_F_CHANGED : 0);
    d.state = J1939_ACL_CLAIM_SENT;
    d.claimStart = address;
    d.nad = address;
    d.timerMs = J1939_ACL_TIMER_STOPPED;
}

void j1939AclEvent(J1939AclEvent event) {
    J1939Device& d = dev();
    if (d.state == J1939_ACL_OFF) {
        return;
    }
    const bool claimedFlag = d.flags & J1939_ACL_F_CLAIMED;
    const bool contestable = d.state == J1939_ACL_CONTEST || d.state == J1939_ACL_CLAIMED ||
                             (d.state == J1939_ACL_DELAY && claimedFlag);
    if (event == J1939_ACL_EV_RESTART) {
        if (claimedFlag) {
            d.flags = J1939_ACL_F_LOST;
        }
        d.state = J1939_ACL_DELAY;
        j1939AclRandomDelay();
    } else if (event == J1939_ACL_EV_WON && contestable) {
        j1939AclSetSendClaim();
    } else if (event == J1939_ACL_EV_LOST && contestable) {
        if (claimedFlag) {
            d.flags = J1939_ACL_F_LOST;
        }
        j1939AclNextAddress();
    }

    switch (d.state) {
    case J1939_ACL_CANNOT_CLAIM:
        if (event == J1939_ACL_EV_REQUEST) {
            j1939AclRandomDelay();
        } else if (event == J1939_ACL_EV_TIMER) {
            d.flags |= J1939_ACL_F_SEND_CLAIM; // a claim from 254
        }
        break;
    case J1939_ACL_DELAY:
        if (event == J1939_ACL_EV_TIMER) {
            d.state = J1939_ACL_CLAIM_SENT;
            j1939AclSetSendClaim();
        }
        break;
    case J1939_ACL_CLAIM_SENT:
        if (event == J1939_ACL_EV_OWN_CLAIM) {
            j1939AclTimerStart(J1939_ACL_CONTEST_MS);
            d.state = J1939_ACL_CONTEST;
        }
        break;
    case J1939_ACL_CONTEST:
        if (event == J1939_ACL_EV_TIMER) {
            if (d.nad != d.claimStart) {
                d.flags |= J1939_ACL_F_CHANGED;
            }
            d.flags |= J1939_ACL_F_CLAIMED;
            d.state = J1939_ACL_CLAIMED;
            if (d.flags & J1939_ACL_F_REQUESTED) {
                j1939AclSetSendClaim();
            }
            d.claimStart = d.nad;
        }
        break;
    case J1939_ACL_CLAIMED:
        if (event == J1939_ACL_EV_REQUEST) {
            j1939AclSetSendClaim();
        }
        break;
    default:
        break;
    }

    if (event == J1939_ACL_EV_REQUEST && !(d.flags & J1939_ACL_F_SEND_CLAIM)) {
        d.flags |= J1939_ACL_F_REQUESTED;
    }
}

void j1939AclTick(void) {
    J1939Device& d = dev();
    if (!(d.flags & J1939_ACL_F_CLAIMED) || d.claimRepeat == 0) {
        return;
    }
    if (--d.claimRepeat == 0) {
        d.flags |= J1939_ACL_F_SEND_CLAIM;
    }
}

void j1939AclUpdate(void) {
    J1939Device& d = dev();
    if (d.flags & J1939_ACL_F_PASSIVE) {
        return;
    }
    if (d.timerMs != J1939_ACL_TIMER_STOPPED) {
        const uint16_t passed = nxClockMsSince(d.timerStart);
        if (passed > d.timerMs) {
            d.timerMs = J1939_ACL_TIMER_STOPPED;
            j1939AclEvent(J1939_ACL_EV_TIMER);
        } else {
            j1939AclWakeIn(static_cast<unsigned>(d.timerMs - passed) + 1);
        }
    }
    if ((d.flags & J1939_ACL_F_SEND_CLAIM) && j1939AclSendClaim()) {
        d.flags &= static_cast<uint8_t>(~(J1939_ACL_F_SEND_CLAIM | J1939_ACL_F_REQUESTED));
        d.claimRepeat = J1939_ACL_REPEAT_TICKS;
    }
}

int j1939AclSendClaim(void) {
    J1939Sf* sf = j1939SfTxAlloc();
    if (sf == nullptr) {
        return 0;
    }
    sf->msg.msgId = J1939_ID_CLAIM;
    sf->msg.flags |= J1939_MSG_F_LOOPBACK | J1939_MSG_F_CLAIM;
    j1939MsgOutBind(&sf->msg);
    j1939OutName(&dev().name);
    j1939SfTxEnd();
    return 1;
}

void j1939AclRxClaim(void) {
    J1939Device& d = dev();
    const J1939Msg* msg = j1939RxMsg();
    if (msg == nullptr || (d.flags & J1939_ACL_F_PASSIVE) || j1939IdSa(msg->msgId) != d.nad) {
        return;
    }
    J1939Name name;
    j1939InName(&name);
    if (nxInStreamCurrent()->overflow) {
        return; // shorter than a NAME
    }
    const int order = j1939NameCompare(&d.name, &name);
    if (msg->flags & J1939_MSG_F_BUS) {
        if (order == 0) {
            j1939AclEvent(J1939_ACL_EV_RESTART);
        }
        return;
    }
    j1939AclEvent(order == 0  ? J1939_ACL_EV_OWN_CLAIM
                  : order > 0 ? J1939_ACL_EV_WON
                              : J1939_ACL_EV_LOST);
}

void j1939AclRxFrame(J1939Msg*) {}

void j1939AclRandomDelay(void) {
    // 0 to 152 ms: J1939-81 asks for a pseudo-random delay of 0 to 153 ms before claiming,
    // so that nodes powered up together do not claim in the same instant.
    j1939AclTimerStart(static_cast<uint8_t>(nxRandomByte() * 6 / 10));
}

void j1939AclTimerStart(uint8_t ms) {
    J1939Device& d = dev();
    d.timerMs = ms;
    d.timerStart = nxClockMs16();
    if (ms != J1939_ACL_TIMER_STOPPED) {
        j1939AclWakeIn(static_cast<unsigned>(ms) + 1);
    }
}
