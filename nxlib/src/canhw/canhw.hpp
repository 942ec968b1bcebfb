#pragma once
// The CAN hardware layer: the driver plug-ins and their interfaces (one per gateway channel),
// the selected interface, and the four priority-sorted hook chains that every received and sent
// frame runs through (raw receive, raw send, NMEA 2000 receive, NMEA 2000 send).
//
// A plug-in is a shared object canhw_<name>.so in the plug-in folder exporting
//     NxCanhwDriver* nxCanhwRegister(const NxCanhwHost* host);
// The host table, the driver, the hook links and the interface record below are shared with
// plug-ins built separately for the controller (32-bit ARM, natural alignment, 32-bit
// pointers): their fields keep this order and only ever grow at the end.
#include "canhw/canhw_msg.hpp"

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct NxCanhwInterface NxCanhwInterface;
typedef struct NxCanhwDriver NxCanhwDriver;

#define NXCANHW_HOST_VERSION 3u

// Interface flags.
enum {
    NXCANHW_IF_RAW = 0x01,        // plain CAN channel: the host segments and assembles fast packets
    NXCANHW_IF_GW_ADDRESS = 0x02, // the gateway owns the source address of this node
    NXCANHW_IF_VIRTUAL = 0x04,    // not a physical gateway
    NXCANHW_IF_NO_LOOPBACK = 0x08, // no loopback hooks
};

// Receive modes (rxMode).
enum {
    NXCANHW_RX_CALLBACK = 1, // the driver calls rxNotify, possibly from a thread of its own
    NXCANHW_RX_FD = 2,       // the host watches the returned descriptor
};

// The driver's own links have this priority; a chain runs from low to high.
enum { NXCANHW_PRIO_DRIVER = 100 };

// Frame functions of the read, send and NMEA 2000 send chains: 0 ends the walk (nothing read,
// or the frame refused).
typedef int (*NxCanhwFrameFn)(NxCanhwInterface* itf, J1939Msg* frame);
// NMEA 2000 read chain: gets the previous link's message (NULL for the first), returns a
// message or NULL to end the read.
typedef J1939Msg* (*NxCanhwN2kReadFn)(NxCanhwInterface* itf, J1939Msg* msg);
// Receive notification: requests a read on the main thread; a driver may call it from any
// thread.
typedef int (*NxCanhwRxNotify)(void* argument, int count);

typedef union NxCanhwHookFn {
    NxCanhwFrameFn frame;     // rx, tx and n2k tx chains
    NxCanhwN2kReadFn n2kRead; // n2k rx chain
} NxCanhwHookFn;

// One link of a chain (12 bytes on the target). A chain holds at most one link per priority.
typedef struct NxCanhwHook {
    struct NxCanhwHook* next;
    NxCanhwHookFn fn;
    uint32_t priority;
} NxCanhwHook;

// One gateway channel. The driver fills the operations, flags, the functions of its four links
// and rxMode before handing it to initInterface; the host fills the rest.
struct NxCanhwInterface {
    NxCanhwInterface* next;                             // next interface of the same driver
    int (*open)(NxCanhwInterface* itf);                 // 0 = failed
    int (*setBitrate)(NxCanhwInterface* itf, int kbit); // 0 = failed
    int (*busOn)(NxCanhwInterface* itf, NxCanhwRxNotify notify); // 0 = failed
    void (*tick)(NxCanhwInterface* itf, void* argument);
    NxCanhwHook driverRead; // fn.frame: the driver's frame read, 1 when a frame was read
    NxCanhwHook driverSend; // fn.frame: the driver's frame send, 1 when it was taken
    NxCanhwHook* rxChain;
    NxCanhwHook* txChain;
    NxCanhwHook driverN2kRead; // fn.n2kRead
    NxCanhwHook driverN2kSend; // fn.frame
    NxCanhwHook* n2kRxChain;
    NxCanhwHook* n2kTxChain;
    uint8_t (*getAddress)(NxCanhwInterface* itf); // source address owned by the gateway
    // snprintf style: the length the text has, written into buffer as far as it fits.
    int (*name)(NxCanhwInterface* itf, char* buffer, size_t size);        // such as "kvaser:1"
    int (*description)(NxCanhwInterface* itf, char* buffer, size_t size); // a D-Bus name element
    NxCanhwRxNotify rxNotify;                                             // stored by the host
    uint32_t flags;                                                       // NXCANHW_IF_*
    uint8_t reserved[4];
    uint8_t dumpLevel; // frame-dump level, 0 = off
    uint8_t reserved2[3];
    uint64_t timeBase;        // program clock minus the driver's stamps; 0 = not yet known
    NxCanhwHook loopbackSend; // host hook, priority 150, in txChain
    NxCanhwHook loopbackRecv; // host hook, priority 50, in rxChain
    J1939Msg* loopHead;       // frame copies waiting to be received back, oldest first
    J1939Msg* loopTail;
    int (*rxMode)(NxCanhwInterface* itf, int* fd); // NXCANHW_RX_*; fd written in NXCANHW_RX_FD
};

