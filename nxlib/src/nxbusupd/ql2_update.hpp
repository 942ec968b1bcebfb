#pragma once
// Firmware update of a QL2 interface box over its serial port.
//
// The box is reset into its loader with a break (and its reset line, when the host drives it),
// the loader is woken at 115200 baud, asked for its version at 19200 baud, and then given the
// image the program carries, in 76-byte chunks that it acknowledges one by one with 'N'. While
// the update runs it owns the port: the program's tick calls only ql2FirmwareUpdateTick, and the
// received bytes go to the update's receiver instead of the frame handler. At the end the port
// is back at 2400 baud with the frame handler.
#include <cstddef>
#include <cstdint>

enum Ql2UpdateResult : uint8_t {
    QL2_UPD_OK = 0,
    QL2_UPD_NO_VERSION = 1,  // no answer to 'P'
    QL2_UPD_BAD_VERSION = 2, // an answer that is not the loader's version
    QL2_UPD_BAD_ACK = 3,     // a chunk answered with something else than 'N'
    QL2_UPD_NO_ACK = 4,      // a chunk not answered within 361 ticks
};

// Called once at the end: 0 after success, 1 after a failure.
using Ql2UpdateDone = void (*)(int failed);
// Drives the box's reset line: 1 holds the box in reset, 0 lets it run.
using Ql2ResetLineFn = void (*)(int on);

void ql2FirmwareUpgrade(Ql2UpdateDone done);
int ql2FirmwareUpdateBusy();
void ql2FirmwareUpdateTick();
void ql2FirmwareUpdateState(int event);
// The update's receiver: the port's sink while the update runs.
void ql2FirmwareUpdateRx(const uint8_t* bytes, size_t count);
// Received bytes of the port to the update's receiver (1) or back to the frame handler (0).
void ql2SerialRouteQl2Update(int on);
// Result of the last update that ended (a Ql2UpdateResult).
int ql2FirmwareUpdateResult();
// The program installs its reset-line control when it drives the host's IO lines; without one
// the break alone brings the box into its loader.
void ql2FirmwareUpdateSetResetLine(Ql2ResetLineFn fn);
