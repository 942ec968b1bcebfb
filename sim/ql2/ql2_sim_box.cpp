// The box model: what the interface box and the devices behind it answer to each frame.
#include "sim/ql2/ql2_sim_box.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace ql2sim::detail {

namespace {

// Values go out low byte first: 0x1234 is appended as 0x34, 0x12. put24 and put32 build on this
// order, and get16 reads it back.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put24(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 16));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, static_cast<uint16_t>(v));
    put16(b, static_cast<uint16_t>(v >> 16));
}

// Returns 0 when the two bytes do not both lie inside the payload, so a handler that must tell a
// missing argument from a real 0 has to check the length itself, as hasArg16 does.
uint16_t get16(const Bytes& p, size_t i) {
    return i + 1 < p.size() ? static_cast<uint16_t>(p[i] | (p[i + 1] << 8)) : 0;
}

// The halves are bounds-checked separately: if the payload ends after the low half, the high half
// reads as 0 and the low half is kept.
uint32_t get32(const Bytes& p, size_t i) {
    return static_cast<uint32_t>(get16(p, i)) | (static_cast<uint32_t>(get16(p, i + 2)) << 16);
}

// The entry of a variable, setting or flag word by its 16-bit wire id; none beyond 255.
template <typename Map> auto* entry(Map& map, uint16_t id) {
    // The range check comes before the cast because the key is one byte: without it id 0x0105
    // would be cut to 5 and find a different entry.
    const auto it = id < 256 ? map.find(static_cast<uint8_t>(id)) : map.end();
    return it == map.end() ? nullptr : &it->second;
}

// Gives the first row that satisfies the predicate, or null. The three dispatch tables are
// searched through it, so a duplicate key further down a table would never be reached.
template <typename Row, size_t N, typename Pred>
const Row* findRow(const Row (&rows)[N], Pred pred) {
    for (const Row& r : rows)
        if (pred(r))
            return &r;
    return nullptr;
}

// The attribute makes the compiler check the arguments against the format string, as it does for
// printf.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    // vsnprintf cuts longer text to 159 characters plus the terminator, so a long description is
    // shortened and cannot overrun the buffer.
    char buf[160];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// Everything a handler needs: the system, the payload and where its answers go.
struct Ctx {
    System& sys;
    // A reference to the payload copy held by boxHandle, so a Ctx must not outlive that call.
    const Bytes& p;
    std::vector<Answer>& out;
    Device* dev = nullptr; // Monx: the selected device

    void box(Bytes payload, std::string text) {
        out.push_back({.payload = std::move(payload), .status = false, .text = std::move(text)});
    }
    // Frames that the box relays from the bus.
    void bus(Bytes payload, std::string text) {
        // The status flag comes from the system's setting here, while answers made by box() always
        // have it off.
        out.push_back({.payload = std::move(payload),
                       .status = sys.busAnswersWithStatus,
                       .text = std::move(text)});
    }
    // A Monx answer: 0xFF, the request's letter, the answer code and its data.
    void monx(uint8_t code, const Bytes& data, std::string text) {
        // Reads p[1] unchecked; boxHandle guarantees at least three payload bytes before it calls
        // a Monx handler.
        Bytes a{0xFF, p[1], code};
        a.insert(a.end(), data.begin(), data.end());
        box(std::move(a), std::move(text));
    }
    // Sends code 0x80 with no data. monxPasswords uses the same code with a data byte 0x01 for
    // refused passwords, so the length tells the two apart.
    void notSupported() { monx(0x80, {}, "not supported"); }
};

uint32_t shortIdBits(const System& s) {
    uint32_t bits = 0;
    // Addresses of 32 and up have no bit, and shifting a 32-bit value that far would be undefined.
    // Devices at 0, 1 and 5 give 0x23.
    for (const Device& d : s.devices)
        if (d.shortAddress < 32)
            bits |= 1u << d.shortAddress;
    return bits;
}

// The configuration bytes a device reports: its last byte is its short address, and the
// master's bytes 2-5 carry the bitmap of the short addresses present on the bus.
std::array<uint8_t, 9> reportedConfig(const System& s, const Device& d) {
    // Works on a copy, so the stored configuration keeps the bytes last written to it and the
    // bitmap is worked out afresh for each answer.
    std::array<uint8_t, 9> c = d.config;
    c[8] = d.shortAddress;
    if (d.shortAddress == 0) {
        const uint32_t ids = shortIdBits(s);
        // The bitmap goes in low byte first: with devices at 0, 1 and 9 it is 0x203, so c[2] is
        // 0x03, c[3] is 0x02 and the other two are 0.
        for (int i = 0; i < 4; ++i)
            c[2 + i] = static_cast<uint8_t>(ids >> (8 * i));
    }
    return c;
}

// Builds 15 bytes: the marker 0x20, the unique number, the type and nine configuration bytes. The
// info frame and the raw bus request both answer with it, so a change here shows in both.
Bytes configAnswer(const System& s, const Device& d) {
    Bytes a{0x20};
    put32(a, d.uniqueNumber);
    a.push_back(d.type);
    const auto c = reportedConfig(s, d);
    a.insert(a.end(), c.begin(), c.end());
    return a;
}

