// The reply parsers: one request of the stack in flight and well-framed answers with arbitrary
// payloads. Byte 0 picks the request, byte 1 the frame form and whether scale information is
// known; then chunks follow, each a header byte and its payload:
//   0xFF                 twenty ticks (a reply timeout)
//   bit 7                a status frame (two status bytes behind the payload)
//   bit 6                the payload starts with 0xFF and the letter of the Monx request in flight
//   bit 5                the length byte is taken from the next input byte as it is
//   bits 0-4             payload length
// A finished request is started again, so a run exercises it many times.
#include "ql2/nxbus_nll.hpp"
#include "ql2/nxbus_power.hpp"
#include "ql2_testkit.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using ql2test::Bytes;

// The request table below consists of lambdas without captures, so the device, arguments and
// result buffers they use live at file scope.
NxbusDevice* dev;
uint16_t value;
uint32_t version;
Ql2Leds leds;
Ql2Settings boxSettings;
Ql2BootVersion bootVersion;
Ql3BootVersion ql3Version;
Ql3BootInfo ql3Info;
NxbusRamInfo ramInfo;
NxbusSettingInfo settingInfo;
NxbusDeviceState state;
NxbusSerialNumber serial;
NxbusExtraFlagAccess flagAccess;
Ql2PanelState panel{.mode = 3, .currentLimit = 160, .flags = 0, .option = 5};
const uint8_t passwords[8] = {1, 2, 3, 4, 5, 6, 7, 8};
// Set just before a request starts and cleared when its callback runs or its start is refused; the
// run loop starts nothing while it is set.
bool busy;
void done() {
    busy = false;
}
NllBlock nllBlock;
const uint8_t nllData[64] = {0x55};
uint16_t nllCount;
void probeDone(int) {
    busy = false;
}
// A request that returns false did not start, so busy is cleared here and the loop can try again
// at the next chunk.
void unlessStarted(bool started) {
    if (!started)
        busy = false;
}

using Start = void (*)();
// The position in this table is what byte 0 selects, modulo the 42 entries: 0x2B (43) picks entry
// 1, ql2GetLeds. Inserting or reordering entries changes which request a saved input exercises.
const Start starts[] = {
    [] { ql2GetVersion(&version, done); },
    [] { ql2GetLeds(&leds, done); },
    [] { ql2SetState(&panel, done); },
    [] { ql2GetSettings(&boxSettings, done); },
    [] { ql2GetBootloaderVersion(&bootVersion, done); },
    [] { ql2Reset(done); },
    [] { ql2SetAddress(1, done); },
    [] { ql3SelfTest(done); },
    [] { ql3GetIds(&ql3Info, done, 3); },
    [] { ql3GetBootloaderVersion(&ql3Version, done); },
    [] { ql3SetPanelDetectStandby(done, 1, 0); },
    [] { nxbusGetTargetVersion(dev, done, dev); },
    [] { nxbusGetRamInfo(dev, 4, done, &ramInfo); },
    [] { nxbusGetSettingInfo(dev, 2, done, &settingInfo); },
    [] { nxbusGetSetting(dev, 2, done, &value); },
    [] { nxbusGetRamVar(dev, 0x85, done, &value); },
    [] { nxbusSetSetting(dev, 2, done, 1440); },
    [] { nxbusSetRamVar(dev, 13, done, 170); },
    [] { nxbusGetDeviceState(dev, done, &state); },
    [] { nxbusSetDeviceState(dev, done, 2, &state); },
    [] { nxbusSendAccessPasswords(dev, passwords, 8, done); },
    [] { nxbusGetExtraFlagAccessInfo(dev, 60, done, &flagAccess); },
    [] { nxbusGetSerialNumber(dev, done, &serial); },
    [] { nxbusGetConfig(dev, done); },
    [] { nxbusResetDevice(dev, done); },
    [] { nxbusGetDcValues(&nxbusSystem.dc, done); },
    [] { nxbusGetAcPhase(0, &nxbusSystem.phases[0], done); },
    [] { nxbusGetAcPhase(2, &nxbusSystem.phases[2], done); },
    [] { nxbusGetAcInConfig(&nxbusSystem.acIn, done); },
    [] { nxbusGetShortIds(done); },
    [] { nxbusAuxCheckRqt(done); },
    [] { nxbusAuxCheckBms(done); },
    [] {
        if (!nxbusAssistantsPoll(done))
            busy = false;
    },
    [] {
        // A query is started only while init.cb is empty, so a restart does not lay a second one
        // over a query still under way.
        if (!nxbusSystem.init.cb)
            nxbusQueryDevice(dev, 1, ql2test::hookAnswers.ramInfo.data(),
                             ql2test::hookAnswers.settingInfo.data(), done);
    },
    [] { unlessStarted(nxbusNllProbe(dev, probeDone, &nllCount)); },
    [] { unlessStarted(nxbusNllReadBlock(dev, done, 3, &nllBlock)); },
    [] { unlessStarted(nxbusNllWriteBlock(dev, done, 3, nllData)); },
    [] { unlessStarted(nxbusNllCopyBlock(dev, done, 3)); },
    [] { unlessStarted(nxbusKwhUpdate(done)); },
    [] { unlessStarted(nxbusGetCurrentSensors(done)); },
    [] { unlessStarted(nxbusGetPower(done)); },
    [] {
        // Set again at each start, so every round of this entry runs with the flag, unlike the
        // plain nxbusGetPower entry before it.
        nxbusSystem.powerFlags |= NXBUS_POWER_NO_SNAPSHOT;
        unlessStarted(nxbusGetPower(done));
    },
};
constexpr size_t startCount = sizeof starts / sizeof starts[0];

