/*
 * Acts as the loaders of the two box types, byte by byte, with the baud rate of each byte as part
 * of the protocol. rxByte() picks the state machine by box type and returns false for bytes that
 * the application should get. Bytes that are taken change the mode, add to the record and put
 * answers and notes into the output. For the QL3 they pass through pattern detection and
 * unescaping before a whole request is carried out. One mutex guards configuration, modes and
 * record: the public methods lock it, and the helpers behind them rely on it being held.
 */
#include "sim/ql2/ql2_sim_loader.hpp"

#include "nxlib/src/nxbusupd/nxbusupd_constants.hpp"

#include <algorithm>
#include <cstdio>

namespace ql2sim {

namespace {

constexpr unsigned kAppRate = 2400;
constexpr unsigned kQl2WakeRate = 115200;
constexpr unsigned kQl2LoaderRate = 19200;
constexpr size_t kQl2Chunk = 76;
// 106 * 76 = 8056 bytes, in chunks numbered 0 to 105.
constexpr size_t kQl2Image = 106 * kQl2Chunk;

std::string hexOf(const Bytes& b, size_t max = 12) {
    std::string s;
    char buf[4];
    for (size_t i = 0; i < b.size() && i < max; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", b[i]);
        s += buf;
    }
    if (b.size() > max)
        s += " ...";
    return s;
}

// Appends the lowest n bytes, low byte first: 0x0102 with n = 2 gives 02 01.
void putLe(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

template <size_t N> bool endsWith(const Bytes& window, const std::array<uint8_t, N>& tail) {
    // The size is tested first, because stepping back N bytes from the end of a shorter window
    // would be invalid.
    return window.size() >= N && std::equal(tail.begin(), tail.end(), window.end() - N);
}

} // namespace

// A zero byte marks a frame start, so each zero in the payload or checksum is sent as 00 80. The
// payload 'N' becomes 00 81 4E B2. The length has 7 bits and counts the payload before escaping,
// without the checksum.
Bytes encodeBootloaderFrame(const Bytes& payload, bool spoil) {
    Bytes w = {0x00, static_cast<uint8_t>(0x80 | (payload.size() & 0x7F))};
    uint8_t sum = 0;
    auto put = [&w](uint8_t b) {
        w.push_back(b);
        if (b == 0x00)
            w.push_back(0x80);
    };
    for (uint8_t b : payload) {
        put(b);
        // The sum covers the payload only, neither the length nor the inserted 0x80 bytes.
        sum = static_cast<uint8_t>(sum + b);
    }
    const uint8_t check = static_cast<uint8_t>(0x100 - sum);
    // Flipping bits guarantees a checksum that differs from the right one.
    put(spoil ? static_cast<uint8_t>(check ^ 0x3C) : check);
    return w;
}

Loaders::Loaders(Ql2LoaderConfig ql2, Ql3LoaderConfig ql3)
    : ql2_(std::move(ql2)), ql3_(std::move(ql3)) {}

// Returns a copy made under the lock, so the caller can look at it while more bytes arrive.
LoaderRecord Loaders::record() const {
    std::lock_guard<std::mutex> lock(mu_);
    return rec_;
}

// `change` runs with the lock held and must not call other locking methods of this object, or it
// would block on itself.
void Loaders::configure(const std::function<void(Ql2LoaderConfig&, Ql3LoaderConfig&)>& change) {
    std::lock_guard<std::mutex> lock(mu_);
    change(ql2_, ql3_);
}

// The predicate also runs under the lock and has to work from its argument alone. The result is
// false if it still fails when the time is up.
bool Loaders::waitFor(const std::function<bool(const LoaderRecord&)>& pred,
                      std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return pred(rec_); });
}

bool Loaders::active() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ql2Mode_ != Ql2Mode::Application || ql3Mode_ != Ql3Mode::Application;
}

bool Loaders::rxByte(System& sys, uint8_t byte, unsigned baud, Output& out) {
    std::lock_guard<std::mutex> lock(mu_);
    const bool taken =
        sys.box == BoxType::Ql2 ? ql2Byte(sys, byte, baud, out) : ql3Byte(sys, byte, baud, out);
    // Waiters are woken after every byte, taken or not, and check their predicate again.
    changed_.notify_all();
    return taken;
}

// ---- QL2 loader ------------------------------------------------------------------------------

