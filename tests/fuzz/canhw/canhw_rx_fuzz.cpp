// Frames as a driver plug-in hands them to the CAN layer, any length, flags and kind, through
// the read, NMEA 2000 read, loopback and dump paths. First byte: interface flags and dump
// level; then 16 bytes per frame: identifier (4), length, flags, type, a send-back marker, and
// 8 data bytes.
#include "canhw/canhw.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

struct FuzzItf {
    NxCanhwInterface itf{};
    std::deque<J1939Sf> rx;
};

int fuzzRead(NxCanhwInterface* itf, J1939Msg* out) {
    auto* f = reinterpret_cast<FuzzItf*>(itf);
    if (f->rx.empty())
        return 0;
    const J1939Sf& in = f->rx.front();
    out->msgId = in.msg.msgId;
    out->length = in.msg.length;
    out->flags = in.msg.flags;
    out->type = in.msg.type;
    out->timestamp = in.msg.timestamp;
    std::memcpy(j1939MsgData(out), in.data, 8);
    f->rx.pop_front();
    return 1;
}

int fuzzSend(NxCanhwInterface*, J1939Msg*) {
    return 1;
}

J1939Msg* fuzzN2kRead(NxCanhwInterface* itf, J1939Msg*) {
    J1939Sf* sf = nxCanhwHostTable()->allocFrame();
    if (sf != nullptr && !fuzzRead(itf, &sf->msg)) {
        std::free(sf);
        return nullptr;
    }
    if (sf == nullptr)
        return nullptr;
    // The record is a single frame: a driver says so (the host cannot tell a record's size).
    sf->msg.type.p.kind = J1939_MSG_SF;
    return &sf->msg;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    if (size < 1)
        return 0;
    nxCanhwReset();
    nxCanhwInit();
    static NxCanhwDriver driver{};
    driver = NxCanhwDriver{nullptr, nullptr, nullptr, "fuzz"};
    FuzzItf f;
    f.itf.driverRead.fn.frame = fuzzRead;
    f.itf.driverSend.fn.frame = fuzzSend;
    f.itf.driverN2kRead.fn.n2kRead = fuzzN2kRead;
    f.itf.driverN2kSend.fn.frame = fuzzSend;
    f.itf.flags = data[0] & 0x0F;
    nxCanhwInitInterface(&driver, &f.itf);
    nxCanhwAddDriver(&driver);
    nxCanhwSelect(&f.itf);
    canSetDumpLevel(data[0] >> 6);
    for (size_t at = 1; at + 16 <= size; at += 16) {
        J1939Sf frame{};
        const uint8_t* p = data + at;
        frame.msg.msgId = static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16 | p[3] << 24);
        frame.msg.length = p[4];
        frame.msg.flags = p[5];
        frame.msg.type.w = p[6];
        std::memcpy(frame.data, p + 8, 8);
        if (p[7] & 1) {
            // Our own frame, sent with loopback: it comes back through the queue.
            frame.msg.length = static_cast<uint16_t>(frame.msg.length % 9);
            frame.msg.flags |= J1939_MSG_F_LOOPBACK;
            canSend(&frame.msg);
        } else {
            f.rx.push_back(frame);
        }
        J1939Sf out{};
        if (p[7] & 2) {
            if (J1939Msg* m = canN2kRead())
                std::free(m);
        } else {
            canRead(&out.msg);
        }
    }
    J1939Sf out{};
    while (canRead(&out.msg)) {
    }
    nxCanhwReset();
    return 0;
}
