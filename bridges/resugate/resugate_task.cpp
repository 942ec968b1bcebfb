/*
 * Publishes a CAN battery as a D-Bus battery service and sends it keep-alive frames. taskInit
 * builds the item tree and requests the stored product id; taskUpdate feeds frames to resuDecode,
 * which writes values into the items even while no service is open. An alarm frame, or a maker
 * text that contradicts the current product, leads to resuRegister, which needs a valid setting
 * and settles product, flags and name. taskTick sends the keep-alives those flags select and
 * counts dataTimeout down; when it runs out, resuUnregister closes the service until it is
 * registered again. The functions share the static state.
 */
#include "bridges/resugate/resugate_task.hpp"

#include "bridges/bridge_items.hpp"
#include "bridges/resugate/resugate_names.hpp"
#include "canhw/canhw.hpp"
#include "io/nx_stream.hpp"
#include "nmea2k/n2k_field.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_product.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "types/nx_dbus_item.hpp"
#include "types/nx_dbus_item_consumer.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>

namespace {

constexpr const char* kBatteryRootId = "com.novaneenergy.producer";
constexpr const char* kConsumerRootId = "com.novaneenergy.consumer";
constexpr const char* kServicePrefix = "com.rizovovodivaz.battery.";
// At most this much of the interface name goes into the service name.
constexpr size_t kServiceNameElementMax = 31;

// The battery's identifiers.
enum : uint32_t {
    RESU_ID_LIMITS = 0x351,
    RESU_ID_SOC = 0x355,
    RESU_ID_MEASUREMENTS = 0x356,
    RESU_ID_ALARMS16 = 0x359,
    RESU_ID_ALARMS32 = 0x35A,
    RESU_ID_MANUFACTURER = 0x35E,
    RESU_ID_FIRMWARE = 0x35F,
    RESU_ID_NAME1 = 0x370,
    RESU_ID_NAME2 = 0x371,
    // Keep-alives of the inverter side.
    RESU_ID_KEEPALIVE = 0x305,
    RESU_ID_KEEPALIVE2 = 0x306,
};

// Bit positions that 0x359 reports; the others are cleared by it.
constexpr uint16_t kAlarm16Mask = 0x199E;
// "PN" in bytes 5-6 of 0x359 marks a Pylontech battery.
constexpr uint16_t kPylontechMark = 0x4E50;

// The alarm items with a path, by bit position.
struct AlarmPath {
    // Both the index into state.alarms and the bit number in the words of 0x359.
    int position;
    const char* path;
};
// Positions absent here, such as 0, 9 and 10, keep their item in state.unpublished. Positions 5
// and 6 lie outside kAlarm16Mask, so only 0x35A can raise them.
constexpr AlarmPath kAlarmPaths[] = {
    {.position = 1, .path = "Alarms/HighVoltage"},
    {.position = 2, .path = "Alarms/LowVoltage"},
    {.position = 3, .path = "Alarms/HighTemperature"},
    {.position = 4, .path = "Alarms/LowTemperature"},
    {.position = 5, .path = "Alarms/HighChargeTemperature"},
    {.position = 6, .path = "Alarms/LowChargeTemperature"},
    {.position = 7, .path = "Alarms/HighDischargeCurrent"},
    {.position = 8, .path = "Alarms/HighChargeCurrent"},
    {.position = 11, .path = "Alarms/InternalFailure"},
    {.position = 12, .path = "Alarms/CellImbalance"},
};

// 2-bit fields of 0x35A in order, and the bit position each one reports (-1: skipped).
constexpr int kAlarm32Positions[RESU_ALARM_POSITIONS] = {
    -1, 1, 2, 3, 4, 5, 6, 7, 8, -1, -1, 11, 12, -1, -1, -1,
};

ResuState state;

// The high byte is the major number and the low byte the minor, both in decimal: 0x0411 prints as
// v4.17. The result is the length snprintf reports, which can exceed what fitted into the buffer.
size_t resuFmtVersion(const NxVariant* value, const void*, char* buffer, size_t size) {
    if (!nxVariantIsValid(value) || value->type.tp != NX_UN16)
        return static_cast<size_t>(std::snprintf(buffer, size, "%s", ""));
    const int n =
        std::snprintf(buffer, size, "v%d.%d", value->value.Un16 >> 8, value->value.Un16 & 0xFF);
    return n < 0 ? 0 : static_cast<size_t>(n);
}

NxItem* resuItemCreate(const char* path, const NxVariant& value, NxItemFmtFn fmt = nullptr,
                       const void* ctx = nullptr) {
    NxItem* item = nxItemGetOrCreate(&state.battery, path);
    if (item == nullptr)
        return nullptr;
    if (fmt != nullptr)
        nxItemSetFormat(item, fmt, ctx);
    nxItemSetLocal(item, &value);
    return item;
}

// Gives the item a type but no value, so a reader can tell a field not received yet from a real
// zero.
NxItem* resuItemInvalid(const char* path, uint32_t tp, const NxVariantFmt* fmt) {
    NxVariant v;
    return resuItemCreate(path, *nxVariantInvalidOfTp(&v, tp), nxVariantFormatUnit, fmt);
}

void resuSetUn8(NxItem* item, uint8_t x) {
    NxVariant v;
    nxItemSetLocal(item, nxVariantUn8(&v, x));
}

void resuSetTableName(uint16_t id) {
    const char* name = nxProductName(id);
    NxVariant v;
    nxItemSetLocal(state.productName, nxVariantStr(&v, name != nullptr ? name : ""));
}

// Printable characters of a frame's text, up to a zero byte or the end of the frame.
std::string resuText(const uint8_t* data, size_t length) {
    std::string out;
    for (size_t i = 0; i < length && data[i] != 0; ++i)
        if (data[i] >= 0x20 && data[i] < 0x7F)
            out += static_cast<char>(data[i]);
    return out;
}

// Fills exactly 8 bytes. The two halves of state.name read as one text only when the first fills
// all 8; a shorter first half leaves a zero byte, and the text ends there.
void resuReadHalf(char* half, const uint8_t* data, size_t length) {
    const std::string text = resuText(data, length < 8 ? length : 8);
    std::memset(half, 0, 8);
    std::memcpy(half, text.data(), text.size());
}

void resuDecodeAlarms16(const uint8_t* d, size_t length) {
    if (length < 4)
        return;
    const uint16_t alarm = nxGetU16Le(d);
    const uint16_t warning = nxGetU16Le(d + 2);
    nxLogInfo("lg", "warnings %04X, alarms %04X", warning, alarm);
    // The mark needs byte 6, so shorter frames count as unmarked. The marked product is forced
    // over a stored id, while the unmarked one only fills in when no id is known.
    if (length > 6 && nxGetU16Le(d + 5) == kPylontechMark)
        resuRegister(RESU_PRODUCT_PYLONTECH, true);
    else
        resuRegister(RESU_PRODUCT_LG, false);
    const uint16_t a = alarm & kAlarm16Mask;
    const uint16_t w = warning & kAlarm16Mask;
    // An alarm outranks a warning at the same position: alarm 0x0002 with warning 0x0006 gives 2
    // at position 1 and 1 at position 2. Positions outside the mask are written as 0.
    for (int i = 0; i < RESU_ALARM_POSITIONS; ++i)
        resuSetUn8(state.alarms[i], (a >> i) & 1 ? 2 : ((w >> i) & 1 ? 1 : 0));
    state.dataTimeout = RESU_DATA_TIMEOUT;
}

void resuDecodeAlarms32(const uint8_t* d, size_t length) {
    if (length < 8)
        return;
    const uint32_t alarm = nxGetU32Le(d);
    const uint32_t warning = nxGetU32Le(d + 4);
    // Two bits per position: the high one from the alarm word, the low one from the warning.
    const uint32_t v = (warning & 0x55555555u) | ((alarm & 0x55555555u) << 1);
    // Unforced, so an id already known from the maker text or the setting is kept.
    resuRegister(RESU_PRODUCT_GENERIC, false);
    // Alarm word 0x00000004 has bit 2 set, which moves to bit 3 of v, so field 1 reads (v >> 2) &
    // 3 = 2, the code 0x359 also uses for an alarm. The same bit in the warning word alone gives
    // 1.
    for (int field = 0; field < RESU_ALARM_POSITIONS; ++field) {
        const int position = kAlarm32Positions[field];
        if (position >= 0)
            resuSetUn8(state.alarms[position], static_cast<uint8_t>((v >> (2 * field)) & 3));
    }
    state.dataTimeout = RESU_DATA_TIMEOUT;
}

// The first text with printable characters is kept until resuUnregister clears it. With no service
// open the product is merely noted, and the next alarm frame registers under it unless that frame
// forces its own. With a service open under another product, the service is closed and opened
// again; this clears the text, so the following 0x35E frame is read once more, finds the product
// equal and changes nothing.
void resuDecodeManufacturer(const uint8_t* d, size_t length) {
    if (!state.manufacturer.empty())
        return;
    state.manufacturer = resuText(d, length);
    std::printf("Manufacturer: '%s'\n", state.manufacturer.c_str());
    uint16_t product = 0;
    if (state.manufacturer == "Sony")
        product = RESU_PRODUCT_SONY;
    else if (state.manufacturer.find("PDSOLAR") != std::string::npos)
        product = RESU_PRODUCT_PUREDRIVE;
    else if (state.manufacturer == "BYD")
        product = RESU_PRODUCT_BYD;
    if (product == 0)
        return;
    if (state.dbus == nullptr) {
        state.productId = product;
    } else if (state.productId != product) {
        resuUnregister();
        // Forced, because resuUnregister leaves the old productId in place and an unforced call
        // would keep it.
        resuRegister(product, true);
    }
}

// Takes over the stored product id when it arrives or changes. The id takes effect at the next
// resuRegister; a service already open is not registered again here.
void resuSettingChanged(NxItem* item) {
    NxVariant v;
    nxItemPeekValue(item, &v);
    if (!nxVariantIsValid(&v) || !nxVariantIsNumeric(&v))
        return;
    nxVariantToN32(&v, 0);
    const auto id = static_cast<uint16_t>(v.value.Un32 & 0xFFFF);
    std::printf("Product ID from settings: %d\n", id);
    // 0 is no choice of the user: it must not undo what the battery's maker text told before
    // the settings service answered, or the battery would be registered under the wrong maker
    // (and, for the makers with their own keep-alive, be sent the wrong one).
    if (id == 0 && state.dbus == nullptr && state.productId != 0 && !state.manufacturer.empty())
        return;
    state.productId = id;
}

} // namespace

