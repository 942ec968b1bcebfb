/*
 * Simulates one J1939/NMEA 2000 node on the virtual CAN bus, together with the identifier, NAME
 * and hex helpers it needs. start() connects to the hub, sends an address claim and launches a
 * thread; that thread passes incoming frames to handle() and then lets timers() settle the claim,
 * play the script and drop stale fast packets. handle() records traffic and branches to claims,
 * requests, refusals and fast-packet reassembly, whose answers leave through sendLocked().
 * Callers' threads and the node's thread share the state under mutex_; methods ending in Locked,
 * like the handlers and timers(), expect it to be held already.
 */
#include "sim/can/nodes/can_node.hpp"

#include "sim/can/vbus/vbus_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace simcan {

namespace {

// A signal handler may do very little; storing to a volatile sig_atomic_t is allowed, so the
// handler only sets this flag and stopRequested() polls it.
volatile std::sig_atomic_t stopSignal = 0;

void onStopSignal(int) {
    stopSignal = 1;
}

constexpr uint32_t kPgnClaim = 60928;   // 0xEE00
constexpr uint32_t kPgnRequest = 59904; // 0xEA00
constexpr uint32_t kPgnAck = 59392;     // 0xE800
constexpr uint32_t kPgnProductInfo = 126996;
constexpr uint64_t kClaimWindowUs = 250000;   // J1939-81: 250 ms to contest a claim
constexpr uint64_t kFastPacketGapUs = 750000; // NMEA 2000: most time between two frames
// The 5-bit frame counter sets this limit: frame 0 holds 6 data bytes and frames 1 to 31 hold 7
// each, 6 + 31 * 7 = 223.
constexpr size_t kFastPacketMax = 223;
constexpr uint8_t kNullAddress = 254;
constexpr uint8_t kGlobal = 255;

void putU32Le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t getU32Le(const uint8_t* p) {
    // The casts come before the shifts because a byte promotes to signed int, where a high byte of
    // 0x80 or more would reach the sign bit.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// An identifier for a PGN from this node: the PDU 1 formats carry the destination.
uint32_t idFor(uint8_t priority, uint32_t pgn, uint8_t destination, uint8_t source) {
    const uint32_t pf = (pgn >> 8) & 0xFF;
    // From PF 240 up the low PGN byte belongs to the PGN and the destination is ignored; below
    // that the byte is the destination. A request (0xEA00) at priority 6 from 80 to 255 gives
    // 0x18EAFF50; product information (0x1F014) gives 0x19F01450 whatever the destination.
    const uint32_t ps = pf >= 240 ? (pgn & 0xFF) : destination;
    return static_cast<uint32_t>(priority & 7) << 26 | ((pgn >> 16) & 1) << 24 | pf << 16 |
           ps << 8 | source;
}

// The field is 32 bytes wide whatever the text, so the fields behind it keep their offsets: longer
// text is cut, shorter text is filled with 0xFF.
void appendText32(std::vector<uint8_t>& out, const std::string& text) {
    for (size_t i = 0; i < 32; ++i) {
        out.push_back(i < text.size() ? static_cast<uint8_t>(text[i]) : 0xFF);
    }
}

} // namespace

// Orders two NAMEs as one 64-bit number, high word first. The lower NAME wins an address, so
// handleClaim() uses this to decide who yields.
bool nameLower(const Name& a, const Name& b) {
    return a.high != b.high ? a.high < b.high : a.low < b.low;
}

std::string nameText(const Name& n) {
    char text[20];
    std::snprintf(text, sizeof text, "%08X%08X", n.high, n.low);
    return text;
}

// The result is 4 + 4 * 32 + 2 = 134 bytes, so it has to travel as a fast packet.
std::vector<uint8_t> productInfoBytes(const ProductInfo& p) {
    std::vector<uint8_t> out = {
        static_cast<uint8_t>(p.databaseVersion), static_cast<uint8_t>(p.databaseVersion >> 8),
        static_cast<uint8_t>(p.productCode), static_cast<uint8_t>(p.productCode >> 8)};
    for (const std::string* t : {&p.modelId, &p.softwareVersion, &p.modelVersion, &p.serialCode}) {
        appendText32(out, *t);
    }
    out.push_back(p.certificationLevel);
    out.push_back(p.loadEquivalency);
    return out;
}

uint32_t idPgn(uint32_t id) {
    const uint32_t pf = idPf(id);
    // The counterpart of idFor(): for the addressed formats the destination is left out, so
    // 0x18EAFF50 gives 0xEA00 and compares equal to kPgnRequest whoever it was sent to.
    return ((id >> 24) & 1) << 16 | pf << 8 | (pf >= 240 ? idPs(id) : 0u);
}

// Nothing in a frame says that it is part of a fast packet, so the PGN has to decide. A PGN that
// is absent here is recorded frame by frame on reception, and answers to it go out as a single
// frame if they fit in 8 bytes.
bool isFastPacketPgn(uint32_t pgn) {
    switch (pgn) {
    case 126208: // group function
    case 126464: // PGN list
    case 126720: // proprietary, addressed
    case 126996: // product information
    case 126998: // configuration information
    case 127503:
    case 127506:
    case 127507:
    case 127509:
    case 127510:
        return true;
    default:
        return pgn >= 130816 && pgn <= 131071; // proprietary fast packets
    }
}

Node::Node(NodeConfig config) : config_(std::move(config)) {}

Node::~Node() {
    stop();
}

bool Node::start(std::string* error) {
    const std::string path = config_.socket.empty() ? vbus::socketPath() : config_.socket;
    fd_ = vbus::connectHub(path, config_.channel, 2000, error);
    if (!fd_) {
        return false;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (error) {
            *error = "pipe failed";
        }
        return false;
    }
    wakeRead_ = NxFd(pipeFds[0]);
    wakeWrite_ = NxFd(pipeFds[1]);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // startUs_ is the zero point of the script, of silentAfterMs and of the log times, so it
        // is set before the thread can read it.
        startUs_ = vbus::monotonicUs();
        address_ = config_.address;
        // Remembered so that handleClaim() can tell when it has tried the whole round of
        // addresses.
        firstTried_ = address_;
        sendClaimLocked();
    }
    thread_ = std::thread([this] { run(); });
    return true;
}

