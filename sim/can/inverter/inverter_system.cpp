#include "sim/can/inverter/inverter_system.hpp"
#include "sim/can/nodes/can_bytes.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace simcan {

namespace {

// NAME high words: industry group 4, arbitrary address capable, device class 35, function 153
// (AC output side) or 154 (AC input side); the device instance in the low byte.
constexpr uint32_t kHighOutput = 0xC0469900;
constexpr uint32_t kHighInput = 0xC0469A00;
constexpr uint32_t kMaker = 421;

// J1939 identifiers at priority 6; the node puts its own address in.
constexpr uint32_t kIdAcTotalPower = 0x18FDF800; // 65016
// Phase 1, 2, 3: basic quantities 65014, 65011, 65008 and power 65013, 65010, 65007.
constexpr uint32_t kIdAcBasic[3] = {0x18FDF600, 0x18FDF300, 0x18FDF000};
constexpr uint32_t kIdAcPower[3] = {0x18FDF500, 0x18FDF200, 0x18FDEF00};

constexpr uint16_t kRegTunnel = 0x0030;
constexpr uint8_t kTunnelChannel = 0;
// What one register fast packet holds after the tag, the word and the channel byte.
constexpr size_t kTunnelRoom = 223 - 5;

// A 16-bit value and the 16-bit zero the set-point registers carry behind it.
std::vector<uint8_t> setPoint(uint16_t v) {
    std::vector<uint8_t> out = le16(v);
    put16(out, 0);
    return out;
}

// J1939 AC power: watts with an offset of 2,000,000,000.
uint32_t acPower(float w) {
    return static_cast<uint32_t>(static_cast<int64_t>(std::lround(w)) + 2000000000LL);
}

uint8_t pairs(const uint8_t (*p)[2], unsigned from, unsigned count) {
    uint8_t byte = 0;
    for (unsigned k = 0; k < count; ++k) {
        const unsigned bit = 4 * k;
        byte = static_cast<uint8_t>(byte | (p[from + k][0] & 3) << bit |
                                    (p[from + k][1] & 3) << (bit + 2));
    }
    return byte;
}

std::vector<std::pair<uint16_t, std::vector<uint8_t>>> registersOf(const InverterState& s) {
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> r = {
        {0x0200, {s.mode}},
        {0x0201, {s.state}},
        {0x0203, le16(s.activeInput < 2 ? s.currentLimit[s.activeInput] : 0xFFFF)},
        {0x0204, {s.activeInput}},
        {0x0214, setPoint(s.currentLimit[0])},
        {0x0224, setPoint(s.currentLimit[1])},
        {0x2001, le16(s.chargeVoltage)},
        {0xEEFE, setPoint(s.maxChargeCurrent)},
        {0xEEFF, {s.nxbusError}},
    };
    for (uint16_t k = 0; k < 10; ++k)
        r.push_back({static_cast<uint16_t>(0xEEC0 + k), le32(s.energy[k])});
    return r;
}

} // namespace

