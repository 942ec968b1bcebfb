/*
 * Turns the devices found on a CAN bus into D-Bus services. bridgeRxLoop reads frames, joins fast
 * packets and passes each finished message to bridgeRxDispatch for the protocol work and then to
 * the linked receive handlers. Claims, status messages and registers lead to bridgeTypeDevice,
 * which picks a module for the sender, builds its service and publishes it. bridgeInfoTick later
 * fills in identity values. The global bridge object holds the service list, the handler list and
 * the own service, so bridgeInit must run before the update and tick functions. Code that switches
 * the current own device has to return to the main one.
 */
#include "cangate_bridge.hpp"

#include "cangate_modules.hpp"
#include "cangate_own.hpp"

#include "canhw/canhw.hpp"
#include "io/nx_variant_io.hpp"
#include "nmea2k/n2k_fp.hpp"
#include "nmea2k/n2k_gf.hpp"
#include "nmea2k/n2k_pgn.hpp"
#include "nmea2k/n2k_product.hpp"
#include "nxcan/nxcan_tunnel.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_product.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr size_t kTextMax = 100;
constexpr uint32_t kPgnRequest = 59904;
constexpr uint32_t kPgnClaim = 60928;
constexpr uint32_t kPgnGroupFunction = 126208;
constexpr uint32_t kPgnProductInfo = 126996;
constexpr uint32_t kPgnConverterStatus = 127750;
constexpr uint32_t kPgnFluidLevel = 127505;
constexpr uint32_t kPgnGeneratorPhaseA = 65027;
constexpr uint8_t kInfoTicks = 20; // the info refresh runs once a second

// Handlers are chained through their own next pointers, so the three embedded ones must not be
// moved or copied over while they are linked. The services list holds primary services; a linked
// service is reached through the linked pointer of its primary.
struct Bridge {
    NxItem* root = nullptr;
    NxItem* own = nullptr;     // com.rizovovodivaz.nxcan.<description>
    NxItem* devices = nullptr; // Devices of the own service
    NxItem chargeVoltage{};    // Link/ChargeVoltage
    NxItem* settingsBase = nullptr;
    NxItem* nadSetting = nullptr;
    NxCanService* services = nullptr;
    NxCanRxHandler* handlers = nullptr;
    uint8_t infoCountdown = 0;
    NxCanExportFn exportFn = nullptr;
    NxCanRxHandler converterStatus{};
    NxCanRxHandler fluidLevel{};
    NxCanRxHandler generatorPhaseA{};
};
Bridge bridge;

constexpr NxVariantFmt kVoltFmt{.decimals = 2, .unit = "V"};

// _Exit runs no destructors or atexit handlers and need not flush stdio, so stdout is flushed
// first to keep the last log lines.
[[noreturn]] void bridgeExitNow(int code) {
    std::fflush(stdout);
    std::_Exit(code);
}

// ---- Discovery handlers: the messages that make a device of another maker eligible ---------

uint32_t rxPgn() {
    return j1939IdPgn(j1939RxMsg()->msgId);
}

// Handlers without a filter see the messages of every tracked sender, hence the check of the PGN
// before anything else. The same holds for the two discovery handlers that follow.
void discoverConverterStatus(void*, NxCanBridgeDevice* sender) {
    const NxCanDevice* dev = &sender->dev;
    // Only the maker's chargers form systems: the status of any other converter counts for none.
    if (rxPgn() != kPgnConverterStatus ||
        dev->name.low.fields.manufacturer != NXCAN_MANUFACTURER_CODE ||
        dev->name.high.fields.industryGroup != 4 ||
        dev->name.high.fields.vehicleSystem != CANGATE_CLASS_ELECTRICAL ||
        dev->name.high.fields.function != CANGATE_FN_CHARGER) {
        return;
    }
    // The count is a lifetime, not a tally: each info refresh takes one off, so a charger that
    // stops sending its status is no longer accepted for typing after three refreshes. Every new
    // status message sets it back to 3.
    sender->converterStatusCount = 3;
    bridgeTypeDevice(sender);
}

void discoverFluidLevel(void*, NxCanBridgeDevice* sender) {
    if (rxPgn() != kPgnFluidLevel) {
        return;
    }
    // The flag is not cleared here again, so one fluid level message is enough for all later
    // typing attempts. It has to be set before bridgeTypeDevice, which tests it.
    sender->tankSeen = 1;
    bridgeTypeDevice(sender);
}

void discoverGenerator(void*, NxCanBridgeDevice* sender) {
    if (rxPgn() != kPgnGeneratorPhaseA) {
        return;
    }
    sender->generatorSeen = 1;
    bridgeTypeDevice(sender);
}

// ---- Formatting ---------------------------------------------------------------------------

// Versions of the maker's devices: 0xXXYYZZ as vX.YY.ZZ, vY.ZZ when XX is 0; texts unchanged.
size_t bridgeFmtVersion(const NxVariant* value, const void*, char* buffer, size_t size) {
    if (!nxVariantIsValid(value)) {
        if (size > 0) {
            buffer[0] = 0;
        }
        return 0;
    }
    if (!nxVariantIsNumeric(value)) {
        return nxVariantFormatUnit(value, &nxVariantFmtPlain, buffer, size);
    }
    // The conversion works on a copy because the item's own value must keep its type. For example,
    // 0x010203 gives v1.02.03 and 0x000116 gives v1.16; bits 24 to 31 are ignored.
    NxVariant v = *value;
    nxVariantToN32(&v, 0);
    const uint32_t x = v.value.Un32;
    int n;
    if ((x >> 16 & 0xFF) != 0) {
        n = std::snprintf(buffer, size, "v%X.%02X.%02X", x >> 16 & 0xFF, x >> 8 & 0xFF, x & 0xFF);
    } else {
        n = std::snprintf(buffer, size, "v%X.%02X", x >> 8 & 0xFF, x & 0xFF);
    }
    // snprintf reports the length the full text needs, so the result can be larger than size when
    // the buffer was too short.
    return n < 0 ? 0 : static_cast<size_t>(n);
}

