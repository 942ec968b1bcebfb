#pragma once
// The hub of the virtual CAN bus: every frame a member sends goes to every other member of the
// same channel, in one order for all, never back to its sender (the CAN host loops its own
// frames back itself). That order is the order the frames were sent in, whatever member they
// came from, as on a real bus: the kernel stamps each frame when it is sent, and the hub puts
// what it read in one pass into stamp order, so a hub that fell behind does not hand on one
// member's backlog after frames the others sent later. Frames carry their send stamp.
// Fault injection: drop every n-th frame, or hold every frame back for a while.
// Deliveries may be gathered: a member then gets what the bus carried in the last few hundred
// microseconds in one go, as from an adapter that hands its host a batch of frames per
// transfer, and wakes once per batch instead of once per frame.
#include "plt/nx_fd.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace vbus {

struct HubOptions {
    std::string socket = socketPath();
    std::string recordPath;    // frames in dump-line form; empty = none
    unsigned dropEvery = 0;    // drop every n-th frame (0 = none)
    unsigned delayMs = 0;      // hold every frame back this long
    bool verbose = false;      // one log line per frame
    size_t queueLimit = 65536; // frames waiting for one slow member before it loses some
    unsigned gatherUs = 0;     // deliveries gathered this long (0 = each pass at once)
};

struct HubStats {
    uint64_t received = 0;
    uint64_t relayed = 0;  // deliveries, one per receiving member
    uint64_t dropped = 0;  // by fault injection
    uint64_t overflow = 0; // lost because a member did not read
};

class Hub {
  public:
    explicit Hub(HubOptions options);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Binds the socket; false with `error` set when it cannot.
    bool listen(std::string* error);
    // Runs until stop(); returns 0, or 1 after a fatal poll error.
    int run();
    void stop(); // any thread
    HubStats stats() const;

  private:
    struct Member {
        NxFd fd;
        int id = 0;
        bool joined = false;
        uint8_t channel = 0;
        std::deque<Packet> out;
        bool overflowLogged = false;
        bool full = false; // its socket took not all of the last batch: waiting for room
        bool watchingOut = false;
    };
    struct Held {
        uint64_t due;
        int from;
        Packet packet;
    };
    // A frame read and not yet relayed, with the kernel's send stamp (CLOCK_REALTIME, ns).
    struct Incoming {
        int64_t sentNs;
        int from;
        Packet packet;
    };

    void accept();
    // Reads what the member sent into incoming_; false: the member left. A member with more
    // waiting than one pass takes lowers `cutNs` to its last frame read, so that no frame of
    // another member sent after its unread ones goes out before them.
    bool readFrom(Member& m, int64_t* cutNs);
    // Relays, in send order, the frames read that were sent up to `cutNs`; later ones wait
    // for the next pass (they may have been sent after frames not read yet).
    void relayIncoming(int64_t cutNs);
    void take(int from, Packet p);
    void relay(int from, const Packet& p);
    void flush(Member& m);
    void flushAll();
    // Sends what waits for the members when it is due: at once, or once the oldest frame
    // waiting has been gathered for `gatherUs` (or a batch is full). The time left, or -1.
    int flushDue(uint64_t nowUs);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    HubOptions options_;
    NxFd listen_;
    NxFd wakeRead_;
    NxFd wakeWrite_;
    std::vector<std::unique_ptr<Member>> members_;
    std::deque<Held> held_;
    std::vector<Incoming> incoming_;
    uint64_t lastStamp_ = 0;   // of the frame relayed last: stamps never go back
    uint64_t gatherSince_ = 0; // when the oldest frame not yet sent was relayed (0 = none)
    struct FileClose {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, FileClose> record_;
    uint64_t start_ = 0;
    int nextId_ = 1;
    std::atomic<bool> stop_{false};
    HubStats stats_;
};

} // namespace vbus
