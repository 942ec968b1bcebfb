// The CAN driver layer on an in-process fake driver: hook chains, interface set-up, loopback,
// time stamps, frame lengths, the frame dump, fast-packet reading and sending on raw channels,
// the gateway-owned address, the registry and selection, and the plug-in loader with small
// plug-ins copied into a folder of the test's own.
#include "canhw/canhw.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"
#include "tests/support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string& logText = nxtest::capturedLog();

int64_t clockUs = 0;
int64_t manualClock() {
    return clockUs;
}

// Builds a single frame. The length is the size of data even above 8, while at most 8 bytes are
// copied. The rest of the frame is zero, including next and unused data bytes.
J1939Sf frame(uint32_t id, std::vector<uint8_t> data, uint16_t flags = 0, uint64_t stamp = 0) {
    J1939Sf f{};
    f.msg.msgId = id;
    f.msg.length = static_cast<uint16_t>(data.size());
    f.msg.flags = flags;
    f.msg.type.w = J1939_MSG_SF;
    f.msg.timestamp = stamp;
    if (!data.empty())
        std::memcpy(f.data, data.data(), std::min<size_t>(data.size(), 8));
    return f;
}

// A fast packet as the NMEA 2000 layer keeps it: header, 223 data bytes, its state.
struct FakeFp {
    // First member, so a pointer to the message is also a pointer to the whole packet:
    // stackFpData() returns it this way, and the tests pass it to std::free.
    J1939Msg msg;
    uint8_t data[223];
    uint8_t state[9];
};

struct FakeItf {
    NxCanhwInterface itf{}; // first: the layer hands this pointer back
    std::deque<J1939Sf> rx; // what the driver's read returns, in order
    // Copies of the frames sent, so a test may reuse or change its own frame afterwards.
    std::vector<J1939Sf> tx;
    // The pointers as they were passed, not copies: the messages must live as long as a test looks
    // at them.
    std::vector<J1939Msg*> n2kTx;
    std::deque<J1939Msg*> n2kRx;
    bool refuseSend = false;
    std::string name;
    std::string description;
    uint8_t address = 0;
    int opens = 0;
};

FakeItf* fake(NxCanhwInterface* itf) {
    return reinterpret_cast<FakeItf*>(itf);
}

// Returns 1 with the next queued frame, or 0 when the queue is empty. Fields are copied one by
// one, so out->next stays as the caller had it. The data copy is 8 bytes whatever the length says,
// which lets a test queue a frame claiming 200 bytes without overrunning the buffer.
int fakeRead(NxCanhwInterface* itf, J1939Msg* out) {
    FakeItf* f = fake(itf);
    if (f->rx.empty())
        return 0;
    const J1939Sf in = f->rx.front();
    f->rx.pop_front();
    out->msgId = in.msg.msgId;
    out->length = in.msg.length;
    out->flags = in.msg.flags;
    out->type = in.msg.type;
    out->timestamp = in.msg.timestamp;
    std::memcpy(j1939MsgData(out), in.data, 8);
    return 1;
}

// A refusal returns 0 and records nothing. Otherwise the frame is stored with its header as it
// stands at this moment, which is how a test can check the time stamp given before the driver was
// called. It reads 8 data bytes even for shorter frames, so the message needs that much room.
int fakeSend(NxCanhwInterface* itf, J1939Msg* msg) {
    FakeItf* f = fake(itf);
    if (f->refuseSend)
        return 0;
    J1939Sf copy{};
    copy.msg = *msg;
    std::memcpy(copy.data, j1939MsgData(msg), 8);
    f->tx.push_back(copy);
    return 1;
}

// Hands over the queued pointer itself. A message the layer rejects is freed through the stack's
// sfFree, so one meant to be rejected must come from the heap. A message that is returned to the
// test may be a local variable.
J1939Msg* fakeN2kRead(NxCanhwInterface* itf, J1939Msg*) {
    FakeItf* f = fake(itf);
    if (f->n2kRx.empty())
        return nullptr;
    J1939Msg* m = f->n2kRx.front();
    f->n2kRx.pop_front();
    return m;
}

int fakeN2kSend(NxCanhwInterface* itf, J1939Msg* msg) {
    fake(itf)->n2kTx.push_back(msg);
    return 1;
}

int fakeOpen(NxCanhwInterface* itf) {
    ++fake(itf)->opens;
    return 1;
}
int fakeName(NxCanhwInterface* itf, char* b, size_t n) {
    return std::snprintf(b, n, "%s", fake(itf)->name.c_str());
}
int fakeDescription(NxCanhwInterface* itf, char* b, size_t n) {
    return std::snprintf(b, n, "%s", fake(itf)->description.c_str());
}
uint8_t fakeAddress(NxCanhwInterface* itf) {
    return fake(itf)->address;
}

// The stack below the layer, as far as the tests need it: fast packets are the frames of PDU
// format 0xFF; two frames make a packet.
struct FakeStack {
    // Allocations and frees of single frames. Tests compare the two to find copies that were not
    // released. Fast packets from stackFpData() are not counted.
    int sfAllocs = 0;
    int sfFrees = 0;
    bool failAlloc = false;
    std::vector<std::vector<uint8_t>> fpFrames;
    std::vector<J1939Msg*> fpSent;
    // The interface selected at the moment fpSend ran. The segmenter gets no interface argument,
    // so the selection is what tells it where to send.
    NxCanhwInterface* selectedAtFpSend = nullptr;
    uint8_t nad = 0x20;
    uint8_t flags = 0;
    int fpTicks = 0;
};
// The functions in the stack table take no context argument, so they reach the running test's
// FakeStack through this pointer. SetUp points it at the fixture's member and TearDown clears it
// after the layer has been reset.
FakeStack* stack = nullptr;