ResuState& resu() {
    return state;
}

// Must run before any frame is decoded, since the decoders write through the item pointers set
// here.
void resuCreateItems() {
    state.battery.id = kBatteryRootId;
    state.consumer.id = kConsumerRootId;
    NxVariant v;
    state.productIdItem = resuItemCreate("ProductId", *nxVariantUn32(&v, 0xFFFF), nxFmtHex);
    resuItemCreate("Connected", *nxVariantUn32(&v, 1));
    resuItemCreate("Mgmt/Connection", *nxVariantStr(&v, "CAN-bus"));
    resuItemCreate("DeviceInstance", *nxVariantUn16(&v, 512));
    state.productName = resuItemCreate("ProductName", *nxVariantStr(&v, ""));
    resuSetTableName(RESU_PRODUCT_GENERIC);
    state.redetect = resuItemCreate("Redetect", *nxVariantSn8(&v, 0));
    state.firmwareVersion =
        resuItemCreate("FirmwareVersion", *nxVariantInvalidOfTp(&v, NX_UN16), resuFmtVersion);
    state.soc = resuItemInvalid("Soc", NX_UN16, &nxVariantFmtPercent0);
    state.soh = resuItemInvalid("Soh", NX_UN16, &nxVariantFmtPercent0);
    state.voltage = resuItemInvalid("Dc/0/Voltage", NX_FLOAT, &nxVariantFmtVolts2);
    state.current = resuItemInvalid("Dc/0/Current", NX_FLOAT, &nxVariantFmtAmps1);
    state.power = resuItemInvalid("Dc/0/Power", NX_SN32, &nxVariantFmtWatts0);
    state.temperature = resuItemInvalid("Dc/0/Temperature", NX_FLOAT, &nxVariantFmtCelsius1);
    // Every position first gets its private item, then those in kAlarmPaths are redirected to
    // published ones, so the decoders can write to each position whether it has a path or not.
    for (int i = 0; i < RESU_ALARM_POSITIONS; ++i) {
        state.alarms[i] = &state.unpublished[i];
        nxItemSetLocal(state.alarms[i], nxVariantInvalidOfTp(&v, NX_UN8));
    }
    for (const AlarmPath& a : kAlarmPaths)
        state.alarms[a.position] = resuItemCreate(a.path, *nxVariantInvalidOfTp(&v, NX_UN8));
    state.maxChargeVoltage =
        resuItemInvalid("Info/MaxChargeVoltage", NX_FLOAT, &nxVariantFmtVolts1);
    state.maxChargeCurrent = resuItemInvalid("Info/MaxChargeCurrent", NX_FLOAT, &nxVariantFmtAmps1);
    state.maxDischargeCurrent =
        resuItemInvalid("Info/MaxDischargeCurrent", NX_FLOAT, &nxVariantFmtAmps1);
    state.batteryLowVoltage =
        resuItemInvalid("Info/BatteryLowVoltage", NX_FLOAT, &nxVariantFmtVolts1);
}

