// The process lock.
#include "plt/plt_lock.hpp"

#include "plt/nx_log.hpp"

#include <mutex>
#include <semaphore.h>

namespace {

struct PltLock {
    std::recursive_mutex mutex;
    sem_t signal;
    PltLock() { sem_init(&signal, 0, 0); }
};

PltLock& lock() {
    // Built on first use, so the order of static initialisation does not matter.
    static PltLock l;
    return l;
}

thread_local int heldDepth = 0;

constexpr NxLogLockOps kLogLock = {
    .lock = pltLock,
    .unlock = pltUnlock,
    .dumpHook = pltBacklogDumpHook,
};

} // namespace

void pltLockInit() {
    PltLock& l = lock();
    pltLock();
    // Drains posts left from earlier, so the first pltWaitSignal waits for a new one.
    while (sem_trywait(&l.signal) == 0) {
    }
    nxLogSetLockOps(&kLogLock);
}

void pltInitDone() {
    pltUnlock();
}

void pltLock() {
    lock().mutex.lock();
    ++heldDepth;
}

void pltUnlock() {
    --heldDepth;
    lock().mutex.unlock();
}

int pltLockHeld() {
    return heldDepth > 0 ? 1 : 0;
}

void pltLockIf(uint8_t mode) {
    if (mode != 0) {
        pltLock();
    }
}

void pltUnlockAndSignalIf(uint8_t mode) {
    if (mode == 0) {
        return;
    }
    sem_t* s = &lock().signal;
    int count = 0;
    // The caller still holds the lock from pltLockIf, so two threads cannot both read 0 here and
    // raise the count to 2.
    if (sem_getvalue(s, &count) == 0 && count <= 0) {
        sem_post(s);
    }
    pltUnlock();
}

void pltWaitSignal() {
    // sem_wait also returns non-zero when a signal handler interrupts it; the wait then starts
    // again.
    while (sem_wait(&lock().signal) != 0) {
    }
}

void pltBacklogDumpHook(int) {}