// ---- box commands -------------------------------------------------------------------------

void cmdVersion(Ctx& c) {
    Bytes a{0xFF, 'V'};
    put32(a, c.sys.boxVersion);
    a.push_back(c.sys.selectedAddress);
    c.box(std::move(a), fmt("version %u address %u", c.sys.boxVersion, c.sys.selectedAddress));
}

// The address is taken without checking that a device is there. If none is, the selection is still
// confirmed, and later Monx requests get no answer until another address is chosen.
void cmdAddress(Ctx& c) {
    if (c.p.size() < 4)
        return;
    c.sys.selectedAddress = c.p[3];
    c.box({0xFF, 'A', 0x01, c.p[3]}, fmt("address %u selected", c.p[3]));
}

void cmdState(Ctx& c) {
    // Nine bytes are needed because the option is read from p[8]. A shorter frame changes nothing
    // and is not answered.
    if (c.p.size() < 9)
        return;
    PanelState& ps = c.sys.panel;
    ps.received = true;
    ps.mode = c.p[2];
    ps.currentLimit = get16(c.p, 3);
    ps.flags = c.p[6];
    ps.option = c.p[8];
    // With "no state" the box only takes the option; otherwise it acts as a panel, and the
    // system follows its current limit within the range of the active input.
    if (!(ps.flags & 0x10) && ps.currentLimit != 0xFFFF) {
        // The panel record keeps the limit as the host sent it; just the copy that goes to the
        // input is clamped. A limit of 0xFFFF leaves the input as it was.
        AcIn& in = c.sys.acIn;
        uint16_t limit = ps.currentLimit;
        // A maximum of 0 means that no range applies. Otherwise, with a range of 60 to 500, a
        // request for 30 becomes 60. std::clamp needs minLimit to be no greater than maxLimit.
        if (in.maxLimit != 0)
            limit = std::clamp(limit, in.minLimit, in.maxLimit);
        in.limit = limit;
    }
    c.box({0xFF, 'S'}, "state set");
}

void cmdLeds(Ctx& c) {
    const Leds& l = c.sys.leds;
    // One byte carries two sources: the low five bits come from the error value and the top three
    // from the config value.
    uint8_t b6 = static_cast<uint8_t>((l.error & 0x1F) | (l.config & 0xE0));
    // The countdown runs per LED answer, not by time: after a reset with initLedAnswers at 3, the
    // next three answers have bit 7 forced on.
    if (c.sys.ledInitLeft > 0) {
        b6 |= 0x80;
        --c.sys.ledInitLeft;
    }
    c.box(
        {0xFF, 'L', l.on, l.blink, l.alarm, b6, 0x00, l.extra},
        fmt("leds on 0x%02X blink 0x%02X%s", l.on, l.blink, (b6 & 0x80) ? " (initialising)" : ""));
}

void cmdSettings(Ctx& c) {
    Bytes a{0xFF, 'D'};
    a.insert(a.end(), c.sys.boxSettings.begin(), c.sys.boxSettings.end());
    c.box(std::move(a), "box settings");
}

// Has no answer of its own but ends in cmdVersion, which reports the selected address. The address
// must therefore be restored first, or the host would be told the old one.
void cmdReset(Ctx& c) {
    ++c.sys.boxResets;
    c.sys.selectedAddress = c.sys.boxAddress;
    c.sys.ledInitLeft = c.sys.initLedAnswers;
    cmdVersion(c);
}

void cmdSelfTest(Ctx& c) {
    // Other box types stay silent, so the host sees no answer at all, not a refusal.
    if (c.sys.box != BoxType::Ql3)
        return;
    c.box({0xFF, 'T', c.sys.selfTest[0], c.sys.selfTest[1]}, "self test result");
}

void cmdLines(Ctx& c) {
    if (c.sys.box != BoxType::Ql3 || c.p.size() < 3)
        return;
    // Bit 0 is panel detect and bit 1 is standby: a byte of 0x02 clears the first and sets the
    // second. The answer echoes the byte unmasked.
    c.sys.panelDetect = c.p[2] & 1;
    c.sys.standby = (c.p[2] >> 1) & 1;
    c.box({0xFF, 'H', c.p[2]}, fmt("panel detect %u standby %u", c.sys.panelDetect, c.sys.standby));
}

void infoDc(Ctx& c) {
    // These values are sent in the name of the device at address 0, so without one there is no
    // answer. The check has to be here because busTrafficPayload would otherwise fill in 0 as the
    // unique number.
    if (!c.sys.device(0))
        return;
    const Dc& dc = c.sys.dc;
    c.bus(busTrafficPayload(c.sys),
          fmt("dc voltage %u current %u/%u", dc.voltage, dc.current1, dc.current2));
}

