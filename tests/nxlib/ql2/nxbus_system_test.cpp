// The system model: device pool, info frames, auxiliary probes, the assistant scan and the
// device scale query.
#include "ql2/ql2_profile.hpp"
#include "ql2_testkit.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

namespace {

using namespace ql2test;

int doneCount = 0;
void countDone() {
    ++doneCount;
}

class NxbusSystemTest : public StackTest {
  protected:
    void SetUp() override {
        StackTest::SetUp();
        doneCount = 0;
        ql2.requestedAddress = 0;
    }
    // Puts the device at the head of the list, so walks over the list meet the newest first. The
    // pool must still have a free entry.
    NxbusDevice* addDevice(uint8_t address) {
        NxbusDevice* d = nxbusDeviceAlloc();
        d->shortAddress = address;
        d->next = nxbusSystem.devices;
        nxbusSystem.devices = d;
        return d;
    }
};

// An info-frame answer: marker, 32-bit value, frame type, then the data bytes from byte 7.
Bytes infoAnswer(uint8_t marker, uint8_t type, const Bytes& data, uint32_t value = 0) {
    // The value goes out low byte first, so its lowest byte is byte 2 of the finished frame, after
    // the length byte and the marker. The tests pass data that starts right behind the type byte.
    Bytes p;
    p.reserve(6 + data.size());
    for (uint8_t b : {marker, uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16),
                      uint8_t(value >> 24), type})
        p.push_back(b);
    for (uint8_t b : data)
        p.push_back(b);
    return frameOf(p);
}

TEST_F(NxbusSystemTest, DevicePoolHolds32) {
    std::vector<NxbusDevice*> all;
    for (int i = 0; i < 32; ++i) {
        NxbusDevice* d = nxbusDeviceAlloc();
        ASSERT_NE(d, nullptr);
        all.push_back(d);
    }
    // The 33rd request gets a null pointer instead of an entry already in use.
    EXPECT_EQ(nxbusDeviceAlloc(), nullptr);
    // Leaves a mark in the entry before it is freed. The next allocation returns the same entry
    // and has to clear it, or a new device would start with the values of an old one.
    all[3]->values[7] = 99;
    nxbusDeviceFree(all[3]);
    NxbusDevice* again = nxbusDeviceAlloc();
    EXPECT_EQ(again, all[3]);
    EXPECT_EQ(again->values[7], 0); // zeroed
}

TEST_F(NxbusSystemTest, SystemInit) {
    // Starts from a real limit to show that the init replaces it with 0xFFFF, which stands for no
    // limit. The 80 set in the panel timer is the quiet period before the first panel frame.
    ql2.state.currentLimit = 5;
    nxbusSystemInit();
    EXPECT_EQ(nxbusSystem.panel.timer, 80);
    EXPECT_EQ(ql2.state.currentLimit, 0xFFFF);
    EXPECT_EQ(ql2.state.mode, 0);
}

TEST_F(NxbusSystemTest, DcValues) {
    NxbusDc dc{};
    ASSERT_TRUE(nxbusGetDcValues(&dc, countDone));
    ticks(1);
    // The length 03 covers FF 46 00, and the last byte brings the sum of the whole frame to 0
    // modulo 256: 03 + FF + 46 + 00 + B8 = 0x200.
    EXPECT_EQ(hex(lastWrite()), "03 FF 46 00 B8");
    // Short of the second current: not taken.
    receive(infoAnswer(0x20, 0x0C, {0x10, 0x05, 1, 2, 3, 4, 5}));
    // Two bytes of voltage and twice three bytes of current need 8 data bytes, and this answer has
    // 7. A rejected answer does not end the request: it keeps waiting, so the correct frame below
    // is still accepted.
    EXPECT_EQ(doneCount, 0);
    receive(infoAnswer(0x20, 0x0B, {0x10, 0x05, 1, 2, 3, 4, 5, 6, 0x2A}));
    EXPECT_EQ(doneCount, 0); // wrong type
    receive(infoAnswer(0x20, 0x0C, {0x10, 0x05, 1, 2, 3, 4, 5, 6, 0x2A}));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(dc.voltage, 0x0510);
    // The currents are 24-bit values sent low byte first, so 1, 2, 3 becomes 0x030201.
    EXPECT_EQ(dc.current1, 0x030201u);
    EXPECT_EQ(dc.current2, 0x060504u);
    EXPECT_EQ(dc.period, 0x2A);
}

