/*
 * Turns the CAN frames of two motor instances into values on D-Bus. taskUpdate drains the received
 * frames into motorDecode, which offers each one to both instances; a matching speed frame makes
 * motorIdentify call motorRegister, which builds the item tree and opens a bus connection for that
 * instance. The decoders store values in MotorInstance, and motorPublish copies them into the
 * items at registration and once per interval, so the bus does not follow the frame rate. All of
 * it shares the one static state, including the connect hook that can replace motorConnectDbus.
 */
#include "bridges/motorgate/motorgate_task.hpp"

#include "bridges/bridge_items.hpp"
#include "canhw/canhw.hpp"
#include "io/nx_stream.hpp"
#include "plt/nx_time.hpp"
#include "plt/plt.hpp"
#include "plt/plt_can.hpp"
#include "types/nx_dbus_item.hpp"

#include <cstdio>
#include <new>

namespace {

constexpr int kPublishIntervalMs = 1000;

// Sevcon identifiers, each + instance.
enum : uint32_t {
    SEVCON_ID_SPEED = 0x132,       // exactly 8 bytes; identifies the controller
    SEVCON_ID_DC = 0x162,          // 5 bytes or more
    SEVCON_ID_TEMPERATURE = 0x248, // 4 bytes or more
};
constexpr float kSevconScale = 0.0625f;

// Piktronik identifiers: a base per instance, + 2 speed and voltage (identifies the
// controller), + 3 temperatures and current; both exactly 8 bytes.
constexpr uint32_t kPiktronikBase[MOTOR_INSTANCES] = {0x64, 0x74};
constexpr float kPiktronikRpmDivisor = 3.27701f;
constexpr float kPiktronikAmpsPerCount = -0.0186f;
constexpr int kPiktronikTemperatureOffset = 54;

// Indexed by instance, then by MotorProtocol value, so the column order must follow that enum.
constexpr const char* kServiceNames[MOTOR_INSTANCES][3] = {
    {"", "com.rizovovodivaz.motordrive.sevcon0", "com.rizovovodivaz.motordrive.piktronik0"},
    {"", "com.rizovovodivaz.motordrive.sevcon1", "com.rizovovodivaz.motordrive.piktronik1"},
};

MotorState state;

int16_t s16le(const uint8_t* d) {
    return static_cast<int16_t>(static_cast<uint16_t>(d[0] | d[1] << 8));
}

uint16_t u16be(const uint8_t* d) {
    return static_cast<uint16_t>(d[0] << 8 | d[1]);
}

// An identifying frame registers an instance that is not present yet; its values count only
// when the instance speaks the frame's protocol.
bool motorIdentify(int i, int protocol) {
    MotorInstance& m = state.instances[i];
    if (!m.present)
        motorRegister(i, protocol);
    // motorRegister sets m.protocol, so this also holds for the frame that has just registered the
    // instance.
    return m.protocol == protocol;
}

void motorSevcon(int i, uint32_t id, const uint8_t* d, size_t length) {
    MotorInstance& m = state.instances[i];
    const uint32_t n = static_cast<uint32_t>(i);
    if (id == SEVCON_ID_SPEED + n && length == 8) {
        if (motorIdentify(i, MOTOR_SEVCON))
            m.rpm = static_cast<int32_t>(nxGetU32Le(d + 4));
    } else if (m.protocol != MOTOR_SEVCON) {
        // Until a speed frame has registered the instance, its other frames are dropped.
        return;
    } else if (id == SEVCON_ID_DC + n && length >= 5) {
        // Bytes 40 03 give 0x0340 = 832, and 832 * 0.0625 = 52.0 volts. The current ends in byte
        // 4, hence the minimum of 5 bytes.
        m.voltage = s16le(d) * kSevconScale;
        m.controllerTemperature = d[2];
        m.current = s16le(d + 3) * kSevconScale;
    } else if (id == SEVCON_ID_TEMPERATURE + n && length >= 4) {
        m.motorTemperature = s16le(d + 2);
    }
}

void motorPiktronik(int i, uint32_t id, const uint8_t* d, size_t length) {
    MotorInstance& m = state.instances[i];
    const uint32_t base = kPiktronikBase[i];
    if (length != 8)
        return;
    if (id == base + 2) {
        // The speed word has its zero at 32768: 36045 gives 3277, and 3277 / 3.27701 is just under
        // 1000, so 999 is stored.
        if (motorIdentify(i, MOTOR_PIKTRONIK)) {
            // Truncated toward zero, as the controller's own display shows it.
            m.rpm =
                static_cast<int32_t>(static_cast<float>(u16be(d) - 32768) / kPiktronikRpmDivisor);
            m.voltage = static_cast<float>(u16be(d + 2)) / 100;
        }
    } else if (id == base + 3 && m.protocol == MOTOR_PIKTRONIK) {
        // One byte with this offset covers -54 to 201 degrees; a byte of 79 means 25.
        m.motorTemperature = static_cast<int16_t>(d[0] - kPiktronikTemperatureOffset);
        m.controllerTemperature = static_cast<int16_t>(d[1] - kPiktronikTemperatureOffset);
        // The scale is negative, so counts below 32768 are positive current: 32668 gives -100 *
        // -0.0186 = 1.86 A. Without the test, 0xFFFF would come out as about -609 A.
        const uint16_t raw = u16be(d + 6);
        // All ones: no current measured.
        m.current = raw == 0xFFFF ? 0 : static_cast<float>(raw - 32768) * kPiktronikAmpsPerCount;
    }
}

NxItem* motorItem(NxItem* root, const char* path, const NxVariant& value,
                  const NxVariantFmt* fmt = nullptr) {
    NxItem* item = nxItemGetOrCreate(root, path);
    if (item == nullptr)
        return nullptr;
    if (fmt != nullptr)
        nxItemSetFormat(item, nxVariantFormatUnit, fmt);
    nxItemSetLocal(item, &value);
    return item;
}

} // namespace

