/*
 * Runs simulated chargers, a tank sender and a generator, with one thread per peer that alternates
 * between sending a round of values and waiting out the period. During the wait, a step function
 * runs about every 10 ms and works through what the nodes took in since the last look, using a
 * cursor such as seen_ or eventsLogged_. State that the thread shares with outside callers sits
 * behind the peer's mutex_, which is released before a frame is sent or a line is logged. start()
 * brings up the nodes before the thread, and stop() ends the thread before the nodes.
 */
#include "sim/can/peers/can_peers.hpp"
#include "sim/can/nodes/can_bytes.hpp"

#include <chrono>
#include <cstdio>

namespace simcan {

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kMakerCode = 421;
// Step of waitPeriod: it bounds how long a stop request or a received message waits while nothing
// else is being done.
constexpr unsigned kStepMs = 10;

// NMEA 2000 identifiers at priority 6, data page 1; the node puts its own address in.
constexpr uint32_t kIdFluidLevel = 0x19F21100;      // 127505
constexpr uint32_t kIdAcPower = 0x19F30000;         // 127744
constexpr uint32_t kIdConverterStatus = 0x19F30600; // 127750
// These are bare PGNs, not identifiers, because they are compared with idPgn() of incoming
// messages or with a PGN inside the data. 126208 and 61184 are addressed PGNs, so both handlers
// also compare the identifier's destination byte with their own address.
constexpr uint32_t kPgnGroupFunction = 126208;
constexpr uint32_t kPgnFluidLevel = 127505;
constexpr uint32_t kPgnProprietaryCommand = 61184;

// J1939 identifiers of the generator (data page 0).
constexpr uint32_t kIdEngineSpeed = 0x0CF00400;  // 61444
// The PGNs rise from phase C to phase A, so sendValues lists them in phase order and does not
// count up from a base.
constexpr uint32_t kIdPhaseCPower = 0x18FDFC00;  // 65020
constexpr uint32_t kIdPhaseCBasic = 0x18FDFD00;  // 65021
constexpr uint32_t kIdPhaseBPower = 0x18FDFF00;  // 65023
constexpr uint32_t kIdPhaseBBasic = 0x18FE0000;  // 65024
constexpr uint32_t kIdPhaseAPower = 0x18FE0200;  // 65026
constexpr uint32_t kIdPhaseABasic = 0x18FE0300;  // 65027
constexpr uint32_t kIdHours = 0x18FEE500;        // 65253
constexpr uint32_t kIdCoolant = 0x18FEEE00;      // 65262
constexpr uint32_t kIdFluid = 0x18FEEF00;        // 65263
constexpr uint32_t kIdProprietary = 0x18FF0000;  // 65280
constexpr uint32_t kIdStatus = 0x18FF0100;       // 65281
constexpr uint32_t kIdTemperatures = 0x18FF0500; // 65285

constexpr uint16_t kCodeFirmware = 147;
constexpr uint16_t kCodeSerial = 148;
constexpr uint16_t kCodeStartState = 156;
constexpr uint16_t kCodeStartChanged = 157;
// Set on top of a code, this bit turns a question into a command: 0x8000 | 156 is 0x809C, which
// sets the start state, while plain 156 asks for it.
constexpr uint16_t kCodeCommand = 0x8000;

// High byte first, as the generator's proprietary words need it: 0x0123 goes out as 01 23. Bits
// above the low 16 are dropped, so a 32-bit value has to be split by the caller.
void put16Be(Bytes& out, unsigned v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Lowest byte first. The bytes are widened before the shift because p[3] << 24 on a plain int
// could run into the sign bit. The caller must have four bytes at p; handle() ensures this by
// giving field 4 a length of four.
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The maker's NAME: function, device class 35 or 80, industry group 4, arbitrary address
// capable, and the maker's code above the unique number.
Name makerName(uint8_t function, uint8_t deviceClass, uint8_t instance, uint32_t unique,
               uint16_t manufacturer = kMakerCode) {
    // The upper word comes first, then the lower. Function 160, class 35, instance 0, unique 20
    // and code 421 give 0xC046A000 and 0x34A00014. The unique number keeps 21 bits and the code
    // 11, so a larger value is cut and may collide with another.
    return {0x80000000u | 4u << 28 | static_cast<uint32_t>(deviceClass) << 17 |
                static_cast<uint32_t>(function) << 8 | instance,
            static_cast<uint32_t>(manufacturer & 0x7FF) << 21 | (unique & 0x1FFFFF)};
}

// Sleeps a period in short steps so that stop() is answered quickly; false once stopped.
bool waitPeriod(const std::atomic<bool>& stop, unsigned ms, const std::function<void()>& step) {
    // The end is fixed before the first step, so time spent in the steps counts towards the
    // period. With a period of 0 the loop body does not run, and then no received message is
    // handled either.
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop && Clock::now() < end) {
        if (step) {
            step();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    return !stop;
}

} // namespace

void PeerLog::set(std::function<void(const std::string&)> log) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = std::move(log);
}

void PeerLog::operator()(const std::string& line) const {
    // The callback is copied under the lock and called after its release, so it may itself log or
    // call set() without a deadlock. In return, a callback that was just replaced can still get
    // one last line, and two threads can be inside it at once.
    std::function<void(const std::string&)> out;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        out = log_;
    }
    if (out) {
        out(line);
    }
}

