/*
 * Loads the built-in image into a QL2 box through a state machine held in one static record, so
 * one update runs at a time. The tick moves it on: it passes in either a complete answer or an
 * expired timeout, and the state function performs the next step and sets the next wait. Received
 * bytes reach the record through the serial sink, which is installed at the start and removed at
 * the end. The owner has to keep ticking until the busy query returns 0.
 */
#include "nxbusupd/ql2_update.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/ql2.hpp"

#include <unistd.h>

namespace {

constexpr const char* kLog = "ql2_upd";

enum : uint8_t {
    UPDATE_IDLE = 0,
    UPDATE_RESET = 1,     // break and reset line held
    UPDATE_BREAK_END = 3, // box running its loader, break released
    UPDATE_WAKE = 4,      // "UUUUU" sent at 115200 baud
    UPDATE_VERSION = 5,   // 'P' sent at 19200 baud, waiting for the version answer
    UPDATE_PROGRAM = 6,   // a chunk sent, waiting for its acknowledgement
};

enum : int { EV_START = 0, EV_TIMEOUT = 1, EV_REPLY = 4 };

constexpr size_t kChunk = 76;
constexpr uint8_t kAnswerMax = 5;
static_assert(QL2_FW_IMAGE_SIZE % kChunk == 0, "the image goes out in whole chunks");

// Counted in calls of the tick function: a value of 3 expires on the third call.
constexpr uint16_t kResetTicks = 3;
constexpr uint16_t kBreakEndTicks = 2;
constexpr uint16_t kWakeTicks = 4;
constexpr uint16_t kVersionTicks = 101;
constexpr uint16_t kAckTicks = 361;
// The loader needs the reset released for a moment before the break ends, or it starts the
// application instead.
constexpr useconds_t kResetToBreakEndUs = 10000;

// While an answer is awaited, `expected` counts down the bytes still missing and `received` counts
// up the slots filled; with `expected` at 0, incoming bytes are dropped.
struct Ql2UpdateRecord {
    uint16_t timeout;
    uint8_t expected;
    uint8_t state;
    Ql2UpdateDone done;
    uint16_t chunkPos;
    uint8_t received;
    uint8_t rx[kAnswerMax];
    uint8_t replyComplete;
    uint8_t result;
};
Ql2UpdateRecord upd;
Ql2ResetLineFn resetLine;

void setResetLine(int on) {
    if (resetLine)
        resetLine(on);
}

void write(const uint8_t* bytes, size_t count) {
    ql2SerialWrite(bytes, count);
}

// false when the whole image is out.
bool sendChunk() {
    // The 8056 bytes make 106 chunks; the last one starts at 7980 and leaves the position at 8056,
    // where this test ends the transfer.
    if (upd.chunkPos > QL2_FW_IMAGE_SIZE - 1)
        return false;
    write(ql2FirmwareImage.data() + upd.chunkPos, kChunk);
    upd.chunkPos = static_cast<uint16_t>(upd.chunkPos + kChunk);
    return true;
}

// Called before the request is written, so that even a very quick answer is stored from slot 0.
void expect(uint8_t count) {
    upd.received = 0;
    upd.expected = count;
}

void finish(uint8_t result) {
    upd.timeout = 0;
    upd.expected = 0;
    // Nothing that arrives from here on belongs to this update.
    upd.replyComplete = 0;
    upd.result = result;
    nxLogInfo("update", "%s", result == QL2_UPD_OK ? "ok" : "error");
    upd.state = UPDATE_IDLE;
    ql2SerialSetBaudByType(0);
    ql2SerialRouteQl2Update(0);
    // The callback is taken out of the record and called last, with the state already idle, so it
    // may start another update without this function overwriting it. It receives just 0 or 1; the
    // exact code stays available as the result.
    if (Ql2UpdateDone done = upd.done) {
        upd.done = nullptr;
        done(result != QL2_UPD_OK ? 1 : 0);
    }
}

void next(uint8_t state, uint16_t timeout) {
    upd.state = state;
    upd.timeout = timeout;
}

// The sum wraps at 256: 3, 'V', 0x50, 0x40, 0x0C is accepted, since the last three add up to 0x9C.
bool versionAccepted() {
    const uint8_t sum = static_cast<uint8_t>(upd.rx[2] + upd.rx[3] + upd.rx[4]);
    return upd.rx[0] == 3 && upd.rx[1] == 'V' && sum == QL2_LOADER_CHECK_BYTE;
}

void rxSink(const uint8_t* bytes, size_t count) {
    ql2FirmwareUpdateRx(bytes, count);
}

} // namespace

