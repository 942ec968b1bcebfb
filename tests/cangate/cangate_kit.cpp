/*
 * Runs the bridge without hardware, D-Bus or real time. Tests queue frames in the global kit, and
 * advance moves the manual clock one millisecond at a time, running the tick and update functions
 * that consume them. Sent frames and log text collect in the same kit, where takeSent and the
 * tests read them. Device state is read through the item tree of the published services. setUp has
 * to come first and tearDown last, because the stack, the bridge and the kit are all global.
 */
#include "tests/cangate/cangate_kit.hpp"

#include "cangate_own.hpp"

#include "canhw/canhw.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace cgkit {

Kit kit;

namespace {

// Index in kit.sent of the first frame takeSent has not handed out yet; setUp clears both
// together, as an index beyond the end would give an invalid range.
size_t sentTaken = 0;
// Stands for the connection of every exported service; fakeExport returns its address so that the
// export yields a non-null result.
NxDbus fakeDbus{};

int64_t manualClock() {
    return static_cast<int64_t>(kit.nowUs);
}
void recordLog(const char* text, size_t len) {
    kit.log.append(text, len);
}
NxDbus* fakeExport(const char*, NxItem*) {
    return &fakeDbus;
}

// The periodic work; advance runs it every 50 ms, before that millisecond's update.
void tick() {
    bridgeStackTick();
    bridgeServicesTick();
    nxItemTick(bridgeRoot());
    bridgeInfoTick();
}

void update() {
    // The update event runs again while messages wait.
    for (int i = 0; i < 8; ++i) {
        bridgeUpdate();
        bridgeServicesUpdate();
    }
}

} // namespace

void setUp() {
    kit.inbox.clear();
    kit.sent.clear();
    kit.refuseSends = kit.refuseAfter = 0;
    kit.interfaceName = "fake:0";
    kit.log.clear();
    // The clock starts at one second, not at zero, and with msToTick at 50 the ticks fall at the
    // same times in every test.
    kit.nowUs = 1000000;
    kit.msToTick = 50;
    sentTaken = 0;
    nxTimeSetClockSource(manualClock);
    nxLogReset();
    nxLogSetSink(recordLog);
    nxLogSetLevel(3);
    // The loop is created once per process and tearDown leaves it in place, so the flag must
    // outlive the single test.
    static bool loop = false;
    if (!loop) {
        loop = true;
        pltCreateLoop();
    }
    nxTimeInit();
    cantest::fakeCanOpen(&kit);
    j1939SfMemInit();
    n2kFpInit();
    j1939NmtReset();
    ownReset();
    bridgeReset();
    bridgeSetExport(fakeExport);
    bridgeInitItems("fake0");
    kit.nadSetting = NxItem{};
    NxVariant v;
    // Stored before the start below, which takes its address from this item.
    nxItemSetLocal(&kit.nadSetting, nxVariantUn8(&v, 240));
    ownMainInterfaceStart(&kit.nadSetting);
    // Lets the address claim finish; its frames are then dropped, so a test's first takeSent
    // begins with its own traffic.
    advance(400);
    takeSent();
}

void tearDown() {
    // Messages still queued are freed one by one until the queue is empty, before the stack is
    // reset.
    while (J1939Msg* msg = j1939TxPop()) {
        j1939TxFree(msg);
    }
    n2kFpInit();
    j1939NmtReset();
    bridgeReset();
    ownReset();
    bridgeSetExport(nullptr);
    nxCanhwReset();
    nxLogReset();
    nxTimeSetClockSource(nullptr);
}

// Injected frames are handled only here. Every 50 ms of advance bring one tick: setUp's 400 ms
// make eight and leave the countdown at 50 again.
void advance(unsigned ms) {
    for (unsigned i = 0; i < ms; ++i) {
        kit.nowUs += 1000;
        if (--kit.msToTick == 0) {
            kit.msToTick = 50;
            tick();
        }
        update();
    }
}

void inject(uint32_t id, std::vector<uint8_t> data) {
    kit.inbox.push_back({id, std::move(data)});
}

