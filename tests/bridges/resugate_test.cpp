// resugate's decoders against the battery's bytes, its choice of product and keep-alive, and
// the keep-alive slot with the data timeout, on a fake CAN interface with manual ticks. The
// registration's D-Bus step is replaced by a recorder; the setting is a plain item.
#include "bridges/resugate/resugate_names.hpp"
#include "bridges/resugate/resugate_task.hpp"
#include "plt/plt.hpp"
#include "tests/bridges/fake_can_bus.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

std::vector<std::string> connects;
int disconnects = 0;
NxDbus fakeDbus{};

NxDbus* recordConnect(NxItem*, const char* name) {
    connects.emplace_back(name);
    return &fakeDbus;
}
void recordDisconnect(NxDbus*) {
    ++disconnects;
}

class ResugateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        connects.clear();
        disconnects = 0;
        resuReset();
        resu().connect = recordConnect;
        resu().disconnect = recordDisconnect;
        resu().setting = nxItemGetOrCreate(&resu().consumer, "Settings/CanBms/Fake0/ProductId");
    }
    void TearDown() override { resuReset(); }

    // The setting as the settings service has delivered it.
    void settingHolds(int32_t id) {
        NxVariant v;
        nxItemSetLocal(resu().setting, nxVariantSn32(&v, id));
        resu().productId = static_cast<uint16_t>(id);
    }
    void frame(uint32_t id, const Bytes& data) {
        bus.rx.push_back({id, data});
        taskUpdate();
    }
    NxVariant value(const char* path) {
        NxVariant v;
        nxItemPeekValue(nxItemByPath(&resu().battery, path), &v);
        return v;
    }
    float floatOf(const char* path) {
        const NxVariant v = value(path);
        EXPECT_EQ(v.type.tp, NX_FLOAT) << path;
        return v.value.Float;
    }
    std::string textOf(const char* path) {
        char buf[64];
        nxItemGetText(nxItemByPath(&resu().battery, path), buf, sizeof buf);
        return buf;
    }
    bool valid(const char* path) { return nxItemIsValid(nxItemByPath(&resu().battery, path)); }
    uint8_t alarm(int position) {
        NxVariant v;
        nxItemPeekValue(resu().alarms[position], &v);
        EXPECT_TRUE(nxVariantIsValid(&v));
        return v.value.Un8;
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i)
            taskTick();
    }

    nxtest::FakeCanBus bus;
};

TEST_F(ResugateTest, MeasurementsAndLimitsFromTheBatterysBytes) {
    frame(0x351, {0x38, 0x02, 0xF4, 0x01, 0xE8, 0x03, 0xB8, 0x01});
    EXPECT_FLOAT_EQ(floatOf("Info/MaxChargeVoltage"), 56.8f);
    EXPECT_FLOAT_EQ(floatOf("Info/MaxChargeCurrent"), 50.0f);
    EXPECT_FLOAT_EQ(floatOf("Info/MaxDischargeCurrent"), 100.0f);
    EXPECT_EQ(textOf("Info/BatteryLowVoltage"), "44.0V");
    frame(0x355, {0x57, 0x00, 0x63, 0x00});
    EXPECT_EQ(value("Soc").type.tp, NX_UN16);
    EXPECT_EQ(value("Soc").value.Un16, 87);
    EXPECT_EQ(textOf("Soh"), "99%");
    frame(0x356, {0x72, 0x14, 0x85, 0xFF, 0xEB, 0x00});
    EXPECT_EQ(textOf("Dc/0/Voltage"), "52.34V");
    EXPECT_EQ(textOf("Dc/0/Current"), "-12.3A");
    EXPECT_EQ(textOf("Dc/0/Temperature"), "23.5C");
    EXPECT_EQ(value("Dc/0/Power").type.tp, NX_SN32);
    EXPECT_EQ(value("Dc/0/Power").value.Sn32, -643);
    EXPECT_EQ(resu().dataTimeout, RESU_DATA_TIMEOUT);
    // A frame cut short: the fields it lacks turn invalid, and so does the power.
    frame(0x356, {0x10, 0x14});
    EXPECT_EQ(textOf("Dc/0/Voltage"), "51.36V");
    EXPECT_FALSE(valid("Dc/0/Current"));
    EXPECT_FALSE(valid("Dc/0/Power"));
    EXPECT_FALSE(valid("Dc/0/Temperature"));
    // Nothing registers before an alarm frame.
    EXPECT_TRUE(connects.empty());
}

