// The bridge core on the fake bus: which devices are published and how, the identity items of a
// service, device-instance writes and the own device's answers.
#include "tests/cangate/cangate_kit.hpp"

#include "cangate_own.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace cgkit;

namespace {

// The service name carries the interface "fake:0" as fake_0, then the device instance (di0) and
// the unique number (uc1), so it fits a device claimed with kBatteryHigh and batteryLow(1).
constexpr const char* kMonitor = "com.rizovovodivaz.battery.fake_0_di0_uc1";

// The kit's state is global, so each test rebuilds stack and bridge before it runs and clears them
// afterwards; no test may count on devices or services of another.
class Bridge : public ::testing::Test {
  protected:
    void SetUp() override { cgkit::setUp(); }
    void TearDown() override { cgkit::tearDown(); }
};

// 240 is the value setUp stores in the setting before it starts the interface; the claim has
// already run its course in setUp's 400 ms.
TEST_F(Bridge, MainInterfaceClaimsTheSettingsAddress) {
    EXPECT_EQ(ownMainInterface()->node.state, J1939_ACL_CLAIMED);
    EXPECT_EQ(ownMainInterface()->node.nad, 240);
}

TEST_F(Bridge, AClaimThatMovesTheMainInterfaceWritesTheAddressBack) {
    // A lower NAME takes 240: the gateway moves on and the setting follows.
    injectClaim(240, 0x00000000, batteryLow(77));
    advance(600);
    ASSERT_EQ(ownMainInterface()->node.state, J1939_ACL_CLAIMED);
    EXPECT_NE(ownMainInterface()->node.nad, 240);
    // Converted in a copy, because nxVariantToN32 changes the variant it is given and the setting
    // itself must keep its type.
    NxVariant v = kit.nadSetting.value;
    nxVariantToN32(&v, 0);
    EXPECT_EQ(v.value.Un32, ownMainInterface()->node.nad);
}

TEST_F(Bridge, RequestsForUnknownPgnsAreRefusedUnlessSentToAll) {
    inject(0x18EAF020, {0x00, 0xFF, 0x01}); // PGN 130816 to us
    inject(0x18EAFF20, {0x00, 0xFE, 0x01}); // PGN 130560 to all
    injectClaim(0x20, 0xC046AA00, batteryLow(5));
    advance(100);
    int nacks = 0;
    for (const Frame& f : takeSent()) {
        // The mask drops priority and sender, leaving PGN 0xE800 addressed to 0x20. Control byte 1
        // is a refusal, and bytes 5 to 7 name the refused PGN low byte first: 00 FF 01 is 0x1FF00,
        // or 130816.
        if ((f.id & 0x1FFFF00) == 0x0E82000 && f.data.size() == 8 && f.data[0] == 1) {
            ++nacks;
            EXPECT_EQ(f.data[5], 0x00);
            EXPECT_EQ(f.data[6], 0xFF);
            EXPECT_EQ(f.data[7], 0x01);
        }
    }
    // Exactly one refusal: the request sent to 240 gets it, the one sent to 255 gets none.
    EXPECT_EQ(nacks, 1);
}

TEST_F(Bridge, ProductInformationIsAnsweredOnRequest) {
    injectClaim(0x20, 0xC046AA00, batteryLow(5));
    // The three bytes are 0x1F014 low byte first, PGN 126996.
    inject(0x18EAF020, {0x14, 0xF0, 0x01});
    advance(100);
    int frames = 0;
    for (const Frame& f : takeSent()) {
        frames += (f.id & 0x3FFFF00) == 0x1F01400 ? 1 : 0;
    }
    // The first frame and 18 more carry 6 + 7 * 18 = 132 bytes, so the last 2 bytes need a
    // twentieth frame.
    EXPECT_EQ(frames, 20); // 134 bytes in frames of 6 + 7 * 19
}

TEST_F(Bridge, ABatteryIsTypedOnlyOnceItsProductIdArrived) {
    injectClaim(40, kBatteryHigh, batteryLow(1));
    // More than a whole info refresh passes, so the missing service is due to the missing product
    // id and not to timing.
    advance(1500);
    EXPECT_EQ(service(kMonitor), nullptr);
    // Byte 0 is the unit and the value follows low byte first: 41 01 is product 0x0141, and 0A 01
    // 00 below is version 0x00010A, shown as v1.0A.
    injectReg(40, 0x0100, {0, 0x41, 0x01, 0});
    injectReg(40, 0x0102, {0, 0x0A, 0x01, 0x00});
    advance(1100);
    NxCanService* s = service(kMonitor);
    ASSERT_NE(s, nullptr) << kit.log;
    EXPECT_EQ(text(s, "ProductId"), "0x141");
    EXPECT_EQ(text(s, "FirmwareVersion"), "v1.0A");
    EXPECT_EQ(text(s, "Mgmt/ProcessVersion"), "2.20");
    EXPECT_EQ(text(s, "Mgmt/Connection"), "NX.Can");
    EXPECT_EQ(number(s, "Connected"), 1);
    EXPECT_EQ(number(s, "N2kUniqueNumber"), 1);
    EXPECT_NE(kit.log.find("found com.rizovovodivaz.battery.fake_0_di0_uc1"), std::string::npos);
}

TEST_F(Bridge, WhoIsPublished) {
    struct Row {
        uint32_t high;
        uint32_t low;
        bool published;
    } rows[] = {
        {kBatteryHigh, batteryLow(1), true},
        // The maker's code with industry group 3.
        {(kBatteryHigh & ~0x70000000u) | 0x30000000u, batteryLow(2), false},
        // Another maker's battery.
        {kBatteryHigh, 100u << 21 | 3, false},
    };
    // Every row gets its own address, so no row can push another off the bus and change the count.
    uint8_t sa = 50;
    for (const Row& r : rows) {
        addDevice(sa++, r.high, r.low, 0x0203, 0x010203);
    }
    int count = 0;
    for (NxCanService* s = bridgeServices(); s != nullptr; s = s->next) {
        ++count;
    }
    // The count catches a service published under an unexpected name, which the lookup by name
    // below would miss.
    EXPECT_EQ(count, 1);
    EXPECT_NE(service("com.rizovovodivaz.battery.fake_0_di0_uc1"), nullptr);
}

TEST_F(Bridge, CombinedBmsPublishesTwoServicesThatShareTheIdentity) {
    // The low bits of the upper NAME word hold the device instance, so kBatteryHigh | 3 gives the
    // di3 in both service names.
    addDevice(41, kBatteryHigh | 3, batteryLow(9), 0xA130, 0x010203);
    NxCanService* bms = service("com.rizovovodivaz.bms.fake_0_di3_uc9");
    NxCanService* battery = service("com.rizovovodivaz.battery.fake_0_di3_uc9");
    ASSERT_NE(bms, nullptr) << kit.log;
    ASSERT_NE(battery, nullptr);
    EXPECT_EQ(bms->linked, battery);
    EXPECT_EQ(battery->primary, bms);
    EXPECT_EQ(bridgeServices()->next, nullptr); // the linked one is not in the list
    EXPECT_EQ(text(battery, "ProductId"), "0xA130");
    EXPECT_EQ(text(battery, "FirmwareVersion"), "v1.02.03");
    EXPECT_EQ(number(battery, "DeviceInstance"), 3);
    // Frames of the device reach both modules.
    injectSingle(41, 127508, {1, 0x5E, 0x01, 0xFF, 0x7F, 0xFF, 0xFF, 0});
    injectFastPacket(41, 127506, {1, 0, 0, 77, 100, 0x0A, 0x00, 0xFF, 0xFF, 0xFF, 0xFF});
    advance(20);
    // Bytes 1 and 2 of the single frame are 0x015E = 350, in hundredths of a volt 3.50V. The 77 in
    // the fast packet is the state of charge that the battery service shows.
    EXPECT_EQ(text(bms, "System/MinCellVoltage"), "3.50V");
    EXPECT_EQ(text(battery, "Soc"), "77.0%");
}

TEST_F(Bridge, VersionsOfEarlyFirmwareGetTheirDecimalCarry) {
    injectClaim(60, kBatteryHigh, batteryLow(4));
    advance(500);
    // Units 0 and 1 report the same product with versions 0x0105 and 0x010A. The expected v1.10
    // reads the 0A of unit 1 as decimal ten, whereas product 0x0141 shows the same 0x010A as
    // v1.0A.
    injectReg(60, 0x0100, {0, 0x03, 0x02, 0});
    injectReg(60, 0x0102, {0, 0x05, 0x01, 0x00});
    injectReg(60, 0x0100, {1, 0x03, 0x02, 0});
    injectReg(60, 0x0102, {1, 0x0A, 0x01, 0x00});
    advance(2100);
    NxCanService* s = service("com.rizovovodivaz.battery.fake_0_di0_uc4");
    ASSERT_NE(s, nullptr) << kit.log;
    EXPECT_EQ(text(s, "FirmwareVersion"), "v1.10");
}

TEST_F(Bridge, SerialAndModelTextsFromTheProductInformation) {
    // Builds the 134-byte payload: two 16-bit numbers low byte first, four texts of 32 bytes each
    // filled up with 0xFF, and two closing bytes (4 + 4 * 32 + 2).
    auto productInfo = [](const std::string& serial) {
        std::vector<uint8_t> d = {0x34, 0x08, 0x41, 0x01};
        for (const std::string& t :
             {std::string("Model\x01\xC3"), std::string("1.10"), std::string("2"), serial}) {
            for (size_t i = 0; i < 32; ++i) {
                d.push_back(i < t.size() ? static_cast<uint8_t>(t[i]) : 0xFF);
            }
        }
        d.push_back(1);
        d.push_back(1);
        return d;
    };
    addDevice(40, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    NxCanService* s = service(kMonitor);
    ASSERT_NE(s, nullptr);
    injectFastPacket(40, 126996, productInfo("HQ2207 AB12"));
    advance(1100);
    // Of "HQ2207 AB12" only the part after the space is kept as the serial.
    EXPECT_EQ(text(s, "Serial"), "AB12");
    // The device's entry is named by the lower NAME word in hex: 421 << 21 | 1 is 0x34A00001. Its
    // model text ends in bytes 0x01 and 0xC3, and each comes out as a question mark.
    NxItem* model =
        nxItemByPath(bridgeRoot(), "com.rizovovodivaz.nxcan.fake0/Devices/34A00001/ModelName");
    ASSERT_NE(model, nullptr);
    char buffer[64];
    nxItemGetText(model, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "Model??");
}

TEST_F(Bridge, DeviceInstanceWriteIsAGroupFunctionCommand) {
    addDevice(40, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    NxCanService* s = service(kMonitor);
    ASSERT_NE(s, nullptr);
    // Drops what was sent while the device was being added, so that only frames caused by the
    // write are examined.
    takeSent();
    EXPECT_EQ(set(s, "DeviceInstance", 10), 1);
    advance(5);
    std::vector<uint8_t> packet;
    for (const Frame& f : takeSent()) {
        if ((f.id & 0x3FFFF00) == 0x1ED2800) {
            // Joins the fast packet again. The low five bits of byte 0 count the frames; frame 0
            // also has a length byte, so two bytes are skipped there and one in the later frames.
            packet.insert(packet.end(), f.data.begin() + ((f.data[0] & 0x1F) == 0 ? 2 : 1),
                          f.data.end());
        }
    }
    // Command, PGN 60928, priority unchanged, 2 parameters: field 3 = 2, field 4 = 1.
    ASSERT_GE(packet.size(), 10u);
    // Instance 10 is split over two fields: the low three bits give 10 & 7 = 2 and the rest 10 >>
    // 3 = 1. PGN 60928 is 0xEE00, written 00 EE 00.
    EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 10),
              (std::vector<uint8_t>{0x01, 0x00, 0xEE, 0x00, 0xF8, 0x02, 0x03, 0x02, 0x04, 0x01}));
    // The write does not touch the item itself; the value changes when the device claims with its
    // new instance.
    EXPECT_EQ(number(s, "DeviceInstance"), 0);
}

TEST_F(Bridge, ASilentDeviceKeepsItsServiceAndShowsDisconnected) {
    addDevice(40, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    NxCanService* s = service(kMonitor);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(number(s, "Connected"), 1);
    // Silence, three requests for a claim unanswered: lost.
    advance(10000 + 3 * 1000 + 1100);
    EXPECT_EQ(number(s, "Connected"), 0);
    // The same pointer must come back: the service is neither removed nor built anew.
    EXPECT_EQ(service(kMonitor), s);
}

TEST_F(Bridge, RateLimitsAreRoundedToQuarterSeconds) {
    addDevice(40, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    NxCanService* s = service(kMonitor);
    ASSERT_NE(s, nullptr);
    NxItem extra{};
    NxCanService probe{};
    // The row's item is created in extra, so its interval can be read here directly. 1000 ms make
    // four steps of 250 ms.
    probe.moduleData = &extra;
    const NxCanItemRow row = {.path = "Probe",
                              .fmt = {.decimals = 0, .unit = nullptr},
                              .offset = 0,
                              .timeout = 0,
                              .reserved = 0,
                              .rateMs = 1000};
    bridgeAddItemRows(&row, 1, &probe);
    EXPECT_EQ(extra.changeInterval, 4);
    EXPECT_NE(kit.log.find("added rate limit for Probe"), std::string::npos);
    // extra is a local variable, so it has to leave the item tree before the test returns.
    nxItemRemoveTree(&extra);
}

TEST_F(Bridge, ADeviceAtTheGatewaysAddressIsNotPublished) {
    // A battery (a higher NAME: system instance 1) is in the table at 41 when the gateway
    // takes that address: the gateway's own claim wins it, and what then comes from 41 is never
    // typed as the battery.
    injectClaim(41, 0xC146AA00, batteryLow(7));
    advance(500);
    NxVariant v;
    // The new address is stored first, because ownAddressChanged is handed the setting item and
    // not a number.
    nxItemSetLocal(&kit.nadSetting, nxVariantUn8(&v, 41));
    ownAddressChanged(&kit.nadSetting);
    advance(400);
    ASSERT_EQ(ownMainInterface()->node.nad, 41);
    injectReg(41, 0x0100, {0, 0x41, 0x01, 0});
    injectReg(41, 0x0102, {0, 0x0A, 0x01, 0x00});
    // As long as addDevice waits for a service to appear, so an empty list is not just a matter of
    // too little time.
    advance(2100);
    EXPECT_EQ(bridgeServices(), nullptr) << kit.log;
}

TEST_F(Bridge, ANewDeviceInstanceArrivesWithTheDevicesClaim) {
    addDevice(40, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    NxCanService* s = service(kMonitor);
    ASSERT_NE(s, nullptr);
    // The entry is found by the lower NAME word, which has no instance in it, so the same entry
    // stays valid across the new claim.
    NxItem* entry =
        nxItemByPath(bridgeRoot(), "com.rizovovodivaz.nxcan.fake0/Devices/34A00001/Instance");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->value.value.Un8, 0);
    // Its claim with instance 10, as after the command.
    injectClaim(40, kBatteryHigh | 10, batteryLow(1));
    advance(1100);
    EXPECT_EQ(entry->value.value.Un8, 10);
    EXPECT_EQ(number(s, "DeviceInstance"), 10);
    // The name still says di0 although the DeviceInstance item now reads 10.
    EXPECT_EQ(service(kMonitor), s); // the service keeps its name
}

TEST_F(Bridge, TheChargeVoltageLinkLapsesAMinuteAfterTheLastValue) {
    NxItem* link = nxItemByPath(bridgeRoot(), "com.rizovovodivaz.nxcan.fake0/Link/ChargeVoltage");
    ASSERT_NE(link, nullptr);
    EXPECT_FALSE(nxItemIsValid(link));
    NxVariant v;
    nxItemSetLocal(link, nxVariantFloat(&v, 13.8f));
    // The two steps end at 59 s and 61 s after the value was set, one on each side of the minute.
    advance(59000);
    EXPECT_TRUE(nxItemIsValid(link));
    advance(2000);
    EXPECT_FALSE(nxItemIsValid(link));
}

TEST_F(Bridge, SensorsOfAnyMakerAreKeptAndATankIsPublishedOnItsFirstFluidLevel) {
    // Class 80, function 190: a tank sender of another maker, industry group 4 and 3.
    constexpr uint32_t kTankHigh = 0xC0A0BE00;
    constexpr uint32_t kOtherMaker = 100u << 21;
    injectClaim(0x30, kTankHigh, kOtherMaker | 5);
    injectClaim(0x31, (kTankHigh & ~0x70000000u) | 0x30000000u, kOtherMaker | 6);
    advance(1100);
    EXPECT_NE(j1939NmtFindByAddress(0x30), nullptr);
    EXPECT_EQ(j1939NmtFindByAddress(0x31), nullptr); // not even kept
    // The tank sender is known by now but has no service, since the claim alone does not publish
    // it.
    EXPECT_EQ(bridgeServices(), nullptr);
    // Instance 0, fresh water: its first fluid level.
    injectSingle(0x30, 127505, {0x10, 0x88, 0x13, 0x40, 0x42, 0x0F, 0x00, 0xFF});
    // Any 50 ms hold exactly one tick of the kit, so the tank appears without waiting for an info
    // refresh of about a second.
    advance(50);
    EXPECT_NE(service("com.rizovovodivaz.tank.fake_0_di0_uc5"), nullptr) << kit.log;
}

TEST_F(Bridge, AnInterfaceNameOfAHundredBytesPublishesNothing) {
    // Changed after setUp, so the long name is met when the battery's service name is put
    // together. 100 bytes are refused, 99 are accepted.
    kit.interfaceName = std::string(100, 'x');
    addDevice(40, kBatteryHigh, batteryLow(1), 0x0141, 0x10A);
    EXPECT_EQ(bridgeServices(), nullptr);
    EXPECT_NE(kit.log.find("interface name too long!"), std::string::npos) << kit.log;
    EXPECT_NE(kit.log.find("error com.rizovovodivaz.battery."), std::string::npos) << kit.log;
    // One byte shorter is a name.
    kit.interfaceName = std::string(99, 'x');
    // A second battery with its own address and unique number, so the result does not depend on
    // the one that failed.
    addDevice(41, kBatteryHigh, batteryLow(2), 0x0141, 0x10A);
    EXPECT_NE(service("com.rizovovodivaz.battery." + std::string(99, 'x') + "_di0_uc2"), nullptr)
        << kit.log;
}

} // namespace