bool Loaders::ql2Byte(System& sys, uint8_t byte, unsigned baud, Output& out) {
    // A byte at 2400 baud counts as a reset in every mode and is left to the application, so this
    // test precedes the switch.
    if (baud == kAppRate) {
        if (ql2Mode_ != Ql2Mode::Application)
            out.notes.push_back("ql2 loader: reset, application runs");
        ql2Mode_ = Ql2Mode::Application;
        return false;
    }
    switch (ql2Mode_) {
    case Ql2Mode::Application:
        if (baud != kQl2WakeRate)
            return false; // the application hears nothing at other rates: it is noise to it
        ++rec_.ql2Entries;
        // A new entry starts with an empty image, so chunk numbers begin at 0 again after an
        // aborted attempt.
        rec_.ql2Image.clear();
        rec_.ql2ChunkBauds.clear();
        ql2Mode_ = Ql2Mode::Wake;
        out.notes.push_back("ql2 loader: taken over by the loader");
        return true;
    case Ql2Mode::Wake:
        // Only 'P' at the loader rate is the version query. 'U' is ignored at any rate here, and
        // the rest counts as noise.
        if (baud == kQl2LoaderRate && byte == 'P') {
            rec_.ql2QueryBaud = baud;
            // The mode stays at Wake, so the host may ask again.
            if (!ql2_.answerVersion) {
                out.notes.push_back("ql2 loader: version query left unanswered");
                return true;
            }
            Bytes version = ql2_.version;
            // The last byte is chosen so that it and the two before it add up to the check byte
            // modulo 256, as 0x01 + 0x36 is 0x37.
            if (version.empty())
                version = {3, 'V', 0x01, 0x36, static_cast<uint8_t>(QL2_LOADER_CHECK_BYTE - 0x37)};
            out.writes.push_back(version);
            out.notes.push_back("ql2 loader: version " + hexOf(version));
            ql2Mode_ = Ql2Mode::Program;
        } else if (byte != 'U') {
            ++rec_.noise;
        }
        return true;
    case Ql2Mode::Program: {
        if (baud != kQl2LoaderRate) {
            ++rec_.noise;
            return true;
        }
        rec_.ql2Image.push_back(byte);
        rec_.ql2ChunkBauds.insert(baud);
        if (rec_.ql2Image.size() % kQl2Chunk != 0)
            return true;
        // Reached only on a chunk boundary: after 152 bytes the chunk is 152 / 76 - 1 = 1.
        const int chunk = static_cast<int>(rec_.ql2Image.size() / kQl2Chunk) - 1;
        if (chunk == ql2_.silentAt) {
            out.notes.push_back("ql2 loader: chunk " + std::to_string(chunk) + " not answered");
        } else {
            out.writes.push_back(
                {chunk == ql2_.badAckAt ? ql2_.badAck : static_cast<uint8_t>('N')});
            out.notes.push_back("ql2 loader: chunk " + std::to_string(chunk) + " answered");
        }
        // The last chunk is answered before this, and from here on only a byte at 2400 baud leads
        // out of WaitReset.
        if (rec_.ql2Image.size() == kQl2Image) {
            ++rec_.ql2Images;
            sys.boxVersion = ql2_.newVersion;
            ql2Mode_ = Ql2Mode::WaitReset;
            out.notes.push_back("ql2 loader: image complete, version " +
                                std::to_string(sys.boxVersion) + " after a reset");
        }
        return true;
    }
    case Ql2Mode::WaitReset:
        ++rec_.noise;
        return true;
    }
    return false;
}

// ---- QL3 bootloader --------------------------------------------------------------------------

bool Loaders::command(System& sys, const RxFrame& frame, std::vector<Bytes>& answers) {
    std::lock_guard<std::mutex> lock(mu_);
    const Bytes p = frame.payload();
    if (sys.box != BoxType::Ql3 || ql3Mode_ != Ql3Mode::Application || !ql3_.application ||
        frame.letter != 'B' || p.size() < 3)
        return false;
    // Any 'B' command that gets this far is recorded, even if its subcommand is unknown and the
    // result is false.
    rec_.appCommands.push_back(p);
    changed_.notify_all();
    if (p[2] == 0x02) {
        Bytes a = {0xFF, 'B', 0x02};
        putLe(a, ql3_.keyWord, 4);
        putLe(a, ql3_.id1, 2);
        putLe(a, ql3_.id0, 2);
        answers.push_back(a);
        return true;
    }
    if (p[2] == 0x01) {
        // The switch to the bootloader sends no answer, and its note is dropped because this path
        // has no place for notes.
        Output ignored;
        enterBootloader(ignored);
        return true;
    }
    return false;
}

