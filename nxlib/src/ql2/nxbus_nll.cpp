/*
 * Moves 64-byte code blocks to and from a device and finds how many valid ones it holds, as chains
 * of single request and answer exchanges. Each step queues one request with a handler that judges
 * incoming frames (0 completes the exchange, 1 leaves it open) and, for chained work, a done
 * function that queues the next request or runs the caller's callback. The probe keeps its
 * progress in probeState, while block reads and writes share xfer, so starting a second operation
 * on the same struct overwrites the first.
 */
#include "ql2/nxbus_nll.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/ql2.hpp"

#include <cstring>

namespace {

constexpr const char* LOG = "nxbus_nll";

constexpr uint8_t MONX_NLL_READ = 0x5F;
constexpr uint8_t MONX_NLL_COPY = 0x58;
constexpr uint8_t ANS_NLL_DATA = 0x96;
constexpr uint8_t ANS_NLL_WRITTEN = 0x97;
constexpr uint8_t NLL_ANSWER_ERROR = 2; // byte 4 of a 0x80 answer: block not valid

constexpr uint8_t SUB_BLOCK = 11;
constexpr uint8_t LAST_SUB_BLOCK = NLL_BLOCK_SIZE - 5 * SUB_BLOCK; // 9 bytes at offset 55

// A consistent bisection over 256 block numbers needs 18 probes at most; a device whose
// blocks are marked so that the bounds never meet is given up long before it could loop.
constexpr unsigned MAX_PROBES = 40;

// A result of 0 means the search goes on; any other value is what probeDone hands to the callback.
struct {
    NxbusDevice* device;
    NllProbeCb callback;
    uint16_t* count;
    NllProbe probe;
    int result;
    unsigned probes;
} probeState;

// The record is used by reads only and is null during a write; data holds the copy being written.
struct {
    NxbusDevice* device;
    NllBlockCb callback;
    NllBlock* record;
    uint8_t block;
    uint8_t subBlock; // read: index 0..5; write: the code being written
    uint8_t data[NLL_BLOCK_SIZE];
} xfer;

// Sub-block numbers start at 1 here. The length of a message equals the index of its last byte,
// hence 5 for a message ending at byte 5.
Ql2Msg* subBlockReadMsg(NxbusDevice* device, uint8_t subBlock, uint8_t block) {
    Ql2Msg* msg = ql2MonxAlloc(device->shortAddress, MONX_NLL_READ);
    if (msg) {
        msg->at(4) = subBlock;
        msg->at(5) = block;
        msg->length = 5;
    }
    return msg;
}

bool isNotSupportedShort(const Ql2RxMsg* frame) {
    return frame->length == 3;
}

bool isBlockError(const Ql2RxMsg* frame) {
    return frame->length >= 4 && frame->at(4) == NLL_ANSWER_ERROR;
}

// ---- Probe -----------------------------------------------------------------------------------

void probeReport(int result) {
    // The callback is taken out and cleared before it runs, so it may start a new probe without
    // having its own entry wiped afterwards. The count is stored first, so the callback can read
    // it.
    NllProbeCb cb = probeState.callback;
    probeState.callback = nullptr;
    *probeState.count = result == NLL_PROBE_FOUND ? nllProbeCount(&probeState.probe) : 0;
    if (cb)
        cb(result);
}

int nllProbeHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    const bool notSupported = ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED);
    const bool valid = ql2IsMonxReply3(frame, ANS_NLL_DATA);
    if (!notSupported && !valid)
        return 1;
    nxLogInfo(LOG, "++++ got nll probe reply ++++");
    NllProbe& p = probeState.probe;
    // Checked before stepping: once all four bounds are equal, another step cannot narrow the
    // range.
    if (nllProbeStuck(&p)) {
        nxLogError(LOG, "NLL probe failed due to wrongly marked block");
        probeState.result = NLL_PROBE_FAILED;
        return 0;
    }
    if (notSupported && isNotSupportedShort(frame)) {
        probeState.result = NLL_PROBE_NOT_SUPPORTED;
        return 0;
    }
    if (notSupported && !isBlockError(frame)) {
        // Neither valid nor invalid: the search cannot go on from here, so it ends rather than
        // leaving discovery waiting for a result that never comes.
        nxLogError(LOG, "NLL probe failed: unexpected answer for block %d", p.cur);
        probeState.result = NLL_PROBE_FAILED;
        return 0;
    }
    nxLogInfo(LOG, valid ? "Valid block" : "Invalid block");
    probeState.result = nllProbeStep(&p, valid) ? NLL_PROBE_FOUND : 0;
    // Counts undecided answers only; the 40th one ends the search as failed.
    if (probeState.result == 0 && ++probeState.probes >= MAX_PROBES) {
        nxLogError(LOG, "NLL probe failed due to wrongly marked block");
        probeState.result = NLL_PROBE_FAILED;
    }
    return 0;
}

bool nllProbeBlock();