void PeerThread::start(std::function<void()> body) {
    // Cleared before the thread exists, or a body started again after stop() would see the old
    // true and leave at once. A running thread must be stopped first: assigning to a joinable
    // std::thread ends the program.
    stop_ = false;
    thread_ = std::thread(std::move(body));
}

void PeerThread::stop() {
    // The flag has to be set before the join, since the body leaves its loop only when it sees it.
    // Calling this twice, or without a start, does nothing more. It must not be called from the
    // body, and so not from a log callback running there, as a thread cannot join itself.
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
}

// ---- Charger system ---------------------------------------------------------------------------

uint8_t chargerDeviceKind(ChargerKind kind) {
    switch (kind) {
    case ChargerKind::Solar:
        return 10;
    case ChargerKind::AcInput:
        return 20;
    case ChargerKind::Plain:
        // Plain shares the final return with any value outside the enum.
        break;
    }
    return 30;
}

ChargerSystem::ChargerSystem(ChargerSystemConfig config) : config_(std::move(config)) {
    // Member i takes the i-th address and unique number after the first ones, so the defaults give
    // addresses 50 and 51 with numbers 20 and 21. The vectors filled at the end of the loop run
    // parallel to members_ and share its index.
    for (unsigned i = 0; i < config_.members; ++i) {
        NxCanDeviceConfig c;
        c.node.label = config_.label + std::to_string(i);
        c.node.name = makerName(160, 35, config_.instance, config_.firstUnique + i);
        c.node.address = static_cast<uint8_t>(config_.firstAddress + i);
        c.node.socket = config_.socket;
        const bool solar = config_.kind == ChargerKind::Solar;
        const bool ac = config_.kind == ChargerKind::AcInput;
        const uint16_t productId = solar ? 0xA053 : ac ? 0xA312 : 0xA310;
        c.node.product = ProductInfo{.databaseVersion = 2100,
                                     .productCode = productId,
                                     .modelId = solar ? "Solar charger sim"
                                                : ac  ? "AC charger sim"
                                                      : "Charger sim",
                                     .softwareVersion = "1.59",
                                     .modelVersion = "1",
                                     .serialCode = "HQ2301 CH" + std::to_string(1000 + i),
                                     .certificationLevel = 1,
                                     .loadEquivalency = 1};
        c.deviceKind = chargerDeviceKind(config_.kind);
        c.units.push_back({.instance = 0,
                           .productId = productId,
                           .flags = 0,
                           .appVersion = 0x159,
                           .minVersion = 0});
        c.registers[0x0200] = {1}; // mode: on
        c.registers[0x0202] = le32(0);
        c.registers[0xEDDA] = {0};
        c.registers[0xEDDE] = {1};
        c.writable = {0x0200, 0x0202};
        if (ac) {
            c.registers[0x0210] = le16(160); // 16.0 A
            c.registers[0x0211] = le16(10);
            c.registers[0x0212] = le16(500);
            c.registers[0x0214] = le32(0); // the limit as written, taken into 0x0210
            c.writable.push_back(0x0214);
        }
        if (solar) {
            c.registers[0xEDBC] = le32(12345 + 100 * i); // 123.45 W
            c.registers[0xEDD0] = le16(250);
            c.registers[0xEDD1] = le32(120);
            c.registers[0xEDD2] = le16(300);
            c.registers[0xEDD3] = le32(85);
            c.registers[0xEDDC] = le32(5000 + 100 * i);
            c.registers[0xEDDD] = le32(7000 + 100 * i); // 70.00 kWh
        }
        members_.push_back(std::make_unique<NxCanDevice>(std::move(c)));
        // The first members are the masters: with masters = 2 and three members the flags are
        // true, true, false.
        master_.push_back(i < config_.masters);
        silent_.push_back(false);
        // Equal to the starting value of register 0x0214, so followWrites does not take that value
        // for a write.
        lastLimitWrite_.push_back(le32(0));
        eventsLogged_.push_back(0);
    }
}

