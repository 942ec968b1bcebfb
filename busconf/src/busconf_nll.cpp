/*
 * Moves a device's code block by block, each transfer's completion callback starting the next. A
 * read packs blocks into the caller's buffer as they arrive; a write first unpacks the whole code
 * into memory and then sends it. The state between callbacks sits in one file-level record per
 * direction, so only one read and one write can be under way at a time. Both directions end in a
 * finish function that clears the stored callback before calling it, so the callback may start the
 * next transfer.
 */
#include "busconf_nll.hpp"

#include "plt/nx_log.hpp"
#include "ql2/nxbus_nll.hpp"

#include <cstring>
#include <memory>
#include <new>

void (*nllProgress)() = nullptr;

namespace {

constexpr uint8_t kFill = 0xFF;

void progress() {
    if (nllProgress)
        nllProgress();
}

struct Reader {
    NxbusDevice* device = nullptr;
    uint8_t* out = nullptr;
    size_t room = 0;
    size_t lengthPos = 0;  // the current record's length field
    size_t literalEnd = 0; // where its fill byte lies
    unsigned block = 0;
    NllReadDoneFn done = nullptr;
    NllBlock record{};
    uint16_t probed = 0;
} rd;

struct Writer {
    NxbusDevice* device = nullptr;
    std::unique_ptr<uint8_t[]> code;
    unsigned blocks = 0;
    unsigned block = 0;
    NllWriteDoneFn done = nullptr;
} wr;

void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
uint16_t get16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// Starts an empty record at `at`: no literal bytes, fill 0xFF, fill count 0.
void startRecord(size_t at) {
    rd.lengthPos = at;
    rd.literalEnd = at + 2;
    put16(rd.out + at, 0);
    rd.out[at + 2] = kFill;
    put16(rd.out + at + 3, 0);
}

void readFinish(int failed) {
    const NllReadDoneFn done = rd.done;
    rd.done = nullptr;
    // The fill byte and its 16-bit count follow the last literal byte, hence the 3.
    const size_t length = rd.literalEnd + 3;
    if (done)
        done(rd.out, failed ? 0 : length, failed);
}

void readNext();

void blockRead() {
    progress();
    switch (rd.record.status) {
    case NLL_BLOCK_READ: {
        // Literal bytes cannot follow a fill run within one record. With block 0 read, block 1
        // empty and block 2 read, the first record has its literals at 2 to 65, the fill byte at
        // 66 and the count 64 at 67, so the next record starts at 69.
        if (get16(rd.out + rd.literalEnd + 1) != 0) // a fill run ends this record
            startRecord(rd.literalEnd + 3);
        if (rd.literalEnd + NLL_BLOCK_SIZE + 3 > rd.room) {
            nxLogError("nllReadHandler", "NLL code does not fit the record");
            readFinish(1);
            return;
        }
        // The block lands on the record's old fill byte and zero count, which are therefore
        // written again behind it.
        std::memcpy(rd.out + rd.literalEnd, rd.record.data, NLL_BLOCK_SIZE);
        rd.literalEnd += NLL_BLOCK_SIZE;
        put16(rd.out + rd.lengthPos, uint16_t(rd.literalEnd - rd.lengthPos - 2));
        rd.out[rd.literalEnd] = kFill;
        put16(rd.out + rd.literalEnd + 1, 0);
        break;
    }
    case NLL_BLOCK_EMPTY: {
        uint8_t* count = rd.out + rd.literalEnd + 1;
        // Adjacent empty blocks only raise this count; 255 blocks give 16,320, which fits 16 bits.
        put16(count, uint16_t(get16(count) + NLL_BLOCK_SIZE));
        break;
    }
    default:
        // Any other status ends the code, and what was gathered so far counts as a successful
        // read.
        readFinish(0);
        return;
    }
    // Block numbers are 8-bit and a code holds at most 255 blocks.
    if (++rd.block >= NLL_MAX_BLOCKS) {
        nxLogError("nllReadHandler", "Can not read past maximum block count");
        // Reached once block 254 is stored, so a completely full code still finishes as a success.
        readFinish(0);
        return;
    }
    readNext();
}

void readNext() {
    if (!nxbusNllReadBlock(rd.device, blockRead, uint8_t(rd.block), &rd.record)) {
        nxLogError("nll", "nll block %u read not queued", rd.block);
        readFinish(1);
    }
}

void probeDone(int result) {
    // Offset 3 is the fill count of the empty record laid down by nllRead. Three probed blocks
    // give 192 and a packed length of 5.
    put16(rd.out + 3, uint16_t(rd.probed * NLL_BLOCK_SIZE));
    readFinish(result != NLL_PROBE_FOUND);
}

// ---- Writing ---------------------------------------------------------------------------------

void writeFinish(int result) {
    wr.code.reset();
    const NllWriteDoneFn done = wr.done;
    wr.done = nullptr;
    if (done)
        done(result);
}

const uint8_t* blockAt(unsigned b) {
    return wr.code.get() + size_t(b) * NLL_BLOCK_SIZE;
}

void writeNext();

void blockWritten() {
    progress();
    ++wr.block;
    writeNext();
}

void writeNext() {
    if (wr.block >= wr.blocks) {
        nxLogInfo("nll", "nllWrite Done");
        writeFinish(0);
        return;
    }
    const unsigned b = wr.block;
    bool queued;
    // Blocks go out in ascending order, so the previous block has been sent before a copy of it is
    // requested.
    if (b > 0 && std::memcmp(blockAt(b), blockAt(b - 1), NLL_BLOCK_SIZE) == 0)
        queued = nxbusNllCopyBlock(wr.device, blockWritten, uint8_t(b));
    else
        queued = nxbusNllWriteBlock(wr.device, blockWritten, uint8_t(b), blockAt(b));
    if (!queued) {
        nxLogError("nll", "nll block %u write not queued", b);
        writeFinish(70);
    }
}

} // namespace

