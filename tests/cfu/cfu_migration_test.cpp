// Settings migration on the fake driver of the CAN kit: the registers read before the update
// and written after it, by the product's tables, for the versions before and after.
#include "cfu_migration.hpp"
#include "tests/nxlib/J1939/can_kit.hpp"

#include "nxcan/dev_udf.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <vector>

using cankit::kit;
using Bytes = std::vector<uint8_t>;

// The handlers for register messages, ended by nullptr. cfuMigrationRegRx has to be in the list
// for the migration to see the device's answers.
const NxCanRegHandler nxCanRegHandlers[] = {nxDevUdfRegRx, cfuMigrationRegRx, nullptr};

namespace {

constexpr uint8_t kOwn = 0xF0;
constexpr uint8_t kDev = 0x22;

// Checks the tables themselves without a device. Both version ranges are half open, from the first
// bound up to but not including the second, so equal bounds would make a row that can never apply.
// Register numbers must fit 16 bits, since they travel as two bytes in a frame.
TEST(CfuMigrationTables, RowsAreInRangeAndEveryProductHasItsTable) {
    for (uint16_t product : {0x0104, 0x0105, 0x0106, 0x0107, 0x0108, 0xA101}) {
        const CfuMigrationTable* t = cfuMigrationTableFor(product);
        ASSERT_NE(t, nullptr) << product;
        for (size_t i = 0; i < t->rowCount; ++i) {
            const CfuMigrationRow& r = t->rows[i];
            EXPECT_LE(r.readReg, 0xFFFFu);
            EXPECT_LE(r.writeReg, 0xFFFFu);
            EXPECT_LT(r.readFrom, r.readBelow) << i;
            EXPECT_LT(r.writeFrom, r.writeBelow) << i;
        }
    }
    // The row counts are pinned, so a row added or lost shows up here before the longer tests
    // below fail for a less obvious reason.
    EXPECT_EQ(cfuMigrationTableFor(0x0104)->rowCount, 21u);
    EXPECT_EQ(cfuMigrationTableFor(0x0108)->rowCount, 32u);
    EXPECT_EQ(cfuMigrationTableFor(0x0109), nullptr);
}

// A test runs in the order of a real update: unit() with the old version, cfuMigrationStart,
// serveReads, unit() with the new version, cfuMigrationWrite, serveWrites. The two serve methods
// play the device and run until the migration is idle.
class CfuMigration : public ::testing::Test {
  protected:
    void SetUp() override {
        cankit::setUp();
        // Each received message is run through the register handlers, which is how injected
        // answers reach the migration.
        kit.onMessage = [](J1939Msg*) { nxCanRegCheck(); };
        j1939Device->nad = kOwn;
        j1939AclEnable();
        ASSERT_TRUE(cankit::claim());
        // The device is known through its address claim alone; without it the lookup by address
        // below would find nothing.
        cankit::injectClaim(kDev, 0xC0469900, 0x34A00007);
        cankit::advance(50 * 8);
        device = j1939NmtFindByAddress(kDev);
        ASSERT_NE(device, nullptr);
        // Drops the frames sent while claiming addresses, so that a test sees just what the
        // migration sends.
        cankit::takeSent();
        cfuMigrationReset();
    }
    // The units hang on the devices of the network list, so they are freed while that list can
    // still be walked, before the kit goes down.
    void TearDown() override {
        for (NxCanDevice* e = j1939NmtFirst(); e != nullptr; e = e->next)
            nxDevUdfFreeUnits(e);
        cankit::tearDown();
    }

    // Sets up unit 0 of the device. A second call with another version stands for the finished
    // firmware update. The assignment to valid replaces all flags, so product and application
    // version are what the migration may rely on.
    void unit(uint16_t product, uint32_t version) {
        NxDevCfu* u = nxDevUdfGetCfu(device, 0);
        u->productId = product;
        u->appVersion = version;
        u->valid = NXCAN_CFU_PRODUCT | NXCAN_CFU_APP;
    }

    // Sends one frame as the device. The target goes into the second lowest byte of the identifier
    // and the source into the lowest: to 0xF0 gives 0x1CEFF022. After the two leading bytes there
    // is room for 6 of payload; shorter ones are filled with 0xFF and longer ones would be cut by
    // the resize.
    static void inject(uint8_t to, Bytes payload) {
        Bytes data = {0xA5, 0x99};
        data.insert(data.end(), payload.begin(), payload.end());
        data.resize(8, 0xFF);
        cankit::inject(0x1CEF0000u | static_cast<uint32_t>(to) << 8 | kDev, data);
        cankit::update();
    }

