#pragma once
// Simulator of the QL2/QL3 interface box with NX.Bus devices behind it, on a pseudo-terminal.
//
// The simulator opens a pseudo-terminal, serves the slave side on its own thread and answers
// what a host writes there as the box and its devices would: the box's own commands, Monx
// requests to the selected device (old and long frames), info frames and raw NX.Bus frames.
// Tests configure the system, inject faults, and assert on the record of what was received.
// Framing and checksums here are written from the wire description only; nothing is shared
// with the stack that talks to the box.
//
// Every member function of Sim is thread-safe. A received frame changes the system before it
// joins the record, so once waitFor() has returned a frame, system() shows its effect. Match
// predicates run under the simulator's lock and must not call back into the Sim.

#include "sim/ql2/ql2_sim_extra.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ql2sim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

enum class BoxType : uint8_t { Ql2 = 2, Ql3 = 3 };

// Version numbers of the box: product identifier + firmware version (mod 1000).
inline constexpr uint32_t kQl2ProductId = 1131000;
inline constexpr uint32_t kQl3ProductId = 1170000;

// A device's version number: product identifier × 1000 + firmware version (2623, 415 →
// 2623415); the product identifier is shown by its decimal digits.
constexpr uint32_t deviceVersion(uint32_t productId, uint32_t firmware) {
    return productId * 1000u + firmware % 1000u;
}

// ---------------------------------------------------------------------------------------------
// The simulated system
// ---------------------------------------------------------------------------------------------

// A RAM variable of a device: raw value and its scale information. A variable that is not in
// the device's map is "not supported".
struct RamVar {
    uint16_t value = 0;
    int16_t scale = 0; // 0: no scale information
    int16_t offset = 0;
};

// A setting of a device: raw value and its scale information. A setting that is not in the
// device's map is "not supported" (scale 0 in its information).
struct Setting {
    uint16_t value = 0;
    int16_t scale = 1;
    int16_t offset = 0;
    uint16_t def = 0;
    uint16_t min = 0;
    uint16_t max = 0xFFFF;
    uint8_t access = 0;
    bool resetOnWrite = false; // a long write is acknowledged with "reset needed" (bit 0)
};

// Where a write arrived from, for the device's write log.
enum class WriteKind : uint8_t { RamOld, SettingOld, RamLong, SettingLong };

struct WriteEvent {
    WriteKind kind;
    uint16_t id;
    uint16_t value;
    bool accepted;
};

struct Device {
    uint8_t shortAddress = 0;
    uint32_t uniqueNumber = 0;
    uint32_t versionNumber = 2623415; // product identifier × 1000 + firmware version
    bool longFrames = true;           // understands long Monx frames
    uint8_t type = 2;                 // frame type of its configuration answers
    std::array<uint8_t, 9> config{};  // bus configuration; the last byte is kept = shortAddress
    Bytes versionRemainder;           // rest of the long target-version answer (at most 13)
    std::map<uint8_t, RamVar> ram;    // ids 0..19 and assistant variables 0x80..0xFE
    std::map<uint8_t, Setting> settings;
    bool stateSupported = true;
    uint8_t state = 9;    // main state 0..10
    uint8_t subState = 1; // sub-state 0..9
    bool kwhSupported = false;
    std::array<uint8_t, 10> kwh{}; // energy counter bytes
    bool serialSupported = true;
    uint32_t serial0 = 0x12345678;
    uint32_t serial1 = 0x9ABCDEF0;
    uint16_t serial2 = 0x1357;
    uint8_t serial3 = 0x42;
    std::map<uint8_t, std::array<uint8_t, 16>> extraFlagAccess; // by flag setting id
    bool passwordsAccepted = true;

    // Kept by the simulator while it runs.
    bool identSilent = false;       // told by a raw ident-behaviour frame not to answer idents
    unsigned resets = 0;            // 'F' 8 resets that named this device or all devices
    std::vector<Bytes> passwords;   // every ':' password block received
    std::vector<WriteEvent> writes; // every write received, in order
    std::vector<uint8_t> chargeStateRequests;
    int pendingWrite = -1; // old-frame write announced by '2' (0) or '3' (1), awaiting '4'
    uint16_t pendingWriteId = 0;