TEST_F(ResugateTest, AlarmWordsOfBothFrames) {
    settingHolds(0);
    // 0x359: alarm 0x0002, warning 0x0004.
    frame(0x359, {0x02, 0x00, 0x04, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(alarm(1), 2); // HighVoltage
    EXPECT_EQ(alarm(2), 1); // LowVoltage
    for (int p : {0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
        EXPECT_EQ(alarm(p), 0) << p;
    // Positions 5 and 6 are not reported by 0x359: it clears them.
    frame(0x35A, {0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    EXPECT_EQ(alarm(5), 2);
    frame(0x359, {0x60, 0x00, 0x60, 0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(alarm(5), 0);
    EXPECT_EQ(alarm(6), 0);
    // 0x35A: two bits a position; alarm and warning of high voltage give 3, and the skipped
    // fields (0, 9, 10, 13-15) leave their positions alone.
    frame(0x35A, {0x04, 0x00, 0x30, 0x00, 0x04, 0x00, 0x00, 0x04});
    EXPECT_EQ(alarm(1), 3);
    EXPECT_EQ(alarm(11), 0);
    EXPECT_EQ(alarm(12), 0);
    frame(0x35A, {0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01});
    EXPECT_EQ(alarm(11), 2); // InternalFailure
    EXPECT_EQ(alarm(12), 1); // CellImbalance
    EXPECT_EQ(nxItemByPath(&resu().battery, "Alarms/InternalFailure"), resu().alarms[11]);
    // Frames too short for their words are ignored.
    frame(0x359, {0x02, 0x00, 0x04});
    frame(0x35A, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(alarm(1), 0);
    EXPECT_EQ(alarm(11), 2);
}

TEST_F(ResugateTest, TheAlarmFrameChoosesTheProduct) {
    struct Case {
        const char* what;
        int32_t setting;
        Bytes frame;
        uint16_t product;
    };
    const Case cases[] = {
        {"PN forces Pylontech", RESU_PRODUCT_LG, {0, 0, 0, 0, 1, 0x50, 0x4E}, 0xB009},
        {"6 bytes keep the setting", RESU_PRODUCT_SONY, {0, 0, 0, 0, 1, 0x50}, 0xB008},
        {"6 bytes and no setting", 0, {0, 0, 0, 0, 1, 0x50}, 0xB004},
        {"PN in the wrong bytes", 0, {0, 0, 0, 0, 0x50, 0x4E, 0}, 0xB004},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        settingHolds(c.setting);
        frame(0x359, c.frame);
        EXPECT_EQ(resu().productId, c.product);
        EXPECT_EQ(value("ProductId").type.tp, NX_UN16);
        EXPECT_EQ(value("ProductId").value.Un16, c.product);
        NxVariant s;
        nxItemPeekValue(resu().setting, &s);
        EXPECT_EQ(s.type.tp, NX_UN32);
        EXPECT_EQ(s.value.Un32, c.product);
        ASSERT_EQ(connects.size(), 1u);
        EXPECT_EQ(connects[0], "com.rizovovodivaz.battery.test");
    }
    // 0x35A: the generic battery.
    SetUp();
    settingHolds(0);
    frame(0x35A, Bytes(8, 0));
    EXPECT_EQ(resu().productId, 0xB007);
    EXPECT_EQ(textOf("ProductId"), "B007");
}

TEST_F(ResugateTest, NoRegistrationBeforeTheSettingIsKnown) {
    testing::internal::CaptureStdout();
    frame(0x359, {0, 0, 0, 0, 1, 0x50, 0x4E});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ProductId setting not valid\n");
    EXPECT_TRUE(connects.empty());
    EXPECT_EQ(value("ProductId").type.tp, NX_UN32);
    EXPECT_EQ(value("ProductId").value.Un32, 0xFFFFu);
    EXPECT_EQ(alarm(1), 0); // the alarms are taken all the same
}

TEST_F(ResugateTest, ABydMakerTextReRegistersAndSwitchesTheKeepAlive) {
    settingHolds(0);
    frame(0x359, {0, 0, 0, 0, 1, 0, 0});
    ASSERT_EQ(resu().productId, RESU_PRODUCT_LG);
    frame(0x35F, {0x03, 0x00, 0x01, 0x0A});
    EXPECT_FALSE(valid("FirmwareVersion")); // not a BYD battery yet
    testing::internal::CaptureStdout();
    frame(0x35E, {'B', 'Y', 'D', 0, 0, 0, 0, 0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Manufacturer: 'BYD'\n"
                                                      "disconnecting from dbus\n");
    EXPECT_EQ(connects.size(), 2u);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(resu().productId, RESU_PRODUCT_BYD);
    EXPECT_EQ(textOf("ProductId"), "B00A");
    NxVariant name = value("ProductName");
    EXPECT_STREQ(static_cast<const char*>(name.value.Ptr), "BYD B-Box battery");
    frame(0x35F, {0x03, 0x00, 0x01, 0x0A});
    EXPECT_EQ(textOf("FirmwareVersion"), "v1.10");
    // The next slot: 0x306 of 8 bytes, then 0x305.
    ticks(RESU_KEEPALIVE_SLOT + 1);
    EXPECT_EQ(bus.tx,
              (std::vector<nxtest::FakeCanFrame>{{0x306, Bytes(8, 0)}, {0x305, Bytes(8, 0)}}));
}

TEST_F(ResugateTest, MakerTextsBeforeRegistrationChooseTheProduct) {
    struct Case {
        Bytes text;
        uint16_t product;
        Bytes keepAliveId; // identifier, length
    };
    const Case cases[] = {
        {{'S', 'o', 'n', 'y'}, RESU_PRODUCT_SONY, {0x06, 6}},
        {{'X', 'P', 'D', 'S', 'O', 'L', 'A', 'R'}, RESU_PRODUCT_PUREDRIVE, {0x05, 8}},
        {{'L', 'G', 0, 'S', 'o', 'n', 'y'}, RESU_PRODUCT_LG, {0x05, 8}},
    };
    for (const Case& c : cases) {
        SetUp();
        bus.tx.clear();
        settingHolds(0);
        frame(0x35E, c.text);
        frame(0x359, {0, 0, 0, 0, 1, 0, 0});
        EXPECT_EQ(resu().productId, c.product);
        ticks(RESU_KEEPALIVE_SLOT + 1);
        ASSERT_EQ(bus.tx.size(), 1u);
        EXPECT_EQ(bus.tx[0].id, 0x300u + c.keepAliveId[0]);
        EXPECT_EQ(bus.tx[0].data.size(), c.keepAliveId[1]);
    }
}

TEST_F(ResugateTest, TheProductNameFromTwoHalves) {
    struct Case {
        Bytes first, second;
        const char* name;
    };
    const Case cases[] = {
        {{'L', 'G', ' ', 'R', 'E', 'S', 'U', ' '}, {'1', '0'}, "LG RESU 10"},
        {{'A', 'B', 'C', 0, 0, 0, 0, 0}, {'1', '0'}, "ABC"},
        {{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
         {'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'},
         "ABCDEFGHIJKLMNOP"},
        // Bytes that are no text are left out, so the name is always valid text.
        {{'A', 0xC3, 'B', 0x01}, {0xFF, 'C'}, "AB"},
    };
    for (const Case& c : cases) {
        SetUp();
        frame(0x370, c.first);
        EXPECT_FALSE(value("ProductName").type.tp == NX_HEAP_STR);
        frame(0x371, c.second);
        const NxVariant v = value("ProductName");
        EXPECT_STREQ(static_cast<const char*>(v.value.Ptr), c.name);
        // Held: a second pair of halves changes nothing.
        frame(0x370, {'X'});
        frame(0x371, {'Y'});
        EXPECT_STREQ(static_cast<const char*>(value("ProductName").value.Ptr), c.name);
    }
}

TEST_F(ResugateTest, KeepAliveSlotAndDataTimeout) {
    settingHolds(0);
    frame(0x359, {0, 0, 0, 0, 1, 0, 0});
    ASSERT_EQ(connects.size(), 1u);
    // Every 21 ticks one keep-alive; the service goes after 3 slots without data.
    ticks(RESU_KEEPALIVE_SLOT);
    EXPECT_TRUE(bus.tx.empty());
    ticks(1);
    EXPECT_EQ(bus.tx, (std::vector<nxtest::FakeCanFrame>{{0x305, Bytes(8, 0)}}));
    ticks(2 * (RESU_KEEPALIVE_SLOT + 1) - 1);
    EXPECT_EQ(bus.tx.size(), 2u);
    EXPECT_EQ(disconnects, 0);
    ticks(1);
    EXPECT_EQ(bus.tx.size(), 3u);
    EXPECT_EQ(disconnects, 1);
    // The next alarm frame registers again; while the keep-alive cannot be sent the slot runs
    // every tick and the service goes 3 ticks after the last data.
    frame(0x359, {0, 0, 0, 0, 1, 0, 0});
    ASSERT_EQ(connects.size(), 2u);
    bus.refuseSend = true;
    ticks(RESU_KEEPALIVE_SLOT + 2);
    EXPECT_EQ(disconnects, 1);
    ticks(1);
    EXPECT_EQ(disconnects, 2);
    bus.refuseSend = false;
    ticks(1);
    EXPECT_EQ(bus.tx.size(), 4u);
    EXPECT_EQ(resu().keepAlive, 0);
}

TEST_F(ResugateTest, RedetectStartsTheDetectionAgain) {
    settingHolds(RESU_PRODUCT_SONY);
    frame(0x35E, {'S', 'o', 'n', 'y'});
    frame(0x359, {0, 0, 0, 0, 1, 0, 0});
    ASSERT_EQ(resu().flags, RESU_F_SONY);
    NxVariant v;
    nxItemSetValue(resu().redetect, nxVariantSn8(&v, 1));
    ticks(1);
    EXPECT_EQ(disconnects, 1);
    EXPECT_EQ(resu().productId, 0);
    EXPECT_EQ(resu().flags, 0);
    EXPECT_TRUE(resu().manufacturer.empty());
    EXPECT_EQ(value("Redetect").value.Sn8, 0);
    frame(0x359, {0, 0, 0, 0, 1, 0, 0});
    EXPECT_EQ(resu().productId, RESU_PRODUCT_LG);
}

TEST_F(ResugateTest, OwnFramesAndOverlongFramesAreSkipped) {
    bus.rx.push_back({0x355, {0x10, 0x00, 0x20, 0x00}});
    taskUpdate();
    EXPECT_EQ(value("Soc").value.Un16, 16);
    // A frame this program sent, read back through the loopback, is not the battery's.
    J1939Sf own{};
    own.msg.msgId = 0x355;
    own.msg.length = 4;
    own.msg.flags = J1939_MSG_F_OWN | J1939_MSG_F_LOOPBACK;
    own.msg.type.w = J1939_MSG_SF;
    own.data[0] = 0x30;
    ASSERT_TRUE(canSend(&own.msg));
    taskUpdate();
    EXPECT_EQ(value("Soc").value.Un16, 16);
    J1939Sf big{};
    big.msg.msgId = 0x355;
    big.msg.length = 9;
    resuDecode(&big.msg);
    EXPECT_EQ(value("Soc").value.Un16, 16);
}

TEST(ResugateNames, ServiceAndSettingNamesFromTheInterfaceName) {
    EXPECT_EQ(resuBusNameElement("socketcan:can0", 31), "socketcan_can0");
    EXPECT_EQ(resuCamelCase("socketcan:can0"), "SocketcanCan0");
    EXPECT_EQ(resuCamelCase("kvaser:1"), "Kvaser1");
    EXPECT_EQ(resuBusNameElement("kvaser:1", 31), "kvaser_1");
    // A bus-name element may not start with a digit nor be empty.
    EXPECT_EQ(resuBusNameElement("0:1", 31), "_0_1");
    EXPECT_EQ(resuBusNameElement("", 31), "_");
    EXPECT_EQ(resuCamelCase("::"), "_");
    EXPECT_EQ(resuBusNameElement(std::string(40, 'a'), 31), std::string(31, 'a'));
    EXPECT_EQ(resuCamelCase("a-b.c d/é"), "ABCD");
}

} // namespace
