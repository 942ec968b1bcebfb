#include "kwb_serial.hpp"

#include "output.hpp"
#include "plt/nx_log.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/regex.hpp>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <poll.h>
#include <unistd.h>

namespace nxdirect {

namespace {

constexpr const char* kMod = "serial";

// How long a write waits for room in the port's output buffer before it counts as short: far
// longer than a frame takes at 19200 baud.
constexpr int kWriteStallMs = 2000;

// The byte sum of the CR LF that a HEX frame's end stands in for (see KwbTextParser::feed).
constexpr uint8_t kCrLfSum = '\r' + '\n';

constexpr char kChecksumTail[] = "\r\nChecksum\t";
constexpr size_t kChecksumTailLen = sizeof kChecksumTail - 1;

struct DivisorRow {
    int kind;
    uint32_t baud;
    uint8_t br0;
    uint8_t mctl;
};

// The UART divisors of the bootloaders, per device kind (3 battery monitor, 4 solar charger):
// fixed values of the devices' clock trees, not computed.
constexpr DivisorRow kDivisors[] = {
    {.kind = 3, .baud = 19200, .br0 = 0xDA, .mctl = 0xAA},
    {.kind = 3, .baud = 57600, .br0 = 0x48, .mctl = 0x44},
    {.kind = 3, .baud = 115200, .br0 = 0x24, .mctl = 0x84},
    {.kind = 3, .baud = 230400, .br0 = 0x12, .mctl = 0x84},
    {.kind = 3, .baud = 460800, .br0 = 0x09, .mctl = 0x10},
    {.kind = 4, .baud = 19200, .br0 = 0x41, .mctl = 0x00},
    {.kind = 4, .baud = 57600, .br0 = 0x16, .mctl = 0x00},
    {.kind = 4, .baud = 115200, .br0 = 0x0B, .mctl = 0x00},
};

bool inList(int command, const int* list, size_t count) {
    for (size_t i = 0; i < count && i < 256; ++i) {
        if (list[i] == command) {
            return true;
        }
    }
    return false;
}

// A number of a rate entry: hexadecimal after "0x", else decimal; no digits give 0.
uint32_t parseNumber(const std::string& text) {
    if (text.size() > 2 && text[0] == '0' && text[1] == 'x') {
        return static_cast<uint32_t>(std::strtoul(text.c_str() + 2, nullptr, 16));
    }
    return static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

uint8_t parseByte(const std::string& text) {
    return static_cast<uint8_t>(parseNumber(text) & 0xFF);
}

} // namespace

// ---- TEXT block parser ----

void KwbTextParser::reject(const char* why) {
    nxLogInfo(kMod, "%s", why);
    uint8_t e = errors_.load();
    if (e < 255) {
        errors_.store(static_cast<uint8_t>(e + 1));
    }
}

void KwbTextParser::deliver(FieldFn emit, void* context) {
    // Fields are "\r\n<label>\t<value>"; "^" matches at the start of each search and of each line,
    // so every search goes on exactly where the previous field ended.
    static const boost::regex field("^\r\n([^\t]+)\t([^\r]+)", boost::regex::perl);
    auto begin = buffer_.cbegin();
    const auto end = buffer_.cend();
    boost::smatch m;
    while (begin != end && boost::regex_search(begin, end, m, field)) {
        emit(context, m[1].str(), m[2].str());
        begin = m[0].second;
        if (m[0].length() == 0) {
            break;
        }
    }
}

void KwbTextParser::feed(uint8_t byte, FieldFn emit, void* context) {
    if (byte == ':') {
        // A HEX frame starts: a partly collected block is lost. The CR LF that the device sends
        // after the frame is swallowed below, so the buffer starts with it already.
        state_ = 2;
        buffer_ = "\r\n";
        sum_ = kCrLfSum;
        return;
    }
    if (state_ != 0) {
        if (byte == '\r' || byte == '\n') {
            state_ = 1;
            return;
        }
        if (state_ == 2) {
            return;
        }
        state_ = 0;
    }
    sum_ = static_cast<uint8_t>(sum_ + byte);
    buffer_.push_back(static_cast<char>(byte));
    const size_t length = buffer_.size();
    if (length > kChecksumTailLen &&
        buffer_.compare(length - 1 - kChecksumTailLen, kChecksumTailLen, kChecksumTail) == 0) {
        if (sum_ != 0) {
            reject("invalid TEXT checksum received, ignoring");
        } else {
            deliver(emit, context);
        }
        sum_ = 0;
        buffer_.clear();
    }
    if (length > kMaxBlock) {
        reject("invalid block length received, ignoring");
        sum_ = 0;
        buffer_.clear();
    }
}

// ---- link ----

KwbSerial::KwbSerial(const std::string& port) : portName_(port), port_(io_) {
    port_.open(port); // throws system_error "open"
}

KwbSerial::~KwbSerial() {
    if (thread_.joinable()) {
        // A link destroyed without close: stop reading before the members go.
        try {
            close();
        } catch (...) {
        }
    }
}

int KwbSerial::open() {
    if (threadRunning_.load() || thread_.joinable()) {
        nxLogError(kMod, "thread not available");
        return 1;
    }
    nxLogInfo(kMod, "port open");
    using boost::asio::serial_port_base;
    port_.set_option(serial_port_base::baud_rate(19200));
    port_.set_option(serial_port_base::character_size(8));
    port_.set_option(serial_port_base::flow_control(serial_port_base::flow_control::none));
    port_.set_option(serial_port_base::parity(serial_port_base::parity::none));
    port_.set_option(serial_port_base::stop_bits(serial_port_base::stop_bits::one));
    hexConn_ = rx.connect([this](char c) { onHexChar(c); });
    textConn_ = rx.connect([this](char c) { onTextChar(c); });
    threadRunning_.store(true);
    thread_ = boost::thread([this] { run(); });
    return 1;
}

void KwbSerial::close() {
    boost::system::error_code ec;
    if (thread_.joinable()) {
        // The port belongs to the I/O thread while it runs: close it there, so the pending read
        // is cancelled by the thread that owns it, then wait for the thread to end.
        auto closed = std::make_shared<bool>(false);
        boost::asio::post(io_, [this, closed, &ec] {
            port_.close(ec);
            *closed = true;
        });
        thread_.join(); // from the I/O thread itself this throws the resource error
        if (!*closed && port_.is_open()) {
            port_.close(ec); // the thread had ended on a read error already
        }
    } else if (port_.is_open()) {
        port_.close(ec);
    }
    hexConn_.disconnect();
    textConn_.disconnect();
    if (ec) {
        throw boost::system::system_error(ec, "close");
    }
}

void KwbSerial::run() {
    nxLogInfo(kMod, "thread start");
    startRead();
    io_.run();
    nxLogInfo(kMod, "thread stopped");
    threadRunning_.store(false);
}

void KwbSerial::startRead() {
    port_.async_read_some(
        boost::asio::buffer(readBuffer_, sizeof readBuffer_),
        [this](const boost::system::error_code& error, size_t count) { onRead(error, count); });
}

void KwbSerial::onRead(const boost::system::error_code& error, size_t count) {
    if (error) {
        nxLogWarning(kMod, "serial port error [%s]: %s (%d)", error.category().name(),
                     error.message().c_str(), error.value());
        return; // no new read: the thread ends
    }
    for (size_t i = 0; i < count && i < sizeof readBuffer_; ++i) {
        rx(static_cast<char>(readBuffer_[i]));
    }
    startRead();
}

void KwbSerial::onHexChar(char c) {
    if (hexMsgFeed(hexState_, hexMsg_, static_cast<uint8_t>(c))) {
        hexRx(hexMsg_);
    }
}

void KwbSerial::onTextChar(char c) {
    text_.feed(
        static_cast<uint8_t>(c),
        [](void* context, const std::string& label, const std::string& value) {
            static_cast<KwbSerial*>(context)->textField(label, value);
        },
        this);
}

int KwbSerial::write(const HexMsg& request) {
    std::lock_guard<std::recursive_mutex> lock(portMutex_);
    std::string text = request.toText();
    tx(text);
    // The port object belongs to the I/O thread while it reads; the request goes out on the
    // descriptor itself, which the reading side never changes. The reader has made it
    // non-blocking, so a full output buffer is waited out here.
    const int fd = port_.native_handle();
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
            if (::poll(&p, 1, kWriteStallMs) > 0) {
                continue;
            }
            break; // the line takes nothing: a short write
        }
        if (n < 0) {
            throw boost::system::system_error(
                boost::system::error_code(errno, boost::system::system_category()), "write");
        }
        break;
    }
    return done == text.size() ? kKwbOk : kKwbNoReply;
}