    // Answers every register request as the device would, from `values` (a refusal for what it
    // lacks), until the migration is idle; the registers asked for, in order.
    std::vector<uint16_t> serveReads(const std::map<uint16_t, uint16_t>& values) {
        std::vector<uint16_t> asked;
        // The guard ends the loop after 100 rounds, so a migration that never gets idle fails a
        // test instead of hanging it.
        for (int guard = 0; guard < 100 && !cfuMigrationIdle(); ++guard) {
            cankit::update();
            // 61184 is PGN 0xEF00, the addressed proprietary message that inject() uses in the
            // other direction.
            for (const cankit::Frame& f : cankit::sentWithPgn(cankit::takeSent(), 61184)) {
                if (f.data[2] != 0x01)
                    continue;
                // Register numbers travel low byte first: the bytes F0 ED are register 0xEDF0.
                const uint16_t reg = static_cast<uint16_t>(f.data[4] | f.data[5] << 8);
                asked.push_back(reg);
                auto it = values.find(reg);
                if (it == values.end())
                    inject(kOwn, {0x02, 0x00, f.data[4], f.data[5], 0x00, 0x81});
                else
                    inject(255, {f.data[4], f.data[5], static_cast<uint8_t>(it->second),
                                 static_cast<uint8_t>(it->second >> 8)});
            }
        }
        return asked;
    }

    // Confirms every write until idle, with an acknowledge or by sending the new value to all
    // (`asValue`); the writes as register -> first two value bytes.
    std::vector<std::pair<uint16_t, uint16_t>> serveWrites(bool asValue = false) {
        // A list of pairs and not a map, because some registers are written twice and both the
        // order and the repeats are checked.
        std::vector<std::pair<uint16_t, uint16_t>> written;
        for (int guard = 0; guard < 100 && !cfuMigrationIdle(); ++guard) {
            cankit::update();
            for (const cankit::Frame& f : cankit::sentWithPgn(cankit::takeSent(), 61184)) {
                // A write carries the register right behind the two leading bytes, where a read
                // request has 0x01 and a zero or other byte before it. So the register is at 2 and
                // 3 here but at 4 and 5 in serveReads.
                const uint16_t reg = static_cast<uint16_t>(f.data[2] | f.data[3] << 8);
                written.push_back({reg, static_cast<uint16_t>(f.data[4] | f.data[5] << 8)});
                // The echo goes to 255, to all, and repeats the value; the acknowledge goes to the
                // own address and names just the register, with 0x00 last where a refusal has
                // 0x81.
                if (asValue)
                    inject(255, {f.data[2], f.data[3], f.data[4], f.data[5]});
                else
                    inject(kOwn, {0x02, 0x00, f.data[2], f.data[3], 0x00, 0x00});
            }
        }
        return written;
    }

