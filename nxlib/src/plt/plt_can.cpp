/*
 * Brings up the CAN link: chooses one gateway, opens it and ties its received frames to the event
 * loop. When -c names a driver only that one is loaded; otherwise all are, and the choice is left
 * to the single-physical selection. The order is open, bit rate, dump level, receive path, bus on.
 * A failing step exits through pltExit, so a return means the bus is on.
 */
#include "plt/plt_can.hpp"

#include "canhw/canhw.hpp"
#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr size_t kTextMax = 100;
constexpr int kBitrate = 250;

void pltCanRule() {
    std::printf("%s\n", std::string(62, '-').c_str());
}

[[noreturn]] void pltCanListAndExit() {
    std::printf("The following gateways were found:\n");
    pltCanRule();
    nxCanhwListGateways();
    pltCanRule();
    std::fflush(stdout);
    // 15 when at least one physical gateway was listed, 9 when there was none.
    pltExit(nxCanhwCountPhysical() > 0 ? 15 : 9);
}

} // namespace

void pltCanParseCommandLine(int argc, char** argv) {
    NX_ASSERT((pltProgram.flags & PLT_THREADS) && (pltProgram.flags & PLT_LOG_START));
    pltParseCommandLine(argc, argv);
}

void pltOpenCanBus() {
    NX_ASSERT(pltProgram.flags & PLT_THREADS);
    nxCanhwInit();
    const char* canBus = pltCanBus();
    NxCanhwInterface* itf = nullptr;
    if (canBus != nullptr && std::strcmp(canBus, "?") != 0) {
        // The driver is the text before the first colon, so "abc:1" loads "abc"; without a colon
        // the whole text is used.
        const std::string driver(canBus, std::strcspn(canBus, ":"));
        nxCanhwLoadDriver(driver.c_str());
        nxCanhwEnumerate();
        itf = nxCanhwSelectByName(canBus);
        if (itf == nullptr) {
            std::printf("Specified CAN-bus gateway '%s' not found!\n", canBus);
            pltCanListAndExit();
        }
    } else {
        nxCanhwLoadAllDrivers();
        nxCanhwEnumerate();
        nxLogInfo("task", "enumerate done");
        itf = nxCanhwSelectSinglePhysical();
        if (itf == nullptr) {
            std::printf("None or more than one physical gateway found.\n"
                        "Use -c to specify which gateway should be used.\n");
            pltCanListAndExit();
        }
        // Only "-c ?" gets here with a value: it asks for the list, so the program exits even
        // though one gateway was selected.
        if (canBus != nullptr)
            pltCanListAndExit();
    }

    char description[kTextMax];
    const int n = pltCanGatewayDescription(description, sizeof description);
    // A result of 100 or more means the text was cut and a negative one an error; both skip the
    // line.
    if (n >= 0 && static_cast<size_t>(n) < sizeof description)
        nxLogInfo("", "Using %s", description);

    if (!canOpen()) {
        nxLogError("CAN", "canOpen failed");
        pltExit(10);
    }
    if (!canSetBitrate(kBitrate)) {
        nxLogError("CAN", "set bitrate failed");
        pltExit(11);
    }
    canSetDumpLevel(pltDumpCount());
    // No driver operation turns acknowledging off, so a listen-only start cannot be honoured.
    if (pltSilent()) {
        nxLogError("CAN", "disable acking failed");
        pltExit(14);
    }
    int fd = -1;
    const bool fdMode = nxCanhwRxMode(itf, &fd) == NXCANHW_RX_FD;
    if (fdMode) {
        if (fd < 0 || pltWatchFd(fd) != 0) {
            nxLogError("CAN", "can bus on failed");
            pltExit(12);
        }
    } else {
        // Installed before bus on, so the first received frame already finds its callback.
        nxCanhwSetRxNotify(itf, pltCanRxNotify);
    }
    // In descriptor mode the host expects no notifications.
    if (!canBusOn(fdMode ? nullptr : pltCanRxNotify)) {
        nxLogError("CAN", "can bus on failed");
        pltExit(12);
    }
}

int pltCanRxNotify(void*, int) {
    pltScheduleUpdate();
    return 1;
}

void pltCanCommonUsage() {
    pltCommonUsage();
}

int pltCanGatewayDescription(char* buffer, size_t size) {
    return nxCanhwDescription(canGetInterface(), buffer, size);
}
