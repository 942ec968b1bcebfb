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
    while (!v->stopping) {
        const int r = poll(&pfd, 1, 200);
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        bool lost = false;
        std::vector<vbus::Frame> got;
        for (;;) {
            uint8_t buf[vbus::kPacketSize + 1];
            const ssize_t n = recv(v->sock.get(), buf, sizeof buf, MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                break;
            if (n <= 0) {
                lost = true;
                break;
            }
            const auto p = vbus::decode(buf, static_cast<size_t>(n));
            if (p && p->type == vbus::PacketType::Frame)
                got.push_back(p->frame);
        }
        if (!got.empty()) {
            bool wasEmpty;
            size_t count;
            {
                std::lock_guard<std::mutex> lock(v->mutex);
                wasEmpty = v->queue.empty();
                v->queue.insert(v->queue.end(), got.begin(), got.end());
                count = v->queue.size();
            }
            if (wasEmpty && v->notify != nullptr)
                v->notify(&v->itf, static_cast<int>(count));
        }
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
    for (;;) {
        uint8_t buf[vbus::kPacketSize + 1];
        const ssize_t n = recv(v->sock.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return 0;
        if (n <= 0) {
            hubLost(v);
            return 0;
        }
        const auto p = vbus::decode(buf, static_cast<size_t>(n));
        if (!p || p->type != vbus::PacketType::Frame)
            continue;
        toMsg(p->frame, frame);
        return 1;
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
