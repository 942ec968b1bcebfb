// The settings migration against a simulated device on a pseudo-terminal: what the built-in
// descriptions read from a solar charger and a battery monitor, what they write back into a
// device whose settings were reset, and the failures that a file's own descriptions can meet.
#include "sfu/src/hex_proto.hpp"
#include "sfu/src/kwb_serial.hpp"
#include "sfu/src/vreg.hpp"

#include "sim/nxdirect/nxd_sim.hpp"
#include "tests/support/sfu_firmware_writer.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <map>

using namespace nxdirect;
using namespace std::chrono_literals;

namespace {

// Carries settings through a VregList from a simulated device and back, and checks the registers
// and requests that result. A test starts the device, defines its registers and opens the link;
// load must fill the list before retrieve reads values into it, and restore writes back what
// retrieve left there. Some tests overwrite registers between the two, as a firmware update would
// reset them. The status of a description tells its outcome: 0 for done, 1 for passed over because
// it does not apply, and a negative number for a failure.
class SfuVregDevice : public ::testing::Test {
  protected:
    void start(NxdSimProfile profile) {
        NxdSimOptions options;
        options.profile = profile;
        options.textPeriod = 60000ms; // quiet: the migration speaks HEX only
        sim = NxdSim::start(options);
        ASSERT_TRUE(sim);
    }
    void openLink() {
        link = std::make_unique<KwbSerial>(sim->ptyPath());
        link->open();
    }
    void TearDown() override {
        if (link) {
            link->close();
        }
    }
    const Vreg& find(const VregList& list, const std::string& label) {
        for (const Vreg& v : list.descriptions()) {
            if (v.label == label) {
                return v;
            }
        }
        // A missing label fails the test but still yields an empty Vreg; it is static so that the
        // returned reference stays valid.
        ADD_FAILURE() << "no description " << label;
        static Vreg none;
        return none;
    }
    // Without vregs the file has no list of its own, and load takes the built-in descriptions.
    static FirmwareTree fileWith(const std::optional<std::string>& vregs) {
        nxtest::SfuFirmwareLayout layout;
        layout.vregs = vregs;
        FirmwareTree tree;
        firmwareParse(nxtest::sfuFirmwareXml(layout), tree);
        return tree;
    }

    std::unique_ptr<NxdSim> sim;
    std::unique_ptr<KwbSerial> link;
};

} // namespace

