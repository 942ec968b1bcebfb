// A CAN program on the skeleton, the CAN start-up and the whole CAN stack with the D-Bus client
// side, as a gateway uses them, with nothing of its own but what the end-to-end tests look at:
//   - its address is the setting Settings/Nxcan/<gateway>/MainInterface/Nad in the settings
//     service (default 240); it claims it, follows changes of it and writes a moved address back;
//   - it keeps the table of the bus devices, asks each for its NX.Can records (registers 0x01xx)
//     and product information, and publishes them on com.rizovovodivaz.nxcantest.<gateway>
//     below Devices/<address>: DeviceKind, ProductId and FirmwareVersion (instance 0),
//     BootVersion, Units;
//   - the registers named in NX_NXCANPROG_REGS (hex, comma-separated, 16-bit values) are items
//     Devices/<address>/Registers/<hex>: asked for once, followed through the device's
//     broadcasts, and a SetValue writes the register;
//   - its own NMEA 2000 device answers ISO requests and group functions for its product
//     information and its two PGN lists;
//   - Interfaces/Ql2/Tunnel relays the remote-device tunnel to register 0x0030 of the first
//     device it found.
// NX_NXCANPROG_TICKS=n ends it with 0 after n ticks.
#include "J1939/J1939.hpp"
#include "canhw/canhw.hpp"
#include "io/nx_remote_dev.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "nmea2k/n2k_pgn.hpp"
#include "nmea2k/n2k_product.hpp"
#include "nxcan/dev_udf.hpp"
#include "nxcan/nxcan_reg.hpp"
#include "nxcan/nxcan_tunnel.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "tests/nxlib/nmea2k/n2k_table_hooks.hpp"
#include "tests/support/can_pump.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kModule = "prog";

// A bus device: the stack's record first, the program's behind it.
struct Device {
    // Has to stay the first member: the stack hands out pointers to this entry, and deviceOf()
    // casts them back to the Device around it.
    NxCanDevice entry;
    NxItem* items = nullptr;
    std::map<uint16_t, NxItem*> registers;
    // Set once the requests for all watched registers were accepted in one pass; until then
    // taskUpdate() repeats them.
    bool asked = false;
    bool reported = false;
};

struct Prog {
    int ticks = 0;
    int endTicks = 0;
    std::vector<uint16_t> watched;
    std::vector<std::unique_ptr<Device>> devices;
    // Parent of both the program's own service and the settings service, so the one nxItemTick()
    // in taskTick() starts from here for both.
    NxItem root{};
    NxItem* service = nullptr;
    NxItem* nad = nullptr;
    // Becomes true with the first usable address from the settings; before that no claim is
    // started.
    bool started = false;
    J1939AclState lastState = J1939_ACL_OFF;
    NxCanTunnel tunnel{};
    NxRemoteDev itemEnd{};
    bool tunnelBound = false;
} prog;

Device* deviceOf(NxCanDevice* entry) {
    return reinterpret_cast<Device*>(entry);
}

// ---- The own device's transmit table: product information and the two PGN lists ---------
uint16_t dbVersion = 1301, productCode = 0xFFFF;
char modelId[33] = "NX.Can interface", swVersion[33] = "1.0", modelVersion[33] = "1.0",
     serialCode[33] = "serial#";
uint8_t certification = 1, load = 0, txKind = 0, rxKind = 1;
uint8_t txList[18] = {0x00, 0xE8, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00,
                      0x00, 0xED, 0x01, 0x00, 0xEE, 0x01, 0x14, 0xF0, 0x01};