// Forgets any half-read frame, pattern or rate measurement, so the bootloader starts at 2400 baud
// with clean framing. The mutex is already held here.
void Loaders::enterBootloader(Output& out) {
    ql3Mode_ = Ql3Mode::Bootloader;
    bootRate_ = kAppRate;
    measuring_ = false;
    window_.clear();
    start_ = escape_ = false;
    expected_ = -1;
    out.notes.push_back("ql3 bootloader runs");
}

bool Loaders::ql3Byte(System& sys, uint8_t byte, unsigned baud, Output& out) {
    if (ql3Mode_ == Ql3Mode::Application) {
        if (ql3_.application)
            return false;
        // The byte that triggers the start is not lost; it goes on through the code below.
        enterBootloader(out); // nothing else to run
    }
    // Keeps just the latest bytes, as many as the access pattern has, so a pattern is found
    // wherever it starts in the stream.
    window_.push_back(byte);
    if (window_.size() > QL3_ACCESS_PATTERN.size())
        window_.erase(window_.begin());
    // After request 9 the bootloader adopts whatever rate the complete autobaud pattern arrives
    // at. Until then, bytes at rates other than 2400 are used only for this search.
    if (measuring_) {
        if (baud != kAppRate) {
            if (endsWith(window_, QL3_AUTOBAUD)) {
                measuring_ = false;
                bootRate_ = baud;
                ++rec_.autobauds;
                rec_.autobaudBaud = baud;
                window_.clear();
                out.notes.push_back("ql3 bootloader: rate measured");
            }
            return true;
        }
        measuring_ = false; // the host went back before the rate was measured
    }
    if (baud != bootRate_) {
        if (baud != kAppRate) {
            ++rec_.noise;
            return true;
        }
        // The host gave up at the new rate; the bootloader waits at 2400 again.
        bootRate_ = kAppRate;
        // The rest of a frame begun at the old rate will not come, so framing starts over with the
        // current byte.
        start_ = escape_ = false;
        expected_ = -1;
    }
    if (endsWith(window_, QL3_ACCESS_PATTERN)) {
        ++rec_.accessPatterns;
        // Answers only the configured occurrence of the pattern, unless a reply is set for 0xFF;
        // then every occurrence is answered.
        if (rec_.accessPatterns == ql3_.accessAnswerOn || ql3_.answerWith.count(0xFF)) {
            ql3Answer(0xFF,
                      {'V', 0, ql3_.functionVersion, static_cast<uint8_t>(ql3_.bootblock),
                       static_cast<uint8_t>(ql3_.bootblock >> 8)},
                      out);
        }
    }
    frameByte(sys, byte, baud, out);
    return true;
}

// Works in three stages: wait for 00, take the length from a byte with bit 7 set, then collect
// unescaped bytes. With 00 81 4E B2 the length byte sets expected_ to 2, and 4E + B2 gives 0. A
// negative expected_ means outside a frame.
void Loaders::frameByte(System& sys, uint8_t byte, unsigned baud, Output& out) {
    if (expected_ < 0) {
        if (start_) {
            if (byte & 0x80) {
                start_ = false;
                // One more than the length, for the checksum.
                expected_ = (byte & 0x7F) + 1;
                frame_.clear();
            }
        } else if (byte == 0x00) {
            start_ = true;
        }
        return;
    }
    // Inside a frame 00 80 stands for one zero byte. A zero followed by anything else was the
    // start of a new frame, so the current byte is handled again as its length. That call returns
    // from the first branch and goes no deeper.
    if (escape_) {
        escape_ = false;
        if (byte != 0x80) {
            ++rec_.noise; // a frame cut short by the next one
            expected_ = -1;
            start_ = true;
            frameByte(sys, byte, baud, out);
            return;
        }
        byte = 0x00;
    } else if (byte == 0x00) {
        // Not counted yet, since the next byte decides what this zero means.
        escape_ = true;
        return;
    }
    frame_.push_back(byte);
    if (--expected_ > 0)
        return;
    expected_ = -1;
    uint8_t sum = 0;
    for (uint8_t b : frame_)
        sum = static_cast<uint8_t>(sum + b);
    // At least two bytes are required, so after the checksum is removed ql3Frame() can read p[0].
    if (sum != 0 || frame_.size() < 2) {
        ++rec_.noise;
        out.notes.push_back("ql3 bootloader: bad frame " + hexOf(frame_));
        return;
    }
    frame_.pop_back();
    ql3Frame(sys, frame_, baud, out);
}

