/*
 * Builds the requests for one bus device, parses their answers and converts raw values to units. A
 * request function takes a message from the pool, gives it a reply handler and a context pointer,
 * and queues it; the handler later runs with that message in flight, stores the answer through the
 * pointer and returns 0, after which the callback runs. The records passed in must therefore live
 * until the exchange ends. Devices speak a long or an old frame form, chosen for each request. The
 * scaling half works on the scale tables and on the raw values kept in the device, and sends
 * nothing.
 */
#include "ql2/nxbus_device.hpp"

#include "io/nx_stream.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "ql2/nxbus_ids.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_hooks.hpp"
#include "ql2/ql2_profile.hpp"
#include "types/nx_variant.hpp"

#include <cmath>
#include <cstring>

namespace {

// Reinterprets the 16 bits as signed: 0xFFF6 becomes -10.
int16_t s16(const Ql2RxMsg* frame, unsigned n) {
    return static_cast<int16_t>(frame->u16(n));
}

// ---- Version ---------------------------------------------------------------------------------

int versionHighHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !ql2IsXYZMinLength(frame, NXBUS_ANS_VERSION_HIGH, 5))
        return 1;
    auto* record = ql2InFlightCtx<NxbusTargetVersion>();
    record->versionNumber |= uint32_t(frame->u16(4)) << 16;
    return 0;
}

// A long answer has the full version number in bytes 4 to 7 and optional extra bytes from 8 on. A
// short one has only the lower 16 bits, and versionHighHandler then ORs in the upper half: 0x1234
// followed by 0x0028 gives 0x00281234.
int targetVersionHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !ql2IsXYZMinLength(frame, NXBUS_ANS_TARGET_VERSION, 5))
        return 1;
    auto* record = ql2InFlightCtx<NxbusTargetVersion>();
    if (frame->length >= 7) {
        record->versionNumber = frame->u32(4);
        record->capabilities |= NXBUS_CAP_LONG_FRAMES;
        const uint8_t rest = static_cast<uint8_t>(frame->length - 7);
        // A length of 10 leaves 3 extra bytes, 8 to 10. A remainder too long for the array is
        // dropped as a whole, not cut.
        record->remainderLength = rest <= sizeof record->remainder ? rest : 0;
        for (uint8_t i = 0; i < record->remainderLength; ++i)
            record->remainder[i] = frame->at(8u + i);
        return 0;
    }
    // Old devices answer with the lower half only; the upper half is a request of its own to
    // whichever device the box has selected, carrying on with this request's callback.
    record->versionNumber = frame->u16(4);
    if (!ql2MonxHandOver(NXBUS_MONX_VERSION_HIGH, versionHighHandler))
        return 1;
    // The follow-up request now owns the callback. Left here as well, it would run when this
    // message completes, before the upper half has arrived.
    ql2InFlight()->done = nullptr;
    return 0;
}

// ---- Scale information -----------------------------------------------------------------------

constexpr uint16_t LONG_FORM = 0x100;

// Takes one part of an old answer, whose three bytes from `at` on must lie within the frame; the
// caller checks that. The low byte of param2 says what is due: 0 the scale, 1 the offset. Returns
// 0 once the entry is complete.
int ramInfoHandlerPart(const Ql2RxMsg* frame, unsigned at) {
    Ql2Msg* msg = ql2InFlight();
    auto* info = static_cast<NxbusRamInfo*>(msg->ctx);
    const uint8_t code = frame->at(at);
    const int16_t value = s16(frame, at + 1);
    if ((msg->param2 & 0xFF) == 0) {
        if (code != NXBUS_ANS_RAM_SCALE)
            return 1;
        info->scale = value;
        // A scale of 0 marks an unsupported variable, so the exchange ends here without waiting
        // for an offset.
        if (value == 0) {
            info->offset = 0;
            nxLogInfo("monx", "ram info %d not supported", msg->param1);
            return 0;
        }
        msg->param2 = static_cast<uint16_t>((msg->param2 & LONG_FORM) | 1);
        return 1;
    }
    if (code != NXBUS_ANS_RAM_OFFSET)
        return 1;
    info->offset = value;
    nxLogInfo("monx", "ram info %d scale=%d offset=%d", msg->param1, info->scale, info->offset);
    return 0;
}

// The long form brings scale and offset in one frame. The old form may spread them over two
// frames, so the progress is kept in the message between calls.
int ramInfoHandler(int event, Ql2RxMsg* frame) {
    Ql2Msg* msg = ql2InFlight();
    auto* info = static_cast<NxbusRamInfo*>(msg->ctx);
    if (event == QL2_TIMEOUT) {
        msg->param2 &= LONG_FORM; // start over at the scale
        return 1;
    }
    if (event != QL2_FRAME)
        return 1;
    if (msg->param2 & LONG_FORM) {
        if (!ql2IsXYZMinLength(frame, NXBUS_ANS_RAM_SCALE, 7))
            return 1;
        info->scale = s16(frame, 4);
        info->offset = s16(frame, 6);
        nxLogInfo("monx", "ram info %d scale=%d offset=%d", msg->param1, info->scale, info->offset);
        return 0;
    }
    // Old frames: one or two parts of three bytes (code, 16-bit value) at bytes 3 and 6.
    if (frame->length < 5 || frame->at(1) != 0xFF || frame->at(2) != msg->at(2))
        return 1;
    if (ramInfoHandlerPart(frame, 3) == 0)
        return 0;
    // A frame of 8 bytes or more can hold both parts. The second is looked at only when the offset
    // is now the part expected.
    if (frame->length >= 8 && (msg->param2 & 0xFF) == 1)
        return ramInfoHandlerPart(frame, 6);
    return 1;
}