void Node::stop() {
    // Makes a second call, or a call without a successful start(), do nothing; the destructor
    // relies on this.
    if (!thread_.joinable()) {
        return;
    }
    // Set before the wake byte is written, so that a poll() ended by that byte finds the loop
    // condition false. The byte is not read, since the loop ends there.
    stop_ = true;
    const char c = 0;
    [[maybe_unused]] const ssize_t n = write(wakeWrite_.get(), &c, 1);
    thread_.join();
}

uint8_t Node::address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return address_;
}

bool Node::claimed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return claimed_;
}

void Node::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

bool Node::silent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return silent_;
}

bool Node::sendFrame(uint32_t id, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller's source byte is replaced by the address held now, which may have changed after a
    // lost claim. Data beyond 8 bytes is cut off.
    return sendLocked((id & ~0xFFu) | address_, data.data(),
                      static_cast<uint8_t>(data.size() > 8 ? 8 : data.size()));
}

bool Node::sendFastPacket(uint32_t id, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    return sendFastPacketLocked((id & ~0xFFu) | address_, data);
}

bool Node::sendRequest(uint8_t destination, uint32_t pgn) {
    const uint8_t data[3] = {static_cast<uint8_t>(pgn), static_cast<uint8_t>(pgn >> 8),
                             static_cast<uint8_t>(pgn >> 16)};
    std::lock_guard<std::mutex> lock(mutex_);
    return sendLocked(idFor(6, kPgnRequest, destination, address_), data, 3);
}

// Repeats the claim on demand. On a node that has already claimed, this opens no new contest
// window, so claimed() stays true.
bool Node::announce() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (silent_) {
        return false;
    }
    sendClaimLocked();
    return true;
}

std::vector<Message> Node::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::map<uint8_t, Name> Node::peers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peers_;
}

std::vector<std::pair<uint8_t, uint32_t>> Node::nacks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nacks_;
}

void Node::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = std::move(log);
}

