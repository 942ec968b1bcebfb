/*
 * Runs serial ports through operations stored in each port record: the nxSerial calls forward to
 * them and the posix functions carry them out on a terminal device. Opening fills in the
 * operations, configures the terminal and then either adds a read event to the program's loop or
 * starts a reader thread, so the thread flag has to be set before. From the event, bytes pass
 * through rx_data and nxSerialRxDeliver to the receive callback, while read failures go to the
 * error callback. Closing frees the event before the descriptor.
 */
#include "plt/nx_serial.hpp"

#include "plt/nx_assert.hpp"
#include "plt/nx_log.hpp"
#include "plt/nx_str.hpp"
#include "plt/plt.hpp"
#include "types/nx_variant.hpp"

#include <event2/event.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t kRxChunk = 2048;

// Shared by all ports and null until a program installs a starter; both opening and delivery test
// it.
int (*nxSerialThreadStart)(NxSerialPort*) = nullptr;

struct BaudRate {
    int baud;
    speed_t speed;
};

// termios takes speed codes that need not equal the baud number, so a rate is looked up here and
// one without a row is refused.
constexpr BaudRate kBaudRates[] = {
    {.baud = 50, .speed = B50},           {.baud = 75, .speed = B75},
    {.baud = 110, .speed = B110},         {.baud = 134, .speed = B134},
    {.baud = 150, .speed = B150},         {.baud = 200, .speed = B200},
    {.baud = 300, .speed = B300},         {.baud = 600, .speed = B600},
    {.baud = 1200, .speed = B1200},       {.baud = 1800, .speed = B1800},
    {.baud = 2400, .speed = B2400},       {.baud = 4800, .speed = B4800},
    {.baud = 9600, .speed = B9600},       {.baud = 19200, .speed = B19200},
    {.baud = 38400, .speed = B38400},     {.baud = 57600, .speed = B57600},
    {.baud = 115200, .speed = B115200},   {.baud = 230400, .speed = B230400},
    {.baud = 460800, .speed = B460800},   {.baud = 500000, .speed = B500000},
    {.baud = 576000, .speed = B576000},   {.baud = 921600, .speed = B921600},
    {.baud = 1000000, .speed = B1000000}, {.baud = 1152000, .speed = B1152000},
    {.baud = 1500000, .speed = B1500000}, {.baud = 2000000, .speed = B2000000},
    {.baud = 2500000, .speed = B2500000}, {.baud = 3000000, .speed = B3000000},
    {.baud = 3500000, .speed = B3500000}, {.baud = 4000000, .speed = B4000000},
};

bool nxSerialSpeed(int baud, speed_t* speed) {
    for (const BaudRate& r : kBaudRates) {
        if (r.baud == baud) {
            *speed = r.speed;
            return true;
        }
    }
    nxLogError("serial", "baud rate supported");
    return false;
}

struct InstanceRange {
    const char* prefix;
    uint16_t base;
};

// An instance is the base plus the number after the prefix, so /dev/ttyUSB2 gives 0x120 + 2 =
// 0x122.
constexpr InstanceRange kInstanceRanges[] = {
    {.prefix = "/dev/ttyO", .base = 0x100},
    {.prefix = "/dev/ttyS", .base = 0x110},
    {.prefix = "/dev/ttyUSB", .base = 0x120},
};

// The leading integer literal of a text (decimal, or hexadecimal after "0x"); false when there
// is none or it exceeds `limit`.
bool nxSerialLiteral(const char* s, uint32_t limit, uint32_t* out) {
    // The "0x" counts as a prefix only when a hex digit follows; otherwise the text is read as
    // decimal and yields the leading 0.
    uint32_t radix = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && nxHexDigit(s[2]) >= 0) {
        radix = 16;
        s += 2;
    }
    // The limit is tested after each digit, so v is at most 32 bits wide before the next
    // multiplication and cannot wrap in 64 bits.
    uint64_t v = 0;
    int digits = 0;
    for (int d; (d = nxHexDigit(*s)) >= 0 && static_cast<uint32_t>(d) < radix; ++s, ++digits) {
        v = v * radix + static_cast<uint32_t>(d);
        if (v > limit)
            return false;
    }
    *out = static_cast<uint32_t>(v);
    // Text after the number is ignored: "3abc" gives 3, since "a" is no decimal digit.
    return digits > 0;
}

