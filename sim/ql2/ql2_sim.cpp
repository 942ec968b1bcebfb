// The simulator: pseudo-terminal, serving thread, faults, timing and the record.
#include "sim/ql2/ql2_sim.hpp"

#include "sim/ql2/ql2_sim_box.hpp"

#include "plt/nx_fd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace ql2sim {

namespace {

// Time the bytes take on a line of `baud` with start and stop bit.
Clock::duration wireTime(size_t bytes, unsigned baud) {
    // baud() returns 0 when the port's settings cannot be read. Zero time then sends without
    // pacing and keeps the 0 out of the division below.
    if (baud == 0)
        return Clock::duration::zero();
    // Ten bits per byte, multiplied out before dividing so that no fraction is lost early: 7 bytes
    // at 2400 baud are 70 bits, about 29.17 ms.
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(bytes) * 10 * 1000000000LL / baud));
}

// One frame on its way to the host. `due` is the earliest time it may go out, and `order` keeps
// frames with the same `due` in the order they were queued.
struct OutItem {
    Clock::time_point due;
    uint64_t order = 0;
    Bytes bytes;
    std::string text;
    bool unsolicited = false;
};

// The password bytes of ':' frames (frame bytes 4 to 11) stay out of the log.
std::string logDump(const RxFrame& f) {
    const std::string dump = dumpBytes(f.bytes);
    if (f.kind != FrameKind::Monx || f.code != ':')
        return dump;
    std::string out;
    size_t pos = 0;
    // Token i of the dump stands for frame byte i, so masking by index relies on dumpBytes()
    // separating bytes by single spaces. After the last token `pos` is dump.size() + 1, which ends
    // the loop.
    for (size_t i = 0; pos <= dump.size(); ++i) {
        size_t end = dump.find(' ', pos);
        if (end == std::string::npos)
            end = dump.size();
        if (!out.empty())
            out += ' ';
        out += (i >= 4 && i < 12) ? "**" : dump.substr(pos, end - pos);
        pos = end + 1;
    }
    return out;
}

// The first record entry after `afterSeq` that satisfies `pred`, waiting on `cv` until
// `deadline`.
template <typename Record, typename Pred>
std::optional<Record> waitIn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             const std::deque<Record>& records, const Pred& pred,
                             Clock::time_point deadline, uint64_t afterSeq) {
    // The caller holds `lock`; the wait releases it, and meanwhile the deque may grow, be trimmed
    // or be cleared. So each wake-up scans again from the front, and the result is a copy that
    // outlives the lock.
    for (;;) {
        for (const Record& r : records)
            if (r.seq > afterSeq && (!pred || pred(r)))
                return r;
        // The scan after a timeout catches an entry that joined the record just as the deadline
        // passed.
        if (cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (const Record& r : records)
                if (r.seq > afterSeq && (!pred || pred(r)))
                    return r;
            return std::nullopt;
        }
    }
}

} // namespace

// State shared by the callers' threads and the serving thread, guarded by `mu`. Host bytes go
// through `receiver` to received(), whose answers enter `pending` through answer() and enqueue().
// runTimers() moves due items by way of `line` (wire timing) or directly to commit(), which
// records them and fills `wbuf` for the master side.
struct Sim::Impl {
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    System sys;
    std::vector<std::pair<int, Fault>> faults;
    int nextFaultId = 1;
    bool silent = false;
    std::deque<RxFrame> rx;
    std::deque<TxFrame> tx;
    uint64_t rxSeq = 0;
    uint64_t txSeq = 0;
    size_t recordLimit = 100000;
    std::function<void(const std::string&)> log;
    std::shared_ptr<LineTap> tap;

    // The wake pipe gets the serving thread out of ppoll() when another thread has queued output,
    // changed the system or asked it to stop.
    NxFd master, slave, wakeRead, wakeWrite;
    std::string path;
    std::thread thread;
    bool stopping = false;
    Clock::time_point started;