J1939Sf* stackSfAlloc() {
    // A failed allocation is not counted, so sfAllocs and sfFrees still match after it.
    if (stack->failAlloc)
        return nullptr;
    ++stack->sfAllocs;
    auto* sf = static_cast<J1939Sf*>(std::calloc(1, sizeof(J1939Sf)));
    sf->msg.length = 8;
    sf->msg.type.w = J1939_MSG_SF;
    sf->msg.flags = J1939_MSG_F_OWN;
    return sf;
}
void stackSfFree(J1939Sf* sf) {
    ++stack->sfFrees;
    std::free(sf);
}
// Looks at bits 16 to 23 of the identifier. 0x09FF0003 gives 0xFF and is a fast-packet frame,
// 0x18EEFF01 gives 0xEE and is not. The priority bits play no part, so 0x18FF0001 counts as one
// too.
int stackIsFastPacket(const J1939Msg* m) {
    return ((m->msgId >> 16) & 0xFF) == 0xFF;
}
// Stands in for reassembly: it records the frame and returns nullptr for the first, third and so
// on, and a new packet for each second one. The packet takes its identifier and time stamp from
// that second frame, but its nine data bytes are fixed, 0xA0 to 0xA8, whatever the frames held.
// The count runs over the whole test, so an odd frame left over shifts the pairing. The caller
// frees the packet with std::free.
J1939Msg* stackFpData(J1939Sf* f) {
    stack->fpFrames.emplace_back(f->data, f->data + f->msg.length);
    if (stack->fpFrames.size() % 2 != 0)
        return nullptr;
    auto* fp = static_cast<FakeFp*>(std::calloc(1, sizeof(FakeFp)));
    fp->msg.msgId = f->msg.msgId;
    fp->msg.timestamp = f->msg.timestamp;
    fp->msg.length = 9;
    fp->msg.type.w = J1939_MSG_FP;
    for (int i = 0; i < 9; ++i)
        fp->data[i] = static_cast<uint8_t>(0xA0 + i);
    return &fp->msg;
}
int stackFpSend(N2kFp* fp) {
    stack->fpSent.push_back(reinterpret_cast<J1939Msg*>(fp));
    stack->selectedAtFpSend = canGetInterface();
    return 1;
}
void stackFpTick() {
    ++stack->fpTicks;
}
uint8_t stackNad() {
    return stack->nad;
}
void stackSetNad(uint8_t n) {
    stack->nad = n;
}
uint8_t stackFlags() {
    return stack->flags;
}
void stackSetFlags(uint8_t f) {
    stack->flags = f;
}

constexpr NxCanhwStack kFakeStack = {
    .sfAlloc = stackSfAlloc,
    .sfFree = stackSfFree,
    .isFastPacket = stackIsFastPacket,
    .fpData = stackFpData,
    .fpSend = stackFpSend,
    .fpTick = stackFpTick,
    .nodeAddress = stackNad,
    .nodeSetAddress = stackSetNad,
    .nodeFlags = stackFlags,
    .nodeSetFlags = stackSetFlags,
};

// Follows a hook chain from its head and lists the priorities in call order, so a test can compare
// a whole chain with one expected vector.
std::vector<uint32_t> priorities(const NxCanhwHook* chain) {
    std::vector<uint32_t> p;
    for (; chain != nullptr; chain = chain->next)
        p.push_back(chain->priority);
    return p;
}

class Canhw : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reset comes first and the stack is installed after it. Tests that reset again
        // halfway and still need the stack's functions install it once more.
        nxCanhwReset();
        stack = &fakeStack;
        nxCanhwSetStack(&kFakeStack);
        nxCanhwInit();
        nxtest::captureLog(NX_LOG_INFO);
        // The base that at() adds to: 1000 s on the raw clock is program time 0.
        clockUs = 1000000000;
        nxTimeSetClockSource(manualClock);
        nxTimeInit();
        nxTimeSetNow(0, 0);
    }
    void TearDown() override {
        // The layer is reset while the drivers and interfaces it points to still exist. They are
        // members of the fixture and are destroyed after TearDown.
        nxCanhwReset();
        nxLogReset();
        nxTimeSetClockSource(nullptr);
        nxTimeInit();
        stack = nullptr;
    }

    // Program time in microseconds since the test's start.
    void at(int64_t us) {
        clockUs = 1000000000 + us;
        nxTimeSetNow(0, us);
    }

    // Makes a driver without registering it; a test that needs it in the registry calls
    // nxCanhwAddDriver. The name is kept as a pointer, so it has to outlive the driver, as string
    // literals do.
    NxCanhwDriver* driver(const char* name) {
        drivers_.push_back(std::make_unique<NxCanhwDriver>());
        NxCanhwDriver* d = drivers_.back().get();
        d->name = name;
        return d;
    }

    // An interface as a driver hands it over, its host-owned fields left as garbage.
    FakeItf* addItf(NxCanhwDriver* d, uint32_t flags, const std::string& name = "fake:0",
                    const std::string& description = "fake0") {
        itfs_.push_back(std::make_unique<FakeItf>());
        FakeItf* f = itfs_.back().get();
        // Fills just the interface record, not the std:: members behind it in FakeItf, which a
        // memset would destroy. The fields a driver supplies are then set one by one, and what
        // stays 0xA5 must be filled in by nxCanhwInitInterface.
        std::memset(static_cast<void*>(&f->itf), 0xA5, sizeof f->itf);
        f->itf.next = nullptr;
        f->itf.open = fakeOpen;
        f->itf.setBitrate = nullptr;
        f->itf.busOn = nullptr;
        f->itf.tick = nullptr;
        // Only the function of each driver link is set here. Its priority is still garbage, and
        // set-up has to make it the 100 that the chain tests expect.
        f->itf.driverRead.fn.frame = fakeRead;
        f->itf.driverSend.fn.frame = fakeSend;
        f->itf.driverN2kRead.fn.n2kRead = fakeN2kRead;
        f->itf.driverN2kSend.fn.frame = fakeN2kSend;
        f->itf.getAddress = fakeAddress;
        f->itf.name = fakeName;
        f->itf.description = fakeDescription;
        f->itf.rxMode = nullptr;
        f->itf.flags = flags;
        f->name = name;
        f->description = description;
        nxCanhwInitInterface(d, &f->itf);
        return f;
    }

    // The usual start of a test: one driver with one interface, registered and selected, so the
    // can... functions, which take no interface, act on it.
    FakeItf* single(uint32_t flags = NXCANHW_IF_RAW) {
        NxCanhwDriver* d = driver("fake");
        FakeItf* f = addItf(d, flags);
        nxCanhwAddDriver(d);
        nxCanhwSelect(&f->itf);
        return f;
    }

    FakeStack fakeStack;
    std::vector<std::unique_ptr<NxCanhwDriver>> drivers_;
    std::vector<std::unique_ptr<FakeItf>> itfs_;
};

