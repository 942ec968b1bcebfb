// Simulator of one NX.Direct device on a pseudo-terminal.
//
// The simulator opens a pty master, exposes the slave path and serves on a thread of its own:
// it sends the TEXT blocks of its profile once per period with their checksums, answers HEX
// frames (ping, product id, GET and SET of registers with the unknown, read-only and
// parameter-error flags) and keeps its register values, so a SET is read back. Tests in the
// same process drive it through this class; `nxsim-direct` runs it by hand.
//
// Everything here is written from the wire format alone and shares no code with the gateway
// it serves, so one framing or checksum mistake cannot hide in both.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct NxdSimDevice;

enum class NxdSimProfile : uint8_t {
    BatteryMonitor,      // "battery": product 0x0203, TEXT and HEX
    BatteryMonitorNoHex, // "battery-nohex": product 0x0201, no PID field, ignores HEX
    SolarCharger,        // "solar": product 0xA053, history records, capabilities, settings
    Inverter,            // "inverter": product 0xA231
    Generic,             // "generic": product 0xA330, none of the kinds above
};

// The profile names accepted by `nxsim-direct --profile` and the functions below.
const char* nxdSimProfileName(NxdSimProfile profile);
std::optional<NxdSimProfile> nxdSimProfileFromName(std::string_view name);
const std::vector<NxdSimProfile>& nxdSimAllProfiles();

// HEX reply flags.
inline constexpr uint8_t kNxdSimFlagUnknownId = 0x01;
inline constexpr uint8_t kNxdSimFlagReadOnly = 0x02;
inline constexpr uint8_t kNxdSimFlagParamError = 0x04;

// History registers of the solar charger.
inline constexpr uint16_t kNxdSimRegOverallHistory = 0x104F;
inline constexpr uint16_t kNxdSimRegDayHistory0 = 0x1050; // day n is 0x1050 + n, n = 0..30

enum class NxdSimType : uint8_t { Un8, Sn8, Un16, Sn16, Un32, Sn32, Bytes };

// One device register. Numeric values travel little-endian in the width of their type.
struct NxdSimRegister {
    uint16_t id = 0;
    NxdSimType type = NxdSimType::Un16;
    uint32_t value = 0;         // numeric types; signed ones in two's complement
    std::vector<uint8_t> bytes; // NxdSimType::Bytes (texts, history records)
    bool writable = false;
    int64_t min = 0; // a SET outside min..max (read as the type's signedness) is refused
    int64_t max = 0;
};

// A writable setting that takes any value of its type (a device's settings register).
NxdSimRegister nxdSimSetting(uint16_t id, NxdSimType type, uint32_t value);

// What the simulator did with a received HEX frame.
enum class NxdSimAnswer : uint8_t {
    Replied,    // answered; the frames sent are in NxdSimRequest::reply
    FrameError, // malformed or bad checksum: answered with the reception-error frame (4, 0xAAAA)
    NoReply,    // a command the device does not answer (restart, enter boot, a ping reply)
    Dropped,    // left unanswered by dropHexReplies()
    Silent,     // received while the device was silenced
    NoHex,      // the profile does not speak HEX
    WrongRate,  // the host's line ran at another rate than the device: heard as noise
};

// One HEX frame received from the host, decoded.
struct NxdSimRequest {
    uint64_t seq = 0;       // 1 for the first frame received, rising by one
    std::string line;       // as received, from ':' up to the line feed (excluded)
    bool valid = false;     // upper-case hexadecimal digits in pairs and a right checksum
    uint8_t command = 0xFF; // the command digit; 0xFF when the frame had none
    uint16_t reg = 0;       // register id of commands 7 and 8
    bool hasFlags = false;  // commands 7 and 8: a flags byte followed the id
    uint8_t flags = 0;
    std::vector<uint8_t> data; // 7, 8: the value after id and flags; others: all bytes after the
                               // command; never the checksum
    NxdSimAnswer answer = NxdSimAnswer::NoReply;
    std::string reply; // the frames sent in answer, each ending with its line feed
    std::chrono::steady_clock::time_point at;
    uint32_t rate = 0; // the line rate the host had set when the frame came in
};

// A filter on received frames; fields left at their defaults match anything.
struct NxdSimMatch {
    int command = -1;                                        // command digit
    int reg = -1;                                            // register id (commands 7 and 8)
    std::optional<std::vector<uint8_t>> data = std::nullopt; // the value bytes
    uint64_t after = 0; // only frames with a larger seq (pass lastSeq() taken before acting)
    bool validOnly = true;

    static NxdSimMatch get(uint16_t reg, uint64_t after = 0);
    static NxdSimMatch set(uint16_t reg, uint64_t after = 0);
    bool matches(const NxdSimRequest& request) const;
};

struct NxdSimOptions {
    NxdSimProfile profile = NxdSimProfile::SolarCharger;
    std::chrono::milliseconds textPeriod{1000};
    // When set, a symbolic link to the pty slave is made at this path and removed at the end
    // (the gateway derives its service name from a port path that contains "tty").
    std::string linkPath;
    // Receives one readable line per event (received frames, answers, faults), without a line
    // feed; called on the simulator's thread or on the caller's, never with a lock held.
    std::function<void(const std::string&)> log;
    bool logBlocks = false; // also log every TEXT block sent
    // Pace HEX replies as a real line would: a reply leaves only after the request and the
    // reply itself would have taken their 10 bits per byte at the line's rate.
    bool wireTiming = false;
};

