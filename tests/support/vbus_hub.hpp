#pragma once
// The virtual CAN bus for a test: a private nxcan-hub process on a socket in a fresh temporary
// folder. `env()` is what a CAN program or tool started by the test needs to find it.
#include "tests/support/process.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nxtest {

class VbusHub {
  public:
    // Extra hub options, such as {"--drop", "2"}; `start` false only prepares the socket path
    // (a test of what happens without a hub).
    explicit VbusHub(std::vector<std::string> options = {}, bool start = true);
    ~VbusHub();
    VbusHub(const VbusHub&) = delete;
    VbusHub& operator=(const VbusHub&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& socket() const { return socket_; }
    const std::string& dir() const { return dir_; }
    std::map<std::string, std::string> env() const { return {{"NX_VBUS_SOCKET", socket_}}; }
    Process* process() { return hub_.get(); }

  private:
    std::string dir_;
    std::string socket_;
    std::unique_ptr<Process> hub_;
    bool ok_ = false;
    std::string error_;
};

} // namespace nxtest