    DeviceExtra extra; // power snapshots, NLL code, advancing values (ql2_sim_extra.hpp)
};

struct Dc {
    uint16_t voltage = 0;
    uint32_t current1 = 0; // 24 bits on the wire
    uint32_t current2 = 0; // 24 bits on the wire
    uint8_t period = 0;
};

struct Phase {
    uint8_t factor1 = 1;
    uint8_t factor2 = 1;
    uint16_t mainsVoltage = 0;
    uint16_t mainsCurrent = 0;
    uint8_t mainsPeriod = 0;
    uint16_t inverterVoltage = 0;
    uint16_t inverterCurrent = 0;
};

struct AcIn {
    uint8_t config = 0; // bits 0-1 active input, bit 2 limit adjustable
    uint16_t minLimit = 0;
    uint16_t maxLimit = 0;
    uint16_t limit = 0;
};

struct Leds {
    uint8_t on = 0;
    uint8_t blink = 0;
    uint8_t alarm = 0;
    uint8_t error = 0;  // low 5 bits of answer byte 6
    uint8_t config = 0; // high 3 bits of answer byte 6 (bit 7: bus initialising)
    uint8_t extra = 0;
};

// The last 'S' command the box received.
struct PanelState {
    bool received = false;
    uint8_t mode = 0;
    uint16_t currentLimit = 0xFFFF;
    uint8_t flags = 0;  // byte 7 as sent (bit 7 set by the host, 0x10: no state)
    uint8_t option = 5; // bit 0 set: scale information goes out in old parts
};

struct System {
    BoxType box = BoxType::Ql2;
    uint32_t boxVersion = kQl2ProductId + 136;
    uint8_t boxAddress = 0; // address the box reports in 'V' after power-up or 'R'
    std::array<uint8_t, 5> boxSettings{1, 2, 3, 4, 5}; // 'D' answer bytes
    std::array<uint8_t, 2> selfTest{0, 0};             // QL3 'T' answer bytes
    unsigned initLedAnswers = 0; // 'L' answers with "bus initialising" after start or reset

    std::vector<Device> devices;
    Dc dc;
    uint8_t phaseCount = 1; // 1..3
    std::array<Phase, 3> phases{};
    AcIn acIn;
    Leds leds;
    uint32_t rqtId = 0; // 0: no RQT panel on the bus
    uint32_t bmsId = 0; // 0: no BMS on the bus

    // Answers that come from the bus (info frames, raw-frame answers) carry two trailing
    // status bytes behind bit 7 of their length byte, as a box that reports bus status does.
    bool busAnswersWithStatus = false;
    std::array<uint8_t, 2> statusBytes{0, 0};
    // Unsolicited status frames every statusIntervalMs (0: none) with this payload (empty: a
    // DC info frame of the master).
    unsigned statusIntervalMs = 0;
    Bytes statusPayload;

    unsigned oldPartsPerFrame = 2; // parts per frame of old-form scale-information answers
    bool wireTiming = false;       // pace the line at the port's baud rate (10 bits per byte)
    unsigned rxTimeoutMs = 250;    // a partial frame older than this is dropped

    // Kept by the simulator while it runs.
    uint8_t selectedAddress = 0; // last 'A' (boxAddress after start and 'R')
    PanelState panel;
    uint8_t panelDetect = 0; // QL3 'H' line levels
    uint8_t standby = 0;
    unsigned ledInitLeft = 0;
    unsigned boxResets = 0;
    unsigned snapshotTriggers = 0;
    std::vector<uint32_t> socBroadcasts;
    std::vector<int32_t> batteryCurrentBroadcasts;
    std::vector<uint8_t> blockBusActivity; // the n of every block request (2 × n seconds)

