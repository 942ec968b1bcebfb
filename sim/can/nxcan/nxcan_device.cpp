#include "sim/can/nxcan/nxcan_device.hpp"

#include <chrono>

namespace simcan {

namespace {

constexpr uint16_t kRegTunnel = 0x0030;

} // namespace

NxCanDevice::NxCanDevice(NxCanDeviceConfig config)
    : config_(std::move(config)), node_(config_.node) {}

NxCanDevice::~NxCanDevice() {
    stop();
}

bool NxCanDevice::start(std::string* error) {
    if (!node_.start(error))
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void NxCanDevice::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    node_.stop();
}

void NxCanDevice::run() {
    // The node keeps what it received; this thread answers it as it comes.
    while (!stop_) {
        const auto all = node_.received();
        for (; seen_ < all.size(); ++seen_)
            handle(all[seen_]);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<NxCanEvent> NxCanDevice::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

std::vector<uint8_t> NxCanDevice::reg(uint16_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = config_.registers.find(id);
    return it == config_.registers.end() ? std::vector<uint8_t>{} : it->second;
}

void NxCanDevice::setRegister(uint16_t id, std::vector<uint8_t> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.registers[id] = std::move(value);
}

bool NxCanDevice::broadcast(uint16_t id) {
    const std::vector<uint8_t> value = reg(id);
    return sendReg(255, id, value);
}

bool NxCanDevice::sendReg(uint8_t to, uint16_t word, const std::vector<uint8_t>& rest) {
    return regSend(node_, to, word, rest);
}

RegValues NxCanDevice::values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return regIdentity(config_.units, config_.deviceKind, config_.bootVersion, config_.bootMode,
                       config_.registers);
}

void NxCanDevice::answerRequest(uint8_t from, uint16_t reg, uint16_t mask) {
    regAnswerRequest(node_, values(), from, reg, mask);
}

void NxCanDevice::tunnel(uint8_t from, const uint8_t* data, size_t n) {
    if (n < 1 || data[0] != config_.tunnelChannel)
        return;
    if (config_.tunnelServer) {
        config_.tunnelServer(from, data + 1, n - 1);
        return;
    }
    std::vector<uint8_t> reply = {config_.tunnelChannel};
    for (size_t at = 1; at + 2 <= n;) {
        const uint8_t command = data[at];
        const uint8_t length = data[at + 1];
        if (at + 2 + length > n)
            break;
        const uint8_t* payload = data + at + 2;
        if (command == 0x00) { // open
            reply.insert(reply.end(), {0x80, 0x00});
        } else if (command == 0x01) { // data: echoed
            reply.push_back(0x81);
            reply.push_back(length);
            reply.insert(reply.end(), payload, payload + length);
        } else if (command == 0x02) { // close
            reply.insert(reply.end(), {0x82, 0x00});
        }
        at += 2 + length;
    }
    if (reply.size() > 1)
        sendReg(from, kRegTunnel, reply);
}

void NxCanDevice::handle(const Message& m) {
    const uint32_t pgn = idPgn(m.id);
    if ((pgn != kPgnRegSf && pgn != kPgnRegFp) || m.data.size() < 4 ||
        regGet16(m.data.data()) != kNxCanTag)
        return;
    const uint8_t from = idSa(m.id);
    const uint8_t to = idPs(m.id);
    const uint8_t own = node_.address();
    if (to != own && to != 255)
        return;
    const uint16_t word = regGet16(m.data.data() + 2);
    const uint8_t* rest = m.data.data() + 4;
    const size_t n = m.data.size() - 4;
    auto record = [&](NxCanEvent::Kind kind, uint16_t reg, const uint8_t* d, size_t len) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({kind, from, to, reg, std::vector<uint8_t>(d, d + len)});
    };
    if (word == kWordRequest) {
        if (n < 4)
            return;
        record(NxCanEvent::Request, regGet16(rest), rest + 2, 2);
        answerRequest(from, regGet16(rest), regGet16(rest + 2));
    } else if (word == kWordAck) {
        if (n < 4)
            return;
        record(NxCanEvent::Ack, regGet16(rest), rest + 2, 2);
    } else if (word == kRegTunnel) {
        record(NxCanEvent::Tunnel, word, rest, n);
        if (to == own)
            tunnel(from, rest, n);
    } else {
        record(NxCanEvent::Write, word, rest, n);
        if (to != own)
            return;
        bool taken = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = config_.registers.find(word);
            bool writable = false;
            for (uint16_t w : config_.writable)
                writable = writable || w == word;
            // A single frame carries padding after the value: the register's length decides.
            if (it != config_.registers.end() && writable && n >= it->second.size()) {
                it->second.assign(rest, rest + it->second.size());
                taken = true;
            }
        }
        regAck(node_, from, word, taken ? 0x0000 : 0x8100);
        if (taken) {
            broadcast(word);
            if (config_.written)
                config_.written(word);
        }
    }
}

} // namespace simcan