size_t bridgeFmtProductId(const NxVariant* value, const void*, char* buffer, size_t size) {
    if (!nxVariantIsValid(value) || !nxVariantIsNumeric(value)) {
        if (size > 0) {
            buffer[0] = 0;
        }
        return 0;
    }
    NxVariant v = *value;
    nxVariantToN32(&v, 0);
    const int n = std::snprintf(buffer, size, "0x%X", v.value.Un32);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

// ---- Service items ------------------------------------------------------------------------

// An item is only added where its path is still free (a module may have its own).
NxItem* bridgeAddItem(NxCanService* s, const char* path, NxItem* item, const NxVariant* value) {
    // Returns null when the path is taken, which tells the caller not to set a format or callback
    // on the unused item. Modules therefore have to add their own items before bridgePublish runs.
    if (nxItemByPath(&s->root, path) != nullptr) {
        return nullptr;
    }
    nxItemAddFmt(&s->root, path, item, &nxVariantFmtPlain);
    if (value != nullptr) {
        nxItemSetLocal(item, value);
    }
    nxLogInfo("nxcan", "added item %s", path);
    return item;
}

int bridgeDeviceInstanceSet(NxItem* item, void* ctx, const NxVariant* value) {
    (void)item;
    return bridgeInstanceWrite(static_cast<NxCanBridgeDevice*>(ctx), value);
}

bool bridgeIsMakerDevice(const NxCanDevice* dev) {
    const uint32_t m = dev->name.low.fields.manufacturer;
    return m == NXCAN_MANUFACTURER_CODE || m == CANGATE_GENSET_MANUFACTURER;
}

// Runs after the module's create function, so items the module has already added win. Items added
// with a null value here, such as ProductId and Serial, stay without one until bridgeInfoDevice
// learns it from the device.
void bridgeAddCommonItems(NxCanService* s) {
    NxCanDevice* dev = &s->device->dev;
    NxVariant v;
    bridgeAddItem(s, "Mgmt/ProcessName", &s->processName, nxVariantStr(&v, pltProgName()));
    bridgeAddItem(s, "Mgmt/ProcessVersion", &s->processVersion, nxVariantStr(&v, CANGATE_VERSION));
    bridgeAddItem(s, "Mgmt/Connection", &s->connection, nxVariantStr(&v, "NX.Can"));
    if (bridgeAddItem(s, "ProductId", &s->productId, nullptr) != nullptr) {
        nxItemSetFormat(&s->productId, bridgeFmtProductId, nullptr);
    }
    // productNameUsed points at the item that really sits on the ProductName path, either the
    // module's or the common one. Later updates must go through it; writing to productName
    // directly would miss a module's own item.
    s->productNameUsed = nxItemByPath(&s->root, "ProductName");
    if (s->productNameUsed == nullptr) {
        bridgeAddItem(s, "ProductName", &s->productName, nullptr);
        s->productNameUsed = &s->productName;
    }
    // Version numbers packed in hex come from these makers' devices; for others the versions are
    // the plain texts of the product information, so the default format stays.
    const bool version = bridgeIsMakerDevice(dev);
    if (bridgeAddItem(s, "FirmwareVersion", &s->firmwareVersion, nullptr) != nullptr && version) {
        nxItemSetFormat(&s->firmwareVersion, bridgeFmtVersion, nullptr);
    }
    if (bridgeAddItem(s, "HardwareVersion", &s->hardwareVersion, nullptr) != nullptr && version) {
        nxItemSetFormat(&s->hardwareVersion, bridgeFmtVersion, nullptr);
    }
    if (bridgeAddItem(s, "DeviceInstance", &s->deviceInstance,
                      nxVariantUn8(&v, static_cast<uint8_t>(dev->name.high.w >> 0) & 0xFF)) !=
        nullptr) {
        nxItemSetSetValueCallback(&s->deviceInstance, bridgeDeviceInstanceSet, s->device);
    }
    bridgeAddItem(s, "Connected", &s->connected, nxVariantUn8(&v, 1));
    bridgeAddItem(s, "Serial", &s->serial, nullptr);
    bridgeAddItem(s, "N2kUniqueNumber", &s->uniqueNumber,
                  nxVariantUn32(&v, dev->name.low.fields.identity));
}

// The device instance: NAME bits 32-39, the low byte of the high word.
uint8_t bridgeDeviceInstanceOf(const NxCanDevice* dev) {
    return static_cast<uint8_t>(dev->name.high.w & 0xFF);
}

uint8_t bridgeDeviceClass(const NxCanDevice* dev) {
    return static_cast<uint8_t>(dev->name.high.fields.vehicleSystem);
}

uint8_t bridgeFunction(const NxCanDevice* dev) {
    return static_cast<uint8_t>(dev->name.high.fields.function);
}

// Accepts null, which lets the failure path in bridgeTypeDevice free a linked service that was
// never made. The module data goes first, through the function the module supplied, because the
// pointer to it is lost with the service.
void bridgeServiceFree(NxCanService* s) {
    if (s == nullptr) {
        return;
    }
    if (s->moduleData != nullptr && s->freeModuleData != nullptr) {
        s->freeModuleData(s->moduleData);
    }
    delete s;
}

// The module that publishes a device, by its NAME and registers (table in cangate_modules).
const CangateModuleRow* bridgeSelectModule(NxCanBridgeDevice* device, uint16_t* productId) {
    NxCanDevice* dev = &device->dev;
    const uint8_t cls = bridgeDeviceClass(dev);
    const uint8_t fn = bridgeFunction(dev);
    *productId = 0xFFFF;
    // For a battery the name alone does not decide the module, so the product id of its last unit
    // is read. Without any unit there is no choice to make yet and the result is null. For other
    // devices the id stays 0xFFFF.
    if (cls == CANGATE_CLASS_ELECTRICAL && fn == CANGATE_FN_BATTERY) {
        NxDevCfu* unit = bridgeLastUnit(dev);
        if (unit == nullptr) {
            return nullptr;
        }
        *productId = unit->productId;
    }
    // The first fitting row wins, so the order of the table matters: a row with a narrower
    // condition has to stand before a general one of the same class and function.
    for (const CangateModuleRow& row : cangateModuleTable()) {
        // A row with a manufacturer is matched by that alone, and just when its deviceClass is 0.
        // Such a row never falls through to the class and function tests below.
        if (row.manufacturer != 0) {
            if (dev->name.low.fields.manufacturer == row.manufacturer && row.deviceClass == 0) {
                return &row;
            }
            continue;
        }
        if (row.deviceClass != cls || row.function != fn) {
            continue;
        }
        if (row.match == CangateMatch::DeviceKind && dev->deviceKind != row.value) {
            continue;
        }
        if (row.match == CangateMatch::ProductId && *productId != row.value) {
            continue;
        }
        return &row;
    }
    return nullptr;
}

NxCanService* bridgeNewService(NxCanBridgeDevice* device, const char* format, const char* bus) {
    auto* s = new (std::nothrow) NxCanService{};
    if (s == nullptr) {
        return nullptr;
    }
    NxCanDevice* dev = &device->dev;
    char name[256];
    // The format comes from the module table, so each one there must take a string and two
    // integers in this order: bus, instance, identity. With can0, instance 3 and identity 1234,
    // the pattern %s_di%d_uc%d gives can0_di3_uc1234. The name is fixed here and does not follow a
    // later change of instance.
    std::snprintf(name, sizeof name, format, bus, bridgeDeviceInstanceOf(dev),
                  static_cast<int>(dev->name.low.fields.identity));
    s->name = name;
    s->device = device;
    // bridgeRegItemSet receives the address of regCtx as its context and finds the service through
    // this pointer. The register table in regCtx is left for the module to fill in.
    s->regCtx.service = s;
    return s;
}

// Common items, the "found" line, the root below the program root and the export.
void bridgePublish(NxCanService* s) {
    // The items are added before the export, so the service is complete when it appears on the
    // bus. A failed export ends the program with code 2, as there is no way here to run on with an
    // unpublished service.
    bridgeAddCommonItems(s);
    nxLogInfo("nxcan", "found %s", s->name.c_str());
    s->function = bridgeFunction(&s->device->dev);
    nxItemAttach(&s->root, s->name.c_str(), bridge.root);
    s->dbus = bridgeExportService(s->name.c_str(), &s->root);
    if (s->dbus == nullptr) {
        nxLogError("nxcan", "export to dbus failed -> exit");
        bridgeExitNow(2);
    }
}

// Identity values set on the primary service reach the linked service too.
void bridgeLinkCommonItems(NxCanService* s) {
    // The ctx of each primary item is made to point at its twin, which bridgeFanOut follows. Both
    // services must have been through bridgePublish before, since productNameUsed is set there.
    NxCanService* l = s->linked;
    s->productId.ctx = &l->productId;
    s->productName.ctx = &l->productName;
    s->firmwareVersion.ctx = &l->firmwareVersion;
    s->hardwareVersion.ctx = &l->hardwareVersion;
    s->deviceInstance.ctx = &l->deviceInstance;
    s->connected.ctx = &l->connected;
    s->serial.ctx = &l->serial;
    // When the module brought its own ProductName item, the link set on productName above is not
    // the one that updates travel through, so the item in use gets one too.
    if (s->productNameUsed != &s->productName) {
        s->productNameUsed->ctx = l->productNameUsed;
    }
}

// A device can belong to a service that was built for another one, such as a charger that joined a
// system. Just the device the service was built for may write its identity values, otherwise the
// members would overwrite each other.
bool bridgeIsPrimary(const NxCanBridgeDevice* device) {
    return device->service != nullptr && device->service->device == device;
}

void bridgeSetText(NxCanService* s, NxItem* item, const char* text) {
    // The text is cut to the buffer and cleaned in a copy, which leaves the strings in the device
    // entry as they were received.
    char clean[N2K_INFO_TEXT];
    std::snprintf(clean, sizeof clean, "%s", text);
    bridgeCleanText(clean);
    NxVariant v;
    nxVariantHeapStr(&v, clean);
    bridgeFanOut(s, item, &v);
}

// Moves what the protocol layers have stored in the device entry into the items. The valid bits of
// a unit are cleared once handled, so each report is used one time, while connection state and
// instance are written on every refresh. A device that is not the primary of a service still gets
// its flags handled and its model name set.
void bridgeInfoDevice(NxCanBridgeDevice* device) {
    NxCanDevice* dev = &device->dev;
    NxDevCfu* unit = bridgeLastUnit(dev);
    const bool primary = bridgeIsPrimary(device);
    NxCanService* s = primary ? device->service : nullptr;
    NxVariant v;
    if (primary) {
        uint8_t connected = 0;
        if (!(dev->flags & J1939_NMT_F_LOST)) {
            // A device without units counts as connected while it is not lost. With units, the
            // product id must be known as well; 0xFFFF means it is not.
            connected = unit == nullptr || unit->productId != 0xFFFF ? 1 : 0;
        }
        bridgeFanOut(s, &s->connected, nxVariantUn8(&v, connected));
        bridgeFanOut(s, &s->deviceInstance, nxVariantUn8(&v, bridgeDeviceInstanceOf(dev)));
    }
    if (unit != nullptr && (unit->valid & NXCAN_CFU_PRODUCT)) {
        unit->valid &= static_cast<uint8_t>(~NXCAN_CFU_PRODUCT);
        // This is the second half of the battery's typing: the first attempt only set batterySeen,
        // and the arrival of the product id now lets bridgeTypeDevice go on. The flag must still
        // be set during that call, so it is cleared afterwards.
        if (device->batterySeen) {
            bridgeTypeDevice(device);
            device->batterySeen = 0;
            // Typing may just have created the service, so s is worked out again; with the old
            // null value the product id and name would be dropped below.
            s = bridgeIsPrimary(device) ? device->service : nullptr;
        }
        if (s != nullptr && unit->productId != 0xFFFF) {
            bridgeFanOut(s, &s->productId, nxVariantUn16(&v, unit->productId));
            bridgeFanOut(s, s->productNameUsed, nxVariantStr(&v, nxProductName(unit->productId)));
        }
    }
    if (unit != nullptr && (unit->valid & NXCAN_CFU_APP)) {
        unit->valid &= static_cast<uint8_t>(~NXCAN_CFU_APP);
        // Three bytes hold the version and all of them 0xFF means not available, so the top byte
        // is masked off before the comparison.
        uint32_t version = unit->appVersion & 0xFFFFFF;
        if (s != nullptr && version != 0xFFFFFF) {
            bool set = true;
            if (unit->productId >= 0x0200 && unit->productId <= 0x0205) {
                // Early firmware of these reported its version in decimal digits.
                NxDevCfu* unit0 = nxDevUdfFindCfu(dev, 0);
                if (unit0 == nullptr) {
                    set = false;
                } else if ((unit0->appVersion & 0xFFFFFF) < 0x107 && (version & 0xF) > 9) {
                    // Adding 6 carries a hex digit above 9 into the next place, as in decimal
                    // counting: 0x10A becomes 0x110, which is shown as v1.10 instead of v1.0A. The
                    // test looks at unit 0, while the version being corrected is that of the last
                    // unit.
                    version += 6;
                }
            }
            if (set) {
                bridgeFanOut(s, &s->firmwareVersion, nxVariantUn32(&v, version));
            }
        }
    }
    if (dev->infoFlags & N2K_PRODUCT_RECEIVED) {
        if (device->hasEntry) {
            char model[N2K_INFO_TEXT];
            std::snprintf(model, sizeof model, "%s", dev->modelId);
            bridgeCleanText(model);
            nxItemSetLocal(&device->modelName, nxVariantHeapStr(&v, model));
        }
        if (s != nullptr) {
            // The serial number is the part after the first blank, so "AB 1234" gives 1234.
            // Without a blank the item is set to an invalid string instead of the whole code.
            const char* blank = std::strchr(dev->serialCode, ' ');
            if (blank == nullptr) {
                nxVariantInvalidOfTp(&v, NX_HEAP_STR);
                bridgeFanOut(s, &s->serial, &v);
            } else {
                bridgeSetText(s, &s->serial, blank + 1);
            }
            // A device with units reports its firmware version through registers, handled above.
            // The texts of the product information are used just for devices that have none, so
            // the two sources do not overwrite each other.
            if (unit == nullptr) {
                bridgeSetText(s, &s->firmwareVersion, dev->softwareVersion);
                bridgeSetText(s, &s->hardwareVersion, dev->modelVersion);
            }
        }
    }
    if (device->converterStatusCount > 0) {
        device->converterStatusCount--;
    }
}

int bridgeInstanceEntrySet(NxItem* item, void* ctx, const NxVariant* value) {
    (void)item;
    return bridgeInstanceWrite(static_cast<NxCanBridgeDevice*>(ctx), value);
}

NxDbus* bridgeDbusExport(const char* name, NxItem* root) {
    nxLogInfo("dbus_service", "export to Dbus %s", name);
    // Each call opens a connection of its own, so every service has its own one. The items are
    // registered before the name is requested, so a client that sees the name finds the items
    // behind it.
    NxDbus* dbus = nxDbusConnect(nxDbusDefaultAddress());
    if (dbus == nullptr) {
        nxLogError("dbus_service", "no dbus connection");
        return nullptr;
    }
    nxDbusItemInit(dbus, root);
    nxDbusRequestName(dbus, name);
    return dbus;
}

} // namespace

