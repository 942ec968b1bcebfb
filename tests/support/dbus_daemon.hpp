#pragma once
// A private dbus-daemon for tests: its own configuration in a temporary folder, a unix socket
// in that folder, everything allowed to everyone (so it works as root and as a normal user).
//
//   nxtest::DbusDaemon bus;
//   ASSERT_TRUE(bus.start()) << bus.error();
//   ... bus.address() ...        // "unix:path=/tmp/nxbus-XXXXXX/bus,guid=..."
// The daemon is stopped and the folder removed when the object goes.

#include <chrono>
#include <string>
#include <sys/types.h>

namespace nxtest {

class DbusDaemon {
  public:
    DbusDaemon() = default;
    ~DbusDaemon();
    DbusDaemon(const DbusDaemon&) = delete;
    DbusDaemon& operator=(const DbusDaemon&) = delete;

    // Starts the daemon and waits for its address until the deadline; false with error() set
    // when it does not come up.
    bool start(std::chrono::milliseconds deadline = std::chrono::seconds(10));
    void stop();

    const std::string& address() const { return address_; }
    const std::string& folder() const { return folder_; }
    const std::string& error() const { return error_; }
    pid_t pid() const { return pid_; }
    // What the daemon wrote on standard error (its log), for failure messages.
    std::string log() const;

  private:
    std::string folder_;
    std::string address_;
    std::string error_;
    pid_t pid_ = -1;
};

} // namespace nxtest