void probeDone() {
    if (probeState.result != 0) {
        probeReport(probeState.result);
        return;
    }
    if (!nllProbeBlock()) {
        nxLogError(LOG, "NLL probe stopped: no transmit message free");
        probeReport(NLL_PROBE_FAILED);
    }
}

// Reading sub-block 1 is enough to learn whether the block is valid. The search starts with hi at
// 255, so cur fits the byte it is cast to.
bool nllProbeBlock() {
    const uint16_t block = probeState.probe.cur;
    nxLogInfo(LOG, "Probing block %d", block);
    probeState.result = 0;
    return ql2QueueRequest(subBlockReadMsg(probeState.device, 1, static_cast<uint8_t>(block)),
                           nllProbeHandler, probeDone, nullptr) != nullptr;
}

// ---- Block read ------------------------------------------------------------------------------

bool readSubBlock();

void readDone() {
    // The handler leaves the status at READING while sub-blocks are outstanding, which makes this
    // function ask for the next one.
    if (xfer.record->status != NLL_BLOCK_READING) {
        NllBlockCb cb = xfer.callback;
        xfer.callback = nullptr;
        if (cb)
            cb();
        return;
    }
    if (!readSubBlock()) {
        nxLogError(LOG, "nll block read stopped: no transmit message free");
        // With the status now final, the nested call takes the branch above and runs the callback,
        // so a stopped read still ends for the caller.
        xfer.record->status = NLL_BLOCK_ERROR;
        readDone();
    }
}

int nllSubBlockHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME)
        return 1;
    NllBlock* record = xfer.record;
    if (ql2IsMonxReply3(frame, NXBUS_ANS_NOT_SUPPORTED)) {
        if (isNotSupportedShort(frame))
            record->status = NLL_BLOCK_NOT_SUPPORTED;
        else if (isBlockError(frame))
            record->status = NLL_BLOCK_ERROR;
        else
            return 1;
        nxLogInfo(LOG, "++++ got nll read reply ++++");
        return 0;
    }
    if (!ql2IsMonxReply3(frame, ANS_NLL_DATA))
        return 1;
    // A data answer this short means an empty block, but only as the reply to the first sub-block.
    // Later in the transfer it is ignored and the exchange stays open.
    if (frame->length <= 5) {
        if (xfer.subBlock != 0)
            return 1;
        nxLogInfo(LOG, "++++ got nll read reply ++++");
        record->status = NLL_BLOCK_EMPTY;
        return 0;
    }
    // Eleven data bytes at 4 to 14 need a length of 14, also for the last sub-block, of which only
    // 9 bytes are kept: index 5 gives offset 55 and fills bytes 55 to 63.
    if (frame->length < 14)
        return 1;
    nxLogInfo(LOG, "++++ got nll read reply ++++");
    const unsigned offset = SUB_BLOCK * xfer.subBlock;
    const unsigned n = xfer.subBlock == NLL_SUB_BLOCKS - 1 ? LAST_SUB_BLOCK : SUB_BLOCK;
    for (unsigned i = 0; i < n; ++i)
        record->data[offset + i] = frame->at(4 + i);
    if (++xfer.subBlock == NLL_SUB_BLOCKS)
        record->status = NLL_BLOCK_READ;
    return 0;
}

bool readSubBlock() {
    nxLogInfo(LOG, "nllReadSubBlock %d", xfer.subBlock);
    return ql2QueueRequest(
               subBlockReadMsg(xfer.device, static_cast<uint8_t>(xfer.subBlock + 1), xfer.block),
               nllSubBlockHandler, readDone, nullptr) != nullptr;
}

// ---- Block write -----------------------------------------------------------------------------

bool writeSubBlock();

int nllWriteHandler(int event, Ql2RxMsg* frame) {
    if (event != QL2_FRAME || !ql2IsMonxReply3(frame, ANS_NLL_WRITTEN))
        return 1;
    nxLogInfo(LOG, "++++ got nll write reply ++++");
    return 0;
}

// The code counts down from 0x5E to 0x59, so the block is written from its end to its start and
// the write is over once 0x59 was answered.
void writeDone() {
    if (xfer.subBlock == NLL_WRITE_LAST) {
        NllBlockCb cb = xfer.callback;
        xfer.callback = nullptr;
        if (cb)
            cb();
        return;
    }
    --xfer.subBlock;
    if (!writeSubBlock())
        nxLogError(LOG, "nll block write stopped: no transmit message free");
}

bool writeSubBlock() {
    const uint8_t code = xfer.subBlock;
    Ql2Msg* msg = ql2MonxAlloc(xfer.device->shortAddress, code);
    if (!msg)
        return false;
    // The code doubles as command byte and position: 0x5E is 94, and 94 * 11 - 979 = 55; 0x59 is
    // 89 and gives 0.
    const uint8_t offset = nllWriteOffset(code);
    const uint8_t n = code == NLL_WRITE_FIRST ? LAST_SUB_BLOCK : SUB_BLOCK;
    msg->at(4) = xfer.block;
    // The frame keeps its full size for the 9-byte sub-block too; the two bytes left over are sent
    // as zero rather than read from beyond the data.
    for (uint8_t i = 0; i < SUB_BLOCK; ++i)
        msg->at(5u + i) = i < n ? xfer.data[offset + i] : 0;
    msg->length = 4 + SUB_BLOCK;
    return ql2QueueRequest(msg, nllWriteHandler, writeDone, nullptr) != nullptr;
}

