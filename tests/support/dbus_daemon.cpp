/*
 * Runs a private dbus-daemon as a child process with its own folder for configuration, socket and
 * log. start() writes the configuration, forks, and reads the bus address that the child prints
 * into a pipe. stop() ends and reaps the child before removing the folder, and both the destructor
 * and a new start() go through it. pid_ and folder_ record what is still to be cleaned up, so a
 * start that failed halfway is cleared by the next stop().
 */
#include "tests/support/dbus_daemon.hpp"

#include "plt/nx_fd.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace nxtest {

namespace {

// Limits well above what a test or benchmark sends, so that a burst of signals is never
// dropped by the daemon's per-connection queue limits.
const char* configTemplate =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@FOLDER@/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow eavesdrop="true"/>
  </policy>
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_replies_per_connection">100000</limit>
  <limit name="max_match_rules_per_connection">10000</limit>
</busconfig>
)";

// Continues behind the inserted text, so a replacement that contains the pattern is not expanded
// again: "a" to "aa" in "ba" gives "baa" and ends. The pattern must not be empty, since an empty
// string matches at every position.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

} // namespace

DbusDaemon::~DbusDaemon() {
    stop();
}

bool DbusDaemon::start(std::chrono::milliseconds deadline) {
    stop();
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nxbus-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the pattern must be a writable string and
    // afterwards holds the real path.
    if (mkdtemp(pattern.data()) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return false;
    }
    folder_ = pattern;
    std::string config = folder_ + "/bus.conf";
    {
        // The inner block closes the stream, which puts the whole configuration on disk before the
        // child reads it.
        std::ofstream out(config);
        out << replaceAll(configTemplate, "@FOLDER@", folder_);
        if (!out) {
            error_ = "cannot write " + config;
            return false;
        }
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    NxFd readEnd(ends[0]);
    NxFd writeEnd(ends[1]);
    std::string logPath = folder_ + "/daemon.log";
    pid_ = fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // The write end must survive exec; 3 is free after the dup2 below.
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (log < 0 || devnull < 0 || dup2(devnull, 0) < 0 || dup2(log, 1) < 0 ||
            dup2(log, 2) < 0 || dup2(writeEnd.get(), 3) < 0)
            _exit(127);
        // A test killed by its deadline must not leave the daemon behind.
        setpgid(0, 0);
        std::string conf = "--config-file=" + config;
        // With --nofork the daemon keeps the pid that fork returned, which stop() needs to signal
        // and reap it.
        execlp("dbus-daemon", "dbus-daemon", conf.c_str(), "--nofork", "--nopidfile",
               "--print-address=3", static_cast<char*>(nullptr));
        _exit(127);
    }
    // As long as the parent holds a write end, read() could not report end of file when the child
    // dies.
    writeEnd.reset();
    std::string got;
    auto until = std::chrono::steady_clock::now() + deadline;
    while (got.find('\n') == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error_ = "dbus-daemon gave no address in time";
            break;
        }
        pollfd p = {readEnd.get(), POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        // A timeout goes back to the top, where the remaining time is now used up and the error is
        // set.
        if (n <= 0)
            continue;
        char buf[512];
        ssize_t r = read(readEnd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            // The log has to be read here, because stop() deletes it with the folder.
            error_ = "dbus-daemon ended before giving its address: " + log();
            break;
        }
        got.append(buf, static_cast<size_t>(r));
    }
    readEnd.reset();
    size_t nl = got.find('\n');
    if (nl == std::string::npos) {
        // stop() leaves error_ alone, so the reason set in the loop reaches the caller.
        stop();
        return false;
    }
    address_ = got.substr(0, nl);
    error_.clear();
    return true;
}

std::string DbusDaemon::log() const {
    std::ifstream in(folder_ + "/daemon.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void DbusDaemon::stop() {
    if (pid_ > 0) {
        // The check above matters: kill() with pid -1 would signal every process the user may
        // reach.
        kill(pid_, SIGTERM);
        int status;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }
    if (!folder_.empty()) {
        std::error_code ec;
        // The error_code overload reports failure without throwing, as this also runs from the
        // destructor.
        std::filesystem::remove_all(folder_, ec);
        folder_.clear();
    }
    address_.clear();
}

} // namespace nxtest
