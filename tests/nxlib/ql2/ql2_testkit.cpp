/*
 * Brings the stack to a known state and stands in for what surrounds it: hooks that log calls or
 * return preset answers, a port that stores writes, and a log sink that appends to a string. These
 * are globals shared by the whole test binary, and prepareStack and useFakePort reset them between
 * tests. A test feeds received bytes in, advances the frame handler by ticks, then reads the
 * stored writes, the hook log or the log text. Frames built here carry a valid length and
 * checksum.
 */
#include "ql2_testkit.hpp"

#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/ql2_profile.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <getopt.h>

namespace ql2test {

HookLog hookLog;
HookAnswers hookAnswers;
FakePort fakePort;
std::string logText;
void (*onTick)() = ql2FhTick;
void (*onUpdate)() = ql2FhUpdate;
void (*onNoReply)() = nullptr;

// Matches by prefix, so "varWritten 0 1" also counts "varWritten 0 10". Give the whole line where
// numbers matter, though longer lines that begin with it still count.
int HookLog::count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : calls)
        n += c.compare(0, prefix.size(), prefix) == 0;
    return n;
}

void HookLog::clear() {
    calls.clear();
    rxTraced.clear();
    rxHooked.clear();
    txFrames = 0;
}

namespace {

// Declared apart from its definition because GCC does not accept the attribute after the
// declarator of a definition. It lets the compiler check the arguments against the format. Text
// beyond 255 characters is cut.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buf[256];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Rebuilds the frame from the length byte through the checksum. A plain length of 7 gives 7 + 2 =
// 9 bytes; a status frame's 0x87 is 135, and 135 - 126 is 9 as well. The loop also stops at the
// end of data, so a large length byte cannot read past it.
Bytes rxBytes(const Ql2RxMsg* frame) {
    const unsigned n = frame->length <= 126 ? frame->length + 2u : frame->length - 126u;
    Bytes b{frame->length};
    for (unsigned i = 1; i < n && i <= sizeof frame->data; ++i)
        b.push_back(frame->data[i - 1]);
    return b;
}

// A null device is logged as -1.
int addr(NxbusDevice* d) {
    return d ? d->shortAddress : -1;
}

// The lambdas capture nothing, so they convert to plain function pointers and reach their state
// through the globals. Answers are read at the time of the call, so a test may change hookAnswers
// while the stack runs. The initialisers must keep the order of the fields in Ql2Hooks.
const Ql2Hooks hooks = {
    .ql2FhRxFrameTrace = [](const Ql2RxMsg* f) { hookLog.rxTraced.push_back(rxBytes(f)); },
    .ql2FhTxFrameHook = [](const Ql2Msg*) { ++hookLog.txFrames; },
    .ql2FhRxFrameHook = [](const Ql2RxMsg* f) { hookLog.rxHooked.push_back(rxBytes(f)); },
    .ql2FhNoReply =
        [] {
            hookLog.calls.push_back("noReply");
            if (onNoReply)
                onNoReply();
        },
    .ql2TakeOverRequest =
        [](Ql2OpenDoneFn done) {
            // Grants the take-over at once: done runs before the hook returns, with the call
            // already logged.
            hookLog.calls.push_back("takeOver");
            done(0);
        },
    .ql2ActDoneCb = [](NxbusDevice* d,
                       int a) { hookLog.calls.push_back(fmt("actDone %d %d", addr(d), a)); },
    .ql2ActRamVarObtained =
        [](NxbusDevice* d, uint16_t id, uint16_t raw) {
            hookLog.calls.push_back(fmt("ramVarObtained %d %d %d", addr(d), id, raw));
        },
    .ql2ActSettingObtained =
        [](NxbusDevice* d, uint16_t i, uint16_t raw) {
            hookLog.calls.push_back(fmt("settingObtained %d %d %d", addr(d), i, raw));
        },
    .ql2ActSettingToWrite = [](NxbusDevice*, uint16_t) { return hookAnswers.settingToWrite; },
    .ql2ActSettingWritten =
        [](NxbusDevice* d, uint16_t i) {
            hookLog.calls.push_back(fmt("settingWritten %d %d", addr(d), i));
        },
    .ql2ActVarToWrite = [](NxbusDevice*, uint16_t) { return hookAnswers.settingToWrite; },
    .ql2ActVarWritten =
        [](NxbusDevice* d, uint16_t id) {
            hookLog.calls.push_back(fmt("varWritten %d %d", addr(d), id));
        },
    .ql2ActAssistantsObtained =
        [](NxbusDevice* d) { hookLog.calls.push_back(fmt("assistantsObtained %d", addr(d))); },
    .nxbusAssistantFound =
        [](NxbusDevice* d, uint8_t kind, uint8_t first, uint8_t count) {
            hookLog.calls.push_back(
                fmt("assistantFound %d %d 0x%X %d", addr(d), kind, first, count));
        },
    .nxbusAcInLimitChanged =
        [](uint8_t config, uint16_t limit) {
            hookLog.calls.push_back(fmt("acInLimitChanged %d %d", config, limit));
        },
    .nxbusModeChanged = [](uint8_t mode) { hookLog.calls.push_back(fmt("modeChanged %d", mode)); },
    .nxbusPanelFrameRequest = [] { hookLog.calls.push_back("panelFrameRequest"); },
    .nxbusPanelCurrentLimit = [] { return hookAnswers.panelCurrentLimit; },
    .nxbusDevSettingInfo =
        [](NxbusDevice*) {
            // Null until a test sets haveScaleInfo. After that the pointer leads into the
            // hookAnswers vector, so resizing or replacing the vector invalidates pointers handed
            // out earlier.
            return hookAnswers.haveScaleInfo ? hookAnswers.settingInfo.data() : nullptr;
        },
    .nxbusDevRamInfo =
        [](NxbusDevice*) {
            return hookAnswers.haveScaleInfo ? hookAnswers.ramInfo.data() : nullptr;
        },
    .nxbusItemKindSupported = [](NxbusDevice*, int) { return true; },
    .nxbusBatteryCells = [](NxbusDevice*) { return 12; },
};

int fakeWrite(NxSerialPort*, const uint8_t* bytes, size_t count) {
    // Recorded even when failWrites makes the call report 0, so writes holds attempts, not
    // successes.
    fakePort.writes.emplace_back(bytes, bytes + count);
    return fakePort.failWrites ? 0 : 1;
}

int fakeClose(NxSerialPort*) {
    return 1;
}

void captureLog(const char* text, size_t len) {
    logText.append(text, len);
}

} // namespace

