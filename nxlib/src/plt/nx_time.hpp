#pragma once
// Program time: a 64-bit microsecond count from program start, and a 16-bit millisecond clock.
// Both come from a monotonic source, so setting the wall clock (NTP, GPS, the user) never makes
// log stamps, tick-based timeouts or the exit line jump.
#include <cstdint>

using NxTime = int64_t;

// Microseconds of a monotonic clock; replaceable so tests can step time by hand.
using NxClockSource = int64_t (*)();
void nxTimeSetClockSource(NxClockSource source); // nullptr = the system's monotonic clock

void nxTimeInit();
void nxTimeElapsed(NxTime* out);
void nxTimeNow(NxTime* out);
void nxTimeSetNow(int source, NxTime t);
void nxTimeSub(NxTime a, NxTime* b);
void nxTimeDiff(NxTime a, NxTime b, NxTime* out);
// Whole units of 1000 s in t; `rest` gets the remainder in microseconds (0 .. 999,999,999).
int64_t nxTimeSplit1000s(NxTime t, NxTime* rest);
int64_t nxTimeNowSplit1000s(NxTime* rest);

// The 16-bit millisecond clock wraps every 65.536 s, so intervals measured with it must stay
// well below 32 s.
uint16_t nxClockMs16();
uint16_t nxClockMsSince(uint16_t stamp);
int nxClockMsPassed(uint16_t* stamp, int interval);

uint8_t nxRandomByte();
void nxSleepUs(uint32_t microseconds);
