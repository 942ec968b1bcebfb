#pragma once
// A QL3 box on the fake port of the update's unit tests.
#include "sim/ql2/ql2_sim_loader.hpp"
#include "upd_testkit.hpp"

#include <functional>

namespace updtest {

// The simulator's QL3 (application and bootloader), driven here without a pseudo-terminal:
// every write of the update is handed to it whole with the line's rate, and what it answers is
// delivered after the tick.
struct FakeQl3 {
    ql2sim::Ql3LoaderConfig config; // read at the first look
    ql2sim::System sys = ql2sim::defaultSystem(ql2sim::BoxType::Ql3);
    std::shared_ptr<ql2sim::Loaders> loaders;
    size_t seen = 0;            // line events read so far
    std::vector<Bytes> pending; // answers to deliver after the tick

    // Reads the update's new writes and queues the answers.
    void look();
    ql2sim::LoaderRecord record() const;
    std::vector<Bytes> requestsOf(uint8_t code) const;
    std::vector<uint8_t> codes() const;
};

// A test with a fake QL3 on the line, ticked the way the gateway ticks a running update.
class Ql3BoxTest : public UpdTest {
  protected:
    void SetUp() override;
    // One tick: the frame handler's, the update's (`updateTick`), the box's answers, the loop's
    // update step.
    void tick();
    // Ticks until `finished` is true; the ticks it took.
    int runUntil(const std::function<bool()>& finished, int limit = 4000);
    void runUntilLogged(const std::string& text, int limit = 2000);
    static bool logged(const std::string& text);

    FakeQl3 box;
    void (*updateTick)() = nullptr;
};

} // namespace updtest
