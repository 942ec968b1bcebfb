#pragma once
// The dictionary reader: while the device finder listens to a port, collects the few TEXT
// fields that identify a device (PROD, SER#, VER#, KWB, PID, FW) into a small dictionary, first
// value of each label kept, and marks a device heard only in HEX with PID "????".
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace nxdirect {

class KwbSerial;
class HexMsg;

class KwbValue {
  public:
    using UpdateFn = std::function<bool(KwbValue&, const std::string&)>;
    using OtherFn = std::function<void()>;

    KwbValue() = default;
    KwbValue(std::string value, int id, OtherFn other, std::string label, UpdateFn update);

    // Same length, equal character by character after upper-casing.
    bool labelEquals(const std::string& name) const;
    bool idEquals(int number) const { return id == number; }

    std::string value;
    std::string label;
    int id = 0;
    UpdateFn update;
    OtherFn other;
};

// Filled on the link's I/O thread while the main thread reads its size: guarded.
struct KwbDictionary {
    mutable std::mutex mutex;
    std::vector<KwbValue> entries;

    size_t count() const;
};
void kwbDictInit(KwbDictionary& dictionary);
void kwbDictClear(KwbDictionary& dictionary);
bool kwbDictFindByLabel(const KwbDictionary& dictionary, const std::string& name, KwbValue& out);
bool kwbDictFindById(const KwbDictionary& dictionary, int number, KwbValue& out);

class KwbGetParser {
  public:
    KwbGetParser(KwbSerial& link, KwbDictionary& dictionary);
    ~KwbGetParser();
    KwbGetParser(const KwbGetParser&) = delete;
    KwbGetParser& operator=(const KwbGetParser&) = delete;

    boost::signals2::signal<void(const KwbValue&)> valueChanged;

    void onTextField(const std::string& label, const std::string& value);
    void onHexMsg(const HexMsg& msg);

  private:
    // The slots run on the I/O thread; they hold this while they work, and the destructor
    // takes it after disconnecting, so no slot touches the dictionary once the parser is gone.
    struct Guard {
        std::mutex mutex;
        bool alive = true;
    };

    boost::signals2::connection hexConnection_;
    boost::signals2::connection textConnection_;
    KwbSerial& link_;
    KwbDictionary& dictionary_;
    std::shared_ptr<Guard> guard_;
};

} // namespace nxdirect