InverterSystem::InverterSystem(InverterConfig config)
    : config_(std::move(config)), state_(config_.state) {
    box_.system = config_.box;
    NxCanDeviceConfig c;
    c.node.label = config_.label;
    c.node.name = {kHighOutput | config_.instance, kMaker << 21 | (config_.unique & 0x1FFFFF)};
    c.node.address = config_.address;
    c.node.channel = config_.channel;
    c.node.socket = config_.socket;
    c.node.product = ProductInfo{.databaseVersion = 2100,
                                 .productCode = config_.deviceProductId,
                                 .modelId = "Inverter/charger simulated",
                                 .softwareVersion = "4.15",
                                 .modelVersion = "1",
                                 .serialCode = "HQ2301 SIMINV01",
                                 .certificationLevel = 1,
                                 .loadEquivalency = 1};
    // DC detailed status as the answer to an ISO request: SID, instance, type, SoC, SoH, time
    // remaining and ripple not available.
    c.node.answers[127506] = {0, 0, 0, state_.soc, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Unit 0 is the CAN interface itself, 1 the interface box of the system, 2 its first
    // inverter/charger; a control panel reports as unit 128, a battery manager as 129.
    c.units.push_back({0, config_.interfaceProductId, 0, config_.interfaceVersion, 0});
    c.units.push_back({1, config_.interfaceProductId, 0, config_.interfaceVersion, 0});
    c.units.push_back({2, config_.deviceProductId, 0, config_.deviceVersion, 0});
    if (config_.controlPanel)
        c.units.push_back({128, 0x2700, 0, 0x110, 0});
    if (config_.bms)
        c.units.push_back({129, 0x2710, 0, 0x105, 0});
    for (auto& [id, value] : registersOf(state_))
        c.registers[id] = value;
    c.registers[0x0202] = le32(0);
    c.writable = {0x0200, 0x0202, 0x0214, 0x0224, 0xEEFE};
    c.tunnelChannel = kTunnelChannel;
    c.tunnelServer = [this](uint8_t from, const uint8_t* d, size_t n) { onTunnel(from, d, n); };
    c.written = [this](uint16_t reg) { onWritten(reg); };
    device_ = std::make_unique<NxCanDevice>(std::move(c));

    NodeConfig in;
    in.label = config_.label + "-in";
    in.name = {kHighInput | config_.instance, kMaker << 21 | ((config_.unique + 1) & 0x1FFFFF)};
    in.address = config_.companionAddress;
    in.channel = config_.channel;
    in.socket = config_.socket;
    companion_ = std::make_unique<Node>(std::move(in));
}

InverterSystem::~InverterSystem() {
    stop();
}

bool InverterSystem::start(std::string* error) {
    if (!device_->start(error) || !companion_->start(error))
        return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

void InverterSystem::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    device_->stop();
    companion_->stop();
}

bool InverterSystem::claimed() const {
    return device_->node().claimed() && companion_->claimed();
}

InverterState InverterSystem::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void InverterSystem::modify(const std::function<void(InverterState&)>& change) {
    InverterState before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = state_;
        change(state_);
    }
    syncRegisters(before, true);
}

void InverterSystem::syncRegisters(const InverterState& before, bool broadcastChanged) {
    const auto old = registersOf(before);
    const auto now = registersOf(state());
    for (size_t k = 0; k < now.size(); ++k) {
        if (now[k].second == old[k].second)
            continue;
        device_->setRegister(now[k].first, now[k].second);
        if (broadcastChanged)
            device_->broadcast(now[k].first);
    }
}

void InverterSystem::onWritten(uint16_t reg) {
    const std::vector<uint8_t> v = device_->reg(reg);
    if (v.empty())
        return;
    const uint16_t word = v.size() >= 2 ? static_cast<uint16_t>(v[0] | v[1] << 8) : v[0];
    InverterState before;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        before = state_;
        switch (reg) {
        case 0x0200:
            state_.mode = v[0];
            break;
        case 0x0214:
            state_.currentLimit[0] = word;
            break;
        case 0x0224:
            state_.currentLimit[1] = word;
            break;
        case 0xEEFE:
            state_.maxChargeCurrent = word;
            break;
        default:
            return;
        }
    }
    char line[48];
    std::snprintf(line, sizeof line, "register 0x%04X written", reg);
    log(line);
    // The written register was broadcast by the device; what follows from it (the current limit
    // of the active input in 0x0203) is broadcast here.
    syncRegisters(before, true);
}

void InverterSystem::onTunnel(uint8_t from, const uint8_t* data, size_t n) {
    std::vector<std::vector<uint8_t>> replies(1);
    auto add = [&](std::initializer_list<uint8_t> head, const uint8_t* payload, size_t len) {
        if (replies.back().size() + head.size() + len > kTunnelRoom)
            replies.emplace_back();
        replies.back().insert(replies.back().end(), head);
        replies.back().insert(replies.back().end(), payload, payload + len);
    };
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tunnelIn_.push_back({from, std::vector<uint8_t>(data, data + n)});
        for (size_t at = 0; at + 2 <= n;) {
            const uint8_t command = data[at];
            const uint8_t length = data[at + 1];
            if (at + 2 + length > n)
                break; // cut short: the rest is dropped
            const uint8_t* payload = data + at + 2;
            at += 2 + length;
            if (command == 0x00) { // open
                if (tunnelOpen_) {
                    // Busy, and the rest of this message is not looked at.
                    add({0x03, 0x02, 0x00, 0x82}, nullptr, 0);
                    break;
                }
                tunnelOpen_ = true;
                add({0x80, 0x00}, nullptr, 0);
            } else if (command == 0x01 && tunnelOpen_) { // QL2 frames for the box
                box_.write(payload, length);
                for (const ql2sim::Bytes& frame : box_.answers) {
                    add({0x81, static_cast<uint8_t>(frame.size())}, frame.data(), frame.size());
                }
                box_.answers.clear();
            } else if (command == 0x02 && tunnelOpen_) { // close
                tunnelOpen_ = false;
                add({0x82, 0x00}, nullptr, 0);
            }
        }
    }
    for (const std::vector<uint8_t>& r : replies) {
        if (r.empty())
            continue;
        std::vector<uint8_t> message;
        message.reserve(r.size() + 1);
        message.push_back(kTunnelChannel);
        for (uint8_t b : r)
            message.push_back(b);
        device_->sendRegister(from, kRegTunnel, message);
    }
}