TEST_F(SfuVregDevice, SolarChargerSettingsAreCarriedAcross) {
    start(NxdSimProfile::SolarCharger); // 0xA053, application 1.59, capabilities 0x0003C001
    const std::map<uint16_t, std::pair<NxdSimType, uint32_t>> settings = {
        {0xEDFC, {NxdSimType::Un16, 360}},    {0xEDFB, {NxdSimType::Un16, 120}},
        {0xEDF7, {NxdSimType::Un16, 1440}},   {0xEDF6, {NxdSimType::Un16, 1380}},
        {0xEDF2, {NxdSimType::Sn16, 0xFFE8}}, {0xEDF1, {NxdSimType::Un8, 3}},
        {0xEDEF, {NxdSimType::Un8, 0}},       {0xEDEA, {NxdSimType::Un8, 24}},
        {0xEDAB, {NxdSimType::Un8, 4}},       {0xEDAC, {NxdSimType::Un16, 30}},
        {0xEDF0, {NxdSimType::Un16, 200}},
    };
    for (const auto& [id, tv] : settings) {
        sim->defineRegister(nxdSimSetting(id, tv.first, tv.second));
    }
    openLink();
    VregList list;
    list.load(fileWith(std::nullopt));
    ASSERT_EQ(list.retrieve(*link), 0);
    EXPECT_TRUE(list.valuesRead());

    EXPECT_EQ(find(list, "is_mppt").status, 0);
    EXPECT_EQ(find(list, "is_kwb").status, 1);
    EXPECT_EQ(find(list, "capabilities_reg").value, "0003C001");
    EXPECT_EQ(find(list, "capabilities1").status, 1);  // by product id
    EXPECT_EQ(find(list, "capabilities12").status, 1); // by product id
    EXPECT_EQ(find(list, "has_load").status, 0);
    EXPECT_EQ(find(list, "has_solar_timer").status, 1);  // caps lacks 0x0200
    EXPECT_EQ(find(list, "battery_voltage1").status, 1); // maxver 1.08
    EXPECT_EQ(find(list, "battery_voltage3").value, "00");
    // Values are hex text, most significant digit first: 0xFFE8 is -24 in two's complement, and
    // 1440 becomes 05A0.
    EXPECT_EQ(find(list, "temperature_compensation").value, "FFE8");
    EXPECT_EQ(find(list, "absorption_voltage").value, "05A0");
    EXPECT_EQ(find(list, "load_offset").value, "001E");
    EXPECT_EQ(find(list, "lighting_event1").status, 1);
    EXPECT_EQ(find(list, "battery_voltage_setting3").value, "18");

    // The new firmware starts from its defaults.
    for (const auto& [id, tv] : settings) {
        // None of the settings is 1, so a register that restore leaves out shows up below.
        sim->setRegister(id, 1);
    }
    // Requests after this number belong to restore; the reads of retrieve stay out of the counts.
    const uint64_t before = sim->lastSeq();
    ASSERT_EQ(list.restore(*link), 0);
    for (const auto& [id, tv] : settings) {
        // 0xEDEF ends with the value read from 0xEDEA, and 0xEDEA is never written, so neither
        // returns to its table value; both are checked below.
        if (id == 0xEDEF || id == 0xEDEA) {
            continue;
        }
        EXPECT_EQ(sim->registerValue(id), tv.second) << std::hex << id;
    }
    // Read-only and container rows write nothing; the battery voltage is written twice, the
    // battery-voltage setting (read from 0xEDEA) last.
    EXPECT_EQ(sim->countRequests(NxdSimMatch::set(0x0140, before)), 0u);
    EXPECT_EQ(sim->countRequests(NxdSimMatch::set(0xEDEA, before)), 0u);
    // First the 0 of battery_voltage3, then the 24 of battery_voltage_setting3, which is the value
    // that must stand.
    EXPECT_EQ(sim->countRequests(NxdSimMatch::set(0xEDEF, before)), 2u);
    EXPECT_EQ(sim->registerValue(0xEDEF), 24u);
    EXPECT_EQ(sim->registerValue(0xEDEA), 1u);
    const auto last = sim->requests().back();
    EXPECT_EQ(last.command, 8);
    EXPECT_EQ(last.reg, 0xEDEF);
    EXPECT_EQ(last.data, (std::vector<uint8_t>{24}));
}

// An old solar charger (0x0300, 1.07) that reports its battery voltage as 0 (automatic): the
// voltage is derived from the charge voltages and written back, before the battery-voltage
// setting, read as it was, goes back last.
TEST_F(SfuVregDevice, OldSolarChargerGetsItsBatteryVoltageFromTheChargeVoltages) {
    start(NxdSimProfile::SolarCharger);
    sim->changeProduct(0x0300);
    // Version 1.07 lies under the 1.16 that capabilities_reg needs and within the 1.08 limit of
    // battery_voltage1, so the old rows apply.
    sim->setRegister(0x0102, 0x0107);
    for (uint16_t id : {0xEDF0, 0xEDFC, 0xEDFB, 0xEDF2, 0xEDAC}) {
        sim->defineRegister(nxdSimSetting(id, NxdSimType::Un16, 10));
    }
    sim->defineRegister(nxdSimSetting(0xEDF7, NxdSimType::Un16, 2880)); // 28.80 V
    sim->defineRegister(nxdSimSetting(0xEDF6, NxdSimType::Un16, 2760));
    for (uint16_t id : {0xEDF1, 0xEDAB, 0xEDEF}) {
        sim->defineRegister(nxdSimSetting(id, NxdSimType::Un8, 0));
    }
    openLink();
    VregList list;
    list.load(fileWith(std::nullopt));
    ASSERT_EQ(list.retrieve(*link), 0);
    EXPECT_EQ(find(list, "capabilities1").status, 0);
    EXPECT_EQ(find(list, "capabilities_reg").status, 1); // minver 1.16
    EXPECT_EQ(find(list, "has_load").status, 0);         // 0x0019 has bit 0
    EXPECT_EQ(find(list, "auto_absorption_voltage").value, "0B40");
    // 28.80 V is above 17.50 V and not above 35.00 V, which makes it a 24 V battery: 0x18.
    EXPECT_EQ(find(list, "battery_voltage1").value, "18");
    EXPECT_EQ(find(list, "battery_voltage3").status, 1);
    // This row keeps the 0 as read and does not take the derived 24, so the device returns to
    // automatic at the end.
    EXPECT_EQ(find(list, "battery_voltage_setting1").value, "00");

    const uint64_t before = sim->lastSeq();
    ASSERT_EQ(list.restore(*link), 0);
    std::vector<std::vector<uint8_t>> writes;
    for (const NxdSimRequest& r : sim->requests()) {
        if (r.seq > before && r.command == 8 && r.reg == 0xEDEF) {
            writes.push_back(r.data);
        }
    }
    EXPECT_EQ(writes, (std::vector<std::vector<uint8_t>>{{24}, {0}}));
    EXPECT_EQ(sim->countRequests(NxdSimMatch::set(0xEDF7, before)), 1u); // row 32, not row 24
}

