// A program on the skeleton that publishes a fixed item tree, for the end-to-end tests of the
// item export and for trying clients by hand:
//   dbus_publisher --dbus unix:path=/tmp/bus [--name com.rizovovodivaz.e2etest]
//
//   Dc/0/Voltage            float 12.5, text "12.50V"
//   Dc/0/Current            float, invalid
//   Settings/Setpoint       float 20 within 0..50, default 25; a set is accepted inside the limits
//   Settings/Byte           un8 7, no set callback: the item takes whatever is sent
//   Settings/Name           heap text "Battery"
//   Device/Text             a device text with bytes that are no UTF-8
//   Throttled               sn32 0, changes signalled at most every 250 ms
//   Timeout                 sn32 1, invalid when not set again within a second
//   Interfaces/Ql2/Tunnel   tunnel item, server end: opens, echoes data back, closes

#include "io/nx_remote_dev.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_item.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string serviceName = "com.rizovovodivaz.e2etest";
NxItem publisherRoot;
NxRemoteDev tunnel;

constexpr NxVariantFmt fmtSetpoint{.decimals = 1, .unit = "A"};

constexpr auto flt = nxVariantOfFloat;

constexpr auto sn32 = nxVariantOfSn32;

// Accepts a number within the item's limits, stored as a float.
int setWithinLimits(NxItem* item, void*, const NxVariant* value) {
    NxVariant v = *value;
    if (!nxVariantIsNumeric(&v) || !nxVariantIsValid(&v))
        return 0;
    nxVariantToFloat(&v);
    NxVariant lo, hi;
    nxItemGetMin(item, &lo);
    nxItemGetMax(item, &hi);
    if (v.value.Float < lo.value.Float || v.value.Float > hi.value.Float)
        return 0;
    nxItemSetLocal(item, &v);
    return 1;
}

size_t setpointDescription(NxItem*, char* buffer, size_t size) {
    return static_cast<size_t>(std::snprintf(buffer, size, "Charge current setpoint"));
}

// The server end of the tunnel: every open is accepted, data comes back as it went out.
void tunnelRx(NxRemoteDev* dev, uint8_t command, const NxVariant*, const uint8_t* payload,
              uint8_t n) {
    switch (command) {
    case NX_REMOTE_DEV_MSG_OPEN:
        nxRemoteDevOpenResponse(dev, 0);
        break;
    case NX_REMOTE_DEV_MSG_DATA:
        if (payload != nullptr)
            nxRemoteDevSendToClient(dev, payload, n);
        break;
    case NX_REMOTE_DEV_MSG_CLOSE:
        nxRemoteDevCloseResponse(dev);
        break;
    default:
        break;
    }
}

void buildTree(NxItem* root) {
    NxVariant v{};
    nxItemCreateFmt(root, "Dc/0/Voltage", nxVariantFloat(&v, 12.5f), &nxVariantFmtVolts2);
    nxItemCreateFmt(root, "Dc/0/Current", nxVariantInvalidOfTp(&v, NX_FLOAT), &nxVariantFmtAmps1);

    NxItem* setpoint =
        nxItemCreateFmt(root, "Settings/Setpoint", nxVariantFloat(&v, 20), &fmtSetpoint);
    NxVariant lo = flt(0), hi = flt(50), def = flt(25);
    nxItemSetMin(setpoint, &lo);
    nxItemSetMax(setpoint, &hi);
    nxItemSetDefault(setpoint, &def);
    nxItemSetSetValueCallback(setpoint, setWithinLimits, nullptr);
    nxItemSetDescriptionCallback(setpoint, setpointDescription);

    nxItemCreate(root, "Settings/Byte", nxVariantUn8(&v, 7));
    nxItemCreateFmt(root, "Settings/Name", nxVariantHeapStr(&v, "Battery"), &nxVariantFmtPlain);
    static const char deviceText[] = "Bat\xff"
                                     "ery \xc3(";
    nxItemCreateFmt(root, "Device/Text", nxVariantStr(&v, deviceText), &nxVariantFmtPlain);

    NxItem* throttled = nxItemCreate(root, "Throttled", nxVariantSn32(&v, 0));
    nxItemSetChangeInterval(throttled, 250);
    NxItem* timeout = nxItemCreate(root, "Timeout", nxVariantSn32(&v, 1));
    nxItemSetTimeout(timeout, 1);
    NxVariant one = sn32(1);
    nxItemSetLocal(timeout, &one); // starts the countdown

    NxItem* tunnelItem = nxItemGetOrCreate(root, "Interfaces/Ql2/Tunnel");
    nxRemoteDevItemInit(&tunnel, tunnelItem, NX_REMOTE_DEV_SERVER);
    nxRemoteDevSetRxCallback(&tunnel, tunnelRx, nullptr);
}

const char* version() {
    return "1.00";
}

constexpr PltOpt commonOptions[] = {PLT_OPT_HELP,      PLT_OPT_VERBOSE, PLT_OPT_LOG_BEFORE,
                                    PLT_OPT_LOG_AFTER, PLT_OPT_VERSION, PLT_OPT_BANNER,
                                    PLT_OPT_DBUS,      PLT_OPT_END};
constexpr PltHelp helpEntries[] = {PLT_HELP_BANNER,     PLT_HELP_DBUS,      PLT_HELP_HELP,
                                   PLT_HELP_LOG_BEFORE, PLT_HELP_LOG_AFTER, PLT_HELP_VERBOSE,
                                   PLT_HELP_VERSION,    PLT_HELP_END};

} // namespace

const struct option taskOptions[] = {{"name", required_argument, nullptr, 'n'}, {}};

const PltProgram pltProgram = {
    .commonOptions = commonOptions,
    .helpEntries = helpEntries,
    .flags = 0,
    .version = version,
    .dbusSetEventBase = nxDbusSetEventBase,
    .dbusSetAddress = nxDbusSetDefaultAddress,
    .parseCommandLine = nullptr,
    .openLink = nullptr,
    .portOpen = nullptr,
};

void taskInit() {
    NxDbus* dbus = nxDbusGetDefault();
    if (dbus == nullptr) {
        nxLogError("dbus", "connection error, giving up");
        pltExit(10);
    }
    buildTree(&publisherRoot);
    nxDbusItemInit(dbus, &publisherRoot);
    if (!nxDbusRequestName(dbus, serviceName.c_str()))
        pltExit(11);
    nxLogInfo("dbus", "published %s", serviceName.c_str());
}

void taskUpdate() {
    nxDbusPoll(nxDbusGetDefault());
}

void taskTick() {
    nxItemTick(&publisherRoot);
}

void taskUsage(const char* argv0) {
    std::printf("%s [OPTIONS]\n  --name <service>\n   The bus name to publish the items under "
                "(default %s).\n\n",
                argv0, serviceName.c_str());
    pltCommonUsage();
}

int taskOption(int value) {
    if (value != 'n')
        return 0;
    serviceName = pltOptArg();
    return 1;
}

int taskArguments(int count, char**) {
    return pltNoArguments(count);
}