// The phase index starts at 0. A request for a phase the system does not have is left unanswered,
// and a phaseCount outside 1 to 3 is pulled into that range first.
void infoPhase(Ctx& c, unsigned phase) {
    const unsigned count = std::clamp<unsigned>(c.sys.phaseCount, 1, 3);
    if (!c.sys.device(0) || phase >= count)
        return;
    const Phase& ph = c.sys.phases[phase];
    // The first phase's type also tells the host how many phases there are: 8, 9 or 10 for one,
    // two or three. The second phase is 7 and the third 6, so a three-phase system reports 10, 7,
    // 6.
    const uint8_t type = static_cast<uint8_t>(phase == 0 ? 7 + count : 8 - phase);
    Bytes a{0x20, ph.factor1, ph.factor2, 0x00, 0x00, type};
    put16(a, ph.mainsVoltage);
    put16(a, ph.mainsCurrent);
    put16(a, ph.inverterVoltage);
    put16(a, ph.inverterCurrent);
    a.push_back(ph.mainsPeriod);
    c.bus(std::move(a), fmt("ac phase %u type %u", phase, type));
}

void infoAcIn(Ctx& c) {
    const Device* m = c.sys.device(0);
    if (!m)
        return;
    const AcIn& in = c.sys.acIn;
    Bytes a{0x41};
    put32(a, m->uniqueNumber);
    a.push_back(in.config);
    put16(a, in.minLimit);
    put16(a, in.maxLimit);
    // This is the limit that cmdState may have changed, so the host can read back the clamped
    // value here.
    put16(a, in.limit);
    c.bus(std::move(a), fmt("ac input config 0x%02X limit %u [%u..%u]", in.config, in.limit,
                            in.minLimit, in.maxLimit));
}

void infoConfig(Ctx& c) {
    if (c.p.size() < 4)
        return;
    const Device* d = c.sys.device(c.p[3]);
    if (!d)
        return;
    c.bus(configAnswer(c.sys, *d),
          fmt("config of %u: unique 0x%08X", d->shortAddress, d->uniqueNumber));
}

void infoReset(Ctx& c) {
    if (c.p.size() < 7)
        return;
    // The id travels as bits 16-23, 24-31, 0-7, 8-15.
    const uint32_t id = static_cast<uint32_t>(c.p[5]) | (static_cast<uint32_t>(c.p[6]) << 8) |
                        (static_cast<uint32_t>(c.p[3]) << 16) |
                        (static_cast<uint32_t>(c.p[4]) << 24);
    // An id of 0 addresses every device. No answer is sent in either case.
    for (Device& d : c.sys.devices)
        if (id == 0 || d.uniqueNumber == id)
            ++d.resets;
    // The LED countdown restarts even if no device matched. Unlike cmdReset, the box's selected
    // address and reset counter are left alone.
    c.sys.ledInitLeft = c.sys.initLedAnswers;
}

void cmdInfo(Ctx& c) {
    if (c.p.size() < 3)
        return;
    const uint8_t n = c.p[2];
    switch (n) {
    case 0:
        infoDc(c);
        break;
    case 1:
    case 2:
    case 3:
        // Info frames 1 to 3 map to phase indexes 0 to 2.
        infoPhase(c, n - 1u);
        break;
    case 5:
        infoAcIn(c);
        break;
    case 6:
        // Just counts the trigger; the host gets no answer to this frame.
        ++c.sys.snapshotTriggers;
        break;
    case 7:
        infoConfig(c);
        break;
    case 8:
        infoReset(c);
        break;
    default:
        break;
    }
}

struct BoxCommand {
    char letter;
    const char* name;
    void (*handle)(Ctx&);
};

// Drives both sides: boxHandle calls the handler, and describe checks the letter here and in most
// cases prints the name. A new command needs a row here to be handled and described.
constexpr BoxCommand kBoxCommands[] = {
    {.letter = 'A', .name = "select address", .handle = cmdAddress},
    {.letter = 'D', .name = "get box settings", .handle = cmdSettings},
    {.letter = 'F', .name = "info frame", .handle = cmdInfo},
    {.letter = 'H', .name = "set panel detect and standby", .handle = cmdLines},
    {.letter = 'L', .name = "get leds", .handle = cmdLeds},
    {.letter = 'R', .name = "reset box", .handle = cmdReset},
    {.letter = 'S', .name = "set state", .handle = cmdState},
    {.letter = 'T', .name = "self test", .handle = cmdSelfTest},
    {.letter = 'V', .name = "get version", .handle = cmdVersion},
};

const BoxCommand* findBoxCommand(uint8_t letter) {
    return findRow(kBoxCommands,
                   [&](const BoxCommand& b) { return static_cast<uint8_t>(b.letter) == letter; });
}

const char* infoName(uint8_t n) {
    static constexpr const char* names[] = {
        "dc values",       "ac phase 0",     "ac phase 1",  "ac phase 2",    "info 4",
        "ac input config", "power snapshot", "config info", "reset devices",
    };
    // The index equals the info number, so entries must stay in order, with "info 4" holding the
    // place of a number that cmdInfo does not answer.
    return n < std::size(names) ? names[n] : "unknown info frame";
}

