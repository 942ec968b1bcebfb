/*
 * Carries a device's settings across a firmware update, as a state machine around the single
 * shared object `mig`. cfuMigrationStart picks the product's table and capabilities, then readNext
 * and writeNext send one request at a time. The answer in cfuMigrationRegRx or the timeout in
 * cfuMigrationTick moves on to the next row. Once reading ends, migState is back at 0 while the
 * table and the saved values stay, until cfuMigrationWrite sends them. Both phases use the same
 * row index, so the caller has to see cfuMigrationIdle before it starts the second.
 */
#include "cfu_migration.hpp"

#include "J1939/J1939.hpp"
#include "cfu_file.hpp"
#include "cfu_output.hpp"
#include "nxcan/dev_udf.hpp"
#include "plt/nx_log.hpp"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kModule = "Migration";
// Upper bounds are exclusive, so a version of 0xFFFFFF itself falls in no row, not even one that
// runs from 0 to kAny.
constexpr uint32_t kAny = 0xFFFFFF;

constexpr CfuMigrationRow row(uint32_t r, uint32_t w, uint32_t rf, uint32_t rb, uint32_t wf,
                              uint32_t wb, int32_t adder, uint16_t caps) {
    return {.readReg = r,
            .writeReg = w,
            .readFrom = rf,
            .readBelow = rb,
            .writeFrom = wf,
            .writeBelow = wb,
            .adder = adder,
            .requiredCaps = caps};
}

// Every row here keeps register and value as they are. A row needs all bits of its mask, so 0xEDF4
// has two rows to make either 0x0020 or 0x0040 enough; a device with both bits is read and written
// twice for it.
constexpr CfuMigrationRow kTableA[] = {
    row(0xEDFC, 0xEDFC, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF7, 0xEDF7, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF6, 0xEDF6, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF2, 0xEDF2, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF1, 0xEDF1, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF0, 0xEDF0, 0, kAny, 0, kAny, 0, 0),
    row(0xEDD9, 0xEDD9, 0, kAny, 0, kAny, 0, 0),
    row(0xEDFF, 0xEDFF, 0, kAny, 0, kAny, 0, 0x0008),
    row(0xEDFE, 0xEDFE, 0, kAny, 0, kAny, 0, 0x0010),
    row(0xEDFD, 0xEDFD, 0, kAny, 0, kAny, 0, 0x0040),
    row(0xEDF4, 0xEDF4, 0, kAny, 0, kAny, 0, 0x0020),
    row(0xEDF4, 0xEDF4, 0, kAny, 0, kAny, 0, 0x0040),
    row(0xEDEE, 0xEDEE, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF5, 0xEDF5, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDFA, 0xEDFA, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF9, 0xEDF9, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF8, 0xEDF8, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF3, 0xEDF3, 0, kAny, 0, kAny, 0, 0),
    row(0xEDEB, 0xEDEB, 0x011100, kAny, 0x011100, kAny, 0, 0),
    row(0xEDED, 0xEDED, 0, kAny, 0, kAny, 0, 0),
    row(0xEDE9, 0xEDE9, 0x020100, kAny, 0x020100, kAny, 0, 0),
};

