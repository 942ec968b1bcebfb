#pragma once
// An owned file descriptor: closed exactly once, when its owner goes or takes another. Serial
// ports, reader threads, cache and GPIO files, CAN sockets and the simulators all hold their
// descriptors in one of these, so that no early return leaks one and none is closed twice.

#include <unistd.h>

#include <utility>

class NxFd {
  public:
    NxFd() = default;
    explicit NxFd(int fd) : fd_(fd) {}
    ~NxFd() { reset(); }
    NxFd(const NxFd&) = delete;
    NxFd& operator=(const NxFd&) = delete;
    NxFd(NxFd&& other) noexcept : fd_(other.release()) {}
    NxFd& operator=(NxFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }

    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

    // Closes the current descriptor, if any, and takes `fd`.
    void reset(int fd = -1) {
        const int old = std::exchange(fd_, fd);
        if (old >= 0) {
            ::close(old);
        }
    }

  private:
    int fd_ = -1;
};
