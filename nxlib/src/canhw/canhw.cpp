/*
 * Connects CAN drivers loaded as plug-ins with the protocol layer above. nxCanhwInit fills the
 * table of host functions that each plug-in receives on registration, so it has to run before
 * loading; through that table a plug-in has its interfaces wired by nxCanhwInitInterface. Reads
 * and sends then walk one of four hook chains per interface in ascending priority, where the
 * driver's own function is one link among those for loopback, dump and address adoption. On raw
 * interfaces the message chains assemble and segment fast packets on top of the frame chains. The
 * can functions at the end act on the one selected interface.
 */
#include "canhw/canhw.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_time.hpp"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#ifndef NXCANHW_PLUGIN_DIR
#define NXCANHW_PLUGIN_DIR "/usr/local/lib/canhw"
#endif

namespace {

// Lower numbers run first. Loopback reception must come before the driver's read and the loopback
// copy after the driver's send, so that a frame the driver refused is not looped.
constexpr uint32_t kPrioLoopRecv = 50;
constexpr uint32_t kPrioLoopSend = 150;
constexpr uint32_t kPrioDump = 200;
// Lower than the other dump links, so a message is printed before its own frames are sent.
constexpr uint32_t kPrioN2kTxDump = 50;
constexpr uint32_t kPrioAdopt = 300;
constexpr size_t kPathMax = 255; // a plug-in path this long or longer is skipped
constexpr size_t kTextMax = 100; // interface names and descriptions are shorter
constexpr uint16_t kFpMaxLen = 223;

// A plug-in stays loaded for the life of the process: its driver and interface records live
// in its memory.
struct NxDlClose {
    void operator()(void* handle) const {
        if (handle != nullptr)
            dlclose(handle);
    }
};
using NxDlHandle = std::unique_ptr<void, NxDlClose>;

// The layer's own single-frame store and node, used until the J1939 layer installs its own.
J1939Sf* canhwDefaultSfAlloc() {
    // Taken from calloc, so it has to go back through canhwDefaultSfFree; the two belong together.
    auto* sf = static_cast<J1939Sf*>(std::calloc(1, sizeof(J1939Sf)));
    if (sf == nullptr)
        return nullptr;
    sf->msg.length = 8;
    sf->msg.type.w = J1939_MSG_SF;
    sf->msg.flags = J1939_MSG_F_OWN;
    return sf;
}
void canhwDefaultSfFree(J1939Sf* sf) {
    std::free(sf);
}
int canhwDefaultIsFastPacket(const J1939Msg*) {
    // With nothing recognized as a fast packet, raw reading returns each frame as it is and the
    // fast-packet stubs below are not reached from there.
    return 0;
}
N2kFp* canhwDefaultFpRxAlloc() {
    return nullptr;
}
void canhwDefaultFpRxFree(N2kFp* fp) {
    std::free(fp);
}
J1939Msg* canhwDefaultFpData(J1939Sf*) {
    return nullptr;
}
int canhwDefaultFpSend(N2kFp*) {
    return 0;
}
void canhwDefaultFpTick() {}

struct CanhwNode {
    // 254 is the address of a node that has not claimed one.
    uint8_t nad = 254;
    uint8_t flags = 0;
};
CanhwNode canhwDefaultNode;
uint8_t canhwDefaultNodeAddress() {
    return canhwDefaultNode.nad;
}
void canhwDefaultNodeSetAddress(uint8_t nad) {
    canhwDefaultNode.nad = nad;
}
uint8_t canhwDefaultNodeFlags() {
    return canhwDefaultNode.flags;
}
void canhwDefaultNodeSetFlags(uint8_t flags) {
    canhwDefaultNode.flags = flags;
}

constexpr NxCanhwStack kDefaultStack = {
    .sfAlloc = canhwDefaultSfAlloc,
    .sfFree = canhwDefaultSfFree,
    .isFastPacket = canhwDefaultIsFastPacket,
    .fpRxAlloc = canhwDefaultFpRxAlloc,
    .fpRxFree = canhwDefaultFpRxFree,
    .fpData = canhwDefaultFpData,
    .fpSend = canhwDefaultFpSend,
    .fpTick = canhwDefaultFpTick,
    .nodeAddress = canhwDefaultNodeAddress,
    .nodeSetAddress = canhwDefaultNodeSetAddress,
    .nodeFlags = canhwDefaultNodeFlags,
    .nodeSetFlags = canhwDefaultNodeSetFlags,
};

// Constant-initialized, apart from the registry: a layer above may install its stack from a
// static constructor, which can run before the registry's own initialization.
constinit NxCanhwStack canhwStack = kDefaultStack;
constinit NxCanhwBuild canhwBuild = NxCanhwBuild::Full;

// The drivers and selected pointers lead into plug-in memory and are valid only while libraries
// holds the handles. The host table must keep its address, because plug-ins are given a pointer to
// it.
struct CanhwState {
    NxCanhwHost host{};
    NxCanhwDriver* drivers = nullptr; // newest first
    NxCanhwInterface* selected = nullptr;
    std::string pluginDir = NXCANHW_PLUGIN_DIR;
    std::vector<NxDlHandle> libraries;
    // Host links that the interface record has no room for (address adoption), one per
    // interface that needs it.
    std::vector<std::unique_ptr<NxCanhwHook>> hostLinks;
    // The frame dump's four links exist once per process, so they go into one interface only.
    bool dumpInstalled = false;
    NxCanhwHook rxDump{};
    NxCanhwHook txDump{};
    NxCanhwHook n2kRxDump{};
    NxCanhwHook n2kTxDump{};
};

CanhwState canhw;

// ---- Host table -----------------------------------------------------------------------------

J1939Sf* canhwHostAllocFrame() {
    return canhwStack.sfAlloc();
}
int canhwHostIsFastPacket(const J1939Msg* msg) {
    // Plug-ins call this through the host table, so a null message is answered here and does not
    // reach the stack's function.
    return msg != nullptr ? canhwStack.isFastPacket(msg) : 0;
}
N2kFp* canhwHostAllocFastPacket() {
    return canhwStack.fpRxAlloc();
}
void canhwHostFreeFastPacket(N2kFp* fp) {
    if (fp != nullptr)
        canhwStack.fpRxFree(fp);
}
void canhwHostLogError(const char* module, const char* format, va_list args) {
    nxLogErrorV(module, format, args);
}
void canhwHostLogInfo(const char* module, const char* format, va_list args) {
    nxLogInfoV(module, format, args);
}

// ---- Time stamps ----------------------------------------------------------------------------

uint64_t canhwNow() {
    NxTime now;
    nxTimeNow(&now);
    return static_cast<uint64_t>(now);
}

// The driver stamps frames on its own clock; the first frame fixes the offset to the program
// clock, and every single frame then sets the program clock, so the program follows the
// gateway's clock (the stamps of one bus stay ordered however late a frame is read).
void canhwTimeStamp(NxCanhwInterface* itf, J1939Msg* msg) {
    // A looped frame was already stamped on the program clock by nxCanhwSend; adding the offset
    // would shift it twice.
    if (msg->flags & J1939_MSG_F_LOOPED)
        return;
    // 0 means no offset yet. If the first stamp is 1000 at program time 5001000, the offset is
    // 5000000, and a later stamp of 3000 becomes 5003000.
    if (itf->timeBase == 0)
        itf->timeBase = canhwNow() - msg->timestamp;
    msg->timestamp += itf->timeBase;
    if (msg->type.p.kind == J1939_MSG_SF)
        nxTimeSetNow(0, static_cast<NxTime>(msg->timestamp));
}

uint16_t canhwMaxLength(const J1939Msg* msg) {
    return msg->type.p.kind == J1939_MSG_FP ? kFpMaxLen : 8;
}

// ---- Host hooks -----------------------------------------------------------------------------

int canhwLoopbackSend(NxCanhwInterface* itf, J1939Msg* frame) {
    // 1 lets the chain go on, so a frame without the loopback flag simply passes.
    if (!(frame->flags & J1939_MSG_F_LOOPBACK))
        return 1;
    J1939Sf* copy = canhwStack.sfAlloc();
    if (copy == nullptr)
        return 0; // the driver sent it, but the local receivers will not see it
    // The caller keeps its own frame and may free it after sending, so the queue needs a separate
    // copy.
    copy->msg.msgId = frame->msgId;
    copy->msg.length = std::min<uint16_t>(frame->length, 8);
    copy->msg.timestamp = frame->timestamp;
    std::memcpy(copy->data, j1939MsgData(frame), copy->msg.length);
    // The loopback flag is not carried over, so the copy does not ask to be looped again.
    copy->msg.flags = frame->flags & (J1939_MSG_F_DRV2 | J1939_MSG_F_OWN);
    copy->msg.next = nullptr;
    // Appending at the tail hands the frames back in the order they were sent.
    if (itf->loopTail != nullptr)
        itf->loopTail->next = &copy->msg;
    else
        itf->loopHead = &copy->msg;
    itf->loopTail = &copy->msg;
    return 1;
}

// Own looped frames are read before new frames of the driver.
int canhwLoopbackRecv(NxCanhwInterface* itf, J1939Msg* frame) {
    J1939Msg* head = itf->loopHead;
    // With nothing waiting the frame is left untouched, and the driver's link reads next.
    if (head == nullptr)
        return 1;
    itf->loopHead = head->next;
    if (itf->loopHead == nullptr)
        itf->loopTail = nullptr;
    frame->msgId = head->msgId;
    frame->length = std::min<uint16_t>(head->length, 8);
    // The looped flag makes nxCanhwRead pass over the driver's link, so one call yields either a
    // looped frame or a new one, not both.
    frame->flags = head->flags | J1939_MSG_F_LOOPED;
    frame->type = head->type;
    frame->timestamp = head->timestamp;
    std::memcpy(j1939MsgData(frame), j1939MsgData(head), frame->length);
    // Freed only now, after the data has been copied out of it.
    canhwStack.sfFree(reinterpret_cast<J1939Sf*>(head));
    return 1;
}

J1939Msg* canhwRawAssemblyRead(NxCanhwInterface* itf, J1939Msg*) {
    // One record serves the whole loop: it is refilled while a fast packet is incomplete, freed
    // once the packet is complete or no frame is left, and passed to the caller when it is itself
    // a single frame.
    J1939Sf* frame = canhwStack.sfAlloc();
    if (frame == nullptr)
        return nullptr;
    for (;;) {
        if (!nxCanhwRead(itf, &frame->msg)) {
            canhwStack.sfFree(frame);
            return nullptr;
        }
        if (!canhwStack.isFastPacket(&frame->msg))
            return &frame->msg;
        J1939Msg* complete = canhwStack.fpData(frame);
        if (complete != nullptr) {
            canhwStack.sfFree(frame);
            return complete;
        }
    }
}

// Single frames go straight down the frame chain, fast packets to the segmenter, other kinds fail.
// The selection is not put back afterwards.
int canhwRawSegmentSend(NxCanhwInterface* itf, J1939Msg* msg) {
    switch (msg->type.p.kind) {
    case J1939_MSG_SF:
        return nxCanhwSend(itf, msg);
    case J1939_MSG_FP:
        canhw.selected = itf; // the segmenter sends its frames through the selection
        return canhwStack.fpSend(reinterpret_cast<N2kFp*>(msg));
    default:
        return 0;
    }
}

// A gateway that owns the address may change it under us; what it sends from is our address.
int canhwAdoptAddress(NxCanhwInterface*, J1939Msg* msg) {
    // Runs after the driver's send, when the identifier holds the source address the gateway
    // really used.
    const uint8_t sa = static_cast<uint8_t>(msg->msgId & 0xFF);
    if (sa != canhwStack.nodeAddress()) {
        canhwStack.nodeSetAddress(sa);
        // Added to the present flags, so that the claimed and passive marks set by nxCanhwOpen
        // remain.
        canhwStack.nodeSetFlags(canhwStack.nodeFlags() | NXCANHW_ACL_F_CHANGED);
    }
    return 1;
}

// A fast packet's line is longer than any fixed buffer the dump could use; it is never cut.
void canhwDumpLine(char prefix, const J1939Msg* msg) {
    // The first call has no buffer and only measures; the second writes the line.
    const int n = nxCanhwFormatDump(nullptr, 0, prefix, msg);
    if (n < 0)
        return;
    std::string line(static_cast<size_t>(n) + 1, '\0');
    nxCanhwFormatDump(line.data(), line.size(), prefix, msg);
    // The string is one longer than the text, and this replaces the terminating zero: 30
    // characters of text give 31 bytes, the last a newline.
    line.back() = '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool canhwDumpSkipsFrame(const NxCanhwInterface* itf, const J1939Msg* frame) {
    // At level 1 the full build hides the frames of a fast packet, because the assembled packet is
    // printed by the message hooks; level 2 shows both.
    return canhwBuild == NxCanhwBuild::Full && itf->dumpLevel < 2 && canhwStack.isFastPacket(frame);
}

int canhwRxDump(NxCanhwInterface* itf, J1939Msg* frame) {
    if (itf->dumpLevel == 0 || canhwDumpSkipsFrame(itf, frame))
        return 1;
    // The first match decides, so a frame with both flags is printed with the bracket and not the
    // brace.
    const char prefix = (frame->flags & J1939_MSG_F_DRV1)     ? '['
                        : (frame->flags & J1939_MSG_F_LOOPED) ? '{'
                                                              : '<';
    canhwDumpLine(prefix, frame);
    return 1;
}

int canhwTxDump(NxCanhwInterface* itf, J1939Msg* frame) {
    if (itf->dumpLevel == 0 || canhwDumpSkipsFrame(itf, frame))
        return 1;
    canhwDumpLine((frame->flags & J1939_MSG_F_DRV1) ? ']' : '>', frame);
    return 1;
}

// On a raw interface the frames of a fast packet were dumped by the frame hooks; the
// assembled packet is shown once more.
bool canhwN2kDumps(const NxCanhwInterface* itf, const J1939Msg* msg) {
    if (itf->dumpLevel == 0)
        return false;
    return !(itf->flags & NXCANHW_IF_RAW) || msg->type.p.kind == J1939_MSG_FP;
}

J1939Msg* canhwN2kRxDump(NxCanhwInterface* itf, J1939Msg* msg) {
    if (msg != nullptr && canhwN2kDumps(itf, msg))
        canhwDumpLine('<', msg);
    // What a read link returns becomes the message for the next link, so the dump must pass it on
    // unchanged.
    return msg;
}

int canhwN2kTxDump(NxCanhwInterface* itf, J1939Msg* msg) {
    if (canhwN2kDumps(itf, msg))
        canhwDumpLine('>', msg);
    return 1;
}

// A frame or message from the driver longer than its record can hold is dropped: its length
// decides how many bytes every later reader copies.
bool canhwLengthValid(NxCanhwInterface* itf, const J1939Msg* msg, uint16_t max) {
    if (msg->length <= max)
        return true;
    char name[kTextMax];
    nxCanhwName(itf, name, sizeof name);
    nxLogError("canhw_drv", "%s: frame of %u bytes dropped", name,
               static_cast<unsigned>(msg->length));
    return false;
}

void canhwFreeMsg(J1939Msg* msg) {
    // Fast packets and single frames come from different stores, and the kind tells which one
    // takes the record back.
    if (msg->type.p.kind == J1939_MSG_FP)
        canhwStack.fpRxFree(reinterpret_cast<N2kFp*>(msg));
    else
        canhwStack.sfFree(reinterpret_cast<J1939Sf*>(msg));
}

// The frames must go back through the stack that allocated them, so this has to run before the
// stack is exchanged.
void canhwFreeLoopQueue(NxCanhwInterface* itf) {
    while (itf->loopHead != nullptr) {
        J1939Msg* m = itf->loopHead;
        itf->loopHead = m->next;
        canhwStack.sfFree(reinterpret_cast<J1939Sf*>(m));
    }
    itf->loopTail = nullptr;
}

// Accepts one or more letters a to z and nothing else, so a digit, a dot or a slash makes a name
// invalid.
bool canhwLowerCaseName(const char* name) {
    if (name == nullptr || *name == '\0')
        return false;
    for (const char* p = name; *p != '\0'; ++p)
        if (*p < 'a' || *p > 'z')
            return false;
    return true;
}

} // namespace

