#pragma once
// The host side of the simulator's pseudo-terminal for tests: raw bytes in and out, every read
// bounded by a deadline.

#include "plt/nx_fd.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <termios.h>
#include <vector>

namespace ql2simtest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// "07 FF 56 ..." → bytes.
Bytes hex(const std::string& text);
std::string hex(const Bytes& bytes);
// A QL2 frame built on the test side: length byte, payload, checksum making the sum 0.
Bytes frame(const Bytes& payload);

class TestPort {
  public:
    explicit TestPort(const std::string& path, speed_t speed = B2400);
    ~TestPort();
    TestPort(const TestPort&) = delete;
    TestPort& operator=(const TestPort&) = delete;

    bool ok() const { return fd_.valid(); }
    void setSpeed(speed_t speed);
    void write(const Bytes& bytes);
    // Up to `n` bytes: fewer only when the deadline passed first.
    Bytes read(size_t n, std::chrono::milliseconds timeout = 2000ms);
    // One frame as it arrives: length byte, (length & 0x7F) bytes, checksum.
    Bytes readFrame(std::chrono::milliseconds timeout = 2000ms);
    Bytes xfer(const Bytes& request, std::chrono::milliseconds timeout = 2000ms) {
        write(request);
        return readFrame(timeout);
    }

  private:
    NxFd fd_;
};

} // namespace ql2simtest