    detail::Receiver receiver;
    std::vector<OutItem> pending; // by due time, then order
    std::deque<OutItem> line;     // wire timing: waiting for the line
    // `lineHeadAt` means something only while this is true. The time is fixed once per frame;
    // working it out again on each pass would keep pushing it into the future.
    bool lineHeadScheduled = false;
    Clock::time_point lineHeadAt{};
    Clock::time_point lineFree{};
    // Wire timing, host to box: when the host's last frame has fully arrived on a line of the
    // port's speed. Frames written back to back queue on that line.
    Clock::time_point hostLineFree{};
    // Bytes already recorded as sent that the pseudo-terminal has not taken yet.
    Bytes wbuf;
    // The default time point means that no status frame is scheduled.
    Clock::time_point nextStatus{};
    Clock::time_point lastAnswerDue{};
    uint64_t outOrder = 0;

    void wake() {
        // The write end does not block, so this may be called with `mu` held. If the pipe is full
        // the write fails, but then unread bytes are already there to wake the thread. Without a
        // pipe the call does nothing.
        const uint8_t b = 1;
        if (wakeWrite.get() >= 0)
            (void)!::write(wakeWrite.get(), &b, 1);
    }

    unsigned baud() const {
        // On Linux the master side reports the settings of the slave, so this is the speed the
        // host has set on its port.
        termios t{};
        if (::tcgetattr(master.get(), &t) != 0)
            return 0;
        return detail::baudOfSpeed(static_cast<unsigned>(cfgetispeed(&t)));
    }

    std::string stamp(Clock::time_point t) const {
        char buf[24];
        const double s = std::chrono::duration<double>(t - started).count();
        std::snprintf(buf, sizeof buf, "%9.3f", s);
        return buf;
    }

    void trim() {
        // Sequence numbers stay with their frames, so dropping the oldest does not disturb an
        // `afterSeq` a caller holds.
        while (rx.size() > recordLimit)
            rx.pop_front();
        while (tx.size() > recordLimit)
            tx.pop_front();
    }

    void enqueue(OutItem item) {
        // The box answers one request after the other: an answer held back holds back the
        // answers behind it. Unsolicited frames keep their own time.
        if (!item.unsolicited) {
            // An answer delayed until 100 ms lifts a following answer due at 20 ms to 100 ms as
            // well, so the two cannot swap.
            item.due = std::max(item.due, lastAnswerDue);
            lastAnswerDue = item.due;
        }
        item.order = ++outOrder;
        // The new item has the highest `order` so far, so it lands behind all items with the same
        // `due`: equal times leave first in, first out.
        auto at = std::upper_bound(
            pending.begin(), pending.end(), item, [](const OutItem& a, const OutItem& b) {
                return a.due < b.due || (a.due == b.due && a.order < b.order);
            });
        pending.insert(at, std::move(item));
    }

    void commit(OutItem item, Clock::time_point now, std::vector<std::string>& lines) {
        // The log line and the copy into `wbuf` must come before the record entry, which moves the
        // bytes and the text out of `item`. The recorded time is when the frame enters `wbuf`, not
        // when the host reads it.
        lines.push_back(stamp(now) + " > " + dumpBytes(item.bytes) + "   " + item.text);
        wbuf.insert(wbuf.end(), item.bytes.begin(), item.bytes.end());
        tx.push_back({.seq = ++txSeq,
                      .time = now,
                      .bytes = std::move(item.bytes),
                      .text = std::move(item.text),
                      .unsolicited = item.unsolicited});
        trim();
        changed.notify_all();
    }

    void flushWrites() {
        while (!wbuf.empty()) {
            const ssize_t n = ::write(master.get(), wbuf.data(), wbuf.size());
            if (n <= 0)
                return; // EAGAIN: the host reads slower than we write; wait for POLLOUT
            // A write may take only a part: of 10 bytes it may accept 6, and the loop then tries
            // the remaining 4.
            wbuf.erase(wbuf.begin(), wbuf.begin() + n);
        }
    }

