#pragma once
// Test side of the inverter-bus stack: a recording hook set, a fake serial port that keeps what
// the stack writes, the platform hooks a test binary on the skeleton needs, and a fixture that
// starts every test from a freshly initialised stack.
#include "busgate/src/busgate_profile.hpp"
#include "plt/nx_serial.hpp"
#include "ql2/frame_handler.hpp"
#include "ql2/nxbus_device.hpp"
#include "ql2/nxbus_system.hpp"
#include "ql2/ql2.hpp"
#include "ql2/ql2_hooks.hpp"
#include "ql2/ql2_profile.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ql2test {

using Bytes = std::vector<uint8_t>;

// Every hook call as a line, e.g. "noReply", "acInLimitChanged 5 100".
struct HookLog {
    std::vector<std::string> calls;
    std::vector<Bytes> rxTraced; // frames passed to ql2FhRxFrameTrace (length byte on)
    std::vector<Bytes> rxHooked; // frames passed to ql2FhRxFrameHook
    int txFrames = 0;            // calls of ql2FhTxFrameHook
    int count(const std::string& prefix) const;
    void clear();
};
extern HookLog hookLog;

// What the recording hooks answer.
struct HookAnswers {
    bool haveScaleInfo = false; // nxbusDevSettingInfo / nxbusDevRamInfo answer the tables below
    std::vector<NxbusSettingInfo> settingInfo = std::vector<NxbusSettingInfo>(254);
    std::vector<NxbusRamInfo> ramInfo = std::vector<NxbusRamInfo>(254);
    uint16_t panelCurrentLimit = 0xFFFF;
    uint16_t settingToWrite = 0;
};
extern HookAnswers hookAnswers;

// The hook table with every hook recording into hookLog.
const Ql2Hooks* recordingHooks();

// A serial port whose write operation keeps the bytes, one entry per write.
struct FakePort {
    NxSerialPort* port = nullptr;
    std::vector<Bytes> writes;
    bool failWrites = false;
};
extern FakePort fakePort;

// A frame as the box sends it: length byte, payload, checksum.
Bytes frameOf(const Bytes& payload);
// A status frame: length byte 0x80 | (n + 2), payload, two status bytes, checksum.
Bytes statusFrameOf(const Bytes& payload, uint8_t s0 = 0, uint8_t s1 = 0);
// An answer to the Monx request in flight: 0xFF, its letter, the answer code, then data.
Bytes monxAnswer(uint8_t code, const Bytes& data = {});
// Hands bytes to the stack as the port's read event does.
void feed(const Bytes& bytes);
// Feeds a frame and processes it as taskUpdate would.
void receive(const Bytes& bytes);
// n ticks, each followed by the update step.
void ticks(int n);
// The last frame written, or empty.
Bytes lastWrite();
// Frame bytes of a written frame from the length byte on, as "07 FF 56 ..." text.
std::string hex(const Bytes& bytes);

// What taskTick and taskUpdate of the test binary run (default: the frame handler's steps).
extern void (*onTick)();
extern void (*onUpdate)();
// Called by the recording no-reply hook after it recorded the call (default: none).
extern void (*onNoReply)();

// Captured log text of the current test.
extern std::string logText;

// Installs the recording hooks, the busgate profile and fresh answers, and initialises the
// stack; the log is captured into logText at `logLevel` (or goes to standard output with
// captureLog false).
void prepareStack(bool captureLog, int logLevel);

// Binds the stack to the fake port (created on first use) with no writes recorded yet.
void useFakePort();

// A freshly initialised stack on the fake port with the recording hooks, the busgate profile,
// the log at full level captured into logText.
class StackTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
};

// A fresh temporary directory as the profile's cache directory, for the object's life.
struct TempCacheDir {
    std::filesystem::path dir;
    std::string text; // dir with a trailing slash
    Ql2Profile profile;
    explicit TempCacheDir(const Ql2Profile& base);
    ~TempCacheDir();
    void apply() { ql2ProfileSet(profile); } // after a change of `profile`
};

// Initialises the stack's records the way a program does at start.
void stackInitAll();
// Creates the event base once per process (the frame handler arms the update event).
void ensureLoop();

} // namespace ql2test
