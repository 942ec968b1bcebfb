/*
 * Runs a simulated serial device on a pseudo-terminal, with one worker thread serving the pty
 * master while callers on other threads steer it. The worker polls the master and a wake pipe,
 * feeds host bytes through the HEX receiver to the device model, writes the replies and sends TEXT
 * blocks on a period. Public methods change the shared state under one mutex, and write to the
 * pipe where the worker has to recompute its wait or act at once. Each HEX frame also goes into a
 * record, and a condition variable wakes callers that wait for a frame or a block count. Log lines
 * are queued under the lock and delivered after it is released.
 */
#include "sim/nxdirect/nxd_sim.hpp"

#include "sim/nxdirect/nxd_sim_device.hpp"

#include "plt/nx_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// A device talks whether anybody listens. Bytes that nobody reads pile up in the pty; more than
// this much unread input means no reader, and the pile is thrown away so that a host opening
// the port later starts with current blocks instead of minutes of old ones.
constexpr int kUnreadLimit = 2048;

// Reads errno, so it must be called straight after the failing call, before anything else can
// overwrite the value.
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Makes any bytes fit on one log line: visible ASCII stays, a line feed becomes a backslash and n,
// and the rest turns into hex, so byte 0x07 reads \x07.
std::string printable(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Plain char may be signed. Without the cast a byte such as 0xE9 would be negative and
        // print as a long sign-extended number.
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", u);
            out += buf;
        }
    }
    return out;
}

// Frames as they are logged: one after the other, without their line feeds.
std::string framesText(std::string_view frames) {
    std::string out;
    size_t pos = 0;
    while (pos < frames.size()) {
        size_t lf = frames.find('\n', pos);
        // A last frame without its line feed is still shown. Taking the end of the text as lf puts
        // pos one past the end, which stops the loop.
        if (lf == std::string_view::npos) {
            lf = frames.size();
        }
        out += (out.empty() ? "" : "  ") + printable(frames.substr(pos, lf - pos));
        pos = lf + 1;
    }
    return out;
}

} // namespace

// State shared by the worker and the public methods. A method whose name ends in Locked expects mu
// to be held by its caller; open() runs before the thread exists and needs no lock.
struct NxdSim::Impl {
    NxdSimOptions opt;
    std::string ptyPath;
    std::string portPath;
    // True only while a link made by this object is in place. It decides who removes the link:
    // closeLocked() clears it, so the destructor does not unlink the path a second time.
    bool linkMade = false;

    mutable std::mutex mu;
    mutable std::condition_variable cv;
    NxdSimDevice device;
    NxFd master;
    NxFd slave; // held open so the pty keeps its raw settings and never hangs up between hosts
    // A pipe that interrupts poll(): wake() writes to one end and run() watches the other. A
    // condition variable could not do this, as the worker sleeps on file descriptors.
    NxFd wakeRead;
    NxFd wakeWrite;
    std::thread thread;
    bool stopping = false;
    // A close takes two steps. closePort() sets closeRequested, then the worker closes the
    // descriptors and sets closed, so the master is not closed while the worker is polling it.
    bool closeRequested = false;
    bool closed = false;
    // Set when run() ends for whatever reason, so that closePort() does not wait for a worker that
    // has gone.
    bool exited = false;

    // Kept at 1 ms or more by start() and setTextPeriod(). A zero period would leave the next
    // block due at all times and the worker would spin.
    std::chrono::milliseconds period{1000};
    Clock::time_point nextBlock;
    uint64_t blocks = 0;
    bool corruptOnce = false;
    bool corruptAll = false;
    bool silent = false;
    unsigned dropCount = 0;
    // Remembers that the drop was already logged, so one long stretch without a reader gives one
    // log line instead of one per flush.
    bool nobodyReading = false;

    NxdSimHexRx rx;
    uint64_t seq = 0;
    // Frames are appended once each and not removed, so the frame with seq n sits at index n - 1.
    std::vector<NxdSimRequest> record;

    // Replies held back by a reply delay, in the order they fall due.
    struct Delayed {
        Clock::time_point due;
        std::string bytes;
    };
    std::vector<Delayed> delayed;

