/*
 * Drives the reset and standby lines through one shared `io` record that holds the folder, the
 * enable override, both open lines and the last bus level. pltHostIoInit() must come before the
 * reset and power calls, which write through the lines it opened. The folder has to be set before
 * that too, since paths are built only there.
 */
#include "ql2/ql2_host_io.hpp"

#include "plt/nx_fd.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "ql2/nxbus_system.hpp"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* RESET_LINE = "gpio76/value";
constexpr const char* STANDBY_LINE = "gpio74/value";

class Line {
  public:
    bool open(const std::string& path) {
        fd_.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        return fd_.valid();
    }
    bool isOpen() const { return fd_.valid(); }
    // sysfs takes the level at any offset; writing at the start keeps a plain file holding the
    // current level too.
    bool write(char level) { return fd_.valid() && ::pwrite(fd_.get(), &level, 1, 0) == 1; }
    void close() { fd_.reset(); }

  private:
    NxFd fd_;
};

struct {
    std::string root = PLT_HOST_IO_DEFAULT_ROOT;
    int enabled = -1;
    Line reset;
    Line standby;
    int lastBusPower = 0;
} io;

[[noreturn]] void fail(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
    pltExit(1);
}

std::string linePath(const char* line) {
    return io.root + "/" + line;
}

} // namespace

void pltHostIoSetRoot(const char* root) {
    io.root = root ? root : PLT_HOST_IO_DEFAULT_ROOT;
}

const char* pltHostIoRoot() {
    return io.root.c_str();
}

void pltHostIoSetEnabled(int enabled) {
    io.enabled = enabled;
}

bool pltHostIoEnabled() {
    return io.enabled < 0 ? pltUseHostIoLines() != 0 : io.enabled != 0;
}

void pltHostIoInit() {
    if (!pltHostIoEnabled())
        return;
    if (!io.reset.open(linePath(RESET_LINE)))
        fail("Cannot open ql3 reset line.");
    if (!io.standby.open(linePath(STANDBY_LINE)))
        fail("Cannot open nxbus standby line.");
    pltHostIoBusPower(0);
}

void pltHostIoQl3Reset(int on) {
    if (!pltHostIoEnabled())
        return;
    nxLogInfo("ql3", on ? "turn ql3 off" : "turn ql3 on");
    if (!io.reset.write(on ? '1' : '0'))
        fail("Cannot control ql2 reset line.");
}

void pltHostIoBusPower(int on) {
    if (!pltHostIoEnabled())
        return;
    // Any non-zero request becomes 1, so a call with 5 after one with 1 counts as a repeat and
    // writes nothing.
    on = on ? 1 : 0;
    // Only switching on is refused; a release passes even when such a device has appeared since,
    // so a forced bus can still be let go.
    if (on && !nxbusNoAuxDevices()) {
        nxLogError("power", "trying to control Nx.Bus power when BMS/RKP is present");
        return;
    }
    if (on == io.lastBusPower)
        return;
    io.lastBusPower = on;
    nxLogInfo("ql3", on ? "turn nxbus power on" : "no longer forcing nxbus power to be on");
    if (!io.standby.write(on ? '1' : '0'))
        fail("Cannot control nxbus standby line.");
}

void pltHostIoClose() {
    io.reset.close();
    io.standby.close();
    // Without this, a 1 left from before the close would make the first power-on after a new init
    // look like a repeat, and it would not be written.
    io.lastBusPower = 0;
}