// ---- Monx requests ------------------------------------------------------------------------

// Scale information goes out in long form only when the device can and the host has cleared
// bit 0 of the option byte of its last 'S' command.
bool longInfo(const Ctx& c) {
    return c.dev->longFrames && !(c.sys.panel.option & 1);
}

// The 16-bit argument sits in p[3] and p[4]. Without this check a short request would read as id 0
// and reach a real entry.
bool hasArg16(const Ctx& c) {
    return c.p.size() >= 5;
}

void monxTargetVersion(Ctx& c) {
    const Device& d = *c.dev;
    Bytes data;
    if (d.longFrames) {
        put32(data, d.versionNumber);
        // Seven bytes are already taken: three for the Monx header and four for the version
        // number. The remainder is cut to what still fits in a frame.
        const size_t n = std::min<size_t>(d.versionRemainder.size(), kMaxTxPayload - 7u);
        data.insert(data.end(), d.versionRemainder.begin(), d.versionRemainder.begin() + n);
        c.monx(0x82, data, fmt("target version %u (long)", d.versionNumber));
    } else {
        // Short frames have room for half the number; the host gets the rest from request 0x06.
        // Version 70000 gives 4464 here and 1 there.
        put16(data, static_cast<uint16_t>(d.versionNumber));
        c.monx(0x82, data, fmt("target version low half %u", d.versionNumber & 0xFFFF));
    }
}

void monxVersionHigh(Ctx& c) {
    Bytes data;
    put16(data, static_cast<uint16_t>(c.dev->versionNumber >> 16));
    c.monx(0x83, data, fmt("version high half %u", c.dev->versionNumber >> 16));
}

void stateAnswer(Ctx& c) {
    c.monx(0x94, {c.dev->state, c.dev->subState},
           fmt("device state %u/%u", c.dev->state, c.dev->subState));
}

void monxDeviceState(Ctx& c) {
    Device& d = *c.dev;
    // A request without the argument byte counts as 0, which reads the state and changes nothing.
    const uint8_t what = c.p.size() >= 4 ? c.p[3] : 0;
    // Refusing values above 3 here also keeps the later index into subStates within its four
    // entries.
    if (!d.stateSupported || what > 3) {
        c.notSupported();
        return;
    }
    if (what != 0) {
        // Force equalize, absorption, float: the sub-state the charger then reports.
        static constexpr uint8_t subStates[] = {0, 7, 2, 3};
        d.chargeStateRequests.push_back(what);
        // The sub-state changes at once, so the answer to the same request already shows it: a
        // value of 1 reports sub-state 7. The main state is not touched.
        d.subState = subStates[what];
    }
    stateAnswer(c);
}

void monxKwh(Ctx& c) {
    if (!c.dev->kwhSupported) {
        c.notSupported();
        return;
    }
    c.monx(0x98, Bytes(c.dev->kwh.begin(), c.dev->kwh.end()), "kWh counters");
}

// Reads of a RAM variable ('0') and of a setting ('1'): the value, or "not supported".
template <typename Map>
void readValue(Ctx& c, Map& map, uint8_t valueCode, uint8_t noneCode, const char* what) {
    const uint16_t id = get16(c.p, 3);
    const auto* v = hasArg16(c) ? entry(map, id) : nullptr;
    if (!v) {
        // A short request and an unknown id end in the same answer. It carries no id; the text
        // alone names one, which is 0 for a short request.
        c.monx(noneCode, {}, fmt("%s %u not supported", what, id));
        return;
    }
    Bytes data;
    put16(data, v->value);
    c.monx(valueCode, data, fmt("%s %u = %u", what, id, v->value));
}

void monxReadRam(Ctx& c) {
    readValue(c, c.dev->ram, 0x85, 0x90, "ram");
}
void monxReadSetting(Ctx& c) {
    readValue(c, c.dev->settings, 0x86, 0x91, "setting");
}

// Unknown means the device has no such entry, Refused that a setting's range was broken. RAM
// writes have no range and are never Refused.
enum class Store { Unknown, Refused, Stored };

// Stores a written value unless the device lacks the variable or setting or the value lies
// outside the setting's range; every write is logged with the device.
Store storeWrite(Device& d, bool setting, uint16_t id, uint16_t value, WriteKind kind) {
    Store result = Store::Unknown;
    if (setting) {
        if (Setting* s = entry(d.settings, id)) {
            // Both limits are inclusive. With a range of 10 to 20, a write of 21 is refused, the
            // old value stays, and the log entry is marked as not accepted.
            result = (value >= s->min && value <= s->max) ? Store::Stored : Store::Refused;
            if (result == Store::Stored)
                s->value = value;
        }
    } else if (RamVar* v = entry(d.ram, id)) {
        v->value = value;
        result = Store::Stored;
    }
    d.writes.push_back(
        {.kind = kind, .id = id, .value = value, .accepted = result == Store::Stored});
    return result;
}

