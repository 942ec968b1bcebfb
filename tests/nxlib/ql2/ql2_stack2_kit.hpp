#pragma once
// Helpers of the tests of the upper stack: devices in the system list, and driving the fake
// port request by request.
#include "ql2_testkit.hpp"

namespace ql2test {

// Appends a device to nxbusSystem.devices (so tests read the list in order), marks its short
// address present, and makes address 0 the master.
NxbusDevice* addDevice(uint8_t address, uint32_t version = 2623415);
// Writes what is queued; returns the last frame written (empty when nothing went out).
Bytes sendQueued();
// Answers a selection frame that waits for its answer, then writes what is queued: the next
// request on the wire (empty when there is none).
Bytes nextRequest();
// 16-bit little-endian bytes.
Bytes le16(int v);
// The Monx request code and 16-bit argument of a written frame ("" when it is none).
std::string monxOf(const Bytes& frame);

} // namespace ql2test