TEST_F(NxbusSystemTest, DcAnswerWithoutThePeriodIsTakenWithPeriodZero) {
    NxbusDc dc{};
    // Filled beforehand so that the test can tell a period set to 0 from one left untouched.
    dc.period = 0x2A;
    ASSERT_TRUE(nxbusGetDcValues(&dc, countDone));
    ticks(1);
    receive(infoAnswer(0x20, 0x0C, {0x10, 0x05, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(dc.voltage, 0x0510);
    EXPECT_EQ(dc.current2, 0x060504u);
    EXPECT_EQ(dc.period, 0);
}

TEST_F(NxbusSystemTest, StatusFrameAnswersAreTakenWithoutTheirStatusBytes) {
    NxbusDc dc{};
    nxbusGetDcValues(&dc, countDone);
    ticks(1);
    // The same body as infoAnswer builds, written out because it goes into another kind of frame.
    // The period must come out as 0x2A and not as one of the status bytes 0x55 and 0x66.
    const Bytes p{0x20, 0, 0, 0, 0, 0x0C, 0x10, 0x05, 1, 2, 3, 4, 5, 6, 0x2A};
    receive(statusFrameOf(p, 0x55, 0x66));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(dc.period, 0x2A);
}

TEST_F(NxbusSystemTest, PhaseTypesAndCount) {
    const Bytes data{0xE6, 0x00, 0x32, 0x00, 0xE5, 0x00, 0x31, 0x00, 0xC8};
    // Type 11 is no phase-0 answer.
    nxbusGetAcPhase(0, &nxbusSystem.phases[0], countDone);
    ticks(1);
    // Phase 0 is asked for with 01, because 00 is the request for the DC values.
    EXPECT_EQ(hex(lastWrite()), "03 FF 46 01 B7");
    receive(infoAnswer(0x20, 11, data));
    EXPECT_EQ(doneCount, 0);
    Bytes withFactors = infoAnswer(0x20, 10, data);
    withFactors[2] = 3; // factor1 is byte 2, factor2 byte 3 of the value field
    withFactors[3] = 4;
    withFactors.back() = 0;
    uint8_t sum = 0;
    // The factors were patched into a finished frame, so its checksum no longer fits. Summing all
    // bytes but the last and storing the negated sum brings the total back to 0 modulo 256;
    // otherwise the frame would not be a valid answer.
    for (size_t i = 0; i + 1 < withFactors.size(); ++i)
        sum = uint8_t(sum + withFactors[i]);
    withFactors.back() = uint8_t(-sum);
    receive(withFactors);
    EXPECT_EQ(doneCount, 1);
    const NxbusPhase& p0 = nxbusSystem.phases[0];
    // Type 10 does two things: it marks the answer as phase 0 and gives the number of phases, 3.
    // The types for phases 1 and 2 carry no count, so their phaseCount stays 0.
    EXPECT_EQ(p0.phaseCount, 3);
    EXPECT_EQ(p0.factor1, 3);
    EXPECT_EQ(p0.factor2, 4);
    EXPECT_EQ(p0.mainsVoltage, 230);
    EXPECT_EQ(p0.mainsCurrent, 50);
    EXPECT_EQ(p0.inverterVoltage, 229);
    EXPECT_EQ(p0.inverterCurrent, 49);
    EXPECT_EQ(p0.mainsPeriod, 200);
    // Phase 1 answers with type 7, phase 2 with type 6.
    nxbusGetAcPhase(1, &nxbusSystem.phases[1], countDone);
    ticks(1);
    // An answer of another phase leaves the request waiting; without this check the values of
    // phase 2 would land in phases[1].
    receive(infoAnswer(0x20, 6, data));
    EXPECT_EQ(doneCount, 1);
    receive(infoAnswer(0x20, 7, data));
    EXPECT_EQ(doneCount, 2);
    nxbusGetAcPhase(2, &nxbusSystem.phases[2], countDone);
    ticks(1);
    receive(infoAnswer(0x20, 6, data));
    EXPECT_EQ(doneCount, 3);
    EXPECT_EQ(nxbusSystem.phases[1].phaseCount, 0);
}

TEST_F(NxbusSystemTest, AcInputLimitChange) {
    NxbusAcIn& acIn = nxbusSystem.acIn;
    acIn.limit = 160;
    auto answer = [](uint8_t config, uint16_t min, uint16_t max, uint16_t limit) {
        return infoAnswer(0x41, config,
                          {uint8_t(min), uint8_t(min >> 8), uint8_t(max), uint8_t(max >> 8),
                           uint8_t(limit), uint8_t(limit >> 8)});
    };
    nxbusGetAcInConfig(&acIn, countDone);
    ticks(1);
    EXPECT_EQ(hex(lastWrite()), "03 FF 46 05 B3");
    receive(answer(0x05, 20, 500, 100));
    // The hook runs because the limit moves from 160 to 100. The same answer again, below, must
    // not run it a second time.
    EXPECT_EQ(hookLog.calls, std::vector<std::string>{"acInLimitChanged 5 100"});
    EXPECT_EQ(acIn.limit, 100);
    EXPECT_EQ(nxbusActiveAcIn(&acIn), 1);
    EXPECT_TRUE(nxbusCurrentLimitAdjustable(&acIn));
    nxbusGetAcInConfig(&acIn, countDone);
    ticks(1);
    receive(answer(0x05, 20, 500, 100));
    EXPECT_EQ(hookLog.count("acInLimitChanged"), 1);
    // Under panel control without a limit of our own the minimum reads as no limit.
    nxbusSystem.panel.state = 4;
    hookAnswers.panelCurrentLimit = 0;
    nxbusGetAcInConfig(&acIn, countDone);
    ticks(1);
    // The limit equals the minimum of 20. With the panel in control and no limit from the program,
    // it is stored and reported as 0.
    receive(answer(0x05, 20, 500, 20));
    EXPECT_EQ(acIn.limit, 0);
    EXPECT_EQ(hookLog.calls.back(), "acInLimitChanged 5 0");
    EXPECT_EQ(doneCount, 3);
    // An auxiliary device takes the limit out of our hands.
    nxbusSystem.bmsId = 7;
    EXPECT_FALSE(nxbusCurrentLimitAdjustable(&acIn));
    EXPECT_FALSE(nxbusNoAuxDevices());
}

TEST_F(NxbusSystemTest, ShortIds) {
    nxbusGetShortIds(countDone);
    ticks(1);
    EXPECT_EQ(hex(lastWrite()), "04 FF 46 07 00 B0");
    // The 32-bit value starts at the third data byte, low byte first: 07 00 00 80 gives
    // 0x80000007.
    receive(infoAnswer(0x20, 0x02, {0, 0, 0x07, 0x00, 0x00, 0x80, 0, 0, 0}));
    EXPECT_EQ(nxbusSystem.shortIds, 0x80000007u);
    EXPECT_EQ(doneCount, 1);
}

TEST_F(NxbusSystemTest, AuxProbes) {
    nxbusAuxCheckRqt(countDone);
    ticks(1);
    EXPECT_EQ(hex(lastWrite()), "06 21 FF FF FF FF 80 4D");
    receive(infoAnswer(0x20, 0x80, {0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(nxbusSystem.rqtId, 0x11223344u);
    EXPECT_EQ(doneCount, 1);
    // No BMS: the first timeout ends the probe and its done callback runs.
    nxbusAuxCheckBms(countDone);
    ticks(1);
    EXPECT_EQ(hex(lastWrite()), "06 21 FF FF FF FF 83 4A");
    // No answer is sent, so the probe runs into its timeout. A missing BMS is a normal result: the
    // callback runs, the id stays 0 and the noReply hook is not called.
    ticks(20);
    EXPECT_EQ(doneCount, 2);
    EXPECT_EQ(nxbusSystem.bmsId, 0u);
    EXPECT_EQ(hookLog.count("noReply"), 0);
    EXPECT_NE(logText.find("no BMS found"), std::string::npos);
    // Without a free message the probe is skipped and the sequence goes on.
    Ql2Msg* held[4];
    // Takes all four messages so that the probe finds none free. The callback must then run inside
    // the call itself, as no tick follows here; otherwise whatever waits for the probe would stand
    // still.
    for (auto& m : held)
        m = ql2TxAlloc();
    nxbusAuxCheckBms(countDone);
    EXPECT_EQ(doneCount, 3);
    (void)held;
}

// A device whose RAM variables answer the assistant scan from a map.
class AssistantScan : public NxbusSystemTest {
  protected:
    std::map<uint8_t, uint16_t> vars;
    // Answers every RAM-variable read until the scan's done callback ran (or nothing waits).
    void run() {
        // The guard bounds the loop, so a scan that never finishes fails the test's checks instead
        // of hanging it.
        for (int guard = 0; guard < 400 && ql2.fh.msgOut; ++guard) {
            ticks(1);
            const Bytes w = lastWrite();
            // The address frame sent ahead of a read needs its own acknowledgement, echoing the
            // address. Without it the read would never follow.
            if (ql2.fh.txState == QL2_TX_WAITING && w.size() > 4 && w[2] == 'A') {
                receive(frameOf({0xFF, 'A', 0x01, w[4]}));
                continue;
            }
            if (ql2.fh.txState != QL2_TX_WAITING || w.size() < 6 || w[3] != '0')
                continue;
            const uint8_t id = w[4];
            const auto it = vars.find(id);
            // An id that is not in the map is answered with 0x90 instead of a value.
            if (it == vars.end())
                receive(monxAnswer(0x90));
            else
                receive(monxAnswer(0x85, {uint8_t(it->second), uint8_t(it->second >> 8)}));
            reads.push_back(id);
        }
    }
    std::vector<uint8_t> reads;
};

TEST_F(AssistantScan, SensorsAndAssistantsOfOneDevice) {
    NxbusDevice* d = addDevice(0);
    // The low four bits of a header word are the number of variables and the next four the kind:
    // 0x0014 is kind 1 with four. The next header follows behind them, at 0x80 + 4 + 1 = 0x85,
    // then 0x85 + 2 + 1 = 0x88 and 0x88 + 3 + 1 = 0x8C, where 0 ends the scan. For a sensor the
    // flags at base + 1 and the counter at base + 4 are read as well.
    vars = {
        {0x80, 0x0014}, {0x81, 0x0021}, {0x84, 0x1234}, // current sensor, four variables
        {0x85, 0x0022},                                 // kind 2, two variables
        {0x88, 0x0053},                                 // kind 5, three variables
        {0x8C, 0x0000},
    };
    ASSERT_TRUE(nxbusAssistantsPoll(countDone));
    run();
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(reads, (std::vector<uint8_t>{0x80, 0x81, 0x84, 0x85, 0x88, 0x8C}));
    ASSERT_EQ(nxbusSystem.sensorCount, 1);
    EXPECT_EQ(nxbusSystem.sensors[0].device, d);
    EXPECT_EQ(nxbusSystem.sensors[0].baseId, 0x80);
    EXPECT_EQ(nxbusSystem.sensors[0].flags, 0x0021);
    // The counter read during the scan becomes the starting point, so the first sensor cycle adds
    // just what was counted since then.
    EXPECT_EQ(nxbusSystem.sensors[0].lastCounter, 0x1234);
    EXPECT_EQ(nxbusSystem.kind2Position, 0x85);
    EXPECT_EQ(nxbusSystem.assistantVarId, 0x88 + 3);
    EXPECT_EQ(hookLog.calls,
              (std::vector<std::string>{"assistantFound 0 2 0x85 2", "assistantFound 0 5 0x88 3"}));
    EXPECT_FALSE(nxbusAssistantsPoll(countDone)); // no device left
}

TEST_F(AssistantScan, StopsAtTheEndOfTheAssistantArea) {
    addDevice(0);
    // Ids that never say "no further assistant" and run past 0xFE.
    for (int id = 0x80; id <= 0xFE; ++id)
        vars[uint8_t(id)] = 0x003F; // kind 3, 15 variables: every 16th variable
    ASSERT_TRUE(nxbusAssistantsPoll(countDone));
    run();
    EXPECT_EQ(doneCount, 1);
    ASSERT_FALSE(reads.empty());
    // After 0xF0 the next position would be 0x100, which wraps to 0 in eight bits. The scan has to
    // stop before that, and the loop below would catch an id that had wrapped.
    EXPECT_EQ(reads.size(), 8u); // 0x80, 0x90, ... 0xF0
    EXPECT_EQ(reads.back(), 0xF0);
    for (uint8_t id : reads)
        EXPECT_GE(id, 0x80);
}

TEST_F(AssistantScan, OnlyNineSensorsAreRecorded) {
    addDevice(0);
    // Headers of kind 1 with three variables lie four apart, so the tenth is at 0x80 + 36 = 0xA4.
    // It no longer fits the sensor table and is reported as an ordinary assistant instead.
    for (int i = 0; i < 10; ++i)
        vars[uint8_t(0x80 + 4 * i)] = 0x0013;
    vars[0x80 + 40] = 0;
    ASSERT_TRUE(nxbusAssistantsPoll(countDone));
    run();
    EXPECT_EQ(nxbusSystem.sensorCount, 9);
    EXPECT_EQ(hookLog.count("assistantFound 0 1 0xA4 3"), 1);
    EXPECT_NE(logText.find("max current sensors reached!"), std::string::npos);
}

TEST_F(AssistantScan, OneDevicePerCallThenANewCycle) {
    addDevice(1);
    addDevice(0); // the list is newest first
    vars = {{0x80, 0}};
    ASSERT_TRUE(nxbusAssistantsPoll(countDone));
    run();
    ASSERT_TRUE(nxbusAssistantsPoll(countDone));
    run();
    EXPECT_EQ(doneCount, 2);
    // The false return marks the end of the list and rewinds, so the call after it begins again
    // with the first device.
    EXPECT_FALSE(nxbusAssistantsPoll(countDone));
    EXPECT_TRUE(nxbusAssistantsPoll(countDone)); // a new cycle
}

TEST_F(NxbusSystemTest, AssistantListFromTheLastBlock) {
    NxbusDevice* d = addDevice(0);
    uint8_t block[64];
    memset(block, 0xFF, sizeof block); // filler
    // The list is read backwards from the end word 0x0002 to the start word 0x0001, which is why
    // 0x2201 comes out before 0x1234. The word 0x0100 between them is not taken as an id.
    const uint16_t words[] = {0x0001, 0x1234, 0x0100, 0x2201, 0x0002};
    for (int i = 0; i < 5; ++i) {
        block[2 * (25 + i)] = uint8_t(words[i]);
        block[2 * (25 + i) + 1] = uint8_t(words[i] >> 8);
    }
    EXPECT_TRUE(nxbusParseAssistantList(d, block, sizeof block));
    ASSERT_EQ(d->assistantCount, 2);
    EXPECT_EQ(d->assistantIds[0], 0x2201);
    EXPECT_EQ(d->assistantIds[1], 0x1234);
    // A list that does not end inside the block, with more ids than a device keeps.
    for (int i = 0; i < 32; ++i) {
        // Fills the block with ids from 0x3001 upwards and no start word. The search runs out of
        // the block and returns false, and the ids beyond NXBUS_MAX_ASSISTANTS must not be written
        // to the device.
        block[2 * i] = uint8_t(0x01 + i);
        block[2 * i + 1] = 0x30;
    }
    block[62] = 0x02;
    block[63] = 0x00;
    EXPECT_FALSE(nxbusParseAssistantList(d, block, sizeof block));
    EXPECT_EQ(d->assistantCount, NXBUS_MAX_ASSISTANTS);
}

// ---- Scale query -----------------------------------------------------------------------------

class ScaleQuery : public NxbusSystemTest {
  protected:
    // Optional so that the directory is created after the base SetUp and removed before the base
    // TearDown.
    std::optional<TempCacheDir> cache;
    std::filesystem::path dir;
    // The query fills these tables while the answers come in, after nxbusQueryDevice has returned,
    // so they must outlive the call. Their sizes match the 20 and 71 entries it asks for.
    NxbusRamInfo ram[20]{};
    NxbusSettingInfo settings[71]{};
    void SetUp() override {
        NxbusSystemTest::SetUp();
        cache.emplace(busgateProfile);
        dir = cache->dir;
    }
    void TearDown() override {
        cache.reset();
        NxbusSystemTest::TearDown();
    }
    // Answers the query as a long-frame device whose RAM variable n has scale n + 1 and
    // setting n scale -(n + 1); counts the scale-information requests.
    int answerAll() {
        // Version requests are left out of this count, so a query served from the cache returns 0.
        int requests = 0;
        for (int guard = 0; guard < 2000 && ql2.fh.msgOut; ++guard) {
            ticks(1);
            if (ql2.fh.txState != QL2_TX_WAITING)
                continue;
            const Bytes w = lastWrite();
            const uint8_t code = w[3];
            const uint8_t n = w.size() > 5 ? w[4] : 0;
            if (code == 0x05) {
                receive(monxAnswer(0x82, {0x87, 0xD6, 0x12, 0x00})); // 1234567
            } else if (code == '6') {
                ++requests;
                receive(monxAnswer(0x8E, {uint8_t(n + 1), 0, 0, 0}));
            } else if (code == '5') {
                ++requests;
                // Negative scales check the sign over both bytes: setting 70 has -71, sent as B9
                // FF.
                const int16_t s = int16_t(-(n + 1));
                receive(
                    monxAnswer(0x89, {uint8_t(s), uint8_t(s >> 8), 0, 0, 0, 0, 0, 0, 0xFF, 0x00}));
            }
        }
        return requests;
    }
};

TEST_F(ScaleQuery, FromTheDeviceThenFromTheCache) {
    NxbusDevice* d = addDevice(0);
    ql2.state.option = 0; // long frames
    nxbusQueryDevice(d, 1, ram, settings, countDone);
    EXPECT_EQ(answerAll(), 20 + 71);
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(d->versionNumber, 1234567u);
    EXPECT_EQ(ram[19].scale, 20);
    EXPECT_EQ(settings[70].scale, -71);
    EXPECT_TRUE(std::filesystem::exists(dir / "1234567.ram"));
    EXPECT_TRUE(std::filesystem::exists(dir / "1234567.set"));
    // A cleared callback marks the query as finished; a new one may not start before that.
    EXPECT_EQ(nxbusSystem.init.cb, nullptr);

    // The next query of the same version asks nothing but the version.
    NxbusRamInfo ram2[20]{};
    NxbusSettingInfo settings2[71]{};
    // Fresh, zeroed tables, so the scales checked below can only have come from the stored files.
    nxbusQueryDevice(d, 1, ram2, settings2, countDone);
    EXPECT_EQ(answerAll(), 0);
    EXPECT_EQ(doneCount, 2);
    EXPECT_EQ(ram2[19].scale, 20);
    EXPECT_EQ(settings2[70].scale, -71);
    EXPECT_NE(logText.find("using stored ram scale info"), std::string::npos);
    EXPECT_NE(logText.find("using stored settings scale info"), std::string::npos);
}

TEST_F(ScaleQuery, BusconfProfileReadsTheFullTablesAndClearsWriteAck) {
    cache->profile.settingInfoCount = 254;
    cache->profile.ramInfoCount = 254;
    cache->profile.queryClearsWriteAck = true;
    // The changed counts take effect through apply, so it must come before the query. The
    // fixture's tables are too small for 254 entries, hence the larger ones below.
    cache->apply();
    NxbusDevice* d = addDevice(0);
    d->writeAck = 1;
    ql2.state.option = 0;
    static NxbusRamInfo bigRam[254];
    static NxbusSettingInfo bigSet[254];
    nxbusQueryDevice(d, 1, bigRam, bigSet, countDone);
    // Checked before any answer arrives: the flag is cleared by the call itself, not at the end of
    // the query.
    EXPECT_EQ(d->writeAck, 0);
    EXPECT_EQ(answerAll(), 254 + 254);
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(bigSet[253].scale, int16_t(-254));
}

TEST_F(ScaleQuery, SecondQueryWhileOneRunsIsAProgrammingError) {
    NxbusDevice* d = addDevice(0);
    nxbusQueryDevice(d, 1, ram, settings, countDone);
    // The first query is still waiting for its version answer, so its callback is set and the
    // second call stops on the assertion.
    EXPECT_DEATH(nxbusQueryDevice(d, 1, ram, settings, countDone),
                 "nxbusSystem.init.cb == \\(\\(void \\*\\)0\\)");
}

} // namespace