// Old frames write in two steps: '2' or '3' names the variable or setting (no answer), the
// data frame '4' carries the value.
void monxAnnounceRam(Ctx& c) {
    if (!hasArg16(c))
        return;
    c.dev->pendingWrite = 0;
    c.dev->pendingWriteId = get16(c.p, 3);
}

void monxAnnounceSetting(Ctx& c) {
    if (!hasArg16(c))
        return;
    c.dev->pendingWrite = 1;
    c.dev->pendingWriteId = get16(c.p, 3);
}

void monxWriteData(Ctx& c) {
    Device& d = *c.dev;
    // Returns before the pending write is cleared, so a data frame that is too short leaves the
    // announcement valid for the next one.
    if (!hasArg16(c) || d.pendingWrite < 0) {
        c.notSupported();
        return;
    }
    const bool setting = d.pendingWrite == 1;
    const uint16_t id = d.pendingWriteId;
    // Cleared before the store, whatever its result, so one announcement serves one value. A
    // second data frame without a new announcement is answered with "not supported".
    d.pendingWrite = -1;
    const uint16_t value = get16(c.p, 3);
    // Old frames have no way to report a refusal: an out-of-range value is acknowledged and
    // dropped.
    const Store r =
        storeWrite(d, setting, id, value, setting ? WriteKind::SettingOld : WriteKind::RamOld);
    if (r == Store::Unknown) {
        c.notSupported();
        return;
    }
    c.monx(setting ? 0x88 : 0x87, {},
           fmt("%s %u %s %u", setting ? "setting" : "ram", id,
               r == Store::Stored ? "written" : "dropped", value));
}

void monxSettingInfo(Ctx& c) {
    const uint16_t index = get16(c.p, 3);
    const Setting* found = hasArg16(c) ? entry(c.dev->settings, index) : nullptr;
    // A scale of 0 marks a setting without information, which is treated like one that does not
    // exist.
    const bool have = found && found->scale != 0;
    if (longInfo(c)) {
        if (!have) {
            c.monx(0x89, {0x00, 0x00}, fmt("setting info %u not supported", index));
            return;
        }
        const Setting& s = *found;
        Bytes data;
        put16(data, static_cast<uint16_t>(s.scale));
        put16(data, static_cast<uint16_t>(s.offset));
        put16(data, s.def);
        put16(data, s.min);
        put16(data, s.max);
        data.push_back(s.access);
        c.monx(0x89, data, fmt("setting info %u scale %d offset %d", index, s.scale, s.offset));
        return;
    }
    // Old form: parts of code and 16-bit value, a few to a frame.
    std::vector<std::pair<uint8_t, uint16_t>> parts;
    if (!have) {
        // The old form reports a missing setting as a scale of 0 and leaves out the other four
        // parts.
        parts.push_back({0x89, 0});
    } else {
        const Setting& s = *found;
        parts = {{0x89, static_cast<uint16_t>(s.scale)},
                 {0x8A, static_cast<uint16_t>(s.offset)},
                 {0x8B, s.def},
                 {0x8C, s.min},
                 {0x8D, s.max}};
    }
    // The lower bound of 1 matters: the loop below steps by this number and would never end with
    // 0.
    const size_t per = std::clamp<size_t>(c.sys.oldPartsPerFrame, 1, 5);
    // Five parts at two to a frame give three frames with two, two and one parts. The first part's
    // code falls where a Monx answer has its answer code, so the header is built by hand.
    for (size_t i = 0; i < parts.size(); i += per) {
        Bytes a{0xFF, c.p[1]};
        for (size_t j = i; j < std::min(parts.size(), i + per); ++j) {
            a.push_back(parts[j].first);
            put16(a, parts[j].second);
        }
        c.box(std::move(a), fmt("setting info %u part %zu (old)", index, i / per + 1));
    }
}

void monxRamInfo(Ctx& c) {
    const uint16_t id = get16(c.p, 3);
    const RamVar none{};
    const RamVar* found = hasArg16(c) ? entry(c.dev->ram, id) : nullptr;
    // An unknown variable is replaced by a default-built one, so the code below needs no null
    // checks. The long form then sends that entry's scale and offset and has no separate refusal.
    const RamVar& v = found ? *found : none;
    if (longInfo(c)) {
        Bytes data;
        put16(data, static_cast<uint16_t>(v.scale));
        put16(data, static_cast<uint16_t>(v.offset));
        c.monx(0x8E, data, fmt("ram info %u scale %d offset %d", id, v.scale, v.offset));
        return;
    }
    if (v.scale == 0) {
        c.monx(0x8E, {0x00, 0x00}, fmt("ram info %u not supported (old)", id));
        return;
    }
    Bytes scale, offset;
    put16(scale, static_cast<uint16_t>(v.scale));
    put16(offset, static_cast<uint16_t>(v.offset));
    // Scale and offset share a frame if the system allows two parts, with 0x8F in between to mark
    // the offset. Otherwise they go out as two answers, scale first.
    if (c.sys.oldPartsPerFrame >= 2) {
        scale.push_back(0x8F);
        scale.insert(scale.end(), offset.begin(), offset.end());
        c.monx(0x8E, scale, fmt("ram info %u scale %d offset %d (old)", id, v.scale, v.offset));
        return;
    }
    c.monx(0x8E, scale, fmt("ram info %u scale %d (old)", id, v.scale));
    c.monx(0x8F, offset, fmt("ram info %u offset %d (old)", id, v.offset));
}