    // Log lines collected under the lock and handed out after it is released.
    std::vector<std::string> pendingLog;

    bool open(std::string* error);
    void run();
    void wake();
    void note(std::string line) { pendingLog.push_back(std::move(line)); }
    void flushLog(std::unique_lock<std::mutex>& lk);
    bool writeLocked(std::string_view bytes);
    void sendBlocksLocked();
    void receiveLocked(const char* data, size_t n);
    void handleLineLocked(const std::string& line, bool overflow, bool abandoned);
    void closeLocked();
    uint32_t lineRateLocked() const;
    void sendDelayedLocked();
};

namespace {

// A speed_t is a code and need not equal the baud rate (on Linux B19200 is 14), hence the table. A
// speed not listed gives 0, which callers treat as unknown.
uint32_t speedValue(speed_t s) {
    switch (s) {
    case B1200:
        return 1200;
    case B2400:
        return 2400;
    case B4800:
        return 4800;
    case B9600:
        return 9600;
    case B19200:
        return 19200;
    case B38400:
        return 38400;
    case B57600:
        return 57600;
    case B115200:
        return 115200;
    case B230400:
        return 230400;
    case B460800:
        return 460800;
    default:
        return 0;
    }
}

} // namespace

// The pty keeps one set of line settings for both ends, so the master reads what the host set.
uint32_t NxdSim::Impl::lineRateLocked() const {
    termios tio{};
    // With the port closed there is no terminal to ask. The 0 returned here differs from any real
    // device rate, so the line then counts as mismatched.
    if (closed || ::tcgetattr(master.get(), &tio) != 0) {
        return 0;
    }
    return speedValue(::cfgetospeed(&tio));
}

void NxdSim::Impl::sendDelayedLocked() {
    const auto now = Clock::now();
    // Only the front entry is tested, so a reply leaves after those queued before it. The loop
    // sends all that have fallen due by the single time taken above.
    while (!delayed.empty() && delayed.front().due <= now) {
        writeLocked(delayed.front().bytes);
        note("tx " + framesText(delayed.front().bytes) + "  (late)");
        delayed.erase(delayed.begin());
    }
}

// Sets up the pty, the wake pipe and the optional link, in that order. On failure it fills error
// and returns false, leaving descriptors already stored in the NxFd members to their owner.
bool NxdSim::Impl::open(std::string* error) {
    const int m = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0) {
        *error = errnoText("posix_openpt");
        return false;
    }
    master.reset(m);
    // The slave cannot be opened until the master has granted and unlocked it, so this comes
    // before the open below.
    if (::grantpt(m) != 0 || ::unlockpt(m) != 0) {
        *error = errnoText("grantpt/unlockpt");
        return false;
    }
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) {
        *error = errnoText("ptsname");
        return false;
    }
    ptyPath = name;
    // O_NOCTTY keeps the pty from becoming the controlling terminal of the process, which would
    // let terminal signals reach it.
    const int s = ::open(name, O_RDWR | O_NOCTTY);
    if (s < 0) {
        *error = errnoText("open pty slave");
        return false;
    }
    slave.reset(s);
    // Raw: no echo of what the device sends, no CR/LF translation of the TEXT blocks.
    termios tio{};
    if (::tcgetattr(s, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::cfsetispeed(&tio, B19200);
        ::cfsetospeed(&tio, B19200);
        ::tcsetattr(s, TCSANOW, &tio);
    }
    ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
    int pipeFds[2];
    // Both ends are non-blocking: wake() must not stall when the pipe is full, and the draining
    // loop in run() must end when it is empty.
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = errnoText("pipe");
        return false;
    }
    wakeRead.reset(pipeFds[0]);
    wakeWrite.reset(pipeFds[1]);
    ::fcntl(m, F_SETFD, FD_CLOEXEC);
    ::fcntl(s, F_SETFD, FD_CLOEXEC);
    portPath = ptyPath;
    // symlink() fails if the path exists, so a leftover link from an earlier run is removed first.
    if (!opt.linkPath.empty()) {
        ::unlink(opt.linkPath.c_str());
        if (::symlink(ptyPath.c_str(), opt.linkPath.c_str()) != 0) {
            *error = errnoText(("symlink " + opt.linkPath).c_str());
            return false;
        }
        linkMade = true;
        portPath = opt.linkPath;
    }
    return true;
}

