#pragma once
// NxSerialPort: a serial port as a small record with its operations, so that a port can be a
// local terminal device (posixSerialOpen) or anything else that fills the same operations.
// Received bytes arrive through a read event of the program's loop and go to the receive
// callback; failures go to the error callback.
#include "plt/nx_fd.hpp"

#include <cstddef>
#include <cstdint>

struct event;
struct NxVariant;
struct NxSerialPort;

using NxSerialRxFn = void (*)(NxSerialPort* port, const uint8_t* bytes, int count);
using NxSerialErrorFn = void (*)(NxSerialPort* port, int code, const char* message);

struct NxSerialPort {
    NxFd fd;
    char* path; // owned
    NxSerialRxFn rxFn;
    NxSerialErrorFn errorFn;
    int baud; // used at opening and the rate set last; 0 = leave the device's rate
    uint8_t threaded;
    // Operations; one that is none makes its call return 0.
    int (*close)(NxSerialPort* port);
    int (*putc)(NxSerialPort* port, uint8_t byte);
    int (*write)(NxSerialPort* port, const uint8_t* bytes, size_t count);
    int (*setBaud)(NxSerialPort* port, int baud);
    int (*breakOn)(NxSerialPort* port);
    int (*breakOff)(NxSerialPort* port);
    int (*deviceId)(NxSerialPort* port, NxVariant* out);
    int (*lineMode)(NxSerialPort* port, int endOfLine);
    event* readEvent;
    int openArg;
    uint8_t open;
};

NxSerialPort* nxSerialCreate(const char* path); // zeroed, no descriptor yet
void nxSerialDestroy(NxSerialPort* port);       // closes the port first when it is open
int nxSerialOpen(NxSerialPort* port, int arg);
int nxSerialClose(NxSerialPort* port);
int nxSerialSetThreaded(NxSerialPort* port, uint8_t flag);
int nxSerialPutc(NxSerialPort* port, uint8_t byte);
int nxSerialWrite(NxSerialPort* port, const uint8_t* bytes, size_t count);
int nxSerialSetBaud(NxSerialPort* port, int baud);
int nxSerialBreakOn(NxSerialPort* port);
int nxSerialBreakOff(NxSerialPort* port);
int nxSerialSetLineMode(NxSerialPort* port, int endOfLine);
int nxSerialSetRxCallback(NxSerialPort* port, NxSerialRxFn fn);
int nxSerialSetErrorCallback(NxSerialPort* port, NxSerialErrorFn fn);
// The device instance of the port (NX_UN16), NX_UNKNOWN when it has none; 1 when known.
int nxSerialDeviceId(NxSerialPort* port, NxVariant* out);
void nxSerialNotifyError(NxSerialPort* port, const char* message);
void nxSerialFail(NxSerialPort* port, const char* message);
// The result of one read: 1 when bytes were delivered, 0 for a failed or empty read.
int nxSerialRxDeliver(NxSerialPort* port, const uint8_t* bytes, int n);

// The POSIX terminal device: raw 8N1, receiver on, modem lines ignored, reads return at the
// first byte. "-" is the terminal of standard input.
int posixSerialOpen(NxSerialPort* port);

// Device instance numbering of a port path ("/dev/ttyO<n>" 256 + n, "/dev/ttyS<n>" 272 + n,
// "/dev/ttyUSB<n>" 288 + n); 0 when the path has no instance.
int nxSerialInstanceOf(const char* path, uint16_t* instance);

// Reader-thread mode lives in the programs that support it; they install its start here.
// Without it a threaded port cannot be opened.
void nxSerialSetThreadStarter(int (*start)(NxSerialPort* port));
