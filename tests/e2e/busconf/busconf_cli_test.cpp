// busconf runs of a few seconds: the command line, the exits before any device work, the list.
#include "busconf_e2e_fixture.hpp"

namespace {

using namespace bce2e;

TEST_F(BusconfE2e, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int code;
        // Every text must appear somewhere in the output, in any order; an empty list checks the
        // exit code alone, as for -V.
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {{"-h"},
         0,
         {" version 1.06\n\nA program to realize \"Remote NXConfigure\"\n",
          "NOTE: This requires a configured ql2 network.\n"
          "      During NLL code update the Kombi output will be disabled.\nUsage:\n"
          "BUSCONF OPTIONS:\n\n  -r, --read\n",
          "     .rsyx for a system with multiple Kombi (File should be opened with \"NX.Bus "
          "System Configurator\")\n",
          "  -l, --list\n   List connected products.\n\nCOMMON OPTIONS:", "Norvane Energy B.V.\n"}},
        {{"stray"}, 255, {"error - no arguments are expected - missing a '-' or '--'?"}},
        {{"-V"}, 255, {}},
        {{"-f", std::string(257, 'x')}, 255, {}},
        {{"-s", "/nonexistent/port"}, 1, {"cannot open '/nonexistent/port'"}},
        // A tunnel port: no item path, a service name of 100 characters, a service that is not
        // on the bus.
        {{"-s", "dbus://com.rizovovodivaz.nxbus.ttyO4"},
         1,
         {"ERR.dbus-serial: invalid dbus path dbus://com.rizovovodivaz.nxbus.ttyO4",
          "cannot open 'dbus://com.rizovovodivaz.nxbus.ttyO4'"}},
        {{"-s", "dbus://" + std::string(100, 'a') + "/Interfaces/Ql2/Tunnel"},
         1,
         {"ERR.dbus-serial: invalid dbus path"}},
        {{"-s", "dbus://com.rizovovodivaz.nxbus.absent/Interfaces/Ql2/Tunnel"},
         1,
         {"ERR.dbus-serial: nxDbusAddRemoteService failed"}},
    };
    for (const Case& c : cases) {
        // The last argument names the case, because the first one is -s for several of them.
        SCOPED_TRACE(c.args.back());
        std::vector<std::string> args = {"--dbus", bus.address()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run(args);
        EXPECT_EQ(busconf->exitCode(10s), c.code) << busconf->out();
        for (const std::string& t : c.out)
            EXPECT_NE(busconf->out().find(t), std::string::npos) << t << " in\n" << busconf->out();
    }
}

TEST_F(BusconfE2e, Exits) {
    struct Case {
        const char* name;
        // Edits the default system before the simulator is built from it; a plain function pointer
        // is enough because the lambdas capture nothing.
        void (*change)(ql2sim::System&);
        std::vector<std::string> args;
        int code;
        const char* text;
    };
    // "old box" reports version 133, one below the 134 that the message asks for, so it pins the
    // limit from below.
    const Case cases[] = {
        {"no bus",
         [](ql2sim::System&) {},
         {"--dbus", "unix:path=/nonexistent/bus"},
         10,
         "ERR.dbus: connection error, giving up"},
        {"old box",
         [](ql2sim::System& s) { s.boxVersion = ql2sim::kQl2ProductId + 133; },
         {},
         32,
         "ERR.ql2_init: ql2 firmware is too old, upgrade to at least 134"},
        {"empty bus",
         [](ql2sim::System& s) { s.devices.clear(); },
         {},
         33,
         "ERR.task_busconf: No NXBus product was found"},
        {"no file",
         [](ql2sim::System&) {},
         {"-w", "-f", "absent.rsyc"},
         50,
         "ERR.sycFile: File open failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that a cleared device list or an old version does not carry
        // over into the next one.
        ql2sim::System sys = ql2sim::defaultSystem();
        c.change(sys);
        startSim(sys);
        std::vector<std::string> args = {"-s", sim->slavePath()};
        // Only the first argument is examined: a case that brings its own bus must put --dbus in
        // front, or the private bus is added as well.
        if (c.args.empty() || c.args[0] != "--dbus")
            args.insert(args.end(), {"--dbus", bus.address()});
        args.insert(args.end(), c.args.begin(), c.args.end());
        run(args);
        EXPECT_EQ(busconf->exitCode(20s), c.code);
        EXPECT_NE(busconf->out().find(c.text), std::string::npos) << busconf->out();
        sim.reset();
    }
}

TEST_F(BusconfE2e, ListsTheDevices) {
    startSim(ql2sim::defaultSystem(ql2sim::BoxType::Ql2, 2));
    runOnSim({"-l"});
    ASSERT_EQ(busconf->exitCode(20s), 0);
    EXPECT_NE(busconf->out().find("Connected products:   Short address = 0, Unique number = "
                                  "0x4A000100\n  Short address = 1, Unique number = 0x4A000101\n"),
              std::string::npos)
        << busconf->out();
    // The folder is not empty even now, since startSim puts the scale cache files there; so the
    // extension is checked, .rsyx being what a read of two devices would leave.
    for (const auto& e : std::filesystem::directory_iterator(dir))
        EXPECT_NE(e.path().extension(), ".rsyx") << e.path();
}

} // namespace
