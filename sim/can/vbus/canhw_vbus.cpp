// canhw_vbus.so: the CAN driver plug-in of the virtual bus. Interfaces "vbus:0" and up, one per
// channel of the hub (NX_VBUS_CHANNELS, default 1), described as "vbus0" and so on. They are
// raw channels (the host segments and assembles fast packets) and virtual, unless
// NX_VBUS_PHYSICAL lists them ("0,2" or "all") to stand in for physical gateways.
//
// NX_VBUS_RXMODE: "fd" (default) hands the host the socket to watch; "callback" reads on a
// thread of the plug-in and calls the host's receive notification from there.
// NX_VBUS_FAULT, comma-separated: "open", "bitrate", "buson" refuse that step; "send" refuses
// every send, "send=N" only the N-th.
#include "canhw/canhw.hpp"
#include "plt/nx_fd.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kMaxChannels = 8;
constexpr int kWelcomeMs = 2000;

const NxCanhwHost* host = nullptr;

void vbusError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vbusError(const char* format, ...) {
    if (host == nullptr || host->logError == nullptr)
        return;
    va_list args;
    va_start(args, format);
    host->logError("vbus", format, args);
    va_end(args);
}

void vbusInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vbusInfo(const char* format, ...) {
    if (host == nullptr || host->logInfo == nullptr)
        return;
    va_list args;
    va_start(args, format);
    host->logInfo("vbus", format, args);
    va_end(args);
}

struct Faults {
    bool open = false;
    bool bitrate = false;
    bool busOn = false;
    bool sendAll = false;
    unsigned sendNth = 0; // 1-based; 0 = none
};

Faults parseFaults() {
    Faults f;
    const char* env = std::getenv("NX_VBUS_FAULT");
    std::string s = env != nullptr ? env : "";
    size_t at = 0;
    while (at <= s.size()) {
        const size_t comma = s.find(',', at);
        const std::string item =
            s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (item == "open")
            f.open = true;
        else if (item == "bitrate")
            f.bitrate = true;
        else if (item == "buson")
            f.busOn = true;
        else if (item == "send")
            f.sendAll = true;
        else if (item.rfind("send=", 0) == 0)
            f.sendNth = static_cast<unsigned>(std::strtoul(item.c_str() + 5, nullptr, 10));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return f;
}

bool channelPhysical(int channel) {
    const char* env = std::getenv("NX_VBUS_PHYSICAL");
    if (env == nullptr)
        return false;
    const std::string s = env;
    if (s == "all")
        return true;
    size_t at = 0;
    while (at < s.size()) {
        const size_t comma = s.find(',', at);
        const std::string item =
            s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (!item.empty() && std::strtol(item.c_str(), nullptr, 10) == channel)
            return true;
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    return false;
}

// Frames read from the hub in one call: a wake-up takes everything waiting, not one frame.
constexpr unsigned kRxBatch = 64;

// What one receive call took from the socket.
struct RxBatch {
    vbus::Frame frames[kRxBatch];
    unsigned count = 0;
    unsigned at = 0;      // next frame to hand on
    bool drained = false; // the call took less than it could: the socket was empty then
    bool lost = false;    // end of file or an error: the hub is gone
};

// Everything waiting, up to a batch, in one call. Packets other than frames are skipped.
void receiveBatch(int fd, RxBatch* b) {
    uint8_t bufs[kRxBatch][vbus::kPacketSize + 1];
    iovec iov[kRxBatch];
    mmsghdr msgs[kRxBatch];
    for (unsigned i = 0; i < kRxBatch; ++i) {
        iov[i] = {bufs[i], sizeof bufs[i]};
        msgs[i] = mmsghdr{};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
    }
    b->count = b->at = 0;
    b->drained = b->lost = false;
    int n;
    do {
        n = recvmmsg(fd, msgs, kRxBatch, MSG_DONTWAIT, nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        b->drained = true;
        b->lost = errno != EAGAIN && errno != EWOULDBLOCK;
        return;
    }
    for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len == 0) { // end of file
            b->lost = true;
            break;
        }
        const auto p = vbus::decode(bufs[i], msgs[i].msg_len);
        if (p && p->type == vbus::PacketType::Frame)
            b->frames[b->count++] = p->frame;
    }
    b->drained = b->lost || static_cast<unsigned>(n) < kRxBatch;
}

struct VbusIf {
    NxCanhwInterface itf{}; // first: the host hands this pointer back
    int channel = 0;
    int rxMode = NXCANHW_RX_FD;
    Faults faults;
    NxFd sock;
    NxFd deadWrite; // keeps a replaced socket number unreadable once the hub is gone
    bool on = false;
    bool hubLost = false;
    unsigned sends = 0;
    RxBatch rx; // descriptor mode: frames read and not yet handed on
    // Callback mode.
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::deque<vbus::Frame> queue;
    NxCanhwRxNotify notify = nullptr;

    ~VbusIf() {
        stopping = true;
        if (sock)
            ::shutdown(sock.get(), SHUT_RDWR);
        if (reader.joinable())
            reader.join();
    }
};

// Never destroyed: the host keeps pointers into these records (and frames queued on them) up
// to the process's very end, and a reader thread may still be delivering.
std::vector<std::unique_ptr<VbusIf>>& interfaces = *new std::vector<std::unique_ptr<VbusIf>>;

VbusIf* vb(NxCanhwInterface* itf) {
    return reinterpret_cast<VbusIf*>(itf);
}

// The hub went away: the descriptor the host watches must not stay readable at end of file,
// or the program would spin. It becomes the read end of a pipe that never gets data.
void hubLost(VbusIf* v) {
    if (v->hubLost)
        return;
    v->hubLost = true;
    vbusError("vbus:%d: hub connection lost", v->channel);
    int p[2];
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) == 0) {
        ::dup2(p[0], v->sock.get());
        ::close(p[0]);
        v->deadWrite.reset(p[1]);
    }
}

