// nxsim-ql2 as a process: help, bad options, and a served pseudo-terminal with its log.
#include "plt/nx_fd.hpp"

#include "test_port.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace ql2simtest;

namespace {

// Runs nxsim-ql2 as a child process and checks its messages, exit codes, served pty and log.
// Process forks and executes the program with output and errors on one pipe; line() and rest()
// take text from a shared buffer, and wait() reaps the child. Tests of runs that end by themselves
// read everything with rest() before wait(), so the child cannot block on a full pipe. The serving
// test reads the path first, exchanges frames through TestPort, then reads the log lines in order
// and ends the program with SIGTERM.
std::string program() {
    const char* dir = std::getenv("NX_BIN_DIR");
    return std::string(dir ? dir : "build/bin") + "/nxsim-ql2";
}

// The program with its standard output (and error) on a pipe.
class Process {
  public:
    explicit Process(std::vector<std::string> args) {
        int out[2];
        // Both ends close on exec, while the copies made by dup2 stay open. The program thus holds
        // the pipe only as descriptors 1 and 2, and the output ends when it exits.
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        // The child never returns into the test: it becomes the program, or leaves with 127 if
        // execv fails, which wait() then reports.
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            std::vector<char*> argv;
            const std::string path = program();
            argv.push_back(const_cast<char*>(path.c_str()));
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_.reset(out[0]);
    }
    ~Process() {
        // A child already reaped by wait() is left alone, since its process number may belong to
        // another process by now.
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
    }

    // The next line of output, or "" at the deadline or the end of output.
    std::string line(std::chrono::milliseconds timeout = 5000ms) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const size_t nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                // Bytes behind the line feed stay in buf_ for the next call, as one read may bring
                // several lines.
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return {};
            pollfd p{.fd = fd_.get(), .events = POLLIN, .revents = 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[512];
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }

    std::string rest() {
        std::string all;
        // A blank line also comes back as "", so buf_ is checked too: with more text buffered
        // behind it, reading goes on.
        for (std::string l = line(); !l.empty() || !buf_.empty(); l = line())
            all += l + "\n";
        return all;
    }

    int wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exited_ = true;
        // Death by a signal gives -1, so the 0 expected after SIGTERM means the program handled it
        // and exited normally.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    void signal(int sig) { ::kill(pid_, sig); }

  private:
    pid_t pid_ = -1;
    NxFd fd_;
    bool exited_ = false;
    std::string buf_;
};

TEST(NxsimQl2Program, HelpDescribesOptionsAndScenarioLines) {
    Process p({"--help"});
    const std::string out = p.rest();
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(out.find("Usage: nxsim-ql2"), std::string::npos);
    EXPECT_NE(out.find("--scenario FILE"), std::string::npos);
    EXPECT_NE(out.find("Scenario lines"), std::string::npos);
}

TEST(NxsimQl2Program, BadArgumentsEndWithExitCodeTwo) {
    const std::string bad = ::testing::TempDir() + "nxsim_bad_scenario.txt";
    {
        // The first line is valid and the second is not, which checks the line number in the
        // message. The enclosing block closes the file before the program reads it.
        std::ofstream f(bad);
        f << "device addr=0\nram id=1 colour=red\n";
    }
    struct Row {
        std::vector<std::string> args;
        const char* message;
    };
    const Row rows[] = {
        {{"--devices", "33"}, "--devices takes 0 to 32"},
        {{"--type", "ql9"}, "unknown box type 'ql9'"},
        {{"-e", "aux rqt=x"}, "bad value for rqt: 'x'"},
        {{"--scenario", bad}, "line 2: unknown field 'colour'"},
        {{"extra"}, "unexpected argument 'extra'"},
    };
    for (const Row& r : rows) {
        Process p(r.args);
        const std::string out = p.rest();
        EXPECT_EQ(p.wait(), 2) << r.message;
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
}

TEST(NxsimQl2Program, ServesTheBoxAndLogsEachFrame) {
    const std::string link = ::testing::TempDir() + "nxsim_ql2_link";
    Process p({"-t", "ql3", "-n", "2", "-e", "aux rqt=0x11223344", "--link", link});
    const std::string path = p.line();
    ASSERT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    {
        TestPort port(path);
        ASSERT_TRUE(port.ok());
        // The version travels low byte first: 1A DB 11 00 is 0x0011DB1A, the 1170202 in the log
        // line below.
        EXPECT_EQ(hex(port.xfer(hex("02 FF 56 A9"))), "07 FF 56 1A DB 11 00 00 9E");
        EXPECT_EQ(hex(port.xfer(hex("06 21 FF FF FF FF 80 4D"))),
                  "0A 20 44 33 22 11 80 44 33 22 11 02");
    }
    const std::string rx = p.line();
    EXPECT_NE(rx.find(" < 02 FF 'V A9   'V' get version [2400 baud]"), std::string::npos) << rx;
    const std::string tx = p.line();
    EXPECT_NE(tx.find(" > 07 FF 'V 1A DB 11 00 00 9E   version 1170202 address 0"),
              std::string::npos)
        << tx;
    EXPECT_NE(p.line().find("raw RQT probe"), std::string::npos);
    // readlink writes no terminator; the zeroed array and the size less one leave a zero behind
    // the path.
    char target[64] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(path, target);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(), 0);
    EXPECT_NE(::access(link.c_str(), F_OK), 0); // the link goes with the program
}

} // namespace
