// Power snapshots, NLL code blocks and advancing values of the simulated devices.
#include "sim/ql2/ql2_sim_extra.hpp"

#include "sim/ql2/ql2_sim.hpp"
#include "sim/ql2/ql2_sim_box.hpp"

#include <cstdio>

namespace ql2sim {

namespace {

constexpr uint8_t kReadRam = '0';
constexpr uint8_t kKwh = 0x0F;
constexpr uint8_t kSnapshot = '8';
constexpr uint8_t kNllRead = 0x5F;
constexpr uint8_t kNllWriteFirst = 0x5E; // '^': block bytes 55..63
constexpr uint8_t kNllWriteLast = 0x59;  // 'Y': block bytes 0..10
constexpr uint8_t kNllCopy = 0x58;

// Low byte first: 0x1234 is appended as 34 12.
void add16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

// Uses find() because indexing the map would create the missing variable; a missing one counts as
// 0.
uint16_t ramValue(const Device& d, uint8_t id) {
    const auto it = d.ram.find(id);
    return it == d.ram.end() ? 0 : it->second.value;
}

// Answers go out as the box relays a device's Monx answer: 0xFF, the request's letter, the code.
void answer(const Bytes& p, std::vector<detail::Answer>& out, uint8_t code, const Bytes& data,
            std::string text) {
    Bytes a{0xFF, p[1], code};
    a.insert(a.end(), data.begin(), data.end());
    out.push_back({.payload = std::move(a), .status = false, .text = std::move(text)});
}

std::string fmt(const char* format, unsigned a, unsigned b = 0) {
    char buf[96];
    std::snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

// Takes the request only if the variable exists and has a step; otherwise it returns false and
// changes nothing. The value goes out before the step is added, so the first read shows the
// starting value. With 65535 and a step of 2 the next read gives 1.
bool readRam(Device& d, const Bytes& p, std::vector<detail::Answer>& out) {
    // Ids are one byte here, so a request with a nonzero high byte is declined.
    if (p.size() < 5 || p[4] != 0)
        return false;
    const uint8_t id = p[3];
    const auto step = d.extra.ramStep.find(id);
    const auto var = d.ram.find(id);
    if (step == d.extra.ramStep.end() || var == d.ram.end())
        return false;
    Bytes data;
    add16(data, var->second.value);
    answer(p, out, 0x85, data, fmt("ram %u = %u (advancing)", id, var->second.value));
    var->second.value = static_cast<uint16_t>(var->second.value + step->second);
    return true;
}

// Steps in only when at least one byte advances, so plain counters remain with the caller.
bool kwh(Device& d, const Bytes& p, std::vector<detail::Answer>& out) {
    bool advancing = false;
    for (uint8_t s : d.extra.kwhStep)
        advancing = advancing || s != 0;
    if (!advancing || !d.kwhSupported)
        return false;
    answer(p, out, 0x98, Bytes(d.kwh.begin(), d.kwh.end()), "kWh counters (advancing)");
    // Each byte wraps by itself without a carry: 0xFF plus 1 becomes 0x00 and the neighbour stays
    // as it is.
    for (size_t i = 0; i < d.kwh.size(); ++i)
        d.kwh[i] = static_cast<uint8_t>(d.kwh[i] + d.extra.kwhStep[i]);
    return true;
}

// An unsupported snapshot still gets an answer, code 0x80, but is not counted in snapshotReads.
void snapshot(Device& d, const Bytes& p, std::vector<detail::Answer>& out) {
    if (!d.extra.snapshotSupported) {
        answer(p, out, 0x80, {}, "power snapshot not supported");
        return;
    }
    ++d.extra.snapshotReads;
    Bytes data;
    // The order on the wire is 14, 16, 15, with the optional value last so that the first two keep
    // their places.
    add16(data, ramValue(d, 14));
    add16(data, ramValue(d, 16));
    if (d.extra.snapshotWithInput)
        add16(data, ramValue(d, 15));
    answer(p, out, 0x99, data, "power snapshot");
}

bool blockValid(const NllCode& nll, uint8_t b) {
    return b < nll.blocks.size() && !nll.invalid.count(b);
}

// A block of 64 bytes is read in six parts numbered from 1: five of 11 bytes and a last one of 9.
void nllRead(Device& d, const Bytes& p, std::vector<detail::Answer>& out) {
    NllCode& nll = d.extra.nll;
    if (!nll.supported || p.size() < 5) {
        answer(p, out, 0x80, {}, "nll not supported");
        return;
    }
    const uint8_t sub = p[3];
    const uint8_t b = p[4];
    // Counted before the block is checked, so probes of invalid blocks are included.
    if (sub == 1)
        ++nll.probes;
    if (!blockValid(nll, b) || sub < 1 || sub > 6) {
        answer(p, out, 0x80, {static_cast<uint8_t>(nll.oddAnswer ? 7 : 2)},
               fmt("nll block %u invalid", b));
        return;
    }
    // Part 6 starts at 11 * 5 = 55 and ends at byte 63.
    const size_t offset = 11u * (sub - 1u);
    const size_t n = sub == 6 ? 9 : 11;
    Bytes data(nll.blocks[b].begin() + offset, nll.blocks[b].begin() + offset + n);
    // Pads the 9 bytes of part 6 with two zeros, so all parts are equally long in the answer.
    data.resize(11, 0);
    answer(p, out, 0x96, data, fmt("nll block %u part %u", b, sub));
}

// Needs 15 payload bytes: 0xFF, letter, code, block number and 11 data bytes, even for the part
// that uses only 9 of them.
void nllWrite(Device& d, const Bytes& p, std::vector<detail::Answer>& out) {
    NllCode& nll = d.extra.nll;
    if (!nll.supported || p.size() < 15) {
        answer(p, out, 0x80, {}, "nll not supported");
        return;
    }
    const uint8_t code = p[2];
    const uint8_t b = p[3];
    // The request code itself selects the part: 0x5A gives offset 11, and 0x5E gives 55, where
    // only 9 bytes fit into the block.
    const size_t offset = (code - kNllWriteLast) * 11u;
    const size_t n = code == kNllWriteFirst ? 9 : 11;
    // Writing past the end grows the list, and blocks created on the way are filled with zeros.
    if (nll.blocks.size() <= b)
        nll.blocks.resize(b + 1u);
    for (size_t i = 0; i < n; ++i)
        nll.blocks[b][offset + i] = p[4 + i];
    ++nll.subBlockWrites;
    answer(p, out, 0x97, {}, fmt("nll block %u written at %u", b, unsigned(offset)));
}

} // namespace

// Fills five consecutive variables and replaces what was there. Ids wrap at 8 bits: with `at` =
// 253 the counter lands at 1.
void addCurrentSensor(Device& device, uint8_t at, uint16_t flags, uint16_t current,
                      uint16_t counter, uint16_t step) {
    const int16_t div100 = 0x7F9C;
    device.ram[at] = {.value = 0x0014, .scale = 1, .offset = 0};
    device.ram[static_cast<uint8_t>(at + 1)] = {.value = flags, .scale = 1, .offset = 0};
    device.ram[static_cast<uint8_t>(at + 2)] = {.value = current, .scale = div100, .offset = 0};
    device.ram[static_cast<uint8_t>(at + 3)] = {.value = 0, .scale = 1, .offset = 0};
    device.ram[static_cast<uint8_t>(at + 4)] = {.value = counter, .scale = 1, .offset = 0};
    // Without an entry in ramStep, readRam() declines the counter and it stays constant.
    if (step)
        device.extra.ramStep[static_cast<uint8_t>(at + 4)] = step;
}

namespace detail {

// True means that an answer was added to `out`. RAM and kWh requests may be declined by their
// handlers; the snapshot and NLL requests are answered in every case.
bool extraMonx(System&, Device& d, const Bytes& p, std::vector<Answer>& out) {
    if (p.size() < 3)
        return false;
    const uint8_t code = p[2];
    switch (code) {
    case kReadRam:
        return readRam(d, p, out);
    case kKwh:
        return kwh(d, p, out);
    case kSnapshot:
        snapshot(d, p, out);
        return true;
    case kNllRead:
        nllRead(d, p, out);
        return true;
    case kNllCopy: {
        // "Make block b a copy of the previous one".
        NllCode& nll = d.extra.nll;
        ++nll.copies;
        // The source block must exist, so a copy can extend the list by at most one block: with 2
        // blocks, target 2 works and target 3 does not.
        if (nll.supported && p.size() >= 4 && p[3] >= 1 && p[3] - 1u < nll.blocks.size()) {
            if (nll.blocks.size() <= p[3])
                nll.blocks.resize(p[3] + 1u);
            // Both blocks are indexed after the resize, which may have moved the storage.
            nll.blocks[p[3]] = nll.blocks[p[3] - 1u];
        }
        answer(p, out, nll.supported ? 0x97 : 0x80, {}, "nll block copy");
        return true;
    }
    default:
        if (code >= kNllWriteLast && code <= kNllWriteFirst) {
            nllWrite(d, p, out);
            return true;
        }
        return false;
    }
}

// RAM and kWh reads yield null although extraMonx() may answer them, so callers must test the
// result.
const char* extraMonxName(uint8_t code) {
    switch (code) {
    case kSnapshot:
        return "power snapshot";
    case kNllRead:
        return "nll read";
    case kNllCopy:
        return "nll block copy";
    default:
        return code >= kNllWriteLast && code <= kNllWriteFirst ? "nll write" : nullptr;
    }
}

} // namespace detail
} // namespace ql2sim