// ---- Accessors ------------------------------------------------------------------------------

NxItem* bridgeRoot(void) {
    return bridge.root;
}
NxItem* bridgeSettingsBase(void) {
    return bridge.settingsBase;
}
NxCanService* bridgeServices(void) {
    return bridge.services;
}

// A replacement has to be set before bridgeInit to catch the own service as well. While one is
// set, bridgeReset does not disconnect the handles it returned, and bridgeReset also clears the
// function itself.
void bridgeSetExport(NxCanExportFn fn) {
    bridge.exportFn = fn;
}

NxDbus* bridgeExportService(const char* name, NxItem* root) {
    return bridge.exportFn != nullptr ? bridge.exportFn(name, root) : bridgeDbusExport(name, root);
}

// Units are numbered from 0 without gaps, so the first missing index ends the search. The result
// is null when there is not even a unit 0. The counter is wider than a byte because a uint8_t
// could never reach 256 and end the loop.
NxDevCfu* bridgeLastUnit(const NxCanDevice* device) {
    NxDevCfu* last = nullptr;
    for (unsigned i = 0; i < 256; ++i) {
        NxDevCfu* unit = nxDevUdfFindCfu(device, static_cast<uint8_t>(i));
        if (unit == nullptr) {
            break;
        }
        last = unit;
    }
    return last;
}

