// The service and its device kinds driven through the link with TEXT blocks and HEX replies,
// without D-Bus: the service root stays below a test root that exports nothing.
#include "dirgate_service.hpp"

#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "tests/nxdirect_consumer/nd_test_util.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

using namespace ndtest;

namespace {

// Runs the service without a port. Tests feed received bytes through rx() and its helpers, step
// time with ticks() and compare what the service sends through takeSent(). Values are read back as
// the texts of the items below the service root.
class DgServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        captureLog(1);
        svc = new DgService{};
        // The lambda captures nothing, so it reaches the record of sent bytes through the static
        // sentFrames().
        svc->write = [](DgService* s, const uint8_t* b, size_t n) {
            sentFrames(s).append(reinterpret_cast<const char*>(b), n);
        };
        NxVariant instance{};
        nxVariantUn16(&instance, 4);
        dgServiceInit(svc, &programRoot, "instance4", &instance, -1);
    }
    // The item root is a member of the service, so the tree is taken down while the service still
    // exists. uniquePart is released with free, separately, because delete does not reach it.
    void TearDown() override {
        nxItemRemoveTree(&svc->root);
        std::free(svc->uniquePart);
        delete svc;
        nxLogReset();
    }

    // One string serves all tests and the argument is not used. What an earlier test left in it is
    // cleared by identify().
    static std::string& sentFrames(DgService*) {
        static std::string sent;
        return sent;
    }
    // Empties the record too, so each check sees just the frames sent since the last one.
    std::string takeSent() {
        std::string s = sentFrames(svc);
        sentFrames(svc).clear();
        return s;
    }

    void rx(const std::string& bytes) {
        dgServiceRxBytes(svc, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    }
    void block(const Fields& f) { rx(textBlock(f)); }
    // Sends a first block with a voltage alone, then the one with the given fields, after which
    // the service has to be published. A failed ASSERT leaves this helper but not the test that
    // called it.
    void identify(const Fields& f) {
        sentFrames(svc).clear();
        block({{"V", "1"}});
        block(f);
        ASSERT_EQ(svc->published, 1);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            dgServiceTick(svc);
        }
    }

    // Ticks while the device keeps sending (a block a second), so that the link stays up.
    void ticksAlive(int n) {
        for (int i = 0; i < n; ++i) {
            // Twenty ticks make a second. The first block comes before the first tick, so each
            // call starts with a link that has just been heard.
            if (i % 20 == 0) {
                block({{"V", "13450"}});
            }
            dgServiceTick(svc);
        }
    }

    NxItem* item(const char* path) { return nxItemByPath(&svc->root, path); }
    // Tells an item that does not exist, "(none)", from one that exists without a value, which
    // reads "---".
    std::string text(const char* path) {
        NxItem* i = item(path);
        if (i == nullptr) {
            return "(none)";
        }
        char buf[256];
        nxItemGetText(i, buf, sizeof(buf));
        return buf;
    }
    // False for an item that is absent as well as for one without a value; where the difference
    // matters, tests use item().
    bool valid(const char* path) { return item(path) != nullptr && nxItemIsValid(item(path)); }
    // Writes as a client would, with a float. The result is 1 when the item takes the value and 0
    // when it refuses it. The path must exist.
    int set(const char* path, double value) {
        NxVariant v{};
        nxVariantFloat(&v, static_cast<float>(value));
        return nxItemSetValue(item(path), &v);
    }

    // The device takes a SET: its reply, the GET that reads the value back, and its answer.
    void takeSet(uint16_t id, const std::vector<uint8_t>& data) {
        rx(hexReply('8', id, 0, data));
        // The confirmation alone does not end a write: the service asks for the register again,
        // and the item follows the answer to that GET.
        EXPECT_EQ(takeSent(), hexReply('7', id, 0, {}));
        answer(id, data);
    }

    // Answers the one outstanding GET.
    void answer(uint16_t id, const std::vector<uint8_t>& data, uint8_t flags = 0) {
        rx(hexReply('7', id, flags, data));
    }

    // The id follows the colon and the command, low byte first: in ":7F0ED0071" the digits F0 and
    // ED are swapped to give 0xEDF0.
    static uint16_t frameId(const std::string& frame) {
        return static_cast<uint16_t>(
            std::stoul(frame.substr(4, 2) + frame.substr(2, 2), nullptr, 16));
    }

    // Answers every GET still coming as a register the device does not know.
    void drain() {
        // Each answer may release the next GET, so the loop goes on until nothing more is sent. A
        // frame other than a GET fails here, as an unexpected SET would.
        for (std::string frame = takeSent(); !frame.empty(); frame = takeSent()) {
            ASSERT_EQ(frame.substr(0, 2), ":7") << frame;
            answer(frameId(frame), {}, ND_HEX_FLAG_UNKNOWN_ID);
        }
    }

    // A solar charger with the firmware given; the limit and capabilities it is asked for
    // at start are answered, and with `settle` everything else it is asked for too.
    void solar(const char* firmware, uint32_t caps, uint16_t limit = 200, bool settle = true) {
        identify({{"PID", "0xA053"}, {"FW", firmware}, {"V", "13450"}, {"CS", "3"}});
        // The order is fixed: the current limit is asked for first, then the capabilities, each
        // after the answer to the one before.
        EXPECT_EQ(takeSent(), hexReply('7', 0xEDF0, 0, {}));
        // Low byte first, in tenths of an ampere: the default 200 is sent as C8 00 and means 20.0
        // A.
        answer(0xEDF0, {static_cast<uint8_t>(limit), static_cast<uint8_t>(limit >> 8)});
        EXPECT_EQ(takeSent(), hexReply('7', 0x0140, 0, {}));
        answer(0x0140, {static_cast<uint8_t>(caps), static_cast<uint8_t>(caps >> 8),
                        static_cast<uint8_t>(caps >> 16), static_cast<uint8_t>(caps >> 24)});
        if (settle) {
            drain();
        }
    }

    // Parent of the service root. It is a member of the fixture, so it is still there when
    // TearDown removes the service below it.
    NxItem programRoot{};
    DgService* svc = nullptr; // too large for the stack
};

