/*
 * Builds command frames for a box on a serial port, queues them with the frame handler and decodes
 * the answers. A request takes a message from the pool, gets its bytes, handler, done callback and
 * record, and goes to ql2FhQueueFrame; received bytes come back through serialRxCb, by default
 * into ql2SerialRx. Reply handlers find their record through the message in flight and return 0
 * when an event settles the request, 1 when it does not. The global ql2 holds the selected device
 * and the next Monx letter, so ql2Init has to run before Monx requests are built.
 */
#include "ql2/ql2.hpp"

#include "io/nx_stream.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "ql2/ql2_trace.hpp"
#include "types/nx_variant.hpp"

#include <cstring>

Ql2 ql2;

namespace {

struct Ql2Serial {
    NxSerialPort* port;
    bool owned;
    Ql2RxSink sink;
};
Ql2Serial serial;

// A count of zero or below is dropped first, because the cast to size_t would turn a negative one
// into a huge length.
void serialRxCb(NxSerialPort*, const uint8_t* bytes, int count) {
    if (count <= 0)
        return;
    if (serial.sink)
        serial.sink(bytes, size_t(count));
    else
        ql2SerialRx(bytes, size_t(count));
}

// A command frame 0xFF, letter, arguments; none when the pool is empty.
Ql2Msg* cmdAlloc(uint8_t letter, const uint8_t* args, uint8_t n) {
    Ql2Msg* msg = ql2TxAlloc();
    if (!msg)
        return nullptr;
    // The length counts the 0xFF and the letter too: an 'A' command with two argument bytes has
    // length 4.
    msg->length = static_cast<uint8_t>(2 + n);
    msg->at(1) = 0xFF;
    msg->at(2) = letter;
    if (n)
        memcpy(&msg->at(3), args, n);
    return msg;
}

// sendNow has to be set before ql2QueueRequest, which hands the message to the frame handler. A
// null message comes back as null, so callers can nest cmdAlloc directly in the call.
Ql2Msg* cmdQueue(Ql2Msg* msg, Ql2ReplyHandler handler, Ql2DoneCb done, void* ctx, bool sendNow) {
    if (msg)
        msg->sendNow = sendNow;
    return ql2QueueRequest(msg, handler, done, ctx);
}

// The box's answer to a command: 0xFF, the same letter, and more than `above` bytes.
bool isCmdReply(const Ql2RxMsg* frame, uint8_t letter, uint8_t above) {
    // The strict comparison makes `above` one less than the shortest accepted answer: 'V' with 6
    // needs at least 7 bytes, so byte 7 can be read. The length tests come first so that bytes 1
    // and 2 are read only when present.
    return frame->length > above && frame->length >= 2 && frame->at(1) == 0xFF &&
           frame->at(2) == letter;
}

// The 'V' answer (also the answer to a reset): the box's address in byte 7.
void takeBoxAddress(const Ql2RxMsg* frame) {
    const uint8_t address = frame->at(7);
    // ql2Init sets the address to QL2_NO_ADDRESS, so the first answer after it normally lands here
    // as well. Only the confirmed address changes; requestedAddress keeps the last selection sent.
    if (address != ql2.address) {
        nxLogInfo("ql2", "reset?");
        ql2.address = address;
    }
}

int setAddressHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'A', 3))
        return 1;
    ql2.address = frame->at(4);
    return 0;
}

int setStateHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'S', 1))
        return 1;
    nxLogInfo("ql2", "---- ql2 state set done ----");
    return 0;
}

int getLedsHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'L', 5))
        return 1;
    Ql2Leds* leds = ql2InFlightCtx<Ql2Leds>();
    if (leds) {
        leds->ledOn = frame->at(3);
        leds->ledBlink = frame->at(4);
        leds->alarmBits = frame->at(5);
        // Byte 6 packs two fields: 0x83 gives error 3 and config 0x80. config stays unshifted so
        // that QL2_LED_CONFIG_BUS_INIT can be tested on it directly.
        leds->error = frame->at(6) & 0x1F;
        leds->config = frame->at(6) & 0xE0;
        if (frame->length >= 8)
            leds->extra = frame->at(8);
    }
    nxLogInfo("ql2", "++++ got leds / nxbus error/config ++++");
    return 0;
}

int getVersionHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'V', 6))
        return 1;
    if (uint32_t* version = ql2InFlightCtx<uint32_t>())
        *version = frame->u32(3);
    takeBoxAddress(frame);
    return 0;
}

int resetHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'V', 6))
        return 1;
    takeBoxAddress(frame);
    return 0;
}

int getSettingsHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'D', 6))
        return 1;
    if (Ql2Settings* s = ql2InFlightCtx<Ql2Settings>()) {
        // bytes[1] has no source in the answer and keeps whatever the caller's record held.
        s->bytes[0] = frame->at(3);
        s->bytes[2] = frame->at(4);
        s->bytes[3] = frame->at(5);
        s->bytes[4] = frame->at(6);
        s->bytes[5] = frame->at(7);
    }
    nxLogInfo("ql2", "++++ got QL2 settings ++++");
    return 0;
}

int getBootVersionHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'B', 7))
        return 1;
    if (Ql2BootVersion* v = ql2InFlightCtx<Ql2BootVersion>()) {
        // Three 16-bit words from bytes 3 to 8. The answer ql3BootVersionHandler reads belongs to
        // the same 'B' 0x03 command but has another layout, so the two handlers are not
        // interchangeable.
        v->words[0] = frame->u16(3);
        v->words[1] = frame->u16(5);
        v->words[2] = frame->u16(7);
    }
    return 0;
}

int ql3SelfTestHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'T', 3))
        return 1;
    nxLogInfo("ql3", "--- QL3 self test result 0x%x, 0x%x", frame->at(3), frame->at(4));
    return 0;
}

int ql3PanelStandbyHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isCmdReply(frame, 'H', 2))
        return 1;
    nxLogInfo("ql3", "--- Set panel detect and standby line levels 0x%x", frame->at(3));
    return 0;
}

// A QL3 bootloader answer repeats the sub-command in byte 3, which tells a version answer (0x03)
// from an IDs answer (0x02). `above` must be at least 2 for byte 3 to be present.
bool isQl3BootReply(const Ql2RxMsg* frame, uint8_t sub, uint8_t above) {
    return isCmdReply(frame, 'B', above) && frame->at(3) == sub;
}

int ql3BootVersionHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !isQl3BootReply(frame, 0x03, 6))
        return 1;
    if (Ql3BootVersion* v = ql2InFlightCtx<Ql3BootVersion>()) {
        v->words[0] = frame->at(4);
        v->words[1] = frame->at(5);
        v->words[2] = frame->u16(6);
    }
    return 0;
}

// Unlike the other reply handlers here, this one also acts on QL2_TIMEOUT. With a count of 3, the
// first two timeouts return 1 and leave the request open; the third sets noFirmware and returns 0.
// A count of 0 behaves like 1, since the decrement is skipped and the zero test holds at once. The
// record is used without a null test, so the caller must supply one.
int ql3GetIdsHandler(int event, Ql2RxMsg* frame) {
    Ql3BootInfo* info = ql2InFlightCtx<Ql3BootInfo>();
    if (event == QL2_TIMEOUT) {
        if (info->countdown)
            --info->countdown;
        if (info->countdown == 0) {
            nxLogInfo("ql3", "---- Get IDs timed out, no firmware? ----");
            info->noFirmware = 1;
            return 0;
        }
        return 1;
    }
    if (event != QL2_FRAME || !isQl3BootReply(frame, 0x02, 10))
        return 1;
    info->id2 = frame->u32(4);
    info->id1 = frame->u16(8);
    info->id0 = frame->u16(10);
    info->noFirmware = 0;
    nxLogInfo("ql3", "---- Got IDs from bootloader ---- ");
    return 0;
}

} // namespace

// ---- Setup and serial binding ---------------------------------------------------------------

Ql2Msg* ql2InFlight() {
    NX_ASSERT(ql2.fh.msgOut);
    return ql2.fh.msgOut;
}

Ql2Msg* ql2QueueRequest(Ql2Msg* msg, Ql2ReplyHandler handler, Ql2DoneCb done, void* ctx,
                        uint16_t param1, uint16_t param2) {
    if (!msg)
        return nullptr;
    // The fields are filled in before ql2FhQueueFrame, because from then on the frame handler
    // works with the message. They replace a handler set while it was built.
    msg->handler = handler;
    msg->done = done;
    msg->ctx = ctx;
    msg->param1 = param1;
    msg->param2 = param2;
    ql2FhQueueFrame(msg);
    return msg;
}

