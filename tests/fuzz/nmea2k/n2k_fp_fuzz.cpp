// Fast-packet frames from the bus, as any number of senders may interleave, break off, repeat
// or garble them. Input: records of [control][up to 8 data bytes]; the control byte picks the
// sender (bits 0-1), the PGN (bit 2), the frame length (bits 3-6, above 8 is cut to 8) and
// whether the 50 ms tick runs first (bit 7). Every completed message must be whole (its
// announced length, at most 223 bytes) and from the sender of its last frame; what stays
// partial is freed by the final reset, so a leak shows under the sanitizers.
#include "J1939/J1939_hooks.hpp"
#include "J1939/J1939_sf.hpp"
#include "nmea2k/n2k_fp.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
constexpr uint32_t kIds[2] = {0x19F01400, 0x0DED2300}; // product information, group function
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    n2kFpInit();
    size_t pos = 0;
    while (pos < size) {
        const uint8_t control = data[pos++];
        if (control & 0x80) {
            n2kFpTick();
        }
        J1939Sf frame{};
        frame.msg.type.w = J1939_MSG_SF;
        frame.msg.msgId = kIds[(control >> 2) & 1] | (control & 3);
        const size_t want = (control >> 3) & 0x0F;
        const size_t n = want > 8 ? 8 : want;
        const size_t take = size - pos < n ? size - pos : n;
        std::memcpy(frame.data, data + pos, take);
        pos += take;
        frame.msg.length = static_cast<uint16_t>(want); // as a driver might claim it
        N2kFp* done = n2kFpData(&frame);
        if (done == nullptr) {
            continue;
        }
        if (done->msg.length > N2K_FP_MAX_DATA || done->msg.length != done->expected ||
            (done->msg.msgId & 0xFF) != (frame.msg.msgId & 0xFF) || done->msg.next != nullptr) {
            std::abort();
        }
        n2kFpRxFree(done);
    }
    if (n2kFpPartialCount() > N2K_FP_MAX_PARTIAL) {
        std::abort();
    }
    n2kFpInit();
    return 0;
}

// Nothing here sends or keeps a device table.
J1939Msg* j1939TxAlloc(int) {
    return nullptr;
}
void j1939TxFree(J1939Msg*) {}
void j1939RxFree(J1939Msg*) {}
NxCanDevice* j1939NmtDevAlloc(const J1939Name*) {
    return nullptr;
}
void j1939NmtDevAdded(NxCanDevice*) {}
