#pragma once
// The device finder: probes the serial port it is given, identifies the NX.Direct device there
// and carries out the program's action on every recorded device.
#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace nxdirect {

class KwbSerial;
class KwbSerialDump;

enum DeviceKind : int32_t {
    None = 0,
    HexOnly = 1,
    Other = 2,
    BatteryMonitor = 3,
    SolarCharger = 4,
    Unsupported = 0xFFFF,
};

class DeviceRecord;

class DeviceFinder {
  public:
    DeviceFinder();
    ~DeviceFinder() noexcept(false); // a close that throws reaches programExit (exit 10)
    DeviceFinder(const DeviceFinder&) = delete;
    DeviceFinder& operator=(const DeviceFinder&) = delete;

    // Probes the port; the number of devices in the list afterwards.
    int checkPort(const std::string& port, bool quiet);
    // The search without a port: this build has none.
    DeviceRecord* enumerate(bool quiet = false);
    void list();
    void enableDump();
    int resetAll();
    int updateAll(const boost::property_tree::ptree& file, bool verify, bool loader,
                  bool checkDevice, int baud, bool reset, bool ignoreErrors);

  private:
    std::vector<std::unique_ptr<DeviceRecord>> devices_;
    bool dump_ = false;
};

} // namespace nxdirect