Ql2Msg* reqInfoFrameMsg(uint8_t n, const uint8_t* args, uint8_t count) {
    Ql2Msg* msg = ql2TxAlloc();
    if (!msg)
        return nullptr;
    msg->length = static_cast<uint8_t>(3 + count);
    msg->at(1) = 0xFF;
    msg->at(2) = 'F';
    msg->at(3) = n;
    if (count)
        memcpy(&msg->at(4), args, count);
    return msg;
}

void ql2Init() {
    // With this start value, the first request to a device other than QL2_NO_ADDRESS sends an 'A'
    // frame. ql2.fh and the version are not touched here.
    ql2.requestedAddress = QL2_NO_ADDRESS;
    ql2.address = QL2_NO_ADDRESS;
    ql2.monxLetter = 'X';
    ql2.state.option = 5;
}

int ql2SerialOpen(const char* path) {
    ql2SerialClose();
    NxSerialPort* port = nxSerialCreate(path);
    if (!port)
        return 0;
    // Speed and callback are in place before the port opens, so that no byte arrives at the wrong
    // rate or without a receiver. On failure serial.port stays null from the ql2SerialClose above.
    nxSerialSetBaud(port, 2400);
    nxSerialSetRxCallback(port, serialRxCb);
    if (!nxSerialOpen(port, 0)) {
        nxSerialDestroy(port);
        return 0;
    }
    serial.port = port;
    serial.owned = true;
    return 1;
}

void ql2SerialUsePort(NxSerialPort* port) {
    ql2SerialClose();
    serial.port = port;
    serial.owned = false;
    if (port)
        nxSerialSetRxCallback(port, serialRxCb);
}

NxSerialPort* ql2SerialPort() {
    return serial.port;
}

void ql2SerialInit() {}

// A borrowed port is only forgotten, neither closed nor destroyed. The receive sink is kept, so it
// also applies to the next port bound.
void ql2SerialClose() {
    if (serial.port && serial.owned) {
        nxSerialClose(serial.port);
        nxSerialDestroy(serial.port);
    }
    serial.port = nullptr;
    serial.owned = false;
}

void ql2SerialWrite(const uint8_t* bytes, size_t count) {
    // A failed write is not reported back: the reply timeout and the retries cover it.
    if (serial.port)
        nxSerialWrite(serial.port, bytes, count);
    // The frame handler is told that sending is over even when no port is bound or the write
    // failed, so that it goes on to the reply timeout.
    ql2FrameDump(">", bytes, count);
    ql2FhTxDone();
}

void ql2SerialPutc(uint8_t byte) {
    if (!serial.port || !nxSerialPutc(serial.port, byte))
        nxLogError("ql2 serial", "cant write to port");
    ql2FhTxDone();
}

void ql2SerialSetBaudByType(int type) {
    const int baud = type == 1 ? 19200 : type == 2 ? 115200 : 2400;
    if (serial.port)
        nxSerialSetBaud(serial.port, baud);
}

void ql2SerialSetRxSink(Ql2RxSink sink) {
    serial.sink = sink;
}

void ql2SerialBreakOn(int) {
    if (serial.port)
        nxSerialBreakOn(serial.port);
}

void ql2SerialBreakOff() {
    if (serial.port)
        nxSerialBreakOff(serial.port);
}

void ql2SerialDeviceId(NxVariant* out) {
    if (serial.port)
        nxSerialDeviceId(serial.port, out);
    else
        nxVariantInvalidOfTp(out, NX_UNKNOWN);
}

void ql2SerialRx(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i)
        ql2FhRxByte(bytes[i]);
}

// ---- QL2 commands ---------------------------------------------------------------------------

Ql2Msg* ql2SetAddress(uint8_t address, Ql2DoneCb done) {
    nxLogInfo("ql2", "---- setting address: %02X ----", address);
    const uint8_t args[] = {0x01, address};
    return cmdQueue(cmdAlloc('A', args, sizeof args), setAddressHandler, done, nullptr, true);
}

Ql2Msg* ql2StateFrame(const Ql2PanelState* state) {
    if (state->flags & QL2_STATE_NO_STATE)
        nxLogInfo("ql2", "----  set ql2 state ---- (no state, %d)", state->currentLimit);
    else
        nxLogInfo("ql2", "----  set ql2 state ---- (%d, %d)", state->mode, state->currentLimit);
    // The limit goes out low byte first: 16.0 A is 160, sent as 0xA0 0x00. Bit 7 of the flags byte
    // is set here in addition to the caller's low seven bits, so 0x10 with 0x40 becomes 0xD0.
    const uint8_t args[] = {state->mode,
                            static_cast<uint8_t>(state->currentLimit & 0xFF),
                            static_cast<uint8_t>(state->currentLimit >> 8),
                            0x01,
                            static_cast<uint8_t>(0x80 | (state->flags & 0x7F)),
                            0x00,
                            state->option};
    Ql2Msg* msg = cmdAlloc('S', args, sizeof args);
    if (msg) {
        msg->handler = setStateHandler;
        msg->sendNow = 1;
    }
    return msg;
}