TEST_F(Canhw, HostTableForPlugins) {
    const NxCanhwHost* h = nxCanhwHostTable();
    EXPECT_EQ(h->version, 3u);
    EXPECT_EQ(h->initInterface, &nxCanhwInitInterface);
    ASSERT_NE(h->logError, nullptr);
    ASSERT_NE(h->logInfo, nullptr);
    J1939Sf* sf = h->allocFrame();
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->msg.next, nullptr);
    EXPECT_EQ(sf->msg.length, 8);
    EXPECT_EQ(sf->msg.type.p.kind, J1939_MSG_SF);
    EXPECT_EQ(sf->msg.flags, J1939_MSG_F_OWN);
    // This frame came from stackSfAlloc() and goes back to its counterpart. The one allocated
    // further down, with no stack installed, is released with plain std::free.
    stackSfFree(sf);
    J1939Sf fp = frame(0x09FF0102, {});
    EXPECT_EQ(h->isFastPacket(&fp.msg), 1);
    // Without the stack installed the layer knows no fast packets and still allocates frames.
    nxCanhwSetStack(nullptr);
    EXPECT_EQ(h->isFastPacket(&fp.msg), 0);
    J1939Sf* own = h->allocFrame();
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->msg.flags, J1939_MSG_F_OWN);
    std::free(own);
}

TEST_F(Canhw, ChainsAreSortedAndHoldOneLinkPerPriority) {
    NxCanhwHook driverLink{nullptr, {.frame = fakeRead}, 100};
    NxCanhwHook* chain = &driverLink;
    NxCanhwHook late{nullptr, {.frame = fakeRead}, 200};
    NxCanhwHook early{nullptr, {.frame = fakeRead}, 50};
    NxCanhwHook same{nullptr, {.frame = fakeSend}, 100};
    NxCanhwHook last{nullptr, {.frame = fakeRead}, 300};
    // The head is passed by address because an insertion can replace it: the link with priority 50
    // goes in front of the driver's link and becomes the new head.
    EXPECT_EQ(nxCanhwHookInsert(&chain, &late), 1);
    EXPECT_EQ(nxCanhwHookInsert(&chain, &early), 1);
    // Priority 100 is taken by driverLink, so this link is refused with 0 and the chain stays as
    // it was. The last check confirms that the link at 100 is still the driver's.
    EXPECT_EQ(nxCanhwHookInsert(&chain, &same), 0);
    EXPECT_EQ(nxCanhwHookInsert(&chain, &last), 1);
    EXPECT_EQ(priorities(chain), (std::vector<uint32_t>{50, 100, 200, 300}));
    EXPECT_EQ(chain->next, &driverLink);
}

// What set-up makes of each kind of interface, in both builds of the layer.
TEST_F(Canhw, InterfaceSetUpByFlags) {
    struct Row {
        uint32_t flags;
        // Expected priorities per chain. 100 is the driver's own link. 50 on reading and 150 on
        // sending are the loopback links, gone with NXCANHW_IF_NO_LOOPBACK. 300 on NMEA 2000
        // sending appears only in the full build for a gateway-address interface that is not raw.
        NxCanhwBuild build;
        std::vector<uint32_t> rx, tx, n2kTx;
        bool rawRead; // the host assembles fast packets
    } rows[] = {
        {0, NxCanhwBuild::Full, {50, 100}, {100, 150}, {100}, false},
        {NXCANHW_IF_RAW, NxCanhwBuild::Full, {50, 100}, {100, 150}, {100}, true},
        {NXCANHW_IF_GW_ADDRESS, NxCanhwBuild::Full, {50, 100}, {100, 150}, {100, 300}, false},
        {NXCANHW_IF_RAW | NXCANHW_IF_GW_ADDRESS,
         NxCanhwBuild::Full,
         {50, 100},
         {100, 150},
         {100},
         true},
        {NXCANHW_IF_NO_LOOPBACK, NxCanhwBuild::Full, {100}, {100}, {100}, false},
        {NXCANHW_IF_RAW | NXCANHW_IF_GW_ADDRESS,
         NxCanhwBuild::Bridge,
         {50, 100},
         {100, 150},
         {100},
         false},
        {NXCANHW_IF_GW_ADDRESS, NxCanhwBuild::Bridge, {50, 100}, {100, 150}, {100}, false},
    };
    for (const Row& r : rows) {
        // Each row starts from an empty layer. The build is chosen before the interfaces are made
        // because set-up reads it while building the chains.
        nxCanhwReset();
        nxCanhwSetBuild(r.build);
        NxCanhwDriver* d = driver("d");
        // A plain interface ahead of the one under test, to show that set-up appends to the
        // driver's list and does not replace its head.
        FakeItf* first = addItf(d, 0);
        FakeItf* f = addItf(d, r.flags);
        SCOPED_TRACE(testing::Message()
                     << "flags " << r.flags << " bridge " << (r.build == NxCanhwBuild::Bridge));
        EXPECT_EQ(priorities(f->itf.rxChain), r.rx);
        EXPECT_EQ(priorities(f->itf.txChain), r.tx);
        EXPECT_EQ(priorities(f->itf.n2kRxChain), std::vector<uint32_t>{100});
        EXPECT_EQ(priorities(f->itf.n2kTxChain), r.n2kTx);
        // On a raw interface in the full build the host puts its own functions in place of the
        // driver's, so the pointers differ from the fakes. In the other rows they must still be
        // the driver's.
        EXPECT_EQ(f->itf.driverN2kRead.fn.n2kRead != fakeN2kRead, r.rawRead);
        EXPECT_EQ(f->itf.driverN2kSend.fn.frame != fakeN2kSend, r.rawRead);
        // Everything the host owns starts known, whatever the driver's memory held.
        EXPECT_EQ(f->itf.dumpLevel, 0);
        EXPECT_EQ(f->itf.timeBase, 0u);
        EXPECT_EQ(f->itf.loopHead, nullptr);
        EXPECT_EQ(f->itf.loopTail, nullptr);
        EXPECT_EQ(f->itf.rxNotify, nullptr);
        EXPECT_EQ(f->itf.next, nullptr);
        // Appended to the driver's list.
        EXPECT_EQ(d->interfaces, &first->itf);
        EXPECT_EQ(first->itf.next, &f->itf);
    }
}

