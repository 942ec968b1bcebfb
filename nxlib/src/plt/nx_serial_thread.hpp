#pragma once
// Reader-thread mode of serial ports: a thread of the port's own waits for the descriptor and
// delivers what it reads under the process lock, byte by byte (mode 1) or a whole read at a
// time (any other non-zero mode). Mode 0 leaves the port to the event loop and starts nothing.
// When the port fails the thread closes it and ends the program with exit code 4.
#include "plt/nx_serial.hpp"

#include <cstdint>

// Installs the reader thread as the serial layer's thread starter.
void nxSerialThreadSupport();

// Delivery of one read result by the port's mode: 1 to go on, 0 to stop (failed or empty
// read, reported to the error callback).
int nxSerialRxDeliverLocked(NxSerialPort* port, const uint8_t* data, int length);
int nxSerialSetRxCallbackLocked(NxSerialPort* port, NxSerialRxFn fn);
int nxSerialSetErrorCallbackLocked(NxSerialPort* port, NxSerialErrorFn fn);

// The thread's body; `arg` is the port.
void* nxSerialReaderThread(void* arg);