void monxWriteById(Ctx& c) {
    Device& d = *c.dev;
    if (!d.longFrames || c.p.size() < 7) {
        c.notSupported();
        return;
    }
    // p[3] picks the target: 0 is RAM, 1 is a setting, and higher values are turned down before
    // anything is written or logged.
    const bool setting = c.p[3] == 1;
    const uint8_t id = c.p[4];
    const uint16_t value = get16(c.p, 5);
    if (c.p[3] > 1) {
        c.notSupported();
        return;
    }
    const Store r =
        storeWrite(d, setting, id, value, setting ? WriteKind::SettingLong : WriteKind::RamLong);
    // Unlike the old two-step write, this form tells the host why a write failed: 0x02 for an
    // unknown id, 0x01 for a value out of range.
    if (r == Store::Unknown) {
        c.monx(0x9B, {0x02}, fmt("write %u refused: unknown", id));
        return;
    }
    if (r == Store::Refused) {
        c.monx(0x9B, {0x01}, fmt("write %u refused: %u out of range", id, value));
        return;
    }
    // Must stay after the two failure checks: a map's operator[] inserts missing keys, and here
    // the setting is known to exist because its write was stored. For RAM the left side stops the
    // lookup.
    const bool reset = setting && d.settings[id].resetOnWrite;
    c.monx(setting ? 0x88 : 0x87, {static_cast<uint8_t>(reset ? 1 : 0)},
           fmt("%s %u written %u%s", setting ? "setting" : "ram", id, value,
               reset ? " (reset needed)" : ""));
}

void monxPasswords(Ctx& c) {
    if (c.p.size() < 11) {
        c.notSupported();
        return;
    }
    // The eight bytes p[3] to p[10] are recorded before the verdict, so refused attempts are kept
    // as well.
    c.dev->passwords.push_back(Bytes(c.p.begin() + 3, c.p.begin() + 11));
    if (c.dev->passwordsAccepted)
        c.monx(0x9C, {}, "passwords accepted");
    else
        c.monx(0x80, {0x01}, "passwords refused");
}

void monxSerial(Ctx& c) {
    const Device& d = *c.dev;
    if (!d.serialSupported) {
        c.notSupported();
        return;
    }
    Bytes data;
    put32(data, d.serial0);
    put32(data, d.serial1);
    put16(data, d.serial2);
    data.push_back(d.serial3);
    c.monx(0x9D, data, "serial number");
}

void monxExtraFlagAccess(Ctx& c) {
    const uint16_t id = get16(c.p, 3);
    const auto* found = hasArg16(c) ? entry(c.dev->extraFlagAccess, id) : nullptr;
    if (!found) {
        c.notSupported();
        return;
    }
    const auto& info = *found;
    // The two answers both start with the id so that the host can match them. The cast loses
    // nothing, because entry finds no id above 255.
    Bytes low{static_cast<uint8_t>(id)}, high{static_cast<uint8_t>(id)};
    // The first answer takes eight bytes of the entry and the second takes what is left, so an
    // entry must hold at least eight.
    low.insert(low.end(), info.begin(), info.begin() + 8);
    high.insert(high.end(), info.begin() + 8, info.end());
    c.monx(0x9E, low, fmt("extra flag access %u low", id));
    c.monx(0x9F, high, fmt("extra flag access %u high", id));
}

struct MonxRequest {
    uint8_t code;
    const char* name;
    void (*handle)(Ctx&);
};

// Consulted after extraMonx has declined a request, so a code handled there never reaches its row
// here.
constexpr MonxRequest kMonxRequests[] = {
    {.code = 0x05, .name = "target version", .handle = monxTargetVersion},
    {.code = 0x06, .name = "version upper half", .handle = monxVersionHigh},
    {.code = 0x0E, .name = "device state", .handle = monxDeviceState},
    {.code = 0x0F, .name = "kWh counters", .handle = monxKwh},
    {.code = '0', .name = "read ram", .handle = monxReadRam},
    {.code = '1', .name = "read setting", .handle = monxReadSetting},
    {.code = '2', .name = "write ram (old)", .handle = monxAnnounceRam},
    {.code = '3', .name = "write setting (old)", .handle = monxAnnounceSetting},
    {.code = '4', .name = "write data", .handle = monxWriteData},
    {.code = '5', .name = "setting info", .handle = monxSettingInfo},
    {.code = '6', .name = "ram info", .handle = monxRamInfo},
    {.code = '7', .name = "write by id", .handle = monxWriteById},
    {.code = ':', .name = "access passwords", .handle = monxPasswords},
    {.code = ';', .name = "serial number", .handle = monxSerial},
    {.code = '<', .name = "extra flag access info", .handle = monxExtraFlagAccess},
};

