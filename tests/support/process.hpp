#pragma once
// A program under test run as a child process: its stdout and stderr are captured, and every
// wait is a condition with a deadline. The destructor kills and reaps a child still running.
#include "plt/nx_fd.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace nxtest {

using Ms = std::chrono::milliseconds;

enum class Stream { Out, Err };

struct ExitStatus {
    bool exited = false; // false: ended by a signal
    int code = -1;       // the exit code when exited
    int signal = 0;      // the signal otherwise
};

struct ProcessOptions {
    std::map<std::string, std::string> env; // set (or override) in the child's environment
    std::vector<std::string> unsetEnv;      // removed from the child's environment
    int stdinFd = -1;                       // given to the child as stdin; -1 = /dev/null
    std::string cwd;                        // the child's working folder; empty = ours
};

class Process {
  public:
    // Starts `path` with `args` (argv[1]...); argv[0] is `path` unless `argv0` is given.
    Process(std::string path, std::vector<std::string> args, ProcessOptions options = {},
            std::optional<std::string> argv0 = std::nullopt);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& startError() const { return startError_; }
    pid_t pid() const { return pid_; }

    // What the child wrote so far (reads what is waiting first).
    std::string out();
    std::string err();

    // Waits until the text appears anywhere in the stream.
    bool waitFor(std::string_view text, Ms timeout, Stream stream = Stream::Out);
    // Waits for a complete line matching the expression; returns the line without its '\n'.
    std::optional<std::string> waitForLine(const std::regex& re, Ms timeout,
                                           Stream stream = Stream::Out);
    // Waits for the child to end; nullopt when it is still running at the deadline.
    std::optional<ExitStatus> waitExit(Ms timeout);
    // Shorthand: the exit code, or -1 when the child did not exit (timeout or signal).
    int exitCode(Ms timeout);

    bool signal(int sig);
    bool running();

  private:
    // Reads what the pipes hold, waiting at most until `deadline` for something to happen.
    void pump(std::chrono::steady_clock::time_point deadline);
    bool reap(bool block);
    template <class Pred> bool waitUntil(Pred pred, Ms timeout);

    pid_t pid_ = -1;
    NxFd outFd_;
    NxFd errFd_;
    NxFd pidFd_;
    std::string out_;
    std::string err_;
    std::optional<ExitStatus> status_;
    std::string startError_;
};

// The folder of the programs (NX_BIN_DIR, set by ctest) joined with a name.
std::string binPath(const std::string& name);

} // namespace nxtest