uint8_t rxList[12] = {0x00, 0xEA, 0x00, 0x00, 0xEE, 0x00, 0x00, 0xEF, 0x00, 0x00, 0xED, 0x01};
constexpr uint32_t kText32 = 95 + 32;
// The rows below pick their fields from this array by index, so inserting or moving a field means
// adjusting firstField and fieldCount. Row 0 takes fields 0 to 7, which make 2 + 2 + 4 * 32 + 1 +
// 1 = 134 bytes on the bus; the last byte of each text buffer is not sent.
N2kField fields[] = {
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &dbVersion, .len = 2},
    {.type = NX_UN16, .getter = 0, .flags = 0, .data = &productCode, .len = 2},
    {.type = kText32, .getter = 0, .flags = 0, .data = modelId, .len = 33},
    {.type = kText32, .getter = 0, .flags = 0, .data = swVersion, .len = 33},
    {.type = kText32, .getter = 0, .flags = 0, .data = modelVersion, .len = 33},
    {.type = kText32, .getter = 0, .flags = 0, .data = serialCode, .len = 33},
    {.type = NX_UN8, .getter = 0, .flags = 0, .data = &certification, .len = 1},
    {.type = NX_UN8, .getter = 0, .flags = 0, .data = &load, .len = 1},
    {.type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &txKind, .len = 1},
    {.type = NX_BUF, .getter = 0, .flags = 0, .data = txList, .len = 18},
    {.type = NX_UN8, .getter = 0, .flags = N2K_FIELD_IGNORED, .data = &rxKind, .len = 1},
    {.type = NX_BUF, .getter = 0, .flags = 0, .data = rxList, .len = 12},
};
// idByte3 stands above the 16 bits of pgn: 1 and 0xF014 give 0x1F014 = 126996, 1 and 0xEE00 give
// 126464. The two list rows share their PGN, so one request brings both, told apart by their first
// byte, txKind 0 or rxKind 1.
const N2kPgnRow rows[] = {
    {.kind = 3, .idByte3 = 1, .pgn = 0xF014, .firstField = 0, .fieldCount = 8},
    {.kind = 3, .idByte3 = 1, .pgn = 0xEE00, .firstField = 8, .fieldCount = 2},
    {.kind = 3, .idByte3 = 1, .pgn = 0xEE00, .firstField = 10, .fieldCount = 2},
};
// Has to equal the number of rows, as the state, config and sequence arrays run parallel to them.
constexpr int16_t kRows = 3;
N2kPgnRowState rowStates[kRows];
N2kPgnRowConfig rowConfigs[kRows] = {{0, 6}, {0, 0}, {0, 0}};
uint8_t rowSequences[kRows];
N2kTestTable table{rows, fields, rowStates, rowConfigs, rowSequences, kRows};

const char* version() {
    return "v1.0";
}

constexpr auto un8 = nxVariantOfUn8;

// ---- Address setting ------------------------------------------------------------------------

void nadChanged(NxItem* item) {
    NxVariant v{};
    nxItemPeekValue(item, &v);
    // A value that is invalid, not a number or outside 0 to 251 leaves the current address alone.
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v))
        return;
    nxVariantToN32(&v, 0);
    if (v.value.Sn32 < 0 || v.value.Sn32 > 251)
        return;
    const auto address = static_cast<uint8_t>(v.value.Sn32);
    nxLogInfo(kModule, "address setting %u", address);
    // The first usable value starts the address claim, so the address has to be in place before
    // the claim is enabled. Later values only move a claim that is already running.
    if (!prog.started) {
        prog.started = true;
        j1939Device->nad = address;
        j1939AclEnable();
    } else if (address != j1939Device->nad) {
        // Not reached when the setting merely repeats the current address, so the write-back from
        // addressFollows() does not set off another claim.
        j1939AclSetAddress(address);
    }
}

// ---- Devices on D-Bus ------------------------------------------------------------------------