std::vector<ql2sim::RxFrame> InverterSystem::boxReceived() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return box_.received;
}

bool InverterSystem::tunnelOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnelOpen_;
}

std::vector<std::pair<uint8_t, std::vector<uint8_t>>> InverterSystem::tunnelIn() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tunnelIn_;
}

void InverterSystem::setLog(std::function<void(const std::string&)> log) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log_ = log;
    }
    device_->node().setLog(log);
    companion_->setLog(log);
}

void InverterSystem::log(const std::string& line) {
    std::function<void(const std::string&)> fn;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fn = log_;
    }
    if (fn)
        fn(config_.label + ": " + line);
}

void InverterSystem::run() {
    using namespace std::chrono;
    auto next = steady_clock::now();
    while (!stop_) {
        if (steady_clock::now() >= next) {
            if (device_->node().claimed())
                sendPeriodic();
            next += milliseconds(config_.periodMs);
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

void InverterSystem::sendAc(Node& node, const InverterPhase* phases, unsigned count) {
    float total = 0;
    for (unsigned n = 0; n < count; ++n) {
        const InverterPhase& p = phases[n];
        total += p.power;
        // Line-to-line voltage (none), line-to-neutral voltage in V, frequency in 1/128 Hz,
        // current (none: the gateway derives it).
        std::vector<uint8_t> basic = le16(0xFFFF);
        put16(basic, static_cast<uint32_t>(std::lround(p.voltage)));
        put16(basic, static_cast<uint32_t>(std::lround(p.frequency * 128)));
        put16(basic, 0xFFFF);
        node.sendFrame(kIdAcBasic[n], basic);
        std::vector<uint8_t> power = le32(acPower(p.power));
        put32(power, acPower(p.apparent));
        node.sendFrame(kIdAcPower[n], power);
    }
    std::vector<uint8_t> totalPower = le32(acPower(total));
    put32(totalPower, 0xFFFFFFFF);
    node.sendFrame(kIdAcTotalPower, totalPower);
}

void InverterSystem::sendPeriodic() {
    const InverterState s = state();
    Node& node = device_->node();
    // Battery status: instance, voltage (0.01 V), current (0.1 A), temperature (none), SID.
    std::vector<uint8_t> battery = {0};
    put16(battery, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s.dcVoltage * 100))));
    put16(battery, static_cast<uint16_t>(static_cast<int16_t>(std::lround(s.dcCurrent * 10))));
    put16(battery, 0xFFFF);
    battery.push_back(sid_);
    node.sendFrame(kIdBatteryStatus, battery);
    node.sendFastPacket(kIdDcDetailed, {sid_, 0, 0, s.soc, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Switch bank 0: four indicators that the gateway skips, then the alarm pairs; bank 1: the
    // LED pairs. Indicators that are not used read 3 (not available).
    node.sendFrame(kIdSwitchBank,
                   {0, 0xFF, pairs(s.alarms, 0, 2), pairs(s.alarms, 2, 2), 0xFF, 0xFF, 0xFF, 0xFF});
    node.sendFrame(kIdSwitchBank, {1, pairs(s.leds, 0, 2), pairs(s.leds, 2, 2), pairs(s.leds, 4, 2),
                                   pairs(s.leds, 6, 2), 0xFF, 0xFF, 0xFF});
    const unsigned phases = s.phases < 1 ? 1 : s.phases > 3 ? 3 : s.phases;
    sendAc(node, s.out, phases);
    sendAc(*companion_, s.in, phases);
    // Nobody asks for the set-points and the energy counters: the system broadcasts them.
    device_->broadcast(0x2001);
    device_->broadcast(0xEEFE);
    for (uint16_t k = 0; k < 10; ++k)
        device_->broadcast(static_cast<uint16_t>(0xEEC0 + k));
    sid_ = static_cast<uint8_t>((sid_ + 1) % 253);
}

} // namespace simcan