// Disconnects before the trees are freed, as the connection was given the battery tree. Items,
// service name and connect functions are set after the rebuild because it wipes them; a test with
// its own functions must install them after this call.
void resuReset() {
    if (state.dbus != nullptr && state.disconnect != nullptr)
        state.disconnect(state.dbus);
    bridgeRemoveChildren(&state.battery);
    bridgeRemoveChildren(&state.consumer);
    for (NxItem& item : state.unpublished)
        nxItemInvalidate(&item);
    state.~ResuState();
    new (&state) ResuState();
    resuCreateItems();
    state.serviceName = std::string(kServicePrefix) + "test";
    state.connect = resuConnectDbus;
    state.disconnect = nxDbusDisconnect;
}

// The nxInItem calls take consecutive fields from one stream, so their order is the byte layout of
// the frame and must not change. Limits, charge state, measurements and alarms restart
// dataTimeout; maker, firmware and name frames do not keep the service open.
void resuDecode(const J1939Msg* msg) {
    if (msg->length > 8)
        return;
    const uint8_t* d = j1939MsgDataConst(msg);
    const size_t length = msg->length;
    NxIStream in;
    nxInStreamInit(&in, d, length);
    switch (msg->msgId) {
    case RESU_ID_LIMITS:
        nxInItem(state.maxChargeVoltage, NX_SN16, 1);
        nxInItem(state.maxChargeCurrent, NX_SN16, 1);
        nxInItem(state.maxDischargeCurrent, NX_SN16, 1);
        nxInItem(state.batteryLowVoltage, NX_UN16, 1);
        state.dataTimeout = RESU_DATA_TIMEOUT;
        break;
    case RESU_ID_SOC:
        nxInItem(state.soc, NX_UN16, 0);
        nxInItem(state.soh, NX_UN16, 0);
        state.dataTimeout = RESU_DATA_TIMEOUT;
        break;
    case RESU_ID_MEASUREMENTS:
        nxInItem(state.voltage, NX_SN16, 2);
        nxInItem(state.current, NX_SN16, 1);
        // Uses the voltage and current just read, so it has to follow both.
        nxItemSetProduct(state.voltage, state.current, state.power);
        nxInItem(state.temperature, NX_SN16, 1);
        state.dataTimeout = RESU_DATA_TIMEOUT;
        break;
    case RESU_ID_ALARMS16:
        resuDecodeAlarms16(d, length);
        break;
    case RESU_ID_ALARMS32:
        resuDecodeAlarms32(d, length);
        break;
    case RESU_ID_MANUFACTURER:
        resuDecodeManufacturer(d, length);
        break;
    case RESU_ID_FIRMWARE:
        // resuRegister sets this flag, so firmware frames are ignored before registration. Byte 2
        // is the major number: hex bytes 04 11 give 0x0411.
        if ((state.flags & RESU_F_BYD_DECODE) && length >= 4) {
            NxVariant v;
            nxItemSetLocal(state.firmwareVersion,
                           nxVariantUn16(&v, static_cast<uint16_t>(d[2] << 8 | d[3])));
        }
        break;
    case RESU_ID_NAME1:
        // Each half is read once and then kept until resuUnregister, so repeated frames cost
        // nothing.
        if (!state.firstHalf) {
            resuReadHalf(state.name, d, length);
            state.firstHalf = true;
        }
        break;
    case RESU_ID_NAME2:
        if (!state.secondHalf) {
            resuReadHalf(state.name + 8, d, length);
            state.secondHalf = true;
        }
        // Runs on every 0x371, even when the second half was stored before: if 0x370 came late,
        // the next 0x371 publishes the joined name.
        if (state.firstHalf) {
            NxVariant v;
            nxItemSetLocal(state.productName, nxVariantHeapStr(&v, state.name));
        }
        break;
    default:
        break;
    }
}

