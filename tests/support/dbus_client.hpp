#pragma once
// A small blocking D-Bus client for end-to-end tests: calls the item interface of a service
// the way another process on the controller would, and collects the signals it receives.
//
//   nxtest::DbusClient c;
//   ASSERT_TRUE(c.connect(bus.address())) << c.error();
//   ASSERT_TRUE(c.waitForName("com.rizovovodivaz.test", 5s));
//   auto r = c.getValue("com.rizovovodivaz.test", "/Dc/0/Voltage");
//   ASSERT_TRUE(r.ok()) << r;
//   EXPECT_EQ(r.value(), nxtest::DbusValue::dbl(12.5));
//   c.watchPropertiesChanged();
//   auto sig = c.waitPropertiesChanged("/Dc/0/Voltage", 2s);
//   ASSERT_TRUE(sig); EXPECT_EQ(sig->change("Value"), nxtest::DbusValue::dbl(13));

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

struct DBusConnection;
struct DBusMessage;
struct DBusMessageIter;

namespace nxtest {

inline constexpr const char* busItemInterface = "com.rizovovodivaz.BusItem";

// One decoded D-Bus value: its complete signature and its contents. Arrays keep their
// elements, dictionaries their entries in wire order, a variant its one content.
struct DbusValue {
    std::string sig; // "" for no value
    bool b = false;
    int64_t i = 0;  // y n i x (y also in u), and b as 0/1
    uint64_t u = 0; // y q u t
    double d = 0;
    std::string s;                // s o g
    std::vector<DbusValue> elems; // array elements, variant content, dict entry key and value

    static DbusValue byte(uint8_t v);
    static DbusValue boolean(bool v);
    static DbusValue int16(int16_t v);
    static DbusValue uint16(uint16_t v);
    static DbusValue int32(int32_t v);
    static DbusValue uint32(uint32_t v);
    static DbusValue int64(int64_t v);
    static DbusValue uint64(uint64_t v);
    static DbusValue dbl(double v);
    static DbusValue str(std::string v);
    static DbusValue objectPath(std::string v);
    static DbusValue bytes(const std::vector<uint8_t>& v);
    static DbusValue doubles(const std::vector<double>& v);
    static DbusValue int32s(const std::vector<int32_t>& v);
    // The item interface's invalid value: an empty array of 32-bit integers.
    static DbusValue invalid() { return int32s({}); }
    static DbusValue variant(DbusValue content);
    // a{sv}: each value is wrapped in a variant here.
    static DbusValue dictSv(const std::vector<std::pair<std::string, DbusValue>>& entries);
    static DbusValue dictSs(const std::vector<std::pair<std::string, std::string>>& entries);

    char type() const { return sig.empty() ? '\0' : sig[0]; }
    bool empty() const { return sig.empty(); }
    bool isInvalid() const { return sig == "ai" && elems.empty(); }
    // For a variant: its content; any other value is returned as it is.
    const DbusValue& unwrapped() const;
    // For a dictionary: the value of a key (unwrapped from its variant), or null.
    const DbusValue* find(const std::string& key) const;
    std::vector<std::string> keys() const;
    std::vector<uint8_t> byteArray() const; // for "ay"

    std::string toString() const;
    bool operator==(const DbusValue& o) const;
};
std::ostream& operator<<(std::ostream& os, const DbusValue& v);

struct DbusReply {
    std::string error; // error name; empty on success
    std::string errorMessage;
    std::vector<DbusValue> args;

    bool ok() const { return error.empty(); }
    // The first argument, unwrapped when it is a variant; empty when there is none.
    DbusValue value() const;
    // The first argument as a 32-bit integer (SetValue's return code); INT32_MIN when absent.
    int32_t retval() const;
    std::string text() const; // the first argument as a string
};
std::ostream& operator<<(std::ostream& os, const DbusReply& r);

struct DbusSignal {
    std::string sender, path, interface, member;
    std::vector<DbusValue> args;
    // For PropertiesChanged: the entry of its a{sv}, unwrapped; empty when absent.
    DbusValue change(const std::string& key) const;
};

class DbusClient {
  public:
    using Clock = std::chrono::steady_clock;
    using ms = std::chrono::milliseconds;

    DbusClient() = default;
    ~DbusClient();
    DbusClient(const DbusClient&) = delete;
    DbusClient& operator=(const DbusClient&) = delete;

    bool connect(const std::string& address);
    void disconnect();
    const std::string& error() const { return error_; }
    const std::string& uniqueName() const { return uniqueName_; }
    DBusConnection* raw() const { return conn_; }

    DbusReply call(const std::string& service, const std::string& path,
                   const std::string& interface, const std::string& member,
                   const std::vector<DbusValue>& args = {}, ms timeout = ms(5000));
    DbusReply getValue(const std::string& service, const std::string& path);
    DbusReply getText(const std::string& service, const std::string& path);
    DbusReply getDescription(const std::string& service, const std::string& path);
    DbusReply getMin(const std::string& service, const std::string& path);
    DbusReply getMax(const std::string& service, const std::string& path);
    DbusReply getDefault(const std::string& service, const std::string& path);
    DbusReply setValue(const std::string& service, const std::string& path, const DbusValue& value);
    DbusReply setDefault(const std::string& service, const std::string& path);
    DbusReply introspect(const std::string& service, const std::string& path);
    // org.freedesktop.DBus.Properties.Get
    DbusReply getProperty(const std::string& service, const std::string& path,
                          const std::string& interface, const std::string& property);
    // A round trip to the service: every signal it sent before has arrived when this returns.
    bool ping(const std::string& service);

    std::vector<std::string> listNames();
    std::string nameOwner(const std::string& name); // "" when the name has no owner
    bool waitForName(const std::string& name, ms deadline);
    bool waitForNameGone(const std::string& name, ms deadline);

    bool addMatch(const std::string& rule);
    // Subscribes to PropertiesChanged of the item interface (of one sender, when given).
    bool watchPropertiesChanged(const std::string& sender = "");
    // The first received signal that satisfies the predicate (removed from the queue), waiting
    // for it until the deadline.
    std::optional<DbusSignal> waitSignal(const std::function<bool(const DbusSignal&)>& pred,
                                         ms deadline);
    std::optional<DbusSignal> waitPropertiesChanged(const std::string& path, ms deadline);
    // Signals received so far that satisfy the predicate, removed from the queue (no waiting
    // beyond what has already been read from the socket).
    std::vector<DbusSignal> takeSignals(const std::function<bool(const DbusSignal&)>& pred);
    std::vector<DbusSignal> takePropertiesChanged(const std::string& path);
    // Waits until the item's value equals `expected`: asks once, then follows the item's
    // PropertiesChanged until the deadline. The last value seen goes to `last` when given.
    bool waitForValue(const std::string& service, const std::string& path,
                      const DbusValue& expected, ms deadline, DbusValue* last = nullptr);

  private:
    bool waitForOwner(const std::string& name, bool owned, ms deadline);
    void pump(int timeoutMs);
    void queueIncoming();

    DBusConnection* conn_ = nullptr;
    std::string error_;
    std::string uniqueName_;
    std::deque<DbusSignal> signals_;
};

// Decoding and encoding, for programs that speak libdbus themselves (benchmarks, responders).
DbusValue dbusDecode(DBusMessageIter* it);
std::vector<DbusValue> dbusDecodeArgs(DBusMessage* msg);
bool dbusEncode(DBusMessageIter* it, const DbusValue& v);

} // namespace nxtest