// ---- Stack seam and build -------------------------------------------------------------------

void nxCanhwSetStack(const NxCanhwStack* stack) {
    // Starts from the defaults and not from the stack in use: a function left null falls back to
    // the default, and a null stack restores them all. Allocation and free functions must
    // therefore be given in pairs, or a record would end in the wrong store.
    NxCanhwStack s = kDefaultStack;
    if (stack != nullptr) {
#define NXCANHW_TAKE(f)                                                                            \
    if (stack->f != nullptr)                                                                       \
    s.f = stack->f
        NXCANHW_TAKE(sfAlloc);
        NXCANHW_TAKE(sfFree);
        NXCANHW_TAKE(isFastPacket);
        NXCANHW_TAKE(fpRxAlloc);
        NXCANHW_TAKE(fpRxFree);
        NXCANHW_TAKE(fpData);
        NXCANHW_TAKE(fpSend);
        NXCANHW_TAKE(fpTick);
        NXCANHW_TAKE(nodeAddress);
        NXCANHW_TAKE(nodeSetAddress);
        NXCANHW_TAKE(nodeFlags);
        NXCANHW_TAKE(nodeSetFlags);
#undef NXCANHW_TAKE
    }
    // Frames are freed through whichever stack is current, so the exchange belongs before the
    // first frame is allocated.
    canhwStack = s;
}