// The loop's read callback, with the port as its argument. It does one read per call; the event is
// persistent, so it fires again for bytes beyond the buffer.
void rx_data(evutil_socket_t fd, short what, void* arg) {
    NX_ASSERT((what & 0x02) != 0);
    auto* port = static_cast<NxSerialPort*>(arg);
    uint8_t buf[kRxChunk];
    const ssize_t n = read(fd, buf, sizeof buf);
    // Nothing was read but nothing is broken either, so the event stays armed and no error is
    // reported.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        // A removed device stays readable for ever; stop watching it so that it is reported
        // once, not in a loop that starves everything else. The owner closes the port.
        event_del(port->readEvent);
    }
    nxSerialRxDeliver(port, buf, static_cast<int>(n)); // the callbacks may destroy the port
}

// The event goes first because it still refers to the descriptor. Using release rather than reset
// lets the result of the close be seen and keeps the port's destructor from closing the same
// number again.
int posixClose(NxSerialPort* port) {
    if (port->readEvent != nullptr) {
        event_free(port->readEvent);
        port->readEvent = nullptr;
    }
    // The close is reported: a port whose close fails is still open to its owner.
    return ::close(port->fd.release()) == 0 ? 1 : 0;
}

// Returns 1 only after all bytes are handed to the driver, however many partial writes that takes.
// On 0 some of the bytes may already have gone out.
int posixWrite(NxSerialPort* port, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(port->fd.get(), bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || errno == EAGAIN) { // wait until the driver takes more instead of spinning
            pollfd p{port->fd.get(), POLLOUT, 0};
            // The result is not needed: ready or timed out after 100 ms, the next write decides.
            poll(&p, 1, 100);
            continue;
        }
        nxLogError("serial", "serial write error: %d", errno);
        return 0;
    }
    return 1;
}

int posixPutc(NxSerialPort* port, uint8_t byte) {
    return posixWrite(port, &byte, 1);
}

// port->baud changes only after the device has taken the new rate, so a refused rate leaves the
// old value in place.
int posixSetBaud(NxSerialPort* port, int baud) {
    speed_t speed;
    if (!nxSerialSpeed(baud, &speed))
        return 0;
    termios tio{};
    if (tcgetattr(port->fd.get(), &tio) != 0 || cfsetispeed(&tio, speed) != 0 ||
        cfsetospeed(&tio, speed) != 0 || tcsetattr(port->fd.get(), TCSANOW, &tio) != 0)
        return 0;
    port->baud = baud;
    return 1;
}

// The line stays in the break state until posixBreakOff ends it; no duration is timed here.
int posixBreakOn(NxSerialPort* port) {
    return ioctl(port->fd.get(), TIOCSBRK) == 0 ? 1 : 0;
}

int posixBreakOff(NxSerialPort* port) {
    return ioctl(port->fd.get(), TIOCCBRK) == 0 ? 1 : 0;
}

int posixDeviceId(NxSerialPort* port, NxVariant* out) {
    uint16_t instance;
    if (!nxSerialInstanceOf(port->path, &instance)) {
        *out = NxVariant{};
        out->type.tp = NX_UNKNOWN;
        return 0;
    }
    nxVariantUn16(out, instance);
    return 1;
}

int posixLineMode(NxSerialPort* port, int endOfLine) {
    termios tio{};
    if (tcgetattr(port->fd.get(), &tio) != 0 || endOfLine < 0 || endOfLine > 0xFF)
        return 0;
    // Replaces all local flags, so echo and signal characters stay off while reads now wait for a
    // whole line. The given character ends a line in addition to newline.
    tio.c_lflag = ICANON;
    tio.c_cc[VEOL] = static_cast<cc_t>(endOfLine);
    return tcsetattr(port->fd.get(), TCSANOW, &tio) == 0 ? 1 : 0;
}

// Returns 0 so that a failing step of posixSerialOpen can close the descriptor and report in one
// statement.
int posixOpenFailed(NxSerialPort* port) {
    port->fd.reset();
    return 0;
}

} // namespace

