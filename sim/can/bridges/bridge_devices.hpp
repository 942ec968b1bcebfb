#pragma once
// Simulated outside makers' devices on the virtual CAN bus that speak on fixed 11-bit
// identifiers: lithium batteries with a CAN-bus BMS (several makers, two of them with a
// keep-alive of their own), a battery system's BMS with XP modules, and motor controllers of two
// makers. A device sends its cycle of frames on a period, keeps what it receives (the
// keep-alives of the inverter side), and can fall silent.
//
// The frame layouts are written here from the protocol descriptions, apart from the bridges'
// decoders, so that a mistake in a decoder is not repeated by its test partner.
#include "plt/nx_fd.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace simbridge {

struct Frame {
    uint32_t id = 0;
    std::vector<uint8_t> data;
    uint64_t stampUs = 0; // when it was received (monotonic clock)
};
std::string frameText(const Frame& f); // "359#0200040000504E"

// ---- Batteries --------------------------------------------------------------------------------
enum class Battery { Lg, Pylontech, Sony, Byd, PureDrive, CanBms };
// "lg", "pylontech", "sony", "byd", "puredrive", "canbms"
std::optional<Battery> batteryByName(const std::string& name);
const char* batteryName(Battery b);

struct BatteryValues {
    double maxChargeVoltage = 56.8; // V
    double maxChargeCurrent = 50;   // A
    double maxDischargeCurrent = 100;
    double lowVoltage = 44.0;
    unsigned soc = 87, soh = 99; // %
    double voltage = 52.34;      // V
    double current = -12.3;      // A
    double temperature = 23.5;   // °C
    // Alarm and warning bits: 16-bit words in 0x359, 32-bit words (two bits a position) in
    // 0x35A.
    uint32_t alarms = 0;
    uint32_t warnings = 0;
    uint16_t firmware = 0x010A; // BYD: high byte major, low byte minor
    std::string manufacturer;   // empty: the maker's own text
    std::string name1, name2;   // product-name halves; empty: the maker's own
};

// One cycle of the battery's broadcast.
std::vector<Frame> batteryFrames(Battery b, const BatteryValues& v);
// The keep-alive the battery expects from the inverter side: identifier and length of each
// frame in order.
std::vector<std::pair<uint32_t, uint8_t>> batteryKeepAlive(Battery b);

// ---- Battery system with XP modules -------------------------------------------------------------
struct ValenceValues {
    unsigned soc = 44;    // %
    unsigned mode = 2;    // operating mode, low 2 bits of d1
    uint16_t status = 0;  // d2-d3 status bits
    uint8_t status7 = 0;  // d7 status bits
    unsigned modules = 8; // XP modules
    bool balancing = false;
    double voltage = 52; // V, sent in units of 2 V
    int current = -16;   // A
    uint16_t allowDischarge = 1, allowCharge = 1;
    int temperature = 25; // °C
    unsigned maxCellMv = 3400, minCellMv = 3344;
    uint8_t firmware = 7;
};
std::vector<Frame> valenceFrames(const ValenceValues& v);

// ---- Motor controllers ------------------------------------------------------------------------
enum class Motor { Sevcon, Piktronik };
std::optional<Motor> motorByName(const std::string& name); // "sevcon", "piktronik"

struct MotorValues {
    int rpm = 1000;
    double voltage = 48;
    double current = -12;      // A
    int motorTemperature = 40; // °C
    int controllerTemperature = 35;
    bool noCurrent = false; // Piktronik: send 0xFFFF
};
std::vector<Frame> motorFrames(Motor m, int instance, const MotorValues& v);

// ---- A device on the bus ------------------------------------------------------------------------
class Device {
  public:
    // `socket` empty: NX_VBUS_SOCKET or the default.
    explicit Device(std::string label, std::string socket = "", uint8_t channel = 0);
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    bool start(std::string* error);
    void stop();

    // The frames sent every period (the first cycle at once).
    void setCycle(std::vector<Frame> frames, unsigned periodMs);
    void setSilent(bool silent); // sends nothing more; still listens
    bool silent() const;
    bool send(const Frame& f);

    std::vector<Frame> received() const;
    std::vector<Frame> receivedWithId(uint32_t id) const;
    unsigned cyclesSent() const;

    void setLog(bool on); // every received frame on standard output

  private:
    void run();

    std::string label_;
    std::string socket_;
    uint8_t channel_;
    mutable std::mutex mutex_;
    NxFd fd_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::vector<Frame> cycle_;
    unsigned periodMs_ = 1000;
    uint64_t nextCycleUs_ = 0;
    unsigned cycles_ = 0;
    bool silent_ = false;
    bool log_ = false;
    std::vector<Frame> received_;
};

} // namespace simbridge
