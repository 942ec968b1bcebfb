// Charger systems in the bridge on the fake bus: which converter status makes a member active,
// the master take-over when the master falls silent, and the configuration error of two
// masters.
#include "tests/cangate/cangate_kit.hpp"

#include "J1939/J1939_nmt.hpp"

#include <gtest/gtest.h>

using namespace cgkit;

namespace {

constexpr const char* kSolar = "com.rizovovodivaz.solarcharger.fake_0_di0_uc20";
// The maker's NAME of class 35 with a function, instance 0.
constexpr uint32_t makerHigh(uint8_t function) {
    return 0xC0460000u | static_cast<uint32_t>(function) << 8;
}

class ChargerSystem : public ::testing::Test {
  protected:
    void SetUp() override { cgkit::setUp(); }
    void TearDown() override { cgkit::tearDown(); }

    // A solar charger (device kind 10) of instance 0 with its unique number.
    static void addSolar(uint8_t sa, uint32_t unique) {
        addDevice(sa, makerHigh(160), batteryLow(unique), 0xA053, 0x159);
        injectReg(sa, 0x0104, {10});
        advance(100);
    }
    static void converterStatus(uint8_t sa) {
        injectSingle(sa, 127750, {0, 0, 3, 0, 0, 0, 0, 0xFF});
    }
    // Every second for `seconds`, converter status from each of the senders.
    static void reportFor(unsigned seconds, std::initializer_list<uint8_t> senders) {
        for (unsigned i = 0; i < seconds; ++i) {
            for (uint8_t sa : senders) {
                converterStatus(sa);
            }
            advance(1000);
        }
    }
    // Two solar chargers at 50 and 51; 50 reports alone for `seconds` and becomes the master.
    static NxCanService* systemOfTwo(unsigned seconds) {
        addSolar(50, 20);
        addSolar(51, 21);
        reportFor(seconds, {50});
        return service(kSolar);
    }
    static uint8_t countdown(uint8_t sa) {
        return bridgeDevice(j1939NmtFindByAddress(sa))->converterStatusCount;
    }
};

TEST_F(ChargerSystem, OnlyTheMakersChargersBecomeActiveMembers) {
    addSolar(50, 20);
    // The maker's AC-input companion (function 154) is no charger.
    addDevice(51, makerHigh(154), batteryLow(21), 0x2612, 0x154);
    converterStatus(50);
    converterStatus(51);
    advance(10);
    EXPECT_EQ(countdown(50), 3);
    EXPECT_EQ(countdown(51), 0);
    ASSERT_NE(service(kSolar), nullptr) << kit.log;
}

TEST_F(ChargerSystem, TheNextMemberTakesOverFromASilentMaster) {
    NxCanService* s = systemOfTwo(2);
    ASSERT_NE(s, nullptr) << kit.log;
    EXPECT_EQ(&s->device->dev, j1939NmtFindByAddress(50));
    // While the master still counts as active, a second reporting member changes nothing.
    reportFor(1, {51});
    EXPECT_EQ(&s->device->dev, j1939NmtFindByAddress(50));
    reportFor(3, {51});
    EXPECT_EQ(&s->device->dev, j1939NmtFindByAddress(51)) << kit.log;
    EXPECT_NE(kit.log.find("switching master: 50 -> 51"), std::string::npos) << kit.log;
    EXPECT_EQ(service(kSolar), s);
    // Writes go to the new master.
    takeSent();
    EXPECT_EQ(set(s, "Mode", 4), 1);
    advance(10);
    const auto writes = regWrites(takeSent(), 51);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].reg, 0x0200);
    EXPECT_EQ(std::vector<uint8_t>(writes[0].value.begin(), writes[0].value.begin() + 4),
              (std::vector<uint8_t>{4, 0, 0, 0}));
}

TEST_F(ChargerSystem, TwoReportingMembersForceAConfigurationErrorAfterFiveSeconds) {
    NxCanService* s = systemOfTwo(1);
    ASSERT_NE(s, nullptr) << kit.log;
    injectReg(50, 0xEDDD, {0x10, 0x27, 0x00, 0x00});
    reportFor(4, {50, 51});
    EXPECT_TRUE(valid(s, "Yield/System"));
    EXPECT_EQ(kit.log.find("found multiple masters"), std::string::npos);
    reportFor(2, {50, 51});
    EXPECT_NE(kit.log.find("found multiple masters -> force configuration error"),
              std::string::npos)
        << kit.log;
    EXPECT_EQ(number(s, "ErrorCode"), 66);
    EXPECT_FALSE(valid(s, "Yield/System"));
    // Both stay in the system: neither took over.
    EXPECT_EQ(&s->device->dev, j1939NmtFindByAddress(50));
}

} // namespace