const MonxRequest* findMonx(uint8_t code) {
    return findRow(kMonxRequests, [&](const MonxRequest& m) { return m.code == code; });
}

// ---- raw NX.Bus frames --------------------------------------------------------------------

void rawIdentRequest(Ctx& c) {
    for (const Device& d : c.sys.devices) {
        if (d.identSilent)
            continue;
        Bytes a{0x20};
        put32(a, d.uniqueNumber);
        a.push_back(0x01);
        a.push_back(d.shortAddress);
        a.push_back(d.type);
        a.insert(a.end(), {0x00, 0x00, 0x00});
        c.bus(std::move(a), fmt("ident 0x%08X address %u", d.uniqueNumber, d.shortAddress));
        return;
    }
}

void rawIdentBehaviour(Ctx& c) {
    if (c.p.size() < 7)
        return;
    const uint32_t id = get32(c.p, 1);
    // An id of 0 means every device, so a single frame with p[6] at 0 makes the whole bus answer
    // ident requests again.
    for (Device& d : c.sys.devices)
        if (id == 0 || d.uniqueNumber == id)
            d.identSilent = c.p[6] != 0;
}

void rawSetConfig(Ctx& c) {
    if (c.p.size() < 15)
        return;
    Device* d = c.sys.deviceByUnique(get32(c.p, 1));
    if (!d)
        return;
    std::copy(c.p.begin() + 6, c.p.begin() + 15, d->config.begin());
    // The last configuration byte is the short address, and reportedConfig overwrites that byte
    // from shortAddress. Without this line the device would keep its old address and report it in
    // place of the one written.
    d->shortAddress = d->config[8];
}

void rawGetConfig(Ctx& c) {
    const Device* d = c.sys.deviceByUnique(get32(c.p, 1));
    if (!d)
        return;
    c.bus(configAnswer(c.sys, *d), fmt("bus config of 0x%08X", d->uniqueNumber));
}

// An id of 0 means that the unit is not on the bus, so the probe goes unanswered. The id is sent
// twice, before and after the kind byte.
void auxAnswer(Ctx& c, uint32_t id, uint8_t kind, const char* name) {
    if (id == 0)
        return;
    Bytes a{0x20};
    put32(a, id);
    a.push_back(kind);
    put32(a, id);
    c.bus(std::move(a), fmt("%s 0x%08X", name, id));
}

void rawRqtProbe(Ctx& c) {
    auxAnswer(c, c.sys.rqtId, 0x80, "RQT");
}
void rawBmsProbe(Ctx& c) {
    auxAnswer(c, c.sys.bmsId, 0x83, "BMS");
}

void rawBlockBus(Ctx& c) {
    if (c.p.size() >= 8)
        c.sys.blockBusActivity.push_back(c.p[7]);
}

// Like get16, gives 0 when the three bytes are not all there, so a broadcast that is too short is
// logged as 0.
uint32_t get24(const Bytes& p, size_t i) {
    return i + 2 < p.size() ? static_cast<uint32_t>(p[i] | (p[i + 1] << 8) | (p[i + 2] << 16)) : 0;
}

void rawSoc(Ctx& c) {
    c.sys.socBroadcasts.push_back(get24(c.p, 2));
}

void rawBatteryCurrent(Ctx& c) {
    uint32_t v = get24(c.p, 2);
    // Extends the 24-bit sign to 32 bits: 0xFFFF9C becomes 0xFFFFFF9C, which is -100. Without it,
    // negative currents would be logged as large positive ones.
    if (v & 0x800000)
        v |= 0xFF000000u;
    c.sys.batteryCurrentBroadcasts.push_back(static_cast<int32_t>(v));
}

struct RawFrame {
    uint8_t first;
    uint8_t sub;
    const char* name;
    void (*handle)(Ctx&);
};

// Rows are keyed by the first payload byte together with the frame's code, since 0x04 and 0x05
// occur under both 0x21 and 0x38.
constexpr RawFrame kRawFrames[] = {
    {.first = 0x21, .sub = 0x00, .name = "ident request", .handle = rawIdentRequest},
    {.first = 0x21, .sub = 0x01, .name = "ident behaviour", .handle = rawIdentBehaviour},
    {.first = 0x21, .sub = 0x04, .name = "set bus config", .handle = rawSetConfig},
    {.first = 0x21, .sub = 0x05, .name = "get bus config", .handle = rawGetConfig},
    {.first = 0x21, .sub = 0x80, .name = "RQT probe", .handle = rawRqtProbe},
    {.first = 0x21, .sub = 0x83, .name = "BMS probe", .handle = rawBmsProbe},
    {.first = 0x21, .sub = 0x90, .name = "block bus activity", .handle = rawBlockBus},
    {.first = 0x38, .sub = 0x04, .name = "SOC broadcast", .handle = rawSoc},
    {.first = 0x38, .sub = 0x05, .name = "battery current broadcast", .handle = rawBatteryCurrent},
};