int copyHandler(int event, Ql2RxMsg* frame) {
    return event == QL2_FRAME && ql2IsMonxReply3(frame, ANS_NLL_WRITTEN) ? 0 : 1;
}

} // namespace

bool nxbusNllSupported(const NxbusDevice* device) {
    // Only the last three decimal digits of the version number are compared, so 300205 passes and
    // 300204 does not.
    return device->versionNumber % 1000 >= 205 && (device->capabilities & NXBUS_CAP_LONG_FRAMES);
}

void nllProbeInit(NllProbe* probe, uint16_t hi) {
    probe->hi = hi;
    probe->mid = static_cast<uint16_t>(hi >> 1);
    probe->cur = 0;
    probe->lo = 0;
    probe->done = 0;
}

// Block 0 is tested first, then hi, then midpoints; after a valid block the next one tested is hi
// - 1. With blocks 0 to 2 valid the probes are 0, 255, 127, 63, 31, 15, 7, 3, 1 and 2. Block 3
// being invalid set hi to 3, so a valid block 2 equals hi - 1, sets done and gives a count of 3.
bool nllProbeStep(NllProbe* p, bool valid) {
    if (p->cur == 0) {
        if (!valid)
            return true; // not even block 0: no code
        p->cur = p->hi;
        return false;
    }
    if (valid) {
        const int c = p->cur;
        p->lo = static_cast<uint16_t>(c);
        p->cur = static_cast<uint16_t>(p->hi - 1);
        p->mid = static_cast<uint16_t>(c + ((p->hi - 1 - c) >> 1));
        if (c == p->hi - 1)
            p->done = 1;
    } else {
        // The old midpoint is needed twice: it becomes the next block to test, and the new
        // midpoint lies halfway between it and lo.
        const int oldMid = p->mid;
        p->hi = p->cur;
        p->cur = p->mid;
        p->mid = static_cast<uint16_t>(p->lo + ((oldMid - p->lo) >> 1));
    }
    // Block 0 is already known to be valid, so it is not probed again. In the search from 255 this
    // happens when block 1 is invalid: hi is 1, cur stays 0 and the count is 1.
    if (p->cur == 0) {
        p->cur = static_cast<uint16_t>(p->hi - 1);
        p->done = 1;
    }
    return p->done != 0;
}

uint16_t nllProbeCount(const NllProbe* probe) {
    // When done is set, cur is the last valid block. A search that ended on an invalid block 0
    // leaves done clear and so counts 0.
    return probe->done ? static_cast<uint16_t>(probe->cur + 1) : 0;
}

bool nllProbeStuck(const NllProbe* p) {
    return p->cur == p->lo && p->lo == p->mid && p->mid == p->hi;
}

bool nxbusNllProbe(NxbusDevice* device, NllProbeCb callback, uint16_t* count) {
    NX_ASSERT(count != nullptr, "count != ((void *)0)");
    *count = 0;
    probeState.device = device;
    probeState.callback = callback;
    // The pointer is kept and written again when the search ends, so it must stay valid until
    // then.
    probeState.count = count;
    probeState.probes = 0;
    nllProbeInit(&probeState.probe, 255);
    return nllProbeBlock();
}

bool nxbusNllReadBlock(NxbusDevice* device, NllBlockCb callback, uint8_t block, NllBlock* record) {
    // Set before the first request, because readDone takes any other status as the end of the
    // read. The record must outlive the transfer.
    record->status = NLL_BLOCK_READING;
    nxLogInfo(LOG, "nxbusNllReadBlock");
    nxLogInfo(LOG, "addr = 0x%x", device->shortAddress);
    xfer.device = device;
    xfer.callback = callback;
    xfer.record = record;
    xfer.block = block;
    xfer.subBlock = 0;
    return readSubBlock();
}

bool nxbusNllWriteBlock(NxbusDevice* device, NllBlockCb callback, uint8_t block,
                        const uint8_t* data) {
    nxLogInfo(LOG, "nxbusNllWriteBlock nr %d", block);
    xfer.device = device;
    xfer.callback = callback;
    xfer.record = nullptr;
    xfer.block = block;
    xfer.subBlock = NLL_WRITE_FIRST;
    std::memcpy(xfer.data, data, NLL_BLOCK_SIZE);
    return writeSubBlock();
}

// Uses neither of the shared structs, and accepts the same answer code as a sub-block write.
bool nxbusNllCopyBlock(NxbusDevice* device, Ql2DoneCb done, uint8_t block) {
    Ql2Msg* msg = ql2MonxAlloc(device->shortAddress, MONX_NLL_COPY);
    if (!msg)
        return false;
    msg->at(4) = block;
    msg->length = 4;
    return ql2QueueRequest(msg, copyHandler, done, nullptr) != nullptr;
}