TEST(DgUniquePart, FromThePortOrTheInstanceOption) {
    // An instance option, where given, wins over the id of the port and also names the part.
    // Without one, the part is the device name and the instance is the port's id. This is why
    // /dev/pts/3 fails alone but works with option 5.
    const struct {
        const char* path;
        int option;
        int portId; // -1: the port has none
        int code;
        const char* part;
        int instance;
    } cases[] = {
        {"/dev/ttyO1", -1, 257, 0, "ttyO1", 257},
        {"/dev/ttyUSB3", -1, 291, 0, "ttyUSB3", 291},
        {"/dev/pts/3", -1, -1, -2, "", 0},
        {"/tmp/ttyNX", -1, -1, 60, "", 0},
        {"/dev/pts/3", 5, -1, 0, "instance5", 5},
        {"/dev/ttyS2", 65534, 274, 0, "instance65534", 65534},
        // 65535 is the invalid marker of the instance.
        {"/dev/ttyS2", 65535, 274, 60, "", 0},
    };
    for (const auto& c : cases) {
        // Left zeroed for a port without an id, which is how dgUniquePart gets to know that there
        // is none.
        NxVariant port{};
        if (c.portId >= 0) {
            nxVariantUn16(&port, static_cast<uint16_t>(c.portId));
        }
        char part[64] = {};
        NxVariant instance{};
        EXPECT_EQ(dgUniquePart(c.path, c.option, &port, part, sizeof(part), &instance), c.code)
            << c.path;
        // The outputs are compared on success only; the part and instance in the failing rows are
        // placeholders.
        if (c.code == 0) {
            EXPECT_STREQ(part, c.part);
            EXPECT_EQ(instance.type.tp, NX_UN16);
            EXPECT_EQ(instance.value.Un16, c.instance);
        }
    }
    // The 303 characters behind /dev/ do not fit the 256 of the buffer. The port has no id either,
    // but the length has its own code.
    const std::string longPath = "/dev/tty" + std::string(300, 'x');
    char part[256];
    NxVariant none{};
    NxVariant instance{};
    EXPECT_EQ(dgUniquePart(longPath.c_str(), -1, &none, part, sizeof(part), &instance), -3);
}