void logSettingInfo(uint16_t index, const NxbusSettingInfo* info, bool withAccess) {
    if (withAccess)
        nxLogInfo("monx", "setting info %d scale=%d offset=%d [%d..%d] def=%d access=0x%x", index,
                  info->scale, info->offset, info->minimum, info->maximum, info->def, info->access);
    else
        nxLogInfo("monx", "setting info %d scale=%d offset=%d [%d..%d] def=%d", index, info->scale,
                  info->offset, info->minimum, info->maximum, info->def);
}

// Fills one entry of the setting table. As with the RAM variables, a timeout falls back to the
// first part, because the request is written again and the answer then starts over. The old form
// has no access byte, so that field keeps what it had unless the entry is cleared.
int settingInfoHandler(int event, Ql2RxMsg* frame) {
    Ql2Msg* msg = ql2InFlight();
    auto* info = static_cast<NxbusSettingInfo*>(msg->ctx);
    if (event == QL2_TIMEOUT) {
        msg->param2 &= LONG_FORM;
        return 1;
    }
    if (event != QL2_FRAME)
        return 1;
    if (msg->param2 & LONG_FORM) {
        if (!ql2IsXYZMinLength(frame, NXBUS_ANS_SETTING_SCALE, 3))
            return 1;
        // The five 16-bit values end at byte 13, so an answer shorter than that carries no scale
        // data and counts as unsupported.
        if (frame->length < 13) {
            *info = NxbusSettingInfo{};
            nxLogInfo("monx", "setting info %d not supported", msg->param1);
            return 0;
        }
        info->scale = s16(frame, 4);
        info->offset = s16(frame, 6);
        info->def = frame->u16(8);
        info->minimum = frame->u16(10);
        info->maximum = frame->u16(12);
        // The access byte is optional: a frame of exactly 13 bytes is complete without it.
        info->access = frame->length >= 14 ? frame->at(14) : 0;
        logSettingInfo(msg->param1, info, true);
        return 0;
    }
    // Old frames: parts of three bytes from byte 3 on, scale, offset, default, minimum and
    // maximum in this order; a frame counts only when its first part is the one now expected.
    if (frame->length < 5 || frame->at(1) != 0xFF || frame->at(2) != msg->at(2))
        return 1;
    static constexpr uint8_t order[] = {NXBUS_ANS_SETTING_SCALE, NXBUS_ANS_SETTING_OFFSET,
                                        NXBUS_ANS_SETTING_DEFAULT, NXBUS_ANS_SETTING_MIN,
                                        NXBUS_ANS_SETTING_MAX};
    unsigned stage = msg->param2 & 0xFF;
    // A repeated or skipped part is ignored as a whole frame. After scale and offset the stage is
    // 2, so only a frame starting with the default is taken next.
    if (stage >= sizeof order || frame->at(3) != order[stage])
        return 1;
    // Parts start at bytes 3, 6, 9 and so on, and each needs two more bytes. A length of 8 gives
    // the parts at 3 and 6; all five need a length of 17.
    for (unsigned at = 3; at + 2 <= frame->length && stage < sizeof order; at += 3) {
        if (frame->at(at) != order[stage])
            continue;
        const uint16_t value = frame->u16(at + 1);
        switch (order[stage]) {
        case NXBUS_ANS_SETTING_SCALE:
            info->scale = static_cast<int16_t>(value);
            // A scale of 0 clears the entry, so nothing from an earlier reading stays beside it.
            if (value == 0) {
                *info = NxbusSettingInfo{};
                nxLogInfo("monx", "setting info %d not supported", msg->param1);
                return 0;
            }
            break;
        case NXBUS_ANS_SETTING_OFFSET:
            info->offset = static_cast<int16_t>(value);
            break;
        case NXBUS_ANS_SETTING_DEFAULT:
            info->def = value;
            break;
        case NXBUS_ANS_SETTING_MIN:
            info->minimum = value;
            break;
        default:
            info->maximum = value;
            logSettingInfo(msg->param1, info, false);
            return 0;
        }
        ++stage;
    }
    // Stores the progress for the next frame and keeps the form flag; the message goes on waiting.
    msg->param2 = static_cast<uint16_t>((msg->param2 & LONG_FORM) | stage);
    return 1;
}

// ---- Values ----------------------------------------------------------------------------------

int getSettingHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    auto* value = ql2InFlightCtx<uint16_t>();
    if (ql2IsXYZMinLength(frame, NXBUS_ANS_SETTING, 5)) {
        *value = frame->u16(4);
        return 0;
    }
    if (ql2IsMonxReply3(frame, NXBUS_ANS_SETTING_UNSUPPORTED)) {
        *value = 0;
        return 0;
    }
    return 1;
}

int getRamVarHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    Ql2Msg* msg = ql2InFlight();
    auto* value = static_cast<uint16_t*>(msg->ctx);
    if (ql2IsXYZMinLength(frame, NXBUS_ANS_RAMVAR, 5)) {
        *value = frame->u16(4);
        nxLogInfo("ql2", "++++ got ramvar %d value %d ----", msg->param1, *value);
        return 0;
    }
    if (ql2IsMonxReply3(frame, NXBUS_ANS_RAMVAR_UNSUPPORTED)) {
        *value = 0;
        nxLogWarning("ql2", "++++ ramvar %d not supported ----", msg->param1);
        return 0;
    }
    return 1;
}

// Answer of a long write ('7'); param1 holds the answer code that confirms it.
int v2xxSetIdHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    Ql2Msg* msg = ql2InFlight();
    auto* device = static_cast<NxbusDevice*>(msg->ctx);
    if (ql2IsMonxReply3(frame, static_cast<uint8_t>(msg->param1))) {
        // The acknowledge bit sits in an optional fourth byte, hence the length test before it is
        // read.
        if (frame->length > 3 && (frame->at(4) & 1))
            device->writeAck = 1;
        return 0;
    }
    if (ql2IsMonxReply4(frame, NXBUS_ANS_WRITE_STATUS)) {
        device->writeStatus = frame->at(4);
        return 0;
    }
    if (ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED))
        nxLogError("monx", "v2xxSetIdHandler command not supported!");
    return 1;
}

