/*
 * Puts a fake driver under the CAN layer: fakeCanOpen stores the test's state and registers the
 * driver, and enumeration fills one interface with callbacks that take reads from the inbox and
 * append sends to a log. State, interface and driver are file-wide, so one fake bus exists at a
 * time and the state must outlive its use.
 */
#include "tests/support/can/fake_can_driver.hpp"

#include "J1939/J1939.hpp"
#include "canhw/canhw.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace cantest {

namespace {

FakeCanState* state = nullptr;
NxCanhwInterface fakeItf;
NxCanhwDriver fakeDriver;

int fakeOpen(NxCanhwInterface*) {
    return 1;
}
int fakeBitrate(NxCanhwInterface*, int) {
    return 1;
}
int fakeBusOn(NxCanhwInterface*, NxCanhwRxNotify) {
    return 1;
}

int fakeRead(NxCanhwInterface*, J1939Msg* frame) {
    if (state->inbox.empty()) {
        return 0;
    }
    const FakeFrame f = state->inbox.front();
    state->inbox.pop_front();
    frame->msgId = f.id;
    frame->length = static_cast<uint16_t>(f.data.size());
    frame->flags = f.flags;
    frame->timestamp = state->nowUs;
    // An empty frame copies nothing: a null source is no valid copy even of zero bytes.
    if (!f.data.empty()) {
        std::memcpy(j1939MsgData(frame), f.data.data(), std::min<size_t>(f.data.size(), 8));
    }
    return 1;
}

int fakeSend(NxCanhwInterface*, J1939Msg* frame) {
    // The pass count runs down before the refusal count: with refuseAfter 2 and refuseSends 1, two
    // sends go out, the third is refused and the fourth goes out.
    if (state->refuseAfter > 0) {
        state->refuseAfter--;
    } else if (state->refuseSends > 0) {
        state->refuseSends--;
        return 0;
    }
    const uint8_t* d = j1939MsgDataConst(frame);
    state->sent.push_back({frame->msgId, std::vector<uint8_t>(d, d + frame->length), frame->flags});
    return 1;
}

int fakeName(NxCanhwInterface*, char* buffer, size_t size) {
    return std::snprintf(buffer, size, "%s", state->interfaceName.c_str());
}
int fakeDescription(NxCanhwInterface*, char* buffer, size_t size) {
    return std::snprintf(buffer, size, "fake0");
}

void fakeEnumerate() {
    fakeItf = NxCanhwInterface{};
    fakeItf.open = fakeOpen;
    fakeItf.setBitrate = fakeBitrate;
    fakeItf.busOn = fakeBusOn;
    fakeItf.driverRead.fn.frame = fakeRead;
    fakeItf.driverSend.fn.frame = fakeSend;
    fakeItf.name = fakeName;
    fakeItf.description = fakeDescription;
    fakeItf.flags = NXCANHW_IF_RAW | NXCANHW_IF_VIRTUAL;
    nxCanhwHostTable()->initInterface(&fakeDriver, &fakeItf);
}

} // namespace

// The state is set first because the callbacks use it without a null check. Enumeration must
// follow registration and precede selection, since fakeEnumerate is what sets up the interface.
void fakeCanOpen(FakeCanState* s) {
    state = s;
    nxCanhwReset();
    nxCanhwInit();
    fakeDriver = NxCanhwDriver{};
    fakeDriver.enumerate = fakeEnumerate;
    fakeDriver.name = "fake";
    nxCanhwAddDriver(&fakeDriver);
    nxCanhwEnumerate();
    nxCanhwSelectByName("fake:0");
    canOpen();
}

} // namespace cantest
