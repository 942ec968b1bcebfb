#pragma once
// The device finder: probes the serial port named on the command line, identifies the NX.Direct
// device there (kind, product id, model, firmware version, serial number), keeps a record of it
// and carries out the program's action on every record: listing, reset to factory defaults or a
// firmware update. A port is open only for one step at a time.
#include "firmware_file.hpp"
#include "kwb_reader.hpp"
#include "updater.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nxdirect {

class KwbSerial;
class KwbSerialDump;

enum class DeviceKind : uint32_t {
    None = 0,
    HexOnly = 1,
    Other = 2,
    BatteryMonitor = 3,
    SolarCharger = 4,
    Unsupported = 0xFFFF,
};

struct DeviceRecord {
    explicit DeviceRecord(std::string port);
    ~DeviceRecord();
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;

    // Opens the link, up to 5 attempts 500 ms apart.
    bool open();
    // Closes and frees the link; safe on a closed record.
    void close();
    void setDump(bool on);
    std::string tableRow() const;

    std::string portName;
    std::unique_ptr<KwbSerial> link;
    uint16_t productId = 0xFFFF;
    std::string versionText;
    std::string description;
    std::string modelName;
    std::string serialNumber;
    DeviceKind kind = DeviceKind::None;
    uint16_t mode = 0;
    uint16_t bootKind = 0;
    std::unique_ptr<KwbSerialDump> dump;
    bool dumpFlag = false;
};

class DeviceFinder {
  public:
    DeviceFinder() = default;
    // Closes every link; a close that throws still lets the records go, then passes it on.
    ~DeviceFinder() noexcept(false);
    DeviceFinder(const DeviceFinder&) = delete;
    DeviceFinder& operator=(const DeviceFinder&) = delete;

    // Probes the port; the number of devices in the list.
    int checkPort(const std::string& port, bool quiet);
    // No search method in this build: says so and finds nothing.
    DeviceRecord* enumerate(bool quiet = false);
    void list();
    void enableDump();
    int resetAll();
    int updateAll(const FirmwareTree& file, bool verify, bool loader, bool checkDevice, int baud,
                  bool reset, bool ignoreErrors);

    const std::vector<std::unique_ptr<DeviceRecord>>& devices() const { return devices_; }

  private:
    std::unique_ptr<DeviceRecord> probe(const std::string& port, bool quiet);
    void identify(DeviceRecord& record, const KwbDictionary& dictionary);

    std::vector<std::unique_ptr<DeviceRecord>> devices_;
    bool dump_ = false;
};

// The slot of the update's progress signal.
void onUpdateProgress(UpdateState state, uint32_t value);

// Trailing white space removed, then everything from the first 0xFF byte on (the filler of an
// unwritten text register).
std::string cleanDeviceText(const std::string& text);
// The last piece of the text split at ", \t\r\n".
std::string lastToken(const std::string& text);

} // namespace nxdirect