// The callers hold mutex_, so the log callback runs under it: a callback that calls address() or
// another locking method of the same node would block on its own lock. Text beyond 255 characters
// is cut.
void Node::log(const char* format, ...) {
    if (!log_) {
        return;
    }
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    const uint64_t ms = (vbus::monotonicUs() - startUs_) / 1000;
    char line[320];
    std::snprintf(line, sizeof line, "%6llu.%03llu %s: %s",
                  static_cast<unsigned long long>(ms / 1000),
                  static_cast<unsigned long long>(ms % 1000), config_.label.c_str(), text);
    log_(line);
}

void Node::run() {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    while (!stop_) {
        // Timers of the claim window, the script and the fast-packet gaps need about a
        // millisecond; this is a test partner, not the program under test.
        const int r = poll(fds, 2, 2);
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            std::lock_guard<std::mutex> lock(mutex_);
            log("hub gone");
            break;
        }
        // One byte more than a packet, so that an oversized one shows up as a longer length
        // instead of passing for a full packet.
        uint8_t buf[vbus::kPacketSize + 1];
        for (;;) {
            const ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            const auto p = vbus::decode(buf, static_cast<size_t>(n));
            if (!p || p->type != vbus::PacketType::Frame || p->channel != config_.channel) {
                continue;
            }
            // Locked per frame, not for the whole drain, so that callers can get in between two
            // frames.
            std::lock_guard<std::mutex> lock(mutex_);
            handle(p->frame.id, p->frame.data, p->frame.length);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Runs after the socket is drained, so a contesting claim that has already arrived is
        // handled before the claim window is closed.
        timers(vbus::monotonicUs());
    }
}

void Node::timers(uint64_t now) {
    // A deadline of 0 means that no window is open. Reaching the deadline without having lost the
    // address is what makes the claim hold.
    if (claimDeadline_ != 0 && now >= claimDeadline_) {
        claimDeadline_ = 0;
        claimed_ = true;
        log("claimed %u", address_);
    }
    // Entries go out strictly in list order, so one with an earlier time waits behind a later one
    // before it. They do not wait for the claim, and an entry that falls due while the node is
    // silent is used up without being sent.
    while (scriptNext_ < config_.script.size() &&
           now - startUs_ >= config_.script[scriptNext_].atMs * 1000ull) {
        const Scripted& s = config_.script[scriptNext_++];
        if (s.data.size() > 8) {
            sendFastPacketLocked((s.id & ~0xFFu) | address_, s.data);
        } else {
            sendLocked((s.id & ~0xFFu) | address_, s.data.data(),
                       static_cast<uint8_t>(s.data.size()));
        }
    }
    // Checked after the script, so an entry due at the same moment still goes out. The condition
    // stays true from then on: setSilent(false) after that time lasts only until the next pass.
    if (config_.silentAfterMs != 0 && !silent_ &&
        now - startUs_ >= config_.silentAfterMs * 1000ull) {
        silent_ = true;
        log("falls silent");
    }
    for (auto it = partials_.begin(); it != partials_.end();) {
        // erase() returns the next element, so the iterator stays valid. A sender that stops
        // midway thus leaves nothing behind for longer than the gap.
        it = now - it->second.lastUs > kFastPacketGapUs ? partials_.erase(it) : std::next(it);
    }
}

void Node::handle(uint32_t id, const uint8_t* data, uint8_t length) {
    const uint32_t pgn = idPgn(id);
    const uint8_t sa = idSa(id);
    // Parts of a fast packet are not recorded one by one; the message is delivered when it is
    // complete.
    if (isFastPacketPgn(pgn)) {
        handleFastPacketFrame(id, data, length);
        return;
    }
    deliver(id, std::vector<uint8_t>(data, data + length), false);
    if (pgn == kPgnClaim) {
        handleClaim(sa, data, length);
    } else if (pgn == kPgnRequest && length >= 3) {
        handleRequest(sa, idPs(id), data[0] | data[1] << 8 | data[2] << 16);
    } else if (pgn == kPgnAck && length >= 8 && data[0] == 1 &&
               (idPs(id) == address_ || idPs(id) == kGlobal)) {
        // A refusal carries the PGN it refers to in its last three bytes, low byte first, as
        // handleRequest() writes them.
        const uint32_t refused = data[5] | data[6] << 8 | data[7] << 16;
        nacks_.emplace_back(sa, refused);
        log("nack from %u for %u", sa, refused);
    }
}