// Does nothing while the service is open. Until the setting is valid it only prints a message;
// each further alarm frame repeats the call, so registration follows once the setting has a value.
// Product id, flags and name are settled before connect, so the service appears with them.
void resuRegister(uint16_t product, bool forced) {
    if (state.dbus != nullptr)
        return;
    if (state.setting == nullptr || !nxItemIsValid(state.setting)) {
        std::printf("ProductId setting not valid\n");
        return;
    }
    // An id of 0 takes the caller's product, a nonzero one survives an unforced call, and a forced
    // call replaces either.
    if (forced || state.productId == 0)
        state.productId = product;
    NxVariant v;
    nxItemSetValue(state.setting, nxVariantUn32(&v, state.productId));
    // Flags are only added here and cleared in resuUnregister, so a change of product must pass
    // through that function.
    if (state.productId == RESU_PRODUCT_SONY)
        state.flags |= RESU_F_SONY;
    if (state.productId == RESU_PRODUCT_BYD)
        state.flags |= RESU_F_BYD_KEEPALIVE | RESU_F_BYD_DECODE;
    nxItemSetLocal(state.productIdItem, nxVariantUn16(&v, state.productId));
    // A name received in full from the battery stays; otherwise the table name is shown until both
    // halves have come.
    if (!(state.firstHalf && state.secondHalf))
        resuSetTableName(state.productId);
    state.dbus = state.connect(&state.battery, state.serviceName.c_str());
}

