/*
 * Runs the QL3 firmware update as a state machine over the shared serial port, with one record
 * holding the whole progress. Each step sends a request, arms a timeout and waits; the tick later
 * feeds the state machine either a completed answer or the expired timeout, and that event picks
 * the next step. Received bytes are unescaped and collected one at a time, but handled only from
 * the tick. Before the first write, the file's EEPROM lines are merged in memory with calibration
 * read from the box. Every end of a started update passes through one function, which either
 * begins another access try or returns the port and reports the result.
 */
#include "nxbusupd/ql3_update.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/ql2.hpp"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kLog = "ql3_upd";

// The numbers do not give the running order. From the bootloader the path is access, baud,
// autobaud, key codes, key setup, then EEPROM reading. From the application it is identifiers,
// reprogram, key setup, version, baud, autobaud, then EEPROM reading. Both continue with
// calibration map, EEPROM writing, code writing and application start.
enum : uint8_t {
    UPDATE_IDLE = 0,
    ST_START = 1,
    ST_RESET = 2,     // waiting for a person to reset the box
    ST_ACCESS = 3,    // sending the access pattern
    ST_GET_IDS = 4,   // identifier request to the application
    ST_REPROGRAM = 5, // the application jumps to its bootloader
    ST_VERSION = 6,   // version request
    ST_KEY_SETUP = 7, // key and response type sent
    ST_KEY_CODES = 8, // key code request
    ST_BAUD = 9,      // baud-rate change requested
    ST_AUTOBAUD = 10, // autobaud string sent at the new rate
    ST_EEPROM = 11,   // reading the box's EEPROM, block by block
    ST_CAL_MAP = 12,  // reading the box's calibration map
    ST_WRITE_EEPROM = 13,
    ST_WRITE_CODE = 14,
    ST_START_APP = 15,
};

// EV_FRAME stands for a completed bootloader frame, and also for the identifiers having arrived
// from the application, which come through a callback and leave nothing in the receiver.
enum : int {
    EV_START_RESET = 0,
    EV_FROM_BOOTLOADER = 1,
    EV_FROM_APPLICATION = 2,
    EV_TIMEOUT = 3,
    EV_FRAME = 6,
};

// The first payload byte of a request. Answers do not echo it but carry a letter of their own: 'V'
// for the version, 'I' for key codes, 'O' for EEPROM values, 'C' for the calibration map and 'N'
// for an accepted write.
enum : uint8_t {
    REQ_KEY_SETUP = 0,
    REQ_WRITE_CODE = 1,
    REQ_WRITE_EEPROM = 2,
    REQ_KEY_CODES = 3,
    REQ_CAL_MAP = 4,
    REQ_VERSION = 5,
    REQ_START_APP = 7,
    REQ_EEPROM_VALUES = 8,
    REQ_BAUD = 9,
};

// Timeouts in 50 ms ticks.
constexpr uint16_t kResetTicks = 4;
constexpr uint16_t kAccessTicks = 2;
constexpr uint16_t kGetIdsTicks = 500;
constexpr uint16_t kReprogramTicks = 6;
constexpr uint16_t kKeySetupTicks = 16;
constexpr uint16_t kVersionTicks = 4;
constexpr uint16_t kKeyCodesTicks = 4;
constexpr uint16_t kBaudTicks = 10;
constexpr uint16_t kAutobaudTicks = 4;
constexpr uint16_t kEepromValuesTicks = 5;
constexpr uint16_t kCalMapTicks = 4;
constexpr uint16_t kWriteEepromTicks = 16;
constexpr uint16_t kWriteCodeTicks = 32;
constexpr uint16_t kStartAppTicks = 16;

constexpr uint8_t kGetIdsRetries = 3;
// Counts resends after the first pattern. With 2 ticks each, one round gives up after 101
// timeouts, which is 202 ticks or about 10 seconds.
constexpr uint8_t kAccessAttempts = 100;
constexpr uint8_t kRetriesAfterNoAccess = 2;

// The length byte on the wire has its top bit set, which leaves seven bits for the payload length.
constexpr size_t kMaxPayload = 127;
constexpr size_t kRxMax = 128;
constexpr size_t kEepromLines = 4;
// Bytes ahead of the 64 data bytes in an EEPROM line. Offsets 2 to 5 of them are overwritten with
// the box's id2 when the line is sent.
constexpr size_t kEepromHead = 6;
constexpr size_t kEepromBlock = 64;
constexpr size_t kEepromLineLength = kEepromHead + kEepromBlock;
// A line goes out behind its request code in one frame.
constexpr size_t kMaxLineLength = kMaxPayload - 1;
constexpr uint16_t kBootblockType = 16;
// Text of up to 119 characters and its terminator fit the buffer. As odd lengths give no bytes,
// the longest usable nonce is 118 digits, or 59 bytes, which is what kNonceTextMax / 2 reserves in
// the payload.
constexpr size_t kNonceTextMax = 119;
// Addresses of the box's own calibration that survive when the box has no firmware to say which.
constexpr size_t kFullMergeFirst = 226;
constexpr size_t kFullMergeLast = 235;