// nxCanhwInitInterface reads the build when it wires an interface; a later change does not rewire
// chains that already exist.
void nxCanhwSetBuild(NxCanhwBuild build) {
    canhwBuild = build;
}

// ---- Registry and loading -------------------------------------------------------------------

void nxCanhwInit() {
    canhw.host = NxCanhwHost{
        .version = NXCANHW_HOST_VERSION,
        .initInterface = nxCanhwInitInterface,
        .allocFrame = canhwHostAllocFrame,
        .isFastPacket = canhwHostIsFastPacket,
        .allocFastPacket = canhwHostAllocFastPacket,
        .freeFastPacket = canhwHostFreeFastPacket,
        .logError = canhwHostLogError,
        .logInfo = canhwHostLogInfo,
    };
}

const NxCanhwHost* nxCanhwHostTable() {
    return &canhw.host;
}

const char* nxCanhwPluginDir() {
    return canhw.pluginDir.c_str();
}

void nxCanhwSetPluginDir(const char* dir) {
    canhw.pluginDir = dir != nullptr ? dir : NXCANHW_PLUGIN_DIR;
}

void nxCanhwLoadDriver(const char* name) {
    // Only the scan's own names reach the path: nothing in a name given on the command line
    // can climb out of the plug-in folder.
    if (!canhwLowerCaseName(name)) {
        nxLogError("canhw_drv", "invalid driver name '%s'", name != nullptr ? name : "");
        return;
    }
    char path[kPathMax];
    const int n = std::snprintf(path, sizeof path, "%s/canhw_%s.so", canhw.pluginDir.c_str(), name);
    // A result of 255 or more means the path was cut, and a cut path could name a different file.
    if (n < 0 || static_cast<size_t>(n) >= sizeof path)
        return;
    nxLogInfo("canhw_drv", "loading '%s'", path);
    NxDlHandle lib(dlopen(path, RTLD_LAZY));
    if (!lib) {
        const char* why = dlerror();
        nxLogError("canhw_drv", "cannot open library '%s' '%s'", path, why != nullptr ? why : "");
        return;
    }
    nxLogInfo("canhw_drv", "locating nxCanhwRegister");
    // Clears an older error, so that the text fetched below belongs to this lookup.
    dlerror();
    void* sym = dlsym(lib.get(), NXCANHW_REGISTER_SYMBOL);
    if (sym == nullptr) {
        const char* why = dlerror();
        nxLogError("canhw_drv", "nxCanhwRegister not found '%s' '%s'", name,
                   why != nullptr ? why : "");
        return; // closed by the handle
    }
    auto reg = reinterpret_cast<NxCanhwRegisterFn>(sym);
    // The handle is stored before the plug-in's code runs; the library then stays loaded even when
    // registration returns no driver.
    canhw.libraries.push_back(std::move(lib));
    NxCanhwDriver* driver = reg(&canhw.host);
    if (driver != nullptr)
        nxCanhwAddDriver(driver);
}