// Also useful with no service open, to forget the texts and flags of the last battery; the plain
// keep-alive is then sent again. productId is kept, so a returning battery registers under the
// same product unless a frame forces another. Item values stay as they were.
void resuUnregister() {
    if (state.dbus != nullptr) {
        std::printf("disconnecting from dbus\n");
        state.disconnect(state.dbus);
        state.dbus = nullptr;
    }
    state.flags = 0;
    state.manufacturer.clear();
    std::memset(state.name, 0, sizeof state.name);
    state.firstHalf = false;
    state.secondHalf = false;
}

// Either failure ends the program, with 10 for no connection and 11 for a refused name, so
// resuRegister does not test the result.
NxDbus* resuConnectDbus(NxItem* root, const char* serviceName) {
    NxDbus* dbus = nxDbusConnect(nxDbusDefaultAddress());
    if (dbus == nullptr) {
        std::printf("dbus_service: no dbus connection\n");
        pltExit(10);
    }
    std::printf("dbus_service: registering name %s\n", serviceName);
    nxDbusItemInit(dbus, root);
    if (!nxDbusRequestName(dbus, serviceName)) {
        std::printf("dbus_service: registering name failed\n");
        pltExit(11);
    }
    return dbus;
}

// Returns 0 at the first frame canSend refuses. A retry starts from the beginning, so with kByd
// 0x306 may go out twice before 0x305 follows.
int resuSendKeepAlive() {
    struct KeepAlive {
        uint32_t id;
        uint8_t length;
    };
    static constexpr KeepAlive kPlain[] = {{RESU_ID_KEEPALIVE, 8}};
    static constexpr KeepAlive kSony[] = {{RESU_ID_KEEPALIVE2, 6}};
    static constexpr KeepAlive kByd[] = {{RESU_ID_KEEPALIVE2, 8}, {RESU_ID_KEEPALIVE, 8}};
    const KeepAlive* frames = kPlain;
    size_t count = std::size(kPlain);
    // Neither flag is set before registration, so a battery not yet identified gets the plain
    // frame.
    if (state.flags & RESU_F_SONY) {
        frames = kSony;
        count = std::size(kSony);
    } else if (state.flags & RESU_F_BYD_KEEPALIVE) {
        frames = kByd;
        count = std::size(kByd);
    }
    for (size_t i = 0; i < count; ++i) {
        J1939Sf f{};
        f.msg.msgId = frames[i].id;
        f.msg.length = frames[i].length;
        f.msg.type.w = J1939_MSG_SF;
        if (!canSend(&f.msg))
            return 0;
    }
    return 1;
}