    // Timers: partial frames, periodic status frames, due answers and the paced line.
    void runTimers(Clock::time_point now, std::vector<std::string>& lines) {
        std::vector<detail::Receiver::Event> events;
        // A partial frame that has timed out takes the same way as a received one, so it too gets
        // a record entry and a log line.
        receiver.expire(now, sys.rxTimeoutMs, events);
        for (auto& ev : events)
            received(ev, now, lines);

        if (sys.statusIntervalMs == 0) {
            // Clearing the timer makes a later switch-on wait one full interval instead of firing
            // at once on an old time.
            nextStatus = {};
        } else {
            const auto interval = std::chrono::milliseconds(sys.statusIntervalMs);
            if (nextStatus == Clock::time_point{})
                nextStatus = now + interval;
            if (now >= nextStatus) {
                const Bytes payload =
                    sys.statusPayload.empty() ? detail::busTrafficPayload(sys) : sys.statusPayload;
                enqueue({.due = now,
                         .bytes = encodeStatusFrame(payload, sys.statusBytes),
                         .text = "status frame",
                         .unsolicited = true});
                // Counted from now, not from the missed time: if the thread comes 350 ms late with
                // an interval of 100 ms, one frame goes out, not a burst to catch up.
                nextStatus = now + interval;
            }
        }

        // `pending` is sorted by due time, so the first item that is not due ends the loop. The
        // status frame queued above is due now and can leave in this same pass.
        while (!pending.empty() && pending.front().due <= now) {
            OutItem item = std::move(pending.front());
            pending.erase(pending.begin());
            if (sys.wireTiming)
                line.push_back(std::move(item));
            else
                commit(std::move(item), now, lines);
        }
        // This runs even when wire timing has been switched off meanwhile, so frames already
        // waiting for the line still go out.
        while (!line.empty()) {
            if (!lineHeadScheduled) {
                // A frame is committed when its last byte would have crossed the line: 10 bytes at
                // 9600 baud come about 10.4 ms after the line takes them up.
                lineHeadAt = std::max(now, lineFree) + wireTime(line.front().bytes.size(), baud());
                lineHeadScheduled = true;
            }
            if (now < lineHeadAt)
                break;
            lineFree = lineHeadAt;
            lineHeadScheduled = false;
            OutItem item = std::move(line.front());
            line.pop_front();
            commit(std::move(item), now, lines);
        }
        flushWrites();
    }

    std::optional<Clock::time_point> nextDeadline() const {
        // The earliest time at which runTimers() has work, or nothing, in which case run() polls
        // without a timeout. An unscheduled line head needs no entry, because runTimers() leaves
        // the head scheduled whenever `line` is not empty.
        std::optional<Clock::time_point> t = receiver.deadline(sys.rxTimeoutMs);
        auto take = [&](Clock::time_point c) {
            if (!t || c < *t)
                t = c;
        };
        if (!pending.empty())
            take(pending.front().due);
        if (lineHeadScheduled)
            take(lineHeadAt);
        if (nextStatus != Clock::time_point{})
            take(nextStatus);
        return t;
    }

    void received(const detail::Receiver::Event& ev, Clock::time_point now,
                  std::vector<std::string>& lines) {
        RxFrame f;
        f.seq = ++rxSeq;
        f.time = now;
        f.baud = baud();
        f.bytes = ev.bytes;
        // Taken before the command is handled, since handling it may select another address.
        f.address = sys.selectedAddress;
        bool ok = false;
        if (ev.complete) {
            ok = detail::classify(f);
        } else {
            f.kind = FrameKind::Bad;
            f.text = ev.why;
        }
        f.text = detail::describe(f);
        std::vector<detail::Answer> answers;
        std::vector<Bytes> tapped;
        // The tap is asked first, and only for box commands. Its payloads become ordinary answers
        // without status bytes, so answer() frames them and applies faults to them too.
        if (ok && tap && f.kind == FrameKind::Box && tap->command(sys, f, tapped)) {
            for (Bytes& p : tapped)
                answers.push_back({.payload = std::move(p), .status = false, .text = "loader"});
        } else if (ok) {
            // This comes before faults are looked at, so a change the command makes to the system
            // stands even when its answer is then silenced or spoiled.
            answers = detail::boxHandle(sys, f);
        }
        lines.push_back(stamp(now) + " < " + logDump(f) + "   " + f.text + " [" +
                        std::to_string(f.baud) + " baud]");
        Clock::time_point start = ev.start;
        if (sys.wireTiming) {
            // Two 8-byte frames written together at 9600 baud take 8.33 ms each: the second starts
            // when the first has crossed, and its end lies at 16.67 ms.
            start = std::max(start, hostLineFree);
            hostLineFree = start + wireTime(f.bytes.size(), f.baud);
        }
        // This must precede the push into the record, because answer() still notes the applied
        // faults in `f`. Frames without an answer do not reach it and use up no fault counts.
        if (!answers.empty())
            answer(f, answers, start, now);
        rx.push_back(std::move(f));
        trim();
        changed.notify_all();
    }

