/*
 * Checks that a descriptor's owner closes it when it is destroyed or takes over another, and that
 * moving or releasing gives up ownership, by probing real pipe ends after each step.
 */
#include "plt/nx_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing; it fails once the
// number is closed.
bool isOpen(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(NxFd, ClosesOnceWhenOwnerGoesOrTakesAnother) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        NxFd a(fds[0]);
        NxFd b(fds[1]);
        EXPECT_TRUE(a.valid());
        NxFd moved(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(moved.get(), fds[0]);
        b = std::move(moved); // b's old descriptor closes, b now holds fds[0]
        EXPECT_FALSE(isOpen(fds[1]));
        EXPECT_TRUE(isOpen(fds[0]));
        EXPECT_EQ(b.get(), fds[0]);
    }
    EXPECT_FALSE(isOpen(fds[0]));
}

TEST(NxFd, ReleaseHandsTheDescriptorOver) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    int kept;
    {
        NxFd a(fds[0]);
        NxFd b(fds[1]);
        kept = a.release();
        EXPECT_FALSE(a);
    }
    EXPECT_TRUE(isOpen(kept));
    EXPECT_FALSE(isOpen(fds[1]));
    ::close(kept);
}

} // namespace