const Ql2Hooks* recordingHooks() {
    return &hooks;
}

// The checksum makes all bytes, length included, add up to 0 modulo 256. Payload FF 41 01 00 gets
// length 04; the sum is 0x145, cut to 0x45, and its negative BB is appended.
Bytes frameOf(const Bytes& payload) {
    Bytes b{static_cast<uint8_t>(payload.size())};
    b.insert(b.end(), payload.begin(), payload.end());
    uint8_t sum = 0;
    for (uint8_t x : b)
        sum = static_cast<uint8_t>(sum + x);
    b.push_back(static_cast<uint8_t>(-sum));
    return b;
}

Bytes statusFrameOf(const Bytes& payload, uint8_t s0, uint8_t s1) {
    // The length counts the two status bytes but not the checksum: a payload of 5 gives 0x80 | 7 =
    // 0x87, and nine bytes in all.
    Bytes b{static_cast<uint8_t>(0x80 | (payload.size() + 2))};
    b.insert(b.end(), payload.begin(), payload.end());
    b.push_back(s0);
    b.push_back(s1);
    uint8_t sum = 0;
    for (uint8_t x : b)
        sum = static_cast<uint8_t>(sum + x);
    b.push_back(static_cast<uint8_t>(-sum));
    return b;
}

Bytes monxAnswer(uint8_t code, const Bytes& data) {
    // EXPECT_NE records the failure but carries on, so the next line needs its own null check.
    // Build the answer while its request is still in flight, since the letter is taken from that
    // request.
    EXPECT_NE(ql2.fh.msgOut, nullptr) << "no Monx request in flight";
    const uint8_t letter = ql2.fh.msgOut ? ql2.fh.msgOut->at(2) : 'X';
    Bytes payload{0xFF, letter, code};
    payload.insert(payload.end(), data.begin(), data.end());
    return frameOf(payload);
}