// Settings that move are split by version. From 0x011000 to 0x020300, 0xEDF3 is read once for each
// of its two rows, then written to 0x0350 unchanged and to 0x0351 with 50 added. From 0x020100 to
// 0x020300 those rows drop out, and the ones that read 0x0350 and 0x0351 apply instead.
constexpr CfuMigrationRow kTableB[] = {
    row(0xEDEF, 0xEDEF, 0, kAny, 0, kAny, 0, 0),
    row(0xEDFC, 0xEDFC, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF7, 0xEDF7, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF6, 0xEDF6, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF2, 0xEDF2, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF1, 0xEDF1, 0, kAny, 0, kAny, 0, 0),
    row(0xEDF0, 0xEDF0, 0, kAny, 0, kAny, 0, 0),
    row(0xEDD9, 0xEDD9, 0, kAny, 0, kAny, 0, 0),
    row(0xEDFF, 0xEDFF, 0, kAny, 0, 0x020300, 0, 0x0008),
    row(0xEDFE, 0xEDFE, 0, kAny, 0, 0x020300, 0, 0x0010),
    row(0xEDFD, 0xEDFD, 0, kAny, 0, kAny, 0, 0x0040),
    row(0xEDF4, 0xEDF4, 0, kAny, 0, kAny, 0, 0x0020),
    row(0xEDF4, 0xEDF4, 0, kAny, 0, kAny, 0, 0x0040),
    row(0xEDEE, 0xEDEE, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF5, 0xEDF5, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDFA, 0xEDFA, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF9, 0xEDF9, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF8, 0xEDF8, 0, kAny, 0, kAny, 0, 0x0080),
    row(0xEDF3, 0x0350, 0, 0x020100, 0x020100, kAny, 0, 0),
    row(0xEDF3, 0x0351, 0, 0x020100, 0x020100, kAny, 50, 0),
    row(0xEDEB, 0x0352, 0, 0x020100, 0x020100, kAny, 50, 0),
    row(0xEDEB, 0x0353, 0, 0x020100, 0x020100, kAny, 0, 0),
    row(0x0350, 0x0350, 0x020100, kAny, 0x020100, kAny, 0, 0),
    row(0x0351, 0x0351, 0x020100, kAny, 0x020100, kAny, 0, 0),
    row(0x0352, 0x0352, 0x020100, kAny, 0x020100, kAny, 0, 0),
    row(0x0353, 0x0353, 0x020100, kAny, 0x020100, kAny, 0, 0),
    row(0x100A, 0x100A, 0x020100, kAny, 0, kAny, 0, 0),
    row(0xEDBA, 0xEDBA, 0, kAny, 0, kAny, 0, 0),
    row(0xEDBA, 0xEDB9, 0, 0x020300, 0x020300, kAny, -100, 0),
    row(0xEDB9, 0xEDB9, 0x020300, kAny, 0x020300, kAny, 0, 0),
    row(0xEDEF, 0xEDEF, 0, 0x020100, 0, kAny, 0, 0),
    row(0xEDEA, 0xEDEF, 0x020100, kAny, 0x020100, kAny, 0, 0),
};

// Rows have to stand in rising order of upToVersion, because cfuMigrationStart takes the first one
// that reaches the old version. An old version above the last bound, such as 0x020500, has its
// capabilities requested from the device.
constexpr CfuCapabilityRow kCapsA[] = {
    {.productId = -1, .upToVersion = 0x0203FF, .caps = 0x01FA},
    {.productId = -1, .upToVersion = 0x0204FF, .caps = 0x41FA},
};

// 0xA101 is negative as an int16_t, so the search casts it back to uint16_t before comparing.
// Product 0x0108 at 0x020110 passes over the first row and gets 0x607C; at 0x020300 it gets
// 0x6064, which lacks bit 0x0008 and so leaves out 0xEDFF.
constexpr CfuCapabilityRow kCapsB[] = {
    {.productId = 0x0108, .upToVersion = 0x0200FF, .caps = 0x207C},
    {.productId = 0x0108, .upToVersion = 0x0202FF, .caps = 0x607C},
    {.productId = 0x0108, .upToVersion = 0x0204FF, .caps = 0x6064},
    {.productId = static_cast<int16_t>(0xA101), .upToVersion = 0x0202FF, .caps = 0x617C},
    {.productId = static_cast<int16_t>(0xA101), .upToVersion = 0x0204FF, .caps = 0x6164},
};

constexpr CfuMigrationTable kTables[] = {
    {0x0104, kTableA, std::size(kTableA), kCapsA, std::size(kCapsA)},
    {0x0105, kTableA, std::size(kTableA), kCapsA, std::size(kCapsA)},
    {0x0106, kTableA, std::size(kTableA), kCapsA, std::size(kCapsA)},
    {0x0107, kTableA, std::size(kTableA), kCapsA, std::size(kCapsA)},
    {0x0108, kTableB, std::size(kTableB), kCapsB, std::size(kCapsB)},
    {0xA101, kTableB, std::size(kTableB), kCapsB, std::size(kCapsB)},
};

// One entry per table row, not per register. An entry whose read failed keeps valid at false,
// which makes writeNext leave that setting alone.
struct Saved {
    bool valid = false;
    uint8_t length = 0;
    uint8_t bytes[4]{};
};