    Device* device(uint8_t shortAddress);
    const Device* device(uint8_t shortAddress) const;
    Device* deviceByUnique(uint32_t uniqueNumber);
};

// A device with a plausible set of RAM variables and settings with scale information.
Device defaultDevice(uint8_t shortAddress);
// A box of the given type with `devices` default devices at short addresses 0, 1, ...
System defaultSystem(BoxType box = BoxType::Ql2, unsigned devices = 1);

// ---------------------------------------------------------------------------------------------
// Record of what the box received
// ---------------------------------------------------------------------------------------------

enum class FrameKind : uint8_t {
    Box,  // 0xFF and a box command letter
    Monx, // 0xFF and a Monx letter 'X', 'Y' or 'Z'
    Raw,  // a raw NX.Bus frame with its own checksum
    Bad,  // checksum error, truncated frame or stray bytes; not answered
};

enum class FaultKind : uint8_t {
    Silence,     // no answer
    BadChecksum, // the answer's checksum byte is wrong
    Truncate,    // only the first `param` bytes of the answer (default: all but the last)
    Burst,       // `param` frames (default 3) are sent back to back before the answer
    Late,        // the answer goes out `param` ms late
    Short,       // the answer loses its last `param` payload bytes (default 1), framed right
};

struct RxFrame {
    uint64_t seq = 0;
    Clock::time_point time;
    unsigned baud = 0; // the port's speed when the bytes arrived
    Bytes bytes;       // as received: length byte, payload, checksum
    FrameKind kind = FrameKind::Bad;
    uint8_t letter = 0;            // Box and Monx: byte 2 of the frame
    uint8_t code = 0;              // Monx: request code; Raw: sub-command; Box 'F': info frame n
    uint8_t address = 0;           // the box's selected address when it arrived
    std::string text;              // readable description
    std::vector<FaultKind> faults; // faults applied to its answer

    // Payload bytes (without length byte and checksum); empty for a Bad frame.
    Bytes payload() const;
    // 16-bit little-endian argument of a Monx frame (bytes 4-5), or of 'A' its address.
    uint16_t arg() const;
};

struct TxFrame {
    uint64_t seq = 0;
    Clock::time_point time;
    Bytes bytes; // as written
    std::string text;
    bool unsolicited = false; // status frames, bursts and injected frames
};

using Match = std::function<bool(const RxFrame&)>;

namespace match {
Match any();
Match box(char letter);                 // a box command, e.g. 'V'
Match info(uint8_t n);                  // 'F' n
Match monx(uint8_t code);               // a Monx request with this code
Match monx(uint8_t code, uint16_t arg); // ... and this 16-bit argument
Match raw();                            // any raw NX.Bus frame
Match raw(uint8_t first, uint8_t sub);  // raw frame with this first byte and sub-command
Match bad();
} // namespace match

struct Fault {
    FaultKind kind = FaultKind::Silence;
    Match match{};  // empty: every frame that is answered
    int count = -1; // number of answers it spoils; -1: all
    unsigned param = 0;
    Bytes payload{}; // Burst: payload of each frame (empty: a status frame of bus traffic)
};

// ---------------------------------------------------------------------------------------------
// The simulator
// ---------------------------------------------------------------------------------------------

// A mode of the box that takes the line from its application: the firmware loaders
// (sim/ql2/ql2_sim_loader.hpp). Its calls run on the simulator's thread under its lock.
class LineTap {
  public:
    virtual ~LineTap() = default;
    struct Output {
        std::vector<Bytes> writes;      // what the box writes back, as it goes on the line
        std::vector<std::string> notes; // readable lines for the log
    };
    // Every received byte with the line's rate, before the box's receiver: true when the tap
    // took it.
    virtual bool rxByte(System& sys, uint8_t byte, unsigned baud, Output& out) = 0;
    // Every box command with a right checksum, before the box answers it: true when the tap
    // answers it instead, with the payloads in `answers`.
    virtual bool command(System& sys, const RxFrame& frame, std::vector<Bytes>& answers) = 0;
};