    // Found by address in SetUp; it belongs to the network list, not to the fixture.
    NxCanDevice* device = nullptr;
};

// Each register gets a different value, counted up from 0x0100, so a value that ends up in the
// wrong register is noticed. 0xEDED and 0xEDE9 are left out, and serveReads refuses what is not in
// the map.
std::map<uint16_t, uint16_t> everySetting() {
    std::map<uint16_t, uint16_t> v;
    uint16_t x = 0x0100;
    for (uint16_t reg : {0xEDEF, 0xEDFC, 0xEDF7, 0xEDF6, 0xEDF2, 0xEDF1, 0xEDF0, 0xEDD9, 0xEDFF,
                         0xEDFE, 0xEDFD, 0xEDF4, 0xEDEE, 0xEDF5, 0xEDFA, 0xEDF9, 0xEDF8, 0xEDF3,
                         0xEDEB, 0x0350, 0x0351, 0x0352, 0x0353, 0x100A, 0xEDBA, 0xEDB9, 0xEDEA})
        v[reg] = x++;
    return v;
}

TEST_F(CfuMigration, Product0108From020105To020300MovesTheRegistersOfTableB) {
    unit(0x0108, 0x020105);
    cfuMigrationStart(device, 0);
    const auto values = everySetting();
    const auto asked = serveReads(values);
    ASSERT_TRUE(cfuMigrationIdle());
    EXPECT_EQ(cfuMigrationError(), 0);
    // Capabilities 0x607C come from the table: no 0x0080 rows, nothing below 2.01 read.
    const std::set<uint16_t> read(asked.begin(), asked.end());
    EXPECT_EQ(read.count(CFU_REG_CAPABILITIES), 0u);
    EXPECT_EQ(read.count(0xEDEE), 0u);
    EXPECT_EQ(read.count(0xEDF3), 0u);
    EXPECT_EQ(read.count(0xEDB9), 0u); // row 29: old version below 2.03
    EXPECT_EQ(read.count(0xEDFF), 1u);
    EXPECT_EQ(read.count(0x0350), 1u);

    // Same unit, new version: the rows to write are now judged by 2.03.00, while the values are
    // those read under 2.01.05.
    unit(0x0108, 0x020300);
    cfuMigrationWrite();
    const auto written = serveWrites();
    EXPECT_EQ(cfuMigrationError(), 0);
    // Collects all values per register in the order written, since 0xEDEF is expected twice.
    std::map<uint16_t, std::vector<uint16_t>> w;
    for (const auto& [reg, v] : written)
        w[reg].push_back(v);
    for (uint16_t reg : {0x0350, 0x0351, 0x0352, 0x0353, 0x100A})
        EXPECT_EQ(w[reg], std::vector<uint16_t>{values.at(reg)}) << std::hex << reg;
    // Row 28: 0xEDBA less 100 into 0xEDB9; rows 8 and 9 are read but not written.
    EXPECT_EQ(w[0xEDB9], std::vector<uint16_t>{static_cast<uint16_t>(values.at(0xEDBA) - 100)});
    EXPECT_EQ(w.count(0xEDFF), 0u);
    EXPECT_EQ(w.count(0xEDFE), 0u);
    // Row 0 copies 0xEDEF, then row 31 puts 0xEDEA there for versions from 2.01.
    EXPECT_EQ(w[0xEDEF], (std::vector<uint16_t>{values.at(0xEDEF), values.at(0xEDEA)}));
}

// Below 2.01 the device's settings are in 0xEDF3 and 0xEDEB, and each feeds two of the new
// registers, one plain and one with 50 added. With 273 and 274 read, 0x0350 to 0x0353 become 273,
// 323, 324 and 274.
TEST_F(CfuMigration, Product0108From020010AddsFiftyOnTheWayToTheNewRegisters) {
    unit(0x0108, 0x020010);
    cfuMigrationStart(device, 0);
    const auto values = everySetting();
    serveReads(values);
    unit(0x0108, 0x020300);
    cfuMigrationWrite();
    std::map<uint16_t, uint16_t> w;
    for (const auto& [reg, v] : serveWrites())
        w[reg] = v;
    EXPECT_EQ(w[0x0350], values.at(0xEDF3));
    EXPECT_EQ(w[0x0351], values.at(0xEDF3) + 50);
    EXPECT_EQ(w[0x0352], values.at(0xEDEB) + 50);
    EXPECT_EQ(w[0x0353], values.at(0xEDEB));
    EXPECT_EQ(w[0xEDB9], values.at(0xEDBA) - 100);
}

TEST_F(CfuMigration, AWriteConfirmedByTheValueSentToAllGoesOnToTheNextRow) {
    unit(0x0104, 0x020200);
    cfuMigrationStart(device, 0);
    auto values = everySetting();
    // These two are missing from everySetting but are the last rows of table A; unanswered they
    // would leave a read error.
    values[0xEDED] = 0x0200;
    values[0xEDE9] = 0x0201;
    serveReads(values);
    ASSERT_EQ(cfuMigrationError(), 0);
    unit(0x0104, 0x020300);
    cfuMigrationWrite();
    const auto written = serveWrites(true);
    EXPECT_TRUE(cfuMigrationIdle());
    EXPECT_EQ(cfuMigrationError(), 0);
    // Capabilities 0x01FA hold every bit table A asks for: each row is written once, in order.
    std::vector<uint16_t> regs;
    for (const auto& [reg, v] : written)
        regs.push_back(reg);
    // 21 writes, as many as table A has rows. 0xEDF4 appears twice because two rows write it.
    EXPECT_EQ(regs,
              (std::vector<uint16_t>{0xEDFC, 0xEDF7, 0xEDF6, 0xEDF2, 0xEDF1, 0xEDF0, 0xEDD9,
                                     0xEDFF, 0xEDFE, 0xEDFD, 0xEDF4, 0xEDF4, 0xEDEE, 0xEDF5,
                                     0xEDFA, 0xEDF9, 0xEDF8, 0xEDF3, 0xEDEB, 0xEDED, 0xEDE9}));
}

TEST_F(CfuMigration, ARefusedReadIsSkippedOnWritingAndReportedAsReadError) {
    unit(0x0104, 0x020200);
    cfuMigrationStart(device, 0);
    auto values = everySetting();
    values.erase(0xEDF7);
    serveReads(values);
    // The refusal is recorded but does not stop the migration: the remaining registers are read,
    // and writing still starts below.
    EXPECT_EQ(cfuMigrationError(), CFU_MIG_READ_FAILED);
    unit(0x0104, 0x020300);
    cfuMigrationWrite();
    std::set<uint16_t> w;
    for (const auto& [reg, v] : serveWrites())
        w.insert(reg);
    EXPECT_EQ(w.count(0xEDF7), 0u);
    EXPECT_EQ(w.count(0xEDFC), 1u);
    // Capabilities 0x01FA (up to 2.03.FF): the 0x0080 rows apply.
    EXPECT_EQ(w.count(0xEDEE), 1u);
}

TEST_F(CfuMigration, UnknownProductsBootloadersAndSilenceEndTheMigration) {
    // No table belongs to 0xFFFF, so the start itself ends the migration and no frame needs an
    // answer.
    unit(0xFFFF, 0x020200);
    cfuMigrationStart(device, 0);
    EXPECT_TRUE(cfuMigrationIdle());
    EXPECT_EQ(cfuMigrationError(), CFU_MIG_PRODUCT_UNKNOWN);

    cfuMigrationReset();
    unit(0x0104, 0x020200);
    // The product is known and has a table, yet a device in boot mode is turned down. Clearing the
    // mode is enough to make the migration possible again.
    device->bootMode = 1;
    cfuMigrationStart(device, 0);
    EXPECT_EQ(cfuMigrationError(), CFU_MIG_IN_BOOTLOADER);
    EXPECT_FALSE(cfuMigrationPossible(device, 0));
    device->bootMode = 0;
    EXPECT_TRUE(cfuMigrationPossible(device, 0));

    // A device that answers nothing: each read gives up after its ticks, and it all ends.
    cfuMigrationReset();
    cfuMigrationStart(device, 0);
    ASSERT_FALSE(cfuMigrationIdle());
    // Table A has 21 rows and each read may wait CFU_MIG_ANSWER_TICKS, so the product of the two
    // bounds the whole run. A longer wait leaves the loop with the migration not idle.
    for (int i = 0; i < 21 * CFU_MIG_ANSWER_TICKS && !cfuMigrationIdle(); ++i) {
        cankit::update();
        cfuMigrationTick();
    }
    EXPECT_TRUE(cfuMigrationIdle());
    EXPECT_EQ(cfuMigrationError(), CFU_MIG_READ_FAILED);

    // An answer of more than 4 bytes.
    cfuMigrationReset();
    cfuMigrationStart(device, 0);
    // Lets the first read go out and drops its frame, so that the answer injected next meets a
    // request that is waiting.
    cankit::update();
    cankit::takeSent();
    // Register 0xEDFC, low byte first, followed by six value bytes. That makes ten bytes, too many
    // for a single frame.
    Bytes fp = {0xA5, 0x99, 0xFC, 0xED, 1, 2, 3, 4, 5, 6};
    // A fast packet: the first frame has the counter 0, the length 10 and six bytes, the second
    // the counter 1 and the other four, filled up with 0xFF.
    cankit::inject(0x1DEFFF00u | kDev, {0x00, static_cast<uint8_t>(fp.size()), fp[0], fp[1], fp[2],
                                        fp[3], fp[4], fp[5]});
    cankit::inject(0x1DEFFF00u | kDev, {0x01, fp[6], fp[7], fp[8], fp[9], 0xFF, 0xFF, 0xFF});
    cankit::update();
    // No tick has run since the start, so the error comes from the long answer and not from a
    // timeout.
    EXPECT_EQ(cfuMigrationError(), CFU_MIG_READ_FAILED);
}

} // namespace
