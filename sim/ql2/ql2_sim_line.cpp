/*
 * Plays the box for a program under test without any waiting: write() splits the program's bytes
 * into frames, classifies and records each one, and queues the answers of the box model. The
 * frames kept in `received` are what count() and describe() work on. Incomplete or invalid frames
 * are recorded too, but get no answer.
 */
#include "sim/ql2/ql2_sim_line.hpp"

#include "sim/ql2/ql2_sim_box.hpp"

#include <chrono>

namespace ql2sim {

size_t LineBox::count(const Match& match) const {
    size_t n = 0;
    for (const RxFrame& f : received)
        n += match(f);
    return n;
}

std::string LineBox::describe(size_t from) const {
    std::string s;
    for (size_t i = from; i < received.size(); ++i)
        s += received[i].text + "\n";
    return s;
}

void LineBox::write(const uint8_t* bytes, size_t n) {
    // The program writes whole frames; the receiver's clock plays no part here.
    detail::Receiver receiver;
    std::vector<detail::Receiver::Event> events;
    const auto now = Clock::now();
    for (size_t i = 0; i < n; ++i)
        receiver.feed(bytes[i], now, events);
    // Pretends an hour has passed, so leftover bytes come out as an event now instead of being
    // lost with the local receiver.
    receiver.expire(now + std::chrono::hours(1), 1, events);
    for (const auto& ev : events) {
        RxFrame f;
        f.bytes = ev.bytes;
        f.address = system.selectedAddress;
        const bool ok = ev.complete && detail::classify(f);
        f.text = detail::describe(f);
        received.push_back(f);
        if (!ok || silent)
            continue;
        // A count of 2 swallows two matching frames; a negative count never reaches 0 and swallows
        // them for good.
        if (silenceFor && silenceFor(f) && silenceCount != 0) {
            if (silenceCount > 0)
                --silenceCount;
            continue;
        }
        for (const detail::Answer& a : detail::boxHandle(system, f))
            answers.push_back(a.status ? encodeStatusFrame(a.payload, system.statusBytes)
                                       : encodeFrame(a.payload));
    }
}

} // namespace ql2sim
