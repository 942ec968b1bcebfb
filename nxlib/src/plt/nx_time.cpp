/*
 * Derives program time and the 16-bit millisecond clock from one replaceable source. nxTimeInit
 * stores the starting point that nxTimeElapsed subtracts; nxTimeNow also adds the offset left by
 * nxTimeSetNow. The 16-bit clock uses neither.
 */
#include "plt/nx_time.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

int64_t nxTimeMonotonicUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

NxClockSource nxTimeSource = nxTimeMonotonicUs;
NxTime nxTimeStart = 0;
NxTime nxTimeOffset = 0;

} // namespace

// A new source needs a fresh nxTimeInit, because nxTimeStart still holds a reading of the former
// one.
void nxTimeSetClockSource(NxClockSource source) {
    nxTimeSource = source != nullptr ? source : nxTimeMonotonicUs;
}

void nxTimeInit() {
    nxTimeStart = nxTimeSource();
}

void nxTimeElapsed(NxTime* out) {
    *out = nxTimeSource() - nxTimeStart;
}

void nxTimeNow(NxTime* out) {
    *out = nxTimeSource() - nxTimeStart + nxTimeOffset;
}

void nxTimeSetNow(int source, NxTime t) {
    (void)source;
    // Setting 100 s when 5 s have elapsed stores 95 s; nxTimeElapsed is not affected.
    nxTimeOffset = t - (nxTimeSource() - nxTimeStart);
}

void nxTimeSub(NxTime a, NxTime* b) {
    *b -= a;
}

void nxTimeDiff(NxTime a, NxTime b, NxTime* out) {
    *out = a - b;
}

// For t = -1 the division gives 0 and -1, corrected to -1 and 999,999,999.
int64_t nxTimeSplit1000s(NxTime t, NxTime* rest) {
    constexpr int64_t unit = 1000LL * 1000000;
    int64_t whole = t / unit;
    int64_t r = t % unit;
    if (r < 0) { // a time set before the start: keep the remainder a valid stamp
        r += unit;
        --whole;
    }
    *rest = r;
    return whole;
}

int64_t nxTimeNowSplit1000s(NxTime* rest) {
    NxTime now;
    nxTimeNow(&now);
    return nxTimeSplit1000s(now, rest);
}

uint16_t nxClockMs16() {
    return static_cast<uint16_t>((nxTimeSource() / 1000) & 0xFFFF);
}

uint16_t nxClockMsSince(uint16_t stamp) {
    // The cast makes the difference survive a wrap: stamp 65530 and clock 4 give 10.
    uint16_t d = static_cast<uint16_t>(nxClockMs16() - stamp);
    if (d > 0x7FFE)
        d = static_cast<uint16_t>(~d);
    return d;
}

// Restarts from now, so lateness is not made up. An interval above 32767 never passes.
int nxClockMsPassed(uint16_t* stamp, int interval) {
    const uint16_t now = nxClockMs16();
    uint16_t d = static_cast<uint16_t>(now - *stamp);
    if (d & 0x8000)
        d = static_cast<uint16_t>(~d);
    if (static_cast<int>(d) < interval)
        return 0;
    *stamp = now;
    return 1;
}

uint8_t nxRandomByte() {
    std::srand(nxClockMs16());
    return static_cast<uint8_t>(static_cast<double>(std::rand()) / 2147483648.0 * 255.0);
}

void nxSleepUs(uint32_t microseconds) {
    timespec left{static_cast<time_t>(microseconds / 1000000),
                  static_cast<long>(microseconds % 1000000) * 1000};
    // nanosleep stores the unslept time in left, so an interrupted sleep resumes.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