void Node::handleClaim(uint8_t sa, const uint8_t* data, uint8_t length) {
    if (length < 8) {
        return;
    }
    const Name other{getU32Le(data + 4), getU32Le(data)};
    peers_[sa] = other;
    log("claim from %u: %s", sa, nameText(other).c_str());
    // After giving up, the node sits at the null address, which others in the same position also
    // use; their messages must not be taken for a contest.
    if (sa != address_ || cannotClaim_ || silent_) {
        return;
    }
    if (nameLower(config_.name, other)) {
        log("defends %u against %s", address_, nameText(other).c_str());
        // If the window is still open, this claim starts it afresh; if the address is already
        // held, it stays held.
        sendClaimLocked();
        return;
    }
    if (!nameLower(other, config_.name)) {
        return; // the same NAME: nothing to contest
    }
    // Cleared before the new claim is sent, because sendClaimLocked() opens a window only for an
    // unclaimed node.
    claimed_ = false;
    // Tries the next address up, wrapping from 251 to 0. Starting at 80, the node tries 81 to 251,
    // then 0 to 79; coming back to 80 means that every one was lost.
    address_ = address_ >= 251 ? 0 : static_cast<uint8_t>(address_ + 1);
    if (address_ == firstTried_) {
        address_ = kNullAddress;
        cannotClaim_ = true;
        claimDeadline_ = 0;
        log("cannot claim");
    } else {
        log("lost to %s, tries %u", nameText(other).c_str(), address_);
    }
    // Sends either the claim for the next address or, from the null address, the message that no
    // address could be claimed.
    sendClaimLocked();
}

void Node::handleRequest(uint8_t sa, uint8_t da, uint32_t pgn) {
    if (silent_ || (da != kGlobal && da != address_)) {
        return;
    }
    // Answered even while the node's own claim is pending; all other requests wait until the
    // address is held.
    if (pgn == kPgnClaim) {
        sendClaimLocked();
        return;
    }
    if (!claimed_) {
        return;
    }
    log("request from %u for %u", sa, pgn);
    std::vector<uint8_t> answer;
    if (pgn == kPgnProductInfo && config_.product) {
        answer = productInfoBytes(*config_.product);
    } else if (const auto it = config_.answers.find(pgn); it != config_.answers.end()) {
        answer = it->second;
    } else {
        // Only a request addressed to this node is refused. A global one that it cannot serve gets
        // no reply, otherwise every node on the bus would answer with a refusal.
        if (da != kGlobal) {
            // Negative acknowledge: control 1, group function and reserved bytes 0xFF, then the
            // PGN that was asked for.
            const uint8_t nack[8] = {1,
                                     0xFF,
                                     0xFF,
                                     0xFF,
                                     0xFF,
                                     static_cast<uint8_t>(pgn),
                                     static_cast<uint8_t>(pgn >> 8),
                                     static_cast<uint8_t>(pgn >> 16)};
            sendLocked(idFor(6, kPgnAck, sa, address_), nack, 8);
        }
        return;
    }
    const uint32_t id = idFor(config_.answerPriority, pgn, sa, address_);
    // The PGN counts as well as the size: a short answer to a fast-packet PGN still needs the
    // counter and length bytes, because the receiver reads them as such.
    if (answer.size() > 8 || isFastPacketPgn(pgn)) {
        sendFastPacketLocked(id, answer);
    } else {
        sendLocked(id, answer.data(), static_cast<uint8_t>(answer.size()));
    }
}

