#pragma once
// What a box sends during an update, as the update fuzz targets read it from their input:
// pieces, each a byte with the length (low 6 bits) and 1, 3, 5 or 7 ticks (high 2 bits), then
// that many bytes, delivered through the port's receive path. Stops early once the update ended.
#include "plt/nx_serial.hpp"
#include "ql2_testkit.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>

template <class AfterBytes, class Tick>
void nxFuzzFeedPieces(const uint8_t* data, size_t size, const bool& ended, AfterBytes afterBytes,
                      Tick tick) {
    size_t i = 0;
    while (i < size && !ended) {
        const size_t n = std::min<size_t>(data[i] & 0x3F, size - i - 1);
        const int ticks = (data[i] >> 6) * 2 + 1;
        ++i;
        nxSerialRxDeliver(ql2test::fakePort.port, data + i, static_cast<int>(n));
        i += n;
        afterBytes();
        for (int t = 0; t < ticks && !ended; ++t)
            tick();
    }
}