    // Applies the faults that match the frame and queues its answers.
    void answer(RxFrame& f, const std::vector<detail::Answer>& answers, Clock::time_point start,
                Clock::time_point now) {
        bool silence = silent;
        bool badChecksum = false;
        long truncateTo = -1;
        unsigned burst = 0;
        Bytes burstPayload;
        unsigned lateMs = 0;
        size_t shortBy = 0;
        for (auto it = faults.begin(); it != faults.end();) {
            Fault& fault = it->second;
            // A fault added with count 0 is skipped but stays in the list. An empty match applies
            // to every answered frame.
            if (fault.count == 0 || (fault.match && !fault.match(f))) {
                ++it;
                continue;
            }
            // Faults of different kinds add up on one answer. Of two of the same kind the later
            // one sets the value: Late 100 and Late 200 give 200 ms, not 300.
            f.faults.push_back(fault.kind);
            switch (fault.kind) {
            case FaultKind::Silence:
                silence = true;
                break;
            case FaultKind::BadChecksum:
                badChecksum = true;
                break;
            case FaultKind::Truncate:
                truncateTo = fault.param;
                break;
            case FaultKind::Burst:
                burst = fault.param ? fault.param : 3;
                burstPayload = fault.payload;
                break;
            case FaultKind::Late:
                lateMs = fault.param;
                break;
            case FaultKind::Short:
                shortBy = fault.param ? fault.param : 1;
                break;
            }
            // Only positive counts run down: a fault with count 1 spoils one answer and is erased,
            // while -1 stays until it is removed.
            if (fault.count > 0 && --fault.count == 0)
                it = faults.erase(it);
            else
                ++it;
        }
        if (silent)
            f.faults.push_back(FaultKind::Silence);
        // The loop above has already run, so counted faults are used up by a silenced answer as
        // well.
        if (silence)
            return;

        // With wire timing the answer waits until the request's last byte would have arrived, and
        // the Late delay is added on top.
        Clock::time_point due = now;
        if (sys.wireTiming)
            due = std::max(due, start + wireTime(f.bytes.size(), f.baud));
        due += std::chrono::milliseconds(lateMs);

        // The burst gets the same due time as the answer but is queued first, so it goes out ahead
        // of it.
        if (burst > 0) {
            const Bytes payload =
                burstPayload.empty() ? detail::busTrafficPayload(sys) : burstPayload;
            for (unsigned i = 0; i < burst; ++i)
                enqueue({.due = due,
                         .bytes = encodeStatusFrame(payload, sys.statusBytes),
                         .text = "burst frame",
                         .unsolicited = true});
        }
        for (const detail::Answer& a : answers) {
            Bytes payload = a.payload;
            // At least one byte is left: a payload of 5 shortened by 2 keeps 3, and one of 2
            // shortened by 2 keeps 1. Framing follows, so length byte and checksum fit the shorter
            // payload.
            if (shortBy > 0)
                payload.resize(payload.size() > shortBy ? payload.size() - shortBy : 1);
            Bytes bytes =
                a.status ? encodeStatusFrame(payload, sys.statusBytes) : encodeFrame(payload);
            std::string text = a.text;
            if (shortBy > 0)
                text += " (short)";
            if (badChecksum) {
                // The checksum is the frame's last byte, and XOR with a non-zero value is certain
                // to change it.
                bytes.back() ^= 0x5A;
                text += " (bad checksum)";
            }
            // -1 means no truncation. Of a 7-byte frame, param 0 keeps 6 bytes, param 3 keeps 3,
            // and param 20 keeps all 7.
            if (truncateTo >= 0) {
                const size_t keep =
                    truncateTo > 0 ? static_cast<size_t>(truncateTo) : bytes.size() - 1;
                bytes.resize(std::min(keep, bytes.size()));
                enqueue({.due = due, .bytes = std::move(bytes), .text = text + " (truncated)"});
                break; // the rest of the answer never comes
            }
            enqueue({.due = due, .bytes = std::move(bytes), .text = std::move(text)});
        }
    }

