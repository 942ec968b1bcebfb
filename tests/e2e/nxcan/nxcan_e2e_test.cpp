// The NX.Can layers and the D-Bus client side between processes: the test program on the CAN
// stack (nxcan_prog) on the virtual bus and a private dbus-daemon, the settings stand-in
// (nxsim-settings) as a process, and a simulated NX.Can device of the test process. The program
// keeps its address in the settings service, finds the device, reads its records and
// registers, writes a register, answers requests and group functions, and relays the tunnel
// item to register 0x0030.
#include "io/nx_remote_dev.hpp"
#include "sim/can/nxcan/nxcan_device.hpp"
#include "tests/support/can_process_fixture.hpp"
#include "tests/support/loop_thread.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using nxtest::DbusValue;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr const char* kService = "com.rizovovodivaz.nxcantest.vbus0";
constexpr const char* kNad = "/Settings/Nxcan/vbus0/MainInterface/Nad";
constexpr uint8_t kDevAddress = 35;

class NxCanE2e : public nxtest::CanProcessTest {
  protected:
    void SetUp() override {
        nxtest::CanProcessTest::SetUp();
        startSettings();

        simcan::NxCanDeviceConfig c;
        c.node.label = "inverter";
        c.node.name = {0xC0469900, 0x34A00007};
        c.node.address = kDevAddress;
        c.node.socket = hub.socket();
        c.deviceKind = 3;
        c.bootVersion = 0x020100;
        c.units = {{.instance = 0,
                    .productId = 0xA381,
                    .flags = 1,
                    .appVersion = 0x010203,
                    .minVersion = 0x010000}};
        c.registers = {{0x0200, {0x10, 0x00}}, {0x0201, {0x05, 0x00}}};
        c.writable = {0x0200};
        device = std::make_unique<simcan::NxCanDevice>(c);
        std::string error;
        ASSERT_TRUE(device->start(&error)) << error;
        ASSERT_TRUE(nxtest::waitUntil([&] { return device->node().claimed(); }, kWait));

        ASSERT_TRUE(
            startProgram("nxcan_prog", {"-vv"}, {{"NX_NXCANPROG_REGS", "0200,0201"}}).started());
        ASSERT_TRUE(client.waitForName(kService, kWait)) << prog->out() << prog->err();
    }

    void TearDown() override {
        if (device)
            device->stop();
    }

    // Waits for an item of the program to hold the value.
    using CanProcessTest::valueIs;
    bool valueIs(const std::string& path, const DbusValue& expected) {
        return valueIs(kService, path, expected);
    }

    std::vector<simcan::NxCanEvent> eventsOf(simcan::NxCanEvent::Kind kind, uint16_t reg) {
        std::vector<simcan::NxCanEvent> out;
        for (const auto& e : device->events())
            if (e.kind == kind && e.reg == reg)
                out.push_back(e);
        return out;
    }

    // Messages the device node received from the program with the PGN.
    std::vector<simcan::Message> fromProgram(uint32_t pgn, uint8_t programAddress) {
        std::vector<simcan::Message> out;
        for (const auto& m : device->node().received())
            if (simcan::idPgn(m.id) == pgn && simcan::idSa(m.id) == programAddress)
                out.push_back(m);
        return out;
    }

    std::unique_ptr<simcan::NxCanDevice> device;
};

