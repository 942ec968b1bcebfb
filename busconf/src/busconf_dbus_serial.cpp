#include "busconf_dbus_serial.hpp"

#include "io/nx_remote_dev.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_serial.hpp"
#include "ql2/ql2.hpp"
#include "types/nx_dbus.hpp"
#include "types/nx_dbus_item_consumer.hpp"
#include "types/nx_item.hpp"

#include <cstring>

namespace {

constexpr const char* LOG = "dbus-serial";

// The tunnel port: the remote service with its proxy root, the proxy tunnel item and the
// client end bound to it. Kept across a close, so that reopening attaches to the same service.
struct TunnelPort {
    std::string service;
    NxItem root;
    NxDbusRemoteService* remote = nullptr;
    NxItem* item = nullptr;
    NxRemoteDev dev{};
    NxSerialPort* port = nullptr;
};
TunnelPort tunnel;

NxSerialPort* localPort = nullptr; // the open port, when it is a tunnel port

bool isTunnelName(const char* path) {
    return path && std::strncmp(path, DBUS_SERIAL_PREFIX, std::strlen(DBUS_SERIAL_PREFIX)) == 0;
}

void tunnelRx(NxRemoteDev*, uint8_t command, const NxVariant*, const uint8_t* payload, uint8_t n) {
    switch (command) {
    case NX_REMOTE_DEV_MSG_OPENED:
        nxLogInfo(LOG, "port opened");
        break;
    case NX_REMOTE_DEV_MSG_DATA_TO_CLIENT:
        // Every client of the item sees every message: the box's bytes are ours only while the
        // tunnel was opened for us.
        if (n >= 1 && tunnel.port && tunnel.dev.state == NX_REMOTE_DEV_STATE_OPEN)
            nxSerialRxDeliver(tunnel.port, payload, n);
        break;
    default:
        // A refusal or a close: the box stays silent and the no-reply handling takes over.
        nxLogInfo(LOG, "no idea %d", command);
        break;
    }
}

int tunnelClose(NxSerialPort*) {
    nxRemoteDevClose(&tunnel.dev);
    return 1;
}

int tunnelWrite(NxSerialPort*, const uint8_t* bytes, size_t count) {
    if (tunnel.dev.state != NX_REMOTE_DEV_STATE_OPEN)
        return 0;
    return int(nxRemoteDevSendToServer(&tunnel.dev, bytes, count));
}

int tunnelPutc(NxSerialPort* port, uint8_t byte) {
    return tunnelWrite(port, &byte, 1) == 1;
}

int tunnelSetBaud(NxSerialPort*, int) {
    return 1;
}

} // namespace

bool dbusSerialSplit(const char* name, std::string* service, std::string* path) {
    if (!isTunnelName(name))
        return false;
    const char* s = name + std::strlen(DBUS_SERIAL_PREFIX);
    const char* slash = std::strchr(s, '/');
    if (slash == nullptr || slash == s || size_t(slash - s) > DBUS_SERIAL_PART_MAX)
        return false;
    const char* p = slash + 1;
    const size_t n = std::strlen(p);
    if (n == 0 || n > DBUS_SERIAL_PART_MAX || std::strpbrk(p, " \t\r\n") != nullptr)
        return false;
    service->assign(s, size_t(slash - s));
    path->assign(p, n);
    return true;
}

int dbusSerialOpenClient(NxSerialPort* port) {
    port->close = tunnelClose;
    port->putc = tunnelPutc;
    port->write = tunnelWrite;
    port->setBaud = tunnelSetBaud;
    port->breakOn = nullptr;
    port->breakOff = nullptr;
    port->deviceId = nullptr;
    port->lineMode = nullptr;
    std::string service, path;
    if (!dbusSerialSplit(port->path, &service, &path)) {
        nxLogError(LOG, "invalid dbus path %s", port->path ? port->path : "");
        return 0;
    }
    NxDbus* dbus = nxDbusGetDefault();
    if (dbus == nullptr) {
        nxLogError(LOG, "dbus connection failed\n");
        return 0;
    }
    nxDbusSetListeningDbus(dbus);
    if (tunnel.remote == nullptr || tunnel.service != service) {
        tunnel.service = service;
        tunnel.remote = nxDbusAddRemoteService(service.c_str(), &tunnel.root, 1);
        if (tunnel.remote == nullptr) {
            nxLogError(LOG, "nxDbusAddRemoteService failed");
            return 0;
        }
        tunnel.item = nullptr;
    }
    if (tunnel.item == nullptr) {
        tunnel.item = nxItemGetOrCreate(&tunnel.root, path.c_str());
        if (tunnel.item == nullptr) {
            nxLogError(LOG, "creating tunnel failed failed");
            return 0;
        }
    }
    // A fresh client end every time: a close the gateway never confirmed must not keep the
    // reopened tunnel from asking again.
    tunnel.dev = NxRemoteDev{};
    nxRemoteDevItemInit(&tunnel.dev, tunnel.item, NX_REMOTE_DEV_CLIENT);
    nxRemoteDevSetRxCallback(&tunnel.dev, tunnelRx, nullptr);
    tunnel.port = port;
    nxRemoteDevOpen(&tunnel.dev);
    port->open = 1;
    return 1;
}

int busconfSerialOpen(const char* path) {
    if (!isTunnelName(path))
        return ql2SerialOpen(path);
    busconfSerialClose();
    NxSerialPort* port = nxSerialCreate(path);
    if (port == nullptr)
        return 0;
    port->baud = 2400;
    // The binding's receive sink first: an answer may come with the first dispatch.
    ql2SerialUsePort(port);
    if (!dbusSerialOpenClient(port)) {
        ql2SerialUsePort(nullptr);
        nxSerialDestroy(port);
        return 0;
    }
    localPort = port;
    return 1;
}

void busconfSerialClose() {
    if (localPort == nullptr) {
        ql2SerialClose();
        return;
    }
    ql2SerialUsePort(nullptr);
    nxSerialClose(localPort);
    // The close request must leave before the program may end.
    if (NxDbus* dbus = nxDbusGetListeningDbus(); dbus && dbus->conn)
        dbus_connection_flush(dbus->conn);
    tunnel.port = nullptr;
    nxSerialDestroy(localPort);
    localPort = nullptr;
}