// The byte's value means nothing. The result can be ignored because a full pipe already holds
// unread bytes that will end the poll.
void NxdSim::Impl::wake() {
    const char c = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeWrite.get(), &c, 1);
}

// Hands the queued lines to the log callback with mu released, so the callback may call methods
// that take the lock. Other threads can change the state meanwhile, so callers must not rely on
// what they read before this call.
void NxdSim::Impl::flushLog(std::unique_lock<std::mutex>& lk) {
    if (pendingLog.empty()) {
        return;
    }
    std::vector<std::string> lines;
    // The swap empties the queue even when no log callback is set; otherwise the lines would pile
    // up for the life of the simulator.
    lines.swap(pendingLog);
    if (!opt.log) {
        return;
    }
    lk.unlock();
    for (const auto& l : lines) {
        opt.log(l);
    }
    lk.lock();
}

// Writes as much as the pty takes and returns true only if all of it went. The master is
// non-blocking, so a full buffer drops the rest instead of stalling with the lock held: if 60 of
// 100 bytes fit, the host gets those 60 and the log reports 40 dropped.
bool NxdSim::Impl::writeLocked(std::string_view bytes) {
    if (closed) {
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(master.get(), bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        note("output dropped: " + std::to_string(bytes.size() - done) + " bytes (" +
             (n < 0 ? std::strerror(errno) : "no room") + ")");
        return false;
    }
    return true;
}

void NxdSim::Impl::sendBlocksLocked() {
    // The bootloader sends no TEXT, and blocks sent at 19200 into a faster line are noise.
    if (!nxdSimBootSendsText(device) || lineRateLocked() != device.boot.rate) {
        return;
    }
    int unread = 0;
    // FIONREAD on the slave counts what the host side has yet to read. The flush comes before the
    // new blocks are written, so at least the current period's blocks stay in the buffer.
    if (::ioctl(slave.get(), FIONREAD, &unread) == 0 && unread > kUnreadLimit) {
        ::tcflush(slave.get(), TCIFLUSH);
        if (!nobodyReading) {
            note("nobody reads the port: unread blocks dropped");
        }
        nobodyReading = true;
    } else {
        nobodyReading = false;
    }
    for (const auto& block : device.blocks) {
        const bool corrupt = corruptAll || corruptOnce;
        // Cleared inside the loop, so a request to corrupt one block spoils only the first of a
        // period that sends several.
        corruptOnce = false;
        const std::string bytes = nxdSimTextBlock(block, corrupt);
        writeLocked(bytes);
        ++blocks;
        if (corrupt) {
            note("sent TEXT block " + std::to_string(blocks) + " with a bad checksum");
        } else if (opt.logBlocks) {
            note("sent TEXT block " + std::to_string(blocks) + ": " + printable(bytes));
        }
    }
    cv.notify_all();
}

// Decodes one received frame, picks its fate and records it. The tests run from the strongest
// reason for silence to the normal answer, and the first that holds wins. Frames left unanswered
// still get a seq and a record entry, so tests can see them.
void NxdSim::Impl::handleLineLocked(const std::string& line, bool overflow, bool abandoned) {
    NxdSimRequest req;
    nxdSimHexDecode(line, overflow, &req);
    req.seq = ++seq;
    req.at = Clock::now();
    std::vector<std::string> what;
    if (abandoned) {
        req.valid = false;
        req.answer = NxdSimAnswer::NoReply;
        what.push_back("frame cut short by a new ':': ignored");
    } else if (silent) {
        req.answer = NxdSimAnswer::Silent;
        what.push_back("silent: not answered");
    } else if (const uint32_t rate = lineRateLocked(); rate != device.boot.rate) {
        req.answer = NxdSimAnswer::WrongRate;
        what.push_back("line at " + std::to_string(rate) + " baud, device at " +
                       std::to_string(device.boot.rate) + ": noise, not answered");
    } else if (dropCount > 0 && device.hex) {
        --dropCount;
        req.answer = NxdSimAnswer::Dropped;
        what.push_back("dropped by request: not answered");
    } else {
        nxdSimDeviceAnswer(device, req, &what);
        // Runs after the answer is built, because the request may also change the boot state,
        // which the next frame will meet.
        nxdSimBootAfterAnswer(device, req, &what);
    }
    std::string text = "rx " + printable(req.line);
    for (const auto& w : what) {
        text += "  " + w;
    }
    note(text);
    req.rate = lineRateLocked();
    std::chrono::microseconds pace{0};
    if (opt.wireTiming && req.rate != 0 && !req.reply.empty()) {
        // The 1 stands for the line feed, which req.line leaves out. A 15-character request with a
        // 16-byte reply makes 32 bytes, and 32 * 10 * 1000000 / 19200 gives a pace of 16666
        // microseconds.
        const size_t bytes = req.line.size() + 1 + req.reply.size();
        pace = std::chrono::microseconds(bytes * 10 * 1000000 / req.rate);
    }
    if (!req.reply.empty() && (device.boot.replyDelay.count() > 0 || pace.count() > 0)) {
        delayed.push_back({Clock::now() + device.boot.replyDelay + pace, req.reply});
        note("reply held back " + std::to_string(device.boot.replyDelay.count()) + " ms");
    } else if (!req.reply.empty()) {
        writeLocked(req.reply);
        note("tx " + framesText(req.reply));
    }
    // The move comes last because the reply is still read above. Waiters wake here but can look at
    // the record only once the worker releases mu.
    record.push_back(std::move(req));
    cv.notify_all();
}

// rx keeps its state between calls, so a frame split over two reads is put together, and one read
// may hold several frames.
void NxdSim::Impl::receiveLocked(const char* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        std::string line;
        // Taken before the byte goes in, since the call receives rx and may reset the flag for the
        // next frame.
        const bool overflow = rx.overflow;
        const NxdSimRxEvent ev = nxdSimHexRxByte(rx, static_cast<uint8_t>(data[i]), &line);
        if (ev == NxdSimRxEvent::Line) {
            handleLineLocked(line, overflow, false);
        } else if (ev == NxdSimRxEvent::Abandoned) {
            handleLineLocked(line, overflow, true);
        }
    }
}

