// Energy counters, power measurement and current sensors against hand-made answers.
#include "ql2/nxbus_power.hpp"
#include "ql2_stack2_kit.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ql2test;

// The count lives at file scope because countDone is handed over as a bare function pointer with
// no context argument. SetUp puts it back to 0, so expected counts start from the latest SetUp,
// also in a test that calls SetUp again halfway.
int doneCount = 0;
void countDone() {
    ++doneCount;
}

class PowerTest : public StackTest {
  protected:
    void SetUp() override {
        StackTest::SetUp();
        doneCount = 0;
        hookAnswers.haveScaleInfo = true;
        // Power variables are signed and scale 1:1 (divisor 1), voltages by 10.
        for (uint16_t id : {14, 15, 16})
            hookAnswers.ramInfo[id] = {.scale = -0x7FFF, .offset = 0};
        // The divisor is the distance to 0x8000: 0x8000 - 0x7FF6 = 10 here and 0x8000 - 0x7FFF = 1
        // for the power variables above. Their negative sign marks the value as signed; without it
        // the answer 0xFFCE would read as 65486 instead of -50.
        hookAnswers.ramInfo[0] = {.scale = 0x7FF6, .offset = 0};
        hookAnswers.ramInfo[2] = {.scale = 0x7FF6, .offset = 0};
    }
};

// Takes a by value, so it can grow here without changing the caller's bytes; snapshot nests two
// calls to join three words.
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// ---- Energy counters -------------------------------------------------------------------------

TEST_F(PowerTest, KwhCounterArithmetic) {
    struct Case {
        uint8_t prev;
        uint8_t now;
        uint16_t fine;
        uint16_t fineAfter;
        uint32_t coarseAdded;
    };
    // The step is the 8-bit difference now - prev, so 250 to 4 gives 10. At 1125 the fine counter
    // carries into the coarse one: 1120 + 10 = 1130 leaves 5 and adds 2048. Both sides of the
    // carry are the same energy, as 1125 * 65536 J = 20.48 kWh and a coarse unit is 0.01 kWh.
    const Case cases[] = {
        {250, 4, 0, 10, 0},     // the byte wrapped
        {10, 10, 7, 7, 0},      // no change
        {0, 255, 0, 255, 0},    // the largest step
        {0, 10, 1120, 5, 2048}, // past 1124: one coarse step
        {0, 1, 1124, 0, 2048},  // 1125 exactly
        {0, 1, 1123, 1124, 0},  // 1124 stays fine
    };
    for (const Case& c : cases) {
        NxbusKwh k{};
        k.kwhInitialised = 1;
        uint8_t bytes[10] = {};
        for (int i = 0; i < 10; ++i) {
            // The previous byte is kept per address (5 here), while the fine and coarse counters
            // are shared by all addresses.
            k.kwhPrev[5][i] = c.prev;
            k.kwhFine[i] = c.fine;
            k.kwhCoarse[i] = 100;
            bytes[i] = c.now;
        }
        nxbusKwhAddCounters(&k, 5, bytes);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(k.kwhFine[i], c.fineAfter) << int(c.prev) << "->" << int(c.now);
            EXPECT_EQ(k.kwhCoarse[i], 100 + c.coarseAdded);
            EXPECT_EQ(k.kwhPrev[5][i], c.now);
        }
    }
    // Before the first complete cycle the bytes are only recorded.
    NxbusKwh k{};
    // With kwhInitialised still 0 the 9 becomes the previous byte and adds nothing. A device's
    // counter may stand anywhere when it is first read, so counting that first value would invent
    // energy.
    uint8_t bytes[10] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    nxbusKwhAddCounters(&k, 0, bytes);
    EXPECT_EQ(k.kwhFine[0], 0);
    EXPECT_EQ(k.kwhPrev[0][0], 9);
}

TEST_F(PowerTest, KwhTotalsInKwhWithoutOverflow) {
    NxbusKwh k{};
    k.kwhFine[0] = 1124;
    k.kwhCoarse[0] = 2048;
    EXPECT_NEAR(nxbusKwhTotal(&k, 0), 1124 * 65536.0 / 3.6e6 + 20.48, 1e-9);
    // The total is close to the 32-bit limit, so scaling it in 32-bit arithmetic would overflow;
    // divided by 100 it must give 40 million kWh.
    k.kwhCoarse[1] = 4000000000u; // 40 GWh
    EXPECT_NEAR(nxbusKwhTotal(&k, 1), 40000000.0, 1e-3);
    // A sensor total of 2^16 J units beyond 2^32 J: 100000 units are 1820.44 kWh.
    EXPECT_NEAR(nxbusJoules16ToKwh(100000), 100000 * 65536.0 / 3.6e6, 1e-6);
    // The largest possible total is about 78 million kWh, hence the wider tolerance than for the
    // smaller values.
    EXPECT_NEAR(nxbusJoules16ToKwh(0xFFFFFFFFu), 4294967295.0 * 65536.0 / 3.6e6, 1.0);
}