TEST(DgKinds, ProbesInOrder) {
    const struct {
        uint32_t id;
        const DgKind* kind;
    } cases[] = {
        {0x0203, &dgBatteryKind}, {0xA38F, &dgBatteryKind},  {0x0300, &dgSolarKind},
        {0xA07F, &dgSolarKind},   {0xA231, &dgInverterKind}, {0xA330, &dgGenericKind},
        {0xFFFF, &dgGenericKind},
    };
    // Kinds are compared by address, so each has to be the one shared object. An id that no other
    // kind takes, such as 0xFFFF, gets the generic one.
    for (const auto& c : cases) {
        EXPECT_EQ(dgKindFor(c.id), c.kind) << std::hex << c.id;
    }
}

TEST_F(DgServiceTest, CommonItemsAndServiceName) {
    identify({{"PID", "0xA231"}, {"FW", "0113"}, {"SER#", "HQ1411XY9Z8"}});
    // The name is put together from the kind, chosen by the product id, and the unique part given
    // in SetUp.
    EXPECT_STREQ(svc->rootName, "com.rizovovodivaz.inverter.instance4");
    EXPECT_EQ(nxItemParent(&svc->root), &programRoot);
    EXPECT_EQ(text("ProductId"), "0xA231");
    EXPECT_EQ(text("FirmwareVersion"), "v1.13");
    EXPECT_EQ(text("Serial"), "HQ1411XY9Z8");
    EXPECT_EQ(text("Connected"), "1");
    EXPECT_EQ(text("DeviceInstance"), "4");
    EXPECT_EQ(text("ProductName"), "Corvo 24/800 inverter");
    // Three-part versions come from devices that report 24 bits.
    NxVariant v{};
    // Set directly on the item, as the FW field above gives the two-part form. 0x010203 does not
    // fit 16 bits and is shown with three parts.
    nxItemSetLocal(&svc->firmwareVersion, nxVariantUn32(&v, 0x010203));
    EXPECT_EQ(text("FirmwareVersion"), "v1.02.03");
    nxItemInvalidate(&svc->firmwareVersion);
    EXPECT_EQ(text("FirmwareVersion"), "---");
}

TEST_F(DgServiceTest, AnotherSerialNumberEndsWith130) {
    identify({{"PID", "0xA330"}, {"SER#", "HQ1522QWERT"}});
    // The same serial number again is normal, as devices repeat their fields; the service goes on.
    block({{"SER#", "HQ1522QWERT"}});
    // EXPECT_EXIT runs its statement in a child process, so the exit does not end the test
    // program.
    EXPECT_EXIT(block({{"SER#", "HQ9999QWERT"}}), ::testing::ExitedWithCode(130), "");
}

TEST_F(DgServiceTest, ConnectTimeoutCountsTicks) {
    dgServiceSetConnectTimeout(svc, 2);
    // Two seconds at 20 ticks each are 40 ticks. After 39 the service still runs, and the next one
    // ends it.
    ticks(39);
    EXPECT_EXIT(ticks(1), ::testing::ExitedWithCode(129), "");
}

TEST_F(DgServiceTest, LostLinkEndsWith130AfterFiveSeconds) {
    identify({{"PID", "0xA330"}});
    ticks(98); // the link ticks every second service tick: 49 of its 50
    EXPECT_EQ(text("Connected"), "1");
    // The link ticks on the first service tick and every second one after it, so the 99th service
    // tick is its 50th.
    EXPECT_EXIT(ticks(1), ::testing::ExitedWithCode(130), "");
}

TEST_F(DgServiceTest, FullActionListEndsWith140) {
    identify({{"PID", "0xA053"}, {"FW", "0159"}});
    // None of the writes is answered, so they pile up until the list of actions is full. The 300
    // are more than it holds; the exit comes somewhere on the way.
    EXPECT_EXIT(
        {
            for (int i = 0; i < 300; ++i) {
                nxtiSet(&svc->store, svc->subscriber, 0xEDF0, static_cast<uint32_t>(i));
            }
        },
        ::testing::ExitedWithCode(140), "");
}

