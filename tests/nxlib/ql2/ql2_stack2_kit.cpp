/*
 * Builds the device list by hand and steps the fake port one request at a time, so a test can
 * check each written frame before answering it.
 */
#include "ql2_stack2_kit.hpp"

#include <cstdio>

namespace ql2test {

NxbusDevice* addDevice(uint8_t address, uint32_t version) {
    NxbusDevice* d = nxbusDeviceAlloc();
    d->shortAddress = address;
    d->versionNumber = version;
    // Walks the links rather than the nodes, so an empty list needs no special case.
    NxbusDevice** tail = &nxbusSystem.devices;
    while (*tail)
        tail = &(*tail)->next;
    *tail = d;
    if (address == 0)
        nxbusSystem.master = d;
    nxbusSystem.shortIds |= 1u << address;
    return d;
}

Bytes sendQueued() {
    const size_t before = fakePort.writes.size();
    ticks(1);
    return fakePort.writes.size() > before ? lastWrite() : Bytes{};
}

Bytes nextRequest() {
    Ql2Msg* out = ql2.fh.msgOut;
    // Only a selection still waiting is answered, echoing its own address byte.
    if (out && out->at(2) == 'A' && ql2.fh.txState == QL2_TX_WAITING)
        receive(frameOf({0xFF, 'A', 0x01, out->at(4)}));
    return sendQueued();
}

Bytes le16(int v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

std::string monxOf(const Bytes& f) {
    if (f.size() < 5 || f[1] != 0xFF || (f[2] != 'X' && f[2] != 'Y' && f[2] != 'Z'))
        return "";
    char b[32];
    // A length of 5 covers 0xFF, letter, code and two argument bytes: 05 FF 58 35 02 01 gives "5
    // 258".
    if (f[0] >= 5)
        std::snprintf(b, sizeof b, "%c %d", f[3], f[4] | f[5] << 8);
    else
        std::snprintf(b, sizeof b, "%c", f[3]);
    return b;
}

} // namespace ql2test