// The empty initialiser nulls the operations, which makes calls on an unopened port return 0
// instead of jumping through a wild pointer. A null path becomes an empty string, because later
// code reads the path unchecked.
NxSerialPort* nxSerialCreate(const char* path) {
    auto* port = new (std::nothrow) NxSerialPort{};
    if (port == nullptr)
        return nullptr;
    port->path = strdup(path != nullptr ? path : "");
    if (port->path == nullptr) {
        delete port;
        return nullptr;
    }
    return port;
}

void nxSerialDestroy(NxSerialPort* port) {
    if (port == nullptr)
        return;
    if (port->open) // its read event would otherwise fire into freed memory
        nxSerialClose(port);
    std::free(port->path);
    delete port;
}

// Opening an open port succeeds without doing anything, and the new arg is not stored. Otherwise
// posixSerialOpen replaces whatever operations the record held.
int nxSerialOpen(NxSerialPort* port, int arg) {
    if (port->open)
        return 1;
    port->openArg = arg;
    if (posixSerialOpen(port) == 0)
        return 0;
    port->open = 1;
    return 1;
}

// Only a result of 1 marks the port closed; without a close operation the result is 0 and the flag
// stays.
int nxSerialClose(NxSerialPort* port) {
    const int r = port->close ? port->close(port) : 0;
    if (r == 1)
        port->open = 0;
    return r;
}

// Refused while open, since the choice between read event and reader thread is made during
// opening.
int nxSerialSetThreaded(NxSerialPort* port, uint8_t flag) {
    if (port->open)
        return 0;
    port->threaded = flag;
    return 1;
}

int nxSerialPutc(NxSerialPort* port, uint8_t byte) {
    return port->putc ? port->putc(port, byte) : 0;
}

int nxSerialWrite(NxSerialPort* port, const uint8_t* bytes, size_t count) {
    return port->write ? port->write(port, bytes, count) : 0;
}

// On a closed port the rate is just noted, unchecked; an unsupported one makes the later open
// fail.
int nxSerialSetBaud(NxSerialPort* port, int baud) {
    if (!port->open) {
        port->baud = baud;
        return 1;
    }
    return port->setBaud ? port->setBaud(port, baud) : 0;
}

int nxSerialBreakOn(NxSerialPort* port) {
    return port->breakOn ? port->breakOn(port) : 0;
}

int nxSerialBreakOff(NxSerialPort* port) {
    return port->breakOff ? port->breakOff(port) : 0;
}

int nxSerialSetLineMode(NxSerialPort* port, int endOfLine) {
    return port->lineMode ? port->lineMode(port, endOfLine) : 0;
}

int nxSerialSetRxCallback(NxSerialPort* port, NxSerialRxFn fn) {
    port->rxFn = fn;
    return 1;
}

int nxSerialSetErrorCallback(NxSerialPort* port, NxSerialErrorFn fn) {
    port->errorFn = fn;
    return 1;
}

int nxSerialDeviceId(NxSerialPort* port, NxVariant* out) {
    if (port->deviceId)
        return port->deviceId(port, out);
    *out = NxVariant{};
    out->type.tp = NX_UNKNOWN;
    return 0;
}

void nxSerialNotifyError(NxSerialPort* port, const char* message) {
    if (port->errorFn)
        port->errorFn(port, 0, message);
}

void nxSerialFail(NxSerialPort* port, const char* message) {
    nxLogError("serial", "%s", message);
    nxSerialNotifyError(port, message);
}

// Returns 1 even when no receive callback is set and the bytes are dropped. The port is not
// touched after a callback, as the callback may have destroyed it.
int nxSerialRxDeliver(NxSerialPort* port, const uint8_t* bytes, int n) {
    if (n < 0) {
        nxSerialFail(port, "serial read failure");
        return 0;
    }
    if (n == 0) {
        nxSerialFail(port, "Ready for reading but read 0 bytes. Device removed?");
        return 0;
    }
    if (port->threaded && nxSerialThreadStart == nullptr)
        nxSerialFail(port, "serial thread support is not compiled in");
    else if (port->rxFn)
        port->rxFn(port, bytes, n);
    return 1;
}

