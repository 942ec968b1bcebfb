// The service: link and bridge wiring, identification, the common items, the export on
// D-Bus and the exits.
#include "dirgate_service.hpp"

#include "plt/nx_log.hpp"
#include "plt/nx_product.hpp"
#include "plt/nx_serial.hpp"
#include "plt/plt.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"

#include <cstdio>
#include <cstring>

namespace {

// Carries a device from raw serial bytes to a D-Bus service. Bytes enter through dgServiceRxBytes,
// the link's callbacks hand values, replies and state changes to the bridge, and the store reports
// changed registers to onRegister, which passes them on to the device kind. The first identified
// state makes publish build the item tree below the program root; dgServiceExport then puts it on
// the bus. dgServiceInit has to run before bytes or ticks arrive, and dgServiceTick is meant to be
// called every 50 ms, since timeouts are counted in its calls. A lost link or a protocol fault is
// not recovered here but ends the process.
constexpr const char* kModService = "service";
constexpr const char* kModValues = "values";

size_t formatProductId(const NxVariant* v, const void*, char* buffer, size_t size) {
    if (!nxVariantIsValid(v)) {
        return static_cast<size_t>(std::snprintf(buffer, size, "---"));
    }
    NxVariant n = *v;
    nxVariantToN32(&n, 1);
    return static_cast<size_t>(std::snprintf(buffer, size, "0x%X", n.value.Un32));
}

size_t formatFirmware(const NxVariant* v, const void*, char* buffer, size_t size) {
    if (!nxVariantIsValid(v)) {
        return static_cast<size_t>(std::snprintf(buffer, size, "---"));
    }
    NxVariant n = *v;
    nxVariantToN32(&n, 1);
    // The version is read as hex digits: 0x0118 has no major byte in bits 16 to 23 and prints as
    // v1.18, while 0x010203 prints as v1.02.03. Bits 24 to 31 are ignored.
    const uint32_t f = n.value.Un32;
    const unsigned major = (f >> 16) & 0xFF;
    if (major != 0) {
        return static_cast<size_t>(
            std::snprintf(buffer, size, "v%X.%02X.%02X", major, (f >> 8) & 0xFF, f & 0xFF));
    }
    return static_cast<size_t>(std::snprintf(buffer, size, "v%X.%02X", (f >> 8) & 0xFF, f & 0xFF));
}

DgService* ownerOf(void* owner) {
    return static_cast<DgService*>(owner);
}

void setText(NxItem* item, const char* text) {
    NxVariant v{};
    nxItemSetLocal(item, nxVariantHeapStr(&v, text));
}

void addCommonItems(DgService* s) {
    NxItem* root = &s->root;
    nxItemAdd(root, "ProductName", &s->productName);
    nxItemAdd(root, "HardwareVersion", &s->hardwareVersion);
    nxItemAdd(root, "DeviceInstance", &s->deviceInstance);
    nxItemAdd(root, "Connected", &s->connected);
    nxItemAdd(root, "ProductId", &s->productId);
    nxItemSetFormat(&s->productId, formatProductId, nullptr);
    nxItemAdd(root, "FirmwareVersion", &s->firmwareVersion);
    nxItemSetFormat(&s->firmwareVersion, formatFirmware, nullptr);
    nxItemAdd(root, "Serial", &s->serial);
}

void rootRemoved(NxItem*) {
    nxLogInfo(kModValues, "Stopping service.");
    pltExit(131);
}

const char* connectionText(int portNumber) {
    if (portNumber >= 0 && portNumber <= 255) {
        return "CAN";
    }
    // Numbers from 0 to 255 have already returned, so this range is really 256 to 287: 260 gives
    // NX.Direct, while 288 and the -1 of a port without an instance give USB.
    if (portNumber >= 0 && portNumber <= 287) {
        return "NX.Direct";
    }
    return "USB";
}

// The device is known: the service takes shape and goes below the program root, which
// exports it.
void publish(DgService* s) {
    const auto id = static_cast<uint32_t>(s->link.productId);
    addCommonItems(s);
    NxVariant v{};
    nxItemSetLocal(&s->productId, nxVariantUn32(&v, id));
    const char* name = nxProductName(id);
    if (name != nullptr) {
        nxItemSetLocal(&s->productName, nxVariantStr(&v, name));
    } else {
        char text[40];
        std::snprintf(text, sizeof(text), "Unknown product (0x%04X)", id);
        setText(&s->productName, text);
    }
    dgItemSetInt(&s->connected, 1);
    // The kind and the product id have to be set before init, because the register updates that
    // follow from its fetches read both.
    s->kind = dgKindFor(id);
    s->productIdSeen = static_cast<int32_t>(id);
    if (s->kind->ops->init != nullptr) {
        s->kind->ops->init(s, id);
    }
    nxItemSetLocal(&s->deviceInstance, &s->instance);
    const char* prefix =
        s->kind->ops->serviceName != nullptr ? s->kind->ops->serviceName(id) : s->kind->prefix;
    std::snprintf(s->rootName, sizeof(s->rootName), "%s.%s", prefix, s->uniquePart);
    nxItemAttach(&s->root, s->rootName, nullptr);
    // Adding the child triggers the program root's child-added callback, which calls
    // dgServiceExport; the root name and the published flag must be final by then.
    s->published = 1;
    nxItemAddChild(s->programRoot, &s->root);
}

void onState(uint8_t state, void* owner) {
    DgService* s = ownerOf(owner);
    nd2nxtiStateChange(&s->bridge, state);
    if (state == ND_LINK_IDENTIFIED) {
        // A device is published once per process. A second identification means the items may
        // describe another product, so the process exits rather than rebuild the tree.
        if (s->published == 0) {
            s->identified = 1;
            publish(s);
            return;
        }
        nxLogError(kModService, "New connected product identified");
        dgServiceExitStep(s);
    }
    if (s->published != 0) {
        nxLogError(kModService, "connection lost");
        dgServiceExitStep(s);
    }
}

void onSend(const uint8_t* bytes, size_t length, void* owner) {
    DgService* s = ownerOf(owner);
    nxLogInfo(kModService, "%p: sending %d %.*s", static_cast<void*>(s), static_cast<int>(length),
              static_cast<int>(length > 0 ? length - 1 : 0), reinterpret_cast<const char*>(bytes));
    if (s->write != nullptr) {
        s->write(s, bytes, length);
    }
}

void onTextValue(uint16_t id, const void* value, uint32_t type, void* owner) {
    nd2nxtiTextValue(&ownerOf(owner)->bridge, id, value, type);
}

void onHexReply(uint16_t id, const uint8_t* data, uint8_t length, uint8_t flags, int async,
                void* owner) {
    nd2nxtiHexReply(&ownerOf(owner)->bridge, id, data, length, flags, async);
}

void onHexEvent(NdHexEvent event, void* owner) {
    nd2nxtiHexEvent(&ownerOf(owner)->bridge, event);
    switch (event) {
    case NdHexBusy:
        nxLogError(kModService, "Received a hexBusy. This is an error in the application. "
                                "Exiting...");
        pltExit(134);
    case NdHexTxBufferOverflow:
        nxLogError(kModService, "Received a NdHexTxBufferOverflow. Exiting...");
        pltExit(136);
    case NdHexSetTypeUnsupported:
        nxLogError(kModService, "Received a NdHexSetTypeUnsupported. Exiting...");
        pltExit(135);
    default:
        break;
    }
}

void onBridgeError(int error, void*) {
    nxLogError(kModService, "Received a ndNxtiError %d. Exiting...", error);
    pltExit(140);
}

void onSerial(DgService* s, const uint8_t* serial) {
    char text[NXTI_SERIAL_SIZE] = {};
    // One byte less than the buffer is copied, so the zeroed last byte ends the string even if the
    // device's serial fills the field.
    std::memcpy(text, serial, NXTI_SERIAL_SIZE - 1);
    // The first serial is accepted because serialPublished is still empty; the same one again
    // passes, and a different one means another device and ends the process.
    if (s->serialPublished[0] != 0 && std::memcmp(s->serialPublished, text, sizeof(text)) != 0) {
        nxLogError(kModService, "Serial number changed from %s to %s", s->serialPublished, text);
        dgServiceExitStep(s);
    }
    std::memcpy(s->serialPublished, text, sizeof(text));
    setText(&s->serial, text);
}

// The application's subscription to the store: every register that changed.
void onRegister(void* ctx, uint16_t id, const void* raw, int valid) {
    DgService* s = static_cast<DgService*>(ctx);
    const uint8_t type = nxtiType(&s->store, id);
    const NxVariant value = dgStoreValue(&s->store, id);
    if (id == ND_REG_FIRMWARE) {
        // An invalid reading marks the item invalid, but s->firmware keeps the last known version
        // for the code that depends on it.
        if (nxVariantIsValid(&value)) {
            s->firmware = static_cast<int32_t>(value.value.Un32);
        }
        nxItemSetLocal(&s->firmwareVersion, &value);
    } else if (id == NXTI_REG_SERIAL) {
        if (valid != 0 && type == NXTI_PTR && raw != nullptr) {
            onSerial(s, static_cast<const uint8_t*>(raw));
        }
    }
    // There is no kind until publish has run, so earlier registers get no further than the common
    // items. The firmware is stored above before this call because a kind's update may read it.
    if (s->kind != nullptr && s->kind->ops->itemUpdate != nullptr) {
        s->kind->ops->itemUpdate(s, id, &value, raw, type, valid);
    }
}

void writeToPort(DgService* s, const uint8_t* bytes, size_t length) {
    if (s->port != nullptr) {
        nxSerialWrite(s->port, bytes, length);
    }
}

} // namespace

