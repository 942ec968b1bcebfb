// nxcan-node: one or more simulated J1939 / NMEA 2000 nodes on the virtual CAN bus, for a
// person at the keyboard or a test. Each --node starts a new node; the options after it set
// that node up:
//   --node <label>            a new node
//   --name <HHHHHHHH:LLLLLLLL> its NAME (high and low word)
//   --address <n>             preferred address (default 128)
//   --product <model>[,<software>,<model version>,<serial>]  product information (PGN 126996)
//   --answer <pgn>=<hex>      data sent when the PGN is requested (a fast packet above 8 bytes)
//   --send <ms>:<id>#<hex>    a frame sent <ms> after start (source address: the node's)
//   --request <ms>:<dest>:<pgn>  a request sent <ms> after start
//   --silent-after <ms>       stops sending and answering
// Common: --channel <n>, --for <ms> (run that long, then print a summary and end; default: until
// SIGINT or SIGTERM). The log says what each node saw and did.
#include "sim/can/nodes/can_node.hpp"
#include "sim/can/vbus/vbus_wire.hpp"

#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// The %s in the last line takes the socket path from vbus::kDefaultSocket, so the help text
// follows that constant.
void usage(const char* argv0) {
    std::printf("%s [--channel <n>] [--for <ms>] --node <label> [node options] ...\n\n"
                "Node options:\n"
                "  --name <HHHHHHHH:LLLLLLLL>   NAME, high and low word in hex\n"
                "  --address <n>                preferred address (default 128)\n"
                "  --product <model>[,<sw>,<version>,<serial>]  product information\n"
                "  --answer <pgn>=<hex>         answer to a request for the PGN\n"
                "  --send <ms>:<id>#<hex>       a frame sent <ms> after start\n"
                "  --request <ms>:<dest>:<pgn>  a request sent <ms> after start\n"
                "  --silent-after <ms>          stop sending and answering\n\n"
                "The hub is at $NX_VBUS_SOCKET (default %s).\n",
                argv0, vbus::kDefaultSocket);
}

// Cuts s at every c and keeps empty pieces: "a,,b" gives three. A text without c comes back whole
// as one piece, and an empty text as one empty piece, so callers may read element 0 without a
// check.
std::vector<std::string> split(const std::string& s, char c) {
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t next = s.find(c, at);
        out.push_back(s.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) {
            return out;
        }
        at = next + 1;
    }
}

// A --request option waiting for its time. node is an index into configs, and also into nodes,
// because both are filled in the same order. An index stays right while configs grows and moves
// its elements; a pointer would not.
struct Request {
    size_t node;
    unsigned atMs;
    uint8_t destination;
    uint32_t pgn;
    bool sent = false;
};

} // namespace