TEST_F(NxCanE2e, FindsTheDeviceReadsAndWritesItAndKeepsItsAddressInTheSettings) {
    // The address setting is created with its default, and claimed.
    EXPECT_TRUE(settings->waitFor("AddSetting " + std::string(kNad) +
                                      " type i default 240 min 0 max 251: created value 240",
                                  kWait))
        << settings->out();
    ASSERT_TRUE(prog->waitFor("prog: claimed 240", kWait)) << prog->out();
    EXPECT_TRUE(nxtest::waitUntil([&] { return device->node().peers().count(240) == 1; }, kWait));

    // The device is found and asked for its 0x01xx registers; its records are published.
    ASSERT_TRUE(prog->waitFor("prog: found C046990034A00007 at 35", kWait)) << prog->out();
    EXPECT_TRUE(prog->waitFor("prog: device 35 kind 3 units 1", kWait)) << prog->out();
    const std::string dev = "/Devices/35/";
    valueIs(dev + "DeviceKind", DbusValue::byte(3));
    valueIs(dev + "ProductId", DbusValue::uint16(0xA381));
    valueIs(dev + "FirmwareVersion", DbusValue::uint32(0x010203));
    valueIs(dev + "BootVersion", DbusValue::uint32(0x020100));
    auto requests = eventsOf(simcan::NxCanEvent::Request, 0x0100);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].from, 240);
    EXPECT_EQ(requests[0].to, kDevAddress);
    EXPECT_EQ(requests[0].data, (Bytes{0x00, 0xFF}));

    // Registers: read by request, written by a value message the device acknowledges and then
    // broadcasts.
    valueIs(dev + "Registers/0200", DbusValue::uint16(16));
    valueIs(dev + "Registers/0201", DbusValue::uint16(5));
    EXPECT_EQ(client.setValue(kService, dev + "Registers/0200", DbusValue::uint16(300)).retval(),
              0);
    valueIs(dev + "Registers/0200", DbusValue::uint16(300));
    EXPECT_EQ(device->reg(0x0200), (Bytes{0x2C, 0x01}));
    auto writes = eventsOf(simcan::NxCanEvent::Write, 0x0200);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].from, 240);
    EXPECT_EQ(writes[0].to, kDevAddress);
    // A register the device does not take stays as it was.
    EXPECT_EQ(client.setValue(kService, dev + "Registers/0201", DbusValue::uint16(9)).retval(), 0);
    ASSERT_TRUE(nxtest::waitUntil(
        [&] { return !eventsOf(simcan::NxCanEvent::Write, 0x0201).empty(); }, kWait));
    EXPECT_EQ(device->reg(0x0201), (Bytes{0x05, 0x00}));

    // The setting changed by another process: the program claims the new address at once.
    ASSERT_EQ(client.setValue(kSettingsService, kNad, DbusValue::int32(200)).retval(), 0);
    ASSERT_TRUE(prog->waitFor("prog: claimed 200", kWait)) << prog->out();
    EXPECT_TRUE(nxtest::waitUntil([&] { return device->node().peers().count(200) == 1; }, kWait));

    // A node with a lower NAME takes that address: the program moves on and writes its new
    // address back into the setting.
    simcan::NodeConfig taker;
    taker.label = "taker";
    taker.name = {0xC0000000, 0x00000001};
    taker.address = 200;
    taker.socket = hub.socket();
    simcan::Node node(taker);
    std::string error;
    ASSERT_TRUE(node.start(&error)) << error;
    ASSERT_TRUE(prog->waitFor("prog: address changed to 201", kWait)) << prog->out();
    DbusValue last;
    EXPECT_TRUE(client.waitForValue(kSettingsService, kNad, DbusValue::int32(201), kWait, &last))
        << last;
    EXPECT_TRUE(settings->waitFor("SetValue " + std::string(kNad) + " 201", kWait))
        << settings->out();
}

