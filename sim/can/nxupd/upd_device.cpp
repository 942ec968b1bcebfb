/*
 * Polls a virtual CAN node from one worker thread and plays the device's side of a firmware
 * update. Each new message goes through handle, which separates identity requests from register
 * messages; the handlers change the boot mode, readiness and image and answer over the same node.
 * Identity requests count only after a begin, and data only after an accepted identity. The end of
 * a whole image sets a deadline, at which run replaces the node with a fresh one. One mutex guards
 * this state, and the accessors return copies taken under it.
 */
#include "sim/can/nxupd/upd_device.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace simcan {

namespace {

constexpr uint32_t kPgnIdentity = 65281;
constexpr uint16_t kRegBegin = 0x0010;
constexpr uint16_t kRegEnd = 0x0011;
constexpr uint16_t kRegData = 0x0012;
constexpr uint8_t kPanic[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// A steady clock, so setting the system time cannot move the restart deadline.
uint64_t nowMs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

bool contains(const std::vector<uint16_t>& v, uint16_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
}

} // namespace

UpdDevice::UpdDevice(UpdDeviceConfig config)
    : config_(std::move(config)), node_(std::make_unique<Node>(config_.node)) {}

UpdDevice::~UpdDevice() {
    stop();
}

bool UpdDevice::start(std::string* error) {
    if (!node_->start(error))
        return false;
    // The node must be running first, because the thread reads from it at once.
    thread_ = std::thread([this] { run(); });
    return true;
}

void UpdDevice::stop() {
    stop_ = true;
    // Joined before the lock is taken: run needs the mutex to finish its pass, so joining under it
    // would deadlock. A second call, as from the destructor, finds nothing to join.
    if (thread_.joinable())
        thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    if (node_)
        node_->stop();
}

void UpdDevice::setLog(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = std::move(log);
}

// Called on the worker thread with mutex_ held, so a handler that calls a locking accessor would
// deadlock.
void UpdDevice::log(const std::string& text) {
    if (log_)
        log_(text);
}

uint8_t UpdDevice::address() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return node_->address();
}

bool UpdDevice::claimed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return node_->claimed();
}

std::vector<uint8_t> UpdDevice::image() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_;
}

std::vector<UpdWrite> UpdDevice::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

std::vector<uint8_t> UpdDevice::reg(uint16_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = config_.registers.find(id);
    return it == config_.registers.end() ? std::vector<uint8_t>{} : it->second;
}

unsigned UpdDevice::begins() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return begins_;
}
unsigned UpdDevice::identities() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identities_;
}
unsigned UpdDevice::ends() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ends_;
}
unsigned UpdDevice::packets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return packets_;
}
unsigned UpdDevice::restarts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

uint32_t UpdDevice::appVersion(uint8_t instance) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const UpdUnit& u : config_.units)
        if (u.instance == instance)
            return u.appVersion;
    return 0;
}

