#pragma once
// A CAN interface of the test itself, selected as the program's gateway: what a bridge reads
// comes from `rx`, what it sends lands in `tx`, and `refuseSend` makes every send fail. Built
// on the driver layer's own registration, so the bridges' canRead and canSend run unchanged.
#include "canhw/canhw.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

namespace nxtest {

struct FakeCanFrame {
    uint32_t id = 0;
    std::vector<uint8_t> data;
    bool operator==(const FakeCanFrame&) const = default;
};

// Hands a decoder one frame of these bytes (the length as given, at most 8 of them copied).
inline void decodeFrame(void (*decode)(const J1939Msg*), uint32_t id,
                        const std::vector<uint8_t>& data) {
    J1939Sf f{};
    f.msg.msgId = id;
    f.msg.length = static_cast<uint16_t>(data.size());
    f.msg.type.w = J1939_MSG_SF;
    if (!data.empty()) {
        std::memcpy(f.data, data.data(), data.size() < 8 ? data.size() : 8);
    }
    decode(&f.msg);
}

class FakeCanBus {
  public:
    FakeCanBus() {
        nxCanhwReset();
        nxCanhwSetBuild(NxCanhwBuild::Bridge);
        nxCanhwInit();
        self() = this;
        driver_.name = "fake";
        itf_.itf.driverRead.fn.frame = read;
        itf_.itf.driverSend.fn.frame = send;
        itf_.itf.flags = NXCANHW_IF_VIRTUAL;
        nxCanhwAddDriver(&driver_);
        nxCanhwInitInterface(&driver_, &itf_.itf);
        nxCanhwSelect(&itf_.itf);
    }
    ~FakeCanBus() {
        nxCanhwReset();
        self() = nullptr;
    }

    void push(uint32_t id, std::initializer_list<uint8_t> data) { rx.push_back({id, data}); }

    std::deque<FakeCanFrame> rx;
    std::vector<FakeCanFrame> tx;
    bool refuseSend = false;

  private:
    struct Itf {
        NxCanhwInterface itf{};
    };
    static FakeCanBus*& self() {
        static FakeCanBus* bus = nullptr;
        return bus;
    }
    static int read(NxCanhwInterface*, J1939Msg* out) {
        FakeCanBus* b = self();
        if (b->rx.empty())
            return 0;
        const FakeCanFrame f = b->rx.front();
        b->rx.pop_front();
        out->msgId = f.id;
        out->length = static_cast<uint16_t>(f.data.size());
        out->type.w = J1939_MSG_SF;
        if (!f.data.empty()) {
            std::memcpy(j1939MsgData(out), f.data.data(), f.data.size() < 8 ? f.data.size() : 8);
        }
        return 1;
    }
    static int send(NxCanhwInterface*, J1939Msg* msg) {
        FakeCanBus* b = self();
        if (b->refuseSend)
            return 0;
        const uint8_t* d = j1939MsgData(msg);
        b->tx.push_back({msg->msgId, std::vector<uint8_t>(d, d + msg->length)});
        return 1;
    }

    NxCanhwDriver driver_{};
    Itf itf_;
};

} // namespace nxtest
