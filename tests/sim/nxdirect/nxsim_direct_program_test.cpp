// nxsim-direct as a process, as scripts and people use it: the pty path on the first line,
// a device on that pty, a log of what it received, a clean end on SIGINT and SIGTERM.
#include "plt/nx_fd.hpp"

#include "tests/sim/nxdirect/pty_peer.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>

// Runs nxsim-direct as a child process and checks it from outside, through its output, its pty and
// its exit status. Program spawns the child with output and errors on one pipe and collects them
// in text; readUntil waits for something to appear there, and exitCode drains the rest and reaps
// the child. The serving tests first wait for the printed path or link, then open it with PtyPeer
// and read blocks or send a ping, and last send a signal and expect exit code 0.
extern char** environ;

using namespace std::chrono_literals;

namespace {

struct Program {
    explicit Program(std::vector<std::string> args) {
        const char* dir = std::getenv("NX_BIN_DIR");
        const std::string exe = std::string(dir != nullptr ? dir : "build/bin") + "/nxsim-direct";
        // The path goes in before any pointers are taken, since a later insert could move the
        // strings that argv points into.
        args.insert(args.begin(), exe);
        std::vector<char*> argv;
        for (auto& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        int fds[2];
        if (::pipe(fds) != 0) {
            return;
        }
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
            // posix_spawn leaves pid unspecified on failure; -1 keeps the destructor from
            // signalling an unrelated process and makes the tests' pid check fail.
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // With the parent's write end closed, only the child side keeps the pipe open, so a read
        // returns 0 once the program has gone.
        out.reset(fds[0]);
    }
    ~Program() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Reads the output until `pred` holds for it or the output ends or the deadline passes.
    template <typename Pred> bool readUntil(Pred pred, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        // The predicate sees all output so far and is tried before each wait, so text read by an
        // earlier call can satisfy it at once.
        while (!pred(text)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{.fd = out.get(), .events = POLLIN, .revents = 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            char buf[1024];
            const ssize_t n = ::read(out.get(), buf, sizeof buf);
            if (n <= 0) {
                ended = true;
                return pred(text);
            }
            text.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // Waits for the end of the output, then for the exit status.
    int exitCode(std::chrono::milliseconds timeout) {
        // A predicate that never holds makes this collect output until it ends or the timeout
        // passes; the result is not needed, as `ended` tells the two apart.
        readUntil([](const std::string&) { return false; }, timeout);
        int status = 0;
        // The output ends as the process exits; without that end it is still running.
        if (::waitpid(pid, &status, ended ? 0 : WNOHANG) != pid) {
            return -1;
        }
        // The child is reaped and its number may be reused, so the destructor must not kill or
        // wait for it.
        pid = -1;
        // An unhandled SIGTERM would give 128 + 15 = 143, so an expected 0 also shows that the
        // program caught the signal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid = -1;
    NxFd out;
    bool ended = false;
    std::string text;
};

} // namespace

TEST(NxsimDirectProgram, ServesThePrintedPtyAndStopsCleanly) {
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Program prog({"--profile", "solar", "--period", "50"});
        ASSERT_GT(prog.pid, 0);
        ASSERT_TRUE(prog.readUntil(
            [](const std::string& t) { return t.find('\n') != std::string::npos; }, 5s));
        const std::string path = prog.text.substr(0, prog.text.find('\n'));
        EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;

        PtyPeer peer(path);
        ASSERT_TRUE(peer.ok());
        const auto block = peer.nextBlock();
        ASSERT_TRUE(block.has_value());
        EXPECT_TRUE(blockSumIsZero(*block));
        EXPECT_NE(block->find("\r\nPID\t0xA053\r\n"), std::string::npos);
        ASSERT_TRUE(peer.write(":154\n"));
        // TEXT blocks that arrive before the answer are skipped. The command digit and the bytes
        // add up to 0x55 modulo 256: 5 + 0x59 + 0x41 + 0xB6 = 0x155.
        EXPECT_EQ(peer.nextHex(), ":55941B6");
        // The log travels through the pipe, apart from the pty, so having the answer does not mean
        // its log line has been read yet.
        ASSERT_TRUE(prog.readUntil(
            [](const std::string& t) { return t.find("tx :55941B6") != std::string::npos; }, 5s));
        EXPECT_NE(prog.text.find("rx :154  ping"), std::string::npos);

        ASSERT_EQ(::kill(prog.pid, sig), 0);
        EXPECT_EQ(prog.exitCode(5s), 0);
        EXPECT_NE(::access(path.c_str(), F_OK), 0); // the pty is gone with it
    }
}

TEST(NxsimDirectProgram, HelpAndBadArguments) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {{"--help"}, 0, "battery-nohex"},
        {{"--profile", "toaster"}, 2, "unknown profile 'toaster'"},
        {{"--period", "0"}, 2, "bad period"},
        {{"stray"}, 2, "unexpected argument 'stray'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        Program prog(c.args);
        ASSERT_GT(prog.pid, 0);
        EXPECT_EQ(prog.exitCode(5s), c.code);
        EXPECT_NE(prog.text.find(c.text), std::string::npos) << prog.text;
    }
}

TEST(NxsimDirectProgram, LinkOptionMakesAndRemovesTheLink) {
    const std::string link = ::testing::TempDir() + "ttyNXD_prog";
    Program prog({"--profile", "battery", "--period", "50", "--link", link});
    ASSERT_GT(prog.pid, 0);
    // The link is opened only after the program has reported it, as it may not exist before that.
    ASSERT_TRUE(prog.readUntil(
        [](const std::string& t) { return t.find("(link ") != std::string::npos; }, 5s));
    PtyPeer peer(link);
    ASSERT_TRUE(peer.ok());
    const auto block = peer.nextBlock();
    ASSERT_TRUE(block.has_value());
    EXPECT_TRUE(blockSumIsZero(*block));
    ASSERT_EQ(::kill(prog.pid, SIGTERM), 0);
    EXPECT_EQ(prog.exitCode(5s), 0);
    EXPECT_NE(::access(link.c_str(), F_OK), 0);
}

TEST(NxsimDirectProgram, BootOptionStartsInTheBootloader) {
    Program prog({"--profile", "solar", "--boot", "--image-version", "4160"});
    ASSERT_GT(prog.pid, 0);
    ASSERT_TRUE(
        prog.readUntil([](const std::string& t) { return t.find('\n') != std::string::npos; }, 5s));
    PtyPeer peer(prog.text.substr(0, prog.text.find('\n')));
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(peer.write(":154\n"));
    EXPECT_EQ(peer.nextHex(), ":55001FF"); // the bootloader's version word 0x0150
    ASSERT_TRUE(prog.readUntil(
        [](const std::string& t) { return t.find("boot: ping") != std::string::npos; }, 5s));
    ASSERT_EQ(::kill(prog.pid, SIGTERM), 0);
    EXPECT_EQ(prog.exitCode(5s), 0);

    Program bad({"--image-version", "xyz"});
    ASSERT_GT(bad.pid, 0);
    EXPECT_EQ(bad.exitCode(5s), 2);
    EXPECT_NE(bad.text.find("bad version word 'xyz'"), std::string::npos) << bad.text;
}