// Each case checks that the event fits its state, acts, and names the next state with its timeout.
// After finish() a case must return at once, because the callback may already have begun a new
// update.
void ql2FirmwareUpdateState(int event) {
    switch (upd.state) {
    case UPDATE_IDLE:
        NX_ASSERT(event == EV_START, "0");
        expect(0);
        upd.replyComplete = 0;
        nxLogInfo(kLog, "sending break and resetting ql2");
        ql2SerialSetBaudByType(2);
        ql2SerialBreakOn(0);
        setResetLine(1);
        ql2SerialRouteQl2Update(1);
        next(UPDATE_RESET, kResetTicks);
        return;
    case UPDATE_RESET:
        NX_ASSERT(event == EV_TIMEOUT, "0");
        nxLogInfo(kLog, "starting ql2");
        setResetLine(0);
        // Blocks the caller for these 10 ms; ticks are too coarse a tool here because the order of
        // the two releases matters.
        usleep(kResetToBreakEndUs);
        nxLogInfo(kLog, "stop breaking");
        ql2SerialBreakOff();
        next(UPDATE_BREAK_END, kBreakEndTicks);
        return;
    case UPDATE_BREAK_END: {
        NX_ASSERT(event == EV_TIMEOUT, "0");
        nxLogInfo(kLog, "sending leave trans mode @115200");
        static const uint8_t wake[] = {'U', 'U', 'U', 'U', 'U'};
        write(wake, sizeof wake);
        next(UPDATE_WAKE, kWakeTicks);
        return;
    }
    case UPDATE_WAKE: {
        NX_ASSERT(event == EV_TIMEOUT, "0");
        nxLogInfo(kLog, "querying version @19200");
        ql2SerialSetBaudByType(1);
        expect(kAnswerMax);
        static const uint8_t query[] = {'P'};
        write(query, sizeof query);
        next(UPDATE_VERSION, kVersionTicks);
        return;
    }
    case UPDATE_VERSION:
        if (event == EV_TIMEOUT) {
            finish(QL2_UPD_NO_VERSION);
            return;
        }
        NX_ASSERT(event == EV_REPLY, "0");
        {
            const uint8_t pos = upd.received;
            NX_ASSERT(pos == 5);
        }
        if (!versionAccepted()) {
            nxLogWarning(kLog, "invalid version received");
            finish(QL2_UPD_BAD_VERSION);
            return;
        }
        nxLogInfo(kLog, "got version, sending firmware");
        upd.chunkPos = 0;
        // Every chunk is answered by a single byte, so one is awaited before the chunk goes out.
        expect(1);
        sendChunk();
        next(UPDATE_PROGRAM, kAckTicks);
        return;
    case UPDATE_PROGRAM:
        if (event == EV_TIMEOUT) {
            nxLogWarning(kLog, "programming timed out");
            finish(QL2_UPD_NO_ACK);
            return;
        }
        NX_ASSERT(event == EV_REPLY, "0");
        if (upd.rx[0] != 'N') {
            nxLogError(kLog, "invalid programming response");
            finish(QL2_UPD_BAD_ACK);
            return;
        }
        nxLogInfo(kLog, "sending more data..");
        expect(1);
        // Tried only after an 'N', so success means that the last chunk was acknowledged too. The
        // byte awaited just above is then cancelled by finish().
        if (!sendChunk()) {
            nxLogInfo(kLog, "update succesfull (needs reset though)");
            finish(QL2_UPD_OK);
            return;
        }
        next(UPDATE_PROGRAM, kAckTicks);
        return;
    default:
        NX_ASSERT(false, "0"); // a state this table does not have
    }
}

void ql2SerialRouteQl2Update(int on) {
    ql2SerialSetRxSink(on ? rxSink : nullptr);
}

// Must not be called while an update runs; the assertion checks this before the callback is
// replaced.
void ql2FirmwareUpgrade(Ql2UpdateDone done) {
    const uint8_t updateState = upd.state;
    NX_ASSERT(updateState == UPDATE_IDLE);
    upd.done = done;
    ql2FirmwareUpdateState(EV_START);
}

int ql2FirmwareUpdateBusy() {
    return upd.state != UPDATE_IDLE;
}

void ql2FirmwareUpdateTick() {
    // An answer that is complete when the tick comes was in time: it is taken before the
    // timeout is counted.
    if (upd.replyComplete) {
        // Cleared before the call, since clearing it afterwards would wipe out an answer completed
        // in the meantime.
        upd.replyComplete = 0;
        ql2FirmwareUpdateState(EV_REPLY);
        return;
    }
    // A timeout of 0 means that no wait is running, and the count stays there instead of wrapping.
    if (upd.timeout != 0 && --upd.timeout == 0)
        ql2FirmwareUpdateState(EV_TIMEOUT);
}

// Only collects; the state moves on in the next tick. Of six bytes arriving for a five-byte
// answer, the sixth is dropped, and the limit on `received` keeps writes inside the array.
void ql2FirmwareUpdateRx(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (upd.expected == 0 || upd.received >= kAnswerMax)
            continue;
        upd.rx[upd.received++] = bytes[i];
        if (--upd.expected == 0) {
            upd.replyComplete = 1;
            pltScheduleUpdate();
        }
    }
}

// Written only when an update finishes, so during a run it still shows the previous outcome.
int ql2FirmwareUpdateResult() {
    return upd.result;
}

// Without a function, the reset steps are skipped and the sequence runs on unchanged.
void ql2FirmwareUpdateSetResetLine(Ql2ResetLineFn fn) {
    resetLine = fn;
}