// The length byte goes out as given, even when it disagrees with the payload; only the checksum is
// made to fit.
void feedFrame(uint8_t length, const Bytes& payload, bool status) {
    Bytes b;
    b.reserve(payload.size() + 4);
    b.push_back(length);
    for (uint8_t x : payload)
        b.push_back(x);
    if (status) {
        b.push_back(0x11);
        b.push_back(0x22);
    }
    uint8_t sum = 0;
    for (uint8_t x : b)
        sum = static_cast<uint8_t>(sum + x);
    // Brings the sum of all the frame's bytes to 0 modulo 256: length 0x02 with payload 0x10 0x20
    // sums to 0x32, so 0xCE is appended.
    b.push_back(static_cast<uint8_t>(-sum));
    ql2test::feed(b);
    ql2FhUpdate();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2)
        return 0;
    ql2test::prepareStack(false, 0);
    ql2test::useFakePort();
    dev = nxbusDeviceAlloc();
    // One device serves as list head, master and owner of the only sensor, so requests that go
    // through nxbusSystem meet the same device as those given dev.
    nxbusSystem.devices = dev;
    nxbusSystem.master = dev;
    nxbusSystem.shortIds = 1;
    nxbusSystem.sensors[0] = NxbusSensor{};
    nxbusSystem.sensors[0].device = dev;
    nxbusSystem.sensors[0].baseId = 0x80;
    nxbusSystem.sensorCount = 1;
    ql2.requestedAddress = 0;
    const Start start = starts[data[0] % startCount];
    const uint8_t flags = data[1];
    if (flags & 1) {
        ql2.state.option = 0;
        dev->capabilities = NXBUS_CAP_LONG_FRAMES;
    }
    if (flags & 2) {
        ql2test::hookAnswers.haveScaleInfo = true;
        // Index 2 is the setting that the get and set entries of the table use.
        ql2test::hookAnswers.settingInfo[2] = {.scale = -100, .maximum = 0xFFFF};
        ql2test::hookAnswers.ramInfo[4] = {0x7FF6, 0};
        ql2test::hookAnswers.ramInfo[14] = ql2test::hookAnswers.ramInfo[15] = {-0x7FFF, 0};
        ql2test::hookAnswers.ramInfo[16] = {-0x7FFF, 0};
    }
    busy = false;
    size_t i = 2;
    while (i < size) {
        if (!busy && !ql2.fh.msgOut) {
            // Set before the call because start may clear it at once through unlessStarted;
            // setting it afterwards would block all further starts.
            busy = true;
            start();
        }
        ql2FhTick(); // Monx requests leave at a tick
        const uint8_t h = data[i++];
        // Tested before the bits are taken apart, since 0xFF would otherwise also pass as a status
        // frame with its own length byte and 31 payload bytes.
        if (h == 0xFF) {
            for (int t = 0; t < 20; ++t) {
                ql2FhTick();
                ql2FhUpdate();
            }
            continue;
        }
        const bool status = h & 0x80;
        size_t n = h & 0x1F;
        // A status frame sets the top bit and counts its two status bytes: header 0x85 gives n = 5
        // and length 0x87, while 0x05 gives length 0x05.
        uint8_t length = static_cast<uint8_t>(status ? (0x80 | (n + 2)) : n);
        if (h & 0x20) {
            if (i >= size)
                break;
            length = data[i++];
        }
        Bytes payload;
        // These two bytes count towards n, so header 0x44 takes only two more from the input. With
        // n below 2 both are still sent, and the payload is longer than the length byte says.
        if ((h & 0x40) && ql2.fh.msgOut) {
            payload.push_back(0xFF);
            payload.push_back(ql2.fh.msgOut->at(2));
        }
        // When the input runs out first, the frame is still sent with fewer bytes than announced.
        while (payload.size() < n && i < size)
            payload.push_back(data[i++]);
        feedFrame(length, payload, status);
    }
    return 0;
}