// Replaces each byte outside printable ASCII in place, so the length stays the same. A character
// that takes two bytes in UTF-8 turns into two question marks.
void bridgeCleanText(char* text) {
    for (char* p = text; *p != 0; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c > 0x7E) {
            *p = '?';
        }
    }
}

// ---- Initialisation -------------------------------------------------------------------------

void bridgeInitItems(const char* description) {
    bridge.root = nxItemGetRoot();
    bridge.converterStatus = NxCanRxHandler{.next = nullptr,
                                            .frame = discoverConverterStatus,
                                            .reg = nullptr,
                                            .ctx = nullptr,
                                            .filter = nullptr,
                                            .linked = 0};
    // The copies are taken while linked is still 0. Copied after bridgeRxHandlerAdd, they would
    // carry linked = 1 and the add calls for them would return without doing anything.
    bridge.fluidLevel = bridge.converterStatus;
    bridge.fluidLevel.frame = discoverFluidLevel;
    bridge.generatorPhaseA = bridge.converterStatus;
    bridge.generatorPhaseA.frame = discoverGenerator;
    bridgeRxHandlerAdd(&bridge.converterStatus);
    bridgeRxHandlerAdd(&bridge.fluidLevel);
    bridgeRxHandlerAdd(&bridge.generatorPhaseA);

    char name[kTextMax + 32];
    std::snprintf(name, sizeof name, "com.rizovovodivaz.nxcan.%s", description);
    bridge.own = nxItemCreateChild(bridge.root, name);
    bridge.devices = nxItemCreateChild(bridge.own, "Devices");
    bridge.chargeVoltage = NxItem{};
    nxItemAddFmt(bridge.own, "Link/ChargeVoltage", &bridge.chargeVoltage, &kVoltFmt);
    NxVariant v;
    // The item starts as an invalid float rather than with no type, so its type is known before
    // the first value arrives.
    nxItemSetLocal(&bridge.chargeVoltage, nxVariantInvalidOfTp(&v, NX_FLOAT));
    nxItemSetTimeout(&bridge.chargeVoltage, 60);
    cangateOwnServiceItems(bridge.own, &bridge.chargeVoltage);
}

// Sets up the item tree, exports the own service and then ties the settings service into the same
// tree as a remote proxy. Each of these steps ends the program when it fails, because the address
// setting made last is needed to claim an address.
void bridgeInit(void) {
    char description[kTextMax];
    const int n = pltCanGatewayDescription(description, sizeof description);
    if (n < 0 || static_cast<size_t>(n) >= sizeof description) {
        description[sizeof description - 1] = 0;
    }
    bridgeInitItems(description);
    char ownName[kTextMax + 32];
    // This must give the same text as the name built in bridgeInitItems, since the tree was
    // created under that one and is exported under this one.
    std::snprintf(ownName, sizeof ownName, "com.rizovovodivaz.nxcan.%s", description);
    NxDbus* dbus = bridgeExportService(ownName, bridge.own);
    if (dbus == nullptr) {
        nxLogError("nxcan", "export to dbus failed -> exit");
        bridgeExitNow(2);
    }
    nxDbusSetListeningDbus(dbus);

    NxItem* proxy = nxItemCreateChild(bridge.root, NX_DBUS_SETTINGS_SERVICE);
    if (nxDbusAddRemoteService(NX_DBUS_SETTINGS_SERVICE, proxy, 1) == nullptr) {
        nxLogError("task", "nxDbusAddRemoteService failed, confstore not running?");
        pltExit(1);
    }
    char base[kTextMax + 32];
    std::snprintf(base, sizeof base, "Settings/Nxcan/%s", description);
    bridge.settingsBase = nxItemGetOrCreate(proxy, base);
    bridge.nadSetting = nxItemGetOrCreate(bridge.settingsBase, "MainInterface/Nad");
    NxVariant def;
    NxVariant min;
    NxVariant max;
    // The preferred address is 240 until a claim settles on another one, which
    // bridgeAddressWriteBack then stores. The upper limit of 251 keeps the special addresses above
    // it, such as null (254) and global (255), out of the setting.
    nxVariantUn8(&def, 240);
    nxVariantUn8(&min, 0);
    nxVariantUn8(&max, 251);
    if (bridge.nadSetting == nullptr ||
        !nxDBusAddLocalSetting(bridge.nadSetting, &def, &min, &max, 1)) {
        nxLogError("task", "nxDBusAddLocalSetting failed");
        pltExit(10);
    }
}

NxItem* bridgeNadSetting(void) {
    return bridge.nadSetting;
}

// A claim that settled on another address than the setting's writes it back, so that the next
// start claims where the device now is. The claim moves the address on a contest as well as on
// the contest window's end.
void bridgeAddressWriteBack(NxCanLocalDevice* own) {
    // Both flags are needed. An address that has changed but is not yet claimed keeps its changed
    // flag, so a later call stores it once the claim has settled.
    if (!(own->node.flags & J1939_ACL_F_CHANGED) || !(own->node.flags & J1939_ACL_F_CLAIMED)) {
        return;
    }
    // Clearing the flag first makes each change lead to one write. It is cleared even without a
    // setting item, so a device with no stored address does not come back here on every pass.
    own->node.flags &= static_cast<uint8_t>(~J1939_ACL_F_CHANGED);
    if (own->addressSetting != nullptr) {
        NxVariant v;
        nxItemSetValue(own->addressSetting, nxVariantUn8(&v, own->node.nad));
    }
}

// ---- Update pass ----------------------------------------------------------------------------

void bridgeTxFlush(void) {
    J1939Msg* msg = j1939TxPop();
    if (msg == nullptr) {
        return;
    }
    const int sent = msg->type.p.kind == J1939_MSG_FP
                         ? n2kFpSend(reinterpret_cast<N2kFp*>(msg))
                         : j1939SfSend(reinterpret_cast<J1939Sf*>(msg));
    if (!sent) {
        // A message that could not be sent goes back to the front, which keeps the order of the
        // queue. No update is scheduled then; the next regular pass tries again.
        j1939TxPushFront(msg);
        return;
    }
    pltScheduleUpdate();
    j1939TxFree(msg);
}