TEST_F(DgServiceTest, BatteryAlarmBitsPowerAndAuxiliaryInput) {
    // 129 is bits 0 and 7, which raise the low and the mid voltage alarm and leave the others at
    // 0.
    identify({{"PID", "0x203"}, {"V", "12000"}, {"I", "-2500"}, {"AR", "129"}});
    // With HEX the monitor's serial number is asked for.
    EXPECT_EQ(takeSent(), hexReply('7', 0x010A, 0, {}));
    EXPECT_EQ(text("Alarms/LowVoltage"), "2");
    EXPECT_EQ(text("Alarms/MidVoltage"), "2");
    EXPECT_EQ(text("Alarms/HighVoltage"), "0");
    EXPECT_EQ(text("Alarms/LowSoc"), "0");
    EXPECT_EQ(text("Dc/0/Power"), "-30W") << "12.00 V × -2.5 A without a power field";
    EXPECT_EQ(text("Settings/HasStarterVoltage"), "0");

    // The monitor has one auxiliary input with three possible uses. The field that arrives tells
    // the use, and a change takes back the flag and the value of the former one, as the checks on
    // Dc/1/Voltage and Dc/0/Temperature show.
    block({{"VS", "12500"}});
    EXPECT_EQ(text("Settings/HasStarterVoltage"), "1");
    EXPECT_EQ(text("Dc/1/Voltage"), "12.50V");
    block({{"T", "25"}});
    EXPECT_EQ(text("Settings/HasTemperature"), "1");
    EXPECT_EQ(text("Settings/HasStarterVoltage"), "0");
    EXPECT_EQ(text("Dc/0/Temperature"), "25C");
    EXPECT_FALSE(valid("Dc/1/Voltage"));
    block({{"VM", "6100"}, {"DM", "15"}});
    EXPECT_EQ(text("Settings/HasMidVoltage"), "1");
    EXPECT_EQ(text("Dc/0/MidVoltage"), "6.10V");
    EXPECT_FALSE(valid("Dc/0/Temperature"));
}