int writeRegister(NxItem* item, void* ctx, const NxVariant* value) {
    Device* dev = static_cast<Device*>(ctx);
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v))
        return 0;
    uint16_t reg = 0;
    // The callback gets the item but not the register number, so the number is found by looking
    // for the item's pointer in the device's map.
    for (const auto& [id, it] : dev->registers)
        if (it == item)
            reg = id;
    nxVariantToN32(&v, 0);
    // The range is tested first, so a refused value never opens a message. 0xFFFF is refused as
    // well; the largest value that can be written is 65534.
    if (v.value.Sn32 < 0 || v.value.Sn32 > 0xFFFE || !nxCanRegTxStartDev(&dev->entry, reg))
        return 0;
    // The value goes between the start and the end of the message, low byte first: 300 is sent as
    // 0x2C, 0x01.
    nxOutU16Le(static_cast<uint16_t>(v.value.Sn32));
    j1939SfTxEnd();
    nxLogInfo(kModule, "write %04X = %d to %u", reg, v.value.Sn32, dev->entry.nad);
    // The item keeps its value until the device broadcasts the register.
    return 1;
}

// Creates the D-Bus items of one device. taskUpdate() calls it once per device, as dev->items is
// no longer null afterwards.
void publish(Device* dev) {
    char path[64];
    std::snprintf(path, sizeof path, "Devices/%u", dev->entry.nad);
    dev->items = nxItemGetOrCreate(prog.service, path);
    NxVariant v{};
    // The items get their type at once but no valid value; refresh() fills them in as the records
    // arrive.
    nxItemCreate(dev->items, "DeviceKind", nxVariantInvalidOfTp(&v, NX_UN8));
    nxItemCreate(dev->items, "ProductId", nxVariantInvalidOfTp(&v, NX_UN16));
    nxItemCreateFmt(dev->items, "FirmwareVersion", nxVariantInvalidOfTp(&v, NX_UN32), nullptr);
    nxItemCreate(dev->items, "BootVersion", nxVariantInvalidOfTp(&v, NX_UN32));
    nxItemCreate(dev->items, "Units", nxVariantUn8(&v, 0));
    for (uint16_t reg : prog.watched) {
        std::snprintf(path, sizeof path, "Registers/%04X", reg);
        NxItem* item = nxItemCreate(dev->items, path, nxVariantInvalidOfTp(&v, NX_UN16));
        // The raw pointer stays good because prog.devices owns each Device separately and nothing
        // here removes one.
        nxItemSetSetValueCallback(item, writeRegister, dev);
        dev->registers[reg] = item;
    }
    if (!prog.tunnelBound) {
        // The tunnel item relays to register 0x0030 of this device, unchanged both ways.
        prog.tunnelBound = true;
        NxItem* item = nxItemGetOrCreate(prog.service, "Interfaces/Ql2/Tunnel");
        // Two ends are joined back to back: the tunnel end acts as client towards the device, the
        // item end as server towards whoever uses the D-Bus item.
        nxTunnelInit(&prog.tunnel, &dev->entry.nad, 0, NX_REMOTE_DEV_CLIENT | NX_REMOTE_DEV_PAIRED);
        nxRemoteDevItemInit(&prog.itemEnd, item, NX_REMOTE_DEV_SERVER);
        nxRemoteDevConnect(&prog.tunnel.dev, &prog.itemEnd);
    }
}

// Narrows x to the width named by tp; a type other than NX_UN8 or NX_UN16 is stored as 32 bits.
// The child has to exist already, which publish() sees to.
void setUn(NxItem* parent, const char* id, uint32_t tp, uint32_t x) {
    NxVariant v{};
    v.type.tp = tp;
    v.value.Un32 = x;
    if (tp == NX_UN8)
        nxVariantUn8(&v, static_cast<uint8_t>(x));
    else if (tp == NX_UN16)
        nxVariantUn16(&v, static_cast<uint16_t>(x));
    else
        nxVariantUn32(&v, x);
    nxItemSetLocal(nxItemFindChild(parent, id), &v);
}