// Only run() calls this, on the worker thread. A second call does nothing, and the device model
// and the request record stay readable after it.
void NxdSim::Impl::closeLocked() {
    if (closed) {
        return;
    }
    master.reset();
    slave.reset();
    closed = true;
    if (linkMade) {
        ::unlink(opt.linkPath.c_str());
        linkMade = false;
    }
    note("port closed");
    cv.notify_all();
}

// The worker loop. It holds mu except while it sleeps in poll() and while flushLog() runs the
// callback. Each round works out the wait, sleeps, takes commands and input, sends what is due and
// then logs.
void NxdSim::Impl::run() {
    std::unique_lock<std::mutex> lk(mu);
    char buf[1024];
    while (!stopping) {
        // Without a deadline poll() waits for input or a wake. That applies when closed or silent,
        // so setSilent() has to wake the worker to bring the timer back.
        int timeout = -1;
        if (!closed && !silent) {
            const auto now = Clock::now();
            auto next = nextBlock;
            if (!delayed.empty() && delayed.front().due < next) {
                next = delayed.front().due;
            }
            // Rounded up, because 0.4 ms cut down to 0 would make poll() return at once and spin
            // until the deadline.
            timeout = next <= now
                          ? 0
                          : static_cast<int>(
                                std::chrono::ceil<std::chrono::milliseconds>(next - now).count());
        }
        pollfd fds[2] = {{.fd = wakeRead.get(), .events = POLLIN, .revents = 0},
                         {.fd = closed ? -1 : master.get(), .events = POLLIN, .revents = 0}};
        lk.unlock();
        const int ready = ::poll(fds, 2, timeout);
        lk.lock();
        if (ready < 0 && errno != EINTR) {
            note(errnoText("poll"));
            break;
        }
        if (fds[0].revents & POLLIN) {
            // The pipe is emptied completely, since one byte left in it would end the next poll at
            // once. Several wakes in a row thus cost one round.
            while (::read(wakeRead.get(), buf, sizeof buf) > 0) {
            }
        }
        if (closeRequested) {
            closeLocked();
        }
        // closed is tested again because the request handled just above may have closed the master
        // after poll() filled in revents.
        if (!closed && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            const ssize_t n = ::read(master.get(), buf, sizeof buf);
            if (n > 0) {
                receiveLocked(buf, static_cast<size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                note(n == 0 ? std::string("pty read: end of file") : errnoText("pty read"));
                closeLocked();
            }
        }
        if (!closed && !silent) {
            sendDelayedLocked();
        }
        if (!closed && !silent && Clock::now() >= nextBlock) {
            sendBlocksLocked();
            // Adding to the due time instead of the current time keeps the beat from drifting: due
            // at 5000 and sent at 5003, the next is due at 6000. If the worker wakes only at 7200,
            // missed periods are skipped and the next is due at 8200, so no burst follows.
            nextBlock += period;
            const auto now = Clock::now();
            if (nextBlock <= now) {
                nextBlock = now + period;
            }
        }
        flushLog(lk);
    }
    flushLog(lk);
    exited = true;
    cv.notify_all();
}

NxdSim::NxdSim(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Prepares everything before the thread starts, which is why the steps here touch the state
// without the lock. A due time of now makes the first blocks go out at once.
std::unique_ptr<NxdSim> NxdSim::start(const NxdSimOptions& options, std::string* error) {
    auto impl = std::make_unique<Impl>();
    impl->opt = options;
    impl->device = nxdSimProfileDevice(options.profile);
    impl->period = std::max(options.textPeriod, std::chrono::milliseconds(1));
    impl->nextBlock = Clock::now();
    std::string why;
    if (!impl->open(&why)) {
        if (impl->linkMade) {
            ::unlink(options.linkPath.c_str());
        }
        if (error != nullptr) {
            *error = why;
        }
        return nullptr;
    }
    // The thread keeps a plain pointer. It stays valid because moving the unique_ptr does not move
    // the Impl, and the destructor joins the thread before the Impl is freed.
    Impl* raw = impl.get();
    raw->note(std::string("profile ") + nxdSimProfileName(options.profile) + " on " + raw->ptyPath +
              (raw->linkMade ? " (link " + raw->portPath + ")" : ""));
    raw->thread = std::thread([raw] { raw->run(); });
    return std::unique_ptr<NxdSim>(new NxdSim(std::move(impl)));
}

// Stops and joins the worker before touching the rest, so linkMade can be read without the lock.
// Replies still held back are discarded. It must not run on the worker thread, for example from
// the log callback, as a thread cannot join itself.
NxdSim::~NxdSim() {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        impl_->stopping = true;
    }
    impl_->wake();
    if (impl_->thread.joinable()) {
        impl_->thread.join();
    }
    if (impl_->linkMade) {
        ::unlink(impl_->opt.linkPath.c_str());
    }
}

// This and the next two need no lock: the values are fixed before the thread starts and do not
// change, even when the port closes.
const std::string& NxdSim::ptyPath() const {
    return impl_->ptyPath;
}
const std::string& NxdSim::portPath() const {
    return impl_->portPath;
}
NxdSimProfile NxdSim::profile() const {
    return impl_->opt.profile;
}

void NxdSim::setTextPeriod(std::chrono::milliseconds period) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        const auto p = std::max(period, std::chrono::milliseconds(1));
        // Moves the due time as if the new period had started at the last beat. With a beat at
        // 10000 and a period of 1000, a change to 200 moves the next block from 11000 to 10200; if
        // that has passed, it goes out at once.
        impl_->nextBlock = impl_->nextBlock - impl_->period + p;
        impl_->period = p;
    }
    // The worker may be asleep with a timeout worked out from the old period.
    impl_->wake();
}