class Sim {
  public:
    explicit Sim(System system = defaultSystem());
    ~Sim();
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Opens the pseudo-terminal and starts serving; false (with a reason) when it cannot.
    bool start(std::string* error = nullptr);
    // Stops the thread and closes the pseudo-terminal. Called by the destructor.
    void stop();
    // Path of the slave side, e.g. /dev/pts/7; empty before start.
    std::string slavePath() const;

    // The system as it is now (a copy), and a change of it under the simulator's lock.
    System system() const;
    void modify(const std::function<void(System&)>& change);
    // Shortcuts; false when there is no such device (or no such variable or setting).
    bool setRam(uint8_t shortAddress, uint8_t id, uint16_t value);
    bool setSetting(uint8_t shortAddress, uint8_t index, uint16_t value);
    std::optional<uint16_t> ram(uint8_t shortAddress, uint8_t id) const;
    std::optional<uint16_t> setting(uint8_t shortAddress, uint8_t index) const;

    // Faults, checked in the order added against every frame that would be answered.
    int addFault(Fault fault); // returns an id for removeFault
    void removeFault(int id);
    void clearFaults();
    void setSilent(bool silent); // stop (or resume) answering anything

    // Unsolicited output.
    void sendFrame(const Bytes& payload);                                      // checksummed
    void sendStatusFrame(const Bytes& payload, std::array<uint8_t, 2> status); // bit 7 form
    void sendBytes(const Bytes& bytes);                                        // as they are

    // The record.
    std::vector<RxFrame> received() const;
    std::vector<TxFrame> sent() const;
    void clearRecord();
    uint64_t lastSeq() const; // sequence number of the last received frame (0: none)
    // Keeps at most this many frames of each record (default 100000), dropping the oldest.
    void setRecordLimit(size_t frames);
    // The first received frame after `afterSeq` that matches, waiting up to `timeout`.
    std::optional<RxFrame> waitFor(const Match& match, std::chrono::milliseconds timeout,
                                   uint64_t afterSeq = 0) const;
    size_t count(const Match& match) const;
    // The first frame written after `afterSeq` (of the sent record) whose bytes satisfy `pred`.
    std::optional<TxFrame> waitSent(const std::function<bool(const TxFrame&)>& pred,
                                    std::chrono::milliseconds timeout, uint64_t afterSeq = 0) const;

    // A readable line per frame received ("<") and sent (">"), called on the simulator's thread
    // without its lock held.
    void setLog(std::function<void(const std::string&)> log);
    // Installs (or, with none, removes) the tap.
    void setTap(std::shared_ptr<LineTap> tap);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------------------------
// The simulator's own framing (for tests that build or check frames)
// ---------------------------------------------------------------------------------------------

// Length byte, payload, checksum that makes the sum of all bytes 0.
Bytes encodeFrame(const Bytes& payload);
// Length byte 0x80 | (n + 2), payload, two status bytes, checksum over all.
Bytes encodeStatusFrame(const Bytes& payload, std::array<uint8_t, 2> status);
// The checksum a raw NX.Bus frame carries behind its payload.
uint8_t rawChecksum(const uint8_t* payload, size_t n);
// Length byte, payload, raw checksum.
Bytes encodeRawFrame(const Bytes& payload);
// "07 FF 'V 40 42 11 00 00 A7" style dump.
std::string dumpBytes(const Bytes& bytes);

// ---------------------------------------------------------------------------------------------
// Scenarios: a small line format for the program and for tests
// ---------------------------------------------------------------------------------------------

// Applies scenario lines to `system`; false with "line N: reason" in `error`. The format is
// kScenarioHelp (also printed by `nxsim-ql2 --help`).
bool applyScenario(const std::string& text, System& system, std::string* error);
bool loadScenario(const std::string& path, System& system, std::string* error);
extern const char* const kScenarioHelp;

} // namespace ql2sim