void nxCanhwLoadAllDrivers() {
    const char* dir = canhw.pluginDir.c_str();
    nxLogInfo("canhw_drv", "scanning %s", dir);
    const std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir), closedir);
    if (!d) {
        nxLogError("canhw_drv", "opendir %s failed", dir);
        return;
    }
    // The directory is read to its end before the first library is opened, which also allows the
    // sorting.
    std::vector<std::string> entries;
    while (const dirent* e = readdir(d.get()))
        entries.emplace_back(e->d_name);
    // Sorted, so that the registry (and the listing) does not depend on the file system.
    std::sort(entries.begin(), entries.end());
    for (const std::string& entry : entries) {
        if (entry == "." || entry == "..")
            continue;
        char name[64];
        // The name stops at the first character outside a to z: canhw_abc.so gives abc. At most 63
        // letters and the zero fit the buffer.
        if (std::sscanf(entry.c_str(), "canhw_%63[a-z]", name) != 1)
            continue;
        nxLogInfo("canhw_drv", "found %s", name);
        nxCanhwLoadDriver(name);
    }
}

int nxCanhwAddDriver(NxCanhwDriver* driver) {
    if (driver == nullptr || driver->name == nullptr)
        return 0;
    // A driver already in the list must not be linked again, as that would close the list into a
    // ring; a second one of the same name is refused as well.
    for (NxCanhwDriver* d = canhw.drivers; d != nullptr; d = d->next)
        if (d == driver || std::strcmp(d->name, driver->name) == 0)
            return 0;
    nxLogInfo("canhw_drv", "adding driver %s", driver->name);
    driver->next = canhw.drivers;
    canhw.drivers = driver;
    return 1;
}