int KwbSerial::transact(const HexMsg& request, const int* replies, size_t count, HexMsg& reply,
                        unsigned attempts, std::chrono::milliseconds timeout) {
    std::lock_guard<std::recursive_mutex> lock(portMutex_);
    auto queue = std::make_shared<concurrent_queue<HexMsg>>();
    // Frames reach the queue only while this exchange runs.
    const boost::signals2::scoped_connection connection =
        hexRx.connect([queue](const HexMsg& msg) { queue->push(msg); });
    int result = kKwbReceptionError;
    if (attempts == 0) {
        return result;
    }
    unsigned left = attempts - 1;
    for (unsigned attempt = 0; attempt < attempts; ++attempt, --left) {
        const KwbClock::time_point deadline = KwbClock::now() + timeout;
        const int written = write(request);
        if (written != kKwbOk) {
            return written;
        }
        for (;;) {
            if (!queue->pop_until(reply, deadline)) {
                result = kKwbNoReply;
                break;
            }
            reply.rewind();
            uint8_t command = 0;
            if (!reply.readU8(command)) {
                continue;
            }
            if (command == 2 || command == 4) {
                // The device could not read the request: with the frame-error value it asks
                // for the request again.
                outputError("Reception error received! attempts left: %u", left);
                uint16_t value = 0;
                if (!reply.readU16(value)) {
                    continue;
                }
                if (value == kKwbFrameErrorValue) {
                    result = kKwbReceptionError;
                    break;
                }
                continue;
            }
            if (inList(command, replies, count)) {
                reply.rewind();
                return kKwbOk;
            }
        }
    }
    return result;
}

