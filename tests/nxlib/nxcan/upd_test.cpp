// The update client on the fake driver of the CAN kit, driven by manual ticks: what it sends is
// compared byte for byte, the device's acknowledges are injected.
#include "tests/nxlib/J1939/can_kit.hpp"

#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "nxcan/upd.hpp"

#include <gtest/gtest.h>

#include <vector>

using cankit::kit;
using Bytes = std::vector<uint8_t>;

const NxCanRegHandler nxCanRegHandlers[] = {nxDevUdfRegRx, updRegRx, nullptr};

namespace {

constexpr uint8_t kOwn = 0x80;
constexpr uint8_t kDev = 0x22;
constexpr uint32_t kDevHigh = 0xC0469900, kDevLow = 0x34A00007;

// The image the feeder hands out, and what it was told.
Bytes image;
size_t fed = 0;
unsigned accepted = 0;
size_t perPacket = 100;

int feeder(int event) {
    if (event == UPD_EV_ACCEPTED) {
        ++accepted;
        return 0;
    }
    for (size_t i = 0; i < perPacket && fed < image.size() && nxOutBytesLeft() > 0; ++i)
        nxOutU8(image[fed++]);
    return fed >= image.size();
}

class Upd : public ::testing::Test {
  protected:
    void SetUp() override {
        cankit::setUp();
        kit.onMessage = [](J1939Msg*) { nxCanRegCheck(); };
        j1939Device->nad = kOwn;
        j1939AclEnable();
        ASSERT_TRUE(cankit::claim());
        cankit::injectClaim(kDev, kDevHigh, kDevLow);
        cankit::advance(50 * 8); // the new entry settles
        device = j1939NmtFindByAddress(kDev);
        ASSERT_NE(device, nullptr);
        cankit::takeSent();
        updReset();
        image.clear();
        fed = 0;
        accepted = 0;
        perPacket = 100;
    }
    void TearDown() override {
        updReset();
        for (NxCanDevice* e = j1939NmtFirst(); e != nullptr; e = e->next)
            nxDevUdfFreeUnits(e);
        cankit::tearDown();
    }

    // One 50 ms tick of the program: the client's tick, then an update.
    static void tick(unsigned n = 1) {
        for (unsigned i = 0; i < n; ++i) {
            updEvent(UPD_EV_TICK);
            cankit::update();
            updEvent(UPD_EV_UPDATE);
            cankit::update();
        }
    }

    static void ack(uint8_t from, uint8_t to, uint16_t reg, uint16_t status) {
        cankit::inject(0x1CEF0000u | static_cast<uint32_t>(to) << 8 | from,
                       {0xA5, 0x99, 0x02, 0x00, static_cast<uint8_t>(reg),
                        static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(status),
                        static_cast<uint8_t>(status >> 8)});
        cankit::update();
    }
    static void dataAck(uint16_t status) { ack(kDev, kOwn, UPD_REG_DATA, status); }

    // The data packets sent since the last call, put together from their frames: frame 0
    // carries the length and 6 bytes, each further frame 7.
    static std::vector<Bytes> packets() {
        std::vector<Bytes> out;
        std::vector<size_t> lengths;
        for (const cankit::Frame& f : cankit::sentWithPgn(cankit::takeSent(), 126720)) {
            EXPECT_EQ(f.id & 0x1FFFFFFF, 0x1DEF0000u | kDev << 8 | kOwn);
            if ((f.data[0] & 0x1F) == 0) {
                out.emplace_back(f.data.begin() + 2, f.data.end());
                lengths.push_back(f.data[1]);
            } else if (!out.empty()) {
                out.back().insert(out.back().end(), f.data.begin() + 1, f.data.end());
            }
        }
        for (size_t i = 0; i < out.size(); ++i)
            out[i].resize(lengths[i]);
        return out;
    }

    // The program's update event, then what it sent and received.
    static void pump() {
        updEvent(UPD_EV_UPDATE);
        cankit::update();
    }