// Own frames sent with loopback come back on the following reads, in order, with their send
// stamps, before any frame of the driver; frames without it and refused frames do not.
TEST_F(Canhw, LoopbackFramesAreReadBackFirst) {
    FakeItf* f = single();
    // Queued before anything is sent, yet expected last: the loopback link at priority 50 is asked
    // before the driver's at 100.
    f->rx.push_back(frame(0x18FF0033, {9}, 0, 5));
    at(1000);
    J1939Sf a = frame(0x18EAFF20, {0x00, 0xEE, 0x00},
                      J1939_MSG_F_OWN | J1939_MSG_F_LOOPBACK | J1939_MSG_F_DRV1 | J1939_MSG_F_DRV2 |
                          J1939_MSG_F_CLAIM);
    ASSERT_EQ(canSend(&a.msg), 1);
    at(2000);
    J1939Sf b = frame(0x18EEFF20, {1, 2, 3, 4, 5, 6, 7, 8}, J1939_MSG_F_LOOPBACK);
    ASSERT_EQ(canSend(&b.msg), 1);
    // Has no loopback flag: the driver gets it as the third frame, but it is not read back.
    J1939Sf c = frame(0x18EEFF20, {7});
    ASSERT_EQ(canSend(&c.msg), 1);
    f->refuseSend = true;
    J1939Sf refused = frame(0x18EEFF21, {7}, J1939_MSG_F_LOOPBACK);
    EXPECT_EQ(canSend(&refused.msg), 0);
    f->refuseSend = false;
    EXPECT_EQ(f->tx.size(), 3u);
    EXPECT_EQ(f->tx[0].msg.timestamp, 1000u) << "sent frames are stamped with now";

    at(3000);
    J1939Sf r{};
    r.msg.next = nullptr;
    ASSERT_EQ(canRead(&r.msg), 1);
    EXPECT_EQ(r.msg.msgId, 0x18EAFF20u);
    EXPECT_EQ(r.msg.length, 3);
    // Of the five flags sent, LOOPBACK, DRV1 and CLAIM are removed, OWN and DRV2 remain, and
    // LOOPED is added to mark the copy.
    EXPECT_EQ(r.msg.flags, J1939_MSG_F_OWN | J1939_MSG_F_DRV2 | J1939_MSG_F_LOOPED);
    // The time of sending, 1000, not the 3000 at which it is read.
    EXPECT_EQ(r.msg.timestamp, 1000u);
    EXPECT_EQ(r.msg.next, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(r.data, r.data + 3), (std::vector<uint8_t>{0x00, 0xEE, 0x00}));
    ASSERT_EQ(canRead(&r.msg), 1);
    EXPECT_EQ(r.msg.msgId, 0x18EEFF20u);
    EXPECT_EQ(r.msg.timestamp, 2000u);
    EXPECT_EQ(r.data[7], 8);
    ASSERT_EQ(canRead(&r.msg), 1);
    EXPECT_EQ(r.msg.msgId, 0x18FF0033u) << "then the driver's frame";
    EXPECT_EQ(r.msg.flags & J1939_MSG_F_LOOPED, 0);
    EXPECT_EQ(canRead(&r.msg), 0);
    EXPECT_EQ(fakeStack.sfAllocs, fakeStack.sfFrees) << "every copy freed";

    // Without loopback hooks no copy is made.
    FakeItf* n = addItf(driver("n"), NXCANHW_IF_NO_LOOPBACK);
    // The flag alone is not enough: the copy is made by the link at 150, which this interface does
    // not have.
    J1939Sf d = frame(0x18EEFF20, {1}, J1939_MSG_F_LOOPBACK);
    ASSERT_EQ(nxCanhwSend(&n->itf, &d.msg), 1);
    EXPECT_EQ(n->itf.loopHead, nullptr);
    EXPECT_EQ(nxCanhwRead(&n->itf, &r.msg), 0);

    // A copy that cannot be made fails the send, although the driver took the frame.
    fakeStack.failAlloc = true;
    J1939Sf e = frame(0x18EEFF20, {1}, J1939_MSG_F_LOOPBACK);
    EXPECT_EQ(canSend(&e.msg), 0);
    // The fourth frame on the driver, after a, b and c. A return of 0 from canSend therefore does
    // not prove that the frame stayed off the bus.
    EXPECT_EQ(f->tx.size(), 4u);
}

TEST_F(Canhw, FramesLongerThanEightBytesFromTheDriverAreDropped) {
    FakeItf* f = single();
    J1939Sf bad = frame(0x18FF0001, {1});
    bad.msg.length = 9;
    f->rx.push_back(bad);
    // Nor does a frame the driver marks as a fast packet get more room than a frame has.
    J1939Sf big = frame(0x18FF0003, {1});
    big.msg.type.w = J1939_MSG_FP;
    big.msg.length = 200;
    f->rx.push_back(big);
    J1939Sf marked = frame(0x18FF0002, {2, 3});
    marked.msg.type.w = J1939_MSG_FP;
    f->rx.push_back(marked);
    J1939Sf r{};
    // One call passes over both oversized frames and returns the third. A dropped frame does not
    // end the read with 0, which a caller would take for an empty queue.
    ASSERT_EQ(canRead(&r.msg), 1);
    EXPECT_EQ(r.msg.msgId, 0x18FF0002u);
    EXPECT_EQ(r.msg.type.p.kind, J1939_MSG_SF) << "what the frame read gives is a single frame";
    EXPECT_NE(logText.find("ERR.canhw_drv: fake:0: frame of 9 bytes dropped"), std::string::npos)
        << logText;
    EXPECT_NE(logText.find("ERR.canhw_drv: fake:0: frame of 200 bytes dropped"), std::string::npos)
        << logText;
    EXPECT_EQ(canRead(&r.msg), 0);
}

// The first frame fixes the offset to the driver's clock; the program clock then follows the
// gateway's, also when that runs ahead.
TEST_F(Canhw, TimeBaseFollowsTheGatewayClock) {
    FakeItf* f = single();
    at(500000);
    f->rx.push_back(frame(0x18FF0001, {1}, 0, 7000000));
    J1939Sf r{};
    ASSERT_EQ(canRead(&r.msg), 1);
    // The offset between the clocks is 7000000 - 500000 = 6500000, so the first frame gets exactly
    // the current program time.
    EXPECT_EQ(r.msg.timestamp, 500000u);
    EXPECT_NE(f->itf.timeBase, 0u);

    clockUs += 100000; // program clock 600 ms; the gateway's frame says 300 ms later
    f->rx.push_back(frame(0x18FF0001, {1}, 0, 7300000));
    ASSERT_EQ(canRead(&r.msg), 1);
    // 7300000 less the offset of 6500000 is 800000. That is later than the 600000 the program
    // clock had reached, so the program clock is moved up to it, as the reading below shows.
    EXPECT_EQ(r.msg.timestamp, 800000u);
    NxTime now;
    nxTimeNow(&now);
    EXPECT_EQ(now, 800000);
}

