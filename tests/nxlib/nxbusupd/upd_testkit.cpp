/*
 * Puts recording callbacks on the fake serial port, so writes, rate changes, breaks and resets
 * land in order in one shared vector. SetUp empties that vector and installs the callbacks;
 * TearDown takes the reset callback out again. Tests feed received bytes in through deliver and
 * read the timeline back through the filters.
 */
#include "upd_testkit.hpp"

#include "nxbusupd/ql2_update.hpp"
#include "plt/nx_serial.hpp"

namespace updtest {

std::vector<LineEvent> line;

namespace {

NxSerialPort* port() {
    return ql2test::fakePort.port;
}

int recordWrite(NxSerialPort* p, const uint8_t* bytes, size_t count) {
    line.push_back({.what = "write", .baud = p->baud, .bytes = Bytes(bytes, bytes + count)});
    return 1;
}
int recordBaud(NxSerialPort* p, int baud) {
    // The rate is stored before the event is built, so a baud event carries the new rate, as do
    // the writes after it.
    p->baud = baud;
    line.push_back({.what = "baud " + std::to_string(baud), .baud = baud, .bytes = {}});
    return 1;
}
int recordBreakOn(NxSerialPort* p) {
    line.push_back({.what = "break on", .baud = p->baud, .bytes = {}});
    return 1;
}
int recordBreakOff(NxSerialPort* p) {
    line.push_back({.what = "break off", .baud = p->baud, .bytes = {}});
    return 1;
}
void recordReset(int on) {
    // This callback is handed no port, so the rate is read from the fake port itself.
    line.push_back({.what = "reset " + std::to_string(on), .baud = port()->baud, .bytes = {}});
}

} // namespace

void UpdTest::SetUp() {
    StackTest::SetUp();
    line.clear();
    NxSerialPort* p = port();
    p->write = recordWrite;
    p->setBaud = recordBaud;
    p->breakOn = recordBreakOn;
    p->breakOff = recordBreakOff;
    p->open = 1;
    p->baud = 2400;
    ql2FirmwareUpdateSetResetLine(recordReset);
}

void UpdTest::TearDown() {
    ql2FirmwareUpdateSetResetLine(nullptr);
    port()->open = 0;
    StackTest::TearDown();
}

void UpdTest::deliver(const Bytes& bytes) {
    nxSerialRxDeliver(port(), bytes.data(), static_cast<int>(bytes.size()));
}

std::vector<std::string> UpdTest::controls() {
    std::vector<std::string> out;
    for (const LineEvent& e : line)
        if (e.what != "write")
            out.push_back(e.what);
    return out;
}

// The index counts events of every kind, not writes: after baud, write, break on, write, index 2
// gives only the last write. An index at or past the end gives an empty result.
std::vector<LineEvent> UpdTest::writesFrom(size_t index) {
    std::vector<LineEvent> out;
    for (size_t i = index; i < line.size(); ++i)
        if (line[i].what == "write")
            out.push_back(line[i]);
    return out;
}

size_t UpdTest::eventCount() {
    return line.size();
}

int UpdTest::baud() {
    return port()->baud;
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

std::string hex(const Bytes& bytes) {
    return ql2test::hex(bytes);
}

} // namespace updtest