Ql2Msg* ql2SetState(const Ql2PanelState* state, Ql2DoneCb done) {
    Ql2Msg* msg = ql2StateFrame(state);
    if (!msg)
        return nullptr;
    msg->done = done;
    ql2FhQueueFrame(msg);
    return msg;
}

Ql2Msg* ql2GetLeds(Ql2Leds* record, Ql2DoneCb done) {
    nxLogInfo("ql2", "---- get leds / nxbus error/config ----");
    return cmdQueue(cmdAlloc('L', nullptr, 0), getLedsHandler, done, record, true);
}

Ql2Msg* ql2GetVersion(uint32_t* version, Ql2DoneCb done) {
    nxLogInfo("ql2", "---- get ql2 version ----");
    return cmdQueue(cmdAlloc('V', nullptr, 0), getVersionHandler, done, version, true);
}

Ql2Msg* ql2GetSettings(Ql2Settings* record, Ql2DoneCb done) {
    nxLogInfo("ql2", "---- get QL2 settings ----");
    return cmdQueue(cmdAlloc('D', nullptr, 0), getSettingsHandler, done, record, true);
}

Ql2Msg* ql2Reset(Ql2DoneCb done) {
    nxLogInfo("ql2", "---- reset ql2 ----");
    return cmdQueue(cmdAlloc('R', nullptr, 0), resetHandler, done, nullptr, true);
}

Ql2Msg* ql2GetBootloaderVersion(Ql2BootVersion* record, Ql2DoneCb done) {
    nxLogInfo("ql2", "---- Get bootloader version information ----");
    const uint8_t args[] = {0x03};
    return cmdQueue(cmdAlloc('B', args, 1), getBootVersionHandler, done, record, false);
}

Ql2Msg* ql2SendCmd(uint8_t letter) {
    return cmdQueue(cmdAlloc(letter, nullptr, 0), nullptr, nullptr, nullptr, false);
}

// ---- Device selection and Monx frames -------------------------------------------------------

bool ql2SetAddressIfChanged(uint8_t address) {
    // Compared with the last address sent, not the last one confirmed, so several requests in a
    // row to one device need a single 'A' frame even before its answer arrives.
    if (address == ql2.requestedAddress)
        return true;
    // The selection is remembered only once its 'A' frame is on its way; otherwise the next
    // request would go to whichever device the box still has selected.
    if (!ql2SetAddress(address, nullptr))
        return false;
    ql2.requestedAddress = address;
    return true;
}

Ql2Msg* ql2MonxAlloc(uint8_t address, uint8_t code) {
    // The device is selected before the message is taken, so the 'A' frame is queued ahead of the
    // request. If the pool runs out between the two, the selection stays and the letter does not
    // advance.
    if (!ql2SetAddressIfChanged(address))
        return nullptr;
    Ql2Msg* msg = ql2TxAlloc();
    if (!msg)
        return nullptr;
    msg->length = 3;
    msg->at(1) = 0xFF;
    msg->at(2) = ql2.monxLetter;
    msg->at(3) = code;
    // The letter moves on when a frame is built, not when it is sent, so a message that is built
    // and then dropped still uses one up.
    ql2.monxLetter = ql2.monxLetter == 'Z' ? 'X' : static_cast<uint8_t>(ql2.monxLetter + 1);
    return msg;
}

Ql2Msg* ql2MonxAllocU16(uint8_t address, uint8_t code, uint16_t value) {
    Ql2Msg* msg = ql2MonxAlloc(address, code);
    if (msg) {
        nxPutU16Le(&msg->at(4), value);
        msg->length = 5;
    }
    return msg;
}