// Sends id and value in a single frame: the kind in byte 4 (1 for a setting, 0 for a RAM
// variable), the id in byte 5, the value in bytes 6 and 7. The id has one byte, so it must be
// below 256. False means nothing was queued and the callback will not run.
bool longWrite(NxbusDevice* device, uint8_t kind, uint16_t id, uint16_t raw, uint8_t answer,
               Ql2DoneCb done) {
    Ql2Msg* msg = ql2MonxAlloc(device->shortAddress, NXBUS_MONX_WRITE_BY_ID);
    if (!msg)
        return false;
    msg->at(4) = kind;
    msg->at(5) = static_cast<uint8_t>(id);
    nxPutU16Le(&msg->at(6), raw);
    msg->length = 7;
    // Cleared before queueing, so a status found after the callback belongs to this write.
    device->writeStatus = 0;
    return ql2QueueRequest(msg, v2xxSetIdHandler, done, device, answer) != nullptr;
}

// Old-frame writes: the request with the id, then, once it is written, a data frame with the
// value. When the data frame goes unanswered the whole pair starts again while retries last.
struct OldWriteKind {
    uint8_t request;
    uint8_t answer;
    // A printf format that receives the id and the short address in this order, so each text needs
    // exactly two integer fields.
    const char* resendText;
    const char* giveUpText;
};
constexpr OldWriteKind oldSettingWrite{NXBUS_MONX_WRITE_SETTING, NXBUS_ANS_SETTING_WRITTEN,
                                       "resending set setting %d for dev %d",
                                       "setSettingDataHandler no answer"};
constexpr OldWriteKind oldRamVarWrite{NXBUS_MONX_WRITE_RAMVAR, NXBUS_ANS_RAMVAR_WRITTEN,
                                      "resending set ramvar %d for dev %d",
                                      "setVarDataHandler timeout"};

// The handlers form a loop: the request handler queues the data frame, and the data handler may
// queue a new request. That is why they are declared ahead of their bodies.
int oldWriteRequestHandler(Ql2ReplyHandler dataHandler, int event);
Ql2Msg* oldWriteStart(const OldWriteKind& kind, Ql2ReplyHandler requestHandler, NxbusDevice* device,
                      uint16_t id, uint16_t raw, Ql2DoneCb done);

// Waits for the confirmation of the data frame. The message carries the id in param1 and the value
// in param2, which is all that is needed to build the request again after a timeout.
int oldWriteDataHandler(const OldWriteKind& kind, Ql2ReplyHandler requestHandler, int event,
                        Ql2RxMsg* frame) {
    Ql2Msg* msg = ql2InFlight();
    if (event == QL2_FRAME)
        return ql2IsMonxReply3(frame, kind.answer) ? 0 : 1;
    if (event != QL2_TIMEOUT)
        return 1;
    auto* device = static_cast<NxbusDevice*>(msg->ctx);
    // With no writes left, returning 1 leaves it to the frame handler to give the message up.
    if (msg->retries == 0) {
        nxLogWarning("nxbus_device", "%s", kind.giveUpText);
        return 1;
    }
    nxLogInfo("nxbus_device", kind.resendText, msg->param1, device->shortAddress);
    Ql2Msg* again =
        oldWriteStart(kind, requestHandler, device, msg->param1, msg->param2, msg->done);
    if (!again)
        return 1; // no message free: the data frame alone goes again
    // The new request inherits what is left of the allowance. With a fresh count the two frames
    // could keep restarting each other without end.
    again->retries = msg->retries;
    // The callback has moved to the new request; clearing it here keeps this message from running
    // it when it completes with 0.
    msg->done = nullptr;
    return 0;
}

int settingDataHandler(int event, Ql2RxMsg* frame);
int ramVarDataHandler(int event, Ql2RxMsg* frame);

int settingRequestHandler(int event, Ql2RxMsg*) {
    return oldWriteRequestHandler(settingDataHandler, event);
}
int ramVarRequestHandler(int event, Ql2RxMsg*) {
    return oldWriteRequestHandler(ramVarDataHandler, event);
}
int settingDataHandler(int event, Ql2RxMsg* frame) {
    return oldWriteDataHandler(oldSettingWrite, settingRequestHandler, event, frame);
}
int ramVarDataHandler(int event, Ql2RxMsg* frame) {
    return oldWriteDataHandler(oldRamVarWrite, ramVarRequestHandler, event, frame);
}

// Acts when the request has been written, not on an answer: it queues the data frame, passes on
// context, id, value, remaining retries and callback, then completes the request with 0.
int oldWriteRequestHandler(Ql2ReplyHandler dataHandler, int event) {
    if (event != QL2_SENT)
        return 1;
    Ql2Msg* msg = ql2InFlight();
    auto* device = static_cast<NxbusDevice*>(msg->ctx);
    nxLogInfo("ql2", "sending data for set %d to %d", msg->param1, msg->param2);
    Ql2Msg* data = ql2MonxAllocU16(device->shortAddress, NXBUS_MONX_WRITE_DATA, msg->param2);
    if (!data)
        return 1; // wait: the request is written again after the reply time
    data->retries = msg->retries;
    ql2QueueRequest(data, dataHandler, msg->done, device, msg->param1, msg->param2);
    // The write is finished only when the data frame is confirmed, so the callback must not run
    // for the request.
    msg->done = nullptr;
    return 0;
}