TEST_F(DgServiceTest, EarlyBatteryMonitorIsNotAskedOverHex) {
    identify({{"PID", "0x201"}, {"V", "12000"}});
    // The kind is the same as for 0x203, so it is the product id that keeps the service from
    // sending a HEX request.
    EXPECT_EQ(svc->kind, &dgBatteryKind);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(DgServiceTest, InverterAlarmsFromAlarmAndWarningReasons) {
    identify({{"PID", "0xA231"}, {"AR", "0"}, {"WARN", "0"}});
    // Warning 2 is bit 1 and gives the level 1 for high voltage; alarm 256 is bit 8 and gives the
    // level 2 for overload. A reason in neither field stays at 0.
    block({{"WARN", "2"}, {"AR", "256"}});
    EXPECT_EQ(text("Alarms/HighVoltage"), "1");
    EXPECT_EQ(text("Alarms/Overload"), "2");
    EXPECT_EQ(text("Alarms/LowVoltage"), "0");
}

TEST(DgSolarCapabilities, FromProductAndFirmware) {
    // Rows for one product lie on both sides of a border: from 0x0107 to 0x0108 the bit 0x10 goes,
    // from 0x0112 to 0x0113 the bit 0x08, and from 0x0114 to 0x0115 the bit 0x1000 comes. A
    // product without an entry gets 0.
    const struct {
        uint32_t product;
        uint32_t firmware;
        uint32_t caps;
    } cases[] = {
        {0x0300, 0x0107, 0x19},
        {0x0300, 0x0108, 0x09},
        {0x0300, 0x0112, 0x09},
        {0x0300, 0x0113, 0x01},
        {0x0300, 0x0114, 0x01},
        {0x0300, 0x0115, 0x1001},
        {0x0300, 0x0120, 0x1001},
        {0xA041, 0x0100, 0x201E},
        {0xA04B, 0x0113, 0x2106},
        {0xA040, 0x0119, 0x2506},
        {0xA042, 0x0110, 0x0D},
        {0xA04C, 0x0200, 0x1E05},
        // Release candidates numbered 0x1xAx and above.
        {0xA040, 0x10A0, 0x2006},
        {0xA043, 0x10B5, 0x05},
        {0x0300, 0x10A0, 0x01},
        {0xA040, 0x1090, 0x201E},
        {0xA060, 0x0110, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dgSolarDeriveCapabilities(c.product, c.firmware), c.caps)
            << std::hex << c.product << " " << c.firmware;
    }
}

TEST_F(DgServiceTest, SolarWithoutCapabilitiesRegisterDerivesThem) {
    identify({{"PID", "0xA042"}, {"FW", "0110"}});
    EXPECT_EQ(takeSent(), hexReply('7', 0xEDF0, 0, {}));
    answer(0xEDF0, {200, 0});
    EXPECT_EQ(takeSent(), hexReply('7', 0x0140, 0, {}));
    // The refusal of register 0x0140 is what makes the service work the capabilities out from
    // product 0xA042 and firmware 1.10.
    answer(0x0140, {}, ND_HEX_FLAG_UNKNOWN_ID);
    EXPECT_EQ(text("Capabilities/Capabilities1"), "13"); // 0x0D: load output among them
    EXPECT_NE(item("Load/State"), nullptr);
    EXPECT_NE(item("Load/I"), nullptr);
    // Bit 14, which stands for the charge current over the link, is not in 0x0D.
    EXPECT_EQ(item("Link/ChargeCurrent"), nullptr);
}

TEST_F(DgServiceTest, SolarOptionalItemsByCapability) {
    // 0x0003C001 has bits 0, 14, 15, 16 and 17 set. The items are made when the capabilities
    // arrive.
    solar("0159", 0x0003C001);
    for (const char* path :
         {"Load/State", "Load/I", "Relay/0/State", "Link/NetworkMode", "Link/NetworkStatus",
          "Link/ChargeVoltage", "Link/ChargeCurrent", "Settings/BmsPresent"}) {
        EXPECT_NE(item(path), nullptr) << path;
    }
}

TEST_F(DgServiceTest, SolarSettingWriteSendsHexSetAndRefusesWhatTheRegisterCannotHold) {
    solar("0159", 0);
    EXPECT_EQ(item("Load/State"), nullptr) << "no capabilities, no optional items";
    EXPECT_EQ(set("Settings/ChargeCurrentLimit", 15), 1);
    // Written out instead of built with hexReply, so the frame is checked without the helper. 15 A
    // is 150 tenths, 0x0096, sent as 96 00. The last byte brings the sum of command and bytes to
    // 0x55: 08 + F0 + ED + 00 + 96 + 00 + DA = 0x355.
    EXPECT_EQ(takeSent(), ":8F0ED009600DA\n");
    rx(hexReply('8', 0xEDF0, 0, {150, 0}));
    EXPECT_EQ(takeSent(), ":7F0ED0071\n") << "the written value is read back";
    answer(0xEDF0, {150, 0});
    EXPECT_EQ(text("Settings/ChargeCurrentLimit"), "15.0A");

    // 6553.5 A would be 65535 tenths, the register's mark for no value, and 7000 A would not fit
    // 16 bits at all. Negative and non-finite values have no form in it either.
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), 6553.5, 7000.0, -0.1,
                       std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(set("Settings/ChargeCurrentLimit", bad), 0) << bad;
    }
    // 65534 tenths is the largest value the register can hold as a number.
    EXPECT_EQ(set("Settings/ChargeCurrentLimit", 6553.4), 1);
    EXPECT_EQ(takeSent(), hexReply('8', 0xEDF0, 0, {0xFE, 0xFF}));
    NxVariant text{};
    // A text is refused even when it reads as a number. The test owns the heap string and frees it
    // itself.
    nxVariantHeapStr(&text, "15");
    EXPECT_EQ(nxItemSetValue(item("Settings/ChargeCurrentLimit"), &text), 0);
    nxVariantFree(&text);
}

TEST_F(DgServiceTest, LinkChargeCurrentInAmpsFromFirmware118) {
    solar("0118", 1u << 14);
    EXPECT_EQ(set("Link/ChargeCurrent", 12.5), 1);
    EXPECT_EQ(takeSent(), hexReply('8', 0x2015, 0, {125, 0}));
    takeSet(0x2015, {125, 0});
    EXPECT_EQ(text("Link/ChargeCurrent"), "12.5A");
    // Too large a current is cut to 0xFFFE here and accepted, whereas the charge current limit
    // above refuses it.
    EXPECT_EQ(set("Link/ChargeCurrent", 9999), 1);
    EXPECT_EQ(takeSent(), hexReply('8', 0x2015, 0, {0xFE, 0xFF})) << "limited to the register";
    // The device may take less than was asked for; it answers 12.5 A.
    takeSet(0x2015, {125, 0});
    EXPECT_EQ(set("Link/ChargeCurrent", std::nan("")), 0);
    EXPECT_TRUE(takeSent().empty());
}