bool ql2IsXYZMinLength(const Ql2RxMsg* frame, uint8_t code, uint8_t minLength) {
    NX_ASSERT(ql2.fh.msgOut);
    // Bytes 1 to 3 are compared below, so a smaller minimum is raised to 3. The letter must equal
    // that of the message in flight: with 'Y' in flight, a late answer marked 'X' is rejected even
    // if its code matches.
    if (minLength < 3)
        minLength = 3;
    return frame->length >= minLength && frame->at(1) == 0xFF &&
           frame->at(2) == ql2.fh.msgOut->at(2) && frame->at(3) == code;
}

bool ql2IsMonxReply4(const Ql2RxMsg* frame, uint8_t code) {
    return ql2IsXYZMinLength(frame, code, 4);
}

bool ql2IsMonxReply3(const Ql2RxMsg* frame, uint8_t code) {
    return ql2IsXYZMinLength(frame, code, 3);
}

Ql2Msg* ql2MonxHandOver(uint8_t code, Ql2ReplyHandler handler) {
    const Ql2Msg* from = ql2.fh.msgOut;
    NX_ASSERT(ql2.fh.msgOut);
    // The follow-up gets a letter of its own, and an 'A' frame goes first if another device was
    // requested last. On null nothing has been queued or handed over, and the calling handler has
    // to deal with that.
    Ql2Msg* msg = ql2MonxAlloc(ql2.address, code);
    if (!msg)
        return nullptr;
    msg->handler = handler;
    msg->done = from->done;
    msg->ctx = from->ctx;
    msg->param1 = from->param1;
    msg->param2 = from->param2;
    // Carrying the retries over keeps a chain of follow-ups from starting each step with a fresh
    // allowance.
    msg->retries = from->retries;
    ql2FhQueueFrame(msg);
    return msg;
}

// ---- QL3 commands ---------------------------------------------------------------------------

Ql2Msg* ql3SelfTest(Ql2DoneCb done) {
    nxLogInfo("ql3", "---- QL3 self test ----");
    return cmdQueue(cmdAlloc('T', nullptr, 0), ql3SelfTestHandler, done, nullptr, false);
}

Ql2Msg* ql3SetPanelDetectStandby(Ql2DoneCb done, int panelDetect, int standby) {
    nxLogInfo("ql3", "---- Set panel detect and standby line levels ----");
    // Bit 0 is panel detect, bit 1 standby. Only the exact value 1 sets a bit: (1, 1) gives 3, (2,
    // 1) gives 2.
    const uint8_t args[] = {
        static_cast<uint8_t>((panelDetect == 1 ? 1 : 0) | (standby == 1 ? 2 : 0))};
    return cmdQueue(cmdAlloc('H', args, 1), ql3PanelStandbyHandler, done, nullptr, false);
}

Ql2Msg* ql3GetBootloaderVersion(Ql3BootVersion* record, Ql2DoneCb done) {
    nxLogInfo("ql3", "---- Get bootloader version information ----");
    const uint8_t args[] = {0x03};
    return cmdQueue(cmdAlloc('B', args, 1), ql3BootVersionHandler, done, record, false);
}

Ql2Msg* ql3GetIds(Ql3BootInfo* record, Ql2DoneCb done, uint8_t count) {
    nxLogInfo("ql3", "---- Get IDs from bootloader ----");
    record->countdown = count;
    record->noFirmware = 0;
    const uint8_t args[] = {0x02};
    return cmdQueue(cmdAlloc('B', args, 1), ql3GetIdsHandler, done, record, false);
}

Ql2Msg* ql3StartReprogram() {
    nxLogInfo("ql3", "---- Send start reprogram to bootloader ----");
    const uint8_t args[] = {0x01};
    return cmdQueue(cmdAlloc('B', args, 1), nullptr, nullptr, nullptr, false);
}

// ---- Raw NX.Bus frames ----------------------------------------------------------------------

namespace {
uint8_t swapNibbles(uint8_t b) {
    return static_cast<uint8_t>(b << 4 | b >> 4);
}
} // namespace

uint8_t nxbusFrChecksum(const uint8_t* payload, uint8_t n) {
    // The bus checksum always takes bytes 0, 2 and 4 with their nibbles swapped, whatever the
    // frame's length; every raw frame we build has at least five payload bytes.
    NX_ASSERT(n >= 5);
    uint8_t s = 0;
    // The result makes the payload, the three swapped bytes, n and the checksum add up to 0 modulo
    // 256. For the ident request, 0x21 followed by five zeros, 0x12 + 0x21 + 6 is 0x39, so the
    // checksum is 0xC7.
    s = static_cast<uint8_t>(s - swapNibbles(payload[0]) - swapNibbles(payload[2]) -
                             swapNibbles(payload[4]));
    for (uint8_t i = 0; i < n; ++i)
        s = static_cast<uint8_t>(s - payload[i]);
    return static_cast<uint8_t>(s - n);
}

