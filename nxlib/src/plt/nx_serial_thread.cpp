// The serial reader thread.
#include "plt/nx_serial_thread.hpp"

#include "plt/nx_fd.hpp"
#include "plt/nx_log.hpp"
#include "plt/plt.hpp"
#include "plt/plt_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <sys/select.h>
#include <unistd.h>

namespace {

constexpr const char* kMod = "serial";
constexpr size_t kReadSize = 2048;

// Failures are reported under the lock as well: the error callback is application code.
void fail(NxSerialPort* port, const char* message) {
    pltLockIf(port->threaded);
    nxSerialFail(port, message);
    pltUnlockAndSignalIf(port->threaded);
}

int startReaderThread(NxSerialPort* port) {
    nxLogInfo(kMod, "starting thread");
    pthread_t thread;
    if (pthread_create(&thread, nullptr, nxSerialReaderThread, port) != 0) {
        nxLogError(kMod, "could not start the reader thread");
        return 0;
    }
    pthread_detach(thread);
    return 1;
}

} // namespace

void nxSerialThreadSupport() {
    nxSerialSetThreadStarter(startReaderThread);
}

int nxSerialRxDeliverLocked(NxSerialPort* port, const uint8_t* data, int length) {
    if (length < 0) {
        fail(port, "serial read failure");
        return 0;
    }
    if (length == 0) {
        fail(port, "Ready for reading but read 0 bytes. Device removed?");
        return 0;
    }
    // The callback is read under the lock each time: it may be withdrawn or replaced while a
    // read is delivered, by the callback itself or by the main thread.
    const uint8_t mode = port->threaded;
    const int step = mode == 1 ? 1 : length;
    for (int i = 0; i < length; i += step) {
        pltLockIf(mode);
        const NxSerialRxFn fn = port->rxFn;
        if (fn != nullptr) {
            fn(port, data + i, step);
        }
        pltUnlockAndSignalIf(mode);
        if (fn == nullptr) {
            break;
        }
    }
    return 1;
}

int nxSerialSetRxCallbackLocked(NxSerialPort* port, NxSerialRxFn fn) {
    pltLock();
    const int r = nxSerialSetRxCallback(port, fn);
    pltUnlock();
    return r;
}

int nxSerialSetErrorCallbackLocked(NxSerialPort* port, NxSerialErrorFn fn) {
    pltLock();
    const int r = nxSerialSetErrorCallback(port, fn);
    pltUnlock();
    return r;
}

void* nxSerialReaderThread(void* arg) {
    auto* port = static_cast<NxSerialPort*>(arg);
    // The thread reads its own duplicate of the port's descriptor and closes it when it ends:
    // the port's owner closes the port's own, and neither closes the other's.
    const NxFd own(fcntl(port->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!own) {
        fail(port, "serial read failure");
        nxLogError(kMod, "serial error -> brutally exiting the whole application!");
        pltExit(4);
    }
    const int fd = own.get();
    uint8_t buf[kReadSize];
    for (;;) {
        fd_set readable;
        fd_set broken;
        FD_ZERO(&readable);
        FD_ZERO(&broken);
        FD_SET(fd, &readable);
        FD_SET(fd, &broken);
        const int n = select(fd + 1, &readable, nullptr, &broken, nullptr);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail(port, "Error using select");
            break;
        }
        if (FD_ISSET(fd, &broken)) {
            fail(port, "Error on serial port");
            break;
        }
        if (FD_ISSET(fd, &readable)) {
            const ssize_t got = read(fd, buf, sizeof(buf));
            if (nxSerialRxDeliverLocked(port, buf, static_cast<int>(got)) == 0) {
                break;
            }
        }
    }
    nxLogError(kMod, "serial error -> brutally exiting the whole application!");
    pltExit(4);
}