    void readMaster(Clock::time_point now, std::vector<std::string>& lines) {
        uint8_t buf[256];
        // Reads until nothing is left. The master must be non-blocking, or the last read would
        // hang with `mu` held.
        for (;;) {
            const ssize_t n = ::read(master.get(), buf, sizeof buf);
            if (n <= 0)
                return;
            std::vector<detail::Receiver::Event> events;
            const unsigned rate = tap ? baud() : 0;
            for (ssize_t i = 0; i < n; ++i) {
                LineTap::Output out;
                if (tap && tap->rxByte(sys, buf[i], rate, out)) {
                    // With wire timing the byte has arrived once it crossed the host's line.
                    Clock::time_point due = now;
                    // Each byte the tap takes moves the host's line on by one byte time: at 9600
                    // baud, bytes read together count as arrived about 1.04 ms apart.
                    if (sys.wireTiming)
                        due = hostLineFree = std::max(now, hostLineFree) + wireTime(1, rate);
                    for (const std::string& note : out.notes)
                        lines.push_back(stamp(now) + " * " + note + " [" + std::to_string(rate) +
                                        " baud]");
                    // These bypass answer(), so faults and setSilent() do not touch them. They
                    // still keep their place in the sequence of answers.
                    for (Bytes& w : out.writes)
                        enqueue({.due = due, .bytes = std::move(w), .text = "loader"});
                    continue;
                }
                receiver.feed(buf[i], now, events);
            }
            for (auto& ev : events)
                received(ev, now, lines);
        }
    }

    // Call this without `mu` held. The sink is copied under the lock and called outside it, so a
    // log function may itself use the Sim. Without a sink the lines are dropped.
    void emit(std::vector<std::string>& lines) {
        if (lines.empty())
            return;
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> lock(mu);
            sink = log;
        }
        if (sink)
            for (const std::string& l : lines)
                sink(l);
        lines.clear();
    }

    // Each pass runs the timers and works out the timeout under the lock, polls without it, then
    // locks again to read and write. Answers queued by readMaster() go out in runTimers() of the
    // next pass at the earliest.
    void run() {
        std::vector<std::string> lines;
        for (;;) {
            pollfd fds[2] = {{.fd = master.get(), .events = POLLIN, .revents = 0},
                             {.fd = wakeRead.get(), .events = POLLIN, .revents = 0}};
            timespec ts{};
            timespec* timeout = nullptr;
            {
                std::unique_lock<std::mutex> lock(mu);
                if (stopping)
                    return;
                runTimers(Clock::now(), lines);
                // POLLOUT is asked for only while bytes wait; otherwise a writable master would
                // make ppoll() return at once on every pass.
                if (!wbuf.empty())
                    fds[0].events |= POLLOUT;
                if (auto deadline = nextDeadline()) {
                    // A deadline that has just passed becomes 0, since ppoll() rejects a negative
                    // timeout and that error would end the thread.
                    const auto left = std::max(Clock::duration::zero(), *deadline - Clock::now());
                    const auto ns =
                        std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                    ts.tv_sec = static_cast<time_t>(ns / 1000000000LL);
                    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
                    timeout = &ts;
                }
            }
            emit(lines);
            const int r = ::ppoll(fds, 2, timeout, nullptr);
            // After an interrupting signal both `revents` are 0, so the rest does nothing and the
            // next pass works out a new timeout. Other errors end the thread.
            if (r < 0 && errno != EINTR)
                return;
            {
                std::unique_lock<std::mutex> lock(mu);
                if (fds[1].revents & POLLIN) {
                    uint8_t drain[64];
                    // Empties the pipe, so several wake-ups in a row cost one pass.
                    while (::read(wakeRead.get(), drain, sizeof drain) > 0) {
                    }
                }
                if (fds[0].revents & POLLIN)
                    readMaster(Clock::now(), lines);
                if (fds[0].revents & POLLOUT)
                    flushWrites();
            }
            emit(lines);
        }
    }
};

Sim::Sim(System system) : impl_(std::make_unique<Impl>()) {
    impl_->sys = std::move(system);
}

Sim::~Sim() {
    // The thread works on Impl by reference, so it must be joined before Impl goes away.
    stop();
}

