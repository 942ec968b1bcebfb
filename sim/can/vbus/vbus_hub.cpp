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
#include <ctime>

#include <algorithm>

namespace vbus {

namespace {
int64_t realtimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}
} // namespace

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
        // The kernel stamps every frame as it is sent: the hub relays in that order.
        const int on = 1;
        setsockopt(fd.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        auto m = std::make_unique<Member>();
        m->fd = std::move(fd);
        m->id = nextId_++;
        members_.push_back(std::move(m));
    }
}

bool Hub::readFrom(Member& m, int64_t* cutNs) {
    // A member that sends faster than the hub relays must not keep it here: one pass takes a
    // bounded number of its frames.
    constexpr unsigned kBatch = 64;
    constexpr unsigned kPerPass = 4 * kBatch;
    uint8_t bufs[kBatch][kPacketSize + 1];
    alignas(cmsghdr) char ctrl[kBatch][CMSG_SPACE(sizeof(timespec))];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (unsigned taken = 0; taken < kPerPass;) {
        for (unsigned i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_control = ctrl[i];
            msgs[i].msg_hdr.msg_controllen = sizeof ctrl[i];
        }
        const int n = recvmmsg(m.fd.get(), msgs, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        int64_t lastNs = 0;
        for (int i = 0; i < n; ++i) {
            const size_t len = msgs[i].msg_len;
            if (len == 0)
                return false; // end of file: the member left
            const auto p = decode(bufs[i], len);
            if (!p) {
                log("member %d: bad packet of %zu bytes ignored", m.id, len);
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
                int64_t sentNs = *cutNs; // unstamped: as sent now
                for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c != nullptr;
                     c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                        sentNs = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
                    }
                }
                Packet f = *p;
                f.channel = m.channel;
                incoming_.push_back(Incoming{sentNs, m.id, f});
                lastNs = sentNs;
            }
        }
        taken += static_cast<unsigned>(n);
        if (static_cast<unsigned>(n) < kBatch)
            return true; // nothing more waiting
        if (taken >= kPerPass && lastNs != 0 && lastNs < *cutNs)
            *cutNs = lastNs;
    }
    return true;
}

void Hub::relayIncoming(int64_t cutNs) {
    if (incoming_.empty())
        return;
    // Each member's frames are in its order already; the stamps interleave the members.
    std::stable_sort(incoming_.begin(), incoming_.end(),
                     [](const Incoming& a, const Incoming& b) { return a.sentNs < b.sentNs; });
    // The wall clock read between two readings of the monotonic one, so that a send stamp
    // turns into a monotonic one within a microsecond or two.
    int64_t realNow = 0;
    uint64_t monoNow = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const uint64_t before = monotonicUs();
        realNow = realtimeNs();
        monoNow = monotonicUs();
        if (monoNow - before <= 2)
            break;
    }
    size_t done = 0;
    for (; done < incoming_.size() && incoming_[done].sentNs <= cutNs; ++done) {
        Incoming& in = incoming_[done];
        // The send stamp on the monotonic clock of the bus, never ahead of now nor behind the
        // frame before it (the wall clock may have been set in between).
        const int64_t ageUs = std::max<int64_t>(0, (realNow - in.sentNs) / 1000);
        uint64_t stamp = static_cast<uint64_t>(ageUs) < monoNow ? monoNow - ageUs : 0;
        stamp = std::max(stamp, lastStamp_);
        lastStamp_ = stamp;
        in.packet.frame.stamp = stamp;
        take(in.from, in.packet);
    }
    incoming_.erase(incoming_.begin(), incoming_.begin() + static_cast<ptrdiff_t>(done));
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
    if (record_)
        std::fprintf(record_.get(), "%s\n", dumpLine('<', p.frame, p.frame.stamp - start_).c_str());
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
        // Sent with the rest of the pass (flushDue), or when a full member has room again.
        m->out.push_back(p);
        ++stats_.relayed;
        if (gatherSince_ == 0)
            gatherSince_ = monotonicUs();
    }
}

// Everything waiting for the member in as few calls as it takes: one wake-up of the member and
// one call of the hub for a pass's frames, not one for each.
void Hub::flush(Member& m) {
    constexpr size_t kBatch = 64;
    uint8_t bufs[kBatch][kPacketSize];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    while (!m.out.empty()) {
        const size_t n = std::min(kBatch, m.out.size());
        for (size_t i = 0; i < n; ++i) {
            encode(m.out[i], bufs[i]);
            iov[i] = {bufs[i], kPacketSize};
            msgs[i] = mmsghdr{};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent =
            sendmmsg(m.fd.get(), msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0) {
            m.full = true; // full (or gone: the read side notices)
            return;
        }
        m.out.erase(m.out.begin(), m.out.begin() + sent);
        if (static_cast<size_t>(sent) < n) {
            m.full = true; // the rest when it has room
            return;
        }
    }
    m.full = false;
}

void Hub::flushAll() {
    for (auto& m : members_)
        if (!m->out.empty() && !m->full)
            flush(*m);
    gatherSince_ = 0;
}

int Hub::flushDue(uint64_t nowUs) {
    if (gatherSince_ == 0)
        return -1;
    // A member's batch that fills one send goes at once: waiting longer only delays frames.
    constexpr size_t kFullBatch = 64;
    bool fullBatch = false;
    for (auto& m : members_)
        fullBatch = fullBatch || (!m->full && m->out.size() >= kFullBatch);
    const uint64_t due = gatherSince_ + options_.gatherUs;
    if (options_.gatherUs == 0 || fullBatch || nowUs >= due) {
        flushAll();
        return -1;
    }
    return static_cast<int>((due - nowUs + 999) / 1000);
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
    epoll_event events[64];
    int gatherTimeout = -1; // until the deliveries gathered are due
    while (!stop_) {
        for (; watched < members_.size(); ++watched)
            watch(members_[watched]->fd.get(), EPOLLIN, EPOLL_CTL_ADD);
        // Members whose socket was full wait for room.
        for (auto& m : members_) {
            const bool out = m->full;
            if (out != m->watchingOut) {
                watch(m->fd.get(), EPOLLIN | (out ? EPOLLOUT : 0u), EPOLL_CTL_MOD);
                m->watchingOut = out;
            }
        }
        int timeout = gatherTimeout;
        if (!incoming_.empty()) {
            timeout = 0; // frames sent after the last pass's cut: the next pass takes them
        } else if (!held_.empty()) {
            const uint64_t now = monotonicUs();
            const int heldMs = held_.front().due > now
                                   ? static_cast<int>((held_.front().due - now + 999) / 1000)
                                   : 0;
            timeout = timeout < 0 ? heldMs : std::min(timeout, heldMs);
        }
        int n = epoll_wait(ep.get(), events, 64, timeout);
        // The cut of this pass: everything sent before it is in the members' sockets, and the
        // set, asked again after it, reports every member that has something (the set is
        // level-triggered). A frame sent after the cut may have been sent after one that is
        // not read yet: it waits for the next pass.
        const int64_t cutAt = realtimeNs();
        if (n > 0)
            n = epoll_wait(ep.get(), events, 64, 0);
        int64_t cutNs = cutAt;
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
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !readFrom(*m, &cutNs))
                gone.push_back(m->id);
        }
        relayIncoming(cutNs);
        gatherTimeout = flushDue(monotonicUs());
        if (record_)
            std::fflush(record_.get()); // the record is up to date whatever the members get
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
