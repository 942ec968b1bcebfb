#pragma once
// A QL3 box as the update's unit tests see it: its application answers the identifier request
// and jumps to the bootloader on the start-reprogram command; the bootloader answers every
// request with the answer it is configured for. It reads each write of the update whole (the
// update writes one frame per write) and answers after the tick, as a box on a line would.
#include "upd_testkit.hpp"

#include <functional>
#include <map>
#include <optional>
#include <set>

namespace updtest {

// The bootloader framing, written here from the wire description for the tests alone.
Bytes bootFrame(const Bytes& payload, bool badChecksum = false);
// Payload of a whole frame as the update wrote it; nullopt when it is not one.
std::optional<Bytes> bootPayload(const Bytes& wire);

struct FakeQl3 {
    // Application.
    bool application = true; // runs a working application (else it is silent)
    uint32_t keyWord = 0xA1B2C3D4;
    uint16_t id1 = 0x1170;
    uint16_t id0 = 0x0202;
    // Bootloader.
    bool inBootloader = false;
    int accessAnswerOn = 1; // the access pattern is answered on this attempt; 0: never
    uint8_t functionVersion = 3;
    uint16_t typeWord = 16 << 4;
    bool ackBaudChange = true; // answers the baud-rate change with 'N', which nobody asks for
    uint32_t firmwareBefore = 201;
    Bytes calibrationMap = Bytes(32, 0);
    Bytes eeprom = Bytes(256, 0);
    // Per request code: the payload to answer instead (empty: no answer), or a bad checksum.
    std::map<uint8_t, Bytes> answerWith;
    std::set<uint8_t> badChecksum;

    // Record.
    int accessSeen = 0;
    int autobaudSeen = 0;
    int autobaudBaud = 0;
    struct Request {
        Bytes payload;
        int baud;
    };
    std::vector<Request> requests; // bootloader requests in order
    std::vector<Bytes> appFrames;  // QL2 frames to the application
    bool started = false;          // told to start the new application
    size_t seen = 0;               // line events read so far
    std::vector<Bytes> pending;    // answers to deliver after the tick

    // Reads the update's new writes and queues the answers.
    void look();
    std::vector<Bytes> requestsOf(uint8_t code) const;

  private:
    void bootloader(const Bytes& payload, int baud);
    void answer(uint8_t code, Bytes payload);
};

// A test with a fake QL3 on the line, ticked the way the gateway ticks a running update.
class Ql3BoxTest : public UpdTest {
  protected:
    void SetUp() override;
    // One tick: the frame handler's, the update's (`updateTick`), the box's answers, the loop's
    // update step.
    void tick();
    // Ticks until `finished` is true; the ticks it took.
    int runUntil(const std::function<bool()>& finished, int limit = 4000);
    void runUntilLogged(const std::string& text, int limit = 2000);
    static bool logged(const std::string& text);

    FakeQl3 box;
    void (*updateTick)() = nullptr;
};

} // namespace updtest