long nllUnpack(const uint8_t* packed, size_t length, uint8_t* buffer) {
    size_t pos = 0;
    size_t out = 0;
    while (pos < length) {
        if (length - pos < 2)
            return -1;
        const size_t n = get16(packed + pos);
        pos += 2;
        // Checked before copying: the literals plus the 3 bytes behind them must still be in the
        // input, and the output must stay within 255 blocks.
        if (length - pos < n + 3 || out + n > NLL_MAX_CODE)
            return -1;
        std::memcpy(buffer + out, packed + pos, n);
        out += n;
        pos += n;
        const uint8_t fill = packed[pos];
        const size_t f = get16(packed + pos + 1);
        pos += 3;
        if (out + f > NLL_MAX_CODE)
            return -1;
        std::memset(buffer + out, fill, f);
        out += f;
    }
    return long(out);
}

// Compares unpacked bytes, so the same code split into different records is equal. Running out of
// memory also reads as different.
int nllSame(const uint8_t* a, size_t lengthA, const uint8_t* b, size_t lengthB) {
    std::unique_ptr<uint8_t[]> ua(new (std::nothrow) uint8_t[NLL_MAX_CODE]);
    std::unique_ptr<uint8_t[]> ub(new (std::nothrow) uint8_t[NLL_MAX_CODE]);
    if (!ua || !ub)
        return 0;
    const long na = nllUnpack(a, lengthA, ua.get());
    const long nb = nllUnpack(b, lengthB, ub.get());
    return na >= 0 && na == nb && std::memcmp(ua.get(), ub.get(), size_t(na)) == 0;
}

void nllRead(NxbusDevice* device, uint8_t* output, size_t room, NllReadDoneFn done, int ignored) {
    rd.device = device;
    rd.out = output;
    rd.room = room;
    rd.block = 0;
    rd.done = done;
    // Writes 5 bytes at once, so the output buffer must hold at least that many.
    startRecord(0);
    if (ignored) {
        rd.probed = 0;
        if (!nxbusNllProbe(device, probeDone, &rd.probed))
            readFinish(1);
        return;
    }
    readNext();
}

void nllWrite(NxbusDevice* device, const uint8_t* code, size_t length, NllWriteDoneFn done) {
    wr.device = device;
    wr.done = done;
    wr.block = 0;
    // The unpacked copy belongs to the writer because the blocks are sent from callbacks, after
    // this function has returned.
    wr.code.reset(new (std::nothrow) uint8_t[NLL_MAX_CODE]);
    if (!wr.code) {
        nxLogError("busconf", "malloc failed");
        writeFinish(40);
        return;
    }
    const long n = nllUnpack(code, length, wr.code.get());
    if (n < 0) {
        nxLogError("nll", "nll code cannot be unpacked");
        writeFinish(70);
        return;
    }
    // Rounds up: 100 bytes make 2 blocks, the last 28 bytes being filled. An empty code makes 0
    // blocks and finishes at once with result 0.
    wr.blocks = unsigned((size_t(n) + NLL_BLOCK_SIZE - 1) / NLL_BLOCK_SIZE);
    std::memset(wr.code.get() + n, kFill, size_t(wr.blocks) * NLL_BLOCK_SIZE - size_t(n));
    nxLogInfo("nll", "nllWrite n blocks = %d", int(wr.blocks));
    writeNext();
}

// Drops both callbacks without calling them, so the callers get no completion.
void nllReset() {
    rd.done = nullptr;
    wr.done = nullptr;
    wr.code.reset();
}
