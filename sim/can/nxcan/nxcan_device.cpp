/*
 * Simulates a device with numbered registers that talks through a Node, which does the bus work on
 * a thread of its own. A second thread here polls the node's list of received messages and passes
 * each new one to handle(), which sorts them by the 16-bit word after the tag: request,
 * acknowledge, tunnel or register write. Replies leave through sendReg(), which picks a single
 * frame or a fast packet by length. mutex_ guards the registers and the recorded events, and is
 * released before anything is sent or a callback runs.
 */
#include "sim/can/nxcan/nxcan_device.hpp"

#include <chrono>

namespace simcan {

namespace {

// 61184 is 0xEF00 and 126720 is 0x1EF00: the same format on data pages 0 and 1, for single frames
// and fast packets. Both carry the destination in the identifier.
constexpr uint32_t kPgnRegSf = 61184;
constexpr uint32_t kPgnRegFp = 126720;
// These three values share the word field with register numbers; handle() takes other words as a
// write to that register.
constexpr uint16_t kWordRequest = 0x0001;
constexpr uint16_t kWordAck = 0x0002;
constexpr uint16_t kRegTunnel = 0x0030;

// Low byte first: 0x0102 becomes 02 01.
void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void put24(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 16));
}

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

// node_ is built from the member config_, since the parameter has been moved from; config_ must
// therefore be declared before node_.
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

// The device thread uses node_, so it is joined before the node stops. joinable() lets this run
// after a failed start and again from the destructor.
void NxCanDevice::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    node_.stop();
}

void NxCanDevice::run() {
    // The node keeps what it received; this thread answers it as it comes.
    while (!stop_) {
        // received() returns a copy of the whole list, and seen_ is the index of the first message
        // not yet handled. This relies on the list only growing at its end.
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

// Looks only in config_.registers, not at the values that values() builds from the units. An
// unknown register gives an empty result.
std::vector<uint8_t> NxCanDevice::reg(uint16_t id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = config_.registers.find(id);
    return it == config_.registers.end() ? std::vector<uint8_t>{} : it->second;
}

// Adds or replaces the register whether or not it is listed as writable, and sends nothing;
// broadcast() does that.
void NxCanDevice::setRegister(uint16_t id, std::vector<uint8_t> value) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_.registers[id] = std::move(value);
}

bool NxCanDevice::broadcast(uint16_t id) {
    const std::vector<uint8_t> value = reg(id);
    return sendReg(255, id, value);
}

bool NxCanDevice::sendReg(uint8_t to, uint16_t word, const std::vector<uint8_t>& rest) {
    std::vector<uint8_t> data;
    data.reserve(4 + rest.size());
    put16(data, kNxCanTag);
    put16(data, word);
    for (uint8_t b : rest)
        data.push_back(b);
    // Tag and word take 4 bytes, so up to 4 more fit a single frame. Three bytes make 7, and one
    // 0xFF fills it up; five make 9 and go as a fast packet.
    if (data.size() <= 8) {
        data.resize(8, 0xFF);
        return node_.sendFrame(0x1CEF0000u | static_cast<uint32_t>(to) << 8, data);
    }
    return node_.sendFastPacket(0x1DEF0000u | static_cast<uint32_t>(to) << 8, data);
}

// Lists what a request can match. Each unit adds its own 0x0100, 0x0102 and 0x0103, told apart by
// the instance byte in front, so register numbers repeat and a map would not do.
std::vector<std::pair<uint16_t, std::vector<uint8_t>>> NxCanDevice::values() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> out;
    for (const NxCanUnit& u : config_.units) {
        std::vector<uint8_t> product = {u.instance};
        put16(product, u.productId);
        product.push_back(u.flags);
        out.push_back({0x0100, product});
        std::vector<uint8_t> app = {u.instance};
        put24(app, u.appVersion);
        out.push_back({0x0102, app});
        std::vector<uint8_t> min = {u.instance};
        put24(min, u.minVersion);
        out.push_back({0x0103, min});
    }
    out.push_back({0x0104, {config_.deviceKind}});
    std::vector<uint8_t> boot;
    put24(boot, config_.bootVersion);
    boot.push_back(config_.bootMode);
    out.push_back({0x0110, boot});
    for (const auto& [id, value] : config_.registers)
        out.push_back({id, value});
    return out;
}

