#pragma once
// cangate's bridge on a fake CAN driver with a manual clock: frames of other nodes are injected
// as bytes, what the program sends is recorded, and time runs in milliseconds with the program's
// update after each and its 50 ms tick every 50. Services are not exported (no D-Bus); their
// items are read in the item tree.
#include "cangate_bridge.hpp"
#include "tests/support/can/fake_can_driver.hpp"

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace cgkit {

using Frame = cantest::FakeFrame;

struct Kit : cantest::FakeCanState {
    std::string log;
    unsigned msToTick = 50;
    NxItem nadSetting{};
};
extern Kit kit;

// The maker's NAME of a battery (function 170, class 35, industry group 4) with the unique number.
constexpr uint32_t kBatteryHigh = 0xC046AA00;
constexpr uint32_t batteryLow(uint32_t unique) {
    return 421u << 21 | unique;
}

// Fresh stack and bridge, the main interface claimed at 240 (the gateway's description "fake0",
// its interface "fake:0").
void setUp();
void tearDown();
void advance(unsigned ms);

void inject(uint32_t id, std::vector<uint8_t> data);
void injectClaim(uint8_t sa, uint32_t high, uint32_t low);
// An NX.Can register value sent to all, as a single frame.
void injectReg(uint8_t sa, uint16_t reg, std::vector<uint8_t> value);
void injectAck(uint8_t sa, uint16_t reg, uint16_t status);
// A fast packet of the PGN (data page 1, priority 6), cut into frames.
void injectFastPacket(uint8_t sa, uint32_t pgn, const std::vector<uint8_t>& data);
void injectSingle(uint8_t sa, uint32_t pgn, std::vector<uint8_t> data);
// A device of the maker with its product id and version in unit 0, claimed and announced.
void addDevice(uint8_t sa, uint32_t high, uint32_t low, uint16_t productId, uint32_t version);

std::vector<Frame> takeSent();
// Register messages the program sent to an address: (register, value bytes).
struct RegTx {
    uint16_t reg;
    std::vector<uint8_t> value;
};
std::vector<RegTx> regWrites(const std::vector<Frame>& frames, uint8_t to);

NxCanService* service(const std::string& name);
NxItem* item(NxCanService* s, const char* path);
std::string text(NxCanService* s, const char* path);
// The value as a double; NaN when invalid.
double number(NxCanService* s, const char* path);
bool valid(NxCanService* s, const char* path);
int set(NxCanService* s, const char* path, double value);

} // namespace cgkit