TEST_F(Canhw, DumpLineForm) {
    // The identifier splits into priority 6, bits 25 and 24, then the three lower bytes. The stamp
    // of 1001.234567 s prints as 001.234: seconds wrap at 1000 and the fraction is cut, not
    // rounded. By the same rule the 999 microseconds of the next frame print as 000.000.
    J1939Sf f = frame(0x18EEFF20, {0x01, 0xAB}, 0, 1001234567);
    char line[128];
    nxCanhwFormatDump(line, sizeof line, '<', &f.msg);
    EXPECT_STREQ(line, "001.234 < 6.0.0.EE.FF.20| 0x01 0xAB");
    J1939Sf g = frame((3u << 26) | (1u << 25) | (1u << 24) | 0xF00A05, {}, 0, 999);
    nxCanhwFormatDump(line, sizeof line, '>', &g.msg);
    EXPECT_STREQ(line, "000.000 > 3.1.1.F0.0A.05|");
    // A cut buffer still says how long the line is.
    EXPECT_EQ(nxCanhwFormatDump(line, 10, '<', &f.msg), 35);
    EXPECT_EQ(std::strlen(line), 9u);
}

// Splits at line ends. Text after the last newline is left out, so a dump line missing its newline
// makes the comparison fail.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    for (size_t s = 0, e; (e = text.find('\n', s)) != std::string::npos; s = e + 1)
        out.push_back(text.substr(s, e - s));
    return out;
}

// One -d dumps single frames; two also the frames of fast packets; on a raw interface the
// assembled fast packet is dumped once more. Prefixes tell the direction and origin.
TEST_F(Canhw, DumpLevelsAndPrefixes) {
    FakeItf* f = single();
    at(1234567);
    // The return value is the level before the call, here 0; the next change returns 1.
    EXPECT_EQ(canSetDumpLevel(1), 0);
    // These driver frames carry the same stamp, 1. The first one read fixes the clock offset, so
    // they all print with the current program time, 001.234.
    f->rx.push_back(frame(0x18EEFF01, {1}, 0, 1));
    f->rx.push_back(frame(0x18EEFF02, {2}, J1939_MSG_F_DRV1, 1));
    f->rx.push_back(frame(0x09FF0003, {0x40, 9, 1, 2, 3, 4, 5, 6}, 0, 1)); // fast-packet frame
    J1939Sf tx1 = frame(0x18EEFF20, {3}, J1939_MSG_F_LOOPBACK);
    J1939Sf tx2 = frame(0x18EEFF21, {4}, J1939_MSG_F_DRV1);
    J1939Sf txFp = frame(0x09FF0020, {0x20, 9, 0, 0, 0, 0, 0, 0});
    testing::internal::CaptureStdout();
    canSend(&tx1.msg);
    canSend(&tx2.msg);
    canSend(&txFp.msg);
    J1939Sf r{};
    while (canRead(&r.msg)) {
    }
    // Five lines for six frames: both fast-packet frames are left out at level 1, and the looped
    // frame shows twice, as > when sent and { when read back. Frames with DRV1 get ] and [ instead
    // of > and <.
    EXPECT_EQ(lines(testing::internal::GetCapturedStdout()), (std::vector<std::string>{
                                                                 "001.234 > 6.0.0.EE.FF.20| 0x03",
                                                                 "001.234 ] 6.0.0.EE.FF.21| 0x04",
                                                                 "001.234 { 6.0.0.EE.FF.20| 0x03",
                                                                 "001.234 < 6.0.0.EE.FF.01| 0x01",
                                                                 "001.234 [ 6.0.0.EE.FF.02| 0x02",
                                                             }));

    EXPECT_EQ(canSetDumpLevel(2), 1);
    f->rx.push_back(frame(0x09FF0003, {0x40, 9, 1, 2, 3, 4, 5, 6}, 0, 1));
    f->rx.push_back(frame(0x09FF0003, {0x41, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 1));
    testing::internal::CaptureStdout();
    // One call reads both frames. The fast-packet frame drained with canRead above did not reach
    // the assembler, otherwise the pairing in stackFpData() would be off by one here.
    J1939Msg* m = canN2kRead();
    const std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->type.p.kind, J1939_MSG_FP);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "001.234 < 2.0.1.FF.00.03| 0x40 0x09 0x01 0x02 0x03 0x04 0x05 0x06",
                       "001.234 < 2.0.1.FF.00.03| 0x41 0x07 0x08 0x09 0xFF 0xFF 0xFF 0xFF",
                       "001.234 < 2.0.1.FF.00.03| 0xA0 0xA1 0xA2 0xA3 0xA4 0xA5 0xA6 0xA7 0xA8",
                   }));
    std::free(m);

    // Level 0 prints nothing; the hooks stay.
    canSetDumpLevel(0);
    testing::internal::CaptureStdout();
    f->rx.push_back(frame(0x18EEFF01, {1}, 0, 1));
    canRead(&r.msg);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(Canhw, DumpHooksGoIntoOneInterfaceOnly) {
    FakeItf* a = single();
    FakeItf* b = addItf(driver("other"), NXCANHW_IF_RAW);
    // The first interface given a level gets the dump hooks, seen as 200 in its read chain and 50
    // in its NMEA 2000 send chain. The second one below just stores its level and its chains stay
    // as set-up left them.
    nxCanhwSetDumpLevel(&a->itf, 1);
    EXPECT_EQ(nxCanhwSetDumpLevel(&b->itf, 2), 0);
    EXPECT_EQ(b->itf.dumpLevel, 2);
    EXPECT_EQ(priorities(a->itf.rxChain), (std::vector<uint32_t>{50, 100, 200}));
    EXPECT_EQ(priorities(a->itf.n2kTxChain), (std::vector<uint32_t>{50, 100}));
    EXPECT_EQ(priorities(b->itf.rxChain), (std::vector<uint32_t>{50, 100}));
}

