#pragma once
// The dictionary reader: while the device finder listens to a port, the identifying TEXT fields
// of the device (product, product id, firmware, serial number) are collected into a small
// dictionary, first value of each label kept; a device heard only in HEX leaves PID "????".
#include "hex_msg.hpp"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nxdirect {

class KwbSerial;

// One dictionary entry.
class KwbValue {
  public:
    using UpdateFn = std::function<bool(KwbValue& entry, const std::string& value)>;
    using SecondFn = std::function<void(const KwbValue& entry)>;

    KwbValue() = default;
    KwbValue(std::string value, int id, SecondFn second, std::string label, UpdateFn update);

    // Same length and the same characters after upper-casing each (the locale's mapping).
    bool labelEquals(const std::string& name) const;
    bool idEquals(int number) const { return idSet_ && id_ == number; }

    const std::string& value() const { return value_; }
    const std::string& label() const { return label_; }
    int id() const { return id_; }
    const UpdateFn& update() const { return update_; }

  private:
    std::string value_;
    std::string label_;
    int id_ = 0;
    bool idSet_ = false;
    UpdateFn update_;
    SecondFn second_; // kept and copied with the entry; nothing calls it
};

// The entries in the order heard. The link's I/O thread appends while the main thread counts,
// so every access goes through the mutex.
struct KwbDictionary {
    std::vector<KwbValue> entries;
    mutable std::mutex mutex;
};

void kwbDictInit(KwbDictionary& dictionary);
void kwbDictClear(KwbDictionary& dictionary);
size_t kwbDictCount(const KwbDictionary& dictionary);
void kwbDictAppend(KwbDictionary& dictionary, const KwbValue& entry);
// The first entry whose label equals `name` without regard to case, into `out`.
bool kwbDictFindByLabel(const KwbDictionary& dictionary, const std::string& name, KwbValue& out);
bool kwbDictFindById(const KwbDictionary& dictionary, int number, KwbValue& out);

// Fills a dictionary from a link's TEXT fields and HEX frames for as long as it lives.
class KwbGetParser {
  public:
    boost::signals2::signal<void(const KwbValue&)> valueChanged;

    KwbGetParser(KwbSerial& link, KwbDictionary& dictionary);
    ~KwbGetParser();
    KwbGetParser(const KwbGetParser&) = delete;
    KwbGetParser& operator=(const KwbGetParser&) = delete;

    // Slots; they run on the link's I/O thread.
    void onTextField(const std::string& label, const std::string& value);
    void onHexMsg(const HexMsg& msg);

  private:
    boost::signals2::connection hexConn_;
    boost::signals2::connection textConn_;
    KwbSerial& link_;
    KwbDictionary& dictionary_;
};

} // namespace nxdirect