// Runs for each device on every update once an address is claimed. The flags tell which records
// have arrived, so an item whose record is still outstanding stays invalid instead of showing 0.
void refresh(Device* dev) {
    NxCanDevice& e = dev->entry;
    if (dev->items == nullptr)
        return;
    if (e.udfFlags & NXCAN_UDF_KIND)
        setUn(dev->items, "DeviceKind", NX_UN8, e.deviceKind);
    if (e.udfFlags & NXCAN_UDF_BOOT)
        setUn(dev->items, "BootVersion", NX_UN32, e.bootVersion);
    unsigned units = 0;
    // Every unit counts towards Units, but only instance 0 supplies the product id and firmware
    // version.
    for (NxDevCfu* u = e.units; u != nullptr; u = u->next) {
        ++units;
        if (u->instance != 0)
            continue;
        if (u->valid & NXCAN_CFU_PRODUCT)
            setUn(dev->items, "ProductId", NX_UN16, u->productId);
        if (u->valid & NXCAN_CFU_APP)
            setUn(dev->items, "FirmwareVersion", NX_UN32, u->appVersion);
    }
    setUn(dev->items, "Units", NX_UN8, units);
    // Logged a single time, when the kind and at least one unit are known; the end-to-end test
    // waits for this line.
    if (!dev->reported && (e.udfFlags & NXCAN_UDF_KIND) && units > 0) {
        dev->reported = true;
        nxLogInfo(kModule, "device %u kind %u units %u", e.nad, e.deviceKind, units);
    }
}

// Register values the device broadcasts.
void watchedRegRx(NxCanRegKind kind) {
    if (kind != NXCAN_REG_VALUE)
        return;
    // The broadcast carries no D-Bus path, so the item is found by the sender's address and then
    // the register number. Unknown senders and registers that are not watched are ignored.
    NxCanDevice* entry = j1939NmtFindByAddress(j1939IdSa(j1939RxMsg()->msgId));
    if (entry == nullptr)
        return;
    auto it = deviceOf(entry)->registers.find(nxCanRegId());
    if (it == deviceOf(entry)->registers.end())
        return;
    const uint16_t value = nxInU16Le();
    // The overflow flag tells only after the read that the message held fewer than two bytes; such
    // a value is dropped.
    if (nxInStreamCurrent()->overflow)
        return;
    NxVariant v{};
    // This is also where an item written through writeRegister() takes its new value, once the
    // device broadcasts it.
    nxItemSetLocal(it->second, nxVariantUn16(&v, value));
}

// ---- Receive path -----------------------------------------------------------------------------

void handleForOwnDevice(const J1939Msg* msg) {
    const uint8_t* d = j1939MsgDataConst(msg);
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    const uint8_t sa = j1939IdSa(msg->msgId);
    if (pgn == 126208) {
        n2kGfRx();
    } else if (pgn == J1939_PGN_REQUEST && msg->length >= 3) {
        const uint8_t dataPage = d[2];
        // The PGN arrives low byte first. When the middle byte is below 240 the low byte is no
        // part of the number and counts as 0. For 126464 the bytes are 00 EE 01, giving page 1 and
        // 0xEE00; for 126996 they are 14 F0 01, giving page 1 and 0xF014.
        const uint16_t requested = static_cast<uint16_t>(d[1] << 8 | (d[1] >= 240 ? d[0] : 0));
        bool matched = false;
        // The page matters here: 0xEE00 on page 0 asks for the address claim, on page 1 for the
        // PGN lists, which the table answers.
        if (dataPage == 0 && requested == 0xEE00) {
            j1939AclEvent(J1939_ACL_EV_REQUEST);
            matched = true;
        } else if (dataPage <= 1) {
            matched = n2kPgnRequest(dataPage, requested);
        }
        // Only a request sent to this node alone is refused; one sent to all nodes goes unanswered
        // if nothing matches.
        if (!matched && j1939IdPs(msg->msgId) != J1939_ADDR_GLOBAL)
            j1939SendNack(sa, dataPage, requested);
    } else if (pgn == J1939_PGN_CLAIM) {
        j1939AclRxClaim();
    }
}