void toMsg(const vbus::Frame& f, J1939Msg* msg) {
    msg->msgId = f.id;
    msg->length = f.length;
    msg->type.w = J1939_MSG_SF;
    msg->timestamp = f.stamp;
    std::memcpy(j1939MsgData(msg), f.data, 8);
}

// Reads everything the hub has sent, then tells the host once: a notification while the
// queue already held frames would only wake the main loop for frames it is about to read.
void readerLoop(VbusIf* v) {
    pollfd pfd{v->sock.get(), POLLIN, 0};
    auto got = std::make_unique<RxBatch>();
    while (!v->stopping) {
        const int r = poll(&pfd, 1, 200);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        bool wasEmpty = false;
        size_t count = 0;
        bool lost = false;
        do {
            receiveBatch(v->sock.get(), got.get());
            lost = got->lost;
            if (got->count == 0)
                break;
            std::lock_guard<std::mutex> lock(v->mutex);
            wasEmpty = wasEmpty || v->queue.empty();
            v->queue.insert(v->queue.end(), got->frames, got->frames + got->count);
            count = v->queue.size();
        } while (!got->drained);
        if (wasEmpty && v->notify != nullptr)
            v->notify(&v->itf, static_cast<int>(count));
        if (lost) {
            if (!v->stopping)
                vbusError("vbus:%d: hub connection lost", v->channel);
            break;
        }
    }
}

int vbusOpen(NxCanhwInterface* itf) {
    VbusIf* v = vb(itf);
    if (v->faults.open) {
        vbusError("vbus:%d: open refused", v->channel);
        return 0;
    }
    if (v->sock)
        return 1;
    std::string error;
    v->sock =
        vbus::connectHub(vbus::socketPath(), static_cast<uint8_t>(v->channel), kWelcomeMs, &error);
    if (!v->sock) {
        vbusError("vbus:%d: %s", v->channel, error.c_str());
        return 0;
    }
    vbusInfo("vbus:%d: connected to %s", v->channel, vbus::socketPath().c_str());
    return 1;
}

int vbusSetBitrate(NxCanhwInterface* itf, int kbit) {
    VbusIf* v = vb(itf);
    if (v->faults.bitrate || kbit <= 0 || kbit > 1000) {
        vbusError("vbus:%d: bit rate %d refused", v->channel, kbit);
        return 0;
    }
    return 1;
}

int vbusBusOn(NxCanhwInterface* itf, NxCanhwRxNotify notify) {
    VbusIf* v = vb(itf);
    if (v->faults.busOn || !v->sock) {
        vbusError("vbus:%d: bus on refused", v->channel);
        return 0;
    }
    if (v->on)
        return 1;
    v->on = true;
    if (v->rxMode == NXCANHW_RX_CALLBACK) {
        v->notify = notify != nullptr ? notify : itf->rxNotify;
        v->reader = std::thread(readerLoop, v);
    }
    return 1;
}

