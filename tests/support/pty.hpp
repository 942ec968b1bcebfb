#pragma once
// A pseudo-terminal pair standing in for a serial line: the program under test opens the slave
// path as its port, the test plays the device on the master side.
#include "plt/nx_fd.hpp"

#include <chrono>
#include <string>
#include <string_view>

namespace nxtest {

class PtyPair {
  public:
    // Opens the master and sets the line raw (no echo, no line editing) so that bytes pass
    // unchanged before the program configures the port itself. The pair keeps a slave
    // descriptor open, so that the master reads no hang-up while no program holds the slave.
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_.valid() && slave_.valid(); }
    int master() const { return master_.get(); }
    int slave() const { return slave_.get(); } // for reading the line settings
    const std::string& slavePath() const { return slavePath_; }

    // Writes all bytes to the master (what the device sends).
    bool write(std::string_view bytes);
    // Reads from the master until `count` bytes came or the deadline passed.
    std::string read(size_t count, std::chrono::milliseconds timeout);
    // Whatever arrives within the time, returning as soon as anything arrived.
    std::string readSome(std::chrono::milliseconds timeout);

    void closeMaster(); // the device vanishes
    void closeSlave();  // drop the pair's own slave descriptor

  private:
    NxFd master_;
    NxFd slave_;
    std::string slavePath_;
};

} // namespace nxtest
