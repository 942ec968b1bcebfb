#pragma once
// The interface updates end to end: the simulated box with its loaders on a pseudo-terminal in
// the test, and nxbusupd_driver as a process that checks the box and updates it, installed as
// a copy in a folder of its own so that a kff file can lie beside it.
#include "sim/ql2/ql2_sim.hpp"
#include "sim/ql2/ql2_sim_loader.hpp"
#include "tests/support/kff_writer.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace upde2e {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A simulated box with its loaders, lines paced at their rate.
struct Box {
    std::unique_ptr<ql2sim::Sim> sim;
    std::shared_ptr<ql2sim::Loaders> loaders;
};

class UpdE2eTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A box of the type with this version number.
    Box& addBox(ql2sim::BoxType type, uint32_t version, ql2sim::Ql2LoaderConfig ql2 = {},
                ql2sim::Ql3LoaderConfig ql3 = {});
    // A copy of the driver in `folder` (made when missing); returns its path.
    std::string installDriver(const fs::path& folder);
    // The kff file the QL3 update looks for, in `folder`.
    void writeKff(const fs::path& folder, const Bytes& bytes);
    // Starts the driver at `path` on the box's port.
    std::unique_ptr<nxtest::Process> run(const std::string& path, const Box& box,
                                         const std::string& type, bool once);

    fs::path dir; // private to the test
    std::vector<std::unique_ptr<Box>> boxes;
};

// A box's EEPROM and calibration map unlike the file's, and the image the box must end with.
Bytes deviceEeprom();
Bytes deviceCalibrationMap(); // addresses 5, 33 and 230
Bytes mergedEeprom(std::initializer_list<int> keptAddresses);
// A QL3 with that EEPROM and calibration map.
ql2sim::Ql3LoaderConfig calibratedBox();

} // namespace upde2e