bool Sim::start(std::string* error) {
    auto fail = [&](const char* what) {
        if (error)
            *error = std::string(what) + ": " + std::strerror(errno);
        return false;
    };
    Impl& m = *impl_;
    // The thread stays joinable until stop() joins it, even if run() has returned by itself, so a
    // new start needs a stop() first.
    if (m.thread.joinable()) {
        if (error)
            *error = "already running";
        return false;
    }
    NxFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master.get() < 0)
        return fail("posix_openpt");
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
        return fail("grantpt/unlockpt");
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0)
        return fail("ptsname_r");
    // The simulator keeps the slave open itself, so the line keeps its settings and the
    // master never sees a hang-up between two users of the port.
    NxFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (slave.get() < 0)
        return fail("open slave");
    termios t{};
    // Raw mode matters for binary frames: the default terminal settings would echo bytes back and
    // translate some, such as carriage return to newline.
    if (::tcgetattr(slave.get(), &t) != 0)
        return fail("tcgetattr");
    ::cfmakeraw(&t);
    if (::tcsetattr(slave.get(), TCSANOW, &t) != 0)
        return fail("tcsetattr");
    if (::fcntl(master.get(), F_SETFL, ::fcntl(master.get(), F_GETFL) | O_NONBLOCK) != 0)
        return fail("fcntl");
    int p[2];
    // Both ends are non-blocking: wake() must not hang on a full pipe, nor run() on an empty one
    // while draining it.
    if (::pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0)
        return fail("pipe2");

    // The steps that report an error lie above, so a start that returns false leaves Impl as it
    // was.
    std::lock_guard<std::mutex> lock(m.mu);
    m.master = std::move(master);
    m.slave = std::move(slave);
    m.wakeRead = NxFd(p[0]);
    m.wakeWrite = NxFd(p[1]);
    m.path = name;
    m.stopping = false;
    m.started = Clock::now();
    // Sets the address and the LED countdown as after power-up. The rest of the system keeps the
    // values it had before the start.
    m.sys.selectedAddress = m.sys.boxAddress;
    m.sys.ledInitLeft = m.sys.initLedAnswers;
    m.receiver.reset();
    // The thread starts last and first waits for `mu`, which is held here, so it sees everything
    // set above.
    m.thread = std::thread([&m] { m.run(); });
    return true;
}

void Sim::stop() {
    Impl& m = *impl_;
    {
        // The flag is set before the wake byte is written. If the thread is just about to poll,
        // the byte stays in the pipe and ends that poll at once.
        std::lock_guard<std::mutex> lock(m.mu);
        m.stopping = true;
        m.wake();
    }
    // Joined without the lock, because run() needs `mu` to see the flag. A second stop() finds
    // nothing to join.
    if (m.thread.joinable())
        m.thread.join();
    std::lock_guard<std::mutex> lock(m.mu);
    m.master.reset();
    m.slave.reset();
    m.wakeRead.reset();
    m.wakeWrite.reset();
    // Output not yet written is dropped; the record, the faults and the sequence numbers stay.
    m.pending.clear();
    m.line.clear();
    m.wbuf.clear();
}

std::string Sim::slavePath() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->path;
}

System Sim::system() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->sys;
}

void Sim::modify(const std::function<void(System&)>& change) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    change(impl_->sys);
    // The thread may be polling without a timeout; waking it lets a new status interval, for
    // example, take effect now.
    impl_->wake();
}

namespace {

// The raw value of a device's RAM variable or setting, reached under the simulator's lock.
template <typename Value>
Value* valueOf(System& sys, uint8_t shortAddress, uint8_t id,
               std::map<uint8_t, Value> Device::*map) {
    // The member pointer selects the `ram` or the `settings` map. The result points into the
    // system, so it may be used only while the caller holds the lock.
    Device* d = sys.device(shortAddress);
    if (!d)
        return nullptr;
    auto it = (d->*map).find(id);
    return it == (d->*map).end() ? nullptr : &it->second;
}

} // namespace

bool Sim::setRam(uint8_t shortAddress, uint8_t id, uint16_t value) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // An unknown id yields false and adds no variable to the device.
    RamVar* v = valueOf(impl_->sys, shortAddress, id, &Device::ram);
    if (v)
        v->value = value;
    return v != nullptr;
}

bool Sim::setSetting(uint8_t shortAddress, uint8_t index, uint16_t value) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    Setting* s = valueOf(impl_->sys, shortAddress, index, &Device::settings);
    if (s)
        s->value = value;
    return s != nullptr;
}

