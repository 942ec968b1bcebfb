// scripts/demo all as a newcomer runs it: it shows every service with live values, and Ctrl-C
// (SIGINT to its whole process group, as a terminal sends it) ends it without leaving a process
// or a temporary folder behind. The demo runs from a copy of the script beside a link to the
// programs of this build, so it neither configures nor builds anything.
#include "tests/support/process.hpp"
#include "tests/support/wait.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using nxtest::Ms;

namespace {

// Processes that are our children and still alive (a zombie has ended).
std::vector<std::string> liveChildren() {
    std::vector<std::string> found;
    DIR* d = opendir("/proc");
    if (d == nullptr)
        return found;
    while (dirent* e = readdir(d)) {
        const std::string pid = e->d_name;
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in("/proc/" + pid + "/stat");
        std::string stat;
        std::getline(in, stat);
        // pid (comm) state ppid ...: comm may hold spaces, so read after its closing bracket.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long ppid = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2)
            continue;
        if (ppid == getpid() && state != 'Z')
            found.push_back(stat.substr(0, close + 1));
    }
    closedir(d);
    return found;
}

// Should the test stop half-way, the demo's process group goes with it.
struct GroupGuard {
    pid_t group = -1;
    ~GroupGuard() {
        if (group > 0)
            kill(-group, SIGKILL);
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
};

TEST(DemoAll, ShowsTheSuiteAndCtrlCLeavesNothingBehind) {
    const char* source = std::getenv("NX_SOURCE_DIR");
    const char* binDir = std::getenv("NX_BIN_DIR");
    ASSERT_NE(source, nullptr);
    ASSERT_NE(binDir, nullptr);
    // The build folder is the one above the programs' folder.
    std::filesystem::path build = std::filesystem::absolute(binDir).lexically_normal();
    if (build.filename().empty())
        build = build.parent_path();
    build = build.parent_path();
    char tmpl[] = "/tmp/nxdemo-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    std::filesystem::create_directories(root / "scripts");
    std::filesystem::copy_file(std::filesystem::path(source) / "scripts" / "demo",
                               root / "scripts" / "demo");
    std::filesystem::create_directory_symlink(build, root / "build");
    const std::filesystem::path tmp = root / "tmp";
    std::filesystem::create_directories(tmp);

    // Whatever the demo leaves running is handed to this process when the demo ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    nxtest::ProcessOptions o;
    o.env["NX_DEMO_PREBUILT"] = "1";
    o.env["TMPDIR"] = tmp.string();
    // The demo line-buffers a simulator with stdbuf, whose preloaded library comes before the
    // sanitizer's runtime in a sanitizer build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                            (asan != nullptr && *asan != '\0' ? ":" : "") +
                            "verify_asan_link_order=0";
    // setsid makes the demo the leader of a process group of its own, as a terminal's job is.
    nxtest::Process demo("/usr/bin/setsid", {(root / "scripts" / "demo").string(), "all"}, o);
    ASSERT_TRUE(demo.started()) << demo.startError();
    ASSERT_TRUE(nxtest::waitUntil([&] { return getpgid(demo.pid()) == demo.pid(); }, 5s));
    GroupGuard guard{demo.pid()};

    const auto live = demo.waitForLine(
        std::regex("^  [0-9:]{8}  busgate [0-9.]+V  dirgate [0-9.]+V  cangate [0-9.]+%  "
                   "resugate [0-9]+%  valgate [0-9]+%  motorgate [0-9]+ RPM$"),
        Ms(90000));
    ASSERT_TRUE(live) << demo.out() << demo.err();
    const std::string out = demo.out();
    for (const char* name :
         {"com.rizovovodivaz.nxbus", "com.rizovovodivaz.solarcharger.instance0",
          "com.rizovovodivaz.nxcan.vbus0", "com.rizovovodivaz.battery.vbus_0_di0_uc1",
          "com.rizovovodivaz.bms.vbus_0_di0_uc2", "com.rizovovodivaz.battery.vbus_1",
          "com.rizovovodivaz.battery.valence0", "com.rizovovodivaz.bms.valence0",
          "com.rizovovodivaz.motordrive.sevcon0", "com.rizovovodivaz.motordrive.piktronik1",
          "com.rizovovodivaz.settings"})
        EXPECT_NE(out.find("  " + std::string(name) + "\n"), std::string::npos) << name;
    EXPECT_NE(out.find("Connected products:   Short address = 0"), std::string::npos) << out;
    EXPECT_NE(out.find("Connected products:   Short address = 0", out.find("through cangate")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("| 0xF1 | 421 |"), std::string::npos) << out;
    EXPECT_NE(out.find("cangate's address setting after: 241"), std::string::npos) << out;

    ASSERT_EQ(kill(-demo.pid(), SIGINT), 0);
    EXPECT_EQ(demo.exitCode(Ms(20000)), 130) << demo.out() << demo.err();
    EXPECT_NE(demo.out().find("\nstopping\n"), std::string::npos);
    std::vector<std::string> left;
    EXPECT_TRUE(nxtest::waitUntil(
        [&] {
            left = liveChildren();
            return left.empty();
        },
        2s))
        << left.size() << " processes left, the first " << left.front();
    EXPECT_TRUE(std::filesystem::is_empty(tmp))
        << std::filesystem::begin(std::filesystem::directory_iterator(tmp))->path();
    for (const std::string& p : left)
        std::fprintf(stderr, "left: %s\n", p.c_str());
    std::filesystem::remove_all(root);
}

} // namespace
