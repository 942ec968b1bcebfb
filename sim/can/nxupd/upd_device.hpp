#pragma once
// A simulated updatable device of the maker on the virtual CAN bus: a J1939 node that reports
// its processors in registers 0x0100-0x0110, keeps settings registers that can be read and
// written, and takes a new image through the NX.Can update protocol:
//   begin (register 0x0010, the instance)  -> it starts its update firmware (boot mode 1)
//   identity request (PGN 65281)           -> when it carries this device's identity (or the
//                                             panic wildcard): acknowledge 0x0012 status 0x0100
//   data (fast packet, register 0x0012)    -> acknowledge 0x0200, or 0 when the image is whole
//   end (register 0x0011)                  -> with a whole image it restarts with the new
//                                             version, at a new address when asked to
// and its faults: silence from a stage on, a lost acknowledge, a refusal, a device that never
// restarts, a wrong version after the restart.
//
// The messages are encoded here byte by byte from the protocol, apart from the CAN stack.
#include "sim/can/nxcan/nxcan_regs.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace simcan {

struct UpdUnit {
    uint8_t instance = 0;
    uint16_t productId = 0;
    uint8_t flags = 1; // bit 0: updatable
    uint32_t appVersion = 0;
    uint32_t minVersion = 0;
};

enum class UpdSilence {
    None,
    AtBegin,    // ignores the begin
    AtIdentity, // never says it is ready
    AtData,     // stops acknowledging after `silentAfterPackets` packets
    AtRestart,  // never comes back after the end
};

struct UpdDeviceConfig {
    NodeConfig node;
    uint32_t bootVersion = 0x020100;
    std::vector<UpdUnit> units;
    std::map<uint16_t, std::vector<uint8_t>> registers; // settings; every one takes writes
    std::vector<uint16_t> readOnly;                     // refuses writes of these
    std::vector<uint16_t> refuseRead;                   // answers a read with a refusal
    size_t imageSize = 0;                               // bytes that make the image whole
    uint32_t newVersion = 0;      // the application's version after the restart
    uint8_t restartAddress = 0;   // 0: the same address
    unsigned notReadyAnswers = 0; // identity answers with 0x8400 before the first 0x0100
    UpdSilence silence = UpdSilence::None;
    unsigned silentAfterPackets = 0;
    unsigned dropAckOfPacket = 0; // 1-based: that packet's acknowledge is lost; 0 none
    unsigned refusePacket = 0;    // 1-based: that packet is refused with `refusal`
    uint16_t refusal = 0x8300;
    bool wrongVersion = false; // comes back with its old version
    unsigned restartMs = 100;
    // Settings after the restart, by register: a new firmware may start from other values.
    std::map<uint16_t, std::vector<uint8_t>> registersAfter;
};

struct UpdWrite {
    uint16_t reg;
    std::vector<uint8_t> value;
};

class UpdDevice {
  public:
    explicit UpdDevice(UpdDeviceConfig config);
    ~UpdDevice();
    UpdDevice(const UpdDevice&) = delete;
    UpdDevice& operator=(const UpdDevice&) = delete;

    bool start(std::string* error);
    void stop();

    uint8_t address() const;
    bool claimed() const;
    std::vector<uint8_t> image() const;
    std::vector<UpdWrite> writes() const;
    std::vector<uint8_t> reg(uint16_t id) const;
    unsigned begins() const;
    unsigned identities() const;
    unsigned ends() const;
    unsigned packets() const;
    unsigned restarts() const;
    uint32_t appVersion(uint8_t instance = 0) const;
    void setLog(std::function<void(const std::string&)> log);

  private:
    void run();
    void handle(const Message& m);
    void handleRegister(uint8_t from, uint16_t word, const uint8_t* rest, size_t n, bool fp);
    void handleIdentity(uint8_t from, const std::vector<uint8_t>& data);
    void answerRequest(uint8_t from, uint16_t reg, uint16_t mask);
    bool ack(uint8_t to, uint16_t reg, uint16_t status);
    RegValues values() const;
    void restart();
    void log(const std::string& text);

    UpdDeviceConfig config_;
    std::unique_ptr<Node> node_;
    mutable std::mutex mutex_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    size_t seen_ = 0;

    uint8_t bootMode_ = 0;
    bool ready_ = false;
    unsigned notReadySent_ = 0;
    std::vector<uint8_t> image_;
    std::vector<UpdWrite> writes_;
    unsigned begins_ = 0, identities_ = 0, ends_ = 0, packets_ = 0, restarts_ = 0;
    uint64_t restartAtMs_ = 0;
    std::function<void(const std::string&)> log_;
};

} // namespace simcan
