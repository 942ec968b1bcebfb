// The host end of a simulated NX.Direct port for the simulator's own tests: opens the pty
// slave, writes frames and splits what arrives into TEXT blocks and HEX lines. Deliberately
// plain and separate from any gateway code.
#pragma once

#include "plt/nx_fd.hpp"

#include <chrono>
#include <cstdint>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

struct PtyItem {
    bool hex = false;  // a HEX line (from ':' up to the line feed, excluded)
    std::string bytes; // a TEXT block: from its first "\r\n" up to and including the checksum byte
};

class PtyPeer {
  public:
    static constexpr std::chrono::milliseconds kWait{2000};

    explicit PtyPeer(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
        if (fd_) {
            termios tio{};
            ::tcgetattr(fd_.get(), &tio);
            ::cfmakeraw(&tio);
            ::tcsetattr(fd_.get(), TCSANOW, &tio);
        }
    }
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    bool ok() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

    bool write(const std::string& bytes) {
        return ::write(fd_.get(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Next TEXT block or HEX line, or none at the deadline or the end of the port.
    std::optional<PtyItem> next(std::chrono::milliseconds timeout = kWait) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (auto item = take()) {
                return item;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !fill(static_cast<int>(left.count()))) {
                return std::nullopt;
            }
        }
    }

    std::optional<std::string> nextBlock(std::chrono::milliseconds timeout = kWait) {
        return nextOf(false, timeout);
    }
    std::optional<std::string> nextHex(std::chrono::milliseconds timeout = kWait) {
        return nextOf(true, timeout);
    }

    // Reads once with a deadline; false at the deadline or when the port has gone.
    bool fill(int timeoutMs) {
        pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, timeoutMs) <= 0) {
            return false;
        }
        char buf[4096];
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(buf, static_cast<size_t>(n));
        return true;
    }
    bool eof() const { return eof_; }
    std::string& buffer() { return buf_; }

  private:
    // The next item of one kind; items of the other kind on the way are skipped.
    std::optional<std::string> nextOf(bool hex, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto item = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!item) {
                return std::nullopt;
            }
            if (item->hex == hex) {
                return item->bytes;
            }
        }
        return std::nullopt;
    }

    std::optional<PtyItem> take() {
        static const std::string kTail = "\r\nChecksum\t";
        while (!buf_.empty()) {
            if (buf_[0] == ':') {
                const size_t lf = buf_.find('\n');
                if (lf == std::string::npos) {
                    return std::nullopt;
                }
                PtyItem item{.hex = true, .bytes = buf_.substr(0, lf)};
                buf_.erase(0, lf + 1);
                return item;
            }
            if (buf_.compare(0, 2, "\r\n") == 0 || buf_.size() < 2) {
                const size_t tail = buf_.find(kTail);
                if (tail == std::string::npos || buf_.size() < tail + kTail.size() + 1) {
                    return std::nullopt;
                }
                const size_t end = tail + kTail.size() + 1;
                PtyItem item{.hex = false, .bytes = buf_.substr(0, end)};
                buf_.erase(0, end);
                return item;
            }
            buf_.erase(0, 1); // not at the start of a block or a frame
        }
        return std::nullopt;
    }

    NxFd fd_;
    bool eof_ = false;
    std::string buf_;
};

// The protocol's rule: all bytes of a block, checksum byte included, add up to 0 modulo 256.
inline bool blockSumIsZero(const std::string& block) {
    unsigned sum = 0;
    for (const char c : block) {
        sum += static_cast<unsigned char>(c);
    }
    return (sum & 0xFF) == 0;
}

// Label and value pairs of a block, the checksum field left out.
inline std::vector<std::pair<std::string, std::string>> blockFields(const std::string& block) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    while (pos + 2 <= block.size() && block.compare(pos, 2, "\r\n") == 0) {
        pos += 2;
        const size_t tab = block.find('\t', pos);
        if (tab == std::string::npos) {
            break;
        }
        std::string label = block.substr(pos, tab - pos);
        if (label == "Checksum") {
            break;
        }
        const size_t end = block.find("\r\n", tab);
        out.emplace_back(std::move(label), block.substr(tab + 1, end - tab - 1));
        pos = end == std::string::npos ? block.size() : end;
    }
    return out;
}
