// nxsim-settings as a process on a private dbus-daemon, spoken to as the platform's settings
// service is: AddSetting on /Settings, the item interface on every setting.
#include "tests/support/dbus_fixture.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using nxtest::DbusValue;

namespace {

constexpr const char* service = "com.rizovovodivaz.settings";

// The base class supplies the private bus and the client. Each test starts the service itself,
// since the options differ.
class NxsimSettingsTest : public nxtest::DbusTest {
  protected:
    void TearDown() override {
        // The folder is set only by tests that asked for one. The files go first because rmdir
        // removes only an empty directory.
        if (!folder.empty()) {
            std::remove((folder + "/settings").c_str());
            std::remove((folder + "/seed").c_str());
            rmdir(folder.c_str());
        }
    }

    // Returns once the service owns its name, so the first call cannot arrive too early. EXPECT is
    // used because ASSERT cannot leave a function that returns a value. The caller has to hold on
    // to the result for as long as it needs the process.
    std::unique_ptr<nxtest::Process> start(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--dbus", bus.address()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto p = std::make_unique<nxtest::Process>(nxtest::binPath("nxsim-settings"), args);
        EXPECT_TRUE(p->started()) << p->startError();
        EXPECT_TRUE(client.waitForName(service, 10s)) << p->out() << p->err();
        return p;
    }

    nxtest::DbusReply add(const std::string& group, const std::string& name, DbusValue def,
                          const std::string& type, DbusValue min, DbusValue max) {
        // All six arguments travel as variants, the type letter included; a bare string in one of
        // these places is refused as invalid.
        return client.call(service, "/Settings", "com.rizovovodivaz.Settings", "AddSetting",
                           {DbusValue::variant(DbusValue::str(group)),
                            DbusValue::variant(DbusValue::str(name)), DbusValue::variant(def),
                            DbusValue::variant(DbusValue::str(type)), DbusValue::variant(min),
                            DbusValue::variant(max)});
    }

    std::string tempFolder() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char t[] = "/tmp/nxsim-settings-XXXXXX";
        folder = mkdtemp(t);
        return folder;
    }

    std::string folder;
};

// Neither case needs the bus: help exits with 0, while an unknown option and an unusable seed file
// both exit with 2.
TEST_F(NxsimSettingsTest, HelpAndBadOptions) {
    nxtest::Process help(nxtest::binPath("nxsim-settings"), {"--help"});
    EXPECT_EQ(help.exitCode(5s), 0);
    EXPECT_NE(help.out().find("AddSetting(group, name, default, type, min, max)"),
              std::string::npos)
        << help.out();
    nxtest::Process bad(nxtest::binPath("nxsim-settings"), {"--bogus"});
    EXPECT_EQ(bad.exitCode(5s), 2);
    nxtest::Process seed(nxtest::binPath("nxsim-settings"), {"--seed", "/proc/self/status"});
    EXPECT_EQ(seed.exitCode(5s), 2);
    EXPECT_NE(seed.err().find("line 1: expected /Settings/<group>/<name>=<value>"),
              std::string::npos)
        << seed.err();
}