MotorState& motor() {
    return state;
}

// The connection goes first because it was given the tree, and the children go before the state is
// rebuilt because the new root no longer knows them. Rebuilding also clears the connect hook, so a
// test must set it again after this call.
void motorReset() {
    for (MotorInstance& m : state.instances) {
        if (m.dbus != nullptr)
            nxDbusDisconnect(m.dbus);
        bridgeRemoveChildren(&m.root);
    }
    state.~MotorState();
    new (&state) MotorState();
}

void motorDecode(const J1939Msg* msg) {
    if (msg->length > 8)
        return;
    const uint8_t* d = j1939MsgDataConst(msg);
    for (int i = 0; i < MOTOR_INSTANCES; ++i) {
        // Taken before motorSevcon runs, which may register the instance; an unidentified instance
        // is offered to both decoders.
        const int protocol = state.instances[i].protocol;
        if (protocol != MOTOR_PIKTRONIK)
            motorSevcon(i, msg->msgId, d, msg->length);
        // A frame that just registered the instance as Sevcon is no Piktronik frame.
        if (protocol != MOTOR_SEVCON && state.instances[i].protocol != MOTOR_SEVCON)
            motorPiktronik(i, msg->msgId, d, msg->length);
    }
}

// The tree is built before the connect function receives it, so the service appears with its items
// in place. The frame that caused the registration stores its values only after this returns, so
// motorPublish sends the initial zeros here and the real speed follows with the next
// motorPublishDue.
void motorRegister(int instance, int protocol) {
    MotorInstance& m = state.instances[instance];
    NxVariant v;
    m.serviceName = kServiceNames[instance][protocol];
    m.root.id = m.serviceName.c_str();
    m.deviceInstance = motorItem(&m.root, "DeviceInstance", *nxVariantUn32(&v, 0));
    m.rpmItem = motorItem(&m.root, "Motor/RPM", *nxVariantSn32(&v, 0), &nxVariantFmtPlain);
    m.motorTemperatureItem = motorItem(&m.root, "Motor/Temperature", *nxVariantSn16(&v, 0));
    m.power = motorItem(&m.root, "Dc/0/Power", *nxVariantFloat(&v, 0));
    m.voltageItem = motorItem(&m.root, "Dc/0/Voltage", *nxVariantFloat(&v, 0));
    m.currentItem = motorItem(&m.root, "Dc/0/Current", *nxVariantFloat(&v, 0));
    m.controllerTemperatureItem =
        motorItem(&m.root, "Controller/Temperature", *nxVariantSn16(&v, 0));
    m.dbus = (state.connect != nullptr ? state.connect : motorConnectDbus)(&m.root,
                                                                           m.serviceName.c_str());
    nxItemSetLocal(m.deviceInstance, nxVariantUn32(&v, static_cast<uint32_t>(instance)));
    motorPublish(m);
    m.protocol = protocol;
    m.present = 1;
}

