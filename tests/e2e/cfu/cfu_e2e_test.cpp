// cfu as a process on the virtual bus against the simulated updatable device: the device list
// in both forms, a full update with the settings carried across, block choice, refusals, file
// and option errors, the end and UDF modes, and the address claim against other nodes.
#include "cfu_kit.hpp"

#include "sim/can/nodes/can_node.hpp"

#include <map>

using namespace cfukit;

namespace {

// Reads a register value with the lowest byte first, so {0x28, 0x01, 0x00, 0x00} gives 0x0128 =
// 296. Fewer than four bytes give 0 instead of a read past the end.
uint32_t le32(const Bytes& b) {
    return b.size() < 4 ? 0 : static_cast<uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

TEST_F(CfuTest, ListsTheDeviceInTextAndInXml) {
    startDevice(deviceConfig(hub.socket()));
    auto p = cfu({});
    EXPECT_EQ(p->exitCode(kWait), 0) << p->out() << p->err();
    const std::string out = p->out();
    EXPECT_NE(out.find("Querying devices\r\n"), std::string::npos) << out;
    // 421 is the maker's code in the device's NAME, the top 11 bits of its low word: 0x34A00011 >>
    // 21 = 0x1A5 = 421.
    EXPECT_NE(out.find("| 0x22 | 421 | "), std::string::npos) << out;
    EXPECT_NE(out.find("| 2.01.00| -    | +  | 0   | 108  | "), std::string::npos) << out;
    EXPECT_NE(out.find("| 2.01.05  |\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("cfu -n 0x22 -f new_firmware.cfu"), std::string::npos) << out;

    auto x = cfu({"-x", "-a"});
    EXPECT_EQ(x->exitCode(kWait), 0) << x->out();
    const std::string xml = x->out();
    // rfind from position 0 can match only at the very start, so nothing may be printed before
    // this header.
    EXPECT_EQ(xml.rfind("\n<cfurun version=\"2.0.3\">\n", 0), 0u) << xml;
    EXPECT_NE(xml.find("<device nad=\"0x22\" man=\"421\" serial=\"\" boot=\"2.01.00\" "
                       "mode=\"app\" updatable=\"True\" id=\"108\" version=\"2.01.05\" "
                       "settingsMigration=\"True\">\n</device>\n</discovered>\n"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("</cfurun>\n"), std::string::npos);
    EXPECT_EQ(xml.substr(xml.size() - 10), "</cfurun>\n");
}

TEST_F(CfuTest, AnEmptyBusIsListedAsSuch) {
    auto p = cfu({});
    EXPECT_EQ(p->exitCode(kWait), 0);
    EXPECT_NE(p->out().find("No devices were found.\r\n"), std::string::npos) << p->out();
}

TEST_F(CfuTest, UpdatesTheFittingBlockAndCarriesTheSettingsAcrossTheRestart) {
    auto c = deviceConfig(hub.socket());
    // The two images differ in length and in seed, so the comparison with device->image() shows
    // which block was sent.
    const Bytes wrong = pattern(600, 1), image = pattern(1500, 2);
    c.imageSize = image.size();
    c.restartAddress = 0x23; // it comes back at another address
    // The new firmware starts from cleared settings: only the migration brings them back.
    for (const auto& [reg, value] : c.registers)
        c.registersAfter[reg] = Bytes(value.size(), 0);
    const auto before = c.registers;
    startDevice(c);
    // The device reports product 0x0108, so the first block, for 105, has to be passed over, and
    // the second has to match by the latter of its two ids.
    const std::string path =
        file("update.cfum", cfumText({{{"105"}, wrong}, {{"104", "108"}, image}}));
    auto p = cfu({"-n", "0x22", "-f", path});
    ASSERT_EQ(p->exitCode(nxtest::Ms{20000}), 0) << p->out() << p->err();
    const std::string out = p->out();
    for (const char* line :
         {"Parsing cfum file", "Found cfum block", "Device found, migrating settings.",
          "Retrieved settings, enabling UDF.", "UDF is ready to accept update.",
          "Sending done -> ending update.", "Update succesfull.", "Writing settings.",
          "Update finished."})
        EXPECT_NE(out.find(std::string(line) + "\r\n"), std::string::npos) << line << "\n" << out;
    EXPECT_NE(out.find("Sending file " + path + "\r\n0%\r14%\r"), std::string::npos) << out;
    EXPECT_NE(out.find("100%\r"), std::string::npos);

    EXPECT_EQ(device->image(), image);
    EXPECT_EQ(device->restarts(), 1u);
    EXPECT_EQ(device->address(), 0x23);
    EXPECT_EQ(device->appVersion(), 0x020300u);
    // Copied unchanged, moved with a correction, and left alone where the new version has them
    // no more.
    for (uint16_t reg : {0xEDFC, 0xEDF4, 0x0350, 0x0353, 0x100A, 0xEDBA})
        EXPECT_EQ(device->reg(reg), before.at(reg)) << std::hex << reg;
    // The settings start 0xEDBA at 0x0128 = 296, so 0xEDB9 must read 296 - 100 = 196, not its own
    // former 0x0129 = 297.
    EXPECT_EQ(le32(device->reg(0xEDB9)), le32(before.at(0xEDBA)) - 100);
    EXPECT_EQ(device->reg(0xEDEF), before.at(0xEDEA));
    EXPECT_EQ(le32(device->reg(0xEDFF)), 0u);
}

TEST_F(CfuTest, ARawImageGoesToWhateverDeviceIsAddressedInSmallPackets) {
    auto c = deviceConfig(hub.socket());
    const Bytes image = pattern(700, 3);
    c.imageSize = image.size();
    c.units[0].productId = 0x0A42; // no tables: nothing to migrate
    startDevice(c);
    std::string raw(image.begin(), image.end());
    // 34 is decimal for 0x22, the device's address, so this run covers the other notation that -n
    // takes.
    auto p = cfu({"-n", "34", "-f", file("update.bin", raw), "-p", "50", "-x"});
    ASSERT_EQ(p->exitCode(nxtest::Ms{20000}), 0) << p->out();
    EXPECT_EQ(device->image(), image);
    // 700 bytes in packets of 50 make 14 packets, and the first one is 50 / 700 = 7.1%, checked
    // below as level 7.
    EXPECT_EQ(device->packets(), 14u);
    const std::string out = p->out();
    EXPECT_NE(out.find("<progress level=\"7\"/>\n"), std::string::npos) << out;
    EXPECT_NE(out.find("<message type=\"normal\">Update finished.</message>"), std::string::npos);
}

TEST_F(CfuTest, NoFittingBlockIsNothingToDo) {
    startDevice(deviceConfig(hub.socket()));
    auto p = cfu({"-n", "0x22", "-f", file("u.cfum", cfumText({{{"105"}, pattern(10, 0)}}))});
    EXPECT_EQ(p->exitCode(kWait), 0) << p->out();
    EXPECT_NE(p->out().find("Nothing to do\r\n"), std::string::npos) << p->out();
    // Exit code 0 alone would also fit a finished update; the count of begin requests shows that
    // cfu did not put the device into update mode.
    EXPECT_EQ(device->begins(), 0u);
}

TEST_F(CfuTest, ARefusedPacketEndsTheUpdateModeAndExitsWith2) {
    auto c = deviceConfig(hub.socket());
    c.imageSize = 1000;
    // The second packet is refused, so the update has already begun and cfu must take the device
    // out of it again. The refusal code 0x8300 is expected in the output in hex.
    c.refusePacket = 2;
    c.refusal = 0x8300;
    startDevice(c);
    auto p = cfu({"-n", "0x22", "-f", file("u.bin", std::string(1000, 'x'))});
    EXPECT_EQ(p->exitCode(nxtest::Ms{20000}), 2) << p->out();
    const std::string out = p->out();
    EXPECT_NE(out.find("ERROR (8300)\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Update end send\r\n"), std::string::npos) << out;
    // cfu may be gone before the device has handled the end message, so the count is waited for
    // rather than read once.
    EXPECT_TRUE(nxtest::waitUntil([&] { return device->ends() == 1; }, kWait));
    EXPECT_EQ(device->restarts(), 0u);
}

TEST_F(CfuTest, ASettingTheDeviceRefusesToGiveEndsWith33BeforeTheUpdateMode) {
    auto c = deviceConfig(hub.socket());
    // 0xEDF7 is one of the registers from settings(). Product 0x0108 has migration tables, so even
    // a raw image makes cfu read the settings first, and one refusal stops it before any begin
    // request.
    c.refuseRead = {0xEDF7};
    startDevice(c);
    auto p = cfu({"-n", "0x22", "-f", file("u.bin", std::string(100, 'x'))});
    EXPECT_EQ(p->exitCode(kWait), 33) << p->out();
    EXPECT_NE(p->out().find("Migration error: Vreg 0xEDF7 was NACK'ed."), std::string::npos);
    EXPECT_EQ(device->begins(), 0u);
}

TEST_F(CfuTest, UdfAndEndModes) {
    auto c = deviceConfig(hub.socket());
    c.imageSize = 100;
    startDevice(c);
    auto u = cfu({"-u", "-n", "0x22"});
    EXPECT_EQ(u->exitCode(kWait), 0) << u->out();
    EXPECT_NE(u->out().find("Found device, enabling UDF.\r\n"), std::string::npos);
    EXPECT_NE(u->out().find("Udf enabled, update can begin.\r\n"), std::string::npos);
    EXPECT_EQ(device->begins(), 1u);

    // Relies on the run above: -u leaves the device in update mode when cfu exits, and this new
    // process ends that mode.
    auto e = cfu({"-e", "-n", "0x22"});
    EXPECT_EQ(e->exitCode(kWait), 0) << e->out();
    EXPECT_NE(e->out().find("Update end send\r\n"), std::string::npos);
    EXPECT_TRUE(nxtest::waitUntil([&] { return device->ends() == 1; }, kWait));

    // Without -n neither -e nor an update picks a device by itself, even though one is on the bus;
    // both end with 1.
    auto none = cfu({"-e"});
    EXPECT_EQ(none->exitCode(kWait), 1);
    EXPECT_NE(none->out().find("Error: Device not specified\r\n"), std::string::npos);
    auto update = cfu({"-f", file("x.bin", "x")});
    EXPECT_EQ(update->exitCode(kWait), 1);
    EXPECT_NE(update->out().find("Error: Device not specified\r\n"), std::string::npos);
}

// No device is started, so these codes also show that the file is read before a device is looked
// for; otherwise the runs would end with 1.
TEST_F(CfuTest, BrokenUpdateFilesEndWith50PlusTheReadersCode) {
    // The '67' expected for bad.cfum is the hex ASCII code of the offending 'g', and new.cfum asks
    // for 2.1.0 where cfu calls itself 2.0.3 in its XML output.
    const struct {
        std::string name, content;
        int code;
        const char* text;
    } rows[] = {
        {"", "", 50, "Can't open file: "},
        {"empty.bin", "", 51, "empty file"},
        {"bad.cfum", "<cfum><block><firmware>0g</firmware></block></cfum>", 54,
         "Illegal base16 character '67'"},
        {"odd.cfum", "<cfum><block><firmware>0a1</firmware></block></cfum>", 54, "Odd number"},
        {"new.cfum", "<cfum minCfuVersion=\"2.1.0\"/>", 55, "Cfu to old"},
        {"cut.cfum", "<cfum><block>", 54, "Unexpected end of file"},
    };
    for (const auto& r : rows) {
        const std::string path = r.name.empty() ? dir_ + "/missing.cfum" : file(r.name, r.content);
        auto p = cfu({"-n", "0x22", "-f", path});
        EXPECT_EQ(p->exitCode(kWait), r.code) << r.name << "\n" << p->out();
        EXPECT_NE(p->out().find(r.text), std::string::npos) << r.name << "\n" << p->out();
        // A file that cannot be opened is exempt from the parse message. For the others the number
        // in brackets is the reader's own code, so exit code 54 goes with (4).
        if (r.code != 50) {
            EXPECT_NE(p->out().find("Reading and parsing file " + path + " failed (" +
                                    std::to_string(r.code - 50) + ")"),
                      std::string::npos)
                << p->out();
        }
    }
}

TEST_F(CfuTest, OptionValuesAreCheckedBeforeAnythingElse) {
    const struct {
        std::vector<std::string> args;
        const char* text;
    } rows[] = {
        {{"-n", "xyz"}, "not a valid nad 'xyz'"},
        {{"-n", "300"}, "not a valid nad '300'"},
        {{"-i", "256"}, "not a valid instance '256'"},
        {{"-P", "8"}, "priority must be between 0 and 7\r"},
        {{"-P", "-1"}, "priority must be between 0 and 7\r"},
        {{"-p", "0"}, "packet size must be larger then 0\r"},
        {{"-s", "slow"}, "not a valid slow down 'slow'"},
        {{"-c", "VBUS:0"}, "not a valid CAN driver name 'VBUS:0'"},
        {{"-c", "../x:0"}, "not a valid CAN driver name '../x:0'"},
    };
    for (const auto& r : rows) {
        // Started without the cfu() helper, which would put its own -c vbus:0 in front of the
        // row's options, two of which test -c itself.
        nxtest::ProcessOptions o;
        o.env = hub.env();
        nxtest::Process p(nxtest::binPath("cfu"), r.args, o);
        EXPECT_EQ(p.exitCode(kWait), 255) << r.args[1];
        EXPECT_NE(p.err().find(r.text), std::string::npos) << r.args[1] << ": " << p.err();
    }
    nxtest::Process args(nxtest::binPath("cfu"), {"extra"});
    EXPECT_EQ(args.exitCode(kWait), 255);
    EXPECT_NE(args.out().find("error - no arguments are expected"), std::string::npos);
    nxtest::Process help(nxtest::binPath("cfu"), {"-h"});
    EXPECT_EQ(help.exitCode(kWait), 0);
    EXPECT_NE(help.out().find(" - Norvane Update over CAN\r\n"), std::string::npos);
    EXPECT_NE(help.out().find("  -x --xml\r\n   Prints output in xml format\r\n"),
              std::string::npos);
}

// Two claimants of address 240: the lower NAME keeps it, the other moves on; and a cfu that
// holds its address and loses it to a lower NAME gives up with a failure.
TEST_F(CfuTest, TheAddressClaimSettlesWhoHolds240) {
    simcan::NodeConfig low;
    low.label = "gateway";
    low.name = {0xA0008200, 0x34A00001}; // lower than cfu's NAME
    low.address = 240;
    low.socket = hub.socket();
    simcan::Node gateway(low);
    std::string error;
    ASSERT_TRUE(gateway.start(&error)) << error;
    ASSERT_TRUE(nxtest::waitUntil([&] { return gateway.claimed(); }, kWait));
    auto p = cfu({"--no-exit"});
    // The mask drops the top and bottom bytes of the high word. What is left, 0x328200, tells cfu
    // at 241 from the gateway, whose NAME has 0x008200 there.
    ASSERT_TRUE(nxtest::waitUntil(
        [&] {
            auto peers = gateway.peers();
            return peers.count(241) == 1 && (peers[241].high & 0xFFFF00) == 0x328200;
        },
        kWait))
        << p->out();
    EXPECT_EQ(gateway.address(), 240);
    EXPECT_TRUE(p->running());
    // 240 has to be free again; otherwise the second cfu would move on to 241 like the first and
    // have nothing to lose.
    gateway.stop();
    p.reset();

    // cfu holds 240 (the gateway is gone); a lower NAME takes it from it.
    auto q = cfu({"--no-exit"});
    simcan::NodeConfig later = low;
    // Only the low word changes, to another unique number, so the high word 0xA0008200 still puts
    // this NAME below cfu's.
    later.name.low = 0x34A00002;
    // The taker starts only once cfu is at work. Started sooner, it could hold 240 first, and cfu
    // would move on to another address instead of losing the one it has.
    ASSERT_TRUE(q->waitFor("Querying devices", kWait));
    simcan::Node taker(later);
    ASSERT_TRUE(taker.start(&error)) << error;
    EXPECT_EQ(q->exitCode(kWait), 3 /* a failure, not the 0 of a success */)
        << q->out() << q->err();
    EXPECT_NE(q->err().find("network address is lost"), std::string::npos);
    EXPECT_TRUE(
        nxtest::waitUntil([&] { return taker.claimed() && taker.address() == 240; }, kWait));
}

} // namespace