// There is one migration at a time. While migState is 2 or 3, row is the row whose answer is
// awaited, and it indexes both table->rows and saved.
struct Migration {
    int migState = 0; // 0 idle, 1 waiting for the capabilities, 2 reading, 3 writing
    NxCanDevice* device = nullptr;
    uint8_t instance = 0;
    const CfuMigrationTable* table = nullptr;
    size_t row = 0;
    uint32_t oldVersion = 0;
    uint32_t newVersion = 0;
    uint16_t caps = 0;
    std::vector<Saved> saved;
    int migError = CFU_MIG_OK;
    uint16_t wait = 0; // ticks left for the answer
};

Migration mig;

bool inRange(uint32_t v, uint32_t from, uint32_t below) {
    return v >= from && v < below;
}

bool capsOk(const CfuMigrationRow& r) {
    return (mig.caps & r.requiredCaps) == r.requiredCaps;
}

std::string hexBytes(const uint8_t* b, size_t n) {
    std::string s;
    char t[8];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, " %02X", b[i]);
        s += t;
    }
    return s;
}

// Without a table cfuMigrationWrite does nothing, so this cancels the write phase too. The device
// and the error code are kept.
void forget() {
    mig.table = nullptr;
    mig.saved.clear();
    mig.row = 0;
}

// Requests the first row, from mig.row on, that fits the old version and the capabilities, and
// returns to wait for its answer. The new version is not known yet, so settings are read here that
// writeNext may later leave out.
void readNext() {
    for (; mig.row < mig.table->rowCount; ++mig.row) {
        const CfuMigrationRow& r = mig.table->rows[mig.row];
        if (!inRange(mig.oldVersion, r.readFrom, r.readBelow) || !capsOk(r))
            continue;
        nxLogInfo(kModule, "Getting setting 0x%04X (%d)", r.readReg, mig.migState);
        // A request that cannot be sent ends the whole reading, unlike a refusal or a timeout,
        // which cost one row. What has been saved up to then stays available for writing.
        if (!nxCanRegRequestDev(mig.device, static_cast<uint16_t>(r.readReg))) {
            outputError("Migration error: Unable to get vreg 0x%04X", r.readReg);
            mig.migError = CFU_MIG_READ_FAILED;
            mig.row = 0;
            mig.migState = 0;
        }
        mig.wait = CFU_MIG_ANSWER_TICKS;
        return;
    }
    // No row is left: going idle tells the caller that the reading is over.
    mig.row = 0;
    mig.migState = 0;
}

// Repeats the tests of readNext and adds the range of the new version, so a value goes only to a
// register that its row allows for both versions.
void writeNext() {
    for (; mig.row < mig.table->rowCount; ++mig.row) {
        const CfuMigrationRow& r = mig.table->rows[mig.row];
        if (!inRange(mig.oldVersion, r.readFrom, r.readBelow) ||
            !inRange(mig.newVersion, r.writeFrom, r.writeBelow) || !capsOk(r))
            continue;
        Saved& s = mig.saved[mig.row];
        if (!s.valid) {
            nxLogInfo(kModule, "Skipping vreg %04X due to previous error", r.writeReg);
            continue;
        }
        uint8_t bytes[4];
        std::memcpy(bytes, s.bytes, sizeof bytes);
        // The value is little-endian and is corrected in 32-bit modular arithmetic, so a negative
        // adder subtracts. With length 2, bytes 88 13 are 5000; adding 50 gives 5050, stored as BA
        // 13. A carry beyond the saved length is dropped.
        if (r.adder != 0) {
            uint32_t v = 0;
            for (int i = s.length - 1; i >= 0; --i)
                v = v << 8 | bytes[i];
            v += static_cast<uint32_t>(r.adder);
            for (int i = 0; i < s.length; ++i)
                bytes[i] = static_cast<uint8_t>(v >> (8 * i));
        }
        if (!nxCanRegTxStartDev(mig.device, static_cast<uint16_t>(r.writeReg))) {
            outputError("Migration error: Unable to set vreg 0x%04X", r.writeReg);
            mig.migError = CFU_MIG_WRITE_FAILED;
            mig.migState = 0;
            return;
        }
        nxOutBuf(bytes, s.length);
        j1939SfTxEnd();
        nxLogInfo(kModule, "Written vreg %04X: %s", r.writeReg, hexBytes(bytes, s.length).c_str());
        mig.wait = CFU_MIG_ANSWER_TICKS;
        return;
    }
    mig.migState = 0;
}