void nxCanhwEnumerate() {
    for (NxCanhwDriver* d = canhw.drivers; d != nullptr; d = d->next)
        if (d->enumerate != nullptr)
            d->enumerate();
}

// Visits the newest driver first, and the interfaces of each driver in the order they were set up.
// The next pointer is read after fn returns, so fn must not unlink or free the interface it is
// given.
void nxCanhwForEachInterface(void (*fn)(NxCanhwInterface*, void*), void* argument) {
    for (NxCanhwDriver* d = canhw.drivers; d != nullptr; d = d->next)
        for (NxCanhwInterface* i = d->interfaces; i != nullptr; i = i->next)
            fn(i, argument);
}

void nxCanhwListGateways() {
    nxCanhwForEachInterface(
        [](NxCanhwInterface* itf, void*) {
            char text[kTextMax];
            const int n = nxCanhwName(itf, text, sizeof text);
            // Names follow the snprintf rule: a result of 100 or more was cut, and such an
            // interface gets an empty line.
            if (n < 0 || static_cast<size_t>(n) >= sizeof text) {
                std::fputs("\n", stdout);
                return;
            }
            std::printf("%-20s ", text);
            const int m = nxCanhwDescription(itf, text, sizeof text);
            if (m >= 0 && static_cast<size_t>(m) < sizeof text)
                std::fputs(text, stdout);
            std::fputs("\n", stdout);
        },
        nullptr);
    std::fflush(stdout);
}

int nxCanhwCountPhysical() {
    int count = 0;
    nxCanhwForEachInterface(
        [](NxCanhwInterface* itf, void* arg) {
            // The callback is a plain function pointer and cannot capture, so the counter travels
            // through the argument.
            if (!(itf->flags & NXCANHW_IF_VIRTUAL))
                ++*static_cast<int*>(arg);
        },
        &count);
    return count;
}

NxCanhwInterface* nxCanhwSelectByName(const char* text) {
    struct Find {
        const char* text;
        NxCanhwInterface* found;
    } find{text != nullptr ? text : "", nullptr};
    nxCanhwForEachInterface(
        [](NxCanhwInterface* itf, void* arg) {
            auto* f = static_cast<Find*>(arg);
            char name[kTextMax];
            const int n = nxCanhwName(itf, name, sizeof name);
            // A name that did not fit the buffer is not compared, since its cut form could equal
            // the text by chance.
            if (n >= 0 && static_cast<size_t>(n) < sizeof name && std::strcmp(name, f->text) == 0)
                f->found = itf; // with several, the last one met
        },
        &find);
    // On failure the earlier selection stays as it was.
    if (find.found == nullptr) {
        nxLogError("CANHW", "Could not find driver '%s'", find.text);
        return nullptr;
    }
    canhw.selected = find.found;
    return find.found;
}

// Selects only when the choice is clear. With no physical interface the selection is cleared, with
// one it is selected, and with two or more null is returned while the earlier selection stays.
NxCanhwInterface* nxCanhwSelectSinglePhysical() {
    struct Find {
        int count;
        NxCanhwInterface* found;
    } find{0, nullptr};
    nxCanhwForEachInterface(
        [](NxCanhwInterface* itf, void* arg) {
            auto* f = static_cast<Find*>(arg);
            if (!(itf->flags & NXCANHW_IF_VIRTUAL)) {
                ++f->count;
                f->found = itf;
            }
        },
        &find);
    if (find.count == 0) {
        canhw.selected = nullptr;
        return nullptr;
    }
    if (find.count > 1)
        return nullptr;
    canhw.selected = find.found;
    return find.found;
}

