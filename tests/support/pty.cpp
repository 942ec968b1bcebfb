/*
 * Opens a pseudo-terminal and gives the test timed reads and writes on its master side. The
 * constructor leaves the master non-blocking, and write, read and readSome depend on that: they
 * try the transfer or poll first, and wait in poll within a time limit. A failed setup shows in
 * ok(), not as an exception.
 */
#include "tests/support/pty.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace nxtest {

using Clock = std::chrono::steady_clock;

PtyPair::PtyPair() {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    master_.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    // Returning early leaves slave_ unset, which makes ok() false.
    if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0)
        return;
    char name[128];
    if (ptsname_r(master_.get(), name, sizeof name) != 0)
        return;
    slavePath_ = name;
    slave_.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave_.valid())
        return;
    termios tio{};
    if (tcgetattr(slave_.get(), &tio) == 0) {
        cfmakeraw(&tio);
        tcsetattr(slave_.get(), TCSANOW, &tio);
    }
    fcntl(master_.get(), F_SETFL, fcntl(master_.get(), F_GETFL) | O_NONBLOCK);
}

PtyPair::~PtyPair() {
    closeSlave();
    closeMaster();
}

bool PtyPair::write(std::string_view bytes) {
    // Limits the whole call to about five seconds, so a program that stops reading its port fails
    // the test instead of hanging it.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (Clock::now() >= deadline)
            return false;
        pollfd p{master_.get(), POLLOUT, 0};
        poll(&p, 1, 100);
    }
    return true;
}

std::string PtyPair::read(size_t count, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    std::string got;
    char buf[4096];
    while (got.size() < count && master_.valid()) {
        // Asks for no more than is missing, so bytes beyond count stay in the terminal for the
        // next read.
        const ssize_t n = ::read(master_.get(), buf, std::min(sizeof buf, count - got.size()));
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        // A real error ends the read, and what came before it is still returned.
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Checked after a read that found nothing, so a zero timeout still collects waiting bytes.
        if (left <= 0)
            break;
        pollfd p{master_.get(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(left));
    }
    return got;
}

std::string PtyPair::readSome(std::chrono::milliseconds timeout) {
    pollfd p{master_.get(), POLLIN, 0};
    if (!master_.valid() || poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return {};
    // Takes up to 4096 bytes that are already there, without a second wait.
    return read(4096, std::chrono::milliseconds(0));
}

void PtyPair::closeMaster() {
    master_.reset();
}

void PtyPair::closeSlave() {
    slave_.reset();
}

} // namespace nxtest