TEST_F(NxCanE2e, AnswersRequestsAndGroupFunctions) {
    ASSERT_TRUE(prog->waitFor("prog: claimed 240", kWait)) << prog->out();
    simcan::Node& node = device->node();
    // ISO request for the PGN lists: both rows answer.
    ASSERT_TRUE(node.sendRequest(240, 126464));
    ASSERT_TRUE(nxtest::waitUntil([&] { return fromProgram(126464, 240).size() == 2; }, kWait));
    auto lists = fromProgram(126464, 240);
    EXPECT_EQ(lists[0].data, (Bytes{0x00, 0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                                    0x00, 0xED, 0x01, 0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01}));
    EXPECT_EQ(lists[1].data, (Bytes{0x01, 0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                                    0x00, 0xED, 0x01}));
    // A PGN it does not send: refused.
    ASSERT_TRUE(node.sendRequest(240, 130306));
    ASSERT_TRUE(nxtest::waitUntil(
        [&] {
            for (const auto& n : node.nacks())
                if (n == std::make_pair(uint8_t{240}, uint32_t{130306}))
                    return true;
            return false;
        },
        kWait));

    // Group functions (PGN 126208, fast packets of priority 3).
    auto gf = [&](const Bytes& data) { return node.sendFastPacket(0x0DEDF000u, data); };
    auto replies = [&] { return fromProgram(126208, 240); };
    // Request of product information, no interval change: the answer is the message itself.
    ASSERT_TRUE(gf({0x00, 0x14, 0xF0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_TRUE(nxtest::waitUntil([&] { return !fromProgram(126996, 240).empty(); }, kWait));
    auto info = fromProgram(126996, 240);
    ASSERT_EQ(info[0].data.size(), 134u);
    EXPECT_EQ(std::string(info[0].data.begin() + 4, info[0].data.begin() + 20), "NX.Can interface");
    // Read fields 1 and 2 of the transmit list.
    ASSERT_TRUE(gf({0x05, 0x00, 0xEE, 0x01, 0x07, 0x01, 0x02, 0x01, 0x00, 0x01, 0x02}));
    ASSERT_TRUE(nxtest::waitUntil([&] { return replies().size() == 1; }, kWait));
    Bytes read = {0x06, 0x00, 0xEE, 0x01, 0x07, 0x01, 0x02, 0x01, 0x00, 0x01, 0x00, 0x02};
    read.insert(read.end(), {0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00, 0x00, 0xED, 0x01,
                             0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01});
    EXPECT_EQ(replies()[0].data, read);
    // A command to a field that is not writable, and an unknown function code.
    ASSERT_TRUE(gf({0x01, 0x14, 0xF0, 0x01, 0xF8, 0x01, 0x07, 0x02}));
    ASSERT_TRUE(gf({0x03, 0x14, 0xF0, 0x01}));
    ASSERT_TRUE(nxtest::waitUntil([&] { return replies().size() == 3; }, kWait));
    EXPECT_EQ(replies()[1].data, (Bytes{0x02, 0x14, 0xF0, 0x01, 0x00, 0x01, 0xF4}));
    EXPECT_EQ(replies()[2].data, (Bytes{0x02, 0x14, 0xF0, 0x01, 0x44, 0x00}));
}

TEST_F(NxCanE2e, RelaysTheTunnelItemOverRegister0x0030) {
    ASSERT_TRUE(prog->waitFor("prog: claimed 240", kWait)) << prog->out();
    ASSERT_TRUE(prog->waitFor("prog: found C046990034A00007 at 35", kWait)) << prog->out();
    const std::string tunnel = "/Interfaces/Ql2/Tunnel";
    ASSERT_TRUE(nxtest::waitUntil([&] { return client.getValue(kService, tunnel).ok(); }, kWait));
    ASSERT_TRUE(client.watchPropertiesChanged(client.nameOwner(kService)));

    struct Step {
        Bytes to;   // written to the item
        Bytes back; // signalled by the item
    };
    for (const Step& s : {Step{{0x00, 0x00}, {0x80, 0x00}},
                          Step{{0x01, 0x03, 0xAA, 0xBB, 0xCC}, {0x81, 0x03, 0xAA, 0xBB, 0xCC}},
                          Step{{0x02, 0x00}, {0x82, 0x00}}}) {
        ASSERT_EQ(client.setValue(kService, tunnel, DbusValue::bytes(s.to)).retval(), 0);
        auto sig = client.waitSignal(
            [&](const nxtest::DbusSignal& sg) {
                return sg.path == tunnel && sg.change("Value").byteArray() == s.back;
            },
            kWait);
        ASSERT_TRUE(sig) << prog->out();
    }
    // On the bus: register 0x0030 on channel 0, addressed to the device, unchanged.
    auto tunnelled = eventsOf(simcan::NxCanEvent::Tunnel, 0x0030);
    ASSERT_EQ(tunnelled.size(), 3u);
    EXPECT_EQ(tunnelled[0].to, kDevAddress);
    EXPECT_EQ(tunnelled[0].data, (Bytes{0x00, 0x00, 0x00}));
    EXPECT_EQ(tunnelled[1].data, (Bytes{0x00, 0x01, 0x03, 0xAA, 0xBB, 0xCC}));
}

// A configurator's serial port over the tunnel item, as busconf opens dbus://<service>/<path>:
// a client end on a proxy of the program's tunnel item, through the program and register
// 0x0030 to the device and back.
struct ClientSeen {
    std::vector<uint8_t> commands;
    Bytes data;
};

void clientRx(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
              uint8_t n) {
    auto* seen = static_cast<ClientSeen*>(dev->ctx);
    seen->commands.push_back(command);
    if (payload != nullptr)
        seen->data.insert(seen->data.end(), payload, payload + n);
}

TEST_F(NxCanE2e, AClientEndOnAProxyOfTheTunnelItemReachesTheDevice) {
    ASSERT_TRUE(prog->waitFor("prog: found C046990034A00007 at 35", kWait)) << prog->out();
    ASSERT_TRUE(nxtest::waitUntil(
        [&] { return client.getValue(kService, "/Interfaces/Ql2/Tunnel").ok(); }, kWait));
    nxtest::LoopThread loop;
    NxDbus* dbus = nullptr;
    NxItem* root = nullptr;
    NxRemoteDev dev{};
    ClientSeen seen;
    loop.run([&] {
        nxDbusSetEventBase(loop.base());
        dbus = nxDbusConnect(bus.address().c_str());
        nxDbusSetListeningDbus(dbus);
        root = nxItemCreateChild(nullptr, kService);
        ASSERT_NE(nxDbusAddRemoteService(kService, root, 1), nullptr);
        NxItem* item = nxItemGetOrCreate(root, "Interfaces/Ql2/Tunnel");
        nxRemoteDevItemInit(&dev, item, NX_REMOTE_DEV_CLIENT);
        nxRemoteDevSetRxCallback(&dev, clientRx, &seen);
        EXPECT_NE(nxRemoteDevOpen(&dev), 0);
    });
    auto state = [&] {
        uint32_t s = 0;
        loop.run([&] { s = dev.state; });
        return s;
    };
    EXPECT_TRUE(nxtest::waitUntil([&] { return state() == NX_REMOTE_DEV_STATE_OPEN; }, kWait));
    loop.run([&] {
        const uint8_t bytes[] = {0x10, 0x20, 0x30};
        EXPECT_EQ(nxRemoteDevSendToServer(&dev, bytes, sizeof bytes), 3u);
    });
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            size_t n = 0;
            loop.run([&] { n = seen.data.size(); });
            return n == 3;
        },
        kWait));
    loop.run([&] {
        EXPECT_EQ(seen.data, (Bytes{0x10, 0x20, 0x30}));
        nxRemoteDevClose(&dev);
    });
    EXPECT_TRUE(nxtest::waitUntil([&] { return state() == NX_REMOTE_DEV_STATE_CLOSED; }, kWait));
    loop.run([&] {
        EXPECT_EQ(seen.commands,
                  (std::vector<uint8_t>{NX_REMOTE_DEV_MSG_OPENED, NX_REMOTE_DEV_MSG_DATA_TO_CLIENT,
                                        NX_REMOTE_DEV_MSG_CLOSED}));
        nxItemRemoveTree(root);
        nxDbusConsumerReset();
        nxDbusDisconnect(dbus);
        nxDbusSetEventBase(nullptr);
    });
    loop.stop();
    // What the device saw: the client's messages, addressed to it on channel 0.
    auto tunnelled = eventsOf(simcan::NxCanEvent::Tunnel, 0x0030);
    ASSERT_EQ(tunnelled.size(), 3u);
    EXPECT_EQ(tunnelled[1].data, (Bytes{0x00, 0x01, 0x03, 0x10, 0x20, 0x30}));
}

} // namespace
