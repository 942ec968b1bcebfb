#include "ql3_fake_box.hpp"

#include "nxbusupd/nxbusupd_constants.hpp"

#include <algorithm>

namespace updtest {

Bytes bootFrame(const Bytes& payload, bool badChecksum) {
    Bytes wire = {0x00, static_cast<uint8_t>(0x80 | payload.size())};
    uint8_t sum = 0;
    auto put = [&](uint8_t b) {
        wire.push_back(b);
        if (b == 0)
            wire.push_back(0x80);
    };
    for (uint8_t b : payload) {
        sum = static_cast<uint8_t>(sum + b);
        put(b);
    }
    put(static_cast<uint8_t>(badChecksum ? 0x5A - sum : -sum));
    return wire;
}

std::optional<Bytes> bootPayload(const Bytes& wire) {
    if (wire.size() < 3 || wire[0] != 0x00 || !(wire[1] & 0x80))
        return std::nullopt;
    Bytes body;
    for (size_t i = 2; i < wire.size(); ++i) {
        if (wire[i] == 0x00) {
            if (i + 1 >= wire.size() || wire[i + 1] != 0x80)
                return std::nullopt;
            ++i;
            body.push_back(0x00);
            continue;
        }
        body.push_back(wire[i]);
    }
    const size_t n = wire[1] & 0x7F;
    if (body.size() != n + 1)
        return std::nullopt;
    uint8_t sum = 0;
    for (uint8_t b : body)
        sum = static_cast<uint8_t>(sum + b);
    if (sum != 0)
        return std::nullopt;
    body.pop_back();
    return body;
}

namespace {

void putLe(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool isAppFrame(const Bytes& w, uint8_t sub) {
    return w.size() == 5 && w[0] == 3 && w[1] == 0xFF && w[2] == 'B' && w[3] == sub;
}

} // namespace

void FakeQl3::look() {
    for (; seen < line.size(); ++seen) {
        const LineEvent& e = line[seen];
        if (e.what != "write")
            continue;
        const Bytes& w = e.bytes;
        if (!inBootloader) {
            if (!application)
                continue;
            if (isAppFrame(w, 0x02)) {
                appFrames.push_back(w);
                Bytes p = {0xFF, 'B', 0x02};
                putLe(p, keyWord, 4);
                putLe(p, id1, 2);
                putLe(p, id0, 2);
                pending.push_back(ql2test::frameOf(p));
            } else if (isAppFrame(w, 0x01)) {
                appFrames.push_back(w);
                inBootloader = true;
            }
            continue;
        }
        if (std::equal(w.begin(), w.end(), QL3_ACCESS_PATTERN.begin(), QL3_ACCESS_PATTERN.end())) {
            ++accessSeen;
            if (accessSeen == accessAnswerOn)
                answer(0xFF, {'V', 0, functionVersion, static_cast<uint8_t>(typeWord),
                              static_cast<uint8_t>(typeWord >> 8)});
            continue;
        }
        if (std::equal(w.begin(), w.end(), QL3_AUTOBAUD.begin(), QL3_AUTOBAUD.end())) {
            ++autobaudSeen;
            autobaudBaud = e.baud;
            continue;
        }
        if (auto payload = bootPayload(w))
            bootloader(*payload, e.baud);
    }
}

std::vector<Bytes> FakeQl3::requestsOf(uint8_t code) const {
    std::vector<Bytes> out;
    for (const Request& r : requests)
        if (!r.payload.empty() && r.payload[0] == code)
            out.push_back(r.payload);
    return out;
}

void FakeQl3::answer(uint8_t code, Bytes payload) {
    if (auto it = answerWith.find(code); it != answerWith.end())
        payload = it->second;
    if (!payload.empty())
        pending.push_back(bootFrame(payload, badChecksum.count(code) > 0));
}

void FakeQl3::bootloader(const Bytes& p, int baud) {
    requests.push_back({p, baud});
    if (p.empty())
        return;
    switch (p[0]) {
    case 0: // key setup
    case 1: // code line
    case 2: // EEPROM line
        answer(p[0], {'N'});
        break;
    case 3: {
        Bytes a = {'I'};
        putLe(a, keyWord, 4);
        putLe(a, id1, 2);
        putLe(a, id0, 2);
        answer(3, a);
        break;
    }
    case 4: {
        Bytes a = {'C'};
        putLe(a, firmwareBefore, 4);
        a.insert(a.end(), calibrationMap.begin(), calibrationMap.end());
        answer(4, a);
        break;
    }
    case 5:
        answer(5, {'V', 0, functionVersion, static_cast<uint8_t>(typeWord),
                   static_cast<uint8_t>(typeWord >> 8)});
        break;
    case 7:
        started = true;
        inBootloader = false;
        answer(7, {});
        break;
    case 8: {
        Bytes a = {'O'};
        const size_t at = p.size() > 1 ? p[1] : 0;
        for (size_t i = 0; i < 64; ++i)
            a.push_back(eeprom[(at + i) % eeprom.size()]);
        answer(8, a);
        break;
    }
    case 9:
        answer(9, ackBaudChange ? Bytes{'N'} : Bytes{});
        break;
    default:
        break;
    }
}

void Ql3BoxTest::SetUp() {
    UpdTest::SetUp();
    box = FakeQl3{};
}

void Ql3BoxTest::tick() {
    ql2FhTick();
    updateTick();
    ql2FhUpdate();
    box.look();
    for (const Bytes& b : box.pending)
        deliver(b);
    box.pending.clear();
    ql2FhUpdate();
}

int Ql3BoxTest::runUntil(const std::function<bool()>& finished, int limit) {
    for (int i = 1; i <= limit; ++i) {
        tick();
        if (finished())
            return i;
    }
    ADD_FAILURE() << "update still running after " << limit << " ticks";
    return limit;
}

void Ql3BoxTest::runUntilLogged(const std::string& text, int limit) {
    for (int i = 0; i < limit && !logged(text); ++i)
        tick();
    ASSERT_TRUE(logged(text)) << text;
}

bool Ql3BoxTest::logged(const std::string& text) {
    return ql2test::logText.find(text) != std::string::npos;
}

} // namespace updtest