// A message of a non-raw interface is dumped whole by the NMEA 2000 hooks, a fast packet of 223
// bytes too (no fixed line buffer cuts it); the bridges' build dumps fast-packet frames at level 1.
TEST_F(Canhw, DumpOfMessagesAndOfTheBridgeBuild) {
    // Not raw, so the message goes to the driver's own NMEA 2000 send whole and is dumped as one
    // line.
    FakeItf* f = single(0);
    canSetDumpLevel(1);
    auto fp = std::make_unique<FakeFp>();
    fp->msg.msgId = 0x09FF0020;
    fp->msg.length = 223;
    fp->msg.type.w = J1939_MSG_FP;
    std::memset(fp->data, 0x5A, sizeof fp->data);
    testing::internal::CaptureStdout();
    EXPECT_EQ(canN2kSend(&fp->msg), 1);
    const std::vector<std::string> got = lines(testing::internal::GetCapturedStdout());
    ASSERT_EQ(got.size(), 1u);
    // Each byte takes five characters, a space and 0x5A, so the line is 25 + 223 * 5 = 1140
    // characters long.
    EXPECT_EQ(got[0].size(), std::string("000.000 > 2.0.1.FF.00.20|").size() + 223 * 5);
    EXPECT_EQ(f->n2kTx.size(), 1u);

    nxCanhwReset();
    nxCanhwSetStack(&kFakeStack);
    // Has to come before single(), as the build decides which hooks set-up links.
    nxCanhwSetBuild(NxCanhwBuild::Bridge);
    FakeItf* g = single();
    canSetDumpLevel(1);
    g->rx.push_back(frame(0x09FF0003, {0x40, 9, 1, 2, 3, 4, 5, 6}, 0, 1));
    testing::internal::CaptureStdout();
    J1939Sf r{};
    canRead(&r.msg);
    // The same frame at the same level gives no line in the full build.
    EXPECT_EQ(lines(testing::internal::GetCapturedStdout()).size(), 1u);
}

// On a raw channel the host reads single frames as they are and assembles fast packets; it
// sends single frames itself and fast packets through the segmenter, on this interface.
TEST_F(Canhw, RawChannelAssemblesAndSegmentsFastPackets) {
    FakeItf* f = single();
    FakeItf* other = addItf(driver("other"), NXCANHW_IF_RAW);
    f->rx.push_back(frame(0x18EEFF01, {1, 2}, 0, 1));
    f->rx.push_back(frame(0x09FF0003, {0x40, 9, 1, 2, 3, 4, 5, 6}, 0, 1));
    f->rx.push_back(frame(0x09FF0003, {0x41, 7, 8, 9, 0xFF, 0xFF, 0xFF, 0xFF}, 0, 1));
    J1939Msg* sf = canN2kRead();
    ASSERT_NE(sf, nullptr);
    EXPECT_EQ(sf->type.p.kind, J1939_MSG_SF);
    EXPECT_EQ(sf->msgId, 0x18EEFF01u);
    // The reader owns what canN2kRead returns. Releasing it through the stack keeps the counters
    // even for the check below; the layer itself releases the two frames that went into the fast
    // packet.
    stackSfFree(reinterpret_cast<J1939Sf*>(sf));
    J1939Msg* fp = canN2kRead();
    ASSERT_NE(fp, nullptr);
    EXPECT_EQ(fp->type.p.kind, J1939_MSG_FP);
    EXPECT_EQ(fakeStack.fpFrames.size(), 2u);
    std::free(fp);
    EXPECT_EQ(canN2kRead(), nullptr);
    EXPECT_EQ(fakeStack.sfAllocs, fakeStack.sfFrees) << "the read frames are freed";

    J1939Sf single = frame(0x18EEFF20, {5});
    // Sent on an interface that is not the selected one, to show that the argument decides and not
    // the selection.
    EXPECT_EQ(nxCanhwN2kSend(&other->itf, &single.msg), 1);
    EXPECT_EQ(other->tx.size(), 1u);
    FakeFp out{};
    // The direction bit sits beside the kind in the type word, so the layer has to look at the
    // kind alone to recognise the fast packet.
    out.msg.type.w = J1939_MSG_FP | J1939_MSG_TX;
    EXPECT_EQ(nxCanhwN2kSend(&other->itf, &out.msg), 1);
    ASSERT_EQ(fakeStack.fpSent.size(), 1u);
    EXPECT_EQ(fakeStack.fpSent[0], &out.msg);
    // f was selected before the call, so the layer must have switched the selection to the given
    // interface before it ran the segmenter.
    EXPECT_EQ(fakeStack.selectedAtFpSend, &other->itf);
    J1939Sf odd = frame(0x18EEFF20, {5});
    // Neither a single frame nor a fast packet: refused with 0, and nothing is sent.
    odd.msg.type.w = 2;
    EXPECT_EQ(nxCanhwN2kSend(&other->itf, &odd.msg), 0);
}

// A gateway that owns the address: opening takes its address as the node's, passive and
// claimed; sending from another address adopts it.
TEST_F(Canhw, GatewayOwnedAddress) {
    FakeItf* f = single(NXCANHW_IF_GW_ADDRESS);
    f->address = 0x42;
    ASSERT_EQ(canOpen(), 1);
    EXPECT_EQ(fakeStack.nad, 0x42);
    EXPECT_EQ(fakeStack.flags, 0x12);
    // The source address, the lowest byte of the identifier, is already the node's 0x42, so
    // address and flags stay.
    J1939Sf same = frame(0x18EEFF42, {1});
    canN2kSend(&same.msg);
    EXPECT_EQ(fakeStack.flags, 0x12);
    // Source 0x43 differs from the node's 0x42: the node takes the new address and bit 0 is added
    // to its flags, 0x12 becoming 0x13. The message still goes to the driver.
    J1939Sf moved = frame(0x18EEFF43, {1});
    canN2kSend(&moved.msg);
    EXPECT_EQ(fakeStack.nad, 0x43);
    EXPECT_EQ(fakeStack.flags, 0x13);
    EXPECT_EQ(f->n2kTx.size(), 2u);

    // Its NMEA 2000 reads are stamped, and checked.
    at(700);
    J1939Sf in = frame(0x18EEFF01, {1}, 0, 50);
    f->n2kRx.push_back(&in.msg);
    ASSERT_EQ(canN2kRead(), &in.msg);
    // The driver's stamp of 50 has been replaced by program time, in the same message the driver
    // handed over.
    EXPECT_EQ(in.msg.timestamp, 700u);
    // On the heap because the layer frees a message it rejects. 12 bytes are more than a single
    // frame can hold, so the read returns nullptr and sfFrees goes up by one.
    auto* bad = static_cast<J1939Sf*>(std::calloc(1, sizeof(J1939Sf)));
    bad->msg.type.w = J1939_MSG_SF;
    bad->msg.length = 12;
    f->n2kRx.push_back(&bad->msg);
    const int frees = fakeStack.sfFrees;
    EXPECT_EQ(canN2kRead(), nullptr);
    EXPECT_EQ(fakeStack.sfFrees, frees + 1);

    // The bridges' build leaves the address alone.
    nxCanhwReset();
    nxCanhwSetStack(&kFakeStack);
    nxCanhwSetBuild(NxCanhwBuild::Bridge);
    fakeStack.nad = 0x20;
    fakeStack.flags = 0;
    // The stack's address and flags were set back by hand just above, so values left over from the
    // first half cannot hide a change made by canOpen.
    single(NXCANHW_IF_GW_ADDRESS)->address = 0x42;
    ASSERT_EQ(canOpen(), 1);
    EXPECT_EQ(fakeStack.nad, 0x20);
    EXPECT_EQ(fakeStack.flags, 0);
}