// Shared by the first attempt and the restarts. The request frame carries only the id; the value
// travels in param2 until the data frame is built. Callers read a null result as nothing queued.
Ql2Msg* oldWriteStart(const OldWriteKind& kind, Ql2ReplyHandler requestHandler, NxbusDevice* device,
                      uint16_t id, uint16_t raw, Ql2DoneCb done) {
    Ql2Msg* msg = ql2MonxAllocU16(device->shortAddress, kind.request, id);
    return ql2QueueRequest(msg, requestHandler, done, device, id, raw);
}

// Serves both reading and setting the state, since both get the same answer. States from 10 up are
// stored as 10 and sub-states from 10 up as 9, the same pair that stands for a device without this
// command.
int deviceStateHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    auto* record = ql2InFlightCtx<NxbusDeviceState>();
    if (ql2IsXYZMinLength(frame, NXBUS_ANS_DEVICE_STATE, 5)) {
        nxLogInfo("ql2", "got device state (bulk / inverting..) ");
        record->state = frame->at(4) < 10 ? frame->at(4) : 10;
        record->subState = frame->at(5) < 10 ? frame->at(5) : 9;
        return 0;
    }
    if (ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED)) {
        record->state = 10;
        record->subState = 9;
        return 0;
    }
    return 1;
}

// The outcome lands in writeStatus. A "not supported" answer with 1 in byte 4 sets 255, but only
// over a 0, so an earlier error code is kept. Both answers end the exchange.
int passwordsHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    auto* device = ql2InFlightCtx<NxbusDevice>();
    if (ql2IsMonxReply3(frame, NXBUS_ANS_PASSWORDS_OK)) {
        device->writeStatus = 0;
        return 0;
    }
    if (ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED)) {
        if (frame->length >= 4 && frame->at(4) == 1 && device->writeStatus == 0)
            device->writeStatus = 255;
        return 0;
    }
    return 1;
}

// One request brings two answers of 8 bytes each, and param2 counts them. The low half goes to
// bytes 2 to 9 of the buffer, the high half to bytes 10 to 17. A timeout does not reset the count,
// so a low half already stored stays valid.
int extraFlagAccessHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    Ql2Msg* msg = ql2InFlight();
    auto* buffer = static_cast<NxbusExtraFlagAccess*>(msg->ctx);
    if (msg->param2 == 0 && ql2IsXYZMinLength(frame, NXBUS_ANS_FLAG_ACCESS_LOW, 12) &&
        frame->at(4) == msg->param1) {
        for (unsigned i = 0; i < 8; ++i)
            buffer->bytes[2 + i] = frame->at(5 + i);
        nxLogInfo("ql2", "extra flags access info low received for flagWordId %d", msg->param1);
        msg->param2 = 1;
        return 1;
    }
    if (msg->param2 == 1 && ql2IsXYZMinLength(frame, NXBUS_ANS_FLAG_ACCESS_HIGH, 12)) {
        for (unsigned i = 0; i < 8; ++i)
            buffer->bytes[10 + i] = frame->at(5 + i);
        // Set last, after both halves are stored; the request function cleared it, so a reader can
        // take a non-zero byte 0 as a full buffer.
        buffer->bytes[0] = 1;
        nxLogInfo("ql2", "extra flags access info high received for flagWordId %d", msg->param1);
        return 0;
    }
    return ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED) ? 0 : 1;
}

// The number takes bytes 4 to 14 as 4 + 4 + 2 + 1 bytes, hence the minimum length of 14. An
// unsupported device gets an all-zero record.
int serialNumberHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    auto* record = ql2InFlightCtx<NxbusSerialNumber>();
    if (ql2IsXYZMinLength(frame, NXBUS_ANS_SERIAL_NUMBER, 14)) {
        record->part1 = frame->u32(4);
        record->part2 = frame->u32(8);
        record->part3 = frame->u16(12);
        record->part4 = frame->at(14);
        return 0;
    }
    if (ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED)) {
        *record = NxbusSerialNumber{};
        return 0;
    }
    return 1;
}

// This answer has its own layout: 0x20 in byte 1, the device's unique number in bytes 2 to 5, the
// type in byte 6 and the settings from byte 7 on. The type check keeps other 0x20 frames from
// overwriting the device.
int configHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || frame->length <= 14 || frame->at(1) != 0x20 ||
        !nxbusIsConfigType(frame->at(6)))
        return 1;
    auto* device = ql2InFlightCtx<NxbusDevice>();
    nxLogInfo("ql2", "++++ got nxbus setting/config info ++++");
    device->uniqueNumber = frame->u32(2);
    device->type = frame->at(6);
    for (unsigned i = 0; i < sizeof device->config; ++i)
        device->config[i] = frame->at(7 + i);
    return 0;
}

// For the id 0xAABBCCDD the bytes sent are BB AA DD CC. An id of 0 addresses all devices.
bool resetDeviceMsg(uint32_t uniqueNumber, Ql2DoneCb done) {
    // The box takes the device id with its two 16-bit halves swapped.
    const uint8_t args[] = {
        static_cast<uint8_t>(uniqueNumber >> 16), static_cast<uint8_t>(uniqueNumber >> 24),
        static_cast<uint8_t>(uniqueNumber), static_cast<uint8_t>(uniqueNumber >> 8)};
    return ql2QueueRequest(reqInfoFrameMsg(8, args, sizeof args), nxbusFrSentHandler, done,
                           nullptr) != nullptr;
}

} // namespace

// Accepts 2, 3 and 4 as well as 0x20 to 0x2F.
bool nxbusIsConfigType(uint8_t t) {
    return (t >= 2 && t < 5) || (t >= 0x20 && t < 0x30);
}

// ---- Requests --------------------------------------------------------------------------------