// Reception comes first so that replies queued by it can start to go out in the same pass. The
// protocol functions in the loop work on whichever own device is current, so ownMakeCurrent has to
// precede them and ownMainCurrent must restore the main device before the polls of the bus
// devices.
void bridgeUpdate(void) {
    bridgeRxLoop();
    bridgeTxFlush();
    j1939NmtRequestClaims();
    for (NxCanLocalDevice* d = ownDevices(); d != nullptr; d = d->next) {
        ownMakeCurrent(d);
        j1939AclUpdate();
        bridgeAddressWriteBack(d);
        n2kPgnUpdate();
    }
    ownMainCurrent();
    for (NxCanDevice* dev = j1939NmtFirst(); dev != nullptr; dev = dev->next) {
        nxDevUdfUpdate(dev);
        n2kProductInfoRequest(dev);
    }
}

void bridgeServicesUpdate(void) {
    // This list holds primary services. A linked service gets no call from here or from
    // bridgeServicesTick, so its primary's module has to do any periodic work for it.
    for (NxCanService* s = bridge.services; s != nullptr; s = s->next) {
        if (s->update != nullptr) {
            s->update(s);
        }
    }
}

void bridgeServicesTick(void) {
    for (NxCanService* s = bridge.services; s != nullptr; s = s->next) {
        if (s->tick != nullptr) {
            s->tick(s, 0);
        }
    }
}

void bridgeStackTick(void) {
    n2kFpTick();
    j1939NmtTick();
    n2kPgnTick();
    for (NxCanLocalDevice* d = ownDevices(); d != nullptr; d = d->next) {
        // The claim timers belong to one own device each, hence the switch on every round. A claim
        // can settle when its window runs out here, without any message, so the write-back is
        // checked in this place too.
        ownMakeCurrent(d);
        j1939AclTick();
        bridgeAddressWriteBack(d);
    }
    ownMainCurrent();
}

// ---- Receive ----------------------------------------------------------------------------------

namespace {
// Runs one complete message through the protocol layer and then through the frame handlers. The
// message is made current for all functions that read it and is cleared on every way out, because
// j1939NmtDevAlloc tells by it whether a claim is being received.
void bridgeHandleMessage(J1939Msg* msg, NxCanRxHandler* head) {
    j1939RxSetMsg(msg);
    NxCanDevice* sender = j1939NmtFindByAddress(j1939IdSa(msg->msgId));
    j1939NmtAlive(sender);
    bridgeRxDispatch();
    // The claim may have added the sender to the table just now.
    sender = j1939NmtFindByAddress(j1939IdSa(msg->msgId));
    // A sender that j1939NmtDevAlloc turned down is not in the table, so its messages end here
    // after the protocol work and reach no handler.
    if (sender == nullptr) {
        j1939RxSetMsg(nullptr);
        return;
    }
    NxCanBridgeDevice* device = bridgeDevice(sender);
    // The new instance is applied before the handlers run, because a charger may move to another
    // system by it and its data should then go to the right service.
    if (sender->flags & J1939_NMT_F_INSTANCE) {
        bridgeTypeDevice(device);
        bridgeInstanceChanged(device);
        sender->flags &= static_cast<uint8_t>(~J1939_NMT_F_INSTANCE);
    }
    for (NxCanRxHandler* h = head; h != nullptr; h = h->next) {
        if (h->frame != nullptr && (h->filter == nullptr || h->filter == device)) {
            // Each handler reads the message through the shared stream, so it is set back to the
            // start for every one of them.
            j1939RxRewind();
            h->frame(h->ctx, device);
        }
    }
    j1939RxSetMsg(nullptr);
}
} // namespace

void bridgeRxLoop(void) {
    J1939Sf frame{};
    while (canRead(&frame.msg)) {
        // The head is taken before the message is processed. New handlers are put in front of the
        // list, so one that is added because of this message is not called for it and first sees
        // the next one.
        NxCanRxHandler* head = bridge.handlers;
        j1939AclRxFrame(&frame.msg);
        if (!n2kIsFastPacket(&frame.msg)) {
            bridgeHandleMessage(&frame.msg, head);
        } else if (N2kFp* fp = n2kFpData(&frame)) {
            bridgeHandleMessage(&fp->msg, head);
            n2kFpRxFree(fp);
        }
    }
}

// The message is offered to each own device first, which may have to answer requests or defend its
// address, and then once to the main device, which keeps the table of bus devices. The stream is
// set back before each reader, as the one before may have moved it.
void bridgeRxDispatch(void) {
    J1939Msg* msg = j1939RxMsg();
    const uint32_t pgn = j1939IdPgn(msg->msgId);
    const uint8_t sa = j1939IdSa(msg->msgId);
    const uint8_t* d = j1939MsgDataConst(msg);
    for (NxCanLocalDevice* own = ownDevices(); own != nullptr; own = own->next) {
        ownMakeCurrent(own);
        if (!j1939RxIsForDevice(msg)) {
            continue;
        }
        j1939RxRewind();
        if (pgn == kPgnGroupFunction) {
            n2kGfRx();
        } else if (pgn == kPgnRequest && msg->length >= 3) {
            const uint8_t pf = d[1];
            // The requested PGN comes low byte first. Bytes 14 F0 01 give page 1 and 0xF014, which
            // is 126996. For a PDU1 format the low byte is no part of the PGN and is set to 0, so
            // it cannot spoil the comparison or lookup.
            const uint8_t ps = pf < J1939_PDU2_FIRST ? 0 : d[0];
            const uint8_t dp = d[2];
            const auto requested = static_cast<uint16_t>(pf << 8 | ps);
            int answered = 0;
            if (dp == 1) {
                answered = n2kPgnRequest(1, requested);
            } else if (dp == 0) {
                if (requested == (kPgnClaim & 0xFFFF)) {
                    j1939AclEvent(J1939_ACL_EV_REQUEST);
                    answered = 1;
                } else {
                    answered = n2kPgnRequest(0, requested);
                }
            }
            // A refusal goes out just for a request sent to this address. An unknown request to
            // all devices stays unanswered, since otherwise every node on the bus would reply to
            // it.
            if (!answered && j1939IdPs(msg->msgId) != J1939_ADDR_GLOBAL) {
                j1939SendNack(sa, dp, requested);
            }
        } else if (pgn == kPgnClaim) {
            j1939AclRxClaim();
            bridgeAddressWriteBack(own);
        }
    }
    ownMainCurrent();
    if (!j1939RxIsForDevice(msg)) {
        return;
    }
    j1939RxRewind();
    if (pgn == kPgnProductInfo) {
        n2kProductInfoRx();
    } else if (pgn == kPgnClaim) {
        j1939NmtData();
    } else if (pgn == NXCAN_REG_FP_PGN || pgn == NXCAN_REG_SF_PGN) {
        // The length is tested before the tag is read, as both PGNs are also used for other
        // content. Reading the tag moves the stream on, so nxCanRegRx starts right behind it.
        if (msg->length >= 2 && nxInU16Le() == NXCAN_REG_TAG) {
            nxCanRegRx();
        }
    }
}

// Adding a linked handler again does nothing; a second insertion would make the list point back
// into itself. New entries go to the front, which bridgeRxLoop relies on.
void bridgeRxHandlerAdd(NxCanRxHandler* handler) {
    if (handler->linked) {
        return;
    }
    handler->next = bridge.handlers;
    bridge.handlers = handler;
    handler->linked = 1;
}