class NxdSim {
  public:
    // Opens the pty, makes the link and starts serving; none (and a reason) on failure.
    static std::unique_ptr<NxdSim> start(const NxdSimOptions& options,
                                         std::string* error = nullptr);
    ~NxdSim(); // stops the thread, closes the pty, removes the link
    NxdSim(const NxdSim&) = delete;
    NxdSim& operator=(const NxdSim&) = delete;

    const std::string& ptyPath() const;  // the slave side, /dev/pts/N
    const std::string& portPath() const; // the link path when one was asked for, else ptyPath()
    NxdSimProfile profile() const;

    // TEXT output.
    void setTextPeriod(std::chrono::milliseconds period);
    uint64_t
    blocksSent() const; // TEXT blocks written so far (a profile may send several per period)
    bool waitForBlocks(uint64_t total,
                       std::chrono::milliseconds timeout) const; // blocksSent() >= total
    // Throws away what was sent and no host has read yet: a host that opens the port afterwards
    // hears only what the device sends from then on (blocks sent before a change of fields
    // included).
    void dropUnread();

    // Values. A field is a TEXT label with its value text; labels compare without case. A new
    // label joins the first block. Fields that show a register unscaled (CS, ERR, MODE, AR,
    // WARN, LOAD, Relay) follow that register both ways; scaled ones (V, I, ...) do not.
    bool setField(std::string_view label, std::string_view value);
    bool removeField(std::string_view label);
    std::optional<std::string> field(std::string_view label) const;
    void defineRegister(const NxdSimRegister& reg); // adds or replaces
    bool removeRegister(uint16_t id);               // the id becomes unknown
    bool setRegister(uint16_t id, uint32_t value);  // numeric registers; false otherwise
    bool setRegisterBytes(uint16_t id, std::vector<uint8_t> bytes); // Bytes registers
    std::optional<uint32_t> registerValue(uint16_t id) const;
    std::optional<std::vector<uint8_t>> registerBytes(uint16_t id) const; // any type, wire form
    // A successful SET is also announced by an asynchronous frame (command A) with the new value.
    void setAsyncEcho(bool on);

    // Faults.
    void corruptNextBlock();          // the next TEXT block carries a wrong checksum byte
    void corruptEveryBlock(bool on);  // every TEXT block does, until switched off
    void setSilent(bool on);          // no TEXT and no HEX answers; frames are still recorded
    void changeProduct(uint16_t pid); // PID field and register 0x0100 carry it from the next block
    void dropHexReplies(unsigned count); // the next count HEX frames get no answer
    void closePort();                    // closes the pty master, as an unplugged device; final
    bool portClosed() const;

    // Traffic started by the device.
    bool sendAsync(uint16_t id);          // command A with the register's current value
    bool sendRaw(std::string_view bytes); // any bytes (short frames, noise, device-side pings)

    // The record of received HEX frames.
    std::vector<NxdSimRequest> requests() const;
    uint64_t lastSeq() const;
    size_t countRequests(const NxdSimMatch& match) const;
    std::optional<NxdSimRequest> waitForRequest(const NxdSimMatch& match,
                                                std::chrono::milliseconds timeout) const;

    // The device record under the simulator's lock, for the bootloader side and its faults
    // (sim/nxdirect/nxd_sim_boot.hpp): configure, inspect or change it; keep `fn` short.
    void withDevice(const std::function<void(NxdSimDevice&)>& fn);
    // The rate the host has set on its end of the line, as the pty reports it; 0 if unknown.
    uint32_t lineRate() const;

    struct Impl;

  private:
    explicit NxdSim(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// History records of the solar charger in the wire form of their HEX replies, for tests that
// set other history with setRegisterBytes().
struct NxdSimOverallHistory {
    uint8_t version = 1;
    uint8_t lastErrors[4] = {0, 0, 0, 0};
    uint32_t userYield = 0;         // 0.01 kWh
    uint32_t systemYield = 0;       // 0.01 kWh
    uint16_t maxPvVoltage = 0;      // 0.01 V
    uint16_t maxBatteryVoltage = 0; // 0.01 V
    uint16_t minBatteryVoltage = 0; // 0.01 V, sent only with version 1
    uint8_t days = 1;               // records available, 1..31
};
struct NxdSimDayHistory {
    uint32_t yield = 0;             // 0.01 kWh
    uint32_t consumption = 0;       // 0.01 kWh
    uint16_t maxBatteryVoltage = 0; // 0.01 V
    uint16_t minBatteryVoltage = 0; // 0.01 V
    uint8_t errors[4] = {0, 0, 0, 0};
    uint16_t timeInBulk = 0;        // minutes
    uint16_t timeInAbsorption = 0;  // minutes
    uint16_t timeInFloat = 0;       // minutes
    uint32_t maxPower = 0;          // W
    uint16_t maxBatteryCurrent = 0; // 0.1 A
    uint16_t maxPvVoltage = 0;      // 0.01 V
    uint16_t dayNumber = 0;
};
std::vector<uint8_t> nxdSimOverallRecord(const NxdSimOverallHistory& history); // 19 or 21 bytes
std::vector<uint8_t> nxdSimDayRecord(const NxdSimDayHistory& day);             // 34 bytes
