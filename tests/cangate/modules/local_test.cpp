// The program's own NMEA 2000 devices on the stack's transmit-table engine: the main interface
// answering product information and its PGN lists, and the virtual inverter/charger with its
// periodic register broadcasts, its instance and its commanded device instance.
#include "cangate_local.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "tests/nxlib/J1939/can_kit.hpp"

#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "nmea2k/n2k_pgn.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

using Bytes = std::vector<uint8_t>;
using cankit::kit;

namespace {

// The three addresses differ, so the source and destination in an id tell which device is meant.
constexpr uint8_t kMain = 0x80;
constexpr uint8_t kVirtual = 8;
constexpr uint8_t kPeer = 0x21;

// Requests and group functions for an own device, as the gateway's dispatch hands them over.
void dispatch(J1939Msg* msg) {
    // The protocol calls work on the selected device, so every own device is selected in turn and
    // offered the same message. Rewinding lets each one read it from the start, whatever the
    // device before it has consumed.
    for (NxCanLocalDevice* d = localDevices(); d != nullptr; d = d->next) {
        localSelect(d);
        j1939RxRewind();
        if (!j1939RxIsForDevice(msg)) {
            continue;
        }
        // The kit runs the main interface's claim machine itself.
        const bool main = d == localMainInterface();
        const uint32_t pgn = j1939IdPgn(msg->msgId);
        if (pgn == 126208) {
            n2kGfRx();
        } else if (pgn == J1939_PGN_CLAIM) {
            if (!main) {
                j1939AclRxClaim();
            }
        } else if (pgn == J1939_PGN_REQUEST && msg->length >= 3) {
            const uint8_t* b = j1939MsgData(msg);
            // From 240 up, the low byte belongs to the PGN; below that it is dropped. A request
            // for 126996 arrives as 14 F0 01 and gives 0xF014 on page 1, while 126464 arrives as
            // 00 EE 01 and gives 0xEE00.
            const uint16_t asked = static_cast<uint16_t>(b[1] << 8 | (b[1] >= 240 ? b[0] : 0));
            // The page has to be tested too: 126464 has the same low 16 bits as the address claim
            // but lies on page 1.
            if (b[2] == 0 && asked == 0xEE00) {
                if (!main) {
                    j1939AclEvent(J1939_ACL_EV_REQUEST);
                }
            } else if (!n2kPgnRequest(b[2], asked) && j1939IdPs(msg->msgId) != J1939_ADDR_GLOBAL) {
                // A refusal goes out when no table row took the request and it was sent to one
                // address. Requests to everyone stay unanswered.
                j1939SendNack(j1939IdSa(msg->msgId), b[2], asked);
            }
        }
    }
    // The loop leaves the last device selected, and the kit goes on working with the main
    // interface.
    localSelectMain();
}

// The id is the complete CAN identifier; data is the payload without fast-packet counter and
// length bytes.
struct Message {
    uint32_t id;
    Bytes data;
};

// Sent messages, fast packets put together by sender and sequence.
std::vector<Message> sentMessages() {
    std::vector<Message> out;
    std::map<uint32_t, std::pair<size_t, size_t>> open; // id -> message index, length
    // Sent frames are taken out of the kit here, so a test can call this function and ignore the
    // result to discard earlier traffic.
    for (const auto& f : cankit::takeSent()) {
        // The fast-packet test needs a message, but its id is all that is filled in.
        J1939Msg probe{};
        probe.msgId = f.id;
        if (!n2kIsFastPacket(&probe)) {
            out.push_back({f.id, f.data});
            continue;
        }
        // The low five bits count the frames of a message. Frame 0 carries the total length in
        // byte 1 and payload from byte 2; later frames carry payload from byte 1.
        if ((f.data[0] & 0x1F) == 0) {
            out.push_back({f.id, Bytes(f.data.begin() + 2, f.data.end())});
            // A new first frame under the same id points the entry at a new message, so
            // consecutive messages stay apart.
            open[f.id] = {out.size() - 1, f.data[1]};
        } else if (open.count(f.id)) {
            Bytes& d = out[open[f.id].first].data;
            d.insert(d.end(), f.data.begin() + 1, f.data.end());
        }
        if (open.count(f.id)) {
            Bytes& d = out[open[f.id].first].data;
            // Cuts the padding of the last frame. For product information of 134 bytes, 6 come in
            // the first frame and 7 in each of 19 more, which makes 139 before the cut.
            if (d.size() > open[f.id].second) {
                d.resize(open[f.id].second);
            }
        }
    }
    return out;
}

std::vector<Message> withPgn(const std::vector<Message>& all, uint32_t pgn, uint8_t sa) {
    std::vector<Message> out;
    for (const auto& m : all) {
        // The source is compared as well, because the main interface and the virtual device send
        // the same kinds of message. The order of sending is kept.
        if (j1939IdPgn(m.id) == pgn && j1939IdSa(m.id) == sa) {
            out.push_back(m);
        }
    }
    return out;
}

// A group function from the peer in fast-packet frames.
void injectGf(uint8_t to, const Bytes& data) {
    // Priority 3, page 1 and 0xED give PGN 126208; the destination and the peer's address fill the
    // low two bytes.
    const uint32_t id = 0x0DED0000u | static_cast<uint32_t>(to) << 8 | kPeer;
    // 0x40 is sequence number 2 in the top three bits with frame counter 0. The length counts the
    // payload without these header bytes.
    Bytes frame = {0x40, static_cast<uint8_t>(data.size())};
    uint8_t counter = 0;
    for (uint8_t byte : data) {
        // A full frame is sent when another byte needs room, so there is always a last frame left
        // to pad after the loop. A 10-byte command puts 6 bytes in the first frame and 4 in the
        // second, followed by three 0xFF.
        if (frame.size() == 8) {
            cankit::inject(id, frame);
            frame = {static_cast<uint8_t>(0x40 | ++counter)};
        }
        frame.push_back(byte);
    }
    frame.resize(8, 0xFF);
    cankit::inject(id, frame);
}

Bytes text32(const char* s) {
    Bytes b(s, s + std::strlen(s));
    // The field is always 32 bytes, filled up with 0xFF and without a terminating zero.
    b.resize(32, 0xFF);
    return b;
}

// The items stand for settings and values outside the devices, which are handed their addresses at
// start. They have to outlive the devices, so TearDown resets the devices while the items still
// exist.
class LocalDevices : public ::testing::Test {
  protected:
    NxItem mainNad{};
    NxItem chargeVoltage{};
    NxItem virtualNad{};
    NxItem virtualInstance{};