ChargerSystem::~ChargerSystem() {
    stop();
}

bool ChargerSystem::start(std::string* error) {
    // A failure leaves the members started so far running until stop() or the destructor. The
    // thread starts last because run() uses the nodes of all members.
    for (auto& m : members_) {
        if (!m->start(error)) {
            return false;
        }
    }
    thread_.start([this] { run(); });
    return true;
}

void ChargerSystem::stop() {
    // The thread goes first, so that no round of values is sent through a member that is already
    // stopped.
    thread_.stop();
    for (auto& m : members_) {
        m->stop();
    }
}

bool ChargerSystem::isMaster(size_t i) const {
    // The lock is needed even for one element, since vector<bool> packs several flags into a
    // shared word and silence() may be changing a neighbour. An index past the end gives false.
    std::lock_guard<std::mutex> lock(mutex_);
    return i < master_.size() && master_[i];
}

bool ChargerSystem::allClaimed() const {
    for (const auto& m : members_) {
        if (!m->node().claimed()) {
            return false;
        }
    }
    return true;
}

void ChargerSystem::silence(size_t i) {
    if (i >= members_.size()) {
        return;
    }
    // The node is silenced before the role moves, so the old master has been told to be quiet by
    // the time the next one is named.
    members_[i]->node().setSilent(true);
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        silent_[i] = true;
        master_[i] = false;
        // The role moves only if no other master is left; with two masters, the second simply
        // carries on.
        bool anyMaster = false;
        for (bool m : master_) {
            anyMaster = anyMaster || m;
        }
        line = config_.label + std::to_string(i) + " fell silent";
        // The search starts after member i and wraps round: with three members, silencing member 2
        // tries 0 and then 1. Members silenced earlier are passed over, and if all are silent
        // there is no master.
        for (size_t k = 1; !anyMaster && k < members_.size(); ++k) {
            const size_t j = (i + k) % members_.size();
            if (!silent_[j]) {
                master_[j] = true;
                anyMaster = true;
                line += ", " + config_.label + std::to_string(j) + " is the master now";
            }
        }
    }
    log_(line);
}

void ChargerSystem::setErrorCode(size_t i, uint8_t code) {
    if (i < members_.size()) {
        // broadcast() is given only the register number, so the new value has to be stored before
        // it.
        members_[i]->setRegister(0xEDDA, {code});
        members_[i]->broadcast(0xEDDA);
    }
}

void ChargerSystem::setLog(std::function<void(const std::string&)> log) {
    log_.set(log);
    for (auto& m : members_) {
        m->node().setLog(log);
    }
}

// A written current limit (register 0x0214, the value in 0.1 A and a zero word) becomes the
// limit the charger reports in register 0x0210.
void ChargerSystem::followWrites(size_t i) {
    // events() hands over the whole history, and eventsLogged_[i] marks how far it has been
    // logged, so each write appears in the log once although this runs every few milliseconds.
    const std::vector<NxCanEvent> events = members_[i]->events();
    for (; eventsLogged_[i] < events.size(); ++eventsLogged_[i]) {
        const NxCanEvent& e = events[eventsLogged_[i]];
        // Value broadcasts of the other members carry the same word as a write.
        if (e.kind != NxCanEvent::Write || e.to == 255) {
            continue;
        }
        std::string line = config_.label + std::to_string(i) + ": register ";
        // Room for "0x0214" and its terminator, seven bytes; the data bytes reuse it with three
        // characters each.
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%04X", e.reg);
        line += std::string(hex) + " written from " + std::to_string(e.from) + ":";
        for (uint8_t b : e.data) {
            std::snprintf(hex, sizeof hex, " %02X", b);
            line += hex;
        }
        log_(line);
    }
    if (config_.kind != ChargerKind::AcInput) {
        return;
    }
    // Works on the register's content, not on the events, so several writes between two looks
    // count as one with the last value. The size check protects the two bytes read below.
    const Bytes written = members_[i]->reg(0x0214);
    if (written.size() < 2 || written == lastLimitWrite_[i]) {
        return;
    }
    // Remembered so that the next step does not announce the same limit again. For FA 00 00 00,
    // register 0x0210 becomes FA 00 and the log says 25.0 A.
    lastLimitWrite_[i] = written;
    members_[i]->setRegister(0x0210, {written[0], written[1]});
    members_[i]->broadcast(0x0210);
    char line[80];
    std::snprintf(line, sizeof line, "%s%zu: current limit %.1f A", config_.label.c_str(), i,
                  (written[0] | written[1] << 8) / 10.0);
    log_(line);
}

