#pragma once
// Input of the bridge decoder fuzz targets: records of [identifier pick][length byte][data].
// The pick chooses one of the identifiers the bridge knows (or, past them, the pick itself as an
// identifier); the length byte's low 4 bits give the frame length, up to 15 so that overlong
// lengths are tried too, and bit 7 runs the 50 ms tick first. The data bytes are as many as the
// input still has, at most 8.
#include "canhw/canhw_msg.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

template <size_t N, class Decode, class Tick>
void bridgeFuzzFrames(const uint8_t* data, size_t size, const uint32_t (&ids)[N], Decode decode,
                      Tick tick) {
    size_t at = 0;
    while (at + 2 <= size) {
        const uint8_t pick = data[at];
        const uint8_t control = data[at + 1];
        at += 2;
        J1939Sf f{};
        f.msg.msgId = pick < N ? ids[pick] : pick;
        f.msg.length = control & 0x0F;
        f.msg.type.w = J1939_MSG_SF;
        const size_t n = size - at < 8 ? size - at : 8;
        std::memcpy(f.data, data + at, n);
        at += n < f.msg.length ? n : f.msg.length;
        if (control & 0x80)
            tick();
        decode(&f.msg);
    }
}
