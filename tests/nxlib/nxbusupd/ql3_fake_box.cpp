/*
 * Feeds what the update writes on the recorded line to the simulated QL3 and hands the answers
 * back, so an update can run to its end without a device. Each tick runs the update, lets look()
 * queue answers to the writes it has not read yet, then delivers them. A write goes to the loaders
 * first; one they do not take whole is tried as a frame for the application.
 */
#include "ql3_fake_box.hpp"

#include "sim/ql2/ql2_sim_box.hpp"

namespace updtest {

void FakeQl3::look() {
    if (!loaders)
        loaders = std::make_shared<ql2sim::Loaders>(ql2sim::Ql2LoaderConfig{}, config);
    // seen is an index into line, so a test that clears line after a look needs a new FakeQl3 too,
    // or new writes are skipped.
    for (; seen < line.size(); ++seen) {
        const LineEvent& e = line[seen];
        if (e.what != "write")
            continue;
        ql2sim::LineTap::Output out;
        bool taken = true;
        // rxByte stands left of && so that the loaders get every byte, even after one they
        // refused.
        for (uint8_t b : e.bytes)
            taken = loaders->rxByte(sys, b, static_cast<unsigned>(e.baud), out) && taken;
        for (const Bytes& w : out.writes)
            pending.push_back(w);
        if (taken)
            continue;
        // The application's turn: a whole QL2 frame.
        ql2sim::RxFrame frame;
        frame.bytes = e.bytes;
        std::vector<Bytes> answers;
        if (ql2sim::detail::classify(frame) && loaders->command(sys, frame, answers))
            for (const Bytes& a : answers)
                pending.push_back(ql2sim::encodeFrame(a));
    }
}

ql2sim::LoaderRecord FakeQl3::record() const {
    return loaders ? loaders->record() : ql2sim::LoaderRecord{};
}

std::vector<Bytes> FakeQl3::requestsOf(uint8_t code) const {
    std::vector<Bytes> out;
    for (const auto& r : record().requests)
        if (r.payload[0] == code)
            out.push_back(r.payload);
    return out;
}

std::vector<uint8_t> FakeQl3::codes() const {
    std::vector<uint8_t> c;
    for (const auto& r : record().requests)
        c.push_back(r.payload[0]);
    return c;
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
    // The check follows the tick, so at least one tick runs even if finished() already holds.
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
