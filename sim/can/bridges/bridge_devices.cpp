/*
 * Turns plain values in volts, amperes and degrees into the CAN frames of batteries and motor
 * controllers, and plays such frames on the virtual bus. The frame builders keep no state: each
 * returns one complete cycle, which a caller hands to Device::setCycle(). After start() a thread
 * of the device receives frames and sends the cycle when it is due, while other threads change the
 * cycle or read the results. The mutex guards what both sides share; the descriptor is instead
 * protected by order, being set before the thread starts and dropped after it has ended.
 */
#include "sim/can/bridges/bridge_devices.hpp"

#include "sim/can/vbus/vbus_wire.hpp"

#include <cmath>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>

namespace simbridge {

namespace {

// Low byte first. The cast keeps the value modulo 65536, so a negative number goes out in two's
// complement: -123 becomes 0xFF85 and is sent as 85 FF.
void le16(std::vector<uint8_t>& out, int value) {
    const auto v = static_cast<uint16_t>(value);
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void le32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void be16(std::vector<uint8_t>& out, int value) {
    const auto v = static_cast<uint16_t>(value);
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Rounds to the nearest step, because a quotient that falls just below a whole number would lose
// one step if it were cut off. A negative unit turns the sign round, which motorFrames() uses for
// a current.
int scaled(double value, double unit) {
    return static_cast<int>(std::lround(value / unit));
}

// A text of up to 8 characters, zero-padded to the frame's 8 bytes.
std::vector<uint8_t> text8(const std::string& s) {
    // Longer texts are cut after 8 characters, and a text of exactly 8 has no zero behind it.
    std::vector<uint8_t> out(8, 0);
    for (size_t i = 0; i < s.size() && i < 8; ++i)
        out[i] = static_cast<uint8_t>(s[i]);
    return out;
}

struct BatteryMaker {
    Battery battery;
    const char* name;
    const char* manufacturer;
    const char* name1;
    const char* name2;
};

// The first entry is also the fallback of maker(). A product name longer than 8 characters has to
// be split by hand over name1 and name2, since each half fills one frame.
constexpr BatteryMaker kMakers[] = {
    {Battery::Lg, "lg", "LG", "LG RESU ", "10"},
    {Battery::Pylontech, "pylontech", "PYLON", "US2000", ""},
    {Battery::Sony, "sony", "Sony", "IJ1001M", ""},
    {Battery::Byd, "byd", "BYD", "B-Box Pr", "o 13.8"},
    {Battery::PureDrive, "puredrive", "PDSOLAR", "PureDriv", "e 5kWh"},
    {Battery::CanBms, "canbms", "ACME", "CAN BMS", ""},
};

const BatteryMaker& maker(Battery b) {
    for (const BatteryMaker& m : kMakers)
        if (m.battery == b)
            return m;
    // Reached only for a value without a row in the table, so a new Battery value needs its own
    // row or it passes for the first one.
    return kMakers[0];
}

} // namespace

// The identifier has no leading zeros, the data bytes have two digits each. The buffer holds the
// longest piece, 8 hex digits with '#' and the final zero.
std::string frameText(const Frame& f) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X#", static_cast<unsigned>(f.id));
    std::string out = buf;
    for (uint8_t b : f.data) {
        std::snprintf(buf, sizeof buf, "%02X", b);
        out += buf;
    }
    return out;
}

std::optional<Battery> batteryByName(const std::string& name) {
    for (const BatteryMaker& m : kMakers)
        if (name == m.name)
            return m.battery;
    return std::nullopt;
}

const char* batteryName(Battery b) {
    return maker(b).name;
}

// Each frame is built in f and copied into the result, and the position of a value in its frame
// follows only from the order of the calls. With the default values 56.8 V becomes 568 steps of
// 0.1 V (38 02), and 52.34 V becomes 5234 steps of 0.01 V (72 14).
std::vector<Frame> batteryFrames(Battery b, const BatteryValues& v) {
    const BatteryMaker& m = maker(b);
    std::vector<Frame> out;
    Frame f;

    f = {.id = 0x351, .data = {}};
    le16(f.data, scaled(v.maxChargeVoltage, 0.1));
    le16(f.data, scaled(v.maxChargeCurrent, 0.1));
    le16(f.data, scaled(v.maxDischargeCurrent, 0.1));
    le16(f.data, scaled(v.lowVoltage, 0.1));
    out.push_back(f);

    f = {.id = 0x355, .data = {}};
    le16(f.data, static_cast<int>(v.soc));
    le16(f.data, static_cast<int>(v.soh));
    out.push_back(f);

    f = {.id = 0x356, .data = {}};
    le16(f.data, scaled(v.voltage, 0.01));
    le16(f.data, scaled(v.current, 0.1));
    le16(f.data, scaled(v.temperature, 0.1));
    out.push_back(f);

    if (b == Battery::CanBms) {
        // Two bits per position in 32-bit words.
        f = {.id = 0x35A, .data = {}};
        le32(f.data, v.alarms);
        le32(f.data, v.warnings);
    } else {
        f = {.id = 0x359, .data = {}};
        // This frame has room for 16 bits of each kind, so higher bits set in the values are
        // dropped here, whereas 0x35A carries all 32.
        le16(f.data, static_cast<int>(v.alarms & 0xFFFF));
        le16(f.data, static_cast<int>(v.warnings & 0xFFFF));
        f.data.push_back(1); // modules
        if (b == Battery::Pylontech) {
            f.data.push_back('P');
            f.data.push_back('N');
        } else {
            f.data.push_back(0);
            f.data.push_back(0);
        }
    }
    out.push_back(f);

    out.push_back(
        {.id = 0x35E, .data = text8(v.manufacturer.empty() ? m.manufacturer : v.manufacturer)});
    if (b == Battery::Byd) {
        f = {.id = 0x35F, .data = {0x03, 0x00}};
        // High byte first, unlike the numbers in the frames above: 0x010A is sent as 01 0A.
        be16(f.data, v.firmware);
        out.push_back(f);
    }
    out.push_back({.id = 0x370, .data = text8(v.name1.empty() ? m.name1 : v.name1)});
    out.push_back({.id = 0x371, .data = text8(v.name1.empty() ? m.name2 : v.name2)});
    return out;
}

// Only tells a caller what to look for; Device stores received frames without comparing them with
// this list.
std::vector<std::pair<uint32_t, uint8_t>> batteryKeepAlive(Battery b) {
    switch (b) {
    case Battery::Sony:
        return {{0x306, 6}};
    case Battery::Byd:
        return {{0x306, 8}, {0x305, 8}};
    default:
        return {{0x305, 8}};
    }
}

std::vector<Frame> valenceFrames(const ValenceValues& v) {
    std::vector<Frame> out;
    out.push_back({.id = 0xC0,
                   .data = {static_cast<uint8_t>(v.soc), static_cast<uint8_t>(v.mode & 3),
                            static_cast<uint8_t>(v.status & 0xFF),
                            static_cast<uint8_t>(v.status >> 8), 0, static_cast<uint8_t>(v.modules),
                            static_cast<uint8_t>(v.balancing ? 1 : 0), v.status7}});
    Frame f{.id = 0xC1, .data = {static_cast<uint8_t>(std::lround(v.voltage / 2))}};
    // Sent with an offset of 32768 so that discharge stays positive: -16 A gives 32752, or F0 7F.
    le16(f.data, v.current + 32768);
    le16(f.data, v.allowDischarge);
    // The two halves of this word are not neighbours: the low byte is byte 5, a zero follows, and
    // the high byte is byte 7.
    f.data.push_back(static_cast<uint8_t>(v.allowCharge & 0xFF));
    f.data.push_back(0);
    f.data.push_back(static_cast<uint8_t>(v.allowCharge >> 8));
    out.push_back(f);
    // The offset of 40 lets one unsigned byte start at -40 °C; 25 °C is sent as 65.
    f = {.id = 0xC4, .data = {static_cast<uint8_t>(v.temperature + 40), 0, 0, 0}};
    le16(f.data, static_cast<int>(v.maxCellMv));
    le16(f.data, static_cast<int>(v.minCellMv));
    out.push_back(f);
    out.push_back({.id = 0x180, .data = {v.firmware, 0, 0, 0, 0, 0, 0, 0}});
    return out;
}

std::optional<Motor> motorByName(const std::string& name) {
    if (name == "sevcon")
        return Motor::Sevcon;
    if (name == "piktronik")
        return Motor::Piktronik;
    return std::nullopt;
}

std::vector<Frame> motorFrames(Motor m, int instance, const MotorValues& v) {
    const auto i = static_cast<uint32_t>(instance);
    std::vector<Frame> out;
    if (m == Motor::Sevcon) {
        // The speed fills bytes 4 to 7, behind four zeros, and a negative speed goes out in two's
        // complement.
        Frame f{.id = 0x132 + i, .data = {0, 0, 0, 0}};
        le32(f.data, static_cast<uint32_t>(v.rpm));
        out.push_back(f);
        f = {.id = 0x162 + i, .data = {}};
        le16(f.data, scaled(v.voltage, 0.0625));
        f.data.push_back(static_cast<uint8_t>(v.controllerTemperature));
        le16(f.data, scaled(v.current, 0.0625));
        out.push_back(f);
        f = {.id = 0x248 + i, .data = {0, 0}};
        le16(f.data, v.motorTemperature);
        out.push_back(f);
        return out;
    }
    const uint32_t base = instance == 0 ? 0x64 : 0x74;
    // Speed and current are centred on 32768 here, and words go high byte first. 1000 rpm gives
    // 3277.01, rounded up to 3278, plus 32768 makes 36046, sent as 8C CE. For the current, -12 A
    // divided by -0.0186 gives 645, so 33413 is sent as 82 85.
    Frame f{.id = base + 2, .data = {}};
    // Rounded up a little so that the receiver's truncation gives the speed back.
    be16(f.data, static_cast<int>(std::ceil(v.rpm * 3.27701)) + 32768);
    be16(f.data, scaled(v.voltage, 0.01));
    f.data.insert(f.data.end(), {0, 0, 0, 0});
    out.push_back(f);
    f = {.id = base + 3,
         .data = {static_cast<uint8_t>(v.motorTemperature + 54),
                  static_cast<uint8_t>(v.controllerTemperature + 54), 0, 0, 0, 0}};
    if (v.noCurrent)
        be16(f.data, 0xFFFF);
    else
        be16(f.data, scaled(v.current, -0.0186) + 32768);
    out.push_back(f);
    return out;
}

Device::Device(std::string label, std::string socket, uint8_t channel)
    : label_(std::move(label)), socket_(std::move(socket)), channel_(channel) {}

// A std::thread that is destroyed while still joinable ends the program, so the thread is joined
// here at the latest.
Device::~Device() {
    stop();
}

// The descriptor must be in place before the thread starts, since run() takes it once at its
// beginning. Call stop() before starting again: assigning to a thread that is still joinable ends
// the program. On failure no thread is started.
bool Device::start(std::string* error) {
    const std::string path = socket_.empty() ? vbus::socketPath() : socket_;
    fd_ = vbus::connectHub(path, channel_, 2000, error);
    if (!fd_)
        return false;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The order matters: run() polls and reads through fd_, so the descriptor is replaced only after
// the join. The thread wakes from poll() after 5 ms at most and then sees the flag. Calling this
// twice, or without a start, does no harm.
void Device::stop() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    fd_ = NxFd();
}

// With no cycle set before, the time 0 makes the new one due at the next pass of run(). Otherwise
// the new frames wait for the time already planned, and a changed period counts only from that
// sending on.
void Device::setCycle(std::vector<Frame> frames, unsigned periodMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A new cycle of a running device keeps its period's rhythm.
    if (cycle_.empty())
        nextCycleUs_ = 0;
    cycle_ = std::move(frames);
    periodMs_ = periodMs;
}

void Device::setSilent(bool silent) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

bool Device::silent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return silent_;
}

bool Device::send(const Frame& f) {
    if (!fd_ || f.data.size() > 8)
        return false;
    vbus::Packet p;
    p.type = vbus::PacketType::Frame;
    p.channel = channel_;
    p.frame.id = f.id;
    p.frame.length = static_cast<uint8_t>(f.data.size());
    for (size_t i = 0; i < f.data.size(); ++i)
        p.frame.data[i] = f.data[i];
    return vbus::sendPacket(fd_.get(), p, false);
}

std::vector<Frame> Device::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Takes no lock itself, because received() does and a std::mutex must not be locked twice by one
// thread.
std::vector<Frame> Device::receivedWithId(uint32_t id) const {
    std::vector<Frame> out;
    for (const Frame& f : received())
        if (f.id == id)
            out.push_back(f);
    return out;
}

unsigned Device::cyclesSent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cycles_;
}

