#pragma once
// The process lock: one recursive mutex for the whole program and a wake-up semaphore.
// The main thread takes it right after the options (pltLockInit) and gives it up at the end
// of the application's initialisation (pltInitDone), so a reader thread delivers nothing
// before the program is ready for it. The log writer holds it for each line, so the lines of
// several threads never interleave; recursion lets the holder log.
#include <cstdint>

void pltLockInit(); // also makes the log take the lock around each line
void pltInitDone();
void pltLock();
void pltUnlock();
// 1 when the calling thread holds the lock.
int pltLockHeld();

// The delivery modes of a serial port: 0 runs on the event loop without the lock.
void pltLockIf(uint8_t mode);
void pltUnlockAndSignalIf(uint8_t mode); // posts the semaphore, at most up to a count of 1
void pltWaitSignal();

// Called with 1 at the start of every backlog dump of the log.
void pltBacklogDumpHook(int start);
