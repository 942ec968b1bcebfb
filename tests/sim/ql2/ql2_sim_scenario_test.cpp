// Scenario lines applied to a system, and the errors they report.
#include "sim/ql2/ql2_sim.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace ql2sim;

namespace {

// The lines apply in order: ram, setting and unsupported go to the device named last. The third
// device line names address 0 again and so returns to the first device instead of adding one.
TEST(SimScenario, LinesBuildTheSystemTheyDescribe) {
    const char* text = R"(# a three-phase QL3 system
box type=ql3 firmware=201 address=3 init-leds=2
device addr=0 unique=0x11223344 version=2623205 long=0 config=1,2,3,4,5,6,7,8,9
ram id=4 value=2640 scale=0x7F9C offset=-5
setting index=2 value=2880 scale=-100 min=1800 max=3400 reset=1
unsupported setting=3
device addr=2 empty=1 product=2612 firmware=158
device addr=0 state=4   # back to the first device
phases count=3
phase n=2 factor1=2 mains-voltage=23100 inverter-current=41
dc voltage=2640 current1=0x10 current2=0x20 period=199
acin config=5 min=30 max=320 limit=160
leds on=0x09 blink=2 error=3 config=0x80 extra=4
aux rqt=0x1234 bms=77
status interval=500 payload=0x40,2 bytes=1,2 bus=1
timing wire=1 old-parts=1 rx-timeout=100
)";
    // Starting as a QL2 without devices makes the box type and both devices the work of the text
    // alone.
    System s = defaultSystem(BoxType::Ql2, 0);
    std::string error;
    ASSERT_TRUE(applyScenario(text, s, &error)) << error;
    EXPECT_EQ(s.box, BoxType::Ql3);
    // The firmware number is added to the product base to give the full version number.
    EXPECT_EQ(s.boxVersion, kQl3ProductId + 201);
    EXPECT_EQ(s.boxAddress, 3);
    EXPECT_EQ(s.initLedAnswers, 2u);
    // Three device lines but two addresses, 0 and 2. The count must hold before the entries are
    // indexed.
    ASSERT_EQ(s.devices.size(), 2u);
    const Device& d0 = s.devices[0];
    EXPECT_EQ(d0.uniqueNumber, 0x11223344u);
    EXPECT_EQ(d0.versionNumber, 2623205u);
    EXPECT_FALSE(d0.longFrames);
    EXPECT_EQ(d0.config, (std::array<uint8_t, 9>{1, 2, 3, 4, 5, 6, 7, 8, 0})); // last byte = addr
    EXPECT_EQ(d0.ram.at(4).value, 2640);
    EXPECT_EQ(d0.ram.at(4).scale, 0x7F9C);
    EXPECT_EQ(d0.ram.at(4).offset, -5);
    EXPECT_EQ(d0.settings.at(2).scale, -100);
    EXPECT_EQ(d0.settings.at(2).max, 3400);
    EXPECT_TRUE(d0.settings.at(2).resetOnWrite);
    // An unsupported line takes the entry out of the map, so a lookup with at() would throw here.
    EXPECT_EQ(d0.settings.count(3), 0u);
    EXPECT_EQ(d0.state, 4);
    // product and firmware combine in decimal: 2612 * 1000 + 158 = 2612158.
    EXPECT_EQ(s.devices[1].versionNumber, 2612158u);
    EXPECT_TRUE(s.devices[1].ram.empty());
    EXPECT_TRUE(s.devices[1].settings.empty());
    EXPECT_EQ(s.phaseCount, 3);
    // n counts from 0, so n=2 is the last of the three phases.
    EXPECT_EQ(s.phases[2].factor1, 2);
    EXPECT_EQ(s.phases[2].mainsVoltage, 23100);
    EXPECT_EQ(s.phases[2].inverterCurrent, 41);
    EXPECT_EQ(s.dc.current2, 0x20u);
    EXPECT_EQ(s.dc.period, 199);
    EXPECT_EQ(s.acIn.maxLimit, 320);
    EXPECT_EQ(s.leds.on, 0x09);
    EXPECT_EQ(s.leds.config, 0x80);
    EXPECT_EQ(s.rqtId, 0x1234u);
    EXPECT_EQ(s.bmsId, 77u);
    EXPECT_EQ(s.statusIntervalMs, 500u);
    EXPECT_EQ(s.statusPayload, (Bytes{0x40, 2}));
    EXPECT_TRUE(s.busAnswersWithStatus);
    EXPECT_TRUE(s.wireTiming);
    EXPECT_EQ(s.oldPartsPerFrame, 1u);
    EXPECT_EQ(s.rxTimeoutMs, 100u);
}

