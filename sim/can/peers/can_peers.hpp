#pragma once
// Simulated peers of the CAN gateway on the virtual bus, for tests, benchmarks and the demo:
// - a charger system: several of the maker's chargers (solar chargers, a charger with AC input
//   or plain chargers) of one device kind and one device instance. One member is the master and
//   sends converter status; two masters make the faulty configuration; a master that falls
//   silent hands over to the next member.
// - a tank sender: the maker's own (a class-80 device that also speaks the NX.Can registers) or
//   another maker's NMEA 2000 fluid-level sender, which takes the command group function for
//   its fluid type and capacity. The other maker's product 961 before firmware 3.0.2 reads the
//   capacity field with its bytes the other way round.
// - the outside maker's generator (manufacturer code 785): J1939 engine and generator messages,
//   its proprietary status and answers, start and stop.
//
// The messages are built here byte by byte from the protocol, apart from the CAN stack.
#include "sim/can/nodes/can_node.hpp"
#include "sim/can/nxcan/nxcan_device.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simcan {

// The log line callback of a peer, shared by its threads.
class PeerLog {
  public:
    void set(std::function<void(const std::string&)> log);
    void operator()(const std::string& line) const;

  private:
    mutable std::mutex mutex_;
    std::function<void(const std::string&)> log_;
};

// The thread of a peer that sends its periodic messages and answers what it received.
class PeerThread {
  public:
    ~PeerThread() { stop(); }
    void start(std::function<void()> body);
    void stop();
    bool stopping() const { return stop_; }
    const std::atomic<bool>& flag() const { return stop_; }

  private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

// ---- Charger system ---------------------------------------------------------------------------

enum class ChargerKind : uint8_t { Solar, AcInput, Plain };

// The maker's device kind (register 0x0104) of each kind of charger.
uint8_t chargerDeviceKind(ChargerKind kind);

struct ChargerSystemConfig {
    std::string label = "charger";
    ChargerKind kind = ChargerKind::Solar;
    uint8_t instance = 0;
    unsigned members = 2;
    unsigned masters = 1; // members that send converter status from the start (2: faulty)
    uint8_t firstAddress = 50;
    uint32_t firstUnique = 20;
    unsigned periodMs = 1000;
    // The first master falls silent after that long (0: never); the next member takes over.
    unsigned masterSilentAfterMs = 0;
    std::string socket = {}; // empty: NX_VBUS_SOCKET or the default
};

class ChargerSystem {
  public:
    explicit ChargerSystem(ChargerSystemConfig config);
    ~ChargerSystem();
    ChargerSystem(const ChargerSystem&) = delete;
    ChargerSystem& operator=(const ChargerSystem&) = delete;

    bool start(std::string* error);
    void stop();

    size_t size() const { return members_.size(); }
    NxCanDevice& member(size_t i) { return *members_[i]; }
    bool isMaster(size_t i) const;
    bool allClaimed() const;
    // Member i falls silent; when no master is left, the next member that still talks becomes
    // the master.
    void silence(size_t i);
    // The register value member i reports for its error code (0xEDDA), broadcast at once.
    void setErrorCode(size_t i, uint8_t code);

    // What member i is expected to show: its battery voltage in 0.01 V.
    static int batteryCentivolts(size_t i) { return 1350 + 10 * static_cast<int>(i); }

    void setLog(std::function<void(const std::string&)> log);

  private:
    void run();
    void sendValues(size_t i, uint8_t sid);
    void followWrites(size_t i);