void Node::handleFastPacketFrame(uint32_t id, const uint8_t* data, uint8_t length) {
    if (length < 1) {
        return;
    }
    // Leaves out the priority, so transfers are kept apart by PGN, destination and source.
    const uint32_t key = id & ~(7u << 26);
    // The top 3 bits number the transfer, the low 5 the frame within it: 0x41 is frame 1 of
    // sequence 2.
    const uint8_t sequence = data[0] >> 5;
    const uint8_t counter = data[0] & 0x1F;
    const uint64_t now = vbus::monotonicUs();
    if (counter == 0) {
        if (length < 2 || data[1] > kFastPacketMax) {
            partials_.erase(key);
            return;
        }
        Partial p;
        p.sequence = sequence;
        p.nextFrame = 1;
        p.total = data[1];
        p.data.assign(data + 2, data + length);
        p.lastUs = now;
        // Replaces an unfinished transfer with the same key, so a sender that starts over is
        // picked up at once.
        partials_[key] = std::move(p);
    } else {
        auto it = partials_.find(key);
        if (it == partials_.end()) {
            return;
        }
        Partial& p = it->second;
        // A lost, repeated or foreign frame spoils the whole transfer; later frames are ignored
        // until a new frame 0 arrives.
        if (p.sequence != sequence || p.nextFrame != counter) {
            partials_.erase(it);
            return;
        }
        p.data.insert(p.data.end(), data + 1, data + length);
        p.nextFrame++;
        p.lastUs = now;
    }
    // Present on both paths, and checked after frame 0 too, since up to 6 bytes fit there.
    Partial& p = partials_[key];
    if (p.data.size() >= p.total) {
        // Cuts the filler of the last frame. For 9 bytes, two frames bring 6 + 7 = 13, of which 4
        // are dropped.
        p.data.resize(p.total);
        // Taken out before the erase, which destroys the entry that p refers to.
        std::vector<uint8_t> whole = std::move(p.data);
        partials_.erase(key);
        log("fast packet %u from %u, %zu bytes", idPgn(id), idSa(id), whole.size());
        deliver(id, std::move(whole), true);
    }
}

void Node::deliver(uint32_t id, std::vector<uint8_t> data, bool fastPacket) {
    received_.push_back({id, std::move(data), fastPacket});
}

void Node::sendClaimLocked() {
    uint8_t data[8];
    putU32Le(data, config_.name.low);
    putU32Le(data + 4, config_.name.high);
    // The window opens only if the claim really went out, so a silent node does not come to hold
    // an address by mere waiting.
    if (sendLocked(idFor(6, kPgnClaim, kGlobal, address_), data, 8) && !cannotClaim_ && !claimed_) {
        claimDeadline_ = vbus::monotonicUs() + kClaimWindowUs;
    }
}

bool Node::sendLocked(uint32_t id, const uint8_t* data, uint8_t length) {
    // Every transmission passes here, so silence stops claims, answers and script alike, while
    // reception and its records go on. The callers keep length within 8.
    if (silent_ || !fd_) {
        return false;
    }
    vbus::Packet p;
    p.type = vbus::PacketType::Frame;
    p.channel = config_.channel;
    p.frame.id = id;
    p.frame.length = length;
    std::memcpy(p.frame.data, data, length);
    return vbus::sendPacket(fd_.get(), p, false);
}

bool Node::sendFastPacketLocked(uint32_t id, const std::vector<uint8_t>& data) {
    if (data.size() > kFastPacketMax) {
        return false;
    }
    const uint8_t seq = static_cast<uint8_t>(fpSequence_ << 5);
    // One 3-bit counter serves all PGNs, so consecutive transfers differ in sequence and a
    // receiver can tell their frames apart.
    fpSequence_ = (fpSequence_ + 1) & 7;
    size_t pos = 0;
    uint8_t counter = 0;
    // The body runs once even for empty data, which sends a frame 0 with length 0. If a later
    // frame fails, those already sent stay on the bus as an unfinished transfer.
    do {
        uint8_t frame[8];
        size_t at = 0;
        frame[at++] = static_cast<uint8_t>(seq | counter);
        if (counter == 0) {
            frame[at++] = static_cast<uint8_t>(data.size());
        }
        while (at < 8) {
            frame[at++] = pos < data.size() ? data[pos++] : 0xFF;
        }
        if (!sendLocked(id, frame, 8)) {
            return false;
        }
        counter++;
    } while (pos < data.size());
    return true;
}

std::vector<uint8_t> bytesFromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    // An odd last digit is ignored, and a pair that does not start with a hex digit becomes 0:
    // "12AB3" gives 0x12, 0xAB.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

std::string hexFromBytes(const std::vector<uint8_t>& bytes) {
    std::string hex;
    for (uint8_t b : bytes) {
        char t[4];
        std::snprintf(t, sizeof t, "%02X", b);
        hex += t;
    }
    return hex;
}

void stopOnSignals() {
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
}

bool stopRequested() {
    return stopSignal != 0;
}

} // namespace simcan