void feed(const Bytes& bytes) {
    ql2SerialRx(bytes.data(), bytes.size());
}

void receive(const Bytes& bytes) {
    feed(bytes);
    ql2FhUpdate();
}

// Calls the frame handler directly; onTick and onUpdate are not used here.
void ticks(int n) {
    for (int i = 0; i < n; ++i) {
        ql2FhTick();
        ql2FhUpdate();
    }
}

Bytes lastWrite() {
    return fakePort.writes.empty() ? Bytes{} : fakePort.writes.back();
}

std::string hex(const Bytes& bytes) {
    std::string s;
    // Room for a space, two digits and the terminator.
    char b[4];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof b, s.empty() ? "%02X" : " %02X", x);
        s += b;
    }
    return s;
}

void ensureLoop() {
    // The static initialiser runs once per process, so a failure to create the loop is remembered
    // and asserted again on each later call.
    static const bool created = pltCreateLoop() == 0;
    ASSERT_TRUE(created);
}

void stackInitAll() {
    // Empties the device list, so pointers to devices of an earlier test must not be used after
    // this.
    nxbusSystem = NxbusSystem{};
    ql2FhReset();
    nxbusStackInit();
}

TempCacheDir::TempCacheDir(const Ql2Profile& base) : profile(base) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/ql2cacheXXXXXX";
    if (!mkdtemp(tmpl))
        ADD_FAILURE() << "cannot create a temporary directory";
    dir = tmpl;
    text = dir.string() + "/";
    // Points into text, so text must stay unchanged and the object must not be copied or moved
    // while the profile is in use.
    profile.cacheDir = text.c_str();
    apply();
}

TempCacheDir::~TempCacheDir() {
    // Restored first, so the active profile stops naming the directory before it is deleted. The
    // error_code overload reports file system errors through ec instead of throwing from a
    // destructor.
    ql2ProfileSet(busgateProfile);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

void prepareStack(bool capture, int logLevel) {
    ensureLoop();
    nxLogReset();
    logText.clear();
    if (capture)
        nxLogSetSink(captureLog);
    nxLogSetLevel(logLevel);
    hookLog.clear();
    hookAnswers = HookAnswers{};
    onNoReply = nullptr;
    onTick = ql2FhTick;
    onUpdate = ql2FhUpdate;
    ql2ProfileSet(busgateProfile);
    // Profile and hooks go in before stackInitAll, so initialisation already runs with them.
    ql2HooksSet(recordingHooks());
    ql2SerialSetRxSink(nullptr);
    stackInitAll();
}

void StackTest::SetUp() {
    prepareStack(true, 3);
    useFakePort();
}

void useFakePort() {
    // The port is created once and reused by later tests; only the recorded writes and the failure
    // switch are reset each time.
    if (!fakePort.port) {
        fakePort.port = nxSerialCreate("fake");
        fakePort.port->write = fakeWrite;
        fakePort.port->close = fakeClose;
    }
    fakePort.writes.clear();
    fakePort.failWrites = false;
    ql2SerialUsePort(fakePort.port);
}

void StackTest::TearDown() {
    ql2HooksSet(nullptr);
    nxLogReset();
}

} // namespace ql2test
