#pragma once
// Inside of the simulator: the byte receiver and the box model, free of threads and descriptors
// so that unit tests and the fuzzer can drive them with byte buffers.

#include "sim/ql2/ql2_sim.hpp"

#include <optional>
#include <string>
#include <vector>

namespace ql2sim::detail {

// The longest payload a host frame carries (a transmit message holds 21 payload bytes).
inline constexpr uint8_t kMaxRxPayload = 21;
// The longest payload the box sends; a host receive buffer holds 20.
inline constexpr uint8_t kMaxTxPayload = 20;

// Assembles received bytes into frames. Bytes that cannot start a frame and frames that stay
// incomplete for too long come out as Bad frames.
class Receiver {
  public:
    struct Event {
        Bytes bytes;
        bool complete = false; // false: stray bytes or a truncated frame
        std::string why;
        Clock::time_point start;
    };

    void feed(uint8_t byte, Clock::time_point now, std::vector<Event>& out);
    // Drops a frame that started more than `timeoutMs` before `now`.
    void expire(Clock::time_point now, unsigned timeoutMs, std::vector<Event>& out);
    std::optional<Clock::time_point> deadline(unsigned timeoutMs) const;
    void reset();

  private:
    Bytes frame_;
    Bytes stray_;
    Clock::time_point start_{};
    void flushStray(std::vector<Event>& out);
};

// Fills kind, letter, code and text of a frame from its bytes (length byte .. checksum), and
// tells whether its checksum is right (QL2 checksum for 0xFF frames, the raw NX.Bus checksum
// for the others).
bool classify(RxFrame& frame);

// A readable description of a classified frame ("'V' get version", "monx 'X' read setting 5").
std::string describe(const RxFrame& frame);

// One frame the box sends in answer.
struct Answer {
    Bytes payload;
    bool status = false; // sent with the two status bytes (bit 7 of the length byte)
    std::string text;
};

// The box's reaction to a received frame whose checksum was right; it may change `system`.
std::vector<Answer> boxHandle(System& system, const RxFrame& frame);

// The DC info frame of the master, used as bus traffic in unsolicited frames.
Bytes busTrafficPayload(const System& system);

// Baud rate of a termios speed code, 0 when unknown.
unsigned baudOfSpeed(unsigned speedCode);

} // namespace ql2sim::detail