    void SetUp() override {
        cankit::setUp();
        localReset();
        kit.onMessage = dispatch;
        // The item holds the address before the main interface is started with it.
        setUn8(&mainNad, kMain);
        localMainStart(&mainNad);
        ASSERT_TRUE(cankit::claim());
        // Discards the frames of the address claim so that a test sees its own traffic.
        cankit::takeSent();
    }
    void TearDown() override {
        localReset();
        cankit::tearDown();
    }
    static void setUn8(NxItem* item, uint8_t value) {
        NxVariant v;
        nxItemSetLocal(item, nxVariantUn8(&v, value));
    }
    // One tick of everything, then an update of every own device.
    static void tickAll() {
        // The table and fast-packet ticks run once for all devices, whereas the claim tick acts on
        // the selected device and is repeated for each. The main interface is selected again
        // before the shared code goes on.
        n2kPgnTick();
        for (NxCanLocalDevice* d = localDevices(); d != nullptr; d = d->next) {
            localSelect(d);
            j1939AclTick();
        }
        localSelectMain();
        n2kFpTick();
        updateAll();
    }
    static void updateAll() {
        // Received messages are dispatched first. After each device's claim and table updates the
        // main interface is selected again and the kit gets another turn, before the next device
        // is selected.
        cankit::update();
        for (NxCanLocalDevice* d = localDevices(); d != nullptr; d = d->next) {
            localSelect(d);
            j1939AclUpdate();
            n2kPgnUpdate();
            localSelectMain();
            cankit::update();
        }
    }
    NxCanLocalDevice* startVirtual() {
        setUn8(&virtualNad, kVirtual);
        setUn8(&virtualInstance, 0);
        NxVariant v;
        nxItemSetLocal(&chargeVoltage, nxVariantFloat(&v, 13.8f));
        NxCanLocalDevice* d = localVirtualStart(&chargeVoltage, &virtualNad, &virtualInstance);
        // A round advances the clock by 50 steps of 1 ms and then ticks once. It gives up after 40
        // rounds, 2 s, without reporting a failure, so callers check the node state themselves.
        for (int i = 0; i < 40 && d->node.state != J1939_ACL_CLAIMED; ++i) {
            for (int ms = 0; ms < 50; ++ms) {
                kit.nowUs += 1000;
                updateAll();
            }
            tickAll();
        }
        return d;
    }
};

TEST_F(LocalDevices, MainInterfaceAnswersProductInformationAndPgnLists) {
    EXPECT_EQ(n2kPgnRowCount(), 3);
    cankit::injectRequest(kPeer, kMain, 126996);
    cankit::injectRequest(kPeer, kMain, 126464);
    updateAll();
    const auto all = sentMessages();
    const auto info = withPgn(all, 126996, kMain);
    ASSERT_EQ(info.size(), 1u);
    // Four leading bytes, four texts of 32 bytes and two closing bytes make 134.
    Bytes expected = {0x15, 0x05, 0xFF, 0xFF};
    for (const char* t : {"NX.Can interface", "1.0", "1.0", "serial#"}) {
        const Bytes b = text32(t);
        expected.insert(expected.end(), b.begin(), b.end());
    }
    expected.insert(expected.end(), {0x01, 0x00});
    EXPECT_EQ(info[0].data, expected);

    const auto lists = withPgn(all, 126464, kMain);
    ASSERT_EQ(lists.size(), 2u);
    // Byte 0 tells the lists apart, 0 for sent and 1 for received PGNs. Three bytes per PGN
    // follow, lowest first: 14 F0 01 is 0x1F014, or 126996. One request brings both lists.
    EXPECT_EQ(lists[0].data, (Bytes{0x00, 0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                                    0x00, 0xED, 0x01, 0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01}));
    EXPECT_EQ(lists[1].data, (Bytes{0x01, 0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                                    0x00, 0xED, 0x01}));
}

TEST_F(LocalDevices, UnknownPgnIsNackedUnlessAskedOfEveryone) {
    cankit::injectRequest(kPeer, kMain, 127508);
    cankit::injectRequest(kPeer, 0xFF, 127509);
    updateAll();
    const auto acks = withPgn(sentMessages(), J1939_PGN_ACK, kMain);
    // One refusal for two requests: 127509 went to everyone and is passed over. Bytes 5 to 7
    // repeat the refused PGN lowest byte first, 0x1F214 being 127508.
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].data[0], 1); // NACK
    EXPECT_EQ(acks[0].data[5], 0x14);
    EXPECT_EQ(acks[0].data[6], 0xF2);
    EXPECT_EQ(acks[0].data[7], 0x01);
}