std::optional<uint16_t> Sim::ram(uint8_t shortAddress, uint8_t id) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const RamVar* v = valueOf(impl_->sys, shortAddress, id, &Device::ram);
    return v ? std::optional<uint16_t>(v->value) : std::nullopt;
}

std::optional<uint16_t> Sim::setting(uint8_t shortAddress, uint8_t index) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const Setting* s = valueOf(impl_->sys, shortAddress, index, &Device::settings);
    return s ? std::optional<uint16_t>(s->value) : std::nullopt;
}

int Sim::addFault(Fault fault) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    const int id = impl_->nextFaultId++;
    impl_->faults.emplace_back(id, std::move(fault));
    return id;
}

void Sim::removeFault(int id) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto& f = impl_->faults;
    // An id whose fault has already run out matches nothing, and the call has no effect.
    f.erase(std::remove_if(f.begin(), f.end(), [id](const auto& p) { return p.first == id; }),
            f.end());
}

void Sim::clearFaults() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.clear();
    // Also lifts the silence set by setSilent().
    impl_->silent = false;
}

void Sim::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Affects answers to frames still to come; output already queued and unsolicited frames go out
    // all the same.
    impl_->silent = silent;
}

void Sim::sendFrame(const Bytes& payload) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Faults and silence do not apply here, and a delayed answer does not hold the frame back.
    // Called before start(), it stays queued and goes out once the thread runs.
    impl_->enqueue(
        {.due = Clock::now(), .bytes = encodeFrame(payload), .text = "frame", .unsolicited = true});
    impl_->wake();
}

void Sim::sendStatusFrame(const Bytes& payload, std::array<uint8_t, 2> status) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->enqueue({.due = Clock::now(),
                    .bytes = encodeStatusFrame(payload, status),
                    .text = "status frame",
                    .unsolicited = true});
    impl_->wake();
}

void Sim::sendBytes(const Bytes& bytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->enqueue({.due = Clock::now(), .bytes = bytes, .text = "bytes", .unsolicited = true});
    impl_->wake();
}

std::vector<RxFrame> Sim::received() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->rx.begin(), impl_->rx.end()};
}

std::vector<TxFrame> Sim::sent() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return {impl_->tx.begin(), impl_->tx.end()};
}

void Sim::clearRecord() {
    // Sequence numbers run on, so an `afterSeq` taken before the clearing stays usable.
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->rx.clear();
    impl_->tx.clear();
}

uint64_t Sim::lastSeq() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // For use with waitFor(). The sent record has a counter of its own, so this number does not
    // fit waitSent().
    return impl_->rxSeq;
}

void Sim::setRecordLimit(size_t frames) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // With a limit of 0, trim() would drop each frame before a waiting caller could see it.
    impl_->recordLimit = std::max<size_t>(frames, 1);
    impl_->trim();
}

std::optional<RxFrame> Sim::waitFor(const Match& match, std::chrono::milliseconds timeout,
                                    uint64_t afterSeq) const {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(impl_->mu);
    // The record is searched before any waiting, so a frame that came in before the call is found
    // too. Taking lastSeq() before sending a request keeps older matches out.
    return waitIn(lock, impl_->changed, impl_->rx, match, deadline, afterSeq);
}

std::optional<TxFrame> Sim::waitSent(const std::function<bool(const TxFrame&)>& pred,
                                     std::chrono::milliseconds timeout, uint64_t afterSeq) const {
    const auto deadline = Clock::now() + timeout;
    std::unique_lock<std::mutex> lock(impl_->mu);
    return waitIn(lock, impl_->changed, impl_->tx, pred, deadline, afterSeq);
}

size_t Sim::count(const Match& match) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Counts only what is still in the record, not frames that were trimmed or cleared.
    return static_cast<size_t>(std::count_if(impl_->rx.begin(), impl_->rx.end(),
                                             [&](const RxFrame& f) { return !match || match(f); }));
}

void Sim::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The serving thread may be working with its copy of the old function, so that one can still
    // be called shortly after this returns.
    impl_->log = std::move(log);
}

void Sim::setTap(std::shared_ptr<LineTap> tap) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The tap's calls run under the same lock, so it is not exchanged in the middle of one.
    impl_->tap = std::move(tap);
}

} // namespace ql2sim
