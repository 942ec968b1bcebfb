/*
 * Builds and parses frames on the test side and moves them over a serial device. Request bytes go
 * from the hex or frame helper through write, and answers come back through readFrame, which takes
 * the length from the first byte and reads the rest. The descriptor is non-blocking, so waiting
 * happens in poll, bounded by a deadline. The frame helper computes its checksum without the
 * simulator's encoder, so an error there cannot cancel itself out.
 */
#include "test_port.hpp"

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <unistd.h>

namespace ql2simtest {

Bytes hex(const std::string& text) {
    Bytes out;
    std::stringstream ss(text);
    std::string item;
    // A word that is not hexadecimal makes stoul throw.
    while (ss >> item)
        out.push_back(static_cast<uint8_t>(std::stoul(item, nullptr, 16)));
    return out;
}

std::string hex(const Bytes& bytes) {
    std::string s;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        if (!s.empty())
            s += ' ';
        s += buf;
    }
    return s;
}

Bytes frame(const Bytes& payload) {
    Bytes f{static_cast<uint8_t>(payload.size())};
    f.insert(f.end(), payload.begin(), payload.end());
    unsigned sum = 0;
    for (uint8_t b : f)
        sum += b;
    // For 02 FF 56 the sum is 0x157, giving 0xA9. A sum ending in 00 gives 0x100, which the cast
    // turns into 0.
    f.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    return f;
}

TestPort::TestPort(const std::string& path, speed_t speed) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd_)
        setSpeed(speed);
}

TestPort::~TestPort() = default;

void TestPort::setSpeed(speed_t speed) {
    termios t{};
    ::tcgetattr(fd_.get(), &t);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    ::tcsetattr(fd_.get(), TCSANOW, &t);
}

void TestPort::write(const Bytes& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else
            break;
    }
}

Bytes TestPort::read(size_t n, std::chrono::milliseconds timeout) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        // A timeout or an interrupted poll goes back to the deadline check.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        uint8_t buf[64];
        // Never asks for more than is missing, so the next frame's bytes stay queued for the next
        // call.
        const ssize_t got = ::read(fd_.get(), buf, std::min(sizeof buf, n - out.size()));
        if (got > 0)
            out.insert(out.end(), buf, buf + got);
    }
    return out;
}

Bytes TestPort::readFrame(std::chrono::milliseconds timeout) {
    Bytes f = read(1, timeout);
    if (f.empty())
        return f;
    // Bit 7 marks status bytes and is no part of the length: 0x84 means 4 bytes plus the checksum.
    // The timeout starts anew here.
    const Bytes rest = read((f[0] & 0x7Fu) + 1u, timeout);
    f.insert(f.end(), rest.begin(), rest.end());
    return f;
}

} // namespace ql2simtest