void nxCanhwSelect(NxCanhwInterface* itf) {
    // Null is accepted and means no selection.
    canhw.selected = itf;
}

void nxCanhwTick() {
    // The fast-packet timers run once per tick, whatever the number of interfaces; after that each
    // interface with a tick function gets its turn, selected or not.
    canhwStack.fpTick();
    nxCanhwForEachInterface(
        [](NxCanhwInterface* itf, void*) {
            if (itf->tick != nullptr)
                itf->tick(itf, nullptr);
        },
        nullptr);
}

int nxCanhwHookInsert(NxCanhwHook** chain, NxCanhwHook* link) {
    // at points to the pointer to be changed, so inserting before the first link needs no special
    // case. Inserting 50 and then 150 into a chain holding 100 gives 50, 100, 150.
    NxCanhwHook** at = chain;
    while (*at != nullptr && (*at)->priority < link->priority)
        at = &(*at)->next;
    // Two links of equal priority would have no defined order, so the second is refused and left
    // unlinked.
    if (*at != nullptr && (*at)->priority == link->priority)
        return 0;
    link->next = *at;
    *at = link;
    return 1;
}

// Sets up the record a plug-in provides, builds its four chains and appends it to the driver. The
// plug-in must have set its flags and driver functions before, since the wiring depends on them.
// Each interface may be passed once only: a second time it would be linked to itself.
void nxCanhwInitInterface(NxCanhwDriver* driver, NxCanhwInterface* itf) {
    if (driver == nullptr || itf == nullptr)
        return;
    itf->next = nullptr;
    // Everything the host owns starts known, whatever the plug-in left in its memory.
    itf->rxNotify = nullptr;
    std::memset(itf->reserved, 0, sizeof itf->reserved);
    itf->dumpLevel = 0;
    std::memset(itf->reserved2, 0, sizeof itf->reserved2);
    itf->timeBase = 0;
    itf->loopHead = nullptr;
    itf->loopTail = nullptr;
    itf->loopbackSend = NxCanhwHook{nullptr, {.frame = canhwLoopbackSend}, kPrioLoopSend};
    itf->loopbackRecv = NxCanhwHook{nullptr, {.frame = canhwLoopbackRecv}, kPrioLoopRecv};
    // Only the link fields are set; the functions the plug-in put into these four links are kept.
    for (NxCanhwHook* link :
         {&itf->driverRead, &itf->driverSend, &itf->driverN2kRead, &itf->driverN2kSend}) {
        link->next = nullptr;
        link->priority = NXCANHW_PRIO_DRIVER;
    }
    // Each chain starts with the driver's link alone, and the host's links are then sorted in
    // around it.
    itf->rxChain = &itf->driverRead;
    itf->txChain = &itf->driverSend;
    itf->n2kRxChain = &itf->driverN2kRead;
    itf->n2kTxChain = &itf->driverN2kSend;

    if (canhwBuild == NxCanhwBuild::Full) {
        if (itf->flags & NXCANHW_IF_RAW) {
            // A raw driver knows single frames only, so the full build puts its own assembly and
            // segmentation in place of the driver's message functions.
            itf->driverN2kRead.fn.n2kRead = canhwRawAssemblyRead;
            itf->driverN2kSend.fn.frame = canhwRawSegmentSend;
        } else if (itf->flags & NXCANHW_IF_GW_ADDRESS) {
            auto link = std::make_unique<NxCanhwHook>(
                NxCanhwHook{nullptr, {.frame = canhwAdoptAddress}, kPrioAdopt});
            nxCanhwHookInsert(&itf->n2kTxChain, link.get());
            // Moving the pointer does not move the link itself, so the address already in the
            // chain stays valid.
            canhw.hostLinks.push_back(std::move(link));
        }
    }
    if (!(itf->flags & NXCANHW_IF_NO_LOOPBACK)) {
        nxCanhwHookInsert(&itf->txChain, &itf->loopbackSend);
        nxCanhwHookInsert(&itf->rxChain, &itf->loopbackRecv);
    }
    // Appending keeps the order of setup, which is also the order of the listing.
    NxCanhwInterface** at = &driver->interfaces;
    while (*at != nullptr)
        at = &(*at)->next;
    *at = itf;
}

void nxCanhwReset() {
    // The order matters here: looped frames need the old stack and the plug-in's records, and the
    // pointers into plug-in memory are dropped before the libraries are closed.
    nxCanhwForEachInterface([](NxCanhwInterface* itf, void*) { canhwFreeLoopQueue(itf); }, nullptr);
    canhw.drivers = nullptr;
    canhw.selected = nullptr;
    canhw.hostLinks.clear();
    canhw.dumpInstalled = false;
    canhw.libraries.clear();
    canhwStack = kDefaultStack;
    canhwBuild = NxCanhwBuild::Full;
    canhwDefaultNode = CanhwNode{};
}

// ---- Per-interface operations ---------------------------------------------------------------