// ---- Program hooks ---------------------------------------------------------------------------

const char* taskVersion() {
    return "v0.11";
}

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};

const PltProgram pltProgram = {
    .commonOptions = pltCanOptions,
    .helpEntries = pltCanHelp,
    .flags = PLT_THREADS | PLT_LOG_START,
    .version = taskVersion,
    .dbusSetEventBase = nxDbusSetEventBase,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = pltOpenCanBus,
};

void taskInit() {
    resuCreateItems();
    state.connect = resuConnectDbus;
    state.disconnect = nxDbusDisconnect;
    // Room for 31 characters and the terminating zero.
    char gateway[kServiceNameElementMax + 1];
    const int n = nxCanhwName(canGetInterface(), gateway, sizeof gateway);
    const std::string name = n > 0 ? gateway : "";
    state.serviceName = kServicePrefix + resuBusNameElement(name, kServiceNameElementMax);

    // This connection reaches the settings service and is separate from the one resuConnectDbus
    // opens for the battery.
    NxDbus* client = nxDbusConnect(nxDbusDefaultAddress());
    if (client == nullptr) {
        std::printf("dbus connection failed\n");
        pltExit(12);
    }
    nxDbusSetListeningDbus(client);
    if (nxDbusAddRemoteService(NX_DBUS_SETTINGS_SERVICE, &state.consumer, 1) == nullptr) {
        std::printf("nxDbusAddRemoteService failed\n");
        pltExit(13);
    }
    // The full interface name, not the cut one, names the setting.
    char full[256];
    nxCanhwName(canGetInterface(), full, sizeof full);
    // An interface named socketcan:can0 gives Settings/CanBms/SocketcanCan0/ProductId, so the
    // product is remembered per interface.
    const std::string path = "Settings/CanBms/" + resuCamelCase(full) + "/ProductId";
    state.setting = nxItemGetOrCreate(&state.consumer, path.c_str());
    NxVariant def, min, max;
    nxVariantSn32(&def, 0);
    nxVariantSn32(&min, 0);
    nxVariantSn32(&max, 0);
    // The callback is installed before the setting is requested, so the first value to arrive
    // already reaches resuSettingChanged.
    if (state.setting == nullptr || !nxItemSetChangedCallback(state.setting, resuSettingChanged) ||
        !nxDBusAddLocalSetting(state.setting, &def, &min, &max, 1)) {
        std::printf("nxDBusAddLocalSetting failed\n");
        pltExit(14);
    }
}

// Empties the receive queue on each call. Frames flagged as own are passed over, so that they are
// not taken for battery data.
void taskUpdate() {
    J1939Sf f{};
    while (canRead(&f.msg)) {
        if (!(f.msg.flags & J1939_MSG_F_OWN))
            resuDecode(&f.msg);
        f = J1939Sf{};
    }
}

// A redetection request takes the whole tick; otherwise the tick advances the keep-alive counter
// or, at the slot, sends and checks the timeout.
void taskTick() {
    NxVariant v;
    nxItemPeekValue(state.redetect, &v);
    // The comma expression converts v to 32 bits only after the validity and type tests have
    // passed, then compares it with 1.
    if (nxVariantIsValid(&v) && nxVariantIsNumeric(&v) &&
        (nxVariantToN32(&v, 0), v.value.Sn32 == 1)) {
        nxItemSetLocal(state.redetect, nxVariantSn8(&v, 0));
        // With 0 the next resuRegister takes its caller's product, forced or not, and overwrites
        // the stored setting.
        state.productId = 0;
        resuUnregister();
        return;
    }
    // Counts up to the slot, and the tick that finds it there does the work, so with successful
    // sends dataTimeout counts rounds of RESU_KEEPALIVE_SLOT + 1 ticks, not single ticks.
    if (state.keepAlive != RESU_KEEPALIVE_SLOT) {
        ++state.keepAlive;
        return;
    }
    // After a failed send keepAlive stays at the slot, so the next tick tries again and also
    // counts dataTimeout down again.
    if (resuSendKeepAlive())
        state.keepAlive = 0;
    // A value of 0 means not running, so resuUnregister runs once, on the step from 1 to 0; the
    // next data frame starts the count anew.
    if (state.dataTimeout > 0 && --state.dataTimeout == 0)
        resuUnregister();
}