// A configured reply replaces the default one. An empty payload means silence, so an empty
// configured reply suppresses an answer.
void Loaders::ql3Answer(uint8_t code, Bytes payload, Output& out) {
    if (auto it = ql3_.answerWith.find(code); it != ql3_.answerWith.end())
        payload = it->second;
    if (payload.empty())
        return;
    out.writes.push_back(encodeBootloaderFrame(payload, ql3_.badChecksum.count(code) > 0));
    out.notes.push_back("ql3 bootloader: answer " + hexOf(payload));
}

void Loaders::ql3Frame(System& sys, const Bytes& p, unsigned baud, Output& out) {
    rec_.requests.push_back({.payload = p, .baud = baud});
    out.notes.push_back("ql3 bootloader: request " + hexOf(p));
    switch (p[0]) {
    case 0: // key and response type
        if (p.size() >= 8) {
            rec_.keyType = p[7];
            rec_.nonce.assign(p.begin() + 8, p.end());
        }
        ql3Answer(0, {'N'}, out);
        break;
    case 1: // code line
        rec_.codeLines.emplace_back(p.begin() + 1, p.end());
        ql3Answer(1, {'N'}, out);
        break;
    case 2: { // EEPROM line: address, flag, key word, 64 data bytes
        uint32_t key = 0;
        // The key word is in bytes 3 to 6, low byte first. A short request leaves the missing
        // bytes at 0 and is refused by the size test below.
        for (size_t i = 0; i < 4 && 3 + i < p.size(); ++i)
            key |= static_cast<uint32_t>(p[3 + i]) << (8 * i);
        // 71 is 7 leading bytes plus 64 data bytes. The address may be 0, 64, 128 or 192, so the
        // furthest write ends at byte 255.
        if (p.size() < 71 || key != ql3_.keyWord || p[1] % 64 != 0) {
            ql3Answer(2, {'E'}, out); // not this box's key, or no whole block
            break;
        }
        std::copy(p.begin() + 7, p.begin() + 71, rec_.eeprom.begin() + p[1]);
        ql3Answer(2, {'N'}, out);
        break;
    }
    case 3: {
        Bytes a = {'I'};
        putLe(a, ql3_.keyWord, 4);
        putLe(a, ql3_.id1, 2);
        putLe(a, ql3_.id0, 2);
        ql3Answer(3, a, out);
        break;
    }
    case 4: {
        Bytes a = {'C'};
        putLe(a, ql3_.firmwareBefore, 4);
        a.insert(a.end(), ql3_.calibrationMap.begin(), ql3_.calibrationMap.end());
        ql3Answer(4, a, out);
        break;
    }
    case 5:
        ql3Answer(5,
                  {'V', 0, ql3_.functionVersion, static_cast<uint8_t>(ql3_.bootblock),
                   static_cast<uint8_t>(ql3_.bootblock >> 8)},
                  out);
        break;
    // The start is silent by default; something is sent only if a reply is configured for code 7.
    case 7:
        ++rec_.starts;
        sys.boxVersion = ql3_.newVersion;
        ql3_.application = true;
        ql3Mode_ = Ql3Mode::Application;
        ql3Answer(7, {}, out);
        out.notes.push_back("ql3 bootloader: application " + std::to_string(sys.boxVersion) +
                            " started");
        break;
    case 8: {
        Bytes a = {'O'};
        const size_t at = p.size() > 1 ? p[1] : 0;
        // Reads the configured EEPROM and wraps at its end. Request 2 stores into the record
        // instead, so written data does not show up here.
        for (size_t i = 0; i < 64; ++i)
            a.push_back(ql3_.eeprom[(at + i) % ql3_.eeprom.size()]);
        ql3Answer(8, a, out);
        break;
    }
    case 9:
        ql3Answer(9, ql3_.ackBaudChange ? Bytes{'N'} : Bytes{}, out);
        // The old bytes are dropped so that only what follows the request can complete the
        // autobaud pattern.
        measuring_ = true;
        window_.clear();
        break;
    // Unknown requests are in the record already and get no answer.
    default:
        break;
    }
}

// The returned pointer shares the object handed to the simulator, so a test can configure and
// observe it while the simulator runs.
std::shared_ptr<Loaders> installLoaders(Sim& sim, Ql2LoaderConfig ql2, Ql3LoaderConfig ql3) {
    auto loaders = std::make_shared<Loaders>(std::move(ql2), std::move(ql3));
    sim.setTap(loaders);
    return loaders;
}

} // namespace ql2sim