TEST_F(Canhw, RegistrySelectionAndListing) {
    NxCanhwDriver* a = driver("a");
    FakeItf* a0 = addItf(a, NXCANHW_IF_VIRTUAL, "a:0", "a0");
    FakeItf* a1 = addItf(a, 0, "x:1", "first");
    NxCanhwDriver* b = driver("b");
    FakeItf* b0 = addItf(b, NXCANHW_IF_VIRTUAL, "x:1", std::string(100, 'd'));
    FakeItf* b1 = addItf(b, NXCANHW_IF_VIRTUAL, std::string(100, 'n'), "b1");
    EXPECT_EQ(nxCanhwAddDriver(a), 1);
    EXPECT_EQ(nxCanhwAddDriver(b), 1);
    // A second driver object with a name already registered: the name decides, not the pointer,
    // and the call returns 0.
    NxCanhwDriver* again = driver("a");
    logText.clear();
    EXPECT_EQ(nxCanhwAddDriver(again), 0);
    EXPECT_EQ(logText, "") << "a refused driver logs nothing";

    std::vector<NxCanhwInterface*> order;
    nxCanhwForEachInterface(
        [](NxCanhwInterface* i, void* arg) {
            static_cast<std::vector<NxCanhwInterface*>*>(arg)->push_back(i);
        },
        &order);
    // The driver added last comes first, while the interfaces of one driver keep the order in
    // which they were set up.
    EXPECT_EQ(order, (std::vector<NxCanhwInterface*>{&b0->itf, &b1->itf, &a0->itf, &a1->itf}));

    // Both b0 and a1 are called x:1. The walk meets b0 first and a1 last, so a1 is selected.
    EXPECT_EQ(nxCanhwSelectByName("x:1"), &a1->itf) << "with several, the last one met";
    EXPECT_EQ(canGetInterface(), &a1->itf);
    // The whole name has to match, a leading part is not enough. After a failed search the earlier
    // selection is still in place.
    EXPECT_EQ(nxCanhwSelectByName("x:"), nullptr);
    EXPECT_NE(logText.find("ERR.CANHW: Could not find driver 'x:'"), std::string::npos);
    EXPECT_EQ(canGetInterface(), &a1->itf);

    // Physical means without NXCANHW_IF_VIRTUAL, which at this point is true of a1 alone.
    EXPECT_EQ(nxCanhwCountPhysical(), 1);
    EXPECT_EQ(nxCanhwSelectSinglePhysical(), &a1->itf);
    a0->itf.flags = 0;
    EXPECT_EQ(nxCanhwSelectSinglePhysical(), nullptr);
    EXPECT_EQ(canGetInterface(), &a1->itf) << "two physical: the selection stays";
    a0->itf.flags = a1->itf.flags = NXCANHW_IF_VIRTUAL;
    // The two failures differ: with several physical interfaces the selection is kept, with none
    // it is cleared. A caller that gets nullptr cannot assume that nothing is selected.
    EXPECT_EQ(nxCanhwSelectSinglePhysical(), nullptr);
    EXPECT_EQ(canGetInterface(), nullptr) << "none: the selection is emptied";

    testing::internal::CaptureStdout();
    nxCanhwListGateways();
    // Names are padded to a column. The description of 100 characters leaves its column blank on
    // the first line, and the name of 100 characters leaves the second line empty, its description
    // b1 included.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "x:1                  \n"
                                                      "\n"
                                                      "a:0                  a0\n"
                                                      "x:1                  first\n");

    char text[16];
    // A missing name function and a missing interface both give the text unknown, and the return
    // value is its length, 7.
    b0->itf.name = nullptr;
    EXPECT_EQ(nxCanhwName(&b0->itf, text, sizeof text), 7);
    EXPECT_STREQ(text, "unknown");
    EXPECT_EQ(nxCanhwDescription(nullptr, text, sizeof text), 7);
    EXPECT_STREQ(text, "unknown");
}

TEST_F(Canhw, MissingOperationsAndNoInterface) {
    FakeItf* f = single(0);
    // Cleared after set-up. The interface is not raw, so the NMEA 2000 links still hold the
    // driver's functions, and clearing them leaves chains whose last link has nothing to call. The
    // bitrate and bus-on functions were left null by addItf().
    f->itf.open = nullptr;
    f->itf.driverN2kRead.fn.n2kRead = nullptr;
    f->itf.driverN2kSend.fn.frame = nullptr;
    J1939Sf m = frame(0x18EEFF20, {1});
    EXPECT_EQ(canOpen(), 0);
    EXPECT_EQ(canSetBitrate(250), 0);
    EXPECT_EQ(canBusOn(nullptr), 0);
    EXPECT_EQ(canN2kRead(), nullptr);
    EXPECT_EQ(canN2kSend(&m.msg), 0);
    f->itf.driverRead.fn.frame = nullptr;
    f->itf.driverSend.fn.frame = nullptr;
    EXPECT_EQ(canRead(&m.msg), 0);
    EXPECT_EQ(canSend(&m.msg), 0);
    // Each missing function has a log line of its own, so a user can tell which operation the
    // driver lacks.
    for (const char* line :
         {"ERR.canhw_drv: no open function", "ERR.canhw_drv: no bitrate function",
          "ERR.canhw_drv: no bus on function", "ERR.CANHW: no n2k read function",
          "ERR.CANHW: no n2k send function", "ERR.canhw_drv: no read function",
          "ERR.CANHW: no send function"})
        EXPECT_NE(logText.find(line), std::string::npos) << line << "\n" << logText;
    int fd = -1;
    // An interface without an rxMode function counts as one that delivers by callback.
    EXPECT_EQ(nxCanhwRxMode(&f->itf, &fd), NXCANHW_RX_CALLBACK);

    // With nothing selected every call has to return its failure value without touching an
    // interface.
    nxCanhwSelect(nullptr);
    EXPECT_EQ(canOpen(), 0);
    EXPECT_EQ(canRead(&m.msg), 0);
    EXPECT_EQ(canSend(&m.msg), 0);
    EXPECT_EQ(canN2kRead(), nullptr);
    EXPECT_EQ(canN2kSend(&m.msg), 0);
    EXPECT_EQ(canSetDumpLevel(1), 0);
}