TEST_F(PowerTest, KwhCycleAsksEveryPresentAddress) {
    addDevice(0);
    addDevice(3);
    addDevice(7);
    // First cycle: records the bytes of each device; then a second one adds the deltas.
    for (int cycle = 0; cycle < 2; ++cycle) {
        for (uint8_t address : {0, 3, 7}) {
            // One call reads one device. Addresses without a device are passed over, so the
            // requests go to 0, 3 and 7 in rising order.
            ASSERT_TRUE(nxbusKwhUpdate(countDone));
            const Bytes req = nextRequest();
            ASSERT_EQ(req.size(), 5u);
            EXPECT_EQ(req[3], 0x0F);
            EXPECT_EQ(ql2.requestedAddress, address);
            Bytes counters(10, static_cast<uint8_t>(cycle == 0 ? 250 : 2));
            // The last byte differs between devices but not between cycles. If the previous bytes
            // were not kept per address, going from device 3 to device 7 would add 4 to counter 9,
            // which has to end at 0.
            counters[9] = static_cast<uint8_t>(address); // unchanged between the cycles
            receive(monxAnswer(0x98, counters));
            EXPECT_TRUE(nxbusKwhUpdated());
        }
        // The call after the last address returns false without running the callback, which is why
        // six reads give a doneCount of exactly 6.
        EXPECT_FALSE(nxbusKwhUpdate(countDone)); // the cycle is complete
        EXPECT_FALSE(nxbusKwhUpdated());
    }
    EXPECT_EQ(doneCount, 6);
    // Three devices, each 250 -> 2: 8 units each, summed system-wide.
    EXPECT_EQ(nxbusSystem.kwh.kwhFine[0], 24);
    EXPECT_EQ(nxbusSystem.kwh.kwhFine[9], 0);
}

TEST_F(PowerTest, KwhNotSupportedAndOldSlaves) {
    addDevice(0);
    ASSERT_TRUE(nxbusKwhUpdate(countDone));
    nextRequest();
    // A refusal with 0x80 still runs the callback, so a caller waiting for it can go on. Later
    // calls return false and queue nothing.
    receive(monxAnswer(0x80));
    EXPECT_EQ(doneCount, 1);
    EXPECT_FALSE(nxbusKwhUpdate(countDone));
    EXPECT_EQ(sendQueued(), Bytes{});

    // A slave at short address 3 with firmware 205: no energy counters, power workaround.
    SetUp();
    addDevice(0);
    // The last three digits of the version number are the firmware version, 205 here. One such
    // slave turns the counters off for the whole system, even though the device at address 0 is
    // not old.
    addDevice(3, 2623205);
    EXPECT_FALSE(nxbusKwhUpdate(countDone));
    EXPECT_EQ(nxbusSystem.oldSlaveFirmware, 1);
    EXPECT_EQ(nxbusSystem.kwh.state, NX_KWH_UNSUPPORTED);
    EXPECT_EQ(sendQueued(), Bytes{});
    // Firmware 205 at short address 2 (a phase master) is no old slave.
    SetUp();
    addDevice(0);
    addDevice(2, 2623205);
    nxbusCheckOldSlaveFirmware();
    EXPECT_EQ(nxbusSystem.oldSlaveFirmware, 0);
}

// ---- Current sensors -------------------------------------------------------------------------

TEST_F(PowerTest, SensorCounterWraps) {
    uint16_t last = 65530;
    uint32_t total = 1000;
    // The 16-bit difference 4 - 65530 wraps to 10, so the total goes from 1000 to 1010 and 4 is
    // kept for the next step.
    nxbusSensorAddCounter(&last, &total, 4);
    EXPECT_EQ(total, 1010u);
    EXPECT_EQ(last, 4);
}