void startReading(uint16_t caps) {
    mig.caps = caps;
    // The state is set before the call because readNext may put it back to 0 at once, when no row
    // applies or the request fails.
    mig.migState = 2;
    readNext();
}

} // namespace

const CfuMigrationTable* cfuMigrationTableFor(uint16_t productId) {
    for (const CfuMigrationTable& t : kTables)
        if (t.productId == productId)
            return &t;
    return nullptr;
}

// Clears the error code as well, which cfuMigrationStart leaves as it was.
void cfuMigrationReset() {
    mig = Migration{};
}

void cfuMigrationStart(NxCanDevice* device, uint8_t instance) {
    forget();
    mig.migState = 0;
    mig.device = device;
    mig.instance = instance;
    const NxDevCfu* unit = nxDevUdfFindCfu(device, instance);
    if (unit == nullptr || unit->productId == 0xFFFF) {
        outputWarning("Product ID unknown. SETTINGS WIL NOT BE MIGRATED!!");
        mig.migError = CFU_MIG_PRODUCT_UNKNOWN;
        return;
    }
    // Normalised because the tables compare three-part versions: 0x0110 has to count as 0x011000,
    // or it would fall below every bound.
    mig.oldVersion = cfuNormVersion(unit->appVersion);
    const CfuMigrationTable* table = cfuMigrationTableFor(unit->productId);
    // A product without a table is no error: the migration stays idle and cfuMigrationWrite
    // returns at once.
    if (table == nullptr)
        return;
    if (device->bootMode & 1) {
        outputWarning("Product already in bootloader. SETTINGS WIL NOT BE MIGRATED!!");
        mig.migError = CFU_MIG_IN_BOOTLOADER;
        return;
    }
    outputMessage("Device found, migrating settings.");
    mig.table = table;
    mig.row = 0;
    // Starts with all entries invalid, one for each row, so that mig.row can index them without a
    // further check.
    mig.saved.assign(table->rowCount, Saved{});
    for (size_t i = 0; i < table->capCount; ++i) {
        const CfuCapabilityRow& c = table->caps[i];
        // The value -1 equals 0xFFFF as an unsigned id, which was turned away above, so it cannot
        // be mistaken for a real product.
        if ((c.productId == -1 || static_cast<uint16_t>(c.productId) == unit->productId) &&
            c.upToVersion >= mig.oldVersion) {
            nxLogInfo(kModule, "Fixed capabilities found (%04X), getting settings", c.caps);
            startReading(c.caps);
            return;
        }
    }
    nxLogInfo(kModule, "Requesting capabilities");
    if (nxCanRegRequestDev(device, CFU_REG_CAPABILITIES)) {
        mig.migState = 1;
        mig.wait = CFU_MIG_ANSWER_TICKS;
        return;
    }
    outputWarning("Migration error: Unable to get capabilities vreg.");
    mig.migError = CFU_MIG_READ_FAILED;
    mig.row = 0;
}

// Needs the device's unit data to be renewed after the restart, since the new version is taken
// from there.
void cfuMigrationWrite() {
    if (mig.table == nullptr)
        return;
    const NxDevCfu* unit = nxDevUdfFindCfu(mig.device, mig.instance);
    // With no unit found the version is 0, which still admits the rows whose write range starts at
    // 0.
    mig.newVersion = unit != nullptr ? cfuNormVersion(unit->appVersion) : 0;
    outputMessage("Writing settings.");
    mig.migState = 3;
    mig.row = 0;
    writeNext();
}

int cfuMigrationIdle() {
    return mig.migState == 0;
}

int cfuMigrationError() {
    return mig.migError;
}

