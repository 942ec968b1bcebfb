#pragma once
// The settings stand-in on D-Bus, written on plain libdbus: object /Settings with interface
// com.rizovovodivaz.Settings and its method AddSetting (six variants: group, name, default, type
// letter, minimum, maximum), and one object per setting with the item interface (GetValue as
// i, d or s; GetText, GetMin, GetMax, GetDefault; SetValue with the range check) and
// PropertiesChanged when a value changes.

#include "sim/settings/settings_store.hpp"

#include <csignal>
#include <functional>
#include <string>

struct DBusConnection;
struct DBusMessage;

namespace settingssim {

class Service {
  public:
    using LogFn = std::function<void(const std::string& line)>;

    Service(Store& store, LogFn log, bool verbose);
    ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // "session", "system" or a bus address; then the name, refused when another owns it.
    bool connect(const std::string& address, const std::string& name, std::string* error);
    // Serves until stop() is called (from a signal handler) or the bus goes; false when it went.
    bool run(const volatile std::sig_atomic_t& stop);
    // Called after every change of the store (an add that created a setting, a write).
    void onChange(std::function<void()> fn) { changed_ = std::move(fn); }

    // One message; public for the filter function.
    bool handle(DBusMessage* msg);

  private:
    void addSetting(DBusMessage* msg);
    void itemCall(DBusMessage* msg, const char* member);
    void signalChanged(const Setting& s);
    void introspect(DBusMessage* msg, const std::string& path);

    Store& store_;
    LogFn log_;
    bool verbose_;
    DBusConnection* conn_ = nullptr;
    std::function<void()> changed_;
};

} // namespace settingssim
