#pragma once
// A D-Bus peer for fuzz targets whose code sends on a real connection: it listens on an abstract
// socket of the process, answers the client's authentication as a server does, answers the
// calls to the bus itself (Hello with a unique name, the others with an empty return), and
// reads and drops everything else (replies, signals). One connection, served by a thread of
// its own for the life of the process.
#include <dbus/dbus.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

class NxFuzzDbusPeer {
  public:
    bool start(const char* name) {
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        name_ = std::string(name) + "-" + std::to_string(getpid());
        std::memcpy(sa.sun_path + 1, name_.data(), name_.size());
        const socklen_t len = static_cast<socklen_t>(sizeof(sa.sun_family) + 1 + name_.size());
        if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
            listen(listenFd_, 1) != 0)
            return false;
        std::thread([this] { serve(); }).detach();
        return true;
    }
    std::string address() const { return "unix:abstract=" + name_; }

  private:
    // The authentication lines, up to BEGIN; false when the client went away.
    bool authenticate(int fd, std::string& in) {
        char buf[4096];
        for (;;) {
            size_t end;
            while ((end = in.find("\r\n")) != std::string::npos) {
                std::string line = in.substr(0, end);
                in.erase(0, end + 2);
                if (!line.empty() && line[0] == '\0')
                    line.erase(0, 1); // the credentials byte before the first command
                const char* reply = nullptr;
                if (line.rfind("AUTH EXTERNAL", 0) == 0)
                    reply = "OK 0123456789abcdef0123456789abcdef\r\n";
                else if (line.rfind("AUTH", 0) == 0)
                    reply = "REJECTED EXTERNAL\r\n";
                else if (line == "NEGOTIATE_UNIX_FD")
                    reply = "AGREE_UNIX_FD\r\n";
                else if (line == "BEGIN")
                    return true; // what follows are messages
                else
                    reply = "ERROR\r\n";
                if (write(fd, reply, std::strlen(reply)) < 0)
                    return false;
            }
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return false;
            in.append(buf, static_cast<size_t>(n));
        }
    }

    // A call to the bus itself gets its answer; every other message is dropped.
    static void answer(int fd, DBusMessage* msg) {
        const char* dest = dbus_message_get_destination(msg);
        if (dbus_message_get_type(msg) != DBUS_MESSAGE_TYPE_METHOD_CALL || dest == nullptr ||
            std::strcmp(dest, DBUS_SERVICE_DBUS) != 0 || dbus_message_get_no_reply(msg))
            return;
        DBusMessage* reply = dbus_message_new_method_return(msg);
        if (reply == nullptr)
            return;
        dbus_message_set_sender(reply, DBUS_SERVICE_DBUS);
        dbus_message_set_serial(reply, ++serial_);
        if (dbus_message_is_method_call(msg, DBUS_INTERFACE_DBUS, "Hello")) {
            const char* unique = ":1.1";
            dbus_message_append_args(reply, DBUS_TYPE_STRING, &unique, DBUS_TYPE_INVALID);
        } else if (dbus_message_is_method_call(msg, DBUS_INTERFACE_DBUS, "RequestName")) {
            const dbus_uint32_t primary = DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER;
            dbus_message_append_args(reply, DBUS_TYPE_UINT32, &primary, DBUS_TYPE_INVALID);
        }
        char* bytes = nullptr;
        int len = 0;
        if (dbus_message_marshal(reply, &bytes, &len)) {
            (void)!write(fd, bytes, static_cast<size_t>(len));
            dbus_free(bytes);
        }
        dbus_message_unref(reply);
    }

    void serve() {
        const int fd = accept(listenFd_, nullptr, nullptr);
        std::string in;
        if (fd < 0 || !authenticate(fd, in))
            return;
        char buf[65536];
        for (;;) {
            int need = 0;
            while (in.size() >= 16 &&
                   (need = dbus_message_demarshal_bytes_needed(in.data(),
                                                               static_cast<int>(in.size()))) > 0 &&
                   in.size() >= static_cast<size_t>(need)) {
                if (DBusMessage* msg = dbus_message_demarshal(in.data(), need, nullptr)) {
                    answer(fd, msg);
                    dbus_message_unref(msg);
                }
                in.erase(0, static_cast<size_t>(need));
            }
            if (need < 0)
                in.clear(); // not a message: nothing of it can be answered
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
        }
    }

    int listenFd_ = -1;
    std::string name_;
    static inline dbus_uint32_t serial_ = 0;
};