void NxCanDevice::answerRequest(uint8_t from, uint16_t reg, uint16_t mask) {
    bool any = false;
    for (const auto& [id, value] : values()) {
        // Request 0x0100 with mask 0xFFFC matches 0x0100, 0x0102 and 0x0103 but not 0x0104; mask
        // 0xFFFF asks for one number. Matches go to everyone, the refusal below only to the asker.
        if ((id & mask) == reg) {
            sendReg(255, id, value);
            any = true;
        }
    }
    if (!any)
        sendReg(from, kWordAck,
                {static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8), 0x00, 0x80});
}

void NxCanDevice::tunnel(uint8_t from, const uint8_t* data, size_t n) {
    if (n < 1 || data[0] != config_.tunnelChannel)
        return;
    // A configured server gets the bytes after the channel and takes over the replies; the echo
    // below is used without one.
    if (config_.tunnelServer) {
        config_.tunnelServer(from, data + 1, n - 1);
        return;
    }
    std::vector<uint8_t> reply = {config_.tunnelChannel};
    // The rest is a run of records: command, length, payload. A record reaching past the end stops
    // the loop, which also ends it at 0xFF padding, read as length 255. Unknown commands are
    // skipped by their length.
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
    // Size 1 means that only the channel byte is there and no record was answered.
    if (reply.size() > 1)
        sendReg(from, kRegTunnel, reply);
}

void NxCanDevice::handle(const Message& m) {
    const uint32_t pgn = idPgn(m.id);
    if ((pgn != kPgnRegSf && pgn != kPgnRegFp) || m.data.size() < 4 ||
        get16(m.data.data()) != kNxCanTag)
        return;
    const uint8_t from = idSa(m.id);
    const uint8_t to = idPs(m.id);
    // Read for each message, since the node can move to another address when it loses a claim.
    const uint8_t own = node_.address();
    if (to != own && to != 255)
        return;
    const uint16_t word = get16(m.data.data() + 2);
    const uint8_t* rest = m.data.data() + 4;
    const size_t n = m.data.size() - 4;
    // Takes mutex_ itself, so it must not be called with the lock held.
    auto record = [&](NxCanEvent::Kind kind, uint16_t reg, const uint8_t* d, size_t len) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({kind, from, to, reg, std::vector<uint8_t>(d, d + len)});
    };
    if (word == kWordRequest) {
        if (n < 4)
            return;
        record(NxCanEvent::Request, get16(rest), rest + 2, 2);
        answerRequest(from, get16(rest), get16(rest + 2));
    } else if (word == kWordAck) {
        if (n < 4)
            return;
        record(NxCanEvent::Ack, get16(rest), rest + 2, 2);
    } else if (word == kRegTunnel) {
        record(NxCanEvent::Tunnel, word, rest, n);
        // A tunnel message to 255 is recorded but gets no reply.
        if (to == own)
            tunnel(from, rest, n);
    } else {
        // Recorded before any check, so events also show refused and broadcast writes, with their
        // padding.
        record(NxCanEvent::Write, word, rest, n);
        if (to != own)
            return;
        bool taken = false;
        {
            // The lock ends with this block: broadcast() locks mutex_ again through reg(), and
            // would deadlock inside it.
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
        sendReg(from, kWordAck,
                {static_cast<uint8_t>(word), static_cast<uint8_t>(word >> 8), 0x00,
                 static_cast<uint8_t>(taken ? 0x00 : 0x81)});
        // The writer gets its acknowledge first, then everyone the new value, and the callback
        // runs last.
        if (taken) {
            broadcast(word);
            if (config_.written)
                config_.written(word);
        }
    }
}

} // namespace simcan