// Collects one frame. `expected` counts the bytes still to come and `stored` those already in
// `frame`; both include the checksum but neither the start and length bytes nor the escape bytes.
// Once a frame is complete `receiving` drops to 0, so later bytes cannot overwrite it before the
// tick has read it.
struct Receiver {
    uint8_t receiving;
    uint8_t startSeen;
    uint8_t escapePending;
    uint8_t expected;
    uint8_t stored;
    uint8_t frame[kRxMax];
    uint8_t frameReady;
};

// State of the one update that can run at a time. `lines` is borrowed from the caller and
// `eepromLines` points into its buffer, so that buffer must stay in place until `done` is called.
// `info` is filled by the identifier request or by the key code answer, depending on the path, and
// is needed from key setup onwards.
struct Ql3UpdateRecord {
    uint8_t state;
    uint16_t timeout;
    uint8_t fromApplication;
    uint8_t attempts;
    uint8_t retries;
    int counter; // EEPROM block or line, or code lines left
    KffLines* lines;
    int part;
    Ql3UpdateDone done;
    Ql3BootInfo info;
    uint8_t eeprom[QL3_EEPROM_SIZE];
    uint8_t calMap[QL3_CAL_MAP_SIZE];
    uint8_t calMapSize;
    uint32_t firmwareBefore;
    uint8_t* eepromLines[kEepromLines]; // inside the line buffer
    uint16_t eepromLineLength[kEepromLines];
    Receiver rx;
};
Ql3UpdateRecord upd;

// ---- Frames --------------------------------------------------------------------------------

void restartReceiver() {
    // This also wipes the last answer. A state must therefore take what it needs from the frame
    // before it sends its next request.
    upd.rx = Receiver{};
    upd.rx.receiving = 1;
}

void routeToBootloader() {
    ql2SerialRouteQl3Update(1);
}

// Sends bytes without framing, as the access pattern and the autobaud string need. The receiver is
// armed before the write so that a quick answer is not missed. No timeout is set here; the caller
// does that.
void writeRaw(const uint8_t* bytes, size_t count) {
    restartReceiver();
    ql2SerialWrite(bytes, count);
}

// Builds the frame: 0x00, the length with its top bit set, the payload, then a checksum that
// brings the byte sum to zero. A 0x00 inside the frame is followed by 0x80, so that it cannot be
// taken for a start. The request for EEPROM block 1, payload 08 40 00, goes out as 00 83 08 40 00
// 80 B8. The wire buffer allows for every payload byte and the checksum being doubled.
void sendPayload(const uint8_t* payload, size_t n, uint16_t timeout) {
    NX_ASSERT(n <= kMaxPayload);
    uint8_t wire[2 + 2 * (kMaxPayload + 1)];
    size_t w = 0;
    auto put = [&](uint8_t b) {
        wire[w++] = b;
        if (b == 0x00)
            wire[w++] = 0x80;
    };
    wire[w++] = 0x00;
    // The length counts the payload before escaping and without the checksum; the receiving side
    // adds one for the checksum.
    wire[w++] = static_cast<uint8_t>(0x80 | n);
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum = static_cast<uint8_t>(sum + payload[i]);
        put(payload[i]);
    }
    put(static_cast<uint8_t>(-sum));
    writeRaw(wire, w);
    upd.timeout = timeout;
}

void sendRequest(uint8_t code, uint16_t timeout) {
    sendPayload(&code, 1, timeout);
}

void sendEepromRequest(int block) {
    // Blocks 0 to 3 give the start addresses 0, 64, 128 and 192, which all fit the single address
    // byte.
    const uint8_t payload[] = {REQ_EEPROM_VALUES, static_cast<uint8_t>(block * kEepromBlock), 0};
    sendPayload(payload, sizeof payload, kEepromValuesTicks);
}

void sendLine(uint8_t code, const uint8_t* bytes, size_t length, uint16_t timeout) {
    uint8_t payload[kMaxPayload];
    payload[0] = code;
    memcpy(payload + 1, bytes, length);
    sendPayload(payload, length + 1, timeout);
}

// The last stored byte must be the negated sum of those before it: an 'N' answer is 4E B2, and 4E
// + B2 is 0 modulo 256. The test for an empty frame keeps the index `stored - 1` from wrapping.
bool checksumOk() {
    const Receiver& rx = upd.rx;
    if (rx.stored == 0)
        return false;
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < rx.stored; ++i)
        sum = static_cast<uint8_t>(sum + rx.frame[i]);
    return rx.frame[rx.stored - 1] == static_cast<uint8_t>(-sum);
}