void motorPublish(MotorInstance& m) {
    NxVariant v;
    nxItemSetLocal(m.rpmItem, nxVariantSn32(&v, m.rpm));
    nxItemSetLocal(m.motorTemperatureItem, nxVariantSn16(&v, m.motorTemperature));
    // Power is computed, not received: 52 V at 10 A gives 520. Under MOTOR_PIKTRONIK the two
    // factors come from different frames and may lie slightly apart in time.
    nxItemSetLocal(m.power, nxVariantFloat(&v, m.voltage * m.current));
    nxItemSetLocal(m.voltageItem, nxVariantFloat(&v, m.voltage));
    nxItemSetLocal(m.currentItem, nxVariantFloat(&v, m.current));
    nxItemSetLocal(m.controllerTemperatureItem, nxVariantSn16(&v, m.controllerTemperature));
}

// One stamp serves both instances, so they are published together.
void motorPublishDue() {
    if (!nxClockMsPassed(&state.publishStamp, kPublishIntervalMs))
        return;
    for (MotorInstance& m : state.instances)
        if (m.present)
            motorPublish(m);
}

// The tree is attached before the name is requested, so whoever sees the name can already read the
// items. Exit codes 10 and 11 tell a missing connection from a refused name.
NxDbus* motorConnectDbus(NxItem* root, const char* serviceName) {
    NxDbus* dbus = nxDbusConnect(nxDbusDefaultAddress());
    if (dbus == nullptr) {
        std::printf("dbus_service: no dbus connection\n");
        pltExit(10);
    }
    nxDbusItemInit(dbus, root);
    if (!nxDbusRequestName(dbus, serviceName)) {
        std::printf("dbus_service: registering name failed\n");
        pltExit(11);
    }
    return dbus;
}

// ---- Program hooks ---------------------------------------------------------------------------

const struct option taskOptions[] = {{nullptr, 0, nullptr, 0}};

const PltProgram pltProgram = {
    .commonOptions = pltMotorgateOptions,
    .helpEntries = pltMotorgateHelp,
    .flags = PLT_THREADS | PLT_LOG_START,
    .dbusSetEventBase = nxDbusSetEventBase,
    .dbusSetAddress = nxDbusSetDefaultAddress,
    .parseCommandLine = pltCanParseCommandLine,
    .openLink = pltOpenCanBus,
};

// No service is opened here; an instance connects only when motorRegister runs for it.
void taskInit() {
    // Every signal and reply leaves at once rather than with the loop's next write watch.
    static const NxDbusSettings dbusSettings = {.flushAfterSend = true};
    nxDbusSetSettings(&dbusSettings);
}

void taskUpdate() {
    J1939Sf f{};
    // Reads until no frame is left before publishing, so a publication carries the newest values.
    // Clearing f keeps the previous frame's contents out of the next read.
    while (canRead(&f.msg)) {
        if (!(f.msg.flags & J1939_MSG_F_OWN))
            motorDecode(&f.msg);
        f = J1939Sf{};
    }
    motorPublishDue();
}

void taskTick() {}