const RawFrame* findRaw(uint8_t first, uint8_t sub) {
    return findRow(kRawFrames, [&](const RawFrame& r) { return r.first == first && r.sub == sub; });
}

} // namespace

// Produces log text and changes no state. Each detailed form first checks the payload length, and
// a shorter frame falls through to a plainer text, so no missing byte is read.
std::string describe(const RxFrame& f) {
    const Bytes p = f.payload();
    switch (f.kind) {
    case FrameKind::Bad:
        return f.text.empty() ? "bad frame" : f.text;
    case FrameKind::Box: {
        const BoxCommand* b = findBoxCommand(f.letter);
        if (!b)
            return fmt("unknown box command 0x%02X", f.letter);
        if (f.letter == 'F')
            return fmt("'F' %u %s", f.code, infoName(f.code));
        if (f.letter == 'A' && p.size() >= 4)
            return fmt("'A' select address %u", p[3]);
        if (f.letter == 'S' && p.size() >= 9)
            return fmt("'S' set state mode %u limit %u flags 0x%02X option %u", p[2], get16(p, 3),
                       p[6], p[8]);
        return fmt("'%c' %s", f.letter, b->name);
    }
    case FrameKind::Monx: {
        const MonxRequest* m = findMonx(f.code);
        const char* extra = extraMonxName(f.code);
        const char* name = m ? m->name : extra ? extra : "unknown request";
        if (f.code == '7' && p.size() >= 7)
            return fmt("monx '%c' 0x%02X %s %s %u = %u @%u", f.letter, f.code, name,
                       p[3] == 1 ? "setting" : "ram", p[4], get16(p, 5), f.address);
        // Has to come before the general length checks: they would print the first two password
        // bytes as a number.
        if (f.code == ':')
            return fmt("monx '%c' 0x%02X %s (masked) @%u", f.letter, f.code, name, f.address);
        if (p.size() >= 5)
            return fmt("monx '%c' 0x%02X %s %u @%u", f.letter, f.code, name, get16(p, 3),
                       f.address);
        if (p.size() == 4)
            return fmt("monx '%c' 0x%02X %s %u @%u", f.letter, f.code, name, p[3], f.address);
        return fmt("monx '%c' 0x%02X %s @%u", f.letter, f.code, name, f.address);
    }
    case FrameKind::Raw: {
        const RawFrame* r = p.empty() ? nullptr : findRaw(p[0], f.code);
        // findRaw needs a first byte, so an empty payload is sorted out before the lookup.
        if (!r)
            return "raw frame";
        // Only 0x21 frames have a unique number at p[1]. The two probes are left out because their
        // handlers ignore the payload and answer with the system's own ids.
        if (p[0] == 0x21 && p.size() >= 6 && r->sub != 0x80 && r->sub != 0x83)
            return fmt("raw %s 0x%08X", r->name, get32(p, 1));
        return fmt("raw %s", r->name);
    }
    }
    return {};
}

// Carries out one frame and returns its answers in sending order. An empty list means silence,
// which is what bad frames, unknown box commands and unknown raw frames get; an unknown Monx
// request to a present device is told "not supported".
std::vector<Answer> boxHandle(System& system, const RxFrame& frame) {
    std::vector<Answer> out;
    // This copy must live until the handler returns, because Ctx keeps a reference to it.
    const Bytes p = frame.payload();
    if (p.empty())
        return out;
    Ctx c{.sys = system, .p = p, .out = out};
    switch (frame.kind) {
    case FrameKind::Box:
        if (const BoxCommand* b = findBoxCommand(frame.letter))
            b->handle(c);
        break;
    case FrameKind::Monx:
        // The Monx helpers use p[1] and the code byte without checks of their own, so shorter
        // frames stop here.
        if (p.size() < 3)
            break;
        c.dev = system.device(system.selectedAddress);
        if (!c.dev)
            break; // nobody at the selected address answers
        // Gets the first chance at each request; a true result ends the handling, and the table is
        // then not searched.
        if (extraMonx(system, *c.dev, p, out))
            break;
        if (const MonxRequest* m = findMonx(frame.code))
            m->handle(c);
        else
            c.notSupported();
        break;
    case FrameKind::Raw:
        if (const RawFrame* r = findRaw(p[0], frame.code))
            r->handle(c);
        break;
    case FrameKind::Bad:
        break;
    }
    return out;
}

// Builds the 15-byte DC frame that infoDc also sends: marker, unique number, type 0x0C, voltage in
// 16 bits, two currents in 24 bits and the period. Without a device at address 0 the number is 0.
Bytes busTrafficPayload(const System& system) {
    Bytes a{0x20};
    const Device* m = system.device(0);
    put32(a, m ? m->uniqueNumber : 0);
    a.push_back(0x0C);
    put16(a, system.dc.voltage);
    put24(a, system.dc.current1);
    put24(a, system.dc.current2);
    a.push_back(system.dc.period);
    return a;
}

} // namespace ql2sim::detail