void ChargerSystem::sendValues(size_t i, uint8_t sid) {
    Node& node = members_[i]->node();
    const bool master = isMaster(i);
    if (master) {
        // SID, connection number, operating state (3: bulk), temperature, overload, low DC
        // voltage and ripple states.
        node.sendFrame(kIdConverterStatus, {sid, 0, 3, 0, 0, 0, 0, 0xFF});
    }
    // Switch bank 0: the relay closed (1), the other indicators off.
    node.sendFrame(kIdSwitchBank, {0, 0x01, 0xFC, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    const int volts = batteryCentivolts(i);
    const int amps = 100 + 5 * static_cast<int>(i); // 0.1 A
    auto batteryStatus = [&](uint8_t instance, int centivolts, int deciamps, unsigned kelvin) {
        // Fills exactly eight bytes: instance, voltage in 0.01 V, current in 0.1 A, temperature in
        // 0.01 K and the SID. 29815 is 298.15 K, or 25 °C, and 0xFFFF means no temperature.
        Bytes st = {instance};
        put16(st, static_cast<unsigned>(centivolts) & 0xFFFF);
        // The cast and mask keep the two's complement bits, so a negative current would go out as
        // a signed 16-bit value: -1 becomes 0xFFFF.
        put16(st, static_cast<unsigned>(deciamps) & 0xFFFF);
        put16(st, kelvin);
        st.push_back(sid);
        node.sendFrame(kIdBatteryStatus, st);
    };
    switch (config_.kind) {
    case ChargerKind::Solar:
        // Instance 0 is the battery side, instance 1 the panels.
        for (const auto& [instance, type] : {std::pair<uint8_t, uint8_t>{0, 0}, {1, 3}}) {
            node.sendFastPacket(kIdDcDetailed, {sid, instance, type, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                0xFF, 0xFF, 0xFF});
        }
        batteryStatus(0, volts, amps, 29815);
        batteryStatus(1, 3500 + 100 * static_cast<int>(i), 45, 0xFFFF);
        break;
    case ChargerKind::AcInput: {
        for (uint8_t n = 0; n < 3; ++n) {
            // The three outputs differ on purpose in their values: member 0 shows 13.50, 14.50 and
            // 15.50 V with 10.0, 10.1 and 10.2 A, so a mixed-up instance shows. Only the first has
            // a temperature.
            batteryStatus(n, volts + 100 * n, amps + n, n == 0 ? 29815 : 0xFFFF);
        }
        // SID, connection number, current (0.1 A), power (W).
        Bytes ac = {sid, 0};
        put16(ac, 42);
        put32(ac, 950);
        node.sendFrame(kIdAcPower, ac);
        break;
    }
    case ChargerKind::Plain:
        batteryStatus(0, volts, amps, 29815);
        break;
    }
}

void ChargerSystem::run() {
    const auto begin = Clock::now();
    bool silencedMaster = false;
    uint8_t sid = 0;
    while (!thread_.stopping()) {
        // Looked at once per round, so 2500 ms with a period of 1000 ms takes effect at about 3000
        // ms. The flag limits this to one master; without it, each successor would fall silent in
        // the next round.
        if (config_.masterSilentAfterMs != 0 && !silencedMaster &&
            Clock::now() - begin >= std::chrono::milliseconds(config_.masterSilentAfterMs)) {
            silencedMaster = true;
            for (size_t i = 0; i < members_.size(); ++i) {
                if (isMaster(i)) {
                    silence(i);
                    break;
                }
            }
        }
        for (size_t i = 0; i < members_.size(); ++i) {
            // A node must own its address before it sends, so members still claiming are left out
            // of the round.
            if (members_[i]->node().claimed() && !members_[i]->node().silent()) {
                sendValues(i, sid);
                // Its state registers are broadcast by the charger itself: nobody asks for
                // them.
                members_[i]->broadcast(0x0200);
                members_[i]->broadcast(0x0202);
            }
        }
        // Counts 0 to 252 and starts again, keeping clear of the top values 253 to 255 that NMEA
        // 2000 reserves. All members use the same number within a round.
        sid = static_cast<uint8_t>((sid + 1) % 253);
        waitPeriod(thread_.flag(), config_.periodMs, [this] {
            for (size_t i = 0; i < members_.size(); ++i) {
                followWrites(i);
            }
        });
    }
}

// ---- Tank sender ------------------------------------------------------------------------------

TankSender::TankSender(TankSenderConfig config) : config_(std::move(config)) {
    NodeConfig n;
    n.label = config_.label;
    n.address = config_.address;
    n.socket = config_.socket;
    // Exactly one of device_ and node_ is created here, and node(), start() and stop() rely on
    // that to choose between them.
    if (config_.ownMaker) {
        n.name = makerName(190, 80, 0, config_.unique);
        n.product = ProductInfo{.databaseVersion = 2100,
                                .productCode = 0xA160,
                                .modelId = "Tank sender sim",
                                .softwareVersion = "1.02",
                                .modelVersion = "1",
                                .serialCode = "HQ2302 TS0001",
                                .certificationLevel = 1,
                                .loadEquivalency = 1};
        NxCanDeviceConfig c;
        c.node = n;
        c.deviceKind = 0;
        c.units.push_back(
            {.instance = 0, .productId = 0xA160, .flags = 0, .appVersion = 0x102, .minVersion = 0});
        device_ = std::make_unique<NxCanDevice>(std::move(c));
    } else {
        n.name = makerName(190, 80, 0, config_.unique, config_.manufacturer);
        n.product = ProductInfo{.databaseVersion = 2100,
                                .productCode = config_.productCode,
                                .modelId = "Fluid level sender sim",
                                .softwareVersion = config_.softwareVersion,
                                .modelVersion = "B",
                                .serialCode = "TS 000123",
                                .certificationLevel = 1,
                                .loadEquivalency = 1};
        node_ = std::make_unique<Node>(std::move(n));
    }
}

TankSender::~TankSender() {
    stop();
}

Node& TankSender::node() {
    return device_ ? device_->node() : *node_;
}

bool TankSender::start(std::string* error) {
    const bool ok = device_ ? device_->start(error) : node_->start(error);
    if (!ok) {
        return false;
    }
    started_ = true;
    thread_.start([this] { run(); });
    return true;
}

void TankSender::stop() {
    thread_.stop();
    if (device_) {
        device_->stop();
    } else {
        node_->stop();
    }
}

bool TankSender::readsCapacityReversed() const {
    // Needs no lock, because the fields read here do not change after construction, unlike fluid
    // type, capacity and level.
    if (config_.ownMaker || config_.productCode != kTankReversedProduct) {
        return false;
    }
    unsigned major = 0;
    unsigned minor = 0;
    unsigned patch = 0;
    // The parts are read as hexadecimal: "v3.0.2" gives 0x030002, which is not below the limit,
    // while "v2.15.1" gives 0x021501, which is. A version without the leading v, or with fewer
    // than three parts, counts as not reversed.
    if (std::sscanf(config_.softwareVersion.c_str(), "v%x.%x.%x", &major, &minor, &patch) != 3) {
        return false;
    }
    return (major << 16 | minor << 8 | patch) < 0x030002;
}

uint32_t TankSender::capacityRaw() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.capacityRaw;
}

uint8_t TankSender::fluidType() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return config_.fluidType;
}