void UpdDevice::run() {
    while (!stop_) {
        std::vector<Message> fresh;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto all = node_->received();
            // seen_ counts the messages already fetched from this node, so only the new ones are
            // copied.
            for (; seen_ < all.size(); ++seen_)
                fresh.push_back(all[seen_]);
        }
        for (const Message& m : fresh) {
            // Locked per message, so the accessors get a turn during a long batch.
            std::lock_guard<std::mutex> lock(mutex_);
            handle(m);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // 0 means that no restart is pending.
            if (restartAtMs_ != 0 && nowMs() >= restartAtMs_) {
                restartAtMs_ = 0;
                restart();
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Power-cycles into the new firmware: a fresh node (the same NAME), at the same address or the
// one it was told to take, reporting the new version.
void UpdDevice::restart() {
    // The old node goes off the bus before its successor with the same NAME starts.
    node_->stop();
    NodeConfig c = config_.node;
    if (config_.restartAddress != 0)
        c.address = config_.restartAddress;
    for (UpdUnit& u : config_.units)
        if (!config_.wrongVersion && config_.newVersion != 0)
            u.appVersion = config_.newVersion;
    for (const auto& [id, value] : config_.registersAfter)
        config_.registers[id] = value;
    // image_ and packets_ are left as they are, so the image can still be read after the restart;
    // the next begin clears them.
    bootMode_ = 0;
    ready_ = false;
    ++restarts_;
    node_ = std::make_unique<Node>(c);
    // The index belonged to the old node's list and would skip the first messages of the new one.
    seen_ = 0;
    std::string error;
    if (!node_->start(&error))
        log("restart failed: " + error);
    else
        log("restarted");
}

bool UpdDevice::ack(uint8_t to, uint16_t reg, uint16_t status) {
    return regAck(*node_, to, reg, status);
}

RegValues UpdDevice::values() const {
    return regIdentity(config_.units, 1, config_.bootVersion, bootMode_, config_.registers);
}

void UpdDevice::answerRequest(uint8_t from, uint16_t reg, uint16_t mask) {
    // Only a request for exactly this register is refused; a wider mask that covers it still
    // broadcasts the value.
    if (mask == 0xFFFF && contains(config_.refuseRead, reg)) {
        ack(from, reg, 0x8100);
        return;
    }
    regAnswerRequest(*node_, values(), from, reg, mask);
}

void UpdDevice::handleIdentity(uint8_t from, const std::vector<uint8_t>& d) {
    if (d.size() < 8 || regGet16(d.data()) != kNxCanTag || bootMode_ == 0)
        return;
    // The request carries the low word and the middle two bytes of the high word, low byte first:
    // for 0xC0469900 and 0x34A00011 that is 11 00 A0 34 99 46. The other two bytes of the high
    // word are not compared.
    const Name n = config_.node.name;
    const bool mine =
        d[2] == static_cast<uint8_t>(n.low) && d[3] == static_cast<uint8_t>(n.low >> 8) &&
        d[4] == static_cast<uint8_t>(n.low >> 16) && d[5] == static_cast<uint8_t>(n.low >> 24) &&
        d[6] == static_cast<uint8_t>(n.high >> 8) && d[7] == static_cast<uint8_t>(n.high >> 16);
    const bool panic = std::equal(kPanic, kPanic + 6, d.begin() + 2);
    if (!mine && !panic)
        return;
    ++identities_;
    if (config_.silence == UpdSilence::AtIdentity)
        return;
    // With notReadyAnswers at 2, the first two requests get 0x8400 and the third 0x0100. The count
    // runs on across begins and restarts.
    if (notReadySent_ < config_.notReadyAnswers) {
        ++notReadySent_;
        ack(from, kRegData, 0x8400);
        return;
    }
    ready_ = true;
    ack(from, kRegData, 0x0100);
}

void UpdDevice::handleRegister(uint8_t from, uint16_t word, const uint8_t* rest, size_t n,
                               bool fp) {
    if (word == kWordRequest) {
        if (n >= 4)
            answerRequest(from, regGet16(rest), regGet16(rest + 2));
        return;
    }
    if (word == kWordAck)
        return;
    if (word == kRegBegin) {
        if (config_.silence == UpdSilence::AtBegin)
            return;
        ++begins_;
        bootMode_ = 1; // its update firmware runs
        image_.clear();
        packets_ = 0;
        log("begin");
        return;
    }
    // In a single frame this register is treated as a settings write below.
    if (word == kRegData && fp) {
        if (!ready_ || n < 1)
            return;
        // Counted before the fault checks, so the configured packet numbers start at 1, and
        // refused or ignored packets count too.
        ++packets_;
        if (config_.silence == UpdSilence::AtData && packets_ > config_.silentAfterPackets)
            return;
        if (config_.refusePacket != 0 && packets_ == config_.refusePacket) {
            ack(from, kRegData, config_.refusal);
            return;
        }
        image_.insert(image_.end(), rest + 1, rest + n); // after the 0xFF
        // Here the data is kept and only the acknowledge is lost, unlike a refused packet, whose
        // data is dropped.
        if (config_.dropAckOfPacket == packets_)
            return;
        // With an image size of 1000 and 100 data bytes per packet, the ninth gets 0x0200 at 900
        // bytes and the tenth 0x0000.
        ack(from, kRegData, image_.size() >= config_.imageSize ? 0x0000 : 0x0200);
        return;
    }
    if (word == kRegEnd) {
        ++ends_;
        log("end");
        if (bootMode_ && ready_ && config_.imageSize != 0 && image_.size() >= config_.imageSize &&
            config_.silence != UpdSilence::AtRestart) {
            // Silent until the deadline; run does the restart, so this handler never replaces the
            // node it is working with.
            node_->setSilent(true);
            restartAtMs_ = nowMs() + config_.restartMs;
        } else if (config_.silence == UpdSilence::AtRestart && bootMode_) {
            node_->setSilent(true); // gone for good
        } else {
            // An end without a whole image leaves the update mode, and a new begin and identity
            // are needed before data is taken again.
            bootMode_ = 0;
            ready_ = false;
        }
        return;
    }
    // A settings write: a single frame carries padding after the value, the register's length
    // decides how much is taken.
    auto it = config_.registers.find(word);
    // A two-byte register takes the first two of the four bytes in a single frame; fewer bytes
    // than the register holds are refused.
    const bool taken = it != config_.registers.end() && !contains(config_.readOnly, word) &&
                       n >= it->second.size();
    if (taken) {
        it->second.assign(rest, rest + it->second.size());
        writes_.push_back({word, it->second});
    }
    ack(from, word, taken ? 0x0000 : 0x8100);
}

void UpdDevice::handle(const Message& m) {
    // Also drops messages fetched in the same batch as the end that silenced the node.
    if (node_->silent())
        return;
    const uint32_t pgn = idPgn(m.id);
    const uint8_t from = idSa(m.id);
    if (pgn == kPgnIdentity) {
        handleIdentity(from, m.data);
        return;
    }
    if ((pgn != kPgnRegSf && pgn != kPgnRegFp) || m.data.size() < 4 ||
        regGet16(m.data.data()) != kNxCanTag)
        return;
    // Register messages count when sent to this device's current address or to everyone.
    const uint8_t to = idPs(m.id);
    if (to != node_->address() && to != 255)
        return;
    handleRegister(from, regGet16(m.data.data() + 2), m.data.data() + 4, m.data.size() - 4,
                   pgn == kPgnRegFp);
}

} // namespace simcan