// A claim that ended at another address than the setting's: the setting follows.
void addressFollows() {
    if (!(j1939Device->flags & J1939_ACL_F_CHANGED))
        return;
    // Cleared at once so that each move of the address is written to the setting a single time.
    j1939Device->flags &= static_cast<uint8_t>(~J1939_ACL_F_CHANGED);
    nxLogInfo(kModule, "address changed to %u", j1939Device->nad);
    NxVariant v = un8(j1939Device->nad);
    nxItemSetValue(prog.nad, &v);
}

// Handles a message twice: first as one meant for this program's device, then for what it tells
// about its sender. The second part also runs for messages addressed to other nodes.
void handle(J1939Msg* msg) {
    j1939RxSetMsg(msg);
    j1939NmtAlive(j1939NmtFindByAddress(j1939IdSa(msg->msgId)));
    if (j1939RxIsForDevice(msg))
        handleForOwnDevice(msg);
    // The first part may have read from the message, so the second has to start again at its first
    // byte.
    j1939RxRewind();
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    if (pgn == J1939_PGN_CLAIM)
        j1939NmtData();
    else if (pgn == 126996)
        n2kProductInfoRx();
    else
        nxCanRegCheck();
    // Leaves no current message behind; j1939NmtDevAlloc() tests for that before it looks at a
    // claim.
    j1939RxSetMsg(nullptr);
}

void receive() {
    cantest::receiveAll(handle);
}

// One message per pass, as the gateway does: a refused one stays at the head for the next
// update.
void flush() {
    if (cantest::sendOne())
        pltScheduleUpdate();
}

} // namespace

// No count goes with this array; the closing nullptr marks its end.
const NxCanRegHandler nxCanRegHandlers[] = {watchedRegRx, nxDevUdfRegRx, nxTunnelRegRx, nullptr};

// The program adds no options of its own; the all-zero entry is the end mark that getopt_long
// expects.
const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};

const PltProgram pltProgram = {
    .commonOptions = pltCanOptions,
    .helpEntries = pltCanHelp,
    .flags = PLT_THREADS | PLT_LOG_START,
    .version = version,
    .dbusSetEventBase = nxDbusSetEventBase,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = pltOpenCanBus,
};

void taskInit() {
    n2kTestTable = &table;
    j1939SfMemInit();
    n2kFpInit();
    j1939AclInit();
    j1939Device->name.high.w = 0xC0F08200;
    // In a J1939 NAME the manufacturer code lies above the 21 bits of the identity number, which
    // stays 0 here. The lower NAME wins an address, so a node with 0xC0000000 in the high word
    // takes it from this one.
    j1939Device->name.low.w = static_cast<uint32_t>(NXCAN_MANUFACTURER_CODE) << 21;
    if (const char* t = std::getenv("NX_NXCANPROG_TICKS"))
        prog.endTicks = std::atoi(t);
    if (const char* r = std::getenv("NX_NXCANPROG_REGS")) {
        for (const char* p = r; *p != '\0';) {
            char* end = nullptr;
            prog.watched.push_back(static_cast<uint16_t>(std::strtoul(p, &end, 16)));
            p = *end == ',' ? end + 1 : end;
            // A comma moves p past end, so "0200,0201" gives 0x0200 and then 0x0201. Any other
            // character after a number stops the parsing, which also keeps the loop from standing
            // still.
            if (end == p && *p != '\0')
                break;
        }
    }
    char description[100];
    pltCanGatewayDescription(description, sizeof description);

    NxDbus* dbus = nxDbusGetDefault();
    if (dbus == nullptr) {
        nxLogError(kModule, "dbus connection failed");
        pltExit(2);
    }
    const std::string name = std::string("com.rizovovodivaz.nxcantest.") + description;
    prog.service = nxItemCreateChild(&prog.root, name.c_str());
    nxDbusItemInit(dbus, prog.service);
    nxDbusSetListeningDbus(dbus);
    // The name is requested after the item tree is attached, so a client waiting for the name
    // finds the service behind it.
    if (!nxDbusRequestName(dbus, name.c_str()))
        pltExit(2);

    NxItem* settings = nxItemCreateChild(&prog.root, NX_DBUS_SETTINGS_SERVICE);
    if (nxDbusAddRemoteService(NX_DBUS_SETTINGS_SERVICE, settings, 1) == nullptr) {
        nxLogError("task", "nxDbusAddRemoteService failed, confstore not running?");
        pltExit(1);
    }
    const std::string nadPath = std::string("Settings/Nxcan/") + description + "/MainInterface/Nad";
    prog.nad = nxItemGetOrCreate(settings, nadPath.c_str());
    // Set before the setting is added, because the first value reported is what starts the address
    // claim.
    nxItemSetChangedCallback(prog.nad, nadChanged);
    // The limits match the check in nadChanged(); change both together.
    NxVariant def = un8(240), min = un8(0), max = un8(251);
    if (!nxDBusAddLocalSetting(prog.nad, &def, &min, &max, 1)) {
        nxLogError("task", "nxDBusAddLocalSetting failed");
        pltExit(10);
    }
    nxLogInfo(kModule, "published %s", name.c_str());
}