// A driver: memory of the plug-in, returned by nxCanhwRegister.
struct NxCanhwDriver {
    NxCanhwDriver* next;          // registry link, host-owned
    void (*enumerate)(void);      // creates the interfaces and hands each to initInterface
    NxCanhwInterface* interfaces; // first interface; the host appends
    const char* name;             // unique key of the driver
};

// The host table: one static record, filled by nxCanhwInit before any plug-in is loaded.
typedef struct NxCanhwHost {
    uint32_t version; // NXCANHW_HOST_VERSION
    void (*initInterface)(NxCanhwDriver* driver, NxCanhwInterface* itf);
    J1939Sf* (*allocFrame)(void); // next NULL, length 8, kind 1, flags J1939_MSG_F_OWN
    int (*isFastPacket)(const J1939Msg* msg);
    struct N2kFp* (*allocFastPacket)(void);
    void (*freeFastPacket)(struct N2kFp* fp);
    void (*logError)(const char* module, const char* format, va_list args);
    void (*logInfo)(const char* module, const char* format, va_list args);
} NxCanhwHost;

// What a plug-in exports.
typedef NxCanhwDriver* (*NxCanhwRegisterFn)(const NxCanhwHost* host);
#define NXCANHW_REGISTER_SYMBOL "nxCanhwRegister"

#ifdef __cplusplus
} // extern "C"

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(NxCanhwHook) == 12, "hook link: the plug-ins' 32-bit layout");
static_assert(
    offsetof(NxCanhwInterface, open) == 4 && offsetof(NxCanhwInterface, tick) == 16 &&
        offsetof(NxCanhwInterface, driverRead) == 20 &&
        offsetof(NxCanhwInterface, driverSend) == 32 && offsetof(NxCanhwInterface, rxChain) == 44 &&
        offsetof(NxCanhwInterface, txChain) == 48 &&
        offsetof(NxCanhwInterface, driverN2kRead) == 52 &&
        offsetof(NxCanhwInterface, driverN2kSend) == 64 &&
        offsetof(NxCanhwInterface, n2kRxChain) == 76 &&
        offsetof(NxCanhwInterface, n2kTxChain) == 80 &&
        offsetof(NxCanhwInterface, getAddress) == 84 && offsetof(NxCanhwInterface, name) == 88 &&
        offsetof(NxCanhwInterface, description) == 92 &&
        offsetof(NxCanhwInterface, rxNotify) == 96 && offsetof(NxCanhwInterface, flags) == 100 &&
        offsetof(NxCanhwInterface, dumpLevel) == 108 &&
        offsetof(NxCanhwInterface, timeBase) == 112 &&
        offsetof(NxCanhwInterface, loopbackSend) == 120 &&
        offsetof(NxCanhwInterface, loopbackRecv) == 132 &&
        offsetof(NxCanhwInterface, loopHead) == 144 &&
        offsetof(NxCanhwInterface, loopTail) == 148 && offsetof(NxCanhwInterface, rxMode) == 152,
    "interface record: the plug-ins' 32-bit layout");
static_assert(offsetof(NxCanhwDriver, enumerate) == 4 && offsetof(NxCanhwDriver, interfaces) == 8 &&
                  offsetof(NxCanhwDriver, name) == 12,
              "driver record: the plug-ins' 32-bit layout");
static_assert(offsetof(NxCanhwHost, initInterface) == 4 && offsetof(NxCanhwHost, allocFrame) == 8 &&
                  offsetof(NxCanhwHost, isFastPacket) == 12 &&
                  offsetof(NxCanhwHost, allocFastPacket) == 16 &&
                  offsetof(NxCanhwHost, freeFastPacket) == 20 &&
                  offsetof(NxCanhwHost, logError) == 24 && offsetof(NxCanhwHost, logInfo) == 28,
              "host table: the plug-ins' 32-bit layout");
#endif

// ---- The stack below the layer --------------------------------------------------------------
// The layer allocates frames, assembles and segments fast packets and touches the current
// J1939 node through these; the J1939 and NMEA 2000 layers install theirs with nxCanhwSetStack
// at stack start-up (j1939SfAlloc, j1939SfRxFree, n2kIsFastPacket, n2kFpRxAlloc, n2kFpRxFree,
// n2kFpData, n2kFpSend, n2kFpTick and the current node's nad and flags). Until then the layer
// uses its own single-frame store and knows no fast packets and no node, which is all that a
// program without J1939 (the bridges) and the layer's own tests need. Any entry left NULL in
// an installed record keeps that default.
struct NxCanhwStack {
    J1939Sf* (*sfAlloc)() = nullptr;       // next NULL, length 8, kind 1, flags J1939_MSG_F_OWN
    void (*sfFree)(J1939Sf* sf) = nullptr; // a frame from sfAlloc
    int (*isFastPacket)(const J1939Msg* msg) = nullptr;
    N2kFp* (*fpRxAlloc)() = nullptr;
    void (*fpRxFree)(N2kFp* fp) = nullptr;
    J1939Msg* (*fpData)(J1939Sf* frame) = nullptr; // a completed fast packet, or NULL
    int (*fpSend)(N2kFp* fp) = nullptr;            // 1 when every remaining frame went out
    void (*fpTick)() = nullptr;
    uint8_t (*nodeAddress)() = nullptr; // the current J1939 node's nad
    void (*nodeSetAddress)(uint8_t nad) = nullptr;
    uint8_t (*nodeFlags)() = nullptr; // its J1939_ACL_F_* flags
    void (*nodeSetFlags)(uint8_t flags) = nullptr;
};
void nxCanhwSetStack(const NxCanhwStack* stack); // nullptr = the defaults