bool nxbusGetTargetVersion(NxbusDevice* device, Ql2DoneCb done, NxbusTargetVersion* record) {
    *record = NxbusTargetVersion{};
    nxLogInfo("monx", "requesting target version");
    // The handler ORs the long-frame capability into the record, which is why the record is
    // cleared before the request is queued.
    return ql2QueueRequest(ql2MonxAlloc(device->shortAddress, NXBUS_MONX_TARGET_VERSION),
                           targetVersionHandler, done, record) != nullptr;
}

bool nxbusGetRamInfo(NxbusDevice* device, uint16_t id, Ql2DoneCb done, NxbusRamInfo* info) {
    // The form is fixed when the request is queued and travels in param2, so its answers are
    // parsed by one form even if the option changes meanwhile.
    const uint16_t form = nxbusLongFrames(device) ? LONG_FORM : 0;
    return ql2QueueRequest(ql2MonxAllocU16(device->shortAddress, NXBUS_MONX_RAM_INFO, id),
                           ramInfoHandler, done, info, id, form) != nullptr;
}

bool nxbusGetSettingInfo(NxbusDevice* device, uint16_t index, Ql2DoneCb done,
                         NxbusSettingInfo* info) {
    const uint16_t form = nxbusLongFrames(device) ? LONG_FORM : 0;
    return ql2QueueRequest(ql2MonxAllocU16(device->shortAddress, NXBUS_MONX_SETTING_INFO, index),
                           settingInfoHandler, done, info, index, form) != nullptr;
}

bool nxbusGetSetting(NxbusDevice* device, uint16_t index, Ql2DoneCb done, uint16_t* value) {
    nxLogInfo("ql2", "get setting %d from %d", index, device->shortAddress);
    return ql2QueueRequest(ql2MonxAllocU16(device->shortAddress, NXBUS_MONX_READ_SETTING, index),
                           getSettingHandler, done, value, index) != nullptr;
}

bool nxbusGetRamVar(NxbusDevice* device, uint16_t id, Ql2DoneCb done, uint16_t* value) {
    nxLogInfo("ql2", "---- get ramvar %d from %d ----", id, device->shortAddress);
    return ql2QueueRequest(ql2MonxAllocU16(device->shortAddress, NXBUS_MONX_READ_RAMVAR, id),
                           getRamVarHandler, done, value, id) != nullptr;
}

// The range check comes first, so it needs the setting's scale entry to be loaded; without one the
// write is refused. The old form then takes two frames where the long form takes one.
bool nxbusSetSetting(NxbusDevice* device, uint16_t index, Ql2DoneCb done, uint16_t raw) {
    if (!nxbusSettingValueValid(device, index, raw))
        return false;
    if (nxbusLongFrames(device))
        return longWrite(device, 1, index, raw, NXBUS_ANS_SETTING_WRITTEN, done);
    nxLogInfo("ql2", "set setting %d for dev %d to %hu", index, device->shortAddress, raw);
    return oldWriteStart(oldSettingWrite, settingRequestHandler, device, index, raw, done) !=
           nullptr;
}

// RAM variables have no minimum or maximum in their table, so the raw value goes out unchecked.
bool nxbusSetRamVar(NxbusDevice* device, uint16_t id, Ql2DoneCb done, uint16_t raw) {
    if (nxbusLongFrames(device))
        return longWrite(device, 0, id, raw, NXBUS_ANS_RAMVAR_WRITTEN, done);
    return oldWriteStart(oldRamVarWrite, ramVarRequestHandler, device, id, raw, done) != nullptr;
}

bool nxbusGetDeviceState(NxbusDevice* device, Ql2DoneCb done, NxbusDeviceState* record) {
    nxLogInfo("ql2", "get device state (bulk / inverting..) ");
    Ql2Msg* msg = ql2MonxAlloc(device->shortAddress, NXBUS_MONX_DEVICE_STATE);
    if (!msg)
        return false;
    // A 0 in byte 4 only reads the state; the values 1 to 3 in the same place set it.
    msg->at(4) = 0;
    msg->length = 4;
    return ql2QueueRequest(msg, deviceStateHandler, done, record) != nullptr;
}

bool nxbusSetDeviceState(NxbusDevice* device, Ql2DoneCb done, uint8_t state,
                         NxbusDeviceState* record) {
    // Out-of-range states send nothing, yet the callback runs at once, before this function
    // returns, and the result is true. A caller's sequence goes on, but must be ready for that
    // early call.
    if (state < 1 || state > 3) {
        nxLogWarning("ql2", "Set charge state unsupported state %d", state);
        if (done)
            done();
        return true;
    }
    nxLogInfo("ql2", "Set charge state (Force equalize(1), absorption(2) or float(3)) to %d",
              state);
    Ql2Msg* msg = ql2MonxAlloc(device->shortAddress, NXBUS_MONX_DEVICE_STATE);
    if (!msg)
        return false;
    msg->at(4) = state;
    msg->length = 4;
    return ql2QueueRequest(msg, deviceStateHandler, done, record) != nullptr;
}

bool nxbusSendAccessPasswords(NxbusDevice* device, const uint8_t* block, size_t length,
                              Ql2DoneCb done) {
    // Any other length is treated like an unsupported state above: nothing is sent and the
    // callback runs immediately.
    if (length != 8) {
        if (done)
            done();
        return true;
    }
    Ql2Msg* msg = ql2MonxAlloc(device->shortAddress, NXBUS_MONX_PASSWORDS);
    if (!msg)
        return false;
    memcpy(&msg->at(4), block, 8);
    // The 8 password bytes fill bytes 4 to 11, so the payload length is 11.
    msg->length = 11;
    return ql2QueueRequest(msg, passwordsHandler, done, device) != nullptr;
}