void Device::setLog(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    log_ = on;
}

void Device::run() {
    pollfd pfd{fd_.get(), POLLIN, 0};
    while (!stop_) {
        // A test partner: a few milliseconds of period jitter do not matter.
        const int r = poll(&pfd, 1, 5);
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
            std::printf("%s: hub gone\n", label_.c_str());
            break;
        }
        uint8_t buf[vbus::kPacketSize + 1];
        for (;;) {
            const ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            // Packets that cannot be decoded, are no frames or belong to another channel are
            // passed over, and the loop goes on until nothing is waiting.
            const auto p = vbus::decode(buf, static_cast<size_t>(n));
            if (!p || p->type != vbus::PacketType::Frame || p->channel != channel_)
                continue;
            Frame f{.id = p->frame.id,
                    .data = std::vector<uint8_t>(p->frame.data, p->frame.data + p->frame.length),
                    .stampUs = vbus::monotonicUs()};
            std::lock_guard<std::mutex> lock(mutex_);
            if (log_)
                std::printf("%s: received %s\n", label_.c_str(), frameText(f).c_str());
            received_.push_back(std::move(f));
        }
        std::vector<Frame> due;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const uint64_t now = vbus::monotonicUs();
            if (!silent_ && !cycle_.empty() && now >= nextCycleUs_) {
                // Copied under the lock and sent after it is released, so callers of the other
                // methods do not wait for the socket.
                due = cycle_;
                // Counted from now and not from the planned time, so a late cycle is not followed
                // by a burst to catch up. The ull suffix makes the product 64 bits wide.
                nextCycleUs_ = now + periodMs_ * 1000ull;
                ++cycles_;
            }
        }
        for (const Frame& f : due)
            send(f);
    }
}

} // namespace simbridge
