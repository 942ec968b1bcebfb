#pragma once
// A temporary sysfs GPIO folder with the box's reset line and the bus's standby line, that the
// host-IO binding is pointed at for one test; put back on destruction.
#include "ql2/ql2_host_io.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace ql2test {

class GpioDir {
  public:
    explicit GpioDir(const std::string& name, const char* initial = "x")
        : dir_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(getpid()))) {
        std::filesystem::remove_all(dir_);
        for (const char* line : {"gpio74", "gpio76"}) {
            std::filesystem::create_directories(dir_ / line);
            std::ofstream(dir_ / line / "value") << initial;
        }
        pltHostIoClose();
        pltHostIoSetRoot(dir_.c_str());
    }
    ~GpioDir() {
        pltHostIoClose();
        pltHostIoSetEnabled(-1);
        pltHostIoSetRoot(nullptr);
        std::filesystem::remove_all(dir_);
    }
    GpioDir(const GpioDir&) = delete;
    GpioDir& operator=(const GpioDir&) = delete;

    const std::filesystem::path& path() const { return dir_; }
    // What the line's value file holds now ("gpio74": standby, "gpio76": reset).
    std::string level(const char* line) const {
        std::ifstream f(dir_ / line / "value");
        std::string s;
        f >> s;
        return s;
    }

  private:
    std::filesystem::path dir_;
};

} // namespace ql2test
