/*
 * Starts a child process and collects its output and exit status without a helper thread. The
 * constructor forks with pipes on stdout and stderr, and a third pipe reports a failed start.
 * After that, pump does the reading and the non-blocking reaping; the waiting calls go through
 * waitUntil, which alternates pump with a condition until it holds, the deadline passes or nothing
 * more can come. Captured text therefore grows just while the test calls into the object.
 */
#include "tests/support/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nxtest {

namespace {

using Clock = std::chrono::steady_clock;

// Both ends of a new pipe, closed on exec; false when the pipe cannot be made.
bool makePipe(NxFd (&ends)[2]) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ends[0].reset(fds[0]);
    ends[1].reset(fds[1]);
    return true;
}

// A passed deadline gives 0, which makes poll return at once. The cap keeps the value within
// poll's int; a longer wait simply takes another round in waitUntil.
int msUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<Ms>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : static_cast<int>(left);
}

std::vector<std::string> childEnvironment(const ProcessOptions& o) {
    std::vector<std::string> env;
    // Copies our environment without the names that are unset or overridden. Dropping an
    // overridden entry before appending the new one keeps the name from appearing twice.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool drop = o.env.count(name) > 0;
        for (const std::string& u : o.unsetEnv)
            drop = drop || u == name;
        if (!drop)
            env.push_back(entry);
    }
    for (const auto& [name, value] : o.env)
        env.push_back(name + "=" + value);
    return env;
}

} // namespace

Process::Process(std::string path, std::vector<std::string> args, ProcessOptions options,
                 std::optional<std::string> argv0) {
    NxFd outPipe[2], errPipe[2], execPipe[2];
    if (!makePipe(outPipe) || !makePipe(errPipe) || !makePipe(execPipe)) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Everything the child needs is built before fork: only async-signal-safe calls after it.
    std::vector<std::string> argvText{argv0.value_or(path)};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argvText, which must not grow or go away before execve; the same
    // holds for envText below.
    for (std::string& a : argvText)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envText = childEnvironment(options);
    std::vector<char*> envp;
    for (std::string& e : envText)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    NxFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int stdinFd = options.stdinFd >= 0 ? options.stdinFd : devNull.get();

    pid_ = fork();
    if (pid_ == 0) {
        // dup2 leaves close-on-exec off on the copies, so descriptors 0 to 2 survive execve while
        // the pipe ends themselves close.
        dup2(stdinFd, 0);
        dup2(outPipe[1].get(), 1);
        dup2(errPipe[1].get(), 2);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) {
            const int e = errno;
            (void)!write(execPipe[1].get(), &e, sizeof e);
            // _exit skips the exit handlers and stdio buffers inherited from the parent, which
            // would otherwise run or be flushed twice.
            _exit(127);
        }
        execve(path.c_str(), argv.data(), envp.data());
        // Reached when execve failed. The errno travels to the parent through the pipe; on success
        // close-on-exec shuts the pipe and the parent reads end of file.
        const int e = errno;
        (void)!write(execPipe[1].get(), &e, sizeof e);
        _exit(127);
    }
    // The parent has to drop its write ends. With its own copy open, the read on execPipe below
    // would never see end of file, nor would the output pipes once the child is gone.
    outPipe[1].reset();
    errPipe[1].reset();
    execPipe[1].reset();
    devNull.reset();
    if (pid_ < 0) {
        startError_ = std::string("fork: ") + std::strerror(errno);
        return;
    }
    outFd_ = std::move(outPipe[0]);
    errFd_ = std::move(errPipe[0]);
    int e = 0;
    const ssize_t n = read(execPipe[0].get(), &e, sizeof e); // EOF once exec succeeded
    execPipe[0].reset();
    // A whole int means that chdir or execve failed. The child is on its way out, so a blocking
    // reap is short, and pid_ goes back to -1 so that started() reports false.
    if (n == sizeof e) {
        startError_ = "exec " + path + ": " + std::strerror(e);
        reap(true);
        pid_ = -1;
        return;
    }
    // pump reads until EAGAIN; on a blocking descriptor it would hang as soon as the pipe ran
    // empty.
    fcntl(outFd_.get(), F_SETFL, O_NONBLOCK);
    fcntl(errFd_.get(), F_SETFL, O_NONBLOCK);
    pidFd_.reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0))); // readable once it ends
}

Process::~Process() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
}