TEST_F(LocalDevices, MainInterfaceReclaimsWhenItsSettingChanges) {
    setUn8(&mainNad, 0x90);
    localAddressChanged(&mainNad);
    // The loop body runs only if the address change has taken the node out of the claimed state;
    // it then has 20 ticks of 50 ms to claim again.
    for (int i = 0; i < 20 && localMainInterface()->node.state != J1939_ACL_CLAIMED; ++i) {
        kit.nowUs += 50000;
        tickAll();
    }
    EXPECT_EQ(localMainInterface()->node.nad, 0x90);
    EXPECT_FALSE(withPgn(sentMessages(), J1939_PGN_CLAIM, 0x90).empty());
}

TEST_F(LocalDevices, VirtualDeviceBroadcastsChargeVoltageAndState) {
    NxCanLocalDevice* d = startVirtual();
    ASSERT_EQ(d->node.state, J1939_ACL_CLAIMED);
    EXPECT_EQ(d->node.nad, kVirtual);
    // The virtual device's rows are added behind the three of the main interface, six of them,
    // which makes nine.
    EXPECT_EQ(d->firstRow, 3);
    EXPECT_EQ(n2kPgnRowCount(), 9);
    NxCanDevice peer{};
    peer.nad = kVirtual;
    EXPECT_EQ(n2kIsOwnAddress(&peer), 1);
    peer.nad = 0x33;
    EXPECT_EQ(n2kIsOwnAddress(&peer), 0);

    sentMessages();
    // The clock stands still here, so the broadcasts are timed by ticks: 20 of them bring each
    // register once.
    for (int t = 0; t < 20; ++t) {
        tickAll();
    }
    auto regs = withPgn(sentMessages(), 61184, kVirtual);
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].id & 0xFFFF00FFu, 0x1CEF0008u); // priority 7, to all
    // After two leading bytes come the register, 0x2001 low byte first, and the value 0x0564,
    // which is 1380 or 13.80 V.
    EXPECT_EQ(regs[0].data, (Bytes{0xA5, 0x99, 0x01, 0x20, 0x64, 0x05, 0x00, 0x00}));
    EXPECT_EQ(regs[1].data, (Bytes{0xA5, 0x99, 0x01, 0x02, 0xFC, 0x00, 0x00, 0x00}));

    // A minute without writes leaves the set-point invalid: "not available" goes out.
    nxItemInvalidate(&chargeVoltage);
    for (int t = 0; t < 20; ++t) {
        tickAll();
    }
    regs = withPgn(sentMessages(), 61184, kVirtual);
    ASSERT_EQ(regs.size(), 2u);
    EXPECT_EQ(regs[0].data, (Bytes{0xA5, 0x99, 0x01, 0x20, 0xFF, 0xFF, 0x00, 0x00}));
}