// The answer has this code and at least `payload` payload bytes (its code included).
bool answerIs(uint8_t code, size_t payload) {
    // One is added because `stored` includes the checksum, which is not part of the payload.
    return upd.rx.stored >= payload + 1 && upd.rx.frame[0] == code;
}

// Low byte first: 34 12 reads as 0x1234. There is no bounds check, so the caller must first have
// confirmed with answerIs that the payload reaches this far.
uint16_t u16At(size_t i) {
    return static_cast<uint16_t>(upd.rx.frame[i] | upd.rx.frame[i + 1] << 8);
}

uint32_t u32At(size_t i) {
    return u16At(i) | static_cast<uint32_t>(u16At(i + 2)) << 16;
}

void putU32(uint8_t* bytes, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- The file --------------------------------------------------------------------------------

int partInt(const char* key, int absent) {
    // The fallback is set again on failure, so the result does not depend on what the lookup
    // leaves in `value`.
    int value = absent;
    if (!kffPartParamInt(upd.lines, upd.part, &value, key))
        value = absent;
    return value;
}

// The nonce bytes of the text; none for a text of odd length or with a character that is not a
// hexadecimal digit.
size_t nonceBytes(const char* text, size_t length, uint8_t* out) {
    if (length % 2 != 0)
        return 0;
    for (size_t i = 0; i < length; i += 2) {
        // Both characters are checked first because strtoul alone would also accept a leading
        // space or sign. The pair "1F" becomes the byte 31.
        if (!isxdigit(static_cast<unsigned char>(text[i])) ||
            !isxdigit(static_cast<unsigned char>(text[i + 1])))
            return 0;
        const char pair[3] = {text[i], text[i + 1], 0};
        out[i / 2] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return length / 2;
}

// The part's four EEPROM lines, each long enough for its head and data and short enough for a
// frame, and its code lines, each short enough for a frame: checked before anything is written
// to the box, so that a bad file never leaves it half programmed.
bool fileLinesFit() {
    // Besides checking, this records where the data of each EEPROM line begins and how long it is.
    // The merge and sendEepromLine rely on these entries, so it has to run before both. An EEPROM
    // line must be 70 to 126 bytes long: 6 of head and 64 of data at least, and room for the
    // request code at most.
    const KffPart& part = upd.lines->parts[upd.part];
    size_t at = part.eeprom;
    for (size_t i = 0; i < kEepromLines; ++i) {
        KffLine line{};
        if (!kffLineAt(upd.lines, at, &line) || line.length < kEepromLineLength ||
            line.length > kMaxLineLength) {
            nxLogError(kLog, "EEPROM line %zu of the KFF file has a wrong length", i);
            return false;
        }
        upd.eepromLines[i] = upd.lines->buffer + at + 2;
        upd.eepromLineLength[i] = line.length;
        at = kffLineNext(at, line);
    }
    const int codeLines = partInt("CL", 0);
    at = part.code;
    // At least one code line is checked even when "CL" is absent or zero, because the first code
    // line is sent before the count is looked at.
    for (int i = 0; i < (codeLines > 0 ? codeLines : 1); ++i) {
        KffLine line{};
        if (!kffLineAt(upd.lines, at, &line) || line.length > kMaxLineLength) {
            nxLogError(kLog, "Code line %d of the KFF file is missing or too long", i);
            return false;
        }
        at = kffLineNext(at, line);
    }
    return true;
}

void sendEepromLine(int index) {
    // The id goes into a copy, so the line in the buffer keeps the file's head bytes. Behind the
    // request code it lands at payload offsets 3 to 6, the same place as in the key setup request.
    uint8_t line[kMaxLineLength];
    const size_t length = upd.eepromLineLength[index];
    memcpy(line, upd.eepromLines[index], length);
    putU32(line + 2, upd.info.id2);
    sendLine(REQ_WRITE_EEPROM, line, length, kWriteEepromTicks);
}

// Sends the line at `readPos` and moves on to the next, so each call sends a new line. The
// assertion holds because fileLinesFit has walked the same lines from the same start, and the
// merge replaces only data bytes, not lengths.
void sendCodeLine() {
    KffLine line{};
    const bool there = kffLineAt(upd.lines, upd.lines->readPos, &line);
    NX_ASSERT(there);
    sendLine(REQ_WRITE_CODE, line.data, line.length, kWriteCodeTicks);
    upd.lines->readPos = kffLineNext(upd.lines->readPos, line);
}

// ---- Steps -----------------------------------------------------------------------------------

void next(uint8_t state) {
    upd.state = state;
}

void finish(uint8_t result);

// Enters the bootloader path, for a first start as well as for a retry. Clearing `fromApplication`
// matters on a retry: the later states use it to decide whether key codes must still be fetched.
// The bytes are routed here before the pattern is written, so the answer reaches this receiver.
void startFromBootloader() {
    ql2SerialSetBaudByType(0);
    upd.fromApplication = 0;
    nxLogInfo(kLog, "sending bootloader access string");
    upd.attempts = 0;
    routeToBootloader();
    writeRaw(QL3_ACCESS_PATTERN.data(), QL3_ACCESS_PATTERN.size());
    upd.timeout = kAccessTicks;
    next(ST_ACCESS);
}

void getIDsDone() {
    ql3FirmwareUpdateState(EV_FRAME);
}

void startFromApplication() {
    // The receiver stays disarmed and the port is not rerouted, since the identifiers come through
    // the callback. The callback takes effect only once the state is ST_GET_IDS, which is set
    // last.
    upd.rx = Receiver{};
    upd.fromApplication = 1;
    nxLogInfo(kLog, "Get IDs from bootloader");
    ql3GetIds(&upd.info, getIDsDone, kGetIdsRetries);
    upd.timeout = kGetIdsTicks;
    next(ST_GET_IDS);
}

// Needs `info.id2`, so it runs only after the identifiers or key codes have arrived. The payload
// is the request code, two zero bytes, id2, one byte chosen by the file's "UsedKey", then the
// nonce. A nonce text that does not parse adds no bytes, and the request then has just the 8 fixed
// ones.
void keySetup() {
    nxLogInfo(kLog, "Setup key and response type");
    char nonce[kNonceTextMax + 1];
    const int nonceLength = kffPartParam(upd.lines, upd.part, nonce, sizeof nonce, "Nonce");
    if (nonceLength == 0) {
        nxLogError(kLog, "no Nonce found in KFF file");
        finish(QL3_UPD_FILE);
        return;
    }
    uint8_t payload[8 + kNonceTextMax / 2];
    payload[0] = REQ_KEY_SETUP;
    payload[1] = 0;
    payload[2] = 0;
    putU32(payload + 3, upd.info.id2);
    payload[7] = partInt("UsedKey", 0) != 0 ? 17 : 1;
    const size_t n = nonceBytes(nonce, static_cast<size_t>(nonceLength), payload + 8);
    sendPayload(payload, 8 + n, kKeySetupTicks);
    next(ST_KEY_SETUP);
}

void getEepromValues() {
    nxLogInfo(kLog, "Get eeprom values");
    upd.counter = 0;
    sendEepromRequest(0);
    next(ST_EEPROM);
}

// Serves both paths: the answer to the access pattern and the answer to an explicit version
// request. The function version is payload byte 2, and the type is the upper 12 bits of bytes 3
// and 4, so 00 01 gives 0x0100 >> 4 = 16, the one type accepted.
void versionCheck() {
    if (!checksumOk()) {
        nxLogError(kLog, "RX data checksum error");
        finish(QL3_UPD_RESPONSE);
        return;
    }
    nxLogInfo(kLog, "Got version");
    if (!answerIs('V', 5)) {
        nxLogError(kLog, "No version frame received");
        finish(QL3_UPD_BAD_VERSION);
        return;
    }
    const int functionVersion = upd.rx.frame[2];
    const unsigned type = u16At(3) >> 4;
    // A file without "MinBFV" gives -1, which no version byte can be below, so the check then
    // passes.
    const int minimum = partInt("MinBFV", -1);
    if (functionVersion < minimum) {
        nxLogError(kLog, "Bootblock function version (%d) too old, expected version = (%d)",
                   functionVersion, minimum);
        finish(QL3_UPD_BAD_VERSION);
        return;
    }
    if (type != kBootblockType) {
        nxLogInfo(kLog, "Incompatible bootblock. Bootblock type = 0x%x", type);
        finish(QL3_UPD_BAD_VERSION);
        return;
    }
    nxLogInfo(kLog, "got version, change baudrate to 115200");
    upd.attempts = 0;
    sendRequest(REQ_BAUD, kBaudTicks);
    next(ST_BAUD);
}

void calibrationMapReceived() {
    upd.firmwareBefore = u32At(1);
    // What is left after the code, four version bytes and the checksum, so a frame of 38 stored
    // bytes holds a map of 32. The answer was required to have 5 payload bytes, hence at least 6
    // stored, and the subtraction cannot go below zero.
    const size_t mapSize = upd.rx.stored - 6u;
    if (mapSize > QL3_CAL_MAP_SIZE) {
        nxLogError(kLog, "Device calibration data size bigger than expected");
        finish(QL3_UPD_CALIBRATION);
        return;
    }
    memset(upd.calMap, 0, sizeof upd.calMap);
    memcpy(upd.calMap, upd.rx.frame + 5, mapSize);
    upd.calMapSize = static_cast<uint8_t>(mapSize);
    nxLogInfo(kLog, "got calibration map, send EEPROM values");
    nxLogInfo(kLog, "firmwareVersionBeforeUpdate = %d", static_cast<int>(upd.firmwareBefore));
    const bool full = upd.firmwareBefore == 0 || upd.firmwareBefore == 0xFFFFFFFFu;
    if (full)
        nxLogInfo(kLog, "No firmware found. Complete calibration map needs to be programmed");
    // The line count is checked before the merge, which works on exactly four EEPROM lines.
    const int eepromLines = partInt("EL", 0);
    if (eepromLines != static_cast<int>(kEepromLines)) {
        nxLogError(kLog, "Kff file contains too many EEPROM lines (nFile = %d, nExpected = %d)",
                   eepromLines, static_cast<int>(kEepromLines));
        finish(QL3_UPD_FILE);
        return;
    }
    // This must come before the merge, which works through the line pointers it sets, and before
    // the first EEPROM write.
    if (!fileLinesFit()) {
        finish(QL3_UPD_FILE);
        return;
    }
    KffLine calibration{};
    kffPartCalibration(upd.lines, upd.part, &calibration);
    if (!ql3MergeEeprom(upd.eepromLines, calibration, full, upd.eeprom, upd.calMap,
                        upd.calMapSize)) {
        finish(QL3_UPD_RESPONSE);
        return;
    }
    upd.counter = 0;
    sendEepromLine(0);
    next(ST_WRITE_EEPROM);
}

// Callers must return straight after this: it may already have begun a retry, or `done` may have
// started another update. Only QL3_UPD_NO_ACCESS is retried, the first time with the access
// pattern again and the second time after asking for a reset; the third failure is reported.
void finish(uint8_t result) {
    upd.rx.expected = 0;
    upd.timeout = 0;
    nxLogInfo(kLog, "%s", result == QL3_UPD_OK ? "ok" : "error");
    if (result == QL3_UPD_NO_ACCESS && upd.retries < kRetriesAfterNoAccess) {
        ++upd.retries;
        nxLogInfo(kLog, "Update from application failed, retry from bootloader");
        // The retry starts over from the start state, whichever state gave up.
        upd.state = ST_START;
        ql3FirmwareUpdateState(upd.retries == 1 ? EV_FROM_BOOTLOADER : EV_START_RESET);
        return;
    }
    // The record is idle and the port is back at its first rate and with its usual receiver before
    // `done` runs. `done` is cleared ahead of the call, so it runs once and may itself start a new
    // update.
    upd.state = UPDATE_IDLE;
    upd.rx.receiving = 0;
    upd.rx.frameReady = 0;
    ql2SerialSetBaudByType(0);
    ql2SerialRouteQl3Update(0);
    if (Ql3UpdateDone done = upd.done) {
        upd.done = nullptr;
        done(result);
    }
}

// A frame that the state does not wait for: a late answer, or an acknowledgement that the
// bootloader sends where none is asked for. It must not end the update.
void unexpected(int event) {
    // The running timeout is left alone, so the state still ends by its own timeout if nothing
    // else comes.
    NX_ASSERT(event == EV_FRAME, "0");
    nxLogWarning(kLog, "unexpected frame in state %d ignored", upd.state);
}

// A state that waits for one answer of the code with at least `payload` payload bytes: true when
// it came; a timeout or another answer ends the update with its message.
bool answered(int event, const char* timedOut, uint8_t code, size_t payload, const char* wrong) {
    // On false the update has either ended or is still waiting, and in both cases the calling
    // state just returns. The checksum is tested before the code, so a damaged frame is never
    // interpreted.
    if (event == EV_TIMEOUT) {
        nxLogError(kLog, "%s", timedOut);
        finish(QL3_UPD_TIMEOUT);
        return false;
    }
    if (event != EV_FRAME) {
        unexpected(event);
        return false;
    }
    if (!checksumOk() || !answerIs(code, payload)) {
        nxLogError(kLog, "%s", wrong);
        finish(QL3_UPD_RESPONSE);
        return false;
    }
    return true;
}

} // namespace

// The transition table. Events come from the tick, from the identifier callback, and from the
// start and retry code, which set ST_START first so that a start event is accepted.
void ql3FirmwareUpdateState(int event) {
    switch (upd.state) {
    case UPDATE_IDLE:
    case ST_START:
        if (event == EV_START_RESET) {
            nxLogInfo(kLog, "Please reset QL3");
            upd.timeout = kResetTicks;
            next(ST_RESET);
        } else if (event == EV_FROM_BOOTLOADER) {
            startFromBootloader();
        } else if (event == EV_FROM_APPLICATION) {
            startFromApplication();
        } else {
            unexpected(event);
        }
        return;
    case ST_RESET:
        if (event != EV_TIMEOUT)
            return unexpected(event);
        nxLogInfo(kLog, "Release QL3 reset");
        startFromBootloader();
        return;
    case ST_ACCESS:
        if (event == EV_TIMEOUT) {
            // The resend writes directly instead of through writeRaw, which would restart the
            // receiver every time and drop an answer that is half received.
            if (++upd.attempts <= kAccessAttempts) {
                // At 2400 baud the pattern and the bootloader's answer to it take about as long
                // as the resend period: an answer already arriving is kept.
                if (upd.rx.expected == 0 && !upd.rx.startSeen)
                    restartReceiver();
                ql2SerialWrite(QL3_ACCESS_PATTERN.data(), QL3_ACCESS_PATTERN.size());
                upd.timeout = kAccessTicks;
            } else {
                finish(QL3_UPD_NO_ACCESS);
            }
            return;
        }
        if (event != EV_FRAME)
            return unexpected(event);
        if (!checksumOk()) {
            nxLogError(kLog, "RX data checksum error");
            finish(QL3_UPD_RESPONSE);
        } else if (answerIs('V', 1)) {
            nxLogInfo(kLog, "Access successful");
            versionCheck();
        } else {
            nxLogError(kLog, "No version frame received");
            finish(QL3_UPD_BAD_VERSION);
        }
        return;
    case ST_GET_IDS:
        if (event == EV_TIMEOUT) {
            finish(QL3_UPD_TIMEOUT);
            return;
        }
        if (event != EV_FRAME)
            return unexpected(event);
        if (upd.info.noFirmware) {
            nxLogInfo(kLog, "Start update from application failed");
            finish(QL3_UPD_NO_ACCESS);
            return;
        }
        // The reprogram request is sent while the application still owns the conversation, and
        // only then are the received bytes routed here. The receiver is not armed yet, so they are
        // dropped until key setup sends its request; the 6-tick timeout is what moves the update
        // on.
        ql3StartReprogram();
        routeToBootloader();
        upd.timeout = kReprogramTicks;
        next(ST_REPROGRAM);
        return;
    case ST_REPROGRAM:
        keySetup();
        return;
    case ST_VERSION:
        if (event == EV_TIMEOUT) {
            finish(QL3_UPD_NO_VERSION);
            return;
        }
        if (event != EV_FRAME)
            return unexpected(event);
        versionCheck();
        return;
    case ST_KEY_SETUP:
        if (event == EV_TIMEOUT) {
            nxLogError(kLog, "Setup key and response type timed out");
            finish(QL3_UPD_TIMEOUT);
            return;
        }
        if (event != EV_FRAME)
            return unexpected(event);
        nxLogInfo(kLog, "Setup key and response type done");
        // The paths part here. Coming from the application, version and baud rate are still to be
        // done; coming from the bootloader, both are already behind and reading can start.
        if (upd.fromApplication) {
            nxLogInfo(kLog, "Get version");
            sendRequest(REQ_VERSION, kVersionTicks);
            next(ST_VERSION);
        } else {
            getEepromValues();
        }
        return;
    case ST_KEY_CODES:
        if (!answered(event, "Get key code timed out", 'I', 9, "No Key codes received"))
            return;
        nxLogInfo(kLog, "got key codes");
        // The ids are taken out of the frame before keySetup sends, because sending clears it.
        upd.info.id2 = u32At(1);
        upd.info.id1 = u16At(5);
        upd.info.id0 = u16At(7);
        keySetup();
        return;
    case ST_BAUD:
        // The timeout is the normal way forward here and in ST_AUTOBAUD. A frame that arrives
        // meanwhile is ignored, and the rate is switched only after the full wait of 10 ticks.
        if (event != EV_TIMEOUT)
            return unexpected(event);
        nxLogInfo(kLog, "Send autobaud string");
        ql2SerialSetBaudByType(2);
        writeRaw(QL3_AUTOBAUD.data(), QL3_AUTOBAUD.size());
        upd.timeout = kAutobaudTicks;
        next(ST_AUTOBAUD);
        return;
    case ST_AUTOBAUD:
        if (event != EV_TIMEOUT)
            return unexpected(event);
        nxLogInfo(kLog, "Change baudrate done");
        if (upd.fromApplication) {
            getEepromValues();
        } else {
            nxLogInfo(kLog, "Get keys");
            sendRequest(REQ_KEY_CODES, kKeyCodesTicks);
            next(ST_KEY_CODES);
        }
        return;
    case ST_EEPROM:
        if (!answered(event, "Get EEPROM values timed out", 'O', 1 + kEepromBlock,
                      "Get EEPROM values response error"))
            return;
        // `counter` is the block that was asked for, so block 2 is stored at offset 128. The copy
        // comes before the next request, which clears the frame.
        memcpy(upd.eeprom + upd.counter * kEepromBlock, upd.rx.frame + 1, kEepromBlock);
        if (++upd.counter == static_cast<int>(kEepromLines)) {
            nxLogInfo(kLog, "got eepromValues map, get calibration map");
            upd.counter = 0;
            sendRequest(REQ_CAL_MAP, kCalMapTicks);
            next(ST_CAL_MAP);
        } else {
            sendEepromRequest(upd.counter);
        }
        return;
    case ST_CAL_MAP:
        if (answered(event, "Get calibration map timed out", 'C', 5,
                     "Get calibration map response error"))
            calibrationMapReceived();
        return;
    case ST_WRITE_EEPROM:
        if (!answered(event, "EEPROM programming timed out", 'N', 1, "EEPROM write response error"))
            return;
        if (++upd.counter == static_cast<int>(kEepromLines)) {
            nxLogInfo(kLog, "EEPROM programming done, send program code");
            // The count is loaded and the read position set to the part's first code line before
            // that line is sent; from then on each acknowledgement releases one more.
            upd.counter = partInt("CL", 0);
            upd.lines->readPos = upd.lines->parts[upd.part].code;
            sendCodeLine();
            next(ST_WRITE_CODE);
        } else {
            sendEepromLine(upd.counter);
        }
        return;
    case ST_WRITE_CODE:
        if (!answered(event, "Code programming timed out", 'N', 1, "Code write response error"))
            return;
        // With "CL" at 3, the first line is already out. The acknowledgements find 3, 2 and 1: the
        // first two send another line and the third starts the application. With 0 or less, the
        // one line sent is also the last.
        if (upd.counter-- <= 1) {
            nxLogInfo(kLog, "Code programming done, start QL3 application");
            sendRequest(REQ_START_APP, kStartAppTicks);
            next(ST_START_APP);
        } else {
            sendCodeLine();
        }
        return;
    case ST_START_APP:
        // Silence means success here: no answer within 16 ticks counts as the application having
        // started, while a frame of any content counts as failure.
        if (event == EV_TIMEOUT) {
            nxLogInfo(kLog, "Program start done");
            finish(QL3_UPD_OK);
            return;
        }
        if (event != EV_FRAME)
            return unexpected(event);
        nxLogError(kLog, checksumOk() ? "Program start failed" : "Run program response error");
        finish(QL3_UPD_RESPONSE);
        return;
    default:
        NX_ASSERT(false, "0"); // a state this table does not have
    }
}

// Starts an update of one part of the file; mode 0 begins at the bootloader and mode 1 at the
// running application. The whole record is reset, so it must be idle. The first request goes out
// within this call, and the rest is driven by the tick.
void ql3FirmwareUpdate(int mode, KffLines* lines, int part, Ql3UpdateDone done) {
    const uint8_t updateState = upd.state;
    NX_ASSERT(updateState == UPDATE_IDLE);
    NX_ASSERT(lines && part >= 0 && part < lines->partsRead);
    upd = Ql3UpdateRecord{};
    upd.done = done;
    upd.lines = lines;
    upd.part = part;
    upd.state = ST_START;
    upd.retries = 0;
    if (mode == 0) {
        ql3FirmwareUpdateState(EV_FROM_BOOTLOADER);
    } else if (mode == 1) {
        ql3FirmwareUpdateState(EV_FROM_APPLICATION);
    } else {
        // Any other mode touches neither the port nor the box, and `done` is called with 1 before
        // this function returns.
        upd.state = UPDATE_IDLE;
        upd.done = nullptr;
        if (done)
            done(1);
    }
}

int ql3FirmwareUpdateBusy() {
    return upd.state != UPDATE_IDLE;
}

void ql3FirmwareUpdateTick() {
    // An answer that is complete when the tick comes was in time: it is taken before the
    // timeout is counted, which would otherwise resend and drop it.
    if (upd.rx.frameReady) {
        // Cleared before the state runs, so a frame that the state ignores is not delivered again
        // on the next tick.
        upd.rx.frameReady = 0;
        if (upd.state != UPDATE_IDLE)
            ql3FirmwareUpdateState(EV_FRAME);
        return;
    }
    // Zero means that no timeout is armed. A timeout of 2 fires on the second tick that brings no
    // frame.
    if (upd.timeout != 0 && --upd.timeout == 0)
        ql3FirmwareUpdateState(EV_TIMEOUT);
}

// Takes one byte through the stages of waiting for 0x00, waiting for the length, and collecting.
// The payload is not interpreted here; a completed frame is only flagged for the tick.
void ql3FirmwareUpdateRxByte(uint8_t byte) {
    Receiver& rx = upd.rx;
    if (!rx.receiving)
        return;
    if (rx.startSeen) {
        nxLogInfo(kLog, "receivedStartChar");
        // Bytes without the top bit cannot be a length and are skipped, so repeated 0x00 bytes
        // before a frame do no harm.
        if (!(byte & 0x80))
            return;
        rx.startSeen = 0;
        rx.escapePending = 0;
        rx.stored = 0;
        // The extra one is the checksum: a length byte of 0x85 announces 5 payload bytes and makes
        // 6 expected.
        rx.expected = static_cast<uint8_t>((byte & 0x7F) + 1);
        nxLogInfo(kLog, "bytesExpected = %d", rx.expected);
        return;
    }
    if (rx.expected == 0) {
        if (byte == 0x00)
            rx.startSeen = 1;
        return;
    }
    if (rx.escapePending) {
        rx.escapePending = 0;
        if (byte != 0x80) {
            // A 0x00 not followed by 0x80 is the start of a new frame: the one in progress is
            // lost, and this byte is the new frame's length byte.
            rx.expected = 0;
            rx.stored = 0;
            // The call below goes one level deep at most, since with `startSeen` set the byte is
            // handled as a length and the function returns.
            rx.startSeen = 1;
            ql3FirmwareUpdateRxByte(byte);
            return;
        }
        byte = 0x00;
    } else if (byte == 0x00) {
        // A 0x00 is held back until the next byte shows whether it is data or a new start, so it
        // is neither stored nor counted yet.
        rx.escapePending = 1;
        return;
    }
    rx.frame[rx.stored++] = byte;
    if (rx.stored == kRxMax) {
        nxLogError(kLog, "input rxBuffer overflow");
        rx.expected = 0;
        rx.stored = 0;
        return;
    }
    if (--rx.expected == 0) {
        nxLogInfo(kLog, "dataReady");
        rx.frameReady = 1;
        rx.receiving = 0;
        pltScheduleUpdate();
    }
}

void ql2SerialRouteQl3Update(int on) {
    ql2SerialSetRxSink(on ? ql3FirmwareUpdateRx : nullptr);
}

void ql3FirmwareUpdateRx(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        ql3FirmwareUpdateRxByte(bytes[i]);
}

// Decides for each EEPROM address whether the file's value or the box's own is written. The box's
// value wins only where its calibration map marks the address and the `keep` mask allows it. The
// result is put back into the line buffer, leaving the head bytes alone; when false is returned
// the lines are unchanged.
bool ql3MergeEeprom(uint8_t* const eepromLines[4], const KffLine& calibration, bool full,
                    const uint8_t* deviceEeprom, const uint8_t* deviceMap, size_t deviceMapSize) {
    nxLogInfo(kLog, "Merging file with device EEPROM data");
    uint8_t keep[QL3_CAL_MAP_SIZE];
    if (full) {
        // Without firmware only addresses 226 to 235 may be kept. Address 226 is bit 2 of byte 28
        // and 235 is bit 3 of byte 29, so the mask becomes 0xFC in byte 28 and 0x0F in byte 29.
        memset(keep, 0, sizeof keep);
        for (size_t a = kFullMergeFirst; a <= kFullMergeLast; ++a)
            keep[a / 8] = static_cast<uint8_t>(keep[a / 8] | 1u << (a % 8));
    } else {
        // The first calibration byte is not part of the map. With an empty line the length stays 0
        // instead of wrapping.
        const size_t fileMap = calibration.length > 0 ? calibration.length - 1u : 0;
        if (fileMap > QL3_CAL_MAP_SIZE) {
            nxLogError(kLog,
                       "Calibration map in file exceeds device calibration map size (%d vs %d)",
                       static_cast<int>(fileMap), static_cast<int>(QL3_CAL_MAP_SIZE));
            return false;
        }
        // Map bytes that the file does not supply stay all ones, so for those addresses the box's
        // map alone decides.
        memset(keep, 0xFF, sizeof keep);
        if (fileMap > 0)
            memcpy(keep, calibration.data + 1, fileMap);
    }
    // The four lines are joined into one image so that the index is the EEPROM address; this takes
    // the lines to be in address order, 64 bytes each.
    uint8_t image[QL3_EEPROM_SIZE];
    for (size_t i = 0; i < kEepromLines; ++i)
        memcpy(image + i * kEepromBlock, eepromLines[i] + kEepromHead, kEepromBlock);
    for (size_t a = 0; a < QL3_EEPROM_SIZE; ++a) {
        const size_t byte = a / 8;
        const uint8_t bit = static_cast<uint8_t>(1u << (a % 8));
        // Address 10 is bit 2 of map byte 1. Addresses beyond the map the box sent count as not
        // calibrated and take the file's value.
        const bool calibrated = byte < deviceMapSize && (deviceMap[byte] & bit);
        if (calibrated && (keep[byte] & bit)) {
            nxLogInfo(kLog, "Keep device EEPROM data: addr = 0x%x, data = 0x%x",
                      static_cast<unsigned>(a), deviceEeprom[a]);
            image[a] = deviceEeprom[a];
        }
    }
    for (size_t i = 0; i < kEepromLines; ++i)
        memcpy(eepromLines[i] + kEepromHead, image + i * kEepromBlock, kEepromBlock);
    return true;
}
