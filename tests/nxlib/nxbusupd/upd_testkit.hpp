#pragma once
// Test side of the interface updates: the stack's fake port with every line operation recorded
// in one timeline, and a tick as the gateway runs it while an update owns the box.
#include "ql2_testkit.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace updtest {

using Bytes = std::vector<uint8_t>;

// One operation on the line: "baud 19200", "break on", "break off", "reset 1", "write" (bytes).
struct LineEvent {
    std::string what;
    int baud = 0; // the line's rate when it happened
    Bytes bytes;
};

class UpdTest : public ql2test::StackTest {
  protected:
    void SetUp() override;
    void TearDown() override;

    // What the port's read event would hand over.
    static void deliver(const Bytes& bytes);
    // Line operations other than writes, in order, as text.
    static std::vector<std::string> controls();
    // The writes since the index, and all of them.
    static std::vector<LineEvent> writesFrom(size_t index);
    static size_t eventCount();
    static int baud();
};

extern std::vector<LineEvent> line;
std::string text(const Bytes& bytes);
Bytes bytesOf(const std::string& text);
// "xx xx" hex dump.
std::string hex(const Bytes& bytes);

} // namespace updtest