TEST_F(DgServiceTest, LinkChargeCurrentAsPercentageOfTheLimitBefore118) {
    // Before 1.18 the register 0x2014 holds whole percent of the limit, so 5 A of 20 A is sent as
    // 25.
    solar("0117", 1u << 14, 200); // limit 20 A
    EXPECT_EQ(set("Link/ChargeCurrent", 5), 1);
    EXPECT_EQ(takeSent(), hexReply('8', 0x2014, 0, {25}));
    takeSet(0x2014, {25});
    EXPECT_EQ(text("Link/ChargeCurrent"), "5.0A") << "25 % of 20 A";
    // 50 A would be 250 % of the limit and is cut to 100.
    EXPECT_EQ(set("Link/ChargeCurrent", 50), 1);
    EXPECT_EQ(takeSent(), hexReply('8', 0x2014, 0, {100})) << "at most the whole limit";
    takeSet(0x2014, {25});

    // A new limit keeps the current in amps: 5 A of 10 A is 50 %.
    rx(hexReply('A', 0xEDF0, 0, {100, 0}));
    EXPECT_EQ(takeSent(), hexReply('8', 0x2014, 0, {50}));
    takeSet(0x2014, {50});
    EXPECT_EQ(text("Link/ChargeCurrent"), "5.0A");

    // No percentage of a zero limit.
    rx(hexReply('A', 0xEDF0, 0, {0, 0}));
    // With a limit of zero the percentage would be a division by zero, so the write is refused and
    // nothing is sent.
    EXPECT_EQ(set("Link/ChargeCurrent", 5), 0);
    EXPECT_TRUE(takeSent().empty());
    // A percentage of 255 is "not set".
    rx(hexReply('A', 0xEDF0, 0, {200, 0}));
    // With the limit back at 20 A the 5 A are sent as 25 % again: the current has outlasted the
    // zero limit.
    EXPECT_EQ(takeSent(), hexReply('8', 0x2014, 0, {25}));
    takeSet(0x2014, {25});
    rx(hexReply('A', 0x2014, 0, {255}));
    EXPECT_FALSE(valid("Link/ChargeCurrent"));
}

TEST_F(DgServiceTest, SolarErrorCodesAreHeldBack) {
    solar("0159", 0);
    block({{"ERR", "21"}, {"CS", "2"}});
    EXPECT_EQ(text("ErrorCode"), "0") << "low PV voltage is normal at dusk";
    EXPECT_EQ(text("State"), "0");
    // 6000 ticks at 20 a second are the five minutes. The blocks sent meanwhile carry just a
    // voltage, so the error stays pending from the first block.
    ticksAlive(5999);
    EXPECT_EQ(text("ErrorCode"), "0");
    ticksAlive(1);
    EXPECT_EQ(text("ErrorCode"), "21") << "after five minutes it counts";
    EXPECT_EQ(text("State"), "2");

    // Error 19 is still held back after 20000 ticks, more than three times the delay of error 21.
    // The state is held back along with it.
    block({{"ERR", "19"}});
    EXPECT_EQ(text("ErrorCode"), "0");
    EXPECT_EQ(text("State"), "0");
    ticksAlive(20000);
    EXPECT_EQ(text("ErrorCode"), "0");
    // Another code is shown at once and brings the state with it.
    block({{"ERR", "2"}});
    EXPECT_EQ(text("ErrorCode"), "2");
    EXPECT_EQ(text("State"), "2");
}

TEST_F(DgServiceTest, SolarPvCurrentFromPowerAndVoltage) {
    solar("0159", 0);
    // 120 W at 40.000 V make 3.0 A. The second block brings a voltage of zero alone, and the
    // current becomes 0 instead of a division by zero.
    block({{"PPV", "120"}, {"VPV", "40000"}});
    EXPECT_EQ(text("Pv/I"), "3.0A");
    block({{"VPV", "0"}});
    EXPECT_EQ(text("Pv/I"), "0.0A");
}