std::vector<TankCommand> TankSender::commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
}

void TankSender::setLevelRaw(uint16_t raw) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing is sent here; the new level goes out with the next periodic message or sendLevel().
    config_.levelRaw = raw;
}

void TankSender::setLog(std::function<void(const std::string&)> log) {
    log_.set(log);
    node().setLog(log);
}

bool TankSender::sendLevel() {
    // The data is put together under the lock, so type, level and capacity belong together, and
    // sent after it. The defaults give 10 D4 30 D0 07 00 00 FF: type 1 above instance 0, level
    // 12500, capacity 2000.
    Bytes d;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        d.push_back(
            static_cast<uint8_t>((config_.instance & 0x0F) | (config_.fluidType & 0x0F) << 4));
        put16(d, config_.levelRaw);
        put32(d, config_.capacityRaw);
        d.push_back(0xFF);
    }
    return node().sendFrame(kIdFluidLevel, d);
}

// A command group function for the fluid level: function 1, the PGN, priority, the number of
// parameters, then each field number with its value (instance and fluid type one byte, level
// two, capacity four).
void TankSender::handle(const Message& m) {
    Node& n = node();
    if (idPgn(m.id) != kPgnGroupFunction || idPs(m.id) != n.address() || m.data.size() < 6 ||
        m.data[0] != 1) {
        return;
    }
    // Lowest byte first, with two bits from the third: 11 F2 01 gives 0x1F211, which is 127505.
    const uint32_t pgn = m.data[1] | m.data[2] << 8 | (m.data[3] & 0x03) << 16;
    if (pgn != kPgnFluidLevel) {
        log_(config_.label + ": command for another PGN ignored");
        return;
    }
    TankCommand command;
    command.from = idSa(m.id);
    command.priority = m.data[4];
    const uint8_t count = m.data[5];
    size_t at = 6;
    // The whole command is parsed before anything is applied, so an unknown field number or a
    // value cut short leaves the settings untouched. A count greater than the fields present ends
    // the loop at the end of the data.
    for (uint8_t k = 0; k < count && at < m.data.size(); ++k) {
        const uint8_t field = m.data[at++];
        const size_t length = field == 3 ? 2 : field == 4 ? 4 : 1;
        if (field < 1 || field > 4 || at + length > m.data.size()) {
            log_(config_.label + ": malformed command ignored");
            return;
        }
        command.fields.push_back({field, Bytes(m.data.begin() + static_cast<long>(at),
                                               m.data.begin() + static_cast<long>(at + length))});
        at += length;
    }
    const bool reversed = readsCapacityReversed();
    std::string line;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Two passes, because the instance field may come after the values it selects. A command
        // without field 1 selects nothing, and a level in field 3 is recorded but not applied.
        bool selected = false;
        for (const auto& [field, value] : command.fields) {
            selected = selected || (field == 1 && value[0] == config_.instance);
        }
        if (selected) {
            for (const auto& [field, value] : command.fields) {
                if (field == 2) {
                    config_.fluidType = value[0] & 0x0F;
                } else if (field == 4) {
                    const uint32_t raw = get32(value.data());
                    // Reverses the four bytes: 2000, or 0x000007D0, is stored as 0xD0070000. The
                    // gateway has to send the bytes swapped for such a sender to end up with 2000.
                    config_.capacityRaw = reversed ? (raw >> 24) | ((raw >> 8) & 0xFF00u) |
                                                         ((raw << 8) & 0xFF0000u) | (raw << 24)
                                                   : raw;
                }
            }
        }
        // Kept even when it was meant for another instance, so commands() lists every command that
        // parsed.
        commands_.push_back(command);
        char text[120];
        std::snprintf(text, sizeof text,
                      "%s: command from %u%s: fluid type %u, capacity %u (0.1 l)",
                      config_.label.c_str(), command.from, selected ? "" : " for another instance",
                      config_.fluidType, config_.capacityRaw);
        line = text;
    }
    log_(line);
    // Answers with the resulting level, also when periodic sending is off. It has to stay outside
    // the block above: sendLevel() takes the same mutex, which is not recursive.
    sendLevel();
}