void bridgeRxHandlerRemove(NxCanRxHandler* handler) {
    for (NxCanRxHandler** at = &bridge.handlers; *at != nullptr; at = &(*at)->next) {
        if (*at == handler) {
            *at = handler->next;
            // With next cleared, a walk that is standing on this handler ends there.
            handler->next = nullptr;
            handler->linked = 0;
            return;
        }
    }
}

// Can be called again on a linked handler to change its target: it is unlinked first, because
// overwriting its next pointer in place would cut off the rest of the list. A null filter means
// frames from every device, but no register callbacks.
void bridgeRxListen(NxCanRxHandler* handler, NxCanBridgeDevice* filter, NxCanRxFrameFn frame,
                    NxCanRxRegFn reg, void* ctx) {
    if (handler->linked) {
        bridgeRxHandlerRemove(handler);
    }
    *handler = NxCanRxHandler{
        .next = nullptr, .frame = frame, .reg = reg, .ctx = ctx, .filter = filter, .linked = 0};
    bridgeRxHandlerAdd(handler);
}

// ---- Register handlers ----------------------------------------------------------------------

void bridgeRegHandler(NxCanRegKind kind) {
    const J1939Msg* msg = j1939RxMsg();
    NxCanDevice* sender = j1939NmtFindByAddress(j1939IdSa(msg->msgId));
    if (sender == nullptr || (sender->flags & J1939_NMT_F_LOST)) {
        return;
    }
    NxIStream* in = nxInStreamCurrent();
    // The stream position is saved because every handler reads the same register payload. It is
    // put back before each call and once more at the end, for the handlers that follow in
    // nxCanRegHandlers.
    const NxIStream at = *in;
    for (NxCanRxHandler* h = bridge.handlers; h != nullptr; h = h->next) {
        // Register callbacks need an exact filter. A handler with a null filter, which does
        // receive frames, is not called here.
        if (h->reg != nullptr && h->filter == bridgeDevice(sender)) {
            *in = at;
            h->reg(h->ctx, h->filter, kind, nxCanRegId());
        }
    }
    *in = at;
}

// The device kind is one of the conditions for typing a charger and can select the module row, so
// its arrival is a reason to try again.
void bridgeKindHandler(NxCanRegKind kind) {
    if (kind != NXCAN_REG_VALUE || nxCanRegId() != NXCAN_REG_DEVICE_KIND) {
        return;
    }
    NxCanDevice* sender = j1939NmtFindByAddress(j1939IdSa(j1939RxMsg()->msgId));
    if (sender != nullptr) {
        bridgeTypeDevice(bridgeDevice(sender));
    }
}

// ---- Typing ---------------------------------------------------------------------------------

void bridgeTypeDevice(NxCanBridgeDevice* device) {
    NxCanDevice* dev = &device->dev;
    if (n2kIsOwnAddress(dev)) {
        return;
    }
    // Typed once; only the members of a charger system move between services.
    if (device->service != nullptr && device->service->function != CANGATE_FN_CHARGER) {
        return;
    }
    const uint32_t maker = dev->name.low.fields.manufacturer;
    const uint8_t cls = bridgeDeviceClass(dev);
    const uint8_t fn = bridgeFunction(dev);
    // There are three ways in: a device of the maker in the electrical or distribution class, a
    // generator set that has sent its phase data, or a tank sensor of any maker that has sent a
    // fluid level.
    const bool eligible =
        (maker == NXCAN_MANUFACTURER_CODE && dev->name.high.fields.industryGroup == 4 &&
         (cls == CANGATE_CLASS_ELECTRICAL || cls == CANGATE_CLASS_DISTRIBUTION)) ||
        (maker == CANGATE_GENSET_MANUFACTURER && device->generatorSeen) ||
        (cls == CANGATE_CLASS_DISTRIBUTION && fn == CANGATE_FN_TANK && device->tankSeen);
    if (!eligible) {
        return;
    }
    // A charger needs a recent converter status and a known kind. Without the kind,
    // bridgeSelectModule could not tell rows apart that depend on it.
    if (fn == CANGATE_FN_CHARGER &&
        (device->converterStatusCount == 0 || !(dev->udfFlags & NXCAN_UDF_KIND))) {
        return;
    }
    if (fn == CANGATE_FN_BATTERY && !device->batterySeen) {
        // The product id decides the module: the info refresh tries again when it arrives.
        device->batterySeen = 1;
        return;
    }
    // The device may already have a service or be taken in by one, for example a charger that
    // joins a system. A charger whose instance no longer equals the systemInstance of its service
    // is not stopped by the first test and is offered around again.
    for (NxCanService* s = bridge.services; s != nullptr; s = s->next) {
        if (s->device == device && (s->function != CANGATE_FN_CHARGER ||
                                    s->systemInstance == bridgeDeviceInstanceOf(dev))) {
            return;
        }
        if (cangateOfferDevice(s, device)) {
            return;
        }
    }
    // An AC input gets no service of its own. When none of the existing services took it above, it
    // waits until it is typed again.
    if (fn == CANGATE_FN_AC_INPUT) {
        return;
    }

    char bus[kTextMax];
    const int n = nxCanhwName(canGetInterface(), bus, sizeof bus);
    uint16_t productId = 0xFFFF;
    const CangateModuleRow* row = bridgeSelectModule(device, &productId);
    const char* format =
        row != nullptr ? row->serviceFormat : "com.rizovovodivaz.unknown.%s_di%d_uc%d";
    // A name that was cut off could be the same for two interfaces, so nothing is published and
    // the failure is just logged.
    if (n < 0 || static_cast<size_t>(n) >= sizeof bus) {
        nxLogError("values", "interface name too long!");
        char name[256];
        std::snprintf(name, sizeof name, format, "", bridgeDeviceInstanceOf(dev),
                      static_cast<int>(dev->name.low.fields.identity));
        nxLogInfo("nxcan", "error %s", name);
        return;
    }
    // A colon is not allowed inside a well-known D-Bus name, so can:0 becomes can_0.
    for (char* p = bus; *p != 0; ++p) {
        if (*p == ':') {
            *p = '_';
        }
    }
    NxCanService* s = bridgeNewService(device, format, bus);
    if (s == nullptr) {
        return;
    }
    NxCanService* linked = nullptr;
    bool ok = row != nullptr && row->module != nullptr && row->module->create != nullptr;
    if (ok) {
        // Set before create runs, so that the module can already find its service from the device.
        // The failure path below has to take it back before the service is freed.
        device->service = s;
        ok = row->module->create(s) != 0;
    }
    // Some devices appear as two services. The second shares the device but has its own module
    // data, and the pointers in both directions are set before its create function runs.
    if (ok && row->linkedModule != nullptr) {
        linked = bridgeNewService(device, row->linkedFormat, bus);
        ok = linked != nullptr;
        if (ok) {
            linked->primary = s;
            s->linked = linked;
            ok = row->linkedModule->create(linked) != 0;
        }
    }
    if (!ok) {
        nxLogInfo("nxcan", "error %s", s->name.c_str());
        device->service = nullptr;
        bridgeServiceFree(linked);
        bridgeServiceFree(s);
        return;
    }
    bridgePublish(s);
    if (linked != nullptr) {
        bridgePublish(linked);
        bridgeLinkCommonItems(s);
    }
    // The service joins the list last, so the update and tick functions see it complete. The
    // linked one is not entered; it hangs on its primary.
    s->next = bridge.services;
    bridge.services = s;
}

