// busconf reading a system into a file and writing it back into a changed and an unchanged
// system, with the progress service read by a D-Bus client.
#include "busconf_e2e_fixture.hpp"

namespace {

using namespace bce2e;

TEST_F(BusconfE2e, ReadsTheSystemAndWritesItBack) {
    ql2sim::System sys = ql2sim::defaultSystem();
    giveCode(sys.devices[0], 3, 0);
    startSim(sys);

    // Read: the file is named after the device's unique number; the progress service shows
    // every step.
    runOnSim({});
    ASSERT_TRUE(client.waitForName(kService, 10s));
    EXPECT_EQ(client.getValue(kService, "/Mgmt/ProcessVersion").value().unwrapped().s, "1.06");
    EXPECT_EQ(client.getValue(kService, "/Command").value().unwrapped().i, 0);
    // A branch answers its own text (it has none), not a dictionary of its leaves.
    const nxtest::DbusReply mgmtText = client.getText(kService, "/Mgmt");
    ASSERT_TRUE(mgmtText.ok()) << mgmtText;
    EXPECT_EQ(mgmtText.value(), DbusValue::str(""));
    const std::vector<int> readStates = followState(60s);
    ASSERT_EQ(busconf->exitCode(5s), 0) << busconf->out();
    EXPECT_EQ(std::set<int>(readStates.begin(), readStates.end()).count(21), 1u);
    EXPECT_EQ(readStates.back(), 22);
    const std::filesystem::path file = dir / "1241514240.rsyc";
    ASSERT_TRUE(std::filesystem::exists(file));
    {
        SycFile f;
        auto d = std::make_unique<SycDataRecord>();
        ASSERT_EQ(sycFileOpen(&f, file.c_str(), 'r'), SYC_OK);
        ASSERT_EQ(sycReadData(&f, d.get(), 0x4A000100), SYC_OK);
        EXPECT_EQ(d->settingData[7], sim->setting(0, 7).value_or(0xFFFF));
        EXPECT_EQ(d->nllCodeSize, 2u + 3 * 64 + 3);
        sycFileClose(&f);
    }

    // The system drifts; writing the file brings it back and resets the devices.
    const uint16_t setting7 = *sim->setting(0, 7);
    ASSERT_TRUE(sim->setSetting(0, 7, uint16_t(setting7 + 3)));
    sim->modify([](ql2sim::System& s) {
        giveCode(s.devices[0], 5, 0x33);
        s.devices[0].config[1] ^= 0x20;
    });
    sim->clearRecord();
    runOnSim({"-w", "-f", file.filename().string()});
    const std::vector<int> writeStates = followState(90s);
    ASSERT_EQ(busconf->exitCode(5s), 0) << busconf->out();
    const ql2sim::System after = sim->system();
    EXPECT_EQ(after.devices[0].settings.at(7).value, setting7);
    EXPECT_EQ(after.devices[0].config[1], sys.devices[0].config[1]);
    ASSERT_GE(after.devices[0].extra.nll.blocks.size(), 3u);
    for (unsigned b = 0; b < 3; ++b)
        EXPECT_EQ(after.devices[0].extra.nll.blocks[b], sys.devices[0].extra.nll.blocks[b]) << b;
    EXPECT_EQ(after.devices[0].config[7] & 0x10, 0) << "the device uses its code again";
    // One reset after the bus configuration, two at the end.
    EXPECT_EQ(sim->count(ql2sim::match::info(8)), 3u);
    const std::set<int> seen(writeStates.begin(), writeStates.end());
    for (int s : {31, 32, 33, 40})
        EXPECT_EQ(seen.count(s), 1u) << s;
    EXPECT_NE(
        busconf->out().find("INF.task_busconf: Allow 5 seconds for all devices to be rebooted"),
        std::string::npos);
}

TEST_F(BusconfE2e, WritingAnUnchangedSystemResetsNothing) {
    ql2sim::System sys = ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2);
    giveCode(sys.devices[1], 2, 9);
    startSim(sys);
    // Options given twice: the last mode wins, and the name stays.
    runOnSim({"-w", "-f", "sys", "-r"});
    ASSERT_EQ(busconf->exitCode(60s), 0) << busconf->out();
    ASSERT_TRUE(std::filesystem::exists(dir / "sys.rsyx"));
    sim->clearRecord();
    runOnSim({"-w", "-f", "sys.rsyx"});
    ASSERT_EQ(busconf->exitCode(60s), 0) << busconf->out();
    EXPECT_EQ(sim->count(ql2sim::match::info(8)), 0u);
    EXPECT_EQ(sim->count(ql2sim::match::raw(0x21, 0x04)), 0u);
    EXPECT_NE(busconf->out().find("NLL code not changed, skip write"), std::string::npos);
}