bool Process::reap(bool block) {
    // A child can be waited for once, so the first result is kept and later calls return it.
    if (status_)
        return true;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // Either the child still runs (waitpid gave 0 under WNOHANG) or the wait failed; status_ stays
    // empty.
    if (r != pid_)
        return false;
    ExitStatus s;
    s.exited = WIFEXITED(st);
    s.code = s.exited ? WEXITSTATUS(st) : -1;
    s.signal = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
    status_ = s;
    return true;
}

void Process::pump(Clock::time_point deadline) {
    pollfd fds[3];
    nfds_t n = 0;
    if (outFd_)
        fds[n++] = {outFd_.get(), POLLIN, 0};
    if (errFd_)
        fds[n++] = {errFd_.get(), POLLIN, 0};
    const bool watchExit = !status_ && pid_ > 0;
    if (watchExit && pidFd_)
        fds[n++] = {pidFd_.get(), POLLIN, 0};
    // Without a pid descriptor the exit is looked at every few milliseconds.
    int timeout = msUntil(deadline);
    if (watchExit && !pidFd_ && timeout > 5)
        timeout = 5;
    if (n == 0)
        return;
    // An interrupted poll also ends here; waitUntil comes back with the time that is left.
    if (poll(fds, n, timeout) < 0)
        return;
    char buf[4096];
    for (NxFd* fd : {&outFd_, &errFd_}) {
        std::string& sink = fd == &outFd_ ? out_ : err_;
        // Empties both pipes whichever descriptor woke the poll.
        while (fd->valid()) {
            const ssize_t r = read(fd->get(), buf, sizeof buf);
            if (r > 0) {
                sink.append(buf, static_cast<size_t>(r));
            } else if (r == 0) {
                // End of file. Closing the descriptor takes it out of the next poll, which would
                // otherwise return at once each time.
                fd->reset();
            } else {
                if (errno != EAGAIN && errno != EINTR)
                    fd->reset();
                break;
            }
        }
    }
    if (watchExit)
        reap(false);
}

template <class Pred> bool Process::waitUntil(Pred pred, Ms timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Comes before the first test of the condition, so a timeout of zero still sees output
        // that is already waiting.
        pump(Clock::now()); // take what is there without waiting
        if (pred())
            return true;
        // With both pipes closed and the child reaped nothing can change any more, so a hopeless
        // wait ends before its deadline.
        const bool quiet = !outFd_ && !errFd_ && status_;
        if (quiet || Clock::now() >= deadline)
            return pred();
        pump(deadline);
    }
}

std::string Process::out() {
    pump(Clock::now());
    return out_;
}

std::string Process::err() {
    pump(Clock::now());
    return err_;
}

bool Process::waitFor(std::string_view text, Ms timeout, Stream stream) {
    // A reference, so the condition sees what pump appends. The search covers all output since the
    // start, and text printed before the call matches at once.
    const std::string& s = stream == Stream::Out ? out_ : err_;
    return waitUntil([&] { return s.find(text) != std::string::npos; }, timeout);
}

std::optional<std::string> Process::waitForLine(const std::regex& re, Ms timeout, Stream stream) {
    const std::string& s = stream == Stream::Out ? out_ : err_;
    std::optional<std::string> found;
    waitUntil(
        [&] {
            size_t start = 0;
            // Takes complete lines alone: from "ready\nport 5" just "ready" is tested, and the
            // rest waits for its newline. Each round starts again at the first line, so a repeated
            // call finds the same line again.
            for (size_t end; (end = s.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string line = s.substr(start, end - start);
                if (std::regex_search(line, re)) {
                    found = line;
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<ExitStatus> Process::waitExit(Ms timeout) {
    if (pid_ <= 0)
        return std::nullopt;
    // The output is drained too, so that a child blocked on a full pipe can finish.
    waitUntil([&] { return status_.has_value() && !outFd_ && !errFd_; }, timeout);
    // Returned even if the wait timed out on the pipes: a grandchild that holds stdout open delays
    // this call but does not hide the child's status.
    return status_;
}

int Process::exitCode(Ms timeout) {
    const auto s = waitExit(timeout);
    return s && s->exited ? s->code : -1;
}

bool Process::signal(int sig) {
    // The status_ check keeps a signal from reaching a pid that was already given back.
    return pid_ > 0 && !status_ && ::kill(pid_, sig) == 0;
}

bool Process::running() {
    pump(Clock::now());
    return pid_ > 0 && !status_;
}

std::string binPath(const std::string& name) {
    const char* dir = std::getenv("NX_BIN_DIR");
    // The fallback is relative to the working folder of the test.
    return std::string(dir != nullptr ? dir : "build/bin") + "/" + name;
}

} // namespace nxtest