// The lower word goes first, each word low byte first: 0x34A00001 is sent as 01 00 A0 34.
void injectClaim(uint8_t sa, uint32_t high, uint32_t low) {
    std::vector<uint8_t> b;
    for (uint32_t w : {low, high}) {
        for (int i = 0; i < 4; ++i) {
            b.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    inject(0x18EEFF00u | sa, b);
}

void injectReg(uint8_t sa, uint16_t reg, std::vector<uint8_t> value) {
    std::vector<uint8_t> d = {0xA5, 0x99, static_cast<uint8_t>(reg),
                              static_cast<uint8_t>(reg >> 8)};
    d.insert(d.end(), value.begin(), value.end());
    while (d.size() < 8) {
        d.push_back(0xFF);
    }
    // Only four value bytes fit behind the two lead bytes and the register; longer values are cut.
    d.resize(8);
    inject(0x1CEFFF00u | sa, d);
}

// Sent to address 240 (0xF0), so it reaches the gateway only while it holds that address. Word 2
// marks an acknowledge.
void injectAck(uint8_t sa, uint16_t reg, uint16_t status) {
    inject(0x1CEFF000u | sa,
           {0xA5, 0x99, 0x02, 0x00, static_cast<uint8_t>(reg), static_cast<uint8_t>(reg >> 8),
            static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)});
}

// Byte 0 has a three-bit sequence, new for each call, and a five-bit frame counter. Eleven bytes
// make two frames, 6 + 5 and two bytes of 0xFF. Empty data still sends one frame; the counter
// limits data to 6 + 31 * 7 = 223 bytes.
void injectFastPacket(uint8_t sa, uint32_t pgn, const std::vector<uint8_t>& data) {
    const uint32_t id = 0x18000000u | (pgn & 0x1FFFF) << 8 | sa;
    static uint8_t sequence = 0;
    sequence = static_cast<uint8_t>((sequence + 1) & 7);
    size_t at = 0;
    for (uint8_t counter = 0; at < data.size() || counter == 0; ++counter) {
        std::vector<uint8_t> f = {static_cast<uint8_t>(sequence << 5 | counter)};
        if (counter == 0) {
            f.push_back(static_cast<uint8_t>(data.size()));
        }
        while (f.size() < 8) {
            f.push_back(at < data.size() ? data[at++] : 0xFF);
        }
        inject(id, f);
    }
}

void injectSingle(uint8_t sa, uint32_t pgn, std::vector<uint8_t> data) {
    inject(0x18000000u | (pgn & 0x1FFFF) << 8 | sa, std::move(data));
}

void addDevice(uint8_t sa, uint32_t high, uint32_t low, uint16_t productId, uint32_t version) {
    injectClaim(sa, high, low);
    advance(500); // the table's settle time
    injectReg(sa, 0x0100,
              {0, static_cast<uint8_t>(productId), static_cast<uint8_t>(productId >> 8), 0});
    injectReg(sa, 0x0102,
              {0, static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
               static_cast<uint8_t>(version >> 16)});
    advance(2100); // two info refreshes
}

// Returns the frames sent since the last call; kit.sent itself keeps them all.
std::vector<Frame> takeSent() {
    std::vector<Frame> out(kit.sent.begin() + static_cast<long>(sentTaken), kit.sent.end());
    sentTaken = kit.sent.size();
    return out;
}

// Matches the destination and ignores priority and sender. The value runs to the end of the frame,
// padding included, so callers compare only the bytes they need.
std::vector<RegTx> regWrites(const std::vector<Frame>& frames, uint8_t to) {
    std::vector<RegTx> out;
    for (const Frame& f : frames) {
        if ((f.id & 0x1FFFF00u) != (0x0EF0000u | static_cast<uint32_t>(to) << 8) ||
            f.data.size() < 4 || f.data[0] != 0xA5 || f.data[1] != 0x99) {
            continue;
        }
        const auto word = static_cast<uint16_t>(f.data[2] | f.data[3] << 8);
        if (word == 1 || word == 2) {
            continue; // requests and acknowledges
        }
        out.push_back({word, std::vector<uint8_t>(f.data.begin() + 4, f.data.end())});
    }
    return out;
}

NxCanService* service(const std::string& name) {
    for (NxCanService* s = bridgeServices(); s != nullptr; s = s->next) {
        if (s->name == name) {
            return s;
        }
        // A linked service is not in the list and is reached only through its primary.
        if (s->linked != nullptr && s->linked->name == name) {
            return s->linked;
        }
    }
    return nullptr;
}

NxItem* item(NxCanService* s, const char* path) {
    return s != nullptr ? nxItemByPath(&s->root, path) : nullptr;
}

std::string text(NxCanService* s, const char* path) {
    NxItem* i = item(s, path);
    if (i == nullptr) {
        return "<no item>";
    }
    char buffer[128];
    nxItemGetText(i, buffer, sizeof buffer);
    return buffer;
}

// A missing item gives NaN as well, and since NaN equals nothing, a comparison with it fails. The
// value is converted in a copy to leave the item unchanged.
double number(NxCanService* s, const char* path) {
    NxItem* i = item(s, path);
    if (i == nullptr || !nxItemIsValid(i)) {
        return NAN;
    }
    NxVariant v = i->value;
    nxVariantToFloat(&v);
    return v.value.Float;
}

bool valid(NxCanService* s, const char* path) {
    NxItem* i = item(s, path);
    return i != nullptr && nxItemIsValid(i);
}

// Returns -1 for a missing item, otherwise the result of the write.
int set(NxCanService* s, const char* path, double value) {
    NxItem* i = item(s, path);
    if (i == nullptr) {
        return -1;
    }
    NxVariant v;
    return nxItemSetValue(i, nxVariantFloat(&v, static_cast<float>(value)));
}

} // namespace cgkit