void taskUpdate() {
    receive();
    flush();
    j1939AclUpdate();
    // Comes after the receive pass and the claim update so that a move made in either is passed on
    // in the same update.
    addressFollows();
    n2kPgnUpdate();
    // The state is compared with that of the last pass, so a claim is logged when it is reached
    // and not on every update.
    if (j1939Device->state != prog.lastState) {
        prog.lastState = j1939Device->state;
        if (prog.lastState == J1939_ACL_CLAIMED)
            nxLogInfo(kModule, "claimed %u", j1939Device->nad);
    }
    // Without a claimed address the program asks other nodes for nothing; receiving, sending and
    // claiming above go on.
    if (!(j1939Device->flags & J1939_ACL_F_CLAIMED))
        return;
    j1939NmtRequestClaims();
    for (NxCanDevice* e = j1939NmtFirst(); e != nullptr; e = e->next) {
        Device* dev = deviceOf(e);
        nxDevUdfUpdate(e);
        n2kProductInfoRequest(e);
        if (dev->items == nullptr && j1939NmtDevReady(e))
            publish(dev);
        if (dev->items != nullptr && !dev->asked) {
            bool all = true;
            for (const auto& [reg, item] : dev->registers)
                all = nxCanRegRequestDev(e, reg) && all;
            dev->asked = all;
        }
        refresh(dev);
    }
}

void taskTick() {
    j1939AclTick();
    j1939NmtTick();
    n2kFpTick();
    n2kPgnTick();
    nxItemTick(&prog.root);
    // With a limit of 3 the third tick ends the program; 0, the default, lets it run on.
    if (prog.endTicks > 0 && ++prog.ticks >= prog.endTicks)
        pltExit(0);
}

// Supplies the memory for a new entry in the stack's device table. A claim sent from the program's
// own address gets none, which keeps the program out of its own list. Each Device is allocated
// separately, so entries do not move when the vector grows.
NxCanDevice* j1939NmtDevAlloc(const J1939Name*) {
    const J1939Msg* claim = j1939RxMsg();
    if (claim != nullptr && j1939IdSa(claim->msgId) == j1939Device->nad)
        return nullptr;
    prog.devices.push_back(std::make_unique<Device>());
    return &prog.devices.back()->entry;
}

void j1939NmtDevAdded(NxCanDevice* entry) {
    nxLogInfo(kModule, "found %08X%08X at %u", entry->name.high.w, entry->name.low.w, entry->nad);
    // Only marks what is wanted; the calls that deal with records and product information are made
    // from taskUpdate().
    entry->udfFlags |= NXCAN_UDF_REQUEST;
    entry->requestFlags |= N2K_PRODUCT_REQUEST;
}