uint64_t NxdSim::blocksSent() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->blocks;
}

// total counts from the start of the simulator, not from this call: to wait for 3 more blocks when
// 12 were sent, pass 15. It returns at once if the count is already reached.
bool NxdSim::waitForBlocks(uint64_t total, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    return impl_->cv.wait_for(lk, timeout, [&] { return impl_->blocks >= total; });
}

void NxdSim::dropUnread() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    ::tcflush(impl_->slave.get(), TCIFLUSH);
}

// The worker reads the device while it builds blocks and answers, so this and the other accessors
// below hold mu for the whole change or lookup.
bool NxdSim::setField(std::string_view label, std::string_view value) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return nxdSimDeviceSetField(impl_->device, label, value);
}

bool NxdSim::removeField(std::string_view label) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return nxdSimDeviceRemoveField(impl_->device, label);
}

std::optional<std::string> NxdSim::field(std::string_view label) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const NxdSimField* f = nxdSimDeviceField(impl_->device, label);
    if (f == nullptr) {
        return std::nullopt;
    }
    // Returns a copy, since the field found may change or vanish once the lock is released.
    return f->value;
}

void NxdSim::defineRegister(const NxdSimRegister& reg) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->device.regs[reg.id] = reg;
}

bool NxdSim::removeRegister(uint16_t id) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->device.regs.erase(id) != 0;
}