// busconf borrows the box of a running busgate through its tunnel item.
TEST_F(BusconfE2e, ListsThroughTheTunnelOfARunningGateway) {
    startSim(ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2));
    const std::filesystem::path gateDir = dir / "busgate";
    std::filesystem::create_directories(gateDir / "cache");
    const std::string gate = std::filesystem::absolute(nxtest::binPath("busgate")).string();
    nxtest::Process busgate("/bin/sh", {"-c", "cd " + quoted(gateDir.string()) + " && exec " +
                                                  quoted(gate) + " -s " + quoted(sim->slavePath()) +
                                                  " --dbus " + quoted(bus.address()) + " -v -v"});
    ASSERT_TRUE(busgate.started());
    ASSERT_TRUE(client.waitForName("com.rizovovodivaz.nxbus", 30s)) << busgate.out();
    ASSERT_TRUE(busgate.waitFor("init is done", 30s)) << busgate.out();
    auto inits = [&] {
        size_t n = 0;
        const std::string out = busgate.out();
        for (size_t at = out.find("init is done"); at != std::string::npos;
             at = out.find("init is done", at + 1))
            ++n;
        return n;
    };
    const size_t before = inits();

    run({"-s", "dbus://com.rizovovodivaz.nxbus/Interfaces/Ql2/Tunnel", "--dbus", bus.address(),
         "-l", "-v", "-v"});
    ASSERT_EQ(busconf->exitCode(30s), 0) << busconf->out();
    EXPECT_NE(busconf->out().find("INF.dbus-serial: port opened"), std::string::npos);
    EXPECT_NE(busconf->out().find("Connected products:   Short address = 0, Unique number = "
                                  "0x4A000100\n  Short address = 1, Unique number = 0x4A000101\n"),
              std::string::npos)
        << busconf->out();
    // The close request reached the gateway: it takes its box back and discovers the system.
    EXPECT_TRUE(nxtest::waitUntil([&] { return inits() > before; }, 30s)) << busgate.out();
}

// A second configurator is refused while the first holds the box: it only logs the refusal,
// takes none of the first one's traffic for its own, and gives up as with a silent box.
TEST_F(BusconfE2e, ASecondClientOfTheTunnelIsRefused) {
    startSim(ql2sim::defaultSystem());
    const std::filesystem::path gateDir = dir / "busgate";
    std::filesystem::create_directories(gateDir / "cache");
    const std::string gate = std::filesystem::absolute(nxtest::binPath("busgate")).string();
    nxtest::Process busgate("/bin/sh", {"-c", "cd " + quoted(gateDir.string()) + " && exec " +
                                                  quoted(gate) + " -s " + quoted(sim->slavePath()) +
                                                  " --dbus " + quoted(bus.address()) + " -v -v"});
    ASSERT_TRUE(busgate.started());
    ASSERT_TRUE(client.waitForName("com.rizovovodivaz.nxbus", 30s)) << busgate.out();
    ASSERT_TRUE(busgate.waitFor("init is done", 30s)) << busgate.out();

    const std::string port = "dbus://com.rizovovodivaz.nxbus/Interfaces/Ql2/Tunnel";
    run({"-s", port, "--dbus", bus.address(), "-f", "first", "-v", "-v"});
    ASSERT_TRUE(busconf->waitFor("INF.dbus-serial: port opened", 20s)) << busconf->out();
    const std::string exe = std::filesystem::absolute(nxtest::binPath("busconf")).string();
    nxtest::Process second("/bin/sh", {"-c", "cd " + quoted(dir.string()) + " && exec " +
                                                 quoted(exe) + " -s " + quoted(port) + " --dbus " +
                                                 quoted(bus.address()) + " -l -v -v"});
    EXPECT_EQ(second.exitCode(40s), 30) << second.out();
    EXPECT_NE(second.out().find("INF.dbus-serial: no idea 3"), std::string::npos) << second.out();
    EXPECT_EQ(second.out().find("port opened"), std::string::npos);
    EXPECT_EQ(second.out().find("Connected products"), std::string::npos);
    EXPECT_EQ(busconf->exitCode(60s), 0) << busconf->out();
    EXPECT_TRUE(std::filesystem::exists(dir / "first.rsyc"));
}

} // namespace