void TankSender::run() {
    Node& n = node();
    while (!thread_.stopping()) {
        if (config_.periodic && n.claimed() && !n.silent()) {
            sendLevel();
        }
        waitPeriod(thread_.flag(), config_.periodMs, [this, &n] {
            // received() returns the whole list, and seen_ is the index of the first message not
            // yet handled. Only this thread moves it, so it needs no lock.
            const auto all = n.received();
            for (; seen_ < all.size(); ++seen_) {
                handle(all[seen_]);
            }
        });
    }
}

// ---- Generator --------------------------------------------------------------------------------

GensetSim::GensetSim(GensetConfig config)
    : config_(std::move(config)), node_([this] {
          // This runs while the members are being initialised and reads config_, so config_ must
          // stay declared before node_ in the class.
          NodeConfig n;
          n.label = config_.label;
          // Device class 35 (electrical generation), function 139; the generator maker's code.
          n.name = makerName(139, 35, 0, config_.unique, kGensetManufacturer);
          n.address = config_.address;
          n.socket = config_.socket;
          return n;
      }()),
      running_(config_.running), hoursRaw_(config_.hoursRaw) {}

GensetSim::~GensetSim() {
    stop();
}

bool GensetSim::start(std::string* error) {
    if (!node_.start(error)) {
        return false;
    }
    thread_.start([this] { run(); });
    return true;
}