    ChargerSystemConfig config_;
    std::vector<std::unique_ptr<NxCanDevice>> members_;
    mutable std::mutex mutex_;
    std::vector<bool> master_;
    std::vector<bool> silent_;
    std::vector<std::vector<uint8_t>> lastLimitWrite_;
    std::vector<size_t> eventsLogged_; // of each member's events, those already in the log
    PeerLog log_;
    PeerThread thread_;
};

// ---- Tank sender ------------------------------------------------------------------------------

// The other maker's sender whose older firmware reads the capacity bytes reversed.
inline constexpr uint16_t kTankReversedProduct = 961;

struct TankSenderConfig {
    std::string label = "tank";
    bool ownMaker = false;         // the maker's own sender, with NX.Can registers
    uint16_t manufacturer = 0x123; // of another maker's sender
    uint16_t productCode = 961;    // NMEA 2000 product code of another maker's sender
    std::string softwareVersion = "v3.0.2";
    uint8_t address = 60;
    uint32_t unique = 5;
    uint8_t instance = 0;
    uint8_t fluidType = 1;       // fresh water
    uint16_t levelRaw = 12500;   // 0.004 %: 50 %
    uint32_t capacityRaw = 2000; // 0.1 l: 200 l
    unsigned periodMs = 1000;
    bool periodic = true; // false: sends its level only when sendLevel() is called
    std::string socket = {};
};

// A command the sender took: the field numbers and their little-endian bytes as they came.
struct TankCommand {
    uint8_t from = 0;
    uint8_t priority = 0; // the priority byte: 0xF8 leaves it unchanged
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> fields;
};

class TankSender {
  public:
    explicit TankSender(TankSenderConfig config);
    ~TankSender();
    TankSender(const TankSender&) = delete;
    TankSender& operator=(const TankSender&) = delete;

    bool start(std::string* error);
    void stop();
    Node& node();
    bool claimed() const { return started_ && const_cast<TankSender*>(this)->node().claimed(); }

    // Whether this sender's firmware reads the capacity bytes reversed.
    bool readsCapacityReversed() const;
    uint32_t capacityRaw() const;
    uint8_t fluidType() const;
    std::vector<TankCommand> commands() const;
    void setLevelRaw(uint16_t raw);
    // A fluid level at once, besides the periodic ones.
    bool sendLevel();

    void setLog(std::function<void(const std::string&)> log);

  private:
    void run();
    void handle(const Message& m);

    TankSenderConfig config_;
    std::unique_ptr<NxCanDevice> device_; // the maker's own sender
    std::unique_ptr<Node> node_;          // another maker's sender
    mutable std::mutex mutex_;
    std::vector<TankCommand> commands_;
    PeerLog log_;
    PeerThread thread_;
    bool started_ = false;
    size_t seen_ = 0;
};

// ---- Generator --------------------------------------------------------------------------------

inline constexpr uint16_t kGensetManufacturer = 785;

struct GensetConfig {
    std::string label = "genset";
    uint8_t address = 70;
    uint32_t unique = 7;
    unsigned phases = 1; // 1 or 3
    uint8_t moduleId = 3;
    uint16_t firmware = 0x0123; // answer to code 147
    uint32_t serial = (12u << 16) | 345u;
    uint32_t hoursRaw = 100; // 0.05 h
    bool running = false;
    bool autoStart = true;
    unsigned periodMs = 1000;
    std::string socket = {};
};

// A proprietary command the generator received (PGN 61184): its four big-endian words.
struct GensetRequest {
    uint8_t from = 0;
    uint16_t words[4] = {};
};

class GensetSim {
  public:
    explicit GensetSim(GensetConfig config);
    ~GensetSim();
    GensetSim(const GensetSim&) = delete;
    GensetSim& operator=(const GensetSim&) = delete;

    bool start(std::string* error);
    void stop();
    Node& node() { return node_; }

    bool running() const;
    std::vector<GensetRequest> requests() const;
    // All messages of one period at once (voltages, engine, status).
    void sendValues();

    void setLog(std::function<void(const std::string&)> log);

  private:
    void run();
    void handle(const Message& m);
    void sendProprietary(const std::vector<uint8_t>& data);

    GensetConfig config_;
    Node node_;
    mutable std::mutex mutex_;
    bool running_;
    uint32_t hoursRaw_;
    std::vector<GensetRequest> requests_;
    PeerLog log_;
    PeerThread thread_;
    size_t seen_ = 0;
};

} // namespace simcan