// Reads all options first and starts nodes only when every one was accepted, so a bad option
// leaves nothing on the bus. Exit codes: 0 after a run or --help, 1 when a node cannot start, 2
// for a bad command line.
int main(int argc, char** argv) {
    std::vector<simcan::NodeConfig> configs;
    std::vector<Request> requests;
    int channel = 0;
    // Negative means no time limit. With 0 the main loop ends on its first pass, before any
    // request goes out.
    long forMs = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        const std::string v = hasValue ? argv[i + 1] : "";
        // Tested before the value check, so that --help also works as the last argument.
        if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        }
        if (!hasValue) {
            std::fprintf(stderr, "'%s' needs a value (see --help)\n", a.c_str());
            return 2;
        }
        // Steps over the value; the loop's own ++i then reaches the next option.
        ++i;
        if (a == "--channel") {
            channel = std::atoi(v.c_str());
            continue;
        }
        if (a == "--for") {
            forMs = std::atol(v.c_str());
            continue;
        }
        if (a == "--node") {
            configs.emplace_back();
            configs.back().label = v;
            continue;
        }
        // The options below change the node opened last, so there must be one. --channel and --for
        // were handled above and may stand anywhere.
        if (configs.empty()) {
            std::fprintf(stderr, "'%s' before the first --node\n", a.c_str());
            return 2;
        }
        simcan::NodeConfig& c = configs.back();
        if (a == "--name") {
            const auto parts = split(v, ':');
            if (parts.size() != 2) {
                std::fprintf(stderr, "a NAME is HHHHHHHH:LLLLLLLL, not '%s'\n", v.c_str());
                return 2;
            }
            c.name.high = static_cast<uint32_t>(std::strtoul(parts[0].c_str(), nullptr, 16));
            c.name.low = static_cast<uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 16));
        } else if (a == "--address") {
            // Base 0 takes decimal, 0x for hexadecimal and a leading 0 for octal: 128 and 0x80 are
            // the same address.
            c.address = static_cast<uint8_t>(std::strtoul(v.c_str(), nullptr, 0));
        } else if (a == "--product") {
            const auto parts = split(v, ',');
            simcan::ProductInfo p;
            p.modelId = parts[0];
            p.softwareVersion = parts.size() > 1 ? parts[1] : "1.00";
            p.modelVersion = parts.size() > 2 ? parts[2] : "1";
            // configs already holds this node, so the default serial is SIM1 for the first node
            // and SIM2 for the second.
            p.serialCode = parts.size() > 3 ? parts[3] : "SIM" + std::to_string(configs.size());
            c.product = p;
        } else if (a == "--answer") {
            const auto parts = split(v, '=');
            if (parts.size() != 2) {
                std::fprintf(stderr, "an answer is <pgn>=<hex>, not '%s'\n", v.c_str());
                return 2;
            }
            // Assigning through the map means that a second --answer for the same PGN replaces the
            // first.
            c.answers[static_cast<uint32_t>(std::strtoul(parts[0].c_str(), nullptr, 0))] =
                simcan::bytesFromHex(parts[1]);
        } else if (a == "--send") {
            // Up to 223 data bytes: more than 8 go out as a fast packet.
            const size_t colon = v.find(':');
            const size_t hash = v.find('#');
            // Requiring '#' after ':' keeps the length hash - colon - 1 below from wrapping
            // around. For "500:18EEFF00#01" colon is 3 and hash is 12, which gives the 8 digits of
            // the identifier.
            if (colon == std::string::npos || hash == std::string::npos || hash < colon) {
                std::fprintf(stderr, "a scripted frame is <ms>:<id>#<hex>, not '%s'\n", v.c_str());
                return 2;
            }
            simcan::Scripted s;
            // strtoul stops at the colon, so the time need not be cut out first.
            s.atMs = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
            s.id = static_cast<uint32_t>(
                std::strtoul(v.substr(colon + 1, hash - colon - 1).c_str(), nullptr, 16));
            s.data = simcan::bytesFromHex(v.substr(hash + 1));
            c.script.push_back(s);
        } else if (a == "--request") {
            const auto parts = split(v, ':');
            if (parts.size() != 3) {
                std::fprintf(stderr, "a request is <ms>:<dest>:<pgn>, not '%s'\n", v.c_str());
                return 2;
            }
            // The time is read as decimal only, while destination and PGN may also be written with
            // 0x.
            requests.push_back({configs.size() - 1,
                                static_cast<unsigned>(std::strtoul(parts[0].c_str(), nullptr, 10)),
                                static_cast<uint8_t>(std::strtoul(parts[1].c_str(), nullptr, 0)),
                                static_cast<uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 0))});
        } else if (a == "--silent-after") {
            c.silentAfterMs = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr, "unknown option '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    if (configs.empty()) {
        usage(argv[0]);
        return 2;
    }
    // Writing to a socket whose other end has closed would otherwise kill the process; ignored,
    // the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    simcan::stopOnSignals();
    // Line buffering shows each log line at once, even when the output goes to a pipe or a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    // A Node can be neither copied nor moved, so the vector holds pointers and may grow freely.
    std::vector<std::unique_ptr<simcan::Node>> nodes;
    for (simcan::NodeConfig& c : configs) {
        c.channel = static_cast<uint8_t>(channel);
        // The node gets a copy of the configuration, so configs still has the labels for the
        // summary at the end.
        nodes.push_back(std::make_unique<simcan::Node>(c));
        // Set before start(), because the node's thread may log as soon as it runs.
        nodes.back()->setLog([](const std::string& line) { std::printf("%s\n", line.c_str()); });
        std::string error;
        if (!nodes.back()->start(&error)) {
            std::fprintf(stderr, "%s: %s\n", c.label.c_str(), error.c_str());
            return 1;
        }
    }
    // Taken once all nodes have started: --for and --request count from here, while a node's
    // scripted frames count from its own start.
    const uint64_t start = vbus::monotonicUs();
    while (!simcan::stopRequested()) {
        const uint64_t elapsedMs = (vbus::monotonicUs() - start) / 1000;
        if (forMs >= 0 && elapsedMs >= static_cast<uint64_t>(forMs)) {
            break;
        }
        for (Request& r : requests) {
            if (!r.sent && elapsedMs >= r.atMs) {
                // When sendRequest returns false the request stays due and is tried again on the
                // next pass, about 5 ms later.
                r.sent = nodes[r.node]->sendRequest(r.destination, r.pgn);
            }
        }
        // With no descriptors this is a plain 5 ms sleep, which bounds how late a request or a
        // stop is noticed.
        poll(nullptr, 0, 5);
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Each node is stopped before its address and counts are read for the summary.
        nodes[i]->stop();
        std::printf("%s: address %u%s, %zu messages, %zu peers\n", configs[i].label.c_str(),
                    nodes[i]->address(), nodes[i]->claimed() ? " claimed" : "",
                    nodes[i]->received().size(), nodes[i]->peers().size());
    }
    return 0;
}