TEST_F(NxsimSettingsTest, AddsSettingsAndServesThemAsItems) {
    auto p = start();
    // Default and limits arrive as bytes here, but the setting is served as int32 below: type "i"
    // decides, not the type on the bus.
    EXPECT_EQ(add("Nxcan/can0/MainInterface", "Nad", DbusValue::byte(240), "i", DbusValue::byte(0),
                  DbusValue::byte(251))
                  .retval(),
              0);
    EXPECT_EQ(add("G", "Scale", DbusValue::dbl(1.5), "f", DbusValue::int32(0), DbusValue::int32(10))
                  .retval(),
              0);
    EXPECT_EQ(
        add("G", "Label", DbusValue::str("Main"), "s", DbusValue::int32(0), DbusValue::int32(0))
            .retval(),
        0);
    // -5 is accepted although both limits are 0, so equal zero limits do not restrict the value.
    // Three different integer types are mixed on purpose in one call.
    EXPECT_EQ(
        add("G", "Wide", DbusValue::int64(-5), "i", DbusValue::uint16(0), DbusValue::uint32(0))
            .retval(),
        0);

    const std::string nad = "/Settings/Nxcan/can0/MainInterface/Nad";
    EXPECT_EQ(client.getValue(service, nad).value(), DbusValue::int32(240));
    EXPECT_EQ(client.getText(service, nad).text(), "240");
    EXPECT_EQ(client.getMin(service, nad).value(), DbusValue::int32(0));
    EXPECT_EQ(client.getMax(service, nad).value(), DbusValue::int32(251));
    EXPECT_EQ(client.getDefault(service, nad).value(), DbusValue::int32(240));
    EXPECT_EQ(client.getValue(service, "/Settings/G/Scale").value(), DbusValue::dbl(1.5));
    EXPECT_EQ(client.getValue(service, "/Settings/G/Label").value(), DbusValue::str("Main"));
    EXPECT_EQ(client.getValue(service, "/Settings/G/Wide").value(), DbusValue::int32(-5));
    // A path that nobody added is an error reply, not an empty value.
    EXPECT_EQ(client.getValue(service, "/Settings/G/None").error,
              "org.freedesktop.DBus.Error.UnknownObject");

    // Writes: within the limits, of a fitting type; each change is signalled by the service.
    ASSERT_TRUE(client.watchPropertiesChanged());
    // One above the maximum of 251. A refusal is the return value -1, not a D-Bus error.
    EXPECT_EQ(client.setValue(service, nad, DbusValue::int32(252)).retval(), -1);
    EXPECT_EQ(client.setValue(service, nad, DbusValue::str("17")).retval(), -1);
    // Another integer type is fine as long as the value fits; the signal below carries it as
    // int32.
    EXPECT_EQ(client.setValue(service, nad, DbusValue::uint16(17)).retval(), 0);
    auto sig = client.waitPropertiesChanged(nad, 5s);
    ASSERT_TRUE(sig);
    // Signals carry the sender's unique name, so the well-known name has to be resolved before
    // comparing.
    EXPECT_EQ(sig->sender, client.nameOwner(service));
    EXPECT_EQ(sig->change("Value"), DbusValue::int32(17));
    EXPECT_EQ(sig->change("Text"), DbusValue::str("17"));
    // The same value again is no change.
    EXPECT_EQ(client.setValue(service, nad, DbusValue::int32(17)).retval(), 0);
    EXPECT_EQ(client.setValue(service, "/Settings/G/Label", DbusValue::str("Aft")).retval(), 0);
    sig = client.waitPropertiesChanged("/Settings/G/Label", 5s);
    ASSERT_TRUE(sig);
    // The Label signal was sent later and has arrived. Messages from one sender keep their order,
    // so a signal for the repeated 17 would be here by now.
    EXPECT_TRUE(client.takePropertiesChanged(nad).empty());
    // This setting has no effective limits, but 1e12 does not fit an int32, which ends near 2.1e9.
    EXPECT_EQ(client.setValue(service, "/Settings/G/Wide", DbusValue::dbl(1e12)).retval(), -1);

    // Added again: the value stays.
    EXPECT_EQ(add("Nxcan/can0/MainInterface", "Nad", DbusValue::byte(240), "i", DbusValue::byte(0),
                  DbusValue::byte(251))
                  .retval(),
              0);
    // Still 17 and not the default 240: adding is safe to repeat at every start of a client.
    EXPECT_EQ(client.getValue(service, nad).value(), DbusValue::int32(17));

    // The tree, for tools.
    std::string xml = client.introspect(service, "/Settings").text();
    EXPECT_NE(xml.find("<interface name=\"com.rizovovodivaz.Settings\">"), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<node name=\"Nxcan\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<node name=\"G\"/>"), std::string::npos) << xml;
    // Each level lists only its direct children, so the tree is walked one call at a time.
    xml = client.introspect(service, "/Settings/G").text();
    for (const char* child : {"Label", "Scale", "Wide"})
        EXPECT_NE(xml.find(std::string("<node name=\"") + child + "\"/>"), std::string::npos)
            << xml;
    xml = client.introspect(service, nad).text();
    EXPECT_NE(xml.find("com.rizovovodivaz.BusItem"), std::string::npos) << xml;
    EXPECT_NE(client.introspect(service, "/").text().find("<node name=\"Settings\"/>"),
              std::string::npos);

    // Malformed calls.
    auto r = add("G", "Bad", DbusValue::int32(1), "q", DbusValue::int32(0), DbusValue::int32(0));
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.InvalidArgs") << r;
    // Two arguments instead of six, and the second is not wrapped in a variant.
    r = client.call(service, "/Settings", "com.rizovovodivaz.Settings", "AddSetting",
                    {DbusValue::variant(DbusValue::str("G")), DbusValue::str("Bad")});
    EXPECT_EQ(r.error, "org.freedesktop.DBus.Error.InvalidArgs") << r;
    // The log names the caller by its unique bus name and gives the limits that led to the
    // refusal.
    EXPECT_TRUE(p->waitFor(
        "SetValue " + nad + " 252 from " + client.uniqueName() + ": refused (outside 0..251)", 5s))
        << p->out();
    EXPECT_TRUE(p->waitFor("AddSetting " + nad +
                               " type i default 240 min 0 max 251: exists, "
                               "keeps value 17",
                           5s))
        << p->out();
}