TEST(SimScenario, ErrorsNameTheLineAndTheReason) {
    struct Row {
        const char* text;
        const char* error;
    };
    const Row rows[] = {
        {"bogus x=1", "line 1: unknown record 'bogus'"},
        {"\n\nram id=1", "line 3: no device line before this one"},
        {"device addr=0 colour=red", "line 1: unknown field 'colour'"},
        {"device addr=0 long=2", "line 1: bad value for long: '2'"},
        {"device", "line 1: device needs addr="},
        {"device addr=0\nram value=1", "line 2: ram needs a device and id="},
        {"device addr=0\nsetting value=1", "line 2: setting needs a device and index="},
        {"phase factor1=1", "line 1: phase needs n="},
        {"device addr=0\nunsupported", "line 2: unsupported needs ram= or setting="},
        {"device addr=0\nunsupported ram=256", "line 2: bad value for ram: '256'"},
        {"device addr=0\nsetting index=300", "line 2: bad value for index: '300'"},
        {"device addr=0\nram id=1 scale=40000", "line 2: bad value for scale: '40000'"},
        {"box type=ql4", "line 1: box type must be ql2 or ql3"},
        {"dc voltage", "line 1: expected key=value, got 'voltage'"},
        {"device addr=0 config=1,2,3", "line 1: wrong number of bytes in config"},
        {"device addr=0 remainder=1,2,3,4,5,6,7,8,9,10,11,12,13,14",
         "line 1: wrong number of bytes in remainder"},
        {"status payload=1,x", "line 1: bad byte in payload: 'x'"},
        {"phases count=4", "line 1: bad value for count: '4'"},
        {"device addr=0 firmware=1000", "line 1: bad value for firmware: '1000'"},
    };
    for (const Row& r : rows) {
        // A fresh system for each row: a device line from an earlier row must not satisfy a row
        // that expects "needs a device".
        System s = defaultSystem(BoxType::Ql2, 0);
        std::string error;
        EXPECT_FALSE(applyScenario(r.text, s, &error)) << r.text;
        // The whole text is compared, so rewording a message or changing its line number breaks
        // its row.
        EXPECT_EQ(error, r.error) << r.text;
    }
}

TEST(SimScenario, FilesLoadAndAMissingFileIsReported) {
    const std::string path = ::testing::TempDir() + "ql2sim_scenario.txt";
    {
        // The block ends the stream's life, which flushes and closes the file before loadScenario
        // opens it.
        std::ofstream out(path);
        out << "device addr=4\naux bms=9\n";
    }
    System s = defaultSystem(BoxType::Ql2, 0);
    std::string error;
    ASSERT_TRUE(loadScenario(path, s, &error)) << error;
    // A failed lookup ends the test here; the device at address 4 can only come from the file.
    ASSERT_NE(s.device(4), nullptr);
    EXPECT_EQ(s.bmsId, 9u);
    // Removing the file both cleans up and sets up the failing load of the same path.
    std::remove(path.c_str());
    EXPECT_FALSE(loadScenario(path, s, &error));
    EXPECT_EQ(error, "cannot open '" + path + "'");
}

} // namespace
