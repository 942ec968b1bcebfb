/*
 * Gives each test a scratch directory, simulated boxes inside the test process and the driver as a
 * child process on a box's port. A box must be added before run(), which takes the port path from
 * its simulator. The boxes stay with the fixture until teardown stops them. The free functions
 * build the device data and the EEPROM expected after a merge.
 */
#include "upd_e2e_fixture.hpp"

#include "nxlib/src/nxbusupd/nxbusupd_constants.hpp"

#include <unistd.h>

namespace upde2e {

void UpdE2eTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep parallel runs apart; leftovers under the same name are cleared
    // first.
    dir = fs::temp_directory_path() /
          ("nxbusupd_e2e_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
}

void UpdE2eTest::TearDown() {
    for (auto& box : boxes)
        box->sim->stop();
    // With an error_code a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir, ec);
}

Box& UpdE2eTest::addBox(ql2sim::BoxType type, uint32_t version, ql2sim::Ql2LoaderConfig ql2,
                        ql2sim::Ql3LoaderConfig ql3) {
    ql2sim::System system = ql2sim::defaultSystem(type, 1);
    system.boxVersion = version;
    system.wireTiming = true;
    auto box = std::make_unique<Box>();
    box->sim = std::make_unique<ql2sim::Sim>(system);
    box->loaders = ql2sim::installLoaders(*box->sim, std::move(ql2), std::move(ql3));
    std::string error;
    EXPECT_TRUE(box->sim->start(&error)) << error;
    boxes.push_back(std::move(box));
    // The vector holds pointers, so this reference stays valid when more boxes are added.
    return *boxes.back();
}

std::string UpdE2eTest::installDriver(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path target = folder / "nxbusupd_driver";
    if (!fs::exists(target))
        fs::copy_file(nxtest::binPath("nxbusupd_driver"), target);
    return target.string();
}

void UpdE2eTest::writeKff(const fs::path& folder, const Bytes& bytes) {
    fs::create_directories(folder);
    ASSERT_TRUE(nxtest::kffWriteFile((folder / QL3_FW_FILE_NAME).string(), bytes));
}

std::unique_ptr<nxtest::Process> UpdE2eTest::run(const std::string& path, const Box& box,
                                                 const std::string& type, bool once) {
    std::vector<std::string> args = {"-s", box.sim->slavePath(), "-t", type, "-v", "-v", "-v"};
    if (once)
        args.push_back("--once");
    auto p = std::make_unique<nxtest::Process>(path, args);
    EXPECT_TRUE(p->started()) << p->startError();
    return p;
}

Bytes deviceEeprom() {
    Bytes e(256);
    // The test for 5 comes first: addresses 5 and 230 hold 0x00, while 33 holds 0xD0 ^ 0x21 =
    // 0xF1.
    for (size_t i = 0; i < e.size(); ++i)
        e[i] = i % 5 == 0 ? 0x00 : i % 7 == 0 ? 0x80 : static_cast<uint8_t>(0xD0 ^ i);
    return e;
}

Bytes deviceCalibrationMap() {
    Bytes m(32, 0);
    // One bit per address, lowest bit first: 33 is bit 1 of byte 4, 230 is bit 6 of byte 28.
    for (int a : {5, 33, 230})
        m[a / 8] = static_cast<uint8_t>(m[a / 8] | 1 << (a % 8));
    return m;
}

Bytes mergedEeprom(std::initializer_list<int> keptAddresses) {
    Bytes image = nxtest::kffQl3EepromImage();
    const Bytes device = deviceEeprom();
    for (int a : keptAddresses)
        image[a] = device[a];
    return image;
}

ql2sim::Ql3LoaderConfig calibratedBox() {
    ql2sim::Ql3LoaderConfig c;
    c.eeprom = deviceEeprom();
    c.calibrationMap = deviceCalibrationMap();
    return c;
}

} // namespace upde2e