int KwbSerial::waitFor(const int* codes, size_t count, HexMsg& reply,
                       KwbClock::time_point deadline) {
    std::lock_guard<std::recursive_mutex> lock(portMutex_);
    auto queue = std::make_shared<concurrent_queue<HexMsg>>();
    const boost::signals2::scoped_connection connection =
        hexRx.connect([queue](const HexMsg& msg) { queue->push(msg); });
    while (queue->pop_until(reply, deadline)) {
        reply.rewind();
        uint8_t command = 0;
        if (reply.readU8(command) && inList(command, codes, count)) {
            reply.rewind();
            return kKwbOk;
        }
    }
    return kKwbNoReply;
}

uint32_t KwbSerial::getBaudrate() {
    boost::asio::serial_port_base::baud_rate rate;
    port_.get_option(rate); // throws "get_option", also for a speed that is no standard rate
    return rate.value();
}

void KwbSerial::setBaudrate(uint32_t baud) {
    port_.set_option(boost::asio::serial_port_base::baud_rate(baud)); // throws "set_option"
    nxLogInfo(kMod, "set baudrate %d", static_cast<int>(baud));
}

bool KwbSerial::baudDivisor(uint32_t baud, int kind, RateSetting& out) const {
    for (const RateSetting& r : rates_) {
        if (r.baud == baud) {
            out = r;
            return true;
        }
    }
    for (const DivisorRow& row : kDivisors) {
        if (row.kind == kind && row.baud == baud) {
            out.br0 = row.br0;
            out.mctl = row.mctl;
            out.baud = baud;
            return true;
        }
    }
    return false;
}

void KwbSerial::addRate(const RateSetting& rate) {
    rates_.push_back(rate);
}

void kwbLoadRates(KwbSerial& link, const boost::property_tree::ptree& root) {
    const auto updater = root.get_child_optional("kwb.updater");
    if (!updater) {
        return;
    }
    for (const auto& child : *updater) {
        if (child.first != "rate") {
            continue;
        }
        // A rate without attributes is a broken file: the missing-node error goes to the caller.
        const boost::property_tree::ptree& attrs = child.second.get_child("<xmlattr>");
        RateSetting rate;
        for (const auto& a : attrs) {
            const std::string& value = a.second.data();
            if (a.first == "baud") {
                rate.baud = parseNumber(value);
            } else if (a.first == "br0") {
                rate.br0 = parseByte(value);
            } else if (a.first == "mctl") {
                rate.mctl = parseByte(value);
            }
        }
        link.addRate(rate);
    }
}

// ---- lock and dump ----

SerialLock::SerialLock(KwbSerial& link) : link_(&link) {
    link_->portMutex().lock();
}

SerialLock::~SerialLock() {
    link_->portMutex().unlock();
}

KwbSerialDump::KwbSerialDump(KwbSerial& link, std::ostream& out) : link_(link), out_(out) {}

KwbSerialDump::~KwbSerialDump() {
    disconnect();
}

void KwbSerialDump::connect() {
    if (!sink_) {
        sink_ = std::make_shared<Sink>();
        sink_->out = &out_;
    }
    if (!rxConn_.connected()) {
        nxLogInfo(kMod, "dumper: connect rx");
        rxConn_ = link_.rx.connect([sink = sink_](char c) {
            std::lock_guard<std::mutex> lock(sink->mutex);
            if (sink->out != nullptr) {
                sink->out->put(c);
                sink->out->flush();
            }
        });
    }
    if (!txConn_.connected()) {
        nxLogInfo(kMod, "dumper: connect tx");
        txConn_ = link_.tx.connect([sink = sink_](const std::string& text) {
            std::lock_guard<std::mutex> lock(sink->mutex);
            if (sink->out != nullptr) {
                *sink->out << text;
                sink->out->flush();
            }
        });
    }
}

void KwbSerialDump::disconnect() {
    if (rxConn_.connected()) {
        nxLogInfo(kMod, "dumper: disconnect rx");
        rxConn_.disconnect();
    }
    if (txConn_.connected()) {
        nxLogInfo(kMod, "dumper: disconnect tx");
        txConn_.disconnect();
    }
    if (sink_) {
        // Waits for a slot that is writing; one that starts later finds no stream.
        std::lock_guard<std::mutex> lock(sink_->mutex);
        sink_->out = nullptr;
    }
    sink_.reset();
}

} // namespace nxdirect