void cfuMigrationRegRx(NxCanRegKind kind) {
    if ((kind != NXCAN_REG_VALUE && kind != NXCAN_REG_ACK) || mig.migState == 0 ||
        mig.device == nullptr || mig.table == nullptr)
        return;
    const J1939Msg* msg = j1939RxMsg();
    // Messages from other addresses are ignored; they must not advance the row.
    if (msg == nullptr || j1939IdSa(msg->msgId) != mig.device->nad)
        return;
    const uint16_t reg = nxCanRegId();
    const bool nack = kind == NXCAN_REG_ACK && (nxCanRegStatus() & 0x8000);
    if (mig.migState == 1) {
        if (reg != CFU_REG_CAPABILITIES)
            return;
        if (nack) {
            outputError("Migration error: Vreg 0x%04X was NACK'ed.", reg);
            mig.migError = CFU_MIG_READ_FAILED;
            mig.migState = 0;
            forget();
            return;
        }
        const uint16_t caps = nxInU16Le();
        nxLogInfo(kModule, "Capabilities received (%04X), getting settings", caps);
        startReading(caps);
        return;
    }
    // The index is valid here: readNext and writeNext leave states 2 and 3 as soon as the rows run
    // out.
    const CfuMigrationRow& r = mig.table->rows[mig.row];
    if (mig.migState == 2) {
        if (reg != r.readReg)
            return;
        // What the message holds after the register id (and an acknowledge's status); a
        // single frame's padding goes with it, and is written back as it came.
        const uint8_t* data = nxInPtr();
        const size_t n = nxInBytesLeft();
        nxLogInfo(kModule, "Received vreg %04X: %s", reg, hexBytes(data, n > 20 ? 20 : n).c_str());
        if (nack) {
            outputError("Migration error: Vreg 0x%04X was NACK'ed.", reg);
            mig.migError = CFU_MIG_READ_FAILED;
        } else if (n > 4) {
            outputError("Migration error: Received more than 4 bytes data.");
            mig.migError = CFU_MIG_READ_FAILED;
        } else if (n == 0 || nxInStreamCurrent()->overflow) {
            outputError("Migration error: input stream in error");
            mig.migError = CFU_MIG_READ_FAILED;
        } else {
            // The checks above hold n to 1 to 4 bytes, which is what Saved has room for.
            Saved& s = mig.saved[mig.row];
            s.valid = true;
            s.length = static_cast<uint8_t>(n);
            std::memcpy(s.bytes, data, n);
        }
        // A failed read advances too, so one refused register does not hold up the others.
        ++mig.row;
        readNext();
    } else if (mig.migState == 3) {
        // A device confirms a write with an acknowledge, or by sending the new value to all.
        if (reg != r.writeReg)
            return;
        if (nack) {
            outputError("Migration error: Vreg 0x%04X was NACK'ed.", reg);
            mig.migError = CFU_MIG_WRITE_FAILED;
        }
        ++mig.row;
        writeNext();
    }
}

void cfuMigrationTick() {
    // Testing for 0 before the decrement keeps the unsigned counter from wrapping to 65535. A wait
    // of 40 expires on the 40th tick.
    if (mig.migState == 0 || mig.wait == 0 || --mig.wait != 0)
        return;
    if (mig.migState == 1) {
        outputError("Migration error: No answer for vreg 0x%04X", CFU_REG_CAPABILITIES);
        mig.migError = CFU_MIG_READ_FAILED;
        mig.migState = 0;
        forget();
        return;
    }
    const CfuMigrationRow& r = mig.table->rows[mig.row];
    outputError("Migration error: No answer for vreg 0x%04X",
                mig.migState == 2 ? r.readReg : r.writeReg);
    ++mig.row;
    if (mig.migState == 2) {
        mig.migError = CFU_MIG_READ_FAILED;
        readNext();
    } else {
        mig.migError = CFU_MIG_WRITE_FAILED;
        writeNext();
    }
}

// Judges by product id and boot mode alone; whether a table exists for the product is settled in
// cfuMigrationStart.
int cfuMigrationPossible(const NxCanDevice* device, uint8_t instance) {
    const NxDevCfu* unit = nxDevUdfFindCfu(device, instance);
    return unit != nullptr && !(device->bootMode & 1) && (unit->valid & NXCAN_CFU_PRODUCT) &&
           unit->productId != 0xFFFF;
}