int dgUniquePart(const char* path, int instanceOption, const NxVariant* portId, char* out,
                 size_t size, NxVariant* instance) {
    if (instanceOption < 0) {
        // The first tty in the path starts the name: /dev/ttyUSB0 gives ttyUSB0.
        const char* tty = std::strstr(path, "tty");
        if (tty == nullptr) {
            nxLogError("task", "uuuhh expected tty to be in the serial port");
            return -2;
        }
        if (std::strlen(tty) >= size) {
            nxLogError("task", "out of memory....");
            return -3;
        }
        std::strcpy(out, tty);
        *instance = *portId;
    } else {
        const int n = std::snprintf(out, size, "instance%u", static_cast<unsigned>(instanceOption));
        if (n < 0 || static_cast<size_t>(n) >= size) {
            return 50;
        }
        nxVariantUn16(instance, static_cast<uint16_t>(instanceOption));
    }
    // The instance copied from the port may be invalid; the caller then has to supply a number
    // through the option.
    if (!nxVariantIsValid(instance)) {
        nxLogError("task", "failed to determine an unique number, see --dbus-instance");
        return 60;
    }
    nxLogInfo("task", "using %s as unique service part", out);
    return 0;
}

void dgServiceInit(DgService* s, NxItem* programRoot, const char* uniquePart,
                   const NxVariant* instance, int portNumber) {
    // The callbacks test write, kind, published and serialPublished, which are not cleared here,
    // so the service must be handed over zeroed, apart from a write function set in advance.
    s->productIdSeen = -1;
    s->firmware = -1;
    s->programRoot = programRoot;
    s->uniquePart = uniquePart != nullptr ? strdup(uniquePart) : nullptr;
    s->instance = *instance;
    s->portNumber = portNumber;
    if (s->write == nullptr) {
        s->write = writeToPort;
    }
    ndLinkInit(&s->link, s);
    std::memset(&s->store, 0, sizeof(s->store));
    nd2nxtiInit(&s->bridge, s, &s->link, &s->store);
    ndLinkSetCallback(&s->link, onSend);
    ndLinkSetCallback(&s->link, onState);
    ndLinkSetCallback(&s->link, onTextValue);
    ndLinkSetCallback(&s->link, onHexReply);
    ndLinkSetCallback(&s->link, onHexEvent);
    nd2nxtiSetErrorCallback(&s->bridge, onBridgeError);
    s->subscriber = nxtiFreeSubscriber(&s->store);
    if (nxtiSubscribe(&s->store, s->subscriber, onRegister, s) == 0) {
        nxLogError(kModService, "Connecting nxti subscriber failed. Exiting...");
        pltExit(133);
    }
    nxtiSubscribeAll(&s->store, s->subscriber);
}

