#pragma once
// Simulated J1939 / NMEA 2000 nodes on the virtual CAN bus. Each node claims an address
// (J1939-81: claim, defend with the lower NAME, move on when it loses, 254 when nothing is
// left), answers requests for address claim, answers other requests from a table of PGNs or
// refuses them with a negative acknowledge, sends its product information (PGN 126996) as a
// fast packet, sends scripted frames, and can fall silent. Everything it received is kept for
// tests to look at.
//
// The byte-level encoding here (NAME, requests, acknowledges, fast-packet frames and their
// reassembly) is written on its own from the protocol, apart from the CAN stack's codecs: a
// mistake in the stack must not be repeated by its test partner.
#include "plt/nx_fd.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace simcan {

struct Name {
    uint32_t high = 0; // instances, function, device class, industry group, self-configurable
    uint32_t low = 0;  // identity number (21 bits), manufacturer code (11 bits)
};
// The lower NAME wins an address: high words first, then low words, unsigned.
bool nameLower(const Name& a, const Name& b);
std::string nameText(const Name& n); // "HHHHHHHHLLLLLLLL"

// Bytes as the simulators' command lines and logs write them: two hex digits a byte.
std::vector<uint8_t> bytesFromHex(const std::string& hex);
std::string hexFromBytes(const std::vector<uint8_t>& bytes);

// The simulators' programs run until SIGINT or SIGTERM: stopOnSignals installs the handlers,
// stopRequested tells whether one of them came.
void stopOnSignals();
bool stopRequested();

struct ProductInfo {
    uint16_t databaseVersion = 2100;
    uint16_t productCode = 0;
    std::string modelId;
    std::string softwareVersion;
    std::string modelVersion;
    std::string serialCode;
    uint8_t certificationLevel = 1;
    uint8_t loadEquivalency = 1;
};
// The 134 bytes of PGN 126996: texts padded with 0xFF to 32 bytes each.
std::vector<uint8_t> productInfoBytes(const ProductInfo& p);

// A frame sent at a time after the node started.
struct Scripted {
    unsigned atMs = 0;
    uint32_t id = 0; // the source address byte is replaced by the node's own
    std::vector<uint8_t> data;
};

struct NodeConfig {
    std::string label = "node"; // in its log lines
    Name name;
    uint8_t address = 128; // preferred
    uint8_t channel = 0;
    std::optional<ProductInfo> product;
    // Answers to requests: PGN -> data; sent as a fast packet when longer than 8 bytes.
    std::map<uint32_t, std::vector<uint8_t>> answers;
    uint8_t answerPriority = 6;
    std::vector<Scripted> script;
    unsigned silentAfterMs = 0; // 0: never falls silent by itself
    std::string socket;         // empty: NX_VBUS_SOCKET or the default
};

// Something the node received: a single frame, or a fast packet it put together.
struct Message {
    uint32_t id = 0;
    std::vector<uint8_t> data;
    bool fastPacket = false;
};

// Identifier fields as J1939-21 lays them out.
constexpr uint8_t idSa(uint32_t id) {
    return static_cast<uint8_t>(id & 0xFF);
}
constexpr uint8_t idPs(uint32_t id) {
    return static_cast<uint8_t>((id >> 8) & 0xFF);
}
constexpr uint8_t idPf(uint32_t id) {
    return static_cast<uint8_t>((id >> 16) & 0xFF);
}
uint32_t idPgn(uint32_t id); // with data page; PS only for PDU 2 formats
bool isFastPacketPgn(uint32_t pgn);

class Node {
  public:
    explicit Node(NodeConfig config);
    ~Node();
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Joins the hub and starts claiming on a thread of its own; false with `error` set when
    // there is no hub.
    bool start(std::string* error);
    void stop();

    uint8_t address() const;
    bool claimed() const;
    void setSilent(bool silent); // sends nothing more, answers nothing; still listens
    bool silent() const;

    // Sent as this node (its current source address goes into the identifier).
    bool sendFrame(uint32_t id, const std::vector<uint8_t>& data);
    bool sendFastPacket(uint32_t id, const std::vector<uint8_t>& data);
    bool sendRequest(uint8_t destination, uint32_t pgn);
    // Its address claim once more, as after a power cycle (a silent node says nothing).
    bool announce();

    std::vector<Message> received() const;
    // NAMEs seen in address claims, by source address (the last claim of each address).
    std::map<uint8_t, Name> peers() const;
    // Negative acknowledges it received: (source address, PGN).
    std::vector<std::pair<uint8_t, uint32_t>> nacks() const;

    void setLog(std::function<void(const std::string&)> log);

  private:
    struct Partial {
        uint8_t sequence = 0;
        uint8_t nextFrame = 0;
        size_t total = 0;
        std::vector<uint8_t> data;
        uint64_t lastUs = 0;
    };

    void run();
    void handle(uint32_t id, const uint8_t* data, uint8_t length);
    void handleClaim(uint8_t sa, const uint8_t* data, uint8_t length);
    void handleRequest(uint8_t sa, uint8_t da, uint32_t pgn);
    void handleFastPacketFrame(uint32_t id, const uint8_t* data, uint8_t length);
    void deliver(uint32_t id, std::vector<uint8_t> data, bool fastPacket);
    void sendClaimLocked();
    bool sendLocked(uint32_t id, const uint8_t* data, uint8_t length);
    bool sendFastPacketLocked(uint32_t id, const std::vector<uint8_t>& data);
    void timers(uint64_t now);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    NodeConfig config_;
    mutable std::mutex mutex_;
    NxFd fd_;
    NxFd wakeRead_;
    NxFd wakeWrite_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    uint64_t startUs_ = 0;

    // Address claim.
    uint8_t address_ = 254;
    uint8_t firstTried_ = 0;
    bool claimed_ = false;
    bool cannotClaim_ = false;
    uint64_t claimDeadline_ = 0; // end of the 250 ms after our claim; 0 when none runs
    bool silent_ = false;

    std::map<uint32_t, Partial> partials_; // by identifier without the priority
    uint8_t fpSequence_ = 0;
    size_t scriptNext_ = 0;

    std::vector<Message> received_;
    std::map<uint8_t, Name> peers_;
    std::vector<std::pair<uint8_t, uint32_t>> nacks_;
    std::function<void(const std::string&)> log_;
};

} // namespace simcan
