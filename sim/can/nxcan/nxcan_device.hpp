#pragma once
// A simulated device of the maker on the virtual CAN bus: a J1939 node (simcan::Node) that
// speaks the NX.Can register messages. It answers register requests with value broadcasts,
// takes writes of its writable registers (acknowledged, then broadcast), reports its updatable
// processors and kind in registers 0x0100-0x0110, and serves the remote-device tunnel in
// register 0x0030: it opens, echoes data back and closes.
//
// The register messages are encoded here byte by byte from the protocol, apart from the CAN
// stack's codecs.
#include "sim/can/nodes/can_node.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simcan {

// The maker's header word of register messages: manufacturer code 421, bits 11-12, industry
// group 4.
constexpr uint16_t kNxCanTag = 0x99A5;

struct NxCanUnit {
    uint8_t instance = 0;
    uint16_t productId = 0;
    uint8_t flags = 0;
    uint32_t appVersion = 0; // 0xXXYYZZ
    uint32_t minVersion = 0;
};

struct NxCanDeviceConfig {
    NodeConfig node;
    uint8_t deviceKind = 0;
    uint32_t bootVersion = 0;
    uint8_t bootMode = 0;
    std::vector<NxCanUnit> units;
    // Other registers with their little-endian values; the writable ones take writes of the
    // same length.
    std::map<uint16_t, std::vector<uint8_t>> registers;
    std::vector<uint16_t> writable;
    uint8_t tunnelChannel = 0;
    // When set, the tunnel messages (after the channel byte) sent to this device go here instead
    // of the echo server; the handler answers with sendRegister.
    std::function<void(uint8_t from, const uint8_t* messages, size_t n)> tunnelServer;
    // Called after a write was taken and broadcast, outside the device's lock.
    std::function<void(uint16_t reg)> written;
};

// What the device was sent, for tests.
struct NxCanEvent {
    enum Kind { Request, Write, Ack, Tunnel } kind;
    uint8_t from;
    uint8_t to;
    uint16_t reg;
    std::vector<uint8_t> data; // mask, value, status, or the tunnel messages
};

class NxCanDevice {
  public:
    explicit NxCanDevice(NxCanDeviceConfig config);
    ~NxCanDevice();
    NxCanDevice(const NxCanDevice&) = delete;
    NxCanDevice& operator=(const NxCanDevice&) = delete;

    bool start(std::string* error);
    void stop();
    Node& node() { return node_; }

    std::vector<NxCanEvent> events() const;
    std::vector<uint8_t> reg(uint16_t id) const;
    // Broadcasts a register's value, as the device does when it changes by itself.
    bool broadcast(uint16_t id);
    void setRegister(uint16_t id, std::vector<uint8_t> value);
    // A register message from this device: the tag, the word, then the bytes.
    bool sendRegister(uint8_t to, uint16_t word, const std::vector<uint8_t>& rest) {
        return sendReg(to, word, rest);
    }

  private:
    void run();
    void handle(const Message& m);
    void answerRequest(uint8_t from, uint16_t reg, uint16_t mask);
    void tunnel(uint8_t from, const uint8_t* data, size_t n);
    bool sendReg(uint8_t to, uint16_t word, const std::vector<uint8_t>& rest);
    // The register values to answer with: 0x01xx from the records, the others from the map.
    std::vector<std::pair<uint16_t, std::vector<uint8_t>>> values() const;

    NxCanDeviceConfig config_;
    Node node_;
    mutable std::mutex mutex_;
    std::vector<NxCanEvent> events_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    size_t seen_ = 0;
};

} // namespace simcan
