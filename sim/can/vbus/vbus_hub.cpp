#include "sim/can/vbus/vbus_hub.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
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
        record_.reset(std::fopen(options_.recordPath.c_str(), "w"));
        if (!record_)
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
    if (record_) {
        std::fprintf(record_.get(), "%s\n", dumpLine('<', p.frame, p.frame.stamp - start_).c_str());
        std::fflush(record_.get());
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
        // A member with frames already waiting is full: its turn comes when it has room.
        const bool waiting = !m->out.empty();
        m->out.push_back(p);
        ++stats_.relayed;
        if (!waiting)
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

// One epoll set: a wake-up costs the ready members only, not a scan of every connection (a
// loaded bus wakes the hub for nearly every frame).
int Hub::run() {
    NxFd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep) {
        log("epoll: %s", std::strerror(errno));
        return 1;
    }
    auto watch = [&](int fd, uint32_t events, int op) {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        return epoll_ctl(ep.get(), op, fd, &ev) == 0;
    };
    watch(listen_.get(), EPOLLIN, EPOLL_CTL_ADD);
    watch(wakeRead_.get(), EPOLLIN, EPOLL_CTL_ADD);
    size_t watched = 0; // members already in the set, in join order
    std::vector<bool> wantsOut;
    epoll_event events[64];
    while (!stop_) {
        for (; watched < members_.size(); ++watched)
            watch(members_[watched]->fd.get(), EPOLLIN, EPOLL_CTL_ADD);
        // Members with frames waiting also wait for room.
        for (auto& m : members_) {
            const bool out = !m->out.empty();
            if (out != m->watchingOut) {
                watch(m->fd.get(), EPOLLIN | (out ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
                m->watchingOut = out;
            }
        }
        int timeout = -1;
        if (!held_.empty()) {
            const uint64_t now = monotonicUs();
            timeout = held_.front().due > now
                          ? static_cast<int>((held_.front().due - now + 999) / 1000)
                          : 0;
        }
        const int n = epoll_wait(ep.get(), events, 64, timeout);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            log("epoll_wait: %s", std::strerror(errno));
            return 1;
        }
        const uint64_t now = monotonicUs();
        while (!held_.empty() && held_.front().due <= now) {
            Held h = held_.front();
            held_.pop_front();
            relay(h.from, h.packet);
        }
        bool accepting = false;
        std::vector<int> gone;
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_.get()) {
                accepting = true;
                continue;
            }
            if (fd == wakeRead_.get()) {
                char buf[16];
                while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
                }
                continue;
            }
            Member* m = nullptr;
            for (auto& c : members_)
                if (c->fd.get() == fd)
                    m = c.get();
            if (m == nullptr)
                continue;
            if (events[i].events & EPOLLOUT)
                flush(*m);
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !readFrom(*m))
                gone.push_back(m->id);
        }
        for (int id : gone) {
            for (auto it = members_.begin(); it != members_.end(); ++it) {
                if ((*it)->id == id) {
                    log("member %d left", id);
                    epoll_ctl(ep.get(), EPOLL_CTL_DEL, (*it)->fd.get(), nullptr);
                    members_.erase(it);
                    --watched;
                    break;
                }
            }
        }
        if (accepting)
            accept();
    }
    return 0;
}

} // namespace vbus
