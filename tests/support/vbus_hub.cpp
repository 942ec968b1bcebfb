/*
 * Sets up a hub process with its socket in a fresh temporary folder; a failed step leaves ok_
 * false and the reason in error_.
 */
#include "tests/support/vbus_hub.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace nxtest {

using namespace std::chrono_literals;

VbusHub::VbusHub(std::vector<std::string> options, bool start) {
    std::string pattern = "/tmp/nxvbus-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    // Assigned only after mkdtemp has filled in the X's, so an empty dir_ tells the destructor
    // there is nothing to remove.
    dir_ = pattern;
    socket_ = dir_ + "/bus.sock";
    if (!start) {
        ok_ = true;
        return;
    }
    std::vector<std::string> args{"--socket", socket_};
    args.insert(args.end(), options.begin(), options.end());
    hub_ = std::make_unique<Process>(binPath("nxcan-hub"), args);
    if (!hub_->started()) {
        error_ = hub_->startError();
        return;
    }
    if (!hub_->waitFor("listening on", 5000ms)) {
        error_ = "hub did not start: " + hub_->out() + hub_->err();
        return;
    }
    ok_ = true;
}

VbusHub::~VbusHub() {
    // The process object goes before the folder holding its socket; ec keeps a failed removal from
    // throwing here.
    hub_.reset();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

} // namespace nxtest
