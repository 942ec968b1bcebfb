#include "sim/can/vbus/vbus_hub.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace vbus {

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

Hub::~Hub() {
    if (record_ != nullptr)
        std::fclose(record_);
    if (listen_)
        ::unlink(options_.socket.c_str());
}

void Hub::log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

bool Hub::listen(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr)
            *error = why + ": " + std::strerror(errno);
        return false;
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (options_.socket.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return fail("socket path " + options_.socket);
    }
    std::memcpy(addr.sun_path, options_.socket.c_str(), options_.socket.size() + 1);
    // A socket left by a hub that died is taken over; any other file is left alone.
    struct stat st {};
    if (::lstat(options_.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(options_.socket.c_str());
    NxFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd)
        return fail("socket");
    if (bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind " + options_.socket);
    if (::listen(fd.get(), 64) != 0)
        return fail("listen");
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail("pipe");
    wakeRead_.reset(pipeFds[0]);
    wakeWrite_.reset(pipeFds[1]);
    if (!options_.recordPath.empty()) {
        record_ = std::fopen(options_.recordPath.c_str(), "w");
        if (record_ == nullptr)
            return fail("record file " + options_.recordPath);
    }
    listen_ = std::move(fd);
    start_ = monotonicUs();
    return true;
}

void Hub::stop() {
    stop_ = true;
    if (wakeWrite_) {
        const char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &c, 1);
    }
}

HubStats Hub::stats() const {
    return stats_;
}

void Hub::accept() {
    for (;;) {
        NxFd fd(accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!fd)
            return;
        // Room for bursts: a member that reads late should not make others lose frames.
        int size = 1 << 20;
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        auto m = std::make_unique<Member>();
        m->fd = std::move(fd);
        m->id = nextId_++;
        members_.push_back(std::move(m));
    }
}

bool Hub::readFrom(Member& m) {
    for (;;) {
        uint8_t buf[kPacketSize + 1];
        const ssize_t n = recv(m.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        const auto p = decode(buf, static_cast<size_t>(n));
        if (!p) {
            log("member %d: bad packet of %zd bytes ignored", m.id, n);
            continue;
        }
        if (p->type == PacketType::Hello) {
            m.joined = true;
            m.channel = p->channel;
            log("member %d joined channel %u", m.id, m.channel);
            Packet welcome;
            welcome.type = PacketType::Welcome;
            welcome.channel = m.channel;
            m.out.push_back(welcome);
            flush(m);
        } else if (p->type == PacketType::Frame && m.joined) {
            Packet f = *p;
            f.channel = m.channel;
            f.frame.stamp = monotonicUs();
            take(m.id, f);
        }
    }
}

void Hub::take(int from, Packet p) {
    ++stats_.received;
    if (options_.dropEvery != 0 && stats_.received % options_.dropEvery == 0) {
        ++stats_.dropped;
        if (options_.verbose)
            log("dropped %s", dumpLine('x', p.frame, p.frame.stamp - start_).c_str());
        return;
    }
    if (options_.delayMs != 0) {
        held_.push_back(Held{p.frame.stamp + options_.delayMs * 1000u, from, p});
        return;
    }
    relay(from, p);
}

void Hub::relay(int from, const Packet& p) {
    if (record_ != nullptr) {
        std::fprintf(record_, "%s\n", dumpLine('<', p.frame, p.frame.stamp - start_).c_str());
        std::fflush(record_);
    }
    if (options_.verbose)
        log("member %d: %s", from, dumpLine('<', p.frame, p.frame.stamp - start_).c_str());
    for (auto& m : members_) {
        if (m->id == from || !m->joined || m->channel != p.channel)
            continue;
        if (m->out.size() >= options_.queueLimit) {
            ++stats_.overflow;
            if (!m->overflowLogged)
                log("member %d does not read: frames lost", m->id);
            m->overflowLogged = true;
            continue;
        }
        m->out.push_back(p);
        ++stats_.relayed;
        flush(*m);
    }
}

void Hub::flush(Member& m) {
    while (!m.out.empty()) {
        if (!sendPacket(m.fd.get(), m.out.front(), true))
            return; // full (or gone: the read side notices)
        m.out.pop_front();
    }
}

int Hub::run() {
    std::vector<pollfd> fds;
    while (!stop_) {
        fds.clear();
        fds.push_back({listen_.get(), POLLIN, 0});
        fds.push_back({wakeRead_.get(), POLLIN, 0});
        for (auto& m : members_)
            fds.push_back(
                {m->fd.get(), static_cast<short>(POLLIN | (m->out.empty() ? 0 : POLLOUT)), 0});
        int timeout = -1;
        if (!held_.empty()) {
            const uint64_t now = monotonicUs();
            timeout = held_.front().due > now
                          ? static_cast<int>((held_.front().due - now + 999) / 1000)
                          : 0;
        }
        const int r = poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            log("poll: %s", std::strerror(errno));
            return 1;
        }
        const uint64_t now = monotonicUs();
        while (!held_.empty() && held_.front().due <= now) {
            Held h = held_.front();
            held_.pop_front();
            relay(h.from, h.packet);
        }
        if (fds[1].revents & POLLIN) {
            char buf[16];
            while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
            }
        }
        // Members in the order they joined; each is read dry before the next, which gives the
        // one order that every receiver sees.
        std::vector<int> gone;
        for (size_t i = 2; i < fds.size(); ++i) {
            Member& m = *members_[i - 2];
            if (fds[i].revents & POLLOUT)
                flush(m);
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) && !readFrom(m))
                gone.push_back(m.id);
        }
        for (int id : gone) {
            for (auto it = members_.begin(); it != members_.end(); ++it) {
                if ((*it)->id == id) {
                    log("member %d left", id);
                    members_.erase(it);
                    break;
                }
            }
        }
        if (fds[0].revents & POLLIN)
            accept();
    }
    return 0;
}

} // namespace vbus