int posixSerialOpen(NxSerialPort* port) {
    port->close = posixClose;
    port->putc = posixPutc;
    port->write = posixWrite;
    port->setBaud = posixSetBaud;
    port->breakOn = posixBreakOn;
    port->breakOff = posixBreakOff;
    port->deviceId = posixDeviceId;
    port->lineMode = posixLineMode;

    if (std::strcmp(port->path, "-") == 0) {
        // ttyname gives null when standard input is no terminal, and its text belongs to the C
        // library, hence the copy. The old path is freed only once the copy exists, so port->path
        // stays usable on failure.
        const char* tty = ttyname(STDIN_FILENO);
        char* copy = tty ? strdup(tty) : nullptr;
        if (copy == nullptr) {
            nxLogError("serial", "could not open com-port");
            return 0;
        }
        std::free(port->path);
        port->path = copy;
    }

    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming the controlling terminal. Blocking mode is restored just below.
    port->fd.reset(::open(port->path, O_RDWR | O_NOCTTY | O_NONBLOCK));
    if (!port->fd.valid()) {
        nxLogError("serial", "could not open com-port");
        return 0;
    }
    const int fl = fcntl(port->fd.get(), F_GETFL);
    if (fl < 0 || fcntl(port->fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        nxLogError("serial", "could not open com-port");
        return posixOpenFailed(port);
    }

    termios tio{};
    if (tcgetattr(port->fd.get(), &tio) != 0) {
        nxLogError("serial", "could not open com-port"); // not a terminal
        return posixOpenFailed(port);
    }
    tio.c_iflag = 0;
    tio.c_oflag = 0;
    tio.c_lflag = 0;
    tio.c_cflag = CS8 | CREAD | CLOCAL;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (port->baud != 0) {
        speed_t speed;
        if (!nxSerialSpeed(port->baud, &speed))
            return posixOpenFailed(port);
        // The rate has to follow the c_cflag assignment, because Linux keeps the speed bits in
        // that field.
        cfsetispeed(&tio, speed);
        cfsetospeed(&tio, speed);
    }
    // Discards bytes queued before the port was configured.
    tcflush(port->fd.get(), TCIOFLUSH);
    if (tcsetattr(port->fd.get(), TCSANOW, &tio) != 0) {
        nxLogError("serial", "could not open com-port");
        return posixOpenFailed(port);
    }

    if (port->threaded) {
        if (nxSerialThreadStart == nullptr) {
            nxLogError("serial", "not compiled with thread support!");
            return posixOpenFailed(port);
        }
        if (nxSerialThreadStart(port) == 0)
            return posixOpenFailed(port);
        return 1;
    }

    // The event holds a bare pointer to the port, so the port must outlive it; posixClose frees
    // it.
    port->readEvent =
        event_new(pltEventBase(), port->fd.get(), EV_READ | EV_PERSIST, rx_data, port);
    if (port->readEvent == nullptr || event_add(port->readEvent, nullptr) != 0) {
        if (port->readEvent != nullptr)
            event_free(port->readEvent);
        port->readEvent = nullptr;
        return posixOpenFailed(port);
    }
    return 1;
}

// The prefix matches in either letter case. Limiting the number to 0xFFFF minus the base keeps the
// sum within 16 bits: after /dev/ttyUSB, 65247 is accepted and 65248 is not. On 0 the output is
// left untouched.
int nxSerialInstanceOf(const char* path, uint16_t* instance) {
    for (const InstanceRange& r : kInstanceRanges) {
        const size_t n = std::strlen(r.prefix);
        uint32_t number;
        if (strncasecmp(path, r.prefix, n) == 0 &&
            nxSerialLiteral(path + n, 0xFFFFu - r.base, &number)) {
            *instance = static_cast<uint16_t>(r.base + number);
            return 1;
        }
    }
    return 0;
}

// Has to run before a threaded port is opened; passing null makes such opens fail again.
void nxSerialSetThreadStarter(int (*start)(NxSerialPort* port)) {
    nxSerialThreadStart = start;
}
