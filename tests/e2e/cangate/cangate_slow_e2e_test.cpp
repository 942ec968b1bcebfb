// cangate end to end over a minute: the virtual inverter/charger's set-point lapses when nobody
// writes it.
#include "tests/e2e/cangate/cangate_e2e_fixture.hpp"

#include <chrono>

using namespace cgtest;

namespace {

// Register 0x2001 from the virtual device (address 8) with the raw charge voltage.
bool sawChargeVoltage(simcan::NxCanDevice* peer, uint16_t raw) {
    for (const simcan::Message& msg : peer->node().received()) {
        const Bytes& d = msg.data;
        if (simcan::idPgn(msg.id) == 61184 && simcan::idSa(msg.id) == 8 && d.size() >= 6 &&
            d[0] == 0xA5 && d[1] == 0x99 && d[2] == 0x01 && d[3] == 0x20 &&
            d[4] == static_cast<uint8_t>(raw) && d[5] == static_cast<uint8_t>(raw >> 8)) {
            return true;
        }
    }
    return false;
}

TEST_F(CangateE2e, VirtualInverterChargerSendsNotAvailableAMinuteAfterTheLastWrite) {
    startSettings();
    simcan::NxCanDevice* peer = addDevice(batteryConfig(hub.socket(), 0x0203, 8, 50));
    startCangate();
    ASSERT_TRUE(client.waitForName(kOwn, kWait)) << prog->out();
    EXPECT_EQ(client.setValue(kOwn, "/Link/ChargeVoltage", DbusValue::dbl(13.8)).retval(), 0);
    const auto written = std::chrono::steady_clock::now();
    EXPECT_TRUE(nxtest::waitUntil([&] { return sawChargeVoltage(peer, 1380); }, kWait))
        << prog->out();
    EXPECT_TRUE(
        nxtest::waitUntil([&] { return sawChargeVoltage(peer, 0xFFFF); }, nxtest::Ms(80000)))
        << prog->out();
    // Not before the item's minute has run out (its timeout counts whole seconds).
    EXPECT_GE(std::chrono::steady_clock::now() - written, std::chrono::seconds(58));
    EXPECT_TRUE(client.getValue(kOwn, "/Link/ChargeVoltage").value().isInvalid());
}

} // namespace