// Address-claim flags the layer sets on the current node.
enum : uint8_t {
    NXCANHW_ACL_F_CHANGED = 0x01, // J1939_ACL_F_CHANGED
    NXCANHW_ACL_F_CLAIMED = 0x02, // J1939_ACL_F_CLAIMED
    NXCANHW_ACL_F_PASSIVE = 0x10, // J1939_ACL_F_PASSIVE
};

// The older build of the layer that the battery and motor bridges carry: initInterface installs
// only the loopback hooks, open does not take the gateway's address, and the frame dumps print
// fast-packet frames at every level. Chosen before nxCanhwInit.
enum class NxCanhwBuild { Full, Bridge };
void nxCanhwSetBuild(NxCanhwBuild build);

// ---- Registry and loading -------------------------------------------------------------------
void nxCanhwInit();
const NxCanhwHost* nxCanhwHostTable();
// The folder the loader scans and loads from (a build setting; tests and installs may move it).
const char* nxCanhwPluginDir();
void nxCanhwSetPluginDir(const char* dir); // nullptr = the built-in folder
void nxCanhwLoadDriver(const char* name);
void nxCanhwLoadAllDrivers();
int nxCanhwAddDriver(NxCanhwDriver* driver); // 1 when added, 0 for a name already registered
void nxCanhwEnumerate();
void nxCanhwForEachInterface(void (*fn)(NxCanhwInterface* itf, void* argument), void* argument);
void nxCanhwListGateways();
int nxCanhwCountPhysical();
NxCanhwInterface* nxCanhwSelectByName(const char* text);
NxCanhwInterface* nxCanhwSelectSinglePhysical();
void nxCanhwSelect(NxCanhwInterface* itf);
void nxCanhwTick();
void nxCanhwInitInterface(NxCanhwDriver* driver, NxCanhwInterface* itf);
// Forgets every driver, the selection and the dump hooks, and unloads the plug-ins, as at
// process start (tests; a program never unloads its drivers).
void nxCanhwReset();

// Inserts a link into a chain sorted by rising priority; 0 (nothing done) when the priority is
// already present.
int nxCanhwHookInsert(NxCanhwHook** chain, NxCanhwHook* link);

// ---- Per-interface operations (0 or NULL for a NULL interface) -------------------------------
int nxCanhwOpen(NxCanhwInterface* itf);
int nxCanhwSetBitrate(NxCanhwInterface* itf, int kbit);
int nxCanhwBusOn(NxCanhwInterface* itf, NxCanhwRxNotify notify);
int nxCanhwRead(NxCanhwInterface* itf, J1939Msg* frame); // 1 when a frame was read
int nxCanhwSend(NxCanhwInterface* itf, J1939Msg* frame); // 1 when every link accepted it
J1939Msg* nxCanhwN2kRead(NxCanhwInterface* itf);
int nxCanhwN2kSend(NxCanhwInterface* itf, J1939Msg* msg);
int nxCanhwName(NxCanhwInterface* itf, char* buffer, size_t size);
int nxCanhwDescription(NxCanhwInterface* itf, char* buffer, size_t size);
void nxCanhwSetRxNotify(NxCanhwInterface* itf, NxCanhwRxNotify notify);
int nxCanhwRxMode(NxCanhwInterface* itf, int* fd);
int nxCanhwSetDumpLevel(NxCanhwInterface* itf, int level); // the previous level

// ---- The selected interface -------------------------------------------------------------------
NxCanhwInterface* canGetInterface();
int canOpen();
int canSetBitrate(int kbit);
int canBusOn(NxCanhwRxNotify notify);
int canSend(J1939Msg* frame);
int canRead(J1939Msg* frame);
int canN2kSend(J1939Msg* msg);
J1939Msg* canN2kRead();
int canSetDumpLevel(int level);

// The dump line of a message, as -d prints it after its prefix character:
// "SSS.mmm < p.e.d.PF.PS.SA| 0xDD ..." (seconds modulo 1000). Written snprintf style.
int nxCanhwFormatDump(char* buffer, size_t size, char prefix, const J1939Msg* msg);
#endif