bool nxbusGetExtraFlagAccessInfo(NxbusDevice* device, uint16_t id, Ql2DoneCb done,
                                 NxbusExtraFlagAccess* buffer) {
    // Byte 0 marks the buffer as incomplete until both halves are in; byte 1 records the low byte
    // of the id they belong to.
    buffer->bytes[0] = 0;
    buffer->bytes[1] = static_cast<uint8_t>(id);
    nxLogInfo("ql2", "---- get nxbus extra flag access info for setting id = %d ----", id);
    return ql2QueueRequest(ql2MonxAllocU16(device->shortAddress, NXBUS_MONX_EXTRA_FLAG_ACCESS, id),
                           extraFlagAccessHandler, done, buffer, id, 0) != nullptr;
}

bool nxbusGetSerialNumber(NxbusDevice* device, Ql2DoneCb done, NxbusSerialNumber* record) {
    nxLogInfo("ql2", "---- get nxbus serial number ----");
    return ql2QueueRequest(ql2MonxAlloc(device->shortAddress, NXBUS_MONX_SERIAL_NUMBER),
                           serialNumberHandler, done, record) != nullptr;
}

// Only builds the message; the caller has to queue it, as nxbusGetConfig does with its own
// handler.
Ql2Msg* nxbusGetConfigMsg(uint8_t shortAddress) {
    return reqInfoFrameMsg(7, &shortAddress, 1);
}

bool nxbusGetConfig(NxbusDevice* device, Ql2DoneCb done) {
    nxLogInfo("ql2", "---- get nxbus setting/config info ----");
    return ql2QueueRequest(nxbusGetConfigMsg(device->shortAddress), configHandler, done, device) !=
           nullptr;
}

// The unique number must be known first, for example from nxbusGetConfig: with 0 the frame would
// be the one that resets every device.
bool nxbusResetDevice(NxbusDevice* device, Ql2DoneCb done) {
    nxLogInfo("ql2", "---- reset nxbus device %X----", device->uniqueNumber);
    return resetDeviceMsg(device->uniqueNumber, done);
}

bool nxbusResetDevices(Ql2DoneCb done) {
    nxLogInfo("ql2", "---- reset all nxbus devices----");
    return resetDeviceMsg(0, done);
}

// ---- Scaling and support ---------------------------------------------------------------------

bool nxbusLongFrames(const NxbusDevice* device) {
    return !(ql2.state.option & 1) && (device->capabilities & NXBUS_CAP_LONG_FRAMES);
}

// Null means the index is beyond the profile's table or the table is not there. The scaling
// functions below turn that into a neutral value, so they can be called before the scales are
// loaded.
const NxbusSettingInfo* nxbusSettingInfoOf(NxbusDevice* device, uint16_t index) {
    if (index >= ql2Profile().settingInfoCount)
        return nullptr;
    const NxbusSettingInfo* table = nxbusDevSettingInfo(device);
    return table ? &table[index] : nullptr;
}

const NxbusRamInfo* nxbusRamInfoOf(NxbusDevice* device, uint16_t id) {
    if (id >= ql2Profile().ramInfoCount)
        return nullptr;
    const NxbusRamInfo* table = nxbusDevRamInfo(device);
    return table ? &table[id] : nullptr;
}

// 0 marks an unsupported entry. INT16_MIN is excluded because its magnitude 0x8000 would make the
// divisor 0x8000 - scale zero.
bool nxbusScaleUsable(int16_t scale) {
    return scale != 0 && scale != INT16_MIN;
}

namespace {
// A one-bit variable: bit (scale - 1) of the raw value.
int ramBit(uint16_t raw, int16_t scale) {
    const int bit = scale - 1;
    if (bit < 0 || bit > 15)
        return 0;
    return raw >> bit & 1;
}
} // namespace

float ql2ScaleRamFloat(uint16_t raw, NxbusDevice* device, uint16_t id) {
    const NxbusRamInfo* info = nxbusRamInfoOf(device, id);
    if (!info || !nxbusScaleUsable(info->scale))
        return 0;
    if (info->offset == NXBUS_OFFSET_BIT)
        return float(ramBit(raw, info->scale));
    int scale = info->scale;
    int value = raw;
    // The sign of the scale says whether the raw value is signed; its magnitude carries the
    // factor. With scale -32758 the raw value 0xFFF6 counts as -10.
    if (scale < 0) {
        value = static_cast<int16_t>(raw);
        scale = -scale;
    }
    const float x = float(value + info->offset);
    // Magnitudes from 0x4000 up encode a division: 32758 gives 0x8000 - 32758 = 10, so raw 235
    // with offset 0 becomes 23.5.
    if (scale >= 0x4000)
        return x / float(0x8000 - scale);
    nxLogError("ql2ScaleRamFloat", "NOT SUPPORTED");
    return float(info->scale) * x;
}

// Integer counterpart of the function above. The gain is multiplied in before the division to keep
// decimals: raw 235, divisor 10 and gain 100 give 2350. The division drops any remainder towards
// zero.
int nxbusScaleRamInt(NxbusDevice* device, uint16_t raw, uint16_t id, int gain) {
    const NxbusRamInfo* info = nxbusRamInfoOf(device, id);
    if (!info || !nxbusScaleUsable(info->scale))
        return 0;
    if (info->offset == NXBUS_OFFSET_BIT)
        return ramBit(raw, info->scale);
    int scale = info->scale;
    int64_t x = raw;
    if (scale < 0) {
        x = static_cast<int16_t>(raw);
        scale = -scale;
    }
    x += info->offset;
    // Computed in 64 bits because gain times value can exceed 32 bits; the result is then limited
    // to the int range instead of wrapping.
    int64_t result = scale < 0x4000 ? x * scale : int64_t(gain) * x / (0x8000 - scale);
    if (result > INT32_MAX)
        result = INT32_MAX;
    if (result < INT32_MIN)
        result = INT32_MIN;
    return static_cast<int>(result);
}

