#pragma once
// A fake CAN driver (one interface, "fake:0") and a small application around the J1939 and
// NMEA 2000 layers for unit tests: frames the stack sends are recorded as the driver saw them,
// frames of other nodes are injected as raw bytes, and time is a manual clock stepped in
// milliseconds with the 50 ms tick run every 50 of them.
#include "J1939/J1939.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "tests/support/can/fake_can_driver.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace cankit {

using Frame = cantest::FakeFrame;

// A complete message as the kit's receive loop handed it to the stack.
struct Received {
    uint32_t id;
    std::vector<uint8_t> data;
    uint8_t kind;
    uint16_t flags;
};

// The fake driver's frames, refusals and clock, and what the application around the stack saw.
struct Kit : cantest::FakeCanState {
    bool allocRefuse = false;        // j1939NmtDevAlloc gives none
    std::vector<NxCanDevice*> added; // j1939NmtDevAdded, in order
    std::vector<Received> received;  // complete messages of the receive loop
    std::string log;
    // Every complete message after the kit's own handling, as the current input message
    // (rewound): the layers above J1939 hook their receive paths in here.
    std::function<void(J1939Msg*)> onMessage;
    unsigned msToTick = 50;
};
extern Kit kit;

// Fresh stack, driver and clock; the current node is j1939DefaultDevice with the NAME given.
void setUp(uint32_t nameHigh = 0xC0F08200, uint32_t nameLow = 0x00200001);
void tearDown();

// One update: the address claim of the current node, the transmit queue drained (each message
// through the driver; a refused one goes back to the head and ends the drain), then every frame
// the interface has read and handed to the stack.
void update();
// ms milliseconds of manual time, an update after each and the tick every 50.
void advance(unsigned ms);
void tick(); // the 50 ms tick of the stack (claim repeat, table, fast-packet lifetimes)

// Injected frames (to be read at the next update).
void inject(uint32_t id, std::vector<uint8_t> data, uint16_t flags = 0);
void injectClaim(uint8_t sa, uint32_t nameHigh, uint32_t nameLow, uint16_t flags = 0);
void injectRequest(uint8_t sa, uint8_t da, uint32_t pgn);

std::vector<uint8_t> nameBytes(uint32_t high, uint32_t low);
// Frames sent since the last call.
std::vector<Frame> takeSent();
// Sent frames of the PGN (any source/destination).
std::vector<Frame> sentWithPgn(const std::vector<Frame>& frames, uint32_t pgn);

// Runs updates until the current node is claimed; false when it is not within ms.
bool claim(unsigned ms = 1000);
// Starts the current node at the address and runs it until claimed; what that sent and received
// is forgotten.
bool claimAt(uint8_t nad);

} // namespace cankit