bool NxdSim::setRegister(uint16_t id, uint32_t value) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return nxdSimDeviceSetRegister(impl_->device, id, value);
}

bool NxdSim::setRegisterBytes(uint16_t id, std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const auto it = impl_->device.regs.find(id);
    // Numeric registers are refused here, as their value lives in another member; setRegister() is
    // the way for those.
    if (it == impl_->device.regs.end() || it->second.type != NxdSimType::Bytes) {
        return false;
    }
    it->second.bytes = std::move(bytes);
    return true;
}

std::optional<uint32_t> NxdSim::registerValue(uint16_t id) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const auto it = impl_->device.regs.find(id);
    if (it == impl_->device.regs.end() || it->second.type == NxdSimType::Bytes) {
        return std::nullopt;
    }
    return it->second.value;
}

std::optional<std::vector<uint8_t>> NxdSim::registerBytes(uint16_t id) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    const auto it = impl_->device.regs.find(id);
    if (it == impl_->device.regs.end()) {
        return std::nullopt;
    }
    return nxdSimRegWire(it->second);
}

void NxdSim::setAsyncEcho(bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->device.asyncEcho = on;
}

void NxdSim::corruptNextBlock() {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->corruptOnce = true;
}

void NxdSim::corruptEveryBlock(bool on) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    impl_->corruptAll = on;
}

void NxdSim::setSilent(bool on) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        // While silent the block timer stands still. Only a real change back to talking restarts
        // it from now, so blocks resume at once, and a repeated call with false leaves the
        // schedule alone.
        if (impl_->silent && !on) {
            impl_->nextBlock = Clock::now();
        }
        impl_->silent = on;
        impl_->note(on ? "silent" : "talking again");
    }
    impl_->wake();
}

void NxdSim::changeProduct(uint16_t pid) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    nxdSimDeviceChangeProduct(impl_->device, pid);
    char buf[40];
    std::snprintf(buf, sizeof buf, "product changed to 0x%04X", pid);
    impl_->note(buf);
    impl_->wake();
}

void NxdSim::dropHexReplies(unsigned count) {
    std::lock_guard<std::mutex> lk(impl_->mu);
    // Replaces the count left from an earlier call instead of adding to it, so 0 cancels the
    // drops.
    impl_->dropCount = count;
}

// Blocks until the worker has closed the port or ended. Calling it from the log callback on the
// worker thread would hang, because that thread would wait for itself.
void NxdSim::closePort() {
    std::unique_lock<std::mutex> lk(impl_->mu);
    impl_->closeRequested = true;
    impl_->wake();
    impl_->cv.wait(lk, [&] { return impl_->closed || impl_->exited; });
}

bool NxdSim::portClosed() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->closed;
}