void GensetSim::stop() {
    thread_.stop();
    node_.stop();
}

bool GensetSim::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

std::vector<GensetRequest> GensetSim::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void GensetSim::setLog(std::function<void(const std::string&)> log) {
    log_.set(log);
    node_.setLog(log);
}

void GensetSim::sendProprietary(const Bytes& data) {
    Bytes d = data;
    // Fills short answers up to a full frame with 0xFF; anything beyond eight bytes would be cut
    // off.
    d.resize(8, 0xFF);
    node_.sendFrame(kIdProprietary, d);
}

void GensetSim::sendValues() {
    bool running;
    bool autoStart;
    uint32_t hours;
    {
        // One copy of the state serves all frames below, so a start or stop arriving meanwhile
        // cannot make them disagree, and the mutex is not held while sending.
        std::lock_guard<std::mutex> lock(mutex_);
        running = running_;
        autoStart = config_.autoStart;
        hours = hoursRaw_;
    }
    // Line-to-line voltage, line-to-neutral voltage (V), frequency (1/128 Hz), current (A).
    const uint32_t basicIds[3] = {kIdPhaseABasic, kIdPhaseBBasic, kIdPhaseCBasic};
    const uint32_t powerIds[3] = {kIdPhaseAPower, kIdPhaseBPower, kIdPhaseCPower};
    for (unsigned p = 0; p < 3; ++p) {
        Bytes basic;
        if (p < config_.phases) {
            put16(basic, running ? 400 : 0);
            put16(basic, running ? 230 : 0);
            put16(basic, running ? 50 * 128 : 0);
            put16(basic, running ? 12 + p : 0);
        } else {
            basic.assign(8, 0xFF); // a phase the generator does not have
        }
        node_.sendFrame(basicIds[p], basic);
        Bytes power;
        // Power is sent in watts with an offset of 2000000000, so a stopped phase sends the offset
        // itself for 0 W. Phase A running sends 2000002760: 2760 W, which is 230 V times 12 A.
        put32(power,
              p < config_.phases ? 2000000000u + (running ? 2760u + 10 * p : 0u) : 0xFFFFFFFFu);
        put32(power, 0xFFFFFFFFu); // reactive power
        node_.sendFrame(powerIds[p], power);
    }
    // EEC1: torque fields, load with its offset of 125, speed in 1/8 rpm, the rest unused.
    Bytes engine = {0xFF, 0xFF, static_cast<uint8_t>(125 + (running ? 40 : 0))};
    // 1500 rpm goes out as 12000.
    put16(engine, running ? 1500 * 8 : 0);
    engine.insert(engine.end(), {0xFF, 0xFF, 0xFF});
    node_.sendFrame(kIdEngineSpeed, engine);
    Bytes hoursData = le32(hours);
    put32(hoursData, 0xFFFFFFFFu);
    node_.sendFrame(kIdHours, hoursData);
    // Temperatures have an offset of 40 °C: 118 stands for 78 °C running and 60 for 20 °C stopped.
    // The highest one below, 180 °C, gives 220 and still fits the byte.
    node_.sendFrame(kIdCoolant, {static_cast<uint8_t>(40 + (running ? 78 : 20)), 0xFF, 0xFF, 0xFF,
                                 0xFF, 0xFF, 0xFF, 0xFF});
    node_.sendFrame(kIdFluid, {75, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Starter voltage (0.1 V), status code, error code, two unused fields, flags (bit 0: auto
    // start enabled).
    Bytes status;
    put16(status, 128);
    status.push_back(running ? 8 : 0);
    status.push_back(0);
    status.push_back(0xFF);
    put16(status, 0xFFFF);
    status.push_back(autoStart ? 1 : 0);
    node_.sendFrame(kIdStatus, status);
    node_.sendFrame(kIdTemperatures, {static_cast<uint8_t>(40 + (running ? 65 : 20)),
                                      static_cast<uint8_t>(40 + (running ? 180 : 20)), 0xFF, 0xFF,
                                      0xFF, 0xFF, 0xFF, 0xFF});
}

// The proprietary command: four big-endian words, PGN 61184 to this generator.
void GensetSim::handle(const Message& m) {
    if (idPgn(m.id) != kPgnProprietaryCommand || idPs(m.id) != node_.address() ||
        m.data.size() < 8) {
        return;
    }
    GensetRequest r;
    r.from = idSa(m.id);
    // Reads all eight bytes, which the length check above guarantees. 80 9C 00 01 00 00 00 00
    // gives the words 0x809C, 1, 0 and 0: a start.
    for (int k = 0; k < 4; ++k) {
        r.words[k] = static_cast<uint16_t>(m.data[2 * k] << 8 | m.data[2 * k + 1]);
    }
    bool running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(r);
        if (r.words[0] == (kCodeCommand | kCodeStartState)) {
            // Started or stopped by hand: the automatic start is off until it is set again.
            running_ = (r.words[1] & 1) != 0;
            config_.autoStart = false;
        }
        // Copied while locked, so the answer and the log line below can use it without the mutex.
        running = running_;
    }
    Bytes reply;
    char line[80];
    switch (r.words[0]) {
    case kCodeFirmware:
        put16Be(reply, kCodeFirmware);
        reply.push_back(0);
        // With the defaults the whole answer is 00 93 00 03 01 23 FF FF.
        reply.push_back(config_.moduleId);
        put16Be(reply, config_.firmware);
        std::snprintf(line, sizeof line, "%s: asked for its firmware", config_.label.c_str());
        break;
    case kCodeSerial:
        put16Be(reply, kCodeSerial);
        put16Be(reply, 0);
        // The serial is sent as two words, upper half first: the default gives 00 94 00 00 00 0C
        // 01 59.
        put16Be(reply, config_.serial >> 16);
        put16Be(reply, config_.serial & 0xFFFF);
        std::snprintf(line, sizeof line, "%s: asked for its serial", config_.label.c_str());
        break;
    case kCodeStartState:
        put16Be(reply, kCodeStartState);
        put16Be(reply, running ? 1 : 0);
        std::snprintf(line, sizeof line, "%s: asked for its start state", config_.label.c_str());
        break;
    case kCodeCommand | kCodeStartState:
        // The start state changed: the gateway asks it again.
        put16Be(reply, kCodeStartChanged);
        std::snprintf(line, sizeof line, "%s: %s", config_.label.c_str(),
                      running ? "start" : "stop");
        break;
    default:
        // An unknown code leaves the reply empty, so it is logged and kept in requests_ but gets
        // no answer.
        std::snprintf(line, sizeof line, "%s: unknown command 0x%04X", config_.label.c_str(),
                      r.words[0]);
        break;
    }
    log_(line);
    if (!reply.empty()) {
        sendProprietary(reply);
    }
}

void GensetSim::run() {
    unsigned runningPeriods = 0;
    while (!thread_.stopping()) {
        if (node_.claimed() && !node_.silent()) {
            sendValues();
            // Taken only after sendValues() has returned, since that locks the same mutex.
            std::lock_guard<std::mutex> lock(mutex_);
            // The hour counter counts 0.05 h (180 s) of running.
            if (running_ && ++runningPeriods * config_.periodMs >= 180000) {
                // At 1000 ms per period this is reached after 180 running periods. A stop only
                // pauses the count: 100 periods before it and 80 after it make one step. Nominal
                // periods are counted, not measured time.
                runningPeriods = 0;
                ++hoursRaw_;
            }
        }
        waitPeriod(thread_.flag(), config_.periodMs, [this] {
            const auto all = node_.received();
            for (; seen_ < all.size(); ++seen_) {
                handle(all[seen_]);
            }
        });
    }
}

} // namespace simcan