// Outside the fixture because the tick callback is a plain function. It is cleared before use,
// since it outlives a single test.
std::vector<std::pair<NxCanhwInterface*, void*>> ticked;
void fakeTick(NxCanhwInterface* itf, void* arg) {
    ticked.emplace_back(itf, arg);
}

TEST_F(Canhw, TickPurgesFastPacketsThenTicksEachInterface) {
    FakeItf* a = single();
    FakeItf* b = addItf(driver("b"), 0);
    // drivers_.back() is the driver b made on the line above; addItf() does not register it.
    nxCanhwAddDriver(drivers_.back().get());
    a->itf.tick = fakeTick;
    b->itf.tick = fakeTick;
    ticked.clear();
    nxCanhwTick();
    EXPECT_EQ(fakeStack.fpTicks, 1);
    // b was registered last and is therefore ticked first, the same order as
    // nxCanhwForEachInterface. The argument passed to each is null.
    EXPECT_EQ(ticked, (std::vector<std::pair<NxCanhwInterface*, void*>>{{&b->itf, nullptr},
                                                                        {&a->itf, nullptr}}));
}

// ---- The loader -------------------------------------------------------------------------

class CanhwLoader : public Canhw {
  protected:
    void SetUp() override {
        Canhw::SetUp();
        std::string pattern = (fs::temp_directory_path() / "canhw-XXXXXX").string();
        // mkdtemp replaces the X characters in the string's own buffer, so the path is read from
        // pattern only after the call.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        nxCanhwSetPluginDir(dir_.c_str());
    }
    void TearDown() override {
        Canhw::TearDown();
        nxCanhwSetPluginDir(nullptr);
        // With an error code remove_all does not throw, so a failed clean-up does not fail the
        // test.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // copy_file throws when the target exists, so each name can be put once per test.
    void put(const char* from, const std::string& as) { fs::copy_file(from, fs::path(dir_) / as); }
    // Counts in everything logged since the last clear. A text can match inside longer lines,
    // which is why some callers end it with a newline or a quote.
    int countOf(const std::string& text) const {
        int n = 0;
        for (size_t at = logText.find(text); at != std::string::npos;
             at = logText.find(text, at + 1))
            ++n;
        return n;
    }
    std::string dir_;
};

TEST_F(CanhwLoader, ScanLoadsLowerCaseNamesOnly) {
    put(NXCANHW_TEST_FAKE, "canhw_fake.so");
    put(NXCANHW_TEST_FAKE, "canhw_fake2.so"); // the same driver once more, through canhw_fake.so
    put(NXCANHW_TEST_FAKE, "canhw_Fake.so");
    put(NXCANHW_TEST_FAKE, "canhw_.so");
    put(NXCANHW_TEST_NOSYM, "canhw_nosym.so");
    std::ofstream(fs::path(dir_) / "README") << "not a plug-in\n";
    nxCanhwLoadAllDrivers();
    // Runs after the loading, since the interfaces are read from the registered drivers.
    nxCanhwEnumerate();
    EXPECT_EQ(countOf("INF.canhw_drv: scanning " + dir_), 1);
    // Twice because the name taken from canhw_fake2.so stops before the digit. Both files lead to
    // canhw_fake.so, which is loaded twice, but the second registration is refused by name and
    // adds nothing.
    EXPECT_EQ(countOf("INF.canhw_drv: found fake\n"), 2);
    EXPECT_EQ(countOf("INF.canhw_drv: loading '" + dir_ + "/canhw_fake.so'"), 2);
    EXPECT_EQ(countOf("INF.canhw_drv: adding driver fake"), 1);
    EXPECT_EQ(countOf("ERR.canhw_drv: nxCanhwRegister not found 'nosym' '"), 1);
    // Two times fake and once nosym. The upper-case name, the empty name and README are passed
    // over without a found line.
    EXPECT_EQ(countOf("INF.canhw_drv: found "), 3) << logText;
    EXPECT_EQ(countOf("README"), 0);
    std::vector<std::string> names;
    nxCanhwForEachInterface(
        [](NxCanhwInterface* i, void* arg) {
            char text[32];
            nxCanhwName(i, text, sizeof text);
            static_cast<std::vector<std::string>*>(arg)->push_back(text);
        },
        &names);
    EXPECT_EQ(names, std::vector<std::string>{"fake:0"});
}

TEST_F(CanhwLoader, RefusedNamesAndMissingFiles) {
    put(NXCANHW_TEST_FAKE, "canhw_fake.so");
    struct Row {
        const char* name;
        std::string log;
    } rows[] = {
        {"nope", "ERR.canhw_drv: cannot open library '" + dir_ + "/canhw_nope.so' '"},
        {"../fake", "ERR.canhw_drv: invalid driver name '../fake'"},
        {"Fake", "ERR.canhw_drv: invalid driver name 'Fake'"},
        {"", "ERR.canhw_drv: invalid driver name ''"},
        {"fake/../fake", "ERR.canhw_drv: invalid driver name 'fake/../fake'"},
    };
    for (const Row& r : rows) {
        logText.clear();
        nxCanhwLoadDriver(r.name);
        EXPECT_NE(logText.find(r.log), std::string::npos) << r.name << "\n" << logText;
        EXPECT_EQ(logText.find("adding driver"), std::string::npos) << r.name;
    }

    // A path of 255 characters or more is skipped without a word.
    const std::string longDir = dir_ + "/" + std::string(240, 'd');
    nxCanhwSetPluginDir(longDir.c_str());
    logText.clear();
    nxCanhwLoadDriver("fake");
    EXPECT_EQ(logText, "");

    const std::string missing = dir_ + "/missing";
    nxCanhwSetPluginDir(missing.c_str());
    nxCanhwLoadAllDrivers();
    EXPECT_NE(logText.find("ERR.canhw_drv: opendir " + missing + " failed"), std::string::npos);
}

} // namespace