bool NxdSim::sendAsync(uint16_t id) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    const auto it = impl_->device.regs.find(id);
    if (it == impl_->device.regs.end()) {
        return false;
    }
    // Command A with flags 0 and the value in wire form; the frame is built under the same lock as
    // the lookup, so it carries the current value.
    const std::string frame = nxdSimHexRegFrame(0xA, id, 0, nxdSimRegWire(it->second));
    const bool ok = impl_->writeLocked(frame);
    impl_->note("tx " + framesText(frame) + "  asynchronous");
    impl_->flushLog(lk);
    return ok;
}

// Writes the bytes as given, with no framing or checksum added, and does not consult the silent
// flag or the line rate.
bool NxdSim::sendRaw(std::string_view bytes) {
    std::unique_lock<std::mutex> lk(impl_->mu);
    const bool ok = impl_->writeLocked(bytes);
    impl_->note("tx " + printable(bytes) + "  raw");
    impl_->flushLog(lk);
    return ok;
}

// fn runs with mu held, and the mutex is not recursive, so fn must not call other methods of this
// simulator that take the lock. The wake afterwards lets the worker act on the changed device.
void NxdSim::withDevice(const std::function<void(NxdSimDevice&)>& fn) {
    {
        std::lock_guard<std::mutex> lk(impl_->mu);
        fn(impl_->device);
        impl_->cv.notify_all();
    }
    impl_->wake();
}

uint32_t NxdSim::lineRate() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->lineRateLocked();
}

std::vector<NxdSimRequest> NxdSim::requests() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->record;
}

uint64_t NxdSim::lastSeq() const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return impl_->seq;
}

size_t NxdSim::countRequests(const NxdSimMatch& match) const {
    std::lock_guard<std::mutex> lk(impl_->mu);
    return static_cast<size_t>(
        std::count_if(impl_->record.begin(), impl_->record.end(),
                      [&](const NxdSimRequest& r) { return match.matches(r); }));
}

// Searches the whole record from the oldest frame each time it is woken, so a frame that came
// before the call also counts. To wait for a new one, set after to a lastSeq() taken beforehand.
// Returns nothing when the timeout passes.
std::optional<NxdSimRequest> NxdSim::waitForRequest(const NxdSimMatch& match,
                                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(impl_->mu);
    std::optional<NxdSimRequest> found;
    impl_->cv.wait_for(lk, timeout, [&] {
        for (const auto& r : impl_->record) {
            if (match.matches(r)) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

static NxdSimMatch registerMatch(int command, uint16_t reg, uint64_t after) {
    NxdSimMatch m;
    m.command = command;
    m.reg = reg;
    m.after = after;
    return m;
}

NxdSimMatch NxdSimMatch::get(uint16_t reg, uint64_t after) {
    return registerMatch(0x7, reg, after);
}

NxdSimMatch NxdSimMatch::set(uint16_t reg, uint64_t after) {
    return registerMatch(0x8, reg, after);
}

// Every filter that is set must hold. after is exclusive: with 4, the first frame that can match
// is number 5.
bool NxdSimMatch::matches(const NxdSimRequest& r) const {
    if (r.seq <= after || (validOnly && !r.valid)) {
        return false;
    }
    if (command >= 0 && r.command != command) {
        return false;
    }
    // Only commands 7 and 8 carry a register id. Other frames leave reg at 0, so without the
    // command test a ping would match a filter for register 0.
    if (reg >= 0 && ((r.command != 0x7 && r.command != 0x8) || r.reg != reg)) {
        return false;
    }
    // Data left unset matches any value, while an empty vector matches only frames that carried no
    // value bytes.
    return !data || r.data == *data;
}

NxdSimRegister nxdSimSetting(uint16_t id, NxdSimType type, uint32_t value) {
    NxdSimRegister reg;
    reg.id = id;
    reg.type = type;
    reg.value = value;
    reg.writable = true;
    // The limits are 64-bit and span both readings of 32 bits, so no value is refused: 0xFFFFFFFF
    // is -1 for a signed type and 4294967295 for an unsigned one, and both lie inside.
    reg.min = INT32_MIN;
    reg.max = UINT32_MAX;
    return reg;
}