// A negative scale is a divisor, a positive one a multiplier: -10 gives 0.1, 5 gives 5. Mode 1
// adds the conversions to displayed units. Callers read a factor of 0 as unusable, which also
// covers a watt setting whose reference, the default of setting 5, is 0.
float nxbusSettingScaleFactor(NxbusDevice* device, uint16_t index, int mode) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    if (!info || !nxbusScaleUsable(info->scale))
        return 0;
    float factor = info->scale < 0 ? 1.0f / float(-info->scale) : float(info->scale);
    if (mode == 1) {
        // Setting 47 is stored as a distance below setting 46, so its factor is negative, to match
        // the negated offset in nxbusSettingOffset.
        if (index == 47)
            factor = -factor;
        const uint32_t unit = nxbusIdUnit(nxbusMakeId(NXBUS_ID_SETTING, index), 1);
        if (unit == NXBUS_UNIT_SECONDS)
            factor *= 60;
        else if (unit == NXBUS_UNIT_WATT)
            factor *= float(nxbusSettingDefault(device, 5));
    }
    return factor;
}

// The offset is added to the raw value before the factor. In mode 1 it depends on other settings
// held in the device, so those must be read, or changed, before the dependent one is converted.
int32_t nxbusSettingOffset(NxbusDevice* device, uint16_t index, int mode) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    if (!info)
        return 0;
    if (mode != 1)
        return info->offset;
    // Some settings are stored relative to others: the restart voltage above the shutdown
    // voltage, the upper AC switch levels above the lower ones, the low-DC alarm between the
    // two DC levels.
    auto offsetOf = [&](uint16_t other) { return nxbusSettingOffset(device, other, 0); };
    const uint16_t* s = device->settings;
    switch (index) {
    case 12:
        // With s[11] = 1100, an offset of 0 and scale -100, raw 10 in setting 12 reads as (10 +
        // 1100) / 100 = 11.1.
        return s[11] + offsetOf(11);
    case 45:
        return s[44] + offsetOf(44);
    case 47:
        // With s[46] = 1200, an offset of 0 and scale -100, raw 50 gives (50 - 1200) * -0.01 =
        // 11.5, which is 0.5 below setting 46.
        return -(s[46] + offsetOf(46));
    case 63:
        // The raw value is centred on 0x8000: exactly that value gives s[11] + s[12] plus the
        // offset of setting 11.
        return s[11] + s[12] - 0x8000 + offsetOf(11);
    default:
        return info->offset;
    }
}

float nxbusScaleSetting(uint16_t raw, NxbusDevice* device, uint16_t index, int mode) {
    const float factor = nxbusSettingScaleFactor(device, index, mode);
    if (factor == 0)
        return 0;
    return float(int32_t(raw) + nxbusSettingOffset(device, index, mode)) * factor;
}

// Inverse of nxbusScaleSetting, so it must use the same mode. A value of 12.5 with scale -100 and
// offset 0 gives 1250. Rounding matters because a factor such as 0.01 is not exact in a float, and
// cutting could lose one step.
uint16_t nxbusUnscaleSetting(NxbusDevice* device, uint16_t index, int mode, float value) {
    const float factor = nxbusSettingScaleFactor(device, index, mode);
    if (factor == 0 || !std::isfinite(value))
        return 0;
    const double raw = std::round(double(value) / double(factor) -
                                  double(nxbusSettingOffset(device, index, mode)));
    // Results outside 16 bits stop at the nearest end, because converting an out-of-range
    // floating-point number to an integer is undefined.
    if (raw <= 0)
        return 0;
    if (raw >= 65535)
        return 65535;
    return static_cast<uint16_t>(raw);
}

uint16_t nxbusSettingMin(NxbusDevice* device, uint16_t index) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    return info ? info->minimum : 0;
}

uint16_t nxbusSettingMax(NxbusDevice* device, uint16_t index) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    // Without an entry the range is 0 to 1, not empty.
    return info ? info->maximum : 1;
}

// In mode 1 the factor of setting 47 is negative, so there its raw minimum gives the higher number
// and nxbusSettingMaxFloat the lower one.
float nxbusSettingMinFloat(NxbusDevice* device, uint16_t index, int mode) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    return info ? nxbusScaleSetting(info->minimum, device, index, mode) : 0;
}

float nxbusSettingMaxFloat(NxbusDevice* device, uint16_t index, int mode) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    return info ? nxbusScaleSetting(info->maximum, device, index, mode) : 0;
}

uint16_t nxbusSettingDefault(NxbusDevice* device, uint16_t index) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    return info ? info->def : 0;
}

bool nxbusSettingValueValid(NxbusDevice* device, uint16_t index, uint16_t raw) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    if (!info || !nxbusScaleUsable(info->scale))
        return false;
    // Settings shown as hexadecimal skip the range check; a combination of bits has no meaningful
    // order between two limits.
    if (nxbusIdUnit(nxbusMakeId(NXBUS_ID_SETTING, index), 1) == NXBUS_UNIT_HEX)
        return true;
    return info->minimum <= raw && raw <= info->maximum;
}

bool nxbusSettingSupported(NxbusDevice* device, uint16_t index) {
    const NxbusSettingInfo* info = nxbusSettingInfoOf(device, index);
    return info && nxbusScaleUsable(info->scale);
}

bool nxbusRamVarSupported(NxbusDevice* device, uint16_t id) {
    const NxbusRamInfo* info = nxbusRamInfoOf(device, id);
    return info && nxbusScaleUsable(info->scale);
}

