#pragma once
// A member of the virtual CAN bus in the test itself: sends frames on its channel and reads
// what the hub relays to it. Header only: the tests that use it link the bus's wire format.
#include "plt/nx_fd.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nxtest {

class VbusMember {
  public:
    explicit VbusMember(const std::string& socket, uint8_t channel = 0) : channel_(channel) {
        std::string error;
        fd_ = vbus::connectHub(socket, channel, 5000, &error);
        EXPECT_TRUE(fd_.valid()) << error;
    }

    bool send(uint32_t id, const std::vector<uint8_t>& data) {
        vbus::Packet p;
        p.channel = channel_;
        p.frame.id = id;
        p.frame.length = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), p.frame.data);
        return vbus::sendPacket(fd_.get(), p, false);
    }

    // The next frame within the deadline.
    std::optional<vbus::Frame> next(int ms = 5000) {
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (poll(&pfd, 1, ms) <= 0)
            return std::nullopt;
        uint8_t buf[vbus::kPacketSize];
        const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        const auto p = n > 0 ? vbus::decode(buf, static_cast<size_t>(n)) : std::nullopt;
        if (!p || p->type != vbus::PacketType::Frame)
            return std::nullopt;
        return p->frame;
    }

    // Everything waiting now, without waiting for more.
    std::vector<uint32_t> waiting() {
        std::vector<uint32_t> out;
        uint8_t buf[vbus::kPacketSize];
        for (ssize_t n; (n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
            const auto p = vbus::decode(buf, static_cast<size_t>(n));
            if (p && p->type == vbus::PacketType::Frame)
                out.push_back(p->frame.id);
        }
        return out;
    }

    bool readable(int ms) {
        pollfd pfd{fd_.get(), POLLIN, 0};
        return poll(&pfd, 1, ms) > 0;
    }

    // The identifiers of the next `count` frames; fewer when the bus falls quiet.
    std::vector<uint32_t> ids(size_t count) {
        std::vector<uint32_t> out;
        while (out.size() < count) {
            const auto f = next();
            if (!f)
                break;
            out.push_back(f->id);
        }
        return out;
    }

  private:
    NxFd fd_;
    uint8_t channel_ = 0;
};

} // namespace nxtest