TEST_F(PowerTest, SensorCycleReadsCurrentVoltageAndCounter) {
    NxbusDevice* d = addDevice(0);
    nxbusSystem.sensors[0] = {.device = d,
                              .baseId = 0x80,
                              .lastCounter = 65530,
                              .total = 7,
                              .current = 0,
                              .voltage = 0,
                              .flags = 0x01};
    nxbusSystem.sensors[1] = {.device = d,
                              .baseId = 0x88,
                              .lastCounter = 0,
                              .total = 0,
                              .current = 0,
                              .voltage = 0,
                              .flags = 0x00};
    nxbusSystem.sensorCount = 2;
    struct Expect {
        uint16_t id;
        uint16_t value;
    };
    // The ids follow from the sensor's entry: current at baseId + 2, counter at baseId + 4, and
    // between them a voltage chosen by the flags. Flag 0x01 selects variable 2, flags 0x00
    // variable 0. So base 0x80 reads 0x82, 2, 0x84 and base 0x88 reads 0x8A, 0, 0x8C.
    const Expect reads[2][3] = {{{0x82, 1234}, {2, 2301}, {0x84, 4}},
                                {{0x8A, 55}, {0, 2290}, {0x8C, 9}}};
    for (int s = 0; s < 2; ++s) {
        ASSERT_TRUE(nxbusGetCurrentSensors(countDone));
        for (const Expect& e : reads[s]) {
            const Bytes req = nextRequest();
            ASSERT_EQ(req.size(), 7u);
            EXPECT_EQ(req[3], '0');
            EXPECT_EQ(req[4] | req[5] << 8, e.id);
            receive(monxAnswer(0x85, le16(e.value)));
        }
        // The callback runs once per sensor, after its third answer, not once per read.
        EXPECT_EQ(doneCount, s + 1);
    }
    EXPECT_FALSE(nxbusCurrentSensorsPending());
    EXPECT_FALSE(nxbusGetCurrentSensors(countDone)); // wraps to the first sensor
    EXPECT_TRUE(nxbusCurrentSensorsPending());
    EXPECT_EQ(nxbusSystem.sensors[0].current, 1234);
    EXPECT_EQ(nxbusSystem.sensors[0].voltage, 2301);
    EXPECT_EQ(nxbusSystem.sensors[0].total, 7u + 10u);
    EXPECT_EQ(nxbusSystem.sensors[1].total, 9u);
    EXPECT_EQ(nxbusSystem.sensors[1].voltage, 2290);
}

TEST_F(PowerTest, SensorCycleNeedsItsCallback) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is the text of the failed condition with NULL already expanded; brackets and
    // star are escaped because it is a regular expression.
    EXPECT_DEATH(nxbusGetCurrentSensors(nullptr), "callback != \\(\\(void \\*\\)0\\)");
}

// ---- Power -----------------------------------------------------------------------------------

// A snapshot answer: inverter, output, input power.
Bytes snapshot(int inverter, int output, int input) {
    return monxAnswer(0x99, cat(cat(le16(inverter), le16(output)), le16(input)));
}

TEST_F(PowerTest, SnapshotSumsPerPhase) {
    addDevice(0);
    addDevice(1);
    addDevice(3);
    ASSERT_TRUE(nxbusGetPower(countDone));
    const size_t before = fakePort.writes.size();
    sendQueued();
    ASSERT_GT(fakePort.writes.size(), before);
    // The trigger names variables 14, 16 and 15, the same order in which the answers carry
    // inverter, output and input power. Index before picks the first frame written, whatever
    // sendQueued writes after it.
    EXPECT_EQ(hex(fakePort.writes[before]), hex(frameOf({0xFF, 'F', 0x06, 0x0E, 0x10, 0x0F})));
    const int answers[3][3] = {{100, 200, 300}, {-50, 60, 70}, {10, 20, 30}};
    for (const auto& a : answers) {
        const Bytes req = nextRequest();
        ASSERT_EQ(req.size(), 5u);
        EXPECT_EQ(req[3], '8');
        receive(snapshot(a[0], a[1], a[2]));
    }
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(nxbusSystem.powerFlags, NXBUS_POWER_VALID);
    EXPECT_EQ(nxbusSystem.powerSource, NXBUS_POWER_SNAPSHOT);
    // Phase L1 holds addresses 0 and 3, L2 address 1; input power is summed negated.
    EXPECT_EQ(nxbusSystem.powerInverter[0], 110);
    EXPECT_EQ(nxbusSystem.powerOutput[0], 220);
    EXPECT_EQ(nxbusSystem.powerInput[0], -330);
    EXPECT_EQ(nxbusSystem.powerInverter[1], -50);
    EXPECT_EQ(nxbusSystem.powerInput[2], 0);
}

TEST_F(PowerTest, ShortSnapshotAnswerDoesNotCountTwice) {
    addDevice(0);
    addDevice(1);
    ASSERT_TRUE(nxbusGetPower(countDone));
    sendQueued();
    nextRequest();
    receive(snapshot(100, 200, 300));
    nextRequest();
    // The sums gathered so far must be dropped before the retry. If the first device's 100 were
    // kept, reading it again would make L1 200 instead of 100.
    receive(monxAnswer(0x99, {1, 0, 2, 0})); // length byte 7: input power missing
    // Triggered again and read again from the first device.
    const size_t before = fakePort.writes.size();
    sendQueued();
    ASSERT_GT(fakePort.writes.size(), before);
    EXPECT_EQ(fakePort.writes[before][2], 'F');
    nextRequest();
    receive(snapshot(100, 200, 300));
    nextRequest();
    receive(snapshot(40, 50, 60));
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(nxbusSystem.powerInverter[0], 100);
    EXPECT_EQ(nxbusSystem.powerOutput[0], 200);
    EXPECT_EQ(nxbusSystem.powerInput[0], -300);
    EXPECT_EQ(nxbusSystem.powerInverter[1], 40);
}