TEST_F(SfuVregDevice, BatteryMonitorStateOfChargeWrittenBackToItsRegister) {
    start(NxdSimProfile::BatteryMonitor); // 0x0203, application 3.08
    sim->defineRegister(nxdSimSetting(0x0FFF, NxdSimType::Un16, 873));
    openLink();
    VregList list;
    list.load(fileWith(std::nullopt));
    ASSERT_EQ(list.retrieve(*link), 0);
    EXPECT_EQ(find(list, "is_kwb").status, 0);
    EXPECT_EQ(find(list, "kwb_soc").value, "0369");
    EXPECT_EQ(find(list, "is_mppt").status, 1);
    EXPECT_EQ(find(list, "maximum_current").status, 1);
    // Cleared so that the 873 below can only come from restore.
    sim->setRegister(0x0FFF, 0);
    const uint64_t before = sim->lastSeq();
    ASSERT_EQ(list.restore(*link), 0);
    EXPECT_EQ(sim->registerValue(0x0FFF), 873u);
    // The match names no register, so this counts every set of the restore: the state of charge is
    // the only one.
    EXPECT_EQ(sim->countRequests(NxdSimMatch{.command = 8, .after = before}), 1u);
}

TEST_F(SfuVregDevice, FailuresOfSingleDescriptions) {
    start(NxdSimProfile::SolarCharger);
    sim->defineRegister(nxdSimSetting(0xEDF0, NxdSimType::Un16, 0x11));
    sim->defineRegister(nxdSimSetting(0xEDF1, NxdSimType::Un8, 2));
    NxdSimRegister readOnly = nxdSimSetting(0xEDF2, NxdSimType::Un16, 7);
    readOnly.writable = false;
    sim->defineRegister(readOnly);
    openLink();
    VregList list;
    // The rows run in order: limited publishes its value 0x11 to group lim, which after_limit then
    // needs as its condition, and the preset 5 of after_limit changes the register that checked
    // compares.
    list.load(fileWith(R"(
        <vreg label="no_get" group="g"/>
        <vreg label="limited" group="lim" get="0xEDF0" max="0x10"/>
        <vreg label="after_limit" lim="0x11" value="5" set="0xEDF1"/>
        <vreg label="missing" get="0xEEEE"/>
        <vreg label="readonly" get="0xEDF2"/>
        <vreg label="checked" get="0xEDF1" verify="0xEDF1"/>
    )"));
    // A failed row does not stop the others; 94 is returned once the whole list has been gone
    // through.
    EXPECT_EQ(list.retrieve(*link), 94);
    EXPECT_EQ(find(list, "no_get").status, -5);
    EXPECT_EQ(find(list, "limited").status, -4);
    EXPECT_EQ(find(list, "limited").value, "0011");
    EXPECT_EQ(find(list, "after_limit").status, 0); // the group was still published
    EXPECT_EQ(find(list, "missing").status, -1);
    // A read without success is tried three times before the row gets -1.
    EXPECT_EQ(sim->countRequests(NxdSimMatch::get(0xEEEE)), 3u);

    sim->setRegister(0xEDF1, 9);
    EXPECT_EQ(list.restore(*link), 95);
    // Without a set attribute the value goes back to the get register, here 0xEDF2.
    EXPECT_EQ(find(list, "readonly").status, -2);   // the device refused the set
    EXPECT_EQ(find(list, "after_limit").status, 0); // 5 written to 0xEDF1
    // A row with verify compares and does not write; otherwise the register would hold 2 at the
    // end.
    EXPECT_EQ(find(list, "checked").status, -3);    // 0xEDF1 holds 5, 02 was read
    EXPECT_EQ(sim->registerValue(0xEDF1), 5u);
    EXPECT_EQ(sim->countRequests(NxdSimMatch::set(0xEDF0)), 0u); // limit failed: not written
}