// ---- The own service's device list ----------------------------------------------------------

void bridgeDevicesEntry(NxCanBridgeDevice* device) {
    NxCanDevice* dev = &device->dev;
    if (!device->hasEntry && bridge.devices != nullptr) {
        // The entry is named after the low word of the NAME, which holds identity and manufacturer
        // but not the instance, so the entry stays the same when the instance changes.
        std::snprintf(device->entryName, sizeof device->entryName, "%08X", dev->name.low.w);
        NxItem* entry = nxItemGetOrCreateChild(bridge.devices, device->entryName);
        if (entry != nullptr) {
            NxVariant v;
            nxItemAddFmt(entry, "Instance", &device->instance, &nxVariantFmtPlain);
            nxItemSetLocal(&device->instance, nxVariantUn8(&v, bridgeDeviceInstanceOf(dev)));
            nxItemSetSetValueCallback(&device->instance, bridgeInstanceEntrySet, device);
            nxItemAddFmt(entry, "ModelName", &device->modelName, &nxVariantFmtPlain);
            device->hasEntry = 1;
        }
    }
    // Outside the test on purpose: typing is tried on every call, also when the entry exists
    // already or could not be made.
    bridgeTypeDevice(device);
}

void bridgeInstanceChanged(NxCanBridgeDevice* device) {
    if (!device->hasEntry) {
        nxLogError("values", "ignoring instance change of non-existing instance");
        return;
    }
    NxVariant v;
    nxItemSetLocal(&device->instance, nxVariantUn8(&v, bridgeDeviceInstanceOf(&device->dev)));
}

// Asks the device to change its instance with a command for its address claim and returns 1 once
// that is sent. No item is written here; the new value shows when the device claims with it and
// bridgeInstanceChanged runs.
int bridgeInstanceWrite(NxCanBridgeDevice* device, const NxVariant* value) {
    NxVariant v = *value;
    if (!nxVariantIsValid(&v) || !nxVariantIsNumeric(&v)) {
        return 0;
    }
    nxVariantToN32(&v, 0);
    const auto instance = static_cast<uint8_t>(v.value.Un32);
    if (!n2kGfCommandStart(device->dev.nad, 0, static_cast<uint16_t>(kPgnClaim))) {
        return 0;
    }
    NxVariant field;
    // The claim carries the instance as two fields, the lower three bits in field 3 and the upper
    // five in field 4. Instance 13 is sent as 5 and 1.
    n2kGfAddParam(3, nxVariantUn8(&field, instance & 0x07));
    n2kGfAddParam(4, nxVariantUn8(&field, static_cast<uint8_t>(instance >> 3)));
    n2kGfSend();
    return 1;
}

// ---- Item tables and registers --------------------------------------------------------------

namespace {
int bridgeRegItemSet(NxItem* item, void* ctx, const NxVariant* value) {
    auto* rc = static_cast<NxCanRegCtx*>(ctx);
    // The item carries no register number, so its row is found by comparing addresses: the row's
    // offset in the module data must lead to this very item. A row with register 0 ends the table.
    for (const NxCanRegRow* row = rc->table; row->reg != 0; ++row) {
        if (bridgeItemAt(rc->service->moduleData, row->offset) == item) {
            return bridgeRegWrite(rc->service, value, row);
        }
    }
    return 0;
}
} // namespace

// Module data and the register table in regCtx must be set before the call. The first loop puts
// the items into the tree; the second gives those that stand for a setting their limits, default
// and write callback.
void bridgeAddItemRows(const NxCanItemRow* rows, size_t count, NxCanService* service) {
    for (size_t i = 0; i < count; ++i) {
        const NxCanItemRow& r = rows[i];
        NxItem* item = bridgeItemAt(service->moduleData, r.offset);
        nxItemAddFmt(&service->root, r.path, item, &r.fmt);
        if (r.timeout != 0) {
            nxItemSetTimeout(item, r.timeout);
        }
        if (r.rateMs != 0) {
            nxLogInfo("nxcan", "added rate limit for %s", r.path);
            nxItemSetChangeInterval(item, r.rateMs);
        }
    }
    if (service->regCtx.table == nullptr) {
        return;
    }
    for (const NxCanRegRow* row = service->regCtx.table; row->reg != 0; ++row) {
        NxItem* item = bridgeItemAt(service->moduleData, row->offset);
        NxVariant v;
        nxItemSetMin(item, nxVariantFloat(&v, row->min));
        nxItemSetMax(item, nxVariantFloat(&v, row->max));
        nxItemSetDefault(item, nxVariantFloat(&v, row->def));
        nxItemSetSetValueCallback(item, bridgeRegItemSet, &service->regCtx);
        // A float, as the device's values will be, so that a client may write the setting
        // before the device has reported it.
        if (!nxItemIsValid(item)) {
            nxItemSetLocal(item, nxVariantInvalidOfTp(&v, NX_FLOAT));
        }
    }
}

int bridgeRegWrite(NxCanService* service, const NxVariant* value, const NxCanRegRow* row) {
    if (service->device == nullptr) {
        return 0;
    }
    // A row's lock function can refuse a write, depending on the module's state or the value. A
    // nonzero result means refused.
    if (row->lock != nullptr && row->lock(service->moduleData, value, row)) {
        return 0;
    }
    NxVariant v = *value;
    if (!nxVariantIsValid(&v) || !nxVariantIsNumeric(&v)) {
        return 0;
    }
    // All checks on the value stand before this call, so a rejected write leaves no half-built
    // message. The value written further down goes into the message opened here.
    if (!nxCanRegTxStart(service->device->dev.nad, static_cast<uint16_t>(row->reg), 0)) {
        return 0;
    }
    nxVariantToFloat(&v);
    if (row->scale != nullptr) {
        // The inverse of the scaling in bridgeRegValue. With factor 0.01 and offset 0, a setting
        // of 14.4 goes out as 1440 and comes back as 14.4, so both places must change together.
        v.value.Float = (v.value.Float - row->scale->offset) / row->scale->factor;
        // 13.2 / 0.1 comes out as 131.99999 in floats: a quotient that misses a whole number
        // only by that error counts as the whole number, before the truncation.
        const float whole = std::nearbyint(v.value.Float);
        if (std::fabs(v.value.Float - whole) < 1e-3f) {
            v.value.Float = whole;
        }
    }
    nxVariantFromFloat(&v, row->type);
    nxOutVariantLe(&v);
    j1939SfTxEnd();
    return 1;
}