int nxCanhwOpen(NxCanhwInterface* itf) {
    if (itf == nullptr)
        return 0;
    if (itf->open == nullptr) {
        nxLogError("canhw_drv", "no open function");
        return 0;
    }
    // Such a gateway manages the address itself: the node takes over its address and counts as
    // claimed before the driver opens.
    if (canhwBuild == NxCanhwBuild::Full && (itf->flags & NXCANHW_IF_GW_ADDRESS)) {
        if (itf->getAddress != nullptr)
            canhwStack.nodeSetAddress(itf->getAddress(itf));
        canhwStack.nodeSetFlags(NXCANHW_ACL_F_CLAIMED | NXCANHW_ACL_F_PASSIVE);
    }
    return itf->open(itf);
}

int nxCanhwSetBitrate(NxCanhwInterface* itf, int kbit) {
    if (itf == nullptr)
        return 0;
    if (itf->setBitrate == nullptr) {
        nxLogError("canhw_drv", "no bitrate function");
        return 0;
    }
    return itf->setBitrate(itf, kbit);
}

int nxCanhwBusOn(NxCanhwInterface* itf, NxCanhwRxNotify notify) {
    if (itf == nullptr)
        return 0;
    if (itf->busOn == nullptr) {
        nxLogError("canhw_drv", "no bus on function");
        return 0;
    }
    return itf->busOn(itf, notify);
}

int nxCanhwRead(NxCanhwInterface* itf, J1939Msg* frame) {
    if (itf == nullptr || frame == nullptr)
        return 0;
    // Callers reuse the record; a looped flag left from the previous read would make the driver's
    // link be skipped.
    frame->flags = 0;
    for (NxCanhwHook* link = itf->rxChain; link != nullptr; link = link->next) {
        if (link->fn.frame == nullptr) {
            nxLogError("canhw_drv", "no read function");
            return 0;
        }
        if (link != &itf->driverRead) {
            if (!link->fn.frame(itf, frame))
                return 0;
            continue;
        }
        if (frame->flags & J1939_MSG_F_LOOPED)
            continue; // a looped frame keeps its own stamp
        // The caller's record holds 8 data bytes, whatever the driver says the frame is.
        do {
            // A frame that is too long is dropped and the next one read at once, so the caller
            // does not take it for an empty bus.
            if (!link->fn.frame(itf, frame))
                return 0;
        } while (!canhwLengthValid(itf, frame, 8));
        // The kind has to be set before stamping, because canhwTimeStamp sets the program clock
        // for single frames only.
        frame->type.p.kind = J1939_MSG_SF;
        canhwTimeStamp(itf, frame);
    }
    return 1;
}

int nxCanhwSend(NxCanhwInterface* itf, J1939Msg* frame) {
    if (itf == nullptr || frame == nullptr)
        return 0;
    // Stamped before the chain runs, so the looped copy and the dump carry the same time.
    frame->timestamp = canhwNow();
    for (NxCanhwHook* link = itf->txChain; link != nullptr; link = link->next) {
        if (link->fn.frame == nullptr) {
            nxLogError("CANHW", "no send function");
            return 0;
        }
        if (!link->fn.frame(itf, frame))
            return 0; // the caller keeps the frame
    }
    return 1;
}

J1939Msg* nxCanhwN2kRead(NxCanhwInterface* itf) {
    if (itf == nullptr)
        return nullptr;
    J1939Msg* msg = nullptr;
    for (NxCanhwHook* link = itf->n2kRxChain; link != nullptr; link = link->next) {
        if (link->fn.n2kRead == nullptr) {
            nxLogError("CANHW", "no n2k read function");
            return nullptr;
        }
        // Each link receives the message of the link before it and may replace it; null ends the
        // read.
        msg = link->fn.n2kRead(itf, msg);
        if (msg == nullptr)
            return nullptr;
        // On a raw interface the frames already passed the length check and the stamping in
        // nxCanhwRead, so both are left out here.
        if (link == &itf->driverN2kRead && !(itf->flags & NXCANHW_IF_RAW)) {
            if (!canhwLengthValid(itf, msg, canhwMaxLength(msg))) {
                // The caller gets null and could not free the message, so it is released here.
                canhwFreeMsg(msg);
                return nullptr;
            }
            if (itf->flags & NXCANHW_IF_GW_ADDRESS)
                canhwTimeStamp(itf, msg);
        }
    }
    return msg;
}

int nxCanhwN2kSend(NxCanhwInterface* itf, J1939Msg* msg) {
    if (itf == nullptr || msg == nullptr)
        return 0;
    msg->timestamp = canhwNow();
    for (NxCanhwHook* link = itf->n2kTxChain; link != nullptr; link = link->next) {
        if (link->fn.frame == nullptr) {
            nxLogError("CANHW", "no n2k send function");
            return 0;
        }
        // The first link that fails ends the walk, and the links behind it do not see the message.
        if (!link->fn.frame(itf, msg))
            return 0;
    }
    return 1;
}

int nxCanhwName(NxCanhwInterface* itf, char* buffer, size_t size) {
    // Returns the length the full text needs, as snprintf does, so callers can detect a cut name.
    if (itf == nullptr || itf->name == nullptr)
        return std::snprintf(buffer, size, "unknown");
    return itf->name(itf, buffer, size);
}

