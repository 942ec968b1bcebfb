// nxcan-hub: the virtual CAN bus as a process. Members (the canhw_vbus plug-in, the nxcan
// tool, simulated nodes) connect to its socket; it relays their frames and logs what it saw.
#include "sim/can/vbus/vbus_hub.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Signal handlers get no context argument, so the hub is reached through this pointer; main sets
// it before installing the handlers.
vbus::Hub* theHub = nullptr;

void onSignal(int) {
    // stop() only stores an atomic flag and writes one byte to a non-blocking pipe, both allowed
    // in a signal handler. The byte wakes epoll_wait, run() returns, and main prints the totals
    // outside the handler.
    if (theHub != nullptr)
        theHub->stop();
}

void usage(const char* argv0) {
    std::printf("%s [options]\n\n"
                "The virtual CAN bus: relays every frame to every other member of its channel.\n\n"
                "  --socket <path>   socket to listen on (default $NX_VBUS_SOCKET or %s)\n"
                "  --record <file>   write every relayed frame to the file as a dump line\n"
                "  --drop <n>        drop every n-th frame\n"
                "  --delay <ms>      hold every frame back for ms milliseconds\n"
                "  --gather <us>     hand each member its frames in batches, the oldest\n"
                "                    frame of a batch waiting at most us microseconds\n"
                "  --verbose         log every frame\n"
                "  --help            this text\n",
                argv0, vbus::kDefaultSocket);
}

} // namespace

int main(int argc, char** argv) {
    vbus::HubOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // False for the last argument, so a trailing --drop matches no branch below and ends as an
        // unknown option.
        const bool hasValue = i + 1 < argc;
        if (a == "--help") {
            usage(argv[0]);
            return 0;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else if (a == "--socket" && hasValue) {
            options.socket = argv[++i];
        } else if (a == "--record" && hasValue) {
            options.recordPath = argv[++i];
        } else if (a == "--drop" && hasValue) {
            // Text that is no number gives 0, which turns dropping off. With 3, frames 3, 6 and 9
            // are lost, counted over all channels together.
            options.dropEvery = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--gather" && hasValue) {
            options.gatherUs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--delay" && hasValue) {
            options.delayMs = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
        } else {
            std::fprintf(stderr, "unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    vbus::Hub hub(options);
    std::string error;
    if (!hub.listen(&error)) {
        std::fprintf(stderr, "nxcan-hub: %s\n", error.c_str());
        return 1;
    }
    theHub = &hub;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    // Sends to members already pass MSG_NOSIGNAL; this keeps the hub alive when the reader of its
    // standard output goes away.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("listening on %s\n", options.socket.c_str());
    // Output into a pipe is buffered and run() blocks next, so a script waiting for this line
    // needs the flush.
    std::fflush(stdout);
    const int code = hub.run();
    // A frame that reaches three members counts once as received and three times as relayed.
    // Frames still held by --delay at the end count as received only.
    const vbus::HubStats s = hub.stats();
    std::printf(
        "frames received %llu, relayed %llu, dropped %llu, lost %llu\n",
        static_cast<unsigned long long>(s.received), static_cast<unsigned long long>(s.relayed),
        static_cast<unsigned long long>(s.dropped), static_cast<unsigned long long>(s.overflow));
    return code;
}