TEST_F(LocalDevices, VirtualDeviceInstanceFollowsSettingAndCommands) {
    NxCanLocalDevice* d = startVirtual();
    ASSERT_EQ(d->node.state, J1939_ACL_CLAIMED);
    sentMessages();
    setUn8(&virtualInstance, 5);
    localInstanceChanged(&virtualInstance);
    for (int t = 0; t < 10; ++t) {
        kit.nowUs += 50000;
        tickAll();
    }
    auto claims = withPgn(sentMessages(), J1939_PGN_CLAIM, kVirtual);
    ASSERT_FALSE(claims.empty());
    // Byte 4 of the claim is the device instance, now 5; the claim is sent again because the
    // instance is part of the name.
    EXPECT_EQ(claims.back().data, (Bytes{0x01, 0x00, 0xA0, 0x34, 0x05, 0x99, 0x46, 0xC0}));

    // A command for the claim row's device-instance fields: 2 | 1 << 3.
    injectGf(kVirtual, {0x01, 0x00, 0xEE, 0x00, 0xF8, 0x02, 0x03, 0x02, 0x04, 0x01});
    updateAll();
    EXPECT_EQ(d->node.name.high.w & 0xFF, 10u);
    // The commanded instance is also written back to the setting item, so the setting and the name
    // agree.
    EXPECT_EQ(virtualInstance.value.value.Un8, 10);
}

TEST(LocalChargeVoltage, WireValue) {
    NxItem item{};
    // An item without a value goes out as 0xFFFF, not available.
    EXPECT_EQ(localChargeVoltageRaw(&item), 0xFFFF);
    NxVariant v;
    nxItemSetLocal(&item, nxVariantFloat(&v, 13.8f));
    EXPECT_EQ(localChargeVoltageRaw(&item), 1380);
    nxItemSetLocal(&item, nxVariantUn32(&v, 14));
    EXPECT_EQ(localChargeVoltageRaw(&item), 1400);
    // 1000 V is 100000 hundredths, too much for 16 bits. The limit 0xFFFD keeps it distinct from
    // not available; a negative voltage becomes 0.
    nxItemSetLocal(&item, nxVariantFloat(&v, 1000.0f));
    EXPECT_EQ(localChargeVoltageRaw(&item), 0xFFFD);
    nxItemSetLocal(&item, nxVariantFloat(&v, -1.0f));
    EXPECT_EQ(localChargeVoltageRaw(&item), 0);
}

} // namespace