int nxCanhwDescription(NxCanhwInterface* itf, char* buffer, size_t size) {
    if (itf == nullptr || itf->description == nullptr)
        return std::snprintf(buffer, size, "unknown");
    return itf->description(itf, buffer, size);
}

void nxCanhwSetRxNotify(NxCanhwInterface* itf, NxCanhwRxNotify notify) {
    if (itf != nullptr)
        itf->rxNotify = notify;
}

int nxCanhwRxMode(NxCanhwInterface* itf, int* fd) {
    if (itf == nullptr)
        return 0;
    // A driver that does not state its mode counts as one that reports through the callback; fd is
    // then left unset.
    if (itf->rxMode == nullptr)
        return NXCANHW_RX_CALLBACK;
    return itf->rxMode(itf, fd);
}

int nxCanhwSetDumpLevel(NxCanhwInterface* itf, int level) {
    if (itf == nullptr)
        return 0;
    // Read before the change, so that the caller can restore the level later.
    const int previous = itf->dumpLevel;
    // Limited before narrowing: 256 would otherwise become 0 and switch the dump off, while it now
    // becomes 255.
    itf->dumpLevel = static_cast<uint8_t>(std::clamp(level, 0, 255));
    if (!canhw.dumpInstalled) {
        canhw.dumpInstalled = true;
        canhw.rxDump = NxCanhwHook{nullptr, {.frame = canhwRxDump}, kPrioDump};
        canhw.txDump = NxCanhwHook{nullptr, {.frame = canhwTxDump}, kPrioDump};
        canhw.n2kRxDump = NxCanhwHook{nullptr, {.n2kRead = canhwN2kRxDump}, kPrioDump};
        canhw.n2kTxDump = NxCanhwHook{nullptr, {.frame = canhwN2kTxDump}, kPrioN2kTxDump};
        nxCanhwHookInsert(&itf->rxChain, &canhw.rxDump);
        nxCanhwHookInsert(&itf->txChain, &canhw.txDump);
        nxCanhwHookInsert(&itf->n2kRxChain, &canhw.n2kRxDump);
        nxCanhwHookInsert(&itf->n2kTxChain, &canhw.n2kTxDump);
    }
    return previous;
}

// Works like snprintf: returns the length of the whole line even when the buffer is smaller or
// null, which is what canhwDumpLine relies on to measure.
int nxCanhwFormatDump(char* buffer, size_t size, char prefix, const J1939Msg* msg) {
    const uint32_t id = msg->msgId;
    const uint64_t stamp = msg->timestamp;
    // A stamp of 12345678 prints as 012.345, and the count starts over after 999.999. Identifier
    // 0x18EAFF05 prints as 6.0.0.EA.FF.05.
    int n = std::snprintf(
        buffer, size, "%03d.%03d %c %d.%d.%d.%02X.%02X.%02X|",
        static_cast<int>((stamp / 1000000) % 1000), static_cast<int>((stamp / 1000) % 1000), prefix,
        static_cast<int>((id >> J1939_ID_PRIO_SHIFT) & 7),
        static_cast<int>((id >> J1939_ID_EDP_SHIFT) & 1),
        static_cast<int>((id >> J1939_ID_DP_SHIFT) & 1),
        static_cast<unsigned>((id >> J1939_ID_PF_SHIFT) & 0xFF),
        static_cast<unsigned>((id >> J1939_ID_PS_SHIFT) & 0xFF), static_cast<unsigned>(id & 0xFF));
    const uint8_t* data = j1939MsgDataConst(msg);
    // A length beyond what the kind can hold is cut, so the loop does not read past the record.
    const uint16_t len = std::min(msg->length, canhwMaxLength(msg));
    for (uint16_t i = 0; i < len && n >= 0; ++i) {
        // Once the text outgrows the buffer, at stays at size; the remaining space is then 0 and
        // cannot wrap to a huge value, while n goes on counting 5 characters per byte.
        const size_t at = static_cast<size_t>(n) < size ? static_cast<size_t>(n) : size;
        const int m = std::snprintf(buffer != nullptr ? buffer + at : nullptr, size - at,
                                    " 0x%2.2X", data[i]);
        n = m < 0 ? m : n + m;
    }
    return n;
}

// ---- The selected interface -----------------------------------------------------------------

NxCanhwInterface* canGetInterface() {
    // Null when nothing is selected. The functions below pass the selection on unchecked, because
    // the functions they call answer a null interface with 0 or null.
    return canhw.selected;
}
int canOpen() {
    return nxCanhwOpen(canhw.selected);
}
int canSetBitrate(int kbit) {
    return nxCanhwSetBitrate(canhw.selected, kbit);
}
int canBusOn(NxCanhwRxNotify notify) {
    return nxCanhwBusOn(canhw.selected, notify);
}
int canSend(J1939Msg* frame) {
    return nxCanhwSend(canhw.selected, frame);
}
int canRead(J1939Msg* frame) {
    return nxCanhwRead(canhw.selected, frame);
}
int canN2kSend(J1939Msg* msg) {
    return nxCanhwN2kSend(canhw.selected, msg);
}
J1939Msg* canN2kRead() {
    return nxCanhwN2kRead(canhw.selected);
}
int canSetDumpLevel(int level) {
    return nxCanhwSetDumpLevel(canhw.selected, level);
}