void nxbusFrPutU32(uint8_t* buffer, uint32_t value) {
    buffer[0] = static_cast<uint8_t>(value);
    buffer[1] = static_cast<uint8_t>(value >> 8);
    buffer[2] = static_cast<uint8_t>(value >> 16);
    buffer[3] = static_cast<uint8_t>(value >> 24);
}

// For frames that expect no answer: the request ends as soon as the frame has been sent.
int nxbusFrSentHandler(int event, Ql2RxMsg*) {
    return event == QL2_SENT ? 0 : 1;
}

Ql2Msg* nxbusFrAlloc(const uint8_t* payload, uint8_t n) {
    NX_ASSERT(n < QL2_MAX_TX_PAYLOAD);
    Ql2Msg* msg = ql2TxAlloc();
    if (!msg)
        return nullptr;
    // The length covers the payload alone. The checksum goes behind it at frame[n], hence the
    // strict limit on n, and appendChecksum is cleared because it is already in place.
    msg->length = n;
    memcpy(msg->frame, payload, n);
    msg->frame[n] = nxbusFrChecksum(payload, n);
    msg->appendChecksum = 0;
    msg->ctx = nullptr;
    return msg;
}

namespace {
Ql2Msg* rawQueue(const uint8_t* payload, uint8_t n, Ql2ReplyHandler handler, Ql2DoneCb done) {
    Ql2Msg* msg = nxbusFrAlloc(payload, n);
    if (!msg)
        return nullptr;
    msg->handler = handler;
    msg->done = done;
    ql2FhQueueFrame(msg);
    return msg;
}

void put24(uint8_t* p, uint32_t value) {
    // The top byte is dropped. A small negative current survives as 24-bit two's complement: -5
    // becomes FB FF FF.
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
    p[2] = static_cast<uint8_t>(value >> 16);
}
} // namespace

Ql2Msg* nxbusFrIdentRequest(Ql2ReplyHandler handler) {
    nxLogInfo("ql2_nxbus", "Sending ident request");
    const uint8_t payload[] = {0x21, 0x00, 0x00, 0x00, 0x00, 0x00};
    return rawQueue(payload, sizeof payload, handler, nullptr);
}

Ql2Msg* nxbusFrSetIdentBehaviour(uint32_t deviceId, int on, Ql2ReplyHandler handler) {
    // The last byte is the inverse of `on`: 0 sends 1, any other value sends 0. The log line
    // prints the byte sent.
    uint8_t payload[7] = {0x21, 0, 0, 0, 0, 0x01, static_cast<uint8_t>(on == 0 ? 1 : 0)};
    nxbusFrPutU32(payload + 1, deviceId);
    nxLogInfo("ql2_nxbus", "Setting ident behaviour on device 0x%08X to %d", deviceId, payload[6]);
    return rawQueue(payload, sizeof payload, handler, nullptr);
}

Ql2Msg* nxbusFrBlockBusActivity(Ql2DoneCb done, uint8_t n) {
    nxLogInfo("ql2_nxbus", "Block bus activity for QL2,QL3,BMS and panels for %d seconds", 2 * n);
    // n counts steps of two seconds, so 15 blocks for 30 seconds and the largest value, 255, for
    // 510.
    const uint8_t payload[] = {0x21, 0x00, 0x00, 0x00, 0x00, 0x90, 0x03, n};
    return rawQueue(payload, sizeof payload, nxbusFrSentHandler, done);
}

Ql2Msg* nxbusFrSendSoc(Ql2DoneCb done, uint32_t soc) {
    if (soc > 200) {
        nxLogWarning("nxbusfr", "Clamping soc %d to 200 to prevent overflow",
                     static_cast<int>(soc));
        soc = 200;
    }
    uint8_t payload[5] = {0x38, 0x04};
    put24(payload + 2, soc);
    return rawQueue(payload, sizeof payload, nxbusFrSentHandler, done);
}

Ql2Msg* nxbusFrSendBatteryCurrent(Ql2DoneCb done, int32_t current) {
    uint8_t payload[5] = {0x38, 0x05};
    put24(payload + 2, static_cast<uint32_t>(current));
    return rawQueue(payload, sizeof payload, nxbusFrSentHandler, done);
}