namespace {
// The bit of a flag in the given word of the setting that holds it; false without that setting.
bool flagBit(NxbusDevice* device, uint16_t flag, uint16_t (*word)(NxbusDevice*, uint16_t)) {
    const uint8_t setting = nxbusFlagSetting(flag);
    // The entry is checked here because nxbusSettingMax answers 1 without one, which would make
    // bit 0 look permitted.
    if (setting == 255 || !nxbusSettingInfoOf(device, setting))
        return false;
    return word(device, setting) >> (flag % 16) & 1;
}
} // namespace

bool nxbusFlagAllowed(NxbusDevice* device, uint16_t flag) {
    if (nxbusIdUnit(nxbusMakeId(NXBUS_ID_FLAG, flag), 1) == NXBUS_UNIT_DONT_CHANGE)
        return false;
    return flagBit(device, flag, nxbusSettingMax);
}

bool nxbusFlagDefault(NxbusDevice* device, uint16_t flag) {
    return flagBit(device, flag, nxbusSettingDefault);
}

// Changes only the raw copy held in the device; nxbusSetSetting does the sending. A rejected value
// leaves the copy unchanged.
bool nxbusSetSettingFloat(NxbusDevice* device, uint16_t index, float value) {
    if (index >= NXBUS_SETTING_COUNT)
        return false;
    const uint16_t raw = nxbusUnscaleSetting(device, index, 1, value);
    if (!nxbusSettingValueValid(device, index, raw))
        return false;
    device->settings[index] = raw;
    return true;
}

// Also changes only the local copy. No check is made that the device permits the flag;
// nxbusFlagAllowed answers that.
void nxbusSetFlag(NxbusDevice* device, uint16_t flag, bool on) {
    const uint8_t setting = nxbusFlagSetting(flag);
    if (setting == 255)
        return;
    const uint16_t bit = static_cast<uint16_t>(1u << (flag % 16));
    uint16_t& word = device->settings[setting];
    word = on ? (word | bit) : (word & ~bit);
    // Flags 7 and 3 have an inverted twin in bits 3 and 7 of the first flag word.
    const uint16_t twin = flag == 7 ? 1u << 3 : flag == 3 ? 1u << 7 : 0;
    if (twin)
        device->settings[0] = on ? (device->settings[0] & ~twin) : (device->settings[0] | twin);
}

// An index beyond the device's array gives an invalid variant, while a setting that is there but
// has no usable scale gives 0.
void nxbusSettingValue(NxbusDevice* device, uint16_t index, NxVariant* variant, int mode) {
    if (index >= NXBUS_SETTING_COUNT) {
        nxVariantInvalidOfTp(variant, NX_FLOAT);
        return;
    }
    nxVariantFloat(variant, nxbusScaleSetting(device->settings[index], device, index, mode));
}

void nxbusFlagValue(NxbusDevice* device, uint16_t flag, NxVariant* variant) {
    const uint8_t setting = nxbusFlagSetting(flag);
    if (setting == 255) {
        nxVariantInvalidOfTp(variant, NX_FLOAT);
        return;
    }
    // The shift binds tighter than the mask, so this is the single flag bit, stored as a one-bit
    // value.
    nxVariantBits(variant, 1, device->settings[setting] >> (flag % 16) & 1);
}

void nxbusRamVarValue(NxbusDevice* device, uint16_t id, NxVariant* variant) {
    if (id >= NXBUS_RAMVAR_SLOTS) {
        nxVariantInvalidOfTp(variant, NX_FLOAT);
        return;
    }
    nxVariantFloat(variant, ql2ScaleRamFloat(device->values[id], device, id));
}

// The id combines a kind with an index in its low byte; the kind selects which of the three
// functions above gets the index.
void nxbusItemValue(NxbusDevice* device, uint16_t id, NxVariant* variant, int mode) {
    const uint16_t index = id & 0xFF;
    switch (nxbusIdKind(id)) {
    case NXBUS_ID_SETTING:
        nxbusSettingValue(device, index, variant, mode);
        return;
    case NXBUS_ID_FLAG:
        nxbusFlagValue(device, index, variant);
        return;
    case NXBUS_ID_RAMVAR:
        nxbusRamVarValue(device, index, variant);
        return;
    default:
        nxVariantInvalidOfTp(variant, NX_FLOAT);
        return;
    }
}

// ---- Versions --------------------------------------------------------------------------------

namespace {
// The lowest `digits` decimal digits of v, each as one hexadecimal digit.
uint16_t decimalAsHex(uint32_t v, int digits) {
    uint16_t out = 0;
    for (int i = 0; i < digits; ++i) {
        out = static_cast<uint16_t>(out | (v % 10) << (4 * i));
        v /= 10;
    }
    return out;
}
} // namespace

// The last three decimal digits are the firmware version and the ones before them the product:
// 2654123 gives 0x123 here and 0x2654 from nxbusProductIdDigits.
uint16_t nxbusVersionDigits(uint32_t v) {
    return decimalAsHex(v % 1000, 3);
}

uint16_t nxbusProductIdDigits(uint32_t v) {
    return decimalAsHex(v / 1000, 4);
}

bool nxbusFwSupportsBatteryFrames(const NxbusDevice* device) {
    // Strictly above: a version ending in 401 is refused, one ending in 402 is accepted.
    return nxbusVersionDigits(device->versionNumber) > 0x401;
}

bool nxbusFwSupportsChargeState(const NxbusDevice* device) {
    return nxbusVersionDigits(device->versionNumber) >= 0x400;
}

// True tells the caller to leave the setting out when writing. Settings 50, 51 and 64 are left out
// for every version, 65 only while the last three digits are below 200, so 2612198 skips it and
// 2612200 does not.
bool nxbusSettingSkipWrite(uint32_t versionNumber, uint16_t index) {
    if (index == 50 || index == 51 || index == 64)
        return true;
    return index == 65 && versionNumber % 1000 < 200;
}
