#pragma once
// KwbSerial: sfu's link to the one NX.Direct device on a serial port (19200 baud 8N1 at the
// start). One I/O thread per open link reads the port and feeds every byte to the HEX frame
// assembler and to the TEXT block parser; what they find goes out as signals. The main thread
// writes HEX requests and waits for their replies through a queue that exists only during the
// exchange; a recursive port mutex (SerialLock) keeps one exchange, or a whole update, at a
// time on the link.
#include "hex_msg.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/property_tree/ptree_fwd.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nxdirect {

// Every wait of the link runs on a steady clock, so setting the wall clock during an update
// neither cuts a wait short nor stretches it.
using KwbClock = std::chrono::steady_clock;

// The UART settings the device's bootloader needs for one baud rate.
struct RateSetting {
    uint8_t br0 = 0;   // divisor byte
    uint8_t mctl = 0;  // modulation byte (0 where the device kind has none)
    uint32_t baud = 0; // bits per second
};

// Results of an exchange.
inline constexpr int kKwbOk = 0;
inline constexpr int kKwbReceptionError = -2; // the device reported a frame error last
inline constexpr int kKwbNoReply = -3;

// The value of a reception-error report (reply 2 or 4) that asks for the request again.
inline constexpr uint16_t kKwbFrameErrorValue = 0xAAAA;

// The NX.Text block parser: collects a block byte by byte, checks its checksum and splits it
// into fields. Apart from the link so the tests and the fuzz target can drive it directly.
class KwbTextParser {
  public:
    using FieldFn = void (*)(void* context, const std::string& label, const std::string& value);
    // Feeds one byte; calls `emit` for every field of a block that this byte completed.
    void feed(uint8_t byte, FieldFn emit, void* context);
    uint8_t textErrors() const { return errors_.load(); }

    static constexpr size_t kMaxBlock = 1024;

  private:
    void reject(const char* why);
    void deliver(FieldFn emit, void* context);

    uint8_t state_ = 0; // 0 collecting text, 1 after a HEX frame, 2 inside a HEX frame
    std::string buffer_;
    uint8_t sum_ = 0;
    std::atomic<uint8_t> errors_{0};
};

class KwbSerial {
  public:
    // Opens the device; a failure throws boost::system::system_error ("open").
    explicit KwbSerial(const std::string& port);
    ~KwbSerial();
    KwbSerial(const KwbSerial&) = delete;
    KwbSerial& operator=(const KwbSerial&) = delete;

    boost::signals2::signal<void(char)> rx;             // every received byte
    boost::signals2::signal<void(const HexMsg&)> hexRx; // every complete HEX frame
    boost::signals2::signal<void(std::string&)> tx;     // the HEX text about to be written
    boost::signals2::signal<void(const std::string&, const std::string&)> textField;

    // Sets 19200 8N1, connects the parsers and starts the I/O thread; returns 1. With the thread
    // already running: "thread not available", nothing changed, 1.
    int open();
    // Closes the port (cancelling the pending read) and joins the I/O thread.
    void close();
    const std::string& portName() const { return portName_; }

    // Under the port mutex: emits tx with the frame's text and writes it; 0, or -3 for a short
    // write. A write error throws ("write").
    int write(const HexMsg& request);
    // Sends `request` up to `attempts` times, each time waiting `timeout` for a reply whose
    // command is one of `replies`; 0 (reply holds it, rewound), -3 no reply, -2 reception error
    // on the last attempt (or no attempts at all).
    int transact(const HexMsg& request, const int* replies, size_t count, HexMsg& reply,
                 unsigned attempts, std::chrono::milliseconds timeout);
    // Sends nothing; takes frames until one of `codes` comes (0) or the deadline passes (-3).
    // With no codes every frame until the deadline is dropped.
    int waitFor(const int* codes, size_t count, HexMsg& reply, KwbClock::time_point deadline);

    uint32_t getBaudrate();
    void setBaudrate(uint32_t baud);
    // The bootloader's divisor settings for a baud rate: the rates loaded from a firmware file
    // first, then the built-in table of the device kind.
    bool baudDivisor(uint32_t baud, int kind, RateSetting& out) const;
    void addRate(const RateSetting& rate);

    uint8_t textErrors() const { return text_.textErrors(); }
    std::recursive_mutex& portMutex() { return portMutex_; }
    bool running() const { return threadRunning_.load(); }

  private:
    void run();
    void startRead();
    void onRead(const boost::system::error_code& error, size_t count);
    void onHexChar(char c);
    void onTextChar(char c);

    std::string portName_;
    boost::asio::io_context io_;
    boost::asio::serial_port port_;
    std::recursive_mutex portMutex_;
    boost::thread thread_;
    std::atomic<bool> threadRunning_{false};
    KwbTextParser text_;
    HexRxState hexState_;
    HexMsg hexMsg_;
    uint8_t readBuffer_[1024] = {};
    std::vector<RateSetting> rates_;
    boost::signals2::connection hexConn_;
    boost::signals2::connection textConn_;
};

// Appends the `rate` entries of a firmware file's `kwb.updater` to the link's rate list.
void kwbLoadRates(KwbSerial& link, const boost::property_tree::ptree& root);

// Holds the link's port mutex for its lifetime (recursive: commands inside take it again).
class SerialLock {
  public:
    explicit SerialLock(KwbSerial& link);
    ~SerialLock();
    SerialLock(const SerialLock&) = delete;
    SerialLock& operator=(const SerialLock&) = delete;

  private:
    KwbSerial* link_;
};

// Copies the raw traffic of a link to a stream: received bytes and the text of sent frames.
class KwbSerialDump {
  public:
    KwbSerialDump(KwbSerial& link, std::ostream& out);
    ~KwbSerialDump();
    void connect();
    // Once it has returned, nothing more is written to the stream, not even by a slot that the
    // I/O thread was running meanwhile.
    void disconnect();

  private:
    // What the slots write to. A slot in progress on the I/O thread keeps it alive past a
    // disconnect or the dump's end; the stream is let go under the mutex.
    struct Sink {
        std::mutex mutex; // received bytes come from the I/O thread, sent text from the caller
        std::ostream* out = nullptr;
    };

    boost::signals2::connection rxConn_;
    boost::signals2::connection txConn_;
    KwbSerial& link_;
    std::ostream& out_;
    std::shared_ptr<Sink> sink_;
};

} // namespace nxdirect

// The reply queue of one exchange: filled by the I/O thread (push as a slot of hexRx), emptied
// by the waiting caller.
template <typename T> class concurrent_queue {
  public:
    void push(const T& item) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(item);
        }
        cond_.notify_all();
    }
    // Waits for an item until the deadline; false at the deadline without one.
    template <typename Clock, typename Duration>
    bool pop_until(T& out, std::chrono::time_point<Clock, Duration> deadline) {
        std::unique_lock<std::mutex> lock(mutex_);
        while (queue_.empty()) {
            if (cond_.wait_until(lock, deadline) == std::cv_status::timeout) {
                return false;
            }
        }
        out = queue_.front();
        queue_.pop_front();
        return true;
    }

  private:
    std::deque<T> queue_;
    std::mutex mutex_;
    std::condition_variable cond_;
};