// Decodes the current register payload into the item of the first row with that number; registers
// that are not in the table are ignored. The table must not be null and has to end with a row of
// register 0.
void bridgeRegValue(const NxCanRegRow* table, uint16_t reg, void* moduleData) {
    for (const NxCanRegRow* row = table; row->reg != 0; ++row) {
        if (row->reg != reg) {
            continue;
        }
        NxVariant v{};
        v.type.tp = row->type;
        const NxIStream* in = nxInStreamCurrent();
        const unsigned need = row->type == NX_UN8 ? 1 : 2;
        // A payload that is too short makes the item invalid rather than leaving the old value,
        // which would look current.
        if (nxInBytesLeft() < need || in == nullptr) {
            nxVariantInvalidOfTp(&v, row->type);
        } else {
            nxInVariantLe(&v);
            if (nxVariantIsValid(&v) && row->scale != nullptr) {
                nxVariantToFloat(&v);
                v.value.Float = v.value.Float * row->scale->factor + row->scale->offset;
            } else if (nxVariantIsValid(&v)) {
                // Items of register rows hold floats, as their limits do.
                nxVariantToFloat(&v);
            }
        }
        // Set even when the device sent its not-available pattern, so the item then becomes
        // invalid.
        nxItemSetLocal(bridgeItemAt(moduleData, row->offset), &v);
        return;
    }
}

void bridgeFanOut(NxCanService* service, NxItem* item, const NxVariant* value) {
    // The ctx of an item is a twin just when the service has a linked one. In other services it
    // may serve another purpose, so it must not be followed there.
    NxItem* other = service->linked != nullptr ? static_cast<NxItem*>(item->ctx) : nullptr;
    if (other != nullptr) {
        NxVariant copy = *value;
        // A plain copy of the variant would leave both items with the same heap buffer, so the
        // string is duplicated for the twin.
        if (copy.type.tp == NX_HEAP_STR && copy.value.Ptr != nullptr) {
            nxVariantHeapStr(&copy, static_cast<const char*>(value->value.Ptr));
        }
        nxItemSetLocal(other, &copy);
    }
    nxItemSetLocal(item, value);
}

// Ends the program with code 1 after unlinking the service, so callers must not expect to come
// back. The service is not freed, as the process is about to end.
[[noreturn]] void bridgeServiceRemove(NxCanService* service) {
    for (NxCanService** at = &bridge.services; *at != nullptr; at = &(*at)->next) {
        if (*at == service) {
            *at = service->next;
            break;
        }
    }
    nxLogInfo("nxcan", "Removing %s", service->name.c_str());
    nxLogError("nxcan", "Removing dbus services currently not supported: exit");
    bridgeExitNow(1);
}

// ---- Info refresh ---------------------------------------------------------------------------

void bridgeInfoTick(void) {
    if (bridge.infoCountdown > 0) {
        bridge.infoCountdown--;
        return;
    }
    // The countdown starts at 0, so the first call refreshes at once. It is then set to 19, the
    // next 19 calls count down, and the one after that refreshes again: one in twenty.
    bridge.infoCountdown = kInfoTicks - 1;
    for (NxCanDevice* dev = j1939NmtFirst(); dev != nullptr; dev = dev->next) {
        bridgeInfoDevice(bridgeDevice(dev));
    }
}

// ---- J1939 hooks ----------------------------------------------------------------------------

J1939Msg* j1939TxAlloc(int kind) {
    if (kind == J1939_MSG_SF) {
        J1939Sf* sf = j1939SfTxAllocClaimed();
        return sf != nullptr ? &sf->msg : nullptr;
    }
    if (kind == J1939_MSG_FP) {
        N2kFp* fp = n2kFpTxAlloc();
        return fp != nullptr ? &fp->msg : nullptr;
    }
    return nullptr;
}

// The casts back to the frame types rely on msg being the first member of both, since j1939TxAlloc
// handed out its address. Other kinds are ignored, matching the null that j1939TxAlloc returns for
// them.
void j1939TxFree(J1939Msg* msg) {
    const int kind = msg->type.w & 7;
    if (kind == J1939_MSG_SF) {
        j1939SfTxFree(reinterpret_cast<J1939Sf*>(msg));
    } else if (kind == J1939_MSG_FP) {
        n2kFpTxFree(reinterpret_cast<N2kFp*>(msg));
    }
}

void j1939RxFree(J1939Msg* msg) {
    if (msg->type.p.kind == J1939_MSG_FP) {
        n2kFpRxFree(reinterpret_cast<N2kFp*>(msg));
    } else {
        j1939SfRxFree(reinterpret_cast<J1939Sf*>(msg));
    }
}

// Decides which senders are tracked at all: devices of the two makers and those of the
// distribution class in industry group 4. Null keeps a device out of the table, so its messages
// reach no handler.
NxCanDevice* j1939NmtDevAlloc(const J1939Name* name) {
    const bool maker = name->low.fields.manufacturer == NXCAN_MANUFACTURER_CODE ||
                       name->low.fields.manufacturer == CANGATE_GENSET_MANUFACTURER;
    const bool sensor = name->high.fields.vehicleSystem == CANGATE_CLASS_DISTRIBUTION &&
                        name->high.fields.industryGroup == 4;
    if (!maker && !sensor) {
        return nullptr;
    }
    // The own devices' claims come back through the loopback: they are no bus devices.
    const J1939Msg* claim = j1939RxMsg();
    if (claim != nullptr) {
        for (NxCanLocalDevice* d = ownDevices(); d != nullptr; d = d->next) {
            if (j1939NameCompare(&d->node.name, name) == 0) {
                return nullptr;
            }
        }
    }
    // Entries live as long as the program: the table keeps pointers to them, and the store
    // keeps them reachable when the table is started over.
    static auto* store = new std::vector<NxCanBridgeDevice*>();
    auto* device = new (std::nothrow) NxCanBridgeDevice{};
    if (device == nullptr) {
        return nullptr;
    }
    store->push_back(device);
    // The entry handed out is the dev member of a NxCanBridgeDevice, so bridgeDevice can lead from
    // a table entry back to the bridge's own data.
    return &device->dev;
}

// The request flags mark what bridgeUpdate should ask the new device for in its next passes. They
// are set before typing, which cannot finish for a battery until those answers arrive.
void j1939NmtDevAdded(NxCanDevice* entry) {
    entry->udfFlags |= NXCAN_UDF_REQUEST;
    entry->requestFlags |= N2K_PRODUCT_REQUEST;
    bridgeDevicesEntry(bridgeDevice(entry));
}

// bridgeKindHandler stands behind nxDevUdfRegRx because typing reads the kind stored in the device
// entry and the handler does not store it itself. The null entry ends the table.
const NxCanRegHandler nxCanRegHandlers[] = {bridgeRegHandler, nxDevUdfRegRx, nxTunnelRegRx,
                                            bridgeKindHandler, nullptr};

void bridgeReset(void) {
    NxCanService* s = bridge.services;
    while (s != nullptr) {
        NxCanService* next = s->next;
        // The linked service goes before its primary, whose linked pointer is needed to find it.
        // Next was read beforehand because s is freed inside this loop.
        for (NxCanService* one : {s->linked, s}) {
            if (one == nullptr) {
                continue;
            }
            if (one->dbus != nullptr && bridge.exportFn == nullptr) {
                nxDbusDisconnect(one->dbus);
            }
            // Items such as productId are members of the service, so the tree has to let go of
            // them before the service is deleted.
            nxItemRemoveTree(&one->root);
            bridgeServiceFree(one);
        }
        s = next;
    }
    if (bridge.own != nullptr) {
        nxItemRemoveTree(bridge.own);
    }
    // This empties the handler list without resetting the linked marks of handlers owned by
    // others; the three embedded ones are cleared with it. The export function is dropped too and
    // must be set again before a new start.
    bridge = Bridge{};
}
