#pragma once
// A simulated inverter/charger system of the maker on the virtual CAN bus, as it is seen behind
// its CAN interface: the interface device (class 35, function 153, the AC output side) and its
// companion (function 154, the AC input side, the next unique number).
//
// The interface device speaks the NX.Can registers (simcan::NxCanDevice): the versions of its
// units, mode, state, current limits by active input, the charge set-points, energy counters
// and the bus error; writes are acknowledged and then broadcast. Both devices send their
// messages every period: DC battery status and DC detailed status, the switch banks with the
// alarms and the LEDs, and the J1939 AC messages per phase. The tunnel in register 0x0030 is
// served as the interface box of the system would: data messages carry QL2 frames, which the
// simulated box (ql2sim::LineBox) answers frame by frame.
//
// Every message is encoded byte by byte here from the protocol, apart from the CAN stack.
#include "sim/can/nxcan/nxcan_device.hpp"
#include "sim/ql2/ql2_sim_line.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simcan {

struct InverterPhase {
    float voltage = 230;  // V
    float frequency = 50; // Hz
    float power = 0;      // W
    float apparent = 0;   // VA
};

// What the system reports; the tests change it while it runs.
struct InverterState {
    float dcVoltage = 26.50f; // V
    float dcCurrent = -12.3f; // A
    uint8_t soc = 87;         // %, 255: not available
    uint8_t mode = 3;         // 1 charger only, 2 inverter only, 3 on, 4 off
    uint8_t state = 9;        // inverting
    uint8_t activeInput = 0;  // 0 or 1; another value is an input the current limit cannot go to
    uint16_t currentLimit[2] = {160, 100}; // A x 10, per input
    uint16_t maxChargeCurrent = 700;       // A x 10
    uint16_t chargeVoltage = 2840;         // V x 100
    uint8_t nxbusError = 0;
    uint32_t energy[10] = {}; // kWh x 100
    // Switch bank 0: four pairs (warning, alarm), LowBattery first; bank 1: eight pairs (on,
    // blink), Mains first. Each 2-bit value as sent (3 = not available).
    uint8_t alarms[4][2] = {};
    uint8_t leds[8][2] = {};
    InverterPhase out[3] = {{230, 50, 1500, 1600}, {231, 50, 1400, 1500}, {229, 50, 1300, 1400}};
    InverterPhase in[3] = {{232, 50, 800, 850}, {233, 50, 700, 750}, {228, 50, 600, 650}};
    unsigned phases = 1; // 1..3, on both sides
};

struct InverterConfig {
    std::string label = "inverter";
    std::string socket; // empty: NX_VBUS_SOCKET or the default
    uint8_t channel = 0;
    uint8_t address = 80;
    uint8_t companionAddress = 81;
    uint32_t unique = 10;                 // of the interface; the companion has unique + 1
    uint8_t instance = 0;                 // device instance of both NAMEs
    uint16_t interfaceProductId = 0x2612; // unit 1, the interface box of the system
    uint32_t interfaceVersion = 0x154;
    uint16_t deviceProductId = 0x2623; // unit 2, the first inverter/charger
    uint32_t deviceVersion = 0x415;
    bool controlPanel = false; // unit 128: a panel of the system sets mode and current limit
    bool bms = false;          // unit 129: a battery manager does
    unsigned periodMs = 1000;
    InverterState state;
    ql2sim::System box = ql2sim::defaultSystem();
};

class InverterSystem {
  public:
    explicit InverterSystem(InverterConfig config);
    ~InverterSystem();
    InverterSystem(const InverterSystem&) = delete;
    InverterSystem& operator=(const InverterSystem&) = delete;

    // Both devices join the hub and claim; false with `error` set when there is no hub.
    bool start(std::string* error);
    void stop();
    bool claimed() const;

    NxCanDevice& device() { return *device_; }
    Node& companion() { return *companion_; }

    InverterState state() const;
    // Changes the state; registers that changed are broadcast at once, the periodic messages
    // carry the rest with their next period.
    void modify(const std::function<void(InverterState&)>& change);

    // The QL2 frames that reached the box through the tunnel, and whether it is open.
    std::vector<ql2sim::RxFrame> boxReceived() const;
    bool tunnelOpen() const;
    // Tunnel messages sent to the device, each as (source address, messages after the channel).
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> tunnelIn() const;

    void setLog(std::function<void(const std::string&)> log);

  private:
    void run();
    void sendPeriodic();
    void sendAc(Node& node, const InverterPhase* phases, unsigned count);
    void syncRegisters(const InverterState& before, bool broadcastChanged);
    void onWritten(uint16_t reg);
    void onTunnel(uint8_t from, const uint8_t* data, size_t n);
    void log(const std::string& line);

    InverterConfig config_;
    std::unique_ptr<NxCanDevice> device_;
    std::unique_ptr<Node> companion_;
    mutable std::mutex mutex_;
    InverterState state_;
    ql2sim::LineBox box_;
    bool tunnelOpen_ = false;
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> tunnelIn_;
    std::function<void(const std::string&)> log_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    uint8_t sid_ = 0;
};

} // namespace simcan