// A device that claims more days than it keeps records of is asked for 31 at most.
TEST_F(DgServiceTest, SolarHistoryIsBoundedTo31Days) {
    // Without settling, because drain() would answer the history registers as unknown and no day
    // would be asked for.
    solar("0159", 0, 200, false);
    std::vector<uint8_t> total(21, 0);
    total[0] = 1;
    // The byte holds the number of the last day counted from zero, so 199 stands for 200 days.
    total[18] = 199; // 200 days
    const std::string sent = takeSent();
    ASSERT_EQ(sent, hexReply('7', 0x104F, 0, {}));
    answer(0x104F, total);
    EXPECT_EQ(text("History/Overall/DaysAvailable"), "200");
    int gets = 0;
    for (int guard = 0; guard < 200; ++guard) {
        const std::string frame = takeSent();
        if (frame.empty()) {
            break;
        }
        ASSERT_EQ(frame.substr(0, 2), ":7");
        const uint16_t id = frameId(frame);
        // 0x1050 to 0x106E are 31 registers, one a day. A request outside them fails the test at
        // once.
        ASSERT_TRUE(id == 0x104F || (id >= 0x1050 && id <= 0x106E)) << std::hex << id;
        std::vector<uint8_t> reply = id == 0x104F ? total : std::vector<uint8_t>(34, 0);
        if (id >= 0x1050) {
            ++gets;
            // The largest number 16 bits can hold, here a real day and not a missing value, as the
            // check on day 30 shows.
            reply[32] = 0xFF; // day number 65535
            reply[33] = 0xFF;
        }
        answer(id, reply);
    }
    EXPECT_GE(gets, 31);
    EXPECT_EQ(logText().find("Fetch of unknown register"), std::string::npos)
        << "no day beyond the 31 the store keeps was asked for";
    EXPECT_EQ(text("History/Daily/30/Nr"), "65535");
    // No request is left waiting once the last day has been answered.
    EXPECT_TRUE(svc->bridge.count == 0);
}

TEST_F(DgServiceTest, SolarDayRecordFillsTheDayItems) {
    solar("0159", 0);
    // Values of two bytes are low byte first. The yield is 0x2710 = 10000 hundredths, 100.00, and
    // the voltage 0x065E = 1630 hundredths, 16.30.
    std::vector<uint8_t> d(34, 0);
    d[1] = 0x10, d[2] = 0x27;   // 100.00 kWh
    d[9] = 0x5E, d[10] = 0x06;  // 16.30 V
    d[11] = 0xFF, d[12] = 0xFF; // not available
    d[14] = 2;                  // last error 1
    d[18] = 90;                 // minutes in bulk
    d[24] = 0xF4, d[25] = 0x01; // 500 W
    d[28] = 123;                // 12.3 A
    d[32] = 5;                  // day 5
    // The register gives the place in the list, 0x1053 - 0x1050 = 3, while the record carries its
    // own day number, 5. The two are independent.
    rx(hexReply('A', 0x1053, 0, d));
    EXPECT_EQ(text("History/Daily/3/Nr"), "5");
    EXPECT_EQ(text("History/Daily/3/Yield"), "100.00");
    EXPECT_FALSE(valid("History/Daily/3/MinBatteryVoltage"));
    EXPECT_EQ(text("History/Daily/3/LastError1"), "2");
    EXPECT_EQ(text("History/Daily/3/TimeInBulk"), "90");
    EXPECT_EQ(text("History/Daily/3/MaxPower"), "500");
    NxVariant v{};
    nxItemPeekValue(item("History/Daily/3/MaxBatteryVoltage"), &v);
    EXPECT_FLOAT_EQ(v.value.Float, 16.3f);
    nxItemPeekValue(item("History/Daily/3/MaxBatteryCurrent"), &v);
    EXPECT_FLOAT_EQ(v.value.Float, 12.3f);
    nxItemPeekValue(item("History/Daily/3/Raw"), &v);
    EXPECT_EQ(v.type.tp, NX_HEAP);
    // The raw copy has 40 bytes although the record sent has 34.
    EXPECT_EQ(v.type.len, 40);
}

} // namespace