void dgServiceRxBytes(DgService* s, const uint8_t* bytes, size_t length) {
    ndLinkRxBytes(&s->link, bytes, length);
}

void dgServiceSetConnectTimeout(DgService* s, int seconds) {
    // Ticks come 20 to the second, so 60 seconds become 1200 ticks; 0 leaves the timeout off.
    s->connectTicks = static_cast<int64_t>(seconds) * 20;
}

void dgServiceTick(DgService* s) {
    // The link is ticked on every other call, beginning with the first, so each 100 ms, while the
    // kind is ticked each 50 ms.
    s->tickPhase ^= 1;
    if (s->tickPhase != 0) {
        ndLinkTick(&s->link);
    }
    if (s->kind != nullptr && s->kind->ops->tick != nullptr) {
        s->kind->ops->tick(s, 0);
    }
    nxItemTick(s->programRoot);
    // Counting stops at 0, so the exit is tied to the step from 1 to 0; dgServiceExport clears the
    // counter once the bus is there.
    if (s->connectTicks > 0 && --s->connectTicks == 0) {
        nxLogError(kModValues, "timeout connecting device");
        pltExit(129);
    }
}

void dgServiceExport(DgService* s) {
    nxItemSetRemoveCallback(&s->root, rootRemoved);
    NxVariant v{};
    nxItemCreate(&s->root, "Mgmt/ProcessName", nxVariantStr(&v, pltProgName()));
    nxItemCreate(&s->root, "Mgmt/ProcessVersion", nxVariantStr(&v, DG_VERSION));
    nxItemCreate(&s->root, "Mgmt/Connection", nxVariantStr(&v, connectionText(s->portNumber)));
    s->dbus = nxDbusGetDefault();
    if (s->dbus == nullptr) {
        nxLogError(kModValues, "connected to dbus failed");
        pltExit(-4);
    }
    s->connectTicks = 0;
    // The tree goes to the bus before the name is requested, so a client that sees the name can
    // find the items.
    nxDbusItemInit(s->dbus, &s->root);
    nxDbusRequestName(s->dbus, s->rootName);
    nxLogInfo(kModValues, "connected to dbus (%s)", s->rootName);
}

void dgServiceExitStep(DgService* s) {
    dgItemSetInt(&s->connected, 0);
    // onSerial can get here before identification, when there is still no kind to call.
    if (s->kind != nullptr && s->kind->ops->beforeExitFirst != nullptr) {
        s->kind->ops->beforeExitFirst(s);
    }
    if (s->kind != nullptr && s->kind->ops->beforeExitSecond != nullptr) {
        s->kind->ops->beforeExitSecond(s);
    }
    pltExit(130);
}