int vbusRead(NxCanhwInterface* itf, J1939Msg* frame) {
    VbusIf* v = vb(itf);
    if (!v->on)
        return 0;
    if (v->rxMode == NXCANHW_RX_CALLBACK) {
        std::lock_guard<std::mutex> lock(v->mutex);
        if (v->queue.empty())
            return 0;
        toMsg(v->queue.front(), frame);
        v->queue.pop_front();
        return 1;
    }
    // The host reads until nothing is left. The frames of one receive call are handed on one
    // by one; after a call that emptied the socket the next read says "nothing" without asking
    // the socket again. Frames that came in meanwhile keep the watched descriptor readable,
    // so the host's loop comes back for them.
    RxBatch& rx = v->rx;
    for (;;) {
        if (rx.at < rx.count) {
            toMsg(rx.frames[rx.at++], frame);
            return 1;
        }
        if (rx.lost) {
            hubLost(v);
            return 0;
        }
        if (rx.drained) {
            rx.drained = false;
            return 0;
        }
        receiveBatch(v->sock.get(), &rx);
        if (rx.count == 0 && !rx.lost) {
            rx.drained = false; // the call found nothing
            return 0;
        }
    }
}

int vbusSend(NxCanhwInterface* itf, J1939Msg* frame) {
    VbusIf* v = vb(itf);
    ++v->sends;
    if (!v->on || v->hubLost || frame->length > 8)
        return 0;
    if (v->faults.sendAll || v->sends == v->faults.sendNth)
        return 0;
    vbus::Packet p;
    p.type = vbus::PacketType::Frame;
    p.channel = static_cast<uint8_t>(v->channel);
    p.frame.id = frame->msgId & vbus::kIdMask;
    p.frame.length = static_cast<uint8_t>(frame->length);
    std::memcpy(p.frame.data, j1939MsgData(frame), frame->length);
    // A full socket is a full transmit queue: the frame is refused and the caller retries.
    return vbus::sendPacket(v->sock.get(), p, true) ? 1 : 0;
}

int vbusName(NxCanhwInterface* itf, char* buffer, size_t size) {
    return std::snprintf(buffer, size, "vbus:%d", vb(itf)->channel);
}

int vbusDescription(NxCanhwInterface* itf, char* buffer, size_t size) {
    return std::snprintf(buffer, size, "vbus%d", vb(itf)->channel);
}

int vbusRxMode(NxCanhwInterface* itf, int* fd) {
    VbusIf* v = vb(itf);
    if (v->rxMode == NXCANHW_RX_FD && fd != nullptr)
        *fd = v->sock.get();
    return v->rxMode;
}

void vbusEnumerate();

NxCanhwDriver driver = {nullptr, vbusEnumerate, nullptr, "vbus"};

void vbusEnumerate() {
    // Enumerated again after the host forgot its drivers (tests): the old channels go.
    driver.interfaces = nullptr;
    interfaces.clear();
    const char* countEnv = std::getenv("NX_VBUS_CHANNELS");
    int count = countEnv != nullptr ? std::atoi(countEnv) : 1;
    if (count < 1 || count > kMaxChannels)
        count = 1;
    const char* modeEnv = std::getenv("NX_VBUS_RXMODE");
    const bool callback = modeEnv != nullptr && std::strcmp(modeEnv, "callback") == 0;
    const Faults faults = parseFaults();
    for (int ch = 0; ch < count; ++ch) {
        auto v = std::make_unique<VbusIf>();
        v->channel = ch;
        v->rxMode = callback ? NXCANHW_RX_CALLBACK : NXCANHW_RX_FD;
        v->faults = faults;
        NxCanhwInterface& i = v->itf;
        i.open = vbusOpen;
        i.setBitrate = vbusSetBitrate;
        i.busOn = vbusBusOn;
        i.driverRead.fn.frame = vbusRead;
        i.driverSend.fn.frame = vbusSend;
        i.name = vbusName;
        i.description = vbusDescription;
        i.rxMode = vbusRxMode;
        i.flags = NXCANHW_IF_RAW | (channelPhysical(ch) ? 0u : uint32_t{NXCANHW_IF_VIRTUAL});
        if (host != nullptr && host->initInterface != nullptr)
            host->initInterface(&driver, &i);
        interfaces.push_back(std::move(v));
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) NxCanhwDriver*
nxCanhwRegister(const NxCanhwHost* table) {
    if (table == nullptr || table->version != NXCANHW_HOST_VERSION)
        return nullptr;
    host = table;
    return &driver;
}