    NxCanDevice* device = nullptr;
};

TEST_F(Upd, BeginIdentityDataAndEndGoOutAsTheProtocolLaysThemOut) {
    image.resize(250);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(updBegin(device, 1, 0), 1);
    tick();
    auto sent = cankit::takeSent();
    auto begin = cankit::sentWithPgn(sent, 61184);
    ASSERT_EQ(begin.size(), 1u);
    EXPECT_EQ(begin[0].id & 0x1FFFFFFF, 0x1CEF0000u | kDev << 8 | kOwn);
    EXPECT_EQ(begin[0].data, (Bytes{0xA5, 0x99, 0x10, 0x00, 0x01, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(updClient.updState, UPD_WAIT_READY);

    // Asked to identify every 10 ticks: the NAME's low word, function and vehicle system.
    tick();
    auto identity = cankit::sentWithPgn(cankit::takeSent(), 65281);
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_EQ(identity[0].id & 0x1FFFFFFF, 0x1CFF0100u | kOwn);
    EXPECT_EQ(identity[0].data, (Bytes{0xA5, 0x99, 0x07, 0x00, 0xA0, 0x34, 0x99, 0x46}));
    tick(9);
    EXPECT_TRUE(cankit::sentWithPgn(cankit::takeSent(), 65281).empty());
    tick();
    EXPECT_EQ(cankit::sentWithPgn(cankit::takeSent(), 65281).size(), 1u);

    // Not ready yet is tolerated while waiting; ready follows.
    dataAck(UPD_STATUS_NOT_YET);
    EXPECT_EQ(updClient.updState, UPD_WAIT_READY);
    dataAck(UPD_STATUS_READY);
    EXPECT_EQ(updClient.updState, UPD_READY);

    ASSERT_EQ(updStartSending(feeder), 1);
    pump();
    auto p = packets();
    ASSERT_EQ(p.size(), 1u);
    Bytes first = {0xA5, 0x99, 0x12, 0x00, 0xFF};
    first.insert(first.end(), image.begin(), image.begin() + 100);
    EXPECT_EQ(p[0], first);
    EXPECT_EQ(updClient.updState, UPD_WAIT_ACK);
    dataAck(UPD_STATUS_MORE);
    pump();
    dataAck(UPD_STATUS_MORE);
    pump();
    p = packets();
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[1].size(), 5u + 50u); // the rest of the image
    EXPECT_EQ(accepted, 2u);
    // The last packet is the one the feeder completed: only status 0 finishes it.
    EXPECT_EQ(updClient.updState, UPD_WAIT_LAST_ACK);
    dataAck(UPD_STATUS_MORE);
    EXPECT_EQ(updClient.updState, UPD_WAIT_LAST_ACK);
    dataAck(UPD_STATUS_COMPLETE);
    EXPECT_EQ(updClient.updState, UPD_DONE);

    updEndSending();
    tick();
    auto end = cankit::sentWithPgn(cankit::takeSent(), 61184);
    ASSERT_EQ(end.size(), 1u);
    EXPECT_EQ(end[0].data, (Bytes{0xA5, 0x99, 0x11, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(updClient.updState, UPD_SUCCESS);
}

TEST_F(Upd, SilenceAndRefusalsEndInTheErrorStateWithTheirCodes) {
    // A device that never becomes ready: 0xFFFE after 300 ticks.
    updBegin(device, 0, 0);
    tick(300);
    EXPECT_EQ(updClient.updState, UPD_WAIT_READY);
    tick();
    EXPECT_EQ(updClient.updState, UPD_ERROR);
    EXPECT_EQ(updClient.errorCode, UPD_ERROR_TIMEOUT);

    // One that stops acknowledging mid-image: 0xFFFE 300 ticks after the last packet.
    updReset();
    image.assign(500, 0x55);
    updBegin(device, 0, 0);
    tick(2);
    dataAck(UPD_STATUS_READY);
    updStartSending(feeder);
    pump();
    dataAck(UPD_STATUS_MORE);
    pump();
    tick(299);
    EXPECT_EQ(updClient.updState, UPD_WAIT_ACK);
    tick();
    EXPECT_EQ(updClient.updState, UPD_ERROR);
    EXPECT_EQ(updClient.errorCode, UPD_ERROR_TIMEOUT);

    // A refusal of a packet ends it with the device's status; so does 0x8400 once sending.
    for (uint16_t status : {uint16_t{0x8300}, UPD_STATUS_NOT_YET}) {
        updReset();
        fed = 0;
        updBegin(device, 0, 0);
        tick(2);
        dataAck(UPD_STATUS_READY);
        updStartSending(feeder);
        pump();
        dataAck(status);
        EXPECT_EQ(updClient.updState, UPD_ERROR) << status;
        EXPECT_EQ(updClient.errorCode, status);
    }
}

TEST_F(Upd, AcknowledgesFromAnotherAddressOrToAnotherNodeChangeNothing) {
    updBegin(device, 0, 0);
    tick(2);
    ack(0x23, kOwn, UPD_REG_DATA, UPD_STATUS_READY);
    ack(kDev, 0x81, UPD_REG_DATA, UPD_STATUS_READY);
    ack(kDev, kOwn, 0x0013, UPD_STATUS_READY); // another register
    EXPECT_EQ(updClient.updState, UPD_WAIT_READY);
    ack(kDev, kOwn, UPD_REG_DATA, 0x8300);
    EXPECT_EQ(updClient.updState, UPD_ERROR);
}

TEST_F(Upd, ThePanicIdentityIsTheWildcard) {
    ASSERT_EQ(updSendIdentity(nullptr, 1), 1);
    cankit::update();
    auto identity = cankit::sentWithPgn(cankit::takeSent(), 65281);
    ASSERT_EQ(identity.size(), 1u);
    EXPECT_EQ(identity[0].data, (Bytes{0xA5, 0x99, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

} // namespace