TEST_F(PowerTest, SnapshotAnswersThatStayShortEndTheMeasurement) {
    addDevice(0);
    nxbusSystem.powerFlags = 0;
    ASSERT_TRUE(nxbusGetPower(countDone));
    // The loop limit makes a measurement that retries forever fail the test instead of hanging it.
    for (int i = 0; i < 10 && doneCount == 0; ++i) {
        sendQueued(); // trigger
        nextRequest();
        receive(monxAnswer(0x99, {1, 0}));
    }
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(nxbusSystem.powerFlags & NXBUS_POWER_VALID, 0) << "nothing published";
    EXPECT_EQ(sendQueued(), Bytes{});
}

TEST_F(PowerTest, RefusedSnapshotSwitchesToTheDeviceLoop) {
    addDevice(0);
    addDevice(1);
    ASSERT_TRUE(nxbusGetPower(countDone));
    sendQueued();
    nextRequest();
    receive(monxAnswer(0x80));
    // The refused measurement ends with its callback but without the valid flag; the device loop
    // starts with the next nxbusGetPower call.
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(nxbusSystem.powerFlags, NXBUS_POWER_NO_SNAPSHOT);

    ASSERT_TRUE(nxbusGetPower(countDone));
    const int values[2][2] = {{500, 800}, {30, 0xFFFF - 19}}; // inverter, input (-20)
    for (const auto& v : values) {
        // The loop reads variables 14 and 15 and derives the output as negated input minus
        // inverter power: -800 - 500 = -1300 for the first device, 20 - 30 = -10 for the second.
        for (int k = 0; k < 2; ++k) {
            const Bytes req = nextRequest();
            ASSERT_EQ(req.size(), 7u);
            EXPECT_EQ(req[4], 14 + k);
            receive(monxAnswer(0x85, le16(v[k])));
        }
    }
    EXPECT_EQ(doneCount, 2);
    EXPECT_EQ(nxbusSystem.powerFlags, NXBUS_POWER_NO_SNAPSHOT | NXBUS_POWER_VALID);
    EXPECT_EQ(nxbusSystem.powerSource, NXBUS_POWER_LOOP);
    EXPECT_EQ(nxbusSystem.powerInverter[0], 500);
    EXPECT_EQ(nxbusSystem.powerInput[0], -800);
    EXPECT_EQ(nxbusSystem.powerOutput[0], -1300);
    EXPECT_EQ(nxbusSystem.powerInput[1], 20);
    EXPECT_EQ(nxbusSystem.powerOutput[1], -10);
}

TEST_F(PowerTest, OldSlaveWorkaround) {
    // Masters of L1-L3 at 0, 1, 2 and a slave with old firmware on L1 at 3.
    addDevice(0);
    addDevice(1);
    addDevice(2);
    NxbusDevice* slave = addDevice(3, 2623150);
    nxbusSystem.phases[0].factor1 = 2;
    nxbusCheckOldSlaveFirmware();
    ASSERT_EQ(nxbusSystem.oldSlaveFirmware, 1);
    // The master's reading is multiplied by factor1 of its phase, 100 * 2 = 200, and stands for
    // the slave too. The slave itself therefore counts as 0, or its share would be added twice.
    EXPECT_EQ(nxbusUnpackRamPowerWorkaround(nxbusSystem.master, 100, 14, 1), 200);
    EXPECT_EQ(nxbusUnpackRamPowerWorkaround(nxbusSystem.master, 100, 15, 1), 200);
    EXPECT_EQ(nxbusUnpackRamPowerWorkaround(nxbusSystem.devices->next, 100, 14, 1), 100);
    EXPECT_EQ(nxbusUnpackRamPowerWorkaround(slave, 100, 14, 1), 0);

    ASSERT_TRUE(nxbusGetPower(countDone));
    sendQueued();
    for (int i = 0; i < 4; ++i) {
        nextRequest();
        // All four devices are still read, the slave included. The 999 is a decoy: the output must
        // come out as -300 - 200 = -500.
        receive(snapshot(100, 999, 150));
    }
    EXPECT_EQ(doneCount, 1);
    EXPECT_EQ(nxbusSystem.powerSource, NXBUS_POWER_SNAPSHOT_WORKAROUND);
    EXPECT_EQ(nxbusSystem.powerInverter[0], 200);
    EXPECT_EQ(nxbusSystem.powerInput[0], -300);
    EXPECT_EQ(nxbusSystem.powerOutput[0], -500) << "from input and inverter, not the answer";
}

} // namespace
