// The simulator's receiver and box model fed with arbitrary host bytes, and its scenario reader
// with arbitrary text. Every answer it would send must fit a host's receive buffer.
#include "sim/ql2/ql2_sim_box.hpp"

#include <cstdlib>

using namespace ql2sim;

namespace {

void handle(System& sys, const Bytes& bytes) {
    RxFrame f;
    f.bytes = bytes;
    const bool ok = detail::classify(f);
    (void)detail::describe(f);
    if (!ok)
        return;
    for (const detail::Answer& a : detail::boxHandle(sys, f)) {
        const size_t limit = a.status ? detail::kMaxTxPayload - 2u : detail::kMaxTxPayload;
        if (a.payload.empty() || a.payload.size() > limit)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    System sys = defaultSystem(BoxType::Ql3, 3);
    sys.rqtId = 0x1234;
    sys.bmsId = 0x5678;
    sys.busAnswersWithStatus = size > 0 && (data[0] & 1);
    sys.oldPartsPerFrame = size > 1 ? data[1] % 6 : 2;

    // The bytes as they come.
    detail::Receiver receiver;
    std::vector<detail::Receiver::Event> events;
    const auto t0 = Clock::now();
    for (size_t i = 0; i < size; ++i)
        receiver.feed(data[i], t0, events);
    receiver.expire(t0 + std::chrono::seconds(1), 1, events);
    for (const auto& ev : events)
        if (ev.complete)
            handle(sys, ev.bytes);

    // The same bytes cut into payloads (a length byte, then the payload) and framed with the
    // right checksum, so the handlers behind the checksums are reached.
    for (size_t i = 0; i < size;) {
        const size_t n = 1 + data[i] % detail::kMaxRxPayload;
        ++i;
        const Bytes payload(data + i, data + std::min(size, i + n));
        i += n;
        if (!payload.empty())
            handle(sys, payload[0] == 0xFF ? encodeFrame(payload) : encodeRawFrame(payload));
    }

    System scenario = defaultSystem(BoxType::Ql2, 0);
    std::string error;
    (void)applyScenario(std::string(reinterpret_cast<const char*>(data), size), scenario, &error);
    return 0;
}