TEST_F(NxsimSettingsTest, SeedsValuesAndSavesThem) {
    const std::string dir = tempFolder();
    {
        std::ofstream seed(dir + "/seed");
        // A seed line has no type: 9 becomes an int32 and kombi a string.
        seed << "/Settings/Kombi/0/Nad=9\n/Settings/Kombi/0/Label=kombi\n";
    }
    auto p = start({"--seed", dir + "/seed", "--save", dir + "/settings"});
    // Both lines of the seed file must have been taken before the values are looked at.
    EXPECT_TRUE(p->waitFor("seeded 2 settings", 5s)) << p->out();
    // A seeded setting exists before anyone adds it, and keeps its value when added.
    EXPECT_EQ(client.getValue(service, "/Settings/Kombi/0/Nad").value(), DbusValue::int32(9));
    EXPECT_EQ(
        add("Kombi/0", "Nad", DbusValue::int32(8), "i", DbusValue::int32(0), DbusValue::int32(251))
            .retval(),
        0);
    EXPECT_EQ(client.getValue(service, "/Settings/Kombi/0/Nad").value(), DbusValue::int32(9));
    // Adding a seeded setting brings in its default, 8, while the value stays at the seeded 9.
    EXPECT_EQ(client.getDefault(service, "/Settings/Kombi/0/Nad").value(), DbusValue::int32(8));
    EXPECT_EQ(client.setValue(service, "/Settings/Kombi/0/Nad", DbusValue::int32(11)).retval(), 0);
    // One more round trip after the write, so the service is back at handling messages when the
    // file is read.
    ASSERT_TRUE(client.ping(service));
    std::ifstream saved(dir + "/settings");
    std::stringstream content;
    content << saved.rdbuf();
    // The saved lines are ordered by path, so Label comes before Nad although it was seeded
    // second. The format is that of the seed file, and the value is the 11 just written.
    EXPECT_EQ(content.str(), "/Settings/Kombi/0/Label=kombi\n/Settings/Kombi/0/Nad=11\n");

    // The name is had: a second service gives up.
    nxtest::Process second(nxtest::binPath("nxsim-settings"), {"--dbus", bus.address()});
    EXPECT_EQ(second.exitCode(5s), 1);
    EXPECT_NE(second.err().find("cannot own com.rizovovodivaz.settings"), std::string::npos);
    // Stopped, it says so.
    p->signal(SIGTERM);
    // Exit code 0 shows that the signal was handled and did not simply kill the process.
    EXPECT_EQ(p->exitCode(5s), 0);
    EXPECT_NE(p->out().find("stopped"), std::string::npos);
}

} // namespace
